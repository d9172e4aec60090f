#pragma once

// The agent's HTTP server configuration: fixed time limits, a connection cap of 2048 per
// usable CPU, error messages on the default logger and connection-slot metrics on the scope.

#include <cstdint>
#include <memory>
#include <optional>

#include "pkg/xhttp/server.h"

namespace vt::instrumentation {
class Scope;
class RootScope;
}  // namespace vt::instrumentation

namespace vt::xhttp {

struct ServerOptions {
  std::optional<TLSServerConfig> TLS;
  // The interface to listen on; empty means every interface.
  std::string Host;
};

// The largest request body the agent's HTTP servers read: a declared length above it is refused
// with 413 before the body is read, and a chunked body is refused once it grows past it.
inline constexpr uint64_t kMaxRequestBodyBytes = uint64_t{16} << 20;

// The configuration NewDefaultServer uses, without the logging and metrics hooks.
ServerConfig DefaultServerConfig(int port);

// Listens on ":<port>" (every interface) once ListenAndServe runs; port 0 lets the system
// choose (Addr still reads ":0", Port gives the bound one).
std::unique_ptr<Server> NewDefaultServer(int port, const instrumentation::Scope& scope,
                                         ServerOptions options);

// Mounts the root scope's endpoints ("/metrics" when Prometheus is on) on a multiplexer.
void RegisterScopeHandlers(const instrumentation::RootScope& scope, ServeMux& mux);

}  // namespace vt::xhttp
