/*
 * Splits a fetch's streams into single-shard questions and answers each from an entry that other
 * fetches can share. Lookup keys entries_ by the question's serialized bytes and joins a usable
 * entry or stores a new one. The new questions go out together in one RunLookups, which fills
 * their entries and fires their events, while Lookup waits on its entries in request order. mu_
 * guards the map and counters; results are published through each entry's event.
 */
#include "pkg/kafka/agent/fetch/shared_lookups.h"

#include "pkg/core/event.h"
#include "pkg/core/sprintf.h"
#include "pkg/kafka/agent/fetch/handler.h"
#include "pkg/xsync/wait.h"

namespace vt::kafka::agent::fetch {

using Stream = streampb::GetRecordsBatchRequest::Stream;

struct SharedPointerLookups::Entry {
  // The partition's generation read before the question was sent; once the current one differs,
  // the entry is stale.
  uint64_t generation = 0;
  core::Event done;
  // Written once, before done fires.
  core::TimePoint finished{};
  core::Error err;
  std::shared_ptr<const streampb::GetRecordsResponse> answer;
};

namespace {

using EntryPtr = std::shared_ptr<SharedPointerLookups::Entry>;

core::Task<void> RunLookups(std::shared_ptr<PointerSource> source, core::Clock* clock,
                            core::TimePoint deadline, std::vector<Stream> streams,
                            std::vector<EntryPtr> entries, bool at_once) {
  // Built on a fresh context that takes over only the deadline, so cancelling the starter's ctx
  // does not reach the lookup.
  auto limited = core::WithDeadline(core::Context(), deadline, *clock);
  auto asking = at_once ? source->SubmitNow(limited.first, std::move(streams))
                        : source->Submit(limited.first, std::move(streams));
  auto got = co_await std::move(asking);
  limited.second();
  const core::TimePoint now = clock->Now();
  core::Error err;
  if (!got.ok()) {
    err = got.error();
  } else if (got->size() != entries.size()) {
    // Answers are matched to entries by position alone, so a wrong count fails them all.
    err = core::Errorf("received %d pointer answers for %d shards", got->size(), entries.size());
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i]->finished = now;
    if (err) {
      entries[i]->err = err;
    } else {
      entries[i]->answer =
          std::make_shared<const streampb::GetRecordsResponse>(std::move((*got)[i]));
    }
    // Has to come last, since waiters read err and answer without mu_ once it fires. It is reached
    // on failure too, or they would wait until their own ctx ended.
    entries[i]->done.Set();
  }
}

}  // namespace

Stream LookupStream(uint32_t stream_id, bool committed) {
  Stream s;
  s.set_stream_id(stream_id);
  s.set_include_aborted_transactions(committed);
  // Both fields are part of the entry's key, so committed and uncommitted readers do not share
  // answers.
  s.set_upper_bound(committed ? streampb::LAST_STABLE_OFFSET : streampb::HIGH_WATERMARK);
  return s;
}

void AddLookupShard(Stream* s, uint32_t shard, int64_t offset, int32_t partition_max_bytes) {
  auto* sh = s->add_shards();
  sh->set_shard_id(shard);
  sh->set_offset(static_cast<uint64_t>(offset));
  sh->set_limit(1'000'000);
  sh->set_uncompressed_bytes_limit(static_cast<uint32_t>(partition_max_bytes));
}

SharedPointerLookups::SharedPointerLookups(std::shared_ptr<PointerSource> source,
                                           std::shared_ptr<RecordArrivals> arrivals,
                                           core::Clock& clock, core::Duration window)
    : source_(std::move(source)), arrivals_(std::move(arrivals)), clock_(clock), window_(window) {}

size_t SharedPointerLookups::Remembered() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

uint64_t SharedPointerLookups::Joined() const {
  std::lock_guard lock(mu_);
  return joined_;
}

void SharedPointerLookups::SweepLocked(core::TimePoint now) {
  if (now - last_sweep_ < window_) return;
  last_sweep_ = now;
  std::erase_if(entries_, [&](const auto& kv) {
    const Entry& e = *kv.second;
    // Running entries stay, so that later fetches can still join them. IsSet is tested first
    // because err and finished may be read only after the event.
    return e.done.IsSet() && (e.err || now - e.finished >= window_);
  });
}

core::Task<core::Result<SharedLookupAnswer>> SharedPointerLookups::Lookup(
    core::Context ctx, std::vector<Stream> streams, bool at_once) {
  auto deadline = ctx.Deadline();
  if (!deadline) co_return core::Error("pointer lookup without a deadline");
  SharedLookupAnswer out;
  std::vector<EntryPtr> wanted;
  std::vector<Stream> missing;
  std::vector<EntryPtr> started;
  const core::TimePoint now = clock_.Now();
  for (const Stream& s : streams) {
    Stream one = s;
    one.clear_shards();
    for (const auto& shard : s.shards()) {
      Stream single = one;
      *single.add_shards() = shard;
      std::string key = single.SerializeAsString();
      PartitionKey pk{s.stream_id(), shard.shard_id()};
      // Read before the question is sent: records that arrive meanwhile raise the generation past
      // the stored one, and the answer is not reused.
      const uint64_t generation = arrivals_->Generation(pk);
      out.seen.push_back(SeenPartition{pk, generation});
      std::lock_guard lock(mu_);
      // Must run before the slot is taken, because entries_[key] may add a null entry and the
      // sweep dereferences each one.
      SweepLocked(now);
      std::shared_ptr<Entry>& slot = entries_[key];
      // With the default window, an answer 99 ms old is reused and one 100 ms old is not.
      const bool reusable = slot && slot->generation == generation &&
                            (!slot->done.IsSet() || (!slot->err && now - slot->finished < window_));
      if (reusable) {
        ++joined_;
      } else {
        // Replaces only the map's share; fetches waiting on the old entry hold it themselves.
        slot = std::make_shared<Entry>();
        slot->generation = generation;
        missing.push_back(std::move(single));
        started.push_back(slot);
      }
      wanted.push_back(slot);
    }
  }
  if (!missing.empty()) {
    // Detached: fetches that joined it wait for it even when this one goes away.
    core::Spawn(
        RunLookups(source_, &clock_, *deadline, std::move(missing), std::move(started), at_once));
  }
  out.answers.reserve(wanted.size());
  for (const EntryPtr& e : wanted) {
    if (!e->done.IsSet()) {
      core::Error err = co_await xsync::AwaitEvent(e->done, ctx);
      if (err) co_return err;
    }
    // One failed position fails the whole call, even when others were answered.
    if (e->err) co_return e->err;
    out.answers.push_back(e->answer);
  }
  co_return out;
}

}  // namespace vt::kafka::agent::fetch
