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
#include "pkg/core/clock.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/schemaregistry/client/registry_client.h"
#include "pkg/schemaregistry/schema_registry.h"

namespace vt::schemaregistry::cache {

inline constexpr core::Duration kRefreshAfter = std::chrono::seconds(600);
// Entry-count bounds of the two caches (least recently used first out), and the loads that may
// run at once in each.
inline constexpr int64_t kMaxSubjectEntries = 100000;
inline constexpr int64_t kMaxValidatorEntries = 10000;
inline constexpr int64_t kMaxConcurrentLoads = 64;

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

  // For the loaders.
  std::shared_ptr<client::RegistryClient> srClient;
  std::shared_ptr<SubjectsCache> idSubjectsCache;
  std::shared_ptr<ValidatorCache> validatorCache;
  instrumentation::Scope scope;
};

// None without a client.
std::shared_ptr<SchemaRegistryCache> NewSchemaRegistryCache(
    const instrumentation::Scope& scope, std::shared_ptr<client::RegistryClient> client,
    core::Clock& clock = core::SystemClock());

}  // namespace vt::schemaregistry::cache
