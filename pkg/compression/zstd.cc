#include <zstd.h>

#include <algorithm>
#include <memory>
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
