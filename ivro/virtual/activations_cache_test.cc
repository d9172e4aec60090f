/*
 * Checks the placement cache against a scripted registry, with a fake clock that decides when
 * entries turn stale. The fixture builds a cache on the current registry, log sink and clock, and
 * Ensure runs one question to its end on the test's executor. Background refreshes run on that
 * same executor in real time, so tests first wait for the registry call to begin and then poll
 * until its effect shows. Call counts tell an answer from memory apart from one the registry gave.
 */
#include "ivro/virtual/activations_cache.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "ivro/virtual/test_lines.h"

namespace vt::ivro::virtual_ {
namespace {

using std::chrono::seconds;

using Lines = TestLines;

// Answers `servers` as references with the given stamp and server ID, or fails; can hold its
// callers until released.
class FakeRegistry final : public registry::Registry {
 public:
  core::Task<core::Error> Close(core::Context) override { co_return core::Error(); }
  core::Result<registry::EnsureActivationResult> EnsureActivation(
      const core::Context&, const registry::EnsureActivationRequest& req) override {
    // The call is counted and its hint recorded before the hold, so WaitCalls sees a call that is
    // still blocked. The scripted answer is read after the hold, so a change made meanwhile
    // applies to it.
    std::unique_lock lock(mu_);
    calls_++;
    last_cached_ = req.CachedActivationServerIDs;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    if (fail_) return core::Error("boom");
    registry::EnsureActivationResult out;
    for (const auto& s : servers_) {
      // Server ID and address differ by the prefix: "h1:1" gives ID "id-h1:1" and address "h1:1",
      // so a test can tell which of the two reached the hint.
      out.References.push_back(
          *types::NewActorReference("id-" + s, 1, req.Namespace, req.ModuleID, req.ActorID, 1, s));
    }
    out.VersionStamp = stamp_;
    out.RegistryServerID = server_id_;
    return out;
  }
  core::Result<int64_t> GetVersionStamp(const core::Context&) override { return int64_t{1}; }
  core::Result<registry::HeartbeatResult> Heartbeat(const core::Context&, const std::string&,
                                                    const registry::HeartbeatState&) override {
    return registry::HeartbeatResult{};
  }
  core::Error UnsafeWipeAll() override { return {}; }

