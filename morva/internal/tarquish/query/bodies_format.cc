// The template engine of the format method. The template is message data, so it is interpreted
// here and never handed to a C formatting function; widths and precisions are capped and the
// result is bounded in bytes.

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/tarquish/query/builtin_bodies.h"
#include "morva/internal/tarquish/query/number_ops.h"
#include "morva/internal/value/coerce.h"
#include "morva/internal/value/numbers.h"
#include "morva/internal/value/type.h"
#include "pkg/core/pad.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/utf8.h"

namespace morva::tarquish::query {

using value::Kind;
using value::Value;

namespace {

// Holds the parsed parts of one directive. A width or precision of -1 means none was written, so
// %.0f can be told apart from %f.
struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1, prec = -1;
};

// A width counts code points, as a precision of %s does; PadField counts bytes, so the width is
// widened by the bytes that multi-byte sequences add.
void Pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  // Working copy of the width, in bytes by the end. For the two-byte "é" and width 5, one code
  // point is counted, the width grows by 2 - 1 to 6, and four bytes of padding give five code
  // points.
  int width = sp.width;
  if (width > 0) {
    size_t runes = 0;
    // Decoding stops once width code points are seen, so a long body isn't scanned to its end.
    for (size_t i = 0; i < body.size() && runes < static_cast<size_t>(width); ++runes) {
      i += vt::core::DecodeRune(body, i).len;
    }
    // Fewer code points than the width means the loop reached the end of the body, so size minus
    // runes is exactly its surplus of bytes. Otherwise the body already fills the width.
    if (runes < static_cast<size_t>(width)) width += static_cast<int>(body.size() - runes);
  }
  vt::core::PadField(out, body, width, sp.minus, sp.zero, numeric);
}

// An integer reading of v: int64, uint64, integral number text, or an integral float.
struct IntArg {
  // Sign and magnitude are kept apart so that both INT64_MIN and the uint64 values above INT64_MAX
  // fit.
  bool neg = false;
  uint64_t mag = 0;
};
std::optional<IntArg> AsInt(const Value& v) {
  auto fromInt = [](int64_t i) {
    // Negating in unsigned arithmetic gives 2^63 for INT64_MIN, where a signed negation would
    // overflow.
    return IntArg{i < 0, i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i)};
  };
  switch (v.kind()) {
    case Kind::kInt:
      return fromInt(v.int_value());
    case Kind::kUint:
      return IntArg{false, v.uint_value()};
    case Kind::kNumber:
      if (v.number_form() == value::NumberForm::kInteger) return fromInt(v.number_int());
      if (v.number_form() == value::NumberForm::kFloat) {
        if (auto i = CheckedIntegralFloatToInt64(v.number_float())) return fromInt(*i);
      }
      return std::nullopt;
    case Kind::kFloat:
      if (auto i = CheckedIntegralFloatToInt64(v.float_value())) return fromInt(*i);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Only the four numeric kinds reach IGetNumber. Text and booleans yield nullopt, so FormatOne
// reports them through Bad instead of converting them.
std::optional<double> AsFloat(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat:
    case Kind::kNumber: {
      Result<double> f = value::IGetNumber(v);
      if (!f.ok()) return std::nullopt;
      return *f;
    }
    default:
      return std::nullopt;
  }
}

std::string IntText(const IntArg& a, char verb, const Spec& sp) {
  int base = verb == 'x' || verb == 'X' ? 16 : verb == 'o' ? 8 : verb == 'b' ? 2 : 10;
  // A 64-bit magnitude takes at most 64 digits, in base 2, so to_chars can't run out of room and
  // its error code needs no test.
  char buf[72];
  auto res = std::to_chars(buf, buf + sizeof(buf), a.mag, base);
  std::string digits(buf, res.ptr);
  if (verb == 'X') {
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // For integers the precision is a minimum digit count: 7 with precision 3 becomes "007". Sign
  // and prefix are added later and don't count towards it.
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) {
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  }
  std::string prefix;
  if (sp.sharp && base == 16) prefix = verb == 'X' ? "0X" : "0x";
  // Octal gets its leading zero only when the digits lack one: 8 turns into "010", while 0 stays
  // "0".
  if (sp.sharp && base == 8 && digits[0] != '0') prefix = "0";
  std::string sign = a.neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  return sign + prefix + digits;
}

