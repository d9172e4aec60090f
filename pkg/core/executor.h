#pragma once

// Coroutine runtime: one io_context served by a fixed number of threads, a separate pool for
// blocking CPU and disk work, a larger bounded pool for calls that block on the network (object
// storage), and awaitable waits on contexts, events and clocks. Include only in files that
// run coroutines; pure logic should not need it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/event.h"

namespace vt::core {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

class Executor {
 public:
  // The process executor; started on first use with the thread count set by
  // SetDefaultExecutorThreads (the number of hardware threads unless set).
  static Executor& Default();
  static void SetDefaultExecutorThreads(int threads);

  // The stack of each loop thread. Handlers run user-written evaluation (mappings) inline, which
  // recurses on the native stack: 5000 nested mapping entries need tens of MiB. The memory is
  // reserved address space; only the pages a deep evaluation touches are ever backed.
  static constexpr size_t kLoopThreadStackBytes = size_t{64} << 20;

  // io_threads 0: a network pool sized from the thread count (see NetworkThreadsFor).
  Executor(int threads, int blocking_threads, int io_threads = 0,
           size_t stack_bytes = kLoopThreadStackBytes);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  // Both pools start their threads on first use: a process that never blocks on the network
  // (a stream of local connectors, a command-line call) starts none of the network pool's.
  asio::thread_pool& blocking_pool() { return blocking_.get(); }
  // Calls that spend their time waiting for a remote peer (object-store reads and uploads). Its
  // own threads, so that waiting calls never hold the threads CPU-bound blocking work needs.
  asio::thread_pool& network_pool() { return network_.get(); }
  int network_threads() const { return network_threads_; }
  int threads() const { return static_cast<int>(threads_.size()); }

  // Starts a task that nobody awaits. An exception escaping it stops the process.
  void Spawn(Task<void> task);

  // A few event loops of one thread each, for work that is best read and handled on the thread
  // the kernel woke (the Kafka client's connections, the components' own HTTP servers): one for
  // every two hardware threads, at most eight. Started on first use; Shutdown stops and joins
  // them with the rest.
  size_t single_loops();
  asio::io_context& single_loop(size_t i);
  // The single loop this thread runs, or null.
  static asio::io_context* CurrentSingleLoop();

  // Stops the loops and joins their threads.
  void Shutdown();

 private:
  struct SingleLoop;
  void StartSingleLoops();

  // A thread pool made, with its threads, on the first call of get(). Once shut down it is
  // stopped, and a pool first asked for after that has no threads: what is posted to it is
  // dropped, as a stopped pool drops it.
  class LazyPool {
   public:
    explicit LazyPool(size_t threads) : threads_(threads) {}
    asio::thread_pool& get();
    void Shutdown();

   private:
    const size_t threads_;
    std::once_flag once_;
    std::atomic<bool> shut_{false};
    std::unique_ptr<asio::thread_pool> pool_;
  };

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  LazyPool blocking_;
  const int network_threads_;
  LazyPool network_;
  // Loop threads (pthread_t), made with the stack size given to the constructor.
  std::vector<unsigned long> threads_;
  const size_t stack_bytes_;
  std::once_flag singles_once_;
  std::vector<std::unique_ptr<SingleLoop>> singles_;
  std::once_flag shutdown_once_;
};

// Starts a detached task on the default executor.
inline void Spawn(Task<void> task) { Executor::Default().Spawn(std::move(task)); }

// Runs a task to completion from a thread outside the executor (main, tests) and returns its
// value. Never call it on an executor thread.
template <class T>
T RunSync(Task<T> task, Executor& ex = Executor::Default()) {
  return asio::co_spawn(ex.executor(), std::move(task), asio::use_future).get();
}

namespace detail {

// Shared state of one suspended wait that several sources may try to complete; the first wins.
class WaitState : public std::enable_shared_from_this<WaitState> {
 public:
  using Handler = std::function<void(Error)>;

  void SetHandler(Handler h, asio::any_io_executor ex) {
    handler_ = std::move(h);
    ex_ = std::move(ex);
  }
  // Keeps a registration until the wait completes.
  void Keep(Registration reg);
  void KeepTimer(std::shared_ptr<Timer> t);
  // True when this call completed the wait.
  bool Complete(Error e);
  bool done() const { return done_.load(std::memory_order_acquire); }
  // Called once arming has finished: drops what a completion during arming left registered.
  void ArmDone();

