#pragma once

// Caches written as plug-ins, and the cache resources a plug-in reaches by name.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morva/public/service/component.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"

namespace morva::pub::service {

// Keyed bytes with an optional time-to-live (none: the cache's own default). Get of a missing
// key returns ErrKeyNotFound and Add of a present key ErrKeyAlreadyExists, or errors wrapping
// them; every call may come from any task.
class Cache {
 public:
  virtual ~Cache() = default;
  virtual vt::core::Task<vt::core::Error> Add(vt::core::Context ctx, std::string key,
                                              std::string value,
                                              std::optional<vt::core::Duration> ttl) = 0;
  virtual vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) = 0;
  virtual vt::core::Task<vt::core::Error> Delete(vt::core::Context ctx, std::string key) = 0;
  virtual vt::core::Task<vt::core::Result<std::string>> Get(vt::core::Context ctx,
                                                            std::string key) = 0;
  virtual vt::core::Task<vt::core::Error> Set(vt::core::Context ctx, std::string key,
                                              std::string value,
                                              std::optional<vt::core::Duration> ttl) = 0;
};

struct CacheItem {
  std::string Key;
  std::string Value;
  std::optional<vt::core::Duration> TTL;
};

// A cache that sets many keys in one call derives from this too; without it the framework sets
// the keys one by one and stops at the first failure.
class BatchedCache {
 public:
  virtual ~BatchedCache() = default;
  virtual vt::core::Task<vt::core::Error> SetMulti(vt::core::Context ctx,
                                                   std::vector<CacheItem> items) = 0;
};

// A cache that adds many keys in one call derives from this too: AddMulti adds every item in
// order, each as Add would (a key given twice is present at its second add), and returns one
// result per item. Without it the framework adds the keys one by one.
class BatchedAddCache {
 public:
  virtual ~BatchedAddCache() = default;
  virtual vt::core::Task<std::vector<vt::core::Error>> AddMulti(vt::core::Context ctx,
                                                                std::vector<CacheItem> items) = 0;
};

// A base for caches whose client library blocks: the calls run on a pool of threads of the
// cache's own, as many as may call it at once (at least 1), so no caller's executor waits.
class BlockingCache : public Cache {
 public:
  explicit BlockingCache(int threads = 1) : pool_(threads) {}
  virtual vt::core::Error AddBlocking(vt::core::Context ctx, const std::string& key,
                                      const std::string& value,
                                      std::optional<vt::core::Duration> ttl) = 0;
  virtual vt::core::Error CloseBlocking(vt::core::Context ctx) = 0;
  virtual vt::core::Error DeleteBlocking(vt::core::Context ctx, const std::string& key) = 0;
  virtual vt::core::Result<std::string> GetBlocking(vt::core::Context ctx,
                                                    const std::string& key) = 0;
  virtual vt::core::Error SetBlocking(vt::core::Context ctx, const std::string& key,
                                      const std::string& value,
                                      std::optional<vt::core::Duration> ttl) = 0;

  vt::core::Task<vt::core::Error> Add(vt::core::Context ctx, std::string key, std::string value,
                                      std::optional<vt::core::Duration> ttl) final;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) final;
  vt::core::Task<vt::core::Error> Delete(vt::core::Context ctx, std::string key) final;
  vt::core::Task<vt::core::Result<std::string>> Get(vt::core::Context ctx, std::string key) final;
  vt::core::Task<vt::core::Error> Set(vt::core::Context ctx, std::string key, std::string value,
                                      std::optional<vt::core::Duration> ttl) final;
  BlockingPool& Pool() { return pool_; }

 private:
  BlockingPool pool_;
};

}  // namespace morva::pub::service
