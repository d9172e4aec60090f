// Two environments that reach each other's actors over HTTP on loopback.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ivro/virtual/agent_pool_environment.h"
#include "ivro/virtual/handler.h"
#include "ivro/virtual/http_client.h"
#include "ivro/virtual/protocol.h"
#include "pkg/xhttp/test_util.h"

namespace vt::ivro::virtual_ {
namespace {

using std::chrono::seconds;

// Places every actor on one address.
class OneAddressRegistry final : public registry::Registry {
 public:
  core::Task<core::Error> Close(core::Context) override { co_return core::Error(); }
  // Whichever agent asks, the answer is one reference to the current value of address, so both
  // agents agree on where an actor lives. Namespace, module and actor ID are passed through from
  // the request.
  core::Result<registry::EnsureActivationResult> EnsureActivation(
      const core::Context&, const registry::EnsureActivationRequest& req) override {
    registry::EnsureActivationResult out;
    out.References.push_back(*types::NewActorReference("DNS_SERVER_ID", -1, req.Namespace,
                                                       req.ModuleID, req.ActorID, 1, address));
    out.VersionStamp = 1;
    return out;
  }
  core::Result<int64_t> GetVersionStamp(const core::Context&) override { return int64_t{1}; }
  core::Result<registry::HeartbeatResult> Heartbeat(const core::Context&, const std::string&,
                                                    const registry::HeartbeatState&) override {
    return registry::HeartbeatResult{1, 1, -1};
  }
  core::Error UnsafeWipeAll() override { return {}; }
  // Empty until the fixture's SetUp fills it in, so no actor can be placed properly before that.
  std::string address;
};

// Streams "<name>:" and its payload back in many writes; "fail-midway" breaks after some.
class StreamingActor final : public ActorStream {
 public:
  explicit StreamingActor(std::string name) : name_(std::move(name)) {}
  // Returning an error here and failing the stream are two different paths. An error returned at
  // once means that no byte was written; after a successful return the answer is still being
  // produced by a spawned writer, and a later failure can only travel through the pipe.
  core::Task<core::Error> InvokeStream(core::Context ctx, std::string op, std::string payload,
                                       std::shared_ptr<PipeWriter> w) override {
    if (op == kOperationStartup || op == kOperationShutdown) {
      // Startup and shutdown answer with an empty stream; closing the writer is what lets a reader
      // see its end.
      w->Close();
      co_return core::Error();
    }
    if (op == "busy") co_return NewTooManyRequestsError(core::Error("queue full"));
    if (op == "deadline") {
      // The whole seconds left of the invocation's deadline, or "none", written once the caller
      // reads.
      std::string left = "none";
      if (std::optional<core::TimePoint> d = ctx.Deadline()) {
        // Rounded up, so 19.2 s left is reported as "20". A limit of 20 s can therefore read as 20
        // but not as more.
        left = std::to_string(
            std::chrono::ceil<std::chrono::seconds>(*d - core::SystemClock().Now()).count());
      }
      // The text and the writer are parameters, not captures: parameters are kept in the
      // coroutine's frame, while captures would die with the temporary lambda as soon as this
      // statement ends.
      core::Spawn([](std::string left, std::shared_ptr<PipeWriter> w) -> core::Task<void> {
        if (!co_await w->Write(core::Context::Background(), left)) w->Close();
      }(left, w));
      co_return core::Error();
    }
    // The answer is the head followed by 64 copies of the payload. It is written by a separate
    // coroutine because this one has to return before the caller starts to read; as above, all it
    // needs is passed by parameter.
    core::Spawn([](std::string head, std::string payload, bool fail,
                   std::shared_ptr<PipeWriter> w) -> core::Task<void> {
      if (co_await w->Write(core::Context::Background(), head)) co_return;
      for (int i = 0; i < 64; i++) {
        // A failed write ends the writer at once, so an answer nobody wants any more is not
        // produced to its end.
        if (co_await w->Write(core::Context::Background(), payload)) co_return;
      }
      // The failure comes after the head and all 64 copies, so the reader has already been given
      // data when the error reaches it.
      if (fail) {
        w->CloseWithError(core::Error("region lost"));
      } else {
        w->Close();
      }
    }(name_ + ":", payload, op == "fail-midway", w));
    co_return core::Error();
  }
  core::Task<core::Error> Close(core::Context) override { co_return core::Error(); }
  int64_t MemoryUsageBytes() override { return 0; }

