// Requests per second through the Kafka connection pipeline, and a bounded loopback load of many
// idle connections beside clients pipelining Metadata requests through the agent's handler.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "kafkaproto/generated/metadata_request.h"
#include "kafkaproto/testing/encode.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/kafka/agent/fake_tavix.h"
#include "pkg/kafka/agent/handler.h"
#include "pkg/kafka/server/server.h"

namespace vt::kafka {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class FixedResponse : public protocol::CloseableResponse {
 public:
  std::string_view Bytes() const override { return "\0\0\0\0"; }
  core::Error Close() override { return {}; }
  bool IsNoOp() const override { return false; }
};

// A trivial in-agent handler: every request gets a four-byte body.
class TrivialHandler : public server::KafkaHandler {
 public:
  void HandleConnectionClosure(const core::Context&, const instrumentation::Scope&,
                               const std::shared_ptr<authenticate::AuthState>&) override {}
  // Finishes without suspending and ignores its arguments, so the benchmarks built on it time
  // framing, dispatch and socket work rather than request handling.
  core::Task<server::HandlerResult> HandleRequest(core::Context ctx, instrumentation::Scope scope,
                                                  protocol::KafkaClientEncodedRequest req,
                                                  std::shared_ptr<authenticate::AuthState> auth,
                                                  std::optional<server::ProceedFuture> p) override {
    (void)ctx, (void)scope, (void)req, (void)auth, (void)p;
    server::HandlerResult r;
    r.Response = std::make_unique<FixedResponse>();
    r.Control.IsFlexible = false;
    co_return r;
  }
  std::pair<std::string, core::Duration> ShouldThrottle() override { return {"", {}}; }
};

// Binding to port 0 makes the system pick an unused port, which local_endpoint reads back. The
// acceptor closes on return, leaving the number free for Listen to bind.
uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Runs a server on the default executor for as long as the object lives. Benchmarks declare it
// before their sockets, so on any return the client ends close first and the server is cancelled
// afterwards.
struct Server {
  core::Context ctx;
  core::CancelFunc cancel;
  std::future<void> done;
  uint16_t port = FreePort();
  Server(std::shared_ptr<server::KafkaHandler> h) {
    auto p = core::WithCancel(core::Context());
    ctx = p.first;
    cancel = p.second;
    server::ServerConfig cfg;
    cfg.ServerHost = "127.0.0.1";
    cfg.ServerPort = port;
    cfg.MetadataRefreshInterval = std::chrono::seconds(10);
    instrumentation::Scope scope(logging::NewNoopLogger(),
                                 std::make_shared<instrumentation::NoopMetrics>(), nullptr);
    auto srv = server::KafkaServer::Listen(
        ctx, scope, nullptr, nullptr, h,
        [h](const core::Context&, const server::ConnectionInfo&) { return h; }, cfg);
    if (!srv.ok()) std::abort();
    // The server is passed as a parameter, not captured: a coroutine's parameters are copied into
    // its frame, whereas captures would die with this temporary lambda while Serve still runs.
    done = asio::co_spawn(
        core::Executor::Default().executor(),
        [](std::shared_ptr<server::KafkaServer> s) -> core::Task<void> {
          co_await s->Serve();
        }(*srv),
        asio::use_future);
  }
  ~Server() {
    cancel();
    // Waits for Serve to end after the cancel, but at most 10 s, so a stuck shutdown cannot hang
    // the benchmark. The future is never read with get, so an exception from Serve is not rethrown
    // here.
    done.wait_for(std::chrono::seconds(10));
  }
};

std::string MetadataFrame(int32_t cid) {
  kafkaproto::MetadataRequest m;
  // Must agree with the version written into the header below, since the body is encoded for it.
  // Absent topics ask for every topic.
  m.SetVersion(4);
  m.Topics.reset();
  std::string body;
  // Request header, big-endian: API key 3 (Metadata), version 4, the correlation id, then a client
  // id of length 1. With the 5-byte body this makes 16 bytes, so the size prefix is 0 0 0 16 and
  // the whole frame 20 bytes.
  body.push_back(0), body.push_back(3), body.push_back(0), body.push_back(4);
  for (int s = 24; s >= 0; s -= 8) body.push_back(char(uint32_t(cid) >> s));
  body.push_back(0), body.push_back(1), body.push_back('b');
  kafkaproto::testing::MustAppend(m, body);
  std::string f;
  for (int s = 24; s >= 0; s -= 8) f.push_back(char(uint32_t(body.size()) >> s));
  return f + body;
}

// Reads one response frame; false on any failure.
bool ReadAnswer(tcp::socket& s) {
  char hdr[4];
  boost::system::error_code ec;
  asio::read(s, asio::buffer(hdr), ec);
  if (ec) return false;
  // Each byte goes through uint8_t first, because a negative char would sign-extend and set the
  // higher bits. Bytes 0 0 1 2 give 258.
  uint32_t size = (uint32_t(uint8_t(hdr[0])) << 24) | (uint32_t(uint8_t(hdr[1])) << 16) |
                  (uint32_t(uint8_t(hdr[2])) << 8) | uint32_t(uint8_t(hdr[3]));
  std::string body(size, '\0');
  asio::read(s, asio::buffer(body), ec);
  return !ec;
}

// Sends `n` pipelined requests and reads the n responses; false on any failure.
bool Pipeline(tcp::socket& s, int n, const std::string& frame) {
  // Everything is written before anything is read, which suits small batches only: 128 Metadata
  // frames are 2,560 bytes. After a failure the stream may stop inside a frame, so the socket
  // cannot be used again.
  std::string all;
  for (int i = 0; i < n; ++i) all += frame;
  boost::system::error_code ec;
  asio::write(s, asio::buffer(all), ec);
  if (ec) return false;
  for (int i = 0; i < n; ++i) {
    if (!ReadAnswer(s)) return false;
  }
  return true;
}

void BM_PipelineTrivialHandler(benchmark::State& state) {
  Server srv(std::make_shared<TrivialHandler>());
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port));
  const int depth = static_cast<int>(state.range(0));
  const std::string frame = MetadataFrame(1);
  for (auto _ : state) {
    if (!Pipeline(s, depth, frame)) state.SkipWithError("pipeline failed");
  }
  // Counts requests, not batches: 100 iterations at depth 16 are 1,600 items.
  state.SetItemsProcessed(state.iterations() * depth);
}
// Wall time is used because the server works on other threads while this one mostly blocks on the
// socket; its own CPU time would overstate the rate.
BENCHMARK(BM_PipelineTrivialHandler)->Arg(1)->Arg(16)->Arg(128)->UseRealTime();

