#include "pkg/kafka/server/server.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <deque>
#include <mutex>
#include <random>
#include <shared_mutex>

#include "kafkaproto/generated/registry.h"
#include "pkg/core/sprintf.h"
#include "pkg/futures/future_async.h"
#include "pkg/ids/uuid.h"
#include "pkg/kafka/server/body_budget.h"
#include "pkg/kafka/server/conn.h"
#include "pkg/kafka/server/tls.h"
#include "pkg/kafka/server/waits.h"
#include "pkg/kafka/types/kafka_error.h"
#include "pkg/kafka/utils/requests.h"
#include "pkg/logging/logger.h"
#include "pkg/logging/stage_timer.h"
#include "pkg/ratelimit/token_bucket.h"
#include "pkg/runtime/cpu.h"
#include "pkg/xnet/limit_listener.h"
#include "pkg/xnet/listen_error.h"
#include "pkg/xsync/fatal.h"
#include "pkg/xsync/weighted.h"
#include "pkg/xsync/worker_pool.h"

namespace vt::kafka::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using instrumentation::Scope;
using instrumentation::types::NewTagSet;
using instrumentation::types::TagSet;
using logging::StringAttr;

const core::Error& ErrSignalClose() {
  static const core::Error* e =
      new core::Error("response control from Kafka Handler: CloseAfterSendingResponse");
  return *e;
}

bool IsErrorCausedByLoadBalancing(const core::Context& ctx, const core::Error& err) {
  core::Error cause = ctx.Cause();
  if (cause && (core::Is(cause, types::ErrCloseForBalancing()) || core::Is(cause, core::ErrEOF())))
    return true;
  if (err && core::Is(err, types::ErrCloseForBalancing())) return true;
  if (err) {
    const std::string& m = err.message();
    if (m.find("use of closed network connection") != std::string::npos ||
        m.find("broken pipe") != std::string::npos || m.find("Broken pipe") != std::string::npos ||
        m.find("connection reset by peer") != std::string::npos ||
        m.find("Connection reset by peer") != std::string::npos)
      return true;
  }
  return ctx.IsDone();
}

std::string ListenAddress(const ServerConfig& c) {
  if (c.ServerHost.find(':') != std::string::npos) {
    return core::Sprintf("[%s]:%d", c.ServerHost, c.ServerPort);
  }
  return core::Sprintf("%s:%d", c.ServerHost, c.ServerPort);
}

struct ServerShared {
  ServerShared(ServerConfig cfg, core::Clock& clk, int vcpu)
      : config(std::move(cfg)),
        clock(clk),
        sem(config.MaxConcurrentRequests),
        bodies(std::make_shared<BodyBudget>(config.MaxInflightRequestBodyBytes)),
        pool(int64_t{1024} * vcpu, core::Executor::Default(), static_cast<size_t>(vcpu)),
        accept_log(1, 1, clk),
        request_log(1, 1, clk),
        rng(static_cast<uint64_t>(clk.WallNow().time_since_epoch().count())) {}

  ServerConfig config;
  core::Clock& clock;
  core::Context shutdown;
  Scope scope{logging::Logger(), nullptr, nullptr};
  std::shared_ptr<Balancer> balancer;
  std::shared_ptr<Throttleable> throttleable;
  HandlerCtor handler_ctor;
  xsync::WeightedSemaphore sem;
  // The budget of request bodies held at once, charged as their bytes arrive; a body gives its
  // bytes back when its request ends.
  std::shared_ptr<BodyBudget> bodies;
  xsync::WorkerPool pool;
  std::atomic<int64_t> inflight{0};
  ratelimit::TokenBucket accept_log;
  ratelimit::TokenBucket request_log;
  bool debug = false;
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<xnet::LimitListener> listener;
  std::shared_ptr<ConnectionTracker> tracker;
  core::Registration on_shutdown;
  std::mutex rng_mu;
  std::mt19937_64 rng;

  core::Duration Jitter(core::Duration d) {
    std::lock_guard lock(rng_mu);
    auto max = std::max<int64_t>(1, 2 * d.count());
    return core::Duration(std::uniform_int_distribution<int64_t>(0, max - 1)(rng));
  }
  int64_t RandMs(int64_t n) {
    std::lock_guard lock(rng_mu);
    return std::uniform_int_distribution<int64_t>(0, n - 1)(rng);
  }
  void Count(std::string_view name, const TagSet& tags = TagSet()) const {
    if (scope.Metrics()) scope.Metrics()->IncCounterRaw(name, tags, 1);
  }
};

