/*
 * Renders decoded JSON values as text and names their kinds. GoValueText starts a recursive walk
 * that appends every nested value to one output string, sending all numbers through the same
 * double formatter. The recursion goes as deep as the value is nested.
 */
#include "pkg/schemaregistry/utils/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace vt::schemaregistry::utils {

namespace json = boost::json;

namespace {

// Shortest digits; an exponent below -4 or from 21 on, written with at least two digits.
void FloatText(double x, std::string& out) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  double a = std::fabs(x);
  // Zero is kept out of the exponent form, so it prints as "0". With no precision given, to_chars
  // picks the fewest digits that read back to the same double: 1e20 is written out in full, 1e21
  // gives "1e+21" and 0.00001 gives "1e-05". These bounds also keep the fixed form short enough
  // for buf.
  bool exp = a != 0 && (a < 1e-4 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, x,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void Append(const json::value& v, std::string& out) {
  switch (v.kind()) {
    case json::kind::null:
      out += "<nil>";
      return;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case json::kind::int64:
      // Integers beyond 2^53 may lose their last digits here: 9007199254740993 prints as
      // 9007199254740992.
      FloatText(static_cast<double>(v.get_int64()), out);
      return;
    case json::kind::uint64:
      FloatText(static_cast<double>(v.get_uint64()), out);
      return;
    case json::kind::double_:
      FloatText(v.get_double(), out);
      return;
    case json::kind::string:
      out.append(v.get_string());
      return;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(' ');
        first = false;
        Append(e, out);
      }
      out.push_back(']');
      return;
    }
    case json::kind::object: {
      // The views point into the object's own keys, which stay put because v is not changed during
      // the walk. Sorting by bytes makes the text independent of member order:
      // {"b":1,"a":[true,null]} gives map[a:[true <nil>] b:1].
      std::vector<std::string_view> keys;
      for (const auto& kv : v.get_object()) keys.push_back(kv.key());
      std::sort(keys.begin(), keys.end());
      out += "map[";
      bool first = true;
      for (std::string_view k : keys) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(k);
        out.push_back(':');
        Append(v.get_object().at(k), out);
      }
      out.push_back(']');
      return;
    }
  }
}

}  // namespace

std::string_view JsonKindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "unknown";
}

std::string GoValueText(const json::value& v) {
  std::string out;
  Append(v, out);
  return out;
}

}  // namespace vt::schemaregistry::utils
