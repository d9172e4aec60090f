/*
 * Turns fetched records into Kafka record batches. The record bytes sit behind
 * kFetchBatchHeaderBytes of reserved room; StartBatch picks the codec and attributes, the records
 * are compressed or kept plain, and FinishBatch writes the header into the room and seals it.
 * Sealing comes last because the CRC covers the final header fields and records. EncodeFetchBatch
 * copies its input, while EncodeFetchBatchInPlace hands over or compresses a buffer that already
 * has the room. BatchBytes holds the result either as a string or as a buffer from the shared
 * pool.
 */
#include "pkg/kafka/agent/fetch/encode.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "pkg/core/sprintf.h"
#include "pkg/filecache/buffer_pool.h"

namespace vt::kafka::agent::fetch {

int64_t SegmentRecordToKafka(const stream::segment::DecodedRecord& rec, kafkaproto::Record* out,
                             int32_t offset_delta, int64_t first_timestamp_ms) {
  out->attributes = 0;
  out->key = rec.Key();
  out->value = rec.Value();
  // The output record may be reused, so headers of the previous record have to go first.
  out->headers.clear();
  for (const auto& h : rec.headers) out->headers.push_back({h.Key, h.NullableValue()});
  // Nanoseconds are cut to whole milliseconds before the subtraction: 1,234,567,890 ns is 1234 ms,
  // and with a first timestamp of 1230 the delta is 4.
  out->timestamp_delta = rec.timestamp_ns / 1'000'000 - first_timestamp_ms;
  out->offset_delta = offset_delta;
  return kafkaproto::RecordBodySize(*out);
}

// Compares the name exactly with the text form of each codec number from 0 up to zstd; the number
// returned is also what goes into the batch attributes.
core::Result<uint8_t> ParseFetchCodec(std::string_view name) {
  for (uint8_t c = 0; c <= compression::Type::kZstd; ++c) {
    if (compression::Type(c).String() == name) return c;
  }
  return core::Errorf("unknown fetch compression %q", name);
}

// A codec set on the topic wins, including an explicit NONE; only NOT_SET falls back to the
// agent's default.
core::Result<uint8_t> FetchCodecFor(streampb::CompressionType app_type, uint8_t default_codec) {
  switch (app_type) {
    case streampb::NOT_SET:
      return default_codec;
    case streampb::NONE:
      return compression::Type::kNone;
    case streampb::GZIP:
      return compression::Type::kGzip;
    case streampb::SNAPPY:
      return compression::Type::kSnappy;
    case streampb::LZ4:
      return compression::Type::kLz4;
    case streampb::ZSTD:
      return compression::Type::kZstd;
    default:
      return core::Errorf("unkown compression codec: %d", static_cast<int>(app_type));
  }
}

namespace {

// The batch's codec and header fields before its records; an error for what cannot be encoded.
std::optional<types::KafkaError> StartBatch(const FetchPartitionIterator& it,
                                            streampb::CompressionType app_type,
                                            uint8_t default_codec, uint8_t* codec,
                                            kafkaproto::RecordBatch* batch) {
  // The attributes have a single bit for the timestamp type, so a value other than 0 or 1 has no
  // encoding.
  if (it.timestampType != 0 && it.timestampType != 1) {
    return types::ErrKafkaStorageError.WithSubError(core::Sprintf(
        "error parsing internal timestamp type to kafka timestamp type: unknown timestamp type %d",
        it.timestampType));
  }
  auto c = FetchCodecFor(app_type, default_codec);
  if (!c.ok()) return types::ErrUnsupportedCompressionType.WithSubError(c.error().message());
  *codec = *c;
  *batch = kafkaproto::RecordBatch{};
  batch->partition_leader_epoch = 0;
  batch->producer_id = 0;
  batch->producer_epoch = 0;
  batch->base_sequence = 0;
  // The codec fills the low three bits and timestamp type 1 adds 0x08: codec 2 with type 1 gives
  // 0x0A.
  batch->attributes = static_cast<int16_t>(*codec | (it.timestampType == 1 ? 0x08 : 0));
  return std::nullopt;
}

// Fills the fields known once the records are written, then writes the header into the room
// at the front of the batch's n bytes and seals it (length, then the CRC, which covers the
// others).
void FinishBatch(const FetchPartitionIterator& it, int32_t num_records, char* data, size_t n,
                 kafkaproto::RecordBatch* batch) {
  batch->base_offset = static_cast<int64_t>(it.minOffset);
  // relativeOffset counts as one past the last position: a first position of 3 and a
  // relativeOffset of 10 give a delta of 6, so the batch spans seven offsets whatever num_records
  // says.
  batch->last_offset_delta =
      static_cast<int32_t>(it.relativeOffset - it.firstRecordRelativeOffset - 1);
  batch->base_timestamp = it.firstTimestampMs;
  batch->max_timestamp = it.maxTimestampMs;
  batch->num_records = num_records;
  // The length leaves out the 8-byte base offset and the 4-byte length field itself.
  batch->batch_length = static_cast<int32_t>(n - 12);
  batch->crc = 0;
  kafkaproto::PutRecordBatchHeader(data, *batch);
  batch->crc = kafkaproto::SealRecordBatch(data, n);
}

void FinishBatch(const FetchPartitionIterator& it, int32_t num_records, std::string* dst,
                 kafkaproto::RecordBatch* batch) {
  FinishBatch(it, num_records, dst->data(), dst->size(), batch);
}

core::Error CompressFailed(compression::Type type, const core::Error& err) {
  return core::Errorf("error compressing with compression codec %s: %s", type.String(),
                      err.message());
}

// Appends the records compressed with codec.
std::optional<types::KafkaError> AppendCompressed(uint8_t codec, std::string_view records,
                                                  std::string* dst) {
  compression::Type type(codec);
  core::Error err = type.Compressor()->CompressAppend(*dst, records);
  if (!err) return std::nullopt;
  // Drops the header room and any partial frame, so a failed call leaves no bytes that look like a
  // batch.
  dst->clear();
  return types::ErrKafkaStorageError.WithSubError(CompressFailed(type, err).message());
}

// A batch whose codec is the agent's own choice goes uncompressed when the codec did not make
// its records smaller (records that are already compressed or random): the client then reads
// the records where they lie in the answer instead of copying every byte out of the frame.
// A codec that a topic sets is kept whatever it gives.
bool SendPlain(streampb::CompressionType app_type, size_t records, size_t compressed) {
  // An equal size also goes plain: 1000 bytes that compress to 1000 gain nothing, while 999 stays
  // compressed.
  return app_type == streampb::NOT_SET && compressed >= records;
}

void MarkPlain(kafkaproto::RecordBatch* batch) {
  // Clears the three codec bits and keeps the rest, so 0x0A becomes 0x08.
  batch->attributes = static_cast<int16_t>(batch->attributes & ~0x07);
}

}  // namespace

std::optional<types::KafkaError> EncodeFetchBatch(const FetchPartitionIterator& it,
                                                  int32_t num_records, std::string_view records,
                                                  streampb::CompressionType app_type,
                                                  uint8_t default_codec, std::string* dst,
                                                  kafkaproto::RecordBatch* batch) {
  uint8_t codec = 0;
  if (auto kerr = StartBatch(it, app_type, default_codec, &codec, batch)) return kerr;
  dst->assign(kFetchBatchHeaderBytes, '\0');
  if (codec == compression::Type::kNone) {
    dst->append(records);
  } else if (auto kerr = AppendCompressed(codec, records, dst)) {
    return kerr;
  } else if (SendPlain(app_type, records.size(), dst->size() - kFetchBatchHeaderBytes)) {
    MarkPlain(batch);
    // Cuts the compressed frame off but keeps the header room, then the original records take its
    // place.
    dst->resize(kFetchBatchHeaderBytes);
    dst->append(records);
  }
  FinishBatch(it, num_records, dst, batch);
  return std::nullopt;
}

BatchBytes& BatchBytes::operator=(BatchBytes&& o) noexcept {
  // Clearing first returns this object's own pooled buffer; on self-assignment that would destroy
  // the contents to be kept. The source ends with size and capacity 0.
  if (this != &o) {
    clear();
    str_ = std::move(o.str_);
    raw_ = std::move(o.raw_);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

BatchBytes::~BatchBytes() { clear(); }

// Makes room for n bytes and preserves at least the first keep of them, as far as they exist.
// Bytes beyond those are unset, and pointers from data() may no longer hold afterwards.
void BatchBytes::Resize(size_t n, size_t keep) {
  // A pooled buffer that is large enough stays in place with its contents, so keep does not matter
  // here. String storage always moves to a pooled buffer.
  if (raw_ && n <= capacity_) {
    size_ = n;
    return;
  }
  // At least the room asked for, left unset: the caller writes it.
  filecache::PooledBuffer fresh = filecache::TakeBuffer(n);
  // Clipped to the new and the current size, so the copy stays inside both buffers.
  const size_t kept = std::min({keep, n, size()});
  if (kept > 0) std::memcpy(fresh.data.get(), data(), kept);
  // The old storage is let go only after the copy, since data() may point into this buffer or into
  // str_.
  if (raw_) filecache::GiveBuffer({std::move(raw_), capacity_});
  raw_ = std::move(fresh.data);
  str_ = std::string();
  size_ = n;
  capacity_ = fresh.capacity;
}

void BatchBytes::clear() {
  str_ = std::string();
  // The capacity goes back with the buffer, so it must be read before it is zeroed below.
  if (raw_) filecache::GiveBuffer({std::move(raw_), capacity_});
  raw_.reset();
  size_ = 0;
  capacity_ = 0;
}

// Expects records to start with kFetchBatchHeaderBytes of room, with the record bytes behind it.
// When the batch goes plain, the string's storage moves into out and records is left empty; when
// it is compressed, records stays with the caller.
std::optional<types::KafkaError> EncodeFetchBatchInPlace(const FetchPartitionIterator& it,
                                                         int32_t num_records, std::string& records,
                                                         streampb::CompressionType app_type,
                                                         uint8_t default_codec, BatchBytes* out,
                                                         kafkaproto::RecordBatch* batch) {
  out->clear();
  uint8_t codec = 0;
  if (auto kerr = StartBatch(it, app_type, default_codec, &codec, batch)) return kerr;
  // A shorter string would make the substr below throw; growing it gives an empty body instead.
  if (records.size() < kFetchBatchHeaderBytes) records.resize(kFetchBatchHeaderBytes);
  // This view points into records, which must therefore stay unchanged until compression and the
  // size comparison are done.
  const std::string_view body = std::string_view(records).substr(kFetchBatchHeaderBytes);
  if (codec == compression::Type::kLz4) {
    // The frame goes straight into the answer's storage, behind the header's room.
    out->Resize(kFetchBatchHeaderBytes, 0);
    if (core::Error err = compression::Lz4().CompressAppend(*out, body)) {
      out->clear();
      return types::ErrKafkaStorageError.WithSubError(
          CompressFailed(compression::Type(codec), err).message());
    }
    if (SendPlain(app_type, body.size(), out->size() - kFetchBatchHeaderBytes)) {
      out->clear();
      // Switching the codec to none leads into the plain ending below, which uses the untouched
      // records.
      codec = compression::Type::kNone;
    }
  } else if (codec != compression::Type::kNone) {
    // Other codecs write to a temporary string first, which is moved into out only if the
    // compressed form is kept.
    std::string batch_bytes(kFetchBatchHeaderBytes, '\0');
    if (auto kerr = AppendCompressed(codec, body, &batch_bytes)) return kerr;
    if (SendPlain(app_type, body.size(), batch_bytes.size() - kFetchBatchHeaderBytes)) {
      codec = compression::Type::kNone;
    } else {
      *out = BatchBytes(std::move(batch_bytes));
    }
  }
  if (codec == compression::Type::kNone) {
    // Changes nothing if the codec was none from the start; it matters when a compressed attempt
    // was given up and the attributes still name its codec.
    MarkPlain(batch);
    *out = BatchBytes(std::exchange(records, std::string()));
  }
  FinishBatch(it, num_records, out->data(), out->size(), batch);
  return std::nullopt;
}

// Covers a run of offsets without user records by one control batch, so that a client moves past
// them. covered must be at least 1: base 40 and covered 5 put the marker at offset 44, and the
// next fetch starts at 45.
void EncodeSkippedStretchBatch(int64_t base_offset, int32_t covered, int64_t timestamp_ms,
                               BatchBytes* out, kafkaproto::RecordBatch* batch) {
  const kafkaproto::ControlRecord marker{};  // an abort, coordinator epoch 0
  const std::string key = kafkaproto::ControlRecordKey(marker);
  const std::string value = kafkaproto::ControlRecordValue(marker);
  kafkaproto::Record rec;
  rec.offset_delta = covered - 1;
  rec.key = key;
  rec.value = value;
  *batch = kafkaproto::RecordBatch{};
  batch->base_offset = base_offset;
  batch->partition_leader_epoch = 0;
  // Kafka clients advance over control batches without handing their records to the application.
  batch->attributes = kafkaproto::kAttrTransactional | kafkaproto::kAttrControl;
  batch->last_offset_delta = covered - 1;
  batch->base_timestamp = timestamp_ms;
  batch->max_timestamp = timestamp_ms;
  // -1 in the three producer fields means the batch carries no producer identity or sequence.
  batch->producer_id = -1;
  batch->producer_epoch = -1;
  batch->base_sequence = -1;
  batch->num_records = 1;
  std::string bytes(kFetchBatchHeaderBytes, '\0');
  kafkaproto::AppendRecord(bytes, rec);
  kafkaproto::PutRecordBatchHeader(bytes.data(), *batch);
  // Length and CRC are stored in the caller's struct as well, so that it describes the sealed
  // bytes.
  batch->batch_length = static_cast<int32_t>(bytes.size() - 12);
  batch->crc = kafkaproto::SealRecordBatch(bytes.data(), bytes.size());
  *out = BatchBytes(std::move(bytes));
}

}  // namespace vt::kafka::agent::fetch
