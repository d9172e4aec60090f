/*
 * Converts AWK values between text and number and formats them for printf. Text goes through one
 * prefix scanner, which decides both the lenient conversion and whether input counts as a numeric
 * string. Numbers become text through AppendNumber, which hands non-integral values to
 * FormatPrintf, and FormatPrintf in turn converts numeric arguments of %s through CellString. That
 * loop ends because AppendNumber passes a fixed conversion format of its own. FormatPrintf
 * rebuilds each conversion as a checked C format, so the program's raw format text never reaches
 * snprintf.
 */
#include "morva/internal/impl/awk/cell.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace morva::impl::awk {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the decimal number at the start of s (after blanks were skipped), 0 for none.
size_t NumberPrefix(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits on both sides of the point are counted together, so "5." and ".5" are numbers while "."
  // and "+" give 0.
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) {
    ++i;
    ++digits;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) {
      ++i;
      ++digits;
    }
  }
  if (digits == 0) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    // The exponent is scanned with a separate index and taken only when it has a digit: "1e+5"
    // gives 4, but "1e+x" gives 1 and leaves "e+x" as trailing text.
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < s.size() && IsDigit(s[j])) {
      while (j < s.size() && IsDigit(s[j])) ++j;
      i = j;
    }
  }
  return i;
}

// strtod needs a terminated string, which a string_view does not promise, so the text is copied:
// into the stack buffer up to 63 bytes, onto the heap beyond that. Callers pass just the prefix
// NumberPrefix accepted, which keeps out forms strtod would also read, such as "0x1f" or "inf".
double ParseDecimal(std::string_view s) {
  char buf[64];
  if (s.size() < sizeof buf) {
    s.copy(buf, s.size());
    buf[s.size()] = '\0';
    return std::strtod(buf, nullptr);
  }
  return std::strtod(std::string(s).c_str(), nullptr);
}

}  // namespace

Cell Cell::Input(std::string v) {
  Cell c;
  c.s = std::move(v);
  // The original text stays in s even when it is numeric, so a field such as "007" compares as 7
  // but still prints as "007".
  c.type = LooksNumeric(c.s, &c.n) ? kStrNum : kStr;
  return c;
}

double ToNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  s.remove_prefix(i);
  const size_t n = NumberPrefix(s);
  // Trailing text is ignored here, so "12abc" gives 12, whereas LooksNumeric refuses it.
  return n == 0 ? 0 : ParseDecimal(s.substr(0, n));
}

bool LooksNumeric(std::string_view s, double* v) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  s.remove_prefix(i);
  const size_t n = NumberPrefix(s);
  // Empty or blank text is not numeric. *v is written on success alone.
  if (n == 0) return false;
  for (size_t j = n; j < s.size(); ++j) {
    if (!IsBlank(s[j])) return false;
  }
  *v = ParseDecimal(s.substr(0, n));
  return true;
}

void AppendNumber(double v, std::string_view fmt, std::string* out) {
  char buf[64];
  // Integral values are written as integers, whatever the format.
  if (v == std::floor(v) && std::fabs(v) < 1e18) {
    // The bound of 1e18 keeps the cast within long long. Negative zero also comes this way and is
    // written as "0".
    const int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    out->append(buf, static_cast<size_t>(n));
    return;
  }
  // Integral values from 1e18 up are written in full. The largest double has 309 digits, so 400
  // bytes are enough. Infinities and NaN go on to the format below.
  if (v == std::floor(v) && std::isfinite(v)) {
    std::string big(400, '\0');
    const int n = std::snprintf(big.data(), big.size(), "%.0f", v);
    out->append(big.data(), static_cast<size_t>(std::max(n, 0)));
    return;
  }
  std::vector<Cell> args{Cell::Num(v)};
  // The conversion format is "%.6g" and not fmt: a fmt holding %s would otherwise call back into
  // this function with itself and never end. With the output unbounded, a width or precision over
  // 1024 is what makes this fail.
  if (!FormatPrintf(fmt, args, "%.6g", 1 << 10, std::numeric_limits<size_t>::max(), out)) {
    out->append(std::to_string(v));
  }
}

std::string NumberToString(double v, std::string_view fmt) {
  std::string s;
  AppendNumber(v, fmt, &s);
  return s;
}

double CellNumber(const Cell& c) {
  switch (c.type) {
    case Cell::kNum:
    case Cell::kStrNum:
      return c.n;
    case Cell::kStr:
      return ToNumber(c.s);
    default:
      return 0;
  }
}

// Just plain numbers use fmt. A numeric string gives its original text, and an uninitialised cell
// gives its empty s.
std::string CellString(const Cell& c, std::string_view fmt) {
  if (c.type == Cell::kNum) return NumberToString(c.n, fmt);
  return c.s;
}

