#include "pkg/protostream/reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "pkg/core/sprintf.h"
#include "pkg/protostream/wire.h"

namespace vt::protostream {

namespace {

// Elements up to this size get their whole buffer at once; larger ones grow as bytes arrive.
constexpr size_t kEagerAlloc = size_t{1} << 20;

core::Result<uint64_t> ReadUvarint(ReadStream& in) {
  uint64_t v = 0;
  for (size_t i = 0; i < kMaxVarintLen; ++i) {
    auto b = in.ReadByte();
    if (!b.ok()) {
      if (i > 0 && b.error().SameAs(core::ErrEOF())) return core::ErrUnexpectedEOF();
      return b.error();
    }
    if (i == 9 && *b > 1) return core::Error("varint overflows a 64-bit integer");
    v |= uint64_t{*b & 0x7fu} << (7 * i);
    if (*b < 0x80) return v;
  }
  return core::Error("varint overflows a 64-bit integer");
}

}  // namespace

void Reader::Grow(size_t want) {
  if (want <= cap_) return;
  // realloc keeps the bytes read so far; a large buffer is remapped rather than copied.
  char* next = static_cast<char*>(std::realloc(buf_.get(), want));
  if (next == nullptr) throw std::bad_alloc();
  (void)buf_.release();
  buf_.reset(next);
  cap_ = want;
}

char* Reader::Reserve(size_t n) {
  Grow(n);
  return buf_.get();
}

core::Result<std::string_view> Reader::ReadBytes(ReadStream& in) {
  auto len = ReadUvarint(in);
  if (!len.ok()) return core::Errorf("failed reading uvarint size, err: %w", len.error());
  const uint64_t n = *len;
  if (n > max_element_size_) {
    return core::Errorf(
        "failed reading bytes into buffer, err: %w",
        core::Errorf("element length %d exceeds the limit of %d bytes", n, max_element_size_));
  }
  size_t got = 0;
  while (got < n) {
    const size_t want =
        n <= kEagerAlloc
            ? static_cast<size_t>(n)
            : static_cast<size_t>(std::min<uint64_t>(n, std::max(kEagerAlloc, 2 * got)));
    if (want > cap_) Grow(want);
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, cap_)) - got;
    auto r = stream::streamtypes::ReadFull(in, buf_.get() + got, chunk);
    got += r.n;
    if (r.err) {
      core::Error cause = r.err;
      if (got > 0 && r.err.SameAs(core::ErrEOF())) cause = core::ErrUnexpectedEOF();
      return core::Errorf("failed reading bytes into buffer, err: %w", cause);
    }
  }
  if (got < n) return core::Errorf("expected to read %d, but read: %d", n, got);
  return std::string_view(buf_.get(), got);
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
    return core::Errorf("element length %d is larger than the %d bytes that remain", n,
                        r.Remaining());
  }
  const size_t prefix = data.size() - r.Remaining();
  if (framed_len != nullptr) *framed_len = prefix + static_cast<size_t>(n);
  return data.substr(prefix, static_cast<size_t>(n));
}

}  // namespace vt::protostream
