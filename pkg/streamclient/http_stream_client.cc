/*
 * Sends control-plane calls as protobuf messages over HTTP, with retries, timeouts and circuit
 * breakers. A typed operation lends its request to an envelope in CallStream or CallAgent, which
 * goes through RetryProtoOverHTTPCustomTimeouts and RetryWithPolicy to ProtoOverHTTP, run once per
 * attempt. The answer travels back the same way, and its one wanted field is moved out for the
 * caller. Attempts share a RetryState, and stream calls also share one circuit breaker per request
 * category. Requests are held by reference or raw pointer along the way, so they must outlive the
 * task.
 */
#include "pkg/streamclient/http_stream_client.h"

#include <google/protobuf/message.h>

#include "pkg/chaos/chaos_async.h"
#include "pkg/core/sprintf.h"
#include "pkg/envvars/envvars.h"
#include "pkg/instrumentation/tracing.h"
#include "pkg/stream/pb/agentpool_envelope.h"
#include "pkg/stream/pb/envelope.h"
#include "pkg/stream/pb/stream_error.h"
#include "pkg/stream/pb/wire.h"
#include "pkg/streamclient/control_plane_url.h"
#include "pkg/xerrors/invariant.h"
#include "pkg/xerrors/vyre_error.h"
#include "pkg/xhttp/proto_over_http.h"
#include "pkg/xretry/retry.h"

namespace vt::streamclient {

namespace gp = google::protobuf;
using core::Duration;
using core::Error;
using core::Errorf;

namespace internal {

// Tests for the prefix alone: "staging_" and "staging_eu" match, "staging" does not. New uses the
// result for both request and response compression.
bool ShouldCompressForEnvironment(std::string_view env_name) {
  return env_name.size() >= 8 && env_name.substr(0, 8) == "staging_";
}

}  // namespace internal

namespace {

constexpr int64_t kBreakerCapacity = 100;
constexpr int kDefaultAttempts = 5;
constexpr int kLoadingAttempts = 8;

// Kafka API keys whose forwarded requests wait for a group rebalance.
constexpr int32_t kJoinGroupKey = 11;
constexpr int32_t kSyncGroupKey = 14;

// Lends `sub` to an envelope field without copying it and takes it back when destroyed.
class LentField {
 public:
  // The envelope points at the caller's message from here on, so `sub` must outlive this object
  // and must not be changed through the envelope.
  LentField(gp::Message* envelope, int field_number, const gp::Message& sub)
      : envelope_(envelope), field_(envelope->GetDescriptor()->FindFieldByNumber(field_number)) {
    // A wrong field number or message type must be caught here, because the unsafe setter takes
    // the pointer as it is. On a mismatch nothing is lent, ok() is false and the destructor has
    // nothing to take back.
    if (field_ != nullptr && field_->message_type() == sub.GetDescriptor()) {
      envelope_->GetReflection()->UnsafeArenaSetAllocatedMessage(
          envelope_, const_cast<gp::Message*>(&sub), field_);
    } else {
      field_ = nullptr;
    }
  }
  // Must run before the envelope is destroyed, or the envelope would delete a message that the
  // caller owns. Declaring the LentField after its envelope ensures this, since locals are
  // destroyed in reverse order.
  ~LentField() {
    if (field_ != nullptr) {
      (void)envelope_->GetReflection()->UnsafeArenaReleaseMessage(envelope_, field_);
    }
  }
  LentField(const LentField&) = delete;
  LentField& operator=(const LentField&) = delete;
  bool ok() const { return field_ != nullptr; }

