#pragma once

// The JSON text of a value as counted bytes, for what keeps the text (a message's content).

#include "morva/internal/value/bytes.h"
#include "morva/internal/value/json.h"
#include "pkg/core/result.h"

namespace morva::value {

// EncodeJSON as bytes of their own: a short text is copied out of the thread's working string in
// one block with its count (or held inline), a long one adopted.
vt::core::Result<Bytes> EncodeJSONBytes(const Value& v, const EncodeOptions& opts = {});

}  // namespace morva::value
