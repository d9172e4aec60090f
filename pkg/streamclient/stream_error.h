#pragma once

// StreamError carries one control-plane error record through an error chain, for example the
// per-file error of a batched commit answer; users take the record back out with
// core::As<StreamError>(err).

#include <string>

#include "pkg/core/error.h"
#include "pkg/stream/pb/stream.pb.h"

namespace vt::streamclient {

struct StreamError : core::ErrorPayload {
  explicit StreamError(streampb::Error err) : Err(std::move(err)) {}
  // Matches another StreamError target with the same code.
  bool MatchesTarget(const core::Error& target) const override;

  streampb::Error Err;
};

// `streamclient.StreamError(SHARD_CLOSED_ERROR): "message"` with the message quoted.
std::string StreamErrorText(const streampb::Error& err);
core::Error NewStreamError(streampb::Error err);

}  // namespace vt::streamclient
