/*
 * Buffers records in arrival order, writes them out as one segment file grouped into batches, then
 * maps committed offsets back to the records. Adding only stores records and tells the caller when
 * a limit is reached. WriteTo sorts small keys instead of records, cuts the sorted order into
 * runs, sends each run through the batch writer and the file writer, and notes on each record the
 * index of its batch. AssignOffsets depends on that order and those indexes, so it must come after
 * WriteTo and before Clear or Reset.
 */
#include "pkg/stream/segment/builder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "pkg/core/sprintf.h"
#include "pkg/stream/segment/pb_names.h"
#include "pkg/stream/streamtypes/invariant.h"

namespace vt::stream::segment {

namespace {

// These fields are stamped on a page from the first record of its run, so records that differ in
// one of them can't share a batch.
bool SameKey(const Record& a, const Record& b) {
  return a.StreamID == b.StreamID && a.ShardID == b.ShardID && a.ProducerID == b.ProducerID &&
         a.ProducerEpoch == b.ProducerEpoch && a.FirstSequence == b.FirstSequence;
}

// Whether r, sorted after the first record of the current run, must start a new written batch.
// An idempotent producer's client batches stay apart, and so does every replicated client batch:
// the control plane checks a batch's expected offset as a whole, so a replicated batch merged with
// an ordinary one or with another replicated one (even at the same fetch offset) would fail the
// offset checks and with them the whole file. The records of one client batch are never split
// here; their expected offsets are checked as they are written.
bool StartsRun(const Record& r, const Record& run_first) {
  if (!SameKey(r, run_first)) return true;
  // Plain records from two AddBatch calls (producer id not above 0, expected offset -1) may share
  // a run; with producer id 7 and otherwise equal keys they become two. run_first is tested too,
  // because an ordinary record sorted after a replicated one must not join its run.
  const bool apart =
      r.ProducerID > 0 || r.ExpectedBatchOffset >= 0 || run_first.ExpectedBatchOffset >= 0;
  return apart && r.batch_seq() != run_first.batch_seq();
}

// Checks a record against its predecessor in the run; prev is null for the first. Within a run the
// batch offset stays equal, and record offsets are either all -1 or strictly rising. A -1 after
// offset 5 is caught by the rising test, since 5 >= -1. The last two tests refuse a record where
// only one of its two offsets is -1.
core::Error CheckExpectedOffsets(const Record* prev, const Record& r) {
  if (prev != nullptr) {
    if (r.ExpectedBatchOffset != prev->ExpectedBatchOffset) {
      return core::Errorf("record contains incorrect expected batch offset %d, expected %d",
                          r.ExpectedBatchOffset, prev->ExpectedBatchOffset);
    }
    if (prev->ExpectedRecordOffset == -1 && r.ExpectedRecordOffset != -1) {
      return core::Error("all expected record offsets are not -1");
    }
    if (prev->ExpectedRecordOffset >= 0 && prev->ExpectedRecordOffset >= r.ExpectedRecordOffset) {
      return core::Errorf("expected record offsets are not increasing %d %d",
                          prev->ExpectedRecordOffset, r.ExpectedRecordOffset);
    }
  }
  if (r.ExpectedRecordOffset == -1 && r.ExpectedBatchOffset != -1) {
    return core::Error("found unexpected > 0 expected batch offset");
  }
  if (r.ExpectedRecordOffset >= 0 && r.ExpectedBatchOffset == -1) {
    return core::Error("found unexpected -1 expected batch offset");
  }
  return {};
}

std::optional<std::string_view> View(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

core::Error Record::Validate() const {
  if (!Timestamp) return core::Error("timestamp must be set");
  return {};
}

core::Error BuilderConfig::Validate() const {
  if (UncompressedByteLimit <= 0) return core::Error("UncompressedByteLimit must be > 0");
  if (RecordLimit <= 0) return core::Error("RecordLimit must be > 0");
  // The range relies on the numbering of the enum: a codec numbered above LZ4 is refused here even
  // if BatchWriter handles it.
  if (CompressionType < segmentpb::COMPRESSION_TYPE_NONE ||
      CompressionType > segmentpb::COMPRESSION_TYPE_LZ4) {
    return core::Errorf("CompressionType invalid, found %v", CompressionTypeName(CompressionType));
  }
  return {};
}

Builder::Builder() : writer_(WriterOptions{streamtypes::kFileVersion1, 0}) {}

// A bad configuration ends the process instead of being reported to the caller. records_ points
// into batches_, so both lists are emptied together.
void Builder::Reset(const BuilderConfig& cfg) {
  if (core::Error err = cfg.Validate(); err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    std::abort();
  }
  cfg_ = cfg;
  num_records_ = 0;
  num_bytes_ = 0;
  curr_batch_seq_ = 0;
  records_.clear();
  batches_.clear();
  order_.clear();
}

// Stamps the records from index first on and returns whether the builder is full; the new records
// are kept either way. With RecordLimit 3 the third record reports full, while the bytes must
// exceed their limit, not just reach it. Headers don't count towards the bytes.
bool Builder::Added(size_t first) {
  for (size_t i = first; i < records_.size(); ++i) {
    Record& r = *records_[i];
    r.arrival_ = static_cast<uint32_t>(i);
    r.batch_seq_ = curr_batch_seq_;
    num_bytes_ +=
        static_cast<int64_t>((r.Key ? r.Key->size() : 0) + (r.Value ? r.Value->size() : 0));
  }
  num_records_ += static_cast<uint32_t>(records_.size() - first);
  return num_records_ >= static_cast<uint64_t>(cfg_.RecordLimit) ||
         num_bytes_ > cfg_.UncompressedByteLimit;
}

// records_ keeps pointers into the stored vectors. Moving a vector hands over its heap array, so
// the pointers survive the growth of batches_; adding elements to a stored vector could break
// them.
bool Builder::Take(std::vector<Record>&& records) {
  const size_t first = records_.size();
  if (!records.empty()) {
    // The batch's vector is kept whole, so its records stay where they are.
    std::vector<Record>& kept = batches_.emplace_back(std::move(records));
    for (Record& r : kept) records_.push_back(&r);
  }
  records.clear();
  return Added(first);
}

bool Builder::Add(std::span<const Record> records) {
  return Take(std::vector<Record>(records.begin(), records.end()));
}

core::Result<bool> Builder::AddBatch(std::span<const Record> records) {
  // The sequence rises before the records are stamped, so the records of one call share a number
  // that StartsRun can tell from other calls.
  ++curr_batch_seq_;
  return Add(records);
}

core::Result<bool> Builder::AddBatch(std::vector<Record>&& records) {
  ++curr_batch_seq_;
  return Take(std::move(records));
}

// Takes no new sequence number: these records count as part of the client batch added last, or of
// batch 0 if there was none.
core::Result<bool> Builder::AddRecords(std::span<const Record> records) { return Add(records); }

void Builder::Clear() {
  // A list of this many records is kept for the next file; a larger one is given back.
  constexpr size_t kKeptRecordSlots = 8192;
  if (records_.capacity() > kKeptRecordSlots) {
    std::vector<Record*>().swap(records_);
  } else {
    records_.clear();
  }
  batches_.clear();
  num_records_ = 0;
  num_bytes_ = 0;
  curr_batch_seq_ = 0;
  expected_batch_next_offsets_.clear();
  order_.clear();
}

int64_t Builder::EstimatedSizeBytes() const {
  int64_t n = 0;
  for (const Record* rp : records_) {
    const Record& r = *rp;
    n += static_cast<int64_t>((r.Key ? r.Key->size() : 0) + (r.Value ? r.Value->size() : 0));
    for (const RecordHeader& h : r.Headers) {
      n += static_cast<int64_t>(h.Key.size() + (h.Value ? h.Value->size() : 0));
    }
  }
  // Multiplying first keeps the half: 101 bytes give 303 / 2 = 151, whereas 3 / 2 on its own would
  // be 1.
  return n * 3 / 2;
}

core::Error Builder::WriteTo(const core::Context& ctx, streamtypes::WriteStream* out,
                             WriteResult* result) {
  *result = WriteResult{};
  const auto sort_start = std::chrono::steady_clock::now();
  // The records stay where they are (in arrival order); a compact key per record is sorted and
  // gives the order they are written in.
  struct SortKey {
    uint32_t stream, shard;
    int64_t producer;
    int32_t first_sequence;
    int16_t epoch;
    int64_t batch_seq;
    uint32_t index;
  };
  std::vector<SortKey> keys;
  keys.reserve(records_.size());
  for (size_t i = 0; i < records_.size(); ++i) {
    const Record& r = *records_[i];
    keys.push_back({r.StreamID, r.ShardID, r.ProducerID, r.FirstSequence, r.ProducerEpoch,
                    r.batch_seq_, static_cast<uint32_t>(i)});
  }
  // The first five comparisons use the fields of SameKey, which puts records that may share a
  // batch side by side; batch_seq then keeps a client batch together. The index makes each key
  // distinct, so the unstable std::sort still gives one fixed result, with arrival order among
  // equals.
  std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    if (a.stream != b.stream) return a.stream < b.stream;
    if (a.shard != b.shard) return a.shard < b.shard;
    if (a.producer != b.producer) return a.producer < b.producer;
    if (a.epoch != b.epoch) return a.epoch < b.epoch;
    if (a.first_sequence != b.first_sequence) return a.first_sequence < b.first_sequence;
    if (a.batch_seq != b.batch_seq) return a.batch_seq < b.batch_seq;
    return a.index < b.index;
  });
  order_.clear();
  order_.reserve(keys.size());
  for (const SortKey& k : keys) order_.push_back(k.index);
  const core::Duration sort_duration = std::chrono::steady_clock::now() - sort_start;

