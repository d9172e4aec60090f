/*
 * Attaches an error code and its category to an error, and finds connection resets by that
 * payload.
 */
#include "pkg/stream/streamtypes/system_error.h"

#include <cerrno>
#include <memory>

namespace vt::stream::streamtypes {

core::Error SystemError(std::string text, int code, std::string_view category, core::Error cause) {
  return core::Error::WithPayload(std::move(text),
                                  std::make_shared<SystemErrorPayload>(code, std::string(category)),
                                  std::move(cause));
}

// Searches the whole tree of causes depth first, so a reset is found under wrapping errors too.
// Codes of other categories are ignored.
bool IsConnectionReset(const core::Error& err) {
  if (!err) return false;
  if (auto* p = dynamic_cast<const SystemErrorPayload*>(err.payload())) {
    if ((p->category() == "system" || p->category() == "generic") &&
        (p->code() == ECONNRESET || p->code() == EPIPE)) {
      return true;
    }
  }
  for (const core::Error& c : err.causes()) {
    if (IsConnectionReset(c)) return true;
  }
  return false;
}

}  // namespace vt::stream::streamtypes
