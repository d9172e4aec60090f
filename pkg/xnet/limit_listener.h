#pragma once

// A TCP listener that caps the number of open connections: at the cap, Accept waits until an
// accepted connection is closed. Each wait for a slot is reported to a callback and waits
// longer than 100 ms are logged.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <string>

#include "pkg/core/clock.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"

namespace vt::xnet {

// "use of closed network connection": the cause of every Accept after Close.
const core::Error& ErrNetClosing();

namespace detail {
class SlotSemaphore;
}

// An accepted connection that holds one slot of its listener until it is closed or destroyed.
class LimitListenerConn {
 public:
  LimitListenerConn() = default;
  LimitListenerConn(boost::asio::ip::tcp::socket socket, std::function<void()> release);
  LimitListenerConn(LimitListenerConn&& o) noexcept;
  LimitListenerConn& operator=(LimitListenerConn&& o) noexcept;
  ~LimitListenerConn();

  boost::asio::ip::tcp::socket& socket() { return *socket_; }
  // Takes the socket out; the slot stays held until Close or destruction of this object.
  boost::asio::ip::tcp::socket TakeSocket();
  // Closes the socket (when still held) and frees the slot the first time.
  core::Error Close();

 private:
  std::unique_ptr<boost::asio::ip::tcp::socket> socket_;
  std::function<void()> release_;
};

class LimitListener {
 public:
  // `acceptor` must be open and listening; its executor should be a strand or single-threaded.
  LimitListener(boost::asio::ip::tcp::acceptor acceptor, int n,
                std::function<void(core::Duration)> emit_acquire_duration,
                core::Clock& clock = core::SystemClock());
  ~LimitListener();
  LimitListener(const LimitListener&) = delete;
  LimitListener& operator=(const LimitListener&) = delete;

  // Waits for a slot, then for a connection. After Close, fails with an error wrapping
  // ErrNetClosing(). Accept from one task at a time.
  core::Task<core::Result<LimitListenerConn>> Accept();
  // Stops accepting and wakes every waiting Accept. Safe from any thread, any number of times.
  core::Error Close();

  boost::asio::ip::tcp::endpoint LocalEndpoint() const { return local_; }
  // Slots held now, and accepts waiting for one (tests).
  int InUse() const;
  int Waiting() const;

 private:
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  boost::asio::ip::tcp::endpoint local_;
  std::shared_ptr<detail::SlotSemaphore> sem_;
  std::function<void(core::Duration)> emit_;
  core::Clock& clock_;
};

}  // namespace vt::xnet
