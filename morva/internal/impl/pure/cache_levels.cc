/*
 * Provides two caches that keep no entries of their own: one answers each read with not found, the
 * other spreads calls over an ordered list of named caches. The layered cache stores labels only;
 * each call borrows a level through the provider, and a small coroutine runs the operation on the
 * lent cache and writes its answer into a local of the caller. An error from the provider
 * therefore means the level could not be used, while the local holds what the level itself said.
 * The builder rejects short lists and, for a labelled cache, lists that lead back to it.
 */
#include "morva/internal/impl/pure/cache_levels.h"

#include <optional>
#include <set>
#include <utility>

#include "morva/internal/impl/pure/state_spec.h"
#include "morva/public/service/errors.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::pure {

using pub::service::Cache;
using pub::service::CacheAccessFn;
using pub::service::ErrKeyAlreadyExists;
using pub::service::ErrKeyNotFound;
using value::Value;
using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

docs::ComponentSpec NoopCacheSpec() {
  docs::ComponentSpec s = StablePluginSpec("noop", docs::TypeCache);
  s.Version = "1.0.0";
  s.Summary =
      "Noop is a cache that stores nothing, all gets returns not found. Why? Sometimes "
      "doing nothing is the braver option.";
  s.Config = docs::FieldObject("", "").HasDefault(Value::MakeObject());
  return s;
}

docs::ComponentSpec MultilevelCacheSpec() {
  docs::ComponentSpec s = StablePluginSpec("multilevel", docs::TypeCache);
  s.Summary =
      "Combines multiple caches as levels, performing read-through and write-through "
      "operations across them.";
  s.Examples = {
      {"Hot and cold cache",
       "The multilevel cache is useful for reducing traffic against a remote cache by routing "
       "it through a local cache. In the following example requests will only go through to "
       "the memcached server if the local memory cache is missing the key.",
       "pipeline:\n"
       "  processors:\n"
       "    - branch:\n"
       "        processors:\n"
       "          - cache:\n"
       "              resource: leveled\n"
       "              operator: get\n"
       "              key: ${! json(\"key\") }\n"
       "          - catch:\n"
       "            - mapping: 'root = {\"err\":error()}'\n"
       "        result_map: root.result = this\n"
       "\n"
       "cache_resources:\n"
       "  - label: leveled\n"
       "    multilevel: [ hot, cold ]\n"
       "\n"
       "  - label: hot\n"
       "    memory:\n"
       "      default_ttl: 60s\n"
       "\n"
       "  - label: cold\n"
       "    memcached:\n"
       "      addresses: [ TODO:11211 ]\n"
       "      default_ttl: 60s\n"}};
  s.Config = docs::FieldString("", "").Array();
  return s;
}

namespace {

// Each call on a key traces it and succeeds, except Get, which reports a miss. Add succeeds for
// the same key any number of times, since there is nothing for it to collide with.
class noopCacheAdapter final : public Cache {
 public:
  explicit noopCacheAdapter(pub::service::Logger log) : log_(std::move(log)) {}
  Task<Result<std::string>> Get(Context, std::string key) override {
    log_.Tracef("pretend to get key %q", key);
    co_return ErrKeyNotFound();
  }
  Task<Error> Set(Context, std::string key, std::string, std::optional<Duration>) override {
    log_.Tracef("pretend to set key %q", key);
    co_return Error();
  }
  Task<Error> Add(Context, std::string key, std::string, std::optional<Duration>) override {
    log_.Tracef("pretend to add key %q", key);
    co_return Error();
  }
  Task<Error> Delete(Context, std::string key) override {
    log_.Tracef("pretend to delete key %q", key);
    co_return Error();
  }
  Task<Error> Close(Context) override {
    log_.Debug("close cache");
    co_return Error();
  }

