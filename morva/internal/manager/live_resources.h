#pragma once

// The live registry of one resource kind: names mapped to entries that hold the running
// component, so that many tasks use a resource at once while another replaces or removes it.
//
// Locks: a registry lock (held for a whole Walk, briefly by the other operations) and one lock
// per entry (held while a caller's function runs). Both are locks for coroutines, taken in the
// order registry, then entry. A plain mutex guards the map itself for the short steps that never
// wait. An entry is created empty (reserved) and deleted as soon as an operation that may clear
// it finds it empty; a creation re-checks the map under its mutex and a function runs only on an
// entry that is still in the map, so a name never has two entries and every installed resource
// is reachable through the map.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/executor.h"
#include "pkg/xsync/rwmutex.h"

namespace morva::manager {

vt::core::Error ErrResourceNotFound(std::string_view name);

// T is a shared pointer; null means no resource.
template <class T>
class liveResources {
 public:
  using ReadFn = std::function<vt::core::Task<vt::core::Error>(const T&)>;
  // Given the entry's resource slot: assigning it replaces the resource, null clears it.
  using WriteFn = std::function<vt::core::Task<vt::core::Error>(T&)>;
  using RWalkFn = std::function<vt::core::Error(const std::string&, const T&)>;
  using WalkFn = std::function<vt::core::Task<vt::core::Error>(const std::string&, T&)>;

  // Puts a new entry holding res under the name, replacing one of that name.
  void Add(const std::string& name, T res) {
    auto e = std::make_shared<entry>();
    e->res = std::move(res);
    std::lock_guard lock(mapMu_);
    resources_[name] = std::move(e);
  }

  // Whether the name has an entry, also an empty one.
  bool Probe(const std::string& name) const {
    std::lock_guard lock(mapMu_);
    return resources_.count(name) > 0;
  }

  // Runs fn with the resource under the entry's read lock; ErrResourceNotFound when the name has
  // no entry or its entry holds no resource. The result is fn's, or the context's error when a
  // lock wait ends first.
  vt::core::Task<vt::core::Error> RAccess(vt::core::Context ctx, std::string name, ReadFn fn) {
    for (;;) {
      vt::core::Result<std::shared_ptr<entry>> found = co_await lookup(ctx, name);
      if (!found.ok()) co_return found.error();
      std::shared_ptr<entry> e = *found;
      if (!e) co_return ErrResourceNotFound(name);
      if (vt::core::Error err = co_await e->m.RLock(ctx)) co_return err;
      if (!e->res) {
        e->m.RUnlock();
        // A removal deleted this entry and a store may have made a new one since.
        if (stillCurrent(name, e) || !Probe(name)) co_return ErrResourceNotFound(name);
        continue;
      }
      T res = e->res;
      vt::core::Error err = co_await fn(res);
      e->m.RUnlock();
      co_return err;
    }
  }

  // Runs fn with the entry's resource slot under the entry's write lock. Without an entry:
  // ErrResourceNotFound, or with create a new empty entry. An entry left empty is deleted. The
  // result is fn's error.
  vt::core::Task<vt::core::Error> Access(vt::core::Context ctx, std::string name, bool create,
                                         WriteFn fn) {
    std::shared_ptr<entry> e;
    for (;;) {
      vt::core::Result<std::shared_ptr<entry>> found = co_await lookup(ctx, name);
      if (!found.ok()) co_return found.error();
      e = *found;
      if (!e) {
        if (!create) co_return ErrResourceNotFound(name);
        std::lock_guard lock(mapMu_);
        std::shared_ptr<entry>& slot = resources_[name];
        if (!slot) slot = std::make_shared<entry>();
        e = slot;
      }
      if (vt::core::Error err = co_await e->m.Lock(ctx)) co_return err;
      if (stillCurrent(name, e)) break;
      // Deleted while this task waited for it: start again from the map.
      e->m.Unlock();
    }
    T res = e->res;
    vt::core::Error err = co_await fn(res);
    setRes(*e, std::move(res));
    if (!e->res) erase(name, e);
    e->m.Unlock();
    co_return err;
  }

  // Calls fn for every resource, each under its entry's slot mutex; empty entries are skipped.
  // fn must not wait. The first error ends the walk and is returned.
  vt::core::Error RWalk(const RWalkFn& fn) const {
    std::vector<std::pair<std::string, std::shared_ptr<entry>>> all = snapshot();
    for (const auto& [name, e] : all) {
      T res;
      {
        std::lock_guard lock(e->resMu);
        res = e->res;
      }
      if (!res) continue;
      if (vt::core::Error err = fn(name, res)) return err;
    }
    return {};
  }

  // Calls fn for every entry under the registry's write lock (held for the whole walk) and each
  // entry's write lock; an entry fn leaves empty is deleted. fn's first error ends the walk and
  // is returned; entries not yet visited are untouched.
  vt::core::Task<vt::core::Error> Walk(vt::core::Context ctx, WalkFn fn) {
    if (vt::core::Error err = co_await m_.Lock(ctx)) co_return err;
    std::vector<std::pair<std::string, std::shared_ptr<entry>>> all = snapshot();
    vt::core::Error result;
    for (size_t i = 0; i < all.size() && !result; ++i) {
      std::shared_ptr<entry> e = all[i].second;
      if (vt::core::Error err = co_await e->m.Lock(ctx)) {
        result = err;
        break;
      }
      T res = e->res;
      result = co_await fn(all[i].first, res);
      setRes(*e, std::move(res));
      if (!e->res) erase(all[i].first, e);
      e->m.Unlock();
    }
    m_.Unlock();
    co_return result;
  }

  size_t Size() const {
    std::lock_guard lock(mapMu_);
    return resources_.size();
  }

 private:
  struct entry {
    vt::xsync::RWMutex m;
    // Guards res for the reads that hold no entry lock (RWalk); writes hold both.
    std::mutex resMu;
    T res;
  };

  // The entry under the name (null when none), after any running Walk has ended.
  vt::core::Task<vt::core::Result<std::shared_ptr<entry>>> lookup(const vt::core::Context& ctx,
                                                                  const std::string& name) {
    if (vt::core::Error err = co_await m_.RLock(ctx)) co_return err;
    std::shared_ptr<entry> e;
    {
      std::lock_guard lock(mapMu_);
      auto it = resources_.find(name);
      if (it != resources_.end()) e = it->second;
    }
    m_.RUnlock();
    co_return e;
  }

  bool stillCurrent(const std::string& name, const std::shared_ptr<entry>& e) const {
    std::lock_guard lock(mapMu_);
    auto it = resources_.find(name);
    return it != resources_.end() && it->second == e;
  }

  // Under the entry's write lock.
  static void setRes(entry& e, T res) {
    std::lock_guard lock(e.resMu);
    e.res = std::move(res);
  }

  // Under the entry's write lock: deletes the name when it still maps to this entry.
  void erase(const std::string& name, const std::shared_ptr<entry>& e) {
    std::lock_guard lock(mapMu_);
    auto it = resources_.find(name);
    if (it != resources_.end() && it->second == e) resources_.erase(it);
  }

  std::vector<std::pair<std::string, std::shared_ptr<entry>>> snapshot() const {
    std::lock_guard lock(mapMu_);
    return {resources_.begin(), resources_.end()};
  }

  vt::xsync::RWMutex m_;
  mutable std::mutex mapMu_;
  std::map<std::string, std::shared_ptr<entry>> resources_;
};

}  // namespace morva::manager
