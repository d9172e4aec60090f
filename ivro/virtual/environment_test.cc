/*
 * Tests the environment against an in-memory registry and peer network, on a clock that moves when
 * a test advances it. A call gets its placement from the addresses set in ListRegistry, and
 * FakePeers passes a remote call to the environment stored under the chosen address or reports
 * that peer as down. EchoModule puts its peer's name in the answer, which tells who served it;
 * HeldModule keeps an answer or a startup open until a test sets an event. Tests touch the fakes'
 * shared lists under their mutexes, and calls that must wait for a gate or the clock run through
 * std::async.
 */
#include "ivro/virtual/environment.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ivro/virtual/test_lines.h"

namespace vt::ivro::virtual_ {
namespace {

using std::chrono::seconds;

// Places every actor on the given addresses, in order; server IDs are "id-<address>".
class ListRegistry final : public registry::Registry {
 public:
  core::Task<core::Error> Close(core::Context) override { co_return core::Error(); }
  // Ignores the number of replicas asked for and returns one reference per configured address, in
  // list order. With addresses {"peer:2", "peer:9"} the result holds two references whose server
  // IDs are "peer:2" and "peer:9". Tests choose the list order on purpose, because the "sorted"
  // strategy depends on it.
  core::Result<registry::EnsureActivationResult> EnsureActivation(
      const core::Context&, const registry::EnsureActivationRequest& req) override {
    calls++;
    registry::EnsureActivationResult out;
    std::lock_guard lock(mu);
    for (const auto& a : addresses) {
      out.References.push_back(*types::NewActorReference("DNS_SERVER_ID", -1, req.Namespace,
                                                         req.ModuleID, req.ActorID, 1, a));
      out.References.back().Physical.ServerID = a;  // told apart by the sorted strategy
    }
    out.VersionStamp = 1;
    out.RegistryServerID = "r";
    return out;
  }
  // The stamp stays at 1, the same as in EnsureActivation and Heartbeat, so a placement from this
  // registry does not look newer than the server's last heartbeat.
  core::Result<int64_t> GetVersionStamp(const core::Context&) override { return int64_t{1}; }
  core::Result<registry::HeartbeatResult> Heartbeat(const core::Context&, const std::string&,
                                                    const registry::HeartbeatState&) override {
    heartbeats++;
    // These values come back in the refusals that InvalidInvocationsDoNotReachTheRegistry expects:
    // heartbeat stamp 1, TTL 1 and server version -1. Changing one here changes those messages,
    // and the version must go on matching the -1 that FakePeers sends.
    return registry::HeartbeatResult{1, 1, -1};
  }
  core::Error UnsafeWipeAll() override { return {}; }

