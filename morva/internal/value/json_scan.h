#pragma once

#include <cstddef>
#include <string_view>

namespace morva::value {

// The length of the first JSON value of s after leading white space, found by its brackets and
// strings alone, or for a number or literal by its grammar; what follows is not looked at. The
// whole text when the value never closes, so the decoder reports the truncation.
size_t FirstJSONValue(std::string_view s);

}  // namespace morva::value
