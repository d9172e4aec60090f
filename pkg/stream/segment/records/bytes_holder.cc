/*
 * Packs byte strings one after another into chunks and returns chunk and offset as the handle.
 * Store appends at first_free_ of the current chunk and charges header and reserve to
 * current_size_; Get and Replace reach an entry through its handle. Space comes back only through
 * Clear, after which earlier handles must not be used.
 */
#include "pkg/stream/segment/records/bytes_holder.h"

#include <algorithm>
#include <cstring>

#include "pkg/logging/stop.h"

namespace vt::stream::segment::records {
namespace {

constexpr int64_t kMaxChunkSize = 16 * 1024 * 1024;
constexpr int64_t kHeader = 8;

void PutU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

}  // namespace

const core::Error& ErrBytesHolderFull() {
  static const core::Error err("no space left", core::Kind::kResourceExhausted);
  return err;
}

BytesHolder::BytesHolder(int64_t max_size) {
  if (max_size <= 0) logging::StopProcess("BytesHolder needs a positive size");
  chunk_size_ = std::min(max_size, kMaxChunkSize);
  // Rounds up to whole chunks: 20 MiB gives 16 MiB chunks and a budget of 32 MiB.
  max_size_ = (max_size + chunk_size_ - 1) / chunk_size_ * chunk_size_;
  chunks_.emplace_back(static_cast<size_t>(chunk_size_), '\0');
}

core::Result<PointerID> BytesHolder::Store(std::string_view data, bool overhead) {
  const int64_t len = static_cast<int64_t>(data.size());
  const int64_t needed = len + kHeader;
  // Entries carry 32-bit lengths.
  if (len > int64_t{UINT32_MAX} - kHeader) return ErrBytesHolderFull();
  // Takes at most one move to another chunk, as that one is made large enough. The tail left
  // behind is not charged to the budget.
  for (;;) {
    if (max_size_ - current_size_ < needed) return ErrBytesHolderFull();
    std::string& chunk = chunks_[static_cast<size_t>(current_chunk_)];
    if (static_cast<int64_t>(chunk.size()) - first_free_ >= needed) break;
    first_free_ = 0;
    const size_t fresh = static_cast<size_t>(std::max(chunk_size_, needed));
    if (static_cast<size_t>(current_chunk_) + 1 < chunks_.size()) {
      ++current_chunk_;
      std::string& next = chunks_[static_cast<size_t>(current_chunk_)];
      // A chunk kept since before a Clear may be too short for this entry and is then replaced by
      // a fitting one.
      if (static_cast<int64_t>(next.size()) <= needed) next.assign(fresh, '\0');
    } else {
      chunks_.emplace_back(fresh, '\0');
      current_chunk_ = static_cast<int>(chunks_.size()) - 1;
    }
  }
  std::string& chunk = chunks_[static_cast<size_t>(current_chunk_)];
  int64_t capacity = len;
  if (overhead) {
    const int64_t room = static_cast<int64_t>(chunk.size()) - first_free_ - kHeader;
    // 100 bytes reserve 125, while 3 bytes reserve 3 because the division rounds down. The loop
    // above ensured room for the data, so capacity never drops below len.
    capacity = std::min(len * kOverhead / 100, room);
    capacity = std::min<int64_t>(capacity, UINT32_MAX);
  }
  char* p = chunk.data() + first_free_;
  PutU32(p, static_cast<uint32_t>(len));
  PutU32(p + 4, static_cast<uint32_t>(capacity));
  if (len > 0) std::memcpy(p + kHeader, data.data(), data.size());
  PointerID at{current_chunk_, static_cast<int>(first_free_)};
  first_free_ += capacity + kHeader;
  current_size_ += capacity + kHeader;
  return at;
}

std::string_view BytesHolder::Get(PointerID p) const {
  const char* e = chunks_[static_cast<size_t>(p.chunk)].data() + p.first_byte;
  return std::string_view(e + kHeader, GetU32(e));
}

core::Result<PointerID> BytesHolder::Replace(PointerID p, std::string_view data) {
  char* e = chunks_[static_cast<size_t>(p.chunk)].data() + p.first_byte;
  const uint32_t capacity = GetU32(e + 4);
  if (data.size() <= capacity) {
    PutU32(e, static_cast<uint32_t>(data.size()));
    // memmove, because data may be a view of this same entry and overlap it.
    if (!data.empty()) std::memmove(e + kHeader, data.data(), data.size());
    return p;
  }
  // The old entry's header and reserve stay charged until Clear, even though its length becomes 0.
  auto moved = Store(data, true);
  if (!moved.ok()) return moved.error();
  // Store may have grown the chunk list: find the old entry again.
  PutU32(chunks_[static_cast<size_t>(p.chunk)].data() + p.first_byte, 0);
  return *moved;
}

void BytesHolder::Clear() {
  first_free_ = 0;
  current_chunk_ = 0;
  current_size_ = 0;
  for (std::string& c : chunks_) {
    if (static_cast<int64_t>(c.size()) > chunk_size_) {
      c.assign(static_cast<size_t>(chunk_size_), '\0');
      c.shrink_to_fit();
    }
  }
}

// Can pass 100, since Store checks the budget for data and header but charges the reserve as well.
double BytesHolder::PercentFull() const {
  return static_cast<double>(current_size_) / static_cast<double>(max_size_) * 100.0;
}

int64_t BytesHolder::FreeBytesInCurrentChunk() const {
  return static_cast<int64_t>(chunks_[static_cast<size_t>(current_chunk_)].size()) - first_free_;
}

}  // namespace vt::stream::segment::records