  std::mutex mu;
  std::vector<std::string> addresses;
  std::atomic<int> calls{0};
  std::atomic<int> heartbeats{0};
};

// A peer network in memory: each address is an environment, or fails.
class FakePeers final : public RemoteClient {
 public:
  // Notes the address before looking it up, so peers that are down appear in the tried list too.
  // The environment is copied out as a shared_ptr inside the block and the mutex is released
  // before the co_await: a std::mutex held across a suspension could be unlocked on another
  // thread, and would block other calls meanwhile.
  core::Task<core::Result<std::shared_ptr<ReadCloser>>> InvokeActorRemote(
      core::Context ctx, int64_t stamp, types::ActorReference ref, std::string op,
      std::string payload, types::CreateIfNotExist create) override {
    std::shared_ptr<Environment> env;
    {
      std::lock_guard lock(mu);
      tried.push_back(ref.Physical.State.Address);
      auto it = envs.find(ref.Physical.State.Address);
      if (it != envs.end()) env = it->second;
    }
    // The addresses already start with "peer:", so the message for "peer:9" reads "peer peer:9 is
    // down", the text the retry and broadcast tests expect.
    if (!env) co_return core::Error("peer " + ref.Physical.State.Address + " is down");
    // Peers accept the registry's server ID; a direct call names it.
    co_return co_await env->invokeActorDirectStream(ctx, stamp, "DNS_SERVER_ID", -1, ref.Virtual,
                                                    op, payload, create);
  }
  std::vector<std::string> Tried() {
    std::lock_guard lock(mu);
    return tried;
  }
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Environment>> envs;
  std::vector<std::string> tried;
};

// Answers "echo" with its payload, "empty" with nothing, "broken" with a stream that fails at
// once.
class EchoActor final : public ActorStream {
 public:
  explicit EchoActor(core::Executor* ex, std::string name) : ex_(ex), name_(std::move(name)) {}
  // Returns success for each operation and reports the outcome through the pipe alone. For
  // "broken" the failure therefore shows up when the stream is first read, not as the result of
  // the call, which is the case the first-byte retry test needs.
  core::Task<core::Error> InvokeStream(core::Context, std::string op, std::string payload,
                                       std::shared_ptr<PipeWriter> w) override {
    if (op != "echo") {
      if (op == "broken") {
        w->CloseWithError(core::Error("disk gone on " + name_));
      } else {
        w->Close();
      }
      co_return core::Error();
    }
    // The lambda captures nothing and takes its text and writer as parameters, which are copied
    // into the coroutine frame. Captures would live in the temporary lambda object, which can be
    // gone by the time the task resumes.
    ex_->Spawn([](std::string text, std::shared_ptr<PipeWriter> w) -> core::Task<void> {
      (void)co_await w->Write(core::Context::Background(), text);
      w->Close();
    }(name_ + ":" + payload, w));
    co_return core::Error();
  }
  core::Task<core::Error> Close(core::Context) override { co_return core::Error(); }
  int64_t MemoryUsageBytes() override { return 0; }

 private:
  core::Executor* ex_;
  std::string name_;
};

// Hands out actors that carry this module's name, so a module named "p2" answers the payload "hi"
// with "p2:hi".
class EchoModule final : public Module {
 public:
  EchoModule(core::Executor* ex, std::string name) : ex_(ex), name_(std::move(name)) {}
  core::Task<core::Error> Close(core::Context) override { co_return core::Error(); }
  core::Task<core::Result<std::shared_ptr<Actor>>> Instantiate(core::Context,
                                                               types::ActorReferenceVirtual,
                                                               std::string) override {
    co_return std::shared_ptr<Actor>(std::make_shared<EchoActor>(ex_, name_));
  }

 private:
  core::Executor* ex_;
  std::string name_;
};

// A region-like actor holding 100 bytes: "read" answers "x" from a task of its own once `gate`
// is set, as an actor streaming what it fetched does; its "STARTUP" ends once `startup_gate` is
// set.
class HeldModule final : public Module {
 public:
  // Keeps a bare pointer to its module, so the module must outlive its actors. The tests hold the
  // module in a local shared_ptr until after ForceClose has returned.
  class HeldActor final : public ActorStream {
   public:
    explicit HeldActor(HeldModule* m) : m_(m) {}
    core::Task<core::Error> InvokeStream(core::Context, std::string op, std::string,
                                         std::shared_ptr<PipeWriter> w) override {
      if (op == kOperationStartup) {
        // The task works on its own copies of the event and the writer and does not touch the
        // actor, which may be closed while the startup is still waiting. Setting the module's
        // event releases the waiting copy, but assigning a new event to the field would not reach
        // a task already started.
        m_->ex_->Spawn([](core::Event gate, std::shared_ptr<PipeWriter> w) -> core::Task<void> {
          co_await core::WaitEvent(gate);
          w->Close();
        }(m_->startup_gate, w));
        m_->startup_asked.Set();
        co_return core::Error();
      }
      // Operations other than "STARTUP" and "read" get an empty answer at once, so they do not
      // depend on either gate.
      if (op != "read") {
        w->Close();
        co_return core::Error();
      }
      m_->ex_->Spawn([](core::Event gate, std::shared_ptr<PipeWriter> w) -> core::Task<void> {
        co_await core::WaitEvent(gate);
        (void)co_await w->Write(core::Context::Background(), "x");
        w->Close();
      }(m_->gate, w));
      // Set once the answering task has been spawned. A test that has seen this event knows that
      // the call reached the actor and that its answer is held back by `gate` alone.
      m_->asked.Set();
      co_return core::Error();
    }
    core::Task<core::Error> Close(core::Context) override {
      // Lets a test wait for the moment the actor is collected, even while a startup or an answer
      // is still pending.
      m_->closed.Set();
      co_return core::Error();
    }
    int64_t MemoryUsageBytes() override { return 100; }

