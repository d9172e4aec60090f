#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/core/error.h"

namespace vt::xerrors {

// The error message of the stream service, as the control plane returns it. The wire-message
// layer backs it with its protobuf message; PlainStreamError serves where no message exists.
class StreamError {
 public:
  virtual ~StreamError() = default;
  // The number and the value name ("INTERNAL_ERROR") of the error code.
  virtual int32_t Code() const = 0;
  virtual std::string CodeName() const = 0;
  virtual std::string Message() const = 0;
};

struct PlainStreamError : StreamError {
  PlainStreamError(int32_t code, std::string code_name, std::string message)
      : code(code), code_name(std::move(code_name)), message(std::move(message)) {}
  int32_t Code() const override { return code; }
  std::string CodeName() const override { return code_name; }
  std::string Message() const override { return message; }

  int32_t code;
  std::string code_name;
  std::string message;
};

// Carries a stream-service error through an error chain; find it with As<VyreError>(err).
struct VyreError : core::ErrorPayload {
  explicit VyreError(std::shared_ptr<const StreamError> err) : Err(std::move(err)) {}
  // The stream-service error's message.
  std::string Error() const { return Err ? Err->Message() : ""; }

  std::shared_ptr<const StreamError> Err;
};

// An error whose text is the stream-service error's message.
core::Error NewVyreError(std::shared_ptr<const StreamError> err);

// "cluster is loading": the control plane answered 503.
const core::Error& ErrClusterIsLoading();

}  // namespace vt::xerrors
