/*
 * Buffers both directions of a TCP socket. Read, Write and Close run their bodies on the socket's
 * executor through OnStrand, so the plain fields need no mutex as long as that executor is a
 * strand. Because a socket write suspends, Write, Close and TimerFlush also take the write lock, a
 * flag with a queue of waiters, before they touch the write buffer. A failed socket write is kept
 * in sticky_err_; TimerFlush, which has no caller to tell, leaves its error for the next Write.
 */
#include "pkg/xnet/buff_conn.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

namespace vt::xnet {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kFlushDelay = std::chrono::milliseconds(5);

core::Error FromCode(const error_code& ec) {
  if (ec == asio::error::eof) return core::ErrEOF();
  return core::Error(ec.message());
}

// Values handed across co_spawn must be default-constructible.
template <class T>
core::Task<T> OnStrand(asio::any_io_executor ex, core::Task<T> task) {
  auto wrapped = [](core::Task<T> t) -> core::Task<std::optional<T>> {
    co_return co_await std::move(t);
  };
  co_return std::move(*co_await asio::co_spawn(ex, wrapped(std::move(task)), asio::use_awaitable));
}

}  // namespace

std::shared_ptr<BuffConn> BuffConn::New(tcp::socket socket, int bufio_size, core::Clock& clock) {
  return std::shared_ptr<BuffConn>(new BuffConn(std::move(socket), bufio_size, clock));
}

BuffConn::BuffConn(tcp::socket socket, int bufio_size, core::Clock& clock)
    : socket_(std::move(socket)),
      clock_(clock),
      rbuf_(static_cast<size_t>(std::max(bufio_size, 16)), '\0'),
      wcap_(bufio_size > 0 ? static_cast<size_t>(bufio_size) : 4096) {
  wbuf_.reserve(wcap_);
}

BuffConn::~BuffConn() {
  if (flush_timer_) flush_timer_->Stop();
}

tcp::endpoint BuffConn::LocalEndpoint() const {
  error_code ec;
  return socket_.local_endpoint(ec);
}

tcp::endpoint BuffConn::RemoteEndpoint() const {
  error_code ec;
  return socket_.remote_endpoint(ec);
}

