#pragma once

// Tasks launched as the bottom of a coroutine stack of their own. Spawn keeps a frame beneath each
// task it starts (its completion handler, work guards and executors, about 460 bytes) for the
// task's whole life; a service that keeps many long-lived tasks, one per write in flight, launches
// them as root tasks instead. A root task catches nothing on its way out: its body must pass
// anything it catches to AbortOnUnhandledException, as Spawn's handler does.
//
// This rests on Asio's own entry point for coroutine stacks (the one co_spawn starts), which is not
// part of its documented interface: it is kept here, in one place, beside the executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/impl/co_spawn.hpp>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>
#include <utility>

namespace vt::core {

// The return type of a coroutine launched with StartRootTask.
using RootTask = boost::asio::awaitable<boost::asio::detail::awaitable_thread_entry_point,
                                        boost::asio::any_io_executor>;

// Prints "fatal: unhandled exception in task: <what>" and aborts: what escapes a task has
// no caller to go to.
[[noreturn]] void AbortOnUnhandledException(std::exception_ptr e);

// The promise of a root task whose frame is allocated at its own size, for a task held long in
// great numbers. Asio gives a coroutine frame the first block of its thread's recycled ones that
// is big enough, so a root task started right after a bigger frame was freed would keep that
// bigger block for its whole life. A coroutine gets it through a specialization of
// std::coroutine_traits for its exact signature, which stops applying (silently) if that
// signature changes:
//
//   template <> struct std::coroutine_traits<vt::core::RootTask, Args...> {
//     using promise_type = vt::core::OwnSizedRootPromise;
//   };
struct OwnSizedRootPromise
    : boost::asio::detail::awaitable_frame<boost::asio::detail::awaitable_thread_entry_point,
                                           boost::asio::any_io_executor> {
  using Entry =
      boost::asio::detail::awaitable_frame<boost::asio::detail::awaitable_thread_entry_point,
                                           boost::asio::any_io_executor>;
  static void* operator new(std::size_t size) { return ::operator new(size); }
  // The unsized form: not every compiler this builds with declares the sized one by default.
  static void operator delete(void* pointer, std::size_t) noexcept { ::operator delete(pointer); }
  // Asio's awaitables suspend only on a handle to one of its own frame types; this frame is one,
  // its promise the same object at the same place.
  using Entry::await_transform;
  template <typename T>
  auto await_transform(boost::asio::awaitable<T, boost::asio::any_io_executor> a) const {
    struct Awaiter {
      boost::asio::awaitable<T, boost::asio::any_io_executor> a;
      bool await_ready() const noexcept { return a.await_ready(); }
      void await_suspend(std::coroutine_handle<OwnSizedRootPromise> h) {
        a.await_suspend(std::coroutine_handle<Entry>::from_promise(h.promise()));
      }
      T await_resume() { return a.await_resume(); }
    };
    return Awaiter{Entry::await_transform(std::move(a))};
  }
};

// Starts the task on `ex` as Spawn does: at once, on this thread, when it runs one of `ex`'s
// loops (the task runs until it first waits, then the caller goes on), else posted there. A task
// started by another thus starts where the old one would have, and what it waits for first is in
// place before its starter goes on.
inline void StartRootTask(boost::asio::any_io_executor ex, RootTask task) {
  namespace asio = boost::asio;
  asio::dispatch(ex, [ex, task = std::move(task)]() mutable {
    asio::detail::awaitable_handler<asio::any_io_executor, void>(
        std::move(task), ex, asio::cancellation_slot(), asio::cancellation_state())
        .launch();
  });
}

}  // namespace vt::core