   private:
    HeldModule* m_;
  };

  explicit HeldModule(core::Executor* ex) : ex_(ex) {}
  core::Task<core::Error> Close(core::Context) override { co_return core::Error(); }
  core::Task<core::Result<std::shared_ptr<Actor>>> Instantiate(core::Context,
                                                               types::ActorReferenceVirtual,
                                                               std::string) override {
    instantiated++;
    co_return std::shared_ptr<Actor>(std::make_shared<HeldActor>(this));
  }

  core::Event gate;
  core::Event asked;
  // Starts out set, so a startup passes at once unless a test puts in a fresh event. That swap has
  // to come before the actor is activated, as the startup task copies the event when it is
  // spawned.
  core::Event startup_gate = [] {
    core::Event e;
    e.Set();
    return e;
  }();
  core::Event startup_asked;
  core::Event closed;
  // Counts activations: a second one for the same actor ID shows that the first was dropped and
  // made afresh.
  std::atomic<int> instantiated{0};

 private:
  core::Executor* ex_;
};

class EnvironmentTest : public ::testing::Test {
 protected:
  EnvironmentTest() : ex_(4, 1) {}
  // The order matters: closing the environments runs tasks on ex_, so the executor is shut down
  // last. Clearing the peer map in between breaks the ownership cycle that would otherwise keep
  // the environments alive. Close errors are ignored here; tests that care about them empty envs_
  // and close the environment themselves.
  ~EnvironmentTest() override {
    for (auto& e : envs_) (void)core::RunSync(e->ForceClose(core::Context::Background()), ex_);
    {
      // The peers hold the environments, which hold the peers.
      std::lock_guard lock(peers_->mu);
      peers_->envs.clear();
    }
    ex_.Shutdown();
  }

  // Host "peer" and the port form the advertised address, for example "peer:2" for port 2, the
  // same form the tests give to the registry. The cache TTL and the idle period stay 0, which
  // leaves the defaults of 5 s and 60 s in force; the closing and collection tests rely on both.
  EnvironmentOptions Options(int port) {
    EnvironmentOptions opts;
    opts.Discovery.DiscoveryType = kDiscoveryTypeConstant;
    opts.Discovery.Hostname = "peer";
    opts.Discovery.Port = port;
    opts.ForceRemoteProcedureCalls = true;
    opts.Logger = logging::Logger(std::make_shared<logging::StructuredLogger>(
        logging::NewJSONHandler(lines_, {logging::LevelDebug}), &clock_));
    opts.Clock = &clock_;
    opts.Executor = &ex_;
    return opts;
  }

  // An environment serving the echo module at "peer:<port>".
  std::shared_ptr<Environment> Peer(int port) {
    auto env =
        core::RunSync(Environment::New(core::Context::Background(), "agent-" + std::to_string(port),
                                       registry_, peers_, Options(port)),
                      ex_);
    EXPECT_TRUE(env.ok()) << env.error().message();
    EXPECT_TRUE((*env)
                    ->RegisterModule({"ns", "echo"},
                                     std::make_shared<EchoModule>(&ex_, "p" + std::to_string(port)))
                    .ok());
    std::lock_guard lock(peers_->mu);
    // Entered last, so a remote call finds this environment only after its module has been
    // registered. Before that the address counts as down.
    peers_->envs[(*env)->address()] = *env;
    envs_.push_back(*env);
    return *env;
  }

  // Folds success and failure into one string so that a table can hold either. The actor ID
  // matters when the registry's addresses change between calls: a caller may still have the old
  // placement of the same actor in its activation cache.
  std::string Invoke(const std::shared_ptr<Environment>& env, types::CreateIfNotExist create,
                     std::string op = "echo", std::string actor = "a") {
    auto r = core::RunSync(
        env->InvokeActor(core::Context::Background(), "ns", actor, "echo", op, "hi", create), ex_);
    return r.ok() ? *r : "error: " + r.error().message();
  }