core::Task<core::Result<size_t>> BuffConn::Read(std::span<char> buf) {
  auto self = shared_from_this();
  auto body = [](std::shared_ptr<BuffConn> c,
                 std::span<char> out) -> core::Task<core::Result<size_t>> {
    if (out.empty()) co_return size_t{0};
    error_code ec;
    // Buffered bytes are handed out before the socket is read again, which keeps them in order.
    // With 250 bytes buffered, a read of 100 returns 100 and a following read of 200 returns the
    // remaining 150 without waiting for more.
    if (c->r_ == c->w_) {
      if (out.size() >= c->rbuf_.size()) {
        // A large read goes straight into the caller's buffer.
        size_t n = co_await c->socket_.async_read_some(
            asio::buffer(out.data(), out.size()), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return FromCode(ec);
        co_return n;
      }
      c->r_ = c->w_ = 0;
      size_t n = co_await c->socket_.async_read_some(asio::buffer(c->rbuf_.data(), c->rbuf_.size()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return FromCode(ec);
      c->w_ = n;
    }
    size_t n = std::min(out.size(), c->w_ - c->r_);
    std::memcpy(out.data(), c->rbuf_.data() + c->r_, n);
    c->r_ += n;
    co_return n;
  };
  co_return co_await OnStrand(socket_.get_executor(), body(self, buf));
}

core::Task<void> BuffConn::LockWrite() {
  // The flag is tested and set with no suspension in between, so two tasks on one strand cannot
  // both take it. Later tasks queue and are served from the front.
  if (!writing_) {
    writing_ = true;
    co_return;
  }
  // Woken by UnlockWrite with the lock handed over.
  // Named first: GCC 12 destroys a lambda written inside a co_await expression twice.
  std::function<void(const std::shared_ptr<core::detail::WaitState>&)> arm =
      [this](const std::shared_ptr<core::detail::WaitState>& st) { write_waiters_.push_back(st); };
  co_await core::AwaitSignal(std::move(arm));
}

void BuffConn::UnlockWrite() {
  while (!write_waiters_.empty()) {
    auto w = write_waiters_.front();
    write_waiters_.pop_front();
    // On a handover writing_ stays true, so no newcomer can slip in before the woken task runs. A
    // waiter whose Complete returns false is passed over.
    if (w->Complete({})) return;
  }
  writing_ = false;
}

core::Task<core::Error> BuffConn::WriteSocket(std::string_view data) {
  error_code ec;
  co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return FromCode(ec);
  co_return core::Error();
}

core::Task<core::Error> BuffConn::FlushLocked() {
  if (sticky_err_) co_return sticky_err_;
  if (wbuf_.empty()) co_return core::Error();
  // The socket reads straight from wbuf_ while this is suspended, so the buffer must not change
  // until the write is done; callers hold the write lock for that.
  core::Error e = co_await WriteSocket(wbuf_);
  if (e) {
    sticky_err_ = e;
    co_return e;
  }
  wbuf_.clear();
  co_return core::Error();
}

core::Task<core::Result<size_t>> BuffConn::Write(std::string_view data) {
  auto self = shared_from_this();
  auto body = [](std::shared_ptr<BuffConn> c,
                 std::string_view p) -> core::Task<core::Result<size_t>> {
    co_await c->LockWrite();
    if (c->last_flush_err_) {
      core::Error e = std::exchange(c->last_flush_err_, core::Error());
      c->UnlockWrite();
      co_return e;
    }
    size_t nn = 0;
    // With a capacity of 4096 and 4000 bytes buffered, a write of 5000 first adds 96 and flushes,
    // then sends the other 4904 directly from the caller's memory and leaves nothing buffered.
    while (p.size() > c->wcap_ - c->wbuf_.size() && !c->sticky_err_) {
      size_t n;
      if (c->wbuf_.empty()) {
        core::Error e = co_await c->WriteSocket(p);
        if (e) {
          c->sticky_err_ = e;
          break;
        }
        n = p.size();
      } else {
        n = c->wcap_ - c->wbuf_.size();
        c->wbuf_.append(p.substr(0, n));
        // The result can be dropped because a failure is also kept in sticky_err_, which ends the
        // loop and is returned below.
        co_await c->FlushLocked();
      }
      nn += n;
      p.remove_prefix(n);
    }
    if (c->sticky_err_) {
      core::Error e = c->sticky_err_;
      c->UnlockWrite();
      co_return e;
    }
    c->wbuf_.append(p);
    nn += p.size();
    // A pending timer is not restarted, so a stream of small writes cannot keep pushing the flush
    // back.
    if (!c->flush_timer_ && !c->wbuf_.empty()) {
      std::weak_ptr<BuffConn> weak = c;
      auto ex = c->socket_.get_executor();
      c->flush_timer_ = c->clock_.AfterFunc(kFlushDelay, [weak, ex] {
        auto conn = weak.lock();
        if (!conn) return;
        asio::co_spawn(ex, conn->TimerFlush(), asio::detached);
      });
    }
    c->UnlockWrite();
    co_return nn;
  };
  co_return co_await OnStrand(socket_.get_executor(), body(self, data));
}

core::Task<void> BuffConn::TimerFlush() {
  auto self = shared_from_this();
  co_await LockWrite();
  // Cleared under the lock, so that the next Write to leave bytes in the buffer arms a new timer.
  flush_timer_.reset();
  last_flush_err_ = co_await FlushLocked();
  UnlockWrite();
}

core::Task<core::Error> BuffConn::Close() {
  auto self = shared_from_this();
  auto body = [](std::shared_ptr<BuffConn> c) -> core::Task<core::Error> {
    // Waiting for the lock lets a write in progress finish before the socket is closed under it.
    co_await c->LockWrite();
    if (c->flush_timer_) {
      c->flush_timer_->Stop();
      c->flush_timer_.reset();
    }
    co_await c->FlushLocked();
    error_code ec;
    c->socket_.close(ec);
    c->UnlockWrite();
    if (ec) co_return core::Error(ec.message());
    co_return core::Error();
  };
  co_return co_await OnStrand(socket_.get_executor(), body(self));
}

}  // namespace vt::xnet
