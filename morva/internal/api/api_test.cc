/*
 * Exercises the HTTP service in two ways: most tests call its composed handler in process without
 * a socket, and the last two listen on loopback and talk to it over real connections. The fixture
 * supplies a logger whose output the tests can search, plus helpers to build a service and send it
 * one request. Tests that run the server start it on the default executor, then shut it down and
 * wait for its future before the service object goes away, because the running coroutine holds
 * only a raw pointer to it.
 */
#include "morva/internal/api/api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "gtest/gtest.h"
#include "morva/internal/api/dynamic.h"
#include "morva/internal/api/task_registry.h"
#include "morva/internal/log/config.h"
#include "morva/internal/log/logger.h"
#include "morva/internal/log/test_util.h"
#include "pkg/core/executor.h"
#include "pkg/core/test_command.h"
#include "pkg/xcrypto/digest.h"
#include "pkg/xhttp/http.h"

namespace morva::api {
namespace {

using vt::xhttp::Request;
using vt::xhttp::Response;

// Takes the promise as a shared pointer by value, so the coroutine frame keeps it alive after
// Serve has returned. The service is a plain pointer and must outlive the run.
vt::core::Task<void> ServeInto(Type* t, std::shared_ptr<std::promise<vt::core::Error>> done) {
  done->set_value(co_await t->ListenAndServe());
}

// Runs ListenAndServe on the default executor; the future gets its result.
std::future<vt::core::Error> Serve(Type& t) {
  auto done = std::make_shared<std::promise<vt::core::Error>>();
  // The future is taken before the coroutine is spawned, since the promise may be fulfilled on
  // another thread straight away.
  auto f = done->get_future();
  vt::core::asio::co_spawn(vt::core::Executor::Default().executor(), ServeInto(&t, done),
                           vt::core::asio::detached);
  return f;
}

// Connects to the port, sends `at_once`, then `dripped` one byte per 100 ms: "closed" when the
// server closes the connection before the last byte, "sent" when every byte went out.
std::string DripUntilClosed(uint16_t port, const std::string& at_once, const std::string& dripped) {
  // A raw socket gives the test control over when each byte leaves, which an HTTP client would
  // not.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "no socket";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string outcome = "sent";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    outcome = "no connection";
  } else if (::send(fd, at_once.data(), at_once.size(), MSG_NOSIGNAL) !=
             static_cast<ssize_t>(at_once.size())) {
    outcome = "closed";
  } else {
    // An empty at_once also gets here: sending zero bytes returns 0, which equals its size.
    for (char c : dripped) {
      // MSG_NOSIGNAL makes a send on a closed connection fail with an error instead of raising
      // SIGPIPE, which would end the test process.
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
        outcome = "closed";
        break;
      }
      pollfd p{fd, POLLIN, 0};
      char buf[512];
      // The poll is both the pause and the check. With nothing to read it times out after 100 ms
      // and the next byte goes out. When the socket is readable, a recv of 0 means the server
      // closed and a negative result means an error such as a reset; response bytes are read and
      // dropped.
      if (::poll(&p, 1, 100) == 1 && ::recv(fd, buf, sizeof(buf), 0) <= 0) {
        outcome = "closed";
        break;
      }
    }
  }
  ::close(fd);
  return outcome;
}

// Each test gets its own logger and capture buffer, so searches of the log text see only that
// test's messages.
class APITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = log::New(output_, nullptr, log::Config{});
    ASSERT_TRUE(l.ok());
    logger_ = *l;
  }

  std::unique_ptr<Type> Make(Config conf, yaml::NodePtr whole = nullptr) {
    // The version contains a quote to exercise JSON escaping. Metrics are null, so the metrics
    // endpoints are not registered and do not show up in the endpoint list.
    auto t = Type::New("1.2\"3", "today", std::move(conf), std::move(whole), logger_, nullptr);
    EXPECT_TRUE(t.ok()) << t.error().message();
    // On failure the expectation is recorded and null returned; callers assert on the pointer
    // before using it.
    return t.ok() ? std::move(*t) : nullptr;
  }

  static Response Call(const Type& t, std::string path, std::string auth = "",
                       std::string method = "GET") {
    Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    if (!auth.empty()) req.header.Set("Authorization", auth);
    // Runs the CORS wrapper, router, guard and handler without any listening. The handler takes
    // the request by reference, and RunSync finishes before this local request is destroyed.
    return vt::core::RunSync(t.Handler()(vt::core::Context(), req), vt::core::Executor::Default());
  }

  std::shared_ptr<log::testing::CaptureOutput> output_ =
      std::make_shared<log::testing::CaptureOutput>();
  log::ModularPtr logger_;
};

