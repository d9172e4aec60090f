/*
 * Runs the server on a loopback port the system picks and talks to it over raw sockets, and once
 * through curl, checking status lines, relayed fields, size limits and cancellation. A fake
 * registry stands behind it, records the relayed requests and answers from fields that a test
 * sets. The fixture spawns the accept loop and keeps its result in a future, so teardown can
 * cancel the context, close the server and wait for the loop to end. The fake's answer and error
 * have no lock, so a test sets them before it sends the request that reads them.
 */
#include "pkg/kafka/schemaregistry/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/core/executor.h"

namespace vt::kafka::schemaregistry {
namespace {

using namespace std::chrono_literals;

// Polls up to 10000 times with 1 ms sleeps, so it gives up after 10 s or a little more. The last
// call checks once more after the final sleep.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 10000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// A control plane's registry: answers from `answer_`, or, with `hang_`, waits until the call's
// context ends.
class FakeRegistry final : public SchemaRegistryBackend {
 public:
  // The request is recorded before in_flight_ rises, so a test that sees in_flight_ at 1 will also
  // find the request in Seen().
  core::Task<core::Result<streampb::SchemaRegistryResponse>> SchemaRegistry(
      core::Context ctx, const streampb::SchemaRegistryRequest& req) override {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    in_flight_.fetch_add(1);
    if (hang_) {
      // Resumes when the relay's context ends, which is how a test observes cancellation.
      // in_flight_ drops before canceled_ rises, so a canceled_ of 1 means this call is no longer
      // counted as in flight.
      core::Error err = co_await core::WaitDone(ctx);
      in_flight_.fetch_sub(1);
      canceled_.fetch_add(1);
      co_return err;
    }
    in_flight_.fetch_sub(1);
    // An ended context outranks the configured error, and that error outranks the answer.
    if (ctx.Err()) co_return ctx.Err();
    if (fail_) co_return fail_;
    co_return answer_;
  }
  // Returns a copy taken under the lock, so a test can inspect it while relays still append.
  std::vector<streampb::SchemaRegistryRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::mutex mu_;
  std::vector<streampb::SchemaRegistryRequest> seen_;
  streampb::SchemaRegistryResponse answer_;
  // A default-constructed error tests false, which lets calls fall through to answer_.
  core::Error fail_;
  std::atomic<bool> hang_{false};
  std::atomic<int> in_flight_{0};
  std::atomic<int> canceled_{0};
};

// A blocking loopback client with bounded waits.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Without a receive timeout, a connection that the server leaves open would block ReadAll
    // forever.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { Close(); }
  bool ok() const { return ok_; }
  // MSG_NOSIGNAL keeps a connection the server has already closed from killing the test process
  // with SIGPIPE. The result is dropped because tests judge the reply, not the send.
  void Send(const std::string& s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads until the server closes the connection (or 10 s pass).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close, negative a timeout or error; both return what has arrived so
      // far.
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second call do nothing, so a test may close early and the destructor won't close a
    // descriptor number that has since been reused.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class SchemaRegistryServerTest : public ::testing::Test {
 protected:
  // May be called again in one test, but only after the previous server is closed and served_ is
  // ready, because it replaces both members.
  void Start(SchemaRegistryServerConfig cfg = {}) {
    cfg.Port = 0;
    server_ = std::make_shared<SchemaRegistryServer>(ctx_, cfg, scope_, backend_);
    // Listening before the accept loop is spawned means the port is known and clients can connect
    // as soon as Start returns.
    ASSERT_FALSE(server_->Listen());
    auto done = std::make_shared<std::promise<core::Error>>();
    served_ = done->get_future();
    // The lambda captures nothing and takes its state as parameters: those are copied into the
    // coroutine frame, while captures would die with the temporary closure.
    core::Spawn([](std::shared_ptr<SchemaRegistryServer> s,
                   std::shared_ptr<std::promise<core::Error>> done) -> core::Task<void> {
      done->set_value(co_await s->Serve());
    }(server_, done));
  }
  void TearDown() override {
    // Cancelling first ends relays that the fake is holding; Close then stops the accept loop,
    // whose end the future reports.
    cancel_();
    if (server_) {
      server_->Close();
      EXPECT_EQ(served_.wait_for(10s), std::future_status::ready);
    }
  }
  // Returns when the server closes the connection, so a request that would leave it open should
  // carry "Connection: close" or the call lasts until the receive timeout.
  std::string Exchange(const std::string& request) {
    RawClient c(server_->Port());
    EXPECT_TRUE(c.ok());
    c.Send(request);
    return c.ReadAll();
  }

  // Must stay above ctx_ and cancel_, which are initialised from it in declaration order.
  std::pair<core::Context, core::CancelFunc> root_ = core::WithCancel(core::Context::Background());
  core::Context ctx_ = root_.first;
  core::CancelFunc cancel_ = root_.second;
  instrumentation::Scope scope_{logging::Logger(), nullptr, nullptr};
  std::shared_ptr<FakeRegistry> backend_ = std::make_shared<FakeRegistry>();
  std::shared_ptr<SchemaRegistryServer> server_;
  std::future<core::Error> served_;
};

TEST_F(SchemaRegistryServerTest, ListensOnLoopbackByDefault) {
  Start();
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(server_->LocalAddress().rfind("127.0.0.1:", 0), 0u) << server_->LocalAddress();
}

TEST_F(SchemaRegistryServerTest, CurlReachesTheControlPlaneRegistry) {
  // curl is a test peer that scripts/setup installs: its absence fails the test.
  ASSERT_EQ(std::system("curl --version > /dev/null 2>&1"), 0) << "curl is not installed";
  backend_->answer_.set_http_status(404);
  backend_->answer_.set_body("{\"error_code\":40401,\"message\":\"Subject not found\"}");
  // Two values under one lower-case name: they must come out as two header lines, in canonical
  // case, not joined into one.
  auto& multi = (*backend_->answer_.mutable_headers())["x-registry-trace"];
  multi.add_value("one");
  multi.add_value("two");
  (*backend_->answer_.mutable_headers())["content-type"].add_value(
      "application/vnd.schemaregistry.v1+json");
  Start();

  std::string cmd =
      "curl -s -i --max-time 10 -X PUT -H 'Authorization: Basic c2VjcmV0' "
      "-H 'Content-Type: application/json' --data-binary '{\"schema\":\"x\"}' "
      "'http://127.0.0.1:" +
      std::to_string(server_->Port()) + "/subjects/orders-value/versions?normalize=true'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // curl exits with 0 on a 404 because --fail is not given, so a non-zero status means the
  // exchange itself failed.
  ASSERT_EQ(::pclose(p), 0) << out;

  EXPECT_EQ(out.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("\r\nX-Registry-Trace: one\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\nX-Registry-Trace: two\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\nContent-Type: application/vnd.schemaregistry.v1+json\r\n"),
            std::string::npos)
      << out;
  // Starting the match at the blank line proves that the body directly follows the headers.
  EXPECT_NE(out.find("\r\n\r\n{\"error_code\":40401,\"message\":\"Subject not found\"}"),
            std::string::npos)
      << out;

  auto seen = backend_->Seen();
  ASSERT_EQ(seen.size(), 1u);
  // The relayed URL is the path with its query string, without scheme or host.
  EXPECT_EQ(seen[0].url(), "/subjects/orders-value/versions?normalize=true");
  EXPECT_EQ(seen[0].http_method(), "PUT");
  EXPECT_EQ(seen[0].body(), "{\"schema\":\"x\"}");
}

TEST_F(SchemaRegistryServerTest, BodiesAboveTheCapGet413WithoutARelay) {
  backend_->answer_.set_http_status(200);
  SchemaRegistryServerConfig cfg;
  cfg.MaxBodyBytes = 1000;
  Start(cfg);
  // Encodes one chunk with its size in hex: 600 bytes become "258", a line break, the data and
  // another line break.
  auto chunk = [](size_t n) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", n);
    return std::string(size) + "\r\n" + std::string(n, 'c') + "\r\n";
  };
  // With a cap of 1000, a declared 1001 is refused and 1000 passes. Either 600-byte chunk fits
  // alone, but the second brings the total to 1200.
  struct Case {
    const char* name;
    std::string request;
    const char* want;
  } cases[] = {
      {"declared above, body never sent",
       "POST /subjects/a/versions HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n",
       "HTTP/1.1 413 "},
      {"declared above with 100-continue",
       "POST /subjects/a/versions HTTP/1.1\r\nHost: x\r\nContent-Length: 17000000\r\n"
       "Expect: 100-continue\r\n\r\n",
       "HTTP/1.1 413 "},
      {"chunked across the cap",
       "POST /subjects/a/versions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunk(600) + chunk(600) + "0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"declared at the cap",
       "POST /subjects/a/versions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
       "Content-Length: 1000\r\n\r\n" +
           std::string(1000, 'b'),
       "HTTP/1.1 200 "},
  };
  for (const Case& c : cases) {
    std::string out = Exchange(c.request);
    EXPECT_EQ(out.rfind(c.want, 0), 0u) << c.name << ": " << out;
    // The interim reply would invite the client to send a body that is going to be refused.
    EXPECT_EQ(out.find("100 Continue"), std::string::npos) << c.name;
  }
  // Only the request within the cap reached the control plane.
  auto seen = backend_->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body().size(), 1000u);
}