 private:
  std::string name_;
};

// Hands its own name to each actor it creates and ignores the reference. As every agent registers
// a module with a different name, the start of an answer tells which agent ran the actor.
class StreamingModule final : public Module {
 public:
  explicit StreamingModule(std::string name) : name_(std::move(name)) {}
  core::Task<core::Error> Close(core::Context) override { co_return core::Error(); }
  core::Task<core::Result<std::shared_ptr<Actor>>> Instantiate(core::Context,
                                                               types::ActorReferenceVirtual,
                                                               std::string) override {
    co_return std::shared_ptr<Actor>(std::make_shared<StreamingActor>(name_));
  }

 private:
  std::string name_;
};

// Server and handler are held by pointer, so they stay at the same address when an Agent is moved
// into the vector; the serving coroutine keeps using the server across that move.
struct Agent {
  std::unique_ptr<xhttp::testing::TestServer> server;
  std::shared_ptr<Environment> env;
  std::unique_ptr<Handler> handler;
};

// Runs two agents in one process with a shared registry: agent 0 makes the calls and agent 1 is
// where the registry places every actor. Derived fixtures choose credentials and forced remote
// calls in their constructors, which run before SetUp reads those fields.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; i++) {
      Agent a;
      a.server = std::make_unique<xhttp::testing::TestServer>();
      // Listening comes first because the port goes into the discovery options below. These calls
      // return an error object that is false on success, hence ASSERT_FALSE.
      ASSERT_FALSE(a.server->server().Listen());
      EnvironmentOptions opts;
      opts.Discovery.DiscoveryType = kDiscoveryTypeConstant;
      opts.Discovery.Hostname = "127.0.0.1";
      opts.Discovery.Port = a.server->port();
      opts.ForceRemoteProcedureCalls = force_remote_;
      opts.Logger = logging::NewNoopLogger();
      ClientOptions copts;
      // The same optional value reaches the client here and the handler below, so the agents
      // either both sign and check, or neither does.
      copts.PeerAuth = auth_;
      auto client = NewHTTPClientFromClient(
          std::make_shared<xhttp::Client>(std::make_shared<xhttp::Transport>()), copts);
      auto env = core::RunSync(Environment::New(
          core::Context::Background(), "agent-" + std::to_string(i), registry_, client, opts));
      ASSERT_TRUE(env.ok()) << env.error().message();
      a.env = *env;
      ASSERT_FALSE(a.env->RegisterModule(
          {"ns", "m"}, std::make_shared<StreamingModule>("agent-" + std::to_string(i))));
      a.handler =
          auth_ ? std::make_unique<Handler>(a.env, *auth_) : std::make_unique<Handler>(a.env);
      // The routes are mounted before serving starts, so no request can find the server without
      // them.
      a.handler->IterateRoutes([&](std::string path, xhttp::Handler h) {
        a.server->mux().Handle(std::move(path), std::move(h));
      });
      // Serve without listening again.
      auto* srv = &a.server->server();
      // The future is kept so that TearDown can wait for the serving coroutine to finish.
      served_.push_back(core::asio::co_spawn(core::Executor::Default().executor(),
                                             srv->ListenAndServe(), core::asio::use_future));
      // Reached only by an agent that was set up completely; TearDown closes what is in this
      // vector and nothing else.
      agents_.push_back(std::move(a));
    }
    // Set last, since the address of agent 1 is known only once its environment exists. Without it
    // the registry would hand out references with an empty address.
    registry_->address = agents_[1].env->address();
  }
  // The environments close before their servers, and the wait for the serving coroutines comes
  // after all servers were told to close. Each wait is bounded by 10 s, so a stuck server delays
  // the test instead of hanging it.
  void TearDown() override {
    for (auto& a : agents_) {
      (void)core::RunSync(a.env->ForceClose(core::Context::Background()));
      auto timed = core::WithTimeout(core::Context::Background(), seconds(10));
      (void)core::RunSync(a.server->server().Close(timed.first));
      timed.second();
    }
    for (auto& f : served_) f.wait_for(seconds(10));
  }

  // Calls from agent 0 and returns the whole answer as one string. The actor ID is fixed, so
  // several calls within one test address the same actor "region-1".
  core::Result<std::string> Invoke(std::string op, std::string payload) {
    auto task = [](std::shared_ptr<Environment> env, std::string op,
                   std::string payload) -> core::Task<core::Result<std::string>> {
      auto timed = core::WithTimeout(core::Context::Background(), seconds(10));
      auto r = co_await env->InvokeActor(timed.first, "ns", "region-1", "m", op, payload,
                                         types::CreateIfNotExist());
      timed.second();
      co_return r;
    };
    return core::RunSync(task(agents_[0].env, op, payload));
  }

  // A raw call of a route of the second agent: its status and body (-1 when none came).
  std::pair<int, std::string> Call(const char* route, std::string body,
                                   std::optional<PeerAuthConfig> auth, bool v2,
                                   std::string context_timeout = "") {
    std::optional<std::string> credentials;
    // Signed with the real clock, because the serving agent compares against its own. This has to
    // happen before the body is moved away in the next statement, as the MAC covers the body.
    if (auth) credentials = SignPeerRequest(*auth, route, body, core::SystemClock().WallNow());
    return CallWith(route, std::move(body), credentials, v2, std::move(context_timeout));
  }
  // The same with the credentials header as given.
  std::pair<int, std::string> CallWith(const char* route, std::string body,
                                       std::optional<std::string> credentials, bool v2,
                                       std::string context_timeout = "") {
    // The request is built by hand and bypasses agent 0, so a test can send headers and bodies
    // that the regular client would not.
    xhttp::Request req;
    req.method = "POST";
    req.url = "http://" + agents_[1].env->address() + route;
    if (v2) req.header.Set(kHeaderRPCVersion, "v2");
    if (!context_timeout.empty()) req.header.Set(kHeaderContextTimeout, context_timeout);
    if (credentials) req.header.Set(kPeerAuthHeader, *credentials);
    req.body = std::move(body);
    // A new transport for each call means that no connection is carried over from an earlier one,
    // which matters after refused or oversized requests.
    xhttp::Client c(std::make_shared<xhttp::Transport>());
    auto timed = core::WithTimeout(core::Context::Background(), seconds(10));
    auto resp = core::RunSync(c.Do(timed.first, std::move(req)));
    timed.second();
    // -1 is no HTTP status, so a failed connection cannot pass for an expected refusal.
    if (!resp.ok()) return {-1, resp.error().message()};
    return {resp->status, resp->body};
  }
  // Uses the v2 header on the direct route and keeps only the status, for tests where the text of
  // the answer does not matter.
  int Post(std::string body, std::optional<PeerAuthConfig> auth) {
    return Call(kRouteInvokeActorDirect, std::move(body), std::move(auth), true).first;
  }

  // No value means that requests go out unsigned and the handlers are built without credentials.
  std::optional<PeerAuthConfig> auth_;
  bool force_remote_ = true;
  std::shared_ptr<OneAddressRegistry> registry_ = std::make_shared<OneAddressRegistry>();
  std::vector<Agent> agents_;
  std::vector<std::future<core::Error>> served_;
};