TEST_F(APITest, BuiltInEndpointsAndTheRootPath) {
  Config conf;
  // The requests go through Handler, so nothing needs to listen.
  conf.Enabled = false;
  auto t = Make(conf);
  ASSERT_TRUE(t);
  EXPECT_EQ(Call(*t, "/ping").body, "pong");
  EXPECT_EQ(Call(*t, "/morva/ping").body, "pong");
  // The version goes through the JSON writer.
  EXPECT_EQ(Call(*t, "/version").body, "{\"version\":\"1.2\\\"3\", \"built\":\"today\"}");
  EXPECT_EQ(Call(*t, "/nowhere").status, 404);

  // A second registration swaps the handler of both routes and the description.
  t->RegisterEndpoint("/ready", "first",
                      [](const vt::core::Context&, const Request&) -> vt::core::Task<Response> {
                        co_return vt::xhttp::TextResponse(200, "one");
                      });
  t->RegisterEndpoint("/ready", "second",
                      [](const vt::core::Context&, const Request&) -> vt::core::Task<Response> {
                        co_return vt::xhttp::TextResponse(503, "two");
                      });
  // The first handler would answer "one" with 200. Checking the body on one path and the status on
  // the other shows that both routes reach the replacement.
  EXPECT_EQ(Call(*t, "/ready").body, "two");
  EXPECT_EQ(Call(*t, "/morva/ready").status, 503);
  // The list is sorted by path, has a single entry for the twice-registered path with its later
  // description, and leaves out the root-path variants.
  EXPECT_EQ(Call(*t, "/endpoints").body,
            "{\"/endpoints\":\"Returns this map of endpoints.\",\"/ping\":\"Ping me.\","
            "\"/ready\":\"second\",\"/version\":\"Returns the service version.\"}");

  // A trailing slash makes a prefix route; a root path of /x/ doubles the slash.
  Config slash;
  slash.Enabled = false;
  slash.RootPath = "/x/";
  auto u = Make(slash);
  ASSERT_TRUE(u);
  EXPECT_EQ(Call(*u, "/x//ping").body, "pong");
  // The single-slash form was never registered: "/x/" followed by "/ping" gives only "/x//ping".
  EXPECT_EQ(Call(*u, "/x/ping").status, 404);
  u->RegisterEndpoint("/files/", "all files",
                      [](const vt::core::Context&, const Request& req) -> vt::core::Task<Response> {
                        // Echoing the path shows that a prefix route receives the full request
                        // path, not the remainder after the prefix.
                        co_return vt::xhttp::TextResponse(200, req.path);
                      });
  EXPECT_EQ(Call(*u, "/files/a/b").body, "/files/a/b");
}

TEST_F(APITest, ConstructionErrors) {
  // Each configuration here breaks one rule and leaves the others satisfied, so the message
  // identifies the check that stopped New.
  Config cors;
  cors.CORS.Enabled = true;
  auto a = Type::New("", "", cors, nullptr, logger_, nullptr);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(),
            "bad CORS configuration: must specify at least one allowed origin");
  Config tls;
  tls.CertFile = "cert.pem";
  auto b = Type::New("", "", tls, nullptr, logger_, nullptr);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "both cert_file and key_file must be specified, or neither");
  Config auth;
  auth.BasicAuth.Enabled = true;
  auto c = Type::New("", "", auth, nullptr, logger_, nullptr);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "both username and password_hash are required");
}

