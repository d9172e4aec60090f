#pragma once

// A TCP connection with a read buffer and a write buffer that a short timer flushes: written
// bytes reach the socket at most 5 ms after the first unflushed write, or earlier when the
// buffer fills, so that small writes share one system call.

#include <boost/asio/ip/tcp.hpp>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/core/clock.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"

namespace vt::xnet {

class BuffConn : public std::enable_shared_from_this<BuffConn> {
 public:
  // The read buffer holds bufio_size bytes but at least 16; the write buffer holds bufio_size
  // bytes, or 4096 when bufio_size is 0 or less. The socket's executor should be a strand.
  static std::shared_ptr<BuffConn> New(boost::asio::ip::tcp::socket socket, int bufio_size,
                                       core::Clock& clock = core::SystemClock());
  ~BuffConn();
  BuffConn(const BuffConn&) = delete;
  BuffConn& operator=(const BuffConn&) = delete;

  // Reads what is buffered, or one read's worth from the socket; ErrEOF at the end. Call from
  // one task at a time.
  core::Task<core::Result<size_t>> Read(std::span<char> buf);
  // Buffers data (sending at once what does not fit) and schedules the timer flush. A failed
  // timer flush is returned once, by the next Write, which then writes nothing; a socket
  // failure sticks and every later Write returns it. Safe from several tasks.
  core::Task<core::Result<size_t>> Write(std::string_view data);
  // Flushes (a failure here is not reported), then closes the socket.
  core::Task<core::Error> Close();

  boost::asio::ip::tcp::endpoint LocalEndpoint() const;
  boost::asio::ip::tcp::endpoint RemoteEndpoint() const;
  size_t ReadBufferSize() const { return rbuf_.size(); }
  size_t WriteBufferSize() const { return wcap_; }

 private:
  BuffConn(boost::asio::ip::tcp::socket socket, int bufio_size, core::Clock& clock);

  core::Task<void> LockWrite();
  void UnlockWrite();
  core::Task<core::Error> FlushLocked();
  core::Task<core::Error> WriteSocket(std::string_view data);
  core::Task<void> TimerFlush();

  boost::asio::ip::tcp::socket socket_;
  core::Clock& clock_;

  // Read side: one reader at a time.
  std::string rbuf_;
  size_t r_ = 0, w_ = 0;

  // Write side, touched only on the socket's strand.
  const size_t wcap_;
  std::string wbuf_;
  core::Error sticky_err_;
  core::Error last_flush_err_;
  std::shared_ptr<core::Timer> flush_timer_;
  bool writing_ = false;
  std::deque<std::shared_ptr<core::detail::WaitState>> write_waiters_;
};

}  // namespace vt::xnet
