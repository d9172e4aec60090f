/*
 * Drives the node heartbeater on a fake clock and checks the byte and connection counts of the
 * connection tracker. Fixture starts Run on the default executor with a scripted client; a test
 * moves the clock to let the loop proceed, then watches the beat counter, the captured log lines
 * and the future holding Run's result. The loop runs on other threads, so a test waits until a
 * beat or timer is in place before it moves the clock again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "pkg/core/sprintf.h"
#include "pkg/instrumentation/test_util.h"
#include "pkg/servicediscovery/connection_tracker.h"
#include "pkg/servicediscovery/heartbeater.h"
#include "pkg/xsync/wait.h"

namespace vt::servicediscovery {
namespace {

using namespace std::chrono_literals;
using instrumentation::testing::CaptureLogger;
using instrumentation::testing::CaptureWriter;

// Polls in real time, not on the fake clock, because the heartbeater works on other threads; the
// ten-second limit makes a stuck loop fail the test instead of hanging it.
template <class F>
bool WaitUntil(F pred) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Answers each beat as told: ok, a plain failure, a wrapped cancellation, or never.
class FakeClient : public HeartbeatClient {
 public:
  enum Mode { kOK, kFail, kCancel, kHang };
  explicit FakeClient(Mode m) : mode(m) {}
  core::Task<core::Result<servicediscoverypb::HeartbeatResponse>> Heartbeat(
      core::Context ctx, const servicediscoverypb::HeartbeatRequest& req) override {
    // seen is a plain vector, so it is filled before the atomic beats goes up; a test that has
    // read the new count may then read the entry.
    seen.push_back(req.heartbeat().id());
    beats.fetch_add(1);
    if (mode == kFail) co_return core::Error("control plane down");
    if (mode == kCancel) co_return core::Errorf("Heartbeat: error: %w", core::ErrCanceled());
    if (mode == kHang) {
      // This event is never set, so only the end of ctx, by time-out or shutdown, resumes the
      // beat.
      core::Error err = co_await xsync::AwaitEvent(core::Event(), ctx);
      co_return core::Errorf("Heartbeat: error: %w", err);
    }
    co_return servicediscoverypb::HeartbeatResponse();
  }
  std::atomic<Mode> mode;
  std::atomic<int> beats{0};
  std::vector<std::string> seen;
};

struct Fixture {
  explicit Fixture(FakeClient::Mode m)
      : client(std::make_shared<FakeClient>(m)),
        hb(
            [] {
              servicediscoverypb::Heartbeat h;
              h.set_id("agent-1");
              return h;
            },
            client, {}, logging::Logger(CaptureLogger(lines)), clock) {
    // The lambda captures nothing: the coroutine outlives this constructor, and captures would
    // dangle once the lambda object is gone, whereas parameters are kept in the coroutine frame.
    auto wrapped = [](NodeHeartbeater* hb,
                      core::Context ctx) -> core::Task<std::optional<core::Error>> {
      co_return co_await hb->Run(ctx);
    };
    run = core::asio::co_spawn(core::Executor::Default().executor(), wrapped(&hb, shutdown.first),
                               core::asio::use_future);
  }
  // Ends Run and waits for it, since the coroutine uses hb through a pointer. After a test has
  // called run.get() the future is no longer valid, and waiting on it would be undefined.
  ~Fixture() {
    shutdown.second();
    if (run.valid()) run.wait_for(10s);
  }
  // Waits for the loop to arm a timer first, so that the step reaches a wait already in place. A
  // failed assertion ends only this helper, not the test.
  void Advance(core::Duration d) {
    ASSERT_TRUE(WaitUntil([&] { return clock.PendingTimers() > 0; }));
    clock.Advance(d);
  }
  // clock, lines and client are declared before hb because its constructor takes them and members
  // are built in this order.
  core::FakeClock clock;
  std::shared_ptr<CaptureWriter> lines = std::make_shared<CaptureWriter>();
  std::shared_ptr<FakeClient> client;
  NodeHeartbeater hb;
  std::pair<core::Context, core::CancelFunc> shutdown = core::WithCancel(core::Context());
  std::future<std::optional<core::Error>> run;
};

TEST(NodeHeartbeater, BeatsEverySecondStartingOneSecondIn) {
  Fixture f(FakeClient::kOK);
  const core::TimePoint start = f.clock.Now();
  EXPECT_EQ(f.hb.Every(), 1s);
  // The loop's only wait is for the first beat, due one second in.
  ASSERT_TRUE(WaitUntil([&] { return f.clock.PendingTimers() > 0; }));
  EXPECT_EQ(f.clock.NextDue(), start + 1s);
  EXPECT_EQ(f.client->beats.load(), 0);
  f.clock.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return f.client->beats.load() == 1; }));
  // The second beat is due two seconds after the start, and seeing it scheduled also proves the
  // timer is armed before the clock moves.
  ASSERT_TRUE(WaitUntil([&] { return f.clock.NextDue() == start + 2s; }));
  f.clock.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return f.client->beats.load() == 2; }));
  EXPECT_EQ(f.client->seen[0], "agent-1");
  f.shutdown.second();
  ASSERT_TRUE(f.lines->WaitFor("node heartbeater shutting down"));
  EXPECT_TRUE(core::Is(*f.run.get(), core::ErrCanceled()));
}

TEST(NodeHeartbeater, FailuresAreLoggedAndBeatsGoOn) {
  Fixture f(FakeClient::kFail);
  for (int i = 1; i <= 3; ++i) {
    f.Advance(1s);
    ASSERT_TRUE(WaitUntil([&] { return f.client->beats.load() == i; }));
  }
  ASSERT_TRUE(f.lines->WaitFor("error heartbeating node pool", 3));
  EXPECT_EQ(f.run.wait_for(0ms), std::future_status::timeout);
}

TEST(NodeHeartbeater, AWrappedCancellationEndsRun) {
  Fixture f(FakeClient::kCancel);
  f.Advance(1s);
  // The fixture's context is not cancelled here; the cancellation inside the client's error is
  // enough to end Run, which returns that error with its text unchanged.
  ASSERT_TRUE(WaitUntil([&] { return f.run.wait_for(0ms) == std::future_status::ready; }));
  auto err = *f.run.get();
  EXPECT_EQ(err.message(), "Heartbeat: error: context canceled");
}

TEST(NodeHeartbeater, ABeatThatNeverAnswersFailsAfterFiveSeconds) {
  Fixture f(FakeClient::kHang);
  const core::TimePoint start = f.clock.Now();
  f.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return f.client->beats.load() == 1; }));
  // While the beat hangs, the only wait is its time-out, five seconds after it began.
  ASSERT_TRUE(WaitUntil([&] { return f.clock.PendingTimers() > 0; }));
  EXPECT_EQ(f.clock.NextDue(), start + 6s);
  EXPECT_TRUE(f.lines->Matching("error heartbeating node pool").empty());
  // Brings the clock to six seconds, past the beats due from two seconds on. It is not moved
  // again, so the second beat must come without another wait.
  f.clock.Advance(5s);
  ASSERT_TRUE(f.lines->WaitFor("error heartbeating node pool"));
  EXPECT_NE(f.lines->Matching("error heartbeating node pool")[0].find("deadline exceeded"),
            std::string::npos);
  // The overrun collapses the missed ticks into one beat at once.
  ASSERT_TRUE(WaitUntil([&] { return f.client->beats.load() == 2; }));
}

// Unanswered heartbeats are reported once per outage, after the control plane's liveness window,
// and the end of the outage is reported too; nothing else changes for the agent.
TEST(NodeHeartbeater, WarnsOnceWhenUnansweredForTheWindow) {
  Fixture f(FakeClient::kFail);
  EXPECT_EQ(f.hb.WarnUnansweredAfter(), 3s);
  auto warnings = [&] { return f.lines->Matching("heartbeats unanswered").size(); };
  for (int i = 1; i <= 2; ++i) {
    f.Advance(1s);
    ASSERT_TRUE(WaitUntil([&] { return f.client->beats.load() == i; }));
  }
  f.Advance(1s);  // three seconds without an answer
  ASSERT_TRUE(f.lines->WaitFor("heartbeats unanswered"));
  const std::string line = f.lines->Matching("heartbeats unanswered")[0];
  EXPECT_NE(line.find("\"level\":\"WARN\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"unanswered_for\""), std::string::npos) << line;
  f.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return f.client->beats.load() == 4; }));
  f.client->mode = FakeClient::kOK;
  f.Advance(1s);
  ASSERT_TRUE(f.lines->WaitFor("heartbeats answered again"));
  EXPECT_EQ(warnings(), 1u);  // once, not at every failed beat
  f.client->mode = FakeClient::kFail;
  // Beat 5 was answered, so the count goes on at 6; beats 6 and 7 fall one and two seconds after
  // that answer.
  for (int i = 6; i <= 7; ++i) {
    f.Advance(1s);
    ASSERT_TRUE(WaitUntil([&] { return f.client->beats.load() == i; }));
  }
  // Two seconds into the second outage, once the loop sleeps again: no new warning yet.
  ASSERT_TRUE(WaitUntil([&] { return f.clock.PendingTimers() > 0; }));
  EXPECT_EQ(warnings(), 1u);
  f.Advance(1s);
  ASSERT_TRUE(f.lines->WaitFor("heartbeats unanswered", 2));
  EXPECT_EQ(f.run.wait_for(0ms), std::future_status::timeout);  // still beating
}

TEST(NodePoolGroup, Tag) { EXPECT_EQ(NodePoolGroup("blue").AsTag(), "nodepool-group:blue"); }

struct NoListener {
  core::Task<core::Result<int>> Accept() { co_return 7; }
  core::Error Close() { return core::Error(); }
};

TEST(ConnectionTracker, CountsInStepsOf4096AndClosesOnce) {
  ConnectionTrackerListener<NoListener, int> t;
  auto a = t.Track(1);
  auto b = t.Track(2);
  // 3000 is below the step of 4096 and stays unreported; 2000 more make 5000, which passes the
  // step and is reported whole, not rounded down to 4096.
  a.counts->CountRead(3000);
  EXPECT_EQ(t.ConnectionStats().cumulative_num_bytes_read(), 0u);
  a.counts->CountRead(2000);
  b.counts->CountWrite(4095);
  b.counts->Close();
  // A second Close must not lower the count again: two tracked connections less one leaves one.
  b.counts->Close();
  auto s = t.ConnectionStats();
  EXPECT_EQ(s.cumulative_num_bytes_read(), 5000u);
  EXPECT_EQ(s.delta_num_bytes_read(), 5000u);
  EXPECT_EQ(s.cumulative_num_bytes_written(), 0u) << "4095 bytes are never reported";
  EXPECT_EQ(s.current_num_connections(), 1u);
  auto again = t.ConnectionStats();
  EXPECT_EQ(again.delta_num_bytes_read(), 0u);
  EXPECT_EQ(again.cumulative_num_bytes_read(), 5000u);
  EXPECT_EQ(again.current_num_connections(), 1u);
}

TEST(ConnectionTracker, AcceptWrapsTheListenerAndMisuseStops) {
  ConnectionTrackerListener<NoListener, int> t;
  // The death test runs its statement in a child process, so t is still usable, and still without
  // a listener, afterwards.
  EXPECT_DEATH((void)t.Close(), "used ConnectionTrackerListener before setting listener");
  t.SetListener(std::make_shared<NoListener>());
  auto c = core::RunSync([](ConnectionTrackerListener<NoListener, int>* t)
                             -> core::Task<std::optional<core::Result<TrackedConnection<int>>>> {
    co_return co_await t->Accept();
  }(&t));
  ASSERT_TRUE(c->ok());
  EXPECT_EQ((*c)->conn, 7);
  EXPECT_EQ(t.ConnectionStats().current_num_connections(), 1u);
  EXPECT_DEATH(t.SetListener(std::make_shared<NoListener>()),
               "tried to set ConnectionTrackerListener listener more than once");
}

}  // namespace
}  // namespace vt::servicediscovery