TEST_F(PeerTest, AnActorOnAPeerAnswersThroughTheDirectRoute) {
  std::string chunk(1000, 'x');
  auto got = Invoke("read", chunk);
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::string want = "agent-1:";
  for (int i = 0; i < 64; i++) want += chunk;
  // Compared inside EXPECT_TRUE so that a mismatch prints the length and not two strings of 64,008
  // bytes.
  EXPECT_TRUE(*got == want) << got->size();
  EXPECT_EQ(agents_[1].env->NumActivatedActorsByPrefix("region-"), 1u);
  // The caller must hold no activation of its own; the prefix "region-" matches the actor IDs
  // these tests use.
  EXPECT_EQ(agents_[0].env->NumActivatedActorsByPrefix("region-"), 0u);
}

TEST_F(PeerTest, FailuresCrossTheWire) {
  auto busy = Invoke("busy", "");
  ASSERT_FALSE(busy.ok());
  EXPECT_NE(
      busy.error().message().find("error status code: 429, msg: TooManyRequestsErr: queue full"),
      std::string::npos)
      << busy.error().message();
  // The kind of the error has to survive the trip as well, not only its text, so that a caller can
  // still tell an overloaded actor from other failures.
  EXPECT_TRUE(IsTooManyRequestsError(busy.error()));

  // A stream that breaks after 200 was sent reaches the caller as a failed read, not a short
  // answer.
  auto midway = Invoke("fail-midway", std::string(1000, 'y'));
  ASSERT_FALSE(midway.ok());
  EXPECT_NE(midway.error().message().find("error reading actor response from stream"),
            std::string::npos)
      << midway.error().message();
}

