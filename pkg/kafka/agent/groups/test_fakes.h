/*
 * Lets a test run a polling join or sync loop in fake time and then look at what it did. The
 * response and error builders supply values for the scripts of FakeGroupClient, which stamps each
 * request with the time of its clock. Drive moves a FakeClock forward while the task sleeps, so
 * when both are given the same clock, the gaps between recorded calls are the waits the loop made.
 * State written by the running task is guarded by a mutex, because Drive runs the task on an
 * executor while the test holds its own thread.
 */
#pragma once

// Test doubles of this directory: a scripted control plane for the group calls, an ACL
// authorizer with a fixed verdict, a metrics client that keeps distributions, and a driver that
// steps a FakeClock while a polling loop runs.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/acls/authorizer.h"
#include "pkg/core/clock.h"
#include "pkg/core/executor.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/instrumentation/test_util.h"
#include "pkg/instrumentation/trace/trace.h"
#include "pkg/kafka/agent/groups/group_client.h"
#include "pkg/stream/pb/stream_error.h"

namespace vt::kafka::agent::groups::testing {

using namespace std::chrono_literals;

// The default interval is 500 ms in nanoseconds; a loop that sleeps for just that long is carried
// through it by 500 steps of Drive.
inline streampb::JoinGroupResponse JoinPollAgain(const std::string& member, uint32_t generation,
                                                 uint64_t interval_nanos = 500'000'000) {
  streampb::JoinGroupResponse r;
  r.mutable_poll_state()->set_state(streampb::PollState::POLL_AGAIN);
  r.mutable_poll_state()->set_recommended_polling_interval_nanos(interval_nanos);
  r.set_member_id(member);
  r.set_generation_id(generation);
  return r;
}

// The member is named as its own leader, so a caller that compares the two IDs takes the leader's
// path. The member list stays empty.
inline streampb::JoinGroupResponse JoinCompleted(const std::string& member, uint32_t generation) {
  streampb::JoinGroupResponse r;
  r.mutable_poll_state()->set_state(streampb::PollState::COMPLETED);
  r.set_member_id(member);
  r.set_generation_id(generation);
  r.set_leader(member);
  r.set_protocol("range");
  return r;
}

// Carries only the poll state; protocol name and assignment stay unset until SyncCompleted.
inline streampb::SyncGroupResponse SyncPollAgain(uint64_t interval_nanos = 500'000'000) {
  streampb::SyncGroupResponse r;
  r.mutable_poll_state()->set_state(streampb::PollState::POLL_AGAIN);
  r.mutable_poll_state()->set_recommended_polling_interval_nanos(interval_nanos);
  return r;
}

// The protocol name matches the one JoinCompleted hands out, so a join and a sync built with these
// helpers agree.
inline streampb::SyncGroupResponse SyncCompleted(const std::string& assignment) {
  streampb::SyncGroupResponse r;
  r.mutable_poll_state()->set_state(streampb::PollState::COMPLETED);
  r.set_protocol_name("range");
  r.set_assignment(assignment);
  return r;
}

// A control-plane failure as the stream client reports it.
inline core::Error ControlPlaneError(streampb::Error::Code code, const std::string& message) {
  streampb::Error e;
  e.set_code(code);
  e.set_message(message);
  // The typed stream error is passed along as the wrapped cause, so the code travels with the
  // error and not just the message text.
  return core::Errorf("JoinGroup: error: error from backend: %s, err: %w", message,
                      stream::pb::NewStreamError(e));
}

// With nullopt the stale_request field is left unset, which differs from a staleness of zero,
// where the field is present and holds 0. Tests can thus produce a stale error with or without a
// measured staleness.
inline core::Error StaleTimestamp(std::optional<core::Duration> staleness) {
  streampb::Error e;
  e.set_code(streampb::Error::STALE_TIMESTAMP);
  e.set_message("stale timestamp");
  // The tick count goes in without conversion, which relies on core::Duration counting
  // nanoseconds.
  if (staleness) e.mutable_stale_request()->set_staleness_nanos(staleness->count());
  return core::Errorf("SyncGroup: error: %w", stream::pb::NewStreamError(e));
}

// Answers each call from a script given the call's number (0 first); keeps every request with
// the clock's time of its arrival.
class FakeGroupClient : public GroupClient {
 public:
  using JoinScript = std::function<core::Result<streampb::JoinGroupResponse>(
      const streampb::JoinGroupRequest&, int)>;
  using SyncScript = std::function<core::Result<streampb::SyncGroupResponse>(
      const streampb::SyncGroupRequest&, int)>;

  // Only a reference to the clock is kept, so the clock must outlive this client.
  explicit FakeGroupClient(core::Clock& clock) : clock_(clock) {}

