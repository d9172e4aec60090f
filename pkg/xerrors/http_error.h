#pragma once

#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace vt::xerrors {

// An error answered over HTTP: a status of 400 or more, an error code and a message. Carried as
// the payload of a core::Error; find it with As<HTTPError>(err).
class HTTPError : public core::ErrorPayload {
 public:
  HTTPError(int status, std::string code, std::string message)
      : status_(status), code_(std::move(code)), message_(std::move(message)) {}

  // "404::Not Found::message"
  std::string Error() const;
  const std::string& VellumtideErrorCode() const { return code_; }
  const std::string& VellumtideErrorMessage() const { return message_; }
  int VellumtideHTTPStatusCode() const { return status_; }
  // {"code": "<code>", "message": "<message>"}, both escaped as JSON strings.
  std::string VellumtideJSON() const;

  // Any HTTP error matches any other, whatever its status, code or message.
  bool MatchesTarget(const core::Error& target) const override;

 private:
  int status_;
  std::string code_;
  std::string message_;
};

// An empty code becomes the status's reason phrase. A status below 400 stops the process.
core::Error NewHTTPError(int status, std::string code, std::string message);

// The standard reason phrase of an HTTP status ("Not Found"), or "" when it has none.
std::string_view HTTPStatusText(int status);

}  // namespace vt::xerrors
