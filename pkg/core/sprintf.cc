/*
 * Formats typed arguments by a printf-like format string, in the manner of Go's fmt. Format walks
 * the string once, parses flags, width and precision into a Spec, and hands each verb with the
 * next argument to FormatOne, which chooses the text by the argument's type and pads it. A
 * missing, surplus or unsuitable argument does not fail the call but shows in the output as a %!
 * marker. ErrorfArgs runs the same pass and also collects the errors given to %w, so that its
 * result wraps them.
 */
#include "pkg/core/sprintf.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "pkg/core/pad.h"
#include "pkg/core/timefmt.h"
#include "pkg/core/utf8.h"

namespace vt::core {
namespace {

// One parsed directive. A width or precision of -1 means none was given, which is not the same as
// a precision of 0.
struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1, prec = -1;
};

void Pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  PadField(out, body, sp.width, sp.minus, sp.zero, numeric);
}

// Reads v when is_signed, else uv. The sign and base prefix are put on after the precision's
// zeros, so -5 under %.3d gives -005.
std::string IntText(int64_t v, uint64_t uv, bool is_signed, char verb, const Spec& sp) {
  bool neg = is_signed && v < 0;
  // Negating in unsigned arithmetic keeps the smallest int64_t defined, since its magnitude, 2^63,
  // does not fit the signed type. For -5, ~v + 1 is 5.
  uint64_t mag =
      is_signed ? (neg ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v)) : uv;
  int base = 10;
  bool upper = false;
  std::string prefix;
  switch (verb) {
    case 'x':
      base = 16;
      if (sp.sharp) prefix = "0x";
      break;
    case 'X':
      base = 16;
      upper = true;
      if (sp.sharp) prefix = "0X";
      break;
    case 'o':
      base = 8;
      if (sp.sharp) prefix = "0";
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  // Base 2 needs at most 64 digits, so to_chars cannot run out of room here.
  char buf[72];
  auto res = std::to_chars(buf, buf + sizeof(buf), mag, base);
  std::string digits(buf, res.ptr);
  if (upper) {
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // For integers the precision is the least number of digits: 255 under %.4x becomes 00ff.
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) {
    digits.insert(0, sp.prec - digits.size(), '0');
  }
  std::string sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  return sign + prefix + digits;
}

std::string FloatText(double v, char verb, const Spec& sp) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
  std::string body;
  // Without a precision, %g means the shortest text that reads back as the same value; %e and %f
  // fall back to six decimals below.
  if (verb == 'v' || (verb == 'g' && sp.prec < 0)) {
    body = FormatFloatV(v);
  } else {
    char fmt[16];
    int prec = sp.prec >= 0 ? sp.prec : 6;
    // Builds the format for the second call: the doubled percent sign leaves one, so verb f with
    // precision 2 gives "%.2f".
    std::snprintf(fmt, sizeof(fmt), "%%.%d%c", prec, verb);
    char buf[512];
    std::snprintf(buf, sizeof(buf), fmt, v);
    body = buf;
  }
  if (sp.plus && !body.empty() && body[0] != '-') body.insert(0, "+");
  return body;
}