std::string FloatText(double f, char verb, const Spec& sp) {
  std::string body;
  if (std::isnan(f)) {
    body = "NaN";
  } else if (std::isinf(f)) {
    body = f > 0 ? "+Inf" : "-Inf";
  } else if ((verb == 'v' || verb == 'g' || verb == 'G') && sp.prec < 0) {
    body = value::FormatFloat(f);
  } else {
    // The default of 6 reaches only f, F, e and E, because v, g and G without a precision took the
    // branch above.
    int prec = sp.prec >= 0 ? sp.prec : 6;
    // With a precision, %v is %g.
    std::chars_format form = verb == 'f' || verb == 'F'   ? std::chars_format::fixed
                             : verb == 'e' || verb == 'E' ? std::chars_format::scientific
                                                          : std::chars_format::general;
    // The widest fixed form of a double: 309 integral digits, a sign, a dot and the precision.
    std::string buf(static_cast<size_t>(prec) + 330, '\0');
    // The buffer exceeds the widest fixed form for this precision, so the conversion fits and only
    // res.ptr is needed.
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), f, form, prec);
    body.assign(buf.data(), res.ptr);
    if (verb == 'E' || verb == 'G') {
      for (char& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  // A body that carries its own sign is left alone, so +Inf doesn't gain a second plus.
  if (sp.plus && !body.empty() && body[0] != '-' && body[0] != '+') body.insert(0, "+");
  return body;
}

void Hex(std::string& out, std::string_view s, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* d = upper ? kUpper : kLower;
  // Bytes are read as unsigned so that c >> 4 stays within 0 to 15. A negative char would index
  // before the table.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
}

// Writes a mismatch into the output as %!verb(type=text) rather than failing the call, so the rest
// of the template is still formatted.
void Bad(std::string& out, char verb, const Value& v) {
  out += "%!";
  out += verb;
  out += '(';
  out += value::ValueTypeName(v);
  out += '=';
  out += value::IToString(v);
  out += ')';
}

void FormatOne(std::string& out, char verb, const Spec& sp, const Value& v) {
  switch (verb) {
    // %v writes integers as %d does. Floats are kept out of that branch even when integral, and
    // numbers not in integer form go through IToString.
    case 'v':
      if (std::optional<IntArg> i = AsInt(v);
          i && !v.is(Kind::kFloat) &&
          !(v.is(Kind::kNumber) && v.number_form() != value::NumberForm::kInteger)) {
        Pad(out, IntText(*i, 'd', sp), sp, true);
      } else if (v.is(Kind::kFloat)) {
        Pad(out, FloatText(v.float_value(), 'v', sp), sp, true);
      } else {
        Pad(out, value::IToString(v), sp, false);
      }
      return;
    case 'd':
    case 'o':
    case 'b':
      if (std::optional<IntArg> i = AsInt(v)) return Pad(out, IntText(*i, verb, sp), sp, true);
      return Bad(out, verb, v);
    case 'x':
    case 'X':
      // Numbers are tried first; strings and bytes are then dumped byte by byte, so "hi" gives
      // 6869.
      if (std::optional<IntArg> i = AsInt(v)) return Pad(out, IntText(*i, verb, sp), sp, true);
      if (v.is(Kind::kString) || v.is(Kind::kBytes)) {
        std::string h;
        Hex(h, v.str().view(), verb == 'X');
        return Pad(out, h, sp, false);
      }
      return Bad(out, verb, v);
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (std::optional<double> f = AsFloat(v)) return Pad(out, FloatText(*f, verb, sp), sp, true);
      return Bad(out, verb, v);
    case 's':
      if (v.is(Kind::kString) || v.is(Kind::kBytes) || v.is(Kind::kTimestamp) ||
          v.is(Kind::kArray) || v.is(Kind::kObject)) {
        std::string s = value::IToString(v);
        if (sp.prec >= 0) {
          // The precision counts code points.
          size_t i = 0;
          // Advancing by whole code points keeps the cut off the middle of a sequence: precision 1
          // on "éa" leaves the two bytes of "é".
          for (int n = 0; n < sp.prec && i < s.size(); ++n) i += vt::core::DecodeRune(s, i).len;
          s.resize(i);
        }
        return Pad(out, s, sp, false);
      }
      return Bad(out, verb, v);
    case 'q':
      if (v.is(Kind::kString) || v.is(Kind::kBytes) || v.is(Kind::kTimestamp)) {
        return Pad(out, vt::core::Quote(value::IToString(v)), sp, false);
      }
      return Bad(out, verb, v);
    case 't':
      if (v.is(Kind::kBool)) return Pad(out, v.bool_value() ? "true" : "false", sp, false);
      return Bad(out, verb, v);
    default:
      return Bad(out, verb, v);
  }
}

}  // namespace

