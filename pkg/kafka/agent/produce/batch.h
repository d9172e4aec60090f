#pragma once

// The rules a produced record batch must satisfy for the request's version. The batch itself is
// read by the codec (kafkaproto/record_batch.h).

#include <cstdint>
#include <optional>

#include "kafkaproto/record_batch.h"
#include "pkg/kafka/types/kafka_error.h"

namespace vt::kafka::agent::produce {

// A record whose length with its prefix is above this is refused with MESSAGE_TOO_LARGE.
inline constexpr int64_t kMaxRecordBytes = 32'000'000;

// The version rules of a batch: nothing below version 3; from 3 at least one record and magic
// 2; from 3 to 6 a known codec other than zstd.
std::optional<types::KafkaError> ValidateRecordBatch(int16_t version,
                                                     const kafkaproto::RecordBatch& h);

}  // namespace vt::kafka::agent::produce
