/*
 * Sends actor invocations to the peer that holds the actor and turns its HTTP answer into a stream
 * or an error. A call is encoded, signed if configured, given the time left, and passed through
 * wrapGet, which asks the breaker for this actor and address before sending. Status 200 hands the
 * caller a BodyStream over the live connection; other statuses are read into an error message.
 * Breakers are made on first use and kept in an LRU list that concurrent calls share. The caller
 * should close the stream, which decides whether the connection is drained or dropped.
 */
#include "ivro/virtual/http_client.h"

#include "ivro/virtual/protocol.h"
#include "pkg/cache/lru_list.h"
#include "pkg/core/timefmt.h"
#include "pkg/runtime/cpu.h"

namespace vt::ivro::virtual_ {

namespace {

// Checked before each read of up to 4096 bytes, so a message can pass this limit by less than one
// buffer.
constexpr size_t kMaxErrorBodyBytes = 64 * 1024;
const std::string kPrefix = "HTTPClient: InvokeDirect(v2=true): ";

// A breaker and the last failure it recorded, which a refusal names.
class lastErrCircuitBreaker {
 public:
  explicit lastErrCircuitBreaker(ratelimit::BreakerConfig cfg) : engine_(std::move(cfg)) {}
  // An empty error means the permit was granted. The last failure is copied under the lock and the
  // message is built outside it.
  core::Error TryAcquirePermit() {
    if (engine_.TryAcquirePermit()) return {};
    core::Error last;
    {
      std::lock_guard lock(mu_);
      last = last_;
    }
    return core::Error::Wrap("circuit breaker open, last error was " + last.message(), last,
                             core::Kind::kUnavailable);
  }
  void RecordError(const core::Error& err) {
    engine_.RecordFailure();
    std::lock_guard lock(mu_);
    last_ = err;
  }
  void RecordSuccess() { engine_.RecordSuccess(); }

 private:
  ratelimit::BreakerEngine engine_;
  std::mutex mu_;
  core::Error last_;
};

// Closing a partly read answer first reads and discards up to this much of the rest, so that
// its connection is kept for the next call instead of dropped.
constexpr int64_t kMaxDrainBytes = 256 * 1024 * 1024;
// A peer that stops sending holds a drain no longer than it could hold the call it answers.
constexpr core::Duration kMaxDrainTime = std::chrono::seconds(60);

// Reads an answer's body as it arrives.
class BodyStream final : public ReadCloser {
 public:
  explicit BodyStream(std::shared_ptr<xhttp::BodyReader> body) : body_(std::move(body)) {}
  ~BodyStream() override { Close(); }
  // An error of either kind, end of body or failure, marks the body done. done_ is set before
  // reading_ is cleared, so a concurrent Close never finds a finished body looking idle and
  // unfinished.
  core::Task<core::Result<size_t>> Read(core::Context ctx, char* p, size_t len) override {
    reading_.store(true);
    core::Result<size_t> r = co_await body_->Read(std::move(ctx), p, len);
    if (!r.ok()) done_.store(true);
    reading_.store(false);
    co_return r;
  }
  // A body read to its end gives its connection back at once; the rest of one closed early is
  // drained in the background first. One closed while a read waits is dropped.
  void Close() override {
    // The exchange lets one caller through. Later calls must not go on, since body_ may have been
    // moved into the drain.
    if (closed_.exchange(true)) return;
    if (done_.load() || reading_.load()) {
      body_->Close();
      return;
    }
    // Drain is static and owns the body, because this object may be destroyed while the drain is
    // still running.
    core::Spawn(Drain(std::move(body_)));
  }

