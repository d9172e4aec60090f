/*
 * Routes each Kafka request either to the in-agent paths or to the control plane, and turns every
 * outcome into a HandlerResult holding a response or an error. Both public entry points pack their
 * arguments into one shared Call, which the coroutines pass along and which keeps the handler
 * alive across suspensions. The connection's authentication lives in the AuthState: a handshake
 * must first record a mechanism there, SaslAuthenticate then builds on it, and later requests read
 * it as a snapshot. Response classes own the bytes, and whatever those bytes depend on, until
 * Close.
 */
#include "pkg/kafka/agent/handler.h"

#include "kafkaproto/generated/messages.h"
#include "kafkaproto/generated/registry.h"
#include "kafkaproto/splice.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/utf8.h"
#include "pkg/featureflags/featureflags.h"
#include "pkg/kafka/utils/node_id.h"
#include "pkg/kafka/utils/requests.h"
#include "pkg/logging/logger.h"

namespace vt::kafka::agent {

using authenticate::ConnectionAuthentication;
using protocol::CloseableResponse;
using protocol::CloseableResponsePtr;
using server::HandlerResult;

namespace {

// API keys as the Kafka protocol assigns them. They are compared with the key of the incoming
// request, so the values cannot be renumbered.
constexpr int16_t kProduce = 0, kFetch = 1, kListOffsets = 2, kMetadata = 3, kOffsetCommit = 8,
                  kFindCoordinator = 10, kJoinGroup = 11, kHeartbeat = 12, kSyncGroup = 14,
                  kSaslHandshake = 17, kApiVersions = 18, kTxnOffsetCommit = 28,
                  kSaslAuthenticate = 36;
// 512 * 1024 * 1024 bytes. Validate applies it to the request override and the partition override
// separately.
constexpr int64_t kMaxFetchOverride = 536870912;
// Covers everything HandleInTavix does for a request, including a SASL exchange, not just the
// remote call.
constexpr core::Duration kForwardTimeout = std::chrono::seconds(15);
// Only triggers a warning. A forwarded request that takes 6 seconds is logged as slow but still
// answered, since the 15 second budget has not run out.
constexpr core::Duration kHighLatency = std::chrono::seconds(4);

std::string KeyName(int16_t key) { return std::string(kafkaproto::NameForKey(key)); }

// Bytes in a pooled buffer, given back once on Close together with what the response held
// until written.
class PooledResponse final : public CloseableResponse {
 public:
  // A no-op response is built with a default-constructed buffer and noop set, hence the valid()
  // checks before the buffer is touched.
  PooledResponse(::vt::common::PooledBytes buf, bool noop, std::shared_ptr<void> held = nullptr)
      : buf_(std::move(buf)), noop_(noop), held_(std::move(held)) {}
  // Returns the buffer to its pool even when the response is dropped without being written. After
  // an explicit Close this second call changes nothing.
  ~PooledResponse() override { (void)Close(); }
  std::string_view Bytes() const override {
    if (!buf_.valid()) return {};
    return buf_.Bytes();
  }
  core::Error Close() override {
    // The closed_ flag keeps a second Close from handing the same buffer back twice, which could
    // let two responses share it.
    if (!closed_ && buf_.valid()) (void)buf_.Close();
    closed_ = true;
    held_.reset();
    return {};
  }
  bool IsNoOp() const override { return noop_; }

 private:
  ::vt::common::PooledBytes buf_;
  bool noop_;
  // Type-erased owner of something the response needs until it is written. Dropping the pointer is
  // the whole release, so its deleter does any cleanup.
  std::shared_ptr<void> held_;
  bool closed_ = false;
};

// The control plane's encoded answer, passed through.
class NonPooledResponse final : public CloseableResponse {
 public:
  explicit NonPooledResponse(std::string b) : b_(std::move(b)) {}
  std::string_view Bytes() const override { return b_; }
  // Nothing to give back: the string is freed with the object, so Bytes stays readable after
  // Close, unlike in SplicedResponse.
  core::Error Close() override { return {}; }
  bool IsNoOp() const override { return false; }

 private:
  std::string b_;
};

// A Fetch answer written from the buffers its records were read into: the encoded answer
// without them, where they belong in it, and the response that keeps them alive until the answer
// has been written and Close runs.
class SplicedResponse final : public CloseableResponse {
 public:
  // Takes ownership of the response as well as the frame, because the splices are views into
  // record buffers that the response keeps alive.
  SplicedResponse(::vt::common::PooledBytes frame, std::vector<kafkaproto::wire::Splice> splices,
                  protocol::ResponsePtr resp, std::shared_ptr<void> held)
      : frame_(std::move(frame)),
        splices_(std::move(splices)),
        resp_(std::move(resp)),
        held_(std::move(held)) {}
  ~SplicedResponse() override { (void)Close(); }
  // Fallback for a caller that needs one contiguous view. It copies all the records into joined_
  // on first use and keeps the result, so later calls return the same memory. Pieces gives the
  // same bytes without that copy.
  std::string_view Bytes() const override {
    if (closed_) return {};
    if (!joined_) {
      joined_.emplace();
      // The first pass adds up the sizes so that the second can append without the string
      // reallocating, which matters with large record sets.
      size_t n = 0;
      for (std::string_view p : Pieces()) n += p.size();
      joined_->reserve(n);
      for (std::string_view p : Pieces()) joined_->append(p);
    }
    return *joined_;
  }
  // Alternates frame slices with spliced records, in wire order. With a 10-byte frame and one
  // splice at offset 4, the pieces are frame bytes 0 to 3, the records, then frame bytes 4 to 9.
  // The views are valid only until Close.
  std::vector<std::string_view> Pieces() const override {
    if (closed_) return {};
    std::vector<std::string_view> out;
    // Each splice adds a frame slice and its records, and the frame's tail adds one more: 2
    // splices give 5 pieces.
    out.reserve(2 * splices_.size() + 1);
    const std::string_view frame = frame_.Bytes();
    size_t at = 0;
    // Splice offsets count positions in the frame without the records and must not decrease: s.at
    // - at is unsigned and would wrap around to a huge length. Two splices at the same offset just
    // yield an empty slice between them.
    for (const kafkaproto::wire::Splice& s : splices_) {
      out.push_back(frame.substr(at, s.at - at));
      out.push_back(s.bytes);
      at = s.at;
    }
    // Pushed even when the last splice sits at the end of the frame, in which case the piece is
    // empty.
    out.push_back(frame.substr(at));
    return out;
  }
  // Ends the life of every view handed out by Bytes or Pieces, so it may run only once the write
  // has finished. Setting closed_ first makes later calls to either of them return nothing instead
  // of reading released buffers.
  core::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    (void)frame_.Close();
    joined_.reset();
    if (resp_) (void)resp_->Close();
    resp_.reset();
    held_.reset();
    return {};
  }
  bool IsNoOp() const override { return false; }

