#include <lz4.h>
#include <lz4frame.h>

#include <climits>
#include <memory>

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

struct DctxDeleter {
  void operator()(LZ4F_dctx* d) const { LZ4F_freeDecompressionContext(d); }
};

Error Lz4FrameError(std::string_view what, size_t code) {
  return core::Errorf("lz4: %s: %s", what, LZ4F_getErrorName(code));
}

// LZ4 sequences expand at most about 255:1 (each extra length byte adds 255 bytes of match).
constexpr uint64_t kMaxLz4Ratio = 255;

}  // namespace

Error Lz4Compressor::CompressAppend(std::string& dst, std::string_view src) const {
  const LZ4F_preferences_t prefs = FramePreferences();
  const size_t base = dst.size();
  const size_t bound = LZ4F_compressFrameBound(src.size(), &prefs);
  dst.resize(base + bound);
  size_t n = LZ4F_compressFrame(dst.data() + base, bound, src.data(), src.size(), &prefs);
  if (LZ4F_isError(n)) {
    dst.resize(base);
    return core::Errorf("error closing writer: %w", Lz4FrameError("compress", n));
  }
  dst.resize(base + n);
  return {};
}

Error Lz4Compressor::Decompress(std::string& dst, std::string_view src, size_t max_output) const {
  LZ4F_dctx* raw = nullptr;
  size_t rc = LZ4F_createDecompressionContext(&raw, LZ4F_VERSION);
  if (LZ4F_isError(rc)) return Lz4FrameError("open reader", rc);
  std::unique_ptr<LZ4F_dctx, DctxDeleter> dctx(raw);
  internal::OutputBuffer out(dst, max_output, src.size() * 4);
  const char* in = src.data();
  size_t in_left = src.size();
  size_t hint = 1;  // bytes LZ4F still expects; 0 right after a complete frame
  if (in_left == 0) return core::Errorf("lz4: %w", core::ErrUnexpectedEOF());
  while (in_left > 0 || hint != 0) {
    if (!out.Grow()) return core::Errorf("lz4: %w", ErrOutputLimit());
    size_t out_size = out.FreeSize();
    size_t in_size = in_left;
    hint = LZ4F_decompress(dctx.get(), out.Free(), &out_size, in, &in_size, nullptr);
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

uint64_t Lz4BlockRoom(uint64_t size_hint) {
  auto r = static_cast<uint64_t>(static_cast<double>(size_hint) * 1.2);
  r = r + r / 255 + 16;
  return r < (uint64_t{1} << 20) ? (uint64_t{1} << 20) : r;
}

core::Result<std::string_view> DecompressLZ4Block(std::string_view src, std::string& buf,
                                                  uint64_t size_hint, uint64_t max_output) {
  if (size_hint > max_output) {
    return core::Errorf("lz4 block: size hint %d is above the limit of %d bytes: %w", size_hint,
                        max_output, ErrOutputLimit());
  }
  if (size_hint > src.size() * kMaxLz4Ratio + 64) {
    return core::Errorf("lz4 block: size hint %d cannot come from a block of %d bytes", size_hint,
                        src.size());
  }
  if (src.size() > static_cast<size_t>(INT_MAX)) return core::Error("lz4 block: input too large");
  const uint64_t room = Lz4BlockRoom(size_hint);
  if (buf.size() < room) buf.resize(room);
  const int cap = static_cast<int>(std::min<uint64_t>(room, INT_MAX));
  int n = LZ4_decompress_safe(src.data(), buf.data(), static_cast<int>(src.size()), cap);
  if (n < 0) return core::Error("lz4 block: malformed input or output larger than its room");
  return std::string_view(buf.data(), static_cast<size_t>(n));
}

}  // namespace vt::compression
