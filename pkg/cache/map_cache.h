#pragma once

#include <memory>
#include <mutex>

#include "absl/container/flat_hash_map.h"
#include "pkg/cache/cache.h"

namespace vt::cache {

// An unbounded cache that hands out a delete token for every Put: 0, 1, 2, ... in call order,
// never reused. A token survives Replace and designates nothing once its entry is removed.
template <class V, class K>
class MapCache final : public Cache<V, K> {
 public:
  MapCache() = default;

  void Delete(const K& key) override {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    tokens_.erase(it->second.token);
    entries_.erase(it);
  }

  // The key argument is never consulted: the token alone says which entry goes.
  void DeleteToken(const K& /*key*/, Token token) override {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return;
    entries_.erase(it->second);
    tokens_.erase(it);
  }

  std::pair<Entry<V>, bool> Get(const K& key) override {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return {Entry<V>{}, false};
    return {it->second, true};
  }

  Token Put(const K& key, V value) override {
    std::lock_guard lock(mu_);
    Token token = next_token_++;
    auto [it, inserted] = entries_.try_emplace(key);
    // A Put over a present key retires the old token, so the index never outgrows the entries
    // and an old token cannot remove the newer value.
    if (!inserted) tokens_.erase(it->second.token);
    it->second = Entry<V>{token, std::move(value)};
    tokens_[token] = key;
    return token;
  }

  void Replace(const K& key, V value) override {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    it->second.value = std::move(value);
  }

  void ReplaceToken(const K& key, Token token, V value) override {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.token != token) return;
    it->second.value = std::move(value);
  }

  void Close() {}

  size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  mutable std::mutex mu_;
  Token next_token_ = 0;
  absl::flat_hash_map<K, Entry<V>> entries_;
  absl::flat_hash_map<Token, K> tokens_;
};

template <class V, class K>
std::unique_ptr<Cache<V, K>> NewMapCache() {
  return std::make_unique<MapCache<V, K>>();
}

}  // namespace vt::cache
