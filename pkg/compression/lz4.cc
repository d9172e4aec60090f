#include <lz4.h>
#include <lz4frame.h>
#include <xxhash.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

#include "pkg/compression/compression.h"
#include "pkg/compression/output_buffer.h"
#include "pkg/core/sprintf.h"

namespace vt::compression {

namespace {

// Kafka's Java consumer decodes each frame block on its own, so blocks must be independent.
LZ4F_preferences_t FramePreferences() {
  LZ4F_preferences_t p{};
  p.frameInfo.blockMode = LZ4F_blockIndependent;
  return p;
}

struct CctxDeleter {
  void operator()(LZ4F_cctx* c) const { LZ4F_freeCompressionContext(c); }
};
struct DctxDeleter {
  void operator()(LZ4F_dctx* d) const { LZ4F_freeDecompressionContext(d); }
};

// Frame contexts kept per thread; a compression context is reused by every frame it begins, a
// decompression context is reset before each frame.
LZ4F_cctx* ThreadCctx() {
  thread_local std::unique_ptr<LZ4F_cctx, CctxDeleter> ctx([] {
    LZ4F_cctx* c = nullptr;
    return LZ4F_isError(LZ4F_createCompressionContext(&c, LZ4F_VERSION)) ? nullptr : c;
  }());
  return ctx.get();
}
std::unique_ptr<LZ4F_dctx, DctxDeleter>& ThreadDctxSlot() {
  thread_local std::unique_ptr<LZ4F_dctx, DctxDeleter> ctx;
  return ctx;
}
// A frame that fails midway can leave state that a reset does not clear (the content size still
// owed by a frame that declared one, which the next frame is then held to), so a context is
// dropped after a failure and the thread's next frame gets a fresh one.
LZ4F_dctx* ThreadDctx() {
  auto& slot = ThreadDctxSlot();
  if (!slot) {
    LZ4F_dctx* d = nullptr;
    if (!LZ4F_isError(LZ4F_createDecompressionContext(&d, LZ4F_VERSION))) slot.reset(d);
  }
  return slot.get();
}

// Reads frame headers only, so that the decoding context starts each frame fresh.
LZ4F_dctx* ProbeDctx() {
  thread_local std::unique_ptr<LZ4F_dctx, DctxDeleter> ctx([] {
    LZ4F_dctx* d = nullptr;
    return LZ4F_isError(LZ4F_createDecompressionContext(&d, LZ4F_VERSION)) ? nullptr : d;
  }());
  return ctx.get();
}

Error Lz4FrameError(std::string_view what, size_t code) {
  return core::Errorf("lz4: %s: %s", what, LZ4F_getErrorName(code));
}

// LZ4 sequences expand at most about 255:1 (each extra length byte adds 255 bytes of match).
constexpr uint64_t kMaxLz4Ratio = 255;

}  // namespace

namespace {

// A string grown by its own policy, so that frames appended one after another to the same
// string reallocate it amortized.
class AppendSink final : public OutputSink {
 public:
  explicit AppendSink(std::string& s) : s_(s) {}
  char* data() override { return s_.data(); }
  size_t size() const override { return s_.size(); }
  void Resize(size_t n, size_t) override { s_.resize(n); }

