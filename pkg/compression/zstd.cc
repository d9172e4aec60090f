#include <zstd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "pkg/compression/compression.h"
#include "pkg/compression/output_buffer.h"
#include "pkg/core/sprintf.h"

namespace vt::compression {

namespace {

struct CctxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DctxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One context per thread spares the allocation of a new one per call; each call resets it.
ZSTD_CCtx* ThreadCctx() {
  thread_local std::unique_ptr<ZSTD_CCtx, CctxDeleter> ctx(ZSTD_createCCtx());
  return ctx.get();
}
ZSTD_DCtx* ThreadDctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DctxDeleter> ctx(ZSTD_createDCtx());
  return ctx.get();
}

constexpr int kMinWindowLogMax = 23;  // 8 MiB: what common encoders use for large inputs
constexpr int kMaxWindowLogMax = 27;  // the library's own default limit

// The content sizes that all frames of src declare together; unknown when one declares none
// or the frames cannot be walked.
unsigned long long DeclaredSize(std::string_view src) {
  unsigned long long total = 0;
  while (!src.empty()) {
    unsigned long long n = ZSTD_getFrameContentSize(src.data(), src.size());
    if (n == ZSTD_CONTENTSIZE_UNKNOWN || n == ZSTD_CONTENTSIZE_ERROR) return n;
    size_t frame = ZSTD_findFrameCompressedSize(src.data(), src.size());
    if (ZSTD_isError(frame) || frame == 0 || frame > src.size()) return ZSTD_CONTENTSIZE_ERROR;
    if (n > ~0ull - total) return ZSTD_CONTENTSIZE_ERROR;
    total += n;
    src.remove_prefix(frame);
  }
  return total;
}

uint32_t Le(const char* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint32_t{static_cast<uint8_t>(p[i])} << (8 * i);
  return v;
}

// The most that the frames of src can decode to, read from their block headers: a raw or RLE
// block its stated size, a compressed one at most a block's maximum. Nullopt when the frames
// cannot be walked.
std::optional<uint64_t> BlocksBound(std::string_view src) {
  uint64_t bound = 0;
  while (!src.empty()) {
    if (src.size() < 8) return std::nullopt;
    if ((Le(src.data(), 4) & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START) {
      const uint64_t frame = 8 + uint64_t{Le(src.data() + 4, 4)};
      if (frame > src.size()) return std::nullopt;
      src.remove_prefix(static_cast<size_t>(frame));
      continue;
    }
    if (Le(src.data(), 4) != ZSTD_MAGICNUMBER) return std::nullopt;  // a legacy format's frame
    // Magic, frame header descriptor, window descriptor unless single-segment, dictionary ID
    // and content size as the descriptor says.
    const auto fhd = static_cast<uint8_t>(src[4]);
    const bool single = (fhd & 0x20) != 0;
    constexpr size_t kDictIdBytes[4] = {0, 1, 2, 4};
    constexpr size_t kContentSizeBytes[4] = {0, 2, 4, 8};
    const size_t fcs = (fhd >> 6) == 0 && single ? 1 : kContentSizeBytes[fhd >> 6];
    size_t pos = 5 + (single ? 0 : 1) + kDictIdBytes[fhd & 3] + fcs;
    for (bool last = false; !last;) {
      if (src.size() < pos || src.size() - pos < 3) return std::nullopt;
      const uint32_t header = Le(src.data() + pos, 3);
      pos += 3;
      last = (header & 1) != 0;
      const uint32_t size = header >> 3;
      switch ((header >> 1) & 3) {
        case 0:  // raw
          bound += size;
          pos += size;
          break;
        case 1:  // one byte repeated
          bound += size;
          pos += 1;
          break;
        case 2:
          bound += ZSTD_BLOCKSIZE_MAX;
          pos += size;
          break;
        default:
          return std::nullopt;
      }
    }
    pos += (fhd & 0x04) != 0 ? 4 : 0;  // content checksum
    if (pos > src.size()) return std::nullopt;
    src.remove_prefix(pos);
  }
  return bound;
}

Error ZstdError(std::string_view what, size_t code) {
  return core::Errorf("zstd: %s: %s", what, ZSTD_getErrorName(code));
}

}  // namespace

Error ZstdCompressor::CompressAppend(std::string& dst, std::string_view src) const {
  ZSTD_CCtx* cctx = ThreadCctx();
  if (cctx == nullptr) return core::Error("error writing compressed data: zstd: out of memory");
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  size_t rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level_);
  if (!ZSTD_isError(rc) && window_log_ != 0) {
    rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log_);
  }
  if (ZSTD_isError(rc))
    return core::Errorf("error writing compressed data: %w", ZstdError("parameters", rc));
  const size_t base = dst.size();
  const size_t bound = ZSTD_compressBound(src.size());
  dst.resize(base + bound);
  size_t n = ZSTD_compress2(cctx, dst.data() + base, bound, src.data(), src.size());
  if (ZSTD_isError(n)) {
    dst.resize(base);
    return core::Errorf("error closing writer: %w", ZstdError("compress", n));
  }
  dst.resize(base + n);
  return {};
}

