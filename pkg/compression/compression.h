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

// Storage, owned by the caller, that a decompression appends to. A decoder grows it, writes
// into the new room and then sets the size to what it wrote, so grown room may be left unset.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual char* data() = 0;
  virtual size_t size() const = 0;
  // Sets the size to n. Storage made for it holds about n bytes (not the doubling of a growth
  // policy) and keeps at least the first `keep` bytes; the bytes past them may be unset.
  virtual void Resize(size_t n, size_t keep) = 0;
};

// Decompresses all of src and appends the result to dst. At most max_output bytes are appended:
// input that would inflate past that fails with ErrOutputLimit() (dst then holds a partial
// result). Allocation follows the bytes actually produced, or the sizes the input declares up
// to max_output and a byte, as far as the bytes present could decode to them; never more.
class BufferedDecompressor {
 public:
  virtual ~BufferedDecompressor() = default;
  virtual Error Decompress(OutputSink& dst, std::string_view src, size_t max_output) const = 0;
  Error Decompress(std::string& dst, std::string_view src, size_t max_output) const;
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

// gzip stream (RFC 1952). The reader also takes concatenated members. Deflate state is reused
// per thread, so no call builds codec state of its own.
class GzipCompressor final : public BufferedCompressor, public BufferedDecompressor {
 public:
  // zlib's default level (Z_DEFAULT_COMPRESSION).
  GzipCompressor() = default;
  // A zlib level (-1 for the default, 0 to 9); huffman_only encodes without string matching.
  explicit GzipCompressor(int level, bool huffman_only = false)
      : level_(level), huffman_only_(huffman_only) {}
  Error CompressAppend(std::string& dst, std::string_view src) const override;
  using BufferedDecompressor::Decompress;
  Error Decompress(OutputSink& dst, std::string_view src, size_t max_output) const override;
  int8_t Code() const { return Type::kGzip; }
  std::string_view Name() const { return "gzip"; }
  int level() const { return level_; }
  bool huffman_only() const { return huffman_only_; }

 private:
  int level_ = -1;
  bool huffman_only_ = false;
};

// Snappy in the xerial framing of Kafka clients; the reader also takes one raw Snappy block.
class SnappyCompressor final : public BufferedCompressor, public BufferedDecompressor {
 public:
  Error CompressAppend(std::string& dst, std::string_view src) const override;
  using BufferedDecompressor::Decompress;
  Error Decompress(OutputSink& dst, std::string_view src, size_t max_output) const override;
  int8_t Code() const { return Type::kSnappy; }
  std::string_view Name() const { return "snappy"; }
};

// The LZ4 frame format with independent blocks. Frame contexts are reused per thread.
class Lz4Compressor final : public BufferedCompressor, public BufferedDecompressor {
 public:
  // liblz4's fast setting (compression level 0).
  Lz4Compressor() = default;
  // A liblz4 frame compression level: 0 (or less) fast, 3 to 12 the high-compression levels.
  explicit Lz4Compressor(int level) : level_(level) {}
  Error CompressAppend(std::string& dst, std::string_view src) const override;
  // The same into storage the caller owns: the frame is written into room the sink leaves
  // unset, so a sink that does not clear what it grows spares a pass over the output.
  Error CompressAppend(OutputSink& dst, std::string_view src) const;
  using BufferedDecompressor::Decompress;
  Error Decompress(OutputSink& dst, std::string_view src, size_t max_output) const override;
  int8_t Code() const { return Type::kLz4; }
  std::string_view Name() const { return "lz4"; }
  int level() const { return level_; }

 private:
  int level_ = 0;
};

// zstd frames without a dictionary, one-threaded. The reader takes concatenated frames and never
// keeps a window larger than what the output limit needs (at least 8 MiB). Contexts are reused
// per thread.
class ZstdCompressor final : public BufferedCompressor, public BufferedDecompressor {
 public:
  // Level 1 with the library's window choice.
  ZstdCompressor() = default;
  // A libzstd level; window_log 0 leaves the window to the library, else caps it at 2^window_log.
  explicit ZstdCompressor(int level, int window_log = 0) : level_(level), window_log_(window_log) {}
  Error CompressAppend(std::string& dst, std::string_view src) const override;
  using BufferedDecompressor::Decompress;
  Error Decompress(OutputSink& dst, std::string_view src, size_t max_output) const override;
  int level() const { return level_; }
  int window_log() const { return window_log_; }

 private:
  int level_ = 1;
  int window_log_ = 0;
};

// The process-wide instances; safe for concurrent use.
const GzipCompressor& Gzip();
const SnappyCompressor& Snappy();
const Lz4Compressor& Lz4();
const ZstdCompressor& Zstd();

// One raw Snappy block (no framing) made from src, appended to dst.
void CompressSnappyBlock(std::string& dst, std::string_view src);
// Decodes one raw Snappy block, appending at most max_output bytes to dst; going over is an
// error wrapping ErrOutputLimit() and appends nothing. The block's declared length is checked
// against the limit before any room is made.
Error DecompressSnappyBlock(std::string& dst, std::string_view block, size_t max_output);
Error DecompressSnappyBlock(OutputSink& dst, std::string_view block, size_t max_output);
// The decoded size that a raw Snappy block declares; an error when its header is corrupt.
core::Result<size_t> SnappyBlockLength(std::string_view block);

// Kafka's first message format (magic 0) framed LZ4 with the frame header's checksum taken over
// the frame's magic number as well. Rewrites the header checksum of the LZ4 frame at the front of
// `frame` in place: into the standard one, or, with `legacy`, into that old one. False, with
// nothing changed, when `frame` does not start with a whole LZ4 frame header.
bool SetLz4HeaderChecksum(std::string& frame, bool legacy);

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

// As DecompressLZ4Block, into dst, which holds dst_size >= Lz4BlockRoom(size_hint) bytes (a
// smaller one is refused); for a block that lies in memory the caller may not write.
core::Result<std::string_view> DecompressLZ4BlockTo(std::string_view src, char* dst,
                                                    uint64_t dst_size, uint64_t size_hint,
                                                    uint64_t max_output = uint64_t{1} << 31);

// In-place decoding, for a reader that holds one buffer per block: the block's src_size bytes
// lie at the end of a buffer of Lz4InPlaceRoom bytes, and the decoded bytes overwrite them from
// the buffer's start (a view of them is returned). Hints are checked as DecompressLZ4Block
// checks them, and the decoded bytes get the same room.
core::Result<uint64_t> Lz4InPlaceRoom(uint64_t src_size, uint64_t size_hint,
                                      uint64_t max_output = uint64_t{1} << 31);
core::Result<std::string_view> DecompressLZ4BlockInPlace(char* buf, uint64_t src_size,
                                                         uint64_t size_hint,
                                                         uint64_t max_output = uint64_t{1} << 31);

}  // namespace vt::compression
