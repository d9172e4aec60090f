/*
 * Turns number text into integers and floating-point values, and doubles back into text. Integers
 * go through ParseSigned, which takes the sign off and range-checks the result, and ParseUnsigned,
 * which picks the base and accumulates digits. Floats are first matched against the infinity and
 * NaN words; then ScanFloat checks the grammar and rewrites the text into the narrower form
 * std::from_chars reads. Output starts from the shortest scientific digits std::to_chars gives,
 * which are kept or laid out plainly by AppendPlain. Nothing is shared between calls.
 */
#include "morva/internal/value/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "pkg/core/sprintf.h"

namespace morva::value {
namespace {

using vt::core::Errorf;

vt::core::Error IntError(std::string_view text, bool range) {
  return Errorf("parsing %q as an integer: %s", text,
                range ? "value out of range" : "invalid syntax");
}

vt::core::Error FloatError(std::string_view text, bool range) {
  return Errorf("parsing %q as a float: %s", text, range ? "value out of range" : "invalid syntax");
}

// Sets the bit that separates ASCII upper case from lower. Other bytes may change too, but no
// non-letter lands in a..z, so comparing the result with a letter is exact.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores must each stand between two digits, where a base prefix counts as a digit.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    // The prefix counts as a digit, so "0x_1F" passes while "_1" does not.
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore before a point or an exponent letter fails here, as in "1_.5".
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned digits in `base` (0 picks it from the prefix), with `whole` named in errors.
vt::core::Result<uint64_t> ParseUnsigned(std::string_view s, int base, std::string_view whole) {
  // Also catches a lone sign, since ParseSigned has already removed it; the error still names the
  // whole text.
  if (s.empty()) return IntError(whole, false);
  const bool base0 = base == 0;
  const std::string_view s0 = s;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // At least one character must follow the prefix. A bare "0x" drops to the octal branch,
      // where 'x' is no octal digit, and so ends as a syntax error.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // For "0" alone nothing is left after this, the loop does not run and the result is 0.
        // "08" fails because 8 is not below the base.
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The smallest n whose product with the base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162.
  const uint64_t cutoff = max / static_cast<uint64_t>(base) + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    int d;
    // Underscores are skipped here and their places checked after the loop. With an explicit base
    // they fall through to the syntax error.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return IntError(whole, false);
    }
    if (d >= base) return IntError(whole, false);
    if (n >= cutoff) return IntError(whole, true);
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + static_cast<uint64_t>(d);
    // The product fits but adding the digit can still wrap. 18446744073709551610 + 5 is the
    // largest value; + 6 wraps to 0, which is less than n.
    if (n1 < n) return IntError(whole, true);
    n = n1;
  }
  // Checks s0, not s: without its prefix "0x_1F" would begin with an underscore and be refused.
  if (underscores && !UnderscoresOK(s0)) return IntError(whole, false);
  return n;
}

vt::core::Result<int64_t> ParseSigned(std::string_view text, int base) {
  if (text.empty()) return IntError(text, false);
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto un = ParseUnsigned(s, base, text);
  if (!un.ok()) return un.error();
  // 2^63 is one more than int64_t holds as a positive value but is exactly the size of its
  // minimum, hence the different comparisons for the two signs.
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && *un >= cutoff) return IntError(text, true);
  if (neg && *un > cutoff) return IntError(text, true);
  // Subtracting in uint64_t avoids signed overflow: for 2^63 it gives 2^63 again, which converts
  // to the minimum int64_t.
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

// Folds s alone, so `word` must be given in lower case.
size_t CommonPrefixIgnoreCase(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && Lower(s[n]) == word[n]) ++n;
  return n;
}

// The infinity and NaN words; true when the whole text is one.
bool Special(std::string_view s, double* out) {
  if (s.empty()) return false;
  double sign = 1;
  size_t nsign = 0;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    nsign = 1;
    s.remove_prefix(1);
  }
  if (!s.empty() && Lower(s[0]) == 'i') {
    const size_t n = CommonPrefixIgnoreCase(s, "infinity");
    // Just the full words count. "infin" matches five letters, is turned down here and then fails
    // in ScanFloat for want of digits.
    if ((n == 3 && s.size() == 3) || (n == 8 && s.size() == 8)) {
      *out = sign * std::numeric_limits<double>::infinity();
      return true;
    }
  } else if (nsign == 0 && s.size() == 3 && CommonPrefixIgnoreCase(s, "nan") == 3) {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  return false;
}

