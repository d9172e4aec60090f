/*
 * Carries cache calls between plug-ins and the runtime in both directions, and runs blocking
 * caches behind the asynchronous interface. AirGapCache presents a plug-in's cache to the runtime
 * and ReverseAirGapCache does the opposite; both pass keys, values and TTLs through and swap the
 * sentinel errors for a miss or a duplicate add. BlockingCache's methods hand each blocking call
 * to its pool and await the result.
 */
#include "morva/public/service/cache.h"

#include <utility>
#include <vector>

#include "morva/internal/component/component.h"
#include "morva/public/service/adapters_impl.h"
#include "morva/public/service/errors.h"

namespace morva::pub::service {

namespace {

using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// err, or to when err is (or wraps) from: cache misses and duplicate adds keep their meaning
// across the border.
Error Translate(const Error& err, const Error& from, const Error& to) {
  // The sentinel replaces the whole error, so text wrapped around it is dropped: "reading: %w"
  // over a miss comes out as the plain miss. Success and other errors pass unchanged.
  if (err && vt::core::Is(err, from)) return to;
  return err;
}

class AirGapCache final : public component::cache::V1 {
 public:
  // The optional batch interfaces are looked up once here; a cache lacking one leaves that pointer
  // null, and the multi-key methods then go key by key.
  explicit AirGapCache(std::shared_ptr<Cache> c)
      : c_(std::move(c)),
        cm_(dynamic_cast<BatchedCache*>(c_.get())),
        ca_(dynamic_cast<BatchedAddCache*>(c_.get())) {}

  Task<Error> Add(Context ctx, std::string key, std::string value,
                  std::optional<Duration> ttl) override {
    Error err = co_await c_->Add(ctx, std::move(key), std::move(value), ttl);
    co_return Translate(err, ErrKeyAlreadyExists(), component::ErrKeyAlreadyExists());
  }
  Task<std::vector<Error>> AddMulti(Context ctx,
                                    std::vector<component::cache::KeyedItem> items) override {
    std::vector<Error> errs;
    if (ca_) {
      std::vector<CacheItem> list;
      list.reserve(items.size());
      for (component::cache::KeyedItem& it : items) {
        list.push_back(CacheItem{std::move(it.Key), std::move(it.Value), it.TTL});
      }
      errs = co_await ca_->AddMulti(ctx, std::move(list));
    } else {
      // A failed add does not stop the rest, and errors keep the items' order: three items with a
      // duplicate in the middle give no error, ErrKeyAlreadyExists, no error.
      errs.reserve(items.size());
      for (component::cache::KeyedItem& it : items) {
        errs.push_back(co_await c_->Add(ctx, std::move(it.Key), std::move(it.Value), it.TTL));
      }
    }
    // Both routes end here, so a duplicate reads the same to the runtime whether or not the
    // plug-in adds in bulk.
    for (Error& err : errs) {
      err = Translate(err, ErrKeyAlreadyExists(), component::ErrKeyAlreadyExists());
    }
    co_return errs;
  }
  Task<Error> Close(Context ctx) override { co_return co_await c_->Close(ctx); }
  Task<Error> Delete(Context ctx, std::string key) override {
    co_return co_await c_->Delete(ctx, std::move(key));
  }
  Task<Result<std::string>> Get(Context ctx, std::string key) override {
    Result<std::string> r = co_await c_->Get(ctx, std::move(key));
    if (!r.ok()) co_return Translate(r.error(), ErrKeyNotFound(), component::ErrKeyNotFound());
    co_return r;
  }
  Task<Error> Set(Context ctx, std::string key, std::string value,
                  std::optional<Duration> ttl) override {
    co_return co_await c_->Set(ctx, std::move(key), std::move(value), ttl);
  }
  // One call when the plug-in sets many keys at once; otherwise key by key, stopping at the
  // first failure (the keys set before it stay set).
  Task<Error> SetMulti(Context ctx,
                       std::map<std::string, component::cache::TTLItem> items) override {
    if (cm_) {
      std::vector<CacheItem> list;
      list.reserve(items.size());
      for (auto& kv : items) {
        CacheItem item;
        // Map keys are const, so the key is copied while the value can be moved.
        item.Key = kv.first;
        item.Value = std::move(kv.second.Value);
        item.TTL = kv.second.TTL;
        list.push_back(std::move(item));
      }
      co_return co_await cm_->SetMulti(ctx, std::move(list));
    }
    // Keys go in the map's sorted order: with "a", "b" and "c", a failure on "b" leaves "a" set
    // and "c" untried.
    for (auto& kv : items) {
      Error err = co_await c_->Set(ctx, kv.first, std::move(kv.second.Value), kv.second.TTL);
      if (err) co_return err;
    }
    co_return Error();
  }