  writer_.Reset(out);
  if (core::Error err = writer_.WriteHeader(ctx); err) {
    return core::Errorf("Builder failed to write SegmentHeader, err: %w", err);
  }
  expected_batch_next_offsets_.clear();
  WriteResult stats;
  stats.MaxBatchRecordCount = stats.MaxBatchUncompressedLength = stats.MaxBatchCompressedLength =
      std::numeric_limits<int64_t>::min();
  stats.MinBatchRecordCount = stats.MinBatchUncompressedLength = stats.MinBatchCompressedLength =
      std::numeric_limits<int64_t>::max();
  int64_t written = 0;
  int64_t bytes = 0;

  // Writes the records at order_[begin, end) as one batch. The page that Close returns belongs to
  // batch_writer_, so it has to be written before the next run resets that writer.
  auto write_run = [&](size_t begin, size_t end) -> core::Error {
    const Record& first = *records_[order_[begin]];
    batch_writer_.Reset(cfg_.CompressionType);
    int64_t next_expected = first.ExpectedBatchOffset;
    for (size_t i = begin; i < end; ++i) {
      const Record& r = *records_[order_[i]];
      VT_RETURN_IF_ERROR(CheckExpectedOffsets(i == begin ? nullptr : records_[order_[i - 1]], r));
      if (r.ExpectedRecordOffset >= 0) {
        // Gaps in a replicated batch become skipped positions. With batch offset 100 and records
        // at 102, 103 and 106, two positions are skipped, then none, then two, and the records
        // land on positions 2, 3 and 6.
        if (r.ExpectedRecordOffset > next_expected) {
          batch_writer_.SkipManyRecords(
              static_cast<uint64_t>(r.ExpectedRecordOffset - next_expected));
        }
        next_expected = r.ExpectedRecordOffset + 1;
      }
      // A record without a timestamp gets 0, which the batch writer leaves out.
      const int64_t ts = r.Timestamp ? r.Timestamp->time_since_epoch().count() : 0;
      if (core::Error err = batch_writer_.Write(View(r.Key), View(r.Value), ts, r.TimestampType,
                                                r.Headers, r.ProducerID);
          err) {
        return core::Errorf("Builder failed to write Record to batch, err: %w", err);
      }
      ++written;
      bytes += static_cast<int64_t>((r.Key ? r.Key->size() : 0) + (r.Value ? r.Value->size() : 0));
    }
    expected_batch_next_offsets_.push_back(first.ExpectedBatchOffset);
    auto page = batch_writer_.Close();
    if (!page.ok())
      return core::Errorf("Builder failed to close RecordBatch, err: %w", page.error());
    segmentpb::RecordBatch* p = *page;
    p->set_stream_id(first.StreamID);
    p->set_shard_id(first.ShardID);
    p->set_kafka_producer_id(first.ProducerID);
    p->set_kafka_producer_epoch(first.ProducerEpoch);
    p->set_kafka_first_sequence(first.FirstSequence);
    if (first.VirtualClusterID) {
      p->set_virtual_cluster_id(first.VirtualClusterID->data(), first.VirtualClusterID->size());
    }
    const auto stored = static_cast<int64_t>(p->record_set().size());
    stats.MaxBatchUncompressedLength = std::max(stats.MaxBatchUncompressedLength, stored);
    stats.MinBatchUncompressedLength = std::min(stats.MinBatchUncompressedLength, stored);
    auto wr = writer_.WriteBatch(ctx, *p);
    if (!wr.ok()) return core::Errorf("Builder failed to write RecordBatch, err: %w", wr.error());
    const auto len = static_cast<int64_t>(wr->Length);
    stats.MaxBatchCompressedLength = std::max(stats.MaxBatchCompressedLength, len);
    stats.MinBatchCompressedLength = std::min(stats.MinBatchCompressedLength, len);
    stats.TotalBatchCompressedLength += len;
    // Counts written records, so skipped positions are missing here although the page's own count
    // includes them.
    const auto n = static_cast<int64_t>(end - begin);
    stats.MaxBatchRecordCount = std::max(stats.MaxBatchRecordCount, n);
    stats.MinBatchRecordCount = std::min(stats.MinBatchRecordCount, n);
    return {};
  };