// A float literal split into what from_chars reads: the sign, the digits without underscores
// (and without a hex prefix) and the format.
struct FloatLiteral {
  // Kept apart from the body because from_chars takes no leading plus; ReadFloatAs applies the
  // sign at the end.
  bool neg = false;
  bool hex = false;
  std::string body;
  // The decimal (or, for hex, binary) exponent of the leading significant digit, roughly: it
  // tells an overflow from an underflow when from_chars reports the value out of range.
  int64_t magnitude = 0;
};

// Checks the whole text and fills *lit, which may be partly filled when the result is false.
// "-1_0.5e+3" gives neg, the body "10.5e+3" and a magnitude of 1 + 3 = 4.
bool ScanFloat(std::string_view s, FloatLiteral* lit) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    lit->neg = s[i] == '-';
    ++i;
  }
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    lit->hex = true;
    i += 2;
  }
  bool underscores = false, sawdot = false, sawdigits = false;
  int64_t int_digits = 0, lead_frac_zeros = 0;
  bool significant = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawdot) return false;
      sawdot = true;
      lit->body.push_back(c);
      continue;
    }
    const bool digit = (c >= '0' && c <= '9') || (lit->hex && Lower(c) >= 'a' && Lower(c) <= 'f');
    if (!digit) break;
    sawdigits = true;
    lit->body.push_back(c);
    if (c != '0') significant = true;
    // Leading zeros are left out, so "007" counts one integer digit.
    if (!sawdot && significant) ++int_digits;
    if (sawdot && !significant) ++lead_frac_zeros;
  }
  if (!sawdigits) return false;
  const int64_t per_digit = lit->hex ? 4 : 1;
  // "123.4" gives 2 and "0.005" gives -3. A hexadecimal digit covers four binary places, so
  // "0x10p0" gives 4.
  lit->magnitude =
      int_digits > 0 ? (int_digits - 1) * per_digit : -(lead_frac_zeros + 1) * per_digit;
  const char exp_char = lit->hex ? 'p' : 'e';
  if (i < s.size() && Lower(s[i]) == exp_char) {
    lit->body.push_back(exp_char);
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      eneg = s[i] == '-';
      lit->body.push_back(s[i]);
      ++i;
    }
    int64_t e = 0;
    bool edigits = false;
    for (; i < s.size(); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      if (s[i] < '0' || s[i] > '9') break;
      edigits = true;
      lit->body.push_back(s[i]);
      // Stops growing once past a thousand million so that a long exponent cannot overflow e. The
      // body still receives all its digits, and the sign of the magnitude is what matters later.
      if (e < 1'000'000'000) e = e * 10 + (s[i] - '0');
    }
    if (!edigits) return false;
    lit->magnitude += eneg ? -e : e;
  } else if (lit->hex) {
    return false;  // a hexadecimal mantissa needs a 'p' exponent
  }
  // Text left over after a valid number, as in "1.5x", makes the whole invalid.
  if (i != s.size()) return false;
  if (underscores && !UnderscoresOK(s)) return false;
  return true;
}

// Reads straight into F, so a 32-bit result is rounded once rather than first to double. *out is
// left alone on invalid syntax and set to a signed infinity when the value is too large.
template <class F>
FloatStatus ReadFloatAs(std::string_view text, F* out) {
  double special;
  if (Special(text, &special)) {
    *out = static_cast<F>(special);
    return FloatStatus::kOk;
  }
  FloatLiteral lit;
  if (!ScanFloat(text, &lit)) return FloatStatus::kInvalidSyntax;
  F v{};
  const char* first = lit.body.data();
  const char* last = first + lit.body.size();
  const auto r = std::from_chars(first, last, v,
                                 lit.hex ? std::chars_format::hex : std::chars_format::general);
  FloatStatus status = FloatStatus::kOk;
  // from_chars reports too large and too small alike and leaves v unchanged, so the scanned
  // magnitude decides: 400 for "1e400" becomes infinity, -400 for "1e-400" becomes zero. The sign
  // is applied afterwards, which makes "-1e-400" a negative zero.
  if (r.ec == std::errc::result_out_of_range) {
    if (lit.magnitude >= 0) {
      v = std::numeric_limits<F>::infinity();
      status = FloatStatus::kOutOfRange;
    } else {
      v = 0;  // underflow reads as zero
    }
  } else if (r.ec != std::errc() || r.ptr != last) {
    return FloatStatus::kInvalidSyntax;
  }
  *out = lit.neg ? -v : v;
  return status;
}

