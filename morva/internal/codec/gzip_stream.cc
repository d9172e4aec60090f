/*
 * Decompresses gzip data on demand while pulling compressed bytes from another stream. Read
 * refills a 64 KiB buffer when zlib has used it up, then inflates straight into the caller's
 * memory. Flags record whether a member is open and whether one was ever completed, which decides
 * if the end of the source is a clean end or an error.
 */
#include "morva/internal/codec/gzip_stream.h"

#include <zlib.h>

#include <string>
#include <utility>

namespace morva::codec {

namespace {

using component::scanner::ReadCloserPtr;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

constexpr size_t kInputSize = 64 * 1024;

class gzipStream final : public component::scanner::ReadCloser {
 public:
  explicit gzipStream(ReadCloserPtr source) : source_(std::move(source)) {
    // Adding 16 to the window bits makes zlib accept the gzip wrapper only.
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) failed_ = Error("gzip: cannot start inflate");
    in_.resize(kInputSize);
  }
  ~gzipStream() override { inflateEnd(&zs_); }

  Task<Result<size_t>> Read(char* out, size_t n) override {
    if (failed_) co_return failed_;
    if (n == 0 || done_) co_return size_t{0};
    // Inflating may consume input and yield nothing, as with a header alone. The loop goes on
    // then, because returning 0 would tell the caller that the stream has ended.
    for (;;) {
      if (zs_.avail_in == 0 && !source_end_) {
        Result<size_t> got = co_await source_->Read(in_.data(), in_.size());
        // Not kept in failed_, so a later Read asks the source again.
        if (!got.ok()) co_return got.error();
        if (*got == 0) {
          source_end_ = true;
        } else {
          zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
          zs_.avail_in = static_cast<uInt>(*got);
        }
      }
      if (zs_.avail_in == 0 && source_end_) {
        if (member_started_) {
          failed_ = Error("gzip: unexpected end of stream");
          co_return failed_;
        }
        if (!any_member_) {
          failed_ = Error("gzip: stream holds no gzip header");
          co_return failed_;
        }
        done_ = true;
        co_return size_t{0};
      }
      member_started_ = true;
      zs_.next_out = reinterpret_cast<Bytef*>(out);
      // avail_out is narrower than size_t on 64-bit platforms, so one call offers at most 1 GiB.
      zs_.avail_out = static_cast<uInt>(n > (1u << 30) ? (1u << 30) : n);
      const uInt before = zs_.avail_out;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      size_t produced = before - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        member_started_ = false;
        any_member_ = true;
        // The reset leaves next_in and avail_in alone, so a following member is read from the rest
        // of the same buffer.
        inflateReset(&zs_);
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        failed_ = Error(std::string("gzip: ") + (zs_.msg ? zs_.msg : "invalid data"));
        co_return failed_;
      }
      if (produced > 0) co_return produced;
    }
  }

  Task<Error> Close() override { co_return co_await source_->Close(); }

 private:
  ReadCloserPtr source_;
  z_stream zs_{};
  std::string in_;
  bool source_end_ = false;
  bool member_started_ = false;
  bool any_member_ = false;
  bool done_ = false;
  Error failed_;
};

}  // namespace

ReadCloserPtr NewGzipStream(ReadCloserPtr source) {
  return std::make_unique<gzipStream>(std::move(source));
}

}  // namespace morva::codec
