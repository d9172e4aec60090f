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
#include <boost/asio/impl/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <utility>

namespace vt::core {

// The return type of a coroutine launched with PostRootTask.
using RootTask = boost::asio::awaitable<boost::asio::detail::awaitable_thread_entry_point,
                                        boost::asio::any_io_executor>;

// Prints "fatal: unhandled exception in task: <what>" and aborts: what escapes a task has
// no caller to go to.
[[noreturn]] void AbortOnUnhandledException(std::exception_ptr e);

// Posts the task to `ex`; it then runs there as a stack of its own. Posted rather than started at
// once, so that a task launched by another never runs inside its launcher.
inline void PostRootTask(boost::asio::any_io_executor ex, RootTask task) {
  namespace asio = boost::asio;
  asio::post(ex, [ex, task = std::move(task)]() mutable {
    asio::detail::awaitable_handler<asio::any_io_executor, void>(
        std::move(task), ex, asio::cancellation_slot(), asio::cancellation_state())
        .launch();
  });
}

}  // namespace vt::core