// Looks at the transport directly, since reuse of a connection cannot be seen in the answers. Both
// calls therefore share one transport, unlike the calls made through CallWith.
TEST_F(PeerTest, ClosingAPartlyReadAnswerKeepsItsConnection) {
  auto transport = std::make_shared<xhttp::Transport>();
  auto client = NewHTTPClientFromClient(std::make_shared<xhttp::Client>(transport), {});
  auto ref = *types::NewActorReference("DNS_SERVER_ID", -1, "ns", "m", "region-5", 1,
                                       agents_[1].env->address());
  // Reads `n` bytes of a 64,008-byte answer, then closes it.
  auto read_some = [&](size_t n) {
    auto task = [](std::shared_ptr<RemoteClient> c, types::ActorReference ref,
                   size_t n) -> core::Task<core::Result<std::string>> {
      auto timed = core::WithTimeout(core::Context::Background(), seconds(10));
      auto r = co_await c->InvokeActorRemote(timed.first, 1, ref, "read", std::string(1000, 'p'),
                                             types::CreateIfNotExist());
      if (!r.ok()) co_return r.error();
      std::string got(n, '\0');
      size_t have = 0;
      // A read may return fewer bytes than asked for, so the loop continues at the offset reached.
      // n must stay below the length of the answer.
      while (have < n) {
        auto k = co_await (*r)->Read(timed.first, got.data() + have, n - have);
        if (!k.ok()) co_return k.error();
        have += *k;
      }
      (*r)->Close();
      timed.second();
      co_return got;
    };
    return core::RunSync(task(client, ref, n));
  };
  auto first = read_some(100);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The name and its colon take 8 bytes, which leaves 92 of the first payload copy.
  EXPECT_EQ(*first, "agent-1:" + std::string(92, 'p'));
  // The rest is read and dropped in the background; the connection then waits for the next call.
  auto deadline = std::chrono::steady_clock::now() + seconds(10);
  // Polls because the background work gives no signal; the deadline turns a connection that never
  // becomes idle into a failed expectation below.
  while (transport->IdleConnCount() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(transport->IdleConnCount(), 1);
  // If bytes of the first answer were left on the connection, this one would not begin with the
  // actor's name.
  auto second = read_some(8);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(*second, "agent-1:");
}

// What the second agent's actor answers to "read" with this payload.
std::string Echo(const std::string& payload) {
  // Mirrors the writes of StreamingActor and has to change with them: "ab" gives 8 + 64 * 2 = 136
  // bytes.
  std::string want = "agent-1:";
  for (int i = 0; i < 64; i++) want += payload;
  return want;
}

// Covers the JSON form of a call: the v1 body on the direct route and hand-written bodies on the
// full-invocation route. auth_ is empty in this fixture, so the calls carry no credentials.
TEST_F(PeerTest, JSONBodiesReachActorsOnBothRoutes) {
  auto made = types::NewActorReference("DNS_SERVER_ID", -1, "ns", "m", "region-2", 1,
                                       agents_[1].env->address());
  ASSERT_TRUE(made.ok()) << made.error().message();
  const types::ActorReference& ref = *made;
  types::CreateIfNotExist create;
  create.Options.Retry.PerAttemptTimeout = std::chrono::seconds(5);
  const std::string direct = EncodeInvokeDirectV1(1, ref, "read", "ab", create);
  EXPECT_EQ(Call(kRouteInvokeActorDirect, direct, auth_, false), std::make_pair(200, Echo("ab")));
  // The same body under the v2 header is no v2 body.
  EXPECT_EQ(Call(kRouteInvokeActorDirect, direct, auth_, true).first, 400);

  // For status 200 the answer must match exactly; for other statuses it only has to occur in the
  // body, so an empty string there accepts any text.
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string answer;
  };
  // When both forms of payload are given, "payload" wins and is decoded from base64; a null one
  // falls back to "payload_json", whose JSON text reaches the actor unchanged. Bodies that cannot
  // be decoded give 500 on this route, while the direct route above gave 400.
  const std::vector<Case> cases = {
      {"base64 payload",
       R"({"server_id":"ignored","namespace":"ns","actor_id":"region-3","module_id":"m",)"
       R"("operation":"read","payload":"eHk=","payload_json":{"k":1}})",
       200, Echo("xy")},
      {"payload_json when the payload is empty",
       R"({"namespace":"ns","actor_id":"region-3","module_id":"m","operation":"read",)"
       R"("payload":null,"payload_json":{"k":[1,"a"]}})",
       200, Echo(R"({"k":[1,"a"]})")},
      {"a failure keeps its status",
       R"({"namespace":"ns","actor_id":"region-3","module_id":"m",)"
       R"("operation":"busy"})",
       429, "queue full"},
      {"not JSON", "{", 500, ""},
      {"a payload that is no base64",
       R"({"namespace":"ns","actor_id":"region-3","module_id":"m","payload":"!!"})", 500, ""},
      {"a negative retry count",
       R"({"namespace":"ns","actor_id":"region-3","module_id":"m","create_if_not_exist":)"
       R"({"actor_options":{"retry_policy":{"max_num_retries":-1}}}})",
       500, ""},
  };
  for (const Case& c : cases) {
    auto [status, answer] = Call(kRouteInvokeActor, c.body, auth_, false);
    EXPECT_EQ(status, c.status) << c.what << ": " << answer;
    if (status == 200) {
      EXPECT_EQ(answer, c.answer) << c.what;
    } else {
      EXPECT_NE(answer.find(c.answer), std::string::npos) << c.what << ": " << answer;
    }
  }
}