TEST_F(APITest, BasicAuthGuardsEveryRouteAndCORSAnswersPreflights) {
  Config conf;
  conf.Enabled = false;
  conf.BasicAuth.Enabled = true;
  conf.BasicAuth.Username = "u";
  // The stored form is the Base64 text of the password's SHA-256 digest. Being unsalted, it also
  // triggers the warning looked for below.
  conf.BasicAuth.PasswordHash = vt::xcrypto::Base64Encode(vt::xcrypto::SHA256Digest("p"));
  conf.CORS.Enabled = true;
  conf.CORS.AllowedOrigins = {"http://ui.example"};
  conf.DebugEndpoints = true;
  auto t = Make(conf);
  ASSERT_TRUE(t);
  EXPECT_NE(output_->Text().find("unsalted"), std::string::npos) << output_->Text();
  Response denied = Call(*t, "/morva/ping");
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.header.Get("WWW-Authenticate"), "Basic realm=\"restricted\", charset=\"UTF-8\"");
  EXPECT_EQ(Call(*t, "/ping", "Basic " + vt::xcrypto::Base64Encode("u:p")).body, "pong");

  // This preflight carries no credentials and still gets 200, because the CORS wrapper sits
  // outside the router and answers before the guard of the route is reached.
  Request pre;
  pre.method = "OPTIONS";
  pre.path = "/ping";
  pre.header.Set("Origin", "http://ui.example");
  pre.header.Set("Access-Control-Request-Method", "PUT");
  Response r =
      vt::core::RunSync(t->Handler()(vt::core::Context(), pre), vt::core::Executor::Default());
  EXPECT_EQ(r.status, 200);
  // The allowed method echoes the one the preflight asked for.
  EXPECT_EQ(r.header.Get("Access-Control-Allow-Methods"), "PUT");
  // Debug endpoints are served behind basic authentication, on any address.
  EXPECT_TRUE(t->AllowsPrivilegedEndpoints());
  EXPECT_EQ(Call(*t, "/debug/stack").status, 401);
  EXPECT_EQ(Call(*t, "/debug/stack", "Basic " + vt::xcrypto::Base64Encode("u:p")).status, 200);
}

TEST_F(APITest, DebugEndpointsOnlyBehindBasicAuthOrOnLoopback) {
  auto whole = yaml::Parse("output:\n  drop: {}\ninput:\n  generate:\n    mapping: root = 1\n");
  ASSERT_TRUE(whole.ok());
  Config open;
  open.Enabled = false;
  open.DebugEndpoints = true;
  auto t = Make(open, *whole);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->AllowsPrivilegedEndpoints());
  // The route was never added, so the router itself answers 404.
  EXPECT_EQ(Call(*t, "/debug/stack").status, 404);
  EXPECT_EQ(Call(*t, "/debug/config/json").status, 404);
  EXPECT_NE(output_->Text().find("debug endpoints are not served"), std::string::npos);

  // Only the address differs from the refused configuration, which ties the change in outcome to
  // loopback.
  Config local = open;
  local.Address = "127.0.0.1:4195";
  auto u = Make(local, *whole);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->AllowsPrivilegedEndpoints());
  // The source lists output first; the JSON page sorts its keys, while the YAML page checked next
  // keeps the source order.
  EXPECT_EQ(Call(*u, "/debug/config/json").body,
            "{\"input\":{\"generate\":{\"mapping\":\"root = 1\"}},\"output\":{\"drop\":{}}}");
  EXPECT_EQ(Call(*u, "/debug/config/yaml").body.substr(0, 7), "output:");
  EXPECT_EQ(Call(*u, "/morva/debug/pprof/heap").status, 501);
  // Many long-named tasks: the snapshot stays within its cap.
  std::vector<vt::core::Registration> tasks;
  // The names alone come to 2000 × 100 = 200,000 bytes, well over the cap, so the body is expected
  // to be exactly 102,400 bytes.
  for (int i = 0; i < 2000; ++i)
    tasks.push_back(TaskRegistry::Global().Track(std::string(100, 'x')));
  Response stack = Call(*u, "/debug/stack");
  EXPECT_EQ(stack.status, 200);
  EXPECT_EQ(stack.body.size(), 102400U);
  // Dropping the registrations takes the tasks out of the registry, so the next snapshot must no
  // longer contain their names.
  tasks.clear();
  EXPECT_EQ(Call(*u, "/debug/stack").body.find(std::string(100, 'x')), std::string::npos);
  for (const char* addr : {"localhost:1", "[::1]:2", "127.0.0.1:3"})
    EXPECT_TRUE(IsLoopbackAddress(addr));
  // These cover an empty host, the any-address in both families, an ordinary private address, and
  // names that merely begin with loopback digits.
  for (const char* addr : {"0.0.0.0:1", ":4195", "[::]:2", "10.0.0.1:3", "127.example.com:4195",
                           "127.0.0.1.nip.io:80"})
    EXPECT_FALSE(IsLoopbackAddress(addr));
}

