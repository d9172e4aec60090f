#pragma once

// Decoding of the (decompressed) records of one produced batch.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kafkaproto/record_batch.h"
#include "pkg/core/error.h"
#include "pkg/kafka/types/kafka_error.h"

namespace vt::kafka::utils {

inline constexpr int64_t kMaxRecordBytes = 32000000;
// The smallest encoded record (length, attributes, deltas, null key and value, no headers).
inline constexpr size_t kMinRecordBytes = 7;

struct DecodedRecords {
  std::vector<kafkaproto::Record> records;  // views into the input
  core::Error err;                          // a record the codec could not read
  std::optional<types::KafkaError> kerr;    // what the client is answered with
};

// Decodes up to `count` records. A record announcing more than 32,000,000 bytes is
// MESSAGE_TOO_LARGE; a short or malformed length ends the list early without error. A negative
// count is CORRUPT_MESSAGE; room is made only for as many records as the bytes can hold, since
// the count comes from the client.
DecodedRecords DecodeRecords(int32_t count, std::string_view records);

}  // namespace vt::kafka::utils
