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
#include <boost/asio/dispatch.hpp>
#include <exception>
#include <utility>

namespace vt::core {

// The return type of a coroutine launched with StartRootTask.
using RootTask = boost::asio::awaitable<boost::asio::detail::awaitable_thread_entry_point,
                                        boost::asio::any_io_executor>;

// Prints "fatal: unhandled exception in task: <what>" and aborts: what escapes a task has
// no caller to go to.
[[noreturn]] void AbortOnUnhandledException(std::exception_ptr e);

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
