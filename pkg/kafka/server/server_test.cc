#include "pkg/kafka/server/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "pkg/core/sprintf.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/instrumentation/prom/process_collector.h"
#include "pkg/instrumentation/test_util.h"
#include "pkg/kafka/server/balancer.h"
#include "pkg/kafka/server/conn.h"
#include "pkg/kafka/server/waits.h"

namespace vt::kafka::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Answers alive now, and the most there have been at once.
struct LiveCount {
  std::atomic<int> now{0}, most{0};
  void Add() {
    const int n = ++now;
    for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
    }
  }
};

class BytesResponse : public protocol::CloseableResponse {
 public:
  BytesResponse(std::string b, bool noop, LiveCount* live = nullptr)
      : b_(std::move(b)), noop_(noop), live_(live) {
    if (live_) live_->Add();
  }
  ~BytesResponse() override {
    if (live_) --live_->now;
  }
  std::string_view Bytes() const override { return b_; }
  core::Error Close() override { return {}; }
  bool IsNoOp() const override { return noop_; }

 private:
  std::string b_;
  bool noop_;
  LiveCount* live_;
};

// An answer written from many pieces, as a Fetch answer is from its partitions' buffers.
class PiecesResponse : public protocol::CloseableResponse {
 public:
  explicit PiecesResponse(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  std::string_view Bytes() const override {
    if (joined_.empty()) {
      for (const std::string& p : pieces_) joined_ += p;
    }
    return joined_;
  }
  std::vector<std::string_view> Pieces() const override { return {pieces_.begin(), pieces_.end()}; }
  core::Error Close() override { return {}; }
  bool IsNoOp() const override { return false; }

 private:
  std::vector<std::string> pieces_;
  mutable std::string joined_;
};

// Answers "r<correlation id>" after a random pause; Produce (key 0) gets a no-op answer.
class FakeHandler : public KafkaHandler {
 public:
  // Set: every answer is these pieces after "r<correlation id>", each piece's bytes marked
  // with the correlation ID.
  std::function<std::vector<std::string>(int32_t)> pieces;
  std::atomic<int> closures{0};
  std::atomic<bool> throttle{false};
  std::atomic<int> calls{0};
  // Requests inside HandleRequest now, and the most there have been at once.
  std::atomic<int> in_handler{0}, most_in_handler{0};
  bool random_delay = true;
  size_t pad = 0;     // bytes appended to every answer
  bool echo = false;  // every answer carries the request's body after "r<correlation id>"
  bool produce_answered = false;  // Produce gets an answer as with acks 1, not a no-op
  // Set: every request waits for the gate before it is answered.
  std::atomic<bool> hold{false};
  core::Event gate;
  // The request with this correlation ID waits for the gate.
  int32_t hold_cid = -1;
  // A held request whose wait ends with its context still finishes for this long before it
  // answers, as a handler ending a step it had begun.
  core::Duration linger_after_cancel{0};
  // The request with this correlation ID is answered at once, held or not, and its answer asks
  // for the connection to be closed once it has been written.
  int32_t close_cid = -1;
  LiveCount answers;
  // Set: Produce requests hand over as the produce path does, once the connection's earlier
  // ones have (PriorProduceHandoverKey); the one with correlation ID held_cid first waits for
  // the gate, and those with an ID ending in 1 hand over at once without submitting anything,
  // as a request that fails early does. `submitted` is the order of the submissions; `later`
  // notes every request that started before the Produce requests ahead of it had handed over.
  bool handover = false;
  int32_t held_cid = -1;
  std::mutex mu;
  std::vector<int32_t> submitted;
  std::vector<int32_t> started_early;
  std::atomic<int> outstanding{0}, max_outstanding{0};
  std::vector<core::Event> produce_handovers;  // by correlation ID, filled before sending

  void HandleConnectionClosure(const core::Context&, const instrumentation::Scope&,
                               const std::shared_ptr<authenticate::AuthState>&) override {
    ++closures;
  }
  core::Task<HandlerResult> HandleRequest(core::Context ctx, instrumentation::Scope scope,
                                          protocol::KafkaClientEncodedRequest req,
                                          std::shared_ptr<authenticate::AuthState> auth,
                                          std::optional<ProceedFuture> proceed) override {
    (void)scope;
    (void)auth;
    ++calls;
    struct InHandler {
      FakeHandler* h;
      explicit InHandler(FakeHandler* fh) : h(fh) {
        const int now = ++h->in_handler;
        for (int m = h->most_in_handler.load();
             now > m && !h->most_in_handler.compare_exchange_weak(m, now);) {
        }
      }
      ~InHandler() { --h->in_handler; }
    } inside(this);
    if (handover) {
      auto step = Handover(ctx, req, proceed);
      co_await std::move(step);
    }
    if ((hold && req.CorrelationID != close_cid) || req.CorrelationID == hold_cid) {
      auto wait = WaitEventCtx(gate, ctx);
      core::Error werr = co_await std::move(wait);
      if (werr && linger_after_cancel > core::Duration(0)) {
        auto linger = SleepCtx(core::Context(), linger_after_cancel, core::SystemClock());
        co_await std::move(linger);
      }
    }
    if (random_delay) {
      thread_local std::mt19937 rng(std::random_device{}());
      // The awaitable is made in its own statement: GCC 12 destroys temporaries of a co_await
      // full-expression twice.
      auto sleep = SleepCtx(ctx, std::chrono::milliseconds(rng() % 20), core::SystemClock());
      co_await std::move(sleep);
    }
    if (proceed) proceed->Resolve(true);
    HandlerResult r;
    if (req.CorrelationID == close_cid) r.Control.CloseAfterSendingResponse = true;
    if (pieces) {
      std::vector<std::string> parts = pieces(req.CorrelationID);
      parts.insert(parts.begin(), core::Sprintf("r%d", req.CorrelationID));
      r.Response = std::make_unique<PiecesResponse>(std::move(parts));
      r.Control.IsFlexible = false;
      co_return r;
    }
    std::string answer = core::Sprintf("r%d", req.CorrelationID);
    if (echo) answer += req.EncodedRequest;
    r.Response = std::make_unique<BytesResponse>(answer + std::string(pad, 'p'),
                                                 req.Key == 0 && !produce_answered, &answers);
    r.Control.IsFlexible = false;
    co_return r;
  }
  core::Task<void> Handover(core::Context ctx, protocol::KafkaClientEncodedRequest req,
                            std::optional<ProceedFuture> proceed) {
    const auto cid = static_cast<size_t>(req.CorrelationID);
    {
      std::lock_guard lock(mu);
      for (size_t i = 0; i < cid && i < produce_handovers.size(); ++i) {
        if (!produce_handovers[i].IsSet()) {
          started_early.push_back(req.CorrelationID);
          break;
        }
      }
    }
    if (req.Key != 0) co_return;
    const int now = ++outstanding;
    for (int m = max_outstanding.load();
         now > m && !max_outstanding.compare_exchange_weak(m, now);) {
    }
    if (req.CorrelationID == held_cid) {
      auto wait = WaitEventCtx(gate, ctx);
      co_await std::move(wait);
    }
    {
      // Requests finish decoding in any order.
      thread_local std::mt19937 rng(std::random_device{}());
      auto sleep = SleepCtx(ctx, std::chrono::microseconds(rng() % 3000), core::SystemClock());
      co_await std::move(sleep);
    }
    if (req.CorrelationID % 10 != 1) {
      if (const core::Event* prior = ctx.Value(PriorProduceHandoverKey)) {
        auto turn = WaitEventCtx(*prior, ctx);
        co_await std::move(turn);
      }
      std::lock_guard lock(mu);
      submitted.push_back(req.CorrelationID);
    }
    --outstanding;
    if (proceed) proceed->Resolve(true);
    produce_handovers[cid].Set();
  }

