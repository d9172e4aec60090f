/*
 * Cuts the byte stream of a child into frames and wraps payloads for sending. SplitFrame passes
 * buffered bytes to one splitter per codec, and each answers with a frame and its length, an
 * error, or neither when it needs more bytes. FrameReader::Next calls it in a loop, reading from
 * the child only when the buffer holds no whole frame. The splitters keep no state, so the
 * reader's buffer, offset and end flag carry everything between calls.
 */
#include "morva/internal/impl/io/subprocess_frames.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "pkg/core/sprintf.h"

namespace morva::impl::io {

namespace {

using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

constexpr uint64_t kMaxPrefixedLength = 0xFFFFFFFBu;  // the largest 32-bit value less 4

// "ab\r\ncd" gives "ab" with advance 4; the remaining "cd" becomes a frame only once at_end is
// set. A bare "\n" gives an empty frame, which differs from no frame.
FrameStep Lines(std::string_view data, bool at_end) {
  FrameStep s;
  size_t nl = data.find('\n');
  size_t end = nl;
  if (nl == std::string_view::npos) {
    if (!at_end || data.empty()) return s;
    end = data.size();
    s.advance = data.size();
  } else {
    s.advance = nl + 1;
  }
  if (end > 0 && data[end - 1] == '\r') --end;
  s.frame = std::string(data.substr(0, end));
  return s;
}

FrameStep LengthPrefixed(std::string_view data) {
  FrameStep s;
  if (data.size() < 4) return s;
  uint64_t n = 0;
  // The cast to unsigned char keeps bytes above 0x7F from being sign-extended into the sum. The
  // bytes 00 00 01 02 give 258.
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(data[i]);
  if (n > kMaxPrefixedLength) {
    s.err = vt::core::Errorf(
        "the number of bytes to read (%v) exceeds the representable integer range", n);
    return s;
  }
  if (data.size() - 4 < n) return s;
  s.frame = std::string(data.substr(4, n));
  s.advance = 4 + n;
  return s;
}

// For "5:hello," the colon is at 1 and n is 5, so the frame is "hello" and advance is 1 + 5 + 2 =
// 8.
FrameStep Netstring(std::string_view data) {
  FrameStep s;
  size_t colon = data.find(':');
  if (colon == std::string_view::npos) return s;
  if (colon == 0) {
    s.err = Error("encountered invalid netstring: netstring starts with colon (':')");
    return s;
  }
  std::string_view digits = data.substr(0, colon);
  uint64_t n = 0;
  // Nineteen digits cannot overflow a uint64_t, so the sum below needs no check at each step; the
  // int64_t limit is tested afterwards.
  bool ok = digits.size() <= 19;
  for (char c : digits) {
    if (!ok || c < '0' || c > '9') {
      ok = false;
      break;
    }
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!ok || n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    s.err = vt::core::Errorf("encountered invalid netstring: unable to decode length '%v'",
                             std::string(digits));
    return s;
  }
  if (data.size() - colon - 1 <= n) return s;  // the comma is not buffered yet
  if (data[colon + 1 + n] != ',') {
    s.err = Error("encountered invalid netstring: trailing comma-character is missing");
    return s;
  }
  s.frame = std::string(data.substr(colon + 1, n));
  s.advance = colon + n + 2;
  return s;
}

}  // namespace

std::optional<FrameCodec> FrameCodecFromName(std::string_view name) {
  if (name == "lines") return FrameCodec::kLines;
  if (name == "length_prefixed_uint32_be") return FrameCodec::kLengthPrefixedUint32BE;
  if (name == "netstring") return FrameCodec::kNetstring;
  return std::nullopt;
}

FrameStep SplitFrame(FrameCodec c, std::string_view data, bool at_end) {
  switch (c) {
    case FrameCodec::kLines:
      return Lines(data, at_end);
    case FrameCodec::kLengthPrefixedUint32BE:
      return LengthPrefixed(data);
    case FrameCodec::kNetstring:
      return Netstring(data);
  }
  return FrameStep{};
}

std::string EncodeFrame(FrameCodec c, std::string_view payload) {
  std::string out;
  switch (c) {
    case FrameCodec::kLines:
      out.assign(payload);
      out.push_back('\n');
      break;
    case FrameCodec::kLengthPrefixedUint32BE: {
      uint32_t n = static_cast<uint32_t>(payload.size());
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
      out.append(payload);
      break;
    }
    case FrameCodec::kNetstring:
      out = std::to_string(payload.size());
      out.push_back(':');
      out.append(payload);
      out.push_back(',');
      break;
  }
  return out;
}

FrameReader::FrameReader(ChildPtr child, bool stderr_stream, FrameCodec codec, size_t max_buf)
    : child_(std::move(child)), stderr_(stderr_stream), codec_(codec), max_(max_buf) {}

// Several frames from one read are served by moving at_ alone, and the buffer is compacted only
// before another read.
Task<Result<std::optional<std::string>>> FrameReader::Next() {
  for (;;) {
    std::string_view data(buf_.data() + at_, buf_.size() - at_);
    FrameStep step = SplitFrame(codec_, data, ended_);
    if (step.err) co_return step.err;
    if (step.frame) {
      at_ += step.advance;
      co_return std::move(step.frame);
    }
    if (ended_) co_return std::optional<std::string>();
    // The unread data moves to the front; the buffer never holds more than max_ bytes.
    buf_.erase(0, at_);
    at_ = 0;
    // Splitting was tried first, so a frame that fills max_ exactly still passes: with a max_ of
    // 8, "5:hello," is accepted. A full buffer without a whole frame can never be completed.
    if (buf_.size() >= max_) {
      co_return vt::core::Errorf("frame too long: it exceeds max_buffer (%v bytes)", max_);
    }
    // Reads land in a scratch chunk made once, so a short reply does not pay for clearing a
    // whole read's room of the buffer.
    size_t room = std::min<size_t>(max_ - buf_.size(), kReadChunk);
    if (chunk_.size() < room) chunk_.resize(std::min<size_t>(max_, kReadChunk));
    Task<Result<size_t>> read =
        stderr_ ? child_->ReadStderr(chunk_.data(), room) : child_->ReadStdout(chunk_.data(), room);
    Result<size_t> got = co_await std::move(read);
    if (!got.ok()) co_return got.error();
    buf_.append(chunk_.data(), *got);
    // The loop runs once more after the end, so that a last line without a line feed is still
    // returned.
    if (*got == 0) ended_ = true;
  }
}

}  // namespace morva::impl::io
