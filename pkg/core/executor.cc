#include "pkg/core/executor.h"
#include "pkg/core/root_task.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/defer.hpp>
#include <cstdio>
#include <system_error>

#include "pkg/core/clock.h"
#include "pkg/core/shutdown.h"

namespace vt::core {
namespace {

std::atomic<int> g_default_threads{0};
std::atomic<Executor*> g_default_executor{nullptr};

}  // namespace

void Executor::SetDefaultExecutorThreads(int threads) { g_default_threads = threads; }

Executor& Executor::Default() {
  static Executor* ex = [] {
    int n = g_default_threads.load();
    if (n <= 0) n = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
    // Never destroyed: suspended tasks keep pointers into it. ShutdownProcessRuntime stops it.
    auto* e = new Executor(n, std::max(4, n));
    g_default_executor.store(e, std::memory_order_release);
    return e;
  }();
  return *ex;
}

void ShutdownProcessRuntime() {
  if (Executor* ex = g_default_executor.load(std::memory_order_acquire)) ex->Shutdown();
  StopSystemClock();
}

int NetworkThreadsFor(int threads) { return std::clamp(8 * threads, 32, 256); }

Task<void> StartApart() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

namespace {

thread_local asio::io_context* tls_single_loop = nullptr;

// What a loop thread runs: the loop, and whether it is one of the single loops.
struct LoopStart {
  asio::io_context* io;
  bool single;
};

void* RunLoop(void* arg) {
  const LoopStart start = *static_cast<LoopStart*>(arg);
  delete static_cast<LoopStart*>(arg);
  if (start.single) tls_single_loop = start.io;
  start.io->run();
  return nullptr;
}

// A loop thread with the given stack; the system's default stack when that one cannot be had.
// Throws, as a std::thread that cannot start would: the process cannot run without its loops.
pthread_t StartLoopThread(asio::io_context& io, size_t stack_bytes, bool single) {
  pthread_t id;
  auto* start = new LoopStart{&io, single};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0) rc = pthread_create(&id, &attr, RunLoop, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) rc = pthread_create(&id, nullptr, RunLoop, start);
  if (rc != 0) {
    delete start;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "cannot start an event-loop thread");
  }
  return id;
}

}  // namespace

struct Executor::SingleLoop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
  unsigned long thread = 0;  // pthread_t
};

Executor::Executor(int threads, int blocking_threads, int io_threads, size_t stack_bytes)
    : work_(asio::make_work_guard(io_)),
      blocking_(static_cast<size_t>(blocking_threads)),
      network_threads_(io_threads > 0 ? io_threads : NetworkThreadsFor(threads)),
      network_(static_cast<size_t>(network_threads_)),
      stack_bytes_(stack_bytes) {
  for (int i = 0; i < threads; ++i) {
    threads_.push_back(static_cast<unsigned long>(StartLoopThread(io_, stack_bytes, false)));
  }
}

Executor::~Executor() { Shutdown(); }

void Executor::StartSingleLoops() {
  std::call_once(singles_once_, [this] {
    const unsigned hw = std::max(1U, std::thread::hardware_concurrency());
    // One for every two hardware threads, at most eight: the components' own HTTP servers
    // spread their connections over these loops, each of which takes at most one thread.
    const size_t n = std::clamp<size_t>(hw / 2, 1, 8);
    for (size_t i = 0; i < n; ++i) {
      auto loop = std::make_unique<SingleLoop>();
      loop->thread = static_cast<unsigned long>(StartLoopThread(loop->io, stack_bytes_, true));
      singles_.push_back(std::move(loop));
    }
  });
}

asio::thread_pool& Executor::LazyPool::get() {
  std::call_once(once_, [this] {
    const bool shut = shut_.load(std::memory_order_acquire);
    pool_ = std::make_unique<asio::thread_pool>(shut ? 0 : threads_);
    if (shut) pool_->stop();
  });
  return *pool_;
}

void Executor::LazyPool::Shutdown() {
  shut_.store(true, std::memory_order_release);
  asio::thread_pool& pool = get();
  pool.stop();
  pool.join();
}

size_t Executor::single_loops() {
  StartSingleLoops();
  return singles_.size();
}

