#include "pkg/pipelines/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <tuple>

#include "pkg/core/test_temp_dir.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/instrumentation/test_util.h"
#include "pkg/pipelines/test_env.h"
#include "tests/e2e/process.h"

namespace vt::pipelines {
namespace {

using Report = ManagedMorvaPipelinesOptions::PollReport;

TEST(InstancesOnThisAgent, Table) {
  struct Case {
    int64_t agent, cluster, agents, want;
  };
  const Case cases[] = {
      {0, 0, 7, 1},   {3, 0, 5, 3}, {3, 0, 0, 3},   {0, 10, 4, 3}, {0, 10, 20, 1}, {0, 10, 0, 10},
      {0, 10, 10, 1}, {0, 3, 2, 2}, {-2, 0, 3, -2}, {0, -3, 2, 1}, {0, -3, 0, -3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InstancesOnThisAgent(c.agent, c.cluster, c.agents), c.want)
        << c.agent << "/" << c.cluster << "/" << c.agents;
  }
}

TEST(ManagedMorvaPipelines, OptionsAreValidated) {
  instrumentation::Scope scope(logging::Logger(), std::make_shared<instrumentation::NoopMetrics>(),
                               nullptr);
  ManagedMorvaPipelinesOptions o;
  o.PollInterval = std::chrono::nanoseconds(-1);
  auto r = ManagedMorvaPipelines::New(scope, nullptr, nullptr, nullptr, nullptr, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "error validating ManagedMorvaPipelinesOptions: PollInterval must be > 0, but was: -1");
  o.PollInterval = {};
  o.ShutdownTimeout = std::chrono::seconds(-1);
  r = ManagedMorvaPipelines::New(scope, nullptr, nullptr, nullptr, nullptr, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "error validating ManagedMorvaPipelinesOptions: ShutdownTimeout must be > 0, but was: "
            "-1000000000");
}

// What the control plane answers, changed by the test between polls.
struct ControlPlane : DiscoveryStateFetcher {
  std::mutex mu;
  std::optional<State> state;
  int agents = 1;
  bool acls = false;

  core::Task<core::Result<FetchedState>> GetState() {
    std::lock_guard lock(mu);
    FetchedState out;
    if (state) {
      out.state = state->Clone();
      out.found = true;
    }
    co_return out;
  }
  core::Task<core::Result<servicediscoverypb::DiscoverResponse>> Discover(
      core::Context, const servicediscoverypb::DiscoverRequest& req) override {
    EXPECT_EQ(req.tags().tag_size(), 1);
    std::lock_guard lock(mu);
    servicediscoverypb::DiscoverResponse r;
    for (int i = 0; i < agents; ++i) r.add_heartbeats();
    co_return r;
  }
};

struct ClusterConfigOf final : ClusterConfigFetcher {
  explicit ClusterConfigOf(std::shared_ptr<ControlPlane> cp) : cp(std::move(cp)) {}
  core::Task<core::Result<FetchedClusterConfig>> Get(core::Context) override {
    std::lock_guard lock(cp->mu);
    FetchedClusterConfig out;
    out.found = true;
    streampb::ConfigurationValue v;
    v.set_value_type(streampb::ConfigurationValue::BOOL);
    v.set_bool_value(cp->acls);
    (*out.config.mutable_configuration()->mutable_configuration())[3] = v;
    co_return out;
  }
  std::shared_ptr<ControlPlane> cp;
};
struct StateOf final : PipelinesStateFetcher {
  explicit StateOf(std::shared_ptr<ControlPlane> cp) : cp(std::move(cp)) {}
  core::Task<core::Result<FetchedState>> Get(core::Context) override {
    co_return co_await cp->GetState();
  }
  std::shared_ptr<ControlPlane> cp;
};

class RunnerTest : public ::testing::Test {
 protected:
  static constexpr core::Duration kInterval = std::chrono::seconds(10);