  // The default scripts complete on the first call. To exercise polling, replace one with a script
  // that returns JoinPollAgain while the number is below 2 and JoinCompleted after that: the loop
  // then makes three joins, numbered 0, 1 and 2. Set scripts before the task starts, as they are
  // read without the lock.
  JoinScript join = [](const streampb::JoinGroupRequest&, int) {
    return core::Result<streampb::JoinGroupResponse>(JoinCompleted("m-1", 1));
  };
  SyncScript sync = [](const streampb::SyncGroupRequest&, int) {
    return core::Result<streampb::SyncGroupResponse>(SyncCompleted("a"));
  };
  std::string vci = "vci_groups";

  core::Task<core::Result<streampb::JoinGroupResponse>> JoinGroup(
      core::Context ctx, streampb::JoinGroupRequest req) override {
    int n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      spans_.push_back(instrumentation::trace::SpanFromContext(ctx));
      // Taken before the push, so the first join gets 0. Joins and syncs are numbered separately,
      // while spans_ collects both kinds in one sequence.
      n = static_cast<int>(joins_.size());
      joins_.push_back(req);
      join_times_.push_back(clock_.Now());
    }
    // Runs after the lock is released, so a script may itself call Joins() or Syncs(); the mutex
    // is not recursive and would otherwise deadlock.
    co_return join(req, n);
  }
  core::Task<core::Result<streampb::SyncGroupResponse>> SyncGroup(
      core::Context ctx, streampb::SyncGroupRequest req) override {
    int n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      spans_.push_back(instrumentation::trace::SpanFromContext(ctx));
      n = static_cast<int>(syncs_.size());
      syncs_.push_back(req);
      sync_times_.push_back(clock_.Now());
    }
    co_return sync(req, n);
  }
  ids::VirtualClusterID VirtualClusterID() const override { return ids::VirtualClusterID(vci); }

  std::vector<streampb::JoinGroupRequest> Joins() const {
    std::lock_guard<std::mutex> lock(mu_);
    return joins_;
  }
  std::vector<streampb::SyncGroupRequest> Syncs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return syncs_;
  }
  // The span current in each call's context (null without one), in call order.
  std::vector<instrumentation::trace::SpanPtr> Spans() const {
    std::lock_guard<std::mutex> lock(mu_);
    return spans_;
  }
  // Time between consecutive calls.
  std::vector<core::Duration> JoinGaps() const { return Gaps(join_times_); }
  std::vector<core::Duration> SyncGaps() const { return Gaps(sync_times_); }

 private:
  // Callers pass a member vector by reference, and it is first read here, under the lock. Calls at
  // 0, 500 and 1500 ms give gaps of 500 and 1000 ms; with fewer than two calls the result is
  // empty.
  std::vector<core::Duration> Gaps(const std::vector<core::TimePoint>& at) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<core::Duration> out;
    for (size_t i = 1; i < at.size(); ++i) out.push_back(at[i] - at[i - 1]);
    return out;
  }

  core::Clock& clock_;
  mutable std::mutex mu_;
  std::vector<streampb::JoinGroupRequest> joins_;
  std::vector<streampb::SyncGroupRequest> syncs_;
  std::vector<core::TimePoint> join_times_;
  std::vector<core::TimePoint> sync_times_;
  std::vector<instrumentation::trace::SpanPtr> spans_;
};

// Gives the same verdict to every question; tests change it through the public field, before the
// task starts because it is read without the lock.
class FakeAuthorizer : public acls::AclAuthorizer {
 public:
  acls::AuthorizeResult verdict{true, std::nullopt, core::Error()};

  // Reports ACLs as enabled, so code that asks this first still goes on to the authorization
  // calls.
  core::Task<core::Result<bool>> AreACLsEnabled(core::Context,
                                                acls::AuthorizableRequestContext) override {
    co_return true;
  }
  core::Task<acls::AuthorizeResult> Authorize(core::Context, instrumentation::Scope,
                                              acls::AuthorizableRequestContext rc,
                                              acls::Operation op) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      asked_.emplace_back(std::move(rc), std::move(op));
    }
    co_return verdict;
  }
  core::Task<acls::AuthorizeResult> AuthorizeByResourceType(core::Context, instrumentation::Scope,
                                                            acls::AuthorizableRequestContext,
                                                            acls::OperationType,
                                                            acls::ResourceType) override {
    // Not recorded, so Asked() lists the Authorize calls alone.
    co_return verdict;
  }
  std::vector<std::pair<acls::AuthorizableRequestContext, acls::Operation>> Asked() const {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<acls::AuthorizableRequestContext, acls::Operation>> asked_;
};

// Keeps the values of every distribution by name.
class RecordingMetrics : public instrumentation::InternalMetricsClient {
 public:
  // Held through a shared pointer so that clients derived by With and WithoutTags write to the
  // same list as the client the test keeps.
  struct State {
    std::mutex mu;
    std::vector<std::pair<std::string, double>> distributions;
  };
  RecordingMetrics() : state_(std::make_shared<State>()) {}
  explicit RecordingMetrics(std::shared_ptr<State> s) : state_(std::move(s)) {}