 private:
  std::string& s_;
};

}  // namespace

Error Lz4Compressor::CompressAppend(std::string& dst, std::string_view src) const {
  AppendSink sink(dst);
  return CompressAppend(sink, src);
}

Error Lz4Compressor::CompressAppend(OutputSink& dst, std::string_view src) const {
  LZ4F_preferences_t prefs = FramePreferences();
  prefs.compressionLevel = level_;
  LZ4F_cctx* cctx = ThreadCctx();
  if (cctx == nullptr) return core::Error("error writing compressed data: lz4: out of memory");
  const size_t base = dst.size();
  const size_t bound = LZ4F_HEADER_SIZE_MAX + LZ4F_compressBound(src.size(), &prefs);
  dst.Resize(base + bound, base);
  char* out = dst.data() + base;
  size_t pos = LZ4F_compressBegin(cctx, out, bound, &prefs);
  if (!LZ4F_isError(pos)) {
    size_t n = LZ4F_compressUpdate(cctx, out + pos, bound - pos, src.data(), src.size(), nullptr);
    pos = LZ4F_isError(n) ? n : pos + n;
  }
  if (!LZ4F_isError(pos)) {
    size_t n = LZ4F_compressEnd(cctx, out + pos, bound - pos, nullptr);
    pos = LZ4F_isError(n) ? n : pos + n;
  }
  if (LZ4F_isError(pos)) {
    dst.Resize(base, base);
    return core::Errorf("error closing writer: %w", Lz4FrameError("compress", pos));
  }
  dst.Resize(base + pos, base + pos);
  return {};
}

namespace {

// The bytes that the whole frames making up src decode to at most: the sum of a frame's blocks'
// bounds, or the content size it declares when that is smaller (a stored block its own size, a
// compressed one its frame's block size, and never more than 255 times its own size plus a few
// bytes); a sum past limit counts as limit. Nullopt when src is not a run of whole frames with
// every block present, which the decoder then reports.
std::optional<uint64_t> FramesRoom(std::string_view src, uint64_t limit) {
  LZ4F_dctx* probe = ProbeDctx();
  if (probe == nullptr) return std::nullopt;
  uint64_t room = 0;
  while (!src.empty()) {
    LZ4F_resetDecompressionContext(probe);
    LZ4F_frameInfo_t info{};
    size_t pos = src.size();
    if (LZ4F_isError(LZ4F_getFrameInfo(probe, &info, src.data(), &pos)) ||
        info.frameType != LZ4F_frame) {
      return std::nullopt;
    }
    const uint64_t block_max = uint64_t{1} << (8 + 2 * std::max<int>(info.blockSizeID, 4));
    uint64_t blocks = 0;
    for (;;) {
      if (src.size() - pos < 4) return std::nullopt;
      const auto* b = reinterpret_cast<const unsigned char*>(src.data() + pos);
      const uint32_t word =
          uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
      pos += 4;
      if (word == 0) break;  // the end mark
      const uint64_t n = word & 0x7fffffffu;
      if (n > src.size() - pos) return std::nullopt;
      blocks += (word & 0x80000000u) != 0 ? n : std::min(block_max, n * kMaxLz4Ratio + 16);
      pos += n + (info.blockChecksumFlag != 0 ? 4 : 0);
      if (pos > src.size()) return std::nullopt;
    }
    pos += info.contentChecksumFlag != 0 ? 4 : 0;
    if (pos > src.size()) return std::nullopt;
    const uint64_t frame =
        info.contentSize != 0 ? std::min<uint64_t>(info.contentSize, blocks) : blocks;
    if (frame > limit - room) return limit;
    room += frame;
    src.remove_prefix(pos);
  }
  return room;
}

Error DecompressFrames(LZ4F_dctx* dctx, OutputSink& dst, std::string_view src, size_t max_output) {
  LZ4F_resetDecompressionContext(dctx);
  // Whole frames get the room their headers and block sizes allow at once (at most the limit
  // and a byte, the byte left free for the end mark), so that honest input is written in one
  // allocation, each block straight into it; the decoder checks what the frames declare.
  size_t first = src.size() * 4;
  if (std::optional<uint64_t> room = FramesRoom(src, max_output)) {
    first = static_cast<size_t>(std::min<uint64_t>(*room, max_output)) + 1;
  }
  internal::OutputBuffer out(dst, max_output, first);
  const char* in = src.data();
  size_t in_left = src.size();
  size_t hint = 1;  // bytes LZ4F still expects; 0 right after a complete frame
  if (in_left == 0) return core::Errorf("lz4: %w", core::ErrUnexpectedEOF());
  while (in_left > 0 || hint != 0) {
    if (!out.Grow()) return core::Errorf("lz4: %w", ErrOutputLimit());
    size_t out_size = out.FreeSize();
    size_t in_size = in_left;
    hint = LZ4F_decompress(dctx, out.Free(), &out_size, in, &in_size, nullptr);
    if (LZ4F_isError(hint)) return Lz4FrameError("decompress", hint);
    out.Commit(out_size);
    if (out.Exceeded()) return core::Errorf("lz4: %w", ErrOutputLimit());
    in += in_size;
    in_left -= in_size;
    // No input left and no output made: the frame is cut short.
    if (in_left == 0 && hint != 0 && out_size == 0) {
      return core::Errorf("lz4: %w", core::ErrUnexpectedEOF());
    }
    if (in_size == 0 && out_size == 0) return core::Error("lz4: decoder made no progress");
  }
  return {};
}

}  // namespace

Error Lz4Compressor::Decompress(OutputSink& dst, std::string_view src, size_t max_output) const {
  LZ4F_dctx* dctx = ThreadDctx();
  if (dctx == nullptr) return core::Error("lz4: open reader: out of memory");
  Error err = DecompressFrames(dctx, dst, src, max_output);
  if (err) ThreadDctxSlot().reset();
  return err;
}

Error CompressLZ4Block(std::string& dst, std::string_view src) {
  if (src.size() > LZ4_MAX_INPUT_SIZE) return core::Error("lz4.CompressBlock: input too large");
  const size_t base = dst.size();
  const size_t bound = Lz4BlockBound(src.size());
  dst.resize(base + bound);
  int n = LZ4_compress_default(src.data(), dst.data() + base, static_cast<int>(src.size()),
                               static_cast<int>(std::min<size_t>(bound, INT_MAX)));
  if (n <= 0 && !src.empty()) {
    dst.resize(base);
    return core::Error("lz4.CompressBlock: compression failed");
  }
  dst.resize(base + static_cast<size_t>(n));
  return {};
}

bool SetLz4HeaderChecksum(std::string& frame, bool legacy) {
  // magic (4 bytes), FLG, BD, the content size (8 bytes) and the dictionary ID (4 bytes) when
  // FLG says so, then the checksum byte.
  constexpr std::string_view kMagic("\x04\x22\x4d\x18", 4);
  if (frame.size() < 7 || std::string_view(frame).substr(0, 4) != kMagic) return false;
  const auto flg = static_cast<uint8_t>(frame[4]);
  size_t hc = 6 + ((flg & 0x08) != 0 ? 8 : 0) + ((flg & 0x01) != 0 ? 4 : 0);
  if (hc >= frame.size()) return false;
  const size_t from = legacy ? 0 : 4;
  frame[hc] = static_cast<char>((XXH32(frame.data() + from, hc - from, 0) >> 8) & 0xff);
  return true;
}

uint64_t Lz4BlockRoom(uint64_t size_hint) {
  auto r = static_cast<uint64_t>(static_cast<double>(size_hint) * 1.2);
  r = r + r / 255 + 16;
  return r < (uint64_t{1} << 20) ? (uint64_t{1} << 20) : r;
}

namespace {

// Refuses a block whose hint no block of its size could reach (LZ4 expands at most 255:1), or
// above max_output, before anything is allocated.
Error CheckLz4Block(uint64_t src_size, uint64_t size_hint, uint64_t max_output) {
  if (size_hint > max_output) {
    return core::Errorf("lz4 block: size hint %d is above the limit of %d bytes: %w", size_hint,
                        max_output, ErrOutputLimit());
  }
  if (size_hint > src_size * kMaxLz4Ratio + 64) {
    return core::Errorf("lz4 block: size hint %d cannot come from a block of %d bytes", size_hint,
                        src_size);
  }
  if (src_size > static_cast<uint64_t>(INT_MAX)) return core::Error("lz4 block: input too large");
  return {};
}

// In place, the block lies at the end of the buffer and the decoded bytes grow from its start;
// the margin keeps the writes behind the reads. The decoded bytes get the room
// DecompressLZ4Block gives them, and the block its own size when it is larger (an incompressible
// record set).
uint64_t InPlaceSpan(uint64_t src_size, uint64_t size_hint) {
  return std::max(src_size, Lz4BlockRoom(size_hint));
}

}  // namespace

core::Result<uint64_t> Lz4InPlaceRoom(uint64_t src_size, uint64_t size_hint, uint64_t max_output) {
  if (Error err = CheckLz4Block(src_size, size_hint, max_output)) return err;
  // Twice the margin the library documents for in-place decoding ((n >> 8) + 32 bytes for n
  // decoded bytes), which costs a few KiB per MiB.
  const uint64_t span = InPlaceSpan(src_size, size_hint);
  return span + 2 * ((span >> 8) + 32);
}

core::Result<std::string_view> DecompressLZ4BlockInPlace(char* buf, uint64_t src_size,
                                                         uint64_t size_hint, uint64_t max_output) {
  auto room = Lz4InPlaceRoom(src_size, size_hint, max_output);
  if (!room.ok()) return room.error();
  const uint64_t cap = std::min<uint64_t>(Lz4BlockRoom(size_hint), INT_MAX);
  int n = LZ4_decompress_safe(buf + (*room - src_size), buf, static_cast<int>(src_size),
                              static_cast<int>(cap));
  if (n < 0) return core::Error("lz4 block: malformed input or output larger than its room");
  return std::string_view(buf, static_cast<size_t>(n));
}

core::Result<std::string_view> DecompressLZ4Block(std::string_view src, std::string& buf,
                                                  uint64_t size_hint, uint64_t max_output) {
  if (Error err = CheckLz4Block(src.size(), size_hint, max_output)) return err;
  const uint64_t room = Lz4BlockRoom(size_hint);
  if (buf.size() < room) buf.resize(room);
  return DecompressLZ4BlockTo(src, buf.data(), buf.size(), size_hint, max_output);
}

core::Result<std::string_view> DecompressLZ4BlockTo(std::string_view src, char* dst,
                                                    uint64_t dst_size, uint64_t size_hint,
                                                    uint64_t max_output) {
  if (Error err = CheckLz4Block(src.size(), size_hint, max_output)) return err;
  const uint64_t room = Lz4BlockRoom(size_hint);
  if (dst_size < room) return core::Error("lz4 block: the buffer is smaller than its room");
  const int cap = static_cast<int>(std::min<uint64_t>(room, INT_MAX));
  int n = LZ4_decompress_safe(src.data(), dst, static_cast<int>(src.size()), cap);
  if (n < 0) return core::Error("lz4 block: malformed input or output larger than its room");
  return std::string_view(dst, static_cast<size_t>(n));
}

}  // namespace vt::compression