// The caller's time left bounds the serving side's invocation, up to 60 s; without it 15 s.
TEST_F(PeerTest, TheServingSideCapsTheCallersTimeLeft) {
  auto ref = *types::NewActorReference("DNS_SERVER_ID", -1, "ns", "m", "region-4", 1,
                                       agents_[1].env->address());
  // One body serves all three cases, so the timeout header is the only thing that differs between
  // them.
  auto body = EncodeInvokeDirectV2(1, ref, "deadline", "", types::CreateIfNotExist());
  ASSERT_TRUE(body.ok());
  struct Case {
    std::string header;
    int low, high;  // whole seconds left when the actor runs
  };
  // 1000 hours are cut to 60 s, 20 s are below the cap and stay, and an empty string makes
  // CallWith leave the header out, which gives the default of 15 s. Each range allows 5 s for a
  // slow run.
  const Case cases[] = {{"1000h", 55, 60}, {"20s", 15, 20}, {"", 10, 15}};
  for (const Case& c : cases) {
    auto [status, answer] = Call(kRouteInvokeActorDirect, *body, auth_, true, c.header);
    ASSERT_EQ(status, 200) << c.header << ": " << answer;
    // An actor without a deadline answers "none", which atoi turns into 0, below every lower
    // bound, so that case fails too.
    const int left = std::atoi(answer.c_str());
    EXPECT_GE(left, c.low) << c.header << ": " << answer;
    EXPECT_LE(left, c.high) << c.header << ": " << answer;
  }
}

// Without forced remote calls, agents that share a host on loopback must still send a peer's
// actors to that peer: a second activation here would split the actor's state in two.
class LoopbackPeerTest : public PeerTest {
 protected:
  // Has to be set in the constructor, because SetUp copies the value into the options of both
  // environments.
  LoopbackPeerTest() { force_remote_ = false; }
};

TEST_F(LoopbackPeerTest, APeersActorOnTheSameHostIsActivatedOnlyThere) {
  auto got = Invoke("read", "abc");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->substr(0, 8), "agent-1:");
  EXPECT_EQ(agents_[1].env->NumActivatedActorsByPrefix("region-"), 1u);
  EXPECT_EQ(agents_[0].env->NumActivatedActorsByPrefix("region-"), 0u);
}

class AuthenticatedPeerTest : public PeerTest {
 protected:
  // Both agents get the same cluster ID and secret, so calls between them are signed and accepted
  // without further setup.
  AuthenticatedPeerTest() { auth_ = PeerAuthConfig{"vci-1", PeerSecretFromAgentKey("key")}; }
};

