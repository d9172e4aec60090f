/*
 * Finds the compiled validator for a schema lookup through two loading caches, one from schema ID
 * to subjects and one from the full lookup to a validator. A validator load first asks the
 * subjects cache, then fetches, hydrates and compiles the schema, derives the subject name and
 * accepts the result only if the ID is registered under that subject. Loaders report three
 * outcomes: a value, "does not exist" (exists left false, no error) and an error. The stores under
 * both caches are bounded by weight, computed by the two entry-size functions.
 */
#include "pkg/schemaregistry/cache/validator_cache.h"

#include "pkg/cache/lru_cache.h"
#include "pkg/core/sprintf.h"
#include "pkg/logging/attr.h"
#include "pkg/runtime/cpu.h"
#include "pkg/xsync/fatal.h"

namespace vt::schemaregistry::cache {
namespace vcache = vt::cache;

namespace {

using Subjects = SchemaRegistryCache::Subjects;

// The settings both caches share; the name is what differs. Refreshes are limited to four per CPU,
// separately from the limit on loads.
vcache::LoadingCacheOptions Options(std::string name) {
  vcache::LoadingCacheOptions o;
  o.Name = std::move(name);
  o.RefreshPolicy.Enabled = true;
  o.RefreshPolicy.RefreshAfter = kRefreshAfter;
  o.RefreshPolicy.MaxConcurrency = 4 * int64_t{runtime::NumVCPU()};
  o.MaxLoadConcurrency = kMaxConcurrentLoads;
  return o;
}

// Separates the registry's "no such schema" answer, which loaders turn into a result without an
// error, from failures such as a refused connection.
bool NotFound(const core::Error& err) { return client::RegistryErrorCode(err) == SchemaNotFound; }

// The client is taken by value so that the coroutine frame owns it across the suspension.
core::Task<vcache::Loaded<Subjects>> LoadSubjects(std::shared_ptr<client::RegistryClient> c,
                                                  core::Context ctx, int64_t id) {
  vcache::Loaded<Subjects> out;
  core::Result<std::optional<std::vector<std::string>>> got = co_await c->SubjectsByID(ctx, id);
  if (!got.ok()) {
    // With err left empty and exists false, the outcome counts as an answer and can be kept;
    // setting err marks it as a failure.
    if (!NotFound(got.error())) out.err = got.error();
    co_return out;
  }
  // A registry may also report an absent ID as an empty optional, which ends the same way as the
  // not-found error.
  if (!got->has_value()) co_return out;
  out.value =
      std::make_shared<const absl::flat_hash_set<std::string>>((*got)->begin(), (*got)->end());
  out.exists = true;
  co_return out;
}

// The steps of one validator load; "does not exist" is an empty value without an error.
core::Task<core::Result<std::optional<SubjectValidator>>> LoadValidatorSteps(
    SchemaRegistryCache* self, core::Context ctx, SubjectLookup lookup) {
  // Subjects come first: an ID with none ends here, before its schema is fetched or compiled.
  // Lookups that differ in topic, strategy or side share this entry, because its key is the ID
  // alone.
  SchemaRegistryCache::SubjectsCache::KeyT id_key;
  id_key.key = lookup.SchemaId;
  SchemaRegistryCache::SubjectsCache::Lookup subjects =
      co_await self->idSubjectsCache->Get(ctx, id_key);
  // The error is tested before the exists flag, and the value is read further down only once both
  // have passed.
  if (std::get<2>(subjects)) co_return std::get<2>(subjects);
  if (!std::get<1>(subjects)) co_return std::optional<SubjectValidator>();

  core::Result<Schema> schema = co_await self->srClient->SchemaByID(ctx, lookup.SchemaId);
  if (!schema.ok()) {
    if (NotFound(schema.error())) co_return std::optional<SubjectValidator>();
    co_return schema.error();
  }
  // Copied now because the schema is moved into HydrateSchema below.
  const SchemaType type = schema->Type;
  std::shared_ptr<client::RegistryClient> c = self->srClient;
  // Captures the client by shared pointer, so fetching references does not depend on the cache
  // object.
  SchemaByVersionFunc by_version = [c](core::Context vctx, std::string subject, int64_t version) {
    return c->SchemaByVersion(std::move(vctx), std::move(subject), version);
  };
  core::Result<HydratedSchema> hydrated =
      co_await HydrateSchema(ctx, std::move(by_version), std::move(*schema));
  if (!hydrated.ok()) co_return hydrated.error();
  core::Result<std::shared_ptr<const Validator>> v =
      SchemaToValidator(*hydrated, type, self->limits);
  if (!v.ok()) co_return v.error();
  // The subject can depend on the record name, which is known only after compiling; that is why
  // the membership test cannot come earlier.
  core::Result<std::string> subject = lookup.SubjectName((*v)->GetRecordName());
  if (!subject.ok()) co_return subject.error();
  // A schema that compiles but is not registered under the derived subject counts as "does not
  // exist", not as an error.
  if (!std::get<0>(subjects).value->contains(*subject)) {
    co_return std::optional<SubjectValidator>();
  }
  SubjectValidator found;
  found.Subject = std::move(*subject);
  found.Validator = std::move(*v);
  co_return std::optional<SubjectValidator>(std::move(found));
}

core::Task<vcache::Loaded<SubjectValidator>> LoadValidator(std::weak_ptr<SchemaRegistryCache> weak,
                                                           core::Context ctx,
                                                           SubjectLookup lookup) {
  vcache::Loaded<SubjectValidator> out;
  // The strong reference stays in this frame until the load ends, which keeps the raw pointer
  // given to LoadValidatorSteps and the logger reference below valid across suspensions.
  std::shared_ptr<SchemaRegistryCache> self = weak.lock();
  if (!self) {
    out.err = core::Error("schema registry cache is closed");
    co_return out;
  }
  // Taken before lookup is moved away, for the log lines. The context is moved as well, so logging
  // uses a background one.
  const int64_t id = lookup.SchemaId;
  core::Result<std::optional<SubjectValidator>> got =
      co_await LoadValidatorSteps(self.get(), std::move(ctx), std::move(lookup));
  const logging::Logger& log = self->scope.Logger();
  if (!got.ok()) {
    log.Error(core::Context::Background(), "error loading schema registry validator",
              logging::Int64Attr("schemaID", id), logging::Error(got.error()));
    out.err = got.error();
    co_return out;
  }
  log.Info(core::Context::Background(), "successfully loaded schema registry validator",
           logging::Int64Attr("schemaID", id));
  // A "does not exist" answer also gets this far; it leaves exists false and err empty.
  if (got->has_value()) {
    out.value = std::move(**got);
    out.exists = true;
  }
  co_return out;
}

// The settled value of a stored load, if any.
template <class V>
std::optional<V> Settled(const futures::Future<vcache::TWrapper<V>>& f) {
  // ResultAfterDone may be read only once the future is done. Pending, failed and "does not exist"
  // loads all give nullopt, so their entries are charged for key and overhead alone.
  if (!f.IsDone()) return std::nullopt;
  auto [w, err] = f.ResultAfterDone();
  if (err || !w.Exists) return std::nullopt;
  return w.Value;
}

}  // namespace

// An entry without a settled set weighs 256 + 8 = 264 bytes, so unknown IDs use up the bound too.
int64_t SubjectsEntryBytes(int64_t /*id*/, const SchemaRegistryCache::SubjectsCache::FutureT& f) {
  int64_t n = kEntryOverheadBytes + static_cast<int64_t>(sizeof(int64_t));
  // Two checks: the optional says the load settled with a value, the second that its shared
  // pointer is not null.
  if (std::optional<Subjects> subjects = Settled(f); subjects && *subjects) {
    n += static_cast<int64_t>(sizeof(absl::flat_hash_set<std::string>));
    for (const std::string& s : **subjects) {
      // The slot, its control byte and the text, which a short string keeps inside the slot.
      n += static_cast<int64_t>(sizeof(std::string) + 1 + s.size());
    }
  }
  return n;
}

int64_t ValidatorEntryBytes(const SubjectLookup& key,
                            const SchemaRegistryCache::ValidatorCache::FutureT& f) {
  // Counts the text of both key strings on top of the struct, so a topic 999 characters longer
  // makes the entry 999 bytes heavier.
  int64_t n = kEntryOverheadBytes + static_cast<int64_t>(sizeof(SubjectLookup) + key.Topic.size() +
                                                         key.SubjectNameStrategy.size());
  if (std::optional<SubjectValidator> v = Settled(f)) {
    n += static_cast<int64_t>(sizeof(SubjectValidator) + v->Subject.size());
    if (v->Validator) n += v->Validator->ApproxBytes();
  }
  return n;
}

core::Task<core::Result<std::optional<SubjectValidator>>> SchemaRegistryCache::GetValidator(
    core::Context ctx, SubjectLookup lookup) {
  // The ID and topic are copied out before lookup moves into the key, since the error message
  // needs them.
  const int64_t id = lookup.SchemaId;
  std::string topic = lookup.Topic;
  ValidatorCache::KeyT key;
  key.key = std::move(lookup);
  ValidatorCache::Lookup got = co_await validatorCache->Get(ctx, key);
  if (std::get<2>(got)) {
    co_return core::Errorf("failed to get validator for topic %v and schema ID: %v. Err: %w", topic,
                           id, std::get<2>(got));
  }
  // No error and no value tells the caller that no schema fits; a failed load took the branch
  // above.
  if (!std::get<1>(got)) co_return std::optional<SubjectValidator>();
  co_return std::optional<SubjectValidator>(std::move(std::get<0>(got).value));
}

// The function holds a plain pointer to this cache, so the cache has to outlive it and the tasks
// it starts.
GetValidatorFunc SchemaRegistryCache::Lookup() {
  return [this](core::Context ctx, SubjectLookup lookup) {
    return GetValidator(std::move(ctx), std::move(lookup));
  };
}

std::shared_ptr<SchemaRegistryCache> NewSchemaRegistryCache(
    const instrumentation::Scope& scope, std::shared_ptr<client::RegistryClient> client,
    core::Clock& clock, int64_t max_bytes, const ValidationLimits& limits) {
  if (!client) return nullptr;
  // The bound goes to each store separately, so the two together may hold twice this much.
  if (max_bytes <= 0) max_bytes = kDefaultMaxBytes;
  auto self = std::make_shared<SchemaRegistryCache>(scope);
  self->srClient = client;
  self->limits = limits;

  auto subjects_store =
      vcache::NewWeightedLRUCache<SchemaRegistryCache::SubjectsCache::FutureT, int64_t>(
          max_bytes, SubjectsEntryBytes);
  if (!subjects_store.ok()) xsync::Fatal(subjects_store.error().message());
  self->maxBytes = max_bytes;
  // The pointer is taken before the store moves into the loading cache, which owns it from then
  // on; it serves to read the weight and is valid as long as that cache lives.
  self->subjectsStore =
      static_cast<const vcache::LRUCache<SchemaRegistryCache::SubjectsCache::FutureT, int64_t>*>(
          subjects_store->get());
  self->idSubjectsCache = SchemaRegistryCache::SubjectsCache::New(
      std::move(*subjects_store),
      [client](core::Context ctx, const SchemaRegistryCache::SubjectsCache::KeyT& key) {
        // This loader needs the client alone, so it captures that and forms no cycle with the
        // cache object.
        return LoadSubjects(client, std::move(ctx), key.key);
      },
      scope, Options("schemaRegistryIdSubjects"), clock);

  auto validator_store =
      vcache::NewWeightedLRUCache<SchemaRegistryCache::ValidatorCache::FutureT, SubjectLookup>(
          max_bytes, ValidatorEntryBytes);
  if (!validator_store.ok()) xsync::Fatal(validator_store.error().message());
  self->validatorStore = static_cast<
      const vcache::LRUCache<SchemaRegistryCache::ValidatorCache::FutureT, SubjectLookup>*>(
      validator_store->get());
  // The cache holds its loader, so the loader holds the cache weakly; a background refresh that
  // ends after the cache finds it gone.
  std::weak_ptr<SchemaRegistryCache> weak = self;
  self->validatorCache = SchemaRegistryCache::ValidatorCache::New(
      std::move(*validator_store),
      [weak](core::Context ctx, const SchemaRegistryCache::ValidatorCache::KeyT& key) {
        // The key arrives by reference but is copied into the coroutine's parameter, so it stays
        // valid after the load suspends.
        return LoadValidator(weak, std::move(ctx), key.key);
      },
      scope, Options("subjectLookup"), clock);
  return self;
}

}  // namespace vt::schemaregistry::cache
