#pragma once
// Fetched segment records re-encoded as one Kafka record batch (magic 2).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kafkaproto/record_batch.h"
#include "pkg/compression/compression.h"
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
// first. batch receives the header fields written. With the default codec (app_type NOT_SET),
// records that the codec does not make smaller go uncompressed.
std::optional<types::KafkaError> EncodeFetchBatch(const FetchPartitionIterator& it,
                                                  int32_t num_records, std::string_view records,
                                                  streampb::CompressionType app_type,
                                                  uint8_t default_codec, std::string* dst,
                                                  kafkaproto::RecordBatch* batch);

// The bytes of one partition's batch in an answer. Uncompressed, they are the buffer the records
// were written into; lz4-compressed, the frame is written into storage that is not cleared
// before it is written.
class BatchBytes final : public compression::OutputSink {
 public:
  BatchBytes() = default;
  explicit BatchBytes(std::string s) : str_(std::move(s)) {}
  BatchBytes(BatchBytes&&) noexcept = default;
  BatchBytes& operator=(BatchBytes&& o) noexcept;
  ~BatchBytes() override;

  char* data() override { return raw_ ? raw_.get() : str_.data(); }
  size_t size() const override { return raw_ ? size_ : str_.size(); }
  void Resize(size_t n, size_t keep) override;
  std::string_view view() const {
    return raw_ ? std::string_view(raw_.get(), size_) : std::string_view(str_);
  }
  bool empty() const { return size() == 0; }
  void clear();

 private:
  std::string str_;
  std::unique_ptr<char[]> raw_;  // when set, the bytes are its first size_ (a pooled buffer)
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The same, for records that follow kFetchBatchHeaderBytes of room in records: uncompressed,
// the header is written into that room and the records stay where they are (out takes the
// buffer, and records is left empty); compressed, out receives the batch and records is left as
// it is, for the caller to reuse. As above, the default codec falls back to uncompressed when it
// does not make the records smaller. On an error out is emptied.
std::optional<types::KafkaError> EncodeFetchBatchInPlace(const FetchPartitionIterator& it,
                                                         int32_t num_records, std::string& records,
                                                         streampb::CompressionType app_type,
                                                         uint8_t default_codec, BatchBytes* out,
                                                         kafkaproto::RecordBatch* batch);

// A read that found from its fetch offset on only records of aborted transactions, or holes
// that compaction left where it removed records, answers with a control batch that covers
// them: the batch spans base_offset to base_offset + covered - 1 and holds one abort
// marker (producer -1) at its last offset. Consumers skip control batches and go on after
// them, as they do past an aborted transaction's marker; a batch without records would leave
// some clients asking for the same offset again. covered is at least 1 and at most 2^31 - 1.
void EncodeSkippedStretchBatch(int64_t base_offset, int32_t covered, int64_t timestamp_ms,
                               BatchBytes* out, kafkaproto::RecordBatch* batch);

}  // namespace vt::kafka::agent::fetch
