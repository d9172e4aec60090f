#pragma once

#include <vector>

#include "pkg/core/result.h"
#include "pkg/xnet/ip.h"

namespace vt::xnet {

// The host's private addresses (10/8, 172.16/12, 192.168/16, fc00::/7 and the carrier-grade NAT
// range 100.64.0.0/10) of one family, in interface order. VELLUMTIDE_PRIVATE_IP_OVERRIDE, when
// set, replaces the search with its one address, whatever the family; an override that is no
// address stops the process. With no private address the loopback address of the family is
// returned. Both log what they found on the default logger.
core::Result<std::vector<IP>> GetSelfPrivateIPsIP4();
core::Result<std::vector<IP>> GetSelfPrivateIPsIP6();

// The search without logging, for the logger's own process attributes.
struct PrivateIPSearch {
  std::vector<IP> ips;
  // True when the list came from the interfaces (not the override and not the loopback default).
  bool detected = false;
  // True when nothing private was found and the list holds the loopback address.
  bool defaulted = false;
};
core::Result<PrivateIPSearch> SearchSelfPrivateIPs(bool ip6);

// Every non-loopback, non-link-local interface address, in interface order.
core::Result<std::vector<IP>> GetSelfIPs();
// Filters a list of addresses to the private ones, keeping the order.
std::vector<IP> FilterPrivate(const std::vector<IP>& ips);

}  // namespace vt::xnet
