#pragma once

#include "pkg/core/error.h"

namespace vt::stream::streamtypes {

// Invariant violations of the segment format (broken ordering or consistency inside a file):
// counted and logged, and returned as "[invariant violation] <cause>" wrapping the cause (or
// "[non-paging invariant violation] ..."). They stop the process when invariant violations are
// set to do so.
core::Error InvariantViolation(const core::Error& cause);
core::Error NonPagingInvariantViolation(const core::Error& cause);

}  // namespace vt::stream::streamtypes