  // The environments hold bare pointers to the clock and the executor. Members are destroyed in
  // reverse order, so these two are declared first to outlive everything that uses them.
  core::FakeClock clock_;
  core::Executor ex_;
  std::shared_ptr<TestLines> lines_ = std::make_shared<TestLines>();
  std::shared_ptr<ListRegistry> registry_ = std::make_shared<ListRegistry>();
  std::shared_ptr<FakePeers> peers_ = std::make_shared<FakePeers>();
  std::vector<std::shared_ptr<Environment>> envs_;
};

TEST(EnvironmentOptions, Validate) {
  struct Case {
    std::string type;
    int port;
    std::string host;
    core::Duration gc;
    std::string want;
  };
  const std::string kPrefix = "error validating discovery options: ";
  // The rows also fix which check speaks first. "constant" with port 0 and no host complains about
  // the port, so the port comes before the host. The negative idle period is reported without the
  // discovery prefix, as it is not a discovery option.
  const Case cases[] = {
      {"localhost", 0, "", core::Duration(0), ""},
      {"remote", 0, "", core::Duration(0), kPrefix + "port cannot be zero"},
      {"constant", 0, "", core::Duration(0), kPrefix + "port cannot be zero"},
      {"constant", 1, "", core::Duration(0),
       kPrefix + "hostname cannot be empty when discovery type is constant"},
      {"remote", 1, "h", core::Duration(0),
       kPrefix + "hostname should be empty when discovery type is not constant, but was: h"},
      {"dns", 1, "", core::Duration(0), kPrefix + "unknown discovery type: dns"},
      {"localhost", 0, "", -seconds(1), "GCActorsAfterDurationWithNoInvocations must be >= 0"},
  };
  for (const Case& c : cases) {
    EnvironmentOptions opts;
    opts.Discovery.DiscoveryType = c.type;
    opts.Discovery.Port = c.port;
    opts.Discovery.Hostname = c.host;
    opts.GCActorsAfterDurationWithNoInvocations = c.gc;
    EXPECT_EQ(opts.Validate().message(), c.want) << c.type << " " << c.port;
  }
}

TEST(EnvironmentPipeline, AttemptTimeoutsGrowLinearly) {
  struct Case {
    core::Duration per_attempt;
    double multiplier;
    std::vector<core::Duration> want;
  };
  // With 5 s and multiplier 2, attempt 0 gets the plain 5 s, attempt 1 gets 2 x 2 x 5 = 20 s and
  // attempt 2 gets 3 x 2 x 5 = 30 s. Multiplier 0 keeps 5 s throughout, and a base of 0 means no
  // time-out however large the multiplier is.
  const Case cases[] = {
      {seconds(5), 2, {seconds(5), seconds(20), seconds(30)}},
      {seconds(5), 0, {seconds(5), seconds(5), seconds(5)}},
      {core::Duration(0), 2, {core::Duration(0), core::Duration(0), core::Duration(0)}},
  };
  for (const Case& c : cases) {
    types::RetryPolicy p;
    p.PerAttemptTimeout = c.per_attempt;
    p.PerAttemptTimeoutGrowthMultiplier = c.multiplier;
    for (uint64_t k = 0; k < c.want.size(); k++) {
      EXPECT_EQ(Environment::AttemptTimeout(p, k), c.want[k]) << c.multiplier << " " << k;
    }
  }
}

TEST(EnvironmentPipeline, SortedComparesNeighbours) {
  auto refs = [](std::vector<std::string> ids) {
    std::vector<types::ActorReference> out;
    for (auto& id : ids)
      out.push_back(*types::NewActorReference(id, 1, "ns", "m", "a", 1, id + ":1"));
    return out;
  };
  // In {"c", "a", "b"}, "c" is kept first, "a" does not sort after "c", but "b" sorts after its
  // neighbour "a" and wins, although "c" is the greatest ID. Replacing the walk with a plain
  // maximum would break this row.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"b", "c", "a"}, "c"}, {{"c", "a", "b"}, "b"}, {{"x"}, "x"}};
  for (const auto& c : cases) {
    auto list = refs(c.first);
    EXPECT_EQ(Environment::PickSorted(list)->Physical.ServerID, c.second);
  }
}

TEST_F(EnvironmentTest, RetriesOnTheRemainingReplicas) {
  Peer(2);  // "peer:9" is down; "sorted" tries it first, as its server ID sorts last
  auto caller = Peer(3);
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    uint64_t retries;
    std::string want;
    std::vector<std::string> tried;
  };
  // For {"peer:2", "peer:9"} the pick is "peer:9", which is down. Without retries the call ends
  // there; with one retry the failed replica is left out and "peer:2" answers. The last row allows
  // three retries but has a single replica, so it stops after one attempt with a different
  // message.
  const Case cases[] = {
      {"one attempt only",
       {"peer:2", "peer:9"},
       0,
       "error: InvokeActor: error invoking actor: failed invocation after maximum number of "
       "retries, after 1 attempts (last attempt timeout: 0s), and with last error peer peer:9 "
       "is down",
       {"peer:9"}},
      {"a retry on the other", {"peer:2", "peer:9"}, 1, "p2:hi", {"peer:9", "peer:2"}},
      {"no replica left",
       {"peer:9"},
       3,
       "error: InvokeActor: error invoking actor: failed invocation because there are no more "
       "replicas left, after 1 attempts, and with last error peer peer:9 is down",
       {"peer:9"}},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(registry_->mu);
      registry_->addresses = c.addresses;
    }
    {
      std::lock_guard lock(peers_->mu);
      peers_->tried.clear();
    }
    types::CreateIfNotExist create;
    create.Options.ExtraReplicas = 1;
    create.Options.ReplicationStrategy = "sorted";
    create.Options.Retry.MaxNumRetries = c.retries;
    // Each case uses its own actor ID because the caller is shared: a repeated ID could be
    // answered with the placement cached for an earlier row.
    EXPECT_EQ(Invoke(caller, create, "echo", std::string("actor-") + c.name), c.want) << c.name;
    EXPECT_EQ(peers_->Tried(), c.tried) << c.name;
  }
}

