/*
 * Keeps every address as 16 bytes, with IPv4 stored behind the ::ffff prefix. Is4 looks for that
 * prefix, and the classification, network and text methods branch on it, reading IPv4 octets from
 * bytes 12 to 15. Parse tries IPv4 text first, then IPv6, and IsLoopbackHost builds on it.
 */
#include "pkg/xnet/ip.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <string>

namespace vt::xnet {
namespace {

constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  std::array<uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), kV4Prefix.data(), kV4Prefix.size());
  bytes[12] = a;
  bytes[13] = b;
  bytes[14] = c;
  bytes[15] = d;
  return IP(bytes);
}

std::optional<IP> IP::Parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    // s_addr is in network order, so its first byte in memory is the first octet.
    auto* p = reinterpret_cast<const uint8_t*>(&a4.s_addr);
    return V4(p[0], p[1], p[2], p[3]);
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), a6.s6_addr, 16);
    return IP(bytes);
  }
  return std::nullopt;
}

bool IP::Is4() const { return std::memcmp(b_.data(), kV4Prefix.data(), kV4Prefix.size()) == 0; }

bool IP::IsLoopback() const {
  if (Is4()) return b_[12] == 127;
  static const std::array<uint8_t, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return b_ == kLoop;
}

bool IP::IsLinkLocalUnicast() const {
  if (Is4()) return b_[12] == 169 && b_[13] == 254;
  return b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool IP::IsPrivate() const {
  if (Is4()) {
    // The mask covers 172.16 to 172.31: 31 & 0xf0 is 16, but 32 & 0xf0 is 32.
    return b_[12] == 10 || (b_[12] == 172 && (b_[13] & 0xf0) == 16) ||
           (b_[12] == 192 && b_[13] == 168);
  }
  return (b_[0] & 0xfe) == 0xfc;
}

// bits must lie within 0 to 32 for IPv4 and 0 to 128 for IPv6. Zero bits match any address of the
// same family.
bool IP::InNetwork(const IP& prefix, int bits) const {
  if (Is4() != prefix.Is4()) return false;
  int offset = Is4() ? 12 : 0;
  for (int i = 0; i < bits; ++i) {
    int byte = offset + i / 8;
    uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
    if ((b_[byte] & mask) != (prefix.b_[byte] & mask)) return false;
  }
  return true;
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (Is4()) {
    inet_ntop(AF_INET, b_.data() + 12, buf, sizeof(buf));
  } else {
    inet_ntop(AF_INET6, b_.data(), buf, sizeof(buf));
  }
  return buf;
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // Only a complete pair is removed, so "[::1" stays as it is and fails to parse.
    host = host.substr(1, host.size() - 2);
  }
  if (host.size() == 9) {
    std::string lower(host);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "localhost") return true;
  }
  std::optional<IP> ip = IP::Parse(host);
  return ip && ip->IsLoopback();
}

}  // namespace vt::xnet