template <class F>
vt::core::Result<F> ParseFloatAs(std::string_view text) {
  F v{};
  switch (ReadFloatAs(text, &v)) {
    case FloatStatus::kOk:
      return v;
    case FloatStatus::kInvalidSyntax:
      return FloatError(text, false);
    case FloatStatus::kOutOfRange:
      return FloatError(text, true);
  }
  return FloatError(text, false);
}

// Lays out the shortest digits of a scientific form ("-1.2345e+04") without an exponent. Going
// through the shortest digits keeps large values as short as they read back ("1e20" is
// 100000000000000000000, and 2^64 is 18446744073709552000 rather than its exact digits).
void AppendPlain(std::string* out, std::string_view sci) {
  // The input must have the form to_chars writes, with a digit first and an 'e' after it.
  if (!sci.empty() && sci[0] == '-') {
    out->push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  digits.push_back(sci[0]);
  if (e > 1) digits.append(sci.substr(2, e - 2));  // skip the point
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  // from_chars does not accept a leading plus.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // "1.2345e+02" has point 3 and gives "123.45"; "1.5e-02" has point -1 and gives "0.015"; "1e+20"
  // has point 21 and one digit, so twenty zeros follow.
  const int point = exp + 1;  // digits before the decimal point
  const int nd = static_cast<int>(digits.size());
  if (point <= 0) {
    out->append("0.");
    out->append(static_cast<size_t>(-point), '0');
    out->append(digits);
  } else if (point >= nd) {
    out->append(digits);
    out->append(static_cast<size_t>(point - nd), '0');
  } else {
    out->append(digits, 0, static_cast<size_t>(point));
    out->push_back('.');
    out->append(digits, static_cast<size_t>(point), std::string::npos);
  }
}

}  // namespace

vt::core::Result<int64_t> ParseIntDecimal(std::string_view text) { return ParseSigned(text, 10); }

vt::core::Result<int64_t> ParseIntPrefixed(std::string_view text) { return ParseSigned(text, 0); }

vt::core::Result<uint64_t> ParseUintPrefixed(std::string_view text) {
  return ParseUnsigned(text, 0, text);
}

vt::core::Result<double> ParseFloat64(std::string_view text) { return ParseFloatAs<double>(text); }

vt::core::Result<float> ParseFloat32(std::string_view text) { return ParseFloatAs<float>(text); }

FloatStatus ReadFloat64(std::string_view text, double* out) { return ReadFloatAs(text, out); }

void AppendFloat(std::string* out, double f) {
  if (std::isnan(f)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(f)) {
    out->append(f > 0 ? "+Inf" : "-Inf");
    return;
  }
  if (f == 0) {
    // -0.0 compares equal to 0, so the sign bit has to be asked for.
    out->append(std::signbit(f) ? "-0" : "0");
    return;
  }
  // The decimal exponent of the shortest digits decides the layout.
  char sci[64];
  // The longest such text of a double has 24 characters, so the buffer suffices and r.ec is not
  // looked at.
  const auto r = std::to_chars(sci, sci + sizeof(sci), f, std::chars_format::scientific);
  const std::string_view s(sci, static_cast<size_t>(r.ptr - sci));
  const size_t e = s.find('e');
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  // 123456 has exponent 5 and stays plain; 1000000 has 6 and becomes "1e+06".
  if (exp < -4 || exp >= 6) {
    out->append(s);  // to_chars writes at least two exponent digits, as wanted
    return;
  }
  AppendPlain(out, s);
}

std::string FormatFloat(double f) {
  std::string s;
  AppendFloat(&s, f);
  return s;
}

bool AppendJSONFloat(std::string* out, double f) {
  if (!std::isfinite(f)) return false;
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  const double a = std::fabs(f);
  // Zero is let through to the plain form, where "-0e+00" comes out as "-0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    const size_t n = s.size();
    // Drops the padding zero: "1e-07" becomes "1e-7", while "1e-10" stays. Positive exponents here
    // are at least 21 and carry no padding.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      out->append(s.substr(0, n - 2));
      out->push_back(s[n - 1]);
    } else {
      out->append(s);
    }
    return true;
  }
  AppendPlain(out, s);
  return true;
}

}  // namespace morva::value