Error ZstdCompressor::Decompress(OutputSink& dst, std::string_view src, size_t max_output) const {
  ZSTD_DCtx* dctx = ThreadDctx();
  if (dctx == nullptr) return core::Error("zstd: out of memory");
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  // A frame may ask for a window far above what it holds; the window never needs to exceed the
  // output allowed, so larger requests are refused before their buffer is made.
  int window_log_max = kMinWindowLogMax;
  while (window_log_max < kMaxWindowLogMax && (size_t{1} << window_log_max) < max_output) {
    ++window_log_max;
  }
  ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, window_log_max);
  if (src.empty()) return core::Errorf("zstd: %w", core::ErrUnexpectedEOF());
  // Frames that all declare their content size are decoded in one pass straight into room of
  // exactly that size (no window buffer); declaring more than the limit is refused before any
  // room is made, the decoder checking the declared sizes against what the frames hold.
  unsigned long long declared = DeclaredSize(src);
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    if (declared > max_output) return core::Errorf("zstd: %w", ErrOutputLimit());
    // A declared size is taken only as far as the blocks present could make it (frames of the
    // library's legacy formats, which the walk does not read, keep their declared size).
    if (std::optional<uint64_t> bound = BlocksBound(src); bound && declared > *bound) {
      return core::Error("zstd: decompress: frame content size larger than its blocks");
    }
    const auto n = static_cast<size_t>(declared);
    if (n > 0) {
      internal::OutputBuffer out(dst, max_output, n);
      if (!out.Reserve(n)) return core::Errorf("zstd: %w", ErrOutputLimit());
      size_t got = ZSTD_decompressDCtx(dctx, out.Free(), n, src.data(), src.size());
      if (ZSTD_isError(got)) return ZstdError("decompress", got);
      if (got != n) return core::Errorf("zstd: %w", core::ErrUnexpectedEOF());
      out.Commit(n);
      return {};
    }
  }
  // Otherwise the output grows with the bytes actually produced.
  size_t first = src.size() * 4;
  internal::OutputBuffer out(dst, max_output, first);
  ZSTD_inBuffer in{src.data(), src.size(), 0};
  size_t last = 1;
  while (in.pos < in.size || last != 0) {
    if (!out.Grow()) return core::Errorf("zstd: %w", ErrOutputLimit());
    ZSTD_outBuffer ob{out.Free(), out.FreeSize(), 0};
    const size_t in_before = in.pos;
    last = ZSTD_decompressStream(dctx, &ob, &in);
    if (ZSTD_isError(last)) return ZstdError("decompress", last);
    out.Commit(ob.pos);
    if (out.Exceeded()) return core::Errorf("zstd: %w", ErrOutputLimit());
    if (in.pos == in.size && last != 0 && ob.pos < ob.size) {
      // The decoder had room and all the input, yet the frame is not finished.
      return core::Errorf("zstd: %w", core::ErrUnexpectedEOF());
    }
    if (in.pos == in_before && ob.pos == 0 && ob.size > 0) {
      return core::Error("zstd: decoder made no progress");
    }
  }
  return {};
}

}  // namespace vt::compression
