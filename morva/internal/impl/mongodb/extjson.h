#pragma once

// Documents written as MongoDB Extended JSON, compact (no blanks), HTML characters left as they
// are. Canonical mode keeps every type in a wrapper ({"$numberInt":"1"}); relaxed mode writes
// numbers as JSON numbers and dates between 1970 and 9999 as ISO-8601 text.

#include <bson/bson.h>

#include <string>

#include "pkg/core/result.h"

namespace morva::impl::mongodb {

// Fails for a document whose bytes are not well formed.
vt::core::Result<std::string> MarshalExtJSON(const bson_t& doc, bool canonical);

}  // namespace morva::impl::mongodb
