/*
 * Wraps protobuf stream errors as core errors, finds them again, and derives retry waits and job
 * failure messages from them. Both constructors store a ProtoStreamError inside a VyreError, which
 * is the nesting FindStreamError unwraps.
 */
#include "pkg/stream/pb/stream_error.h"

#include <algorithm>
#include <chrono>

#include "pkg/core/clock.h"
#include "pkg/core/sprintf.h"
#include "pkg/stream/pb/wire.h"

namespace vt::stream::pb {

using core::Error;
using streampb::Error_Code;

std::string ProtoStreamError::CodeName() const { return EnumText(err_.code()); }

Error NewStreamError(streampb::Error err) {
  return xerrors::NewVyreError(std::make_shared<const ProtoStreamError>(std::move(err)));
}

Error NewItemStreamError(streampb::Error err) {
  // Must be built before err is moved into the payload below.
  std::string text = StreamErrorText(err);
  return Error::WithPayload(std::move(text),
                            std::make_shared<xerrors::VyreError>(
                                std::make_shared<const ProtoStreamError>(std::move(err))));
}

std::string StreamErrorText(const streampb::Error& err) {
  return "streamclient.StreamError(" + EnumText(err.code()) + "): " + core::Quote(err.message());
}

// Returns a pointer into the error's payload, not a copy, so it must not outlive that payload.
// Null means no VyreError was found or it holds another kind of error.
const streampb::Error* FindStreamError(const Error& err) {
  const auto* v = core::As<xerrors::VyreError>(err);
  if (!v) return nullptr;
  const auto* p = dynamic_cast<const ProtoStreamError*>(v->Err.get());
  return p ? &p->Proto() : nullptr;
}

StaleTimestampWaitTime StaleTimestampWait(const streampb::Error& err) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // The code alone is not enough: without the staleness detail there is nothing to compute from,
  // so a fixed 500 ms applies.
  if (err.code() != streampb::Error::STALE_TIMESTAMP || !err.has_stale_request()) {
    return {milliseconds(500), true};
  }
  // Staleness is unsigned; clamp so that an absurd value cannot overflow the duration.
  uint64_t stale = std::min<uint64_t>(err.stale_request().staleness_nanos(),
                                      static_cast<uint64_t>(core::kLongestWait.count()));
  core::Duration wait = nanoseconds(static_cast<int64_t>(stale)) + milliseconds(5);
  // 300 ms of staleness waits 305 ms; 40 ms gives 45 and is raised to 100.
  return {std::max<core::Duration>(wait, milliseconds(100)), false};
}

streampb::Error JobFailureError(const Error& job_err) {
  streampb::Error e;
  e.set_code(streampb::Error::INTERNAL_ERROR);
  // The message must be valid UTF-8 or the whole acknowledgement would fail to encode.
  e.set_message(SanitizeUTF8("error running job: " + job_err.message()));
  return e;
}

}  // namespace vt::stream::pb
