#pragma once

// Caches: keyed bytes with optional time-to-live.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"

namespace morva::component::cache {

struct TTLItem {
  std::string Value;
  std::optional<vt::core::Duration> TTL;  // none: the cache's default
};

struct KeyedItem {
  std::string Key;
  std::string Value;
  std::optional<vt::core::Duration> TTL;  // none: the cache's default
};

class V1 {
 public:
  virtual ~V1() = default;
  // ErrKeyAlreadyExists when the key is present.
  virtual vt::core::Task<vt::core::Error> Add(vt::core::Context ctx, std::string key,
                                              std::string value,
                                              std::optional<vt::core::Duration> ttl) = 0;
  virtual vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) = 0;
  virtual vt::core::Task<vt::core::Error> Delete(vt::core::Context ctx, std::string key) = 0;
  // ErrKeyNotFound when absent.
  virtual vt::core::Task<vt::core::Result<std::string>> Get(vt::core::Context ctx,
                                                            std::string key) = 0;
  virtual vt::core::Task<vt::core::Error> Set(vt::core::Context ctx, std::string key,
                                              std::string value,
                                              std::optional<vt::core::Duration> ttl) = 0;
  virtual vt::core::Task<vt::core::Error> SetMulti(vt::core::Context ctx,
                                                   std::map<std::string, TTLItem> items) = 0;
  // Adds every item in order, each as Add would (a key given twice is present at its second
  // add), and returns one result per item, in order. Caches that add many keys at once
  // override it; this one adds them one by one.
  virtual vt::core::Task<std::vector<vt::core::Error>> AddMulti(vt::core::Context ctx,
                                                                std::vector<KeyedItem> items) {
    std::vector<vt::core::Error> out;
    out.reserve(items.size());
    for (KeyedItem& it : items) {
      vt::core::Task<vt::core::Error> add =
          Add(ctx, std::move(it.Key), std::move(it.Value), it.TTL);
      out.push_back(co_await std::move(add));
    }
    co_return out;
  }
};
using V1Ptr = std::shared_ptr<V1>;

}  // namespace morva::component::cache
