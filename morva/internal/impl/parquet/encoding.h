#pragma once

// The value and level encodings: the RLE and bit-packed hybrid, DELTA_BINARY_PACKED, and the
// byte-array encodings built on it. Decoders check every count against the bytes that remain and
// never produce more values than the caller asks for.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::impl::parquet {

// The bits needed for values up to max.
int BitWidth(uint64_t max);

// Decodes `count` values of the hybrid encoding (without a length prefix) into out.
vt::core::Error DecodeHybrid(std::string_view data, int bit_width, size_t count,
                             std::vector<uint32_t>* out);
// Appends the hybrid encoding of vals (without a length prefix).
void EncodeHybrid(const std::vector<uint32_t>& vals, int bit_width, std::string* out);

// Decodes a DELTA_BINARY_PACKED run of at most max_count values; *consumed is its length.
vt::core::Error DecodeDeltaBinary(std::string_view data, size_t max_count,
                                  std::vector<int64_t>* out, size_t* consumed);
void EncodeDeltaBinary(const std::vector<int64_t>& vals, std::string* out);

// DELTA_LENGTH_BYTE_ARRAY and DELTA_BYTE_ARRAY: views into data (DLBA) or into `store` (DBA,
// whose values are rebuilt from prefixes). The total of the rebuilt bytes is charged against
// max_bytes.
vt::core::Error DecodeDeltaLength(std::string_view data, size_t max_count,
                                  std::vector<std::string_view>* out, size_t* consumed);
vt::core::Error DecodeDeltaByteArray(std::string_view data, size_t max_count, size_t max_bytes,
                                     std::vector<std::string>* out);

}  // namespace morva::impl::parquet