// Appends one argument to out as the verb asks. A verb that does not suit the type gives an
// unpadded marker with the type and value: the string hi under %d comes out as %!d(string=hi).
void FormatOne(std::string& out, char verb, const Spec& sp, const FmtArg& a) {
  using T = FmtArg::Type;
  auto bad = [&](std::string_view type_name, const std::string& val) {
    out += "%!";
    out += verb;
    out += '(';
    out += type_name;
    out += '=';
    out += val;
    out += ')';
  };
  switch (a.type()) {
    case T::kNil:
      Pad(out, "<nil>", sp, false);
      return;
    case T::kBool:
      if (verb == 'v' || verb == 't') {
        Pad(out, a.b() ? "true" : "false", sp, false);
      } else {
        bad("bool", a.b() ? "true" : "false");
      }
      return;
    case T::kInt:
    case T::kUint: {
      bool s = a.type() == T::kInt;
      if (verb == 'v' || verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b') {
        // A precision has already fixed the number of digits, so it turns zero padding off: 5
        // under %06.3d is three spaces and 005.
        Pad(out, IntText(a.i(), a.u(), s, verb == 'v' ? 'd' : verb, sp), sp, sp.prec < 0);
      } else if (verb == 'c') {
        uint64_t cp = s ? static_cast<uint64_t>(a.i()) : a.u();
        std::string enc;
        // Encodes the code point as UTF-8, its size choosing the number of bytes: U+20AC lies
        // above 0x7FF and becomes the three bytes E2 82 AC.
        if (cp < 0x80) {
          enc += static_cast<char>(cp);
        } else if (cp < 0x800) {
          enc += static_cast<char>(0xC0 | (cp >> 6));
          enc += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          enc += static_cast<char>(0xE0 | (cp >> 12));
          enc += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          enc += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          enc += static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
          enc += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          enc += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          enc += static_cast<char>(0x80 | (cp & 0x3F));
        }
        Pad(out, enc, sp, false);
      } else if (verb == 'q') {
        Pad(out,
            Quote(std::string(1, static_cast<char>(a.i()))).replace(0, 1, "'").replace(2, 1, "'"),
            sp, false);
      } else if (verb == 'f' || verb == 'e' || verb == 'g') {
        bad(s ? "int" : "uint", s ? std::to_string(a.i()) : std::to_string(a.u()));
      } else {
        bad(s ? "int" : "uint", s ? std::to_string(a.i()) : std::to_string(a.u()));
      }
      return;
    }
    case T::kFloat:
      if (verb == 'v' || verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E' || verb == 'g' ||
          verb == 'G') {
        Pad(out, FloatText(a.f(), verb == 'F' ? 'f' : verb, sp), sp, true);
      } else {
        bad("float64", FormatFloatV(a.f()));
      }
      return;
    case T::kString: {
      std::string_view s = a.s();
      if (verb == 'v' || verb == 's') {
        if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < s.size()) s = s.substr(0, sp.prec);
        Pad(out, s, sp, false);
      } else if (verb == 'q') {
        Pad(out, sp.plus ? QuoteToASCII(s) : Quote(s), sp, false);
      } else if (verb == 'x' || verb == 'X') {
        static const char* kLower = "0123456789abcdef";
        static const char* kUpper = "0123456789ABCDEF";
        const char* digits = verb == 'x' ? kLower : kUpper;
        std::string hex;
        // The unsigned type matters: a signed byte of 0x80 or more would give a negative index
        // after the shift.
        for (unsigned char c : s) {
          hex += digits[c >> 4];
          hex += digits[c & 15];
        }
        Pad(out, hex, sp, false);
      } else {
        bad("string", std::string(s));
      }
      return;
    }
    case T::kError: {
      const Error& e = *a.err();
      // An argument whose Error is empty prints as <nil>, like a nil argument.
      std::string text = e ? e.message() : "<nil>";
      if (verb == 'v' || verb == 's' || verb == 'w') {
        Pad(out, text, sp, false);
      } else if (verb == 'q') {
        Pad(out, Quote(text), sp, false);
      } else {
        bad("error", text);
      }
      return;
    }
    case T::kDuration: {
      // The argument carries a count of nanoseconds: %d prints that count, %v and %s the readable
      // duration.
      auto d = std::chrono::nanoseconds(a.i());
      if (verb == 'v' || verb == 's') {
        Pad(out, FormatDuration(d), sp, false);
      } else if (verb == 'd') {
        Pad(out, IntText(a.i(), 0, true, 'd', sp), sp, true);
      } else {
        bad("time.Duration", FormatDuration(d));
      }
      return;
    }
  }
}

// The pass shared by SprintfArgs and ErrorfArgs. When wrapped is not null, it receives the errors
// formatted with %w in order of appearance, as pointers borrowed from the arguments, to be used
// while those still live.
std::string Format(std::string_view format, std::initializer_list<FmtArg> args,
                   std::vector<const Error*>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  const FmtArg* next = args.begin();
  const FmtArg* end = args.end();
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      size_t j = format.find('%', i);
      if (j == std::string_view::npos) j = format.size();
      out.append(format.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may come in any order and repeat. A '0' met here is a flag, not part of the width:
    // %08d has zero set and width 8.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-')
        sp.minus = true;
      else if (f == '+')
        sp.plus = true;
      else if (f == '#')
        sp.sharp = true;
      else if (f == '0')
        sp.zero = true;
      else if (f == ' ')
        sp.space = true;
      else
        break;
    }
    // Reads a decimal number, or takes an int argument for '*'. No digits give -1. The cap of a
    // million is applied at each digit, so v * 10 cannot overflow however long the number.
    auto read_num = [&](int& dst) {
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (next != end && (next->type() == FmtArg::Type::kInt)) {
          dst = static_cast<int>(next->i());
          ++next;
        }
        return;
      }
      int v = -1;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        v = (v < 0 ? 0 : v * 10) + (format[i] - '0');
        if (v > 1'000'000) v = 1'000'000;
        ++i;
      }
      dst = v;
    };
    read_num(sp.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      read_num(sp.prec);
      // A bare dot means precision 0, so %.f prints no decimals.
      if (sp.prec < 0) sp.prec = 0;
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    // Checked before the arguments are looked at, so %% uses none up.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == end) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = *next++;
    // An empty error under %w is still printed, but there is nothing in it to wrap.
    if (verb == 'w' && wrapped != nullptr && a.type() == FmtArg::Type::kError && *a.err()) {
      wrapped->push_back(a.err());
    }
    FormatOne(out, verb, sp, a);
  }
  // Leftover arguments are printed as %v would: the format "a" with 1 and 2 gives a%!(EXTRA 1, 2).
  if (next != end) {
    out += "%!(EXTRA ";
    bool first = true;
    for (; next != end; ++next) {
      if (!first) out += ", ";
      first = false;
      std::string one;
      FormatOne(one, 'v', Spec{}, *next);
      out += one;
    }
    out += ')';
  }
  return out;
}

}  // namespace

