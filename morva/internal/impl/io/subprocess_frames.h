#pragma once

// Framings of the messages exchanged with a long-running child: lines, a 4-byte big-endian
// length prefix, and netstrings.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "morva/internal/impl/io/process_runner.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::impl::io {

enum class FrameCodec { kLines, kLengthPrefixedUint32BE, kNetstring };

// "lines", "length_prefixed_uint32_be" or "netstring".
std::optional<FrameCodec> FrameCodecFromName(std::string_view name);

// One frame found at the front of buffered data: the frame and the bytes it took; neither when
// more data is needed; or the framing error. at_end says the stream has ended.
struct FrameStep {
  std::optional<std::string> frame;
  size_t advance = 0;
  vt::core::Error err;
};
FrameStep SplitFrame(FrameCodec c, std::string_view data, bool at_end);

// The payload framed for sending; lines are written by the caller piece by piece.
std::string EncodeFrame(FrameCodec c, std::string_view payload);

// Frames read from one of a child's streams, each with its framing at most max_buf bytes.
class FrameReader {
 public:
  FrameReader(ChildPtr child, bool stderr_stream, FrameCodec codec, size_t max_buf);
  // The next frame; none at the end of the stream; a framing, size or read error.
  vt::core::Task<vt::core::Result<std::optional<std::string>>> Next();

 private:
  ChildPtr child_;
  bool stderr_;
  FrameCodec codec_;
  size_t max_;
  static constexpr size_t kReadChunk = 64 * 1024;
  std::string buf_;
  size_t at_ = 0;      // start of the unread data in buf_
  std::string chunk_;  // what one read fills, then appended to buf_
  bool ended_ = false;
};

}  // namespace morva::impl::io
