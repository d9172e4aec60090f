#pragma once

// A connect-time guard on the addresses a host name resolved to, for clients whose URLs come
// from someone other than the operator of this process: no loopback, link-local (the cloud
// metadata addresses among them), unspecified or multicast address, and none of the listed ports.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"

namespace vt::xhttp {

struct AddressGuard {
  bool Enabled = false;
  std::vector<uint16_t> RefusedPorts;
};

// An error for an address the guard rules out; none when the guard is off.
core::Error CheckDialAddress(const AddressGuard& guard, std::string_view ip, uint16_t port);

// The guard as a transport's dial_guard; empty when the guard is off.
std::function<core::Error(std::string_view ip, uint16_t port)> DialGuard(AddressGuard guard);

}  // namespace vt::xhttp
