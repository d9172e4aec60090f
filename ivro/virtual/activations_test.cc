/*
 * Drives activations::invoke from end to end with fake actors and a fake clock. Call and CallTask
 * pass a request to invoke, TestModule::Instantiate picks a fake by the ActorID, and module and
 * actors record what happens in one shared Journal. Tests then compare the journal, the actor
 * count and the tracker's totals. Events serve as gates that hold an instantiation or a close
 * midway, so a test must swap one in before the call it is meant to hold. Idle time moves only
 * through clock_, but its effects may land later on other threads, so tests poll for them in real
 * time.
 */
#include "ivro/virtual/activations.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ivro/virtual/test_lines.h"

namespace vt::ivro::virtual_ {
namespace {

using std::chrono::seconds;

using Lines = TestLines;

// What the test actors saw, in order: "<actor>@<generation>:<event>".
class Journal {
 public:
  // Module, actors and tests reach the journal from different threads, so each access takes the
  // lock.
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  // Hands out a copy, so the caller can compare it while actors go on adding events.
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Compares whole strings: "a@1:echo" does not count "a@1:echo(hi)".
  int Count(const std::string& e) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), e));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// The module and the actor both build their event names here, so "a" at generation 2 is "a@2" in
// either's events.
std::string Name(const types::ActorReferenceVirtual& r) {
  return r.ActorID + "@" + std::to_string(r.Generation);
}

// Answers "echo" with its payload and "fail" with an error; those named "nostart..." fail their
// "STARTUP".
class BytesActor final : public ActorBytes {
 public:
  // The gate is copied when the actor is made: assigning the module a new one later does not reach
  // actors that already exist.
  BytesActor(std::shared_ptr<Journal> j, types::ActorReferenceVirtual r, int64_t memory,
             core::Event close_gate)
      : j_(std::move(j)), name_(Name(r)), memory_(memory), close_gate_(std::move(close_gate)) {}
  core::Task<core::Result<std::string>> Invoke(core::Context, std::string op,
                                               std::string payload) override {
    // An empty payload drops the parentheses: "hi" gives "a@1:echo(hi)", while a startup without
    // an instantiate payload gives plain "a@1:STARTUP", the form the tests count.
    j_->Add(name_ + ":" + op + (payload.empty() ? "" : "(" + payload + ")"));
    if (op == "fail") co_return core::Error("actor says no");
    // rfind with position 0 is a prefix test. It has to be one, because name_ carries the
    // generation, as in "nostart@1".
    if (op == kOperationStartup && name_.rfind("nostart", 0) == 0) {
      co_return core::Error("no disk");
    }
    co_return payload;
  }
  core::Task<core::Error> Close(core::Context) override {
    // Recorded before the wait, so a test can see that a close has begun while the gate still
    // holds it.
    j_->Add(name_ + ":close");
    co_await core::WaitEvent(close_gate_);
    co_return core::Error();
  }
  int64_t MemoryUsageBytes() override { return memory_; }

 private:
  std::shared_ptr<Journal> j_;
  std::string name_;
  int64_t memory_;
  core::Event close_gate_;
};

// Streams its payload three times from a task of its own; "broken" fails before the first byte.
class StreamActor final : public ActorStream {
 public:
  StreamActor(std::shared_ptr<Journal> j, core::Executor* ex) : j_(std::move(j)), ex_(ex) {}
  // Returns success before the first byte is written, so a later failure can reach the caller only
  // through the pipe, not through this result.
  core::Task<core::Error> InvokeStream(core::Context, std::string op, std::string payload,
                                       std::shared_ptr<PipeWriter> w) override {
    j_->Add("stream:" + op);
    // Neither operation has an answer, but the pipe must still be closed, or its reader would wait
    // for an end that never comes.
    if (op == kOperationStartup || op == kOperationShutdown) {
      w->Close();
      co_return core::Error();
    }
    // The strings and the writer are parameters, not captures: the coroutine frame keeps its own
    // parameters, whereas captures would die with the temporary lambda while the task is still
    // running.
    ex_->Spawn(
        [](std::string op, std::string payload, std::shared_ptr<PipeWriter> w) -> core::Task<void> {
          if (op == "broken") {
            w->CloseWithError(core::Error("region read failed"));
            co_return;
          }
          for (int i = 0; i < 3; i++) {
            // A failed write ends the task at once, with no further writes to a reader that is
            // gone.
            if (co_await w->Write(core::Context::Background(), payload)) co_return;
          }
          w->Close();
        }(op, payload, w));
    co_return core::Error();
  }
  core::Task<core::Error> Close(core::Context) override { co_return core::Error(); }
  int64_t MemoryUsageBytes() override { return 0; }