 private:
  static core::Task<void> Drain(std::shared_ptr<xhttp::BodyReader> body) {
    // A context of its own, so the end of the call's context does not cut the drain short.
    auto timed = core::WithTimeout(core::Context::Background(), kMaxDrainTime);
    auto& ctx = timed.first;
    auto& cancel = timed.second;
    std::string scratch(4096, '\0');
    // With full reads the limit is reached after 65536 rounds of 4096 bytes. End of body, a
    // failure and the time-out all leave through the break, and the body is closed in each case.
    for (int64_t left = kMaxDrainBytes; left > 0;) {
      core::Result<size_t> r = co_await body->Read(
          ctx, scratch.data(), static_cast<size_t>(std::min<int64_t>(left, scratch.size())));
      if (!r.ok()) break;
      left -= static_cast<int64_t>(*r);
    }
    cancel();
    body->Close();
  }

  std::shared_ptr<xhttp::BodyReader> body_;
  std::atomic<bool> reading_{false}, done_{false}, closed_{false};
};

class httpClient final : public RemoteClient {
 public:
  httpClient(std::shared_ptr<xhttp::Client> c, ClientOptions opts)
      : c_(std::move(c)), opts_(std::move(opts)) {
    if (!opts_.CircuitBreakerBuilder) opts_.CircuitBreakerBuilder = DefaultPeerBreakerConfig;
    if (opts_.Clock == nullptr) opts_.Clock = &core::SystemClock();
    // Zero or a negative MaxBreakers selects the default. With 8 CPUs it is 8 * 4096 / 10 = 3276,
    // rounded down.
    int64_t cap = opts_.MaxBreakers > 0
                      ? opts_.MaxBreakers
                      : std::max<int64_t>(1, std::max(1, runtime::NumVCPU()) * 4096 / 10);
    // When breakers are disabled cb_ stays null, which is what wrapGet tests.
    if (!opts_.DisableCircuitBreakers) {
      cb_ = std::move(
                cache::LRUList<std::string, std::shared_ptr<lastErrCircuitBreaker>>::Create(cap))
                .value();
    }
  }

  core::Task<core::Result<std::shared_ptr<ReadCloser>>> InvokeActorRemote(
      core::Context ctx, int64_t version_stamp, types::ActorReference ref, std::string operation,
      std::string payload, types::CreateIfNotExist create) override {
    core::Result<std::string> body =
        EncodeInvokeDirectV2(version_stamp, ref, operation, payload, create);
    if (!body.ok()) co_return body.error();
    xhttp::Request req;
    req.method = "POST";
    req.url = "http://" + ref.Physical.State.Address + kRouteInvokeActorDirect;
    req.body = std::move(body).value();
    req.stream_response = true;
    req.header.Set(kHeaderRPCVersion, "v2");
    // The signature covers req.body, so the body must be in place before this and unchanged after
    // it. The timestamp is wall time from the system clock, not from opts_.Clock.
    if (opts_.PeerAuth) {
      req.header.Set(kPeerAuthHeader, SignPeerRequest(*opts_.PeerAuth, kRouteInvokeActorDirect,
                                                      req.body, core::SystemClock().WallNow()));
    }
    if (std::optional<core::TimePoint> deadline = ctx.Deadline()) {
      // Deadlines are set on the injected clock, so the time left is read on it too.
      req.header.Set(kHeaderContextTimeout, core::FormatDuration(*deadline - opts_.Clock->Now()));
    }
    core::Result<xhttp::Response> resp = co_await wrapGet(ctx, std::move(req), ref);
    if (!resp.ok()) {
      co_return core::Error::Wrap(kPrefix + "error running request: " + resp.error().message(),
                                  resp.error(), resp.error().kind());
    }
    // Such a call did get an answer, so wrapGet has already recorded it as a success.
    if (resp->body_error) {
      co_return core::Error::Wrap(kPrefix + "error running request: " + resp->body_error.message(),
                                  resp->body_error);
    }
    auto stream = std::make_shared<BodyStream>(resp->body_stream);
    if (resp->status == 200) co_return std::shared_ptr<ReadCloser>(stream);

    std::string msg;
    char buf[4096];
    while (msg.size() < kMaxErrorBodyBytes) {
      core::Result<size_t> n = co_await stream->Read(ctx, buf, sizeof buf);
      if (!n.ok()) {
        // End of body keeps the text read so far; another failure discards it, so a broken message
        // is not reported as if whole.
        if (!core::Is(n.error(), core::ErrEOF())) msg.clear();
        break;
      }
      msg.append(buf, *n);
    }
    // A message read to its end releases the connection at once; one cut at the limit has its rest
    // drained in the background.
    stream->Close();
    core::Error err(kPrefix + "error status code: " + std::to_string(resp->status) +
                    ", msg: " + msg);
    // The two statuses become typed errors that callers can tell apart. 410 also names the server
    // that was called.
    if (resp->status == 410) co_return NewBlacklistedActivationError(err, {ref.Physical.ServerID});
    if (resp->status == 429) co_return NewTooManyRequestsError(err);
    co_return err;
  }

