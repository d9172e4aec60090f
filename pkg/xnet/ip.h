#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vt::xnet {

// An IPv4 or IPv6 address. IPv4 addresses are kept in their IPv4-mapped IPv6 form, so an
// IPv4-mapped IPv6 address and the plain IPv4 address are the same value.
class IP {
 public:
  IP() = default;
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP FromBytes16(const std::array<uint8_t, 16>& bytes) { return IP(bytes); }
  // Dotted IPv4 or IPv6 text; none when the text is no address.
  static std::optional<IP> Parse(std::string_view text);

  const std::array<uint8_t, 16>& bytes() const { return b_; }
  // True for IPv4 addresses, including IPv4-mapped IPv6 ones.
  bool Is4() const;
  bool IsLoopback() const;
  bool IsLinkLocalUnicast() const;
  // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and fc00::/7.
  bool IsPrivate() const;
  // Whether the address lies in prefix/bits (the prefix taken in the same family).
  bool InNetwork(const IP& prefix, int bits) const;

  // Dotted text for IPv4, RFC 5952 text for IPv6.
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;

 private:
  explicit IP(const std::array<uint8_t, 16>& b) : b_(b) {}
  std::array<uint8_t, 16> b_{};
};

// Whether a host names this machine's loopback interface: "localhost" (any case), an address in
// 127.0.0.0/8 or ::1, with or without the brackets of a URL.
bool IsLoopbackHost(std::string_view host);

}  // namespace vt::xnet
