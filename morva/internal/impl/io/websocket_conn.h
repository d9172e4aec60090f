#pragma once

// A websocket connection: as a client, dials a ws or wss URL (through an HTTP proxy when one
// applies, with extra handshake headers and an optional TLS client context); as a server, takes
// over the connection of an upgrade request to an HTTP server endpoint. Either way it then
// reads and writes whole text or binary messages. Pings are answered by the connection itself.
// Every operation runs on the connection's own strand, so one reader and one writer may use it at
// once.
//
// Limits: the whole dial (resolve, connect, proxy tunnel, TLS and the opening handshake) must end
// within its handshake time-out; a message larger than the byte cap fails the read as its frames
// arrive and closes the connection; a peer that sends nothing, not even a pong to the pings sent
// while it is quiet, for the idle time-out is cut off.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morva/internal/tls/config.h"
#include "pkg/core/clock.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/xhttp/http.h"

namespace morva::impl::io {

inline constexpr vt::core::Duration kWSHandshakeTimeout = std::chrono::seconds(45);
inline constexpr vt::core::Duration kWSIdleTimeout = std::chrono::seconds(60);
inline constexpr size_t kWSMaxMessageBytes = size_t{16} << 20;

enum class WSMessageType { kText, kBinary };

struct WSMessage {
  WSMessageType type = WSMessageType::kBinary;
  std::string data;
};

struct WSDialOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  // Every connection through this proxy; unset, the proxy comes from HTTP_PROXY, HTTPS_PROXY and
  // NO_PROXY as for HTTP clients (loopback destinations never use one).
  std::optional<std::string> proxy_url;
  // The context of wss connections; null for the default one, which verifies the server.
  tls::ClientContext tls;
  vt::core::Duration handshake_timeout = kWSHandshakeTimeout;
  vt::core::Duration idle_timeout = kWSIdleTimeout;
  size_t max_message_bytes = kWSMaxMessageBytes;
  vt::core::Clock* clock = &vt::core::SystemClock();
};

// Limits of a connection taken over by a server endpoint; its opening handshake is bounded by
// the server's header time-out.
struct WSAcceptOptions {
  vt::core::Duration idle_timeout = kWSIdleTimeout;
  size_t max_message_bytes = kWSMaxMessageBytes;
};

class WSConn {
 public:
  struct Impl;
  explicit WSConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~WSConn();
  WSConn(const WSConn&) = delete;
  WSConn& operator=(const WSConn&) = delete;

  static vt::core::Task<vt::core::Result<std::shared_ptr<WSConn>>> Dial(std::string url,
                                                                        WSDialOptions opts);
  // Completes the opening handshake of req, an upgrade request that passed CheckWSUpgrade, on
  // the connection its server handed over.
  static vt::core::Task<vt::core::Result<std::shared_ptr<WSConn>>> Accept(
      std::shared_ptr<vt::xhttp::ServerConn> conn, const vt::xhttp::Request& req,
      WSAcceptOptions opts);

  // The next whole message; fails once the connection is closed or lost.
  vt::core::Task<vt::core::Result<WSMessage>> Read();
  // One whole message. Fails with ErrWSCloseSent once a close message went out.
  vt::core::Task<vt::core::Error> Write(WSMessageType type, std::string_view data);
  // Closes the socket without a closing handshake; waiting operations fail. Safe from any
  // thread, more than once.
  void Close();

 private:
  std::shared_ptr<Impl> impl_;
};
using WSConnPtr = std::shared_ptr<WSConn>;
// Why a request to a websocket endpoint cannot be upgraded, and the status that refuses it.
struct WSRefusal {
  int status = 400;
  vt::core::Error err;
};
// None when req is a websocket opening handshake (a GET with "Upgrade: websocket",
// "Connection: upgrade", version 13 and a key) whose Origin, when it has one, names the
// request's own host.
std::optional<WSRefusal> CheckWSUpgrade(const vt::xhttp::Request& req);

// What a websocket endpoint answers to a request that passed CheckWSUpgrade: the server hands
// the connection over, the opening handshake is completed, and session runs with the websocket
// connection or the handshake's error. The server counts the connection open until the session
// has ended and dropped it.
using WSSession = std::function<vt::core::Task<void>(vt::core::Result<WSConnPtr>)>;
vt::xhttp::Response WSUpgradeResponse(vt::xhttp::Request req, WSAcceptOptions opts,
                                      WSSession session);

// "websocket: close sent": a write on a connection whose closing handshake has begun.
const vt::core::Error& ErrWSCloseSent();

}  // namespace morva::impl::io
