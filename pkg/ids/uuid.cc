/*
 * Converts UUIDs between 16 bytes and text and draws random ones. ParseUUID picks the form by
 * length, strips a URN prefix or braces down to the 36-character form and decodes that; 32 bare
 * digits are decoded on their own path.
 */
#include "pkg/ids/uuid.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "pkg/core/hex.h"
#include "pkg/core/sprintf.h"

namespace vt::ids {

std::string FormatUUID(const UUID& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < u.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[u[i] >> 4]);
    out.push_back(kHex[u[i] & 0xf]);
  }
  return out;
}

core::Result<UUID> UUIDFromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != 16) {
    return core::Error(core::Sprintf("invalid UUID (got %d bytes)", bytes.size()));
  }
  UUID u;
  std::copy(bytes.begin(), bytes.end(), u.begin());
  return u;
}

core::Result<UUID> ParseUUID(std::string_view s) {
  switch (s.size()) {
    case 36:
      break;
    // 45 is the 9 characters of the URN prefix plus 36; 38 below is 36 plus two braces.
    case 45:
      if (s.substr(0, 9) != "urn:uuid:" && s.substr(0, 9) != "URN:UUID:") {
        return core::Error(core::Sprintf("invalid urn prefix: %q", s.substr(0, 9)));
      }
      s.remove_prefix(9);
      break;
    case 38:
      if (s.front() != '{' || s.back() != '}') return core::Error("invalid UUID format");
      s = s.substr(1, 36);
      break;
    case 32: {
      UUID u;
      for (size_t i = 0; i < 16; ++i) {
        int hi = core::HexDigitValue(s[2 * i]), lo = core::HexDigitValue(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return core::Error("invalid UUID format");
        u[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      return u;
    }
    default:
      return core::Error(core::Sprintf("invalid UUID length: %d", s.size()));
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return core::Error("invalid UUID format");
  }
  // Position of each byte's first digit, stepping over the dashes: byte 3 is at 6, byte 4 at 9
  // because 8 is a dash.
  static constexpr size_t kOffsets[16] = {0,  2,  4,  6,  9,  11, 14, 16,
                                          19, 21, 24, 26, 28, 30, 32, 34};
  UUID u;
  for (size_t i = 0; i < 16; ++i) {
    int hi = core::HexDigitValue(s[kOffsets[i]]), lo = core::HexDigitValue(s[kOffsets[i] + 1]);
    if (hi < 0 || lo < 0) return core::Error("invalid UUID format");
    u[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return u;
}

UUID NewRandomUUID() {
  UUID u;
  // RAND_bytes returns 1 only on success; any other result ends the process, so no UUID is made
  // from bytes that were not drawn.
  if (RAND_bytes(u.data(), static_cast<int>(u.size())) != 1) {
    std::fprintf(stderr, "fatal: the random source failed while drawing a UUID\n");
    std::abort();
  }
  // Only the upper four bits change: 0xab becomes 0x4b.
  u[6] = static_cast<uint8_t>((u[6] & 0x0f) | 0x40);  // version 4
  // Only the top two bits change: 0xff becomes 0xbf.
  u[8] = static_cast<uint8_t>((u[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return u;
}

std::string NewRandomUUIDString() { return FormatUUID(NewRandomUUID()); }

}  // namespace vt::ids
