#pragma once

// The kinds in which the connection layer reports its failures, so that the client can judge
// whether a request that failed below the protocol may be sent again: a failed system call on a
// socket, a failed network operation, use of a closed connection, end of stream (the core's
// ErrEOF) and errors that report themselves as temporary. Each is a payload found along an
// error's chain with vt::core::As.

#include <string>

#include "pkg/core/error.h"

namespace zolvane::zir {

// Implemented by payloads that can say whether retrying the operation may help.
class TemporaryError {
 public:
  virtual ~TemporaryError() = default;
  virtual bool Temporary() const = 0;
};

// A failed system call on a socket: its name ("connect", "read", ...) and the error number.
struct SyscallError final : vt::core::ErrorPayload, TemporaryError {
  std::string Syscall;
  int Errno = 0;
  // EINTR, EMFILE, ENFILE, ECONNRESET, ECONNABORTED, EAGAIN and ETIMEDOUT.
  bool Temporary() const override;
  bool Timeout() const;
};
// "<syscall>: <strerror>".
vt::core::Error NewSyscallError(std::string syscall, int errno_value);

// A failed network operation ("dial", "read", "write", ...) on a network ("tcp") and address,
// wrapping what ended it (a SyscallError, ErrNetClosed, a context's error, ...).
struct OpError final : vt::core::ErrorPayload, TemporaryError {
  std::string Op;
  std::string Net;
  std::string Addr;
  // The operation ran out of time: a deadline ended it, or the system reported a time-out.
  bool Timeout() const { return timeout; }
  bool Temporary() const override { return temporary; }
  bool timeout = false;
  bool temporary = false;
};
// "<op> <net> <addr>: <cause>".
vt::core::Error NewOpError(std::string op, std::string net, std::string addr,
                           vt::core::Error cause);

// "<op> <net> <addr>: i/o timeout": a deadline of the connection ended the operation; a timeout and
// temporary, but no context's error.
vt::core::Error NewTimeoutOpError(std::string op, std::string net, std::string addr);

// "use of closed network connection".
const vt::core::Error& ErrNetClosed();

}  // namespace zolvane::zir
