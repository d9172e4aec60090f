#include "morva/internal/impl/scanner/decompress_stream.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "pkg/core/event.h"
#include "pkg/core/executor.h"

namespace morva::impl::scanner {

namespace {

using component::scanner::ReadCloserPtr;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// Bytes read from the source at a time, and how many such reads may wait for the decoder.
constexpr size_t kInput = 64 * 1024;
constexpr size_t kQueuedInputs = 4;
// Decoded bytes the decoder makes ahead of the reader in one go.
constexpr size_t kAhead = 256 * 1024;

// The compressed bytes the source has delivered and the decoder has not yet taken. The reading
// task adds, the decoder takes, each under the lock.
class feed final : public pure::ByteReader {
 public:
  Result<size_t> Read(char* buf, size_t n) override {
    std::lock_guard<std::mutex> lock(mu_);
    while (!chunks_.empty() && pos_ == chunks_.front().size()) {
      chunks_.pop_front();
      pos_ = 0;
    }
    if (chunks_.empty()) {
      if (ended_) return size_t{0};
      return pure::ErrNeedInput();
    }
    const std::string& front = chunks_.front();
    const size_t take = std::min(n, front.size() - pos_);
    std::memcpy(buf, front.data() + pos_, take);
    pos_ += take;
    return take;
  }

  // What a source read gave; none is the end of the source.
  void Add(std::string bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    if (bytes.empty()) {
      ended_ = true;
    } else {
      chunks_.push_back(std::move(bytes));
    }
  }
  // True when another source read may be queued.
  bool Wants() {
    std::lock_guard<std::mutex> lock(mu_);
    return !ended_ && chunks_.size() < kQueuedInputs;
  }

 private:
  std::mutex mu_;
  std::deque<std::string> chunks_;
  size_t pos_ = 0;
  bool ended_ = false;
};

// What one decoding run on the blocking pool works on and leaves. Between runs only the reading
// task touches it; a run's end is published by its event.
struct decoding {
  pure::ByteReaderPtr decoder;
  std::shared_ptr<feed> in;
  std::string out;  // kAhead bytes of room
  size_t made = 0;
  bool need_input = false;
  bool ended = false;
  Error err;
};

// Decodes until the room is full, the input runs out, the stream ends or decoding fails.
void Decode(decoding& d) {
  d.made = 0;
  d.need_input = false;
  while (d.made < d.out.size()) {
    Result<size_t> got = d.decoder->Read(d.out.data() + d.made, d.out.size() - d.made);
    if (!got.ok()) {
      if (vt::core::Is(got.error(), pure::ErrNeedInput())) {
        d.need_input = true;
      } else {
        d.err = got.error();
      }
      return;
    }
    if (*got == 0) {
      d.ended = true;
      return;
    }
    d.made += *got;
  }
}

// The decoder runs on the blocking pool, one run at a time, a run ahead of the reader: while the
// reader hands out what the last run made, the next run decodes and the reader queues the
// source's next bytes for it.
class decompressStream final : public component::scanner::ReadCloser {
 public:
  decompressStream(ReadCloserPtr source, std::shared_ptr<decoding> d)
      : source_(std::move(source)), d_(std::move(d)) {
    ready_.resize(kAhead);
  }

  Task<Result<size_t>> Read(char* out, size_t n) override {
    if (n == 0) co_return size_t{0};
    for (;;) {
      if (pos_ < len_) {
        const size_t take = std::min(n, len_ - pos_);
        std::memcpy(out, ready_.data() + pos_, take);
        pos_ += take;
        if (!running_ && !need_input_ && !ended_ && !failed_) Start();
        co_return take;
      }
      if (running_) {
        // The source's failures (a read that gave up among them) leave the run and what was
        // queued as they are.
        if (d_->in->Wants()) {
          Error fed = co_await Feed();
          if (fed) co_return fed;
          continue;
        }
        co_await Finish();
        continue;
      }
      if (failed_) co_return failed_;
      if (ended_) co_return size_t{0};
      if (need_input_) {
        Error fed = co_await Feed();
        if (fed) co_return fed;
        need_input_ = false;
      }
      Start();
    }
  }

  Task<Error> Close() override {
    if (running_) co_await Finish();
    Error err = d_->decoder->Close();
    Error closed = co_await source_->Close();
    co_return closed ? closed : err;
  }

 private:
  // One source read queued for the decoder.
  Task<Error> Feed() {
    std::string chunk(kInput, '\0');
    Result<size_t> got = co_await source_->Read(chunk.data(), chunk.size());
    if (!got.ok()) co_return got.error();
    chunk.resize(*got);
    d_->in->Add(std::move(chunk));
    co_return Error();
  }

  void Start() {
    vt::core::Event done;
    running_ = done;
    std::shared_ptr<decoding> d = d_;
    boost::asio::post(vt::core::Executor::Default().blocking_pool(), [d, done] {
      Decode(*d);
      done.Set();
    });
  }

  // Waits for the run and takes what it made.
  Task<void> Finish() {
    vt::core::Event done = *running_;
    (void)co_await vt::core::WaitEvent(done);
    running_.reset();
    std::swap(ready_, d_->out);
    pos_ = 0;
    len_ = d_->made;
    need_input_ = d_->need_input;
    ended_ = d_->ended;
    if (d_->err) failed_ = d_->err;
  }

  ReadCloserPtr source_;
  std::shared_ptr<decoding> d_;
  std::optional<vt::core::Event> running_;
  std::string ready_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool need_input_ = true;
  bool ended_ = false;
  Error failed_;
};

}  // namespace

Result<ReadCloserPtr> DecompressStream(const pure::DecompressReader& decoder,
                                       ReadCloserPtr&& source) {
  auto d = std::make_shared<decoding>();
  d->in = std::make_shared<feed>();
  VT_ASSIGN_OR_RETURN(d->decoder, decoder(d->in));
  d->out.resize(kAhead);
  return ReadCloserPtr(std::make_unique<decompressStream>(std::move(source), std::move(d)));
}

}  // namespace morva::impl::scanner
