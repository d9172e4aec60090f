#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/core/result.h"

namespace vt::core {

// A human-readable byte size: a decimal number (digits with at most one point; commas are
// ignored) and an optional unit after optional white space, in any case. No unit or "b" means
// bytes; "k" "m" "g" "t" "p" "e" (each with or without a trailing "b") are powers of 1000,
// "ki" "mi" "gi" "ti" "pi" "ei" (with or without "b") powers of 1024. The product is truncated
// to whole bytes: "1MB" is 1,000,000, "50mib" is 52,428,800, "1.5k" is 1,500. Sizes beyond
// uint64 fail.
Result<uint64_t> ParseByteSize(std::string_view text);

}  // namespace vt::core