namespace {

// A request body and its charge on the agent's body budget, given back when the last view of
// the body goes (or when its read fails).
struct BodyBuffer {
  explicit BodyBuffer(std::shared_ptr<BodyBudget> b) : budget(std::move(b)) {}
  ~BodyBuffer() { budget->Release(charged); }
  std::string bytes;
  std::shared_ptr<BodyBudget> budget;
  int64_t charged = 0;
};

// The most of a body granted and read at once: the larger of kFirstBodyPiece and what has
// arrived, at most kBodyPiece. The buffer grows only by such a piece beyond what has arrived, so
// a frame that announces a large size and stops (or trickles) holds about as much memory as it
// sent, plus the first piece.
constexpr int64_t kFirstBodyPiece = 64 << 10;
constexpr int64_t kBodyPiece = 1 << 20;

// Produce requests of one connection dispatched at once: each decodes while the ones before it
// hand their records to the batcher, and submits after them. The batcher's order is the
// connection's order either way; the window only lets a client's requests overlap.
constexpr size_t kProduceWindow = 8;

// What one connection may hold before its reader reads no further frame: requests dispatched and
// not ended, and bytes of answers made and not yet written. A client that sends requests and does
// not read their answers holds at most this much of the agent's memory (plus the answers of the
// requests in progress); its reader goes on once answers have been written.
constexpr int64_t kMaxRequestsInProgressPerConnection = 128;
constexpr int64_t kMaxUnwrittenAnswerBytesPerConnection = int64_t{32} << 20;

struct RequestJob;
void ReleaseRoomAtHandover(RequestJob& job);

// Fires `chain` once the request's own handover (`own`) and every earlier Produce's (`prior`)
// have fired. A request may resolve its own without submitting (an error, a forwarded request),
// so the next one waits for this chain, not for `own` alone. At its own handover the request
// stops counting against the connection's requests in progress.
core::Task<void> LinkHandover(core::Event own, std::optional<core::Event> prior, core::Event chain,
                              core::Context ctx, std::shared_ptr<RequestJob> job) {
  auto mine = WaitEventCtx(own, ctx);
  if (core::Error err = co_await std::move(mine)) co_return;
  ReleaseRoomAtHandover(*job);
  job.reset();
  if (prior) {
    auto before = WaitEventCtx(*prior, ctx);
    if (core::Error err = co_await std::move(before)) co_return;
  }
  chain.Set();
}

// One accepted connection.
struct ConnState {
  std::shared_ptr<Conn> conn;
  std::string id;
  std::atomic<uint64_t> last_sequence{0};
  core::TimePoint open_time;
  std::shared_mutex mu;  // guards the two load-balancing fields
  std::optional<core::TimePoint> last_load_balance;
  core::Duration load_balance_jitter{0};
  std::atomic<bool> is_closing{false};
  std::atomic<int64_t> total_requests{0};
  // Requests that count against kMaxRequestsInProgressPerConnection (see RequestJob::room).
  std::atomic<int64_t> counted_requests{0};
  // Bytes of answers made and not yet written (or given up).
  std::atomic<int64_t> answer_bytes{0};
  // Set (and dropped) when a request ends or an answer has been written, for a reader that waits
  // for room.
  std::mutex progress_mu;
  std::optional<core::Event> progress;
  core::Event ArmProgress() {
    std::lock_guard lock(progress_mu);
    if (!progress) progress.emplace();
    return *progress;
  }
  void Progress() {
    std::optional<core::Event> ev;
    {
      std::lock_guard lock(progress_mu);
      ev.swap(progress);
    }
    if (ev) ev->Set();
  }
  std::shared_ptr<KafkaHandler> kafka;
  std::shared_ptr<authenticate::AuthState> auth = std::make_shared<authenticate::AuthState>();
  core::Context ctx;
  core::CancelCauseFunc cancel;
  Scope scope{logging::Logger(), nullptr, nullptr};
  Scope produce_scope{logging::Logger(), nullptr, nullptr};
  bool has_client_id_tag = false;
};

bool IsAuthenticated(const authenticate::AuthState& a) {
  auto v = a.AsValue();
  return v && v->IsAuthenticated;
}

std::string KeyName(int16_t key) { return std::string(kafkaproto::NameForKey(key)); }

struct ParsedHeader {
  int16_t key = 0;
  int16_t version = 0;
  int32_t correlation_id = 0;
  std::optional<std::string> client_id;
  size_t body_offset = 0;
};

// Fields that do not fit the body read as 0 (and the client ID as empty).
ParsedHeader ParseHeader(std::string_view b) {
  ParsedHeader h;
  auto be16 = [&](size_t o) {
    return static_cast<int16_t>((static_cast<uint8_t>(b[o]) << 8) | static_cast<uint8_t>(b[o + 1]));
  };
  if (b.size() < 2) return h;
  h.key = be16(0);
  if (b.size() < 4) return h;
  h.version = be16(2);
  if (b.size() < 8) return h;
  h.correlation_id =
      static_cast<int32_t>((uint32_t(uint8_t(b[4])) << 24) | (uint32_t(uint8_t(b[5])) << 16) |
                           (uint32_t(uint8_t(b[6])) << 8) | uint32_t(uint8_t(b[7])));
  h.body_offset = 8;
  if (b.size() < 10) {
    h.client_id = "";
    h.body_offset = b.size();
    return h;
  }
  int16_t len = be16(8);
  h.body_offset = 10;
  if (len < 0) return h;  // null client ID
  if (b.size() < 10 + static_cast<size_t>(len)) {
    h.client_id = "";
    h.body_offset = b.size();
    return h;
  }
  h.client_id = std::string(b.substr(10, len));
  h.body_offset = 10 + len;
  return h;
}

core::Task<core::Error> WriteResponse(std::shared_ptr<ConnState> c,
                                      std::vector<std::string_view> body,
                                      std::optional<bool> flexible,
                                      const protocol::KafkaClientEncodedRequest& req) {
  bool flex;
  if (flexible) {
    flex = *flexible;
  } else {
    auto f = protocol::IsFlexible(req.Key, req.Version);
    if (!f.ok()) co_return core::Errorf("error checking if request is flexible: %w", f.error());
    flex = *f;
  }
  char hdr[9];
  const bool tagged = flex && req.Key != 18;
  size_t body_size = 0;
  for (std::string_view p : body) body_size += p.size();
  uint32_t size = static_cast<uint32_t>(body_size) + (tagged ? 5 : 4);
  hdr[0] = char(size >> 24), hdr[1] = char(size >> 16), hdr[2] = char(size >> 8),
  hdr[3] = char(size);
  uint32_t cid = static_cast<uint32_t>(req.CorrelationID);
  hdr[4] = char(cid >> 24), hdr[5] = char(cid >> 16), hdr[6] = char(cid >> 8), hdr[7] = char(cid);
  hdr[8] = 0;
  body.insert(body.begin(), std::string_view(hdr, tagged ? 9 : 8));
  logging::StageTimer timer;
  auto write = c->conn->Write(std::move(body), std::chrono::seconds(30));
  core::Error err = co_await std::move(write);
  timer.Done(core::Context::Background(), "response_write", [&req, size] {
    return std::vector<logging::Attr>{logging::Int64Attr("api_key", req.Key),
                                      logging::Int64Attr("correlation_id", req.CorrelationID),
                                      logging::Int64Attr("bytes", size)};
  });
  co_return err;
}

// Whether the connection's client should be moved to an agent in its own zone.
core::Task<bool> ShouldLoadBalanceInterzone(std::shared_ptr<ServerShared> s,
                                            std::shared_ptr<ConnState> c, core::Context ctx,
                                            std::string agent_zone,
                                            common::KafkaClientIDFeatures features) {
  if (!s->balancer || !s->balancer->Enabled() || !features.ForcefulInterzoneLoadBalancing) {
    co_return false;
  }
  // An unauthenticated connection that must authenticate never reaches discovery: its client ID
  // is not trusted yet.
  if (s->config.AuthenticationRequired && !IsAuthenticated(*c->auth)) co_return false;
  const core::TimePoint now = s->clock.Now();
  {
    std::unique_lock lock(c->mu);
    auto reset = [&] {
      c->last_load_balance = now;
      c->load_balance_jitter = core::Duration(0);
      if (s->config.InterzoneLoadBalancingIntervalMaxJitterMs > 0) {
        c->load_balance_jitter = std::chrono::milliseconds(
            s->RandMs(s->config.InterzoneLoadBalancingIntervalMaxJitterMs));
      }
    };
    if (!c->last_load_balance) {
      reset();
      co_return false;
    }
    if (now - *c->last_load_balance <
        s->config.InterzoneLoadBalancingInterval + c->load_balance_jitter) {
      co_return false;
    }
    reset();
  }
  if (features.AvailabilityZone.empty() || features.AvailabilityZone == agent_zone) co_return false;
  auto discover = s->balancer->GetDiscoverResponse(ctx, features);
  auto resp = co_await std::move(discover);
  if (!resp.ok()) {
    c->scope.Logger().Warn(ctx,
                           core::Sprintf("error discovering more agents for load balancing: %v",
                                         resp.error().message()),
                           logging::Error(resp.error()));
    co_return false;
  }
  for (const auto& hb : resp->heartbeats()) {
    if (hb.availability_zone() != features.AvailabilityZone) continue;
    for (const auto& svc : hb.services()) {
      if (svc.protocol() == servicediscoverypb::Heartbeat::KAFKA) co_return true;
    }
  }
  co_return false;
}

core::Task<void> RebalanceClose(std::shared_ptr<ServerShared> s, std::shared_ptr<ConnState> c,
                                uint64_t sequence, common::KafkaClientIDFeatures features) {
  bool expected = false;
  if (!c->is_closing.compare_exchange_strong(expected, true)) co_return;
  auto drain = SleepCtx(core::Context(), s->config.LoadBalancingDrainingTime, s->clock);
  co_await std::move(drain);
  if (s->scope.Metrics()) {
    s->scope.Metrics()->DistributionRaw("agent_kafka_inflight_request_per_connection_on_close",
                                        TagSet(),
                                        static_cast<double>(sequence - c->last_sequence.load()),
                                        instrumentation::DefaultBucketSet());
  }
  c->cancel(types::ErrCloseForBalancing());
  c->scope.Logger().Analytics(c->ctx, "load_balancing", "client_features",
                              features.AvailabilityZone);
  c->conn->Close();
}

// Everything a request task needs, in one shared record: the task's frame holds only it.
struct RequestJob {
  std::shared_ptr<ServerShared> s;
  std::shared_ptr<ConnState> c;
  core::Context ctx;
  protocol::KafkaClientEncodedRequest req;
  std::optional<core::Event> prev_sent;
  core::Event sent;
  std::optional<ProceedFuture> proceed;
  Scope scope{logging::Logger(), nullptr, nullptr};
  bool rebalance = false;
  common::KafkaClientIDFeatures features;
  // How the request counts against the connection's requests in progress: from its dispatch
  // on, except for a Produce request between the handover of its records and its answer. It
  // waits for its records' file then, as long as the batch time-out, holding what the batcher
  // and the body budget count, so that many may be in flight on one connection; once its
  // answer is made it counts again until written, so that a client that does not read its
  // answers still stops the reader.
  enum Room : uint8_t { kCounted, kWaitingForFile, kAnswerCounted, kEnded };
  std::atomic<uint8_t> room{kCounted};
};

void ReleaseRoomAtHandover(RequestJob& job) {
  uint8_t want = RequestJob::kCounted;
  if (job.room.compare_exchange_strong(want, RequestJob::kWaitingForFile)) {
    job.c->counted_requests.fetch_sub(1);
    job.c->Progress();
  }
}

// The answer is made: the request counts again (an answer made before the handover was seen
// keeps the count it has).
void CountRoomForAnswer(RequestJob& job) {
  uint8_t want = RequestJob::kCounted;
  if (job.room.compare_exchange_strong(want, RequestJob::kAnswerCounted)) return;
  if (want == RequestJob::kWaitingForFile &&
      job.room.compare_exchange_strong(want, RequestJob::kAnswerCounted)) {
    job.c->counted_requests.fetch_add(1);
  }
}

void EndRoom(RequestJob& job) {
  const uint8_t was = job.room.exchange(RequestJob::kEnded);
  if (was == RequestJob::kCounted || was == RequestJob::kAnswerCounted) {
    job.c->counted_requests.fetch_sub(1);
  }
}

// One request from the handler call to the written response.
core::Task<core::Error> HandleConnRequest(std::shared_ptr<RequestJob> job) {
  ServerShared* s = job->s.get();
  std::shared_ptr<ConnState> c = job->c;
  const core::Context& ctx = job->ctx;
  const protocol::KafkaClientEncodedRequest& req = job->req;
  const std::optional<core::Event>& prev_sent = job->prev_sent;
  bool* rebalance = &job->rebalance;
  common::KafkaClientIDFeatures* features_out = &job->features;
  common::KafkaClientIDFeatures features = common::ParseKafkaClientID(req.ClientID);
  *features_out = features;
  std::string zone = s->config.AvailabilityZoneLoader ? s->config.AvailabilityZoneLoader() : "";
  if (s->clock.Now() - c->open_time > s->config.LoadBalancingInterval) {
    *rebalance = true;
  } else {
    auto check = ShouldLoadBalanceInterzone(job->s, c, ctx, zone, features);
    *rebalance = co_await std::move(check);
  }
  Scope scope =
      req.Key == 0
          ? c->produce_scope
          : job->scope.WithLoggerTags({logging::IntAttr("kafka_api_key", req.Key),
                                       StringAttr("kafka_api_key_name", KeyName(req.Key)),
                                       logging::IntAttr("version", req.Version),
                                       logging::IntAttr("correlation_id", req.CorrelationID),
                                       logging::Uint64Attr("sequence", req.Sequence)});
  const core::TimePoint start = s->clock.Now();
  core::Error result;
  {
    auto handle = c->kafka->HandleRequest(ctx, scope, req, c->auth, job->proceed);
    HandlerResult hr = co_await std::move(handle);
    // With its answer made the request needs its body no more: a client that is slow to read
    // the answer (or the answers before it) must not hold the body, nor its charge on the
    // agent's body budget, until then. Whatever still uses the bytes holds them itself.
    job->req.EncodedRequest = {};
    job->req.Owner.reset();
    struct Closer {
      protocol::CloseableResponsePtr& r;
      ~Closer() {
        if (r) (void)r->Close();
      }
    } closer{hr.Response};
    if (hr.Err) {
      result = core::Errorf("error handling request: %w", hr.Err);
    } else if (!hr.Response) {
      result = core::Error("error handling request: handler returned no response");
    } else if (hr.Response->IsNoOp()) {
      // A no-op response is never written, but it still takes its turn so that the responses
      // around it keep their order.
      if (req.Sequence > 0 && prev_sent) {
        auto wait = WaitEventCtx(*prev_sent, ctx);
        core::Error werr = co_await std::move(wait);
        if (werr) {
          result = core::Errorf(
              "context canceled while awaiting the completion of a previous request: %w", werr);
        }
      }
    } else {
      // The answer counts against the connection's unwritten answers until it has been written.
      struct AnswerCharge {
        ConnState* c;
        int64_t n = 0;
        ~AnswerCharge() {
          c->answer_bytes.fetch_sub(n);
          c->Progress();
        }
      } charge{c.get()};
      for (std::string_view p : hr.Response->Pieces()) charge.n += static_cast<int64_t>(p.size());
      c->answer_bytes.fetch_add(charge.n);
      CountRoomForAnswer(*job);
      if (req.Sequence > 0 && prev_sent) {
        auto wait = WaitEventCtx(*prev_sent, ctx);
        core::Error werr = co_await std::move(wait);
        if (werr) {
          result = core::Errorf(
              "context canceled while awaiting the completion of a previous request: %w", werr);
        }
      }
      if (!result && req.Sequence > 0) {
        uint64_t want = req.Sequence - 1;
        if (!c->last_sequence.compare_exchange_strong(want, req.Sequence)) {
          result =
              core::Error(core::Sprintf("previous sent message is not current sequence -1, "
                                        "previous: %d - current:%d",
                                        want, req.Sequence));
          job->scope.Logger().InvariantViolation(ctx, result.message());
        }
      }
      if (!result) {
        auto write = WriteResponse(c, hr.Response->Pieces(), hr.Control.IsFlexible, req);
        core::Error werr = co_await std::move(write);
        if (werr) {
          result = core::Errorf("error writing response: %w", werr);
        } else if (hr.Control.CloseAfterSendingResponse.value_or(false)) {
          result = ErrSignalClose();
        }
      }
    }
  }
  if (s->scope.Metrics()) {
    TagSet tags = utils::GetKafkaKeyAndOutcomeTagSet(req.Key, result);
    s->scope.Metrics()->IncCounter("agent_kafka_request_outcome", tags, 1);
    s->scope.Metrics()->LatencyRaw("agent_kafka_request_latency", tags, s->clock.Now() - start,
                                   instrumentation::LowLatencyBucketSet());
  }
  co_return result;
}

core::Task<void> RequestTask(std::shared_ptr<RequestJob> job) {
  auto handle = HandleConnRequest(job);
  core::Error err = co_await std::move(handle);
  ServerShared* s = job->s.get();
  ConnState* c = job->c.get();
  if (job->proceed) job->proceed->Resolve(true);
  if (!err) {
    c->last_sequence.store(job->req.Sequence);
    job->sent.Set();
  } else {
    if (!IsErrorCausedByLoadBalancing(job->ctx, err) && !core::Is(err, ErrSignalClose())) {
      logging::Level level =
          core::Is(err, core::ErrCanceled()) ? logging::LevelWarn : logging::LevelError;
      job->scope.Logger().Log(job->ctx, level, "error handling request",
                              logging::KafkaKey(job->req.Key), logging::Error(err));
    }
    c->cancel(err);
    c->conn->Close();
  }
  c->total_requests.fetch_sub(1);
  EndRoom(*job);
  c->Progress();
  s->sem.Release(1);
  if (job->rebalance) {
    auto close = RebalanceClose(job->s, job->c, job->req.Sequence, job->features);
    co_await std::move(close);
  }
}

// Reads a body of `size` bytes into `body`. Each piece is charged to the budget only once its
// bytes have arrived (they wait in the kernel, or in the connection's read buffer, meanwhile),
// and the whole body, waits for the budget included, must come before `deadline`.
core::Task<core::Error> ReadBody(std::shared_ptr<ServerShared> s, std::shared_ptr<ConnState> c,
                                 std::shared_ptr<BodyBuffer> body, size_t size,
                                 core::TimePoint deadline) {
  std::string& bytes = body->bytes;
  size_t got = 0;
  core::Error err;
  // The context of waits for the budget, made at the first such wait.
  std::optional<std::pair<core::Context, core::CancelFunc>> budget_ctx;
  while (got < size) {
    const core::Duration left = deadline - s->clock.Now();
    if (left <= core::Duration(0)) {
      err = core::ErrDeadlineExceeded();
      break;
    }
    auto readable = c->conn->WaitReadable(left);
    err = co_await std::move(readable);
    if (err) break;
    const int64_t rest = static_cast<int64_t>(size - got);
    const int64_t piece =
        std::min(kBodyPiece, std::max(kFirstBodyPiece, static_cast<int64_t>(got)));
    const int64_t want = std::min(rest, piece);
    if (!s->bodies->TryAcquire(rest, want)) {
      if (!budget_ctx) budget_ctx = core::WithDeadline(c->ctx, deadline, s->clock);
      auto grant = s->bodies->Acquire(budget_ctx->first, rest, want);
      err = co_await std::move(grant);
      if (err) {
        err = core::Errorf("waiting for request body budget: %w", err);
        break;
      }
    }
    body->charged += want;
    if (bytes.size() < got + want) bytes.resize(got + want);
    auto read = c->conn->ReadAvailable(bytes.data() + got, static_cast<size_t>(want));
    core::Result<size_t> n = co_await std::move(read);
    const int64_t arrived = n.ok() ? static_cast<int64_t>(*n) : 0;
    // What has not arrived is not charged.
    s->bodies->Release(want - arrived);
    body->charged -= want - arrived;
    got += static_cast<size_t>(arrived);
    if (!n.ok()) {
      err = n.error();
      break;
    }
  }
  if (budget_ctx) budget_ctx->second();
  if (err) {
    if (core::Is(err, core::ErrDeadlineExceeded())) {
      co_return core::Errorf("%d of %d body bytes arrived in time: %w", got, size, err);
    }
    co_return err;
  }
  bytes.resize(size);
  co_return core::Error();
}

core::Task<core::Error> EstablishMTLSIdentity(std::shared_ptr<ServerShared> s,
                                              std::shared_ptr<ConnState> c) {
  X509Ptr leaf = c->conn->PeerCertificate();
  if (!leaf) {
    c->scope.Logger().InvariantViolation(c->ctx,
                                         "unable to grab leaf certificate from tls connection");
    co_return core::Error("unable to grab leaf certificate from tls connection");
  }
  auto name = PrincipalFromCertificate(leaf.get(), s->config.TLSMappingRulesPtr.get());
  if (!name.ok()) co_return name.error();
  c->auth->SetValue(authenticate::NewMTLSAuthentication(*name));
  co_return core::Error();
}

// Waits until the connection holds fewer requests in progress and unwritten answer bytes than
// its limits; the connection context's error when it ends first.
core::Task<core::Error> WaitForRoom(std::shared_ptr<ConnState> c) {
  auto full = [&c] {
    return c->counted_requests.load() >= kMaxRequestsInProgressPerConnection ||
           c->answer_bytes.load() >= kMaxUnwrittenAnswerBytesPerConnection;
  };
  while (full()) {
    core::Event ev = c->ArmProgress();
    if (!full()) break;
    auto wait = WaitEventCtx(ev, c->ctx);
    if (core::Error err = co_await std::move(wait)) co_return err;
  }
  co_return core::Error();
}

// The reader loop of one connection; none for an orderly end.
core::Task<core::Error> HandleConnection(std::shared_ptr<ServerShared> s,
                                         std::shared_ptr<ConnState> c) {
  uint64_t sequence = 0;
  std::optional<core::Event> prev_sent;
  // The chained handovers of the Produce requests dispatched and not yet all handed to the
  // batcher, oldest first.
  std::deque<core::Event> handovers;
  bool mtls_done = false;
  std::mt19937_64 rng(static_cast<uint64_t>(s->clock.WallNow().time_since_epoch().count()));
  const bool verify_client =
      s->config.ValidatedTLSState && s->config.ValidatedTLSState->VerifyClientCert;
  const core::Duration idle = s->config.CloseIdeConnAfter(c->auth.get());
  if (c->conn->IsTLS()) {
    core::Error herr = co_await c->conn->Handshake(idle);
    if (herr) {
      if (core::Is(herr, core::ErrDeadlineExceeded())) co_return core::Error();
      co_return herr;
    }
  }
  for (;;) {
    // The connection's context ends when a request failed, for rebalancing or at shutdown;
    // nothing more is read then.
    auto room = WaitForRoom(c);
    if (core::Error err = co_await std::move(room)) co_return core::Error();
    if (c->ctx.IsDone()) co_return core::Error();
    char size_buf[4];
    const core::TimePoint wait_start = s->clock.Now();
    auto read_size = c->conn->ReadFull(size_buf, 4, s->config.CloseIdeConnAfter(c->auth.get()));
    core::Error rerr = co_await std::move(read_size);
    if (rerr) {
      if (core::Is(rerr, core::ErrEOF())) co_return core::Error();
      if (core::Is(rerr, core::ErrDeadlineExceeded())) {
        auto waited = s->clock.Now() - wait_start;
        auto a = c->auth->AsValue();
        c->scope.Logger().Analytics(
            c->ctx, "idle connection closed", "idle_time_ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), "authentication",
            a && a->IsAuthenticated ? "authenticated" : "unauthenticated");
        s->Count("agent_net_kafka_tcp_idle_conn_close");
        co_return core::Error();
      }
      co_return core::Errorf("error reading Kafka message size (after %s): %w",
                             core::FormatDuration(s->clock.Now() - wait_start), rerr);
    }
    if (verify_client && !mtls_done) {
      mtls_done = true;
      auto establish = EstablishMTLSIdentity(s, c);
      core::Error merr = co_await std::move(establish);
      if (merr) co_return merr;
    }
    uint32_t size = (uint32_t(uint8_t(size_buf[0])) << 24) |
                    (uint32_t(uint8_t(size_buf[1])) << 16) | (uint32_t(uint8_t(size_buf[2])) << 8) |
                    uint32_t(uint8_t(size_buf[3]));
    const bool pre_auth = s->config.AuthenticationRequired && !IsAuthenticated(*c->auth);
    const int64_t limit = pre_auth ? std::min(s->config.MaxUnauthenticatedMessageSizeBytes,
                                              s->config.MaxMessageSizeBytes)
                                   : s->config.MaxMessageSizeBytes;
    if (static_cast<int64_t>(size) > limit) {
      co_return core::Error(core::Sprintf(
          "error reading Kafka message: message size exceeds maximum limit of %d, actual: %d.\n"
          "\t\t\tThis may be due to mismatched TLS settings. Please check TLS is enabled/disabled "
          "on both Kafka clients and Vellumtide agents.",
          limit, size));
    }
    // The body's bytes count against the agent's budget from when they arrive until the request
    // ends; while the budget is spent this connection reads nothing more. The whole body must
    // arrive within the idle limit, or before authentication within its own shorter time-out.
    const core::Duration body_limit = pre_auth ? s->config.UnauthenticatedBodyTimeout
                                               : s->config.CloseIdeConnAfter(c->auth.get());
    auto body = std::make_shared<BodyBuffer>(s->bodies);
    auto read_body = ReadBody(s, c, body, size, s->clock.Now() + body_limit);
    rerr = co_await std::move(read_body);
    if (rerr) co_return core::Errorf("error reading Kafka message: %w", rerr);
    std::shared_ptr<const std::string> owner(body, &body->bytes);
    if (c->is_closing.load()) {
      ++sequence;
      continue;
    }
    ParsedHeader h = ParseHeader(*owner);
    protocol::KafkaClientEncodedRequest req;
    req.Key = h.key;
    req.Version = h.version;
    req.CorrelationID = h.correlation_id;
    req.Timestamp = s->clock.WallNow();
    req.ClientID = h.client_id ? *h.client_id : std::string(protocol::kClientIDNotSet);
    if (h.client_id && !c->has_client_id_tag) {
      c->has_client_id_tag = true;
      c->scope = c->scope.WithLoggerTags({StringAttr("client_id", *h.client_id)});
      c->produce_scope = c->produce_scope.WithLoggerTags({StringAttr("client_id", *h.client_id)});
    }
    req.EncodedRequest = std::string_view(*owner).substr(h.body_offset);
    req.Owner = owner;
    req.Sequence = sequence;
    req.ConnectionRemoteAddress = c->conn->RemoteAddress();
    req.ConnectionLocalAddress = c->conn->LocalAddress();
    req.VerboseRequestLogging = s->debug;
    core::Context req_ctx = core::WithValue(c->ctx, ClientIDContextKey, req.ClientID);
    // The records of consecutive Produce requests reach the batcher in request order: up to
    // kProduceWindow of them are dispatched at once, each told (PriorProduceHandoverKey) when the
    // ones before it have handed their records over. Any other request is dispatched only once
    // every Produce before it has.
    while (!handovers.empty() && handovers.front().IsSet()) handovers.pop_front();
    if (!handovers.empty() && (req.Key != 0 || handovers.size() >= kProduceWindow)) {
      core::Event turn = req.Key != 0 ? handovers.back() : handovers.front();
      auto wait = WaitEventCtx(turn, req_ctx);
      (void)co_await std::move(wait);
      while (!handovers.empty() && handovers.front().IsSet()) handovers.pop_front();
    }
    core::Event sent;
    if (s->scope.Metrics()) {
      s->scope.Metrics()->DistributionRaw("agent_kafka_inflight_request_per_connection", TagSet(),
                                          static_cast<double>(sequence - c->last_sequence.load()),
                                          instrumentation::DefaultBucketSet());
    }
    int64_t total = c->total_requests.fetch_add(1) + 1;
    if (s->scope.Metrics()) {
      s->scope.Metrics()->SetGauge("agent_kafka_inflight_requests", TagSet(),
                                   static_cast<double>(total));
    }
    const core::TimePoint acq = s->clock.Now();
    auto acquire = s->sem.Acquire(req_ctx, 1);
    core::Error aerr = co_await std::move(acquire);
    if (aerr) {
      c->total_requests.fetch_sub(1);
      co_return core::Errorf("error acquiring semaphore: %w", aerr);
    }
    if (s->clock.Now() - acq > std::chrono::milliseconds(100)) {
      c->scope.Logger().Warn(req_ctx, "acquired Request slot after long wait",
                             logging::Duration(s->clock.Now() - acq));
    }
    for (int throttles = 0;; ++throttles) {
      if (throttles >= 11) {
        s->sem.Release(1);
        c->total_requests.fetch_sub(1);
        co_return core::Error(core::Sprintf("connection was throttled: %d times in a row", 11));
      }
      auto th = c->kafka->ShouldThrottle();
      if (th.second <= core::Duration(0)) break;
      core::Duration delay;
      {
        auto max = std::max<int64_t>(1, 2 * th.second.count());
        delay = core::Duration(std::uniform_int_distribution<int64_t>(0, max - 1)(rng));
      }
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(th.second).count();
      if (s->request_log.TryTake(1)) {
        c->scope.Logger().Error(
            req_ctx, "[throttled] connection_process_request_throttle", "throttle_reason", th.first,
            "throttle_duration_ms", ms, "jittered_throttle_duration_ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(delay).count(), "throttle_count",
            throttles);
      }
      std::vector<logging::Attr> tags;
      tags.push_back(StringAttr("throttle_reason", th.first));
      tags.push_back(StringAttr("throttle_duration_ms", std::to_string(ms)));
      if (s->scope.Metrics()) {
        s->scope.Metrics()->IncCounter("agent_connection_throttle_count", NewTagSet(tags), 1);
      }
      auto sleep = SleepCtx(req_ctx, delay, s->clock);
      core::Error serr = co_await std::move(sleep);
      if (serr) {
        s->sem.Release(1);
        c->total_requests.fetch_sub(1);
        co_return core::Errorf("error acquiring semaphore: %w", serr);
      }
    }
    // Frames the connection's buffer still held when it ended (a request failed or asked for
    // the close) reach no handler: the client has been told nothing more is served.
    if (c->ctx.IsDone()) {
      s->sem.Release(1);
      c->total_requests.fetch_sub(1);
      co_return core::Error();
    }
    std::optional<ProceedFuture> proceed;
    std::optional<core::Event> prior_handover;
    if (req.Key == 0) {
      proceed = futures::NewMultiResolve<bool>();
      if (!handovers.empty()) {
        prior_handover = handovers.back();
        req_ctx = core::WithValue(req_ctx, PriorProduceHandoverKey, *prior_handover);
      }
      handovers.emplace_back();
    }
    auto job = std::make_shared<RequestJob>();
    job->s = s;
    job->c = c;
    job->ctx = req_ctx;
    job->req = req;
    job->prev_sent = prev_sent;
    job->sent = sent;
    job->proceed = proceed;
    job->scope = c->scope;
    c->counted_requests.fetch_add(1);
    if (proceed) {
      core::Spawn(LinkHandover(proceed->Done(), prior_handover, handovers.back(), c->ctx, job));
    }
    s->pool.Launch([job]() { return RequestTask(job); });
    prev_sent = sent;
    ++sequence;
  }
}

core::Task<void> ConnectionTask(std::shared_ptr<ServerShared> s, std::shared_ptr<ConnState> c) {
  auto handle = HandleConnection(s, c);
  core::Error err = co_await std::move(handle);
  if (err && !IsErrorCausedByLoadBalancing(s->shutdown, err) && !s->shutdown.IsDone()) {
    c->scope.Logger().Error(s->shutdown, "error handling connection, closing it",
                            logging::Error(err));
  }
  c->cancel(err ? err : core::Errorf("connection closed without error: %w", core::ErrEOF()));
  c->conn->Close();
  int64_t n = s->inflight.fetch_sub(1) - 1;
  c->kafka->HandleConnectionClosure(s->shutdown, s->scope, c->auth);
  c->scope.Logger().Debug(s->shutdown, "disconnected", "inflight_connections", n);
}

}  // namespace

