/*
 * Encodes records by hand as protobuf fields into one byte string, then compresses that string
 * into a page message that is reused from page to page. A page begins with Reset, takes writes and
 * skips, and ends with Close, which swaps buffers with the page, so another Reset must come before
 * the next Write. Skipped positions raise the position count but not the bitmap of written
 * positions, and that difference decides whether the page carries the bitmap.
 */
#include "pkg/stream/segment/batch_writer.h"

#include "pkg/compression/compression.h"
#include "pkg/core/sprintf.h"
#include "pkg/protostream/wire.h"
#include "pkg/stream/segment/pb_names.h"
#include "pkg/stream/streamtypes/invariant.h"

namespace vt::stream::segment {

namespace {

using protostream::AppendBytesField;
using protostream::AppendVarint;
using protostream::AppendVarintField;
using protostream::VarintSize;

// One byte for the tag, enough for field numbers up to 15, then the length and the bytes: n = 200
// gives 1 + 2 + 200 = 203.
size_t BytesFieldSize(size_t n) { return 1 + VarintSize(n) + n; }

// Must count exactly the bytes that Write emits for the header's fields, under the same
// conditions, because the result is written as the length in front of them.
size_t HeaderSize(const RecordHeader& h) {
  size_t n = 0;
  if (!h.Key.empty()) n += BytesFieldSize(h.Key.size());
  if (h.Value && !h.Value->empty()) n += BytesFieldSize(h.Value->size());
  if (!h.Value) n += 2;  // value_is_null
  return n;
}

}  // namespace

// The compression buffer grows with the batches it compresses, nothing is reserved ahead: the
// builders that own batch writers wait in a pool between files, and a buffer of several MiB
// reserved by each would stay with every idle one.
BatchWriter::BatchWriter() = default;

void BatchWriter::Reset(segmentpb::CompressionType compression) {
  compression_ = compression;
  count_ = 0;
  records_.clear();
  record_indexes64_.Clear();
}

core::Error BatchWriter::Write(std::optional<std::string_view> key,
                               std::optional<std::string_view> value, int64_t timestamp_ns,
                               segmentpb::TimestampType timestamp_type,
                               std::span<const RecordHeader> headers, int64_t producer_id) {
  // The position is taken before the count moves on: after one record and a skip of 2, the next
  // record is marked at position 3.
  record_indexes64_.Add(count_);
  ++count_;
  // The record's size first, since its length precedes it in the record set.
  size_t size = 0;
  if (key && !key->empty()) size += BytesFieldSize(key->size());
  if (value && !value->empty()) size += BytesFieldSize(value->size());
  if (!key) size += 2;
  if (!value) size += 2;
  if (timestamp_ns != 0) size += 1 + VarintSize(static_cast<uint64_t>(timestamp_ns));
  const int64_t ts_type = static_cast<int32_t>(timestamp_type);
  if (ts_type != 0) size += 1 + VarintSize(static_cast<uint64_t>(ts_type));
  for (const RecordHeader& h : headers) {
    const size_t hs = HeaderSize(h);
    size += 1 + VarintSize(hs) + hs;
  }
  // Ids 0 and -1 are both left out, so the stored record doesn't tell them apart.
  const bool write_pid = producer_id != 0 && producer_id != -1;
  if (write_pid) size += 1 + VarintSize(static_cast<uint64_t>(producer_id));

  // Field 1, length-delimited: 1 * 8 + 2. The appends below must follow the tests of the size pass
  // one for one, or a reader would cut the record at the wrong byte.
  records_.push_back(0x0a);
  AppendVarint(records_, size);
  if (key && !key->empty()) AppendBytesField(records_, 1, *key);
  if (value && !value->empty()) AppendBytesField(records_, 2, *value);
  if (!key) AppendVarintField(records_, 3, 1);
  if (!value) AppendVarintField(records_, 4, 1);
  if (timestamp_ns != 0) AppendVarintField(records_, 5, static_cast<uint64_t>(timestamp_ns));
  if (ts_type != 0) AppendVarintField(records_, 6, static_cast<uint64_t>(ts_type));
  for (const RecordHeader& h : headers) {
    // Field 7, length-delimited: 7 * 8 + 2 = 0x3a. A header with nothing to store still gets this
    // tag and a length of 0, so the number of headers is kept.
    records_.push_back(0x3a);
    AppendVarint(records_, HeaderSize(h));
    if (!h.Key.empty()) AppendBytesField(records_, 1, h.Key);
    if (h.Value && !h.Value->empty()) AppendBytesField(records_, 2, *h.Value);
    if (!h.Value) AppendVarintField(records_, 3, 1);
  }
  if (write_pid) AppendVarintField(records_, 8, static_cast<uint64_t>(producer_id));
  return {};
}

core::Result<segmentpb::RecordBatch*> BatchWriter::Close() {
  batch_.Clear();
  switch (compression_) {
    case segmentpb::COMPRESSION_TYPE_NONE:
      // The page takes the record set's buffer; its previous one comes back for the next page.
      batch_.mutable_record_set()->swap(records_);
      break;
    case segmentpb::COMPRESSION_TYPE_ZSTD: {
      compression_buffer_.clear();
      if (core::Error err = compression::Zstd().CompressAppend(compression_buffer_, records_);
          err) {
        return core::Errorf("zstd.Write err: %w", err);
      }
      batch_.mutable_record_set()->swap(compression_buffer_);
      break;
    }
    case segmentpb::COMPRESSION_TYPE_LZ4: {
      compression_buffer_.clear();
      if (core::Error err = compression::CompressLZ4Block(compression_buffer_, records_); err) {
        return core::Errorf("lz4.CompressBlock err: %w", err);
      }
      batch_.mutable_record_set()->swap(compression_buffer_);
      break;
    }
    default:
      return core::Errorf("BatchWriter unhandled compression type %v",
                          CompressionTypeName(compression_));
  }
  // Without a codec the swap has moved the records out of records_, so their size is read from the
  // page.
  const size_t uncompressed = compression_ == segmentpb::COMPRESSION_TYPE_NONE
                                  ? batch_.record_set().size()
                                  : records_.size();
  batch_.set_count(count_);
  batch_.set_uncompressed_size_hint(uncompressed);
  batch_.set_compression_type(compression_);
  // Each Write adds one new position, so the two numbers match only when nothing was skipped; a
  // page without gaps carries no bitmap.
  if (record_indexes64_.Cardinality() != count_) {
    std::string* bits = batch_.mutable_record_indexes_64();
    record_indexes64_.SerializeAppend(*bits);
    batch_.set_record_indexes(std::string(kRecordIndexes64Marker));
  }
  return &batch_;
}

core::Result<uint32_t> AssertUint64FitsIntoUint32(uint64_t n) {
  if (n >= (uint64_t{1} << 32)) {
    return streamtypes::InvariantViolation(
        core::Error("this uint64 should not be used to store ints that are bigger than 32 bits"));
  }
  return static_cast<uint32_t>(n);
}

}  // namespace vt::stream::segment
