#pragma once

// The control-plane error record of one file of a commit answer, carried through the file's
// error chain so that a closed-shard answer can later be recognised by a type test.

#include <optional>

#include "pkg/core/error.h"
#include "pkg/stream/pb/stream.pb.h"

namespace vt::stream::batcher {

struct StreamError : core::ErrorPayload {
  explicit StreamError(std::optional<streampb::Error> err) : Err(std::move(err)) {}
  // Absent when the error holds no record.
  std::optional<streampb::Error> Err;
};

// `streamclient.StreamError(SHARD_CLOSED_ERROR): "message"`, or "" without a record.
std::string StreamErrorText(const std::optional<streampb::Error>& err);
core::Error NewStreamError(std::optional<streampb::Error> err);

// The stream error along err's chain: ours, or the record behind a control-plane error value of
// the stream client. found is false when the chain holds neither; record is null when a stream
// error holds no record.
struct FoundStreamError {
  bool found = false;
  const streampb::Error* record = nullptr;
};
FoundStreamError FindStreamError(const core::Error& err);

}  // namespace vt::stream::batcher
