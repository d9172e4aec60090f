#include "morva/internal/impl/scanner/decompress_stream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace morva::impl::scanner {

namespace {

using component::scanner::ReadCloserPtr;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// What the source has delivered and the decoder has not yet taken.
class feed final : public pure::ByteReader {
 public:
  static constexpr size_t kSize = 64 * 1024;

  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ < len_) {
      const size_t take = std::min(n, len_ - pos_);
      std::memcpy(buf, data_.get() + pos_, take);
      pos_ += take;
      return take;
    }
    if (ended_) return size_t{0};
    return pure::ErrNeedInput();
  }

  char* Room() { return data_.get(); }
  void Filled(size_t n) {
    pos_ = 0;
    len_ = n;
    if (n == 0) ended_ = true;
  }

 private:
  std::unique_ptr<char[]> data_ = std::make_unique<char[]>(kSize);
  size_t pos_ = 0;
  size_t len_ = 0;
  bool ended_ = false;
};

class decompressStream final : public component::scanner::ReadCloser {
 public:
  decompressStream(ReadCloserPtr source, std::shared_ptr<feed> in, pure::ByteReaderPtr decoder)
      : source_(std::move(source)), in_(std::move(in)), decoder_(std::move(decoder)) {}

  Task<Result<size_t>> Read(char* out, size_t n) override {
    if (failed_) co_return failed_;
    if (n == 0) co_return size_t{0};
    for (;;) {
      Result<size_t> got = decoder_->Read(out, n);
      if (got.ok()) co_return *got;
      if (!vt::core::Is(got.error(), pure::ErrNeedInput())) {
        failed_ = got.error();
        co_return failed_;
      }
      // The feed is empty: the source's failures (a read that gave up among them) leave the
      // decoder as it was.
      Result<size_t> more = co_await source_->Read(in_->Room(), feed::kSize);
      if (!more.ok()) co_return more.error();
      in_->Filled(*more);
    }
  }

  Task<Error> Close() override {
    Error err = decoder_->Close();
    Error closed = co_await source_->Close();
    co_return closed ? closed : err;
  }

 private:
  ReadCloserPtr source_;
  std::shared_ptr<feed> in_;
  pure::ByteReaderPtr decoder_;
  Error failed_;
};

}  // namespace

Result<ReadCloserPtr> DecompressStream(const pure::DecompressReader& decoder,
                                       ReadCloserPtr&& source) {
  auto in = std::make_shared<feed>();
  VT_ASSIGN_OR_RETURN(pure::ByteReaderPtr r, decoder(in));
  return ReadCloserPtr(
      std::make_unique<decompressStream>(std::move(source), std::move(in), std::move(r)));
}

}  // namespace morva::impl::scanner
