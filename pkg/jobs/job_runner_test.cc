/*
 * Runs real runners against a fake agent pool, fake streams and a fake clock, and checks what they
 * poll, run, count, log and acknowledge. Jobs enter through the fake's poll answer, reach a
 * handler that holds them until the test releases them by ID, and leave as acknowledgements the
 * test looks up by ID. Time-outs, poll delays and slot retries run on the fake clock, so a test
 * has to keep stepping it while it waits, with real time as nothing more than a safety limit.
 * Runner tasks refer to the clock, so they have to end before it is destroyed. Two tests replace
 * parts of this: one runs the real compaction handler over a store whose reads can be blocked, and
 * one expects the process to die.
 */
#include "pkg/jobs/job_runner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "pkg/blob/test_util.h"
#include "pkg/compaction/handler.h"
#include "pkg/jobs/job_runners.h"
#include "pkg/jobs/testing/fakes.h"
#include "pkg/stream/segment/merge_test_util.h"
#include "pkg/stream/segmentpath/segmentpath.h"

namespace vt::jobs {
namespace {

using agentpoolpb::JobInput;
using agentpoolpb::JobOutput;
using core::Error;
using core::Result;

// The runner refuses a job whose virtual cluster ID does not parse, as the "bad-vci" case shows,
// so ordinary jobs carry a well-formed one.
constexpr const char* kVci = "vci_1b2c3d4e_5f6a_4b7c_8d9e_0a1b2c3d4e5f";

// A handler whose jobs run until released, per job ID; it records what it saw.
class ControlledHandler : public types::Handler {
 public:
  struct Seen {
    std::string id;
    // The time left on the job's context when the handler looked at it, not the configured
    // time-out: it is smaller by whatever the clock moved in between.
    std::optional<core::Duration> timeout;
  };

  // Records the job, then waits for its event or for the end of its context. The output leaves out
  // the job's ID, type and priority; the tests find acknowledgements by ID, so it falls to the
  // runner to fill these in.
  core::Task<Result<JobOutput>> HandleStreamJob(
      core::Context ctx, const JobInput& job,
      std::shared_ptr<streamclient::StreamClient>) override {
    core::Event release;
    {
      // The lock is confined to this block. Held across the co_await below, it would shut out
      // Release, which needs it to set the very event the job waits for.
      std::lock_guard lock(mu_);
      seen_.push_back({job.job_id(), ctx.Remaining(*clock_)});
      // A job that was never prepared gets its event here, as "throws" does. The copy has to share
      // its state with the map's event, since Release sets the one in the map after the handler
      // has taken its copy.
      release = release_[job.job_id()];
      if (hang_) hung_ = true;
    }
    if (job.job_id() == "throws") throw std::runtime_error("boom");
    // A hanging job ignores its context: only the watchdog ends it.
    if (hang_) (void)co_await xsync::AwaitEvent(release, core::Context());
    // The result of the wait is dropped, so a job whose context ends returns a normal output just
    // like a released one. JobTimeoutsComeFromTheJobOrItsType relies on this: its 1 s job is never
    // released and is still acknowledged.
    if (!hang_) (void)co_await xsync::AwaitEvent(release, ctx);
    JobOutput out;
    // Jobs named "bad-output…" return an output without their type's result.
    if (job.job_id().rfind("bad-output", 0) != 0) {
      switch (job.job_type()) {
        case agentpoolpb::DEADSCANNER_JOB_TYPE:
          out.mutable_deadscanner_result();
          break;
        default:
          out.mutable_compaction_result();
      }
    }
    co_return out;
  }
  // May come before the job starts: the event is created if needed and stays set, so the handler
  // then passes straight through. "bad-output" is released this way, before its job is even
  // served.
  void Release(const std::string& id) {
    std::lock_guard lock(mu_);
    release_[id].Set();
  }
  // Reaches the events already in the map. A job that starts later gets a fresh, unset event and
  // ends through its context instead, which is why TearDown cancels right after this call.
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    for (auto& [id, ev] : release_) ev.Set();
    released_all_ = true;
  }
  // Returns a copy in the order the handler was entered, so callers can walk it without the lock
  // while further jobs arrive.
  std::vector<Seen> Seen_() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // True once the handler has been entered, which happens after the runner got the job's slots.
  // Tests therefore read a false here as "still waiting for slots".
  bool Started(const std::string& id) const {
    for (const auto& s : Seen_()) {
      if (s.id == id) return true;
    }
    return false;
  }
  // emplace leaves an existing event alone, so preparing an ID that was already released does not
  // block it again.
  void Prepare(const std::string& id) {
    std::lock_guard lock(mu_);
    release_.emplace(id, core::Event());
  }

