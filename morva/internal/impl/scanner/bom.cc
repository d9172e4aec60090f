/*
 * Filters a byte source so that one leading byte-order mark is dropped. The first non-empty Read
 * fills a small look-ahead buffer and strips the mark from it. Reads then drain that buffer,
 * report an end or error met while filling it, and from there go straight to the source.
 */
#include "morva/internal/impl/scanner/bom.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "morva/internal/component/component.h"

namespace morva::impl::scanner {

namespace {

using component::scanner::ReadCloserPtr;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

class bufPriorityReader final : public component::scanner::ReadCloser {
 public:
  explicit bufPriorityReader(ReadCloserPtr rd) : rd_(std::move(rd)) {}

  Task<Result<size_t>> Read(char* out, size_t n) override {
    // Answered before priming, so an empty request neither reads the source nor uses up a held end
    // or error.
    if (n == 0) co_return size_t{0};
    if (!primed_) {
      // A read that gives up while reading ahead keeps what came, and the next read goes on.
      Error err = co_await Prime();
      if (err) co_return err;
      primed_ = true;
    }
    if (pos_ < buf_.size()) {
      size_t k = std::min(n, buf_.size() - pos_);
      std::memcpy(out, buf_.data() + pos_, k);
      pos_ += k;
      co_return k;
    }
    if (held_end_) {
      held_end_ = false;
      co_return size_t{0};
    }
    if (err_) co_return std::exchange(err_, Error());
    co_return co_await rd_->Read(out, n);
  }

  Task<Error> Close() override { co_return co_await rd_->Close(); }

 private:
  Task<Error> Prime() {
    char ahead[4];
    // Picks up after a timeout: with 3 bytes kept, only 1 more is requested, and it lands in
    // ahead[3].
    size_t got = buf_.size();
    buf_.copy(ahead, got);
    while (got < sizeof(ahead)) {
      Result<size_t> r = co_await rd_->Read(ahead + got, sizeof(ahead) - got);
      if (!r.ok() && vt::core::Is(r.error(), component::ErrTimeout())) {
        buf_.assign(ahead, got);
        co_return r.error();
      }
      if (!r.ok()) {
        err_ = r.error();
        break;
      }
      if (*r == 0) {
        held_end_ = true;
        break;
      }
      got += *r;
    }
    // The explicit lengths keep the NUL bytes. Without them the first mark would be an empty view,
    // which matches any input and ends the search with nothing removed.
    static constexpr std::string_view kMarks[] = {
        std::string_view("\x00\x00\xFE\xFF", 4), std::string_view("\xFF\xFE\x00\x00", 4),
        std::string_view("\xEF\xBB\xBF", 3), std::string_view("\xFE\xFF", 2),
        std::string_view("\xFF\xFE", 2)};
    std::string_view read(ahead, got);
    for (std::string_view mark : kMarks) {
      if (mark.size() <= read.size() && read.substr(0, mark.size()) == mark) {
        read.remove_prefix(mark.size());
        break;
      }
    }
    // Since read views the local array, overwriting buf_ is fine here. EF BB BF 41 leaves just 41,
    // served from pos_ 0.
    buf_.assign(read);
    co_return Error();
  }

  ReadCloserPtr rd_;
  bool primed_ = false;
  std::string buf_;  // while priming, the bytes read ahead so far
  size_t pos_ = 0;
  bool held_end_ = false;  // the end met while reading ahead, handed out once
  Error err_;
};

}  // namespace

ReadCloserPtr SkipBOM(ReadCloserPtr source) {
  return std::make_unique<bufPriorityReader>(std::move(source));
}

}  // namespace morva::impl::scanner