 private:
  pub::service::Logger log_;
};

// One call on a lent level cache; the result lands in *out.
Task<Error> LevelGet(Cache* c, Context ctx, std::string key, Result<std::string>* out) {
  Task<Result<std::string>> call = c->Get(std::move(ctx), std::move(key));
  *out = co_await std::move(call);
  // Empty even when the level failed: the level's answer went to *out, so an error that comes back
  // through the provider speaks for access alone.
  co_return Error();
}
Task<Error> LevelSet(Cache* c, Context ctx, std::string key, std::string value,
                     std::optional<Duration> ttl, Error* out) {
  Task<Error> call = c->Set(std::move(ctx), std::move(key), std::move(value), ttl);
  *out = co_await std::move(call);
  co_return Error();
}
Task<Error> LevelAdd(Cache* c, Context ctx, std::string key, std::string value,
                     std::optional<Duration> ttl, Error* out) {
  Task<Error> call = c->Add(std::move(ctx), std::move(key), std::move(value), ttl);
  *out = co_await std::move(call);
  co_return Error();
}
Task<Error> LevelDelete(Cache* c, Context ctx, std::string key, Error* out) {
  Task<Error> call = c->Delete(std::move(ctx), std::move(key));
  *out = co_await std::move(call);
  co_return Error();
}

// Levels are kept as labels and looked up again on each call. caches_ is const, so the references
// to labels that the loops hold across co_await stay valid. newMultilevelCache is what ensures at
// least two labels.
class multilevelCache final : public Cache {
 public:
  multilevelCache(std::vector<std::string> caches, cacheProvider mgr, pub::service::Logger log)
      : caches_(std::move(caches)), mgr_(std::move(mgr)), log_(std::move(log)) {}

  // Asks the levels in list order and stops at the first hit or the first error other than not
  // found. With hot, warm and cold and a key that only cold holds, the hit comes at i = 2, so
  // BackFill writes levels 0 and 1 before the value is returned.
  Task<Result<std::string>> Get(Context ctx, std::string key) override {
    for (size_t i = 0; i < caches_.size(); ++i) {
      Result<std::string> got = ErrKeyNotFound();
      // The lambda refers to locals of this coroutine, which works because the provider's task is
      // awaited before got goes out of scope.
      CacheAccessFn fn = [&ctx, &key, &got](Cache& c) { return LevelGet(&c, ctx, key, &got); };
      Task<Error> call = mgr_(ctx, caches_[i], fn);
      Error access = co_await std::move(call);
      if (access) co_return AccessError(caches_[i], access);
      if (got.ok()) {
        Task<void> fill = BackFill(ctx, i, key, *got);
        co_await std::move(fill);
        co_return got;
      }
      if (!got.error().SameAs(ErrKeyNotFound())) co_return got.error();
    }
    co_return ErrKeyNotFound();
  }

  // Writes nearest first and stops at the first failure without undoing earlier levels: if hot is
  // written and the next level cannot be reached, the call returns an error and hot keeps the new
  // value.
  Task<Error> Set(Context ctx, std::string key, std::string value,
                  std::optional<Duration> ttl) override {
    for (const std::string& level : caches_) {
      Error res;
      CacheAccessFn fn = [&ctx, &key, &value, ttl, &res](Cache& c) {
        return LevelSet(&c, ctx, key, value, ttl, &res);
      };
      Task<Error> call = mgr_(ctx, level, fn);
      Error access = co_await std::move(call);
      if (access) co_return AccessError(level, access);
      if (res) co_return res;
    }
    co_return Error();
  }

  // Works in two passes. The first reads the levels before the last, and a hit there means the key
  // exists. The second adds from the last level back to the first. The last level is not read
  // because its own Add runs first and settles whether it holds the key; if it refuses, the nearer
  // levels stay unwritten.
  Task<Error> Add(Context ctx, std::string key, std::string value,
                  std::optional<Duration> ttl) override {
    for (size_t i = 0; i + 1 < caches_.size(); ++i) {
      Result<std::string> got = ErrKeyNotFound();
      CacheAccessFn fn = [&ctx, &key, &got](Cache& c) { return LevelGet(&c, ctx, key, &got); };
      Task<Error> call = mgr_(ctx, caches_[i], fn);
      Error access = co_await std::move(call);
      if (access) co_return AccessError(caches_[i], access);
      if (got.ok()) co_return ErrKeyAlreadyExists();
      if (!got.error().SameAs(ErrKeyNotFound())) co_return got.error();
    }
    // n runs from the size down to 1 and n - 1 is the index, because an unsigned index would wrap
    // instead of going below 0.
    for (size_t n = caches_.size(); n > 0; --n) {
      const std::string& level = caches_[n - 1];
      Error res;
      CacheAccessFn fn = [&ctx, &key, &value, ttl, &res](Cache& c) {
        return LevelAdd(&c, ctx, key, value, ttl, &res);
      };
      Task<Error> call = mgr_(ctx, level, fn);
      Error access = co_await std::move(call);
      if (access) co_return AccessError(level, access);
      if (res) co_return res;
    }
    co_return Error();
  }

