#include "pkg/kafka/agent/fetch/partition_read.h"

#include <algorithm>

#include "pkg/chaos/chaos.h"
#include "pkg/core/sprintf.h"
#include "pkg/futures/future_async.h"
#include "pkg/kafka/agent/fetch/encode.h"
#include "pkg/kafka/agent/fetch/limits.h"
#include "pkg/kafka/agent/fetch/pointers.h"
#include "pkg/logging/stage_timer.h"
#include "pkg/ratelimit/ratelimiter.h"
#include "pkg/xerrors/invariant.h"
#include "pkg/xsync/leaky_pool.h"

namespace vt::kafka::agent::fetch {

int64_t AggregateFetchState::remainingTotalBytes() const {
  return remaining_.load(std::memory_order_acquire);
}
int64_t AggregateFetchState::readTotalUncompressedBytes() const {
  return uncompressed_.load(std::memory_order_acquire);
}
int64_t AggregateFetchState::readTotalCompressedBytes() const {
  return compressed_.load(std::memory_order_acquire);
}
void AggregateFetchState::incReadTotalUncompressedBytes(int64_t n) {
  uncompressed_.fetch_add(n, std::memory_order_acq_rel);
}
void AggregateFetchState::incReadTotalCompressedBytes(int64_t n) {
  compressed_.fetch_add(n, std::memory_order_acq_rel);
}
bool AggregateFetchState::decRemainingTotalBytes(int64_t n) {
  int64_t cur = remaining_.load(std::memory_order_acquire);
  for (;;) {
    const int64_t next = cur - n;
    const bool exceeded = next < 0;
    if (remaining_.compare_exchange_weak(cur, exceeded ? 0 : next, std::memory_order_acq_rel)) {
      return exceeded;
    }
  }
}
void AggregateFetchState::setZeroRemainingTotalBytes() {
  remaining_.store(0, std::memory_order_release);
}

void FetchPartitionState::Reset() {
  Remaining = 0;
  ReadTotalUncompressedBytes = 0;
  ReadTotalCompressedBytes = 0;
  Aborted.Clear();
}

core::Error FetchPartitionState::ResetForUse(int64_t budget,
                                             const streampb::GetRecordsResponse* resp,
                                             const FetchPartitionIterator* it) {
  Reset();
  Remaining = budget;
  return Aborted.Reset(resp, it);
}

std::unique_ptr<FetchPartitionState> NewFetchResources() {
  return std::make_unique<FetchPartitionState>();
}

std::unique_ptr<FetchPartitionStatePool> NewFetchPartitionStatePool() {
  return std::make_unique<FetchPartitionStatePool>(&NewFetchResources, 0.1);
}

namespace {

// One partition read: the state of the pages and records it walks.
class PartitionReader {
 public:
  PartitionReader(const core::Context& ctx, const instrumentation::MetricsScope* metrics,
                  FetchRequestLimiter* limiter, AggregateFetchState* agg,
                  FetchPartitionState* state, FetchPartitionIterator* it,
                  const ClusterState& cluster, std::string* records)
      : ctx_(ctx),
        metrics_(metrics),
        limiter_(limiter),
        agg_(agg),
        state_(state),
        it_(it),
        vcid_(cluster.fastVirtualClusterID ? &*cluster.fastVirtualClusterID : nullptr),
        records_(records) {}

  int32_t count() const { return count_; }
  // The time of the last record passed over (before the fetch offset or of an aborted
  // transaction); -1 when none was.
  int64_t skippedTimestampMs() const { return skipped_ts_; }
  // A page was left before its end (stop offset, offset overflow or a budget): later pointers
  // must not be read, or the batch's last offset would claim records that were not returned.
  bool endedEarly() const { return ended_early_; }

