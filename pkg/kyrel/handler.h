#pragma once

// The replication job handler: copies topics of a source Kafka cluster into the agent's virtual
// cluster, one job at a time, as the control plane hands the jobs out. A job is one of three
// kinds: report the source's topics that match expressions (metadata), report which source
// topics are gone (delete), or read once from source partitions and write the records at their
// source offsets (fetch). No state is kept between jobs: each opens its own client to the source
// brokers it names and closes it before it returns.
//
// Replication connects in plaintext, without TLS or SASL, to the brokers the job names.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/instrumentation/scope.h"
#include "pkg/jobs/types/handler.h"
#include "pkg/kafka/agent/produce/produce.h"
#include "pkg/xsync/weighted.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/hooks.h"

namespace vt::kyrel {

// The agent's offset-preserving produce entry (safe for concurrent calls).
using ProduceWithOffsetFn =
    std::function<core::Task<core::Result<kafka::agent::produce::ProduceWithOffsetResponse>>(
        core::Context, instrumentation::Scope, kafka::agent::produce::ProduceWithOffsetRequest)>;

struct StartOffsets;

// What running fetch jobs may hold of fetched data together, by default.
inline constexpr int64_t kDefaultFetchBudgetBytes = int64_t{240} << 20;

class Handler final : public jobs::types::Handler {
 public:
  // Fetch jobs wait in line while their reserves would exceed fetch_budget_bytes.
  Handler(const instrumentation::Scope& scope, ProduceWithOffsetFn produce,
          int64_t fetch_budget_bytes = kDefaultFetchBudgetBytes);

  // Checks the job, runs its kind and checks the output. The stream client is not used.
  core::Task<core::Result<agentpoolpb::JobOutput>> HandleStreamJob(
      core::Context ctx, const agentpoolpb::JobInput& job,
      std::shared_ptr<streamclient::StreamClient> client) override;

  core::Task<core::Result<agentpoolpb::KyrelTopicMetadataJobOutput>> handleTopicMetadataJob(
      core::Context ctx, const agentpoolpb::KyrelJobInput& job);
  core::Task<core::Result<agentpoolpb::KyrelTopicDeleteJobOutput>> handleTopicDeleteJob(
      core::Context ctx, const agentpoolpb::KyrelJobInput& job);
  core::Task<core::Result<agentpoolpb::KyrelFetchJobOutput>> handleFetchJob(
      core::Context ctx, const agentpoolpb::KyrelJobInput& job);

 private:
  core::Task<core::Result<agentpoolpb::KyrelTopicMetadataJobOutput>> topicMetadata(
      core::Context ctx, std::shared_ptr<zolvane::zir::Client> cl,
      const agentpoolpb::KyrelTopicMetadataJobInput& in);
  core::Task<core::Result<agentpoolpb::KyrelTopicDeleteJobOutput>> topicDelete(
      core::Context ctx, std::shared_ptr<zolvane::zir::Client> cl,
      const agentpoolpb::KyrelTopicDeleteJobInput& in, std::vector<std::array<uint8_t, 16>> ids);

  core::Task<core::Result<agentpoolpb::KyrelFetchJobOutput>> fetchAndProduce(
      core::Context ctx, std::shared_ptr<zolvane::zir::Client> cl, const StartOffsets& starts,
      std::shared_ptr<zolvane::zir::HookBrokerRead> watchHook);

  instrumentation::Scope scope_;
  // The offset-preserving produce logs under its own module tag, in place of the handler's.
  instrumentation::Scope produceScope_;
  ProduceWithOffsetFn produce_;
  std::shared_ptr<xsync::WeightedSemaphore> fetchBudget_;
};

// "host:port" of every broker, in the order given.
std::vector<std::string> SeedAddresses(
    const google::protobuf::RepeatedPtrField<agentpoolpb::KyrelSourceBroker>& brokers);

// A client to the source cluster with the seed brokers as its only option; the caller closes it.
core::Result<std::shared_ptr<zolvane::zir::Client>> getClientFromBrokers(
    const google::protobuf::RepeatedPtrField<agentpoolpb::KyrelSourceBroker>& brokers);

// Runs op and then closes cl, also when op throws, so that no job leaves its client running.
template <class T>
core::Task<T> closingClient(std::shared_ptr<zolvane::zir::Client> cl, core::Task<T> op) {
  std::optional<T> out;
  std::exception_ptr thrown;
  try {
    T r = co_await std::move(op);
    out.emplace(std::move(r));
  } catch (...) {
    thrown = std::current_exception();
  }
  co_await cl->Close();
  if (thrown) std::rethrow_exception(thrown);
  co_return std::move(*out);
}

// The checks on a job before anything runs, and on its output; failures are invariant
// violations. Beyond the kind and its input being present, the input is refused when a broker
// has an empty host or a port outside 1-65535, a fetch offset does not fit a signed offset, a
// fetch job names no partition, or a delete job has fewer stream IDs than topic IDs.
core::Error validateKyrelJobInput(const agentpoolpb::JobInput& job);
core::Error validateKyrelJobOutput(const agentpoolpb::JobOutput& out);

}  // namespace vt::kyrel
