#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace vt::compression {

using core::Error;

// Compresses src and appends the result to dst; the bytes already in dst stay in front.
class BufferedCompressor {
 public:
  virtual ~BufferedCompressor() = default;
  virtual Error CompressAppend(std::string& dst, std::string_view src) const = 0;
};

// Decompresses all of src and appends the result to dst. At most max_output bytes are appended:
// input that would inflate past that fails with ErrOutputLimit() (dst then holds a partial
// result). Allocation follows the bytes actually produced, never a size read from the input.
class BufferedDecompressor {
 public:
  virtual ~BufferedDecompressor() = default;
  virtual Error Decompress(std::string& dst, std::string_view src, size_t max_output) const = 0;
};

// "unknown compression type": a Kafka record batch whose codec bits are 5, 6 or 7.
const Error& ErrUnknownCompressionType();
// "decompressed data exceeds the output limit"; the returned errors wrap it.
const Error& ErrOutputLimit();

inline constexpr std::string_view UnknownCompressionName = "unknown";

// A Kafka compression codec ID: the low three bits of a record batch's attributes.
class Type {
 public:
  static constexpr uint8_t kNone = 0;
  static constexpr uint8_t kGzip = 1;
  static constexpr uint8_t kSnappy = 2;
  static constexpr uint8_t kLz4 = 3;
  static constexpr uint8_t kZstd = 4;

  constexpr Type() = default;
  constexpr explicit Type(uint8_t v) : v_(v) {}
  constexpr uint8_t value() const { return v_; }
  friend constexpr bool operator==(Type a, Type b) { return a.v_ == b.v_; }

  // "none", "gzip", "snappy", "lz4", "zstd", or "unknown".
  std::string_view String() const;
  // The shared compressor of the codec; nullptr for none and unknown codecs (no compression).
  const BufferedCompressor* Compressor() const;
  // The shared decompressor of the codec; nullptr for none and unknown codecs.
  const BufferedDecompressor* Decompressor() const;
  // The control plane's compression type number (1 NONE .. 5 ZSTD); 0 for unknown codecs.
  int32_t StreamCompressionType() const;

 private:
  uint8_t v_ = 0;
};

// gzip stream (RFC 1952) at zlib's default level. The reader also takes concatenated members.
class GzipCompressor final : public BufferedCompressor, public BufferedDecompressor {
 public:
  Error CompressAppend(std::string& dst, std::string_view src) const override;
  Error Decompress(std::string& dst, std::string_view src, size_t max_output) const override;
  int8_t Code() const { return Type::kGzip; }
  std::string_view Name() const { return "gzip"; }
};

// Snappy in the xerial framing of Kafka clients; the reader also takes one raw Snappy block.
class SnappyCompressor final : public BufferedCompressor, public BufferedDecompressor {
 public:
  Error CompressAppend(std::string& dst, std::string_view src) const override;
  Error Decompress(std::string& dst, std::string_view src, size_t max_output) const override;
  int8_t Code() const { return Type::kSnappy; }
  std::string_view Name() const { return "snappy"; }
};

// The LZ4 frame format with the library's default settings.
class Lz4Compressor final : public BufferedCompressor, public BufferedDecompressor {
 public:
  Error CompressAppend(std::string& dst, std::string_view src) const override;
  Error Decompress(std::string& dst, std::string_view src, size_t max_output) const override;
  int8_t Code() const { return Type::kLz4; }
  std::string_view Name() const { return "lz4"; }
};

// zstd frames at level 1 without a dictionary. The reader takes concatenated frames.
class ZstdCompressor final : public BufferedCompressor, public BufferedDecompressor {
 public:
  Error CompressAppend(std::string& dst, std::string_view src) const override;
  Error Decompress(std::string& dst, std::string_view src, size_t max_output) const override;
};

// The process-wide instances; safe for concurrent use.
const GzipCompressor& Gzip();
const SnappyCompressor& Snappy();
const Lz4Compressor& Lz4();
const ZstdCompressor& Zstd();

// Worst-case size of one LZ4 block made from n bytes: n + n/255 + 16.
inline size_t Lz4BlockBound(size_t n) { return n + n / 255 + 16; }

// Compresses src as one raw LZ4 block (no frame, no size header), appended to dst.
Error CompressLZ4Block(std::string& dst, std::string_view src);

// Room DecompressLZ4Block makes for a block whose decoded size is about `size_hint`:
// r = trunc(hint * 1.2); r += r/255 + 16; at least 1 MiB.
uint64_t Lz4BlockRoom(uint64_t size_hint);

// Decodes one raw LZ4 block whose decoded size is about `size_hint`. Decodes into `buf` when it
// already holds at least Lz4BlockRoom(size_hint) bytes, else resizes it to exactly that; the
// caller keeps `buf` for the next block. Returns a view of the decoded bytes inside `buf`.
// A hint that no block of src's size could reach (LZ4 expands at most 255:1), or above
// max_output, is refused before anything is allocated.
core::Result<std::string_view> DecompressLZ4Block(std::string_view src, std::string& buf,
                                                  uint64_t size_hint,
                                                  uint64_t max_output = uint64_t{1} << 31);

}  // namespace vt::compression