 private:
  ::vt::common::PooledBytes frame_;
  // Holds only views and offsets. The record bytes belong to buffers kept by resp_ and held_, so
  // these entries must not be used after Close.
  std::vector<kafkaproto::wire::Splice> splices_;
  protocol::ResponsePtr resp_;
  std::shared_ptr<void> held_;
  // Mutable because Bytes is const but fills it on demand. There is no lock, so two threads must
  // not make the first Bytes call at once.
  mutable std::optional<std::string> joined_;
  bool closed_ = false;
};

// Records of a partition from this size on are written from where they lie rather than copied
// into the encoded answer.
constexpr size_t kSpliceMinBytes = 32 << 10;

// Encodes the response and closes it, except a Fetch answer whose records are written from their
// own buffers: the encoded form keeps it until it is written.
core::Result<CloseableResponsePtr> Encode(const ::vt::common::BytesPool& pool,
                                          protocol::ResponsePtr resp) {
  ::vt::common::PooledBytes buf = pool.Get();
  // Stays empty for anything but Fetch, and also for a Fetch whose partitions all fall below the
  // threshold. Both then take the plain pooled route at the end.
  std::vector<kafkaproto::wire::Splice> splices;
  core::Error err;
  if (resp->ApiKey() == kFetch) {
    // While the scope is open, large record sets are noted as splices rather than copied into buf.
    // With the 32768-byte threshold, a partition with 40000 bytes of records is spliced and one
    // with 1000 bytes is copied. The splices must be taken before the block ends and the scope is
    // destroyed.
    kafkaproto::wire::SpliceScope scope(&buf.Bytes(), kSpliceMinBytes);
    err = resp->AppendTo(buf.Bytes());
    splices = scope.Take();
  } else {
    err = resp->AppendTo(buf.Bytes());
  }
  if (err) {
    (void)resp->Close();
    return core::Errorf("error encoding response: %w", err);
  }
  // Moved out before the response is closed or handed over, so that closing it cannot release what
  // the encoded bytes still need.
  std::shared_ptr<void> held = std::move(resp->HeldUntilWritten);
  // With splices the response must stay open, as its buffers are still to be written. Without them
  // every byte has been copied into buf, and the response can be closed right away.
  if (!splices.empty()) {
    return std::make_unique<SplicedResponse>(std::move(buf), std::move(splices), std::move(resp),
                                             std::move(held));
  }
  (void)resp->Close();
  return std::make_unique<PooledResponse>(std::move(buf), false, std::move(held));
}

// Answers a request with a Kafka error. The request is decoded first because the error answer is
// built from it, in the form that its API and version call for. A body that cannot be decoded
// therefore yields an error to the caller and no answer.
core::Result<CloseableResponsePtr> WriteKafkaError(const ::vt::common::BytesPool& pool,
                                                   const protocol::KafkaClientEncodedRequest& req,
                                                   const types::KafkaError& kerr) {
  auto decoded = protocol::DecodeRequest(req.Key, req.Version, req.EncodedRequest);
  if (!decoded.ok()) return core::Errorf("error decoding request: %w", decoded.error());
  auto resp = protocol::NewResponseWithError(*decoded, kerr);
  if (!resp.ok()) return core::Errorf("error generating response with error: %w", resp.error());
  return Encode(pool, std::move(*resp));
}

// A missing value counts the same as an unauthenticated one, so callers can pass a snapshot
// without a null check.
bool Authenticated(const std::shared_ptr<const ConnectionAuthentication>& a) {
  return a && a->IsAuthenticated;
}

class UnavailablePaths final : public InAgentPaths {
 public:
  core::Task<InAgentResult> Handle(core::Context, instrumentation::Scope,
                                   protocol::KafkaClientRequest<kafkaproto::Request> req,
                                   std::optional<server::ProceedFuture> proceed) override {
    // Resolved before the error is built, since nothing here depends on the order of requests and
    // whoever waits on the future need not be held up.
    if (proceed) proceed->Resolve(true);
    InAgentResult r;
    const int16_t key = req.Request->ApiKey();
    types::KafkaError err = types::ErrKafkaStorageError.WithSubError(
        core::Sprintf("%s is not served by this agent yet", KeyName(key)));
    // A producer that sends acks 0 does not read an answer, so the error is marked as a no-op. The
    // cast is valid only because the key has been checked first.
    if (key == kProduce && static_cast<kafkaproto::ProduceRequest&>(*req.Request).Acks == 0) {
      err = err.WithNoOp(true);
    }
    r.Error = err;
    co_return r;
  }
};

// State of one request, shared by the coroutines that handle it. It is held through a shared_ptr
// because they suspend and must find it intact when they resume.
struct Call {
  // Keeps the handler alive for the length of the call. The raw pointers d and cfg point into that
  // handler and depend on this reference.
  std::shared_ptr<AgentHandler> h;
  const AgentHandler::Deps* d = nullptr;
  const HandlerConfig* cfg = nullptr;
  core::Context ctx;
  // Placeholder values so that Call can be default-constructed. Both entry points overwrite it
  // with the request's own scope.
  instrumentation::Scope scope{logging::Logger(), nullptr, nullptr};
  protocol::KafkaClientEncodedRequest req;
  // The connection's live state, written during handshake and SASL exchange. Checks read the
  // snapshot instead.
  std::shared_ptr<authenticate::AuthState> auth;
  // Read once when the call is built, so that all checks within a request see the same identity.
  // It may be null before any handshake. What this request writes to auth shows up only in the
  // snapshot of a later one.
  std::shared_ptr<const ConnectionAuthentication> snapshot;
  std::optional<server::ProceedFuture> proceed;
  // Set when the caller has decoded the request already.
  std::shared_ptr<kafkaproto::Request> decoded;
};

HandlerResult Fail(core::Error e) {
  HandlerResult r;
  r.Err = std::move(e);
  return r;
}
// The flexible flag is set only by the in-agent path, which has the decoded request at hand.
// Forwarded answers leave it empty rather than claim a value.
HandlerResult Answer(CloseableResponsePtr resp, std::optional<bool> flexible = std::nullopt) {
  HandlerResult r;
  r.Response = std::move(resp);
  r.Control.IsFlexible = flexible;
  return r;
}

// Serves a request inside the agent. A refusal at any step is collected in kerr instead of
// returned at once, so that logging, the acks-0 rule and the building of the error answer happen
// in one place further down.
core::Task<HandlerResult> HandleInAgent(std::shared_ptr<Call> c) {
  const HandlerConfig& cfg = *c->cfg;
  const auto& req = c->req;
  // The gate comes before decoding: an unauthenticated body is only decoded to answer it.
  const bool required = cfg.RequireSASLAuthentication || cfg.MTLSAuthEnabled;
  std::optional<types::KafkaError> kerr;
  if (required && !Authenticated(c->snapshot)) {
    // Without SASL there is no login the client could still complete. HandleRequestImpl checks
    // mTLS before it gets here, so this catches requests that arrive already decoded.
    if (!cfg.RequireSASLAuthentication) {
      c->scope.Logger().InvariantViolation(c->ctx, "mTLS should be authenticated");
      co_return Fail(core::Error("[invariant violation] mTLS should be authenticated"));
    }
    kerr = types::ErrSaslAuthenticationFailed.WithSubError(core::Sprintf(
        "tried to process request: %v before authentication was complete", KeyName(req.Key)));
  }
  std::shared_ptr<kafkaproto::Request> request = c->decoded;
  if (!request) {
    auto decoded = protocol::DecodeRequest(req.Key, req.Version, req.EncodedRequest);
    if (!decoded.ok()) {
      // Resolved on this early exit too, because the Resolve further down is not reached and a
      // waiter would otherwise be left hanging.
      if (c->proceed) c->proceed->Resolve(true);
      co_return Fail(core::Errorf("error decoding request request: %w", decoded.error()));
    }
    request = *decoded;
  }
  // Read from the request now, since the response is moved away before the flag is needed.
  const bool flexible = request->IsFlexible();
  protocol::ResponsePtr resp;
  if (!kerr) {
    // Identity for a connection that has not authenticated on an agent that does not require it.
    // If authentication is required, kerr is already set for such a connection and this block is
    // skipped.
    std::string sasl_user(authenticate::kAnonymous), mtls_user, principal = "User:ANONYMOUS";
    if (Authenticated(c->snapshot) || required) {
      sasl_user = c->snapshot ? c->snapshot->SASLCredentialsUsername : "";
      mtls_user = c->snapshot ? c->snapshot->MTLSUsername : "";
      principal = c->snapshot ? c->snapshot->AclPrincipal : "";
    }
    auto kreq = protocol::NewKafkaClientRequest<kafkaproto::Request>(
        request, req.Timestamp, req.CorrelationID, req.ClientID, req.Sequence,
        req.ConnectionRemoteAddress, sasl_user, mtls_user, req.VirtualClusterID, principal);
    // A request that fails validation never reaches InAgent->Handle. The client gets an
    // invalid-request error and the connection stays usable, except in the acks-0 case below.
    if (core::Error verr = kreq.Validate()) {
      kerr = types::ErrInvalidRequest.WithSubError(
          core::Sprintf("error validating %s request: %s", KeyName(req.Key), verr.message()));
    } else {
      auto handle = c->d->InAgent->Handle(c->ctx, c->scope, kreq, c->proceed);
      InAgentResult r = co_await std::move(handle);
      if (r.Error) {
        kerr = r.Error;
      } else {
        resp = std::move(r.Response);
      }
    }
  }
  // Covers requests refused before Handle was called and paths that return without resolving.
  // After UnavailablePaths it is the second Resolve(true) for the same request.
  if (c->proceed) c->proceed->Resolve(true);
  // An acks-0 Produce gets no answer, whichever step refused it: one written anyway would be read
  // as the answer to the client's next request, so the connection closes instead.
  if (kerr && request->ApiKey() == kProduce &&
      static_cast<const kafkaproto::ProduceRequest&>(*request).Acks == 0) {
    kerr = kerr->WithNoOp(true);
  }
  if (kerr) {
    // Connections dropped by a load balancer are routine and would fill the log. The error is
    // still turned into an answer as usual.
    if (!server::IsErrorCausedByLoadBalancing(c->ctx, kerr->AsError())) {
      c->scope.Logger().Log(c->ctx, utils::GetErrorLogLevel(*kerr),
                            "error handling request in agent", logging::Error(kerr->AsError()));
    }
    // Returned as an error rather than a silent no-op response, so that a producer with acks 0
    // notices the failure through the closed connection.
    if (kerr->IsNoOp())
      co_return Fail(core::Errorf("error on no-op response: %w", kerr->AsError()));
    auto er = protocol::NewResponseWithError(request, *kerr);
    if (!er.ok())
      co_return Fail(core::Errorf("error generating response with error: %w", er.error()));
    resp = std::move(er).value();
  }
  if (!resp) co_return Fail(core::Error("in-agent path returned no response"));
  // A successful request that wants no answer, so nothing is encoded. The original response is
  // closed here because it goes no further, and an empty one carries the no-op flag on.
  if (resp->IsNoOp()) {
    (void)resp->Close();
    co_return Answer(std::make_unique<PooledResponse>(::vt::common::PooledBytes(), true), flexible);
  }
  core::Result<CloseableResponsePtr> out = Encode(c->d->Pool, std::move(resp));
  if (!out.ok()) co_return Fail(out.error());
  co_return Answer(std::move(out).value(), flexible);
}

// Turns a failed control-plane call into a Kafka storage error, so the client can carry on over
// the same connection. Only if that answer cannot be built, or for ApiVersions, does the caller
// get an error.
core::Task<HandlerResult> HandleErrorGracefully(std::shared_ptr<Call> c, core::Error err,
                                                core::Context ctx) {
  if (!server::IsErrorCausedByLoadBalancing(ctx, err)) {
    c->scope.Logger().Error(ctx, "error handling request in backend", logging::Error(err),
                            logging::KafkaKey(c->req.Key));
  } else {
    c->scope.Logger().Info(ctx,
                           "error handling request in backend, likely caused by connection being "
                           "closed by the client, can be ignored",
                           logging::Error(err));
  }
  if (c->req.Key == kApiVersions) {
    co_return Fail(core::Errorf("ApiVersions failed, closing connection due to error: %w", err));
  }
  auto r =
      WriteKafkaError(c->d->Pool, c->req, types::ErrKafkaStorageError.WithSubError(err.message()));
  if (!r.ok()) {
    co_return Fail(core::Errorf(
        "error writing Kafka error response for error received from backend: %w", r.error()));
  }
  co_return Answer(std::move(r).value());
}

// Built anew for each message because the zone comes from a loader and may change while the agent
// runs. The group is set only if configured, so the receiver can tell an absent group from an
// empty one.
streampb::KafkaRequest::AgentInfo AgentInfo(const Call& c) {
  streampb::KafkaRequest::AgentInfo a;
  a.set_id(c.cfg->AgentID);
  a.set_az(c.cfg->AvailabilityZoneLoader ? c.cfg->AvailabilityZoneLoader() : "");
  *a.mutable_version() = c.d->Version;
  if (c.cfg->AgentGroup) a.set_group(*c.cfg->AgentGroup);
  return a;
}

// Runs one round of a SASL login through the control plane and records the outcome in the
// AuthState. PLAIN finishes in one round. SCRAM takes two, and the first round's answer is carried
// to the second through the connection's state.
core::Task<HandlerResult> HandleSaslAuth(std::shared_ptr<Call> c, core::Context ctx) {
  const HandlerConfig& cfg = *c->cfg;
  if (cfg.MTLSAuthEnabled) {
    c->scope.Logger().InvariantViolation(ctx, "attempting sasl auth with mTLS auth enabled");
    co_return Fail(
        core::Error("[invariant violation] attempting sasl auth with mTLS auth enabled"));
  }
  // The handshake stores the chosen mechanism in the AuthState, so a null snapshot means that
  // SaslAuthenticate came first.
  if (!c->snapshot) {
    c->scope.Logger().Error(
        ctx, core::Sprintf("client didn't perform successful handshake: %s", c->req.ClientID));
    co_return Fail(core::Error("client hasn't performed successful handshake"));
  }
  const streampb::AuthMechanism mech = c->snapshot->SASLAuthMechanism;
  // Also guarantees that the later lookup of the same mechanism's name, which is dereferenced
  // without a check, has a value.
  if (!authenticate::SaslSupportedMechanismName(mech)) {
    c->scope.Logger().Error(
        ctx, core::Sprintf("authentication.AuthMechanism invalid: %d", static_cast<int>(mech)));
    co_return Fail(core::Error("client hasn't performed successful handshake"));
  }
  streampb::SaslAuthRequest sreq;
  *sreq.mutable_agent() = AgentInfo(*c);
  sreq.set_encoded_request(std::string(c->req.EncodedRequest));
  sreq.set_key(c->req.Key);
  sreq.set_version(c->req.Version);
  sreq.set_timestamp_nanos(c->req.Timestamp.time_since_epoch().count());
  sreq.set_correlation_id(c->req.CorrelationID);
  sreq.set_client_id(c->req.ClientID);
  sreq.set_sequence(c->req.Sequence);
  sreq.set_connection_remote_address(c->req.ConnectionRemoteAddress);
  sreq.set_connection_local_address(c->req.ConnectionLocalAddress);
  sreq.set_mechanism(mech);
  // Sends back the server's answer from the previous round, so the control plane can continue the
  // exchange from the message alone. In the first round there is none yet, and an empty message is
  // set in its place.
  if (mech == streampb::SCRAM_512) {
    if (c->snapshot->SASLScramResponse) {
      *sreq.mutable_scramresponse() = *c->snapshot->SASLScramResponse;
    } else {
      sreq.mutable_scramresponse();
    }
  }
  auto call = c->d->Client->SaslAuth(ctx, std::move(sreq));
  auto resp = co_await std::move(call);
  if (!resp.ok()) {
    auto graceful = HandleErrorGracefully(c, resp.error(), ctx);
    co_return co_await std::move(graceful);
  }
  bool close_after = false;
  if (resp->auth_success()) {
    // A success for a mechanism other than the one agreed on is refused before SetValue, so the
    // connection's state stays as it was.
    if (resp->mechanism() != mech) {
      c->scope.Logger().Error(
          ctx, core::Sprintf("client didn't perform successful handshake: %s", c->req.ClientID));
      std::string v = core::Sprintf("server returned invalid mechanism expected: %s, got %s",
                                    std::string(*authenticate::SaslSupportedMechanismName(mech)),
                                    streampb::AuthMechanism_Name(resp->mechanism()));
      c->scope.Logger().InvariantViolation(ctx, v);
      co_return Fail(core::Error("[invariant violation] " + v));
    }
    ConnectionAuthentication next;
    // Starts from defaults rather than a copy of the snapshot, so nothing from an earlier login
    // leaks into the new state.
    next.SASLAuthMechanism = mech;
    if (mech == streampb::PLAIN) {
      if (!resp->has_plainresponse()) {
        c->scope.Logger().InvariantViolation(ctx, "server didn't set PLAIN response as expected");
        co_return Fail(
            core::Error("[invariant violation] server didn't set PLAIN response as expected"));
      }
      next.IsAuthenticated = true;
      next.SASLCredentialsUsername = resp->plainresponse().username();
      next.AclPrincipal = "User:" + next.SASLCredentialsUsername;
    } else {
      if (!resp->has_scramresponse()) {
        c->scope.Logger().InvariantViolation(ctx, "server didn't set SCRAM response as expected");
        co_return Fail(
            core::Error("[invariant violation] server didn't set SCRAM response as expected"));
      }
      const auto& sr = resp->scramresponse();
      // The first SCRAM round proves nothing yet: the answer is kept for the next round, and
      // IsAuthenticated is left at its default.
      if (sr.new_num_client_auth_requests() == 1) {
        next.SASLScramResponse = sr;
      } else if (sr.new_num_client_auth_requests() == 2) {
        // The username comes from the answer saved in round one, not from this one. If round one
        // stored "alice", round two sets the principal to "User:alice". With nothing saved there
        // is no identity to grant, so the login fails.
        const auto& prev = c->snapshot->SASLScramResponse;
        if (!prev || prev->username().empty()) {
          c->scope.Logger().InvariantViolation(ctx, "Username must be set for scram response");
          co_return Fail(
              core::Error("[invariant violation] Username must be set for scram response"));
        }
        next.IsAuthenticated = true;
        next.SASLCredentialsUsername = prev->username();
        next.AclPrincipal = "User:" + next.SASLCredentialsUsername;
        next.SASLScramResponse = sr;
      } else {
        std::string v = core::Sprintf("server sent unexpected NewNumClientAuthRequests %d",
                                      sr.new_num_client_auth_requests());
        c->scope.Logger().InvariantViolation(ctx, v);
        co_return Fail(core::Error("[invariant violation] " + v));
      }
    }
    c->auth->SetValue(std::move(next));
  } else {
    // Replaces the whole state, dropping any half-finished SCRAM exchange. The mechanism is kept
    // from the server's answer, so the client can try again without another handshake if that
    // mechanism is a supported one.
    ConnectionAuthentication failed;
    failed.SASLAuthMechanism = resp->mechanism();
    c->auth->SetValue(std::move(failed));
    // Repeated guesses on one connection end it: each attempt costs a control-plane call.
    if (c->auth->AddFailedAttempt() >= cfg.MaxFailedSaslAttempts) close_after = true;
  }
  HandlerResult r = Answer(std::make_unique<NonPooledResponse>(resp->encoded_response()));
  // The encoded refusal is still delivered, so the client learns why before the connection ends.
  if (close_after) r.Control.CloseAfterSendingResponse = true;
  co_return r;
}

// Forwards a request to the control plane and passes its encoded answer through. Checks that can
// be settled locally come first, so a refused request costs no remote call.
core::Task<HandlerResult> HandleInTavix(std::shared_ptr<Call> c) {
  const HandlerConfig& cfg = *c->cfg;
  const auto& req = c->req;
  auto budget = core::WithTimeout(c->ctx, kForwardTimeout);
  core::Context ctx = budget.first;
  // Each return below calls this first, once ctx is no longer needed. A new exit must do the same,
  // or the timeout stays pending until it expires.
  auto cancel = budget.second;
  core::Clock& clock = c->d->Clock ? *c->d->Clock : core::SystemClock();
  const core::TimePoint start = clock.Now();
  // These requests have to work before login, since they are how a client negotiates versions and
  // authenticates. They pass the gate even when credentials are required.
  const bool pass =
      req.Key == kSaslHandshake || req.Key == kApiVersions || req.Key == kSaslAuthenticate;
  const bool authenticated = pass || Authenticated(c->snapshot);
  const bool required = cfg.RequireSASLAuthentication || cfg.MTLSAuthEnabled;
  HandlerResult result;
  // Control-plane messages carry the client ID as text, which must be valid UTF-8: a client
  // that sends other bytes is answered here, without a call.
  if (!core::IsValidUTF8(req.ClientID)) {
    auto r = WriteKafkaError(c->d->Pool, req,
                             types::ErrInvalidRequest.WithSubError("client ID is not valid UTF-8"));
    cancel();
    if (!r.ok()) {
      co_return Fail(core::Errorf("error writing Kafka error response: invalid client ID, err: %w",
                                  r.error()));
    }
    co_return Answer(std::move(r).value());
  }
  if (required && !authenticated) {
    c->scope.Logger().Warn(
        ctx, core::Sprintf("received unauthenticated request, rejecting: %s", KeyName(req.Key)));
    auto r = WriteKafkaError(
        c->d->Pool, req,
        types::ErrSaslAuthenticationFailed.WithSubError(core::Sprintf(
            "tried to process request: %v before authentication was complete", KeyName(req.Key))));
    cancel();
    if (!r.ok()) {
      co_return Fail(
          core::Errorf("error writing Kafka error response: unauthenticated, err: %w", r.error()));
    }
    co_return Answer(std::move(r).value());
  }
  // Leaves before the generic forwarding because SASL uses its own message and also updates the
  // AuthState. It shares the same time budget.
  if (req.Key == kSaslAuthenticate) {
    auto sasl = HandleSaslAuth(c, ctx);
    result = co_await std::move(sasl);
    cancel();
    co_return result;
  }
  streampb::KafkaRequest kreq;
  *kreq.mutable_agent() = AgentInfo(*c);
  kreq.set_encoded_request(std::string(req.EncodedRequest));
  kreq.set_key(req.Key);
  kreq.set_version(req.Version);
  kreq.set_timestamp_nanos(req.Timestamp.time_since_epoch().count());
  kreq.set_correlation_id(req.CorrelationID);
  kreq.set_client_id(req.ClientID);
  kreq.set_sequence(req.Sequence);
  kreq.set_connection_remote_address(req.ConnectionRemoteAddress);
  kreq.set_connection_local_address(req.ConnectionLocalAddress);
  // True for the three pre-login keys as well, whose snapshot may still be null. They are then
  // sent with empty names, whereas other requests from an unauthenticated connection go out under
  // the anonymous name.
  if (authenticated) {
    kreq.set_credentials_username(c->snapshot ? c->snapshot->SASLCredentialsUsername : "");
    kreq.set_mtls_username(c->snapshot ? c->snapshot->MTLSUsername : "");
  } else {
    kreq.set_credentials_username(std::string(authenticate::kAnonymous));
  }
  // Exactly one of the two names should identify an authenticated client. A breach is only logged,
  // and the request is still sent.
  if (required && !pass) {
    if (kreq.credentials_username().empty() && kreq.mtls_username().empty()) {
      c->scope.Logger().InvariantViolation(ctx, "neither SASL or mTLS is set", "key",
                                           std::to_string(req.Key));
    } else if (!kreq.credentials_username().empty() && !kreq.mtls_username().empty()) {
      c->scope.Logger().InvariantViolation(ctx, "both SASL and mTLS username is set", "key",
                                           std::to_string(req.Key));
    }
  }
  std::optional<core::Result<streampb::KafkaResponse>> sent;
  // These requests can be merged with others by the Batcher. ListOffsets and the two offset
  // commits can be switched back to single calls by configuration, while the other three are
  // always batched.
  const bool batch = (req.Key == kListOffsets && !cfg.DisableBatchListOffsets) ||
                     ((req.Key == kOffsetCommit || req.Key == kTxnOffsetCommit) &&
                      !cfg.DisableBatchOffsetCommit) ||
                     req.Key == kMetadata || req.Key == kFindCoordinator || req.Key == kHeartbeat;
  if (batch && req.Key == kTxnOffsetCommit &&
      !(cfg.TransactionsEnabledFor &&
        cfg.TransactionsEnabledFor(c->d->Client->VirtualClusterID()))) {
    // Stored as a failed send rather than returned, so it runs through the same error handling as
    // a remote failure and the client gets a Kafka error answer.
    sent = core::Result<streampb::KafkaResponse>(
        core::Error("Vellumtide does not support transactions (yet)"));
  } else if (batch) {
    auto submit = c->d->Batcher->Submit(ctx, std::move(kreq));
    sent = co_await std::move(submit);
  } else {
    auto call = c->d->Client->Kafka(ctx, std::move(kreq));
    sent = co_await std::move(call);
  }
  // Every Kafka response body holds at least one field: an empty answer is one the control plane
  // could not give, and written behind a header it would be read as a broken response.
  if (sent->ok() && (*sent)->encoded_response().empty()) {
    sent = core::Result<streampb::KafkaResponse>(core::Error(
        core::Sprintf("the control plane answered %s with an empty response", KeyName(req.Key))));
  }
  if (!sent->ok()) {
    auto graceful = HandleErrorGracefully(c, sent->error(), ctx);
    result = co_await std::move(graceful);
  } else {
    // The agent learns the mechanism from the request, not from the opaque answer, and only after
    // the control plane has replied. Without this step the next SaslAuthenticate would find no
    // mechanism to work with.
    if (req.Key == kSaslHandshake) {
      auto decoded = protocol::DecodeRequest(req.Key, req.Version, req.EncodedRequest);
      if (!decoded.ok()) {
        std::string v =
            core::Sprintf("unexpectedly, could not decode request %v", decoded.error().message());
        c->scope.Logger().InvariantViolation(ctx, v);
        cancel();
        co_return Fail(core::Error("[invariant violation] " + v));
      }
      const auto& hs = static_cast<const kafkaproto::SaslHandshakeRequest&>(**decoded);
      // An unsupported name leaves the AuthState alone. The client still receives the control
      // plane's answer to the handshake.
      if (auto m = authenticate::SaslSupportedMechanismByName(hs.Mechanism)) {
        ConnectionAuthentication chosen;
        chosen.SASLAuthMechanism = *m;
        c->auth->SetValue(std::move(chosen));
      } else {
        c->scope.Logger().Warn(ctx, "unsupported sasl auth mechanism", "unsupported_mechanism",
                               hs.Mechanism, "supported_mechanisms",
                               authenticate::SaslSupportedMechanismNames());
      }
    }
    result = Answer(std::make_unique<NonPooledResponse>((*sent)->encoded_response()));
  }
  // Measured from before the local checks and reached by failed calls too, so a timeout also shows
  // up here.
  if (clock.Now() - start > kHighLatency) {
    c->scope.Logger().Warn(ctx, "high latency handling request", logging::KafkaKey(req.Key));
  }
  cancel();
  co_return result;
}

// Checks the mTLS preconditions and then picks the path. The checks come first because mTLS has no
// login request here: the identity must already be in the snapshot when the first request arrives.
core::Task<HandlerResult> HandleRequestImpl(std::shared_ptr<Call> c) {
  const HandlerConfig& cfg = *c->cfg;
  const int16_t key = c->req.Key;
  if (cfg.MTLSAuthEnabled) {
    // The flag separates broken internal state, which is logged as an invariant violation, from a
    // client that merely sent a SASL request where it is not allowed.
    auto fail = [&](const std::string& v, bool invariant) {
      if (invariant) c->scope.Logger().InvariantViolation(c->ctx, v);
      return Fail(core::Error(invariant ? "[invariant violation] " + v : v));
    };
    if (!c->snapshot) co_return fail("connection auth not set for mTLS", true);
    if (!c->snapshot->IsAuthenticated)
      co_return fail("connection not authenticated for mTLS", true);
    if (cfg.RequireSASLAuthentication)
      co_return fail("both SASL and mTLS auth cannot be true", true);
    if (key == kSaslAuthenticate || key == kSaslHandshake) {
      co_return fail("cannot perform sasl auth when mTLS auth is enabled", false);
    }
    if (c->snapshot->MTLSUsername.empty()) co_return fail("mTLS username not set", true);
  }
  // HandleDecodedRequest repeats this condition, and the two must stay the same, or a request
  // decoded for the agent would be refused there.
  const bool in_agent =
      key == kProduce || key == kFetch ||
      ((key == kJoinGroup || key == kSyncGroup) && !cfg.HandleConsumerGroupsInBackend);
  if (in_agent) {
    auto in = HandleInAgent(c);
    co_return co_await std::move(in);
  }
  auto fwd = HandleInTavix(c);
  co_return co_await std::move(fwd);
}

}  // namespace

