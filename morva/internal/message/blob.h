#pragma once

// The batch blob: a whole batch packed into one byte string, and unpacked again.
//
// Big-endian throughout:
//   offset 0       4 bytes   N, the number of parts (unsigned)
//   offset 4       4 bytes   L1, the length of part 1 (unsigned)
//   offset 8       L1 bytes  part 1
//   offset 8+L1    4 bytes   L2, the length of part 2
//   ...                      and so on for all N parts
// The total size is 4 × (N + 1) plus the sum of the lengths. Bytes after the last part are
// ignored when reading.

#include <cstddef>
#include <vector>

#include "morva/internal/value/bytes.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::message {

using value::Bytes;

// The width of every count and length field.
inline constexpr size_t kIntLen = 4;

// "serialised message bytes were in unexpected format"
const vt::core::Error& ErrBadMessageBytes();

// Packs the parts. Fails when a part is 4 GiB or longer, or there are 2^32 parts or more, which
// the 32-bit fields cannot describe.
vt::core::Result<Bytes> SerializeBytes(const std::vector<Bytes>& parts);

// Unpacks a blob; each part shares the blob's buffer. Fails with ErrBadMessageBytes when the
// blob is shorter than its count field, the count is not smaller than the blob's length, or a
// length field is missing or longer than what remains.
vt::core::Result<std::vector<Bytes>> DeserializeBytes(const Bytes& blob);

}  // namespace morva::message
