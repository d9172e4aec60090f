#include "morva/internal/impl/pure/extended/zstd.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "morva/internal/impl/pure/algorithms.h"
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

}  // namespace

void RegisterZstd() {
  KnownCompressionAlgorithm e;
  e.CompressWriter = [](int64_t level, ByteWriterPtr sink) -> Result<ByteWriterPtr> {
    auto w = std::make_shared<ZstdWriter>(sink);
    VT_RETURN_IF_ERROR(w->Init(SpeedLevel(level)));
    return ByteWriterPtr(std::make_shared<CombinedWriteCloser>(w, std::move(sink)));
  };
  e.DecompressFunc = CappedDecompress(vt::compression::Zstd());
  e.DecompressReader = [](ByteReaderPtr src) -> Result<ByteReaderPtr> {
    auto r = std::make_shared<ZstdReader>(src);
    VT_RETURN_IF_ERROR(r->Init());
    return ByteReaderPtr(std::make_shared<CombinedReadCloser>(r, std::move(src)));
  };
  AddKnownCompressionAlgorithm("zstd", std::move(e));
}

}  // namespace morva::impl::pure::extended
