/*
 * Cuts a byte stream into single JSON texts and decodes them one at a time. Next skips white
 * space, scans for the end of the text, calls More whenever the buffer runs out, then decodes the
 * span it found. More answers false for a timeout, an end and a failure alike, so Next has to look
 * at timed_out_ and err_ before it takes false for the end of the stream.
 */
#include "morva/internal/impl/scanner/json_stream.h"

#include <cstring>
#include <utility>

#include "morva/internal/codec/read_limit.h"
#include "morva/internal/component/component.h"
#include "morva/internal/value/json.h"

namespace morva::impl::scanner {

namespace {

using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

constexpr size_t kReadSize = 4096;

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool Delimiter(char c) {
  return Space(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' ||
         c == '"';
}

}  // namespace

const Error& ErrUnexpectedEOF() {
  static const Error e("unexpected EOF");
  return e;
}

Task<bool> JSONStreamReader::More() {
  if (at_end_) co_return false;
  // Consumed bytes are dropped here, so an offset into buf_ that a caller holds may be stale
  // afterwards unless it is kept relative to pos_.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t at = buf_.size();
  buf_.resize(at + kReadSize);
  Result<size_t> got = co_await source_->Read(buf_.data() + at, kReadSize);
  if (!got.ok() && vt::core::Is(got.error(), component::ErrTimeout())) {
    buf_.resize(at);
    timed_out_ = true;
    co_return false;
  }
  if (!got.ok() || *got == 0) {
    buf_.resize(at);
    at_end_ = true;
    if (!got.ok()) err_ = got.error();
    co_return false;
  }
  buf_.resize(at + *got);
  co_return true;
}

Task<Result<bool>> JSONStreamReader::Next(value::Value* doc) {
  // White space before the document.
  for (;;) {
    while (pos_ < buf_.size() && Space(buf_[pos_])) ++pos_;
    if (pos_ < buf_.size()) break;
    if (!co_await More()) {
      if (std::exchange(timed_out_, false)) co_return component::ErrTimeout();
      if (err_) co_return err_;
      co_return false;
    }
  }
  const int64_t cap = codec::MaxStreamBytes();
  // Find where the document ends: the matching bracket of an object or array, the closing quote
  // of a string, or the first delimiter after a scalar.
  size_t i = pos_;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  const char first = buf_[pos_];
  const bool scalar = first != '{' && first != '[' && first != '"';
  size_t end = 0;
  for (;;) {
    bool found = false;
    for (; i < buf_.size(); ++i) {
      char c = buf_[i];
      if (scalar) {
        // A scalar takes at least one byte, so a stray `,` becomes a text of its own and pos_
        // still moves on.
        if (i > pos_ && Delimiter(c)) {
          end = i;
          found = true;
          break;
        }
        continue;
      }
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) {
            end = i + 1;
            found = true;
            break;
          }
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // Only the depth counts, not the kind of bracket: `[}` ends here too and is left to the
        // decoder.
        if (--depth == 0) {
          end = i + 1;
          found = true;
          break;
        }
      }
    }
    if (found) break;
    if (static_cast<int64_t>(buf_.size() - pos_) > cap) co_return codec::ErrStreamTooLarge(cap);
    // More may drop the consumed prefix, so the scan position is kept relative to pos_: with pos_
    // 10 and i 50, the scan resumes at 40 once pos_ is 0.
    size_t offset = i - pos_;
    if (!co_await More()) {
      // The document is scanned again from its start by the next call.
      if (std::exchange(timed_out_, false)) co_return component::ErrTimeout();
      if (err_) co_return err_;
      // A scalar has no closing mark: `42` at the very end of the source is complete, while `[42`
      // is cut off.
      if (scalar && buf_.size() > pos_) {
        end = buf_.size();
        break;
      }
      co_return ErrUnexpectedEOF();
    }
    i = pos_ + offset;
  }
  std::string_view text(buf_.data() + pos_, end - pos_);
  value::DecodeOptions opts;
  opts.use_number = false;  // numbers are float64s
  Result<value::Value> v = value::DecodeJSON(text, opts);
  // Moved before the error check, so the call after a malformed text starts behind it.
  pos_ = end;
  if (!v.ok()) co_return v.error();
  *doc = std::move(*v);
  co_return true;
}

}  // namespace morva::impl::scanner
