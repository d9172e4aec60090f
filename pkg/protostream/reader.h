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
  ~Reader();
  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&& other) noexcept;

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
  // From now on a buffer that grows to 1 MiB or more becomes a mapping of its own: growing it
  // remaps its pages instead of copying them (which holds the old and the new copy at once), and
  // freeing it gives them back to the system at once, whatever the heap allocator keeps. For a
  // reader that holds one large element at a time and counts its resident memory; a reader that
  // is made and dropped often is better served by the heap's reused pages.
  void MapLargeBuffers(bool on) { map_large_ = on; }

 private:
  void Grow(size_t want);
  void Release();

  uint64_t max_element_size_;
  char* buf_ = nullptr;
  size_t cap_ = 0;
  bool mapped_ = false;  // buf_ is a mapping of its own rather than a heap block
  bool map_large_ = false;
};

// The length of the varint-framed element at the start of data (prefix plus payload) and its
// payload, or an error when data does not start with a whole element.
core::Result<std::string_view> SplitElement(std::string_view data, size_t* framed_len);

}  // namespace vt::protostream
