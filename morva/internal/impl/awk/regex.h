#pragma once

// AWK's extended regular expressions on RE2 in POSIX mode with leftmost-longest matching, on
// bytes, with "." matching a newline and ^ and $ anchored at the ends of the text.

#include <memory>
#include <string_view>

#include "pkg/core/result.h"
#include "re2/re2.h"

namespace morva::impl::awk {

// Compiles an expression as AWK writes it; the escapes of AWK strings (\n, \t, \/, \", \ddd, …)
// stand for their characters. A bad expression is an error naming it. Expressions of the program
// text get more matcher memory than those built from strings at run time, which message data can
// choose.
enum class RegexSource { kProgram, kDynamic };
vt::core::Result<std::shared_ptr<const RE2>> CompileRegex(
    std::string_view ere, RegexSource source = RegexSource::kProgram);

}  // namespace morva::impl::awk
