#include "pkg/core/executor.h"

#include <atomic>
#include <cstdio>

namespace vt::core {
namespace {

std::atomic<int> g_default_threads{0};

}  // namespace

void Executor::SetDefaultExecutorThreads(int threads) { g_default_threads = threads; }

Executor& Executor::Default() {
  static Executor* ex = [] {
    int n = g_default_threads.load();
    if (n <= 0) n = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
    // Never destroyed: detached tasks may still run while the process exits.
    return new Executor(n, std::max(4, n));
  }();
  return *ex;
}

Executor::Executor(int threads, int blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(static_cast<size_t>(blocking_threads)) {
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

Executor::~Executor() { Shutdown(); }

void Executor::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    blocking_.stop();
    blocking_.join();
  });
}

void Executor::Spawn(Task<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "fatal: unhandled exception in task: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "fatal: unhandled exception in task\n");
    }
    std::abort();
  });
}

namespace detail {

void WaitState::Keep(Registration reg) {
  std::lock_guard lock(mu_);
  regs_.push_back(std::move(reg));
}

void WaitState::KeepTimer(std::shared_ptr<Timer> t) {
  std::lock_guard lock(mu_);
  timers_.push_back(std::move(t));
}

bool WaitState::Complete(Error e) {
  if (done_.exchange(true, std::memory_order_acq_rel)) return false;
  std::vector<Registration> regs;
  std::vector<std::shared_ptr<Timer>> timers;
  {
    std::lock_guard lock(mu_);
    regs.swap(regs_);
    timers.swap(timers_);
  }
  for (auto& t : timers) t->Stop();
  regs.clear();
  asio::post(ex_, [h = std::move(handler_), e = std::move(e)]() mutable { h(std::move(e)); });
  return true;
}

void WaitState::ArmDone() {
  if (!done()) return;
  std::vector<Registration> regs;
  std::vector<std::shared_ptr<Timer>> timers;
  {
    std::lock_guard lock(mu_);
    regs.swap(regs_);
    timers.swap(timers_);
  }
  for (auto& t : timers) t->Stop();
}

}  // namespace detail

Task<Error> AwaitSignal(std::function<void(const std::shared_ptr<detail::WaitState>&)> arm) {
  auto state = std::make_shared<detail::WaitState>();
  auto initiation = [state, arm = std::move(arm)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    state->SetHandler([shared](Error e) { (*shared)(std::move(e)); }, ex);
    if (slot.is_connected()) {
      std::weak_ptr<detail::WaitState> weak = state;
      slot.assign([weak](asio::cancellation_type) {
        if (auto s = weak.lock()) s->Complete(ErrCanceled());
      });
    }
    arm(state);
    state->ArmDone();
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Error)>(
      std::move(initiation), asio::use_awaitable);
}

Task<Error> WaitDone(Context ctx) {
  if (ctx.IsDone()) co_return ctx.Err();
  Error e = co_await AwaitSignal([&ctx](const std::shared_ptr<detail::WaitState>& st) {
    st->Keep(ctx.OnDone([st] { st->Complete({}); }));
  });
  if (e) co_return e;
  co_return ctx.Err();
}

Task<Error> WaitEvent(Event ev, Context ctx) {
  if (ev.IsSet()) co_return Error();
  if (ctx.IsDone()) co_return ctx.Err();
  Error e = co_await AwaitSignal([&](const std::shared_ptr<detail::WaitState>& st) {
    st->Keep(ev.OnSet([st] { st->Complete({}); }));
    if (!st->done()) {
      Context c = ctx;
      st->Keep(ctx.OnDone([st, c] { st->Complete(c.Err()); }));
    }
  });
  co_return e;
}

Task<Error> Sleep(Context ctx, Duration d, Clock& clock) {
  if (ctx.IsDone()) co_return ctx.Err();
  if (d <= Duration(0)) co_return Error();
  Error e = co_await AwaitSignal([&](const std::shared_ptr<detail::WaitState>& st) {
    st->KeepTimer(clock.AfterFunc(d, [st] { st->Complete({}); }));
    if (!st->done()) {
      Context c = ctx;
      st->Keep(ctx.OnDone([st, c] { st->Complete(c.Err()); }));
    }
  });
  co_return e;
}

}  // namespace vt::core
