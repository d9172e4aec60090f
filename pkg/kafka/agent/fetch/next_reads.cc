#include "pkg/kafka/agent/fetch/next_reads.h"

#include <algorithm>
#include <functional>

#include "pkg/core/executor.h"

namespace vt::kafka::agent::fetch {

namespace {

// A read made ahead gives up after this long even when nobody drops it.
constexpr core::Duration kNextReadDeadline = std::chrono::seconds(10);

bool HasAborted(const streampb::GetRecordsResponse& r) {
  return r.aborted_transactions_producer_ids_size() > 0 ||
         r.aborted_transactions_first_offset_size() > 0 ||
         r.aborted_transactions_last_offset_size() > 0;
}

// The end of the records resp's pointers make readable: their last record, or the stop the
// lookup set when that comes first.
int64_t ReadableEnd(const streampb::GetRecordsResponse& r) {
  if (r.pointers_size() == 0) return 0;
  const auto& last = r.pointers(r.pointers_size() - 1);
  const int64_t end = static_cast<int64_t>(last.offset() + last.count());
  if (r.stop_at_offset() == 0) return end;
  return std::min(end, static_cast<int64_t>(r.stop_at_offset()));
}

// resp without the pointers that end at or before offset, which a read from offset skips.
std::shared_ptr<const streampb::GetRecordsResponse> PointersFrom(
    const streampb::GetRecordsResponse& resp, int64_t offset) {
  auto out = std::make_shared<streampb::GetRecordsResponse>(resp);
  auto* ptrs = out->mutable_pointers();
  int keep_from = 0;
  while (keep_from < ptrs->size() && static_cast<int64_t>(ptrs->Get(keep_from).offset() +
                                                          ptrs->Get(keep_from).count()) <= offset) {
    ++keep_from;
  }
  if (keep_from > 0) ptrs->DeleteSubrange(0, keep_from);
  return out;
}

core::Task<void> RunNextRead(std::shared_ptr<NextRead> r, core::Context ctx,
                             std::shared_ptr<FetchRequestLimiter> limiter) {
  // Started while a fetch gathers its partitions: that fetch goes on at once.
  co_await ResumeQueued();
  auto read = FetchAndEncodePartition(std::move(ctx), r->read);
  r->outcome = co_await std::move(read);
  limiter->Seal();
  r->done.Set();
}

}  // namespace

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
  h ^= std::hash<int64_t>()(int64_t{k.partitionMaxBytes} * 2 + (k.committed ? 1 : 0)) +
       0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<std::string>()(k.cluster) + (h << 6) + (h >> 2);
  return h;
}

NextReads::NextReads(core::Clock& clock, int64_t max_bytes, core::Duration ttl)
    : clock_(clock), max_bytes_(max_bytes), ttl_(ttl) {}

NextReads::~NextReads() {
  std::lock_guard lock(mu_);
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

void NextReads::SweepLocked(core::TimePoint now) {
  for (auto it = reads_.begin(); it != reads_.end();) {
    if (now - it->second->started >= ttl_) {
      it->second->cancel();
      bytes_ -= it->second->read->partitionLimit;
      it = reads_.erase(it);
    } else {
      ++it;
    }
  }
}

void NextReads::StartAfter(NextReadKey key, const PartitionReadRequest& done, int64_t next_offset,
                           std::shared_ptr<FetchLimiter> budget) {
  const streampb::GetRecordsResponse& resp = *done.resp;
  if (next_offset >= ReadableEnd(resp) || HasAborted(resp)) return;
  key.offset = next_offset;
  const core::TimePoint now = clock_.Now();
  auto r = std::make_shared<NextRead>();
  auto read = std::make_shared<PartitionReadRequest>(done);
  read->resp = PointersFrom(resp, next_offset);
  if (read->resp->pointers_size() == 0) return;
  read->req.FetchOffset = next_offset;
  read->agg = std::make_shared<AggregateFetchState>(read->partitionLimit);
  std::shared_ptr<FetchRequestLimiter> limiter = budget->NewRequestLimiter();
  read->limiter = limiter;
  r->read = read;
  r->budget = std::make_shared<FetchBudgetHold>(limiter);
  r->started = now;
  auto timed = core::WithTimeout(core::Context(), kNextReadDeadline, clock_);
  r->cancel = timed.second;
  {
    std::lock_guard lock(mu_);
    SweepLocked(now);
    if (reads_.contains(key) || bytes_ + read->partitionLimit > max_bytes_) {
      r->cancel();
      return;
    }
    bytes_ += read->partitionLimit;
    reads_.emplace(std::move(key), r);
  }
  core::Spawn(RunNextRead(r, timed.first, std::move(limiter)));
}

std::shared_ptr<NextRead> NextReads::Take(const NextReadKey& key,
                                          const streampb::GetRecordsResponse& fresh) {
  std::shared_ptr<NextRead> r;
  {
    std::lock_guard lock(mu_);
    auto it = reads_.find(key);
    if (it == reads_.end()) return nullptr;
    r = std::move(it->second);
    bytes_ -= r->read->partitionLimit;
    reads_.erase(it);
  }
  if (!NextReadAgrees(*r->read->resp, fresh, key.offset)) {
    r->cancel();
    return nullptr;
  }
  return r;
}

}  // namespace vt::kafka::agent::fetch
