#pragma once

// Compression of produced record batches and decompression of fetched ones. The codec ids are
// those of the low bits of a record batch's attributes. The codecs themselves are bound once, in
// pkg/compression; this file adds the client's choices: the preference list, the levels on each
// codec's own scale, zstd only from Produce v7, raw Snappy blocks on write, xerial-framed Snappy
// on read, and a byte limit on every decompression.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/compression/compression.h"
#include "pkg/core/result.h"
#include "pkg/xsync/leaky_pool.h"

namespace zolvane::zir {

using codecType = int8_t;
inline constexpr codecType codecNone = 0;
inline constexpr codecType codecGzip = 1;
inline constexpr codecType codecSnappy = 2;
inline constexpr codecType codecLZ4 = 3;
inline constexpr codecType codecZstd = 4;

// A codec and its level; level 0 is the codec's default.
struct CompressionCodec {
  codecType codec = codecNone;
  int64_t level = 0;

  CompressionCodec WithLevel(int64_t l) const { return CompressionCodec{codec, l}; }
  bool operator==(const CompressionCodec&) const = default;
};
CompressionCodec NoCompression();
CompressionCodec GzipCompression();
CompressionCodec SnappyCompression();
CompressionCodec Lz4Compression();
CompressionCodec ZstdCompression();

// "unknown compression codec"
const vt::core::Error& errUnknownCompressionCodec();
// "malformed xerial framing"
const vt::core::Error& errMalformedXerial();

// The xerial stream magic: 0x82, "SNAPPY", 0.
inline constexpr std::string_view xerialPfx("\x82SNAPPY\x00", 8);

class pooledBuffer;

// Compresses with the first codec of the preference list that the produce version allows.
class compressor {
 public:
  // Compression off (an empty list, or one starting with none) gives no compressor and no error;
  // a codec outside 0 to 4 fails with "unknown compression codec". Entries after the first of
  // each codec, and after none, are dropped.
  static vt::core::Result<std::shared_ptr<const compressor>> newCompressor(
      std::vector<CompressionCodec> codecs);

  // dst is emptied by the caller; the output is src itself (codec 0), or bytes inside dst that
  // the caller copies out before dst is reused. A gzip or lz4 failure gives no output and -1.
  std::pair<std::optional<std::string_view>, codecType> compress(
      std::string& dst, std::string_view src, int16_t produceRequestVersion) const;

  // The codec compress uses at this produce version; codecNone for none of the list.
  codecType codecFor(int16_t produceRequestVersion) const;
  // Appends one lz4 frame of src to dst, whose grown room is written without being cleared
  // first; fails (dst as it was) when lz4 is not in the preference list, or as compress does.
  vt::core::Error appendLz4(pooledBuffer& dst, std::string_view src) const;

  const std::vector<codecType>& options() const { return options_; }
  // The levels settled from the preference list, on the client's scales (gzip -2 to 9 with -1
  // the default; lz4 0 or 512 << (k - 1); zstd 1 to 4 with 2 the default).
  int64_t gzipLevel() const { return gz_level_; }
  int64_t lz4Level() const { return lz4_level_; }
  int64_t zstdLevel() const { return zstd_level_; }

 private:
  std::vector<codecType> options_;
  int64_t gz_level_ = -1;
  int64_t lz4_level_ = 0;
  int64_t zstd_level_ = 2;
  std::optional<vt::compression::GzipCompressor> gz_;
  std::optional<vt::compression::Lz4Compressor> lz4_;
  std::optional<vt::compression::ZstdCompressor> zstd_;
};

// What decompress gives: the input itself for codec 0, else a buffer of its own holding the
// decompressed bytes (none when the batch held nothing), which views of them may co-own.
class DecompressedBytes {
 public:
  static DecompressedBytes Input(std::string_view src) {
    DecompressedBytes d;
    d.view_ = src;
    return d;
  }
  static DecompressedBytes Owned(std::string bytes) {
    auto owned = std::make_shared<const std::string>(std::move(bytes));
    std::string_view view = *owned;
    return Owned(view, std::move(owned));
  }
  // Bytes that stay alive as long as owner does.
  static DecompressedBytes Owned(std::string_view bytes, std::shared_ptr<const void> owner) {
    DecompressedBytes d;
    d.owned_ = std::move(owner);
    d.view_ = bytes;
    return d;
  }
  std::string_view view() const { return view_; }
  bool is_input() const { return owned_ == nullptr; }
  // What holds the bytes of an owned result, null for the input.
  const std::shared_ptr<const void>& buffer() const { return owned_; }

 private:
  std::shared_ptr<const void> owned_;
  std::string_view view_;
};

// Decompresses by a batch's codec id, never producing more than max_bytes: going over fails
// with an error naming the codec (wrapping vt::compression::ErrOutputLimit()), never a partial
// result.
class decompressor {
 public:
  static std::shared_ptr<const decompressor> newDecompressor();
  vt::core::Result<DecompressedBytes> decompress(std::string_view src, uint8_t codec,
                                                 size_t max_bytes) const;
};

// Reads xerial-framed Snappy: the 16-byte header, then chunks of a 4-byte big-endian length and
// one raw Snappy block. The decoded chunks together may not exceed max_bytes.
vt::core::Result<std::string> xerialDecode(std::string_view src, size_t max_bytes);

// Byte buffers that the client recycles instead of making each anew. A returned buffer keeps
// its room, which spares the next use the page faults and copies of growing fresh memory; one
// larger than its pool's limit is freed instead, and a pool keeps a bounded number of idle
// bytes in all, so what sits idle stays bounded in bytes. Room is made an eighth larger than
// asked, so that a buffer used again for about the same size is not made again, and left
// unset, so that bytes about to be read into it are not written twice.
class pooledBuffer {
 public:
  char* data() { return room_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  std::string_view view() const { return std::string_view(room_.get(), size_); }
  // Sets the size to n, keeping the bytes held; bytes past them are unset.
  void resize(size_t n);
  // Makes room for n bytes in all (exactly n when it grows), keeping the bytes held.
  void reserve(size_t n);
  void append(const char* p, size_t n);
  void Reset() { size_ = 0; }

 private:
  // Moves the bytes held into new room of cap bytes.
  void grow(size_t cap);

  std::unique_ptr<char[]> room_;
  size_t size_ = 0;
  size_t cap_ = 0;
};
using bufferPool = vt::xsync::LeakyPool<pooledBuffer>;
// The process-wide pools of response bodies, of decompressed record batches and of the
// lz4-compressed batches of produce requests.
bufferPool& responseBuffers();
bufferPool& decompressedBuffers();
bufferPool& compressedBuffers();

// A buffer taken from a pool, given back when dropped.
struct pooledReturn {
  bufferPool* pool;
  void operator()(pooledBuffer* b) const { pool->Put(std::unique_ptr<pooledBuffer>(b)); }
};
using pooledPtr = std::unique_ptr<pooledBuffer, pooledReturn>;
pooledPtr takePooled(bufferPool& pool);

// The buffer, shared by whatever views its bytes (a decoded response, records); it goes back to
// its pool once the last of them lets go.
std::shared_ptr<const pooledBuffer> sharePooled(pooledPtr buf);

}  // namespace zolvane::zir