std::shared_ptr<InAgentPaths> NewUnavailableInAgentPaths() {
  return std::make_shared<UnavailablePaths>();
}

// Zero means not configured: NodeID 7 is returned as 7, while 0 gives an ID derived from AgentID.
int32_t HandlerConfig::KafkaNodeID() const {
  return NodeID != 0 ? NodeID : utils::NewKafkaNodeIDFromAgentID(AgentID).Int32();
}

// Checks the settings that the rest of the handler uses without testing them again. An empty error
// means that the configuration is valid.
core::Error HandlerConfig::Validate() const {
  if (AgentID.empty()) return core::Error("AgentID cannot be empty");
  if (DefaultFetchCompression == 100) {
    return core::Error(core::Sprintf("compression type is unknown: %d", DefaultFetchCompression));
  }
  if (!AvailabilityZoneLoader) return core::Error("AvailabilityZoneLoader cannot be nil");
  if (MTLSAuthEnabled && RequireSASLAuthentication) {
    return core::Error("Both MTLSAuthEnabled and RequireSASLAuthentication cannot be true");
  }
  const int64_t req = MaxFetchRequestBytesUncompressedOverride;
  const int64_t part = MaxFetchPartitionBytesUncompressedOverride;
  // Zero means no override, so the two limits are compared only when both are set. A request limit
  // of 1000 with a partition limit of 2000 is refused, while the same partition limit with no
  // request limit passes.
  if (req != 0) {
    if (part != 0 && part > req) {
      return core::Error(core::Sprintf(
          "fetch partition bytes override was: %d, should be <= than fetch request bytes override "
          "which was: %d",
          part, req));
    }
    if (req > kMaxFetchOverride) {
      return core::Error(core::Sprintf("fetch request bytes override was: %d, should be <= %d", req,
                                       kMaxFetchOverride));
    }
  }
  // Stands outside the block above so that a partition override is still bounded when no request
  // override is set.
  if (part > kMaxFetchOverride) {
    return core::Error(core::Sprintf("fetch partition bytes override was: %d, should be <= %d",
                                     part, kMaxFetchOverride));
  }
  return {};
}

