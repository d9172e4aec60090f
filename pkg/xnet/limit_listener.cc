/*
 * Caps open TCP connections by pairing an acceptor with a counting semaphore. Accept takes a slot
 * first, then a connection, and hands both to a LimitListenerConn, whose release callback returns
 * the slot once. Close marks the semaphore closed, wakes its waiters and posts the closing of the
 * acceptor to the acceptor's own executor, where the accept operations also run. Semaphore and
 * acceptor are held by shared_ptr, so posted work and accepted connections can outlive the
 * listener.
 */
#include "pkg/xnet/limit_listener.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <deque>
#include <mutex>

#include "pkg/core/sprintf.h"
#include "pkg/xnet/netlog.h"

namespace vt::xnet {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const core::Error& ErrNetClosing() {
  // Allocated once and not freed, so the reference stays valid even while statics are destroyed at
  // exit.
  static const core::Error* e = new core::Error("use of closed network connection");
  return *e;
}

namespace detail {

// A counting semaphore whose waits end either with a slot or with the close signal.
class SlotSemaphore {
 public:
  explicit SlotSemaphore(int n) : n_(n) {}

  // True with a slot taken; false when closed.
  core::Task<bool> Acquire() {
    int fast = TryAcquire();
    if (fast >= 0) co_return fast == 1;
    // Shared between this coroutine and the queued Waiter, so that Release can record the
    // handover.
    auto got = std::make_shared<bool>(false);
    // A lambda written inside a co_await expression is destroyed twice by GCC 12 (its captures
    // are released twice), so every callback here is named first.
    std::function<void(const std::shared_ptr<core::detail::WaitState>&)> arm =
        [this, got](const std::shared_ptr<core::detail::WaitState>& st) {
          // State is checked again under the lock, since a slot may have been freed or the
          // semaphore closed after TryAcquire. Without this the task could queue with nobody left
          // to wake it.
          std::lock_guard lock(mu_);
          if (used_ < n_) {
            ++used_;
            *got = true;
            st->Complete({});
          } else if (closed_) {
            st->Complete({});
          } else {
            waiters_.push_back(Waiter{st, got});
          }
        };
    core::Error e = co_await core::AwaitSignal(std::move(arm));
    bool taken = *got;
    if (e) {
      // Cancelled: a slot may have been handed over just before; give it back.
      if (taken) Release();
      co_return false;
    }
    co_return taken;
  }

  // 1 with a slot taken, 0 when closed, -1 when the caller must wait.
  int TryAcquire() {
    std::lock_guard lock(mu_);
    // A free slot is granted even after Close. Accept then fails at the closed acceptor and gives
    // the slot back.
    if (used_ < n_) {
      ++used_;
      return 1;
    }
    return closed_ ? 0 : -1;
  }

  void Release() {
    std::lock_guard lock(mu_);
    // On a handover used_ stays unchanged: with 2 of 2 in use and one waiter, it remains 2.
    // Waiters that have already completed, such as cancelled ones, are skipped, and used_ drops
    // only when none takes the slot.
    while (!waiters_.empty()) {
      Waiter w = std::move(waiters_.front());
      waiters_.pop_front();
      *w.got = true;
      if (w.st->Complete({})) return;  // the slot moves to the waiter
      *w.got = false;
    }
    --used_;
  }

  void Close() {
    std::deque<Waiter> waiters;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      waiters.swap(waiters_);
    }
    // got is still false for these waiters, so their Acquire returns false.
    for (auto& w : waiters) w.st->Complete({});
  }

  int InUse() const {
    std::lock_guard lock(mu_);
    return used_;
  }

  int Waiting() const {
    std::lock_guard lock(mu_);
    int n = 0;
    // A cancelled waiter stays queued until Release or Close removes it, so finished entries are
    // not counted.
    for (const auto& w : waiters_) n += w.st->done() ? 0 : 1;
    return n;
  }

