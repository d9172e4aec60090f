#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace vt::cache {

// A thread-safe list of key-value pairs that drops the least recently used pairs when full. Its
// capacity counts entries, or, with a weigher, the sum of the entries' weights (bytes, say): a
// pair heavier than the whole capacity is not kept. One internal lock, taken exclusively by
// every operation (Get moves the pair to the front).
template <class K, class V>
class LRUList {
 public:
  // The weight of one pair; weighed when stored and again on Reweigh.
  using Weigher = std::function<int64_t(const K&, const V&)>;

  static core::Result<std::unique_ptr<LRUList>> Create(int64_t capacity) {
    if (capacity <= 0) return core::Error("must provide a positive size");
    return std::unique_ptr<LRUList>(new LRUList(capacity, nullptr));
  }

  static core::Result<std::unique_ptr<LRUList>> CreateWeighted(int64_t max_weight,
                                                               Weigher weigher) {
    if (max_weight <= 0) return core::Error("must provide a positive size");
    if (!weigher) return core::Error("must provide a weigher");
    return std::unique_ptr<LRUList>(new LRUList(max_weight, std::move(weigher)));
  }

  // Inserts or updates; the pair becomes the most recently used. True when one was evicted.
  bool Add(const K& key, V value) {
    std::lock_guard lock(mu_);
    return AddLocked(key, std::move(value), nullptr);
  }

  // Inserts or updates every pair under one lock, in order; each becomes the most recently used.
  // The values that leave meanwhile (evicted, replaced, or too heavy to keep) are moved to
  // `dropped` instead of being destroyed under the lock, so that the caller can see them.
  void AddAll(std::vector<std::pair<K, V>> pairs, std::vector<V>& dropped) {
    std::lock_guard lock(mu_);
    for (std::pair<K, V>& p : pairs) AddLocked(std::move(p.first), std::move(p.second), &dropped);
  }

  // Weighs the key's pair again (its value may have grown since it was stored, as a pending
  // load does once it settles) and evicts as needed. True when one was evicted.
  bool Reweigh(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    return ChargeAndEvict(it->second);
  }

  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }

  // The pair's value without making it the most recently used.
  std::optional<V> Peek(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second->value;
  }

  // Removes the key's pair when its value satisfies pred (called under the lock); true if it did.
  template <class Pred>
  bool RemoveIf(const K& key, Pred pred) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end() || !pred(std::as_const(it->second->value))) return false;
    total_ -= it->second->weight;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }

  void Remove(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return;
    total_ -= it->second->weight;
    order_.erase(it->second);
    index_.erase(it);
  }

  size_t Len() const {
    std::lock_guard lock(mu_);
    return order_.size();
  }

  // The sum of the kept pairs' weights (their count without a weigher).
  int64_t Weight() const {
    std::lock_guard lock(mu_);
    return total_;
  }

 private:
  struct Node {
    K key;
    V value;
    int64_t weight;
  };

  LRUList(int64_t capacity, Weigher weigher) : capacity_(capacity), weigher_(std::move(weigher)) {}

  using Iter = typename std::list<Node>::iterator;

  // Add under mu_; with `dropped`, a replaced value and the values that leave are moved there.
  bool AddLocked(K key, V value, std::vector<V>* dropped) {
    if (auto it = index_.find(key); it != index_.end()) {
      if (dropped) dropped->push_back(std::move(it->second->value));
      it->second->value = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return ChargeAndEvict(it->second, dropped);
    }
    order_.push_front(Node{key, std::move(value), 0});
    index_.emplace(std::move(key), order_.begin());
    return ChargeAndEvict(order_.begin(), dropped);
  }

  // Weighs the pair; one that outweighs the whole capacity leaves alone, otherwise the least
  // recently used pairs leave until the rest fit. With `dropped`, the values that leave are moved
  // there.
  bool ChargeAndEvict(Iter n, std::vector<V>* dropped = nullptr) {
    int64_t w = weigher_ ? weigher_(n->key, n->value) : 1;
    if (w < 1) w = 1;
    total_ += w - n->weight;
    n->weight = w;
    if (w > capacity_) {
      total_ -= w;
      if (dropped) dropped->push_back(std::move(n->value));
      index_.erase(n->key);
      order_.erase(n);
      return true;
    }
    bool evicted = false;
    while (total_ > capacity_ && !order_.empty()) {
      total_ -= order_.back().weight;
      if (dropped) dropped->push_back(std::move(order_.back().value));
      index_.erase(order_.back().key);
      order_.pop_back();
      evicted = true;
    }
    return evicted;
  }

  const int64_t capacity_;
  const Weigher weigher_;
  mutable std::mutex mu_;
  std::list<Node> order_;
  absl::flat_hash_map<K, Iter> index_;
  int64_t total_ = 0;
};

}  // namespace vt::cache
