/*
 * Turns messages into elements of a varint length followed by the payload. Write and WriteVT
 * encode the whole message into the shared buf_ before handing it to WriteBytes, so a failed
 * encoding puts nothing on the stream. Length and payload go out as two writes, so an error in the
 * second leaves the prefix already written.
 */
#include "pkg/protostream/writer.h"

#include "pkg/core/sprintf.h"
#include "pkg/protostream/wire.h"
#include "pkg/stream/streamtypes/invariant.h"

namespace vt::protostream {

core::Result<size_t> ProtoVT::MarshalToSizedBufferVT(char* buf, size_t len) const {
  // ByteSizeLong also stores the nested sizes that SerializeWithCachedSizesToArray reads, so the
  // call is needed even when the caller already knows len.
  if (m_.ByteSizeLong() != len) return core::Error("buffer size differs from message size");
  auto* end = m_.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(buf));
  return static_cast<size_t>(reinterpret_cast<char*>(end) - buf);
}

core::Result<size_t> Writer::WriteBytes(WriteStream& out, std::string_view payload) {
  char size[kMaxVarintLen];
  const size_t prefix = PutVarint(size, payload.size());
  auto r = out.Write(size, prefix);
  if (r.err) return core::Errorf("failed writing proto length, err: %w", r.err);
  if (r.n < prefix) {
    return core::Errorf("write of proto length too short, expected %d bytes, actual %d bytes",
                        prefix, r.n);
  }
  r = out.Write(payload.data(), payload.size());
  if (r.err) return core::Errorf("failed writing proto bytes, err: %w", r.err);
  if (r.n < payload.size()) {
    return core::Errorf("write of proto bytes too short, expected %d bytes, actual %d bytes",
                        payload.size(), r.n);
  }
  return payload.size();
}

core::Result<size_t> Writer::Write(WriteStream& out, const google::protobuf::MessageLite& m) {
  buf_.clear();
  if (!m.AppendToString(&buf_)) {
    return core::Errorf("err marshalling proto: %w", core::Error("message could not be encoded"));
  }
  VT_ASSIGN_OR_RETURN(size_t n, WriteBytes(out, buf_));
  if (n != buf_.size()) {
    return core::Errorf("expected to write: %d bytes, but wrote: %d", buf_.size(), n);
  }
  return n;
}

core::Result<size_t> Writer::WriteVT(WriteStream& out, const VTMarshalable& m) {
  const size_t s = m.SizeVT();
  // The string's size is the room at hand: a 100-byte message grows it to 200, and later ones up
  // to 200 bytes reuse it. Bytes past s are leftovers, so the view written below stops at s.
  if (buf_.size() < s) {
    buf_.clear();
    buf_.resize(2 * s);
  }
  auto written = m.MarshalToSizedBufferVT(buf_.data(), s);
  if (!written.ok()) return core::Errorf("err marshalling proto: %w", written.error());
  if (*written != s) {
    return stream::streamtypes::InvariantViolation(
        core::Errorf("written size:%d does not match expected size: %d", *written, s));
  }
  VT_ASSIGN_OR_RETURN(size_t n, WriteBytes(out, std::string_view(buf_.data(), s)));
  if (n != s) return core::Errorf("expected to write: %d bytes, but wrote: %d", s, n);
  return s;
}

}  // namespace vt::protostream