 private:
  // A granted permit is followed by one record, failure or success. The HTTP status is not looked
  // at here, so a 500 counts as a success.
  core::Task<core::Result<xhttp::Response>> wrapGet(core::Context ctx, xhttp::Request req,
                                                    const types::ActorReference& ref) {
    if (!cb_) co_return co_await c_->Do(ctx, std::move(req));
    std::shared_ptr<lastErrCircuitBreaker> breaker = get(ref);
    if (core::Error refused = breaker->TryAcquirePermit()) co_return refused;
    core::Result<xhttp::Response> resp = co_await c_->Do(ctx, std::move(req));
    if (!resp.ok()) {
      breaker->RecordError(resp.error());
    } else {
      breaker->RecordSuccess();
    }
    co_return resp;
  }

  // The first lookup avoids mu_. Two calls may both miss and each make a breaker, so the second
  // lookup under mu_ lets the later one take the breaker already inserted and drop its own. The
  // shared pointer keeps a breaker usable after the list evicts it.
  std::shared_ptr<lastErrCircuitBreaker> get(const types::ActorReference& ref) {
    std::string key = BreakerKey(ref);
    if (auto hit = cb_->Get(key)) return *hit;
    auto made = std::make_shared<lastErrCircuitBreaker>(NewConfig());
    std::lock_guard lock(mu_);
    if (auto raced = cb_->Get(key)) return *raced;
    cb_->Add(key, made);
    return made;
  }

  ratelimit::BreakerConfig NewConfig() {
    ratelimit::BreakerConfig cfg = opts_.CircuitBreakerBuilder();
    // A clock chosen by the builder is kept; only an unset one is filled in.
    if (cfg.clock == nullptr) cfg.clock = opts_.Clock;
    return cfg;
  }

  std::shared_ptr<xhttp::Client> c_;
  ClientOptions opts_;
  std::mutex mu_;  // the insertion of a new breaker
  std::unique_ptr<cache::LRUList<std::string, std::shared_ptr<lastErrCircuitBreaker>>> cb_;
};

}  // namespace

ratelimit::BreakerConfig DefaultPeerBreakerConfig() {
  ratelimit::BreakerConfig cfg;
  cfg.failure_rate_threshold = 30;
  // Below this count the rate is not acted on: 30 failures among 99 calls leave the breaker
  // closed, 30 among 100 open it.
  cfg.min_executions = 100;
  cfg.thresholding_period = std::chrono::seconds(15);
  cfg.delay = std::chrono::seconds(15);
  cfg.success_threshold = 40;
  cfg.success_thresholding_capacity = 50;
  return cfg;
}

// The separators keep parts from running together: "ab", "c" and "a", "bc" give different keys.
// Generation and server ID are left out, so a new generation at the same address shares the
// breaker.
std::string BreakerKey(const types::ActorReference& ref) {
  std::string key = ref.Virtual.Namespace;
  key += '\0';
  key += ref.Virtual.ModuleID;
  key += '\0';
  key += ref.Virtual.ActorID;
  key += '\0';
  key += ref.Physical.State.Address;
  return key;
}

std::shared_ptr<RemoteClient> NewHTTPClientFromClient(std::shared_ptr<xhttp::Client> client,
                                                      ClientOptions opts) {
  return std::make_shared<httpClient>(std::move(client), std::move(opts));
}

}  // namespace vt::ivro::virtual_
