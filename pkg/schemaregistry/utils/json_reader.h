#pragma once

// Reads a JSON document into generic values with every number read exactly: a number with a
// fraction or an exponent becomes the double nearest to its text (the JSON library's own reading
// may be an ulp off for long mantissas, and schema bounds and enum values are compared with
// doubles read exactly from records).

#include <boost/json/value.hpp>
#include <string_view>

#include "pkg/core/result.h"

namespace vt::schemaregistry::utils {

core::Result<boost::json::value> ReadJSON(std::string_view text, size_t max_depth);

}  // namespace vt::schemaregistry::utils