// One connection sending 1 MiB frames back to back while another thread reads their answers:
// how fast the server takes large requests off the socket (bytes_per_second).
void BM_PipelineLargeFrames(benchmark::State& state) {
  Server srv(std::make_shared<TrivialHandler>());
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port));
  const int n = static_cast<int>(state.range(0));
  std::string frame = MetadataFrame(1);
  // Computed before the filler is appended, and without the 4 prefix bytes: 20 - 4 + 1,048,576 =
  // 1,048,592, written over the old prefix as 00 10 00 10 in hex.
  const uint32_t body = static_cast<uint32_t>(frame.size() - 4 + (1 << 20));
  for (int k = 0; k < 4; ++k) frame[k] = char(body >> (24 - 8 * k));
  frame.append(1 << 20, 'x');
  for (auto _ : state) {
    // At 64 frames an iteration sends about 64 MiB, far more than socket buffers usually hold.
    // Writing it all before reading could leave both ends blocked on full buffers.
    std::thread writer([&] {
      boost::system::error_code ec;
      for (int i = 0; i < n && !ec; ++i) asio::write(s, asio::buffer(frame), ec);
    });
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) ok = ReadAnswer(s);
    // Joined before the next iteration, so two writers never interleave their frames on the one
    // socket.
    writer.join();
    if (!ok) state.SkipWithError("pipeline failed");
  }
  // Request bytes only, prefixes included; the answers are not counted.
  state.SetBytesProcessed(state.iterations() * n * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_PipelineLargeFrames)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

// 2,000 idle connections and 200 clients pipelining Metadata through the agent's handler (a
// test fake answers the forwarded requests); reports requests per second and errors.
void BM_LoadIdleAndPipelinedMetadata(benchmark::State& state) {
  auto tavix = std::make_shared<agent::testing::FakeTavix>();
  agent::HandlerConfig cfg;
  cfg.AgentID = "bench";
  cfg.AvailabilityZoneLoader = [] { return std::string("az"); };
  agent::AgentHandler::Deps d;
  d.Client = tavix;
  d.Scope = instrumentation::Scope(logging::NewNoopLogger(),
                                   std::make_shared<instrumentation::NoopMetrics>(), nullptr);
  auto h = agent::NewHandler(std::move(d), cfg);
  if (!h.ok()) std::abort();
  Server srv(*h);
  // The port exists only once the server does, and the server needs the handler first, so the fake
  // is completed here, before any client connects.
  tavix->broker_port = srv.port;
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), srv.port);
  asio::io_context io;
  // Held outside the timed loop so the connections stay open through every iteration. Both ends
  // live in this process, so with the 200 clients it needs roughly 4,400 file descriptors.
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 2000; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    boost::system::error_code ec;
    s->connect(ep, ec);
    if (ec) {
      state.SkipWithError("idle connect failed");
      return;
    }
    idle.push_back(std::move(s));
  }
  // Shared by the client threads. It counts clients that gave up, not failed requests, as each
  // adds one and stops.
  std::atomic<int64_t> errors{0};
  const int clients = 200, depth = 20, rounds = 5;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      // The client number is captured by value because the loop changes it; it becomes the
      // correlation id. Connecting falls inside the measured time.
      threads.emplace_back([&, c] {
        asio::io_context cio;
        tcp::socket s(cio);
        boost::system::error_code ec;
        s.connect(ep, ec);
        if (ec) {
          ++errors;
          return;
        }
        const std::string frame = MetadataFrame(c);
        for (int r = 0; r < rounds; ++r) {
          if (!Pipeline(s, depth, frame)) {
            ++errors;
            return;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  // The planned total, 200 * 20 * 5 = 20,000 requests per iteration, even when some clients
  // stopped early, so read the rate together with the errors counter.
  state.SetItemsProcessed(state.iterations() * clients * depth * rounds);
  state.counters["errors"] = static_cast<double>(errors.load());
  state.counters["idle_connections"] = static_cast<double>(idle.size());
}
BENCHMARK(BM_LoadIdleAndPipelinedMetadata)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vt::kafka

BENCHMARK_MAIN();
