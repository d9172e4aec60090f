#include "morva/internal/impl/scanner/token_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "morva/internal/component/component.h"

namespace morva::impl::scanner {

using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

const Error& ErrTokenTooLong() {
  static const Error e("token too long");
  return e;
}

TokenReader::TokenReader(component::scanner::ReadCloser* source, SplitFn split, int64_t max_token)
    : source_(source), split_(std::move(split)), max_(max_token) {}

Task<Result<bool>> TokenReader::Next(std::string* token) {
  std::string_view view;
  Result<bool> got = co_await NextView(&view);
  if (got.ok() && *got) token->assign(view);
  co_return got;
}

namespace {

// How many given-up buffers a reader keeps for reuse, and how many bytes of them: enough for the
// messages a stream has in flight to be cut from buffers written again, rather than each refill
// costing an allocation here and a free on the thread that drops the last message of it.
constexpr size_t kMaxRetired = 128;
constexpr size_t kMaxRetiredBytes = 1 << 20;

}  // namespace

value::Bytes TokenReader::FreshBuffer(size_t cap) {
  for (auto it = retired_.begin(); it != retired_.end(); ++it) {
    if (it->size() == cap && it->SoleOwner()) {
      value::Bytes reused = std::move(*it);
      retired_.erase(it);
      return reused;
    }
  }
  return value::Bytes::Adopt(std::string(cap, '\0'));
}

void TokenReader::Retire(value::Bytes buf) {
  // A buffer no token holds any more is simply let go; one of another size than those kept
  // replaces them, as the sizes asked for have moved on.
  if (buf.size() <= value::Bytes::kInlineCapacity || buf.SoleOwner() ||
      buf.size() > kMaxRetiredBytes) {
    return;
  }
  if (!retired_.empty() && retired_.front().size() != buf.size()) retired_.clear();
  while (!retired_.empty() &&
         (retired_.size() >= kMaxRetired || (retired_.size() + 1) * buf.size() > kMaxRetiredBytes)) {
    retired_.pop_front();
  }
  retired_.push_back(std::move(buf));
}

void TokenReader::Move(size_t cap) {
  value::Bytes fresh = FreshBuffer(cap);
  // Nothing else holds the fresh buffer, so it may be written.
  if (end_ > start_) {
    std::memcpy(const_cast<char*>(fresh.data()), buf_.data() + start_, end_ - start_);
  }
  end_ -= start_;
  start_ = 0;
  Retire(std::move(buf_));
  buf_ = std::move(fresh);
}

size_t TokenReader::RefillSize(size_t cap) const {
  size_t want = std::bit_floor(std::max<size_t>(last_token_, 1) * 8);
  if (max_ > 0) want = std::min(want, static_cast<size_t>(max_));
  return std::max(cap, want);
}

TokenReader::Cut TokenReader::CutBuffered(std::string_view* token) {
  while (end_ > start_ || at_end_) {
    std::string_view data(buf_.data() + start_, end_ - start_);
    Split s = split_(data, at_end_);
    if (s.advance > data.size()) s.advance = data.size();
    if (s.token) {
      *token = *s.token;
      last_token_ = s.advance;
      start_ += s.advance;
      return Cut::kToken;
    }
    if (s.advance == 0) return at_end_ ? Cut::kEnd : Cut::kMore;
    start_ += s.advance;
  }
  return Cut::kMore;
}

Task<Result<bool>> TokenReader::NextView(std::string_view* token) {
  for (;;) {
    if (stopped_) co_return stopped_;
    switch (CutBuffered(token)) {
      case Cut::kToken:
        co_return true;
      case Cut::kEnd:
        if (err_) co_return err_;
        co_return false;
      case Cut::kMore:
        break;
    }
    // More data is needed: make room, moving what is left to the front when the buffer is full
    // or more than half of it has been consumed, and growing a full buffer. A buffer whose
    // tokens are still held elsewhere is left to them once it is full (the room after its data
    // is read into first), and another takes its place.
    const size_t cap = buf_.size();
    if (start_ > 0 && (end_ == cap || start_ > cap / 2)) {
      if (buf_.SoleOwner()) {
        std::memmove(data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      } else if (end_ == cap) {
        Move(RefillSize(cap));
      }
    }
    if (end_ == cap) {
      if (max_ <= 0 || static_cast<int64_t>(cap) >= max_) {
        stopped_ = ErrTokenTooLong();
        co_return stopped_;
      }
      size_t grown = cap == 0 ? 4096 : cap * 2;
      grown = std::min<size_t>(grown, static_cast<size_t>(max_));
      Move(grown);
    }
    Result<size_t> got = co_await source_->Read(data() + end_, buf_.size() - end_);
    // A wait the source gave up on is not the end of the stream: the next call reads on.
    if (!got.ok() && vt::core::Is(got.error(), component::ErrTimeout())) co_return got.error();
    if (!got.ok()) {
      at_end_ = true;
      err_ = got.error();
    } else if (*got == 0) {
      at_end_ = true;
    } else {
      end_ += *got;
    }
  }
}

value::Bytes TokenReader::TokenBytes(std::string_view view) const {
  const char* base = buf_.data();
  const bool inside = view.data() >= base && view.data() + view.size() <= base + buf_.size();
  if (inside && view.size() > value::Bytes::kInlineCapacity && view.size() * 8 >= buf_.size()) {
    return buf_.Slice(static_cast<size_t>(view.data() - base), view.size());
  }
  return value::Bytes::Copy(view);
}

Task<Result<bool>> TokenReader::NextBytes(value::Bytes* token) {
  std::string_view view;
  Result<bool> got = co_await NextView(&view);
  if (!got.ok() || !*got) co_return got;
  *token = TokenBytes(view);
  co_return true;
}

bool TokenReader::TryNextBytes(value::Bytes* token) {
  std::string_view view;
  if (stopped_ || CutBuffered(&view) != Cut::kToken) return false;
  *token = TokenBytes(view);
  return true;
}

SplitFn LinesSplit(std::string delimiter) {
  if (delimiter.empty()) {
    return [](std::string_view data, bool at_end) -> Split {
      size_t nl = data.find('\n');
      if (nl != std::string_view::npos) {
        std::string_view line = data.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return Split{nl + 1, line};
      }
      if (at_end && !data.empty()) {
        std::string_view line = data;
        if (line.back() == '\r') line.remove_suffix(1);
        return Split{data.size(), line};
      }
      return Split{};
    };
  }
  return [delimiter = std::move(delimiter)](std::string_view data, bool at_end) -> Split {
    size_t at = data.find(delimiter);
    if (at != std::string_view::npos) return Split{at + delimiter.size(), data.substr(0, at)};
    if (at_end && !data.empty()) return Split{data.size(), data};
    return Split{};
  };
}

}  // namespace morva::impl::scanner