 private:
  gp::Message* envelope_;
  const gp::FieldDescriptor* field_;
};

// Moves the answer's field out; an empty message when the answer lacks it.
template <class Resp>
Resp TakeField(gp::Message& answer, int field_number) {
  // A field that is unknown, unset or of another type leaves `out` empty, so callers cannot tell
  // these cases apart from an empty answer. Swap avoids a deep copy when both messages share an
  // arena or have none.
  Resp out;
  const gp::FieldDescriptor* fd = answer.GetDescriptor()->FindFieldByNumber(field_number);
  if (fd == nullptr) return out;
  const gp::Reflection* refl = answer.GetReflection();
  if (!refl->HasField(answer, fd)) return out;
  if (auto* typed = dynamic_cast<Resp*>(refl->MutableMessage(&answer, fd))) out.Swap(typed);
  return out;
}

// Counters for one logical call. `attempt` counts up and picks the time budget, while the other
// two count down, one for each kind of failure.
struct RetryState {
  int attempt = 0;
  int attempts = kDefaultAttempts;
  int attempts_while_loading = kLoadingAttempts;
};

using MessagePtr = std::shared_ptr<gp::Message>;

}  // namespace

// Checks the key and URL before building anything, so a failed call leaves no half-made client.
// The virtual cluster ID is not checked here: the two factory functions at the end refuse an empty
// one.
core::Result<std::shared_ptr<HTTPStreamClient>> HTTPStreamClient::New(
    const instrumentation::Scope& scope, const std::string& url, ids::APIKeySecret api_key,
    ids::VirtualClusterID virtual_cluster_id, ids::AgentPoolName agent_pool_name,
    StreamClientOptions opts) {
  if (api_key.empty()) return Error("api key cannot be empty");
  auto base = ParseControlPlaneURL(url, "error parsing HTTP Stream URL: %v, err: %w");
  if (!base.ok()) return base.error();
  WarnIfCleartext(scope.Logger(), *base);

  std::shared_ptr<HTTPStreamClient> c(new HTTPStreamClient());
  c->base_url_ = base->base;
  c->stream_url_ = base->base + std::string(stream::pb::kStreamServicePath);
  c->agent_url_ = base->base + std::string(stream::pb::kAgentPoolPath);
  c->api_key_ = std::move(api_key);
  c->virtual_cluster_id_ = std::move(virtual_cluster_id);
  c->agent_pool_name_ = std::move(agent_pool_name);
  c->scope_ = scope;
  if (opts.Clock != nullptr) c->clock_ = opts.Clock;
  // An override is used as it is: the tracing and compression options below apply just to a client
  // made here.
  if (opts.ClientOverride) {
    c->client_ = opts.ClientOverride;
  } else {
    bool compress = internal::ShouldCompressForEnvironment(envvars::GetEnvironment().Name);
    xhttp::ClientOpts copts;
    copts.should_add_tracing = true;
    copts.should_compress_request = compress;
    copts.should_request_compressed_response = compress;
    c->client_ = xhttp::NewDefaultClientFromOpts(copts);
  }
  c->opts_ = std::move(opts);
  core::Clock* clock = c->clock_;
  // Breakers are kept per request category, so failures in one category do not block calls in
  // another. The callbacks capture the clock as a raw pointer, so it has to outlive the breakers.
  c->cb_ = std::make_unique<ratelimit::KeyCircuitBreaker<int>>(
      scope,
      [scope, clock](const int& category) {
        return ratelimit::NewDefaultCircuitBreaker(
            scope, stream::pb::BreakerName(static_cast<streampb::RequestCategory>(category)), {},
            *clock);
      },
      kBreakerCapacity,
      [](const int& category) {
        return streampb::RequestCategory_Name(static_cast<streampb::RequestCategory>(category));
      });
  return c;
}

// Performs one attempt. Failures come back in out.err, with out.retryable telling Attempt whether
// another try makes sense; on success out.resp holds the decoded envelope. `req` is a raw pointer
// and must stay valid until the task ends.
core::Task<ExchangeResult> HTTPStreamClient::ProtoOverHTTP(core::Context ctx,
                                                           const gp::Message* req) {
  ExchangeResult out;
  // A delayed fault point waits like a slow answer: within the attempt's budget.
  core::Task<Error> before_send = chaos::MaybeFaultAsync(chaos::FaultStreamClient, ctx, *clock_);
  if (Error fault = co_await std::move(before_send)) {
    out.err = fault;
    out.retryable = true;
    co_return out;
  }

  // The concrete message type picks the route. At most one of these casts succeeds, and a type
  // that matches none is refused below before a permit is taken or anything is sent.
  const auto* stream_req = dynamic_cast<const streampb::Request*>(req);
  const auto* agent_req = dynamic_cast<const agentpoolpb::AgentRequest*>(req);
  const auto* logs_req = dynamic_cast<const agentpoolpb::SendLogsRequest*>(req);

  xhttp::ProtoOverHTTPOptions http_opts;
  auto& headers = http_opts.ExtraHeaders;
  headers[xhttp::VellumtideApiKeyHeader] = api_key_.StringUnredacted();
  std::string url;
  ratelimit::CircuitBreakerPtr cb = ratelimit::AlwaysClosed();
  if (agent_req != nullptr) {
    url = agent_url_;
  } else if (stream_req != nullptr) {
    url = stream_url_;
    cb = cb_->Get(stream::pb::CategoryOf(stream_req->request_type()));
  } else if (logs_req != nullptr) {
    url = agent_url_ + std::string(stream::pb::kSendLogsSuffix);
    // Asks for an answer without content encoding.
    headers["Accept-Encoding"] = "identity";
  } else {
    out.err = Errorf("unhandled request type: %v", req->GetTypeName());
    out.retryable = false;
    co_return out;
  }
  if (!agent_pool_name_.empty()) headers["vellumtide-agent-pool-name"] = agent_pool_name_.String();
  if (!virtual_cluster_id_.empty()) {
    headers["vellumtide-virtual-cluster-id"] = virtual_cluster_id_.String();
  }
  if (!opts_.ClientRole.empty()) headers["vellumtide-client-role"] = opts_.ClientRole;

  // Asked last before sending, so requests refused earlier take no permit. A refusal is not
  // retryable: the call fails at once instead of spending its attempts on an open breaker.
  if (Error refused = cb->TryAcquirePermitOrError()) {
    out.err = refused;
    out.retryable = false;
    co_return out;
  }

  xhttp::ProtoOverHTTPResult sent =
      co_await xhttp::ProtoOverHTTP(ctx, *req, *client_, url, http_opts);
  if (sent.err) {
    // Replaces the transport error with ErrClusterIsLoading, which RetryWithPolicy recognises and
    // charges to its separate, larger allowance.
    if (sent.httpStatusCode == 503) {
      // A loading cluster says nothing about the health of the path: the breaker is not told.
      out.err = xerrors::ErrClusterIsLoading();
      out.retryable = true;
      co_return out;
    }
    cb->RecordFailureIfError(sent.err);
    out.err = sent.err;
    out.retryable = sent.errRetryable;
    co_return out;
  }

  if (stream_req != nullptr) {
    auto decoded = stream::pb::DecodeResponse(sent.respB);
    if (!decoded.ok()) {
      cb->RecordFailureIfError(decoded.error());
      out.err = decoded.error();
      co_return out;
    }
    // The HTTP exchange worked, but the envelope may still carry an error or answer a different
    // request type, so it is checked before it can count as a success.
    auto checked = stream::pb::CheckResponse(stream_req->request_type(), *decoded);
    if (!checked.ok()) {
      const Error& err = checked.error();
      // An answer of the wrong type counts against the breaker and is raised as an invariant
      // violation rather than passed on as an ordinary error.
      if (core::Is(err, stream::pb::ErrRequestTypeMismatch())) {
        cb->RecordFailureIfError(err);
        out.err = xerrors::NewInvariantViolation(err);
        co_return out;
      }
      // Some errors returned in the envelope still show that the path works. Those are recorded as
      // successes, so that they do not push the breaker towards opening.
      if (stream::pb::CountsAsBreakerSuccess(err)) {
        cb->RecordSuccess();
      } else {
        cb->RecordFailureIfError(err);
      }
      out.err = err;
      co_return out;
    }
    out.resp = std::make_shared<streampb::Response>(std::move(*decoded));
  } else if (agent_req != nullptr) {
    auto resp = std::make_shared<agentpoolpb::AgentResponse>();
    if (!resp->ParseFromString(sent.respB)) {
      out.err = Errorf("error unmarshaling streampb.AgentResponse message: %w",
                       Error("failed to parse protobuf message"));
      co_return out;
    }
    out.resp = std::move(resp);
  } else {
    auto resp = std::make_shared<agentpoolpb::SendLogsResponse>();
    if (!resp->ParseFromString(sent.respB)) {
      out.err = Errorf("error unmarshaling streampb.SendLogsResponse message: %w",
                       Error("failed to parse protobuf message"));
      co_return out;
    }
    out.resp = std::move(resp);
  }

  // The second fault point comes after the server has answered, so it acts like an answer lost on
  // the way back: the decoded response is dropped and the request may be sent again though it was
  // already handled.
  core::Task<Error> after_decode = chaos::MaybeFaultAsync(chaos::FaultStreamClient, ctx, *clock_);
  if (Error fault = co_await std::move(after_decode)) {
    cb->RecordFailureIfError(fault);
    out.resp.reset();
    out.err = fault;
    out.retryable = true;
    co_return out;
  }
  cb->RecordSuccess();
  co_return out;
}

namespace {

// Runs one try under its own timeout, nested in the overall one, so neither limit can be exceeded.
// The parameters are taken by value because a coroutine may resume after its caller's temporaries
// are gone.
core::Task<core::Result<MessagePtr>> Attempt(std::shared_ptr<RetryState> state,
                                             core::Context overall, ExchangeFn exchange,
                                             RetryBudgets budgets, core::Clock* clock) {
  // The post-increment makes just the first try use the initial budget; the second and later tries
  // get per_attempt.
  Duration budget = state->attempt++ == 0 ? budgets.initial : budgets.per_attempt;
  auto traced = instrumentation::Tracer()->Start(overall, "retry_attempt");
  auto limited = core::WithTimeout(traced.first, budget, *clock);
  ExchangeResult r = co_await exchange(limited.first);
  limited.second();
  instrumentation::EndSpan(traced.second, r.err);
  if (r.err) {
    // The mark tells the retry loop to stop. Unmarked errors go on to the RetryIf rule, which
    // decides by the remaining counters.
    if (!r.retryable) co_return xretry::Unrecoverable(r.err);
    co_return r.err;
  }
  // An exchange must set either an error or a response. With neither, a retry is pointless, and
  // returning the null pointer would make callers dereference it.
  if (!r.resp) {
    co_return xretry::Unrecoverable(
        xerrors::NewInvariantViolation(Error("protoOverHTTP neither resp nor err")));
  }
  co_return r.resp;
}

}  // namespace

// Repeats `exchange` until it succeeds, fails for good, runs out of attempts or uses up the
// cumulative budget. The span covers the whole call, with one child span per attempt.
core::Task<core::Result<MessagePtr>> RetryWithPolicy(core::Context ctx, std::string span_name,
                                                     ExchangeFn exchange, RetryBudgets budgets,
                                                     int retry_attempts, core::Clock& clock) {
  auto traced = instrumentation::Tracer()->Start(ctx, span_name);
  auto overall = core::WithTimeout(traced.first, budgets.cumulative, clock);

  // Shared because two separate closures, the attempt and the RetryIf rule, use the same counters,
  // and copies of them must not count apart.
  auto state = std::make_shared<RetryState>();
  if (retry_attempts > 0) state->attempts = retry_attempts;
  // The loading allowance can be raised but not lowered: retry_attempts of 2 gives 2 ordinary and
  // 8 loading attempts, 10 gives 10 of each, and 0 keeps 5 and 8.
  state->attempts_while_loading = std::max(retry_attempts, kLoadingAttempts);

  core::Context overall_ctx = overall.first;
  core::Clock* clk = &clock;
  std::function<core::Task<core::Result<MessagePtr>>()> attempt = [state, overall_ctx, exchange,
                                                                   budgets, clk]() {
    return Attempt(state, overall_ctx, exchange, budgets, clk);
  };
  std::vector<xretry::Option> retry_opts;
  retry_opts.push_back(xretry::Delay(std::chrono::milliseconds(250)));
  retry_opts.push_back(xretry::MaxDelay(std::chrono::seconds(3)));
  retry_opts.push_back(xretry::Attempts(0));
  retry_opts.push_back(xretry::WithClock(clock));
  // Each failure is charged to one counter before the test, so with the defaults the fifth
  // ordinary failure or the eighth loading failure ends the call. Four ordinary and seven loading
  // failures together still allow one more try.
  retry_opts.push_back(xretry::RetryIf([state](const Error& err) {
    if (core::Is(err, xerrors::ErrClusterIsLoading())) {
      --state->attempts_while_loading;
    } else {
      --state->attempts;
    }
    return state->attempts > 0 && state->attempts_while_loading > 0;
  }));
  core::Result<MessagePtr> r =
      co_await xretry::DoCtx<MessagePtr>(overall_ctx, std::move(attempt), std::move(retry_opts));
  overall.second();
  if (!r.ok()) {
    // Removes the retry loop's own mark, so that callers and the span see the error the attempt
    // produced.
    Error err = xretry::internal::StripMark(r.error());
    instrumentation::EndSpan(traced.second, err);
    co_return err;
  }
  instrumentation::EndSpan(traced.second, Error());
  co_return r;
}

// `req` is used by every attempt and may be modified here, so the caller must pass a message it
// can let change and keep it alive until the task ends.
core::Task<core::Result<MessagePtr>> HTTPStreamClient::RetryProtoOverHTTPCustomTimeouts(
    core::Context ctx, gp::Message* req, Duration cumulative, Duration per_attempt,
    Duration initial) {
  // Just stream envelopes carry a client ID. It is set before the UTF-8 check so that the check
  // covers it, and once for all attempts.
  if (auto* env = dynamic_cast<streampb::Request*>(req)) {
    if (const std::string* client_id = ctx.Value(ClientIDContextKey)) {
      env->set_client_id(*client_id);
    }
  }
  // Text fields must be valid UTF-8 on the wire. A request that breaks this is refused before
  // any attempt: retrying cannot mend it, and the control plane would only reject it.
  if (Error bad = stream::pb::CheckUTF8(*req)) {
    co_return Error::Wrap("request not sent: " + bad.message(), bad, core::Kind::kInvalidArgument);
  }
  // Keeps the client alive while attempts are running, even if its last outside owner lets go. The
  // request gets no such protection.
  std::shared_ptr<HTTPStreamClient> self = shared_from_this();
  ExchangeFn exchange = [self, req](core::Context attempt_ctx) {
    return self->ProtoOverHTTP(std::move(attempt_ctx), req);
  };
  co_return co_await RetryWithPolicy(ctx, req->GetDescriptor()->full_name(), std::move(exchange),
                                     RetryBudgets{cumulative, per_attempt, initial},
                                     opts_.RetryAttempts, *clock_);
}

// Wraps `sub` in a stream envelope, sends it and unwraps the answer. `sub` is a reference held
// across suspension, so the caller's request must live until the task completes.
template <class Resp>
core::Task<core::Result<Resp>> HTTPStreamClient::CallStream(
    core::Context ctx, streampb::RequestType type, const gp::Message& sub, const char* prefix,
    Duration cumulative, Duration per_attempt, Duration initial) {
  const stream::pb::RequestTypeInfo* info = stream::pb::FindRequestType(type);
  streampb::Request env;
  env.set_request_type(type);
  // An unknown type looks up field 0, which no protobuf message has, so ok() is false and the call
  // ends below. That is why `info` can be dereferenced after the exchange without another null
  // test.
  LentField lent(&env, info != nullptr ? info->request_field : 0, sub);
  if (!lent.ok()) {
    co_return Errorf(
        "%s: error: %w", prefix,
        Error("request message does not fit its envelope field", core::Kind::kInternal));
  }
  auto r = co_await RetryProtoOverHTTPCustomTimeouts(ctx, &env, cumulative, per_attempt, initial);
  if (!r.ok()) co_return Errorf("%s: error: %w", prefix, r.error());
  co_return TakeField<Resp>(**r, info->response_field);
}

// Does for agent-pool requests what CallStream does for stream requests, with the default timeouts
// for each operation. The same lifetime rule holds for `sub`.
template <class Resp>
core::Task<core::Result<Resp>> HTTPStreamClient::CallAgent(core::Context ctx,
                                                           agentpoolpb::AgentRequestType type,
                                                           const gp::Message& sub,
                                                           const char* prefix) {
  const stream::pb::AgentCallInfo* info = stream::pb::FindAgentCall(type);
  agentpoolpb::AgentRequest env;
  env.set_request_type(type);
  LentField lent(&env, info != nullptr ? info->request_field : 0, sub);
  if (!lent.ok()) {
    co_return Errorf(
        "%s: error: %w", prefix,
        Error("request message does not fit its envelope field", core::Kind::kInternal));
  }
  auto r = co_await RetryProtoOverHTTPCustomTimeouts(
      ctx, &env, defaultCumulativeTimeout, defaultPerAttemptTimeout, defaultInitialTimeout);
  if (!r.ok()) co_return Errorf("%s: error: %w", prefix, r.error());
  co_return TakeField<Resp>(**r, info->response_field);
}

#define VT_DEFINE_STREAM_OP(op, type, field, Req, Resp, prefix)                                    \
  CallResult<Resp> HTTPStreamClient::op(core::Context ctx, const Req& req) {                       \
    return CallStream<Resp>(std::move(ctx), streampb::type, req, prefix, defaultCumulativeTimeout, \
                            defaultPerAttemptTimeout, defaultInitialTimeout);                      \
  }
// Expands to one method per listed operation. The methods are plain functions that return
// CallStream's task, so the request reference passes straight into it and must outlive the await.
VT_STREAM_CLIENT_OPERATIONS(VT_DEFINE_STREAM_OP)
#undef VT_DEFINE_STREAM_OP

#define VT_DEFINE_AGENT_OP(op, type, field, Req, Resp, prefix)               \
  CallResult<Resp> HTTPStreamClient::op(core::Context ctx, const Req& req) { \
    return CallAgent<Resp>(std::move(ctx), agentpoolpb::type, req, prefix);  \
  }
VT_AGENTS_POOL_CLIENT_OPERATIONS(VT_DEFINE_AGENT_OP)
#undef VT_DEFINE_AGENT_OP

CallResult<streampb::KafkaResponse> HTTPStreamClient::Kafka(core::Context ctx,
                                                            const streampb::KafkaRequest& req) {
  Duration cumulative = defaultCumulativeTimeout;
  Duration per_attempt = defaultPerAttemptTimeout;
  Duration initial = defaultInitialTimeout;
  // These answers can be held back until a rebalance ends. The first attempt and the whole call
  // therefore get the rebalance timeout plus 10 seconds, so that the client does not give up
  // before the server can answer.
  if (req.key() == kJoinGroupKey || req.key() == kSyncGroupKey) {
    cumulative = kDefaultRebalanceTimeout + std::chrono::seconds(10);
    initial = kDefaultRebalanceTimeout + std::chrono::seconds(10);
    per_attempt = kDefaultRebalanceTimeout + std::chrono::seconds(13);
  }
  return CallStream<streampb::KafkaResponse>(std::move(ctx), streampb::KAFKA_REQUEST, req, "Kafka",
                                             cumulative, per_attempt, initial);
}

// Results are matched to operations by position, so an answer is accepted only if it has the same
// number of operations with the same types in the same order.
CallResult<streampb::KVOperationsResponse> HTTPStreamClient::KVOperations(
    core::Context ctx, const streampb::KVOperationsRequest& req) {
  auto r = co_await CallStream<streampb::KVOperationsResponse>(
      std::move(ctx), streampb::KV_OPERATIONS_REQUEST, req, "KVOperations",
      defaultCumulativeTimeout, defaultPerAttemptTimeout, defaultInitialTimeout);
  if (!r.ok()) co_return r;
  // Must come before the loop, which indexes the answer by the request's size.
  if (r->operations_size() != req.operations_size()) {
    co_return xerrors::NewInvariantViolation(
        Errorf("expected %d operations in response from control plane, but received %d",
               req.operations_size(), r->operations_size()));
  }
  for (int i = 0; i < req.operations_size(); ++i) {
    if (r->operations(i).operation_type() != req.operations(i).operation_type()) {
      co_return xerrors::NewInvariantViolation(
          Errorf("expected operation type to be %v, but was: %v",
                 streampb::KVOperationType_Name(req.operations(i).operation_type()),
                 streampb::KVOperationType_Name(r->operations(i).operation_type())));
    }
  }
  co_return r;
}

CallResult<streampb::PutGroupsOffsetsBatchResponse> HTTPStreamClient::PutGroupsOffsetsBatch(
    core::Context, const streampb::PutGroupsOffsetsBatchRequest&) {
  co_return Errorf("PutGroupsOffsetsBatch: error: %w",
                   Error("not implemented", core::Kind::kUnimplemented));
}

CallResult<streampb::Response> HTTPStreamClient::RouteStream(core::Context ctx,
                                                             const streampb::Request& req) {
  // Copied because sending may write the client ID into the envelope, and the caller's request is
  // const. The request is already an envelope, so nothing is lent and the whole response envelope
  // is returned.
  streampb::Request env = req;
  auto r = co_await RetryProtoOverHTTPCustomTimeouts(
      ctx, &env, defaultCumulativeTimeout, defaultPerAttemptTimeout, defaultInitialTimeout);
  if (!r.ok()) co_return Errorf("RouteStream: error: %w", r.error());
  streampb::Response out;
  if (auto* resp = dynamic_cast<streampb::Response*>(r->get())) out.Swap(resp);
  co_return out;
}

CallResult<agentpoolpb::SendLogsResponse> HTTPStreamClient::SendLogs(
    core::Context ctx, const agentpoolpb::SendLogsRequest& req) {
  // The copy provides the mutable message that the retry path takes. It is sent without an
  // envelope, which is how ProtoOverHTTP knows to use the log route.
  agentpoolpb::SendLogsRequest body = req;
  auto r = co_await RetryProtoOverHTTPCustomTimeouts(
      ctx, &body, defaultCumulativeTimeout, defaultPerAttemptTimeout, defaultInitialTimeout);
  if (!r.ok()) co_return Errorf("Heartbeat: error: %w", r.error());
  agentpoolpb::SendLogsResponse out;
  if (auto* resp = dynamic_cast<agentpoolpb::SendLogsResponse*>(r->get())) out.Swap(resp);
  co_return out;
}

// Creates the allocator on first use and then returns the same one, so all callers draw from one
// queue of IDs. Only the first caller's shutdown context takes effect; later ones are ignored.
std::shared_ptr<FileIDQueue> HTTPStreamClient::FileIDAllocator(core::Context shutdown) {
  std::lock_guard lock(allocator_mu_);
  if (!allocator_) {
    // The queue gets a weak reference because this client owns the queue: a strong one would form
    // a cycle and neither would be freed.
    allocator_ = internal::NewOwnedFileIDAllocator(
        std::move(shutdown), std::weak_ptr<StreamClient>(shared_from_this()),
        logging::NewDefaultContextLogger().With("module", "file_id_allocator"), *clock_);
  }
  return allocator_;
}

ids::VirtualClusterID HTTPStreamClient::VirtualClusterID() const {
  if (virtual_cluster_id_.empty()) {
    // Both constructors refuse an empty ID; reported rather than stopping the process.
    xerrors::LogInvariantViolationOnDefaultLogger(
        "VirtualClusterID() method called with empty virtual cluster ID");
  }
  return virtual_cluster_id_;
}

// Makes a client with no agent pool name, so its requests leave out the pool header.
core::Result<std::shared_ptr<StreamClient>> NewHTTPStreamClient(
    const instrumentation::Scope& scope, const std::string& url, const ids::APIKeySecret& api_key,
    const ids::VirtualClusterID& virtual_cluster_id, StreamClientOptions opts) {
  if (api_key.empty()) return Error("apiKey cannot be empty");
  if (virtual_cluster_id.empty()) return Error("virtual cluster ID cannot be empty");
  auto c = HTTPStreamClient::New(scope, url, api_key, virtual_cluster_id, ids::AgentPoolName(),
                                 std::move(opts));
  if (!c.ok()) return Errorf("error creating client: %w", c.error());
  return std::shared_ptr<StreamClient>(*c);
}

// Returns the same class as NewHTTPStreamClient through the agent-pool interface. An empty API key
// is caught in New, so that error arrives with the "error creating client" prefix.
core::Result<std::shared_ptr<AgentsPoolClient>> NewHTTPAgentsPoolClient(
    const instrumentation::Scope& scope, const std::string& url, const ids::APIKeySecret& api_key,
    const ids::AgentPoolName& agent_pool_name, const ids::VirtualClusterID& virtual_cluster_id,
    StreamClientOptions opts) {
  if (virtual_cluster_id.empty()) return Error("virtual cluster ID cannot be empty");
  auto c = HTTPStreamClient::New(scope, url, api_key, virtual_cluster_id, agent_pool_name,
                                 std::move(opts));
  if (!c.ok()) return Errorf("error creating client: %w", c.error());
  return std::shared_ptr<AgentsPoolClient>(*c);
}

}  // namespace vt::streamclient
