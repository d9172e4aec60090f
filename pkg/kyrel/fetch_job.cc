// The fetch job: one poll of the listed source partitions from their next offsets, written into
// the same topics and partitions of the virtual cluster at the records' source offsets.

#include "pkg/kyrel/fetch_job.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "pkg/core/sprintf.h"
#include "pkg/xerrors/invariant.h"
#include "zolvane/pkg/zir/hooks.h"
#include "zolvane/pkg/zir/options.h"

namespace vt::kyrel {
namespace {

namespace produce = kafka::agent::produce;

constexpr core::Duration kPollTimeout = std::chrono::seconds(10);
constexpr core::Duration kProduceTimeout = std::chrono::seconds(5);

// Whether any source broker answered a Metadata or Fetch request: without one, an empty poll
// means an outage, not a quiet source. Nor is a source quiet whose every Fetch answer failed to be
// read (one larger than the job may hold, say).
class answerWatch final : public zolvane::zir::HookBrokerRead {
 public:
  void OnBrokerRead(const zolvane::zir::BrokerMetadata&, int16_t key, int64_t, core::Duration,
                    core::Duration, const core::Error& err) override {
    if (!err && (key == 1 || key == 3)) answered_.store(true);
    if (key != 1) return;
    std::lock_guard lock(mu_);
    if (!err) {
      fetchAnswered_ = true;
    } else if (!fetchErr_) {
      fetchErr_ = err;
    }
  }
  bool answered() const { return answered_.load(); }
  // The first failed Fetch read, when no Fetch answer was read at all.
  core::Error unreadFetches() const {
    std::lock_guard lock(mu_);
    return fetchAnswered_ ? core::Error() : fetchErr_;
  }

 private:
  std::atomic<bool> answered_{false};
  mutable std::mutex mu_;
  bool fetchAnswered_ = false;
  core::Error fetchErr_;
};

// Units of a semaphore held until the holder goes.
class heldBudget {
 public:
  heldBudget(std::shared_ptr<xsync::WeightedSemaphore> sem, int64_t n)
      : sem_(std::move(sem)), n_(n) {}
  heldBudget(const heldBudget&) = delete;
  heldBudget& operator=(const heldBudget&) = delete;
  ~heldBudget() { sem_->Release(n_); }

