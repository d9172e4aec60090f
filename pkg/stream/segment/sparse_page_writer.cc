/*
 * Gathers encoded records into one pending page and hands it to an UnderlyingWriter when the size
 * limit is reached or Flush is called. The pending record bytes, the position count and the bitmap
 * describe the same page, so they are filled and cleared together. Skips only advance the count,
 * which leaves holes in the bitmap. Reset must supply the writer and the page identity before a
 * page is written, and Flush must precede the next Reset or the pending page is dropped.
 */
#include "pkg/stream/segment/sparse_page_writer.h"

#include "pkg/compression/compression.h"
#include "pkg/core/sprintf.h"
#include "pkg/protostream/wire.h"
#include "pkg/stream/segment/batch_writer.h"
#include "pkg/stream/segment/pb_names.h"
#include "pkg/stream/streamtypes/invariant.h"

namespace vt::stream::segment {

namespace {

using protostream::WireReader;
using protostream::WireType;

class PageWriter final : public SparsePageWriter {
 public:
  PageWriter(bool is64, segmentpb::CompressionType compression, bool l0, uint64_t page_size)
      : is64_(is64), compression_(compression), l0_(l0), limit_(page_size) {}

  bool CurrentPageEmpty() const override { return records_.empty(); }

  core::Error Flush(const core::Context& ctx) override { return MaybeFlushPage(ctx, 0, true); }

  void Reset(uint32_t stream_id, uint32_t shard_id, std::string_view vcid,
             UnderlyingWriter* w) override {
    stream_id_ = stream_id;
    shard_id_ = shard_id;
    vcid_.assign(vcid);
    records_.clear();
    count_ = 0;
    bits32_.Clear();
    bits64_.Clear();
    w_ = w;
  }

  // No page is cut here, so holes after the last record stay in that record's page, while holes
  // before any record wait in count_ for the next one.
  core::Error SkipManyRecords(const core::Context&, uint64_t n) override {
    count_ += n;
    return {};
  }
  core::Error SkipSingleRecord(const core::Context&) override {
    ++count_;
    return {};
  }

  core::Error WriteSingleRecord(const core::Context& ctx, std::string_view record) override {
    // The flush must come first because it resets count_, and count_ is the position this record
    // gets in its page.
    VT_RETURN_IF_ERROR(MaybeFlushPage(ctx, record.size(), false));
    // 0x0a is the protobuf tag of field 1 with a length-delimited value, (1 << 3) | 2, the same
    // field FirstFileIndex reads back.
    records_.push_back(0x0a);
    protostream::AppendVarint(records_, record.size());
    records_.append(record);
    if (is64_) {
      bits64_.Add(count_);
    } else {
      auto pos = AssertUint64FitsIntoUint32(count_);
      if (!pos.ok()) return pos.error();
      bits32_.Add(*pos);
    }
    ++count_;
    return {};
  }

  core::Error WritePageWithBitset(const core::Context& ctx, std::string_view record_set,
                                  uint64_t count,
                                  std::optional<std::string_view> bitmap64) override {
    if (!is64_) {
      return streamtypes::InvariantViolation(
          core::Error("WritePageWithBitset should only be used with 64bit page writers"));
    }
    VT_RETURN_IF_ERROR(MaybeFlushPage(ctx, record_set.size(), false));
    // No bitmap means that every position holds a record; a bitmap with count bits set is taken
    // the same way, so one range can be added at once.
    bool dense = true;
    if (bitmap64) {
      if (core::Error err = scratch_.Deserialize(*bitmap64); err) {
        return core::Errorf("could not deserialize skipped bytes bitset (64-bit version): %w", err);
      }
      dense = scratch_.Cardinality() == count;
    }
    if (dense) {
      bits64_.AddRange(count_, count_ + count);
    } else {
      // The bitmap's positions are relative to the input page and get shifted. With count_ 5,
      // count 3 and bits 0 and 2, the page gains positions 5 and 7, 6 stays a hole, and count_
      // becomes 8.
      Bitmap64::Iterator it(scratch_);
      for (uint64_t p; it.Next(p);) bits64_.Add(count_ + p);
    }
    count_ += count;
    records_.append(record_set);
    return {};
  }

 private:
  // The L0 file index of the current page's first record; 0 with an invariant violation when it
  // cannot be read or the record has none (the page is written all the same).
  uint64_t FirstFileIndex() const {
    WireReader r(records_);
    uint32_t field;
    WireType wt;
    std::string_view first;
    core::Result<std::optional<uint64_t>> idx = core::Error("malformed record set");
    if (r.ReadTag(field, wt) && field == 1 && wt == protostream::kBytes && r.ReadBytes(first)) {
      idx = ExtractFirstFileIndexFromRecord(first);
    }
    if (!idx.ok()) {
      streamtypes::InvariantViolation(
          core::Errorf("error extracting FileIndex from first record: %w", idx.error()));
      return 0;
    }
    if (!*idx) {
      streamtypes::InvariantViolation(core::Error("FileIndex not found in the first record"));
      return 0;
    }
    return **idx;
  }