core::Result<std::shared_ptr<AgentHandler>> NewHandler(AgentHandler::Deps deps,
                                                       HandlerConfig config) {
  // Fixed once here so that the stored configuration always carries its final ID. It runs ahead of
  // Validate, but an empty AgentID still makes the construction fail and the derived value is
  // discarded.
  config.NodeID = config.KafkaNodeID();
  if (core::Error err = config.Validate()) {
    return core::Errorf("error validating handler configuration: %w", err);
  }
  if (!deps.Client)
    return core::Error("error validating the handler: stream client cannot be empty");
  // Fills in the feature flag lookup if the caller gave none. The flag is read on each call, so a
  // change takes effect without rebuilding the handler.
  if (!config.TransactionsEnabledFor) {
    config.TransactionsEnabledFor = [](const std::string& vci) {
      return featureflags::vellumtideVCIs().Contains(vci);
    };
  }
  if (!deps.InAgent) deps.InAgent = NewUnavailableInAgentPaths();
  // Must come before deps is moved into the handler, since the batcher is built from its client,
  // scope and clock.
  if (!deps.Batcher) {
    deps.Batcher = std::make_shared<KafkaBatcher>(deps.Shutdown, deps.Scope, deps.Client,
                                                  deps.Clock ? *deps.Clock : core::SystemClock());
  }
  // The handler has to be owned by a shared_ptr, because each request calls shared_from_this to
  // keep it alive.
  auto h = std::shared_ptr<AgentHandler>(new AgentHandler());
  h->d_ = std::move(deps);
  h->config_ = std::move(config);
  return h;
}