  void Start() {
    ManagedMorvaPipelinesOptions o;
    o.Clock = &clock_;
    o.Restrictions = restrictions_;
    o.AfterPoll = [this](const Report& r) {
      std::lock_guard lock(mu_);
      reports_.push_back(r);
      cv_.notify_all();
    };
    instrumentation::Scope scope(logging::Logger(instrumentation::testing::CaptureLogger(logs_)),
                                 std::make_shared<instrumentation::NoopMetrics>(), nullptr);
    AZLoader az = [](core::Context,
                     logging::Logger) -> core::Task<std::pair<std::string, core::Error>> {
      co_return std::make_pair(std::string("zone-a"), core::Error());
    };
    auto r = ManagedMorvaPipelines::New(scope, std::make_shared<StateOf>(cp_), cp_,
                                        std::make_shared<ClusterConfigOf>(cp_), az, o);
    ASSERT_TRUE(r.ok()) << r.error().message();
    runner_ = *r;
    auto c = core::WithCancel(core::Context::Background());
    ctx_ = c.first;
    cancel_ = c.second;
    start_ = clock_.Now();
    runner_->Run(ctx_);
    // The loop has armed its first wait.
    vt::e2e::WaitUntil([&] { return clock_.NextDue() == start_ + kInterval; },
                       std::chrono::seconds(10));
    ASSERT_EQ(clock_.NextDue(), start_ + kInterval);
  }
  void TearDown() override {
    if (!cancel_) return;
    cancel_();
    // The loop reads the clock until it ends.
    EXPECT_TRUE(logs_->WaitFor("shutting down managed Morva pipeline"));
  }

  // Steps to the next poll, once the loop waits for it, and waits for the poll.
  Report Tick() {
    const core::TimePoint due = start_ + kInterval * static_cast<int>(polls_seen_ + 1);
    vt::e2e::WaitUntil([&] { return clock_.NextDue() == due; }, std::chrono::seconds(10));
    EXPECT_EQ(clock_.NextDue(), due);
    clock_.Advance(due - clock_.Now());
    return WaitPoll();
  }
  Report WaitPoll() {
    std::unique_lock lock(mu_);
    const size_t n = ++polls_seen_;
    bool got = cv_.wait_for(lock, std::chrono::seconds(60), [&] { return reports_.size() >= n; });
    EXPECT_TRUE(got) << "no poll " << n;
    return got ? reports_[n - 1] : Report{};
  }
  size_t Polls() {
    std::lock_guard lock(mu_);
    return reports_.size();
  }

  // A running pipeline whose instances run until they are stopped.
  static State StateWith(const std::string& vellumtide, const std::string& output = "drop: {}") {
    State s;
    auto id = s.CreatePipeline("p", Pipeline::MORVA);
    EXPECT_TRUE(id.ok());
    std::string cfg =
        "input:\n  generate:\n    interval: 1s\n    mapping: root = 1\noutput:\n  " + output + "\n";
    if (!vellumtide.empty()) cfg += "vellumtide:\n  " + vellumtide + "\n";
    EXPECT_TRUE(s.AddConfig(*id, cfg, nullptr).ok());
    EXPECT_FALSE(s.SetDesiredState(*id, Pipeline::RUNNING));
    return s;
  }
  void Set(std::function<void(ControlPlane&)> fn) {
    std::lock_guard lock(cp_->mu);
    fn(*cp_);
  }