 private:
  // Must stay declared before the two pointers below: members are initialised in declaration
  // order, and their casts read c_. It also keeps the object they point into alive.
  std::shared_ptr<Cache> c_;
  BatchedCache* cm_;     // c_ itself, when it sets many keys at once
  BatchedAddCache* ca_;  // c_ itself, when it adds many keys at once
};

// Translates in the opposite direction to AirGapCache, from the runtime's sentinels to the
// plug-in's.
class ReverseAirGapCache final : public Cache {
 public:
  explicit ReverseAirGapCache(component::cache::V1& c) : c_(c) {}

  Task<Error> Add(Context ctx, std::string key, std::string value,
                  std::optional<Duration> ttl) override {
    Error err = co_await c_.Add(ctx, std::move(key), std::move(value), ttl);
    co_return Translate(err, component::ErrKeyAlreadyExists(), ErrKeyAlreadyExists());
  }
  Task<Error> Close(Context ctx) override { co_return co_await c_.Close(ctx); }
  Task<Error> Delete(Context ctx, std::string key) override {
    co_return co_await c_.Delete(ctx, std::move(key));
  }
  Task<Result<std::string>> Get(Context ctx, std::string key) override {
    Result<std::string> r = co_await c_.Get(ctx, std::move(key));
    if (!r.ok()) co_return Translate(r.error(), component::ErrKeyNotFound(), ErrKeyNotFound());
    co_return r;
  }
  Task<Error> Set(Context ctx, std::string key, std::string value,
                  std::optional<Duration> ttl) override {
    co_return co_await c_.Set(ctx, std::move(key), std::move(value), ttl);
  }

 private:
  // A plain reference, so the runtime's cache must outlive this adapter and every task started
  // through it.
  component::cache::V1& c_;
};

}  // namespace

// The closure holds its own copies of the arguments but only a bare pointer to the cache, so the
// cache must stay alive until the task finishes. The other operations below follow the same
// pattern.
Task<Error> BlockingCache::Add(Context ctx, std::string key, std::string value,
                               std::optional<Duration> ttl) {
  std::function<Error()> fn = [this, ctx, key, value, ttl] {
    return AddBlocking(ctx, key, value, ttl);
  };
  co_return co_await pool_.Run<Error>(std::move(fn));
}
// Closing goes through the same pool as the other operations, so CloseBlocking may block as they
// do.
Task<Error> BlockingCache::Close(Context ctx) {
  std::function<Error()> fn = [this, ctx] { return CloseBlocking(ctx); };
  co_return co_await pool_.Run<Error>(std::move(fn));
}
Task<Error> BlockingCache::Delete(Context ctx, std::string key) {
  std::function<Error()> fn = [this, ctx, key] { return DeleteBlocking(ctx, key); };
  co_return co_await pool_.Run<Error>(std::move(fn));
}
// The pool's result type is the whole Result, so a value or an error from GetBlocking reaches the
// caller unchanged.
Task<Result<std::string>> BlockingCache::Get(Context ctx, std::string key) {
  std::function<Result<std::string>()> fn = [this, ctx, key] { return GetBlocking(ctx, key); };
  co_return co_await pool_.Run<Result<std::string>>(std::move(fn));
}
Task<Error> BlockingCache::Set(Context ctx, std::string key, std::string value,
                               std::optional<Duration> ttl) {
  std::function<Error()> fn = [this, ctx, key, value, ttl] {
    return SetBlocking(ctx, key, value, ttl);
  };
  co_return co_await pool_.Run<Error>(std::move(fn));
}

component::cache::V1Ptr NewAirGapCache(std::shared_ptr<Cache> c) {
  return std::make_shared<AirGapCache>(std::move(c));
}

std::unique_ptr<Cache> NewReverseAirGapCache(component::cache::V1& c) {
  return std::make_unique<ReverseAirGapCache>(c);
}

}  // namespace morva::pub::service
