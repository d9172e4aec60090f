#pragma once

// Reading JSON with deferred containers, for the value model's own use (see value.h and json.h).

#include <cstddef>

#include "morva/internal/value/json.h"

namespace morva::value {

// DecodeJSON of a shared buffer whose containers down to `levels` levels below the top level are
// deferred (none when levels is 0). Every byte of the text is checked at each deferred level it
// lies in, so `levels` also bounds how many times a byte is scanned.
vt::core::Result<Value> DecodeDeferred(const Bytes& text, const DecodeOptions& opts, int levels);

}  // namespace morva::value
