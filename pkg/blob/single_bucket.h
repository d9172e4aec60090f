#pragma once

#include <memory>

#include "pkg/blob/bucket.h"
#include "pkg/blob/driver.h"
#include "pkg/instrumentation/scope.h"

namespace vt::blob {

// A bucket over one driver with its own read, write and delete breakers, the write, read and
// delete fault points, resumable reads and 256 KiB buffered streamed writes.
BucketPtr NewSingleBucket(DriverPtr driver, BucketCircuitBreakers cb,
                          std::shared_ptr<const instrumentation::Scope> scope);

// The bytes still to read of a range of `length` after `already_read` bytes: lengths of 0 or
// less are returned unchanged; reading past the length is an invariant violation.
Result<int64_t> CheckRemainingLength(int64_t length, int64_t already_read);

inline constexpr size_t kWriteBufferSize = 262144;
inline constexpr int64_t kMaxResumes = 5;

}  // namespace vt::blob