// On loopback, nothing but the address admits callers to the routes that reveal or change the
// stream, and a browser sends any web page's requests there too: a POST from a page of another
// origin would otherwise build whatever input it names. Requests that carry no Origin (tools) and
// those from origins the CORS settings allow still reach the routes; public routes are unchanged.
TEST_F(APITest, LoopbackPrivilegedRoutesRefuseOtherWebPages) {
  struct Case {
    const char* name;
    std::vector<std::string> cors_origins;  // empty: CORS disabled
    std::string method, path, origin;
    int status;
    // Whether the update callback must have run. A refusal has to come before the handler has any
    // effect, which the status alone would not prove.
    bool updated;
  };
  const std::vector<std::string> ui = {"http://ui.example"};
  const Case cases[] = {
      {"tool", {}, "POST", "/inputs/a", "", 200, true},
      {"other page", {}, "POST", "/inputs/a", "http://evil.example", 403, false},
      {"other page under the root path",
       {},
       "POST",
       "/morva/inputs/a",
       "http://evil.example",
       403,
       false},
      {"opaque origin", {}, "POST", "/inputs/a", "null", 403, false},
      {"delete from another page", {}, "DELETE", "/inputs/a", "http://evil.example", 403, false},
      {"allowed page", ui, "POST", "/inputs/a", "http://ui.example", 200, true},
      {"page not allowed", ui, "POST", "/inputs/a", "http://evil.example", 403, false},
      {"any page allowed", {"*"}, "POST", "/inputs/a", "http://evil.example", 200, true},
      {"config dump from another page",
       {},
       "GET",
       "/debug/config/json",
       "http://evil.example",
       403,
       false},
      {"ping from another page", {}, "GET", "/ping", "http://evil.example", 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config conf;
    conf.Enabled = false;
    conf.Address = "127.0.0.1:4195";
    conf.DebugEndpoints = true;
    // CORS is switched on only when there are origins to allow, because New rejects an enabled
    // section without any.
    conf.CORS.Enabled = !c.cors_origins.empty();
    conf.CORS.AllowedOrigins = c.cors_origins;
    auto t = Make(conf);
    ASSERT_TRUE(t);
    Dynamic dyn;
    int updates = 0;
    // Stands in for building an input: it counts calls and reports success.
    dyn.OnUpdate(
        [&updates](vt::core::Context, std::string, std::string) -> vt::core::Task<vt::core::Error> {
          ++updates;
          co_return vt::core::Error();
        });
    // Mounts the dynamic input routes through the privileged registration, so that they get the
    // same origin check as the debug pages.
    MountDynamic(dyn, "", DynamicKind::kInputs,
                 [&t](const std::string& path, const std::string& desc, vt::xhttp::Handler h) {
                   t->RegisterPrivilegedEndpoint(path, desc, std::move(h));
                 });
    Request req;
    req.method = c.method;
    req.path = c.path;
    req.host = "127.0.0.1:4195";
    req.body = "generate: {}";
    // An empty origin in the table means that the header is absent, not that it is sent with an
    // empty value.
    if (!c.origin.empty()) req.header.Set("Origin", c.origin);
    Response r =
        vt::core::RunSync(t->Handler()(vt::core::Context(), req), vt::core::Executor::Default());
    EXPECT_EQ(r.status, c.status) << r.body;
    // The ping case expects 200 but no update, since it touches a public route.
    EXPECT_EQ(updates, c.updated ? 1 : 0);
  }
}

TEST_F(APITest, DisabledServerWaitsForShutdown) {
  Config conf;
  conf.Enabled = false;
  auto t = Make(conf);
  ASSERT_TRUE(t);
  std::future<vt::core::Error> f = Serve(*t);
  // A zero wait only asks whether the result is there; it must not be while nothing has shut the
  // service down.
  EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_FALSE(vt::core::RunSync(t->Shutdown(vt::core::Context()), vt::core::Executor::Default()));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // An Error converts to true on failure, so false here means a clean return.
  EXPECT_FALSE(f.get());
  EXPECT_EQ(Call(*t, "/ping").body, "pong");  // still callable through Handler
}

// curl over plain HTTP and over TLS with a pair made by openssl.
TEST_F(APITest, ServesOverHTTPAndTLS) {
  log::testing::TempDir dir;
  std::string cert = dir.File("cert.pem"), key = dir.File("key.pem");
  // Makes a self-signed certificate for the name localhost. A non-zero exit, for instance when
  // openssl is not installed, fails the test here.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                         "-keyout " +
                         key + " -out " + cert + " 2>/dev/null")
                            .c_str()),
            0);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Config conf;
    // Port 0 lets the system pick a free port, so parallel runs do not collide.
    conf.Address = "127.0.0.1:0";
    if (tls) {
      conf.CertFile = cert;
      conf.KeyFile = key;
    }
    auto t = Make(conf);
    ASSERT_TRUE(t);
    std::future<vt::core::Error> done = Serve(*t);
    // Serve returns before the socket is bound, so the port is polled until it is non-zero, for
    // ten seconds at most.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (t->Port() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_NE(t->Port(), 0);
    const std::string port = std::to_string(t->Port());
    const std::string curl = "curl -s -m 10 --noproxy '*' --resolve localhost:" + port +
                             ":127.0.0.1 --cacert " + cert + " ";
    const std::string base = std::string(tls ? "https" : "http") + "://localhost:" + port;
    EXPECT_EQ(vt::core::testing::CommandOutput(curl + base + "/morva/ping"), "pong");
    EXPECT_EQ(vt::core::testing::CommandOutput(curl + base + "/ping"), "pong");
    // The address as bound: the port taken, not the 0 configured.
    const std::string listening = std::string(tls ? "https" : "http") + "://127.0.0.1:" + port;
    EXPECT_NE(output_->Text().find(listening), std::string::npos) << output_->Text();
    EXPECT_FALSE(
        vt::core::RunSync(t->Shutdown(vt::core::Context()), vt::core::Executor::Default()));
    // The serving coroutine must have ended before t is destroyed at the end of this pass.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
}

