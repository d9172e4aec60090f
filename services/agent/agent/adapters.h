#pragma once

// The agent's adapters between its subsystems: the control-plane client as the log shipper and
// heartbeat client, and the Kafka paths served inside the agent (Produce) over the produce
// batcher, the topic metadata cache and the ACL authorizer.

#include <memory>
#include <optional>

#include "pkg/blob/store.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/filecache/file_cache.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/kafka/agent/fetch/arrivals.h"
#include "pkg/kafka/agent/handler.h"
#include "pkg/kafka/agent/produce/interfaces.h"
#include "pkg/kafka/agent/produce/produce.h"
#include "pkg/logging/forwarder/forwarder.h"
#include "pkg/servicediscovery/heartbeater.h"
#include "pkg/stream/batcher/batcher.h"
#include "pkg/stream/batcher/interfaces.h"
#include "pkg/stream/cache/caches.h"
#include "pkg/streamclient/http_stream_client.h"
#include "services/agent/agent/config.h"

namespace vt::agent {

std::shared_ptr<logging::forwarder::LogShipper> NewLogShipper(
    std::shared_ptr<streamclient::AgentsPoolClient> client);
std::shared_ptr<servicediscovery::HeartbeatClient> NewHeartbeatClient(
    std::shared_ptr<streamclient::AgentsPoolClient> client);

// The produce batcher's view of the stream client, the bucket store and the metadata cache.
std::shared_ptr<stream::batcher::StreamClient> NewBatcherStreamClient(
    core::Context shutdown, std::shared_ptr<streamclient::StreamClient> client);
std::shared_ptr<stream::batcher::ObjectStore> NewBatcherObjectStore(blob::StorePtr store);
std::shared_ptr<stream::batcher::MetadataCache> NewBatcherMetadataCache(
    std::shared_ptr<stream::cache::StreamMetadataCache> cache);

// The Produce path's view of the produce batcher and the topic metadata cache. Each partition
// of a committed submission is announced to `arrivals` (when given), which wakes the fetches
// waiting on it.
std::shared_ptr<kafka::agent::produce::ProduceBatcher> NewProduceBatcher(
    std::shared_ptr<stream::batcher::Batcher> batcher,
    std::shared_ptr<kafka::agent::fetch::RecordArrivals> arrivals = nullptr);
std::shared_ptr<kafka::agent::produce::TopicResolver> NewProduceTopicResolver(
    std::shared_ptr<stream::cache::StreamMetadataCache> cache);

struct InAgentDeps {
  core::Context Shutdown;
  instrumentation::Scope Scope{logging::Logger(), nullptr, nullptr};
  // The scope before its module tag: components with a module of their own tag this one, so no
  // log line names "module" twice. Unset, they tag Scope.
  std::optional<instrumentation::Scope> ModuleParent;
  std::shared_ptr<streamclient::HTTPStreamClient> Stream;
  blob::StorePtr Store;
  const AgentAppConfig* Config = nullptr;
  int64_t NumVCPU = 1;
  // The fetch path's file cache, which its footer cache also reads through; unset, fetches read
  // the bucket directly.
  std::shared_ptr<filecache::FileCache> Files;
};

struct InAgent {
  std::shared_ptr<kafka::agent::InAgentPaths> Paths;
  kafka::agent::BackpressureFn Backpressure;
  // The produce path, whose offset-preserving entry replication writes through.
  std::shared_ptr<kafka::agent::produce::ProduceHandler> Produce;
};

// Builds the produce batcher (its run loop is started), the metadata and ACL caches and the
// in-agent paths; requests the agent does not serve itself fall through to the unavailable
// paths.
core::Result<InAgent> NewInAgentPaths(const InAgentDeps& deps);

}  // namespace vt::agent