KafkaServer::~KafkaServer() = default;

core::Result<std::shared_ptr<KafkaServer>> KafkaServer::Listen(
    core::Context shutdown_ctx, Scope scope, std::shared_ptr<Balancer> balancer,
    std::shared_ptr<ConnectionTracker> tracker, std::shared_ptr<Throttleable> throttleable,
    HandlerCtor handler_ctor, ServerConfig config, core::Clock& clock) {
  const int vcpu = std::max(1, runtime::NumVCPU());
  config.SetDefaults(vcpu);
  if (core::Error err = config.Validate()) {
    return core::Error(core::Sprintf("error validating configuration: %v", err.message()));
  }
  auto s = std::make_shared<ServerShared>(config, clock, vcpu);
  s->debug = scope.Logger().Enabled(shutdown_ctx, logging::LevelDebug);
  std::string address = ListenAddress(config);
  s->scope = scope.WithLoggerTags({StringAttr("address", address)});
  s->shutdown = shutdown_ctx;
  s->balancer = std::move(balancer);
  s->throttleable = std::move(throttleable);
  s->handler_ctor = std::move(handler_ctor);
  s->scope.Logger().Info(shutdown_ctx, core::Sprintf("starting kafka server on %s", address));
  if (config.AuthenticationRequired && !config.ValidatedTLSState) {
    s->scope.Logger().Warn(shutdown_ctx,
                           "authentication is required but TLS is off: SASL credentials travel "
                           "in the clear");
  }
  auto& ex = core::Executor::Default();
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (config.ServerHost.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(config.ServerPort));
  } else {
    auto addr = asio::ip::make_address(config.ServerHost, ec);
    if (ec) {
      return core::Errorf("error starting the server: %w",
                          xnet::NewListenError(address, ec.message()));
    }
    ep = tcp::endpoint(addr, static_cast<uint16_t>(config.ServerPort));
  }
  tcp::acceptor acc(asio::make_strand(ex.io()));
  acc.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return core::Errorf("error starting the server: %w",
                        xnet::NewListenError(address, ec.message()));
  }
  if (config.ValidatedTLSState) {
    auto tls = NewServerTLSContext(*config.ValidatedTLSState);
    if (!tls.ok()) return tls.error();
    s->tls = *tls;
  }
  auto metrics = s->scope.Metrics();
  s->listener = std::make_shared<xnet::LimitListener>(
      std::move(acc), 2048 * vcpu, [metrics](core::Duration d) {
        if (!metrics) return;
        metrics->LatencyRaw("agent_net_kafka_tcp_limit_listener_acquire_latency", TagSet(), d,
                            instrumentation::LowLatencyBucketSet());
        metrics->IncCounterRaw("agent.net_kafka_tcp_limit_listener_acquire_count", TagSet(), 1);
      });
  s->scope.Logger().Info(shutdown_ctx, "tcp server listening");
  s->tracker = tracker ? std::move(tracker) : std::make_shared<ConnectionTracker>();
  s->tracker->SetListener(s->listener);
  auto srv = std::shared_ptr<KafkaServer>(new KafkaServer());
  srv->s_ = s;
  std::weak_ptr<ServerShared> weak = s;
  // Closing the listener ends the accept loop; the registration lives with the server.
  s->on_shutdown = shutdown_ctx.OnDone([weak] {
    if (auto ss = weak.lock()) {
      if (core::Error err = ss->tracker->Close()) {
        ss->scope.Logger().Error(ss->shutdown, "error shutting down server", logging::Error(err));
      }
    }
  });
  return srv;
}