asio::io_context& Executor::single_loop(size_t i) {
  StartSingleLoops();
  // None once shut down without having started them: the main loop, which no longer runs either.
  if (singles_.empty()) return io_;
  return singles_[i % singles_.size()]->io;
}

asio::io_context* Executor::CurrentSingleLoop() { return tls_single_loop; }

void Executor::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    work_.reset();
    io_.stop();
    for (unsigned long t : threads_) pthread_join(static_cast<pthread_t>(t), nullptr);
    // Started loops only: a shutdown never starts them.
    std::call_once(singles_once_, [] {});
    for (auto& loop : singles_) {
      loop->io.stop();
      pthread_join(static_cast<pthread_t>(loop->thread), nullptr);
    }
    blocking_.Shutdown();
    network_.Shutdown();
    WaitForSystemClockCallbacks();
  });
}

void Executor::Spawn(Task<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
    if (e) AbortOnUnhandledException(e);
  });
}

void AbortOnUnhandledException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "fatal: unhandled exception in task: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "fatal: unhandled exception in task\n");
  }
  std::abort();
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
  // A continuation: completed from a thread of the event loop, the waiter resumes on that
  // thread once the current handler returns, without waking another thread.
  asio::defer(ex_, [h = std::move(handler_), e = std::move(e)]() mutable { h(std::move(e)); });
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
    // The initiation object lives in the awaiting coroutine's frame, which a source firing on
    // another thread may resume and destroy while arming is still under way: work on locals.
    std::shared_ptr<detail::WaitState> st = state;
    auto arm_fn = std::move(arm);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    st->SetHandler([shared](Error e) { (*shared)(std::move(e)); }, ex);
    if (slot.is_connected()) {
      std::weak_ptr<detail::WaitState> weak = st;
      slot.assign([weak](asio::cancellation_type) {
        if (auto s = weak.lock()) s->Complete(ErrCanceled());
      });
    }
    arm_fn(st);
    st->ArmDone();
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Error)>(
      std::move(initiation), asio::use_awaitable);
}

// GCC 12 destroys twice a closure written inside a co_await expression (and the closures nested
// in it), so the arming callbacks below are named objects built before the co_await.
using ArmFn = std::function<void(const std::shared_ptr<detail::WaitState>&)>;

Task<Error> WaitDone(Context ctx) {
  if (ctx.IsDone()) co_return ctx.Err();
  ArmFn arm = [ctx](const std::shared_ptr<detail::WaitState>& st_in) {
    std::shared_ptr<detail::WaitState> st = st_in;
    Context c = ctx;
    st->Keep(c.OnDone([st] { st->Complete({}); }));
  };
  Error e = co_await AwaitSignal(std::move(arm));
  if (e) co_return e;
  co_return ctx.Err();
}

Task<Error> WaitEvent(Event ev, Context ctx) {
  if (ev.IsSet()) co_return Error();
  if (ctx.IsDone()) co_return ctx.Err();
  ArmFn arm = [ev, ctx](const std::shared_ptr<detail::WaitState>& st_in) {
    std::shared_ptr<detail::WaitState> st = st_in;
    Event e = ev;
    Context c = ctx;
    st->Keep(e.OnSet([st] { st->Complete({}); }));
    if (!st->done()) st->Keep(c.OnDone([st, c] { st->Complete(c.Err()); }));
  };
  co_return co_await AwaitSignal(std::move(arm));
}

Task<Error> Sleep(Context ctx, Duration d, Clock& clock) {
  if (ctx.IsDone()) co_return ctx.Err();
  if (d <= Duration(0)) co_return Error();
  Clock* clk = &clock;
  ArmFn arm = [clk, d, ctx](const std::shared_ptr<detail::WaitState>& st_in) {
    std::shared_ptr<detail::WaitState> st = st_in;
    Context c = ctx;
    st->KeepTimer(clk->AfterFunc(d, [st] { st->Complete({}); }));
    if (!st->done()) st->Keep(c.OnDone([st, c] { st->Complete(c.Err()); }));
  };
  co_return co_await AwaitSignal(std::move(arm));
}

}  // namespace vt::core
