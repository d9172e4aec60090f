// kcat against the agent's listener and handler, with a test fake answering the forwarded
// requests: PLAINTEXT, SASL PLAIN, TLS and client certificates with principal mapping.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "pkg/core/sprintf.h"
#include "pkg/core/test_temp_dir.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/instrumentation/test_util.h"
#include "pkg/kafka/agent/fake_tavix.h"
#include "pkg/kafka/agent/handler.h"
#include "pkg/kafka/server/server.h"
#include "tests/e2e/process.h"

namespace vt::kafka::agent {
namespace {

namespace asio = boost::asio;

// `command -v` makes the shell exit 0 only when it finds kcat. Each test asserts this first, so a
// machine without kcat fails the tests rather than skipping them.
bool HaveKcat() { return std::system("command -v kcat >/dev/null 2>&1") == 0; }

// status is the command's exit code, or -1 when popen fails or the shell does not end by a normal
// exit.
struct RunResult {
  int status = -1;
  std::string out;
};

// Runs a command (bounded by `timeout`) and collects its standard output and error.
RunResult RunCommand(const std::string& cmd) {
  RunResult r;
  // `timeout` ends a hung command after 30 seconds and exits with a nonzero code, so a stuck kcat
  // shows up as a failed status. Standard error joins the output, so the failure messages of the
  // tests carry kcat's own diagnostics.
  FILE* p = popen(("timeout 30 " + cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // The output is drained to end of file before this call: pclose waits for the child, and a child
  // blocked on a full pipe would not exit.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

uint16_t FreePort() { return static_cast<uint16_t>(vt::e2e::FreeLoopbackPort()); }

// A running server for the lifetime of the object: the constructor listens on a loopback port and
// starts Serve on the default executor, the destructor cancels ctx and waits for Serve to return.
// Tests read the requests that reached `tavix` and the log lines in `logs`.
struct Agent {
  std::shared_ptr<testing::FakeTavix> tavix = std::make_shared<testing::FakeTavix>();
  std::shared_ptr<instrumentation::testing::CaptureWriter> logs =
      std::make_shared<instrumentation::testing::CaptureWriter>();
  core::Context ctx;
  core::CancelFunc cancel;
  std::future<void> done;
  uint16_t port = 0;

  Agent(HandlerConfig hcfg, server::ServerConfig scfg) {
    auto p = core::WithCancel(core::Context());
    ctx = p.first;
    cancel = p.second;
    // The port is picked before listening because the fake's broker_port and the server's own port
    // must be the same number.
    port = FreePort();
    tavix->broker_port = port;
    instrumentation::Scope scope(logging::Logger(instrumentation::testing::CaptureLogger(logs)),
                                 std::make_shared<instrumentation::NoopMetrics>(), nullptr);
    hcfg.AgentID = "agent-kcat";
    hcfg.AvailabilityZoneLoader = [] { return std::string("az1"); };
    AgentHandler::Deps d;
    d.Client = tavix;
    d.Scope = scope;
    auto h = NewHandler(std::move(d), hcfg);
    EXPECT_TRUE(h.ok());
    std::shared_ptr<AgentHandler> handler = *h;
    scfg.ServerHost = "127.0.0.1";
    scfg.ServerPort = port;
    scfg.MetadataRefreshInterval = std::chrono::seconds(10);
    // Derived from the handler's settings so the two configurations cannot disagree: either SASL
    // or mTLS alone makes the server demand authentication. A value the caller put in scfg is
    // overwritten.
    scfg.AuthenticationRequired = hcfg.RequireSASLAuthentication || hcfg.MTLSAuthEnabled;
    auto srv = server::KafkaServer::Listen(
        ctx, scope, nullptr, nullptr, handler,
        [handler](const core::Context&, const server::ConnectionInfo&) { return handler; }, scfg);
    EXPECT_TRUE(srv.ok()) << srv.error().message();
    // Leaves `done` without a shared state, which is why the destructor tests valid() before it
    // waits.
    if (!srv.ok()) return;
    std::shared_ptr<server::KafkaServer> s = *srv;
    // The server goes in as a parameter, which is copied into the coroutine frame. A capture would
    // live in the temporary lambda, which is gone by the time the coroutine resumes.
    done = asio::co_spawn(
        core::Executor::Default().executor(),
        [](std::shared_ptr<server::KafkaServer> s) -> core::Task<void> { co_await s->Serve(); }(s),
        asio::use_future);
  }
  // Cancelling has to come first, since Serve is expected to end through ctx. A future made by
  // use_future does not block when destroyed, so without the explicit wait the server could still
  // be running when the test goes on.
  ~Agent() {
    cancel();
    if (done.valid()) {
      EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
  }
  std::string Broker() const { return core::Sprintf("127.0.0.1:%d", port); }
};

TEST(Kcat, MetadataOverPlaintext) {
  ASSERT_TRUE(HaveKcat()) << "kcat is needed by this test";
  Agent a({}, {});
  // `-L` lists the cluster's metadata and `-m 5` limits that query to five seconds, well inside
  // the 30 seconds of RunCommand.
  auto r = RunCommand("kcat -L -m 5 -b " + a.Broker());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("topic \"orders\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 brokers"), std::string::npos) << r.out;
  auto reqs = a.tavix->Requests();
  bool saw_api_versions = false;
  // Key 18 is ApiVersions in the Kafka protocol; seeing it at the fake shows that the agent
  // forwards the request rather than answering it alone.
  for (const auto& q : reqs) saw_api_versions |= q.key() == 18;
  EXPECT_TRUE(saw_api_versions);
}

TEST(Kcat, SaslPlain) {
  ASSERT_TRUE(HaveKcat()) << "kcat is needed by this test";
  HandlerConfig h;
  h.RequireSASLAuthentication = true;
  Agent a(h, {});
  const std::string base = "kcat -L -m 5 -b " + a.Broker() +
                           " -X security.protocol=SASL_PLAINTEXT -X sasl.mechanisms=PLAIN"
                           " -X sasl.username=alice";
  auto ok = RunCommand(base + " -X sasl.password=secret");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("topic \"orders\""), std::string::npos) << ok.out;
  // Key 3 is Metadata. The forwarded request must name the user who logged in, so a login that
  // succeeds but loses the identity on the way still fails the test.
  bool as_alice = false;
  for (const auto& q : a.tavix->Requests())
    as_alice |= q.key() == 3 && q.credentials_username() == "alice";
  EXPECT_TRUE(as_alice);

  // Same agent, user and options, with only the password changed, so the refusal can come from
  // nothing else. The topic must be absent as well: a nonzero status alone would not show that no
  // metadata leaked.
  auto bad = RunCommand(base + " -X sasl.password=wrong");
  EXPECT_NE(bad.status, 0) << bad.out;
  EXPECT_EQ(bad.out.find("topic \"orders\""), std::string::npos) << bad.out;
}

TEST(Kcat, SaslScramSha512) {
  ASSERT_TRUE(HaveKcat()) << "kcat is needed by this test";
  HandlerConfig h;
  h.RequireSASLAuthentication = true;
  Agent a(h, {});
  const std::string base = "kcat -L -m 5 -b " + a.Broker() +
                           " -X security.protocol=SASL_PLAINTEXT -X sasl.mechanisms=SCRAM-SHA-512"
                           " -X sasl.username=alice";
  auto ok = RunCommand(base + " -X sasl.password=secret");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("topic \"orders\""), std::string::npos) << ok.out;
  bool as_alice = false;
  for (const auto& q : a.tavix->Requests()) {
    as_alice |= q.key() == 3 && q.credentials_username() == "alice";
  }
  EXPECT_TRUE(as_alice);
  auto bad = RunCommand(base + " -X sasl.password=wrong");
  EXPECT_NE(bad.status, 0) << bad.out;
  EXPECT_EQ(bad.out.find("topic \"orders\""), std::string::npos) << bad.out;
  // The warning is looked up in the captured log, which the agent's scope writes to.
  EXPECT_TRUE(a.logs->WaitFor("SASL credentials travel in the clear"));
}

// Makes a throwaway CA and two certificates signed by it, one for the server and one for the
// client, by running openssl in a temporary directory. Check `ok` before using the files.
struct Certs {
  const core::testing::TempDir dir{"vt-kcat-certs"};
  Certs() {
    const std::string& d = dir.path();
    auto sh = [&](const std::string& c) {
      return std::system(("cd " + d + " && " + c + " >/dev/null 2>&1").c_str()) == 0;
    };
    std::ofstream(dir / "san.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    // The order matters: the CA must exist before it can sign, and each request before its
    // certificate. The && chain stops at the first failing step and leaves ok false.
    ok = sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key "
            "-out ca.pem") &&
         sh("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out "
            "server.csr") &&
         sh("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
            "-extfile san.ext -out server.pem") &&
         sh("openssl req -newkey rsa:2048 -nodes -subj /C=US/O=Example/OU=eng/CN=alice -keyout "
            "client.key -out client.csr") &&
         sh("openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
            "-out client.pem");
  }
  // A file that cannot be opened reads as an empty string.
  std::string Read(const std::string& name) const {
    std::ifstream f(dir / name);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string Path(const std::string& name) const { return (dir / name).string(); }
  bool ok = false;
};

TEST(Kcat, TLSAndClientCertificates) {
  ASSERT_TRUE(HaveKcat()) << "kcat is needed by this test";
  Certs certs;
  ASSERT_TRUE(certs.ok) << "openssl could not make the test certificates";
  {
    // Server-side TLS only, with no client certificate asked for. The block ends this agent before
    // the next ones start.
    server::ServerConfig s;
    server::TLSState t;
    t.PublicPEM = certs.Read("server.pem");
    t.PrivatePEM = certs.Read("server.key");
    s.ValidatedTLSState = t;
    Agent a({}, s);
    auto r = RunCommand("kcat -L -m 5 -b " + a.Broker() +
                        " -X security.protocol=SSL -X ssl.ca.location=" + certs.Path("ca.pem"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("topic \"orders\""), std::string::npos) << r.out;
  }
  // Both rounds present the same client certificate; only the mapping of its subject to a user
  // name differs.
  for (bool with_rules : {true, false}) {
    server::ServerConfig s;
    server::TLSState t;
    t.PublicPEM = certs.Read("server.pem");
    t.PrivatePEM = certs.Read("server.key");
    t.CertAuthorityPEM = certs.Read("ca.pem");
    t.VerifyClientCert = true;
    s.ValidatedTLSState = t;
    if (with_rules) {
      // On the subject CN=alice,OU=eng,O=Example,C=US the group stops at the first comma and
      // yields "alice".
      auto rules = server::NewTLSMappingRules({"CN=([^,]+)"});
      ASSERT_TRUE(rules.ok());
      s.TLSMappingRulesPtr = std::make_shared<server::TLSMappingRules>(std::move(rules).value());
    }
    HandlerConfig h;
    h.MTLSAuthEnabled = true;
    Agent a(h, s);
    const std::string base = "kcat -L -m 5 -b " + a.Broker() +
                             " -X security.protocol=SSL -X ssl.ca.location=" + certs.Path("ca.pem");
    auto r = RunCommand(base + " -X ssl.certificate.location=" + certs.Path("client.pem") +
                        " -X ssl.key.location=" + certs.Path("client.key"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("topic \"orders\""), std::string::npos) << r.out;
    // Without rules the whole distinguished name is the user name, most specific part first, the
    // reverse of the order given to openssl in `-subj`.
    std::string want = with_rules ? "alice" : "CN=alice,OU=eng,O=Example,C=US";
    bool mapped = false;
    for (const auto& q : a.tavix->Requests()) mapped |= q.key() == 3 && q.mtls_username() == want;
    EXPECT_TRUE(mapped) << want;
    // Without a client certificate the handshake fails.
    auto none = RunCommand(base);
    EXPECT_NE(none.status, 0) << none.out;
  }
}

}  // namespace
}  // namespace vt::kafka::agent
