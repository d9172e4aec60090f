/*
 * Turns parsed JSON values into compact text appended to a caller's string, with object keys in a
 * chosen order so that the layout does not depend on how the input was ordered. SanitizeRawValue
 * walks arrays itself, hands objects to SanitizeMap with a callback that leads back into it, and
 * passes scalars to WriteJSON. WriteJSON called directly on an object keeps the stored key order
 * instead. The functions append to one shared buffer and do not roll back, so after an error it
 * holds partial text.
 */
#include "pkg/schemaregistry/sanitize/sanitize.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "pkg/core/sprintf.h"

namespace vt::schemaregistry::sanitize {

namespace json = boost::json;

namespace {

// Numbers decode as doubles; they are written in the shortest form that reads back the same,
// as fixed digits between 1e-6 and 1e21 and with an exponent outside.
void WriteNumber(double x, std::string& b) {
  // JSON has no spelling for infinity or NaN.
  if (!std::isfinite(x)) {
    b += "null";
    return;
  }
  // Ample room: in the fixed range the longest text is a sign, "0.", five zeros and 17 digits,
  // about 25 characters.
  char buf[64];
  double a = std::fabs(x);
  // Zero is excluded because it lies below 1e-6 and would otherwise be written as 0e+00.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, x,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  if (exp) {
    // 1.5e-07 is written 1.5e-7.
    size_t e = s.find('e');
    // to_chars pads exponents to two digits. Only negative ones can have a leading zero here,
    // since positive exponents start at 21; 1e-10 has a 1 in that place and is left alone.
    if (e != std::string_view::npos && e + 3 < s.size() && s[e + 1] == '-' && s[e + 2] == '0') {
      b.append(s.substr(0, e + 2));
      b.append(s.substr(e + 3));
      return;
    }
  }
  b.append(s);
}

// Length of the UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Len(std::string_view s, size_t i) {
  // Needs i < s.size(); the caller's loop ensures it.
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is invalid, and this check keeps the loop below
  // inside the view.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF. C0 80 decodes to 0, which fits in
  // one byte, so it is refused; ED A0 80 gives D800, a surrogate.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// Sorts by rank, then bytewise by name: with ranks type = 0, name = 1 and doc = 1 the order is
// type, doc, name. The views point into o, which must stay unchanged while they are used. rank
// must give the same answer for the same key, or the sort order is not well defined.
std::vector<std::string_view> RankedKeys(const json::object& o, RankFn rank) {
  std::vector<std::string_view> keys;
  keys.reserve(o.size());
  for (const auto& kv : o) keys.push_back(kv.key());
  std::sort(keys.begin(), keys.end(), [rank](std::string_view a, std::string_view b) {
    int8_t ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    return a < b;
  });
  return keys;
}

}  // namespace

void WriteJSONString(std::string_view s, std::string& b) {
  static const char kHex[] = "0123456789abcdef";
  b.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          b += "\\\"";
          break;
        case '\\':
          b += "\\\\";
          break;
        case '\n':
          b += "\\n";
          break;
        case '\r':
          b += "\\r";
          break;
        case '\t':
          b += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          b += "\\u00";
          b.push_back(kHex[c >> 4]);
          b.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            b += "\\u00";
            b.push_back(kHex[c >> 4]);
            b.push_back(kHex[c & 0xF]);
          } else {
            b.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      b += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in script sources.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The two characters are E2 80 A8 and E2 80 A9; the FE mask drops the last bit so one test
      // matches both.
      b += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
    } else {
      b.append(s.substr(i, n));
    }
    i += n;
  }
  b.push_back('"');
}

void WriteJSON(const json::value& v, std::string& b) {
  switch (v.kind()) {
    case json::kind::null:
      b += "null";
      return;
    case json::kind::bool_:
      b += v.get_bool() ? "true" : "false";
      return;
    case json::kind::int64:
      // Integers go through double like other numbers, so 1 and 1.0 are both written as 1, and
      // integers beyond 2^53 may be rounded.
      WriteNumber(static_cast<double>(v.get_int64()), b);
      return;
    case json::kind::uint64:
      WriteNumber(static_cast<double>(v.get_uint64()), b);
      return;
    case json::kind::double_:
      WriteNumber(v.get_double(), b);
      return;
    case json::kind::string:
      WriteJSONString(v.get_string(), b);
      return;
    case json::kind::array: {
      b.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) b.push_back(',');
        first = false;
        WriteJSON(e, b);
      }
      b.push_back(']');
      return;
    }
    case json::kind::object: {
      b.push_back('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) b.push_back(',');
        first = false;
        WriteJSONString(kv.key(), b);
        b.push_back(':');
        WriteJSON(kv.value(), b);
      }
      b.push_back('}');
      return;
    }
  }
}

core::Error WrapElementError(const core::Error& e) {
  return core::Errorf("failed to sanitize element: %w", e);
}

core::Error SanitizeMap(const json::object& o, const KeyWriter& write_value, RankFn rank,
                        std::string& b) {
  b.push_back('{');
  bool first = true;
  for (std::string_view key : RankedKeys(o, rank)) {
    if (!first) b.push_back(',');
    first = false;
    b.push_back('"');
    b.append(key);
    b += "\":";
    // An error converts to true, so this branch is the failure path. The message names the key and
    // does not include the writer's own error.
    if (write_value(b, key)) {
      return core::Error(core::Sprintf("failed to write sanitized value for key: %v", key));
    }
  }
  b.push_back('}');
  return core::Error();
}

core::Error SanitizeRawValue(const json::value& v, std::string& b, RankFn rank) {
  if (const json::array* a = v.if_array()) {
    b.push_back('[');
    bool first = true;
    for (const auto& e : *a) {
      if (!first) b.push_back(',');
      first = false;
      // Each enclosing array adds its own prefix to the error on the way out.
      if (core::Error err = SanitizeRawValue(e, b, rank)) return WrapElementError(err);
    }
    b.push_back(']');
    return core::Error();
  }
  if (const json::object* o = v.if_object()) {
    return SanitizeMap(
        *o,
        [o, rank](std::string& out, std::string_view key) {
          // The key comes from this same object, so at() finds it. Passing rank on applies the
          // same ordering at every depth.
          return SanitizeRawValue(o->at(key), out, rank);
        },
        rank, b);
  }
  // Only scalars get here, so WriteJSON's unsorted object branch is not reached from this
  // function.
  WriteJSON(v, b);
  return core::Error();
}

}  // namespace vt::schemaregistry::sanitize