TEST_F(EnvironmentTest, FirstByteFailuresAreRetriedAndEmptyAnswersPass) {
  Peer(1);
  Peer(2);
  auto caller = Peer(3);
  {
    std::lock_guard lock(registry_->mu);
    registry_->addresses = {"peer:2", "peer:1"};
  }
  types::CreateIfNotExist create;
  create.Options.ExtraReplicas = 1;
  create.Options.ReplicationStrategy = "sorted";
  create.Options.Retry.MaxNumRetries = 1;
  // Reaching the end of the stream while reading the first byte counts as a valid empty answer, so
  // no retry follows.
  EXPECT_EQ(Invoke(caller, create, "empty"), "");
  // Each replica fails at its first byte: both are tried, each once.
  EXPECT_EQ(Invoke(caller, create, "broken"),
            "error: InvokeActor: error invoking actor: failed invocation after maximum number of "
            "retries, after 2 attempts (last attempt timeout: 0s), and with last error disk gone "
            "on p1");
  // The first "peer:2" belongs to the "empty" call, which ended there. The other two are the
  // attempts of the "broken" call, and the second of them, on "peer:1", supplies the error text
  // above.
  EXPECT_EQ(peers_->Tried(), (std::vector<std::string>{"peer:2", "peer:2", "peer:1"}));
}

TEST_F(EnvironmentTest, BroadcastTakesTheFirstSuccess) {
  Peer(2);
  auto caller = Peer(3);
  types::CreateIfNotExist create;
  create.Options.ExtraReplicas = 1;
  create.Options.ReplicationStrategy = "broadcast";
  create.Options.Retry.PerAttemptTimeout = seconds(5);
  {
    std::lock_guard lock(registry_->mu);
    registry_->addresses = {"peer:1", "peer:2"};
  }
  // No environment was made for "peer:1", so one branch of the broadcast fails. The success of
  // "peer:2" hides that failure.
  EXPECT_EQ(Invoke(caller, create), "p2:hi");
  {
    std::lock_guard lock(registry_->mu);
    registry_->addresses = {"peer:1", "peer:9"};
  }
  // A new actor ID makes the caller ask the registry again instead of using the placement cached
  // for "a". With both replicas down, the errors come back joined by a line break in the order of
  // the references.
  std::string all_failed = Invoke(caller, create, "echo", "other");
  EXPECT_NE(all_failed.find("peer peer:1 is down\npeer peer:9 is down"), std::string::npos)
      << all_failed;
}

