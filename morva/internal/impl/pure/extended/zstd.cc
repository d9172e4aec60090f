#include "morva/internal/impl/pure/extended/zstd.h"

// ZSTD_decompressBound and ZSTD_getFrameHeader.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "morva/internal/codec/read_limit.h"
#include "morva/internal/impl/pure/algorithms.h"
#include "pkg/compression/output_buffer.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::pure::extended {

namespace {

using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

// The largest window a frame may ask the decoder to keep.
constexpr int kMaxWindowLog = 27;
constexpr size_t kChunk = 64 * 1024;

// The encoder's four speeds as libzstd levels.
int SpeedLevel(int64_t level) {
  if (level <= 2) return 1;
  if (level <= 5) return 3;
  if (level <= 9) return 7;
  return 11;
}

class ZstdWriter final : public ByteWriter {
 public:
  explicit ZstdWriter(ByteWriterPtr sink) : sink_(std::move(sink)) {}
  ~ZstdWriter() override { ZSTD_freeCCtx(ctx_); }

  Error Init(int level) {
    ctx_ = ZSTD_createCCtx();
    if (ctx_ == nullptr) return Error("zstd: cannot start the encoder");
    size_t rc = ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(rc)) return Errorf("zstd: %v", ZSTD_getErrorName(rc));
    ZSTD_CCtx_setParameter(ctx_, ZSTD_c_checksumFlag, 1);
    return Error();
  }
  Error Write(std::string_view p) override {
    if (closed_) return Error("write on a closed compressor");
    return Run(p, ZSTD_e_continue);
  }
  Error Close() override {
    if (closed_) return Error();
    closed_ = true;
    return Run({}, ZSTD_e_end);
  }

 private:
  Error Run(std::string_view p, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{p.data(), p.size(), 0};
    char buf[kChunk];
    for (;;) {
      ZSTD_outBuffer out{buf, sizeof(buf), 0};
      size_t left = ZSTD_compressStream2(ctx_, &out, &in, mode);
      if (ZSTD_isError(left)) return Errorf("zstd: %v", ZSTD_getErrorName(left));
      if (out.pos > 0) VT_RETURN_IF_ERROR(sink_->Write(std::string_view(buf, out.pos)));
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
    }
    return Error();
  }

  ByteWriterPtr sink_;
  ZSTD_CCtx* ctx_ = nullptr;
  bool closed_ = false;
};

class ZstdReader final : public ByteReader {
 public:
  explicit ZstdReader(ByteReaderPtr src) : src_(std::move(src)) {}
  ~ZstdReader() override { ZSTD_freeDCtx(ctx_); }

  Error Init() {
    ctx_ = ZSTD_createDCtx();
    if (ctx_ == nullptr) return Error("zstd: cannot start the decoder");
    ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, kMaxWindowLog);
    return Error();
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    for (;;) {
      if (in_.pos == in_.size && !eof_) {
        VT_ASSIGN_OR_RETURN(size_t got, Refill(*src_, inbuf_, sizeof(inbuf_), &eof_));
        in_ = ZSTD_inBuffer{inbuf_, got, 0};
      }
      if (in_.pos == in_.size && eof_) {
        if (frame_open_) return Error("zstd: unexpected end of compressed data");
        return size_t{0};
      }
      ZSTD_outBuffer out{buf, n, 0};
      size_t hint = ZSTD_decompressStream(ctx_, &out, &in_);
      if (ZSTD_isError(hint)) return Errorf("zstd: %v", ZSTD_getErrorName(hint));
      frame_open_ = hint != 0;
      if (out.pos > 0) return out.pos;
    }
  }

 private:
  ByteReaderPtr src_;
  ZSTD_DCtx* ctx_ = nullptr;
  char inbuf_[kChunk];
  ZSTD_inBuffer in_{nullptr, 0, 0};
  bool eof_ = false;
  bool frame_open_ = false;
};

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Whole buffers whose frames bound their content under the cap decode in one pass straight into
// room of that bound: no window buffer, no growing output. Frames asking for a wider window
// than the streaming decoder keeps are refused as it refuses them. Anything else (a bound past
// the cap, as a bomb's is, or input the bound cannot be read from) goes to the output-capped
// decoder shared with the broker, which grows the output as the bytes come.
Result<std::string> WholeDecompress(std::string_view src) {
  static const DecompressFunc growing = CappedDecompress(vt::compression::Zstd());
  const int64_t cap = codec::MaxStreamBytes();
  if (src.empty()) return growing(src);
  for (std::string_view rest = src; !rest.empty();) {
    ZSTD_frameHeader h;
    if (ZSTD_getFrameHeader(&h, rest.data(), rest.size()) != 0) break;
    if (h.frameType == ZSTD_frame && h.windowSize > (uint64_t{1} << kMaxWindowLog)) {
      return Errorf("zstd: %v", ZSTD_getErrorString(ZSTD_error_frameParameter_windowTooLarge));
    }
    const size_t frame = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
    if (ZSTD_isError(frame)) break;
    rest.remove_prefix(frame);
  }
  // A bound counts whole blocks, so a frame near the cap may bound a little past it.
  const unsigned long long bound = ZSTD_decompressBound(src.data(), src.size());
  constexpr uint64_t kBlockSlack = 1 << 20;
  if (bound == ZSTD_CONTENTSIZE_ERROR || cap < 0 ||
      bound > static_cast<uint64_t>(cap) + kBlockSlack) {
    return growing(src);
  }
  const size_t room =
      static_cast<size_t>(std::min<uint64_t>(bound, static_cast<uint64_t>(cap) + 1));
  thread_local std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return Error("zstd: cannot start the decoder");
  ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_and_parameters);
  std::string out;
  try {
    vt::compression::internal::StringSink(out).Resize(room, 0);
  } catch (const std::bad_alloc&) {
    return Error("zstd: out of memory");
  }
  const size_t got =
      ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), src.data(), src.size());
  if (ZSTD_getErrorCode(got) == ZSTD_error_dstSize_tooSmall && room < bound) {
    return codec::ErrStreamTooLarge(cap);
  }
  if (ZSTD_isError(got)) return Errorf("zstd: %v", ZSTD_getErrorName(got));
  if (got > static_cast<uint64_t>(cap)) return codec::ErrStreamTooLarge(cap);
  out.resize(got);
  return out;
}

}  // namespace

void RegisterZstd() {
  KnownCompressionAlgorithm e;
  e.CompressWriter = [](int64_t level, ByteWriterPtr sink) -> Result<ByteWriterPtr> {
    auto w = std::make_shared<ZstdWriter>(sink);
    VT_RETURN_IF_ERROR(w->Init(SpeedLevel(level)));
    return ByteWriterPtr(std::make_shared<CombinedWriteCloser>(w, std::move(sink)));
  };
  e.DecompressFunc = WholeDecompress;
  e.DecompressReader = [](ByteReaderPtr src) -> Result<ByteReaderPtr> {
    auto r = std::make_shared<ZstdReader>(src);
    VT_RETURN_IF_ERROR(r->Init());
    return ByteReaderPtr(std::make_shared<CombinedReadCloser>(r, std::move(src)));
  };
  AddKnownCompressionAlgorithm("zstd", std::move(e));
}

}  // namespace morva::impl::pure::extended
