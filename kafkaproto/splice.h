#pragma once
// Large byte values left out of an encoding, to be written from where they lie.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kafkaproto::wire {

// A byte value left out of an encoding: it belongs at offset `at` of the encoded form.
struct Splice {
  size_t at = 0;
  std::string_view bytes;
};

// While one is open on this thread, byte values of at least min_bytes that are views
// (Bytes::View) and are written straight into dst get their length written and their bytes
// left where they lie: the scope records where they belong, in order. So a large answer can be
// written from the buffers its values point into, without copying them into one. Values in
// tagged fields, which are encoded apart first, are copied as usual.
class SpliceScope {
 public:
  SpliceScope(const std::string* dst, size_t min_bytes);
  ~SpliceScope();
  SpliceScope(const SpliceScope&) = delete;
  SpliceScope& operator=(const SpliceScope&) = delete;
  // The values left out, by ascending offset.
  std::vector<Splice> Take() { return std::move(splices_); }

  // For the byte writers: whether a value of n bytes written into dst is left out.
  bool Takes(const std::string& dst, size_t n) const { return &dst == dst_ && n >= min_bytes_; }
  void Add(Splice s) { splices_.push_back(s); }

 private:
  const std::string* dst_;
  size_t min_bytes_;
  std::vector<Splice> splices_;
  SpliceScope* outer_;
};

}  // namespace kafkaproto::wire