  // Has to be set before the first job arrives, as HandleStreamJob dereferences it without a
  // check.
  core::Clock* clock_ = nullptr;
  // Set before the runner starts and left alone afterwards, because HandleStreamJob also reads it
  // outside the lock.
  bool hang_ = false;

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::map<std::string, core::Event> release_;
  bool hung_ = false, released_all_ = false;
};

// Builds the smallest compaction job the runner accepts. A time-out of 0 is the field's default
// value and so the same as giving none.
JobInput Compaction(std::string id, uint64_t slots, uint64_t timeout_ms = 0,
                    const char* vci = kVci) {
  JobInput j;
  j.set_job_id(std::move(id));
  j.set_job_type(agentpoolpb::COMPACTION_JOB_TYPE);
  j.set_job_priority(agentpoolpb::PRIORITY_MEDIUM);
  j.set_job_slots(slots);
  j.set_timeout_ms(timeout_ms);
  j.set_virtual_cluster_id(vci);
  // Calling the mutable accessor is enough to mark the empty input as present; without it the job
  // is refused, as the "no-input" case shows.
  j.mutable_compaction_job();
  return j;
}

// Owns the fakes and remembers the runners it starts, so that TearDown can wait for their tasks.
// Runners of one test share the capture log, and the shutdown check counts lines in it: a runner
// that logs there has to be in all_ as well, or the counts never match.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agents_ = std::make_shared<testing::FakeAgentsPoolClient>();
    streams_ = std::make_shared<testing::FakeMultiClusterStreamClient>();
    handler_ = std::make_shared<ControlledHandler>();
    handler_->clock_ = &clock_;
    log_ = std::make_shared<instrumentation::testing::CaptureWriter>();
    auto p = core::WithCancel(core::Context::Background());
    shutdown_ = p.first;
    cancel_ = p.second;
  }
  // The order matters: handlers are let go first, then the context ends, then the clock is
  // stepped, since tasks asleep on the fake clock wake only when it moves. A test that started no
  // runner passes the condition at once, with 0 lines for 0 runners.
  void TearDown() override {
    handler_->ReleaseAll();
    cancel_();
    // Every task the runners started ends before the clock they wait on goes away.
    Step([&] {
      for (const auto& r : all_) {
        if (r->InFlight() != 0) return false;
      }
      return log_->Matching("job runner shutting down").size() == all_.size() &&
             log_->Matching("LoadingQueue shutting down").size() == all_.size();
    });
  }
  size_t Started() const { return handler_->Seen_().size(); }

  // Steps the clock by `total`, 10 ms at a time, letting the tasks run between steps.
  void StepFor(core::Duration total) {
    // A total that is not a multiple of 10 ms is rounded up to the next step. Real time passes
    // too: 2 s of fake time are 200 steps of at least 200 µs, or 40 ms and more.
    for (core::Duration d{0}; d < total; d += std::chrono::milliseconds(10)) {
      clock_.Advance(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  // Steps the clock 10 ms at a time until the condition holds (at most 10 s of real time).
  bool Step(const std::function<bool()>& done,
            core::Duration step = std::chrono::milliseconds(10)) {
    // The limit is measured on the real clock, because the loop itself moves the fake one. With
    // sleeps of 200 µs at most 50,000 steps fit in 10 s, or 500 s of fake time at 10 ms a step.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is checked before the first step, so one that already holds leaves the clock
    // untouched. With a step of 0 the loop waits in real time while the fake clock stands still.
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      clock_.Advance(step);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  // Without a handler the controlled one is used. Without a watchdog callback the runner keeps its
  // default, which stops the whole test process when a job overruns.
  std::shared_ptr<Runner> Start(RunnerOptions o, types::HandlerPtr handler = nullptr,
                                std::function<void(const std::string&)> on_watchdog = nullptr) {
    RunnerDeps deps;
    deps.handler = handler ? handler : handler_;
    deps.on_watchdog = std::move(on_watchdog);
    deps.agents = agents_;
    deps.streams = streams_;
    deps.clock = &clock_;
    deps.version.set_released_version("1.2.3");
    deps.version.set_git_commit_sha1("abc");
    deps.version.set_release_constant(3);
    auto r = Runner::New(shutdown_, deps, testing::TestScope(log_), o);
    EXPECT_TRUE(r.ok()) << r.error().message();
    all_.push_back(*r);
    // The lambda captures nothing and takes the runner as a parameter, which is copied into the
    // coroutine's frame. A captured runner would live in the lambda object, which is gone once
    // Start returns while the coroutine still runs.
    auto run = [](std::shared_ptr<Runner> r) -> core::Task<void> { (void)co_await r->Run(); };
    core::Spawn(run(*r));
    return *r;
  }

  // Answers the next poll with these jobs, later polls with none.
  void Serve(std::vector<JobInput> jobs) {
    struct Pending {
      std::mutex mu;
      std::vector<JobInput> jobs;
    };
    // Shared with the poll function, which stays in the fake long after Serve has returned. A
    // later Serve replaces that function, and with it any jobs no poll has fetched yet.
    auto pending = std::make_shared<Pending>();
    pending->jobs = std::move(jobs);
    // Several runners may poll at once.
    agents_->SetPoll([pending](const agentpoolpb::PollJobsRequest&) {
      std::lock_guard lock(pending->mu);
      agentpoolpb::PollJobsResponse r;
      for (auto& j : pending->jobs) *r.add_jobs() = j;
      // Hands the jobs out once: whichever runner polls first gets the whole list, whatever its
      // minimum priority, as the fake's answer does not look at the request.
      pending->jobs.clear();
      return Result<agentpoolpb::PollJobsResponse>(r);
    });
  }

  // Returns a copy of the first result with this ID, or nothing while there is none, so it can
  // serve as the condition of Step.
  std::optional<JobOutput> AckOf(const std::string& id) const {
    for (const auto& a : agents_->Acks()) {
      for (const auto& r : a.job_results()) {
        if (r.job_id() == id) return r;
      }
    }
    return std::nullopt;
  }

  // Declared first so that it is destroyed last: the runners in all_ keep a reference to it and
  // the handler a raw pointer.
  core::FakeClock clock_;
  std::shared_ptr<testing::FakeAgentsPoolClient> agents_;
  std::shared_ptr<testing::FakeMultiClusterStreamClient> streams_;
  std::shared_ptr<ControlledHandler> handler_;
  std::shared_ptr<instrumentation::testing::CaptureWriter> log_;
  core::Context shutdown_;
  core::CancelFunc cancel_;
  std::vector<std::shared_ptr<Runner>> all_;
};

// The priority defaults to a known one because Validate refuses PRIORITY_UNKNOWN. Both load delays
// stay 0, which lets Runner::New fill in 50 ms and 250 ms.
RunnerOptions Options(int64_t slots, agentpoolpb::JobPriority p = agentpoolpb::PRIORITY_LOW) {
  RunnerOptions o;
  o.MaxConcurrentSlots = slots;
  o.MinJobPriority = p;
  return o;
}

TEST_F(RunnerTest, PollsWithVersionStatsAndPriorityAndAcksEveryJob) {
  for (auto id : {"a", "b"}) handler_->Prepare(id);
  Serve({Compaction("a", 20), Compaction("b", 30)});
  auto r = Start(Options(5, agentpoolpb::PRIORITY_MEDIUM));
  ASSERT_TRUE(Step([&] { return handler_->Started("b"); }));
  EXPECT_EQ(r->Options().MaxConcurrentSlots, 100);  // 5 runs as 100
  auto stats = r->Stats();
  EXPECT_EQ(stats.max_slots(), 100u);
  const auto& running = stats.stats_by_job_type().at("COMPACTION_JOB_TYPE");
  EXPECT_EQ(running.num_running_jobs(), 2u);
  // 20 + 30 slots, both within the budget of 100, so the two jobs run side by side.
  EXPECT_EQ(running.num_running_slots(), 50u);
  handler_->Release("a");
  handler_->Release("b");
  ASSERT_TRUE(Step([&] { return AckOf("b").has_value() && AckOf("a").has_value(); }));
  auto ack = *AckOf("a");
  EXPECT_EQ(ack.job_type(), agentpoolpb::COMPACTION_JOB_TYPE);
  EXPECT_EQ(ack.job_priority(), agentpoolpb::PRIORITY_MEDIUM);
  EXPECT_FALSE(ack.has_error());
  // The acknowledgement can be visible before the completion is counted, so the count is awaited
  // on its own. The type is looked up with count first, because at needs the key to be there.
  ASSERT_TRUE(Step([&] {
    auto s = r->Stats().stats_by_job_type();
    return s.count("COMPACTION_JOB_TYPE") && s.at("COMPACTION_JOB_TYPE").num_completed_jobs() == 2;
  }));
  const auto done = r->Stats().stats_by_job_type().at("COMPACTION_JOB_TYPE");
  EXPECT_EQ(done.num_running_slots(), 0u);
  EXPECT_EQ(done.num_completed_slots(), 50u);
  auto polls = agents_->Polls();
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls[0].minimum_priority(), agentpoolpb::PRIORITY_MEDIUM);
  EXPECT_EQ(polls[0].agent_version().released_version(), "1.2.3");
  EXPECT_EQ(polls[0].agent_version().release_constant(), 3u);
  EXPECT_EQ(polls[0].job_runner_stats().max_slots(), 100u);
  EXPECT_TRUE(polls[0].has_agent_stats());
  EXPECT_EQ(log_->Matching("\"msg\":\"job completed running\"").size(), 2u);
}

// With a budget of 100, the counts 0 and 101 are both replaced by 100, so such a job runs alone.
// Each replacement writes one log line, which the test uses to tell how far the runner has come.
TEST_F(RunnerTest, IllegalSlotCountsRunWithAHundredSlots) {
  for (auto id : {"zero", "over", "small"}) handler_->Prepare(id);
  Serve({Compaction("zero", 0), Compaction("small", 1), Compaction("over", 101)});
  auto r = Start(Options(100));
  ASSERT_TRUE(Step([&] { return handler_->Started("zero"); }));
  // The first job holds all 100 slots: the next one waits for them.
  StepFor(std::chrono::seconds(2));
  // One slot is not enough to get past the full budget: the extra room that the next test shows
  // for 10-slot jobs does not take a 1-slot job.
  EXPECT_FALSE(handler_->Started("small"));
  // The statistics count the slots the job asked for, here 0, and not the 100 it really holds.
  EXPECT_EQ(r->Stats().stats_by_job_type().at("COMPACTION_JOB_TYPE").num_running_slots(), 0u);
  // Still 1, although "over" came in the same answer: it is not looked at until "small" has its
  // slots.
  EXPECT_EQ(log_->Matching("received job with illegal number of slots").size(), 1u);
  handler_->Release("zero");
  ASSERT_TRUE(Step([&] { return handler_->Started("small"); }));
  handler_->Release("small");
  ASSERT_TRUE(Step([&] { return handler_->Started("over"); }));
  EXPECT_EQ(log_->Matching("received job with illegal number of slots").size(), 2u);
  EXPECT_NE(log_->Matching("received job with illegal number of slots")[0].find(
                "\"slots_to_acquire\":100"),
            std::string::npos);
}

// "big" fills the budget of 100, "ten1" takes the 10 slots set aside beside it, and "ten2" finds
// neither free. The test then measures the pause between two tries, so from the release on it
// moves the clock by hand.
TEST_F(RunnerTest, TenSlotJobsHaveRoomOfTheirOwnAndRetryEvery100ms) {
  for (auto id : {"big", "ten1", "ten2"}) handler_->Prepare(id);
  Serve({Compaction("big", 100), Compaction("ten1", 10), Compaction("ten2", 10)});
  auto r = Start(Options(100));
  ASSERT_TRUE(Step([&] { return handler_->Started("ten1"); }));
  // Both the budget and the extra 10 slots are taken: the second 10-slot job waits.
  StepFor(std::chrono::milliseconds(500));
  ASSERT_FALSE(handler_->Started("ten2"));
  // "big" and "ten1" are in flight here, while "ten2" is still waiting for slots and is not
  // counted. InFlight therefore falls from 2 to 1 when the task of "ten1" has ended, and its slots
  // are back by then.
  handler_->Release("ten1");
  // Once the first has given its slots back, the waiting job finds them at its next try: one
  // step of 100 ms, and the clock stands still.
  ASSERT_TRUE(Step([&] { return r->InFlight() == 1; }, core::Duration(0)));
  clock_.Advance(std::chrono::milliseconds(100));
  // A try already under way when the slots came back (late on a loaded machine) sets its next
  // one 100 ms after this step: then one step more, and no other.
  const auto wait = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Waits in real time without moving the clock, so a start seen here is owed to the single step
  // of 100 ms.
  while (!handler_->Started("ten2") && std::chrono::steady_clock::now() < wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!handler_->Started("ten2")) clock_.Advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(Step([&] { return handler_->Started("ten2"); }, core::Duration(0)));
}

TEST_F(RunnerTest, AJobOfThreeIsHandedOverOnlyWhenTheOneBeforeHasItsSlots) {
  for (auto id : {"one", "two", "three"}) handler_->Prepare(id);
  Serve({Compaction("one", 100), Compaction("two", 100), Compaction("three", 1)});
  Start(Options(100));
  ASSERT_TRUE(Step([&] { return handler_->Started("one"); }));
  // 2 s is far beyond the longest default load delay of 250 ms, so a runner that polled again
  // while a job waits would show up in the poll count below.
  StepFor(std::chrono::seconds(2));
  EXPECT_FALSE(handler_->Started("two"));
  EXPECT_FALSE(handler_->Started("three"));  // though it would fit one slot
  EXPECT_EQ(agents_->Polls().size(), 1u);    // no new poll before the answer is taken
  handler_->Release("one");
  ASSERT_TRUE(Step([&] { return handler_->Started("two"); }));
  handler_->Release("two");
  ASSERT_TRUE(Step([&] { return handler_->Started("three"); }));
}

// The compaction carries 1000 ms of its own, while the dead scanner job carries none and gets the
// 30 s of its type.
TEST_F(RunnerTest, JobTimeoutsComeFromTheJobOrItsType) {
  for (auto id : {"explicit", "default"}) handler_->Prepare(id);
  JobInput scan;
  scan.set_job_id("default");
  scan.set_job_type(agentpoolpb::DEADSCANNER_JOB_TYPE);
  scan.set_job_priority(agentpoolpb::PRIORITY_LOW);
  scan.set_job_slots(1);
  scan.set_virtual_cluster_id(kVci);
  scan.mutable_deadscanner_job();
  Serve({Compaction("explicit", 1, 1000), scan});
  Start(Options(100));
  ASSERT_TRUE(Step([&] { return handler_->Started("default"); }));
  auto seen = handler_->Seen_();
  ASSERT_EQ(seen.size(), 2u);
  // The stepping loop may move the clock a few steps between a context's start and the
  // handler's look at it (more on a loaded machine), so each bound leaves the other source out
  // by a wide margin rather than a step.
  EXPECT_LE(*seen[0].timeout, std::chrono::seconds(1));
  // Above 0 means the handler was entered before the job's second was over.
  EXPECT_GT(*seen[0].timeout, std::chrono::milliseconds(0));
  EXPECT_LE(*seen[1].timeout, std::chrono::seconds(30));
  EXPECT_GT(*seen[1].timeout, std::chrono::seconds(29));
  // The 1 s job ends with its context; the runner acknowledges what the handler returned.
  ASSERT_TRUE(Step([&] { return AckOf("explicit").has_value(); }));
}

// A time-out from the control plane as large as the field holds is a very long one: the job's
// context and its watchdog must not wrap around into one that has already passed.
TEST_F(RunnerTest, TheLargestTimeoutIsALongOne) {
  handler_->Prepare("endless");
  // Shared with the callback, which the runner keeps until the fixture is destroyed, after this
  // function's locals are gone.
  auto fired = std::make_shared<std::atomic<int>>(0);
  // Read as a signed 64-bit number this value is -1, so an unchecked conversion would give a
  // deadline that has already passed.
  Serve({Compaction("endless", 1, std::numeric_limits<uint64_t>::max())});
  Start(Options(100), nullptr, [fired](const std::string&) { fired->fetch_add(1); });
  ASSERT_TRUE(Step([&] { return handler_->Started("endless"); }));
  const auto seen = handler_->Seen_();
  ASSERT_TRUE(seen[0].timeout.has_value());
  // The bound is 10 years, or 87,600 hours. It is deliberately far below the value sent, so the
  // test does not depend on where the runner caps it.
  EXPECT_GT(*seen[0].timeout, std::chrono::hours(24 * 365 * 10));
  // Past the least watchdog of 5 s the job still runs, until it is released.
  StepFor(std::chrono::seconds(6));
  EXPECT_FALSE(AckOf("endless").has_value());
  handler_->Release("endless");
  ASSERT_TRUE(Step([&] { return AckOf("endless").has_value(); }));
  EXPECT_FALSE(AckOf("endless")->has_error()) << AckOf("endless")->error().message();
  EXPECT_EQ(fired->load(), 0);
}

// Six jobs that fail at different points: before the handler for a bad type, cluster ID, input or
// priority, after it for an incomplete output, and inside it for an exception. All have to come
// back as acknowledgements, since the control plane tracks each job.
TEST_F(RunnerTest, RefusedJobsAreAcknowledgedWithInternalError) {
  JobInput offload;
  offload.set_job_id("offload");
  offload.set_job_type(agentpoolpb::ABORTED_TRANSACTIONS_OFFLOAD_JOB_TYPE);
  offload.set_job_priority(agentpoolpb::PRIORITY_LOW);
  offload.set_job_slots(1);
  offload.set_virtual_cluster_id(kVci);
  JobInput bad_vci = Compaction("bad-vci", 1, 0, "vci_not-a-uuid");
  JobInput no_input = Compaction("no-input", 1);
  no_input.clear_compaction_job();
  JobInput no_priority = Compaction("no-priority", 1);
  no_priority.clear_job_priority();
  JobInput bad_output = Compaction("bad-output", 1);
  handler_->Prepare("bad-output");
  handler_->Release("bad-output");
  JobInput throws = Compaction("throws", 1);
  Serve({offload, bad_vci, no_input, no_priority, bad_output, throws});
  Start(Options(100));
  ASSERT_TRUE(Step([&] { return AckOf("throws").has_value() && AckOf("bad-output"); }));
  // The text is matched as a part of the message, so wording around it may change without breaking
  // the case.
  struct Want {
    const char* id;
    std::string text;
  } wants[] = {
      {"offload",
       "error running job: [invariant violation] error validating job: unhandled job "
       "type: ABORTED_TRANSACTIONS_OFFLOAD_JOB_TYPE"},
      {"bad-vci", "received job with illegal virtual cluster ID"},
      {"no-input", "compaction job cannot be empty if job type is compaction"},
      // Its output would copy the unknown priority and fail the output check.
      {"no-priority", "error validating job: job priority cannot be unknown"},
      {"bad-output",
       "error running job: [invariant violation] error validating job output: compaction result "
       "cannot be empty if job type is compaction"},
      {"throws", "error running job: panic while handling stream job: boom"},
  };
  for (const auto& w : wants) {
    auto ack = AckOf(w.id);
    ASSERT_TRUE(ack.has_value()) << w.id;
    ASSERT_TRUE(ack->has_error()) << w.id;
    EXPECT_EQ(ack->error().code(), streampb::Error::INTERNAL_ERROR) << w.id;
    EXPECT_NE(ack->error().message().find(w.text), std::string::npos)
        << w.id << ": " << ack->error().message();
    // Holds for "bad-output" as well: an output that fails its check is replaced by the error and
    // not sent along with it.
    EXPECT_FALSE(ack->has_compaction_result()) << w.id;
  }
}

TEST_F(RunnerTest, AFailedAcknowledgementIsLoggedAndNotRetried) {
  handler_->Prepare("a");
  // The fake records the request even though it answers with an error, so the count at the end
  // shows the one attempt.
  agents_->SetAck([](const agentpoolpb::AckJobsRequest&) {
    return Result<agentpoolpb::AckJobsResponse>(Error("control plane away"));
  });
  Serve({Compaction("a", 1)});
  Start(Options(100));
  handler_->Release("a");
  // Waits for the log line and not for the acknowledgement, because the line carries the outcome
  // of the acknowledgement and so comes after it.
  ASSERT_TRUE(Step([&] { return !log_->Matching("job completed running").empty(); }));
  auto line = log_->Matching("job completed running")[0];
  EXPECT_NE(line.find("error acking job: AckJobs: error: control plane away"), std::string::npos)
      << line;
  EXPECT_NE(line.find("\"level\":\"ERROR\""), std::string::npos);
  EXPECT_EQ(agents_->Acks().size(), 1u);
}

// Validate is called directly here. Runner::New would first raise 0 slots to 100, and the first
// case could never show its error.
TEST_F(RunnerTest, RunnerOptionsAndConfigAreValidated) {
  struct Case {
    RunnerOptions o;
    std::string error;
  } cases[] = {
      {Options(0), "concurrency must be >= 1"},
      {[] {
         auto o = Options(100);
         o.MinLoadDelay = std::chrono::milliseconds(5);
         return o;
       }(),
       "both MinLoadDelay must be set or left at 0, cannot set one without the other"},
      {[] {
         auto o = Options(100);
         o.MinLoadDelay = std::chrono::milliseconds(-5);
         o.MaxLoadDelay = std::chrono::milliseconds(-1);
         return o;
       }(),
       "MinLoadDelay and MaxLoadDelay must be >= 0"},
      {Options(100, agentpoolpb::PRIORITY_UNKNOWN),
       "unhandled minimum job priority: PRIORITY_UNKNOWN"},
  };
  // The pair of -5 ms and -1 ms sets both delays, so it gets past the check for one without the
  // other and reaches the check of the sign.
  for (const auto& c : cases) EXPECT_EQ(c.o.Validate().message(), c.error);

  // Each step fills in the field the previous error named, which also fixes the order in which
  // Validate checks them.
  JobRunnerConfig cfg;
  EXPECT_EQ(cfg.Validate().message(), "CompactionBucketURL must be set");
  cfg.CompactionBucketURL = "mem://c";
  EXPECT_EQ(cfg.Validate().message(), "DeadScannerBucketURLs must have at least one bucket URL");
  cfg.DeadScannerBucketURLs = {"mem://i"};
  EXPECT_EQ(cfg.Validate().message(), "CompressionType must be set");
  cfg.CompressionType = segmentpb::COMPRESSION_TYPE_LZ4;
  cfg.Runners = {Options(0)};
  EXPECT_EQ(cfg.Validate().message(), "error validating runner options: concurrency must be >= 1");
  // An empty list is what makes SetDefaults add its three runners, one per priority from high to
  // low.
  cfg.Runners.clear();
  cfg.UsableCPUs = 4;
  cfg.SetDefaults();
  ASSERT_EQ(cfg.Runners.size(), 3u);
  EXPECT_EQ(cfg.Runners[0].MinJobPriority, agentpoolpb::PRIORITY_HIGH);
  EXPECT_EQ(cfg.Runners[2].MinJobPriority, agentpoolpb::PRIORITY_LOW);
  // 50 for each of 4 CPUs is 200. With 0 CPUs the product is 0, and the lower bound of 100
  // applies.
  EXPECT_EQ(cfg.Runners[1].MaxConcurrentSlots, 200);
  EXPECT_EQ(DefaultSlots(0), 100);
}

TEST_F(RunnerTest, StartJobsRunnersPollsAtEveryPriorityAndSumsStats) {
  StartOptions o;
  o.shutdown = shutdown_;
  o.vcid = ids::VirtualClusterID(kVci);
  o.agents = agents_;
  o.streams = streams_;
  o.scope = testing::TestScope(log_);
  o.config.CompactionBucketURL = "mem://runners-out";
  o.config.DeadScannerBucketURLs = {"mem://runners-in"};
  o.config.CompressionType = segmentpb::COMPRESSION_TYPE_ZSTD;
  o.config.Metrics.DisableConsumerGroupMetrics = true;
  o.store = blob::NewStore(testing::TestScope());
  o.clock = &clock_;
  auto started = StartJobsRunners(o);
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& runners = *started;
  // These runners were not made by Start, but they log to the same writer, so they have to join
  // all_ for TearDown's counts to match.
  for (const auto& r : runners->runners()) all_.push_back(r);
  ASSERT_EQ(runners->runners().size(), 3u);
  // The flags reach the handlers.
  EXPECT_EQ(runners->compaction()->config().BucketURL, "mem://runners-out");
  EXPECT_EQ(runners->compaction()->config().CompressionType, segmentpb::COMPRESSION_TYPE_ZSTD);
  // The compaction reads from the dead scanner's buckets and also from its own output bucket,
  // which is added at the end.
  EXPECT_EQ(runners->compaction()->config().InputBucketURLs,
            (std::vector<std::string>{"mem://runners-in", "mem://runners-out"}));
  EXPECT_EQ(runners->dead_scanner()->config().BucketURLs,
            std::vector<std::string>{"mem://runners-in"});
  EXPECT_TRUE(runners->publish_metrics()->config().DisableConsumerGroupMetrics);
  ASSERT_TRUE(Step([&] {
    std::set<int> seen;
    for (const auto& p : agents_->Polls()) seen.insert(p.minimum_priority());
    return seen == std::set<int>{1, 2, 3};
  }));
  // Compared with one runner's own figure and not a fixed number, as the default slots depend on
  // the machine's CPUs.
  EXPECT_EQ(runners->Stats().max_slots(), 3u * runners->runners()[0]->Stats().max_slots());

  // A kyrel job is refused on an agent without the replication handler.
  JobInput kyrel;
  kyrel.set_job_id("kyrel");
  kyrel.set_job_type(agentpoolpb::KYREL_JOB_TYPE);
  kyrel.set_job_priority(agentpoolpb::PRIORITY_HIGH);
  kyrel.set_job_slots(1);
  kyrel.set_virtual_cluster_id(kVci);
  kyrel.mutable_kyrel_job();
  Serve({kyrel});
  ASSERT_TRUE(Step([&] { return AckOf("kyrel").has_value(); }));
  EXPECT_NE(AckOf("kyrel")->error().message().find("kyrel job submitted when kyrel handler is nil"),
            std::string::npos);

  // The same options with this one flag set are refused with an error, so no further runners come
  // out that TearDown would have to know of.
  o.enable_tenant_safety_guards_at_compaction = true;
  auto refused = StartJobsRunners(o);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("only supported in serverless"), std::string::npos);
}

TEST(JobRunnersStatsTest, SumsEveryRunner) {
  // Two runners that each completed one 20-slot compaction.
  auto agents = std::make_shared<testing::FakeAgentsPoolClient>();
  auto handler = std::make_shared<ControlledHandler>();
  core::FakeClock clock;
  handler->clock_ = &clock;
  auto p = core::WithCancel(core::Context::Background());
  handler->Prepare("x");
  // Released once for both runners: the event stays set, so each run of "x" passes without
  // waiting.
  handler->Release("x");
  agents->SetPoll([](const agentpoolpb::PollJobsRequest& req) {
    agentpoolpb::PollJobsResponse r;
    // The request's own statistics tell the runners apart without shared state: a runner that has
    // already taken its job reports a type and gets an empty answer.
    if (req.job_runner_stats().stats_by_job_type().empty()) {
      *r.add_jobs() = Compaction("x", 20);
    }
    return Result<agentpoolpb::PollJobsResponse>(r);
  });
  std::vector<std::shared_ptr<Runner>> runners;
  auto log = std::make_shared<instrumentation::testing::CaptureWriter>();
  for (int i = 0; i < 2; ++i) {
    RunnerDeps deps;
    deps.handler = handler;
    deps.agents = agents;
    deps.streams = std::make_shared<testing::FakeMultiClusterStreamClient>();
    deps.clock = &clock;
    // Budgets of 100 and 150, so the sum of 250 could not come from counting one runner twice.
    auto r = Runner::New(p.first, deps, testing::TestScope(log), Options(100 + i * 50));
    ASSERT_TRUE(r.ok());
    runners.push_back(*r);
    auto run = [](std::shared_ptr<Runner> r) -> core::Task<void> { (void)co_await r->Run(); };
    core::Spawn(run(*r));
  }
  // A type that has not run yet is missing from the map and counts as 0.
  auto completed = [&](const std::shared_ptr<Runner>& r) {
    auto s = r->Stats().stats_by_job_type();
    return s.count("COMPACTION_JOB_TYPE") ? s.at("COMPACTION_JOB_TYPE").num_completed_jobs() : 0;
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((completed(runners[0]) < 1 || completed(runners[1]) < 1) &&
         std::chrono::steady_clock::now() < until) {
    clock.Advance(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  auto stats = JobRunners(runners).Stats();
  EXPECT_EQ(stats.max_slots(), 250u);
  EXPECT_EQ(stats.stats_by_job_type().at("COMPACTION_JOB_TYPE").num_completed_jobs(), 2u);
  EXPECT_EQ(stats.stats_by_job_type().at("COMPACTION_JOB_TYPE").num_completed_slots(), 40u);
  // The clock and the handler are locals here, with no TearDown to wait for the tasks, so the test
  // ends the context and keeps stepping until both queues report their shutdown.
  p.second();
  until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (log->Matching("LoadingQueue shutting down").size() < 2 &&
         std::chrono::steady_clock::now() < until) {
    clock.Advance(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Reads of the gated keys wait, on the thread that reads, until the test opens the gate: a merge
// that takes as long as the test wants.
class GatedStore final : public blob::Store {
 public:
  explicit GatedStore(blob::StorePtr inner) : inner_(std::move(inner)) {}

  // Takes no lock, and GetStream reads the set without one, so gated keys have to be added before
  // the runner starts to read. The job added later in the test is not gated for this reason.
  void Gate(std::string key) { gated_.insert(std::move(key)); }
  // Reads now waiting at the gate.
  int Waiting() const {
    std::lock_guard lock(gate_->mu);
    return gate_->waiting;
  }
  // The gate stays open for good: streams that reach it later pass at once, and a second call
  // changes nothing. All waiting threads are woken, as several merges wait at the same time.
  void Open() {
    std::lock_guard lock(gate_->mu);
    gate_->open = true;
    gate_->cv.notify_all();
  }

  Store& AsStore() override { return *this; }
  Result<blob::ObjectAttributes> Attributes(const core::Context& ctx, std::string_view b,
                                            std::string_view k) override {
    return inner_->Attributes(ctx, b, k);
  }
  Error Delete(const core::Context& ctx, std::string_view b, std::string_view k) override {
    return inner_->Delete(ctx, b, k);
  }
  Result<std::string> GetBytes(const core::Context& ctx, std::string_view b,
                               std::string_view k) override {
    return inner_->GetBytes(ctx, b, k);
  }
  Result<std::string> GetBytesRange(const core::Context& ctx, std::string_view b,
                                    std::string_view k, uint64_t o, uint64_t l) override {
    return inner_->GetBytesRange(ctx, b, k, o, l);
  }
  Result<blob::ReadStreamPtr> GetStream(const core::Context& ctx, std::string_view b,
                                        std::string_view k) override {
    auto s = inner_->GetStream(ctx, b, k);
    // Whole-object streams are the one way of reading that is gated; byte reads and range streams
    // go straight to the inner store. A failed open is returned as it is.
    if (!s.ok() || !gated_.count(std::string(k))) return s;
    return blob::ReadStreamPtr(std::make_unique<GatedStream>(gate_, std::move(*s)));
  }
  Result<blob::ReadStreamPtr> GetStreamRange(const core::Context& ctx, std::string_view b,
                                             std::string_view k, uint64_t o, uint64_t l) override {
    return inner_->GetStreamRange(ctx, b, k, o, l);
  }
  Result<blob::ListIteratorPtr> List(const core::Context& ctx, std::string_view b,
                                     std::string_view p) override {
    return inner_->List(ctx, b, p);
  }
  Error PutBytes(const core::Context& ctx, std::string_view b, std::string_view k,
                 blob::PooledBytesPtr v, const blob::PutStreamOptions& o) override {
    return inner_->PutBytes(ctx, b, k, std::move(v), o);
  }
  Result<blob::WriteStreamPtr> PutStream(const core::Context& ctx, std::string_view b,
                                         std::string_view k,
                                         const blob::PutStreamOptions& o) override {
    return inner_->PutStream(ctx, b, k, o);
  }
  Result<std::string> SignedURL(const core::Context& ctx, std::string_view b, std::string_view k,
                                const blob::SignedURLOptions& o) override {
    return inner_->SignedURL(ctx, b, k, o);
  }

 private:
  // Held by the store and by its streams together, so a stream can still pass the gate after the
  // store object is gone.
  struct GateState {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
  };
  class GatedStream final : public blob::ReadCloseStream {
   public:
    GatedStream(std::shared_ptr<GateState> g, blob::ReadStreamPtr inner)
        : g_(std::move(g)), inner_(std::move(inner)) {}
    stream::streamtypes::IOResult Read(char* p, size_t len) override {
      Pass();
      return inner_->Read(p, len);
    }
    Result<uint8_t> ReadByte() override {
      Pass();
      return inner_->ReadByte();
    }
    // Does not wait at the gate, so a stream that was never read can be closed while the gate is
    // shut.
    Error Close() override { return inner_->Close(); }

   private:
    // Blocks the thread, not just the coroutine, until the gate opens. A stream waits once and
    // then reads freely, so Waiting counts blocked streams. With the gate already open, the count
    // rises and falls under one lock and nobody sees it change.
    void Pass() {
      if (passed_) return;
      std::unique_lock lock(g_->mu);
      ++g_->waiting;
      g_->cv.wait(lock, [&] { return g_->open; });
      --g_->waiting;
      passed_ = true;
    }
    std::shared_ptr<GateState> g_;
    blob::ReadStreamPtr inner_;
    bool passed_ = false;
  };

  blob::StorePtr inner_;
  std::set<std::string> gated_;
  std::shared_ptr<GateState> gate_ = std::make_shared<GateState>();
};

TEST_F(RunnerTest, ACompactionQueuedBehindBusyMergesEndsAtItsOwnTimeout) {
  namespace seg = stream::segment;
  constexpr const char* kIngest = "mem://runner-ingest";
  constexpr const char* kOut = "mem://runner-out";
  auto store = std::make_shared<GatedStore>(blob::NewStore(blob::testing::NoopScope()));
  // However the test ends, no merge stays behind the gate.
  struct OpenAtEnd {
    GatedStore* store;
    ~OpenAtEnd() { store->Open(); }
  } open_at_end{store.get()};
  seg::testing::Committer committer;
  // Writes a one-record file to the ingest bucket and returns a compaction job for it. Each job
  // needs its own file_id, since the object's key is derived from it.
  auto job = [&](const std::string& id, uint64_t file_id, uint64_t timeout_ms, bool gated) {
    const seg::testing::TRecord rec{"k", "v", 1'750'000'000, {}};
    seg::testing::TFile f =
        committer.Build(file_id, {{1, static_cast<uint32_t>(file_id), -1, {rec}}});
    const std::string key = stream::segmentpath::Path(seg::testing::kTestVci, file_id, kIngest);
    EXPECT_FALSE(store->PutBytes(blob::testing::TestCtx(), kIngest, key,
                                 blob::NewUnpooledBytes(f.bytes), {}));
    if (gated) store->Gate(key);
    JobInput j = Compaction(id, 1, timeout_ms, seg::testing::kTestVci);
    auto* in = j.mutable_compaction_job();
    *in->add_files() = f.md;
    // The file names its bucket by number, and the job's own table below maps that number 1 to the
    // URL.
    in->mutable_files(0)->set_bucket_id(1);
    in->add_buckets()->set_bucket_id(1);
    in->mutable_buckets(0)->set_bucket_url(kIngest);
    in->add_output_lanes(0);
    in->set_output_lane_mapping_type(streampb::LANE_MAPPING_TYPE_NONE);
    return j;
  };
  compaction::HandlerConfig cfg;
  cfg.BucketURL = kOut;
  cfg.CompressionType = segmentpb::COMPRESSION_TYPE_LZ4;
  cfg.InputBucketURLs = {kIngest};
  auto handler = compaction::Handler::New(shutdown_, ids::VirtualClusterID(seg::testing::kTestVci),
                                          cfg, testing::TestScope(), store);
  struct Fired {
    std::mutex mu;
    std::vector<std::string> messages;
  };
  // Shared for the same reason as elsewhere: the runner keeps the callback beyond this function.
  // The mutex is there because the callback does not run on the test's thread.
  auto fired = std::make_shared<Fired>();
  auto on_watchdog = [fired](const std::string& m) {
    std::lock_guard lock(fired->mu);
    fired->messages.push_back(m);
  };

  // Four long merges take every merge slot; each waits at the gate inside its merge.
  std::vector<JobInput> busy;
  for (uint64_t i = 1; i <= 4; ++i) busy.push_back(job("busy-" + std::to_string(i), i, 0, true));
  Serve(busy);
  Start(Options(100), handler, on_watchdog);
  // All four have to be inside their merges before the next job is served; otherwise that job
  // could take a merge slot itself and finish normally.
  ASSERT_TRUE(Step([&] { return store->Waiting() == 4; }));

  // A job of 1 s behind them: it ends at its time-out, well before its 5 s watchdog.
  Serve({job("queued", 5, 1000, false)});
  ASSERT_TRUE(Step([&] { return AckOf("queued").has_value(); }));
  auto ack = AckOf("queued");
  ASSERT_TRUE(ack->has_error());
  EXPECT_EQ(ack->error().code(), streampb::Error::INTERNAL_ERROR);
  // The text shows that the job ended while it was queued for a merge slot and not during a merge.
  EXPECT_NE(ack->error().message().find("compaction Merge failed, err: waiting for a merge slot"),
            std::string::npos)
      << ack->error().message();
  // The watchdog for a 1 s time-out is due at 5 s. Going 6 s further shows that it ended with the
  // job and does not fire afterwards.
  StepFor(std::chrono::seconds(6));
  {
    std::lock_guard lock(fired->mu);
    EXPECT_TRUE(fired->messages.empty()) << fired->messages.front();
  }
  EXPECT_EQ(store->Waiting(), 4);

  // Once the gate opens, the long merges finish and are acknowledged with their outputs.
  store->Open();
  ASSERT_TRUE(Step([&] {
    for (int i = 1; i <= 4; ++i) {
      if (!AckOf("busy-" + std::to_string(i))) return false;
    }
    return true;
  }));
  for (int i = 1; i <= 4; ++i) {
    auto done = AckOf("busy-" + std::to_string(i));
    EXPECT_FALSE(done->has_error()) << done->error().message();
    EXPECT_EQ(done->compaction_result().output().output_file_metadatas_size(), 1);
  }
  // Ends the context early, so that the stream client's allocator can be seen to stop. TearDown
  // calls the same function again, which has to be harmless.
  cancel_();
  EXPECT_TRUE(streams_->Get(seg::testing::kTestVci)->AwaitAllocatorStopped());
}

TEST(RunnerDeathTest, AJobThatOverrunsTwiceItsTimeoutStopsTheProcess) {
  // The child runs the runner on executor threads of its own, which a forked child of a process
  // whose executor already runs would not have.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Twice the time-out of 1 s would be 2 s, but the watchdog has a floor of 5 s. The clock first
  // goes 4.9 s past the start and then 0.2 s more, to 5.1 s. The pattern wants the "still alive"
  // line before the watchdog's message, so dying at 2 s fails the test, and so does surviving the
  // last sleep.
  EXPECT_DEATH(
      {
        auto agents = std::make_shared<testing::FakeAgentsPoolClient>();
        auto handler = std::make_shared<ControlledHandler>();
        core::FakeClock clock;
        handler->clock_ = &clock;
        handler->hang_ = true;
        handler->Prepare("slow");
        agents->SetPoll([](const agentpoolpb::PollJobsRequest&) {
          agentpoolpb::PollJobsResponse r;
          *r.add_jobs() = Compaction("slow", 1, 1000);
          return Result<agentpoolpb::PollJobsResponse>(r);
        });
        RunnerDeps deps;
        deps.handler = handler;
        deps.agents = agents;
        deps.streams = std::make_shared<testing::FakeMultiClusterStreamClient>();
        deps.clock = &clock;
        auto r = Runner::New(core::Context(), deps, testing::TestScope(), Options(100));
        auto run = [](std::shared_ptr<Runner> r) -> core::Task<void> { (void)co_await r->Run(); };
        core::Spawn(run(*r));
        while (!handler->Started("slow")) {
          // Small steps matter here: whatever the clock runs on after the job has started comes
          // off the 100 ms left between 4.9 s and the watchdog's 5 s.
          clock.Advance(std::chrono::milliseconds(10));
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // 1 s of time-out gives a watchdog of 5 s, not 2 s.
        clock.Advance(std::chrono::milliseconds(4900));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fprintf(stderr, "still alive at 4.9 s\n");
        clock.Advance(std::chrono::milliseconds(200));
        std::this_thread::sleep_for(std::chrono::seconds(5));
      },
      "still alive at 4.9 s.*watchdog fired after\\(5s\\): .*job_id: \"slow\"");
}

}  // namespace
}  // namespace vt::jobs