TEST_F(EnvironmentTest, InvokesSelfNamesTheServerAnInvocationTriesFirst) {
  struct Case {
    std::string host;                     // this environment's advertised host
    std::vector<std::string> placements;  // the registry's addresses, this server's port is 7
    std::string strategy;
    bool want;
  };
  // The references carry the address as their server ID while the environment is called "agent-7",
  // so a true answer has to come from matching addresses. For {"peer:6", "peer:7"} the sorted pick
  // is "peer:7", this server; for {"peer:7", "peer:8"} it is "peer:8", another one.
  const Case cases[] = {
      {"peer", {"peer:7"}, "sorted", true},
      {"peer", {"peer:6", "peer:7"}, "sorted", true},  // sorted takes the last ascending one
      {"peer", {"peer:7", "peer:8"}, "sorted", false},
      {"peer", {"other:7"}, "sorted", false},
      // A ring that names a lone agent "localhost" where it advertises 127.0.0.1.
      {"127.0.0.1", {"localhost:7"}, "sorted", true},
      {"127.0.0.1", {"localhost:8"}, "sorted", false},
      {"peer", {"localhost:7"}, "sorted", false},
      // Any of the replicas may be picked: only all of them being this server counts.
      {"peer", {"peer:7"}, "random", true},
      {"peer", {"peer:6", "peer:7"}, "random", false},
  };
  for (const Case& c : cases) {
    EnvironmentOptions opts = Options(7);
    opts.Discovery.Hostname = c.host;
    // Built without Peer(), so it has no echo module and no entry in the peer map. InvokesSelf
    // must be able to answer from the placement alone.
    auto env = core::RunSync(
        Environment::New(core::Context::Background(), "agent-7", registry_, peers_, opts), ex_);
    ASSERT_TRUE(env.ok()) << env.error().message();
    envs_.push_back(*env);
    {
      std::lock_guard lock(registry_->mu);
      registry_->addresses = c.placements;
    }
    types::CreateIfNotExist create;
    // The subtraction is unsigned, so each row needs at least one placement.
    create.Options.ExtraReplicas = c.placements.size() - 1;
    create.Options.ReplicationStrategy = c.strategy;
    // A fresh actor per case, so that no placement is answered from the activation cache.
    const std::string actor = c.host + "-" + c.strategy + "-" + std::to_string(&c - cases);
    auto got = core::RunSync(
        (*env)->InvokesSelf(core::Context::Background(), "ns", actor, "echo", create), ex_);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.host << " " << c.placements[0] << " " << c.strategy;
  }
  // Nothing was invoked to find out.
  EXPECT_TRUE(peers_->Tried().empty());
}