// Copies literal text up to each percent sign, parses flags, index, width, precision and verb in
// that order, then formats the argument at next. Bad directives leave a marker in the text; the
// size check at the end is the one source of an error.
Result<std::string> FormatTemplate(std::string_view tmpl, const std::vector<Value>& args) {
  std::string out;
  size_t next = 0;
  // Set by any "[" index. After a jump, next no longer tells which arguments went unused, so the
  // EXTRA report is dropped.
  bool reordered = false;
  auto overflow = [&] { return out.size() > kMaxDataDrivenBytes; };
  for (size_t i = 0; i < tmpl.size();) {
    size_t pct = tmpl.find('%', i);
    if (pct == std::string_view::npos) pct = tmpl.size();
    out.append(tmpl.substr(i, pct - i));
    i = pct;
    if (i >= tmpl.size()) break;
    ++i;
    Spec sp;
    // Flags may come in any order and repeat. A leading 0 is consumed here, so %05d is the zero
    // flag followed by width 5.
    for (; i < tmpl.size(); ++i) {
      char f = tmpl[i];
      if (f == '-') {
        sp.minus = true;
      } else if (f == '+') {
        sp.plus = true;
      } else if (f == '#') {
        sp.sharp = true;
      } else if (f == '0') {
        sp.zero = true;
      } else if (f == ' ') {
        sp.space = true;
      } else {
        break;
      }
    }
    // An explicit argument index "[n]", 1-based; false for a malformed one.
    auto index = [&]() -> bool {
      if (i >= tmpl.size() || tmpl[i] != '[') return true;
      reordered = true;
      size_t close = tmpl.find(']', i);
      // Without a closing bracket i stays on "[", which is then read as the verb and shown in the
      // BADINDEX marker.
      if (close == std::string_view::npos) return false;
      int64_t n = 0;
      auto res = std::from_chars(tmpl.data() + i + 1, tmpl.data() + close, n);
      if (res.ec != std::errc() || res.ptr != tmpl.data() + close || n < 1 ||
          static_cast<uint64_t>(n) > args.size()) {
        i = close + 1;
        return false;
      }
      // Moves the shared cursor, so later directives continue from here: after %[2]d, a plain %d
      // takes the third argument.
      next = static_cast<size_t>(n - 1);
      reordered = true;
      i = close + 1;
      return true;
    };
    // A width or precision: digits (capped) or * taking an integer argument.
    auto number = [&](int& dst) -> bool {
      if (i < tmpl.size() && tmpl[i] == '*') {
        ++i;
        if (next >= args.size()) return false;
        std::optional<IntArg> a = AsInt(args[next++]);
        if (!a) return false;
        // The cap is applied before the cast, since a magnitude may be far beyond the range of
        // int.
        uint64_t m = std::min<uint64_t>(a->mag, kMaxFormatWidth);
        dst = static_cast<int>(m);
        // A star width of -8 becomes width 8 with the minus flag.
        if (a->neg) sp.minus = true;
        return true;
      }
      // Stays -1 when no digit follows, which leaves the width unset and still counts as success.
      int v = -1;
      while (i < tmpl.size() && tmpl[i] >= '0' && tmpl[i] <= '9') {
        // Capping at each digit keeps v at kMaxFormatWidth or below however long the digit run is.
        v = std::min((v < 0 ? 0 : v * 10) + (tmpl[i] - '0'), kMaxFormatWidth);
        ++i;
      }
      dst = v;
      return true;
    };
    bool ok = index();
    if (ok && !number(sp.width)) {
      // Parsing resumes right after the star, so the verb comes out as plain text: %*d with a
      // string for its width gives "%!(BADWIDTH)d".
      out += "%!(BADWIDTH)";
      continue;
    }
    if (i < tmpl.size() && tmpl[i] == '.') {
      ++i;
      ok = ok && index();
      if (ok && !number(sp.prec)) {
        out += "%!(BADPREC)";
        continue;
      }
      // A dot without digits means precision zero, so %.f equals %.0f.
      if (sp.prec < 0) sp.prec = 0;
    }
    ok = ok && index();
    if (i >= tmpl.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is taken as a whole code point, so markers never split a multi-byte character. Such
    // a verb becomes '?', which FormatOne rejects.
    size_t verb_len = vt::core::DecodeRune(tmpl, i).len;
    std::string_view verb_text = tmpl.substr(i, verb_len);
    char verb = verb_len == 1 ? tmpl[i] : '?';
    i += verb_len;
    // Tested ahead of the index and argument checks, so %% consumes no argument and works with an
    // empty list.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (!ok) {
      out += "%!";
      out += verb_text;
      out += "(BADINDEX)";
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb_text;
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, verb, sp, args[next++]);
    // Stops at the first argument that takes the output past the limit, rather than formatting the
    // rest of a result that will be refused.
    if (overflow()) break;
  }
  // Arguments left over are listed as type=text in one marker, unless an index was used or the
  // result is already too large.
  if (!reordered && next < args.size() && !overflow()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += value::ValueTypeName(args[k]);
      out += '=';
      out += value::IToString(args[k]);
    }
    out += ')';
  }
  VT_RETURN_IF_ERROR(CheckDataDrivenSize(out.size(), "format result"));
  return out;
}

}  // namespace morva::tarquish::query