  // Decodes the pages of one pointer from its bytes, which stay in place until it returns.
  core::Error ReadBatch(std::string_view bytes) {
    if (core::Error err = chaos::MaybeFault(chaos::FaultKafkaFetchReadBatch)) return err;
    // Pages are decoded where the read put them, and a page's record set is viewed there: it is
    // neither copied into the decoded page nor into a buffer of its own. An LZ4 one is decoded
    // from there into the iterator's read buffer.
    const stream::segment::PageIterOptions opts{
        .InteriorRead = true, .BorrowRecordSet = true, .DecompressInPlace = true};
    if (core::Error err = state_->PageIter.ResetView(opts, bytes)) {
      return core::Errorf("pageIter.Reset failed in readPage, err: %w", err);
    }
    for (;;) {
      auto more = state_->PageIter.Next();
      core::Error step_err =
          more.ok() ? chaos::MaybeFault(chaos::FaultKafkaFetchReadBatch) : more.error();
      if (step_err) return core::Errorf("pageIter.Next failed in readPage, err: %w", step_err);
      if (!*more) break;
      auto page = state_->PageIter.RecordBatch();
      if (!page.ok()) {
        return core::Errorf("pageIter.RecordBatch failed in readPage, err: %w", page.error());
      }
      auto whole = DecodePage(**page);
      if (!whole.ok()) return core::Errorf("error decoding batch: %w", whole.error());
      if (!*whole) {
        ended_early_ = true;
        break;
      }
    }
    return chaos::MaybeFault(chaos::FaultKafkaFetchReadBatch);
  }

 private:
  core::Result<bool> DecodePage(const segmentpb::RecordBatch& page) {
    const int64_t start = it_->relativeOffset;
    uint64_t served = 0;
    bool whole = true;
    // The page ends up charged its whole size hint: the records written with their cost, the
    // rest once it is left. Taken at once where the budget has it, the records draw on it
    // instead of each taking its cost from the agent-wide budget; where it has not, they are
    // charged one by one and the first refused ends the read.
    const uint64_t hint = page.uncompressed_size_hint();
    uint64_t credit = 0;
    if (hint > 0 && hint <= static_cast<uint64_t>(INT64_MAX) &&
        limiter_->AcquireN(ctx_, static_cast<int64_t>(hint))) {
      credit = hint;
    }
    const bool prepaid = credit > 0;
    auto step = [&](uint64_t index, const stream::segment::DecodedRecord& rec,
                    std::string_view) -> core::Result<bool> {
      const int64_t pos = start + static_cast<int64_t>(index);
      const int64_t ts = rec.timestamp_ns / 1'000'000;
      it_->relativeOffset = pos;
      if (pos < 0) {
        it_->relativeOffset = pos + 1;
        skipped_ts_ = ts;
        return true;
      }
      if (it_->WentTooFar()) {
        whole = false;
        return false;
      }
      auto aborted = state_->Aborted.ShouldAbort(pos, rec.producer_id);
      if (!aborted.ok()) {
        return core::Errorf("could not move offset in aborted transactions: %w", aborted.error());
      }
      if (*aborted) {
        skipped_ts_ = ts;
        return true;
      }
      if (count_ == 0) {
        it_->firstTimestampMs = ts;
        it_->timestampType = rec.timestamp_type;
        it_->firstRecordRelativeOffset = pos;
        it_->minOffset = it_->baseOffset + static_cast<uint64_t>(pos);
      }
      if (it_->RelativeOffsetOverflow()) {
        whole = false;
        return false;
      }
      int64_t cost = static_cast<int64_t>(rec.value.size() + rec.key.size()) + 8;
      for (const auto& h : rec.headers) cost += static_cast<int64_t>(h.Key.size() + h.Value.size());
      served += static_cast<uint64_t>(cost);
      const auto ucost = static_cast<uint64_t>(cost);
      const uint64_t drawn = std::min(credit, ucost);
      credit -= drawn;
      if (drawn < ucost && !limiter_->AcquireN(ctx_, static_cast<int64_t>(ucost - drawn))) {
        agg_->setZeroRemainingTotalBytes();
        CountRefused(hint > served ? hint - served : 0);
        return core::Errorf("%w: global rate (fetch uncompressed bytes) limiter error: ratelimited",
                            ratelimit::ErrRatelimited());
      }
      const int64_t length = SegmentRecordToKafka(
          rec, &scratch_, static_cast<int32_t>(pos - it_->firstRecordRelativeOffset),
          it_->firstTimestampMs);
      state_->Remaining -= length;
      state_->ReadTotalUncompressedBytes += length;
      const bool exceeded = agg_->decRemainingTotalBytes(length);
      if (count_ > 0) {
        if (exceeded) {
          state_->Remaining += length;
          whole = false;
          return false;
        }
        if (state_->Remaining < 0) {
          state_->Remaining = 0;
          whole = false;
          return false;
        }
      }
      agg_->incReadTotalUncompressedBytes(length);
      it_->relativeOffset = pos + 1;
      it_->maxTimestampMs = std::max(it_->maxTimestampMs, ts);
      ++count_;
      kafkaproto::AppendRecord(*records_, scratch_);
      if (state_->Remaining < 0) state_->Remaining = 0;
      return true;
    };
    core::Error err = state_->RecordIter.ReadPageIntoRecordsWithVCID(
        page, state_->PageIter.RecordSet(), true, vcid_, step);
    ChargeUnserved(hint, served, prepaid);
    if (err) return core::Errorf("error reading page into records: %w", err);
    if (whole) it_->relativeOffset = start + static_cast<int64_t>(page.count());
    return whole;
  }

