/*
 * Attaches an error code and its category to an Error as a payload, then finds them again by
 * walking the error and its causes.
 */
#include "pkg/core/system_error.h"

#include <cerrno>
#include <memory>

namespace vt::core {

Error SystemError(std::string text, int code, std::string_view category, Error cause) {
  return Error::WithPayload(std::move(text),
                            std::make_shared<SystemErrorPayload>(code, std::string(category)),
                            std::move(cause));
}

bool IsConnectionReset(const Error& err) {
  if (!err) return false;
  if (auto* p = dynamic_cast<const SystemErrorPayload*>(err.payload())) {
    // The numbers are errno values, so a code from another category is not compared.
    if ((p->category() == "system" || p->category() == "generic") &&
        (p->code() == ECONNRESET || p->code() == EPIPE)) {
      return true;
    }
  }
  for (const Error& c : err.causes()) {
    if (IsConnectionReset(c)) return true;
  }
  return false;
}

}  // namespace vt::core