TEST_F(SchemaRegistryServerTest, EmptyBodyAndKeepAlive) {
  backend_->answer_.set_http_status(200);
  backend_->answer_.set_body("[1]");
  Start();
  RawClient c(server_->Port());
  ASSERT_TRUE(c.ok());
  // Both requests go out in one send, so the second is already waiting while the first is
  // answered.
  c.Send(
      "GET /schemas/ids/1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "DELETE /subjects/a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string out = c.ReadAll();
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
  // Searching from offset 10 skips the first status line, so a match must be the second response.
  EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n", 10), std::string::npos) << out;
  auto seen = backend_->Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].url(), "/schemas/ids/1");
  EXPECT_EQ(seen[0].http_method(), "GET");
  EXPECT_EQ(seen[0].body(), "");
  EXPECT_EQ(seen[1].http_method(), "DELETE");
}

TEST_F(SchemaRegistryServerTest, FailuresAnswer500) {
  backend_->fail_ = core::Error("SchemaRegistry: error: connection refused");
  Start();
  std::string out = Exchange("GET /subjects HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("\r\n\r\nfailed to handle schema registry request. Err: SchemaRegistry: "
                     "error: connection refused"),
            std::string::npos)
      << out;

  // A body that never arrives whole.
  SchemaRegistryServerConfig cfg;
  // With the fake's error cleared, the next 500 has to come from reading the body.
  backend_->fail_ = core::Error();
  server_->Close();
  // The first accept loop must be finished here, since TearDown waits only for the one that the
  // next Start stores.
  ASSERT_EQ(served_.wait_for(10s), std::future_status::ready);
  cfg.ReadTimeout = 200ms;
  cfg.ReadHeaderTimeout = 200ms;
  Start(cfg);
  // Sends 3 of the 10 declared bytes and keeps the connection open, so the 200 ms read timeout
  // ends the wait.
  out = Exchange("POST /subjects HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_EQ(out.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("failed to read schema registry request body. Err: "), std::string::npos)
      << out;
}

