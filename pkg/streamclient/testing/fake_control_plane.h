#pragma once

// Test helpers: a scripted control plane on a free loopback port, a fake clock that tells the
// retry waits apart from the call budgets, and a driver that steps time for one call.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/stream/pb/agentpool.pb.h"
#include "pkg/stream/pb/stream.pb.h"
#include "pkg/xhttp/test_util.h"
#include "pkg/xsync/wait.h"

namespace vt::streamclient::testing {

using namespace std::chrono_literals;

// One request as it arrived.
struct Arrival {
  std::string path;
  xhttp::Header header;
  std::string body;
  core::Duration at{0};  // fake time since the control plane was made
};

// What the script answers: a status and a body, or hang until released.
struct Answer {
  int status = 200;
  std::string body;
  bool hang = false;
};

inline Answer ProtoAnswer(const google::protobuf::Message& m) {
  return Answer{200, m.SerializeAsString()};
}
inline Answer StatusAnswer(int status, std::string body = "boom") {
  return Answer{status, std::move(body)};
}
// An envelope answer of the given type carrying `sub` in the field of that type's number.
inline streampb::Response ResponseOf(streampb::RequestType t) {
  streampb::Response r;
  r.set_request_type(t);
  return r;
}

class FakeControlPlane {
 public:
  using Script = std::function<Answer(const Arrival&, int index)>;

  explicit FakeControlPlane(core::Clock& clock) : clock_(clock), t0_(clock.Now()) {
    for (const char* path :
         {"/api/v1/agent/stream", "/api/v1/agent/agentpool", "/api/v1/agent/agentpool/logs"}) {
      server_.mux().Handle(path,
                           [this](const core::Context& ctx, const xhttp::Request& req)
                               -> core::Task<xhttp::Response> { return Serve(this, ctx, req); });
    }
    server_.Start();
  }
  ~FakeControlPlane() {
    release_.Set();
    // Hung handlers finish before the server closes, so that closing finds no active request.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (hung_.load() > 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
    server_.Stop();
  }

  void SetScript(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  std::string URL() const { return server_.URL(""); }
  std::vector<Arrival> Arrivals() const {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  int Count() const { return count_.load(); }

 private:
  // Records the arrival and asks the script; kept out of the coroutine below.
  Answer Record(const xhttp::Request& req) {
    Arrival a;
    a.path = req.path;
    a.header = req.header;
    a.body = req.body;
    a.at = clock_.Now() - t0_;
    Answer ans;
    {
      std::lock_guard lock(mu_);
      int index = static_cast<int>(arrivals_.size());
      arrivals_.push_back(a);
      ans = script_ ? script_(a, index) : StatusAnswer(500);
    }
    count_.fetch_add(1);
    return ans;
  }

  static xhttp::Response ToResponse(Answer ans) {
    xhttp::Response r;
    r.status = ans.status;
    r.body = std::move(ans.body);
    r.header.Set("Content-Type", "application/protobuf");
    return r;
  }

  static core::Task<xhttp::Response> Serve(FakeControlPlane* self, core::Context ctx,
                                           xhttp::Request req) {
    Answer ans = self->Record(req);
    if (ans.hang) {
      self->hung_.fetch_add(1);
      core::Event release = self->release_;
      (void)co_await xsync::AwaitEvent(release, ctx);
      self->hung_.fetch_sub(1);
      co_return xhttp::TextResponse(500, "released");
    }
    co_return ToResponse(std::move(ans));
  }

  core::Clock& clock_;
  core::TimePoint t0_;
  xhttp::testing::TestServer server_;
  mutable std::mutex mu_;
  Script script_;
  std::vector<Arrival> arrivals_;
  std::atomic<int> count_{0};
  std::atomic<int> hung_{0};
  core::Event release_;
};

// A fake clock that remembers the durations of the timers asked of it, so that a test can
// step exactly over a retry wait (any timer whose duration is not one of the budgets).
class SteppingClock : public core::Clock {
 public:
  explicit SteppingClock(std::vector<core::Duration> budgets) : budgets_(std::move(budgets)) {}
  core::TimePoint Now() const override { return fake_.Now(); }
  core::WallTime WallNow() const override { return fake_.WallNow(); }
  // A wait is listed only once its timer is queued: a stepper that sees it and advances at once
  // must not move the clock before the timer is armed, or the timer would never fall due.
  std::shared_ptr<core::Timer> AfterFunc(core::Duration d, std::function<void()> fn) override {
    auto timer = fake_.AfterFunc(d, std::move(fn));
    {
      std::lock_guard lock(mu_);
      if (std::find(budgets_.begin(), budgets_.end(), d) == budgets_.end()) waits_.push_back(d);
    }
    return timer;
  }
  void Advance(core::Duration d) { fake_.Advance(d); }
  std::vector<core::Duration> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  core::FakeClock& fake() { return fake_; }

 private:
  core::FakeClock fake_;
  std::vector<core::Duration> budgets_;
  mutable std::mutex mu_;
  std::vector<core::Duration> waits_;
};

// Runs a task on the executor and returns its result; `step` is called every millisecond of
// real time until the task has finished (at most 30 s).
template <class T>
T Drive(core::Task<T> task, const std::function<void()>& step) {
  auto wrapped = [](core::Task<T> t) -> core::Task<std::optional<T>> {
    co_return co_await std::move(t);
  };
  auto fut = core::asio::co_spawn(core::Executor::Default().executor(), wrapped(std::move(task)),
                                  core::asio::use_future);
  auto end = std::chrono::steady_clock::now() + 30s;
  while (fut.wait_for(1ms) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > end) {
      // The task cannot be abandoned safely: stop here rather than hang the test run.
      std::fprintf(stderr, "call did not finish within 30 s\n");
      std::abort();
    }
    step();
  }
  return std::move(*fut.get());
}

// Steps over each new retry wait as soon as it is armed, and over the budget of each attempt
// that the control plane keeps hanging (hang_budgets[i] for the i-th hung attempt).
class RetryStepper {
 public:
  RetryStepper(SteppingClock& clock, FakeControlPlane& cp,
               std::vector<core::Duration> hang_budgets = {})
      : clock_(clock), cp_(cp), hang_budgets_(std::move(hang_budgets)) {}
  void operator()() {
    auto waits = clock_.Waits();
    if (waits.size() > waits_seen_) {
      clock_.Advance(waits[waits_seen_++]);
      return;
    }
    if (hung_seen_ < hang_budgets_.size() && cp_.Count() > static_cast<int>(hung_seen_)) {
      // Let the attempt's timer be armed before the step (it is armed before sending).
      clock_.Advance(hang_budgets_[hung_seen_++]);
    }
  }

 private:
  SteppingClock& clock_;
  FakeControlPlane& cp_;
  std::vector<core::Duration> hang_budgets_;
  size_t waits_seen_ = 0;
  size_t hung_seen_ = 0;
};

}  // namespace vt::streamclient::testing