  // Every decoded page is charged in full: what was not served as records is charged here,
  // unless the page's hint was taken before it was decoded (what is left of it is that part).
  void ChargeUnserved(uint64_t hint, uint64_t served, bool prepaid) {
    if (served > hint) {
      xerrors::LogInvariantViolationOnDefaultLogger(core::Sprintf(
          "UncompressedSizeHint (%d) is smaller than servedBytes (%d)", hint, served));
      return;
    }
    if (prepaid) return;
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    const int64_t rest = static_cast<int64_t>(std::min(hint, kMax) - std::min(served, kMax));
    if (!limiter_->AcquireN(ctx_, rest)) CountRefused(static_cast<uint64_t>(rest));
  }

  void CountRefused(uint64_t n) {
    if (metrics_ != nullptr) {
      metrics_->IncCounterRaw("global_ratelimit_fetch_uncompressed_bytes", {},
                              static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX)));
    }
  }

  const core::Context& ctx_;
  const instrumentation::MetricsScope* metrics_;
  FetchRequestLimiter* limiter_;
  AggregateFetchState* agg_;
  FetchPartitionState* state_;
  FetchPartitionIterator* it_;
  const stream::segment::VirtualClusterBytes* vcid_;
  std::string* records_;
  kafkaproto::Record scratch_;
  int32_t count_ = 0;
  bool ended_early_ = false;
  int64_t skipped_ts_ = -1;
};

}  // namespace

namespace {

using SharedBytes = std::shared_ptr<const PointerBytes>;

// Reads the pointers [first, last) of one group in order, each into its future. A failed read
// fails the rest of the group.
core::Task<void> ReadGroupBytes(std::shared_ptr<PointerReaders> readers, size_t first, size_t last,
                                std::vector<futures::Future<SharedBytes>> outs) {
  core::Error failed;
  for (size_t i = first; i < last; ++i) {
    futures::Future<SharedBytes>& out = outs[i - first];
    if (failed) {
      out.Reject(failed);
      continue;
    }
    auto read = readers->Read(i);
    core::Result<SharedBytes> r = co_await std::move(read);
    if (r.ok()) {
      out.Resolve(std::move(*r));
      out = futures::Future<SharedBytes>();  // the reader's own reference goes with its decoding
    } else {
      failed = r.error();
      out.Reject(failed);
    }
  }
}

// Groups read ahead of the one being decoded. Each group is one ranged read of one file, so
// a partition whose records lie in many small files reads several of them at once instead of
// one after the other. Only the groups the partition's byte limit reaches are read ahead: the
// lookup's pointers often cover more than the limit (the files after it are read whole), and
// reading those ahead only to drop them read a partition's bytes several times over.
constexpr size_t kGroupsAhead = 8;

// The bytes of every pointer of a partition, read group by group up to kGroupsAhead groups
// beyond the pointer asked for.
class ReadAhead {
 public:
  explicit ReadAhead(std::shared_ptr<PointerReaders> readers) : readers_(std::move(readers)) {
    const size_t n = readers_->NumReaders();
    bytes_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const size_t g = readers_->GroupOf(i);
      if (starts_.size() <= g) starts_.resize(g + 1, i);
    }
    starts_.push_back(n);
  }

