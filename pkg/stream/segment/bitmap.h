#pragma once

#include <roaring/roaring.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/error.h"

namespace vt::stream::segment {

// A 32-bit roaring bitmap kept in its portable serialisation on disk.
class Bitmap32 {
 public:
  Bitmap32();
  ~Bitmap32();
  Bitmap32(const Bitmap32&) = delete;
  Bitmap32& operator=(const Bitmap32&) = delete;

  void Add(uint32_t v) { roaring_bitmap_add(r_, v); }
  void Clear() { roaring_bitmap_clear(r_); }
  uint64_t Cardinality() const { return roaring_bitmap_get_cardinality(r_); }
  // Appends the portable serialisation.
  void SerializeAppend(std::string& out) const;
  const roaring_bitmap_t* raw() const { return r_; }

 private:
  roaring_bitmap_t* r_;
};

// A 64-bit roaring bitmap: 32-bit bitmaps keyed by the high 32 bits, serialised as the count of
// keys (8 bytes, little-endian) and for each key, in ascending order, the key (4 bytes) and its
// 32-bit bitmap's portable serialisation.
class Bitmap64 {
 public:
  class Iterator;

  Bitmap64() = default;
  ~Bitmap64();
  Bitmap64(const Bitmap64&) = delete;
  Bitmap64& operator=(const Bitmap64&) = delete;

  void Add(uint64_t v);
  // Adds [lo, hi).
  void AddRange(uint64_t lo, uint64_t hi);
  void Clear();
  uint64_t Cardinality() const;
  void SerializeAppend(std::string& out) const;

  // Replaces the content with the decoded bytes. Takes the 64-bit serialisation and also a
  // 32-bit portable one (recognised by its leading cookie). Every length is checked against the
  // bytes before the library reads them; bytes left over or keys out of order are refused.
  core::Error Deserialize(std::string_view data);

 private:
  roaring_bitmap_t* Bucket(uint32_t high);
  // Sorted by key; buckets are kept (emptied) across Clear so they can be reused.
  std::vector<std::pair<uint32_t, roaring_bitmap_t*>> buckets_;
  size_t used_ = 0;
};

// Walks a Bitmap64's values in ascending order. The bitmap must not change meanwhile.
class Bitmap64::Iterator {
 public:
  Iterator() = default;
  explicit Iterator(const Bitmap64& b) { Reset(b); }
  void Reset(const Bitmap64& b);
  // The next value; false when there is none.
  bool Next(uint64_t& v);

 private:
  void Start();
  const Bitmap64* b_ = nullptr;
  size_t bucket_ = 0;
  roaring_uint32_iterator_t it_{};
  bool started_ = false;
};

}  // namespace vt::stream::segment
