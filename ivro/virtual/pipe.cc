#include "ivro/virtual/pipe.h"

#include <cstring>
#include <vector>

namespace vt::ivro::virtual_ {

const core::Error& ErrClosedPipe() {
  static const core::Error* err = new core::Error("io: read/write on closed pipe");
  return *err;
}

namespace {

// The state both ends share. A writer parks its bytes and waits for `consumed_`; a reader
// waits for `changed_`. Each event fires once, so a fired one is replaced under the lock and
// set after the lock is released.
class PipeState : public std::enable_shared_from_this<PipeState> {
 public:
  core::Task<core::Error> Write(core::Context ctx, std::string_view data) {
    std::unique_lock lock(mu_);
    // One write at a time: a later writer waits for the bytes of the earlier one to be taken.
    while (!writer_closed_ && !reader_closed_ && wlen_ > 0) {
      core::Event ev = consumed_;
      lock.unlock();
      core::Error err = co_await core::WaitEvent(ev, ctx);
      lock.lock();
      if (err) co_return err;
    }
    if (writer_closed_) co_return ErrClosedPipe();
    if (reader_closed_) co_return ReaderGoneLocked();
    if (data.empty()) co_return core::Error();
    const uint64_t mine = ++write_seq_;
    wbuf_ = data.data();
    wlen_ = data.size();
    core::Event wake = Replace(changed_);
    lock.unlock();
    wake.Set();
    lock.lock();
    while (write_seq_ == mine && wlen_ > 0 && !reader_closed_) {
      core::Event ev = consumed_;
      lock.unlock();
      core::Error err = co_await core::WaitEvent(ev, ctx);
      lock.lock();
      if (err && write_seq_ == mine && wlen_ > 0) {
        // The bytes leave with the writer: nothing may read them once it has returned.
        core::Event next = DropLocked();
        lock.unlock();
        next.Set();
        co_return err;
      }
    }
    if (write_seq_ == mine && wlen_ > 0) {
      core::Error gone = ReaderGoneLocked();
      core::Event next = DropLocked();
      lock.unlock();
      next.Set();
      co_return gone;
    }
    co_return core::Error();
  }

  core::Task<core::Result<size_t>> Read(core::Context ctx, char* p, size_t len) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (reader_closed_) co_return ErrClosedPipe();
      if (wlen_ > 0) {
        size_t n = std::min(len, wlen_);
        std::memcpy(p, wbuf_, n);
        wbuf_ += n;
        wlen_ -= n;
        if (wlen_ == 0) {
          core::Event wake = Replace(consumed_);
          lock.unlock();
          wake.Set();
        }
        co_return n;
      }
      if (writer_closed_) {
        if (writer_err_) co_return writer_err_;
        co_return core::ErrEOF();
      }
      if (len == 0) co_return static_cast<size_t>(0);
      core::Event ev = changed_;
      lock.unlock();
      core::Error err = co_await core::WaitEvent(ev, ctx);
      lock.lock();
      if (err) co_return err;
    }
  }

  void CloseWriter(core::Error err) {
    core::Event wake;
    {
      std::lock_guard lock(mu_);
      if (writer_closed_) return;
      writer_closed_ = true;
      writer_err_ = std::move(err);
      wake = Replace(changed_);
    }
    wake.Set();
  }

  void CloseReader(core::Error err) {
    core::Event wake;
    {
      std::lock_guard lock(mu_);
      if (reader_closed_) return;
      reader_closed_ = true;
      reader_err_ = std::move(err);
      wake = Replace(consumed_);
    }
    wake.Set();
  }

 private:
  core::Error ReaderGoneLocked() const { return reader_err_ ? reader_err_ : ErrClosedPipe(); }
  // Forgets the parked bytes and lets a waiting writer on.
  // Returns the event to set once the lock is released.
  core::Event DropLocked() {
    wbuf_ = nullptr;
    wlen_ = 0;
    return Replace(consumed_);
  }
  // Swaps in a fresh event and returns the old one, to be set once the lock is released.
  static core::Event Replace(core::Event& ev) { return std::exchange(ev, core::Event()); }