TEST_F(AuthenticatedPeerTest, PeersWithTheClustersCredentialsOnlyAreServed) {
  // A regular call comes first, to show that the client signs in a way the handler accepts; the
  // refusals below are then due to the credentials or the body.
  auto got = Invoke("read", "abc");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->substr(0, 8), "agent-1:");

  std::string body = "\x02\x0a\x00";
  EXPECT_EQ(Post(body, std::nullopt), 401);
  // The secret is right and only the cluster differs, which gives 403; the next call has the right
  // cluster and a wrong secret, which gives 401.
  EXPECT_EQ(Post(body, PeerAuthConfig{"vci-2", auth_->Secret}), 403);
  EXPECT_EQ(Post(body, PeerAuthConfig{"vci-1", PeerSecretFromAgentKey("other")}), 401);
  // 17 << 20 is 17 MiB, or 17,825,792 bytes. The credentials are valid, so it is the size that is
  // refused. The empty body after it passes the credentials check too and fails only as a message.
  EXPECT_EQ(Post(std::string(17 << 20, 'x'), auth_), 413);
  EXPECT_EQ(Post("", auth_), 400);

  // The full-invocation route asks the same, and a MAC covers its route.
  const std::string json = R"({"namespace":"ns","actor_id":"region-4","module_id":"m"})";
  EXPECT_EQ(Call(kRouteInvokeActor, json, std::nullopt, false).first, 401);
  EXPECT_EQ(Call(kRouteInvokeActor, json, PeerAuthConfig{"vci-2", auth_->Secret}, false).first,
            403);
  // Built by hand because Call signs for the route it sends to, and here the two must differ.
  // Cluster, time and body are all correct, so the route inside the MAC is the only reason left to
  // refuse.
  xhttp::Request req;
  req.method = "POST";
  req.url = "http://" + agents_[1].env->address() + kRouteInvokeActor;
  req.header.Set(kPeerAuthHeader, SignPeerRequest(*auth_, kRouteInvokeActorDirect, json,
                                                  core::SystemClock().WallNow()));
  req.body = json;
  xhttp::Client c(std::make_shared<xhttp::Transport>());
  auto timed = core::WithTimeout(core::Context::Background(), seconds(10));
  auto resp = core::RunSync(c.Do(timed.first, std::move(req)));
  timed.second();
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 401) << "signed for the other route";
  EXPECT_EQ(Call(kRouteInvokeActor, std::string(17 << 20, ' '), auth_, false).first, 413);
}

// Stale, replaced or forged credentials are refused before the body is decoded: no actor is
// activated for a refused call.
TEST_F(AuthenticatedPeerTest, RefusedCallsActivateNoActor) {
  auto ref = *types::NewActorReference("DNS_SERVER_ID", -1, "ns", "m", "region-7", 1,
                                       agents_[1].env->address());
  const std::string body = *EncodeInvokeDirectV2(1, ref, "read", "ab", types::CreateIfNotExist());
  const core::WallTime now = core::SystemClock().WallNow();
  const std::string good = SignPeerRequest(*auth_, kRouteInvokeActorDirect, body, now);
  // The part after the last colon, reused below behind an altered timestamp.
  const std::string mac = good.substr(good.rfind(':') + 1);
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> credentials;
    int status;
  };
  // 61 s is one second beyond the allowed skew, in either direction. The altered body keeps a good
  // header, so it gets through the first check and fails on the MAC. The last row replaces
  // everything before the first colon, which works because this cluster ID has no colon in it.
  const std::vector<Case> cases = {
      {"none", body, std::nullopt, 401},
      {"expired", body, SignPeerRequest(*auth_, kRouteInvokeActorDirect, body, now - seconds(61)),
       401},
      {"from the future", body,
       SignPeerRequest(*auth_, kRouteInvokeActorDirect, body, now + seconds(61)), 401},
      {"earliest timestamp", body, "vci-1:-9223372036854775808:" + mac, 401},
      {"another body", body + "c", good, 401},
      {"another cluster, same MAC", body, "vci-2" + good.substr(good.find(':')), 403},
  };
  for (const Case& c : cases) {
    auto [status, answer] = CallWith(kRouteInvokeActorDirect, c.body, c.credentials, true);
    EXPECT_EQ(status, c.status) << c.what << ": " << answer;
  }
  // Checked once after all refusals: a single activation by any row would show here.
  EXPECT_EQ(agents_[1].env->NumActivatedActorsByPrefix("region-"), 0u);

  // The unchanged credentials are still accepted after the refusals, so the zero above was not
  // caused by a body that could never activate anything.
  EXPECT_EQ(CallWith(kRouteInvokeActorDirect, body, good, true), std::make_pair(200, Echo("ab")));
  EXPECT_EQ(agents_[1].env->NumActivatedActorsByPrefix("region-"), 1u);
}