tcp::endpoint KafkaServer::LocalEndpoint() const { return s_->listener->LocalEndpoint(); }
int64_t KafkaServer::InflightConnections() const { return s_->inflight.load(); }
int64_t KafkaServer::InflightBodyBytes() const { return s_->bodies->Held(); }

core::Task<void> KafkaServer::Serve() {
  std::shared_ptr<ServerShared> s = s_;
  core::Error last;
  for (;;) {
    if (s->throttleable) {
      auto th = s->throttleable->ShouldThrottle();
      if (th.second > core::Duration(0)) {
        core::Duration delay = s->Jitter(th.second);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(th.second).count();
        if (s->accept_log.TryTake(1)) {
          s->scope.Logger().Error(
              s->shutdown, "[throttled] connection_accept_throttle", "throttle_reason", th.first,
              "throttle_duration_ms", ms, "jittered_throttle_duration_ms",
              std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
        }
        std::vector<logging::Attr> tags;
        tags.push_back(StringAttr("throttle_reason", th.first));
        tags.push_back(StringAttr("throttle_duration_ms", std::to_string(ms)));
        if (s->scope.Metrics()) {
          s->scope.Metrics()->IncCounter("agent_connection_throttle_count", NewTagSet(tags), 1);
        }
        auto sleep = SleepCtx(s->shutdown, delay, s->clock);
        if (co_await std::move(sleep)) {
          if (s->shutdown.IsDone()) break;
        }
        continue;
      }
    }
    auto accepted = co_await s->tracker->Accept();
    if (!accepted.ok()) {
      if (core::Is(accepted.error(), xnet::ErrNetClosing())) {
        last = accepted.error();
        break;
      }
      s->scope.Logger().Error(s->shutdown, "error accepting connection",
                              logging::Error(accepted.error()));
      continue;
    }
    auto slot = std::make_shared<xnet::LimitListenerConn>(std::move(accepted->conn));
    std::shared_ptr<servicediscovery::TrackedConnectionCounts> counts = accepted->counts;
    tcp::socket sock = slot->TakeSocket();
    // Responses are small and written one by one: waiting for ACKs to coalesce them (Nagle)
    // would hold pipelined answers back by the peer's delayed-ACK time.
    boost::system::error_code nodelay_ec;
    sock.set_option(tcp::no_delay(true), nodelay_ec);
    auto on_close = [slot] { (void)slot->Close(); };
    auto c = std::make_shared<ConnState>();
    c->conn = s->tls ? NewTLSConn(std::move(sock), s->tls, s->clock, on_close, counts)
                     : NewTCPConn(std::move(sock), s->clock, on_close, counts);
    auto pc = core::WithCancelCause(s->shutdown);
    c->ctx = pc.first;
    c->cancel = pc.second;
    c->id = ids::NewRandomUUIDString();
    c->open_time = s->clock.Now();
    ConnectionInfo info;
    info.RemoteAddress = c->conn->RemoteAddress();
    c->kafka = s->handler_ctor(c->ctx, info);
    int64_t n = s->inflight.fetch_add(1) + 1;
    if (s->scope.Metrics()) {
      s->scope.Metrics()->SetGauge("agent_kafka_inflight_connections", TagSet(),
                                   static_cast<double>(n));
    }
    c->scope = s->scope.WithLoggerTags({StringAttr("remote_address", info.RemoteAddress)});
    c->produce_scope = c->scope.WithLoggerTags(
        {logging::IntAttr("kafka_api_key", 0), StringAttr("kafka_api_key_name", "Produce")});
    c->scope.Logger().Debug(s->shutdown, "connected", "inflight_connections", n);
    asio::co_spawn(c->conn->Executor(), ConnectionTask(s, c), asio::detached);
  }
  if (!s->shutdown.IsDone()) {
    s->scope.Logger().InvariantViolation(
        s->shutdown, "kafka tcp server connection closed, without context cancellation",
        logging::Error(last));
  }
  s->scope.Logger().Info(s->shutdown, "tcp server closed");
}

core::Task<void> Run(core::Context shutdown_ctx, Scope scope, std::shared_ptr<Balancer> balancer,
                     std::shared_ptr<ConnectionTracker> connection_tracker,
                     std::shared_ptr<Throttleable> throttleable, HandlerCtor handler_ctor,
                     ServerConfig config) {
  auto srv =
      KafkaServer::Listen(shutdown_ctx, scope, std::move(balancer), std::move(connection_tracker),
                          std::move(throttleable), std::move(handler_ctor), std::move(config));
  if (!srv.ok()) xsync::Fatal(srv.error().message());
  std::shared_ptr<KafkaServer> server = *srv;
  co_await server->Serve();
  if (!shutdown_ctx.IsDone()) {
    // The agent must not keep advertising a Kafka service it no longer serves.
    xsync::Fatal("kafka tcp server connection closed, without context cancellation");
  }
}

}  // namespace vt::kafka::server
