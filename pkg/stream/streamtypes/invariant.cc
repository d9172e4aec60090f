/*
 * Hands invariant violations of the segment format to xerrors, keeping the paging and non-paging
 * kinds apart.
 */
#include "pkg/stream/streamtypes/invariant.h"

#include "pkg/xerrors/invariant.h"

namespace vt::stream::streamtypes {

core::Error InvariantViolation(const core::Error& cause) {
  return xerrors::NewInvariantViolation(cause);
}

core::Error NonPagingInvariantViolation(const core::Error& cause) {
  return xerrors::NewNonPagingInvariantViolation(cause);
}

}  // namespace vt::stream::streamtypes
