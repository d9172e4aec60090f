/*
 * Decides whether a client may connect to a resolved IP address and port. DialGuard wraps
 * CheckDialAddress in a callback that Dial in client.cc runs on each endpoint a lookup returns,
 * before connecting, so the addresses checked are the ones then dialled. IPv4 and IPv4-mapped IPv6
 * addresses go through the same range list.
 */
#include "pkg/xhttp/address_guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "pkg/core/sprintf.h"

namespace vt::xhttp {

using core::Error;
using core::Errorf;

namespace {

bool InV4(const unsigned char* a, const char* net, int bits) {
  unsigned char n[4];
  inet_pton(AF_INET, net, n);
  uint32_t x = (uint32_t(a[0]) << 24) | (uint32_t(a[1]) << 16) | (uint32_t(a[2]) << 8) | a[3];
  uint32_t y = (uint32_t(n[0]) << 24) | (uint32_t(n[1]) << 16) | (uint32_t(n[2]) << 8) | n[3];
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for 0 bits.
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (x & mask) == (y & mask);
}

bool RefusedV4(const unsigned char* a) {
  return InV4(a, "127.0.0.0", 8) || InV4(a, "169.254.0.0", 16) || InV4(a, "0.0.0.0", 8) ||
         InV4(a, "224.0.0.0", 4) || InV4(a, "255.255.255.255", 32) ||
         InV4(a, "100.100.100.200", 32);
}

}  // namespace

Error CheckDialAddress(const AddressGuard& guard, std::string_view ip, uint16_t port) {
  if (!guard.Enabled) return Error();
  if (std::find(guard.RefusedPorts.begin(), guard.RefusedPorts.end(), port) !=
      guard.RefusedPorts.end()) {
    return Errorf("address %s port %d is not allowed", std::string(ip), port);
  }
  std::string text(ip);
  unsigned char a[16];
  bool refused = false;
  if (inet_pton(AF_INET, text.c_str(), a) == 1) {
    refused = RefusedV4(a);
  } else if (inet_pton(AF_INET6, text.c_str(), a) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    unsigned char aws[16];
    inet_pton(AF_INET6, "fd00:ec2::254", aws);
    bool zero_prefix = std::all_of(a, a + 15, [](unsigned char c) { return c == 0; });
    refused = (zero_prefix && (a[15] == 0 || a[15] == 1)) ||  // :: and ::1
              (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) ||      // fe80::/10
              a[0] == 0xff ||                                 // multicast
              std::memcmp(a, aws, 16) == 0 ||                 // a metadata service
              (std::memcmp(a, kMapped, 12) == 0 && RefusedV4(a + 12));
  } else {
    // Text that is not an IP literal, such as a host name, is refused.
    refused = true;
  }
  if (refused) return Errorf("address %s is not allowed", text);
  return Error();
}

std::function<Error(std::string_view ip, uint16_t port)> DialGuard(AddressGuard guard) {
  // With an empty function, Dial skips the check altogether.
  if (!guard.Enabled) return nullptr;
  return [guard = std::move(guard)](std::string_view ip, uint16_t port) {
    return CheckDialAddress(guard, ip, port);
  };
}

}  // namespace vt::xhttp
