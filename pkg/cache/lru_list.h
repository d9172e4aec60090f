#pragma once

#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace vt::cache {

// A thread-safe list of key-value pairs with a fixed capacity in entries that drops the least
// recently used pair when full. One internal lock, taken exclusively by every operation (Get
// moves the pair to the front).
template <class K, class V>
class LRUList {
 public:
  static core::Result<std::unique_ptr<LRUList>> Create(int64_t capacity) {
    if (capacity <= 0) return core::Error("must provide a positive size");
    return std::unique_ptr<LRUList>(new LRUList(static_cast<size_t>(capacity)));
  }

  // Inserts or updates; the pair becomes the most recently used. True when one was evicted.
  bool Add(const K& key, V value) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return false;
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    if (order_.size() <= capacity_) return false;
    index_.erase(order_.back().first);
    order_.pop_back();
    return true;
  }

  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void Remove(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
  }

  size_t Len() const {
    std::lock_guard lock(mu_);
    return order_.size();
  }

 private:
  explicit LRUList(size_t capacity) : capacity_(capacity) {}

  const size_t capacity_;
  mutable std::mutex mu_;
  std::list<std::pair<K, V>> order_;
  absl::flat_hash_map<K, typename std::list<std::pair<K, V>>::iterator> index_;
};

}  // namespace vt::cache
