/*
 * Turns a control-plane error record into an error with readable text and a typed payload, and
 * finds such a record again along an error chain.
 */
#include "pkg/stream/batcher/stream_error.h"

#include "pkg/core/sprintf.h"
#include "pkg/stream/pb/stream_error.h"

namespace vt::stream::batcher {

std::string StreamErrorText(const std::optional<streampb::Error>& err) {
  if (!err) return "";
  std::string code = streampb::Error_Code_Name(err->code());
  // A code the enum does not name, say 99, is printed as its number.
  if (code.empty()) code = core::Sprintf("%d", err->code());
  return core::Sprintf("streamclient.StreamError(%s): %s", code, core::Quote(err->message()));
}

core::Error NewStreamError(std::optional<streampb::Error> err) {
  std::string text = StreamErrorText(err);
  return core::Error::WithPayload(std::move(text), std::make_shared<StreamError>(std::move(err)));
}

FoundStreamError FindStreamError(const core::Error& err) {
  if (const auto* se = core::As<StreamError>(err)) {
    // The pointer reaches into the payload, so it must not outlive the error that holds it.
    return {true, se->Err ? &*se->Err : nullptr};
  }
  if (const streampb::Error* rec = pb::FindStreamError(err)) return {true, rec};
  return {};
}

}  // namespace vt::stream::batcher
