/*
 * Turns a header, record pages and a footer into framed elements on a write stream, and gathers
 * the index that the footer carries. Each message passes through WriteElement, which encodes it,
 * checks its size, reserves limiter tokens and writes it through a byte counter, so offsets and
 * lengths come from that counter. OpenBatch records a batch's key and zeroes the running totals,
 * WritePage adds to them, and CloseBatch moves them into the per-batch and per-page arrays that
 * WriteFooter copies out. Those arrays run in parallel, so an opened batch must be closed before
 * the next one is opened or the footer is written.
 */
#include "pkg/stream/segment/writer.h"

#include <algorithm>
#include <numeric>

#include "pkg/core/sprintf.h"
#include "pkg/crc32c/crc32c.h"
#include "pkg/protostream/wire.h"
#include "pkg/stream/segment/pb_names.h"
#include "pkg/stream/segment/throughput_limiter.h"
#include "pkg/stream/streamtypes/invariant.h"

namespace vt::stream::segment {

namespace {

using protostream::PutVarint;
using streamtypes::InvariantViolation;

// Copies rather than moves, so the writer's vectors keep their contents for the accessors after
// the footer is built.
template <class T>
void Assign(google::protobuf::RepeatedField<T>* dst, const std::vector<T>& src) {
  dst->Assign(src.begin(), src.end());
}

}  // namespace

std::unique_ptr<ThroughputLimiter> NewThroughputLimiter(const WriterOptions& opts,
                                                        core::Clock& clock) {
  // Zero or a negative value selects the default rate.
  const double rate = opts.MaxCompressedWriteThroughputBytes > 0
                          ? opts.MaxCompressedWriteThroughputBytes
                          : kDefaultMaxCompressedWriteThroughputBytes;
  return std::make_unique<TokenBucketLimiter>(rate, kThroughputLimiterBurst, clock);
}

Writer::Writer(WriterOptions opts) : Writer(opts, nullptr) {}

// Defined here because the header only forward-declares ThroughputLimiter, and destroying the
// unique_ptr needs the complete type.
Writer::~Writer() = default;

Writer::Writer(WriterOptions opts, std::unique_ptr<ThroughputLimiter> limiter)
    : version_(opts.Version), limiter_(std::move(limiter)) {
  if (!limiter_) limiter_ = NewThroughputLimiter(opts, core::SystemClock());
}

// Makes the writer ready for another file. The version and the limiter stay as they are, so tokens
// still owed for the previous file count against the next one. Clearing the vectors keeps their
// capacity for reuse.
void Writer::Reset(streamtypes::WriteStream* out) {
  counter_.Reset(out);
  // The members are looped over in two groups because a braced list of pointers must have a single
  // type: uint32_t vectors here, uint64_t vectors below.
  for (auto* v : {&stream_ids_, &shard_ids_, &batch_lengths_, &batch_page_offsets_,
                  &batch_checksums_, &page_lengths_, &page_checksums_}) {
    v->clear();
  }
  for (auto* v : {&counts_, &batch_offsets_, &batch_page_counts_, &uncompressed_size_hints_,
                  &batch_first_file_index_, &page_offsets_, &page_uncompressed_size_hints_,
                  &page_record_counts_, &page_first_file_index_}) {
    v->clear();
  }
  producer_ids_.clear();
  producer_epochs_.clear();
  first_sequences_.clear();
  positions_.clear();
  uncompressed_size_hint_ = 0;
  pages_.clear();
  batch_total_ = {};
  header_.Clear();
  footer_.Clear();
  element_buf_.clear();
  // The order check starts from the key (0, 0, -1, -1, -1). The producer fields must be -1 and not
  // 0, or a first batch for stream 0, shard 0 without a producer would be refused as going
  // backwards.
  last_stream_id_ = 0;
  last_shard_id_ = 0;
  last_producer_id_ = -1;
  last_producer_epoch_ = -1;
  last_first_sequence_ = -1;
}

core::Result<ElementWriteResult> Writer::WriteElement(const Context& ctx,
                                                      segmentpb::Element::Type type,
                                                      const google::protobuf::MessageLite& msg,
                                                      uint64_t max_length) {
  // Taken before anything is written, so it is the position of the length prefix and not of the
  // Element behind it.
  const uint64_t offset = static_cast<uint64_t>(counter_.BytesWritten());
  // The Element is encoded by hand around the inner message, which is serialised straight into
  // its place: fields 1 (type), 2 (data) and 3 (checksum), each left out when zero or empty.
  const size_t inner = msg.ByteSizeLong();
  // An upper bound: three one-byte tags, three varints of the greatest length, and the message.
  // Nothing below has to check for space; pos tracks how much is really used.
  element_buf_.resize(1 + protostream::kMaxVarintLen + 1 + protostream::kMaxVarintLen + inner + 1 +
                      protostream::kMaxVarintLen);
  char* p = element_buf_.data();
  size_t pos = 0;
  if (type != 0) {
    // A protobuf tag is the field number shifted left by 3, plus the wire type: field 1 as a
    // varint is 0x08, field 2 as bytes is 0x12, field 3 as a varint is 0x18.
    p[pos++] = 0x08;
    pos += PutVarint(p + pos, static_cast<uint64_t>(type));
  }
  const char* data = p + pos;
  uint32_t crc = 0;
  if (inner > 0) {
    p[pos++] = 0x12;
    pos += PutVarint(p + pos, inner);
    data = p + pos;
    msg.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(p + pos));
    crc = crc32c::Value(data, inner);
    pos += inner;
  }
  // A checksum that happens to be 0 is left out as well; a parser then reads the field's default,
  // which is the same 0.
  if (crc != 0) {
    p[pos++] = 0x18;
    pos += PutVarint(p + pos, crc);
  }
  // The limit covers the prefix too: a 12-byte Element has a 1-byte prefix and counts as 13.
  // Checking before the reservation means that an oversized element costs no tokens.
  if (const uint64_t framed = protostream::VarintSize(pos) + pos; framed > max_length) {
    return core::Errorf("%v Element of %d bytes does not fit in the %d bytes left",
                        ElementTypeName(type), framed, max_length);
  }
  // Reserved only: the driver of the writer waits for the tokens by timer once the bytes are
  // written into memory, before they go anywhere.
  int64_t reserved = 0;
  // The bucket refuses a single request above its burst, so a large message is reserved in pieces:
  // 40,000,000 bytes become 16,000,000, 16,000,000 and 8,000,000. Only the inner message is
  // charged, not the tags, checksum or prefix.
  for (size_t left = inner; left > 0;) {
    const size_t chunk = std::min<size_t>(left, kThroughputLimiterBurst);
    auto wait = limiter_->Reserve(ctx, static_cast<int64_t>(chunk));
    if (!wait.ok()) {
      // The refused piece is not part of reserved, so just the pieces granted earlier for this
      // element go back.
      if (reserved > 0) limiter_->GiveBack(reserved);
      return core::Errorf("error acquiring throughput limiter to write: %d bytes, err: %w", chunk,
                          wait.error());
    }
    reserved += static_cast<int64_t>(chunk);
    left -= chunk;
  }
  auto n = element_writer_.WriteBytes(counter_, std::string_view(p, pos));
  if (!n.ok()) {
    return core::Errorf("failed writing %v Element, err: %w", ElementTypeName(type), n.error());
  }
  // The cast cannot cut the length short: the framed size was checked against max_length, and
  // neither the default nor the room passed by WritePage is above UINT32_MAX.
  const uint64_t end = static_cast<uint64_t>(counter_.BytesWritten());
  return ElementWriteResult{offset, static_cast<uint32_t>(end - offset), crc};
}