TEST_F(EnvironmentTest, InvalidInvocationsDoNotReachTheRegistry) {
  auto env = Peer(1);
  // Read after the environment is built, so that the comparison below covers the rejected call and
  // not the setup.
  int before = registry_->calls;
  auto r = core::RunSync(env->InvokeActor(core::Context::Background(), "ns", "", "echo", "echo", "",
                                          types::CreateIfNotExist()),
                         ex_);
  EXPECT_EQ(r.error().message(),
            "InvokeActor: error invoking actor: InvokeActor: actorID cannot be empty");
  EXPECT_EQ(registry_->calls, before);

  types::ActorReferenceVirtual ref = *types::NewVirtualActorReference("ns", "echo", "a", 1);
  struct Case {
    int64_t stamp;
    std::string server_id;
    int64_t server_version;
    std::string want;
  };
  // Heartbeat stamp 1 plus TTL 1 admits stamps up to 2, so 3 is refused. "agent-9" fails on the
  // server ID, whereas "DNS_SERVER_ID" is accepted in place of the real ID and gets as far as the
  // version check, where 4 differs from -1.
  const Case cases[] = {
      {0, "agent-1", -1, "versionStamp must be > 0, but was: 0"},
      {1, "agent-9", -1,
       "[invariant violated] request for serverID: agent-9 received by server: agent-1, cannot "
       "fulfill"},
      {3, "agent-1", -1, "InvokeLocal: server heartbeat(1) + TTL(1) < versionStamp(3)"},
      {1, "DNS_SERVER_ID", 4,
       "InvokeLocal: server version(-1) != server version from reference(4)"},
      {1, "", -1, "serverID cannot be empty"},
  };
  for (const Case& c : cases) {
    auto got = core::RunSync(
        env->invokeActorDirectStream(core::Context::Background(), c.stamp, c.server_id,
                                     c.server_version, ref, "echo", "", types::CreateIfNotExist()),
        ex_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST_F(EnvironmentTest, HeartbeatsActivateTheHeartbeatActorAndLogThrottled) {
  auto env = Peer(1);
  EXPECT_EQ(env->NumActivatedActors(), 1u);  // the heartbeat actor
  EXPECT_GE(registry_->heartbeats, 1);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success. These
  // heartbeats happen at one instant of the fake clock and must add no line to the one logged at
  // creation.
  for (int i = 0; i < 3; i++) ASSERT_FALSE(core::RunSync(env->Heartbeat(), ex_));
  EXPECT_EQ(lines_->Count("heartbeat state"), 1);
  clock_.Advance(seconds(10));
  // The step may also fire the environment's own heartbeat, which can take the log slot and
  // write its line just after this call returns: heartbeat until the line is there.
  for (int i = 0; i < 10000 && lines_->Count("heartbeat state") < 2; i++) {
    ASSERT_FALSE(core::RunSync(env->Heartbeat(), ex_));
    if (lines_->Count("heartbeat state") < 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One more heartbeat at the same fake time shows that the second line has used up the new
  // interval as well.
  ASSERT_FALSE(core::RunSync(env->Heartbeat(), ex_));
  EXPECT_EQ(lines_->Count("heartbeat state"), 2);
  EXPECT_EQ(lines_->Find("heartbeat state").find("logging_threshold_mib"), std::string::npos);
}

TEST_F(EnvironmentTest, GracefulCloseWaitsItsPeriodOnce) {
  auto env = Peer(1);
  // The test closes this environment itself, so the fixture must not do it again. The local
  // pointer keeps it alive.
  envs_.clear();
  // Runs on its own thread because the close blocks until the fake clock passes the graceful
  // period, and this test is what advances that clock.
  auto first = std::async(std::launch::async, [&] {
    return core::RunSync(env->Close(core::Context::Background()), ex_);
  });
  // A second close whose context ends during the graceful period answers its context's error.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto second = std::async(std::launch::async, [&] { return core::RunSync(env->Close(ctx), ex_); });
  for (int i = 0; i < 10000 && lines_->Count("graceful_shutdown_start") == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(lines_->Count("graceful_shutdown_start"), 1);
  // The wait is 2 x the default cache TTL of 5 s + 10 s = 20 s, logged in nanoseconds. The single
  // line shows that two closes share one period.
  EXPECT_NE(lines_->Find("graceful_shutdown_start").find("\"sleep_time\":20000000000"),
            std::string::npos)
      << lines_->Find("graceful_shutdown_start");
  cancel();
  EXPECT_TRUE(core::Is(second.get(), core::Kind::kCanceled));
  // Cancelling the second close must not cut the period short for the first. The 10 ms are real
  // time, while the fake clock stands still.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout);
  // Still open during the period.
  EXPECT_TRUE(env->RegisterModule({"ns", "more"}, std::make_shared<EchoModule>(&ex_, "x")).ok());
  // The heartbeat actor's idle timer and the graceful period's.
  for (int i = 0; i < 10000 && clock_.PendingTimers() < 2; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  clock_.Advance(seconds(20));
  EXPECT_FALSE(first.get());
  EXPECT_EQ(core::RunSync(env->Close(core::Context::Background()), ex_).message(),
            "environment is closed");
  EXPECT_EQ(env->NumActivatedActors(), 0u);
}

// An answer still streaming when its actor is collected for idleness measures an actor that is
// gone: it must not count in the memory this server reports, nor fail the final close.
TEST_F(EnvironmentTest, AnAnswerEndingAfterItsActorWasCollectedLeavesNoMemoryBehind) {
  auto env = Peer(1);
  {
    std::lock_guard lock(registry_->mu);
    registry_->addresses = {"peer:1"};
  }
  auto module = std::make_shared<HeldModule>(&ex_);
  ASSERT_TRUE(env->RegisterModule({"ns", "held"}, module).ok());
  auto call = std::async(std::launch::async, [&] {
    auto r = core::RunSync(env->InvokeActor(core::Context::Background(), "ns", "region-1", "held",
                                            "read", "", types::CreateIfNotExist{}),
                           ex_);
    return r.ok() ? *r : "error: " + r.error().message();
  });
  // The clock may move only once the actor has received "read"; otherwise the step could come
  // before the activation, and there would be nothing to collect.
  ASSERT_TRUE(module->asked.WaitBlockingFor(std::chrono::seconds(30)));
  clock_.Advance(seconds(60));
  // The collection runs on the executor after the clock step, so the test polls for it in real
  // time, with a bound on the number of tries.
  for (int i = 0; i < 10000 && env->NumActivatedActorsByPrefix("region-") != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(env->NumActivatedActorsByPrefix("region-"), 0u);
  // Released only after the actor is gone, so the answer ends without an activation to charge its
  // memory to. The caller must still receive the full answer "x".
  module->gate.Set();
  EXPECT_EQ(call.get(), "x");
  envs_.clear();
  core::Error closed = core::RunSync(env->ForceClose(core::Context::Background()), ex_);
  EXPECT_FALSE(closed) << closed.message();
}

// An actor whose "STARTUP" outlasts the idle period is collected before the call that activated
// it runs: that call activates the actor afresh instead of failing on the closed one, and the
// closed activation does not stay behind.
TEST_F(EnvironmentTest, AnActorCollectedDuringItsStartupIsActivatedAgainForItsCall) {
  auto env = Peer(1);
  {
    std::lock_guard lock(registry_->mu);
    registry_->addresses = {"peer:1"};
  }
  auto module = std::make_shared<HeldModule>(&ex_);
  ASSERT_TRUE(env->RegisterModule({"ns", "held"}, module).ok());
  // Put in before the first call, so that the startup hangs. The read gate is opened right away,
  // which leaves the startup as the one thing the call waits for.
  module->startup_gate = core::Event();
  module->gate.Set();
  auto call = std::async(std::launch::async, [&] {
    auto r = core::RunSync(env->InvokeActor(core::Context::Background(), "ns", "region-1", "held",
                                            "read", "", types::CreateIfNotExist{}),
                           ex_);
    return r.ok() ? *r : "error: " + r.error().message();
  });
  ASSERT_TRUE(module->startup_asked.WaitBlockingFor(std::chrono::seconds(30)));
  clock_.Advance(seconds(60));
  // The actor must be closed before its startup is released; in the other order the call would
  // simply run on the first activation.
  ASSERT_TRUE(module->closed.WaitBlockingFor(std::chrono::seconds(30)));
  module->startup_gate.Set();
  EXPECT_EQ(call.get(), "x");
  // One activation was collected during its startup and one was made for the call. The second
  // startup passes at once, because it uses the same gate, which is set by now.
  EXPECT_EQ(module->instantiated.load(), 2);
  // Only the new activation is left, and it is collected in its turn.
  EXPECT_EQ(env->NumActivatedActorsByPrefix("region-"), 1u);
  // The new activation has its own idle period, so another 60 s are needed. The prefix count
  // falling to 0 shows that neither activation is left behind.
  clock_.Advance(seconds(60));
  for (int i = 0; i < 10000 && env->NumActivatedActorsByPrefix("region-") != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(env->NumActivatedActorsByPrefix("region-"), 0u);
  envs_.clear();
  core::Error closed = core::RunSync(env->ForceClose(core::Context::Background()), ex_);
  EXPECT_FALSE(closed) << closed.message();
}

}  // namespace
}  // namespace vt::ivro::virtual_
