#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "kafkaproto/testing/alloc_tracker.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/system_error.h"
#include "pkg/core/test_temp_dir.h"
#include "pkg/instrumentation/trace/trace.h"
#include "pkg/xhttp/client.h"
#include "pkg/xhttp/compression.h"
#include "pkg/xhttp/default_server.h"
#include "pkg/xhttp/server.h"
#include "pkg/xhttp/server_conn.h"
#include "pkg/xhttp/test_util.h"

namespace vt::xhttp {
namespace {

using testing::Await;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TestServer;

Handler Fixed(Response r) {
  return [r](const core::Context&, const Request&) -> core::Task<Response> { co_return r; };
}

std::shared_ptr<Transport> DirectTransport(TransportOptions opts = {}) {
  opts.proxy = ProxyConfig();
  return std::make_shared<Transport>(std::move(opts));
}

// A blocking loopback socket with receive and send time limits, for byte-level tests.
class RawConn {
 public:
  explicit RawConn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~RawConn() { ::close(fd_); }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  bool Send(std::string_view s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // True when the peer has closed (EOF or reset) within the wait.
  bool ClosedWithin(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char b[256];
    ssize_t n = ::recv(fd_, b, sizeof(b), MSG_DONTWAIT);
    return n <= 0;
  }
  std::string ReadAll() {
    std::string out;
    char b[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, b, sizeof(b), 0);
      if (n <= 0) return out;
      out.append(b, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(ClientServerTest, RoundTripReusesTheConnection) {
  TestServer ts;
  std::mutex mu;
  std::vector<std::string> remotes;
  ts.mux().Handle("/echo", [&](const core::Context&, const Request& req) -> core::Task<Response> {
    {
      std::lock_guard lock(mu);
      remotes.push_back(req.remote_addr);
    }
    Response r;
    r.status = 201;
    r.header.Set("Content-Type", "application/octet-stream");
    r.header.Set("X-Method", req.method);
    r.header.Set("X-Custom", req.header.Get("x-custom"));
    r.header.Set("X-Query", req.Query("q").value_or(""));
    r.body = req.body;
    co_return r;
  });
  ts.Start();
  auto transport = DirectTransport();
  Client client(transport);
  // The last body is larger than the socket takes at once: the part left over is written
  // asynchronously.
  const std::vector<size_t> sizes = {100000, 100000, size_t{32} << 20};
  for (size_t i = 0; i < sizes.size(); ++i) {
    Request req;
    req.method = "POST";
    req.url = ts.URL("/echo?q=v" + std::to_string(i));
    req.header.Set("X-Custom", "c");
    req.body = std::string(sizes[i], static_cast<char>('a' + i));
    req.max_response_bytes = int64_t{64} << 20;
    auto resp = Await(client.Do(core::Context::Background(), std::move(req)));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->header.Get("X-Method"), "POST");
    EXPECT_EQ(resp->header.Get("X-Custom"), "c");
    EXPECT_EQ(resp->header.Get("X-Query"), "v" + std::to_string(i));
    EXPECT_TRUE(resp->body == std::string(sizes[i], static_cast<char>('a' + i)));
    EXPECT_EQ(resp->content_length, static_cast<int64_t>(sizes[i]));
  }
  EXPECT_EQ(transport->IdleConnCount(), 1);
  std::lock_guard lock(mu);
  ASSERT_EQ(remotes.size(), sizes.size());
  for (const std::string& r : remotes) EXPECT_EQ(r, remotes[0]);
}

// Yields its parts, then end of input or a failure.
// Polls pred for up to ten seconds.
template <class F>
bool Eventually(F pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

class PartsBody final : public BodyReader {
 public:
  PartsBody(std::vector<std::string> parts, core::Error end)
      : parts_(std::move(parts)), end_(std::move(end)) {}
  core::Task<core::Result<size_t>> Read(core::Context, char* p, size_t len) override {
    if (next_ == parts_.size()) {
      if (end_) co_return end_;
      co_return core::ErrEOF();
    }
    const std::string& part = parts_[next_];
    size_t n = std::min(len, part.size() - offset_);
    std::memcpy(p, part.data() + offset_, n);
    offset_ += n;
    if (offset_ == part.size()) {
      next_++;
      offset_ = 0;
    }
    co_return n;
  }
  void Close() override { closed = true; }
  std::atomic<bool> closed{false};

 private:
  std::vector<std::string> parts_;
  size_t next_ = 0;
  size_t offset_ = 0;
  core::Error end_;
};

// Yields its parts, waiting `gap` before each.
class PacedBody final : public BodyReader {
 public:
  PacedBody(std::vector<std::string> parts, core::Duration gap)
      : parts_(std::move(parts)), gap_(gap) {}
  core::Task<core::Result<size_t>> Read(core::Context, char* p, size_t len) override {
    if (next_ == parts_.size()) co_return core::ErrEOF();
    co_await testing::SleepFor(gap_);
    const std::string& part = parts_[next_++];
    size_t n = std::min(len, part.size());
    std::memcpy(p, part.data(), n);
    co_return n;
  }
  void Close() override {}

 private:
  std::vector<std::string> parts_;
  size_t next_ = 0;
  core::Duration gap_;
};

// A header field whose name or value would end the line (a value taken from a message, a token
// file with a line break in it) is refused before anything is sent: it could add fields of its
// own or a whole request.
TEST(ClientServerTest, HeaderFieldsThatWouldBreakTheLineAreRefused) {
  TestServer ts;
  std::atomic<int> served{0};
  std::mutex mu;
  std::vector<std::string> injected;
  ts.mux().Handle("/", [&](const core::Context&, const Request& req) -> core::Task<Response> {
    ++served;
    {
      std::lock_guard lock(mu);
      injected.push_back(req.header.Get("X-Injected"));
    }
    Response r;
    r.status = 204;
    co_return r;
  });
  ts.Start();
  Client client(DirectTransport());
  struct Case {
    std::string name, value;
  } cases[] = {
      {"X-Id", "a\r\nX-Injected: 1"},
      {"X-Id", "a\nX-Injected: 1"},
      {"X-Id", std::string("a\0b", 3)},
      {"X-Id\r\nX-Injected", "1"},
      {"X Id", "1"},
      {"", "1"},
  };
  for (const Case& c : cases) {
    Request req;
    req.method = "GET";
    req.url = ts.URL("/");
    req.header.Set(c.name, c.value);
    auto resp = Await(client.Do(core::Context::Background(), std::move(req)));
    ASSERT_FALSE(resp.ok()) << core::Quote(c.name) << ": " << core::Quote(c.value);
    EXPECT_NE(resp.error().message().find("invalid header field"), std::string::npos)
        << resp.error().message();
  }
  Request fine;
  fine.method = "GET";
  fine.url = ts.URL("/");
  fine.header.Set("X-Id", "a\tb c");
  auto ok = Await(client.Do(core::Context::Background(), std::move(fine)));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(served.load(), 1);
  std::lock_guard lock(mu);
  for (const std::string& v : injected) EXPECT_EQ(v, "");
}

TEST(ClientServerTest, StreamedAnswersArriveWholeOrBroken) {
  TestServer ts;
  std::vector<std::shared_ptr<PartsBody>> bodies = {
      std::make_shared<PartsBody>(std::vector<std::string>{"ab", std::string(40000, 'c'), "d"},
                                  core::Error()),
      std::make_shared<PartsBody>(std::vector<std::string>{"ab"}, core::Error("disk gone")),
  };
  std::atomic<int> served{0};
  ts.mux().Handle("/stream", [&](const core::Context&, const Request&) -> core::Task<Response> {
    Response r;
    r.status = 200;
    r.body_stream = bodies[served++];
    co_return r;
  });
  ts.Start();
  auto transport = DirectTransport();
  Client client(transport);

  auto whole = Await(client.Get(core::Context::Background(), ts.URL("/stream")));
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_FALSE(whole->body_error) << whole->body_error.message();
  EXPECT_TRUE(whole->body == "ab" + std::string(40000, 'c') + "d") << whole->body.size();
  // The server closes the stream once it has written the last byte, which may come after the
  // client has read it.
  EXPECT_TRUE(Eventually([&] { return bodies[0]->closed.load(); }));
  EXPECT_EQ(transport->IdleConnCount(), 1) << "a clean end keeps the connection";

  auto broken = Await(client.Get(core::Context::Background(), ts.URL("/stream")));
  // The header arrived, the body did not end: the client must not take "ab" for the answer.
  EXPECT_TRUE(!broken.ok() || broken->body_error);
  EXPECT_TRUE(Eventually([&] { return bodies[1]->closed.load(); }));
}

TEST(ClientServerTest, MuxRouting) {
  TestServer ts;
  ts.mux().Handle("/metrics", Fixed(TextResponse(200, "metrics")));
  ts.mux().Handle("/debug/pprof/", Fixed(TextResponse(200, "pprof")));
  ts.mux().Handle("/debug/pprof/heap", Fixed(TextResponse(200, "heap")));
  ts.Start();
  Client client(DirectTransport());
  struct Case {
    const char* path;
    int status;
    const char* body;
    const char* location;
  } cases[] = {
      {"/metrics", 200, "metrics", ""},
      {"/metrics/x", 404, "404 page not found\n", ""},
      {"/debug/pprof/", 200, "pprof", ""},
      {"/debug/pprof/goroutine?debug=1", 200, "pprof", ""},
      {"/debug/pprof/heap", 200, "heap", ""},
      {"/debug/pprof", 301, nullptr, "/debug/pprof/"},
      {"/nope", 404, "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    auto resp = Await(client.Get(core::Context::Background(), ts.URL(c.path)));
    ASSERT_TRUE(resp.ok()) << c.path << ": " << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << c.path;
    if (c.body != nullptr) {
      EXPECT_EQ(resp->body, c.body) << c.path;
    }
    EXPECT_EQ(resp->header.Get("Location"), c.location) << c.path;
  }
}

TEST(ClientServerTest, HeadersDribbledPastTheReadHeaderLimitAreCutOff) {
  // The agent's server configuration, on loopback.
  ServerConfig cfg = DefaultServerConfig(0);
  cfg.addr = "127.0.0.1:0";
  TestServer ts(cfg);
  ts.mux().Handle("/", Fixed(TextResponse(200, "ok")));
  ts.Start();
  // The first request of a connection, and one that follows an answer and a pause on a
  // kept-alive connection, whose idle limit (300 s) is far later than the header's.
  for (bool after_answer : {false, true}) {
    SCOPED_TRACE(after_answer ? "after an answer" : "first request");
    RawConn conn(ts.port());
    ASSERT_TRUE(conn.ok());
    if (after_answer) {
      ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      std::string answer;
      char b[512];
      while (answer.find("\r\n\r\nok") == std::string::npos) {
        ssize_t n = ::recv(conn.fd(), b, sizeof(b), 0);
        ASSERT_GT(n, 0) << answer;
        answer.append(b, static_cast<size_t>(n));
      }
      // Idle, the connection lives by the idle limit, well past the header limit of the
      // request it answered.
      EXPECT_FALSE(conn.ClosedWithin(1500));
    }
    ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: x\r\n"));
    // One header line every 100 ms would take 30 s in all; the server must hang up long before.
    bool cut = false;
    for (int i = 0; i < 300 && !cut; ++i) {
      if (conn.ClosedWithin(100)) {
        cut = true;
        break;
      }
      if (!conn.Send("X-Slow: " + std::to_string(i) + "\r\n")) cut = true;
    }
    EXPECT_TRUE(cut);
  }
}

TEST(ClientServerTest, OversizedHeaderBlockIsRefused) {
  ServerConfig cfg;
  cfg.max_header_bytes = 1024;
  TestServer ts(cfg);
  ts.mux().Handle("/", Fixed(TextResponse(200, "ok")));
  ts.Start();
  RawConn conn(ts.port());
  ASSERT_TRUE(
      conn.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'b') + "\r\n\r\n"));
  EXPECT_THAT(conn.ReadAll(), StartsWith("HTTP/1.1 431 Request Header Fields Too Large"));
}

// Chunk framing of a request that never ends (a chunk-size line, a trailer) is neither header
// nor body to the parser; the server holds no more than a header's worth of it and hangs up.
TEST(ClientServerTest, EndlessChunkFramingOfARequestIsCutOff) {
  const std::pair<const char*, std::string> cases[] = {
      {"chunk-size line", "1;"},
      {"trailer field", "0\r\nX-Trailer: "},
  };
  for (const auto& [name, start] : cases) {
    SCOPED_TRACE(name);
    ServerConfig cfg;  // no time limits: only the byte bound ends the request
    TestServer ts(cfg);
    ts.mux().Handle("/", Fixed(TextResponse(200, "ok")));
    ts.Start();
    constexpr size_t kOffered = size_t{64} << 20;
    size_t sent = 0;
    {
      kafkaproto::testing::Armed armed;
      RawConn conn(ts.port());
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE(
          conn.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + start));
      const std::string piece(64 << 10, 'x');
      while (sent < kOffered && conn.Send(piece)) sent += piece.size();
    }
    EXPECT_LT(sent, kOffered);
    EXPECT_LT(kafkaproto::testing::LargestAllocation(), size_t{4} << 20);
  }
}

TEST(ClientServerTest, BodiesAboveTheCapGet413) {
  ServerConfig cfg;
  cfg.max_body_bytes = 1000;
  TestServer ts(cfg);
  std::atomic<int> served{0};
  ts.mux().Handle("/", [&](const core::Context&, const Request& req) -> core::Task<Response> {
    served.fetch_add(1);
    co_return TextResponse(200, "got " + std::to_string(req.body.size()));
  });
  ts.Start();
  auto chunk = [](size_t n) {
    std::ostringstream hex;
    hex << std::hex << n;
    return hex.str() + "\r\n" + std::string(n, 'c') + "\r\n";
  };
  struct Case {
    const char* name;
    std::string request;  // sent whole; a declared body may be left out
    const char* want;
  } cases[] = {
      {"declared above, body never sent",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n", "HTTP/1.1 413 "},
      {"declared above with 100-continue",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 413 "},
      {"declared at the cap",
       "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1000\r\n\r\n" +
           std::string(1000, 'b'),
       "HTTP/1.1 200 "},
      {"chunked across the cap",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(600) +
           chunk(600) + "0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"chunked below the cap",
       "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunk(500) + chunk(400) + "0\r\n\r\n",
       "HTTP/1.1 200 "},
  };
  for (const Case& c : cases) {
    RawConn conn(ts.port());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(c.request)) << c.name;
    std::string answer = conn.ReadAll();
    EXPECT_THAT(answer, StartsWith(c.want)) << c.name;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << c.name;
  }
  EXPECT_EQ(served.load(), 2);
}

TEST(ClientServerTest, AgentServerRefusesADeclaredBodyAboveItsCap) {
  ServerConfig cfg = DefaultServerConfig(0);
  cfg.addr = "127.0.0.1:0";
  EXPECT_EQ(cfg.max_body_bytes, kMaxRequestBodyBytes);
  TestServer ts(cfg);
  ts.mux().Handle("/", Fixed(TextResponse(200, "ok")));
  ts.Start();
  RawConn conn(ts.port());
  ASSERT_TRUE(conn.Send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                        std::to_string(kMaxRequestBodyBytes + 1) + "\r\n\r\n"));
  EXPECT_THAT(conn.ReadAll(), StartsWith("HTTP/1.1 413 Request Entity Too Large"));
}

// A body is held as its bytes arrive: a client announcing a large body and sending a few bytes
// of it costs the server those bytes, not the announced length, with a cap and without one.
TEST(ClientServerTest, AnAnnouncedBodyIsNotReservedBeforeItArrives) {
  struct Case {
    uint64_t cap;
    uint64_t announced;
  } cases[] = {{kMaxRequestBodyBytes, kMaxRequestBodyBytes}, {0, uint64_t{1} << 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE("cap " + std::to_string(c.cap) + ", announced " + std::to_string(c.announced));
    ServerConfig cfg = DefaultServerConfig(0);
    cfg.addr = "127.0.0.1:0";
    cfg.max_body_bytes = c.cap;
    TestServer ts(cfg);
    std::atomic<int> served{0};
    ts.mux().Handle("/", [&](const core::Context&, const Request&) -> core::Task<Response> {
      ++served;
      co_return TextResponse(200, "ok");
    });
    ts.Start();
    std::string answer;
    {
      kafkaproto::testing::Armed armed;
      RawConn conn(ts.port());
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE(conn.Send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(c.announced) + "\r\n\r\n0123456789"));
      ::shutdown(conn.fd(), SHUT_WR);
      answer = conn.ReadAll();
    }
    // The body ended early: the connection is closed without an answer and nothing is served.
    EXPECT_EQ(answer, "");
    EXPECT_EQ(served.load(), 0);
    EXPECT_LT(kafkaproto::testing::LargestAllocation(), size_t{1} << 20);
  }
}

// A peer that sends its body too slowly, or does not read the answer, is hung up on by the
// read or the write limit; without them the connection would stay open for as long as the
// peer pleases.
// The write limit is either the whole answer's or each write's progress limit.
TEST(ClientServerTest, PeersTooSlowForTheBodyOrTheAnswerAreHungUpOn) {
  enum class Peer { kDribblesTheBody, kReadsNoAnswer, kReadsNoStreamedAnswer };
  struct Case {
    Peer peer;
    bool per_write;
  };
  for (Case c : {Case{Peer::kDribblesTheBody, false}, Case{Peer::kReadsNoAnswer, false},
                 Case{Peer::kReadsNoStreamedAnswer, false}, Case{Peer::kReadsNoAnswer, true},
                 Case{Peer::kReadsNoStreamedAnswer, true}}) {
    Peer peer = c.peer;
    SCOPED_TRACE(static_cast<int>(peer) * 10 + c.per_write);
    ServerConfig cfg;
    cfg.read_timeout = std::chrono::milliseconds(300);
    (c.per_write ? cfg.write_progress_timeout : cfg.write_timeout) = std::chrono::milliseconds(300);
    core::Event closed;
    cfg.conn_state = [&closed](const std::string&, ConnState s) {
      if (s == ConnState::kClosed) closed.Set();
    };
    TestServer ts(cfg);
    std::atomic<int> served{0};
    ts.mux().Handle("/", [&](const core::Context&, const Request&) -> core::Task<Response> {
      ++served;
      Response r;
      r.status = 200;
      if (peer == Peer::kReadsNoStreamedAnswer) {
        r.body_stream = std::make_shared<testing::EndlessBody>();
      } else {
        r.body = std::string(64 << 20, 'z');
      }
      co_return r;
    });
    ts.Start();
    RawConn conn(ts.port());
    ASSERT_TRUE(conn.ok());
    if (peer == Peer::kDribblesTheBody) {
      ASSERT_TRUE(conn.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
      // One byte every 20 ms would take over half an hour.
      for (int i = 0; i < 500 && !closed.IsSet(); ++i) {
        if (!conn.Send("b")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else {
      ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    EXPECT_TRUE(closed.WaitBlockingFor(std::chrono::seconds(10)));
    EXPECT_EQ(served.load(), peer == Peer::kDribblesTheBody ? 0 : 1);
  }
}

// The progress limit cuts no answer that keeps moving: a plain answer that a peer reads slowly
// for much longer than the limit arrives whole, and so does a streamed one whose chunks come
// further apart than the limit.
TEST(ClientServerTest, AnswersThatKeepMovingOutliveTheProgressLimit) {
  ServerConfig cfg;
  cfg.write_progress_timeout = std::chrono::milliseconds(500);
  TestServer ts(cfg);
  const size_t kPlain = size_t{24} << 20;
  ts.mux().Handle("/plain", Fixed(TextResponse(200, std::string(kPlain, 'p'))));
  ts.mux().Handle("/stream", [](const core::Context&, const Request&) -> core::Task<Response> {
    Response r;
    r.status = 200;
    r.body_stream = std::make_shared<PacedBody>(std::vector<std::string>{"one", "two", "three"},
                                                std::chrono::milliseconds(700));
    co_return r;
  });
  ts.Start();

  RawConn plain(ts.port());
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(plain.Send("GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  size_t got = 0;
  auto start = std::chrono::steady_clock::now();
  char b[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(plain.fd(), b, sizeof(b), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    // About 1 MiB every 50 ms: well over a second for the whole answer.
    if (got % (1 << 20) < static_cast<size_t>(n)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_GT(got, kPlain);

  Client client(DirectTransport());
  auto streamed = Await(client.Get(core::Context::Background(), ts.URL("/stream")));
  ASSERT_TRUE(streamed.ok()) << streamed.error().message();
  EXPECT_FALSE(streamed->body_error) << streamed->body_error.message();
  EXPECT_EQ(streamed->body, "onetwothree");
}

TEST(ClientServerTest, MalformedRequestGets400) {
  TestServer ts;
  ts.Start();
  RawConn conn(ts.port());
  ASSERT_TRUE(conn.Send("NOT HTTP AT ALL\r\n\r\n"));
  EXPECT_THAT(conn.ReadAll(), StartsWith("HTTP/1.1 400 Bad Request"));
}

TEST(ClientServerTest, CloseWaitsForActiveRequestsAndEndsServing) {
  TestServer ts;
  core::Event release, entered;
  ts.mux().Handle("/slow", [&](const core::Context&, const Request&) -> core::Task<Response> {
    entered.Set();
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
    co_await testing::WaitEvent(release, ctx);
    cancel();
    co_return TextResponse(200, "done");
  });
  ts.mux().Handle("/fast", Fixed(TextResponse(200, "fast")));
  ts.Start();
  EXPECT_EQ(ts.server().Addr(), "127.0.0.1:0");
  auto transport = DirectTransport();
  Client client(transport);
  // An idle keep-alive connection does not hold up Close.
  ASSERT_TRUE(Await(client.Get(core::Context::Background(), ts.URL("/fast"))).ok());
  ASSERT_EQ(transport->IdleConnCount(), 1);

  Client other(DirectTransport());
  auto pending = boost::asio::co_spawn(
      core::Executor::Default().executor(),
      [&]() -> core::Task<std::optional<core::Result<Response>>> {
        co_return co_await other.Get(core::Context::Background(), ts.URL("/slow"));
      },
      boost::asio::use_future);
  ASSERT_TRUE(entered.WaitBlockingFor(std::chrono::seconds(10)));

  auto [short_ctx, cancel] =
      core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(200));
  core::Error early = core::RunSync(ts.server().Close(short_ctx));
  cancel();
  EXPECT_TRUE(core::Is(early, core::ErrDeadlineExceeded())) << early.message();

  release.Set();
  auto slow = pending.get();
  ASSERT_TRUE(slow->ok()) << slow->error().message();
  EXPECT_EQ((*slow)->body, "done");
  // The answer written during shutdown closes its connection.
  EXPECT_EQ((*slow)->header.Get("Connection"), "close");
  core::Error served = ts.Stop();
  EXPECT_TRUE(core::Is(served, ErrServerClosed())) << served.message();
  EXPECT_EQ(served.message(), "http: Server closed");
}

TEST(ClientServerTest, ServerClosedBeforeItServesBindsNothing) {
  TestServer ts;
  core::Error closed = core::RunSync(ts.server().Close(core::Context::Background()));
  EXPECT_FALSE(closed) << closed.message();
  core::Error listened = ts.server().Listen();
  EXPECT_TRUE(core::Is(listened, ErrServerClosed())) << listened.message();
  EXPECT_EQ(ts.port(), 0);
  core::Error served = core::RunSync(ts.server().ListenAndServe());
  EXPECT_TRUE(core::Is(served, ErrServerClosed())) << served.message();
  EXPECT_EQ(ts.port(), 0);
}

// Reads from the connection until what arrived ends with `tail`, or the connection ends.
std::string ReadUntil(RawConn& c, std::string_view tail) {
  std::string out;
  char b[4096];
  while (out.size() < tail.size() || out.compare(out.size() - tail.size(), tail.size(), tail)) {
    ssize_t n = ::recv(c.fd(), b, sizeof(b), 0);
    if (n <= 0) break;
    out.append(b, static_cast<size_t>(n));
  }
  return out;
}

// A handler's context ends when its client goes away, also for a later request on a kept
// connection, while a client that stays leaves it alone.
TEST(ClientServerTest, HandlerContextEndsWhenItsClientGoesAway) {
  TestServer ts;
  // One pair of events for each client: the first goes away, the second waits.
  core::Event entered[2], ended[2];
  std::atomic<int> round{0};
  std::atomic<bool> cut[2] = {false, false};
  ts.mux().Handle("/fast", Fixed(TextResponse(200, "fast")));
  ts.mux().Handle("/wait", [&](const core::Context& ctx, const Request&) -> core::Task<Response> {
    const int i = round.load();
    entered[i].Set();
    core::Error slept = co_await core::Sleep(ctx, std::chrono::milliseconds(1500));
    cut[i] = static_cast<bool>(slept);
    ended[i].Set();
    co_return TextResponse(200, "late");
  });
  ts.Start();
  auto& answer = ReadUntil;
  {
    RawConn c(ts.port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(answer(c, "fast"), ::testing::StartsWith("HTTP/1.1 200"));
    ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(entered[0].WaitBlockingFor(std::chrono::seconds(10)));
  }
  ASSERT_TRUE(ended[0].WaitBlockingFor(std::chrono::seconds(10)));
  EXPECT_TRUE(cut[0].load());

  // A client that waits gets the answer of a handler that ran its course.
  round = 1;
  RawConn c(ts.port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(answer(c, "fast"), ::testing::StartsWith("HTTP/1.1 200"));
  ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(answer(c, "late"), ::testing::StartsWith("HTTP/1.1 200"));
  ASSERT_TRUE(ended[1].WaitBlockingFor(std::chrono::seconds(10)));
  EXPECT_FALSE(cut[1].load());
}

// A request that arrives while the one before it is being handled is answered after it, and
// its bytes do not end the running handler's context; a body sent with it arrives whole.
TEST(ClientServerTest, RequestArrivingWhileAHandlerRunsIsAnsweredAfterIt) {
  TestServer ts;
  core::Event entered, release;
  std::atomic<bool> cut{false};
  ts.mux().Handle("/hold", [&](const core::Context& ctx, const Request&) -> core::Task<Response> {
    entered.Set();
    core::Error e = co_await core::WaitEvent(release, ctx);
    cut = static_cast<bool>(e) || ctx.IsDone();
    co_return TextResponse(200, "held");
  });
  ts.mux().Handle("/echo", [](const core::Context&, const Request& req) -> core::Task<Response> {
    co_return TextResponse(200, "echo:" + req.body + ".");
  });
  ts.Start();
  RawConn c(ts.port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.WaitBlockingFor(std::chrono::seconds(10)));
  const std::string body(3000, 'b');
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\n\r\n" +
                     body.substr(0, 1000)));
  // The server has the second request's head while the first handler still waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(c.Send(body.substr(1000)));
  release.Set();
  std::string out = ReadUntil(c, "echo:" + body + ".");
  size_t held = out.find("held");
  size_t echoed = out.find("echo:" + body + ".");
  ASSERT_NE(held, std::string::npos) << out;
  ASSERT_NE(echoed, std::string::npos) << out.substr(0, 300);
  EXPECT_LT(held, echoed);
  EXPECT_THAT(out, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_FALSE(cut.load());
}

// What a handler that takes its connection over keeps: the connection stays among the server's
// open ones, and in its slot under the cap, until the taker drops it; Close closes its socket.
class HandOverTest : public ::testing::Test {
 protected:
  // The answer that takes the connection: the taker writes "taken\n", then reads until the
  // socket fails, then keeps the connection until `release` is set.
  Handler Taker() {
    return [this](const core::Context&, const Request&) -> core::Task<Response> {
      Response r;
      r.hijack = [this](std::shared_ptr<ServerConn> c) {
        auto ex = c->lowest().get_executor();
        boost::asio::co_spawn(ex, Serve(std::move(c)), boost::asio::detached);
      };
      co_return r;
    };
  }
  core::Task<void> Serve(std::shared_ptr<ServerConn> c) {
    boost::system::error_code ec;
    auto tok = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
    co_await boost::asio::async_write(c->lowest().socket(), boost::asio::buffer("taken\n", 6), tok);
    char b[64];
    while (!ec) co_await c->lowest().socket().async_read_some(boost::asio::buffer(b), tok);
    read_failed_.Set();
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
    co_await testing::WaitEvent(release_, ctx);
    cancel();
    released_ = true;
  }

  core::Event read_failed_, release_;
  std::atomic<bool> released_{false};
};

TEST_F(HandOverTest, HandedOverConnectionHoldsItsSlotUntilDropped) {
  ServerConfig cfg;
  cfg.max_conns = 1;
  std::vector<ConnState> states;
  std::mutex mu;
  cfg.conn_state = [&](const std::string&, ConnState s) {
    std::lock_guard lock(mu);
    states.push_back(s);
  };
  TestServer ts(cfg);
  ts.mux().Handle("/up", Taker());
  std::atomic<bool> served_after_release{false};
  ts.mux().Handle("/after", [&](const core::Context&, const Request&) -> core::Task<Response> {
    served_after_release = released_.load();
    co_return TextResponse(200, "after");
  });
  ts.Start();

  RawConn taken(ts.port());
  ASSERT_TRUE(taken.ok());
  ASSERT_TRUE(taken.Send("GET /up HTTP/1.1\r\nHost: x\r\n\r\n"));
  char line[7] = {};
  ASSERT_EQ(::recv(taken.fd(), line, 6, MSG_WAITALL), 6);
  EXPECT_STREQ(line, "taken\n");

  // The second connection waits for the slot: it is served only once the first is dropped.
  RawConn second(ts.port());
  ASSERT_TRUE(second.Send("GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_FALSE(second.ClosedWithin(300));
  ::shutdown(taken.fd(), SHUT_WR);  // the taker's read fails
  ASSERT_TRUE(read_failed_.WaitBlockingFor(std::chrono::seconds(10)));
  release_.Set();
  std::string answer = second.ReadAll();
  EXPECT_THAT(answer, HasSubstr("after"));
  EXPECT_TRUE(served_after_release);
  {
    std::lock_guard lock(mu);
    EXPECT_NE(std::find(states.begin(), states.end(), ConnState::kHijacked), states.end());
  }
}

TEST_F(HandOverTest, CloseWaitsForHandedOverConnectionsThenClosesThem) {
  TestServer ts;
  ts.mux().Handle("/up", Taker());
  ts.Start();
  RawConn taken(ts.port());
  ASSERT_TRUE(taken.Send("GET /up HTTP/1.1\r\nHost: x\r\n\r\n"));
  char line[7] = {};
  ASSERT_EQ(::recv(taken.fd(), line, 6, MSG_WAITALL), 6);
  // A graceful close waits for the handed-over connection like an active one; when its wait
  // ends, the connection is closed, which ends the taker's read.
  auto [ctx, cancel] =
      core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(200));
  core::Error early = core::RunSync(ts.server().Close(ctx));
  cancel();
  EXPECT_TRUE(core::Is(early, core::ErrDeadlineExceeded())) << early.message();
  ASSERT_TRUE(read_failed_.WaitBlockingFor(std::chrono::seconds(10)));
  EXPECT_TRUE(taken.ClosedWithin(10000));
  // Once the taker drops it, the server is done.
  release_.Set();
  core::Error served = ts.Stop();
  EXPECT_TRUE(core::Is(served, ErrServerClosed())) << served.message();
  EXPECT_TRUE(released_);
}

// "/fast" answers at once; "/slow" answers once release is set (or after 10 s).
void HandleFastAndSlow(TestServer& ts, const core::Event& release) {
  ts.mux().Handle("/fast", Fixed(TextResponse(200, "fast")));
  ts.mux().Handle("/slow", [release](const core::Context&, const Request&) -> core::Task<Response> {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
    co_await testing::WaitEvent(release, ctx);
    cancel();
    co_return TextResponse(200, "late");
  });
}

// On a new connection the call runs on the connection's strand, on a kept one on the caller's
// task: the context's end cuts either short, and the connection is not kept.
TEST(ClientServerTest, ContextEndsACallInFlight) {
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept connection" : "new connection");
    TestServer ts;
    core::Event release;
    HandleFastAndSlow(ts, release);
    ts.Start();
    auto transport = DirectTransport();
    Client client(transport);
    if (kept) {
      auto warm = Await(client.Get(core::Context::Background(), ts.URL("/fast")));
      ASSERT_TRUE(warm.ok()) << warm.error().message();
      ASSERT_EQ(transport->IdleConnCount(), 1);
    }
    auto [ctx, cancel] =
        core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(100));
    auto resp = Await(client.Get(ctx, ts.URL("/slow")));
    cancel();
    release.Set();
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(core::Is(resp.error(), core::ErrDeadlineExceeded()));
    EXPECT_EQ(resp.error().message(),
              core::Sprintf("Get \"%s\": context deadline exceeded", ts.URL("/slow")));
    EXPECT_EQ(transport->IdleConnCount(), 0);
    // The next call dials afresh and is answered.
    auto after = Await(client.Get(core::Context::Background(), ts.URL("/fast")));
    ASSERT_TRUE(after.ok()) << after.error().message();
    EXPECT_EQ(after->body, "fast");
  }
}

// A request's own time limit ends its call exactly like a context of that timeout: on a new
// connection, on a kept one, and on a kept one whose watch was armed by an earlier request for
// a limit that comes before this one's (it must wait on to this request's limit, not end it
// early). Calls within their limit keep their connection.
TEST(ClientServerTest, RequestTimeoutBoundsEachCall) {
  using Clock = std::chrono::steady_clock;
  const auto limit = std::chrono::milliseconds(300);
  struct Case {
    const char* name;
    bool kept;
    std::chrono::milliseconds pause_after_warm;
  };
  for (const Case& c : {Case{"new connection", false, std::chrono::milliseconds(0)},
                        Case{"kept connection", true, std::chrono::milliseconds(0)},
                        Case{"kept, watch armed earlier", true, std::chrono::milliseconds(200)}}) {
    SCOPED_TRACE(c.name);
    TestServer ts;
    core::Event release;
    HandleFastAndSlow(ts, release);
    ts.Start();
    auto transport = DirectTransport();
    Client client(transport);
    auto timed = [&](const std::string& path) {
      Request req;
      req.url = ts.URL(path);
      req.timeout = limit;
      return req;
    };
    if (c.kept) {
      // The first call dials; the second runs on the kept connection and arms its watch.
      for (int i = 0; i < 2; ++i) {
        auto warm = Await(client.Do(core::Context::Background(), timed("/fast")));
        ASSERT_TRUE(warm.ok()) << warm.error().message();
        ASSERT_EQ(transport->IdleConnCount(), 1);
      }
      std::this_thread::sleep_for(c.pause_after_warm);
    }
    const auto start = Clock::now();
    auto resp = Await(client.Do(core::Context::Background(), timed("/slow")));
    const auto took = Clock::now() - start;
    release.Set();
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(core::Is(resp.error(), core::ErrDeadlineExceeded())) << resp.error().message();
    EXPECT_EQ(resp.error().message(),
              core::Sprintf("Get \"%s\": context deadline exceeded", ts.URL("/slow")));
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + std::chrono::seconds(3));
    EXPECT_EQ(transport->IdleConnCount(), 0);
    // The next call dials afresh, is answered within its limit and keeps its connection.
    auto after = Await(client.Do(core::Context::Background(), timed("/fast")));
    ASSERT_TRUE(after.ok()) << after.error().message();
    EXPECT_EQ(after->body, "fast");
    EXPECT_EQ(transport->IdleConnCount(), 1);
  }
}

TEST(ClientServerTest, FailsAtOnceOnAnEndedContextAndOnRefusedConnections) {
  Client client(DirectTransport());
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto r = Await(client.Get(ctx, "http://127.0.0.1:1/"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled()));

  // A port that was just free: nobody listens there.
  uint16_t port;
  {
    TestServer ts;
    ts.Start();
    port = ts.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto refused = Await(client.Get(core::Context::Background(), url));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(),
              StartsWith(core::Sprintf("Get \"%s\": dial tcp 127.0.0.1:%d: ", url, port)));

  auto bad = Await(client.Get(core::Context::Background(), "ftp://x/"));
  EXPECT_FALSE(bad.ok());

  // The URL an error names leaves out the user information: errors end up in logs.
  std::string with_secret = "http://user:s3cret@127.0.0.1:" + std::to_string(port) + "/";
  auto hidden = Await(client.Get(core::Context::Background(), with_secret));
  ASSERT_FALSE(hidden.ok());
  EXPECT_THAT(hidden.error().message(), StartsWith(core::Sprintf("Get \"%s\": ", url)));
  EXPECT_THAT(hidden.error().message(), Not(HasSubstr("s3cret")));
}

TEST(ClientServerTest, AnswerAboveTheCapIsNotKept) {
  TestServer ts;
  ts.mux().Handle("/big", Fixed(TextResponse(200, std::string(1000, 'x'))));
  ts.Start();
  Client client(DirectTransport());
  Request req;
  req.url = ts.URL("/big");
  req.max_response_bytes = 100;
  auto resp = Await(client.Do(core::Context::Background(), req));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(core::Is(resp->body_error, ErrBodyTooLarge())) << resp->body_error.message();
  req.max_response_bytes = 1000;
  auto fits = Await(client.Do(core::Context::Background(), req));
  ASSERT_TRUE(fits.ok());
  EXPECT_FALSE(fits->body_error);
  EXPECT_EQ(fits->body.size(), 1000u);
}

// Reads a streamed body to its end (or first error) in chunks of n bytes.
std::pair<std::string, core::Error> ReadBody(BodyReader& body, size_t n) {
  std::string out, buf(n, '\0');
  for (;;) {
    auto r = Await(body.Read(core::Context::Background(), buf.data(), buf.size()));
    if (!r.ok()) return {out, r.error()};
    out.append(buf.data(), *r);
  }
}

// Reads an answer's streamed body to its end through one 64 KiB buffer (the reader keeps
// nothing, so what the stream holds is what is measured): the error that ended it, and in *read
// the bytes read.
core::Error DrainBody(const Response& resp, size_t* read) {
  core::Error err = resp.body_error;
  std::string buf(64 << 10, '\0');
  while (!err && resp.body_stream) {
    auto n = Await(resp.body_stream->Read(core::Context::Background(), buf.data(), buf.size()));
    if (!n.ok()) return n.error();
    *read += *n;
  }
  return err;
}

// Answers larger than their cap fail with ErrBodyTooLarge, and the client holds no more than the
// cap meanwhile: an announced length is not allocated ahead, and a body without one is counted
// as it arrives and cut off at the cap.
TEST(ClientServerTest, AnswersAboveTheirCapFailAsTheyArrive) {
  using Body = testing::OversizedAnswerServer::Body;
  constexpr int64_t kSmallCap = 1 << 20;
  struct Case {
    const char* name;
    Body body;
    uint64_t announced;
    std::optional<int64_t> cap;  // none: the default
    bool stream;
  };
  const Case cases[] = {
      {"announced far beyond the default cap", Body::kAnnounced, uint64_t{1} << 45, {}, false},
      {"announced one byte above the default cap",
       Body::kAnnounced,
       uint64_t(kDefaultMaxResponseBytes) + 1,
       {},
       false},
      {"chunks without end, default cap", Body::kEndlessChunks, 0, {}, false},
      {"a body up to the connection's end", Body::kUntilClose, 0, {}, false},
      {"chunks without end, own cap", Body::kEndlessChunks, 0, kSmallCap, false},
      {"streamed, announced beyond its cap", Body::kAnnounced, uint64_t{1} << 45, kSmallCap, true},
      {"streamed, chunks without end", Body::kEndlessChunks, 0, kSmallCap, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int64_t cap = tc.cap.value_or(kDefaultMaxResponseBytes);
    testing::OversizedAnswerServer stub(200, tc.body, tc.announced);
    Client client(DirectTransport());
    Request req;
    req.url = stub.URL("/big");
    req.max_response_bytes = tc.cap;
    req.stream_response = tc.stream;
    core::Error err;
    size_t streamed = 0;
    {
      kafkaproto::testing::Armed armed;
      auto resp = Await(client.Do(core::Context::Background(), req));
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      EXPECT_EQ(resp->status, 200);
      err = DrainBody(*resp, &streamed);
      EXPECT_LE(resp->body.size(), static_cast<size_t>(cap));
    }
    EXPECT_TRUE(core::Is(err, ErrBodyTooLarge())) << err.message();
    EXPECT_THAT(err.message(), HasSubstr(core::Sprintf("answer larger than %d bytes", cap)));
    EXPECT_LE(streamed, static_cast<size_t>(cap));
    // Buffers of the connection and the stub's own come on top, but nothing near twice the cap.
    EXPECT_LE(kafkaproto::testing::LargestAllocation(), static_cast<size_t>(cap) + 1);
    if (tc.body != Body::kAnnounced) {
      EXPECT_GT(stub.BodyBytesSent(), static_cast<uint64_t>(cap));
    }
  }
}

// Chunk framing that never ends (a chunk-size line, a trailer) is not body, so no body cap
// counts it; the client still holds no more than a header's worth of it before it gives up.
TEST(ClientServerTest, ChunkFramingWithoutEndIsCutOff) {
  using Body = testing::OversizedAnswerServer::Body;
  constexpr uint64_t kFramingSent = uint64_t{32} << 20;
  const std::pair<const char*, Body> cases[] = {
      {"chunk-size line", Body::kChunkSizeLine},
      {"trailer field", Body::kTrailerLine},
      {"trailer fields", Body::kTrailerFields},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    for (bool stream : {false, true}) {
      SCOPED_TRACE(stream ? "streamed" : "read whole");
      testing::OversizedAnswerServer stub(200, body, kFramingSent);
      Client client(DirectTransport());
      Request req;
      req.url = stub.URL("/framing");
      req.stream_response = stream;
      core::Error err;
      {
        kafkaproto::testing::Armed armed;
        auto resp = Await(client.Do(core::Context::Background(), req));
        ASSERT_TRUE(resp.ok()) << resp.error().message();
        size_t read = 0;
        err = DrainBody(*resp, &read);
      }
      EXPECT_FALSE(core::Is(err, core::ErrUnexpectedEOF())) << err.message();
      EXPECT_THAT(err.message(), HasSubstr("chunk framing larger than"));
      EXPECT_LE(kafkaproto::testing::LargestAllocation(), size_t{12} << 20);
    }
  }
}

// Interim answers (1xx) before the answer share its header's cap: a server that sends them
// without end is not read without end.
TEST(ClientServerTest, InterimAnswersShareTheHeaderCap) {
  using Body = testing::OversizedAnswerServer::Body;
  struct Case {
    uint64_t interim_bytes;
    bool answered;
  } cases[] = {{64 << 10, true}, {uint64_t{12} << 20, false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.interim_bytes) + " bytes of interim answers");
    testing::OversizedAnswerServer stub(200, Body::kInformational, tc.interim_bytes);
    Client client(DirectTransport());
    auto resp = Await(client.Get(core::Context::Background(), stub.URL("/interim")));
    if (tc.answered) {
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      EXPECT_EQ(resp->status, 200);
    } else {
      ASSERT_FALSE(resp.ok()) << resp->status;
      EXPECT_THAT(resp.error().message(), HasSubstr("header limit"));
    }
  }
}

// An answer of exactly the default cap is read whole, without a cap asked for.
TEST(ClientServerTest, AnswerAtTheDefaultCapIsRead) {
  TestServer ts;
  ts.mux().Handle("/eight", Fixed(TextResponse(200, std::string(kDefaultMaxResponseBytes, 'e'))));
  ts.Start();
  Client client(DirectTransport());
  auto resp = Await(client.Get(core::Context::Background(), ts.URL("/eight")));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_FALSE(resp->body_error) << resp->body_error.message();
  EXPECT_EQ(resp->body.size(), static_cast<size_t>(kDefaultMaxResponseBytes));
}

TEST(ClientServerTest, StreamedAnswerIsReadAsItArrives) {
  TestServer ts;
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ts.mux().Handle("/big", Fixed(TextResponse(200, big)));
  ts.Start();
  auto transport = DirectTransport();
  Client client(transport);
  Request req;
  req.url = ts.URL("/big");
  req.stream_response = true;

  // Read whole: every byte, and the connection goes back to the pool.
  auto resp = Await(client.Do(core::Context::Background(), req));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(resp->body.empty());
  ASSERT_TRUE(resp->body_stream);
  EXPECT_EQ(transport->IdleConnCount(), 0) << "the body still holds its connection";
  auto [got, end] = ReadBody(*resp->body_stream, 7001);
  EXPECT_TRUE(end.SameAs(core::ErrEOF())) << end.message();
  EXPECT_EQ(got, big);
  EXPECT_EQ(transport->IdleConnCount(), 1);

  // Closed early: the connection, with the rest of the body unread, is not reused.
  auto part = Await(client.Do(core::Context::Background(), req));
  ASSERT_TRUE(part.ok() && part->body_stream);
  std::string ten(10, '\0');
  auto n = Await(part->body_stream->Read(core::Context::Background(), ten.data(), ten.size()));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(ten.substr(0, *n), big.substr(0, *n));
  part->body_stream->Close();
  EXPECT_EQ(transport->IdleConnCount(), 0);
  EXPECT_FALSE(Await(part->body_stream->Read(core::Context::Background(), ten.data(), 1)).ok());

  // The cap holds for streamed answers too: a larger declared length is refused at once.
  req.max_response_bytes = 1000;
  auto capped = Await(client.Do(core::Context::Background(), req));
  ASSERT_TRUE(capped.ok());
  EXPECT_TRUE(core::Is(capped->body_error, ErrBodyTooLarge())) << capped->body_error.message();
  EXPECT_FALSE(capped->body_stream);
}

// A listening socket on a free loopback port, its address in a; -1 when none could be made.
int LoopbackListener(sockaddr_in& a) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  a = sockaddr_in{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(lfd, 4) != 0 || ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (lfd >= 0) ::close(lfd);
    return -1;
  }
  return lfd;
}

// The bytes of each request on one kept connection, as a server reads them: the Host field first,
// the request's fields in order without those the transport sets itself, the body's length for a
// body or a method that takes one. A long head followed by shorter ones shows that nothing of an
// earlier request is sent again.
TEST(ClientServerTest, RequestHeadsAreWrittenAsSent) {
  sockaddr_in a{};
  int lfd = LoopbackListener(a);
  ASSERT_GE(lfd, 0);
  const std::string host = core::Sprintf("127.0.0.1:%d", ntohs(a.sin_port));

  struct Case {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"POST",
       "/a?q=1",
       "hello",
       {{"Content-Type", "text/plain"},
        {"X-Two", "1"},
        {"Content-Length", "99"},
        {"Transfer-Encoding", "chunked"},
        {"X-Two", "2"}},
       "POST /a?q=1 HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Type: text/plain\r\nX-Two: 1\r\nX-Two: 2\r\nContent-Length: "
           "5\r\n\r\nhello"},
      {"GET",
       "/b",
       "",
       {{"Host", "example.test"}},
       "GET /b HTTP/1.1\r\nHost: example.test\r\n\r\n"},
      {"PUT", "/c", "", {}, "PUT /c HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n\r\n"},
      {"DELETE",
       "/d",
       "xy",
       {},
       "DELETE /d HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 2\r\n\r\nxy"},
  };
  std::vector<std::string> seen;
  int conns = 0;
  std::thread server([&] {
    std::string in;
    int c = -1;
    while (seen.size() < cases.size()) {
      if (c < 0) {
        c = ::accept(lfd, nullptr, nullptr);
        ++conns;
      }
      size_t end = in.find("\r\n\r\n");
      size_t need = 0;
      if (end != std::string::npos) {
        size_t at = in.find("Content-Length: ");
        if (at != std::string::npos && at < end) need = std::stoul(in.substr(at + 16));
      }
      if (end != std::string::npos && in.size() >= end + 4 + need) {
        seen.push_back(in.substr(0, end + 4 + need));
        in.erase(0, end + 4 + need);
        const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        ::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
        continue;
      }
      char buf[4096];
      ssize_t got = ::recv(c, buf, sizeof buf, 0);
      if (got <= 0) break;
      in.append(buf, static_cast<size_t>(got));
    }
    if (c >= 0) ::close(c);
  });
  Client client(DirectTransport());
  for (const Case& k : cases) {
    Request req;
    req.method = k.method;
    req.url = "http://" + host + k.path;
    req.body = k.body;
    for (const auto& [name, value] : k.fields) req.header.Add(name, value);
    auto resp = Await(client.Do(core::Context::Background(), req));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
  }
  server.join();
  ::close(lfd);
  ASSERT_EQ(seen.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(seen[i], cases[i].want) << "case " << i;
  EXPECT_EQ(conns, 1);
}

TEST(ClientServerTest, ResetInTheMiddleOfABodyCarriesItsSystemErrorCode) {
  sockaddr_in a{};
  int lfd = LoopbackListener(a);
  ASSERT_GE(lfd, 0);
  // Answers with a header that promises 100000 bytes, sends 1000, then resets.
  std::thread server([lfd] {
    int c = ::accept(lfd, nullptr, nullptr);
    char buf[4096];
    ssize_t got = ::recv(c, buf, sizeof buf, 0);
    (void)got;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'b');
    ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    linger lg{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(c);
  });
  Client client(DirectTransport());
  Request req;
  req.url = core::Sprintf("http://127.0.0.1:%d/x", ntohs(a.sin_port));
  req.stream_response = true;
  auto resp = Await(client.Do(core::Context::Background(), req));
  server.join();
  ::close(lfd);
  // The reset may come before the header is read; either way it must say what it was.
  core::Error err;
  if (!resp.ok()) {
    err = resp.error();
  } else {
    ASSERT_TRUE(resp->body_stream);
    err = ReadBody(*resp->body_stream, 512).second;
  }
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::IsConnectionReset(err)) << err.message();
}

TEST(ClientServerTest, PerHostCapMakesRequestsWait) {
  TestServer ts;
  std::atomic<int> active{0}, max_active{0};
  ts.mux().Handle("/", [&](const core::Context&, const Request&) -> core::Task<Response> {
    int now = ++active;
    int seen = max_active.load();
    while (now > seen && !max_active.compare_exchange_weak(seen, now)) {
    }
    co_await testing::SleepFor(std::chrono::milliseconds(20));
    --active;
    co_return TextResponse(200, "ok");
  });
  ts.Start();
  TransportOptions opts;
  opts.max_conns_per_host = 1;
  Client client(DirectTransport(opts));
  std::vector<std::future<std::optional<core::Result<Response>>>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(boost::asio::co_spawn(
        core::Executor::Default().executor(),
        [&]() -> core::Task<std::optional<core::Result<Response>>> {
          co_return co_await client.Get(core::Context::Background(), ts.URL("/"));
        },
        boost::asio::use_future));
  }
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_TRUE(r->ok()) << r->error().message();
  }
  EXPECT_EQ(max_active.load(), 1);
}

// Closed long enough ago, the connection is found closed before it is used; closed a moment
// before the next request, which then takes it unchecked, the request goes again on a new one.
TEST(ClientServerTest, ConnectionClosedByTheServerWhileIdleIsNotReused) {
  for (auto idle : {std::chrono::milliseconds(50), std::chrono::milliseconds(1)}) {
    SCOPED_TRACE(idle.count());
    ServerConfig cfg;
    cfg.idle_timeout = idle;
    core::Event closed;
    std::atomic<int> closes{0};
    cfg.conn_state = [&](const std::string&, ConnState s) {
      if (s == ConnState::kClosed && ++closes == 1) closed.Set();
    };
    TestServer ts(cfg);
    ts.mux().Handle("/", Fixed(TextResponse(200, "ok")));
    ts.Start();
    auto transport = DirectTransport();
    Client client(transport);
    ASSERT_TRUE(Await(client.Get(core::Context::Background(), ts.URL("/"))).ok());
    ASSERT_TRUE(closed.WaitBlockingFor(std::chrono::seconds(10)));
    auto again = Await(client.Get(core::Context::Background(), ts.URL("/")));
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->body, "ok");
  }
}

// A kept connection that the server closes after reading a request, before any byte of an
// answer: the server may have acted on it, so only a request that may be repeated is sent again
// on a new connection; a POST fails instead of running twice.
TEST(ClientServerTest, OnlyRepeatableRequestsAreSentAgainAfterAKeptConnectionCloses) {
  for (const std::string method : {"POST", "GET", "PUT"}) {
    SCOPED_TRACE(method);
    std::atomic<int> seen{0};
    testing::LoopbackAcceptor server([&](int fd) {
      for (int on_conn = 1;; ++on_conn) {
        std::string head = server.ReadHead(fd);
        if (head.empty()) break;
        ++seen;
        if (on_conn == 2) break;  // read, then closed without a word
        const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        (void)::send(fd, ok, sizeof ok - 1, MSG_NOSIGNAL);
      }
      ::close(fd);
    });
    Client client(DirectTransport());
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    auto call = [&] {
      Request req;
      req.method = method;
      req.url = url;
      return Await(client.Do(core::Context::Background(), std::move(req)));
    };
    ASSERT_TRUE(call().ok());
    auto second = call();
    if (method == "POST") {
      EXPECT_FALSE(second.ok());
      EXPECT_EQ(seen.load(), 2);
    } else {
      ASSERT_TRUE(second.ok()) << second.error().message();
      EXPECT_EQ(second->body, "ok");
      EXPECT_EQ(seen.load(), 3);
    }
  }
}

TEST(CompressionTest, PlainClientSeesCompressedAnswersUntouched) {
  GzipResource gz(1);
  Response packed = TextResponse(200, *gz.Compress("plain text"));
  packed.header.Set("Content-Encoding", "gzip");
  TestServer ts;
  ts.mux().Handle("/", Fixed(packed));
  Response caps = packed;
  caps.header.Set("Content-Encoding", "GZIP");
  ts.mux().Handle("/caps", Fixed(caps));
  ts.Start();

  Client plain(DirectTransport());
  auto r = Await(plain.Get(core::Context::Background(), ts.URL("/")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, packed.body);
  EXPECT_EQ(r->header.Get("Content-Encoding"), "gzip");

  // Any gzip answer is decoded by the compression layer, asked for or not; "GZIP" is not gzip.
  auto client = NewCompressionRoundTripper(DirectTransport(), 1, false, false);
  Client decoding(client);
  auto d = Await(decoding.Get(core::Context::Background(), ts.URL("/")));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->body, "plain text");
  EXPECT_TRUE(d->uncompressed);
  EXPECT_FALSE(d->header.Has("Content-Encoding"));
  EXPECT_FALSE(d->header.Has("Content-Length"));
  EXPECT_EQ(d->content_length, -1);
  auto c = Await(decoding.Get(core::Context::Background(), ts.URL("/caps")));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->body, packed.body);
  EXPECT_FALSE(c->uncompressed);
}

TEST(CompressionTest, CompressesRequestsAndAsksForCompressedAnswers) {
  TestServer ts;
  ts.mux().Handle("/", [](const core::Context&, const Request& req) -> core::Task<Response> {
    GzipResource gz(1);
    Response r;
    r.status = 200;
    r.header.Set("X-Got-Encoding", req.header.Get("Content-Encoding"));
    r.header.Set("X-Got-Length", req.header.Get("Content-Length"));
    r.header.Set("X-Got-Accept", req.header.Get("Accept-Encoding"));
    std::string body = req.body;
    if (req.header.Get("Content-Encoding") == "gzip") body = gz.Decompress(req.body).value_or("?");
    r.header.Set("X-Got-Body", body.substr(0, 5));
    r.body = *gz.Compress(body);
    r.header.Set("Content-Encoding", "gzip");
    co_return r;
  });
  ts.Start();
  Client client(NewCompressionRoundTripper(DirectTransport(), 1, true, true));

  Request req;
  req.method = "POST";
  req.url = ts.URL("/");
  req.body = std::string(10000, 'q');
  auto r = Await(client.Do(core::Context::Background(), req));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->header.Get("X-Got-Encoding"), "gzip");
  int64_t sent = std::stoll(r->header.Get("X-Got-Length"));
  EXPECT_LT(sent, 10000);
  EXPECT_GT(sent, 0);
  EXPECT_EQ(r->header.Get("X-Got-Accept"), "gzip");
  EXPECT_EQ(r->header.Get("X-Got-Body"), "qqqqq");
  EXPECT_EQ(r->body, std::string(10000, 'q'));
  // The caller's request is left as it was.
  EXPECT_FALSE(req.header.Has("Content-Encoding"));
  EXPECT_FALSE(req.header.Has("Accept-Encoding"));
  EXPECT_EQ(req.body, std::string(10000, 'q'));

  // An empty body goes out as it is; an explicit "identity" is kept.
  Request empty;
  empty.method = "POST";
  empty.url = ts.URL("/");
  empty.header.Set("Accept-Encoding", "identity");
  auto e = Await(client.Do(core::Context::Background(), empty));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->header.Get("X-Got-Encoding"), "");
  EXPECT_EQ(e->header.Get("X-Got-Accept"), "identity");
  EXPECT_TRUE(e->uncompressed);
}

TEST(ProxyClientTest, PlainRequestsGoToTheProxyInAbsoluteForm) {
  TestServer proxy;
  std::mutex mu;
  Request seen;
  // A proxy sees absolute-form targets and CONNECT targets, which no path pattern matches.
  proxy.server().SetMux([&](const core::Context&, const Request& req) -> core::Task<Response> {
    std::lock_guard lock(mu);
    seen = req;
    if (req.method == "CONNECT") co_return TextResponse(403, "no tunnels");
    co_return TextResponse(200, "via proxy");
  });
  proxy.Start();
  TransportOptions opts;
  opts.proxy = ProxyConfig("http://u:p@127.0.0.1:" + std::to_string(proxy.port()),
                           "127.0.0.1:" + std::to_string(proxy.port()), "");
  Client client(std::make_shared<Transport>(opts));
  auto r = Await(client.Get(core::Context::Background(), "http://service.invalid:8080/x?y=1"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "via proxy");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.target, "http://service.invalid:8080/x?y=1");
    EXPECT_EQ(seen.host, "service.invalid:8080");
    EXPECT_EQ(seen.header.Get("Proxy-Authorization"), "Basic dTpw");
  }
  auto t = Await(client.Get(core::Context::Background(), "https://service.invalid/x"));
  ASSERT_FALSE(t.ok());
  EXPECT_THAT(t.error().message(), HasSubstr("proxyconnect tcp: 403 Forbidden"));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.method, "CONNECT");
  EXPECT_EQ(seen.target, "service.invalid:443");
}

class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new core::testing::TempDir("xhttp-tls");
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
        dir_->File("key.pem") + " -out " + dir_->File("cert.pem") + " >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override { ASSERT_TRUE(ok_) << "openssl could not make a certificate"; }
  static core::testing::TempDir* dir_;
  static bool ok_;
};
core::testing::TempDir* TLSTest::dir_ = nullptr;
bool TLSTest::ok_ = false;

TEST_F(TLSTest, VerifiesTheServerAgainstTheGivenRoots) {
  ServerConfig cfg;
  cfg.tls = TLSServerConfig{dir_->File("cert.pem"), dir_->File("key.pem"), "", false};
  TestServer ts(cfg);
  ts.mux().Handle("/", Fixed(TextResponse(200, "secure")));
  ts.Start();
  std::string url = "https://127.0.0.1:" + std::to_string(ts.port()) + "/";
  TransportOptions opts;
  opts.tls = TLSClientConfig{dir_->File("cert.pem"), "", ""};
  Client trusting(DirectTransport(opts));
  for (int i = 0; i < 2; ++i) {
    auto r = Await(trusting.Get(core::Context::Background(), url));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "secure");
  }
  Client system_roots(DirectTransport());
  auto r = Await(system_roots.Get(core::Context::Background(), url));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("certificate verify failed"));
}

