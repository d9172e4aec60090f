/*
 * Reads the host's interface addresses and narrows them to the private ones of one family. The
 * search tries the environment override first, then the interfaces, then falls back to loopback.
 * Its two flags tell the caller which source was used, and both stay false for the override.
 */
#include "pkg/xnet/private_ips.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pkg/core/sprintf.h"

namespace vt::xnet {
namespace {

const IP& ConsumerGradeNAT() {
  static const IP net = IP::V4(100, 64, 0, 0);
  return net;
}

}  // namespace

core::Result<std::vector<IP>> GetSelfIPs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return core::Errorf("error looking up interface addresses: %w",
                        core::Error(std::strerror(errno)));
  }
  std::vector<IP> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address is listed with a null pointer, so this must precede reading
    // the family.
    if (it->ifa_addr == nullptr) continue;
    IP ip;
    if (it->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      auto* p = reinterpret_cast<const uint8_t*>(&sin->sin_addr.s_addr);
      ip = IP::V4(p[0], p[1], p[2], p[3]);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), sin6->sin6_addr.s6_addr, 16);
      ip = IP::FromBytes16(b);
    } else {
      continue;
    }
    if (ip.IsLoopback() || ip.IsLinkLocalUnicast()) continue;
    out.push_back(ip);
  }
  freeifaddrs(list);
  return out;
}

std::vector<IP> FilterPrivate(const std::vector<IP>& ips) {
  std::vector<IP> out;
  for (const IP& ip : ips) {
    if (ip.IsPrivate() || ip.InNetwork(ConsumerGradeNAT(), 10)) out.push_back(ip);
  }
  return out;
}

core::Result<PrivateIPSearch> SearchSelfPrivateIPs(bool ip6) {
  const char* override_ip = std::getenv("VELLUMTIDE_PRIVATE_IP_OVERRIDE");
  if (override_ip != nullptr && *override_ip != '\0') {
    auto ip = IP::Parse(override_ip);
    if (!ip) {
      std::fprintf(stderr, "failed to parse VELLUMTIDE_PRIVATE_IP_OVERRIDE: %s as IP address\n",
                   override_ip);
      std::abort();
    }
    return PrivateIPSearch{{*ip}, false, false};
  }
  VT_ASSIGN_OR_RETURN(auto all, GetSelfIPs());
  std::vector<IP> family;
  for (const IP& ip : all) {
    // With ip6 false this keeps the IPv4 addresses; with ip6 true it keeps the others.
    if (ip.Is4() != ip6) family.push_back(ip);
  }
  PrivateIPSearch out;
  out.ips = FilterPrivate(family);
  if (!out.ips.empty()) {
    out.detected = true;
    return out;
  }
  out.defaulted = true;
  out.ips.push_back(ip6 ? *IP::Parse("::1") : IP::V4(127, 0, 0, 1));
  return out;
}

}  // namespace vt::xnet