 private:
  std::atomic<bool> done_{false};
  Handler handler_;
  asio::any_io_executor ex_;
  std::mutex mu_;
  std::vector<Registration> regs_;
  std::vector<std::shared_ptr<Timer>> timers_;
};

}  // namespace detail

// Suspends until one of the sources armed by `arm` completes the wait, or the awaiting
// operation is cancelled (then ErrCanceled()). `arm` registers sources on the state.
Task<Error> AwaitSignal(std::function<void(const std::shared_ptr<detail::WaitState>&)> arm);

// Contexts and events are taken by value: they are cheap handles, and a coroutine must not keep
// references to its caller's temporaries.
// Returns once the context has ended, with its error.
Task<Error> WaitDone(Context ctx);
// Returns no error when the event fires, the context's error when it ends first.
Task<Error> WaitEvent(Event ev, Context ctx = Context::Background());
// Sleeps d on the clock; returns the context's error when it ends first.
Task<Error> Sleep(Context ctx, Duration d, Clock& clock = SystemClock());

// Moves the calling task to a later turn of the executor, taken by whichever loop thread is
// free. A task spawned, or woken by a hand-over, on an executor thread otherwise runs inline
// until its first wait, holding up the code that spawned or woke it.
Task<void> StartApart();

// Threads of the network pool for an executor of `threads` loop threads: 8 per thread, at least
// 32 and at most 256.
int NetworkThreadsFor(int threads);

// Work handed to a pool as one plain job, its result collected when it is wanted: at once when
// the job has finished, else by waiting for it. Starting it wakes one pool thread, and finishing
// it wakes a loop thread only when somebody waits for it, so a job started ahead of its result
// (a read of the next block while the current one is taken apart) costs no hand-over from the
// pool when it is done by then. The job runs whatever becomes of its taker.
template <class R>
class PoolJob {
 public:
  template <class F>
  static std::shared_ptr<PoolJob> Start(asio::thread_pool& pool, F fn) {
    auto job = std::make_shared<PoolJob>();
    asio::post(pool, [job, fn = std::move(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          job->value_.emplace();
        } else {
          job->value_.emplace(fn());
        }
      } catch (...) {
        job->thrown_ = std::current_exception();
      }
      job->done_.Set();
    });
    return job;
  }

  bool done() const { return done_.IsSet(); }

  // The job's result (what it threw is thrown here), once it has finished. Taken once. A
  // cancelled taker still waits for the end of the job, which may use what the taker holds.
  Task<R> Take() {
    Task<void> waiting = Wait();
    co_await std::move(waiting);
    co_return Result();
  }

  // Returns once the job has finished, whether or not the awaiting coroutine is cancelled
  // meanwhile (its next wait after this one then throws, as every wait of a cancelled coroutine
  // does). Never throws.
  Task<void> Wait() {
    if (done_.IsSet()) co_return;
    // A cancelled coroutine throws at its next co_await: not here, where the job is still out.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    while (!done_.IsSet()) {
      Task<Error> waiting = WaitEvent(done_);
      (void)co_await std::move(waiting);
    }
    co_await asio::this_coro::throw_if_cancelled(throws);
  }

  // The finished job's result (what it threw is thrown here). Taken once.
  R Result() {
    if (thrown_) std::rethrow_exception(thrown_);
    if constexpr (!std::is_void_v<R>) return std::move(*value_);
  }

 private:
  struct none {};
  std::optional<std::conditional_t<std::is_void_v<R>, none, R>> value_;
  std::exception_ptr thrown_;
  Event done_;  // set once value_ or thrown_ is
};

// Runs fn on the given pool as one plain job and resumes with its result (what it threw is
// thrown here). fn may use what its caller holds: a cancelled caller still waits for fn's end.
template <class F>
auto RunOnPool(asio::thread_pool& pool, F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // No wait may throw between the start and the end of the job.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::shared_ptr<PoolJob<R>> job = PoolJob<R>::Start(pool, std::move(fn));
  Task<void> waiting = job->Wait();
  co_await std::move(waiting);
  co_await asio::this_coro::throw_if_cancelled(throws);
  if constexpr (std::is_void_v<R>) {
    job->Result();
  } else {
    co_return job->Result();
  }
}

// Runs fn on the blocking pool of the default executor and resumes with its result.
template <class F>
auto RunBlocking(F fn) -> Task<std::invoke_result_t<F&>> {
  return RunOnPool(Executor::Default().blocking_pool(), std::move(fn));
}

// Runs a call that blocks on the network (an object-store read or upload) on the network pool
// of the default executor and resumes with its result.
template <class F>
auto RunBlockingIO(F fn) -> Task<std::invoke_result_t<F&>> {
  return RunOnPool(Executor::Default().network_pool(), std::move(fn));
}

}  // namespace vt::core
