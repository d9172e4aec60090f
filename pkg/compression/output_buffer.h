#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "pkg/compression/compression.h"

namespace vt::compression::internal {

// Faults in the whole pages of [p, p + n) at once, for storage about to be written whole: one
// call instead of a fault per page, which costs about as much as the decoding when the output is
// hundreds of megabytes. Where the kernel cannot, the pages fault in as they are written.
inline void PrefaultForWrite(char* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
  constexpr size_t kWorthIt = size_t{1} << 20;
  if (n < kWorthIt) return;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const auto to = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

// A string as a sink; growing it sets the new bytes, as a string must.
class StringSink final : public OutputSink {
 public:
  explicit StringSink(std::string& s) : s_(s) {}
  char* data() override { return s_.data(); }
  size_t size() const override { return s_.size(); }
  void Resize(size_t n, size_t keep) override {
    if (n > s_.capacity()) {
      std::string fresh;
      fresh.reserve(n);  // a string with no storage yet takes exactly what it is asked
      PrefaultForWrite(fresh.data(), n);
      fresh.append(s_.data(), std::min(keep, s_.size()));
      s_.swap(fresh);
    }
    s_.resize(n);
  }

 private:
  std::string& s_;
};

// The growing tail of a decompression's destination. dst keeps its earlier content; the decoder
// writes at Free(), up to FreeSize() bytes, then calls Commit. The first room is first_step
// (a codec passes the size its input declares, when it declares one, so that honest input is
// written in one allocation); after it room grows by doubling, never past the caller's limit
// plus one byte, so that output beyond the limit is detected instead of silently cut off. Each
// growth asks the sink for exactly the room wanted: a string's own growth policy would
// otherwise double the storage again, past the limit.
class OutputBuffer {
 public:
  OutputBuffer(OutputSink& dst, size_t max_output, size_t first_step)
      : dst_(dst), base_(dst.size()), pos_(dst.size()), max_(max_output) {
    size_t headroom = std::numeric_limits<size_t>::max() - base_;
    cap_ = base_ + (max_output < headroom ? max_output + 1 : headroom);
    step_ = std::max<size_t>(first_step, 256);
  }
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  // The byte past the limit that told a codec it went over is not handed to the caller.
  ~OutputBuffer() {
    size_t end = Exceeded() ? base_ + max_ : pos_;
    dst_.Resize(end, end);
  }

  // Makes sure FreeSize() > 0; false when the limit allows no more room.
  bool Grow() {
    if (pos_ < dst_.size()) return true;
    if (dst_.size() >= cap_) return false;
    size_t target = dst_.size() + std::min(cap_ - dst_.size(), step_);
    step_ = std::min(std::max(step_, dst_.size() - base_), size_t{1} << 30);
    Resize(target);
    return true;
  }
  // Makes room for n more bytes; false when they would pass the limit. Room grows as in Grow,
  // so that many small reservations (a stream of short blocks) do not each reallocate and copy
  // all the output so far.
  bool Reserve(size_t n) {
    if (n > max_ - std::min(max_, Produced())) return false;
    if (dst_.size() - pos_ < n) {
      size_t target = std::max(pos_ + n, dst_.size() + std::min(cap_ - dst_.size(), step_));
      step_ = std::min(std::max(step_, dst_.size() - base_), size_t{1} << 30);
      Resize(target);
    }
    return true;
  }
  char* Free() { return dst_.data() + pos_; }
  size_t FreeSize() const { return dst_.size() - pos_; }
  void Commit(size_t n) { pos_ += n; }
  size_t Produced() const { return pos_ - base_; }
  bool Exceeded() const { return Produced() > max_; }

 private:
  void Resize(size_t target) { dst_.Resize(target, pos_); }

  OutputSink& dst_;
  size_t base_;
  size_t pos_;
  size_t max_;
  size_t cap_;
  size_t step_;
};

}  // namespace vt::compression::internal