 private:
  struct Waiter {
    std::shared_ptr<core::detail::WaitState> st;
    std::shared_ptr<bool> got;
  };
  mutable std::mutex mu_;
  const int n_;
  int used_ = 0;
  bool closed_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace detail

LimitListenerConn::LimitListenerConn(tcp::socket socket, std::function<void()> release)
    : socket_(std::make_unique<tcp::socket>(std::move(socket))), release_(std::move(release)) {}

LimitListenerConn::LimitListenerConn(LimitListenerConn&& o) noexcept
    : socket_(std::move(o.socket_)), release_(std::exchange(o.release_, nullptr)) {}

LimitListenerConn& LimitListenerConn::operator=(LimitListenerConn&& o) noexcept {
  if (this != &o) {
    // Frees the slot this object already holds before it takes over the other one.
    Close();
    socket_ = std::move(o.socket_);
    release_ = std::exchange(o.release_, nullptr);
  }
  return *this;
}

LimitListenerConn::~LimitListenerConn() { Close(); }

tcp::socket LimitListenerConn::TakeSocket() {
  tcp::socket s = std::move(*socket_);
  // With the socket gone, a later Close skips closing and only frees the slot.
  socket_.reset();
  return s;
}

core::Error LimitListenerConn::Close() {
  core::Error err;
  if (socket_ && socket_->is_open()) {
    boost::system::error_code ec;
    socket_->close(ec);
    if (ec) err = core::Error(ec.message());
  }
  // The callback is emptied before it runs, so a second Close or the destructor cannot free
  // another slot. It runs even when closing the socket failed.
  if (auto r = std::exchange(release_, nullptr)) r();
  return err;
}

LimitListener::LimitListener(tcp::acceptor acceptor, int n,
                             std::function<void(core::Duration)> emit_acquire_duration,
                             core::Clock& clock)
    : acceptor_(std::make_shared<tcp::acceptor>(std::move(acceptor))),
      sem_(std::make_shared<detail::SlotSemaphore>(n)),
      emit_(std::move(emit_acquire_duration)),
      clock_(clock) {
  boost::system::error_code ec;
  // Kept now because a closed acceptor can no longer report its endpoint.
  local_ = acceptor_->local_endpoint(ec);
}

LimitListener::~LimitListener() { Close(); }

int LimitListener::InUse() const { return sem_->InUse(); }
int LimitListener::Waiting() const { return sem_->Waiting(); }

core::Error LimitListener::Close() {
  sem_->Close();
  // The posted handler holds its own reference, as the listener may be destroyed before it runs.
  auto acc = acceptor_;
  asio::post(acc->get_executor(), [acc] {
    boost::system::error_code ec;
    acc->close(ec);
  });
  return {};
}

core::Task<core::Result<LimitListenerConn>> LimitListener::Accept() {
  core::TimePoint start = clock_.Now();
  bool got = co_await sem_->Acquire();
  // Measures the wait for a slot only, not the wait for a client, and is emitted even when Close
  // ended it.
  core::Duration waited = clock_.Now() - start;
  if (emit_) emit_(waited);
  if (waited > std::chrono::milliseconds(100)) {
    LogDefaultWarn(
        "acquired TCP connection slot after long wait",
        {{"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()}});
  }
  auto acc = acceptor_;
  using Accepted = std::pair<boost::system::error_code, std::unique_ptr<tcp::socket>>;
  auto accept_once = [acc]() -> core::Task<Accepted> {
    boost::system::error_code ec;
    // Every connection gets a strand of its own, on which its owner runs its operations.
    auto s = std::make_unique<tcp::socket>(asio::make_strand(core::Executor::Default().io()));
    if (!acc->is_open()) {
      co_return Accepted(boost::system::error_code(asio::error::bad_descriptor), std::move(s));
    }
    // redirect_error stores a failure in ec instead of throwing it.
    co_await acc->async_accept(*s, asio::redirect_error(asio::use_awaitable, ec));
    co_return Accepted(ec, std::move(s));
  };
  auto to_error = [this](const boost::system::error_code& ec) {
    // Aborted means the close came during a pending accept, bad_descriptor that it came before.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      return core::Errorf("accept tcp %s: %w",
                          local_.address().to_string() + ":" + std::to_string(local_.port()),
                          ErrNetClosing());
    }
    return core::Errorf("accept tcp: %s", ec.message());
  };
  if (!got) {
    // Closed: drain what the listener still hands out until it fails.
    for (;;) {
      core::Task<Accepted> once = accept_once();
      auto drained =
          co_await asio::co_spawn(acc->get_executor(), std::move(once), asio::use_awaitable);
      if (drained.first) co_return to_error(drained.first);
      boost::system::error_code ignore;
      drained.second->close(ignore);
    }
  }
  core::Task<Accepted> once = accept_once();
  auto accepted =
      co_await asio::co_spawn(acc->get_executor(), std::move(once), asio::use_awaitable);
  if (accepted.first) {
    // No connection exists to hold the slot; keeping it would lower the cap by one for good.
    sem_->Release();
    co_return to_error(accepted.first);
  }
  // Captures the semaphore and not this, so a connection may be closed after the listener is gone.
  auto sem = sem_;
  co_return LimitListenerConn(std::move(*accepted.second), [sem] { sem->Release(); });
}

}  // namespace vt::xnet
