#pragma once

// The HTTP/1.1 server: a request multiplexer, per-phase time limits, a connection cap through
// the connection-limit listener and graceful close. Beast stays in server.cc.

#include <boost/system/error_code.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/xhttp/http.h"

namespace vt::xhttp {

// Serves one request whose body has been read whole. The context is cancelled once the
// handler has returned, or, for an answer with a body_stream, once that body has been written.
using Handler = std::function<core::Task<Response>(const core::Context& ctx, const Request& req)>;

// Routes requests by path. A pattern without a trailing "/" matches that path only; one with a
// trailing "/" matches every path below it; the longest matching pattern wins. A request for a
// registered subtree without its trailing "/" is redirected there (301). Unknown paths get 404
// "404 page not found". Handlers may be added while serving.
class ServeMux {
 public:
  // Registering the same pattern twice, or an empty pattern, stops the process.
  void Handle(std::string pattern, Handler handler);
  core::Task<Response> Serve(const core::Context& ctx, const Request& req) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;
};

// The answer owed to a request whose header or body could not be read: 431 for a header block
// over its cap, 413 for a body over its cap (a declared length is refused before the body is
// read), 400 for a malformed request; none when the client went away or ran out of time. The
// agent's servers share it, so that each refuses alike.
std::optional<Response> RefusalOfRequestRead(const boost::system::error_code& ec);

enum class ConnState { kNew, kActive, kIdle, kHijacked, kClosed };
// "new", "active", "idle", "hijacked", "closed".
std::string_view ConnStateName(ConnState state);

struct TLSServerConfig {
  std::string cert_file;  // PEM certificate chain
  std::string key_file;   // PEM private key
  // When set, client certificates are verified against these roots.
  std::string client_ca_file;
  bool require_client_cert = false;
};

struct ServerConfig {
  // "host:port" or ":port" (every interface); empty means ":http" (port 80).
  std::string addr;
  // Zero disables a limit.
  core::Duration read_header_timeout{0};
  core::Duration read_timeout{0};
  core::Duration write_timeout{0};
  // Each write of an answer must make progress within it: a peer that takes none of the bytes
  // for this long is cut off. Unlike write_timeout it does not bound the whole answer, so a
  // streamed answer lasts as long as its peer keeps reading, and the waits between its chunks
  // are not counted.
  core::Duration write_progress_timeout{0};
  core::Duration idle_timeout{0};
  size_t max_header_bytes = 1 << 20;
  // Upper bound on a request body; 0 means none.
  uint64_t max_body_bytes = 0;
  // Open-connection cap through the connection-limit listener; 0 means none.
  int max_conns = 0;
  // Connections run on the executor's single-threaded loops, in turn, instead of a strand of
  // the shared pool: for servers whose handlers mostly wait for work done elsewhere (a stream's
  // acknowledgement), whose hand-back then finds a thread already running.
  bool single_loops = false;
  std::optional<TLSServerConfig> tls;
  // The server's own error messages (bad requests, TLS failures, handler failures).
  std::function<void(std::string_view message)> error_log;
  std::function<void(const std::string& local_addr, ConnState state)> conn_state;
  // The time each accept waited for a connection slot.
  std::function<void(core::Duration waited)> emit_acquire_duration;
};

class HTTPServer {
 public:
  virtual ~HTTPServer() = default;
  // The configured listen address (":8080"; ":0" stays ":0").
  virtual std::string Addr() const = 0;
  // Graceful shutdown: stops accepting, closes idle connections and waits until the active
  // ones, and those handed over to a handler (Response::hijack), have finished, or the context
  // ends (then its error, and the handed-over ones are closed).
  virtual core::Task<core::Error> Close(const core::Context& ctx) = 0;
  virtual ServeMux& GetMux() = 0;
  // Serves until Close; then returns ErrServerClosed().
  virtual core::Task<core::Error> ListenAndServe() = 0;
};

class Server : public HTTPServer {
 public:
  explicit Server(ServerConfig cfg);
  ~Server() override;

  std::string Addr() const override;
  // Binds the listen address; ListenAndServe does it when it has not been done.
  core::Error Listen();
  // The bound port, after Listen.
  uint16_t Port() const;
  core::Task<core::Error> ListenAndServe() override;
  core::Task<core::Error> Close(const core::Context& ctx) override;
  ServeMux& GetMux() override;
  // Serves requests with handler instead of the multiplexer (GetMux still returns it).
  void SetMux(Handler handler);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vt::xhttp