  size_t run_start = 0;
  uint32_t run_index = 0;
  // Goes one step past the end to flush the last run. With three records where the third starts a
  // new run, i = 2 writes [0, 2) and i = 3 writes [2, 3). Without records, the i > run_start test
  // keeps an empty batch from being written.
  for (size_t i = 0; i <= order_.size(); ++i) {
    const bool boundary =
        i == order_.size() ||
        (i > run_start && StartsRun(*records_[order_[i]], *records_[order_[run_start]]));
    if (boundary && i > run_start) {
      if (core::Error err = write_run(run_start, i); err) {
        return core::Errorf("failed writing batch, err: %w", err);
      }
      run_start = i;
      ++run_index;
    }
    // Set after the boundary handling, so the record that opens a run already gets the new index.
    if (i < order_.size()) records_[order_[i]]->output_batch_index_ = run_index;
  }

  auto footer = writer_.WriteFooter(ctx);
  if (!footer.ok())
    return core::Errorf("Builder failed to write SegmentFooter, err: %w", footer.error());
  if (written != static_cast<int64_t>(records_.size())) {
    return streamtypes::InvariantViolation(core::Errorf(
        "number of buffered records doesn't match written records expected: %d written: %d",
        records_.size(), written));
  }
  if (expected_batch_next_offsets_.size() != writer_.NumBatches()) {
    return streamtypes::InvariantViolation(core::Error("invalid expectedBatchNextOffsets len"));
  }
  // result keeps its default value up to here, so a failed write reports no partial numbers,
  // though out may already have received bytes.
  stats.NumRecords = written;
  stats.Bytes = bytes;
  // The values are matched by position, so their order must follow the members of FileMetadata.
  stats.FileMetadata = FileMetadata{writer_.UncompressedSizeHint(),
                                    writer_.StreamIDs(),
                                    writer_.ShardIDs(),
                                    writer_.Counts(),
                                    writer_.BatchOffsets(),
                                    writer_.BatchLengths(),
                                    writer_.BatchChecksums(),
                                    writer_.UncompressedSizeHints(),
                                    writer_.ProducerIDs(),
                                    writer_.ProducerEpochs(),
                                    writer_.FirstSequences(),
                                    writer_.Positions(),
                                    {}};
  stats.ExpectedBatchNextOffsets = expected_batch_next_offsets_;
  stats.FooterWriteResult = *footer;
  stats.SortDuration = sort_duration;
  *result = std::move(stats);
  return {};
}

core::Result<std::vector<OffsetAssignment>> Builder::AssignOffsets(
    std::span<const uint64_t> offsets, std::span<const int32_t> outcomes,
    std::span<const uint64_t> extended_first_offsets, bool extended) {
  std::vector<int32_t> filled;
  // Missing outcomes count as success for each batch. filled is declared outside this block
  // because outcomes becomes a view of it.
  if (!offsets.empty() && outcomes.empty()) {
    filled.assign(offsets.size(), kOutcomeSuccess);
    outcomes = filled;
  }
  // Batch indexes rise along order_, so the last written record holds the highest. order_ is
  // emptied whenever records_ is, which keeps this lookup in range before the two sizes are
  // compared.
  const size_t batches = order_.empty() ? 0 : records_[order_.back()]->output_batch_index_ + 1;
  if (order_.size() != records_.size()) {
    return core::Error("offsets can only be assigned to the records of a written file");
  }
  if (offsets.size() < batches || outcomes.size() < batches ||
      (extended && extended_first_offsets.size() < batches)) {
    return core::Errorf(
        "commit answer covers too few batches: %d offsets, %d outcomes, %d first offsets for %d "
        "batches",
        offsets.size(), outcomes.size(), extended_first_offsets.size(), batches);
  }
  // The records lie in arrival order and order_ lists them as written, batch by batch: each
  // record's offset is its batch's first offset plus the records of the batch before it, and
  // its assignment goes to its arrival's place. No sorting.
  std::vector<OffsetAssignment> out(records_.size());
  uint64_t k = 0;
  bool ordered = true;
  for (size_t i = 0; i < order_.size(); ++i) {
    const Record& r = *records_[order_[i]];
    const uint32_t b = r.output_batch_index_;
    // Each batch counts from its own first offset. With order_ {2, 0, 1}, batches 0, 1, 1 in that
    // order and offsets {10, 50}, record 2 gets 10, record 0 gets 50 and record 1 gets 51.
    if (i > 0 && records_[order_[i - 1]]->output_batch_index_ != b) k = 0;
    out[order_[i]] =
        OffsetAssignment{offsets[b] + k, outcomes[b], extended ? extended_first_offsets[b] : 0,
                         r.InputBatchIndex, r.arrival_};
    ++k;
  }
  for (size_t i = 1; i < out.size() && ordered; ++i) {
    ordered = out[i - 1].InputBatchIndex <= out[i].InputBatchIndex;
  }
  // Client batches are added in their index order, so this holds unless a caller numbered them
  // otherwise.
  if (!ordered) {
    // Stable, so the records of one client batch keep their arrival order.
    std::stable_sort(out.begin(), out.end(),
                     [](const OffsetAssignment& a, const OffsetAssignment& b) {
                       return a.InputBatchIndex < b.InputBatchIndex;
                     });
  }
  return out;
}

}  // namespace vt::stream::segment
