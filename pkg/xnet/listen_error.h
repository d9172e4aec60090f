#pragma once

#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace vt::xnet {

// Carried by the error of a listener that could not take its address (in use, not permitted,
// not an address of this host), so that start-up can say which setting chose the address.
struct ListenError : core::ErrorPayload {
  explicit ListenError(std::string address) : address(std::move(address)) {}
  std::string address;  // as the listener was asked for it: "host:port", ":port"
};

// "listen tcp <address>: <reason>", carrying a ListenError.
core::Error NewListenError(std::string_view address, std::string_view reason);

}  // namespace vt::xnet