  // Values come back in the order they were recorded; a name never recorded gives an empty vector.
  std::vector<double> Values(const std::string& name) const {
    std::lock_guard<std::mutex> lock(state_->mu);
    std::vector<double> out;
    for (const auto& d : state_->distributions) {
      if (d.first == name) out.push_back(d.second);
    }
    return out;
  }

  void Distribution(std::string_view n, const instrumentation::TagSet&, double v,
                    const instrumentation::BucketSet&) const override {
    std::lock_guard<std::mutex> lock(state_->mu);
    // The name is copied because the view need not outlive the call.
    state_->distributions.emplace_back(std::string(n), v);
  }
  void DistributionLowCard(std::string_view n, const instrumentation::TagSet& t, double v,
                           const instrumentation::BucketSet& b) const override {
    // The variants forward to Distribution, so Values finds a metric by name whichever variant the
    // code used.
    Distribution(n, t, v, b);
  }
  void DistributionRaw(std::string_view n, const instrumentation::TagSet& t, double v,
                       const instrumentation::BucketSet& b) const override {
    Distribution(n, t, v, b);
  }
  // Counters, latencies and gauges are dropped; a test cannot observe them through this client.
  void IncCounter(std::string_view, const instrumentation::TagSet&, int64_t) const override {}
  void IncCounterLowCard(std::string_view, const instrumentation::TagSet&, int64_t) const override {
  }
  void IncCounterRaw(std::string_view, const instrumentation::TagSet&, int64_t) const override {}
  void Latency(std::string_view, const instrumentation::TagSet&, core::Duration,
               const instrumentation::BucketSet&) const override {}
  void LatencyLowCard(std::string_view, const instrumentation::TagSet&, core::Duration,
                      const instrumentation::BucketSet&) const override {}
  void LatencyRaw(std::string_view, const instrumentation::TagSet&, core::Duration,
                  const instrumentation::BucketSet&) const override {}
  void SetGauge(std::string_view, const instrumentation::TagSet&, double) const override {}
  void SetGaugeLowCard(std::string_view, const instrumentation::TagSet&, double) const override {}
  void SetGaugeRaw(std::string_view, const instrumentation::TagSet&, double) const override {}
  instrumentation::TagSet Tags() const override { return {}; }
  instrumentation::MetricsClientPtr With(std::vector<logging::Attr>) const override {
    // The attributes are discarded but the state is shared, so what a derived client records shows
    // up in the original's Values.
    return std::make_shared<RecordingMetrics>(state_);
  }
  instrumentation::MetricsClientPtr WithoutTags() const override {
    return std::make_shared<RecordingMetrics>(state_);
  }

 private:
  std::shared_ptr<State> state_;
};

// A scope whose log lines and distributions the test reads.
struct Observed {
  std::shared_ptr<instrumentation::testing::CaptureWriter> logs =
      std::make_shared<instrumentation::testing::CaptureWriter>();
  std::shared_ptr<RecordingMetrics> metrics = std::make_shared<RecordingMetrics>();
  // Must stay declared after logs and metrics: members are initialized in declaration order, and
  // this initializer uses both.
  instrumentation::Scope scope{logging::Logger(instrumentation::testing::CaptureLogger(logs)),
                               metrics, nullptr};
};

// Runs the task on the default executor and steps the clock by 1 ms whenever more than
// `idle_timers` timers are pending (the task is then asleep on one of them), so that every
// wait of the task lasts exactly as long as it asked for on the clock.
template <class T>
T Drive(core::Task<T> task, core::FakeClock& clock, size_t idle_timers = 0) {
  // The future also carries an exception out of the task, which get() below rethrows in the test's
  // thread.
  auto fut = core::asio::co_spawn(core::Executor::Default().executor(), std::move(task),
                                  core::asio::use_future);
  // Measured in real time, because the fake clock stands still while the task waits on something
  // other than a timer.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    if (fut.wait_for(0s) == std::future_status::ready) return fut.get();
    // Pass as idle_timers the number of timers that stay pending regardless of the task. With one
    // such background timer and idle_timers 1, the clock moves only once a second timer appears,
    // so it does not run ahead while the task is still working.
    if (clock.PendingTimers() > idle_timers) {
      clock.Advance(1ms);
      continue;
    }
    if (std::chrono::steady_clock::now() > give_up) {
      throw std::runtime_error("the task neither finished nor waited on the clock");
    }
    // Yields briefly so the executor can bring the task to its next timer or to its end.
    std::this_thread::sleep_for(20us);
  }
}

}  // namespace vt::kafka::agent::groups::testing
