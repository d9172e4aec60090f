#pragma once

// Record key to its last value, both kept in a BytesHolder, with the order of every insertion:
// what the one-pass compacted-topic writer holds of a window of records.

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/stream/segment/records/bytes_holder.h"

namespace vt::stream::segment::records {

using Digest = std::array<uint8_t, 32>;

// SHA-512/256 of the bytes.
Digest KeyDigest(std::string_view key);

struct Insertion {
  bool Skip = false;  // a later insertion of the same key supersedes this one
  std::string_view Key;
  std::string_view Value;
};

class KeepLastValueMap;

// Walks a map's insertions in order. Without skip it yields a Skip insertion for every
// superseded one; with skip it yields only the last insertion of each key.
class InsertionOrderIterator {
 public:
  // (insertion, more); more is false after the last insertion.
  core::Result<std::pair<Insertion, bool>> Next();

 private:
  friend class KeepLastValueMap;
  InsertionOrderIterator(const KeepLastValueMap* m, bool skip) : m_(m), skip_(skip) {}
  core::Result<std::pair<Insertion, bool>> NextOne();

  const KeepLastValueMap* m_;
  size_t current_ = 0, current_slow_ = 0, current_fast_ = 0;
  bool skip_;
};

class KeepLastValueMap {
 public:
  using FastHash = uint64_t (*)(std::string_view);
  // Keys and values go into the holder, which must outlive the map. The fast hash is xxHash64
  // with seed 0 unless a test gives one that collides on purpose.
  explicit KeepLastValueMap(BytesHolder* holder, FastHash fast_hash = nullptr);

  // Keeps value as the key's last value. ErrBytesHolderFull() when the holder has no room; the
  // map is then unchanged (a key stored before its value failed stays as dead bytes).
  core::Error AddOrReplace(std::string_view key, std::string_view value);
  bool Contains(std::string_view key) const;
  bool IsEmpty() const { return insertion_is_fast_.empty(); }
  size_t Len() const { return insertion_is_fast_.size(); }
  void Clear();

  double BufferPercentFull() const { return holder_->PercentFull(); }
  int64_t BufferFreeBytes() const { return holder_->FreeBytes(); }

  InsertionOrderIterator InInsertionOrder(bool skip) const {
    return InsertionOrderIterator(this, skip);
  }

 private:
  friend class InsertionOrderIterator;
  struct Pointers {
    PointerID key;
    PointerID value;
    size_t last = 0;
  };
  struct DigestHash {
    size_t operator()(const Digest& d) const;
  };
  template <class Map, class K>
  core::Error Put(Map& m, const K& k, std::string_view key, std::string_view value, bool fast);

  BytesHolder* holder_;
  FastHash fast_hash_;
  absl::flat_hash_map<uint64_t, Pointers> fast_pointers_;
  absl::flat_hash_map<Digest, Pointers, DigestHash> slow_pointers_;
  std::vector<uint64_t> fast_order_;
  std::vector<Digest> slow_order_;
  std::vector<bool> insertion_is_fast_;
};

}  // namespace vt::stream::segment::records