  // The future of pointer i, with the groups up to kGroupsAhead past its own started, as far
  // as the partition's byte limit reaches: a group beyond it is read only when asked for.
  futures::Future<SharedBytes>& Get(size_t i) {
    const size_t own = readers_->GroupOf(i) + 1;
    const size_t ahead = std::min(own + kGroupsAhead, readers_->GroupsInBudget());
    const size_t want = std::min(std::max(own, ahead), starts_.size() - 1);
    for (; started_ < want; ++started_) {
      const size_t first = starts_[started_];
      const size_t last = starts_[started_ + 1];
      std::vector<futures::Future<SharedBytes>> outs(bytes_.begin() + first, bytes_.begin() + last);
      core::Spawn(ReadGroupBytes(readers_, first, last, std::move(outs)));
    }
    return bytes_[i];
  }
  // Forgets pointer i's bytes once they are taken.
  void Drop(size_t i) { bytes_[i] = futures::Future<SharedBytes>(); }

 private:
  std::shared_ptr<PointerReaders> readers_;
  std::vector<futures::Future<SharedBytes>> bytes_;
  std::vector<size_t> starts_;  // first pointer of each group, then the number of pointers
  size_t started_ = 0;
};

// A pooled partition state, given back on every way out of the read.
struct StateLease {
  explicit StateLease(FetchPartitionStatePool* p) : pool(p), state(p->Get()) {}
  ~StateLease() { pool->Put(std::move(state)); }
  FetchPartitionStatePool* pool;
  std::unique_ptr<FetchPartitionState> state;
};

// Room for a partition's records before they are compressed, reused across fetches: taken fresh
// for every read, about 1 MiB a partition was faulted in and cleared again each time. An
// uncompressed batch keeps its buffer for the answer, and the next read takes a fresh one.
struct RecordsScratch {
  std::string bytes;
  void Reset() { bytes.clear(); }
};

xsync::LeakyPool<RecordsScratch>& ScratchPool() {
  static auto* pool = [] {
    xsync::LeakyPool<RecordsScratch>::Limits limits;
    limits.max_idle = 64;
    limits.weight = [](const RecordsScratch& r) { return r.bytes.capacity(); };
    limits.max_object_weight = size_t{8} << 20;
    limits.max_idle_weight = size_t{64} << 20;
    auto ctor = [] { return std::make_unique<RecordsScratch>(); };
    return new xsync::LeakyPool<RecordsScratch>(ctor, 0, std::move(limits));
  }();
  return *pool;
}

struct ScratchLease {
  ScratchLease() : scratch(ScratchPool().Get()) {}
  ~ScratchLease() { ScratchPool().Put(std::move(scratch)); }
  std::unique_ptr<RecordsScratch> scratch;
};

struct CancelOnExit {
  explicit CancelOnExit(core::CancelFunc f) : fn(std::move(f)) {}
  ~CancelOnExit() { fn(); }
  core::CancelFunc fn;
};

}  // namespace

core::Task<void> ResumeQueued() {
  core::asio::any_io_executor ex = co_await core::asio::this_coro::executor;
  auto hop = core::asio::post(ex, core::asio::use_awaitable);
  co_await std::move(hop);
}