bool CellTrue(const Cell& c) {
  switch (c.type) {
    case Cell::kNum:
      return c.n != 0;
    // Input "0.0" is false because it is a numeric string, while the string constant "0" is true
    // because it is not empty.
    case Cell::kStrNum:
      return c.n != 0;
    case Cell::kStr:
      return !c.s.empty();
    default:
      return false;
  }
}

namespace {

void AppendUTF8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out->push_back(static_cast<char>(0xf0 | ((cp >> 18) & 0x07)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// A width or precision taken from an argument; out-of-range values are caught by the caller's
// bound.
long ClampToLong(double v) {
  // NaN is handled first because clamp would pass it through, and casting NaN to an integer is
  // undefined.
  if (std::isnan(v)) return 0;
  return static_cast<long>(std::clamp(v, -1e15, 1e15));
}

// Pads with spaces, counted in bytes. Of the flags only '-' matters here, and a width of -1 (none
// given) pads nothing.
void Pad(std::string_view body, const std::string& flags, long width, std::string* out) {
  const bool left = flags.find('-') != std::string::npos;
  const size_t w = width > 0 ? static_cast<size_t>(width) : 0;
  if (!left && body.size() < w) out->append(w - body.size(), ' ');
  out->append(body);
  if (left && body.size() < w) out->append(w - body.size(), ' ');
}

// snprintf of one numeric conversion, with a buffer sized for the width and precision.
template <class T>
void Snprintf(const std::string& spec, T v, long width, long prec, std::string* out) {
  // The 400 spare bytes cover the digits %f writes before the point for the largest double, plus
  // sign and exponent. A width or precision of -1 adds nothing.
  const size_t need =
      static_cast<size_t>(std::max(width, 0L)) + static_cast<size_t>(std::max(prec, 0L)) + 400;
  std::string buf(need, '\0');
  int n = 0;
  // The arguments must match the stars in spec: one int for each of width and precision that is
  // not negative, in that order, before the value.
  if (width >= 0 && prec >= 0) {
    n = std::snprintf(buf.data(), buf.size(), spec.c_str(), static_cast<int>(width),
                      static_cast<int>(prec), v);
  } else if (width >= 0) {
    n = std::snprintf(buf.data(), buf.size(), spec.c_str(), static_cast<int>(width), v);
  } else if (prec >= 0) {
    n = std::snprintf(buf.data(), buf.size(), spec.c_str(), static_cast<int>(prec), v);
  } else {
    n = std::snprintf(buf.data(), buf.size(), spec.c_str(), v);
  }
  if (n > 0) out->append(buf.data(), std::min(static_cast<size_t>(n), buf.size() - 1));
}

}  // namespace

bool FormatPrintf(std::string_view format, const std::vector<Cell>& args, std::string_view convfmt,
                  size_t max_width, size_t max_out, std::string* out) {
  // The limit counts what this call appends, not what out already held.
  const size_t start = out->size();
  // What the output may still grow by.
  auto left = [&]() -> long {
    const size_t written = out->size() - start;
    return written < max_out ? static_cast<long>(std::min<size_t>(max_out - written,
                                                                  std::numeric_limits<long>::max()))
                             : 0;
  };
  size_t next = 0;
  auto arg = [&]() -> const Cell& {
    // A missing argument reads as an uninitialised cell, so %d writes 0 and %s writes nothing.
    static const Cell empty;
    return next < args.size() ? args[next++] : empty;
  };
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out->push_back(c);
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out->push_back('%');
      ++i;
      continue;
    }
    size_t j = i + 1;
    std::string flags;
    while (j < format.size() && std::string_view("-+ #0").find(format[j]) != std::string::npos) {
      // Repeated flags are kept once, which bounds the length of the rebuilt conversion.
      if (flags.find(format[j]) == std::string::npos) flags.push_back(format[j]);
      ++j;
    }
    long width = -1;
    if (j < format.size() && format[j] == '*') {
      // A starred width takes its argument before a starred precision and before the value. As in
      // C, a width of -5 means left-justified in 5 columns.
      width = ClampToLong(CellNumber(arg()));
      if (width < 0) {
        flags.push_back('-');
        width = -width;
      }
      ++j;
    } else if (j < format.size() && IsDigit(format[j])) {
      width = 0;
      while (j < format.size() && IsDigit(format[j])) {
        width = width * 10 + (format[j] - '0');
        // Checked at each digit, so a long run of digits is refused before it can overflow the
        // long.
        if (width > static_cast<long>(max_width)) return false;
        ++j;
      }
    }
    long prec = -1;
    if (j < format.size() && format[j] == '.') {
      ++j;
      // A point without digits means precision 0. A negative starred precision counts as none
      // given.
      prec = 0;
      if (j < format.size() && format[j] == '*') {
        prec = ClampToLong(CellNumber(arg()));
        if (prec < 0) prec = -1;
        ++j;
      } else {
        while (j < format.size() && IsDigit(format[j])) {
          prec = prec * 10 + (format[j] - '0');
          if (prec > static_cast<long>(max_width)) return false;
          ++j;
        }
      }
    }
    // Literal widths and precisions were checked while they were read; this catches those taken
    // from arguments.
    if (width > static_cast<long>(max_width) || prec > static_cast<long>(max_width)) return false;
    if (j >= format.size()) {  // an unfinished conversion is written as it stands
      out->append(format.substr(i));
      return true;
    }
    const char conv = format[j];
    // A string's precision only cuts it short; elsewhere it is written as digits.
    if (width > left() || (conv != 's' && conv != 'c' && prec > left())) {
      return false;
    }
    // Width and precision are passed as arguments instead of being written into the text: "%-8.3d"
    // becomes "%-*.*lld" with 8 and 3.
    std::string spec = "%" + flags;
    if (width >= 0) spec += "*";
    if (prec >= 0) spec += ".*";
    switch (conv) {
      case 'd':
      case 'i': {
        const double v = CellNumber(arg());
        // These have no integer value, so they are written as words and padded with spaces, even
        // under the '0' flag.
        if (std::isnan(v) || std::isinf(v)) {
          Pad(std::isnan(v) ? (std::signbit(v) ? "-nan" : "nan") : (v < 0 ? "-inf" : "inf"), flags,
              width, out);
        } else if (std::fabs(v) < 9.2e18) {
          // 9.2e18 lies just below 2^63, so the cast is in range. It cuts toward zero: 3.9 gives 3
          // and -3.9 gives -3.
          Snprintf(spec + "lld", static_cast<long long>(v), width, prec, out);
        } else {
          Snprintf(spec + ".0f", std::trunc(v), width, -1, out);
        }
        break;
      }
      case 'o':
      case 'x':
      case 'X':
      case 'u': {
        const double v = CellNumber(arg());
        unsigned long long u = 0;
        if (std::isnan(v)) {
          u = 0;
        } else if (v < 0) {
          // Negative values pass through the signed type to wrap in two's complement, since
          // casting a negative double straight to unsigned is undefined: -1 under %x gives sixteen
          // f digits. Values from 1.8e19 up become the largest unsigned value.
          u = static_cast<unsigned long long>(static_cast<long long>(std::max(v, -9.2e18)));
        } else {
          u = v >= 1.8e19 ? ~0ULL : static_cast<unsigned long long>(v);
        }
        Snprintf(spec + "ll" + conv, u, width, prec, out);
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        Snprintf(spec + conv, CellNumber(arg()), width, prec, out);
        break;
      case 'c': {
        const Cell& a = arg();
        std::string ch;
        // Input that looks numeric (a field, say) counts as a number here too.
        if (a.type == Cell::kNum || a.type == Cell::kStrNum) {
          const double v = a.n;
          // The negated test sends NaN to 0 along with negative values. The upper bound is the
          // last Unicode code point, 0x10FFFF.
          const auto cp = !(v >= 0) ? 0u : static_cast<uint32_t>(std::min(v, 1114111.0));
          // Codes below 256 are written as one raw byte, so 233 gives the byte 0xE9, while 256
          // gives the two UTF-8 bytes C4 80.
          if (cp < 256) {
            ch.push_back(static_cast<char>(cp));
          } else {
            AppendUTF8(cp, &ch);
          }
        } else {
          const std::string s = CellString(a, convfmt);
          if (!s.empty()) ch.push_back(s[0]);
        }
        Pad(ch, flags, width, out);
        break;
      }
      case 's': {
        std::string s = CellString(arg(), convfmt);
        // The cut is in bytes and comes before the size check, so "%.3s" of a huge string needs
        // room for only three.
        if (prec >= 0 && static_cast<size_t>(prec) < s.size()) s.resize(static_cast<size_t>(prec));
        if (s.size() > static_cast<size_t>(left())) return false;
        Pad(s, flags, width, out);
        break;
      }
      default:
        // Not a conversion: written as it stands.
        out->append(format.substr(i, j - i + 1));
        break;
    }
    if (out->size() - start > max_out) return false;
    // The loop's own increment then steps past the conversion letter.
    i = j;
  }
  // Literal text after the last conversion is first measured here.
  return out->size() - start <= max_out;
}

}  // namespace morva::impl::awk
