#pragma once

// The agent's schema-registry HTTP endpoint. It acts under the agent's own control-plane key,
// so it listens on loopback unless configured otherwise, relays a bounded number of requests
// at once, and gives up a relayed call when its client goes away.

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/timefmt.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/kafka/schemaregistry/proxy.h"
#include "pkg/xhttp/default_server.h"

namespace vt::kafka::schemaregistry {

inline constexpr int kDefaultSchemaRegistryPort = 9094;
inline constexpr std::string_view kDefaultSchemaRegistryBindAddress = "127.0.0.1";
inline constexpr int kDefaultMaxConcurrentRelays = 256;

struct SchemaRegistryServerConfig {
  // An IP address or host name; empty means every interface.
  std::string BindAddress = std::string(kDefaultSchemaRegistryBindAddress);
  // 0 lets the system choose (tests).
  int Port = kDefaultSchemaRegistryPort;
  // Requests beyond it are answered 503 at once.
  int MaxConcurrentRelays = kDefaultMaxConcurrentRelays;
  // 0: 2048 per usable CPU. At the cap new connections wait for a free slot.
  int MaxConns = 0;
  core::Duration ReadHeaderTimeout = std::chrono::seconds(1);
  core::Duration ReadTimeout = std::chrono::seconds(2);
  core::Duration WriteTimeout = std::chrono::seconds(15);
  core::Duration IdleTimeout = std::chrono::seconds(300);
  size_t MaxHeaderBytes = 1 << 20;
  // A declared body above it is refused with 413 before it is read; a chunked body once it
  // grows past it. The same cap as the agent's other HTTP servers.
  uint64_t MaxBodyBytes = xhttp::kMaxRequestBodyBytes;
};

class SchemaRegistryServer {
 public:
  // Relayed calls run under `ctx` (the agent's shutdown-completed context): once it ends, every
  // request is answered 500.
  SchemaRegistryServer(core::Context ctx, SchemaRegistryServerConfig config,
                       instrumentation::Scope scope,
                       std::shared_ptr<SchemaRegistryBackend> backend);
  ~SchemaRegistryServer();

  core::Error Listen();
  // The bound port, after Listen.
  uint16_t Port() const;
  // The bound address as "ip:port", after Listen.
  std::string LocalAddress() const;
  // Accepts until Close; an error when listening or accepting fails.
  core::Task<core::Error> Serve();
  // Stops accepting and closes every connection (tests; the agent never closes it).
  void Close();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Serves until the process ends; a server that cannot listen, or stops, ends the process with
// "schema registry server failed to listen: %v".
core::Task<void> RunSchemaRegistryServer(core::Context ctx, SchemaRegistryServerConfig config,
                                         instrumentation::Scope scope,
                                         std::shared_ptr<SchemaRegistryBackend> backend);

}  // namespace vt::kafka::schemaregistry
