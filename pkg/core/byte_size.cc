#include "pkg/core/byte_size.h"

#include <cctype>
#include <optional>
#include <string>

#include "pkg/core/sprintf.h"

namespace vt::core {
namespace {

// Fraction digits beyond these change the result by less than an eighth of a byte, and with
// them the arithmetic below stays within 128 bits.
constexpr size_t kMaxFractionDigits = 19;

// Bytes per unit; nullopt for a unit not in the list.
std::optional<uint64_t> UnitMultiplier(std::string unit) {
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (unit.empty() || unit == "b") return uint64_t{1};
  if (unit.size() > 1 && unit.back() == 'b') unit.pop_back();
  static constexpr std::string_view kPrefixes = "kmgtpe";
  const size_t power = kPrefixes.find(unit[0]);
  if (power == std::string_view::npos || unit.size() > 2 || (unit.size() == 2 && unit[1] != 'i')) {
    return std::nullopt;
  }
  const uint64_t base = unit.size() == 2 ? 1024 : 1000;
  uint64_t m = 1;
  for (size_t i = 0; i <= power; ++i) m *= base;
  return m;
}

}  // namespace

Result<uint64_t> ParseByteSize(std::string_view text) {
  size_t i = 0;
  std::string whole;
  std::string fraction;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ',') continue;
    if (c == '.') {
      if (point) return Errorf("invalid byte size %q: malformed number", text);
      point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    if (!point) {
      whole += c;
    } else if (fraction.size() < kMaxFractionDigits) {
      fraction += c;
    }
  }
  if (whole.empty() && fraction.empty()) {
    return Errorf("invalid byte size %q: expected a number", text);
  }
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  std::optional<uint64_t> multiplier = UnitMultiplier(std::string(text.substr(i)));
  if (!multiplier) {
    return Errorf("invalid byte size %q: unknown unit %q", text, text.substr(i));
  }
  const uint64_t m = *multiplier;

  // Exact integer arithmetic: the whole part times the unit, plus the truncated share of the
  // fraction.
  unsigned __int128 total = 0;
  const unsigned __int128 limit = UINT64_MAX;
  for (char c : whole) {
    total = total * 10 + static_cast<unsigned>(c - '0');
    if (total > limit) return Errorf("invalid byte size %q: too large", text);
  }
  total *= m;
  if (!fraction.empty()) {
    unsigned __int128 numerator = 0;
    unsigned __int128 denominator = 1;
    for (char c : fraction) {
      numerator = numerator * 10 + static_cast<unsigned>(c - '0');
      denominator *= 10;
    }
    // numerator < 10^19 and m <= 2^60, so the product stays below 2^128.
    total += numerator * m / denominator;
  }
  if (total > limit) return Errorf("invalid byte size %q: too large", text);
  return static_cast<uint64_t>(total);
}

}  // namespace vt::core