// A lone agent on localhost: discovery lists only itself, and its calls reach its own routes.
TEST(AgentPoolEnvironment, ALoneLocalAgentServesItsOwnActors) {
  xhttp::testing::TestServer server;
  // As in the fixture, listening precedes everything else, because the same port goes into the
  // options and into the discovery answer.
  ASSERT_FALSE(server.server().Listen());
  const int port = server.port();
  AgentPoolVirtualEnvironmentOptions opts;
  opts.AgentID = "agent-0";
  opts.AvailabilityZone = "az-1";
  opts.Port = port;
  opts.LocalDiscovery = true;
  opts.HTTPClient = std::make_shared<xhttp::Client>(std::make_shared<xhttp::Transport>());
  opts.Logger = logging::NewNoopLogger();
  // Atomic because the discovery callback may run on a thread of the executor while the test reads
  // the count.
  std::atomic<int> lookups{0};
  opts.Discover = [&lookups, port](core::Context, servicediscoverypb::DiscoverRequest req)
      -> core::Task<core::Result<servicediscoverypb::DiscoverResponse>> {
    lookups++;
    servicediscoverypb::DiscoverResponse resp;
    // An error here makes the construction below fail, which is how the test checks that the
    // agent's zone reaches the discovery request.
    if (req.availability_zones_size() != 1 || req.availability_zones(0) != "az-1") {
      co_return core::Error("wrong zone asked for");
    }
    auto* hb = resp.add_heartbeats();
    // The one heartbeat names this agent's own host and port, so the agent finds itself and no
    // other.
    hb->set_host("127.0.0.1");
    auto* svc = hb->add_services();
    svc->set_protocol(servicediscoverypb::Heartbeat::VIRTUALENV_ZONE_LOCAL);
    svc->set_port(static_cast<uint64_t>(port));
    co_return resp;
  };
  auto made = core::RunSync(NewAgentPoolVirtualEnvironment(core::Context::Background(), opts));
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(made->Env->address(), "127.0.0.1:" + std::to_string(port));
  // Building the environment is expected to look up the agents exactly once.
  EXPECT_EQ(lookups, 1);
  ASSERT_FALSE(made->Env->RegisterModule({"ns", "m"}, std::make_shared<StreamingModule>("self")));
  Handler handler(made->Env);
  // The handler needs the finished environment, so the routes are mounted only now, and serving
  // starts after them.
  handler.IterateRoutes([&](std::string path, xhttp::Handler h) {
    server.mux().Handle(std::move(path), std::move(h));
  });
  auto served = core::asio::co_spawn(core::Executor::Default().executor(),
                                     server.server().ListenAndServe(), core::asio::use_future);

  // The environment is passed in as a parameter, so the coroutine holds its own reference to it
  // while the call runs.
  auto call = [](std::shared_ptr<Environment> env) -> core::Task<core::Result<std::string>> {
    auto timed = core::WithTimeout(core::Context::Background(), seconds(10));
    auto r = co_await env->InvokeActor(timed.first, "ns", "region-9", "m", "read", "z",
                                       types::CreateIfNotExist());
    timed.second();
    co_return r;
  };
  auto got = core::RunSync(call(made->Env));
  ASSERT_TRUE(got.ok()) << got.error().message();
  // A payload of one byte, so the 64 copies make a row of 64 letters after the name.
  EXPECT_EQ(*got, "self:" + std::string(64, 'z'));

  (void)core::RunSync(made->Env->ForceClose(core::Context::Background()));
  (void)core::RunSync(made->Registry->Close(core::Context::Background()));
  // The server goes last, after the environment and the registry have been closed, and the test
  // then waits up to 10 s for the serving coroutine before its local variables are destroyed.
  auto timed = core::WithTimeout(core::Context::Background(), seconds(10));
  (void)core::RunSync(server.server().Close(timed.first));
  timed.second();
  served.wait_for(seconds(10));

  // The options are the ones that worked above with only the protocol changed, so the protocol
  // alone explains the refusal. The error must name it.
  opts.Protocol = servicediscoverypb::Heartbeat::KAFKA;
  auto refused = core::RunSync(NewAgentPoolVirtualEnvironment(core::Context::Background(), opts));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "unhandled virtual environment service protocol: KAFKA");
}

}  // namespace
}  // namespace vt::ivro::virtual_