  core::FakeClock clock_;
  ManagedRestrictions restrictions_;
  std::shared_ptr<ControlPlane> cp_ = std::make_shared<ControlPlane>();
  std::shared_ptr<instrumentation::testing::CaptureWriter> logs_ =
      std::make_shared<instrumentation::testing::CaptureWriter>();
  std::shared_ptr<ManagedMorvaPipelines> runner_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  core::TimePoint start_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
  size_t polls_seen_ = 0;
};

TEST_F(RunnerTest, AppliesOnChangesOnly) {
  Set([](ControlPlane& cp) {
    cp.state = StateWith("cluster_concurrency_target: 10");
    cp.agents = 4;
  });
  Start();
  // Nothing before one whole interval.
  clock_.Advance(kInterval - std::chrono::nanoseconds(1));
  EXPECT_EQ(Polls(), 0u);
  clock_.Advance(std::chrono::nanoseconds(1));
  Report r = WaitPoll();
  EXPECT_EQ(r.instances, 3u);
  EXPECT_EQ(r.applications, 1u);
  EXPECT_TRUE(logs_->WaitFor("loaded intial Morva pipeline state"));

  Set([](ControlPlane& cp) { cp.agents = 20; });
  r = Tick();
  EXPECT_EQ(r.instances, 1u);
  EXPECT_EQ(r.applications, 2u);
  Set([](ControlPlane& cp) { cp.agents = 0; });
  r = Tick();
  EXPECT_EQ(r.instances, 10u);

  // Unchanged version, agents and SASL: nothing applied, even with other content.
  Set([](ControlPlane& cp) {
    pipelinespb::ProcessersState changed = cp.state->proto();
    changed.mutable_pipelines(0)->set_desired_state(Pipeline::PAUSED);
    cp.state = State(changed);
  });
  r = Tick();
  EXPECT_EQ(r.applications, 3u);
  EXPECT_EQ(r.instances, 10u);

  // No stored state: everything stops; the same state coming back is not applied again.
  std::optional<State> kept;
  Set([&](ControlPlane& cp) {
    kept = cp.state->Clone();
    cp.state.reset();
  });
  r = Tick();
  EXPECT_EQ(r.instances, 0u);
  Set([&](ControlPlane& cp) { cp.state = kept->Clone(); });
  r = Tick();
  EXPECT_EQ(r.instances, 0u);
  EXPECT_EQ(r.applications, 3u);

  // The SASL requirement alone.
  Set([](ControlPlane& cp) { cp.acls = true; });
  r = Tick();
  EXPECT_EQ(r.applications, 4u);
  EXPECT_TRUE(logs_->WaitFor("sasl requirement changed"));
  // A new version, paused: nothing runs.
  Set([](ControlPlane& cp) {
    pipelinespb::ProcessersState next = cp.state->proto();
    next.set_version(next.version() + 1);
    cp.state = State(next);
  });
  r = Tick();
  EXPECT_EQ(r.applications, 5u);
  EXPECT_EQ(r.instances, 0u);
}

TEST_F(RunnerTest, AgentTargetAndBothChangedLogsTheAgentCount) {
  Set([](ControlPlane& cp) {
    cp.state = StateWith("agent_concurrency_target: 3");
    cp.agents = 2;
  });
  Start();
  EXPECT_EQ(Tick().instances, 3u);
  Set([](ControlPlane& cp) {
    cp.agents = 5;
    cp.acls = true;
  });
  EXPECT_EQ(Tick().applications, 2u);
  EXPECT_TRUE(logs_->WaitFor("number of pipelines agents changed"));
  EXPECT_TRUE(logs_->Matching("sasl requirement changed").empty());
}

// Without the agent's permission, a pipeline that reaches the host does not run, and the log
// names its configuration by ID, never its text.
TEST_F(RunnerTest, LocalComponentsAreRefused) {
  Set([](ControlPlane& cp) { cp.state = StateWith("", "file:\n    path: /tmp/never-written"); });
  Start();
  Report r = Tick();
  EXPECT_EQ(r.instances, 0u);
  ASSERT_TRUE(logs_->WaitFor("error building Morva pipeline"));
  const std::string line = logs_->First("error building Morva pipeline");
  EXPECT_NE(line.find("managed pipelines cannot use the file component"), std::string::npos)
      << line;
  const std::string cfg_id = cp_->state->Pipelines()[0].deployed_configuration_id();
  EXPECT_NE(line.find(cfg_id), std::string::npos) << line;
  EXPECT_EQ(line.find("never-written"), std::string::npos) << line;
  // A build that failed is tried again at the next poll, as a failed run is: the cause may have
  // passed (here it cannot, so it fails again).
  r = Tick();
  EXPECT_EQ(r.applications, 1u);
  EXPECT_EQ(r.instances, 0u);
  EXPECT_TRUE(logs_->WaitFor("restarting failed Morva pipeline instance"));
  EXPECT_TRUE(logs_->WaitFor("error building Morva pipeline", 2));
}

// An instance whose run fails is built again at the next poll, without any change to the state.
TEST_F(RunnerTest, AFailedInstanceIsRebuiltAtTheNextPoll) {
  Set([](ControlPlane& cp) {
    State s;
    auto id = s.CreatePipeline("failing", Pipeline::MORVA);
    ASSERT_TRUE(id.ok());
    // The interval is read when the stream starts: the run fails then.
    ASSERT_TRUE(s.AddConfig(*id,
                            "input:\n  generate:\n    interval: sometimes\n    mapping: root = 1\n"
                            "output:\n  drop: {}\n",
                            nullptr)
                    .ok());
    ASSERT_FALSE(s.SetDesiredState(*id, Pipeline::RUNNING));
    cp.state = std::move(s);
  });
  Start();
  Report r = Tick();
  EXPECT_EQ(r.instances, 1u);
  ASSERT_TRUE(logs_->WaitFor("error running Morva pipeline"));
  r = Tick();
  EXPECT_EQ(r.applications, 1u);
  EXPECT_TRUE(logs_->WaitFor("restarting failed Morva pipeline instance"));
  EXPECT_TRUE(logs_->WaitFor("error running Morva pipeline", 2));
  EXPECT_EQ(r.instances, 1u);
}

// 1, 2, … n: every message of one run, in order, none lost or written twice.
void ExpectCountsUp(const std::vector<std::string>& lines, const std::string& what) {
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i], std::to_string(i + 1)) << what << " line " << i;
  }
}

