#pragma once

#include <cstdint>
#include <utility>

namespace vt::cache {

// Designates one stored entry of a MapCache; meaningless for an LRUCache.
using Token = int64_t;

template <class V>
struct Entry {
  Token token = 0;
  V value{};
};

// An in-memory key-value cache, generic over the value type V and the key type K (which needs
// equality and absl hashing). Every operation is safe from any thread; no two operations are
// atomic together, so a caller that must look up and then store holds a lock of its own.
template <class V, class K>
class Cache {
 public:
  virtual ~Cache() = default;

  virtual void Delete(const K& key) = 0;
  // Removes the entry that `token` designates (MapCache) or the key's entry (LRUCache).
  virtual void DeleteToken(const K& key, Token token) = 0;
  // The key's entry and true, or {0, zero value} and false.
  virtual std::pair<Entry<V>, bool> Get(const K& key) = 0;
  // Stores the value under the key and returns the entry's token (-1 from an LRUCache).
  virtual Token Put(const K& key, V value) = 0;
  // Stores a new value for a present key (MapCache keeps its token; an absent key is left
  // absent). An LRUCache treats it as Put.
  virtual void Replace(const K& key, V value) = 0;
  // Replace, only while the key's entry is still the one `token` designates (MapCache; a cache
  // without tokens replaces the key's entry).
  virtual void ReplaceToken(const K& key, Token /*token*/, V value) {
    Replace(key, std::move(value));
  }
  // Weighs the key's entry again after its value changed in place; caches bounded by entry
  // count ignore it.
  virtual void Reweigh(const K& /*key*/) {}
};

}  // namespace vt::cache
