#pragma once

#include <string>
#include <vector>

#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/instrumentation/uptime.h"
#include "services/agent/agent/run.h"
#include "services/agent/app/agent_settings.h"
#include "services/agent/app/log_forwarding.h"

namespace vt::app {

// The control-plane URL from -region and -metadataURL.
core::Result<std::string> GetMetadataURL(const std::string& region,
                                         const std::string& metadata_url);

// The consumer-group metric tags left out: trimmed, non-empty pieces in order.
std::vector<std::string> ParseTagsDenyList(const std::string& text);

struct BucketURLs {
  std::string ingestion, compaction;
};
core::Result<BucketURLs> ResolveBucketURLs(const std::string& bucket, const std::string& ingestion,
                                           const std::string& compaction);

// True for a memory or local-file bucket URL (never for a three-way multi-bucket URL).
core::Result<bool> IsEphemeralBucket(const std::string& url);

// Kafka record-batch codec numbers of fetch responses; segment page codes of storage.
core::Result<int> FetchCompressionCode(const std::string& name);
// The compression of fetch answers for topics that leave it to the agent, in the agent and in
// the local modes alike (VELLUMTIDE_KAFKA_FETCH_COMPRESSION changes it for both).
inline constexpr const char* kDefaultFetchCompression = "lz4";
core::Result<int> StorageCompressionCode(const std::string& name);

// What starting the agent needs once its settings are resolved and its scope exists.
struct StartArgs {
  core::Context initiated, completed;
  std::string agent_id;
  instrumentation::Scope scope{logging::Logger(), nullptr, nullptr};
  AgentSettings settings;
  std::shared_ptr<AgentLogForwarding> logs;
  int64_t vcpu = 1;
  // The flags that choose the listeners' ports, for the error of a port that is taken.
  agent::ListenerSettings port_settings;
  // Set by StartAgent: the service-status emitter, which ticks for as long as it is held here.
  std::shared_ptr<instrumentation::ServerUptimeEmitter> uptime;
};

// Starts the optional profiler and tracer and the uptime emitter (kept in `a`, which the caller
// holds while the agent runs), creates the bucket store, checks access to every bucket and
// assembles the agent.
core::Task<core::Error> StartAgent(std::shared_ptr<StartArgs> a);

// Cancels the context at the first SIGINT or SIGTERM; later signals are absorbed.
void WatchSignals(core::CancelFunc cancel);

// A warning text when the control-plane URL would carry the key in the clear off loopback.
core::Error CheckMetadataURLTransport(const std::string& url);

}  // namespace vt::app