// Nothing to clean up: the handler keeps no record of connections, and per-request state goes away
// with its Call.
void AgentHandler::HandleConnectionClosure(const core::Context&, const instrumentation::Scope&,
                                           const std::shared_ptr<authenticate::AuthState>&) {}

// Reports why and for how long to throttle, with an empty reason and zero duration when there is
// no pressure or no source to ask.
std::pair<std::string, core::Duration> AgentHandler::ShouldThrottle() {
  if (!d_.Backpressure) return {"", core::Duration(0)};
  auto bp = d_.Backpressure();
  if (!bp.first) return {"", core::Duration(0)};
  static const char* kReasons[] = {"unknown", "bytes", "records", "client_batches", "files"};
  // The code is range-checked before it indexes the table. Code 2 gives "records", while 0, 7 or a
  // negative value gives "unknown".
  const char* reason = bp.second >= 1 && bp.second <= 4 ? kReasons[bp.second] : kReasons[0];
  return {reason, std::chrono::seconds(1)};
}

// Entry point for a request that the server has already decoded. It goes straight to
// HandleInAgent, which applies the authentication gate itself. A request that belongs to the
// control plane is refused, since forwarding works on the encoded form.
core::Task<HandlerResult> AgentHandler::HandleDecodedRequest(
    core::Context ctx, instrumentation::Scope scope, protocol::KafkaClientEncodedRequest req,
    std::shared_ptr<kafkaproto::Request> decoded, std::shared_ptr<authenticate::AuthState> auth,
    std::optional<server::ProceedFuture> proceed) {
  auto c = std::make_shared<Call>();
  c->h = shared_from_this();
  c->d = &d_;
  c->cfg = &config_;
  c->ctx = ctx;
  c->scope = scope;
  c->req = std::move(req);
  c->auth = auth;
  // Dereferences auth without a check, so callers must always pass an AuthState, even for a
  // connection that has not authenticated.
  c->snapshot = auth->AsValue();
  c->proceed = proceed;
  c->decoded = std::move(decoded);
  core::Clock& clock = d_.Clock ? *d_.Clock : core::SystemClock();
  const core::TimePoint start = clock.Now();
  const int16_t key = c->req.Key;
  const bool in_agent =
      key == kProduce || key == kFetch ||
      ((key == kJoinGroup || key == kSyncGroup) && !config_.HandleConsumerGroupsInBackend);
  HandlerResult r;
  // The key decides routing and metrics while the decoded object decides the casts further on, so
  // the two must agree before anything is handled.
  if (!c->decoded || c->decoded->ApiKey() != key) {
    r = Fail(core::Error("decoded request does not match its API key"));
  } else if (!in_agent) {
    r = Fail(core::Error(
        "agent should never receive decoded requests from the server, if they'll be handled in "
        "tavix"));
  } else {
    auto in = HandleInAgent(c);
    r = co_await std::move(in);
  }
  // Recorded for refused and failed requests too, so the count covers every call and not just the
  // successful ones.
  if (d_.Scope.Metrics()) {
    auto tags = utils::GetKafkaKeyTagSet(key);
    d_.Scope.Metrics()->LatencyRaw("agent_kafka_request_process_latency", tags, clock.Now() - start,
                                   instrumentation::LowLatencyBucketSet());
    d_.Scope.Metrics()->IncCounterRaw("agent_kafka_request_count", tags, 1);
  }
  co_return r;
}