  // A level without the key does not stop the walk, so a key held only by the last level is still
  // removed, and deleting a key that no level holds succeeds. Another error ends the walk and
  // leaves the later levels untouched.
  Task<Error> Delete(Context ctx, std::string key) override {
    for (const std::string& level : caches_) {
      Error res;
      CacheAccessFn fn = [&ctx, &key, &res](Cache& c) { return LevelDelete(&c, ctx, key, &res); };
      Task<Error> call = mgr_(ctx, level, fn);
      Error access = co_await std::move(call);
      if (access) co_return AccessError(level, access);
      if (res && !res.SameAs(ErrKeyNotFound())) co_return res;
    }
    co_return Error();
  }

  // The levels are borrowed per call and may serve other users, so closing this cache leaves them
  // open.
  Task<Error> Close(Context) override { co_return Error(); }

 private:
  static Error AccessError(const std::string& level, const Error& err) {
    return Error(vt::core::Sprintf("unable to access cache '%v': %v", level, err.message()));
  }

  // Sets the value, with each level's own default TTL, on every level before the one that hit.
  Task<void> BackFill(const Context& ctx, size_t hit, const std::string& key,
                      const std::string& value) {
    for (size_t i = 0; i < hit; ++i) {
      Error res;
      CacheAccessFn fn = [&ctx, &key, &value, &res](Cache& c) {
        return LevelSet(&c, ctx, key, value, std::nullopt, &res);
      };
      Task<Error> call = mgr_(ctx, caches_[i], fn);
      Error access = co_await std::move(call);
      // Either kind of failure is logged and the loop goes on, so a bad level costs neither the
      // caller its value nor the remaining levels their copy.
      Error failed = access ? access : res;
      if (failed) {
        log_.Errorf("Unable to passively set key '%v' for cache '%v': %v", key, caches_[i],
                    failed.message());
      }
    }
  }

  const std::vector<std::string> caches_;
  cacheProvider mgr_;
  pub::service::Logger log_;
};

// True when walking the level lists from `from` reaches `self`.
bool LeadsTo(const std::map<std::string, std::vector<std::string>>& chains, const std::string& from,
             const std::string& self, std::set<std::string>& seen) {
  // Tested before the lookup, so a level that names its own cache is caught even when nothing is
  // recorded under that label.
  if (from == self) return true;
  if (!seen.insert(from).second) return false;
  auto it = chains.find(from);
  // A label with no recorded list is a dead end. With a recorded as [hot, b], building b over
  // [cold, a] drops cold here, then walks a, passes hot and meets b.
  if (it == chains.end()) return false;
  for (const std::string& next : it->second) {
    if (LeadsTo(chains, next, self, seen)) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<Cache> NewNoopCache(const pub::service::Logger& log) {
  return std::make_shared<noopCacheAdapter>(log);
}

Result<std::shared_ptr<Cache>> newMultilevelCache(std::vector<std::string> levels,
                                                  cacheProvider mgr, pub::service::Logger log,
                                                  const std::string& self,
                                                  const std::shared_ptr<multilevelChains>& chains) {
  if (levels.size() < 2) {
    return Error(vt::core::Sprintf("expected at least two cache levels, found %v", levels.size()));
  }
  if (!self.empty()) {
    // Declared outside the if so that it stays held from the search through the recording below;
    // otherwise two caches naming each other could both pass before either was recorded.
    std::unique_lock<std::mutex> lock;
    std::map<std::string, std::vector<std::string>> none;
    const std::map<std::string, std::vector<std::string>>* known = &none;
    // Without chains the search runs over an empty map, so only a level equal to self is refused.
    if (chains) {
      lock = std::unique_lock(chains->mu);
      known = &chains->levels;
    }
    for (const std::string& level : levels) {
      std::set<std::string> seen;
      if (LeadsTo(*known, level, self, seen)) {
        return Error(vt::core::Sprintf(
            "cache level '%v' leads back to the multilevel cache '%v' itself", level, self));
      }
    }
    // Recorded only after each level has passed, so later searches never follow a refused list. A
    // second build under the same label replaces the first list.
    if (chains) chains->levels[self] = levels;
  }
  return std::shared_ptr<Cache>(
      std::make_shared<multilevelCache>(std::move(levels), std::move(mgr), std::move(log)));
}

}  // namespace morva::impl::pure