// The version set here does not follow version_; the file's version is carried by the pages and,
// above 1, by the footer. Must be the first write after Reset for the header to sit at offset 0.
Error Writer::WriteHeader(const Context& ctx) {
  header_.Clear();
  header_.set_version(1);
  auto r = WriteElement(ctx, segmentpb::Element::SEGMENT_ELEMENT_SEGMENT_HEADER, header_);
  if (!r.ok()) return core::Errorf("failed writing SegmentHeader, err: %w", r.error());
  return {};
}

// Compares keys field by field, and the first field that differs decides. After (3, 4, 7, 2, 10),
// the key (4, 0, -1, -1, -1) passes on its stream alone, while (3, 3, 7, 2, 10) fails on its
// shard. Equal keys pass, which lets the pages of a batch through after OpenBatch has stored that
// batch's key.
Error Writer::CheckOrder(uint32_t stream, uint32_t shard, int64_t pid, int32_t epoch,
                         int32_t seq) const {
  if (stream < last_stream_id_) {
    return InvariantViolation(
        core::Errorf("StreamID %d written after StreamID %d", stream, last_stream_id_));
  }
  if (stream > last_stream_id_) return {};
  if (shard < last_shard_id_) {
    return InvariantViolation(core::Errorf("ShardID %d written after ShardID %d for StreamID %d",
                                           shard, last_shard_id_, stream));
  }
  if (shard > last_shard_id_) return {};
  if (pid < last_producer_id_) {
    return InvariantViolation(core::Errorf(
        "ProducerID %d written after ProducerID %d for ShardID %d", pid, last_producer_id_, shard));
  }
  if (pid > last_producer_id_) return {};
  if (epoch < last_producer_epoch_) {
    return InvariantViolation(
        core::Errorf("ProducerEpoch %d written after ProducerEpoch %d for ProducerID %d", epoch,
                     last_producer_epoch_, pid));
  }
  if (epoch > last_producer_epoch_) return {};
  if (seq < last_first_sequence_) {
    return InvariantViolation(
        core::Errorf("FirstSequence %d written after FirstSequence %d for ProducerEpoch %d", seq,
                     last_first_sequence_, epoch));
  }
  return {};
}