  // With no record bytes nothing is written, even when forced, so a record larger than the limit
  // still goes into an empty page. At limit 100 with 60 bytes pending, adding 40 flushes first and
  // adding 39 does not.
  core::Error MaybeFlushPage(const core::Context& ctx, uint64_t adding, bool force) {
    const uint64_t n = records_.size();
    if (n == 0) return {};
    if (!force && n + adding < limit_) return {};
    return WriteCurrentPage(ctx);
  }

  core::Error WriteCurrentPage(const core::Context& ctx) {
    // Taken now because the swap below empties records_, and the size hint must give the
    // uncompressed length.
    const uint64_t n = records_.size();
    // Read before the record set moves into the page: without compression it is swapped out.
    const uint64_t file_index = l0_ ? FirstFileIndex() : 0;
    segmentpb::RecordBatch& p = page_;
    p.Clear();
    p.set_stream_id(stream_id_);
    p.set_shard_id(shard_id_);
    p.set_virtual_cluster_id(vcid_);
    switch (compression_) {
      case segmentpb::COMPRESSION_TYPE_NONE:
        p.mutable_record_set()->swap(records_);
        break;
      case segmentpb::COMPRESSION_TYPE_ZSTD:
        if (core::Error err = compression::Zstd().CompressAppend(*p.mutable_record_set(), records_);
            err) {
          return core::Errorf("zstd.Write err: %w", err);
        }
        break;
      case segmentpb::COMPRESSION_TYPE_LZ4:
        if (core::Error err = compression::CompressLZ4Block(*p.mutable_record_set(), records_);
            err) {
          return core::Errorf("lz4.CompressBlock err: %w", err);
        }
        break;
      default:
        return core::Errorf("unhandled CompressionType %v", CompressionTypeName(compression_));
    }
    const uint64_t cardinality = is64_ ? bits64_.Cardinality() : bits32_.Cardinality();
    // A bitmap is written only when there are holes: 8 positions with 7 bits set need one, 8 with
    // 8 do not.
    if (cardinality != count_) {
      if (is64_) {
        bits64_.SerializeAppend(*p.mutable_record_indexes_64());
        p.set_record_indexes(std::string(kRecordIndexes64Marker));
      } else {
        bits32_.SerializeAppend(*p.mutable_record_indexes());
      }
    }
    p.set_kafka_producer_id(0);
    p.set_kafka_producer_epoch(0);
    p.set_kafka_first_sequence(0);
    p.set_compression_type(compression_);
    p.set_uncompressed_size_hint(n);
    p.set_count(count_);
    if (core::Error err = w_->WritePageWithL0Metadata(ctx, p, L0Metadata{file_index}); err) {
      return core::Errorf("WritePage failed, err: %w", err);
    }
    records_.clear();
    count_ = 0;
    bits32_.Clear();
    bits64_.Clear();
    return {};
  }

  const bool is64_;
  const segmentpb::CompressionType compression_;
  const bool l0_;
  const uint64_t limit_;
  UnderlyingWriter* w_ = nullptr;
  // Reused for each page, so the writer must not rely on a reference to it after its call returns.
  segmentpb::RecordBatch page_;
  uint32_t stream_id_ = 0, shard_id_ = 0;
  std::string vcid_;
  std::string records_;
  // Positions in the pending page, holes included; also the position the next record will take.
  uint64_t count_ = 0;
  Bitmap32 bits32_;
  Bitmap64 bits64_;
  Bitmap64 scratch_;
};

}  // namespace

std::unique_ptr<SparsePageWriter> NewSparsePageWriter(segmentpb::CompressionType compression,
                                                      bool l0_metadata, uint64_t page_size) {
  return std::make_unique<PageWriter>(false, compression, l0_metadata, page_size);
}

std::unique_ptr<SparsePageWriter> New64bitsSparsePageWriter(segmentpb::CompressionType compression,
                                                            bool l0_metadata, uint64_t page_size) {
  return std::make_unique<PageWriter>(true, compression, l0_metadata, page_size);
}

core::Result<std::optional<uint64_t>> ExtractFirstFileIndexFromRecord(std::string_view record) {
  WireReader r(record);
  while (!r.Done()) {
    uint32_t field;
    WireType wt;
    if (!r.ReadTag(field, wt)) {
      return core::Errorf("error extracting FileIndex from record bytes: %w",
                          core::Error("malformed tag"));
    }
    // A field 11 with another wire type is skipped like an unrelated field.
    if (field == BatchRecordFileIndexProtoTag && wt == protostream::kVarint) {
      uint64_t v;
      if (!r.ReadVarint(v)) {
        return core::Errorf("error extracting FileIndex from record bytes: %w",
                            core::Error("malformed varint"));
      }
      return std::optional<uint64_t>(v);
    }
    if (!r.SkipValue(wt)) {
      return core::Errorf("error extracting FileIndex from record bytes: %w",
                          core::Error("malformed field"));
    }
  }
  // Running out of fields is not an error: an empty record also ends here, and FirstFileIndex
  // reports the absence and uses 0.
  return std::optional<uint64_t>();
}

}  // namespace vt::stream::segment
