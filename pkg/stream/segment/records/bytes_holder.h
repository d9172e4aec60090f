#pragma once

// A bounded arena of byte entries laid out in large chunks, so that keeping many small keys and
// values costs no allocation per entry and a value can later be overwritten in place.
//
// Layout of one entry, starting at its offset within its chunk:
//   bytes 0-3   length of the data, uint32 little-endian
//   bytes 4-7   capacity reserved for the data, uint32 little-endian (never below the length)
//   bytes 8...  the data, then the spare bytes of the reserve up to 8 + capacity
// An entry takes capacity + 8 bytes of its chunk and of the budget, and never spans two chunks.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace vt::stream::segment::records {

// "no space left": the holder (or a key set) refuses what would go past its budget.
const core::Error& ErrBytesHolderFull();

// The reserve given to a value stored with overhead, in percent of its length.
inline constexpr int kOverhead = 125;

// Where an entry lives: its chunk and the offset of its header within the chunk.
struct PointerID {
  int chunk = -1;
  int first_byte = -1;
  bool operator==(const PointerID&) const = default;
};
// The location returned together with an error.
inline constexpr PointerID kNil{-1, -1};

class BytesHolder {
 public:
  // max_size must be positive. Chunks are min(max_size, 16 MiB) long and the budget is rounded up
  // to whole chunks; the first chunk is allocated at once, the others when needed.
  explicit BytesHolder(int64_t max_size);

  // Copies data into a new entry; with overhead the entry reserves up to 125 % of its length (as
  // much as the chunk has room for). ErrBytesHolderFull() when the data and its header do not fit
  // the budget.
  core::Result<PointerID> Store(std::string_view data, bool overhead);
  // The entry's data in place; valid until the entry is replaced or the holder cleared.
  std::string_view Get(PointerID p) const;
  // Overwrites the entry in place when the data fits its capacity, else stores it anew with
  // overhead and empties the old entry. On failure the old entry is left as it was.
  core::Result<PointerID> Replace(PointerID p, std::string_view data);
  // Forgets every entry; chunks made for one large entry are replaced by standard ones.
  void Clear();

  double PercentFull() const;
  // Negative once reserves have taken the holder past its budget.
  int64_t FreeBytes() const { return max_size_ - current_size_; }
  int64_t FreeBytesInCurrentChunk() const;

  int64_t MaxSize() const { return max_size_; }
  int64_t ChunkSize() const { return chunk_size_; }
  int64_t CurrentSize() const { return current_size_; }
  const std::vector<std::string>& Chunks() const { return chunks_; }

 private:
  std::vector<std::string> chunks_;
  int64_t first_free_ = 0;
  int64_t max_size_ = 0;
  int64_t current_size_ = 0;
  int64_t chunk_size_ = 0;
  int current_chunk_ = 0;
};

}  // namespace vt::stream::segment::records
