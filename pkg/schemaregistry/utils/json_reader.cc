/*
 * Turns JSON text into a value tree by letting the parser call a handler as it reads, instead of
 * using the library's ready-made parse function. The handler puts finished pieces on a value
 * stack, where closing an array or object folds its members into one value. Doubles take a detour:
 * their text is gathered and converted again before being pushed. ReadJSON runs the parser once
 * over the whole input and takes the single value left on the stack.
 */
#include "pkg/schemaregistry/utils/json_reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <string>

namespace vt::schemaregistry::utils {

namespace json = boost::json;

namespace {

class Handler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  json::value_stack st;
  // Earlier pieces of the number now being read. Each final number callback must leave it empty,
  // or its digits would run into the next double.
  std::string number;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, json::string_view, json::error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, json::string_view, json::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view s, json::error_code&) {
    number.append(s.data(), s.size());
    double exact;
    // By now number holds the whole text, since s is only its last piece. The parser's own d stays
    // when from_chars reports an out-of-range value, as for 1e-400.
    auto r = std::from_chars(number.data(), number.data() + number.size(), exact);
    if (r.ec == std::errc() && r.ptr == number.data() + number.size() && std::isfinite(exact)) {
      d = exact;
    }
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

}  // namespace

core::Result<json::value> ReadJSON(std::string_view text, size_t max_depth) {
  json::parse_options opts;
  opts.max_depth = max_depth;
  json::basic_parser<Handler> p(opts);
  p.handler().st.reset();
  json::error_code ec;
  // Passing false says no more input follows, so a truncated document is an error rather than a
  // pause.
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one complete document: for "{} x" it consumes 3 of 4 bytes, which is
  // reported as extra data.
  if (!ec && n < text.size()) ec = json::error::extra_data;
  if (ec) return core::Error(ec.message());
  return p.handler().st.release();
}

}  // namespace vt::schemaregistry::utils