// A client that sends its request a byte at a time is cut off once the whole request, header
// and body, has taken longer than the read limit: the shared server also takes the bodies of the
// components that register on it.
TEST_F(APITest, SlowRequestsAreCutOff) {
  Config conf;
  conf.Address = "127.0.0.1:0";
  Limits limits;
  // Well under the default header limit of ten seconds, so it is this limit that cuts off the
  // header case too.
  limits.read_timeout = std::chrono::milliseconds(500);
  // Calls New directly because the fixture's Make does not take limits.
  auto made = Type::New("", "", conf, nullptr, logger_, nullptr, limits);
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::unique_ptr<Type> t = std::move(*made);
  std::future<vt::core::Error> done = Serve(*t);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (t->Port() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_NE(t->Port(), 0);
  const std::string head = "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 200\r\n\r\n";
  struct Case {
    std::string name, at_once, dripped;
  };
  // At about 100 ms a byte, the 500 ms limit falls after roughly five bytes. The first case is
  // then still inside the 53-byte header; the second sends that header at once and is cut off in
  // its 200-byte body.
  const std::vector<Case> cases = {
      {"header", "", head + std::string(200, 'b')},
      {"body", head, std::string(200, 'b')},
  };
  for (const Case& c : cases) {
    // Dripping 200 bytes or more to the end would take some twenty seconds, so "sent" would mean
    // that the limit was not applied.
    EXPECT_EQ(DripUntilClosed(t->Port(), c.at_once, c.dripped), "closed") << c.name;
  }
  EXPECT_FALSE(vt::core::RunSync(t->Shutdown(vt::core::Context()), vt::core::Executor::Default()));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace morva::api