// Handlers see the TLS state of their connection: version, cipher suite and, with client roots
// configured, the subject of a client certificate that verified.
TEST_F(TLSTest, HandlersSeeTheConnectionsTLSState) {
  Handler describe = [](const core::Context&, const Request& req) -> core::Task<Response> {
    if (!req.tls) co_return TextResponse(200, "plain");
    co_return TextResponse(
        200, req.tls->version + "|" + req.tls->cipher_suite + "|" + req.tls->peer_subject);
  };
  ServerConfig cfg;
  cfg.tls =
      TLSServerConfig{dir_->File("cert.pem"), dir_->File("key.pem"), dir_->File("cert.pem"), false};
  TestServer ts(cfg);
  ts.mux().Handle("/", describe);
  ts.Start();
  std::string url = "https://127.0.0.1:" + std::to_string(ts.port()) + "/";
  struct Case {
    std::string name;
    TLSClientConfig client;
    std::string subject;
  };
  const Case cases[] = {
      {"with a client certificate",
       TLSClientConfig{dir_->File("cert.pem"), dir_->File("cert.pem"), dir_->File("key.pem")},
       "CN=localhost"},
      {"without one", TLSClientConfig{dir_->File("cert.pem"), "", ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions opts;
    opts.tls = c.client;
    Client client(DirectTransport(opts));
    auto r = Await(client.Get(core::Context::Background(), url));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_THAT(r->body, ::testing::MatchesRegex("TLSv1\\.[23]\\|TLS_[A-Z0-9_]+\\|" + c.subject));
  }

  TestServer plain;
  plain.mux().Handle("/", describe);
  plain.Start();
  auto r = Await(Client(DirectTransport()).Get(core::Context::Background(), plain.URL("/")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "plain");
}

TEST(TLSHandshakeTest, SilentServerFailsWithTheHandshakeTimeoutDespiteCancellation) {
  // A TCP server that accepts and never answers the TLS handshake.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof(a);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread silent([lfd, cancel = cancel] {
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    int c = ::accept(lfd, nullptr, nullptr);
    // Wait for the client hello, then cancel the call while the handshake is under way.
    char b[512];
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::recv(c, b, sizeof(b), 0);
    cancel();
    pollfd q{c, POLLIN, 0};
    ::poll(&q, 1, 10000);  // until the client gives up
    ::close(c);
  });
  TransportOptions opts;
  opts.tls_handshake_timeout = std::chrono::milliseconds(500);
  Client client(DirectTransport(opts));
  auto r = Await(client.Get(ctx, "https://127.0.0.1:" + std::to_string(port) + "/"));
  silent.join();
  ::close(lfd);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("TLS handshake timeout"));
}

