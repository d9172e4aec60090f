#pragma once

// The schema validator cache: compiled validators by (schema ID, key or value, strategy, topic)
// over the subjects each schema ID is registered under, both loaded from the registry on first
// use, refreshed in the background after 600 s, and kept also when the answer is "does not
// exist". Failures are never kept, so a registry outage spares cached lookups and the next
// lookup of an uncached key asks again.

#include <memory>
#include <optional>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "pkg/cache/loading_cache.h"
#include "pkg/cache/lru_cache.h"
#include "pkg/core/clock.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/schemaregistry/client/registry_client.h"
#include "pkg/schemaregistry/schema_registry.h"

namespace vt::schemaregistry::cache {

inline constexpr core::Duration kRefreshAfter = std::chrono::seconds(600);
// The default byte bound of each of the two caches (least recently used first out), and the
// loads that may run at once in each.
inline constexpr int64_t kDefaultMaxBytes = int64_t{32} << 20;
inline constexpr int64_t kMaxConcurrentLoads = 64;
// What an entry costs beside its key and value: the list node, the index slot and the shared
// state of its load, rounded up.
inline constexpr int64_t kEntryOverheadBytes = 256;

class SchemaRegistryCache {
 public:
  using Subjects = std::shared_ptr<const absl::flat_hash_set<std::string>>;
  using SubjectsCache = vt::cache::LoadingCache<Subjects, int64_t>;
  using ValidatorCache = vt::cache::LoadingCache<SubjectValidator, SubjectLookup>;

  // The validator, none when no schema fits the lookup, or
  // "failed to get validator for topic %v and schema ID: %v. Err: %w".
  core::Task<core::Result<std::optional<SubjectValidator>>> GetValidator(core::Context ctx,
                                                                         SubjectLookup lookup);

  // The lookup the produce path hands to ValidateRecord.
  GetValidatorFunc Lookup();

  explicit SchemaRegistryCache(instrumentation::Scope s) : scope(std::move(s)) {}

  // The byte bound of each cache, and the bytes each holds now.
  int64_t MaxBytes() const { return maxBytes; }
  int64_t SubjectsBytes() const { return subjectsStore->Weight(); }
  int64_t ValidatorBytes() const { return validatorStore->Weight(); }

  // For the loaders.
  std::shared_ptr<client::RegistryClient> srClient;
  std::shared_ptr<SubjectsCache> idSubjectsCache;
  std::shared_ptr<ValidatorCache> validatorCache;
  instrumentation::Scope scope;
  int64_t maxBytes = kDefaultMaxBytes;
  // The work each judgement of a loaded JSON-Schema validator may take.
  ValidationLimits limits;
  // The stores under the two caches, which own them.
  const vt::cache::LRUCache<SubjectsCache::FutureT, int64_t>* subjectsStore = nullptr;
  const vt::cache::LRUCache<ValidatorCache::FutureT, SubjectLookup>* validatorStore = nullptr;
};

// Each entry is charged its key, its value (a validator by its compiled size estimate) and
// kEntryOverheadBytes; "does not exist" answers and loads under way are charged too.
int64_t SubjectsEntryBytes(int64_t id, const SchemaRegistryCache::SubjectsCache::FutureT& f);
int64_t ValidatorEntryBytes(const SubjectLookup& key,
                            const SchemaRegistryCache::ValidatorCache::FutureT& f);

// None without a client. Each cache holds entries of at most max_bytes in all (a non-positive
// value takes the default); the validators it loads judge records within `limits`.
std::shared_ptr<SchemaRegistryCache> NewSchemaRegistryCache(
    const instrumentation::Scope& scope, std::shared_ptr<client::RegistryClient> client,
    core::Clock& clock = core::SystemClock(), int64_t max_bytes = kDefaultMaxBytes,
    const ValidationLimits& limits = {});

}  // namespace vt::schemaregistry::cache
