#pragma once
// Fetched segment records re-encoded as one Kafka record batch (magic 2).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kafkaproto/record_batch.h"
#include "pkg/core/result.h"
#include "pkg/kafka/agent/fetch/partition_iterator.h"
#include "pkg/kafka/types/kafka_error.h"
#include "pkg/stream/pb/stream.pb.h"
#include "pkg/stream/segment/record_iter.h"

namespace vt::kafka::agent::fetch {

// Fills the reused scratch record from a decoded segment record; its views point into rec.
// Returns the record's length field.
int64_t SegmentRecordToKafka(const stream::segment::DecodedRecord& rec, kafkaproto::Record* out,
                             int32_t offset_delta, int64_t first_timestamp_ms);

// The codec of a partition's batch: its topic's compression, or default_codec when unset.
// ApplicationCompressionType values outside the known ones are refused.
core::Result<uint8_t> FetchCodecFor(streampb::CompressionType app_type, uint8_t default_codec);

// Parses a codec name ("none", "gzip", "snappy", "lz4", "zstd").
core::Result<uint8_t> ParseFetchCodec(std::string_view name);

// The bytes of a batch's header, before its records.
inline constexpr size_t kFetchBatchHeaderBytes = kafkaproto::kRecordBatchOverhead;

// Writes the header, the (compressed) records and the post fields into dst, which is emptied
// first. batch receives the header fields written.
std::optional<types::KafkaError> EncodeFetchBatch(const FetchPartitionIterator& it,
                                                  int32_t num_records, std::string_view records,
                                                  streampb::CompressionType app_type,
                                                  uint8_t default_codec, std::string* dst,
                                                  kafkaproto::RecordBatch* batch);

// The same, for records that follow kFetchBatchHeaderBytes of room in buf: uncompressed, the
// header is written into that room and the records stay where they are; compressed, buf is
// replaced by the batch. On an error buf is emptied.
std::optional<types::KafkaError> EncodeFetchBatchInPlace(const FetchPartitionIterator& it,
                                                         int32_t num_records, std::string* buf,
                                                         streampb::CompressionType app_type,
                                                         uint8_t default_codec,
                                                         kafkaproto::RecordBatch* batch);

}  // namespace vt::kafka::agent::fetch
