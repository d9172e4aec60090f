/*
 * Reads settings from environment variables as trimmed text and turns the Kafka port override into
 * a checked number. The parser returns its failures as errors, which lets tests call it directly;
 * the accessor above it passes such an error to `Fatal`, which ends the process.
 */
#include "pkg/xflags/env_util.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "pkg/core/sprintf.h"

namespace vt::xflags {

using core::Errorf;

std::string Getenv(const std::string& var) {
  const char* v = std::getenv(var.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  // Text made only of white space has no first kept character; past this point `e` is always
  // found.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // `tolower` is undefined for negative values, which a plain char may hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void Fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(2);
}

core::Result<int64_t> ParseDiscoveryKafkaPortOverride(const std::string& raw) {
  std::string v = ToLower(TrimSpace(raw));
  if (v.empty()) return int64_t{0};
  size_t i = (v[0] == '-' || v[0] == '+') ? 1 : 0;
  // A lone sign leaves no digits and is refused.
  bool digits = i < v.size();
  unsigned __int128 mag = 0;
  for (size_t k = i; k < v.size() && digits; ++k) {
    if (v[k] < '0' || v[k] > '9') {
      digits = false;
      break;
    }
    mag = mag * 10 + static_cast<unsigned>(v[k] - '0');
    // Stopping just past 2^64 keeps the 128-bit value from overflowing on long input.
    if (mag > (static_cast<unsigned __int128>(1) << 64)) digits = false;
  }
  bool neg = v[0] == '-';
  // A negative number may be one larger in magnitude, which admits INT64_MIN.
  if (!digits || mag > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + neg) {
    return Errorf(
        "illegal value for: VELLUMTIDE_DISCOVERY_KAFKA_PORT_OVERRIDE, value: %v cannot be parsed "
        "as int, err: %v",
        raw, core::Sprintf("strconv.ParseInt: parsing %s: invalid syntax", core::Quote(v)));
  }
  // Negating in 128 bits avoids overflow for INT64_MIN.
  int64_t out = neg ? static_cast<int64_t>(-static_cast<__int128>(mag)) : static_cast<int64_t>(mag);
  if (out > std::numeric_limits<int32_t>::max()) {
    return Errorf(
        "illegal value for: VELLUMTIDE_DISCOVERY_KAFKA_PORT_OVERRIDE, value: %v overflows "
        "math.MaxInt32",
        raw);
  }
  return out;
}

int64_t VellumtideDiscoveryKafkaPortOverride() {
  auto r = ParseDiscoveryKafkaPortOverride(Getenv("VELLUMTIDE_DISCOVERY_KAFKA_PORT_OVERRIDE"));
  // `Fatal` does not return, so the result is dereferenced only when it holds a value.
  if (!r.ok()) Fatal(r.error().message());
  return *r;
}

std::string VellumtideCurrentVCI() {
  return TrimSpace(Getenv("VELLUMTIDE_CURRENT_VIRTUAL_CLUSTER_ID"));
}
std::string VellumtideCurrentRSMI() { return TrimSpace(Getenv("VELLUMTIDE_CURRENT_RSM_ID")); }
std::string VellumtideCurrentServerlessVCI() {
  return TrimSpace(Getenv("VELLUMTIDE_CURRENT_SERVERLESS_VIRTUAL_CLUSTER_ID"));
}
std::string VellumtideCurrentServerlessRSMI() {
  return TrimSpace(Getenv("VELLUMTIDE_CURRENT_SERVERLESS_RSM_ID"));
}

}  // namespace vt::xflags
