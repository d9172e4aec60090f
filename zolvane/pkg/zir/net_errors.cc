/*
 * Pairs each error's readable text with a typed payload. A SyscallError classifies its errno on
 * demand, whereas an OpError settles its timeout and temporary flags once, when built, from the
 * cause it wraps.
 */
#include "zolvane/pkg/zir/net_errors.h"

#include <cerrno>
#include <cstring>
#include <memory>

namespace zolvane::zir {

bool SyscallError::Temporary() const {
  switch (Errno) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ECONNRESET:
    case ECONNABORTED:
    case EAGAIN:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

bool SyscallError::Timeout() const { return Errno == EAGAIN || Errno == ETIMEDOUT; }

vt::core::Error NewSyscallError(std::string syscall, int errno_value) {
  auto p = std::make_shared<SyscallError>();
  p->Syscall = std::move(syscall);
  p->Errno = errno_value;
  // Reads p->Syscall because the parameter has already been moved from.
  std::string text = p->Syscall + ": " + std::strerror(errno_value);
  return vt::core::Error::WithPayload(std::move(text), std::move(p));
}

vt::core::Error NewOpError(std::string op, std::string net, std::string addr,
                           vt::core::Error cause) {
  auto p = std::make_shared<OpError>();
  p->Op = std::move(op);
  p->Net = std::move(net);
  p->Addr = std::move(addr);
  const auto* sys = vt::core::As<SyscallError>(cause);
  p->timeout =
      vt::core::Is(cause, vt::core::Kind::kDeadlineExceeded) || (sys != nullptr && sys->Timeout());
  // A timeout always counts as temporary. A cause holding ETIMEDOUT sets both flags; ECONNRESET
  // sets only this one.
  p->temporary = p->timeout || (sys != nullptr && sys->Temporary());
  std::string text = p->Op;
  if (!p->Net.empty()) text += " " + p->Net;
  if (!p->Addr.empty()) text += " " + p->Addr;
  text += ": " + cause.message();
  // The cause is moved last, after its flags and message have been read.
  return vt::core::Error::WithPayload(std::move(text), std::move(p), std::move(cause));
}

vt::core::Error NewTimeoutOpError(std::string op, std::string net, std::string addr) {
  auto p = std::make_shared<OpError>();
  p->Op = std::move(op);
  p->Net = std::move(net);
  p->Addr = std::move(addr);
  // With no cause to derive them from, both flags are set by hand.
  p->timeout = true;
  p->temporary = true;
  std::string text = p->Op;
  if (!p->Net.empty()) text += " " + p->Net;
  if (!p->Addr.empty()) text += " " + p->Addr;
  text += ": i/o timeout";
  return vt::core::Error::WithPayload(std::move(text), std::move(p));
}

const vt::core::Error& ErrNetClosed() {
  // Allocated once and never deleted, so the reference stays valid even during static destruction.
  static const vt::core::Error* e = new vt::core::Error("use of closed network connection");
  return *e;
}

}  // namespace zolvane::zir