// Entry point for a request still in encoded form. It leaves decoded empty, which tells
// HandleInAgent to decode the body itself, and routing is left to HandleRequestImpl.
core::Task<HandlerResult> AgentHandler::HandleRequest(
    core::Context ctx, instrumentation::Scope scope, protocol::KafkaClientEncodedRequest req,
    std::shared_ptr<authenticate::AuthState> auth, std::optional<server::ProceedFuture> proceed) {
  auto c = std::make_shared<Call>();
  c->h = shared_from_this();
  c->d = &d_;
  c->cfg = &config_;
  c->ctx = ctx;
  c->scope = scope;
  c->req = std::move(req);
  c->auth = auth;
  c->snapshot = auth->AsValue();
  c->proceed = proceed;
  // Uses the injected clock if there is one, so that latency is measured on the same clock that
  // HandleInTavix uses.
  core::Clock& clock = d_.Clock ? *d_.Clock : core::SystemClock();
  const core::TimePoint start = clock.Now();
  auto impl = HandleRequestImpl(c);
  HandlerResult r = co_await std::move(impl);
  if (d_.Scope.Metrics()) {
    auto tags = utils::GetKafkaKeyTagSet(c->req.Key);
    d_.Scope.Metrics()->LatencyRaw("agent_kafka_request_process_latency", tags, clock.Now() - start,
                                   instrumentation::LowLatencyBucketSet());
    d_.Scope.Metrics()->IncCounterRaw("agent_kafka_request_count", tags, 1);
  }
  co_return r;
}

}  // namespace vt::kafka::agent
