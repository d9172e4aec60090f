/*
 * Turns an event or the end of a context into something a coroutine can await. A shared state
 * collects the completion handler and the registrations on both sources; the first source or
 * cancellation to complete it wins and later ones do nothing. The sleep is built on the same wait,
 * with a timer that sets the event.
 */
#include "pkg/xsync/wait.h"

#include <atomic>
#include <boost/asio/defer.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vt::xsync {
namespace {

namespace asio = core::asio;

class WaitState {
 public:
  void SetHandler(std::function<void(core::Error)> h, asio::any_io_executor ex) {
    handler_ = std::move(h);
    ex_ = std::move(ex);
  }
  void Keep(core::Registration reg) {
    {
      std::lock_guard lock(mu_);
      // Complete sets done_ before it takes mu_, and this check runs under mu_, so a registration
      // is either stored in time to be swapped out or dropped here; none stays behind.
      if (!done()) {
        regs_.push_back(std::move(reg));
        return;
      }
    }
    // Completed during arming: drop the registration at once.
    reg.Reset();
  }
  bool done() const { return done_.load(std::memory_order_acquire); }
  void Complete(core::Error e) {
    if (done_.exchange(true, std::memory_order_acq_rel)) return;
    std::vector<core::Registration> regs;
    {
      std::lock_guard lock(mu_);
      regs.swap(regs_);
    }
    // Each registered callback owns a reference to this state, so dropping the registrations lets
    // the state go once the wait is over.
    regs.clear();
    // A continuation: completed from a thread of the event loop, the waiter resumes on that
    // thread once the current handler returns, without waking another thread.
    asio::defer(ex_, [h = std::move(handler_), e = std::move(e)]() mutable { h(std::move(e)); });
  }

 private:
  std::atomic<bool> done_{false};
  std::function<void(core::Error)> handler_;
  asio::any_io_executor ex_;
  std::mutex mu_;
  std::vector<core::Registration> regs_;
};

}  // namespace

core::Task<core::Error> AwaitEvent(core::Event ev, core::Context ctx) {
  // The event is looked at first, so when both have already happened the wait succeeds.
  if (ev.IsSet()) co_return core::Error();
  if (ctx.IsDone()) co_return ctx.Err();
  auto initiation = [ev, ctx](auto handler) {
    // Copies first: once a source completes, this initiation object may be freed under us.
    core::Event event = ev;
    core::Context context = ctx;
    auto st = std::make_shared<WaitState>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    // std::function needs a copyable target and the handler is move-only, so it is held through a
    // shared_ptr.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    st->SetHandler([shared](core::Error e) { (*shared)(std::move(e)); }, ex);
    if (slot.is_connected()) {
      std::weak_ptr<WaitState> weak = st;
      slot.assign([weak](asio::cancellation_type) {
        if (auto s = weak.lock()) s->Complete(core::ErrCanceled());
      });
    }
    st->Keep(event.OnSet([st] { st->Complete(core::Error()); }));
    if (!st->done()) {
      st->Keep(context.OnDone([st, context] { st->Complete(context.Err()); }));
    }
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(core::Error)>(
      std::move(initiation), asio::use_awaitable);
}

}  // namespace vt::xsync

namespace vt::xsync {

core::Task<core::Error> AwaitSleep(core::Context ctx, core::Duration d, core::Clock& clock) {
  if (ctx.IsDone()) co_return ctx.Err();
  if (d <= core::Duration(0)) co_return core::Error();
  core::Event fired;
  auto timer = clock.AfterFunc(d, [fired] { fired.Set(); });
  core::Error err = co_await AwaitEvent(fired, ctx);
  // Needed when the context or a cancellation ended the wait; the timer would otherwise stay
  // pending for the rest of d.
  timer->Stop();
  co_return err;
}

}  // namespace vt::xsync