  // Also ends an earlier Fail, and puts stamp and server ID back to 1 and "r1" when they are left
  // out.
  void Answer(std::vector<std::string> servers, int64_t stamp = 1, std::string server_id = "r1") {
    std::lock_guard lock(mu_);
    servers_ = std::move(servers);
    stamp_ = stamp;
    server_id_ = std::move(server_id);
    fail_ = false;
  }
  void Fail() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  // True once n calls have entered the registry, not once they have returned: the cache may not
  // have stored the answer yet. Gives up after ten real seconds.
  bool WaitCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(10), [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> last_cached() {
    std::lock_guard lock(mu_);
    return last_cached_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> servers_;
  std::vector<std::string> last_cached_;
  int64_t stamp_ = 1;
  std::string server_id_ = "r1";
  bool fail_ = false;
  bool hold_ = false;
  int calls_ = 0;
};

// Turns a failure into a single "error: ..." element, so one comparison covers both outcomes and
// indexing element 0 works on an error too.
std::vector<std::string> Addresses(const core::Result<std::vector<types::ActorReference>>& r) {
  std::vector<std::string> out;
  if (!r.ok()) return {"error: " + r.error().message()};
  for (const auto& ref : *r) out.push_back(ref.Physical.State.Address);
  return out;
}

class ActivationsCacheTest : public ::testing::Test {
 protected:
  ActivationsCacheTest() : executor_(4, 1) {}
  // Stops the executor while lines_ and registry_ still exist; both are declared after it and
  // would otherwise be destroyed first.
  ~ActivationsCacheTest() override { executor_.Shutdown(); }

  // Takes registry_ and lines_ as they are now, so a test that replaces them must do so before
  // calling this.
  std::shared_ptr<activationsCache> Make(bool disable = false) {
    activationsCacheOptions opts;
    opts.disable = disable;
    opts.logger = logging::Logger(std::make_shared<logging::StructuredLogger>(
        logging::NewJSONHandler(lines_, {logging::LevelDebug}), &clock_));
    opts.clock = &clock_;
    opts.executor = &executor_;
    return activationsCache::New(registry_, opts);
  }

  core::Result<std::vector<types::ActorReference>> Ensure(
      const std::shared_ptr<activationsCache>& c, uint64_t extra = 0, std::string actor = "a") {
    return core::RunSync(c->ensureActivation(core::Context::Background(), "ns", "m", actor, extra),
                         executor_);
  }

  core::FakeClock clock_;
  core::Executor executor_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::shared_ptr<FakeRegistry> registry_ = std::make_shared<FakeRegistry>();
};

TEST_F(ActivationsCacheTest, FreshEntriesAnswerFromMemoryStaleOnesRefreshBehind) {
  auto c = Make();
  registry_->Answer({"h1:1", "h2:1", "h3:1"});
  // A miss answers the registry's whole list; a hit only ExtraReplicas + 1 of it.
  EXPECT_EQ(Addresses(Ensure(c)), (std::vector<std::string>{"h1:1", "h2:1", "h3:1"}));
  EXPECT_EQ(Addresses(Ensure(c)), (std::vector<std::string>{"h1:1"}));
  EXPECT_EQ(Addresses(Ensure(c, 1)), (std::vector<std::string>{"h1:1", "h2:1"}));
  // Exactly five seconds old is not yet stale, so the call count below stays at one.
  clock_.Advance(seconds(5));
  EXPECT_EQ(Addresses(Ensure(c)), (std::vector<std::string>{"h1:1"}));
  EXPECT_EQ(registry_->calls(), 1);

  // Past the staleness: the cached answer at once, the registry asked behind it with the
  // cached servers as the hint.
  registry_->Answer({"h9:1"});
  // The entry is now six seconds old, past the limit of five.
  clock_.Advance(seconds(1));
  EXPECT_EQ(Addresses(Ensure(c)), (std::vector<std::string>{"h1:1"}));
  ASSERT_TRUE(registry_->WaitCalls(2));
  EXPECT_EQ(registry_->last_cached(), (std::vector<std::string>{"id-h1:1", "id-h2:1", "id-h3:1"}));
  // The new answer arrives from another thread, so this polls in real time, for about ten seconds
  // at least before giving up; the fake clock stands still.
  for (int i = 0; i < 10000 && Addresses(Ensure(c))[0] != "h9:1"; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(Addresses(Ensure(c)), (std::vector<std::string>{"h9:1"}));
}

TEST_F(ActivationsCacheTest, RegistryFailures) {
  auto c = Make();
  registry_->Fail();
  // The inner prefix comes from the registry step and the outer one from the miss path. Nothing is
  // stored on this failure, so the next question goes to the registry again.
  EXPECT_EQ(Addresses(Ensure(c)),
            (std::vector<std::string>{"error: error ensuring activation when cache is empty: error "
                                      "ensuring activation of actor: a in registry: boom"}));

  // A stale entry whose refresh fails keeps being served, and counts as fresh again.
  registry_->Answer({"h1:1"});
  ASSERT_EQ(Addresses(Ensure(c)), (std::vector<std::string>{"h1:1"}));
  registry_->Fail();
  clock_.Advance(seconds(6));
  EXPECT_EQ(Addresses(Ensure(c)), (std::vector<std::string>{"h1:1"}));
  // The three calls are the failed miss, the answered miss and the failed refresh.
  ASSERT_TRUE(registry_->WaitCalls(3));
  // The error is logged after the entry has been renewed. Waiting for it keeps the clock from
  // moving on before the renewal has taken its time.
  for (int i = 0; i < 10000 && lines_->Find("error refreshing activation cache").empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_NE(lines_->Find("error refreshing activation cache in background").find("boom"),
            std::string::npos);
  // Renewed at six seconds, the entry is four seconds old at ten and needs no refresh. Without the
  // renewal it would be ten seconds old and cause a fourth call.
  clock_.Advance(seconds(4));
  EXPECT_EQ(Addresses(Ensure(c)), (std::vector<std::string>{"h1:1"}));
  EXPECT_EQ(registry_->calls(), 3);
}

TEST_F(ActivationsCacheTest, AnOlderAnswerOfTheSameRegistryServerDoesNotReplaceTheEntry) {
  struct Case {
    const char* name;
    int64_t stamp;
    std::string server_id;
    std::string want;
    bool warned;
  };
  // Each case meets an entry stored with stamp 5 from "r1"; stamp and server_id describe the
  // second answer.
  const Case cases[] = {
      {"same server, lower stamp", 3, "r1", "old:1", true},
      {"same server, same stamp", 5, "r1", "new:1", false},
      {"other server, lower stamp", 3, "r2", "new:1", false},
  };
  for (const Case& c : cases) {
    // A new registry and log for each case keep call counts and warnings from carrying over; the
    // clock is shared and simply runs on.
    registry_ = std::make_shared<FakeRegistry>();
    lines_ = std::make_shared<Lines>();
    auto cache = Make();
    registry_->Answer({"old:1"}, 5, "r1");
    ASSERT_EQ(Addresses(Ensure(cache)), (std::vector<std::string>{"old:1"}));
    registry_->Answer({"new:1"}, c.stamp, c.server_id);
    // Makes the entry stale, so the next question starts the refresh that brings the second
    // answer.
    clock_.Advance(seconds(6));
    (void)Ensure(cache);
    ASSERT_TRUE(registry_->WaitCalls(2));
    // Past its background refresh the entry is fresh again: the answer shows what was kept.
    std::vector<std::string> got;
    for (int i = 0; i < 10000; i++) {
      got = Addresses(Ensure(cache));
      if (got[0] == c.want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(got, (std::vector<std::string>{c.want})) << c.name;
    // "old:1" is also what the stale entry answers, so the loop above can end before the refresh
    // has. The warning shows that the second answer was really compared.
    if (c.warned) {
      for (int i = 0; i < 10000 && lines_->Find("skipping activation cache").empty(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::string warning = lines_->Find(
        "skipping activation cache update due to new entry being more stale than existing");
    // In the cases without a warning, seeing "new:1" already proves that the refresh stored its
    // answer.
    EXPECT_EQ(!warning.empty(), c.warned) << c.name;
    if (c.warned) {
      // The capital S matches the key as the cache logs it; the new stamp's key has a small one.
      EXPECT_NE(warning.find("\"existing_registry_version_Stamp\":5"), std::string::npos);
      EXPECT_NE(warning.find("\"new_registry_version_stamp\":3"), std::string::npos);
    }
  }
}

TEST_F(ActivationsCacheTest, ConcurrentMissesShareOneRegistryCall) {
  auto c = Make();
  registry_->Answer({"h1:1"});
  // Set before the first question, so that its registry call stays open while the second one
  // arrives.
  registry_->Hold(true);
  auto first = std::async(std::launch::async, [&] { return Ensure(c); });
  // Makes sure the first question leads the flight before the second starts.
  ASSERT_TRUE(registry_->WaitCalls(1));
  auto second = std::async(std::launch::async, [&] { return Ensure(c); });
  // The second waits on the first's call; nothing else reaches the registry meanwhile.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  registry_->Hold(false);
  EXPECT_EQ(Addresses(first.get()), (std::vector<std::string>{"h1:1"}));
  EXPECT_EQ(Addresses(second.get()), (std::vector<std::string>{"h1:1"}));
  EXPECT_EQ(registry_->calls(), 1);
}

TEST_F(ActivationsCacheTest, ActorsWhosePartsSplitDifferentlyDoNotShareAnEntry) {
  auto c = Make();
  registry_->Answer({"h1:1"});
  ASSERT_EQ(Addresses(core::RunSync(
                c->ensureActivation(core::Context::Background(), "ab", "c", "x", 0), executor_)),
            (std::vector<std::string>{"h1:1"}));
  // The clock has not moved, so an entry shared by both actors would still be fresh and answer
  // "h1:1". Joined without separators, both keys would read "abcx".
  registry_->Answer({"h2:1"});
  EXPECT_EQ(Addresses(core::RunSync(
                c->ensureActivation(core::Context::Background(), "a", "bc", "x", 0), executor_)),
            (std::vector<std::string>{"h2:1"}));
  EXPECT_EQ(registry_->calls(), 2);
}

TEST_F(ActivationsCacheTest, DisabledAsksTheRegistryEveryTime) {
  auto c = Make(true);
  registry_->Answer({"h1:1", "h2:1"});
  // The whole list comes back both times, although no extra replicas were asked for: the cut to
  // extra_replicas + 1 applies only to cached entries.
  EXPECT_EQ(Addresses(Ensure(c)), (std::vector<std::string>{"h1:1", "h2:1"}));
  EXPECT_EQ(Addresses(Ensure(c)), (std::vector<std::string>{"h1:1", "h2:1"}));
  EXPECT_EQ(registry_->calls(), 2);
  registry_->Fail();
  // Only the registry step's prefix appears, since the wording about an empty cache belongs to the
  // path that has one.
  EXPECT_EQ(
      Addresses(Ensure(c)),
      (std::vector<std::string>{"error: error ensuring activation of actor: a in registry: boom"}));
}

}  // namespace
}  // namespace vt::ivro::virtual_
