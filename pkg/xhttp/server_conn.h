#pragma once

// A connection of the HTTP server, as a handler takes it over (Response::hijack) to speak
// another protocol on it, a websocket for one. Beast types: include it only where the stream is
// used.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <functional>
#include <optional>

#include "pkg/core/clock.h"

namespace vt::xhttp {

// Owns the connection's stream, plain or TLS. It keeps its place among the server's connections,
// and its slot under the connection cap, until it is destroyed; closing the server closes its
// socket (waiting operations then fail), not the object. Operations on the stream run on the
// socket's executor (a strand of its own) or on a strand over it.
class ServerConn {
 public:
  using Plain = boost::beast::tcp_stream;
  using Secure = boost::beast::ssl_stream<boost::beast::tcp_stream>;

  // With a TLS context the stream is wrapped in TLS (its handshake is still to be made).
  ServerConn(Plain stream, boost::asio::ssl::context* tls, std::function<void()> on_close)
      : on_close_(std::move(on_close)) {
    if (tls != nullptr) {
      secure_.emplace(std::move(stream), *tls);
    } else {
      plain_.emplace(std::move(stream));
    }
  }
  ~ServerConn() {
    CloseSocket();
    if (on_close_) on_close_();
  }
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  // Exactly one of the two is set.
  Plain* plain() { return plain_ ? &*plain_ : nullptr; }
  Secure* secure() { return secure_ ? &*secure_ : nullptr; }
  Plain& lowest() { return secure_ ? boost::beast::get_lowest_layer(*secure_) : *plain_; }

  // Bytes the server read past the request that was answered by the hand-over.
  boost::beast::flat_buffer& buffered() { return buffered_; }
  // The time the new protocol's opening may take: the server's header limit (zero: none).
  core::Duration handshake_limit{0};

  // Shuts the socket down and closes it; on the socket's executor.
  void CloseSocket() {
    boost::system::error_code ignore;
    auto& s = lowest().socket();
    if (!s.is_open()) return;
    s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignore);
    s.close(ignore);
  }

 private:
  std::optional<Plain> plain_;
  std::optional<Secure> secure_;
  boost::beast::flat_buffer buffered_;
  std::function<void()> on_close_;
};

}  // namespace vt::xhttp
