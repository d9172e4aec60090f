/*
 * Runs one kyrel job from input to output. HandleStreamJob checks the input, hands the job to the
 * method for its kind, and checks the filled output before returning it. Input passes two gates,
 * the general one from stream::pb and then the per-kind one here, so no handler starts on a job
 * that either refuses. Failures come back as error results, with those of the checks marked as
 * invariant violations. The Handler keeps its log scopes, the produce function and one fetch
 * memory budget across jobs.
 */
#include "pkg/kyrel/handler.h"

#include <limits>

#include "pkg/core/sprintf.h"
#include "pkg/stream/pb/jobs.h"
#include "pkg/stream/pb/wire.h"
#include "pkg/xerrors/invariant.h"
#include "zolvane/pkg/zir/options.h"

namespace vt::kyrel {
namespace {

using agentpoolpb::KyrelSourceBroker;
using google::protobuf::RepeatedPtrField;

// Stops at the first bad broker. Port 0, which an unset field also reads as, is refused and 65535
// is accepted; an empty list passes.
core::Error validateBrokers(const RepeatedPtrField<KyrelSourceBroker>& brokers) {
  for (const KyrelSourceBroker& b : brokers) {
    if (b.host().empty() || b.port() < 1 || b.port() > 65535) {
      return core::Errorf("invalid source broker %q port %d", b.host(), b.port());
    }
  }
  return {};
}

// What the kind's own input must satisfy before a client is built for it.
core::Error validateKindInput(const agentpoolpb::KyrelJobInput& k) {
  switch (k.job_type()) {
    case agentpoolpb::TOPIC_METADATA_JOB:
      return validateBrokers(k.topic_metadata_job_input().brokers());
    case agentpoolpb::TOPIC_DELETE_JOB: {
      const auto& in = k.topic_delete_job_input();
      // Surplus stream IDs are let through, but three topic IDs with two stream IDs are refused.
      if (in.rsm_stream_id_size() < in.topic_id_size()) {
        return core::Errorf("topic delete job has %d stream IDs for %d topic IDs",
                            in.rsm_stream_id_size(), in.topic_id_size());
      }
      return validateBrokers(in.brokers());
    }
    case agentpoolpb::FETCH_JOB: {
      const auto& in = k.fetch_job_input();
      int partitions = 0;
      for (const auto& t : in.topics()) {
        for (const auto& p : t.partitions()) {
          partitions++;
          // Offsets arrive unsigned but are kept as int64_t: 9223372036854775807 still fits, while
          // one more would turn negative.
          if (p.nextoffset() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return core::Errorf("next offset %d of topic %q partition %d is out of range",
                                p.nextoffset(), t.topic(), p.partitionid());
          }
        }
      }
      // Counts partitions, not topics, so a job whose topics are all empty is refused too.
      if (partitions == 0) return core::Error("fetch job lists no partition");
      return validateBrokers(in.brokers());
    }
    default:
      return {};
  }
}

}  // namespace

std::vector<std::string> SeedAddresses(const RepeatedPtrField<KyrelSourceBroker>& brokers) {
  std::vector<std::string> seeds;
  seeds.reserve(brokers.size());
  for (const KyrelSourceBroker& b : brokers)
    seeds.push_back(core::Sprintf("%s:%d", b.host(), b.port()));
  return seeds;
}

core::Result<std::shared_ptr<zolvane::zir::Client>> getClientFromBrokers(
    const RepeatedPtrField<KyrelSourceBroker>& brokers) {
  auto cl = zolvane::zir::NewClient({zolvane::zir::SeedBrokers(SeedAddresses(brokers))});
  if (!cl.ok()) {
    return core::Errorf("could not create client to perform kyrel metadata job: %w", cl.error());
  }
  return *cl;
}

core::Error validateKyrelJobInput(const agentpoolpb::JobInput& job) {
  // An Error converts to true when it holds a failure, so each branch here is the failing path.
  if (core::Error err = stream::pb::ValidateKyrelJobInput(job)) {
    return xerrors::NewInvariantViolation(err);
  }
  if (core::Error err = validateKindInput(job.kyrel_job())) {
    return xerrors::NewInvariantViolation(err);
  }
  return {};
}

core::Error validateKyrelJobOutput(const agentpoolpb::JobOutput& out) {
  if (core::Error err = stream::pb::ValidateKyrelJobOutput(out)) {
    return xerrors::NewInvariantViolation(err);
  }
  return {};
}

// Jobs on this handler draw on the same semaphore, so a fetch job may have to wait until another
// gives back its share.
Handler::Handler(const instrumentation::Scope& scope, ProduceWithOffsetFn produce,
                 int64_t fetch_budget_bytes)
    : scope_(scope.WithLoggerTags({logging::StringAttr("module", "kyrel_handler")})),
      produceScope_(
          scope.WithLoggerTags({logging::StringAttr("module", "offset_preserving_produce")})),
      produce_(std::move(produce)),
      fetchBudget_(std::make_shared<xsync::WeightedSemaphore>(fetch_budget_bytes)) {}

// The coroutine holds job by reference, so the caller must keep it alive until the task finishes.
// The stream client is ignored and may be null.
core::Task<core::Result<agentpoolpb::JobOutput>> Handler::HandleStreamJob(
    core::Context ctx, const agentpoolpb::JobInput& job,
    std::shared_ptr<streamclient::StreamClient>) {
  if (core::Error err = validateKyrelJobInput(job)) co_return err;
  const agentpoolpb::KyrelJobInput& k = job.kyrel_job();

  agentpoolpb::JobOutput out;
  out.set_job_type(job.job_type());
  out.set_job_priority(job.job_priority());
  out.set_job_id(job.job_id());
  agentpoolpb::KyrelJobOutput* result = out.mutable_kyrel_result();
  result->set_job_type(k.job_type());
  switch (k.job_type()) {
    case agentpoolpb::TOPIC_METADATA_JOB: {
      auto r = co_await handleTopicMetadataJob(ctx, k);
      if (!r.ok()) co_return core::Errorf("unable to handle topic metadata job: %w", r.error());
      *result->mutable_topic_metadata_job_output() = std::move(*r);
      break;
    }
    case agentpoolpb::TOPIC_DELETE_JOB: {
      auto r = co_await handleTopicDeleteJob(ctx, k);
      if (!r.ok()) co_return core::Errorf("unable to handle topic delete job: %w", r.error());
      *result->mutable_topic_delete_job_output() = std::move(*r);
      break;
    }
    case agentpoolpb::FETCH_JOB: {
      auto r = co_await handleFetchJob(ctx, k);
      // Wrapping puts the kind in front of the cause, as in "unable to handle fetch job: segment
      // batcher closed".
      if (!r.ok()) co_return core::Errorf("unable to handle fetch job: %w", r.error());
      *result->mutable_fetch_job_output() = std::move(*r);
      break;
    }
    default:
      break;  // refused by the input checks
  }
  // By now the job's work is done: an error here withholds the output but undoes nothing.
  if (core::Error err = validateKyrelJobOutput(out)) co_return err;
  co_return out;
}

}  // namespace vt::kyrel
