#pragma once

// The inside of a socket connection, for the files that make connections from accepted or bound
// sockets. Every member is touched only on `strand`.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <optional>
#include <string>

#include "morva/internal/impl/io/socket_conn.h"

namespace morva::impl::io {

struct SocketConn::Impl {
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  explicit Impl(Strand s) : strand(std::move(s)) {}

  Strand strand;
  std::optional<boost::asio::ip::tcp::resolver> resolver;
  std::optional<boost::asio::ip::tcp::socket> tcp;
  std::optional<boost::asio::local::stream_protocol::socket> unix_socket;
  std::optional<boost::asio::ip::udp::socket> udp;
  std::shared_ptr<boost::asio::ssl::context> tls_ctx;  // outlives `tls`
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls;
  std::string local;    // the local address, set once the socket exists
  bool closed = false;  // CloseNow ran: a dial still under way opens nothing more

  // Cancels waiting operations and keeps the socket.
  void Cancel();
  // Closes the socket; waiting operations fail.
  void CloseNow();
};

// Marks a socket close-on-exec, so that child processes never hold it.
void KeepFromChildren(int fd);

// A new strand on the process executor, for one connection or listener.
SocketConn::Impl::Strand NewSocketStrand();

// "ip:port" ("[ip]:port" for IPv6).
std::string EndpointText(const boost::asio::ip::address& ip, unsigned short port);

// Completes the TLS handshake of an accepted connection as the server, bounded by
// kHandshakeTimeout and by the context.
vt::core::Task<vt::core::Error> ServerHandshake(std::shared_ptr<SocketConn::Impl> impl,
                                                vt::core::Context ctx);

}  // namespace morva::impl::io
