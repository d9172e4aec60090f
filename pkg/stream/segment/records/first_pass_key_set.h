#pragma once

// What the first pass of the two-pass compacted-topic writer keeps of a window of records: the
// 32-byte digest of each distinct key with the number of its last insertion, and bitmaps of the
// insertions that are still the last of their key and of those made by tombstones. 36 bytes per
// distinct key, whatever the record sizes; the records themselves are read again in a second
// pass.

#include <absl/container/flat_hash_map.h>
#include <roaring/roaring.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/stream/segment/records/keep_last_value_map.h"

namespace vt::stream::segment::records {

// One map entry: the digest and the insertion number.
inline constexpr int64_t kKeySetEntryBytes = 36;
// Insertion numbers are 32-bit: the set refuses the insertion after this many.
inline constexpr uint64_t kMaxInsertions = uint64_t{1} << 32;

struct NextInsertion {
  uint32_t Index = 0;
  // Superseded insertions between the previous yielded one and this one.
  uint32_t SkippedBefore = 0;
  bool IsTombstone = false;
};

class FirstPassKeySet;

// Yields, in ascending order, the insertions that are still the last of their key.
class KeyInsertionOrder {
 public:
  ~KeyInsertionOrder();
  KeyInsertionOrder(KeyInsertionOrder&&) noexcept;
  KeyInsertionOrder(const KeyInsertionOrder&) = delete;
  KeyInsertionOrder& operator=(const KeyInsertionOrder&) = delete;

  // The next live insertion, or nothing after the last.
  std::optional<NextInsertion> Next();

 private:
  friend class FirstPassKeySet;
  explicit KeyInsertionOrder(const FirstPassKeySet* m);
  const FirstPassKeySet* m_;
  uint64_t current_ = 0;
  roaring_uint32_iterator_t* it_ = nullptr;
};

class FirstPassKeySet {
 public:
  // max_bytes / 36 distinct keys; max_bytes must be at least 36.
  explicit FirstPassKeySet(int64_t max_bytes);
  ~FirstPassKeySet();
  FirstPassKeySet(const FirstPassKeySet&) = delete;
  FirstPassKeySet& operator=(const FirstPassKeySet&) = delete;

  // Records an insertion of the key. ErrBytesHolderFull() for a new key when the set holds its
  // most keys, and for any key once 2^32 insertions were made since the last Clear (insertion
  // numbers never wrap); the set is then unchanged.
  core::Error AddOrReplace(std::string_view key, bool is_tombstone);
  bool Contains(std::string_view key) const;
  std::optional<uint32_t> LastInsertion(std::string_view key) const;
  bool IsEmpty() const { return last_insertion_.empty(); }
  void Clear();

  int64_t BufferPercentFull() const;
  int64_t BufferFreeBytes() const;
  int64_t BufferSize() const;
  int64_t MaxKeys() const { return max_keys_; }
  uint64_t NumInsertions() const { return num_insertions_; }

  KeyInsertionOrder InInsertionOrder() const { return KeyInsertionOrder(this); }

  // Lets a test start the insertion numbers near their end.
  void SetNumInsertionsForTesting(uint64_t n) { num_insertions_ = n; }

 private:
  friend class KeyInsertionOrder;
  struct DigestHash {
    size_t operator()(const Digest& d) const;
  };
  int64_t max_keys_;
  uint64_t num_insertions_ = 0;
  absl::flat_hash_map<Digest, uint32_t, DigestHash> last_insertion_;
  roaring_bitmap_t* insertions_;
  roaring_bitmap_t* insertion_is_tombstone_;
};

}  // namespace vt::stream::segment::records
