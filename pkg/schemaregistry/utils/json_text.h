#pragma once

// Texts of decoded JSON values for error messages.

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace vt::schemaregistry::utils {

// "string", "number", "boolean", "null", "array" or "object".
std::string_view JsonKindName(const boost::json::value& v);

// A value in its default text form: <nil> for null, numbers as doubles (5, 0.5, 1e+21), strings
// as they are, lists as [a b], objects as map[k:v ...] with sorted keys.
std::string GoValueText(const boost::json::value& v);

}  // namespace vt::schemaregistry::utils
