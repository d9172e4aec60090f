#pragma once

// The process-wide cap on the bytes that a reader holding a whole stream in memory (the
// `to_the_end` scanner, whole-object codec readers) takes from one stream. A longer stream fails
// that read instead of growing memory without bound.
//
// The cap is 256 MiB unless the environment variable MORVA_MAX_STREAM_BYTES holds a positive
// decimal count when it is first read; a host may set it while it starts.

#include <cstdint>

#include "pkg/core/error.h"

namespace morva::codec {

int64_t MaxStreamBytes();
void SetMaxStreamBytes(int64_t n);

// "stream exceeds the limit of %v bytes held in memory"; IsStreamTooLarge tells it, through
// wraps, from other errors.
vt::core::Error ErrStreamTooLarge(int64_t limit);
bool IsStreamTooLarge(const vt::core::Error& err);

}  // namespace morva::codec