TEST(DefaultsTest, TransportLimitsFollowTheCPUCount) {
  auto t = NewDefaultTransport();
  EXPECT_EQ(t->options().max_conns_per_host, MaxIdleConns());
  EXPECT_EQ(t->options().max_idle_conns, MaxIdleConns());
  EXPECT_EQ(t->options().max_idle_conns_per_host, 6500);
  EXPECT_EQ(t->options().idle_conn_timeout, std::chrono::seconds(90));
  EXPECT_EQ(t->options().dial_timeout, std::chrono::seconds(5));
  EXPECT_EQ(t->options().tls_handshake_timeout, std::chrono::seconds(5));
  EXPECT_EQ(t->options().read_buffer_size, 256u * 1024);
}

}  // namespace
}  // namespace vt::xhttp

namespace vt::xhttp {
namespace {

TEST(TracingTest, ClientSpanContextTravelsInTheHeaders) {
  namespace trace = instrumentation::trace;
  auto previous_provider = trace::GetTracerProvider();
  auto previous_propagator = trace::GetTextMapPropagator();
  trace::RecordingTracerConfig cfg;
  cfg.service = "test";
  trace::SetTracerProvider(std::make_shared<trace::RecordingTracerProvider>(cfg));
  trace::SetTextMapPropagator(trace::NewTraceContextPropagator());

  TestServer ts;
  std::mutex mu;
  std::string traceparent;
  ts.mux().Handle("/", [&](const core::Context&, const Request& req) -> core::Task<Response> {
    std::lock_guard lock(mu);
    traceparent = req.header.Get("Traceparent");
    co_return TextResponse(200, "ok");
  });
  ts.Start();
  ClientOpts opts;
  opts.should_add_tracing = true;
  auto client = *NewDefaultClientFromTransport(DirectTransport(), opts);
  auto [ctx, parent] =
      trace::GetTracerProvider()->GetTracer("test")->Start(core::Context::Background(), "parent");
  auto r = Await(client.Get(ctx, ts.URL("/")));
  parent->End();
  ASSERT_TRUE(r.ok());
  trace::SetTracerProvider(previous_provider);
  trace::SetTextMapPropagator(previous_propagator);

  auto sc = parent->GetSpanContext();
  char trace_hex[17], span_hex[17];
  std::snprintf(trace_hex, sizeof(trace_hex), "%016llx",
                static_cast<unsigned long long>(sc.trace_id));
  std::snprintf(span_hex, sizeof(span_hex), "%016llx", static_cast<unsigned long long>(sc.span_id));
  std::lock_guard lock(mu);
  ASSERT_EQ(traceparent.size(), 55u) << traceparent;
  // Same trace, a new (child) span.
  EXPECT_EQ(traceparent.substr(19, 16), trace_hex);
  EXPECT_NE(traceparent.substr(36, 16), span_hex);
}

}  // namespace
}  // namespace vt::xhttp
