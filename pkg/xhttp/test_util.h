#pragma once

// Helpers of the HTTP tests: a server on a free loopback port and synchronous runs of tasks.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "pkg/core/executor.h"
#include "pkg/xhttp/server.h"
#include "pkg/xhttp/wait.h"

namespace vt::xhttp::testing {

// Runs a task to completion from the test thread (values need not be default-constructible).
template <class T>
T Await(core::Task<T> task) {
  auto wrapped = [](core::Task<T> t) -> core::Task<std::optional<T>> {
    co_return co_await std::move(t);
  };
  return std::move(*core::RunSync(wrapped(std::move(task))));
}

inline core::Task<core::Error> WaitEvent(const core::Event& ev, const core::Context& ctx) {
  return WaitEventSafe(ev, ctx);
}
inline core::Task<core::Error> SleepFor(core::Duration d) {
  return SleepSafe(core::Context::Background(), d);
}

class TestServer {
 public:
  explicit TestServer(ServerConfig cfg = {}) {
    if (cfg.addr.empty()) cfg.addr = "127.0.0.1:0";
    server_ = std::make_unique<Server>(std::move(cfg));
  }
  ~TestServer() { Stop(); }

  Server& server() { return *server_; }
  ServeMux& mux() { return server_->GetMux(); }

  void Start() {
    core::Error e = server_->Listen();
    ASSERT_FALSE(e) << e.message();
    done_ = boost::asio::co_spawn(core::Executor::Default().executor(), server_->ListenAndServe(),
                                  boost::asio::use_future);
  }

  // Closes gracefully and returns what ListenAndServe returned.
  core::Error Stop() {
    if (!done_.valid()) return core::Error();
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
    core::Error close_err = core::RunSync(server_->Close(ctx));
    cancel();
    EXPECT_FALSE(close_err) << close_err.message();
    if (done_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "ListenAndServe did not return";
      return core::Error("timeout");
    }
    return done_.get();
  }

  uint16_t port() const { return server_->Port(); }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }

 private:
  std::unique_ptr<Server> server_;
  std::future<core::Error> done_;
};

}  // namespace vt::xhttp::testing