core::Task<PartitionReadOutcome> FetchAndEncodePartition(
    core::Context ctx, std::shared_ptr<const PartitionReadRequest> r) {
  const PartitionReadDeps& deps = *r->deps;
  const kafkaproto::FetchRequest::FetchPartition& req = r->req;
  const streampb::GetRecordsResponse& resp = *r->resp;
  PartitionReadOutcome out;
  logging::StageTimer timer;
  auto traced = [&req] {
    return std::vector<logging::Attr>{logging::Int64Attr("partition", req.Partition),
                                      logging::Int64Attr("fetch_offset", req.FetchOffset)};
  };
  auto loading = FetchRequestFooters(ctx, deps.footers, deps.objectClusterID, r->resp);
  core::Result<PartitionPointers> ptrs = co_await std::move(loading);
  timer.Done(ctx, "partition_footers", traced, [&] {
    return std::vector<logging::Attr>{logging::Int64Attr("pointers", r->resp->pointers_size())};
  });
  if (!ptrs.ok()) {
    out.err = ptrs.error();
    co_return out;
  }
  if (!resp.has_extended_shard_info()) {
    out.err = types::ErrKafkaStorageError
                  .WithSubError(xerrors::NewInvariantViolation(
                                    core::Error("no information about the partition offsets was "
                                                "received when querying the pointers"))
                                    .message())
                  .AsError();
    co_return out;
  }

  // Reading the partition.
  auto itr =
      NewFetchPartitionIterator(static_cast<uint64_t>(req.FetchOffset), resp.stop_at_offset());
  if (!itr.ok()) {
    out.err = core::Errorf("could not create partition iterator: %w", itr.error());
    co_return out;
  }
  FetchPartitionIterator it = *itr;
  StateLease lease(deps.statePool.get());
  FetchPartitionState* state = lease.state.get();
  if (core::Error err = state->ResetForUse(r->partitionLimit, &resp, &it)) {
    out.err = core::Errorf("could not reset fetch partition state: %w", err);
    co_return out;
  }
  // The ranged reads end with this read: a pointer read ahead that is no longer needed stops.
  auto reading = core::WithCancel(ctx);
  core::Context rctx = reading.first;
  CancelOnExit cancel_reads(reading.second);
  auto made = PointerReaders::Make(rctx, deps.files, req, *ptrs);
  if (!made.ok()) {
    out.err = core::Errorf("error converting pointers to readers: %w", made.error());
    co_return out;
  }
  std::shared_ptr<PointerReaders> readers = std::move(*made);
  // The batch's header goes in front of the records once they are read, so that an uncompressed
  // batch is never copied; room for what the pages hold, up to the partition's limit, spares the
  // regrowth.
  ScratchLease scratch;
  std::string& records = scratch.scratch->bytes;
  records.assign(kFetchBatchHeaderBytes, '\0');
  {
    uint64_t hinted = 0;
    for (const auto& pointer : ptrs->pointers) {
      for (const PagePointer& p : pointer.pages) hinted += p.SizeHint;
    }
    const uint64_t limit = r->partitionLimit > 0 ? static_cast<uint64_t>(r->partitionLimit) : 0;
    records.reserve(kFetchBatchHeaderBytes + std::min(hinted, limit) + (64 << 10));
  }
  PartitionReader reader(ctx, deps.metrics.get(), r->limiter.get(), r->agg.get(), state, &it,
                         r->cluster, &records);
  core::Error read_err;
  const size_t n = ptrs->pointers.size();
  ReadAhead ahead(readers);
  for (size_t i = 0; i < n; ++i) {
    if (r->agg->remainingTotalBytes() <= 0 || state->Remaining <= 0 || reader.endedEarly()) break;
    // A pointer the byte limit left out of the ranged read ends the read before it: its
    // position would claim records that were not returned.
    if (readers->PagesInRange(i) == 0) break;
    it.relativeOffset = static_cast<int64_t>(ptrs->pointers[i].seekOffset - it.baseOffset);
    futures::Outcome<SharedBytes> bytes = co_await futures::AwaitCtx(ahead.Get(i), rctx);
    timer.Done(ctx, "partition_wait_bytes", traced, [&] {
      return std::vector<logging::Attr>{
          logging::Int64Attr("pointer", static_cast<int64_t>(i)),
          logging::Int64Attr("bytes",
                             bytes.first ? static_cast<int64_t>(bytes.first->view().size()) : 0)};
    });
    if (bytes.second) {
      read_err = core::Errorf("error reading batch from storage: %w", bytes.second);
      break;
    }
    // The future keeps its own reference: what this pointer's pages were read into goes as soon
    // as they are decoded.
    ahead.Drop(i);
    const std::string_view view = bytes.first ? bytes.first->view() : std::string_view();
    uint64_t decoded = view.size();
    for (const PagePointer& p : ptrs->pointers[i].pages) decoded += p.SizeHint;
    auto decode = [&reader, view] { return reader.ReadBatch(view); };
    auto decoding = RunFetchCpuWork(decoded, std::move(decode));
    core::Error decode_err = co_await std::move(decoding);
    timer.Done(ctx, "partition_decode", traced, [&] {
      return std::vector<logging::Attr>{logging::Int64Attr("pointer", static_cast<int64_t>(i))};
    });
    if (decode_err) {
      read_err = core::Errorf("error reading batch from storage: %w", decode_err);
      break;
    }
    // The pages after this pointer's range were left out, and so is everything after them.
    if (!readers->Whole(i)) break;
  }
  if (read_err && (reader.count() == 0 || records.size() <= kFetchBatchHeaderBytes)) {
    out.err = read_err;
    co_return out;
  }

  // Encoding the batch.
  kafkaproto::RecordBatch batch;
  FetchEncodeResult& res = out.result;
  const int32_t count = reader.count();
  std::optional<types::KafkaError> kerr;
  // The positions the read went past from the fetch offset on, up to the stop.
  const uint64_t passed = it.relativeOffset > 0 ? std::min(static_cast<uint64_t>(it.relativeOffset),
                                                           it.stopAtRelativeOffset)
                                                : 0;
  if (!read_err && count == 0 && passed > 0) {
    // Only records of aborted transactions, or holes compaction left where it removed records,
    // from the fetch offset on to where the read ended: a batch without records there would
    // have the consumer ask for the same offset again, and never get past them.
    const auto covered = static_cast<int32_t>(std::min<uint64_t>(passed, INT32_MAX));
    EncodeSkippedStretchBatch(static_cast<int64_t>(it.baseOffset), covered,
                              reader.skippedTimestampMs(), &res.partitionBuffer, &batch);
    // Its marker counts as read, so that the fetch answers with it instead of waiting for data.
    const auto length = static_cast<int64_t>(res.partitionBuffer.size() - kFetchBatchHeaderBytes);
    state->ReadTotalUncompressedBytes += length;
    r->agg->decRemainingTotalBytes(length);
    r->agg->incReadTotalUncompressedBytes(length);
  } else {
    const streampb::CompressionType app_type = resp.application_compression_type();
    const size_t encoded = records.size();
    auto encode = [&it, count, app_type, &deps, &res, &batch, &records] {
      return EncodeFetchBatchInPlace(it, count, records, app_type, deps.defaultCodec,
                                     &res.partitionBuffer, &batch);
    };
    auto encoding = RunFetchCpuWork(encoded, std::move(encode));
    kerr = co_await std::move(encoding);
    timer.Done(ctx, "partition_encode", traced, [&] {
      return std::vector<logging::Attr>{logging::Int64Attr("bytes", static_cast<int64_t>(encoded))};
    });
  }
  if (kerr) {
    res.partitionBuffer.clear();
    res.isEncodingErr = true;
    res.encodingErr = *kerr;
    out.err = kerr->AsError();
    co_return out;
  }
  res.partitionBatch = batch;
  const int64_t compressed = static_cast<int64_t>(res.partitionBuffer.size());
  state->ReadTotalCompressedBytes += compressed;
  r->agg->incReadTotalCompressedBytes(compressed);

  auto& pr = res.partitionResp;
  pr = BlankPartitionResponse(req.Partition);
  pr.ErrorCode = 0;
  // Records stay empty: the caller points them at partitionBuffer once the result has its place.
  Watermarks w = WatermarksOf(resp.extended_shard_info());
  pr.HighWatermark = w.high;
  pr.LastStableOffset = w.high;
  pr.LogStartOffset = w.logStart;
  res.readTotalUncompressedBytes = state->ReadTotalUncompressedBytes;
  res.readTotalCompressedBytes = state->ReadTotalCompressedBytes;
  out.err = read_err;
  co_return out;
}

}  // namespace vt::kafka::agent::fetch