// The key is checked before any array grows, so a refused batch leaves the index and the last key
// untouched.
Error Writer::OpenBatch(const Context&, const segmentpb::RecordBatch& b) {
  VT_RETURN_IF_ERROR(CheckOrder(b.stream_id(), b.shard_id(), b.kafka_producer_id(),
                                b.kafka_producer_epoch(), b.kafka_first_sequence()));
  stream_ids_.push_back(b.stream_id());
  shard_ids_.push_back(b.shard_id());
  producer_ids_.push_back(b.kafka_producer_id());
  producer_epochs_.push_back(b.kafka_producer_epoch());
  first_sequences_.push_back(b.kafka_first_sequence());
  // The batch's index in file order. WriteFooter moves it along with the producer row, so a sorted
  // row can still be traced to its batch.
  positions_.push_back(static_cast<int32_t>(positions_.size()));
  // Index of this batch's first page in the per-page arrays. Those grow in CloseBatch, so this
  // relies on the previous batch being closed: batches of 2, 1 and 3 pages start at 0, 2 and 3.
  batch_page_offsets_.push_back(static_cast<uint32_t>(page_offsets_.size()));
  pages_.clear();
  batch_total_ = {};
  last_stream_id_ = b.stream_id();
  last_shard_id_ = b.shard_id();
  last_producer_id_ = b.kafka_producer_id();
  last_producer_epoch_ = b.kafka_producer_epoch();
  last_first_sequence_ = b.kafka_first_sequence();
  return {};
}

