#pragma once

#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/core/result.h"
#include "pkg/stream/streamtypes/streamtypes.h"

namespace vt::protostream {

using core::Error;
using stream::streamtypes::WriteStream;

// A message that encodes itself into a buffer of exactly its size.
class VTMarshalable {
 public:
  virtual ~VTMarshalable() = default;
  virtual core::Result<size_t> MarshalToSizedBufferVT(char* buf, size_t len) const = 0;
  virtual size_t SizeVT() const = 0;
};

// Adapts a generated protobuf message to VTMarshalable.
class ProtoVT final : public VTMarshalable {
 public:
  explicit ProtoVT(const google::protobuf::MessageLite& m) : m_(m) {}
  core::Result<size_t> MarshalToSizedBufferVT(char* buf, size_t len) const override;
  size_t SizeVT() const override { return m_.ByteSizeLong(); }

 private:
  const google::protobuf::MessageLite& m_;
};

// Writes varint-length-prefixed elements. Keeps its buffers between calls; one task at a time.
class Writer {
 public:
  // Writes one framed element holding payload; returns the payload's length.
  core::Result<size_t> WriteBytes(WriteStream& out, std::string_view payload);
  // Encodes the message with the protobuf runtime and writes it as one element.
  core::Result<size_t> Write(WriteStream& out, const google::protobuf::MessageLite& m);
  // The same with the message's own encoder.
  core::Result<size_t> WriteVT(WriteStream& out, const VTMarshalable& m);

 private:
  std::string buf_;
};

}  // namespace vt::protostream