 private:
  std::shared_ptr<Journal> j_;
  // Not owned: the fixture's executor must outlive the actor and the task it spawns.
  core::Executor* ex_;
};

// Derives from Actor alone, neither ActorBytes nor ActorStream, to provoke the rejection of an
// actor that cannot be invoked.
class NotAnActor final : public Actor {
 public:
  core::Task<core::Error> Close(core::Context) override { co_return core::Error(); }
  int64_t MemoryUsageBytes() override { return 0; }
};

class TestModule final : public Module {
 public:
  TestModule(std::shared_ptr<Journal> j, core::Executor* ex) : j_(std::move(j)), ex_(ex) {}
  core::Task<core::Error> Close(core::Context) override { co_return core::Error(); }
  // The order matters: the event is recorded before the gate, so tests can tell that an
  // instantiation is under way, and failure is decided after it. A failed attempt therefore still
  // counts as one "instantiate" event.
  core::Task<core::Result<std::shared_ptr<Actor>>> Instantiate(core::Context,
                                                               types::ActorReferenceVirtual r,
                                                               std::string payload) override {
    j_->Add(Name(r) + ":instantiate");
    // Waits on a local copy, so the coroutine does not depend on the member while suspended.
    // Copies share their state: Set on gate_ releases this wait too.
    core::Event gate = gate_;
    co_await core::WaitEvent(gate);
    if (fail_instantiate) co_return core::Error("no room");
    if (r.ActorID == "invalid") co_return std::shared_ptr<Actor>(std::make_shared<NotAnActor>());
    if (r.ActorID.rfind("stream", 0) == 0) {
      co_return std::shared_ptr<Actor>(std::make_shared<StreamActor>(j_, ex_));
    }
    // The instantiate payload doubles as the memory the actor will report: "30" gives 30 bytes, an
    // empty one 0. Other text would make stoll throw, so tests pass only digits.
    int64_t memory = payload.empty() ? 0 : std::stoll(payload);
    co_return std::shared_ptr<Actor>(std::make_shared<BytesActor>(j_, r, memory, close_gate_));
  }
  // Closing actors wait until this is set.
  core::Event close_gate_ = [] {
    // Starts out set, so closes run straight through unless a test puts a fresh Event here before
    // the actor is created.
    core::Event e;
    e.Set();
    return e;
  }();
  // Instantiations wait until the gate is set.
  core::Event gate_ = [] {
    core::Event e;
    e.Set();
    return e;
  }();
  // Atomic because the test thread writes it while Instantiate may read it on another thread.
  std::atomic<bool> fail_instantiate{false};

 private:
  std::shared_ptr<Journal> j_;
  core::Executor* ex_;
};

class ActivationsTest : public ::testing::Test {
 protected:
  ActivationsTest() : ex_(4, 1) {
    activationsOptions opts;
    opts.logger = logging::Logger(std::make_shared<logging::StructuredLogger>(
        logging::NewJSONHandler(lines_, {logging::LevelDebug}), &clock_));
    // The clock steps in the tests are chosen against this limit: 59 s leaves an idle actor alone,
    // 60 s collects it.
    opts.gcActorsAfter = seconds(60);
    opts.clock = &clock_;
    opts.executor = &ex_;
    acts_ = activations::New(opts);
    EXPECT_TRUE(acts_->registerModule({"ns", "m"}, module_).ok());
  }
  // Stops the executor before the members go. Otherwise acts_, module_ and the journal would be
  // destroyed ahead of ex_, under tasks that may still use them.
  ~ActivationsTest() override { ex_.Shutdown(); }

