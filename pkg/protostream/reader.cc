/*
 * Reads length-prefixed elements from a stream into one reusable buffer, which lives on the heap
 * or, for large sizes when asked, in a memory mapping. ReadBytes decodes the prefix, checks it
 * against the limit, then alternates between Grow and filling the buffer. The view it returns
 * points into that buffer, so a later read may overwrite it and growth may move it. SplitElement
 * does the same split on bytes already in memory, without copying.
 */
#include "pkg/protostream/reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "pkg/core/sprintf.h"
#include "pkg/protostream/wire.h"

namespace vt::protostream {

namespace {

// Elements up to this size get their whole buffer at once; larger ones grow as bytes arrive.
constexpr size_t kEagerAlloc = size_t{1} << 20;
// With MapLargeBuffers, buffers from this size on are mappings of their own.
constexpr size_t kMapFrom = size_t{1} << 20;

core::Result<uint64_t> ReadUvarint(ReadStream& in) {
  uint64_t v = 0;
  for (size_t i = 0; i < kMaxVarintLen; ++i) {
    auto b = in.ReadByte();
    if (!b.ok()) {
      // An end after at least one prefix byte is a cut element. Only an end before the first byte
      // is passed on as a plain EOF.
      if (i > 0 && b.error().SameAs(core::ErrEOF())) return core::ErrUnexpectedEOF();
      return b.error();
    }
    // The tenth byte is shifted by 63, so just its lowest bit fits into 64 bits.
    if (i == 9 && *b > 1) return core::Error("varint overflows a 64-bit integer");
    v |= uint64_t{*b & 0x7fu} << (7 * i);
    if (*b < 0x80) return v;
  }
  return core::Error("varint overflows a 64-bit integer");
}

}  // namespace

Reader::~Reader() { Release(); }

// The source is left with no buffer and capacity 0, so its destructor frees nothing and the bytes
// have one owner. Views into the buffer stay valid, as the storage itself does not move.
Reader::Reader(Reader&& other) noexcept
    : max_element_size_(other.max_element_size_),
      buf_(std::exchange(other.buf_, nullptr)),
      cap_(std::exchange(other.cap_, 0)),
      mapped_(std::exchange(other.mapped_, false)),
      map_large_(other.map_large_) {}

Reader& Reader::operator=(Reader&& other) noexcept {
  if (this == &other) return *this;
  Release();
  max_element_size_ = other.max_element_size_;
  buf_ = std::exchange(other.buf_, nullptr);
  cap_ = std::exchange(other.cap_, 0);
  mapped_ = std::exchange(other.mapped_, false);
  map_large_ = other.map_large_;
  return *this;
}

// mapped_ decides which call may free the buffer, and munmap needs the mapped length, so buf_,
// cap_ and mapped_ must always change together.
void Reader::Release() {
  if (mapped_) {
    ::munmap(buf_, cap_);
  } else {
    std::free(buf_);
  }
  buf_ = nullptr;
  cap_ = 0;
  mapped_ = false;
}

void Reader::Grow(size_t want) {
  if (want <= cap_) return;
  // Once mapped, a buffer does not go back to the heap, whatever map_large_ says later.
  if (!mapped_ && (!map_large_ || want < kMapFrom)) {
    // realloc keeps the bytes read so far.
    char* next = static_cast<char*>(std::realloc(buf_, want));
    if (next == nullptr) throw std::bad_alloc();
    buf_ = next;
    cap_ = want;
    return;
  }
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Without this check the rounding below could wrap around to a tiny length.
  if (want > SIZE_MAX - page) throw std::bad_alloc();
  // Rounds up to whole pages: with 4096-byte pages, 3 MiB + 7 becomes 3 MiB + 4096. cap_ takes the
  // rounded value, so the extra room is usable.
  const size_t len = (want + page - 1) / page * page;
  void* next;
  if (mapped_) {
    // The kernel may move the mapping but keeps its contents. If it fails, the old mapping is
    // still in place and owned.
    next = ::mremap(buf_, cap_, len, MREMAP_MAYMOVE);
    if (next == MAP_FAILED) throw std::bad_alloc();
  } else {
    next = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (next == MAP_FAILED) throw std::bad_alloc();
    // The switch from heap to mapping has to copy the bytes by hand before the old block is freed.
    if (cap_ > 0) std::memcpy(next, buf_, cap_);
    std::free(buf_);
  }
  buf_ = static_cast<char*>(next);
  cap_ = len;
  mapped_ = true;
}

// Never shrinks. The pointer holds until the buffer next grows or is released, and Reserve(0)
// simply returns the current one.
char* Reader::Reserve(size_t n) {
  Grow(n);
  return buf_;
}

core::Result<std::string_view> Reader::ReadBytes(ReadStream& in) {
  auto len = ReadUvarint(in);
  if (!len.ok()) return core::Errorf("failed reading uvarint size, err: %w", len.error());
  const uint64_t n = *len;
  // Checked before any allocation, so a damaged length cannot ask for memory beyond the limit.
  if (n > max_element_size_) {
    return core::Errorf(
        "failed reading bytes into buffer, err: %w",
        core::Errorf("element length %d exceeds the limit of %d bytes", n, max_element_size_));
  }
  size_t got = 0;
  while (got < n) {
    // An element above 1 MiB doubles the buffer as data arrives: 5 MiB goes 1, 2, 4, 5. A false
    // length thus costs memory in step with the bytes really received.
    const size_t want =
        n <= kEagerAlloc
            ? static_cast<size_t>(n)
            : static_cast<size_t>(std::min<uint64_t>(n, std::max(kEagerAlloc, 2 * got)));
    if (want > cap_) Grow(want);
    // Uses all the capacity there is, which after earlier, larger elements may exceed want, but
    // never reads past this element's end.
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, cap_)) - got;
    auto r = stream::streamtypes::ReadFull(in, buf_ + got, chunk);
    got += r.n;
    if (r.err) {
      // Past a length prefix the stream is inside an element, even before its first byte: only
      // an end where the next prefix would start is a clean one.
      core::Error cause = r.err;
      if (r.err.SameAs(core::ErrEOF())) cause = core::ErrUnexpectedEOF();
      return core::Errorf("failed reading bytes into buffer, err: %w", cause);
    }
  }
  if (got < n) return core::Errorf("expected to read %d, but read: %d", n, got);
  return std::string_view(buf_, got);
}

core::Result<std::string_view> SplitElement(std::string_view data, size_t* framed_len) {
  WireReader r(data);
  uint64_t n;
  if (!r.ReadVarint(n)) {
    return core::Errorf(
        "failed reading uvarint size, err: %w",
        data.size() < kMaxVarintLen ? core::ErrUnexpectedEOF() : core::Error("malformed varint"));
  }
  if (n > r.Remaining()) {
    // Comparing with what remains first also ensures that the narrowing casts below lose nothing.
    return core::Errorf("element length %d is larger than the %d bytes that remain", n,
                        r.Remaining());
  }
  // ReadVarint has moved past the prefix, so the difference is its length: with 5 bytes in and 4
  // remaining it is 1.
  const size_t prefix = data.size() - r.Remaining();
  if (framed_len != nullptr) *framed_len = prefix + static_cast<size_t>(n);
  return data.substr(prefix, static_cast<size_t>(n));
}

}  // namespace vt::protostream