// Stamps the file version into the caller's page, which is why the page is not const. The totals
// change only after a successful write, so a batch with a refused page can still be closed with
// the pages it has.
Error Writer::WritePage(const Context& ctx, segmentpb::RecordBatch& page) {
  VT_RETURN_IF_ERROR(CheckOrder(page.stream_id(), page.shard_id(), page.kafka_producer_id(),
                                page.kafka_producer_epoch(), page.kafka_first_sequence()));
  page.set_version(version_.Uint64());
  // A batch's length is stored in 32 bits; a page that would take it further is refused rather
  // than letting the footer and the file's metadata carry a wrapped length.
  const uint64_t room = UINT32_MAX - uint64_t{batch_total_.Element.Length};
  auto r = WriteElement(ctx, segmentpb::Element::SEGMENT_ELEMENT_RECORD_BATCH, page, room);
  if (!r.ok()) return core::Errorf("failed writing RecordBatch, err: %w", r.error());
  batch_total_.Element.Length += r->Length;
  batch_total_.RecordCount += page.count();
  batch_total_.UncompressedSizeHint += page.uncompressed_size_hint();
  // The end-of-batch page adds to the batch's length but gets no row in the page arrays, so page
  // counts cover record pages only.
  if (!page.is_eof()) {
    pages_.push_back(PageWriteResult{*r, page.uncompressed_size_hint(), page.count(), 0});
  }
  return {};
}

Error Writer::WritePageWithL0Metadata(const Context& ctx, segmentpb::RecordBatch& page,
                                      L0Metadata md) {
  VT_RETURN_IF_ERROR(WritePage(ctx, page));
  // Zero means not set yet, so the batch keeps the first non-zero index among its pages, while
  // each page keeps its own.
  if (batch_total_.FirstFileIndex == 0) batch_total_.FirstFileIndex = md.FirstFileIndex;
  if (!page.is_eof() && !pages_.empty()) pages_.back().FirstFileIndex = md.FirstFileIndex;
  return {};
}

// Writes the end page first, so that its length is in the totals before they are stored. A batch
// without pages is refused before anything is written.
core::Result<ElementWriteResult> Writer::CloseBatch(const Context& ctx,
                                                    const segmentpb::RecordBatch& b) {
  if (pages_.empty()) {
    return InvariantViolation(core::Errorf("CloseBatch found no pages: StreamID:%d, ShardID:%d",
                                           b.stream_id(), b.shard_id()));
  }
  if (version_.Uint64() != 0) {
    // The end page repeats the batch's key so that it passes the order check. Its count and size
    // hint stay 0, so it adds nothing but length.
    eof_page_.Clear();
    eof_page_.set_stream_id(b.stream_id());
    eof_page_.set_shard_id(b.shard_id());
    eof_page_.set_kafka_producer_id(b.kafka_producer_id());
    eof_page_.set_kafka_producer_epoch(b.kafka_producer_epoch());
    eof_page_.set_kafka_first_sequence(b.kafka_first_sequence());
    eof_page_.set_is_eof(true);
    if (Error err = WritePage(ctx, eof_page_); err) {
      return core::Errorf("failed writing EOF page, err: %w", err);
    }
  }
  // Pages of a batch are written back to back, so this offset and the summed length describe one
  // contiguous range.
  const uint64_t offset = pages_.front().Element.Offset;
  uncompressed_size_hint_ += batch_total_.UncompressedSizeHint;
  batch_page_counts_.push_back(pages_.size());
  counts_.push_back(batch_total_.RecordCount);
  uncompressed_size_hints_.push_back(batch_total_.UncompressedSizeHint);
  batch_offsets_.push_back(offset);
  batch_lengths_.push_back(batch_total_.Element.Length);
  // A batch has no checksum of its own; the zero keeps this array aligned with the others.
  batch_checksums_.push_back(0);
  batch_first_file_index_.push_back(batch_total_.FirstFileIndex);
  for (const PageWriteResult& p : pages_) {
    page_uncompressed_size_hints_.push_back(p.UncompressedSizeHint);
    page_record_counts_.push_back(p.RecordCount);
    page_offsets_.push_back(p.Element.Offset);
    page_lengths_.push_back(p.Element.Length);
    page_checksums_.push_back(p.Element.ChecksumCRC32);
    page_first_file_index_.push_back(p.FirstFileIndex);
  }
  return ElementWriteResult{offset, batch_total_.Element.Length, 0};
}

