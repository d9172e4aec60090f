/*
 * Reads bytes from memory, and fills a buffer from a stream whose reads may come up short.
 */
#include "pkg/stream/streamtypes/streamtypes.h"

#include <algorithm>
#include <cstring>

namespace vt::stream::streamtypes {

IOResult BytesReadStream::Read(char* p, size_t len) {
  // An empty read succeeds even at the end of the data, so it never reports EOF.
  if (len == 0) return {};
  if (pos_ >= data_.size()) return {0, core::ErrEOF()};
  size_t n = std::min(len, data_.size() - pos_);
  std::memcpy(p, data_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

core::Result<uint8_t> BytesReadStream::ReadByte() {
  if (pos_ >= data_.size()) return core::ErrEOF();
  return static_cast<uint8_t>(data_[pos_++]);
}

IOResult ReadFull(ReadStream& r, char* p, size_t len) {
  size_t got = 0;
  while (got < len) {
    IOResult res = r.Read(p + got, len - got);
    got += res.n;
    if (res.err) {
      // An error that arrives with the last needed byte is dropped, since the caller got all it
      // asked for.
      if (got == len) return {got, {}};
      if (res.err.SameAs(core::ErrEOF())) {
        return {got, got == 0 ? core::ErrEOF() : core::ErrUnexpectedEOF()};
      }
      return {got, res.err};
    }
    if (res.n == 0) return {got, core::Error("read made no progress")};
  }
  return {got, {}};
}

}  // namespace vt::stream::streamtypes
