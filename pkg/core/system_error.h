#pragma once

#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace vt::core {

// The system error code of a failed I/O call, carried by its error. Asio's socket errors are
// system error codes on POSIX, so their value and category name fit here as they are.
class SystemErrorPayload final : public ErrorPayload {
 public:
  SystemErrorPayload(int code, std::string category)
      : code_(code), category_(std::move(category)) {}
  int code() const { return code_; }
  const std::string& category() const { return category_; }

 private:
  int code_;
  std::string category_;
};

// An I/O error carrying its code; category is "system" for errno values.
Error SystemError(std::string text, int code, std::string_view category = "system",
                  Error cause = {});

// True when the error, or one it wraps, carries ECONNRESET or EPIPE: the connection to the other
// side was reset or closed under a write.
bool IsConnectionReset(const Error& err);

}  // namespace vt::core