// The same message serves as the batch's key and as its single page, so the caller's object comes
// back with its version set.
core::Result<ElementWriteResult> Writer::WriteBatch(const Context& ctx,
                                                    segmentpb::RecordBatch& batch) {
  if (Error err = OpenBatch(ctx, batch); err) return core::Errorf("OpenBatch failed, err: %w", err);
  if (Error err = WritePage(ctx, batch); err) return core::Errorf("WritePage failed, err: %w", err);
  auto r = CloseBatch(ctx, batch);
  if (!r.ok()) return core::Errorf("CloseBatch failed, err: %w", r.error());
  return r;
}

core::Result<ElementWriteResult> Writer::WriteFooter(const Context& ctx) {
  footer_.Clear();
  Assign(footer_.mutable_stream_ids(), stream_ids_);
  Assign(footer_.mutable_shard_ids(), shard_ids_);
  Assign(footer_.mutable_counts(), counts_);
  Assign(footer_.mutable_batch_offsets(), batch_offsets_);
  Assign(footer_.mutable_batch_lengths(), batch_lengths_);
  Assign(footer_.mutable_batch_checksum_crc32s(), batch_checksums_);
  Assign(footer_.mutable_uncompressed_size_hints(), uncompressed_size_hints_);
  footer_.set_uncompressed_size_hint(uncompressed_size_hint_);
  Assign(footer_.mutable_batch_page_offsets(), batch_page_offsets_);
  Assign(footer_.mutable_batch_page_counts(), batch_page_counts_);
  Assign(footer_.mutable_page_offsets(), page_offsets_);
  Assign(footer_.mutable_page_lengths(), page_lengths_);
  Assign(footer_.mutable_page_record_counts(), page_record_counts_);
  Assign(footer_.mutable_page_uncompressed_size_hints(), page_uncompressed_size_hints_);
  Assign(footer_.mutable_page_checksum_crc32s(), page_checksums_);
  // For versions 0 and 1 the footer's version field stays unset and reads back as 0.
  if (version_.Uint64() > 1) {
    Assign(footer_.mutable_batch_first_file_index(), batch_first_file_index_);
    Assign(footer_.mutable_page_first_file_index(), page_first_file_index_);
    footer_.set_version(version_.Uint64());
  }
  // The producer rows are sorted together, in place, so that the writer's own arrays follow the
  // footer's order.
  const size_t n = producer_ids_.size();
  // Sorts indices instead of rows, so one order can be applied to all four arrays. Producers 7, 3,
  // 5 give the order 1, 2, 0, hence IDs 3, 5, 7 and positions 1, 2, 0. The stream, shard and other
  // batch arrays stay in file order.
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (producer_ids_[a] != producer_ids_[b]) return producer_ids_[a] < producer_ids_[b];
    if (producer_epochs_[a] != producer_epochs_[b])
      return producer_epochs_[a] < producer_epochs_[b];
    return first_sequences_[a] < first_sequences_[b];
  });
  auto permute = [&](auto& v) {
    // Reads from a copy, since writing in place would overwrite values that later rows still need.
    auto copy = v;
    for (size_t i = 0; i < n; ++i) v[i] = copy[order[i]];
  };
  permute(producer_ids_);
  permute(producer_epochs_);
  permute(first_sequences_);
  permute(positions_);
  Assign(footer_.mutable_kafka_producer_ids(), producer_ids_);
  Assign(footer_.mutable_kafka_producer_epochs(), producer_epochs_);
  Assign(footer_.mutable_kafka_first_sequences(), first_sequences_);
  Assign(footer_.mutable_positions(), positions_);
  auto r = WriteElement(ctx, segmentpb::Element::SEGMENT_ELEMENT_SEGMENT_FOOTER, footer_);
  if (!r.ok()) return core::Errorf("failed writing SegmentFooter, err: %w", r.error());
  return r;
}

}  // namespace vt::stream::segment
