#pragma once

#include <xxhash.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace vt::maphash {

// A non-negative pseudo-random seed from the process-wide random source.
uintptr_t NewHashSeed();

namespace detail {

template <class K>
struct KeyBytes;

template <>
struct KeyBytes<std::string> {
  static uint64_t Hash(const std::string& k, uint64_t seed) {
    return XXH3_64bits_withSeed(k.data(), k.size(), seed);
  }
};
template <>
struct KeyBytes<std::string_view> {
  static uint64_t Hash(std::string_view k, uint64_t seed) {
    return XXH3_64bits_withSeed(k.data(), k.size(), seed);
  }
};
// Integers and enumerations hash their bytes (no padding in these types).
template <class K>
requires(std::is_integral_v<K> || std::is_enum_v<K>) struct KeyBytes<K> {
  static uint64_t Hash(const K& k, uint64_t seed) {
    return XXH3_64bits_withSeed(&k, sizeof(K), seed);
  }
};

}  // namespace detail

// A seeded hash of keys of type K; two hashers made separately have different seeds. A small,
// immutable value, copied freely.
template <class K>
class Hasher {
 public:
  Hasher() : seed_(NewHashSeed()) {}

  uint64_t Hash(const K& key) const { return detail::KeyBytes<K>::Hash(key, seed_); }
  uintptr_t Hash2(const K& key) const { return static_cast<uintptr_t>(Hash(key)); }

 private:
  uintptr_t seed_;
};

template <class K>
Hasher<K> NewHasher() {
  return Hasher<K>();
}

}  // namespace vt::maphash
