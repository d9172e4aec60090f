#pragma once

// The agent's Kafka TCP server: accept loop with connection and request limits, and the
// per-connection pipeline that frames requests, hands them to the handler on a worker pool and
// writes the responses in request order.

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/kafka/server/kafka_handler.h"
#include "pkg/kafka/server/server_config.h"
#include "pkg/servicediscovery/connection_tracker.h"
#include "pkg/xnet/limit_listener.h"

namespace vt::kafka::server {

struct ServerShared;

// Counts the listener's open connections and the bytes moved on them for the heartbeats. The
// server installs its connection-limited listener in it and accepts through it.
using ConnectionTracker =
    servicediscovery::ConnectionTrackerListener<xnet::LimitListener, xnet::LimitListenerConn>;

class KafkaServer {
 public:
  // Validates the settings, builds the TLS context and listens. `throttleable` and `balancer`
  // may be null; `clock` drives idle, body and write deadlines and back-off sleeps. The
  // listener is installed in `tracker` (null: a tracker of the server's own, for callers that
  // report no connection counts); one that already holds a listener stops the process.
  static core::Result<std::shared_ptr<KafkaServer>> Listen(
      core::Context shutdown_ctx, instrumentation::Scope scope, std::shared_ptr<Balancer> balancer,
      std::shared_ptr<ConnectionTracker> tracker, std::shared_ptr<Throttleable> throttleable,
      HandlerCtor handler_ctor, ServerConfig config, core::Clock& clock = core::SystemClock());
  ~KafkaServer();

  // The accept loop; returns once the shutdown context has ended and the listener is closed,
  // or when the listener failed.
  core::Task<void> Serve();
  boost::asio::ip::tcp::endpoint LocalEndpoint() const;
  // Connections being served now.
  int64_t InflightConnections() const;
  // Bytes of request bodies held now, against MaxInflightRequestBodyBytes.
  int64_t InflightBodyBytes() const;

 private:
  KafkaServer() = default;
  std::shared_ptr<ServerShared> s_;
};

// Listen and Serve; invalid settings or TLS material, or a tracker that already holds a
// listener, stop the process.
core::Task<void> Run(core::Context shutdown_ctx, instrumentation::Scope scope,
                     std::shared_ptr<Balancer> balancer,
                     std::shared_ptr<ConnectionTracker> connection_tracker,
                     std::shared_ptr<Throttleable> throttleable, HandlerCtor handler_ctor,
                     ServerConfig config);

// ServerHost ":" ServerPort, the host in brackets when it contains a colon.
std::string ListenAddress(const ServerConfig& config);

}  // namespace vt::kafka::server