TEST_F(SchemaRegistryServerTest, MalformedRequestsNeverReachTheControlPlane) {
  SchemaRegistryServerConfig cfg;
  cfg.MaxHeaderBytes = 1024;
  Start(cfg);
  std::string out = Exchange("NOT HTTP\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << out;
  // The 4096-byte value alone exceeds the 1024-byte header limit.
  out = Exchange("GET / HTTP/1.1\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << out;
  EXPECT_TRUE(backend_->Seen().empty());
}

TEST_F(SchemaRegistryServerTest, EndedServerContextAnswers500) {
  // A 200 is ready, so a 500 can only come from the ended context.
  backend_->answer_.set_http_status(200);
  Start();
  cancel_();
  std::string out = Exchange("GET /subjects HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << out;
}

TEST_F(SchemaRegistryServerTest, ClientGoneCancelsTheRelay) {
  backend_->hang_ = true;
  Start();
  RawClient c(server_->Port());
  ASSERT_TRUE(c.ok());
  c.Send("GET /subjects HTTP/1.1\r\nHost: x\r\n\r\n");
  // Closing before the relay is in flight would not show that a running call gets cancelled.
  ASSERT_TRUE(Eventually([&] { return backend_->in_flight_.load() == 1; }));
  c.Close();
  EXPECT_TRUE(Eventually([&] { return backend_->canceled_.load() == 1; }));
}

TEST_F(SchemaRegistryServerTest, ConcurrentRelaysAreBounded) {
  backend_->hang_ = true;
  SchemaRegistryServerConfig cfg;
  cfg.MaxConcurrentRelays = 1;
  Start(cfg);
  RawClient first(server_->Port());
  ASSERT_TRUE(first.ok());
  first.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  // From here the first request holds the only relay slot.
  ASSERT_TRUE(Eventually([&] { return backend_->in_flight_.load() == 1; }));

  std::string out = Exchange("GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << out;
  // Still one request: /b was refused without being relayed.
  EXPECT_EQ(backend_->Seen().size(), 1u);

  first.Close();
  ASSERT_TRUE(Eventually([&] { return backend_->canceled_.load() == 1; }));
  // Lets /c be answered at once, showing that the slot came back after the first client left.
  backend_->hang_ = false;
  backend_->answer_.set_http_status(200);
  out = Exchange("GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
}

}  // namespace
}  // namespace vt::kafka::schemaregistry
