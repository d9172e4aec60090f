/*
 * Maps a compression type to its name, its stream number and the codec that handles it, and holds
 * the errors and codec instances that callers share. The codecs are const function-local statics,
 * built on first use and handed out by address, so callers must not delete them.
 */
#include "pkg/compression/compression.h"

#include "pkg/compression/output_buffer.h"

namespace vt::compression {

Error BufferedDecompressor::Decompress(std::string& dst, std::string_view src,
                                       size_t max_output) const {
  // The sink refers to dst itself, so output written before a failure can remain there.
  internal::StringSink sink(dst);
  return Decompress(sink, src, max_output);
}

const Error& ErrUnknownCompressionType() {
  // Never deleted, so the reference stays valid even while other statics are destroyed at exit.
  static const Error* e = new Error("unknown compression type");
  return *e;
}

const Error& ErrOutputLimit() {
  static const Error* e =
      new Error("decompressed data exceeds the output limit", core::Kind::kResourceExhausted);
  return *e;
}

std::string_view Type::String() const {
  switch (v_) {
    case kNone:
      return "none";
    case kGzip:
      return "gzip";
    case kSnappy:
      return "snappy";
    case kLz4:
      return "lz4";
    case kZstd:
      return "zstd";
    default:
      return UnknownCompressionName;
  }
}

// Null both for kNone and for an unknown value, so callers must check before use.
const BufferedCompressor* Type::Compressor() const {
  switch (v_) {
    case kGzip:
      return &Gzip();
    case kSnappy:
      return &Snappy();
    case kLz4:
      return &Lz4();
    case kZstd:
      return &Zstd();
    default:
      return nullptr;
  }
}

const BufferedDecompressor* Type::Decompressor() const {
  switch (v_) {
    case kGzip:
      return &Gzip();
    case kSnappy:
      return &Snappy();
    case kLz4:
      return &Lz4();
    case kZstd:
      return &Zstd();
    default:
      return nullptr;
  }
}

// Shifted up by one, which leaves 0 for values above kZstd.
int32_t Type::StreamCompressionType() const { return v_ <= kZstd ? int32_t{v_} + 1 : 0; }

const GzipCompressor& Gzip() {
  static const GzipCompressor c;
  return c;
}
const SnappyCompressor& Snappy() {
  static const SnappyCompressor c;
  return c;
}
const Lz4Compressor& Lz4() {
  static const Lz4Compressor c;
  return c;
}
const ZstdCompressor& Zstd() {
  static const ZstdCompressor c;
  return c;
}

}  // namespace vt::compression