 private:
  std::shared_ptr<xsync::WeightedSemaphore> sem_;
  int64_t n_;
};

produce::ClientRecord clientRecord(const zolvane::zir::Record& r) {
  produce::ClientRecord out;
  out.Key = r.Key.copy();
  out.Value = r.Value.copy();
  for (const auto& h : r.Headers) out.Headers.push_back({h.Key, h.Value});
  out.Timestamp = r.Timestamp;
  out.Attrs = r.Attrs.attrs;
  return out;
}

}  // namespace

int32_t FetchMaxPartitionBytesFor(int partitions) {
  return static_cast<int32_t>(kFetchPartitionBytesBudget / partitions);
}

int64_t FetchJobReserveBytes(int partitions) {
  return kFetchReadBytes * std::min<int64_t>(partitions, kMaxConcurrentFetches);
}

StartOffsets StartOffsetsOf(const agentpoolpb::KyrelFetchJobInput& in) {
  StartOffsets s;
  for (const auto& t : in.topics()) {
    std::map<int32_t, int64_t> parts;
    for (const auto& p : t.partitions()) {
      parts[static_cast<int32_t>(p.partitionid())] = static_cast<int64_t>(p.nextoffset());
      s.count++;
    }
    s.offsets[t.topic()] = std::move(parts);
  }
  return s;
}

core::Result<produce::ProduceWithOffsetRequest> ProduceRequestOf(
    const logging::Logger& log, const core::Context& ctx, const zolvane::zir::Fetches& fetches,
    const StartOffsets& starts) {
  produce::ProduceWithOffsetRequest req;
  for (const zolvane::zir::Fetch& f : fetches) {
    for (const zolvane::zir::FetchTopic& t : f.Topics) {
      produce::ProduceWithOffsetTopicRequest topic;
      topic.Topic = t.Topic;
      for (const zolvane::zir::FetchPartition& p : t.Partitions) {
        if (p.Err) {
          log.Error(ctx, "unable to fetch for partition", "topic", t.Topic, "partition",
                    p.Partition, logging::Error(p.Err));
          continue;
        }
        auto tm = starts.offsets.find(t.Topic);
        if (tm == starts.offsets.end()) {
          return xerrors::NewInvariantViolation(
              core::Error("partition map not present in partitions"));
        }
        auto pm = tm->second.find(p.Partition);
        if (pm == tm->second.end()) {
          return xerrors::NewInvariantViolation(
              core::Error("partition offset not present in partitions"));
        }
        produce::ProduceWithOffsetTopicPartitionRequest part;
        part.Partition = p.Partition;
        part.FetchOffset = pm->second;
        for (const auto& r : p.Records) {
          // A batch that starts before the asked offset brings earlier records along: they are
          // copied already.
          if (r->Offset < pm->second) continue;
          part.Records.push_back({clientRecord(*r), r->Offset});
        }
        if (!part.Records.empty()) topic.Partitions.push_back(std::move(part));
      }
      if (!topic.Partitions.empty()) req.Topics.push_back(std::move(topic));
    }
  }
  return req;
}

agentpoolpb::KyrelFetchJobOutput FetchOutputOf(const produce::ProduceWithOffsetResponse& resp) {
  agentpoolpb::KyrelFetchJobOutput out;
  for (const auto& t : resp.Topics) {
    auto* ot = out.add_topics();
    ot->set_topic(t.Topic);
    for (const auto& p : t.Partitions) {
      auto* op = ot->add_partitions();
      op->set_partitionid(p.Partition);
      const bool ok = p.Outcome == streampb::OUTCOME_SUCCESS;
      op->set_success(ok);
      op->set_partitionoffset(ok ? p.Offset : 0);
    }
  }
  return out;
}

std::vector<zolvane::zir::Opt> FetchClientOptions(const agentpoolpb::KyrelFetchJobInput& in,
                                                  int partitions) {
  return {
      zolvane::zir::SeedBrokers(SeedAddresses(in.brokers())),
      zolvane::zir::FetchMaxWait(kFetchMaxWait),
      zolvane::zir::FetchMinBytes(kFetchMinBytes),
      zolvane::zir::FetchMaxBytes(kFetchMaxBytes),
      zolvane::zir::FetchMaxPartitionBytes(FetchMaxPartitionBytesFor(partitions)),
      zolvane::zir::FetchIsolationLevel(zolvane::zir::IsolationLevel{1}),
      zolvane::zir::MaxConcurrentFetches(kMaxConcurrentFetches),
      zolvane::zir::BrokerMaxReadBytes(kFetchReadBytes),
  };
}

core::Task<core::Result<agentpoolpb::KyrelFetchJobOutput>> Handler::handleFetchJob(
    core::Context ctx, const agentpoolpb::KyrelJobInput& job) {
  if (!job.has_fetch_job_input()) {
    co_return xerrors::NewInvariantViolation(core::Error("fetch job does not contain input"));
  }
  const agentpoolpb::KyrelFetchJobInput& in = job.fetch_job_input();
  StartOffsets starts = StartOffsetsOf(in);
  if (starts.count == 0) co_return core::Error("fetch job lists no partition");

  // Every running fetch job holds what its client may buffer at most, so that their sum stays
  // within the budget however many slots the runners have.
  const int64_t reserve = FetchJobReserveBytes(starts.count);
  if (core::Error err = co_await fetchBudget_->Acquire(ctx, reserve)) {
    co_return core::Errorf("waiting for fetch memory: %w", err);
  }
  // Given back however the job ends, an exception included.
  heldBudget hold(fetchBudget_, reserve);
  auto watch = std::make_shared<answerWatch>();
  std::vector<zolvane::zir::Opt> opts = FetchClientOptions(in, starts.count);
  opts.push_back(zolvane::zir::WithHooks({watch}));
  auto cl = zolvane::zir::NewClient(std::move(opts));
  if (!cl.ok()) {
    co_return core::Errorf("could not create client to perform kyrel metadata job: %w", cl.error());
  }
  core::Task<core::Result<agentpoolpb::KyrelFetchJobOutput>> op =
      fetchAndProduce(ctx, *cl, starts, watch);
  core::Task<core::Result<agentpoolpb::KyrelFetchJobOutput>> closing =
      closingClient(*cl, std::move(op));
  co_return co_await std::move(closing);
}

core::Task<core::Result<agentpoolpb::KyrelFetchJobOutput>> Handler::fetchAndProduce(
    core::Context ctx, std::shared_ptr<zolvane::zir::Client> cl, const StartOffsets& starts,
    std::shared_ptr<zolvane::zir::HookBrokerRead> watchHook) {
  const logging::Logger& log = scope_.Logger();
  auto watch = std::static_pointer_cast<answerWatch>(watchHook);
  std::map<std::string, std::map<int32_t, zolvane::zir::Offset>> assign;
  std::string described;
  for (const auto& t : starts.offsets) {
    for (const auto& p : t.second) {
      assign[t.first][p.first] = zolvane::zir::NewOffset().At(p.second);
      described +=
          core::Sprintf("%s%s:%d@%d", described.empty() ? "" : " ", t.first, p.first, p.second);
    }
  }
  log.Info(ctx, "assigning topic partitions to client before fetch", "topic_partitions", described);
  cl->AddConsumePartitions(assign);

  zolvane::zir::Fetches fetches;
  {
    auto limited = core::WithTimeout(ctx, kPollTimeout);
    fetches = co_await cl->PollRecords(limited.first, 0);
    limited.second();
  }
  // The job's own end, or a poll that ran out without any source broker answering, is a
  // failure: only a source that answered may report "nothing new".
  if (core::Error err = ctx.Err()) co_return core::Errorf("fetch job ended: %w", err);
  if (!watch->answered()) {
    core::Error err = fetches.Err();
    if (!err) err = core::Error("no answer");
    co_return core::Errorf("no source broker answered: %w", err);
  }
  if (core::Error err = watch->unreadFetches()) {
    co_return core::Errorf("no fetch answer of the source could be read: %w", err);
  }

  auto req = ProduceRequestOf(log, ctx, fetches, starts);
  if (!req.ok()) co_return req.error();
  if (req->Topics.empty()) {
    log.Info(ctx, "no records to produce");
    co_return agentpoolpb::KyrelFetchJobOutput();
  }

  core::Result<produce::ProduceWithOffsetResponse> resp;
  {
    auto limited = core::WithTimeout(ctx, kProduceTimeout);
    resp = co_await produce_(limited.first, produceScope_, std::move(*req));
    limited.second();
  }
  if (!resp.ok()) {
    log.Error(ctx, "unable to produce with offset to vellumtide", logging::Error(resp.error()));
    co_return resp.error();
  }
  co_return FetchOutputOf(*resp);
}

}  // namespace vt::kyrel