// What the runner starts really processes messages, a replaced configuration's stream really
// stops (the new one writes elsewhere while the old file stays as it was), and so does a removed
// pipeline's, while the others run on. Each check of a stopped stream waits for a running one to
// write a number of messages first, so a stream that still ran would have written too.
TEST_F(RunnerTest, StreamsReallyRunAndReallyStop) {
  restrictions_.AllowLocalComponents = true;
  const core::testing::TempDir dir("runner_streams");
  const std::string a = dir.File("a.txt"), b = dir.File("b.txt"), c = dir.File("c.txt");
  auto cfg = [](const std::string& out) {
    return "input:\n  generate:\n    interval: 2ms\n    mapping: root = counter()\n"
           "output:\n  file:\n    codec: lines\n    path: " +
           out + "\n";
  };
  std::string p_id, q_id;
  Set([&](ControlPlane& cp) {
    State s;
    for (auto [name, out, id] : {std::tuple{"p", a, &p_id}, std::tuple{"q", c, &q_id}}) {
      auto made = s.CreatePipeline(name, Pipeline::MORVA);
      ASSERT_TRUE(made.ok());
      *id = *made;
      ASSERT_TRUE(s.AddConfig(*id, cfg(out), nullptr).ok());
      ASSERT_FALSE(s.SetDesiredState(*id, Pipeline::RUNNING));
    }
    cp.state = std::move(s);
  });
  Start();
  EXPECT_EQ(Tick().instances, 2u);
  auto grows_to = [](const std::string& path, size_t n) {
    return vt::e2e::WaitUntil([&] { return LinesOf(path).size() >= n; }, std::chrono::seconds(30));
  };
  ASSERT_TRUE(grows_to(a, 20)) << LinesOf(a).size();
  ASSERT_TRUE(grows_to(c, 20)) << LinesOf(c).size();

  // A new configuration of p, deployed: the poll ends once the old instances stopped.
  Set([&](ControlPlane& cp) {
    auto next = cp.state->AddConfig(p_id, cfg(b), nullptr);
    ASSERT_TRUE(next.ok());
    ASSERT_FALSE(cp.state->Deploy(p_id, *next));
  });
  EXPECT_EQ(Tick().applications, 2u);
  const std::vector<std::string> old_a = LinesOf(a);
  const size_t c_before = LinesOf(c).size();
  ASSERT_TRUE(grows_to(b, 20)) << LinesOf(b).size();
  ASSERT_TRUE(grows_to(c, c_before + 20));
  EXPECT_EQ(LinesOf(a), old_a) << "the replaced stream still runs";
  ExpectCountsUp(old_a, "the replaced stream");

  // p removed: its stream stops, q's runs on.
  Set([&](ControlPlane& cp) { cp.state->DeletePipeline(p_id); });
  EXPECT_EQ(Tick().instances, 1u);
  const std::vector<std::string> old_b = LinesOf(b);
  const size_t c_after = LinesOf(c).size();
  ASSERT_TRUE(grows_to(c, c_after + 20));
  EXPECT_EQ(LinesOf(b), old_b) << "the removed pipeline's stream still runs";
  ExpectCountsUp(old_b, "the removed stream");

  // No state at all: q stops too, and starts again when the state comes back. Its file then
  // holds its second run after its first.
  std::optional<State> kept;
  Set([&](ControlPlane& cp) {
    kept = cp.state->Clone();
    cp.state.reset();
  });
  EXPECT_EQ(Tick().instances, 0u);
  const std::vector<std::string> old_c = LinesOf(c);
  Set([&](ControlPlane& cp) {
    pipelinespb::ProcessersState next = kept->proto();
    next.set_version(next.version() + 1);
    cp.state = State(next);
  });
  EXPECT_EQ(Tick().instances, 1u);
  ASSERT_TRUE(grows_to(c, old_c.size() + 20));
  const std::vector<std::string> now_c = LinesOf(c);
  EXPECT_TRUE(std::equal(old_c.begin(), old_c.end(), now_c.begin()))
      << "the stopped stream wrote on after its stop";
  ExpectCountsUp(std::vector<std::string>(now_c.begin() + old_c.size(), now_c.end()),
                 "q's stream after the state came back");

  // Nothing of this test runs on past it.
  Set([](ControlPlane& cp) { cp.state.reset(); });
  EXPECT_EQ(Tick().instances, 0u);
}

}  // namespace
}  // namespace vt::pipelines