// No list is passed, so %w prints the error's text here and wraps nothing.
std::string SprintfArgs(std::string_view format, std::initializer_list<FmtArg> args) {
  return Format(format, args, nullptr);
}

// A single %w error becomes the cause itself; several are copied and joined first, since Wrap is
// given one cause. With none, the error is text only.
Error ErrorfArgs(std::string_view format, std::initializer_list<FmtArg> args) {
  std::vector<const Error*> wrapped;
  std::string text = Format(format, args, &wrapped);
  if (wrapped.empty()) return Error(std::move(text));
  if (wrapped.size() == 1) return Error::Wrap(std::move(text), *wrapped[0]);
  std::vector<Error> causes;
  for (const Error* e : wrapped) causes.push_back(*e);
  Error joined = Error::Join(causes);
  return Error::Wrap(std::move(text), joined);
}

// Writes v so that it reads back unchanged: 1e20 is spelled out as 1 and twenty zeros, while 1e21
// reaches the threshold and becomes 1e+21.
std::string FormatFloatV(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits, then Go's %g layout rule with an exponent threshold of 21.
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof(sci), v, std::chars_format::scientific);
  // to_chars writes no terminating null; the copy into a string supplies the one atoi relies on
  // below.
  std::string s(sci, r.ptr);
  size_t e = s.find('e');
  int exp = std::atoi(s.c_str() + e + 1);
  if (exp < -4 || exp >= 21) {
    // Go writes at least two exponent digits: 1e+21, 1e-05.
    std::string mant = s.substr(0, e);
    char buf[16];
    std::snprintf(buf, sizeof(buf), "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return mant + buf;
  }
  // The exponent is between -4 and 20 here, so the fixed form is short and fits easily.
  char fixed[400];
  auto rf = std::to_chars(fixed, fixed + sizeof(fixed), v, std::chars_format::fixed);
  return std::string(fixed, rf.ptr);
}

namespace {

// Quote, and with ascii every character outside ASCII escaped as well (QuoteToASCII).
std::string QuoteImpl(std::string_view s, bool ascii) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(s.size() + 2);
  auto hex = [&](char prefix, uint32_t v, int digits) {
    out += '\\';
    out += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
  };
  size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s, i);
    // A negative rune stands for input that does not decode; the byte at i is shown by its value,
    // as in \xff.
    if (d.rune < 0) {
      hex('x', static_cast<unsigned char>(s[i]), 2);
    } else if (d.rune == '"' || d.rune == '\\') {
      // Left bare, a quote would end the quoted text and a backslash would start an escape.
      out += '\\';
      out += static_cast<char>(d.rune);
    } else if (IsPrint(static_cast<char32_t>(d.rune)) && !(ascii && d.rune >= 0x80)) {
      // Printable characters keep their original bytes; with ascii set, those from 0x80 up go on
      // to the numeric escapes.
      out.append(s.substr(i, d.len));
    } else {
      switch (d.rune) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // The escape widens with the code point: 0x01 gives \x01 and, with ascii set, U+1F600
          // gives \U0001f600.
          if (d.rune < 0x80) {
            hex('x', static_cast<uint32_t>(d.rune), 2);
          } else if (d.rune < 0x10000) {
            hex('u', static_cast<uint32_t>(d.rune), 4);
          } else {
            hex('U', static_cast<uint32_t>(d.rune), 8);
          }
      }
    }
    i += d.len;
  }
  out += '"';
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteImpl(s, false); }
std::string QuoteToASCII(std::string_view s) { return QuoteImpl(s, true); }

}  // namespace vt::core
