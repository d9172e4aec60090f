/*
 * Wraps a protobuf error record as a core::Error whose payload keeps the record, so that errors
 * can be matched by code.
 */
#include "pkg/streamclient/stream_error.h"

#include "pkg/core/sprintf.h"

namespace vt::streamclient {

bool StreamError::MatchesTarget(const core::Error& target) const {
  const auto* other = dynamic_cast<const StreamError*>(target.payload());
  return other != nullptr && other->Err.code() == Err.code();
}

std::string StreamErrorText(const streampb::Error& err) {
  std::string code = streampb::Error_Code_Name(err.code());
  // A code the generated enum does not know has an empty name; its number stands in.
  if (code.empty()) code = std::to_string(err.code());
  return "streamclient.StreamError(" + code + "): " + core::Quote(err.message());
}

core::Error NewStreamError(streampb::Error err) {
  // Must come first: the next line moves err away.
  std::string text = StreamErrorText(err);
  return core::Error::WithPayload(std::move(text), std::make_shared<StreamError>(std::move(err)));
}

}  // namespace vt::streamclient
