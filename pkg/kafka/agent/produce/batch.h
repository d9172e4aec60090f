#pragma once

// Reading a produced Kafka record batch (magic 2): the 61-byte header, the rules a batch must
// satisfy for the request's version, and the decoding of its (decompressed) records.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kafkaproto/record_batch.h"
#include "pkg/core/result.h"
#include "pkg/kafka/types/kafka_error.h"

namespace vt::kafka::agent::produce {

inline constexpr size_t kBatchHeaderSize = 61;
// A record whose length with its prefix is above this is refused with MESSAGE_TOO_LARGE.
inline constexpr int64_t kMaxRecordBytes = 32'000'000;

struct BatchHeader {
  int64_t FirstOffset = 0;
  int32_t Length = 0;
  int32_t PartitionLeaderEpoch = 0;
  int8_t Magic = 0;
  uint32_t CRC = 0;
  int16_t Attributes = 0;
  int32_t LastOffsetDelta = 0;
  int64_t FirstTimestamp = 0;
  int64_t MaxTimestamp = 0;
  int64_t ProducerID = 0;
  int16_t ProducerEpoch = 0;
  int32_t FirstSequence = 0;
  int32_t NumRecords = 0;
  // Length - 49 bytes after the header; a view into the partition's bytes.
  std::string_view Records;

  uint8_t Codec() const { return static_cast<uint8_t>(Attributes & 0x07); }
};

// Reads the header at the front of `src` and the records section it announces; later bytes are
// not looked at. Fails when Length is 48 or less or `src` is shorter than announced.
core::Result<BatchHeader> ReadBatchHeader(std::string_view src);

// The version rules of a batch: nothing below version 3; from 3 at least one record and magic
// 2; from 3 to 6 a known codec other than zstd.
std::optional<types::KafkaError> ValidateRecordBatch(int16_t version, const BatchHeader& h);

// One record of a batch as views into the (decompressed) records section; its headers are the
// HeaderCount entries from HeaderBegin on of the headers list DecodeRecords filled.
struct DecodedRecord {
  int32_t Length = 0;  // the record's length field
  int64_t TimestampDelta = 0;
  std::optional<std::string_view> Key;
  std::optional<std::string_view> Value;
  uint32_t HeaderBegin = 0;
  uint32_t HeaderCount = 0;
};

struct DecodedHeader {
  std::string_view Key;
  std::optional<std::string_view> Value;
};

struct DecodeResult {
  core::Error Err;                         // a record that cannot be read
  std::optional<types::KafkaError> Kafka;  // a record over kMaxRecordBytes
};

// Decodes up to `count` length-prefixed records from `data` into `records` and their headers
// into `headers` (both emptied first; their storage is reused from call to call, so decoding
// allocates nothing per record). Stops without error at a missing, negative or too long length
// prefix (so fewer records may come back); bytes after the last record are ignored. Views point
// into `data`.
DecodeResult DecodeRecords(std::string_view data, int32_t count,
                           std::vector<DecodedRecord>* records,
                           std::vector<DecodedHeader>* headers);

}  // namespace vt::kafka::agent::produce
