/*
 * Reads a partition ahead of the client: the read from the next offset runs in the background and
 * is held in a map for the fetch that asks for it. StartAfter goes on with pointers already at
 * hand; StartAfterLookup asks for new ones first, and NeedsLookup tells when that is worthwhile.
 * Both prepare a read with NewRead, admit it with Register and spawn a task that fills the outcome
 * and sets done. Take hands it out. mu_ guards reads_ and bytes_, and bytes_ stays the sum of the
 * held reads' partition limits.
 */
#include "pkg/kafka/agent/fetch/next_reads.h"

#include <algorithm>
#include <functional>

#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/kafka/agent/fetch/limits.h"
#include "pkg/kafka/agent/fetch/shared_lookups.h"

namespace vt::kafka::agent::fetch {

namespace {

// A read made ahead gives up after this long even when nobody drops it.
constexpr core::Duration kNextReadDeadline = std::chrono::seconds(10);

bool HasAborted(const streampb::GetRecordsResponse& r) {
  return r.aborted_transactions_producer_ids_size() > 0 ||
         r.aborted_transactions_first_offset_size() > 0 ||
         r.aborted_transactions_last_offset_size() > 0;
}

// The offset after the last record of resp's pointers.
int64_t PointersEnd(const streampb::GetRecordsResponse& r) {
  if (r.pointers_size() == 0) return 0;
  const auto& last = r.pointers(r.pointers_size() - 1);
  return static_cast<int64_t>(last.offset() + last.count());
}

// The end of the records resp's pointers make readable: their last record, or the stop the
// lookup set when that comes first.
int64_t ReadableEnd(const streampb::GetRecordsResponse& r) {
  if (r.pointers_size() == 0) return 0;
  const auto& last = r.pointers(r.pointers_size() - 1);
  const int64_t end = static_cast<int64_t>(last.offset() + last.count());
  // A stop_at_offset of 0 means no stop. Pointers ending at 120 with a stop at 115 are readable up
  // to 115.
  if (r.stop_at_offset() == 0) return end;
  return std::min(end, static_cast<int64_t>(r.stop_at_offset()));
}

// resp without the pointers that end at or before offset, which a read from offset skips.
std::shared_ptr<const streampb::GetRecordsResponse> PointersFrom(
    const streampb::GetRecordsResponse& resp, int64_t offset) {
  auto out = std::make_shared<streampb::GetRecordsResponse>(resp);
  auto* ptrs = out->mutable_pointers();
  int keep_from = 0;
  // Only leading pointers are tested, so they must be in offset order. From offset 105, a pointer
  // covering 90 to 99 goes, while one covering 100 to 109 is kept whole.
  while (keep_from < ptrs->size() && static_cast<int64_t>(ptrs->Get(keep_from).offset() +
                                                          ptrs->Get(keep_from).count()) <= offset) {
    ++keep_from;
  }
  if (keep_from > 0) ptrs->DeleteSubrange(0, keep_from);
  return out;
}

// Parameters are taken by value because the task can go on after the call that spawned it has
// returned and after Take has removed the read from the map.
core::Task<void> RunNextRead(std::shared_ptr<NextRead> r, core::Context ctx,
                             std::shared_ptr<FetchRequestLimiter> limiter,
                             std::shared_ptr<const PartitionReadRequest> read) {
  // Started while a fetch gathers its partitions: that fetch goes on at once.
  co_await ResumeQueued();
  auto reading = FetchAndEncodePartition(std::move(ctx), std::move(read));
  r->outcome = co_await std::move(reading);
  limiter->Seal();
  r->done.Set();
}

// One read of StartAfterLookup, waiting for its pointers.
struct LookedUpRead {
  std::shared_ptr<NextRead> r;
  core::Context ctx;
  std::shared_ptr<FetchRequestLimiter> limiter;
  int64_t offset = 0;
};

core::Task<void> RunLookedUpReads(NextLookupFn lookup, core::Context ctx, core::CancelFunc cancel,
                                  std::vector<streampb::GetRecordsBatchRequest::Stream> streams,
                                  std::vector<LookedUpRead> reads) {
  co_await ResumeQueued();
  auto asking = lookup(std::move(ctx), std::move(streams));
  core::Result<std::vector<std::shared_ptr<const streampb::GetRecordsResponse>>> got =
      co_await std::move(asking);
  cancel();
  core::Error err = got.error();
  // Answers are matched to reads by index, so a wrong count fails them all instead of pairing a
  // read with another's pointers.
  if (!err && got->size() != reads.size()) {
    err = core::Errorf("received %d pointer answers for %d reads ahead", got->size(), reads.size());
  }
  for (size_t i = 0; i < reads.size(); ++i) {
    LookedUpRead& one = reads[i];
    std::shared_ptr<const streampb::GetRecordsResponse> answer = err ? nullptr : (*got)[i];
    core::Error failed = err;
    // The first pointer has to reach back to the offset; one that starts later would leave a gap
    // in the records.
    if (!failed && (answer->pointers_size() == 0 || HasAborted(*answer) ||
                    static_cast<int64_t>(answer->pointers(0).offset()) > one.offset)) {
      failed = core::Error("the lookup ahead found nothing to read from the offset");
    }
    // A failed read is still sealed and marked done; otherwise a fetch that took it would wait for
    // a result that never comes.
    if (failed) {
      one.r->outcome.err = failed;
      one.limiter->Seal();
      one.r->done.Set();
      continue;
    }
    // The registered request stays unchanged and a copy gets the new pointers. They are also kept
    // in `used`, for the comparison by the fetch that takes the read.
    auto read = std::make_shared<PartitionReadRequest>(*one.r->read);
    read->resp = answer;
    one.r->used = answer;
    core::Spawn(RunNextRead(one.r, one.ctx, one.limiter, std::move(read)));
  }
}

}  // namespace

// Decides whether records read with earlier pointers may answer a fetch that has since looked up
// new ones. A later end is fine, an earlier one isn't: a read up to 120 agrees with a fresh end of
// 130 but not with 115.
bool NextReadAgrees(const streampb::GetRecordsResponse& used,
                    const streampb::GetRecordsResponse& fresh, int64_t offset) {
  if (HasAborted(used) || HasAborted(fresh)) return false;
  if (used.application_compression_type() != fresh.application_compression_type()) return false;
  if (!fresh.has_extended_shard_info() || fresh.pointers_size() == 0) return false;
  if (static_cast<int64_t>(fresh.pointers(0).offset()) > offset) return false;
  // What the read may have returned must still be readable.
  return ReadableEnd(fresh) >= ReadableEnd(used);
}

size_t NextReads::KeyHash::operator()(const NextReadKey& k) const {
  size_t h = std::hash<uint64_t>()((uint64_t{k.stream} << 32) | k.shard);
  h ^= std::hash<int64_t>()(k.offset) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  // The committed flag takes the low bit beside the doubled limit; widening to int64_t first
  // leaves room for the doubling.
  h ^= std::hash<int64_t>()(int64_t{k.partitionMaxBytes} * 2 + (k.committed ? 1 : 0)) +
       0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<std::string>()(k.cluster) + (h << 6) + (h >> 2);
  return h;
}

NextReads::NextReads(core::Clock& clock, int64_t max_bytes, core::Duration ttl, NextLookupFn lookup)
    : clock_(clock), max_bytes_(max_bytes), ttl_(ttl), lookup_(std::move(lookup)) {}

NextReads::~NextReads() {
  std::lock_guard lock(mu_);
  // Cancels without waiting for the tasks, which hold their own shared pointers to the reads.
  for (auto& kv : reads_) kv.second->cancel();
}

bool NextReads::Holds(const NextReadKey& key) const {
  std::lock_guard lock(mu_);
  return reads_.contains(key);
}

size_t NextReads::Size() const {
  std::lock_guard lock(mu_);
  return reads_.size();
}

void NextReads::Sweep() {
  std::lock_guard lock(mu_);
  SweepLocked(clock_.Now());
}

void NextReads::SweepLocked(core::TimePoint now) {
  for (auto it = reads_.begin(); it != reads_.end();) {
    // Age counts from the start, so a read still running is cancelled too. The bytes given back
    // are those Register added.
    if (now - it->second->started >= ttl_) {
      it->second->cancel();
      bytes_ -= it->second->read->partitionLimit;
      it = reads_.erase(it);
    } else {
      ++it;
    }
  }
}

// Only prepares the read; the caller registers and spawns it. The finished request is copied for
// its settings, but the aggregate state and request limiter are new, so the two reads don't share
// their counts.
std::shared_ptr<NextRead> NextReads::NewRead(const PartitionReadRequest& done, int64_t next_offset,
                                             const std::shared_ptr<FetchLimiter>& budget,
                                             std::shared_ptr<FetchRequestLimiter>* limiter,
                                             core::Context* ctx) {
  auto r = std::make_shared<NextRead>();
  auto read = std::make_shared<PartitionReadRequest>(done);
  read->resp = PointersFrom(*done.resp, next_offset);
  read->req.FetchOffset = next_offset;
  read->agg = std::make_shared<AggregateFetchState>(read->partitionLimit);
  *limiter = budget->NewRequestLimiter();
  read->limiter = *limiter;
  r->read = read;
  r->budget = std::make_shared<FetchBudgetHold>(*limiter);
  r->started = clock_.Now();
  // The context is a fresh one, not the client's, so the read can outlive the request that led to
  // it.
  auto timed = core::WithTimeout(core::Context(), kNextReadDeadline, clock_);
  *ctx = timed.first;
  r->cancel = timed.second;
  return r;
}

bool NextReads::Register(NextReadKey key, const std::shared_ptr<NextRead>& r) {
  {
    std::lock_guard lock(mu_);
    // Expired reads go first, so their bytes can make room. With max_bytes_ at 100 and 60 still
    // held, a limit of 40 fits and one of 50 is refused, as is a key already present.
    SweepLocked(r->started);
    if (!reads_.contains(key) && bytes_ + r->read->partitionLimit <= max_bytes_) {
      bytes_ += r->read->partitionLimit;
      reads_.emplace(std::move(key), r);
      return true;
    }
  }
  r->cancel();
  return false;
}

bool NextReads::NeedsLookup(const PartitionReadRequest& done, int64_t next_offset) const {
  const streampb::GetRecordsResponse& resp = *done.resp;
  if (!lookup_ || done.partitionLimit <= 0 || HasAborted(resp) || !resp.has_extended_shard_info() ||
      resp.pointers_size() == 0) {
    return false;
  }
  const int64_t end = PointersEnd(resp);
  if (WatermarksOf(resp.extended_shard_info()).high <= end) return false;
  if (resp.stop_at_offset() != 0 && static_cast<int64_t>(resp.stop_at_offset()) <= end) {
    return false;
  }
  if (next_offset >= end) return true;
  // The estimate is itself capped at the limit, so a lower value means the remaining pointers
  // don't fill an answer: 75,640 of 1,000,000 calls for a lookup.
  return EstimatePartitionBytes(resp, next_offset, done.partitionLimit) < done.partitionLimit;
}

void NextReads::StartAfter(NextReadKey key, const PartitionReadRequest& done, int64_t next_offset,
                           std::shared_ptr<FetchLimiter> budget) {
  const streampb::GetRecordsResponse& resp = *done.resp;
  if (next_offset >= ReadableEnd(resp) || HasAborted(resp)) return;
  if (PointersFrom(resp, next_offset)->pointers_size() == 0) return;
  key.offset = next_offset;
  std::shared_ptr<FetchRequestLimiter> limiter;
  core::Context ctx;
  std::shared_ptr<NextRead> r = NewRead(done, next_offset, budget, &limiter, &ctx);
  // Registering comes before spawning, so a duplicate or over-budget read never begins.
  if (!Register(std::move(key), r)) return;
  core::Spawn(RunNextRead(r, ctx, std::move(limiter), r->read));
}

void NextReads::StartAfterLookup(std::vector<After> items, std::shared_ptr<FetchLimiter> budget) {
  if (!lookup_ || items.empty()) return;
  std::vector<streampb::GetRecordsBatchRequest::Stream> streams;
  std::vector<LookedUpRead> reads;
  for (After& a : items) {
    LookedUpRead one;
    one.offset = a.next_offset;
    one.r = NewRead(*a.done, a.next_offset, budget, &one.limiter, &one.ctx);
    // Set before Register, because from then on Take can find the read and decides by this flag.
    one.r->lookedUp = true;
    NextReadKey key = a.key;
    key.offset = a.next_offset;
    // A refused read is left out of both streams and reads, which keeps their indexes aligned for
    // RunLookedUpReads.
    if (!Register(key, one.r)) continue;
    streampb::GetRecordsBatchRequest::Stream s = LookupStream(key.stream, key.committed);
    AddLookupShard(&s, key.shard, a.next_offset, key.partitionMaxBytes);
    streams.push_back(std::move(s));
    reads.push_back(std::move(one));
  }
  if (reads.empty()) return;
  // The lookup is shared with the next fetch, which asks the same: it runs to its own deadline.
  auto timed = core::WithTimeout(core::Context(), kNextReadDeadline, clock_);
  core::Spawn(
      RunLookedUpReads(lookup_, timed.first, timed.second, std::move(streams), std::move(reads)));
}

std::shared_ptr<NextRead> NextReads::Take(const NextReadKey& key,
                                          const streampb::GetRecordsResponse& fresh) {
  std::shared_ptr<NextRead> r;
  {
    std::lock_guard lock(mu_);
    auto it = reads_.find(key);
    if (it == reads_.end()) return nullptr;
    r = std::move(it->second);
    // The read leaves the map and the byte count even if it is still running or is turned down
    // below, so it is handed out at most once.
    bytes_ -= r->read->partitionLimit;
    reads_.erase(it);
  }
  // A read that looks its pointers up is compared once they are known (NextReadAgrees on
  // `used`, by the fetch that takes it).
  if (!r->lookedUp && !NextReadAgrees(*r->read->resp, fresh, key.offset)) {
    r->cancel();
    return nullptr;
  }
  return r;
}

}  // namespace vt::kafka::agent::fetch
