#pragma once

// A Kafka client connection over TCP or TLS: exact reads with an optional deadline, ordered
// writes with a deadline, and a close that may come from any thread. Every socket operation runs
// on the connection's strand.

#include <openssl/x509.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/clock.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"

namespace vt::servicediscovery {
class TrackedConnectionCounts;
}

namespace vt::kafka::server {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

class Conn {
 public:
  virtual ~Conn() = default;

  // The TLS handshake; nothing for plain TCP.
  virtual core::Task<core::Error> Handshake(core::Duration timeout) = 0;
  // Reads exactly n bytes. End of input before the first byte is ErrEOF, later
  // ErrUnexpectedEOF; an expired deadline is ErrDeadlineExceeded.
  virtual core::Task<core::Error> ReadFull(char* dst, size_t n,
                                           std::optional<core::Duration> timeout) = 0;
  // Waits until bytes have arrived, keeping at most one read buffer of them here. End of input
  // is ErrUnexpectedEOF; an expired deadline is ErrDeadlineExceeded.
  virtual core::Task<core::Error> WaitReadable(std::optional<core::Duration> timeout) = 0;
  // Reads up to n bytes that have arrived, without waiting for more; 0 when none have. End of
  // input before any byte is ErrUnexpectedEOF.
  virtual core::Task<core::Result<size_t>> ReadAvailable(char* dst, size_t n) = 0;
  // Writes the pieces one after another, gathered into as few system calls as the socket
  // takes. They must stay alive until the write ends. Callers serialise their writes.
  virtual core::Task<core::Error> Write(std::vector<std::string_view> pieces,
                                        core::Duration timeout) = 0;
  // Closes the socket once; safe from any thread. Pending reads and writes fail.
  virtual void Close() = 0;
  virtual bool IsTLS() const = 0;
  // The client's leaf certificate, when it sent one.
  virtual X509Ptr PeerCertificate() const = 0;
  virtual boost::asio::any_io_executor Executor() = 0;

  const std::string& RemoteAddress() const { return remote_; }
  const std::string& LocalAddress() const { return local_; }

 protected:
  std::string remote_;
  std::string local_;
};

// `on_close` runs once when the connection closes (it gives back the connection slot).
// `counts`, when given, receives the bytes of every read and write as they leave or reach the
// socket layer (plaintext under TLS, before the read buffer), and is closed with the connection.
std::shared_ptr<Conn> NewTCPConn(
    boost::asio::ip::tcp::socket socket, core::Clock& clock,
    std::function<void()> on_close = nullptr,
    std::shared_ptr<servicediscovery::TrackedConnectionCounts> counts = nullptr);
std::shared_ptr<Conn> NewTLSConn(
    boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> tls,
    core::Clock& clock, std::function<void()> on_close = nullptr,
    std::shared_ptr<servicediscovery::TrackedConnectionCounts> counts = nullptr);

// "host:port" of an endpoint; IPv6 hosts in brackets.
std::string EndpointString(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace vt::kafka::server
