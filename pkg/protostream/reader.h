#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "pkg/core/result.h"
#include "pkg/stream/streamtypes/streamtypes.h"

namespace vt::protostream {

using stream::streamtypes::ReadStream;

// The largest element a Reader accepts by default. Footers and pages index elements with 32-bit
// lengths, and writers keep pages to a few MiB.
inline constexpr uint64_t kDefaultMaxElementSize = uint64_t{1} << 30;

// Reads varint-length-prefixed elements into one reused buffer. One task at a time.
class Reader {
 public:
  explicit Reader(uint64_t max_element_size = kDefaultMaxElementSize)
      : max_element_size_(max_element_size) {}

  // Reads one element and returns its payload, a view of the reader's buffer that stays valid
  // until the next ReadBytes. At a clean end of the stream the error wraps core::ErrEOF(); a
  // stream that ends inside an element gives an error wrapping core::ErrUnexpectedEOF(). A
  // length above the limit is refused before anything is allocated, and a large element's
  // buffer grows with the bytes that actually arrive, so a damaged length cannot make the
  // reader allocate much more than the stream holds.
  core::Result<std::string_view> ReadBytes(ReadStream& in);
  // Bytes the reader's buffer holds now.
  size_t BufferCapacity() const { return cap_; }
  // The reader's buffer grown to at least n bytes, its contents kept: the last payload stays at
  // its start. Valid, like that payload, until the next ReadBytes or Reserve. Growing does not
  // touch the added bytes, so room that is never written costs no memory.
  char* Reserve(size_t n);

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  void Grow(size_t want);

  uint64_t max_element_size_;
  std::unique_ptr<char, Free> buf_;
  size_t cap_ = 0;
};

// The length of the varint-framed element at the start of data (prefix plus payload) and its
// payload, or an error when data does not start with a whole element.
core::Result<std::string_view> SplitElement(std::string_view data, size_t* framed_len);

}  // namespace vt::protostream