  std::mutex mu_;
  const char* wbuf_ = nullptr;
  size_t wlen_ = 0;
  uint64_t write_seq_ = 0;
  bool writer_closed_ = false;
  core::Error writer_err_;
  bool reader_closed_ = false;
  core::Error reader_err_;
  core::Event changed_;
  core::Event consumed_;
};

class PipeReaderEnd final : public ReadCloser {
 public:
  explicit PipeReaderEnd(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  ~PipeReaderEnd() override { Close(); }
  core::Task<core::Result<size_t>> Read(core::Context ctx, char* p, size_t len) override {
    co_return co_await s_->Read(std::move(ctx), p, len);
  }
  void Close() override { s_->CloseReader(core::Error()); }

 private:
  std::shared_ptr<PipeState> s_;
};

class PipeWriterEnd final : public PipeWriter {
 public:
  explicit PipeWriterEnd(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  // A writer dropped without closing ends the reader's input with an error, never silently.
  ~PipeWriterEnd() override {
    s_->CloseWriter(core::Error("pipe writer dropped without close", core::Kind::kInternal));
  }
  core::Task<core::Error> Write(core::Context ctx, std::string_view data) override {
    co_return co_await s_->Write(std::move(ctx), data);
  }
  void CloseWithError(core::Error err) override { s_->CloseWriter(std::move(err)); }

 private:
  std::shared_ptr<PipeState> s_;
};

class BytesReader final : public ReadCloser {
 public:
  explicit BytesReader(std::string b) : b_(std::move(b)) {}
  core::Task<core::Result<size_t>> Read(core::Context, char* p, size_t len) override {
    if (pos_ >= b_.size()) co_return core::ErrEOF();
    size_t n = std::min(len, b_.size() - pos_);
    std::memcpy(p, b_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  void Close() override {}

 private:
  std::string b_;
  size_t pos_ = 0;
};

// Yields one byte read ahead, then the rest of the stream.
class PeekedReader final : public ReadCloser {
 public:
  PeekedReader(char first, std::shared_ptr<ReadCloser> rest)
      : first_(first), rest_(std::move(rest)) {}
  ~PeekedReader() override { Close(); }
  core::Task<core::Result<size_t>> Read(core::Context ctx, char* p, size_t len) override {
    if (len == 0) co_return static_cast<size_t>(0);
    if (!first_taken_) {
      first_taken_ = true;
      p[0] = first_;
      co_return static_cast<size_t>(1);
    }
    co_return co_await rest_->Read(std::move(ctx), p, len);
  }
  void Close() override {
    if (!closed_) {
      closed_ = true;
      rest_->Close();
    }
  }

 private:
  char first_;
  bool first_taken_ = false;
  bool closed_ = false;
  std::shared_ptr<ReadCloser> rest_;
};

}  // namespace

core::Task<core::Result<std::shared_ptr<ReadCloser>>> PeekSingleByte(
    core::Context ctx, std::shared_ptr<ReadCloser> r) {
  char first = 0;
  core::Result<size_t> n = co_await r->Read(ctx, &first, 1);
  if (!n.ok()) {
    r->Close();
    if (!core::Is(n.error(), core::ErrEOF())) co_return n.error();
    co_return NewBytesReader("");
  }
  co_return std::shared_ptr<ReadCloser>(std::make_shared<PeekedReader>(first, std::move(r)));
}

Pipe NewPipe() {
  auto s = std::make_shared<PipeState>();
  return Pipe{std::make_shared<PipeReaderEnd>(s), std::make_shared<PipeWriterEnd>(s)};
}

std::shared_ptr<ReadCloser> NewBytesReader(std::string bytes) {
  return std::make_shared<BytesReader>(std::move(bytes));
}

core::Task<core::Result<std::string>> ReadAll(core::Context ctx, std::shared_ptr<ReadCloser> r) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    core::Result<size_t> n = co_await r->Read(ctx, buf, sizeof buf);
    if (!n.ok()) {
      if (core::Is(n.error(), core::ErrEOF())) co_return out;
      co_return n.error();
    }
    out.append(buf, *n);
  }
}

}  // namespace vt::ivro::virtual_