  // Dereferences the result unchecked, so the actor name must be one that NewVirtualActorReference
  // accepts.
  types::ActorReferenceVirtual Ref(std::string actor, uint64_t generation = 1) {
    return *types::NewVirtualActorReference("ns", "m", std::move(actor), generation);
  }
  // Takes its strings by value so that they live in the coroutine frame across each suspension.
  core::Task<core::Result<std::string>> CallTask(std::string actor, std::string op,
                                                 std::string payload, uint64_t generation,
                                                 bool skip, std::string instantiate) {
    core::Result<std::shared_ptr<ReadCloser>> r = co_await acts_->invoke(
        core::Context::Background(), op, instantiate, payload, skip, Ref(actor, generation));
    if (!r.ok()) co_return r.error();
    // An actor can fail after invoke has succeeded. Such an error arrives while reading and is
    // returned in place of the bytes read so far.
    core::Result<std::string> all = co_await ReadAll(core::Context::Background(), *r);
    (*r)->Close();
    co_return all;
  }
  // Blocks until the answer is complete, so tests that need overlapping calls start it through
  // std::async. Errors come back as text with an "error: " prefix, which lets one EXPECT_EQ cover
  // both outcomes.
  std::string Call(std::string actor, std::string op = "echo", std::string payload = "hi",
                   uint64_t generation = 1, bool skip = false, std::string instantiate = "") {
    auto r = core::RunSync(CallTask(actor, op, payload, generation, skip, instantiate), ex_);
    return r.ok() ? *r : "error: " + r.error().message();
  }
  // Steps the clock, then waits until the actor count is `want`.
  bool AdvanceUntil(core::Duration d, size_t want) {
    // Advancing starts the collection but need not finish it, hence the polling: up to 10000
    // sleeps of 1 ms, so about ten seconds before giving up.
    clock_.Advance(d);
    for (int i = 0; i < 10000; i++) {
      if (acts_->numActivatedActors() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // The clock and the executor come first so that they are destroyed last: the options and module_
  // hold plain pointers to them.
  core::FakeClock clock_;
  core::Executor ex_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::shared_ptr<TestModule> module_ = std::make_shared<TestModule>(journal_, &ex_);
  std::shared_ptr<activations> acts_;
};

TEST_F(ActivationsTest, ConcurrentFirstCallsShareOneActivation) {
  // An unset gate keeps the first instantiation pending, which gives the second call a chance to
  // arrive while the activation is still being made.
  module_->gate_ = core::Event();
  auto first = std::async(std::launch::async, [&] { return Call("a", "echo", "1"); });
  auto second = std::async(std::launch::async, [&] { return Call("a", "echo", "2"); });
  for (int i = 0; i < 10000 && journal_->Count("a@1:instantiate") == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  module_->gate_.Set();
  EXPECT_EQ(first.get(), "1");
  EXPECT_EQ(second.get(), "2");
  EXPECT_EQ(journal_->Count("a@1:instantiate"), 1);
  EXPECT_EQ(journal_->Count("a@1:STARTUP"), 1);
  EXPECT_EQ(acts_->numActivatedActors(), 1u);
}

TEST_F(ActivationsTest, AWaiterGivesUpWhenItsOwnContextEnds) {
  module_->gate_ = core::Event();
  auto first = std::async(std::launch::async, [&] { return Call("a", "echo", "1"); });
  for (int i = 0; i < 10000 && journal_->Count("a@1:instantiate") == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(journal_->Count("a@1:instantiate"), 1);
  auto cancelled = core::WithCancel(core::Context::Background());
  // Cancelled before the call starts, so the waiter's context has already ended when it meets the
  // pending activation.
  cancelled.second();
  auto waiter = std::async(std::launch::async, [&] {
    return core::RunSync(acts_->invoke(cancelled.first, "echo", "", "2", false, Ref("a")), ex_);
  });
  // The status is kept and asserted only after the gate opens. A future from std::async blocks in
  // its destructor until its task ends, so an early ASSERT return with the gate still shut would
  // hang the test.
  std::future_status status = waiter.wait_for(seconds(20));
  module_->gate_.Set();  // lets the activation and, without the fix, the waiter finish
  EXPECT_EQ(first.get(), "1");
  ASSERT_EQ(status, std::future_status::ready) << "a waiter must not hang on a stuck activation";
  auto r = waiter.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::Is(r.error(), core::Kind::kCanceled)) << r.error().message();
}

TEST_F(ActivationsTest, FailedActivationsLeaveNothingBehind) {
  struct Case {
    std::string actor;
    bool fail_instantiate;
    std::string want;
  };
  const Case cases[] = {
      {"a", true, "error: error instantiating actor: a from module: m, err: no room"},
      {"invalid", false,
       "error: error instantiating actor: invalid from module: m, err: " +
           std::string(typeid(NotAnActor).name()) +
           " does not implement virtual.ActorBytes or virtual.ActorStream"},
      // The half-made actor holds 7 bytes when it is closed: none of them may stay counted.
      {"nostart", false,
       "error: error activating actor: newActivatedActor: error invoking startup function: no "
       "disk"},
  };
  // Each failure comes from a later stage: Instantiate itself, the check of the actor's type, then
  // the startup call. After each one the count, the total and the sorted list must all be back to
  // empty.
  for (const Case& c : cases) {
    module_->fail_instantiate = c.fail_instantiate;
    EXPECT_EQ(Call(c.actor, "echo", "hi", 1, false, "7"), c.want);
    EXPECT_EQ(acts_->numActivatedActors(), 0u) << c.actor;
    EXPECT_EQ(acts_->tracker().memUsageBytes(), 0) << c.actor;
    EXPECT_TRUE(acts_->tracker().topNByMemory(1).empty()) << c.actor;
  }
  // An actor whose startup fails has already been created, so it must be closed, and exactly once.
  EXPECT_EQ(journal_->Count("nostart@1:close"), 1);
  module_->fail_instantiate = false;
  EXPECT_EQ(Call("a"), "hi");  // the next call instantiates again
  // Two, because the attempt that failed with "no room" was recorded as well.
  EXPECT_EQ(journal_->Count("a@1:instantiate"), 2);

  auto missing =
      core::RunSync(acts_->invoke(core::Context::Background(), "echo", "", "", false,
                                  *types::NewVirtualActorReference("ns", "nomodule", "x", 1)),
                    ex_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "error ensuring module for reference: {ns nomodule x 1}, err: [invariant violation] "
            "module: {ns nomodule} is not registered");
  // The fixture has already registered this module id, and a duplicate is refused rather than
  // replacing the first.
  EXPECT_FALSE(acts_->registerModule({"ns", "m"}, module_).ok());
}

TEST_F(ActivationsTest, ANewerGenerationReplacesTheActivation) {
  EXPECT_EQ(Call("a", "echo", "one", 1), "one");
  EXPECT_EQ(Call("a", "echo", "two", 2), "two");
  EXPECT_EQ(Call("a", "echo", "three", 1), "three");  // an older reference: served by gen 2
  // Comparing the full list pins the order too: generation 1 is shut down and closed before
  // generation 2 is instantiated, so the two never overlap.
  EXPECT_EQ(journal_->Events(),
            (std::vector<std::string>{"a@1:instantiate", "a@1:STARTUP", "a@1:echo(one)",
                                      "a@1:SHUTDOWN", "a@1:close", "a@2:instantiate", "a@2:STARTUP",
                                      "a@2:echo(two)", "a@2:echo(three)"}));
  EXPECT_EQ(acts_->numActivatedActors(), 1u);
}

TEST_F(ActivationsTest, IdleActorsAreCollected) {
  EXPECT_EQ(Call("a"), "hi");
  // Each call replaces the activation's idle timer: many calls leave as many timers as one.
  const size_t timers = clock_.PendingTimers();
  for (int i = 0; i < 50; i++) ASSERT_EQ(Call("a"), "hi");
  EXPECT_EQ(clock_.PendingTimers(), timers);
  // 59 s is one short of the limit. The next step makes it exactly 60, which is already enough to
  // collect.
  ASSERT_TRUE(AdvanceUntil(seconds(59), 1));
  EXPECT_EQ(journal_->Count("a@1:close"), 0);
  ASSERT_TRUE(AdvanceUntil(seconds(1), 0));
  EXPECT_EQ(journal_->Count("a@1:SHUTDOWN"), 1);
  EXPECT_EQ(journal_->Count("a@1:close"), 1);
  // A call after the collection activates the actor anew.
  EXPECT_EQ(Call("a"), "hi");
  EXPECT_EQ(journal_->Count("a@1:instantiate"), 2);
  // Clears "a" away, so the counts awaited below concern "b" alone.
  ASSERT_TRUE(AdvanceUntil(seconds(60), 0));

  // Called again at 50 s: collected at 110 s. A call that skips activation does not postpone it.
  EXPECT_EQ(Call("b"), "hi");
  ASSERT_TRUE(AdvanceUntil(seconds(50), 1));
  EXPECT_EQ(Call("b"), "hi");
  ASSERT_TRUE(AdvanceUntil(seconds(50), 1));
  EXPECT_EQ(Call("b", "echo", "skip", 1, true), "skip");
  // The clock is now at 110 s for "b": 60 s after the normal call at 50 s, but only 10 s after the
  // skipping call at 100 s. Had that one restarted the timer, the count would stay at 1.
  ASSERT_TRUE(AdvanceUntil(seconds(10), 0));
  EXPECT_EQ(journal_->Count("b@1:close"), 1);
  EXPECT_EQ(Call("b", "echo", "x", 1, true),
            "error: actor is not activated SkipActivation is set to true");
}

// A call that found the activation just before its idle collection closed it activates the
// actor again instead of failing on the closed one.
TEST_F(ActivationsTest, ACallMeetingACollectedActorActivatesItAgain) {
  // Must precede the first call, since the actor copies the gate when it is instantiated.
  module_->close_gate_ = core::Event();
  EXPECT_EQ(Call("a"), "hi");
  // A plain Advance, as the entry cannot go away while Close waits at the gate: AdvanceUntil with
  // a count of 0 would time out.
  clock_.Advance(seconds(60));
  // The collection holds the actor lock, the actor already closed, while the entry is still there.
  for (int i = 0; i < 10000 && journal_->Count("a@1:close") == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(journal_->Count("a@1:close"), 1);
  auto late = std::async(std::launch::async, [&] { return Call("a", "echo", "late"); });
  // Time for the call to find the entry and wait for the lock; in whichever order the two meet,
  // the call must succeed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  module_->close_gate_.Set();
  EXPECT_EQ(late.get(), "late");
  // One for the collected actor and one for the late call. The second actor copies a gate that is
  // already set, so nothing holds its close.
  EXPECT_EQ(journal_->Count("a@1:instantiate"), 2);
  EXPECT_EQ(acts_->numActivatedActors(), 1u);
}

TEST_F(ActivationsTest, MemoryIsTrackedPerActor) {
  EXPECT_EQ(Call("zero", "echo", "hi", 1, false, "0"), "hi");
  EXPECT_EQ(Call("ten", "echo", "hi", 1, false, "10"), "hi");
  EXPECT_EQ(Call("thirty", "echo", "hi", 1, false, "30"), "hi");
  EXPECT_EQ(acts_->numActivatedActors(), 3u);
  // "ten" and "thirty" match the prefix, "zero" does not.
  EXPECT_EQ(acts_->numActivatedActorsByPrefix("t"), 2u);
  // 0 + 10 + 30.
  EXPECT_EQ(acts_->tracker().memUsageBytes(), 40);
  auto top = acts_->tracker().topNByMemory(5);
  ASSERT_EQ(top.size(), 2u);  // the actor of 0 bytes is in neither list
  EXPECT_EQ(top[0].id.ID, "thirty");
  EXPECT_EQ(acts_->tracker().bottomNByMemory(1)[0].id.ID, "ten");
  ASSERT_TRUE(AdvanceUntil(seconds(60), 0));
  EXPECT_EQ(acts_->tracker().memUsageBytes(), 0);
}

TEST_F(ActivationsTest, StreamedAnswers) {
  EXPECT_EQ(Call("stream-1", "read", "ab"), "ababab");
  // InvokeStream reported success here, so this message can only have come through the pipe.
  EXPECT_EQ(Call("stream-1", "broken", "ab"), "error: region read failed");
  // Both calls used the same activation, so startup ran once.
  EXPECT_EQ(journal_->Count("stream:STARTUP"), 1);
}

TEST_F(ActivationsTest, CloseAll) {
  for (const char* a : {"a", "b", "c"}) EXPECT_EQ(Call(a, "echo", "hi", 1, false, "5"), "hi");
  EXPECT_TRUE(core::RunSync(acts_->close(core::Context::Background(), 1), ex_).ok());
  EXPECT_EQ(acts_->numActivatedActors(), 0u);
  for (const char* a : {"a@1:close", "b@1:close", "c@1:close"}) EXPECT_EQ(journal_->Count(a), 1);
  EXPECT_EQ(acts_->tracker().memUsageBytes(), 0);
  // Calls after the close start afresh.
  EXPECT_EQ(Call("a"), "hi");
  // One instantiation before the close and one after it.
  EXPECT_EQ(journal_->Count("a@1:instantiate"), 2);
}

TEST_F(ActivationsTest, CloseAllWhoseContextEnds) {
  for (const char* a : {"a", "b", "c"}) EXPECT_EQ(Call(a, "echo", "hi", 1, false, "5"), "hi");
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto err = core::RunSync(acts_->close(ctx, 1), ex_);
  // The context had ended before the first close could begin, so none of the three was closed, yet
  // the count below still drops to 0.
  EXPECT_EQ(err.message(), "unable to close all the actors, expected: 3 - closed: 0");
  EXPECT_NE(lines_->Find("failed to acquire semaphore"), "");
  EXPECT_EQ(acts_->numActivatedActors(), 0u);
  // The activations left open are forgotten, not dropped: their idle timers still close them.
  EXPECT_EQ(journal_->Count("a@1:close"), 0);
  clock_.Advance(seconds(60));
  auto closes = [&] {
    return journal_->Count("a@1:close") + journal_->Count("b@1:close") +
           journal_->Count("c@1:close");
  };
  // No AdvanceUntil here: the count is already 0, so only the journal shows when the timers have
  // done their work.
  for (int i = 0; i < 10000 && closes() < 3; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (const char* a : {"a@1:SHUTDOWN", "a@1:close", "b@1:close", "c@1:close"}) {
    EXPECT_EQ(journal_->Count(a), 1) << a;
  }
  // An actor records its close before Close returns, so the tracker may be updated a little after
  // the third event. Checking the total at once could fail by chance.
  for (int i = 0; i < 10000 && acts_->tracker().memUsageBytes() != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(acts_->tracker().memUsageBytes(), 0);
}

TEST_F(ActivationsTest, LogActorsIsBounded) {
  // 500 more actors than the limit passed to LogActors, so an unbounded list would show up in the
  // count.
  for (int i = 0; i < 1500; i++) ASSERT_EQ(Call("r" + std::to_string(i)), "hi");
  acts_->LogActors(core::Context::Background(), 1000);
  std::string line = lines_->Find("running actors");
  ASSERT_NE(line, "");
  size_t ids = 0;
  // Counts a quote and an "r" only when a digit follows: "r0" to "r1499" match, while "running
  // actors" in the same log line does not.
  for (size_t pos = line.find("\"r"); pos != std::string::npos; pos = line.find("\"r", pos + 1)) {
    // The cast is needed because isdigit is undefined for negative char values.
    if (pos + 2 < line.size() && std::isdigit(static_cast<unsigned char>(line[pos + 2]))) ids++;
  }
  EXPECT_EQ(ids, 1000u);
  EXPECT_NE(line.find("\"actors\":{\"m\":["), std::string::npos) << line.substr(0, 200);
}

}  // namespace
}  // namespace vt::ivro::virtual_
