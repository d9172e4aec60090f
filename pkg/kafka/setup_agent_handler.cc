/*
 * Assembles what the Kafka front end of an agent needs: a completed server config, one shared
 * agent handler, an optional balancer and a logging scope. The config is defaulted and validated
 * first because the later steps read it, and the configs are moved away only after their last use.
 * Failures come back as errors before any setup is handed out.
 */
#include "pkg/kafka/setup_agent_handler.h"

#include "pkg/core/sprintf.h"
#include "pkg/kafka/agent/stream_forwarding.h"
#include "pkg/kafka/server/balancer.h"
#include "pkg/kafka/server/server.h"
#include "pkg/runtime/cpu.h"

namespace vt::kafka {

namespace {

// Adapts the agents pool client to the discovery interface the balancer expects, sharing ownership
// of the client.
class PoolDiscoverer final : public server::AgentDiscoverer {
 public:
  explicit PoolDiscoverer(std::shared_ptr<streamclient::AgentsPoolClient> c) : c_(std::move(c)) {}
  core::Task<core::Result<servicediscoverypb::DiscoverResponse>> Discover(
      core::Context ctx, servicediscoverypb::DiscoverRequest req) override {
    // The task is built in its own statement, so the awaited expression holds no temporary copies
    // of ctx or req.
    auto call = c_->Discover(ctx, req);
    co_return co_await std::move(call);
  }

 private:
  std::shared_ptr<streamclient::AgentsPoolClient> c_;
};

}  // namespace

core::Result<AgentHandlerSetup> SetupAgentHandler(
    core::Context shutdown_ctx, const instrumentation::Scope& scope,
    server::ServerConfig server_config, agent::HandlerConfig handler_config,
    std::shared_ptr<streamclient::StreamClient> stream,
    std::shared_ptr<streamclient::AgentsPoolClient> agents_client,
    servicediscoverypb::Version version, std::shared_ptr<agent::InAgentPaths> in_agent,
    agent::BackpressureFn backpressure) {
  // The CPU count passed to the defaults is kept at one or more.
  server_config.SetDefaults(std::max(1, runtime::NumVCPU()));
  if (core::Error err = server_config.Validate()) {
    return core::Error(core::Sprintf("invalid Kafka server config: %v", err.message()));
  }
  // Either SASL or mTLS is enough to require authentication. This is read here because
  // handler_config is moved into the handler below.
  server_config.AuthenticationRequired =
      handler_config.RequireSASLAuthentication || handler_config.MTLSAuthEnabled;
  instrumentation::Scope base =
      scope.WithLoggerTags({logging::StringAttr("protocol", "kafka"),
                            logging::StringAttr("agent_id", handler_config.AgentID)});
  instrumentation::Scope front =
      base.WithLoggerTags({logging::StringAttr("address", server::ListenAddress(server_config))});
  if (server_config.MetadataRefreshInterval <= core::Duration(0) ||
      server_config.MaxConcurrentRequests <= 0) {
    return core::Error(core::Sprintf("error validating metadata cache refresh policy: %v",
                                     "error validating RefreshPolicy: RefreshAfter must be >0"));
  }
  agent::AgentHandler::Deps deps;
  deps.Shutdown = shutdown_ctx;
  deps.Scope = front;
  // Without a stream client, deps.Client keeps its default value.
  if (stream) deps.Client = agent::NewStreamForwardingClient(stream);
  deps.InAgent = std::move(in_agent);
  deps.Pool = ::vt::common::NewBytesPool();
  deps.Version = std::move(version);
  deps.Backpressure = std::move(backpressure);
  auto handler = agent::NewHandler(std::move(deps), std::move(handler_config));
  if (!handler.ok()) {
    return core::Error(
        core::Sprintf("error creating kafka agent handler: %v", handler.error().message()));
  }
  std::shared_ptr<server::Balancer> balancer;
  // Without an agents client the balancer stays null, and setup still succeeds.
  if (agents_client) {
    auto b = server::NewAgentPoolDedicatedBalancer(
        front, std::make_shared<PoolDiscoverer>(std::move(agents_client)), server_config);
    if (!b.ok()) return b.error();
    balancer = *b;
  }
  AgentHandlerSetup out;
  std::shared_ptr<agent::AgentHandler> h = *handler;
  out.Handler = h;
  // Every connection gets the same handler, so its state is shared between them; the captured
  // pointer keeps it alive as long as the constructor function exists.
  out.HandlerCtor = [h](const core::Context&, const server::ConnectionInfo&) { return h; };
  out.Balancer = std::move(balancer);
  // The listener tags its own lines with the address; handing it the front end's scope would
  // write the key twice on every line of the listener.
  out.Scope = base;
  out.Config = std::move(server_config);
  return out;
}

}  // namespace vt::kafka
