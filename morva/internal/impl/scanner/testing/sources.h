#pragma once

// Byte sources and acknowledgement recorders for tests of scanners and codec readers: text
// handed out a few bytes per read, and a named file read from disk (the test-only input that
// feeds tool-made files to the readers).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "morva/internal/component/component.h"
#include "morva/internal/component/scanner/interface.h"
#include "pkg/core/executor.h"

namespace morva::impl::scanner::testing {

// Hands out the text `step` bytes per read, then the end, or `fail` at every read once the text
// is out. Counts its closes. TimeOutAt makes one read at that offset give up as a cancelled wait
// does.
class TextSource final : public component::scanner::ReadCloser {
 public:
  explicit TextSource(std::string text, size_t step = 3, vt::core::Error fail = {},
                      std::shared_ptr<int> closes = std::make_shared<int>(0))
      : text_(std::move(text)), step_(step), fail_(std::move(fail)), closes_(std::move(closes)) {}
  void TimeOutAt(size_t at) { timeout_at_ = at; }
  vt::core::Task<vt::core::Result<size_t>> Read(char* buf, size_t n) override {
    if (timeout_at_ && *timeout_at_ == at_) {
      timeout_at_.reset();
      co_return component::ErrTimeout();
    }
    if (at_ == text_.size() && fail_) co_return fail_;
    size_t k = std::min({n, step_, text_.size() - at_});
    text_.copy(buf, k, at_);
    at_ += k;
    co_return k;
  }
  vt::core::Task<vt::core::Error> Close() override {
    ++*closes_;
    co_return vt::core::Error();
  }

 private:
  std::string text_;
  size_t step_;
  size_t at_ = 0;
  vt::core::Error fail_;
  std::shared_ptr<int> closes_;
  std::optional<size_t> timeout_at_;
};

inline component::scanner::ReadCloserPtr Text(
    std::string text, size_t step = 3, vt::core::Error fail = {},
    std::shared_ptr<int> closes = std::make_shared<int>(0)) {
  return std::make_unique<TextSource>(std::move(text), step, std::move(fail), std::move(closes));
}

// A file opened by name; a missing file fails the first read.
class FileSource final : public component::scanner::ReadCloser {
 public:
  explicit FileSource(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {}
  ~FileSource() override {
    if (fd_ >= 0) ::close(fd_);
  }
  vt::core::Task<vt::core::Result<size_t>> Read(char* buf, size_t n) override {
    if (fd_ < 0) co_return vt::core::Error("file could not be opened");
    ssize_t got = ::read(fd_, buf, n);
    if (got < 0) co_return vt::core::Error("file read failed");
    co_return static_cast<size_t>(got);
  }
  vt::core::Task<vt::core::Error> Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    co_return vt::core::Error();
  }

 private:
  int fd_;
};

// What reached a source acknowledgement, in order ("ok" for success).
struct SourceAcks {
  std::mutex mu;
  std::vector<std::string> calls;
  component::scanner::AckFn Fn() {
    return [this](vt::core::Context, vt::core::Error err) -> vt::core::Task<vt::core::Error> {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back(err ? err.message() : "ok");
      co_return vt::core::Error();
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
};

// Reads to the end or a failure, acknowledging each batch with success; reads that gave up
// (ErrTimeout) are counted in *timeouts and read past. Each batch as its messages' bytes.
inline std::vector<std::vector<std::string>> ReadPastTimeouts(component::scanner::Scanner& s,
                                                              int* timeouts, int limit = 50) {
  std::vector<std::vector<std::string>> got;
  for (int i = 0; i < limit; ++i) {
    vt::core::Result<component::scanner::NextResult> n =
        vt::core::RunSync(s.Next(vt::core::Context::Background()));
    if (!n.ok() && vt::core::Is(n.error(), component::ErrTimeout())) {
      ++*timeouts;
      continue;
    }
    if (!n.ok()) break;
    std::vector<std::string> msgs;
    for (size_t j = 0; j < n->batch.Len(); ++j) {
      msgs.push_back(std::string(n->batch.At(j).AsBytes().view()));
    }
    got.push_back(std::move(msgs));
    (void)vt::core::RunSync(n->ack(vt::core::Context::Background(), vt::core::Error()));
  }
  return got;
}

}  // namespace morva::impl::scanner::testing
