/*
 * Encodes and decodes Snappy data in two layouts: a bare block, and the xerial stream, a 16-byte
 * header followed by blocks that each carry a 4-byte big-endian length. Both decoding paths meet
 * in DecodeBlock, which writes through an OutputBuffer, so max_output limits the sum of a stream's
 * blocks and not each one separately. The compressors append to dst and may reallocate it, so src
 * must not point into dst.
 */
#include <snappy.h>

#include <cstring>

#include "pkg/compression/compression.h"
#include "pkg/compression/output_buffer.h"
#include "pkg/core/sprintf.h"

namespace vt::compression {

namespace {

// The xerial stream header: magic, then version 1 and minimum compatible version 1, big-endian.
constexpr char kXerialHeader[16] = {'\x82', 'S', 'N', 'A', 'P', 'P', 'Y', '\0',
                                    0,      0,   0,   1,   0,   0,   0,   1};
constexpr size_t kXerialMagicLen = 8;
constexpr size_t kXerialBlockSize = 32 * 1024;
// Snappy's densest element, a copy of 64 bytes, takes 3 bytes: no block decodes to more than
// 22 bytes per byte.
constexpr size_t kMaxSnappyRatio = 22;

void PutBE32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

uint32_t GetBE32(const char* p) {
  // Unsigned bytes keep a value of 0x80 or more from being sign-extended into the higher bits.
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// The declared length is only a claim: a 10-byte block may state up to 241 bytes (241 / 22 is 10),
// while 242 is refused. Commit comes last, so a block that fails midway adds nothing to the
// output.
Error DecodeBlock(internal::OutputBuffer& out, std::string_view block) {
  size_t n = 0;
  // A block longer than its bytes could encode is corrupt; refused before its room is made.
  if (!snappy::GetUncompressedLength(block.data(), block.size(), &n) ||
      n / kMaxSnappyRatio > block.size()) {
    return core::Error("snappy: corrupt input");
  }
  if (!out.Reserve(n)) return core::Errorf("snappy: %w", ErrOutputLimit());
  if (!snappy::RawUncompress(block.data(), block.size(), out.Free())) {
    return core::Error("snappy: corrupt input");
  }
  out.Commit(n);
  return {};
}

}  // namespace

Error SnappyCompressor::CompressAppend(std::string& dst, std::string_view src) const {
  size_t pos = dst.size();
  // One block too many when the size is an exact multiple, which the last resize trims: 65536
  // bytes count as 3 blocks and fill 2. Empty input yields the header alone.
  size_t blocks = src.size() / kXerialBlockSize + 1;
  dst.resize(pos + sizeof(kXerialHeader) +
             blocks * (4 + snappy::MaxCompressedLength(kXerialBlockSize)));
  std::memcpy(dst.data() + pos, kXerialHeader, sizeof(kXerialHeader));
  pos += sizeof(kXerialHeader);
  for (size_t off = 0; off < src.size(); off += kXerialBlockSize) {
    size_t n = std::min(kXerialBlockSize, src.size() - off);
    size_t written = 0;
    // The block goes 4 bytes further on, because its length prefix is known only once it is
    // compressed.
    snappy::RawCompress(src.data() + off, n, dst.data() + pos + 4, &written);
    PutBE32(dst.data() + pos, static_cast<uint32_t>(written));
    pos += 4 + written;
  }
  dst.resize(pos);
  return {};
}

Error SnappyCompressor::Decompress(OutputSink& dst, std::string_view src, size_t max_output) const {
  internal::OutputBuffer out(dst, max_output, 0);
  // Only the 8 magic bytes decide the layout; the version fields after them are skipped unchecked.
  // Input without the magic is taken as one bare block.
  if (src.size() < kXerialMagicLen ||
      std::memcmp(src.data(), kXerialHeader, kXerialMagicLen) != 0) {
    return DecodeBlock(out, src);
  }
  if (src.size() < sizeof(kXerialHeader))
    return core::Errorf("snappy: %w", core::ErrUnexpectedEOF());
  std::string_view rest = src.substr(sizeof(kXerialHeader));
  while (!rest.empty()) {
    if (rest.size() < 4) return core::Errorf("snappy: %w", core::ErrUnexpectedEOF());
    uint32_t n = GetBE32(rest.data());
    rest.remove_prefix(4);
    // Checked first because substr would silently shorten a block that is cut off.
    if (n > rest.size()) return core::Errorf("snappy: %w", core::ErrUnexpectedEOF());
    VT_RETURN_IF_ERROR(DecodeBlock(out, rest.substr(0, n)));
    rest.remove_prefix(n);
  }
  return {};
}

}  // namespace vt::compression

namespace vt::compression {

void CompressSnappyBlock(std::string& dst, std::string_view src) {
  const size_t base = dst.size();
  dst.resize(base + snappy::MaxCompressedLength(src.size()));
  size_t written = 0;
  snappy::RawCompress(src.data(), src.size(), dst.data() + base, &written);
  dst.resize(base + written);
}

// Reads just the length stated at the block's start, so success does not mean that the rest
// decodes.
core::Result<size_t> SnappyBlockLength(std::string_view block) {
  size_t n = 0;
  if (!snappy::GetUncompressedLength(block.data(), block.size(), &n)) {
    return core::Error("snappy: corrupt input");
  }
  return n;
}

Error DecompressSnappyBlock(std::string& dst, std::string_view block, size_t max_output) {
  internal::StringSink sink(dst);
  return DecompressSnappyBlock(sink, block, max_output);
}

Error DecompressSnappyBlock(OutputSink& dst, std::string_view block, size_t max_output) {
  internal::OutputBuffer out(dst, max_output, 0);
  return DecodeBlock(out, block);
}

}  // namespace vt::compression