  std::pair<std::string, core::Duration> ShouldThrottle() override {
    if (throttle) return {"bytes", std::chrono::seconds(1)};
    return {"", core::Duration(0)};
  }
};

std::string Frame(int16_t key, int16_t version, int32_t cid, std::string_view client_id,
                  std::string_view body = "") {
  std::string f;
  auto put16 = [&](uint16_t v) {
    f.push_back(char(v >> 8));
    f.push_back(char(v));
  };
  auto put32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) f.push_back(char(v >> s));
  };
  std::string rest;
  std::swap(f, rest);
  put16(key);
  put16(version);
  put32(cid);
  put16(static_cast<uint16_t>(client_id.size()));
  f += client_id;
  f += body;
  std::string out;
  std::swap(f, out);
  put32(static_cast<uint32_t>(out.size()));
  return f + out;
}

struct Fixture {
  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
  std::shared_ptr<ConnectionTracker> tracker = std::make_shared<ConnectionTracker>();
  std::shared_ptr<instrumentation::testing::CaptureWriter> logs =
      std::make_shared<instrumentation::testing::CaptureWriter>();
  core::Context ctx;
  core::CancelFunc cancel;
  std::shared_ptr<KafkaServer> server;
  std::future<void> done;
  uint16_t port = 0;

  explicit Fixture(core::Clock& clock, ServerConfig cfg = {},
                   std::shared_ptr<Balancer> balancer = nullptr) {
    auto p = core::WithCancel(core::Context());
    ctx = p.first;
    cancel = p.second;
    cfg.ServerHost = "127.0.0.1";
    cfg.ServerPort = 0;
    cfg.MetadataRefreshInterval = std::chrono::seconds(10);
    instrumentation::Scope scope(logging::Logger(instrumentation::testing::CaptureLogger(logs)),
                                 std::make_shared<instrumentation::NoopMetrics>(), nullptr);
    auto h = handler;
    // Port 0 is refused by validation; listen on a free port picked first.
    {
      asio::io_context io;
      tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      cfg.ServerPort = a.local_endpoint().port();
    }
    auto srv = KafkaServer::Listen(
        ctx, scope, balancer, tracker, h,
        [h](const core::Context&, const ConnectionInfo&) { return h; }, cfg, clock);
    EXPECT_TRUE(srv.ok()) << srv.error().message();
    server = *srv;
    port = server->LocalEndpoint().port();
    done = asio::co_spawn(core::Executor::Default().executor(), server->Serve(), asio::use_future);
  }
  // Serve returns once the listener is closed, while connections and requests may still be
  // ending, and they read the clock the test owns: the fixture ends only after the server has let
  // go of every request and connection (each holds the handler until then) and every socket has
  // given its listener slot back (a closing one lingers on the clock first).
  ~Fixture() {
    cancel();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    server.reset();
    auto ended = [this] { return handler.use_count() == 1 && tracker->Addr().InUse() == 0; };
    for (int i = 0; i < 5000 && !ended(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(ended()) << "a connection or request outlived the server";
  }
};

struct Client {
  asio::io_context io;
  tcp::socket sock{io};
  // `rcvbuf`, when given, fixes the socket's receive buffer, so that a client that does not
  // read soon holds back what is written to it.
  explicit Client(uint16_t port, int rcvbuf = 0) {
    if (rcvbuf > 0) {
      sock.open(tcp::v4());
      setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{10, 0};
    setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Send(const std::string& s) { asio::write(sock, asio::buffer(s)); }
  // Reads exactly n bytes; false at end of input, on an error, or after 10 s without a byte
  // (a server that never answers fails the test instead of hanging it).
  bool ReadExactly(char* p, size_t n) {
    while (n > 0) {
      pollfd pfd{sock.native_handle(), POLLIN, 0};
      if (::poll(&pfd, 1, 10000) != 1) return false;
      ssize_t k = ::recv(sock.native_handle(), p, n, 0);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  // The body of the next response (after size and correlation ID), or nullopt at EOF/error.
  std::optional<std::pair<int32_t, std::string>> Recv() {
    char hdr[8];
    if (!ReadExactly(hdr, 8)) return std::nullopt;
    uint32_t size = (uint32_t(uint8_t(hdr[0])) << 24) | (uint32_t(uint8_t(hdr[1])) << 16) |
                    (uint32_t(uint8_t(hdr[2])) << 8) | uint32_t(uint8_t(hdr[3]));
    int32_t cid = int32_t((uint32_t(uint8_t(hdr[4])) << 24) | (uint32_t(uint8_t(hdr[5])) << 16) |
                          (uint32_t(uint8_t(hdr[6])) << 8) | uint32_t(uint8_t(hdr[7])));
    std::string body(size - 4, '\0');
    if (!ReadExactly(body.data(), body.size())) return std::nullopt;
    return std::make_pair(cid, body);
  }
  // True when the server closed the connection (within 10 s).
  bool AtEOF() {
    pollfd pfd{sock.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, 10000) != 1) return false;
    char c;
    ssize_t k = ::recv(sock.native_handle(), &c, 1, 0);
    return k == 0 || (k < 0 && errno == ECONNRESET);
  }
};

TEST(KafkaServer, PipelinedResponsesKeepOrderAndAcksZeroGetsNone) {
  Fixture f(core::SystemClock());
  Client c(f.port);
  std::string all;
  std::vector<int32_t> want;
  for (int i = 0; i < 50; ++i) {
    // Every fifth request is an acks-0 Produce that gets no answer.
    int16_t key = i % 5 == 4 ? 0 : 3;
    all += Frame(key, 1, 1000 + i, "app");
    if (key != 0) want.push_back(1000 + i);
  }
  c.Send(all);
  for (int32_t cid : want) {
    auto r = c.Recv();
    ASSERT_TRUE(r.has_value()) << "missing response " << cid;
    EXPECT_EQ(r->first, cid);
    EXPECT_EQ(r->second, "r" + std::to_string(cid));
  }
  c.sock.close();
  EXPECT_TRUE(f.logs->Matching("error handling").empty());
  EXPECT_TRUE(f.logs->Matching("invariant").empty());
}

// Produce requests of one connection are handed to the handler while the first of them still
// decodes, up to a window; their records are still submitted in request order, also past a
// request that hands over without submitting; any other request waits for every Produce before
// it.
TEST(KafkaServer, ProduceRequestsOverlapAndSubmitInRequestOrder) {
  Fixture f(core::SystemClock());
  f.handler->handover = true;
  f.handler->held_cid = 0;
  constexpr int kRequests = 24;
  f.handler->produce_handovers.resize(kRequests);
  std::vector<int32_t> want_submitted;
  std::string all;
  for (int i = 0; i < kRequests; ++i) {
    // Request 12 is a Metadata request; the rest are Produce requests answered with acks 1.
    const int16_t key = i == 12 ? 3 : 0;
    all += Frame(key, 1, i, "app");
    if (key == 3) f.handler->produce_handovers[i].Set();
    if (key == 0 && i % 10 != 1) want_submitted.push_back(i);
  }
  f.handler->random_delay = false;
  Client c(f.port);
  c.Send(all);
  // The held first Produce does not keep the next seven from starting.
  for (int i = 0; i < 2000 && f.handler->calls.load() < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(f.handler->calls.load(), 8);
  {
    std::lock_guard lock(f.handler->mu);
    EXPECT_TRUE(f.handler->submitted.empty());
  }
  f.handler->gate.Set();
  for (int i = 0; i < kRequests; ++i) {
    if (i != 12) continue;
    auto r = c.Recv();
    ASSERT_TRUE(r.has_value()) << "missing response " << i;
    EXPECT_EQ(r->first, i);
  }
  ASSERT_TRUE(f.handler->produce_handovers.back().WaitBlockingFor(std::chrono::seconds(10)));
  c.sock.close();
  std::lock_guard lock(f.handler->mu);
  EXPECT_EQ(f.handler->submitted, want_submitted);
  // The first eight overlapped (all but the one that handed over at once waited for the first),
  // and never more than eight.
  EXPECT_GE(f.handler->max_outstanding.load(), 7);
  EXPECT_LE(f.handler->max_outstanding.load(), 8);
  // The Metadata request started only once every Produce before it had handed over.
  EXPECT_EQ(std::count(f.handler->started_early.begin(), f.handler->started_early.end(), 12), 0);
  EXPECT_FALSE(f.handler->started_early.empty());
}

TEST(KafkaServer, FramingEdgeCases) {
  ServerConfig cfg;
  cfg.MaxMessageSizeBytes = 64;
  Fixture f(core::SystemClock(), cfg);
  {
    // A frame of size 0 is a request with key 0 (Produce): its no-op answer is not written, and
    // the connection goes on.
    Client c(f.port);
    c.Send(std::string(4, '\0') + Frame(3, 1, 7, "x"));
    auto r = c.Recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, 7);
  }
  {
    // The limit itself passes, one byte more ends the connection.
    Client c(f.port);
    std::string body(64 - 10 - 1, 'b');
    std::string ok = Frame(3, 1, 8, "x", body);
    ASSERT_EQ(ok.size(), 4u + 64u);
    c.Send(ok);
    auto r = c.Recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, 8);
    c.Send(Frame(3, 1, 9, "x", body + "b"));
    EXPECT_FALSE(c.Recv().has_value());
    ASSERT_TRUE(f.logs->WaitFor("message size exceeds maximum limit of 64, actual: 65"));
  }
  {
    // A size with the top bit set is a huge unsigned size, not a negative one.
    Client c(f.port);
    c.Send(std::string("\x80\x00\x00\x01", 4));
    EXPECT_FALSE(c.Recv().has_value());
  }
}

// A request reaches its handler whole and as sent wherever the client's writes split it (inside
// the size, the header or the body, also right after a request already read), and a small body
// read after a large one holds its own bytes only.
TEST(KafkaServer, RequestsArriveWholeWhereverTheyAreSplit) {
  Fixture f(core::SystemClock());
  f.handler->echo = true;
  f.handler->random_delay = false;
  Client c(f.port);
  const std::string large(300 << 10, 'L');
  const std::string small = "small body";
  const std::string bodies[] = {large, small, large, small, small};
  std::vector<std::string> frames;
  for (int i = 0; i < 5; ++i) frames.push_back(Frame(3, 1, i + 1, "app", bodies[i]));
  auto expect_answer = [&](int i) {
    auto r = c.Recv();
    ASSERT_TRUE(r.has_value()) << "missing response " << i + 1;
    EXPECT_EQ(r->first, i + 1);
    EXPECT_TRUE(r->second == "r" + std::to_string(i + 1) + bodies[i])
        << "answer " << i + 1 << " of " << r->second.size() << " bytes";
  };
  // A small body after the large one's answer.
  for (int i = 0; i < 2; ++i) {
    c.Send(frames[i]);
    expect_answer(i);
  }
  // The other three as one stream cut inside the large body, then inside the next size and
  // inside the next header: each cut after a whole request, sent before its answer is awaited,
  // leaves the server that request and the first bytes of the next one.
  const std::string stream = frames[2] + frames[3] + frames[4];
  const size_t l2 = frames[2].size(), l3 = frames[3].size();
  c.Send(stream.substr(0, 200000));
  c.Send(stream.substr(200000, l2 + 2 - 200000));
  expect_answer(2);
  c.Send(stream.substr(l2 + 2, l3 + 5));
  expect_answer(3);
  c.Send(stream.substr(l2 + l3 + 7));
  expect_answer(4);
  c.sock.close();
  EXPECT_TRUE(f.logs->Matching("error handling").empty());
}

// Waits until the only pending timer is the reader's idle deadline, due the default ten minutes
// from now: a response's write deadline, due sooner, is stopped once its write has finished, and
// a jump of fake time must not overtake that.
bool OnlyIdleTimerLeft(core::FakeClock& clock) {
  auto idle_only = [&clock] {
    return clock.PendingTimers() == 1 && clock.NextDue() == clock.Now() + std::chrono::minutes(10);
  };
  for (int i = 0; i < 5000 && !idle_only(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return idle_only();
}

TEST(KafkaServer, IdleConnectionClosesWithoutErrorLog) {
  core::FakeClock clock;
  Fixture f(clock);
  Client c(f.port);
  c.Send(Frame(3, 1, 1, "app"));
  ASSERT_TRUE(c.Recv().has_value());
  ASSERT_TRUE(OnlyIdleTimerLeft(clock));
  clock.Advance(std::chrono::minutes(9));
  // Nine minutes in, the idle deadline has not fired: it is still pending, a minute away.
  ASSERT_EQ(clock.PendingTimers(), 1u);
  EXPECT_EQ(clock.NextDue(), clock.Now() + std::chrono::minutes(1));
  c.Send(Frame(3, 1, 2, "app"));
  if (!c.Recv().has_value()) {
    for (const auto& l : f.logs->Lines()) ADD_FAILURE() << l;
    FAIL() << "closed before the idle limit";
  }
  ASSERT_TRUE(OnlyIdleTimerLeft(clock));
  clock.Advance(std::chrono::minutes(11));
  EXPECT_TRUE(c.AtEOF());
  ASSERT_TRUE(f.logs->WaitFor("idle connection closed"));
  for (int i = 0; i < 1000 && f.handler->closures.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(f.handler->closures.load(), 1);
  for (const auto& l : f.logs->Matching("\"level\":\"ERROR\"")) ADD_FAILURE() << l;
}

TEST(KafkaServer, ElevenThrottleDelaysCloseTheConnection) {
  core::FakeClock clock;
  Fixture f(clock);
  Client c(f.port);
  c.Send(Frame(3, 1, 1, "app"));
  ASSERT_TRUE(c.Recv().has_value());
  // From now on the handler asks for back-pressure without end.
  f.handler->throttle = true;
  c.Send(Frame(3, 1, 2, "app"));
  // Every delay is below 2 s; step time until the reader gives up.
  for (int i = 0; i < 2000 && f.logs->Matching("times in a row").empty(); ++i) {
    if (clock.PendingTimers() > 0) clock.Advance(std::chrono::seconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(f.logs->WaitFor("connection was throttled: 11 times in a row"));
  EXPECT_TRUE(c.AtEOF());
  EXPECT_EQ(f.handler->calls.load(), 1);
  // Delays are counted from 0; the eleventh check ends the connection before an 11th delay.
  EXPECT_FALSE(f.logs->Matching("connection_process_request_throttle").empty());
  EXPECT_TRUE(f.logs->Matching("\"throttle_count\":11").empty());
}

// The listener lets at most MaxConcurrentRequests requests into the handler at once; the next
// one waits for a slot, and is let in as soon as one is given back.
TEST(KafkaServer, RequestsBeyondTheConcurrencyLimitWaitForASlot) {
  core::FakeClock clock;
  ServerConfig cfg;
  cfg.MaxConcurrentRequests = 2;
  Fixture f(clock, cfg);
  f.handler->random_delay = false;
  f.handler->hold = true;
  Client c(f.port);
  c.Send(Frame(3, 1, 1, "app") + Frame(3, 1, 2, "app") + Frame(3, 1, 3, "app"));
  for (int i = 0; i < 5000 && f.handler->calls.load() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(f.handler->calls.load(), 2);
  // Time passes while the third waits: past the point where its wait is logged as long.
  for (int i = 0; i < 50 && f.handler->calls.load() < 3; ++i) {
    clock.Advance(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(f.handler->calls.load(), 2) << "a request was let in beyond the limit";
  f.handler->gate.Set();
  for (int32_t cid = 1; cid <= 3; ++cid) {
    auto r = c.Recv();
    ASSERT_TRUE(r.has_value()) << "missing response " << cid;
    EXPECT_EQ(r->first, cid);
  }
  EXPECT_EQ(f.handler->most_in_handler.load(), 2);
  EXPECT_TRUE(f.logs->WaitFor("acquired Request slot after long wait"));
}

class ZoneDiscoverer : public AgentDiscoverer {
 public:
  core::Task<core::Result<servicediscoverypb::DiscoverResponse>> Discover(
      core::Context ctx, servicediscoverypb::DiscoverRequest req) override {
    (void)ctx;
    servicediscoverypb::DiscoverResponse r;
    auto* hb = r.add_heartbeats();
    hb->set_availability_zone(req.availability_zones(0));
    hb->add_services()->set_protocol(servicediscoverypb::Heartbeat::KAFKA);
    co_return r;
  }
};

// Steps the fake clock until the client sees the connection end (the draining pause runs on it).
bool ClosedAfterDraining(core::FakeClock& clock, Client& c) {
  std::atomic<bool> stop{false};
  std::thread stepper([&] {
    for (int i = 0; i < 500 && !stop; ++i) {
      clock.Advance(std::chrono::milliseconds(50));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  bool eof = c.AtEOF();
  stop = true;
  stepper.join();
  return eof;
}

// A request still in the handler when the listener's owner ends reads the listener's clock once
// it is answered; the owner lets the clock go only after the listener has let go of every
// connection and request.
TEST(KafkaServer, RequestsInProgressEndBeforeTheirOwnerLetsTheClockGo) {
  std::weak_ptr<FakeHandler> handler;
  {
    core::FakeClock clock;
    Fixture f(clock);
    handler = f.handler;
    f.handler->random_delay = false;
    f.handler->hold = true;
    f.handler->linger_after_cancel = std::chrono::milliseconds(50);
    Client c(f.port);
    c.Send(Frame(3, 1, 1, "app"));
    for (int i = 0; i < 5000 && f.handler->calls.load() < 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(f.handler->calls.load(), 1);
  }
  const bool ended = handler.expired();
  // A straggler still ends, while this test runs, so that what it does is seen here.
  for (int i = 0; i < 5000 && !handler.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(ended) << "a request of the listener outlived its clock";
}

TEST(KafkaServer, OldConnectionsCloseAfterTheirResponse) {
  core::FakeClock clock;
  ServerConfig cfg;
  cfg.LoadBalancingInterval = std::chrono::seconds(2);
  Fixture f(clock, cfg);
  f.handler->random_delay = false;
  Client c(f.port);
  c.Send(Frame(3, 1, 1, "app"));
  ASSERT_TRUE(c.Recv().has_value());
  ASSERT_TRUE(OnlyIdleTimerLeft(clock));
  clock.Advance(std::chrono::seconds(3));
  c.Send(Frame(3, 1, 2, "app"));
  auto r = c.Recv();
  ASSERT_TRUE(r.has_value()) << "the response comes before the close";
  EXPECT_EQ(r->first, 2);
  EXPECT_TRUE(ClosedAfterDraining(clock, c));
  for (const auto& l : f.logs->Matching("\"level\":\"ERROR\"")) ADD_FAILURE() << l;
}

TEST(KafkaServer, InterzoneClientsAreMovedToTheirZone) {
  core::FakeClock clock;
  ServerConfig cfg;
  cfg.AvailabilityZoneLoader = [] { return std::string("z1"); };
  cfg.InterzoneLoadBalancingIntervalMaxJitterMs = -1;
  cfg.MetadataRefreshInterval = std::chrono::seconds(10);
  auto b = NewAgentPoolDedicatedBalancer(
      instrumentation::Scope(logging::NewNoopLogger(),
                             std::make_shared<instrumentation::NoopMetrics>(), nullptr),
      std::make_shared<ZoneDiscoverer>(), cfg, clock);
  ASSERT_TRUE(b.ok());
  Fixture f(clock, cfg, *b);
  f.handler->random_delay = false;
  {
    // Same zone, or no interzone flag: never moved.
    Client c(f.port);
    for (const char* id : {"app,vl_az=z1,vl_il=true", "app,vl_az=z2"}) {
      c.Send(Frame(3, 1, 1, id));
      ASSERT_TRUE(c.Recv().has_value());
      ASSERT_TRUE(OnlyIdleTimerLeft(clock));
      clock.Advance(std::chrono::seconds(61));
      c.Send(Frame(3, 1, 2, id));
      ASSERT_TRUE(c.Recv().has_value());
    }
  }
  Client c(f.port);
  const char* id = "app,vl_az=z2,vl_il=true";
  c.Send(Frame(3, 1, 1, id));
  ASSERT_TRUE(c.Recv().has_value()) << "the first request never moves a client";
  ASSERT_TRUE(OnlyIdleTimerLeft(clock));
  clock.Advance(std::chrono::seconds(61));
  c.Send(Frame(3, 1, 2, id));
  ASSERT_TRUE(c.Recv().has_value());
  EXPECT_TRUE(ClosedAfterDraining(clock, c));
}

TEST(KafkaServer, UnauthenticatedFramesAreLimited) {
  core::FakeClock clock;
  ServerConfig cfg;
  cfg.AuthenticationRequired = true;
  Fixture f(clock, cfg);
  {
    Client c(f.port);
    c.Send(std::string("\x00\x20\x00\x00", 4));  // 2 MiB
    EXPECT_TRUE(c.AtEOF());
    ASSERT_TRUE(f.logs->WaitFor("maximum limit of 1048576, actual: 2097152"));
  }
  {
    // A body that does not arrive in time ends the connection.
    Client c(f.port);
    c.Send(std::string("\x00\x00\x00\x20", 4) + "abc");
    std::atomic<bool> stop{false};
    std::thread stepper([&] {
      for (int i = 0; i < 500 && !stop; ++i) {
        clock.Advance(std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    EXPECT_TRUE(c.AtEOF());
    stop = true;
    stepper.join();
  }
}

// Polls the tracker's snapshot until `done` holds for it (or 10 s pass); returns the last one.
servicediscoverypb::Heartbeat_ConnectionStats StatsWhen(
    ConnectionTracker& t,
    const std::function<bool(const servicediscoverypb::Heartbeat_ConnectionStats&)>& done) {
  auto s = t.ConnectionStats();
  for (int i = 0; i < 2000 && !done(s); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s = t.ConnectionStats();
  }
  return s;
}

TEST(KafkaServer, TrackerCountsConnectionsAndTheirBytes) {
  Fixture f(core::SystemClock());
  f.handler->random_delay = false;
  f.handler->pad = 5000;
  auto open_is = [](uint64_t n) {
    return [n](const servicediscoverypb::Heartbeat_ConnectionStats& s) {
      return s.current_num_connections() == n;
    };
  };
  auto a = std::make_unique<Client>(f.port);
  auto b = std::make_unique<Client>(f.port);
  auto c = std::make_unique<Client>(f.port);
  EXPECT_EQ(StatsWhen(*f.tracker, open_is(3)).current_num_connections(), 3u);

  // 3000 bytes and then 2000 bytes are reported once, at the second read; every answer is over
  // 4096 bytes and is reported as it is written.
  const std::string first = Frame(3, 1, 1, "app", std::string(3000 - 17, 'x'));
  const std::string second = Frame(3, 1, 2, "app", std::string(2000 - 17, 'y'));
  ASSERT_EQ(first.size() + second.size(), 5000u);
  const uint64_t answer = 8 + 2 + 5000;  // size, correlation ID, "r1" and the padding
  a->Send(first);
  ASSERT_TRUE(a->Recv().has_value());
  auto s = StatsWhen(*f.tracker,
                     [&](const auto& s) { return s.cumulative_num_bytes_written() == answer; });
  EXPECT_EQ(s.cumulative_num_bytes_written(), answer);
  EXPECT_EQ(s.cumulative_num_bytes_read(), 0u) << "3000 bytes stay below the reporting step";
  a->Send(second);
  ASSERT_TRUE(a->Recv().has_value());
  s = StatsWhen(*f.tracker, [&](const auto& s) {
    return s.cumulative_num_bytes_written() == 2 * answer && s.cumulative_num_bytes_read() > 0;
  });
  EXPECT_EQ(s.cumulative_num_bytes_read(), 5000u);
  EXPECT_EQ(s.cumulative_num_bytes_written(), 2 * answer);
  // Without traffic the next snapshot has no deltas and the same connections.
  auto again = f.tracker->ConnectionStats();
  EXPECT_EQ(again.delta_num_bytes_read(), 0u);
  EXPECT_EQ(again.delta_num_bytes_written(), 0u);
  EXPECT_EQ(again.cumulative_num_bytes_read(), 5000u);
  EXPECT_EQ(again.current_num_connections(), 3u);

  // A client that leaves, a connection the server ends (a size over the limit), and the last
  // one: each lowers the count once.
  b.reset();
  EXPECT_EQ(StatsWhen(*f.tracker, open_is(2)).current_num_connections(), 2u);
  c->Send(std::string("\x80\x00\x00\x01", 4));
  EXPECT_TRUE(c->AtEOF());
  EXPECT_EQ(StatsWhen(*f.tracker, open_is(1)).current_num_connections(), 1u);
  a.reset();
  EXPECT_EQ(StatsWhen(*f.tracker, open_is(0)).current_num_connections(), 0u);
  for (int i = 0; i < 1000 && f.handler->closures.load() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(f.handler->closures.load(), 3);
  EXPECT_EQ(f.tracker->ConnectionStats().current_num_connections(), 0u);
}

// Answers larger than the socket holds, written from more pieces than one send takes (sizes
// from a byte to a few MiB, each piece's bytes telling its answer and place), reach a client
// that reads them slowly: whole, in order, and the second behind the first.
TEST(KafkaServer, LargeAnswersOfManyPiecesArriveWholeAtASlowReader) {
  Fixture f(core::SystemClock());
  f.handler->random_delay = false;
  auto piece = [](int32_t cid, size_t i) {
    const size_t sizes[] = {1, 700, 64 << 10, (64 << 10) + 1, 3 << 20, 5000, 0, 200 << 10};
    std::string p(sizes[i % 8] + (i % 3), '\0');
    for (size_t k = 0; k < p.size(); ++k) p[k] = char('a' + (cid + i + k / 4096) % 26);
    return p;
  };
  constexpr size_t kPieces = 150;
  f.handler->pieces = [piece](int32_t cid) {
    std::vector<std::string> out;
    for (size_t i = 0; i < kPieces; ++i) out.push_back(piece(cid, i));
    return out;
  };
  Client c(f.port);
  c.Send(Frame(1, 4, 7, "app") + Frame(1, 4, 8, "app"));
  // The server fills the socket and waits for room while the client reads a byte at a time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  char hdr[8];
  for (char& b : hdr) ASSERT_TRUE(c.ReadExactly(&b, 1));
  std::string rest;
  for (int i = 0; i < 64; ++i) {
    char b;
    ASSERT_TRUE(c.ReadExactly(&b, 1));
    rest.push_back(b);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int32_t cid : {7, 8}) {
    std::string want = core::Sprintf("r%d", cid);
    for (size_t i = 0; i < kPieces; ++i) want += piece(cid, i);
    std::string got;
    if (cid == 7) {
      const uint32_t size = (uint32_t(uint8_t(hdr[0])) << 24) | (uint32_t(uint8_t(hdr[1])) << 16) |
                            (uint32_t(uint8_t(hdr[2])) << 8) | uint32_t(uint8_t(hdr[3]));
      ASSERT_EQ(size, want.size() + 4);
      EXPECT_EQ(hdr[7], char(7));
      got = rest;
      got.resize(want.size());
      ASSERT_TRUE(c.ReadExactly(got.data() + rest.size(), want.size() - rest.size()));
    } else {
      auto r = c.Recv();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->first, cid);
      got = std::move(r->second);
    }
    ASSERT_EQ(got.size(), want.size()) << "answer " << cid;
    EXPECT_TRUE(got == want) << "answer " << cid << " differs from what was written";
  }
  c.sock.close();
  EXPECT_TRUE(f.logs->Matching("error").empty());
}

// A client that sends requests and does not read their answers holds a bounded share of the
// agent: its reader stops reading frames while the connection has 128 requests in progress, or
// 32 MiB of answers not yet written, and goes on as answers are written; every answer still
// arrives, in order.
TEST(KafkaServer, AClientThatDoesNotReadItsAnswersHoldsBoundedRequestsAndAnswers) {
  {
    // Requests in progress: the handler answers none until the gate opens.
    Fixture f(core::SystemClock());
    f.handler->random_delay = false;
    f.handler->hold = true;
    Client c(f.port);
    std::string all;
    for (int i = 0; i < 300; ++i) all += Frame(3, 1, i, "app");
    c.Send(all);
    for (int i = 0; i < 5000 && f.handler->calls.load() < 128; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(f.handler->calls.load(), 128);
    // Time for a server without the limit to read on.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(f.handler->calls.load(), 128);
    f.handler->gate.Set();
    for (int32_t cid = 0; cid < 300; ++cid) {
      auto r = c.Recv();
      ASSERT_TRUE(r.has_value()) << "missing response " << cid;
      EXPECT_EQ(r->first, cid);
    }
  }
  {
    // Unwritten answers: the first request is held, so the 1 MiB answers behind it wait. Frames
    // are sent one at a time, each once the answer before it has been made.
    Fixture f(core::SystemClock());
    f.handler->random_delay = false;
    f.handler->pad = 1 << 20;
    f.handler->hold_cid = 0;
    Client c(f.port);
    int32_t sent = 0;
    for (; sent < 80; ++sent) {
      c.Send(Frame(3, 1, sent, "app"));
      auto made = [&] {
        return f.handler->calls.load() == sent + 1 && f.handler->answers.now.load() == sent;
      };
      // The wait ends early once the reader has stopped reading.
      for (int i = 0; i < 100 && !made(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (!made()) break;
    }
    EXPECT_LT(sent, 80) << "every frame was read while the answers stayed unwritten";
    // 32 answers of 1 MiB fill the limit; one more may be read while the last is being counted.
    EXPECT_LE(f.handler->answers.most.load(), 33);
    f.handler->gate.Set();
    // The frames not yet read are read as answers are written.
    for (int32_t cid = sent + 1; cid < 80; ++cid) c.Send(Frame(3, 1, cid, "app"));
    for (int32_t cid = 0; cid < 80; ++cid) {
      auto r = c.Recv();
      ASSERT_TRUE(r.has_value()) << "missing response " << cid;
      EXPECT_EQ(r->first, cid);
      EXPECT_EQ(r->second.size(), std::to_string(cid).size() + 1 + (1 << 20));
    }
  }
}

// Produce requests wait for their records' file after handing them over, as long as the batch
// time-out; only until the hand-over do they hold back the connection's reader, so a client that
// sends many small Produce requests has them all in flight. Once a Produce request's answer is
// made it counts again until written, so a client that does not read its answers still stops
// the reader.
TEST(KafkaServer, ProduceRequestsWaitingForTheirFilesDoNotHoldBackTheReader) {
  constexpr int kRequests = 300;
  std::string all;
  for (int i = 0; i < kRequests; ++i) all += Frame(0, 3, i, "app");
  {
    // Every request waits for the gate after its hand-over, as for the batch time-out.
    Fixture f(core::SystemClock());
    f.handler->random_delay = false;
    f.handler->handover = true;
    f.handler->produce_answered = true;
    f.handler->hold = true;
    f.handler->produce_handovers.resize(kRequests);
    Client c(f.port);
    c.Send(all);
    for (int i = 0; i < 5000 && f.handler->calls.load() < kRequests; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(f.handler->calls.load(), kRequests);
    f.handler->gate.Set();
    for (int32_t cid = 0; cid < kRequests; ++cid) {
      auto r = c.Recv();
      ASSERT_TRUE(r.has_value()) << "missing response " << cid;
      EXPECT_EQ(r->first, cid);
    }
  }
  {
    // The first request waits for the gate, so the answers made behind it stay unwritten.
    Fixture f(core::SystemClock());
    f.handler->random_delay = false;
    f.handler->handover = true;
    f.handler->produce_answered = true;
    f.handler->hold_cid = 0;
    f.handler->produce_handovers.resize(kRequests);
    Client c(f.port);
    c.Send(all);
    for (int i = 0; i < 5000 && f.handler->answers.now.load() < 128; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Time for a server that counted none of them to read on.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(f.handler->calls.load(), 128);
    // 128 in progress, the held first one and a few between their hand-over and their answer.
    EXPECT_LE(f.handler->calls.load(), 128 + 1 + 8);
    f.handler->gate.Set();
    for (int32_t cid = 0; cid < kRequests; ++cid) {
      auto r = c.Recv();
      ASSERT_TRUE(r.has_value()) << "missing response " << cid;
      EXPECT_EQ(r->first, cid);
    }
  }
}

TEST(KafkaServerDeathTest, ASecondServerOnOneTrackerStops) {
  EXPECT_DEATH(
      {
        Fixture f(core::SystemClock());
        ServerConfig cfg;
        cfg.ServerHost = "127.0.0.1";
        cfg.MetadataRefreshInterval = std::chrono::seconds(10);
        {
          asio::io_context io;
          tcp::acceptor free(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
          cfg.ServerPort = free.local_endpoint().port();
        }
        (void)KafkaServer::Listen(
            f.ctx, instrumentation::Scope(logging::NewNoopLogger(), nullptr, nullptr), nullptr,
            f.tracker, nullptr, nullptr, cfg);
      },
      "tried to set ConnectionTrackerListener listener more than once");
}

TEST(ListenAddress, Forms) {
  ServerConfig c;
  c.ServerPort = 9092;
  EXPECT_EQ(ListenAddress(c), ":9092");
  c.ServerHost = "::1";
  EXPECT_EQ(ListenAddress(c), "[::1]:9092");
  c.ServerHost = "127.0.0.1";
  EXPECT_EQ(ListenAddress(c), "127.0.0.1:9092");
}

}  // namespace
}  // namespace vt::kafka::server

namespace vt::kafka::server {
namespace {
// A context passed to the sleeps keeps its values (and its shared count) afterwards.
// Frames pipelined by one client are read only while their bodies fit the agent's body budget:
// with room for two bodies, a third is not read until a request ends, and every frame is still
// answered in order once the handler goes on.
TEST(KafkaServer, PipelinedLargeFramesStayWithinTheBodyBudget) {
  ServerConfig cfg;
  cfg.MaxMessageSizeBytes = 1 << 20;
  cfg.MaxInflightRequestBodyBytes = 2 << 20;
  Fixture f(core::SystemClock(), cfg);
  f.handler->random_delay = false;
  f.handler->hold = true;
  Client c(f.port);
  const std::string body(900 << 10, 'b');
  std::thread writer([&] {
    std::string all;
    for (int i = 0; i < 6; ++i) all += Frame(3, 1, 100 + i, "app", body);
    boost::system::error_code ec;
    asio::write(c.sock, asio::buffer(all), ec);
  });
  for (int i = 0; i < 2000 && f.handler->calls.load() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(f.handler->calls.load(), 2);
  // Time for a server without the budget to read on.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f.handler->calls.load(), 2);
  EXPECT_LE(f.server->InflightBodyBytes(), int64_t{2} << 20);
  EXPECT_GT(f.server->InflightBodyBytes(), int64_t{1} << 20);
  f.handler->gate.Set();
  for (int i = 0; i < 6; ++i) {
    auto r = c.Recv();
    ASSERT_TRUE(r.has_value()) << "missing response " << i;
    EXPECT_EQ(r->first, 100 + i);
  }
  writer.join();
  for (int i = 0; i < 2000 && f.server->InflightBodyBytes() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(f.server->InflightBodyBytes(), 0);
  EXPECT_EQ(f.handler->calls.load(), 6);
}

// Announces a frame of `size` bytes and sends `sent` bytes of its body.
std::string Announce(uint32_t size, size_t sent) {
  std::string f;
  for (int s = 24; s >= 0; s -= 8) f.push_back(char(size >> s));
  return f + std::string(sent, 'b');
}

// Polls the server's charged body bytes until they equal `want` (or 10 s pass); the last value.
int64_t BodyBytesWhen(KafkaServer& srv, int64_t want) {
  for (int i = 0; i < 5000 && srv.InflightBodyBytes() != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return srv.InflightBodyBytes();
}

ServerConfig SmallBodyBudget() {
  ServerConfig cfg;
  cfg.MaxMessageSizeBytes = 4 << 20;
  // One frame of the largest size takes the whole budget.
  cfg.MaxInflightRequestBodyBytes = 4 << 20;
  cfg.CloseIdeConnAfter = [](const AuthState*) -> core::Duration {
    return std::chrono::seconds(30);
  };
  return cfg;
}

// A connection that announces the largest frame and sends nothing, and one that trickles its
// body a byte a second, hold none of the budget from a third that keeps making requests; both
// are closed once their body has not arrived within the idle limit, and give back what they
// were charged.
TEST(KafkaServer, FramesThatNeverArriveHoldNoBudgetFromOthers) {
  core::FakeClock clock;
  Fixture f(clock, SmallBodyBudget());
  f.handler->random_delay = false;
  Client stalled(f.port);
  stalled.Send(Announce(4 << 20, 0));
  Client trickler(f.port);
  trickler.Send(Announce(4 << 20, 1));
  Client producer(f.port);
  const std::string body(64 << 10, 'p');
  int32_t cid = 0;
  auto roundtrip = [&] {
    ++cid;
    producer.Send(Frame(3, 1, cid, "app", body));
    auto r = producer.Recv();
    return r.has_value() && r->first == cid;
  };
  // Without a step of the clock: no answer waits for a deadline of the stalled frames.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(roundtrip()) << "request " << cid << " not answered";
  for (int second = 1; second <= 30; ++second) {
    trickler.Send("b");
    ASSERT_TRUE(roundtrip()) << "request " << cid << " not answered after " << second << " s";
    clock.Advance(std::chrono::seconds(1));
  }
  EXPECT_TRUE(stalled.AtEOF());
  EXPECT_TRUE(trickler.AtEOF());
  ASSERT_TRUE(f.logs->WaitFor("0 of 4194304 body bytes arrived in time"));
  // A connection's error is logged as it ends, which may come after its peer sees it closed.
  ASSERT_TRUE(f.logs->WaitFor("body bytes arrived in time", 2));
  ASSERT_TRUE(roundtrip()) << "the producer's connection goes on";
  EXPECT_EQ(BodyBytesWhen(*f.server, 0), 0);
  EXPECT_EQ(f.logs->Matching("body bytes arrived in time").size(), 2u);
}

// A frame that announced a large size and sent part of it is charged what has arrived, no more;
// a client that leaves mid-body gives it back.
TEST(KafkaServer, ABodyIsChargedOnlyWhatHasArrived) {
  core::FakeClock clock;
  Fixture f(clock, SmallBodyBudget());
  Client c(f.port);
  c.Send(Announce(4 << 20, 100 << 10));
  EXPECT_EQ(BodyBytesWhen(*f.server, 100 << 10), 100 << 10);
  c.Send(std::string(200 << 10, 'b'));
  EXPECT_EQ(BodyBytesWhen(*f.server, 300 << 10), 300 << 10);
  c.sock.close();
  EXPECT_EQ(BodyBytesWhen(*f.server, 0), 0);
}

// Once a request's answer has closed the connection, no request read before the close and not
// yet dispatched reaches the handler, and the answer reaches the client whole, although the
// client had sent more than the server read (here requests beyond the connection's 128 in
// progress and bytes behind them) and reads the answer only after the server has written what
// its socket holds.
TEST(KafkaServer, AnAnswerThatClosesTheConnectionEndsItsRequests) {
  Fixture f(core::SystemClock());
  f.handler->random_delay = false;
  f.handler->hold = true;
  f.handler->close_cid = 0;
  // Larger than what the two sockets hold, so that it is written only as the client reads.
  const std::string large(8 << 20, 'a');
  f.handler->pieces = [&large](int32_t cid) {
    return cid == 0 ? std::vector<std::string>{large} : std::vector<std::string>{};
  };
  Client c(f.port, 64 << 10);
  std::string all;
  for (int i = 0; i < 200; ++i) all += Frame(3, 1, i, "app");
  c.Send(all + Announce(1 << 20, 64 << 10));
  for (int i = 0; i < 5000 && f.handler->calls.load() < 128; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(f.handler->calls.load(), 128);
  auto r = c.Recv();
  ASSERT_TRUE(r.has_value()) << "the answer was cut off";
  EXPECT_EQ(r->first, 0);
  EXPECT_EQ(r->second.size(), 2 + large.size());
  EXPECT_TRUE(c.AtEOF());
  for (int i = 0; i < 5000 && f.handler->closures.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(f.handler->closures.load(), 1);
  EXPECT_EQ(f.handler->calls.load(), 128) << "requests were dispatched after the close";
  f.handler->gate.Set();
}

// A request whose answer is made gives its body back although the client has not read the
// answer yet: a client that reads none of its answers (here the first is larger than the socket
// holds, and the two behind it wait for it) holds none of the agent's body budget from another
// client, and still gets every answer, in order, once it reads.
TEST(KafkaServer, AnswersNotYetReadHoldNoBodyBudget) {
  // No write deadline fires: the clock is never stepped.
  core::FakeClock clock;
  ServerConfig cfg;
  cfg.MaxMessageSizeBytes = 1 << 20;
  cfg.MaxInflightRequestBodyBytes = 2 << 20;
  Fixture f(clock, cfg);
  f.handler->random_delay = false;
  const std::string large(16 << 20, 'a');
  f.handler->pieces = [&large](int32_t cid) {
    return cid == 1 ? std::vector<std::string>{large} : std::vector<std::string>{};
  };
  const std::string body(900 << 10, 'b');
  Client reader_of_none(f.port, 64 << 10);
  reader_of_none.Send(Frame(3, 1, 1, "app") + Frame(3, 1, 2, "app", body) +
                      Frame(3, 1, 3, "app", body));
  for (int i = 0; i < 5000 && f.handler->calls.load() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(f.handler->calls.load(), 3);
  EXPECT_EQ(BodyBytesWhen(*f.server, 0), 0) << "bodies of answered requests stay charged";
  Client other(f.port);
  other.Send(Frame(3, 1, 7, "other", body));
  auto r = other.Recv();
  ASSERT_TRUE(r.has_value()) << "the other client's request waits for the budget";
  EXPECT_EQ(r->first, 7);
  for (int32_t cid = 1; cid <= 3; ++cid) {
    auto a = reader_of_none.Recv();
    ASSERT_TRUE(a.has_value()) << "missing response " << cid;
    EXPECT_EQ(a->first, cid);
    EXPECT_EQ(a->second.size(), 2 + (cid == 1 ? large.size() : 0));
  }
  EXPECT_TRUE(f.logs->Matching("error handling").empty());
}

// The resident set size of this process, in bytes.
int64_t ResidentBytes() {
  auto st = instrumentation::prom::ReadProcStat("/proc/self/stat");
  return st ? static_cast<int64_t>(st->resident_bytes) : 0;
}

// Requests on one connection, sent back to back (20 s of 1,000 requests per second): the
// deadlines every request arms (read, write) leave the timer queue once their operation ends, so
// the queue stays as long as it was and the process does not grow.
TEST(KafkaServer, SequentialRequestsLeaveTimerQueueAndMemoryFlat) {
  Fixture f(core::SystemClock());
  f.handler->random_delay = false;
  Client c(f.port);
  auto roundtrip = [&](int32_t cid) {
    c.Send(Frame(3, 1, cid, "app"));
    auto r = c.Recv();
    return r.has_value() && r->first == cid;
  };
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(roundtrip(i));
  const size_t timers_before = core::SystemClockQueuedTimers();
  const int64_t rss_before = ResidentBytes();
  size_t most_timers = timers_before;
  for (int i = 2000; i < 22000; ++i) {
    ASSERT_TRUE(roundtrip(i)) << "request " << i;
    if (i % 1000 == 0) most_timers = std::max(most_timers, core::SystemClockQueuedTimers());
  }
  // Each request arms deadlines: were they left queued, 20,000 requests would leave 40,000.
  EXPECT_LE(most_timers, timers_before + 100);
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in quarantine, so memory is only measured without it.
  const int64_t grown = ResidentBytes() - rss_before;
  EXPECT_LE(grown, int64_t{4} << 20) << grown << " bytes more resident";
#else
  (void)rss_before;
#endif
}

TEST(SleepCtx, ContextSurvivesSleeps) {
  const core::ContextKey<std::string> key;
  core::Context ctx = core::WithValue(core::Context(), key, std::string("x"));
  for (int i = 0; i < 3; ++i) {
    auto t = SleepCtx(ctx, std::chrono::milliseconds(1), core::SystemClock());
    EXPECT_FALSE(core::RunSync(std::move(t)));
  }
  EXPECT_EQ(*ctx.Value(key), "x");
}
}  // namespace
}  // namespace vt::kafka::server

namespace vt::kafka::server {
namespace {

// A connection is named by the address its client connected from: an IPv4 client of a
// dual-stack listener by its IPv4 address, not the mapped IPv6 form.
TEST(EndpointStringTest, NamesIPv4ClientsOfDualStackListenersByTheirIPv4Address) {
  namespace ip = boost::asio::ip;
  struct Case {
    const char* address;
    const char* want;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1:9092"},
      {"::ffff:10.0.0.1", "10.0.0.1:9092"},
      {"::1", "[::1]:9092"},
      {"2001:db8::7", "[2001:db8::7]:9092"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EndpointString(ip::tcp::endpoint(ip::make_address(c.address), 9092)), c.want)
        << c.address;
  }
}

}  // namespace
}  // namespace vt::kafka::server
