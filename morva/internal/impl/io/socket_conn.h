#pragma once

// Stream and datagram sockets for the socket connectors: TCP, Unix-domain, UDP and TLS over TCP,
// behind one connection type whose operations run on the connection's own strand. A read or
// write waiting when its context ends is cancelled; dials are bounded by a time-out.

#include <memory>
#include <string>
#include <string_view>

#include "morva/internal/component/scanner/interface.h"
#include "morva/internal/impl/io/read_ahead.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"

namespace morva::impl::io {

// How long a dial may take before it fails.
inline constexpr vt::core::Duration kDialTimeout = std::chrono::seconds(30);
// How long a TLS client may take to finish its handshake with the socket server.
inline constexpr vt::core::Duration kHandshakeTimeout = std::chrono::seconds(10);

class SocketConn {
 public:
  struct Impl;
  explicit SocketConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~SocketConn();
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  // Dials "tcp", "udp" or "unix". Fails when the context ends or `timeout` passes on `clock`
  // first: "dial %v %v: i/o timeout".
  static vt::core::Task<vt::core::Result<std::shared_ptr<SocketConn>>> Dial(
      vt::core::Context ctx, std::string network, std::string address,
      vt::core::Duration timeout = kDialTimeout, vt::core::Clock& clock = vt::core::SystemClock());

  // Up to n bytes (one datagram for UDP); 0 at the end of the stream. ErrTimeout when the
  // context ends first, without losing bytes.
  vt::core::Task<vt::core::Result<size_t>> Read(vt::core::Context ctx, char* buf, size_t n);
  // All of data in one call (one datagram for UDP).
  vt::core::Task<vt::core::Error> Write(vt::core::Context ctx, std::string_view data);
  // Closes the socket; waiting operations fail. Safe from any thread, more than once.
  void Close();

  std::string LocalAddress() const;
  std::shared_ptr<Impl> impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};
using SocketConnPtr = std::shared_ptr<SocketConn>;

// A scanner's byte source over a connection, read a large block (a datagram) at a time. Reads end
// with ErrTimeout once the context set last through the shared slot ends. Closing the source
// closes the connection.
class SocketSource final : public component::scanner::ReadCloser {
 public:
  struct Slot {
    std::mutex mu;
    vt::core::Context ctx;
  };
  SocketSource(SocketConnPtr conn, std::shared_ptr<Slot> slot)
      : conn_(std::move(conn)), slot_(std::move(slot)) {}
  vt::core::Task<vt::core::Result<size_t>> Read(char* buf, size_t n) override;
  vt::core::Task<vt::core::Error> Close() override;

 private:
  SocketConnPtr conn_;
  std::shared_ptr<Slot> slot_;
  ReadAhead ahead_;  // received and not yet handed to the scanner
};

}  // namespace morva::impl::io
