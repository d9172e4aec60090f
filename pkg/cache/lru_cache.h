#pragma once

#include <memory>

#include "pkg/cache/cache.h"
#include "pkg/cache/lru_list.h"
#include "pkg/core/sprintf.h"

namespace vt::cache {

namespace internal {
// Stops the process with "key cannot be empty".
[[noreturn]] void StopOnEmptyKey();
}  // namespace internal

// A cache bounded by entry count, or by weight, that evicts the least recently used entries. It
// keeps no tokens: Put returns -1, Get reports token 0, and DeleteToken removes whatever the key
// holds.
template <class V, class K>
class LRUCache final : public Cache<V, K> {
 public:
  explicit LRUCache(std::unique_ptr<LRUList<K, V>> list) : cache_(std::move(list)) {}

  void Delete(const K& key) override { cache_->Remove(key); }

  void DeleteToken(const K& key, Token /*token*/) override {
    if (key == K{}) internal::StopOnEmptyKey();
    cache_->Remove(key);
  }

  std::pair<Entry<V>, bool> Get(const K& key) override {
    auto v = cache_->Get(key);
    if (!v) return {Entry<V>{}, false};
    return {Entry<V>{0, std::move(*v)}, true};
  }

  Token Put(const K& key, V value) override {
    cache_->Add(key, std::move(value));
    return -1;
  }

  void Replace(const K& key, V value) override { cache_->Add(key, std::move(value)); }

  void Reweigh(const K& key) override { cache_->Reweigh(key); }

  size_t Size() const { return cache_->Len(); }
  int64_t Weight() const { return cache_->Weight(); }

 private:
  std::unique_ptr<LRUList<K, V>> cache_;
};

template <class V, class K>
core::Result<std::unique_ptr<Cache<V, K>>> NewLRUCache(int64_t max_items) {
  auto list = LRUList<K, V>::Create(max_items);
  if (!list.ok()) return core::Errorf("error trying to create new LRU cache: %w", list.error());
  return std::unique_ptr<Cache<V, K>>(std::make_unique<LRUCache<V, K>>(std::move(*list)));
}

// A cache whose entries' weights (bytes, say, as the weigher estimates them) sum to at most
// max_weight.
template <class V, class K>
core::Result<std::unique_ptr<Cache<V, K>>> NewWeightedLRUCache(
    int64_t max_weight, typename LRUList<K, V>::Weigher weigher) {
  auto list = LRUList<K, V>::CreateWeighted(max_weight, std::move(weigher));
  if (!list.ok()) return core::Errorf("error trying to create new LRU cache: %w", list.error());
  return std::unique_ptr<Cache<V, K>>(std::make_unique<LRUCache<V, K>>(std::move(*list)));
}

}  // namespace vt::cache
