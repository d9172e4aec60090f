/*
 * Runs JoinGroup and SyncGroup as polling loops: send a call, and while the answer says to poll
 * again, wait for the recommended interval plus some jitter and send a new one. A failed call goes
 * through rules in a fixed order, the stale timestamp first and the general error mapping last,
 * and either is retried or ends the loop. Every loop ends in one PollOutcome, and the number of
 * polls is recorded after it. JoinGroup also carries the generation and the member ID from round
 * to round, the latter inside the caller's own request object. Waits, timestamps and elapsed times
 * come from one clock, which the options can replace.
 */
#include "pkg/kafka/agent/groups/polling.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <random>

#include "kafkaproto/generated/join_group_response.h"
#include "kafkaproto/generated/sync_group_response.h"
#include "pkg/core/clock.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/timefmt.h"
#include "pkg/featureflags/featureflags.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/logging/attr.h"
#include "pkg/logging/logger.h"
#include "pkg/stream/pb/stream_error.h"
#include "pkg/xerrors/invariant.h"
#include "pkg/xerrors/vyre_error.h"

namespace vt::kafka::agent::groups {

namespace {

using core::Sprintf;
using logging::GroupAttr;
using logging::Int64Attr;
using logging::StringAttr;
using logging::Uint64Attr;

// The options hold a plain pointer, so a clock passed in must outlive the loop that uses it.
core::Clock& ClockOf(const PollingOptions& opts) {
  return opts.Clock ? *opts.Clock : core::SystemClock();
}

// Returns the raw tick count without conversion, so it relies on the wall clock counting in
// nanoseconds. It serves as the call's timestamp and as the seed for the jitter.
uint64_t WallNanos(core::Clock& clock) {
  return static_cast<uint64_t>(clock.WallNow().time_since_epoch().count());
}

// The generator is shared by all callers and changes with each draw, hence the lock. The lowest
// bit of the draw decides.
bool FairCoin() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  return (rng() & 1) == 1;
}

// The sub-error is the time since the loop began, not the length of the last wait.
types::KafkaError TimedOut(core::Clock& clock, core::TimePoint start) {
  return types::ErrRequestTimedOut.WithSubError(core::FormatDuration(clock.Since(start)));
}

PollOutcome WithKafkaError(types::KafkaError err) {
  PollOutcome o;
  o.KafkaErr = std::move(err);
  return o;
}

PollOutcome WithError(core::Error err) {
  PollOutcome o;
  o.Err = std::move(err);
  return o;
}

// The mapping of a failed call that no loop rule handles.
PollOutcome FromCallFailure(const core::Error& err) {
  auto mapped = types::VyreToKafkaError(err);
  // An error with a Kafka counterpart is answered as that; any other stays a plain error, which
  // the handlers answer as a storage error.
  if (mapped.first) return WithKafkaError(*mapped.first);
  return WithError(mapped.second);
}

// Called once after a loop has ended. A request completed by its first call records 0, since the
// count rises with polls and not with calls.
void RecordPollIterations(const instrumentation::Scope& scope, int32_t iterations) {
  if (!scope.Metrics()) return;
  scope.Metrics()->Distribution(kPollIterationsMetric, instrumentation::types::TagSet(),
                                static_cast<double>(iterations),
                                instrumentation::DefaultBucketSet());
}

// Logs "error polling" with the invariant violation about the interval (counted like every
// invariant violation).
void ReportShortInterval(const core::Context& ctx, const instrumentation::Scope& scope,
                         core::Duration interval) {
  core::Error violation = xerrors::NewInvariantViolation(
      core::Error(Sprintf("polling interval is < %s: %s", core::FormatDuration(kMinPollingInterval),
                          core::FormatDuration(interval))));
  scope.Logger().Error(ctx, "error polling", logging::Error(violation));
}

// The recommended interval as a signed number of nanoseconds (a value above the signed range
// reads as negative, hence too short). A positive value is held to the longest wait so that
// neither the jitter added to it nor the timer's deadline can overflow and turn the wait into
// none.
core::Duration IntervalOf(const streampb::PollState& state) {
  // For example, 2^64 - 1 on the wire becomes -1 here, which min leaves alone and the loops' test
  // for the minimum interval then refuses.
  const auto nanos = static_cast<int64_t>(state.recommended_polling_interval_nanos());
  return core::Duration(std::min<int64_t>(nanos, core::kLongestWait.count()));
}

// Any state other than POLL_AGAIN ends the polling, including one this code does not know.
bool Completed(const streampb::PollState& state) {
  return state.state() != streampb::PollState::POLL_AGAIN;
}

// "%+v" of the Error's metadata: its fields by name, "<nil>" when it has none.
std::string MetadataText(const core::Error& err) {
  const streampb::Error* proto = stream::pb::FindStreamError(err);
  if (proto == nullptr || proto->metadata_case() == streampb::Error::METADATA_NOT_SET) {
    return "<nil>";
  }
  return "&{" + proto->ShortDebugString() + "}";
}

// The wait after a STALE_TIMESTAMP failure; 500 ms, with an invariant violation, when the error
// carries no staleness.
core::Duration StaleWait(const core::Context& ctx, const instrumentation::Scope& scope,
                         const core::Error& err) {
  const streampb::Error* proto = stream::pb::FindStreamError(err);
  // Two cases lead to the default wait: no stream error found in err, or one whose staleness is
  // missing.
  if (proto != nullptr) {
    stream::pb::StaleTimestampWaitTime w = stream::pb::StaleTimestampWait(*proto);
    if (!w.metadata_missing) return w.wait;
  }
  scope.Logger().InvariantViolation(
      ctx, Sprintf("stale timestamp error has unexpected metadata: %s, sleeping default 500ms",
                   MetadataText(err)));
  return std::chrono::milliseconds(500);
}

// The values of one "polling" debug line, gathered so that both loops log under the same names.
struct PollLog {
  int32_t iteration = 0;
  core::Duration sleep{0};
  std::string member_id;
  std::string group_id;
  std::optional<uint64_t> generation_id;  // JoinGroup only
  std::string instance_id;
  core::Duration since_start{0};
};

void LogPolling(const core::Context& ctx, const instrumentation::Scope& scope, const PollLog& p) {
  // Tested first so that the attributes are not built on each poll when debug logging is off.
  if (!scope.Logger().Enabled(ctx, logging::LevelDebug)) return;
  std::vector<logging::Attr> attrs;
  attrs.push_back(Int64Attr("iteration", p.iteration));
  attrs.push_back(Int64Attr("sleep_duration_nanos", p.sleep.count()));
  attrs.push_back(StringAttr("member_id", p.member_id));
  attrs.push_back(StringAttr("group_id", p.group_id));
  if (p.generation_id) attrs.push_back(Uint64Attr("generation_id", *p.generation_id));
  attrs.push_back(StringAttr("instance_id", p.instance_id));
  // Converted to whole milliseconds, rounded towards zero, while the sleep above is logged in
  // nanoseconds.
  attrs.push_back(
      Int64Attr("time_since_start_ms",
                std::chrono::duration_cast<std::chrono::milliseconds>(p.since_start).count()));
  scope.Logger().Debug(ctx, "polling", GroupAttr("poll", std::move(attrs)));
}

// Built once on first use and shared by both loops; WithKafkaError takes its own copy.
const types::KafkaError& MissingPollState() {
  static const types::KafkaError e =
      types::ErrKafkaStorageError.WithSubError("control plane answer carries no poll state");
  return e;
}

// Copies a completed answer into the Kafka response. The protocol type comes from the request,
// because the loop does not always send it to the control plane.
void FillJoinGroupResponse(const streampb::JoinGroupResponse& answer,
                           const kafkaproto::JoinGroupRequest& req,
                           kafkaproto::JoinGroupResponse& out) {
  out.ErrorCode = 0;
  out.GenerationId = static_cast<int32_t>(answer.generation_id());
  out.Leader = answer.leader();
  out.MemberId = answer.member_id();
  out.ProtocolName = answer.protocol();
  out.ProtocolType = req.ProtocolType;
  out.SkipAssignment = false;
  out.Members.clear();
  out.Members.reserve(answer.members_size());
  for (const auto& m : answer.members()) {
    auto& member = out.Members.emplace_back();
    member.MemberId = m.member_id();
    // An empty instance ID means that the member has none, so the optional field stays unset
    // instead of holding empty text.
    if (!m.group_instance_id().empty()) member.GroupInstanceId = m.group_instance_id();
    member.Metadata = kafkaproto::Bytes(m.metadata());
  }
}

}  // namespace

std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;  // missing port
  std::string_view host;
  if (!addr.empty() && addr.front() == '[') {
    const size_t end = addr.find(']');
    if (end == std::string_view::npos) return std::nullopt;  // missing ']'
    // For "[::1]" the last colon is at index 2 and the bracket at 4, so the colon belongs to the
    // host and the port is missing.
    if (end + 1 != colon) return std::nullopt;               // port not right after ']'
    host = addr.substr(1, end - 1);
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  std::string_view port = addr.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(host), std::string(port));
}

// The first failing test decides the answer, in the order group, member, protocol. The generation
// is not checked here; SyncGroup does that itself.
std::optional<types::KafkaError> SyncGroupValidateRequest(const kafkaproto::SyncGroupRequest& req) {
  if (req.GroupId.empty()) {
    return types::ErrInvalidGroupId.WithSubError("group ID cannot be empty");
  }
  if (req.MemberId.empty()) {
    return types::ErrMemberIdRequired.WithSubError("member ID cannot be empty");
  }
  // The protocol name and type joined the request in version 5, so older clients cannot send them.
  if (req.GetVersion() >= 5) {
    if (!req.ProtocolName || req.ProtocolName->empty()) {
      return types::ErrInvalidRequest.WithSubError("protocol name cannot be empty");
    }
    if (!req.ProtocolType || req.ProtocolType->empty()) {
      return types::ErrInvalidRequest.WithSubError("protocol type cannot be empty");
    }
  }
  return std::nullopt;
}

// Reports one of three outcomes. With nothing set, the error was not a stale timestamp and the
// caller goes on to its other rules; Slept tells it to send the call again; KafkaErr means that
// the wait was cut short and the loop must end.
core::Task<StaleTimestampOutcome> sleepIfTimestampIsStale(core::Context ctx,
                                                          instrumentation::Scope scope,
                                                          core::TimePoint start, core::Error err,
                                                          core::Clock* clock) {
  StaleTimestampOutcome out;
  const auto* vyre = core::As<xerrors::VyreError>(err);
  if (vyre == nullptr || !vyre->Err || vyre->Err->Code() != streampb::Error::STALE_TIMESTAMP) {
    co_return out;
  }
  const core::Duration wait = StaleWait(ctx, scope, err);
  auto sleep = core::Sleep(ctx, wait, *clock);
  core::Error slept = co_await std::move(sleep);
  if (slept) {
    out.KafkaErr = TimedOut(*clock, start);
    co_return out;
  }
  out.Slept = true;
  co_return out;
}

// Polls until the group is formed or an error ends the attempt. It changes the caller's request: a
// member ID assigned during polling is stored in req->MemberId, so the same request object must
// not be used by another loop at the same time.
core::Task<PollOutcome> JoinGroup(core::Context ctx, instrumentation::Scope scope,
                                  std::string virtual_cluster_id,
                                  std::shared_ptr<GroupClient> client,
                                  std::shared_ptr<kafkaproto::JoinGroupRequest> req,
                                  std::string connection_remote_address, std::string client_id,
                                  core::Duration max_rebalance_timeout, PollingOptions opts) {
  core::Clock& clock = ClockOf(opts);
  const int16_t version = req->GetVersion();
  auto resp = std::make_unique<kafkaproto::JoinGroupResponse>();
  resp->SetVersion(version);
  const std::string instance_id = req->GroupInstanceId.value_or("");
  const bool support_skipping_assignment = version >= 9;
  // From version 4 on, a member without an instance ID must join with an ID it was given before. A
  // static member is exempt, since its instance ID already identifies it.
  const bool require_known_member_id = version >= 4 && !req->GroupInstanceId.has_value();
  // Version 0 carries no rebalance time-out (the decoded field keeps its default of -1); the
  // session time-out stands in for it, as every group coordinator reads that version.
  const int32_t requested_rebalance_ms =
      version == 0 ? req->SessionTimeoutMs : req->RebalanceTimeoutMs;
  // Decided once before the loop, so a change of the flag does not affect a join that is already
  // polling.
  const bool old_handling = opts.OldConsumerGroupVCI
                                ? opts.OldConsumerGroupVCI(virtual_cluster_id)
                                : featureflags::oldConsumerGroupVCIs().Contains(virtual_cluster_id);
  const core::TimePoint start = clock.Now();
  std::mt19937_64 jitter(WallNanos(clock));
  // Both bounds are inclusive, so the extra wait is 0 to 99 ms. It keeps members that received the
  // same interval from polling in step.
  std::uniform_int_distribution<int> jitter_ms(0, 99);
  int32_t num_poll_iteration = 0;
  uint64_t poll_generation_id = 0;

  PollOutcome out;
  while (!ctx.IsDone()) {
    auto split = SplitHostPort(connection_remote_address);
    const std::string client_host = split ? split->first : std::string(kUnknownClientHost);
    // This must come before the cast below, which would turn -1 into 4294967295 ms. Using break
    // and not a return keeps the metric at the end.
    if (requested_rebalance_ms < 0) {
      out = WithKafkaError(types::ErrInvalidConfig.WithSubError(
          Sprintf("invalid RebalanceTimeoutMillis < 0: %d", requested_rebalance_ms)));
      break;
    }
    uint32_t rebalance_timeout_ms = static_cast<uint32_t>(requested_rebalance_ms);
    if (max_rebalance_timeout > core::Duration::zero()) {
      // A maximum beyond the 32-bit range caps nothing rather than wrapping around.
      const int64_t max_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(max_rebalance_timeout).count();
      const uint32_t cap =
          static_cast<uint32_t>(std::min<int64_t>(max_ms, std::numeric_limits<uint32_t>::max()));
      // With a maximum of 45 s, a request for 300000 ms is sent as 45000, while one for 10000 is
      // left alone.
      rebalance_timeout_ms = std::min(cap, rebalance_timeout_ms);
    }

    // Built anew in each round because the previous one was moved into the client, and because the
    // timestamp, member ID, poll count and generation may have changed.
    streampb::JoinGroupRequest call;
    call.set_timestamp_nanos(WallNanos(clock));
    call.set_group_id(req->GroupId);
    call.set_session_timeout_ms(req->SessionTimeoutMs);
    call.set_rebalance_timeout_ms(rebalance_timeout_ms);
    call.set_member_id(req->MemberId);
    call.set_group_instance_id(instance_id);
    call.set_client_id(client_id);
    call.set_client_host(client_host);
    for (const auto& p : req->Protocols) {
      auto* proto = call.add_protocols();
      proto->set_name(p.Name);
      proto->set_metadata(std::string(p.Metadata.view()));
    }
    call.set_support_skipping_assignment(support_skipping_assignment);
    call.set_require_known_member_id(require_known_member_id);
    call.set_num_poll_iteration(num_poll_iteration);
    call.set_poll_generation_id(poll_generation_id);
    // Under old handling the choice is made again in each round, so the calls of one join can
    // differ in whether they carry the type. Otherwise the type is always sent.
    const bool send_protocol_type =
        !old_handling || (opts.SendProtocolType ? opts.SendProtocolType() : FairCoin());
    if (send_protocol_type) call.set_protocol_type(req->ProtocolType);

    auto join = client->JoinGroup(ctx, std::move(call));
    core::Result<streampb::JoinGroupResponse> answer = co_await std::move(join);
    if (!answer.ok()) {
      const core::Error err = answer.error();
      auto stale_wait = sleepIfTimestampIsStale(ctx, scope, start, err, &clock);
      StaleTimestampOutcome stale = co_await std::move(stale_wait);
      if (stale.KafkaErr) {
        out = WithKafkaError(*stale.KafkaErr);
        break;
      }
      // Does not count as a poll. The next round takes a new timestamp, which is the purpose of
      // the retry.
      if (stale.Slept) continue;
      // The call can be cut off while this request's own context is still live, so it is tried
      // again after a short wait. If the context itself has ended, the wait fails and the join is
      // answered as timed out. SyncGroup gives up at this point instead.
      if (core::Is(err, core::ErrCanceled()) || core::Is(err, core::ErrDeadlineExceeded())) {
        ++num_poll_iteration;
        auto retry_wait = core::Sleep(ctx, kCanceledCallRetryWait, clock);
        core::Error waited = co_await std::move(retry_wait);
        if (waited) {
          out = WithKafkaError(TimedOut(clock, start));
          break;
        }
        continue;
      }
      // Recognized by its text, so this rule has to come before the general mapping, which knows
      // nothing of that wording.
      if (err.message().find("protocols cannot be empty") != std::string::npos) {
        out = WithKafkaError(types::ErrInconsistentGroupProtocol.WithSubError(err.message()));
        break;
      }
      out = FromCallFailure(err);
      break;
    }

    const streampb::JoinGroupResponse& a = *answer;
    // Reading an absent sub-message yields default values in protobuf, which would pass for a real
    // state and interval, so its presence is tested first.
    if (!a.has_poll_state()) {
      scope.Logger().Error(
          ctx, "error polling",
          logging::Error(core::Error("control plane answer carries no poll state")), "group_id",
          req->GroupId);
      out = WithKafkaError(MissingPollState());
      break;
    }
    // Tested before the member ID rule, so a completed answer is taken with whatever member ID it
    // carries.
    if (Completed(a.poll_state())) {
      FillJoinGroupResponse(a, *req, *resp);
      out.Response = std::make_unique<protocol::Response>(std::move(resp), req);
      break;
    }

    // The first polling answer may assign an ID to a member that came without one. Storing it
    // makes the next round send it, and an error answer built from this request return it. Any
    // later change of ID ends the join, as the client would be waiting under the wrong identity.
    if (req->MemberId.empty()) {
      req->MemberId = a.member_id();
    } else if (req->MemberId != a.member_id()) {
      scope.Logger().InvariantViolation(ctx, "memberID updated while polling", "member_id",
                                        req->MemberId, "new_member_id", a.member_id(), "group_id",
                                        req->GroupId);
      out = WithKafkaError(types::ErrKafkaStorageError.WithSubError(
          "internal error while waiting for members to join"));
      break;
    }
    // The first poll sets the generation to compare with, so this must run before the count is
    // raised below. A later change is logged and adopted, and the next call sends the new value.
    if (num_poll_iteration == 0) {
      poll_generation_id = a.generation_id();
    } else if (a.generation_id() != poll_generation_id) {
      scope.Logger().Debug(
          ctx,
          "received a new generation during polling; a timeout is likely, but "
          "continue polling",
          Uint64Attr("current_generation", poll_generation_id),
          Uint64Attr("new_generation", a.generation_id()),
          Int64Attr("iteration", num_poll_iteration), StringAttr("member_id", req->MemberId),
          StringAttr("group_id", req->GroupId), StringAttr("instance_id", instance_id));
      poll_generation_id = a.generation_id();
    }
    ++num_poll_iteration;

    const core::Duration interval = IntervalOf(a.poll_state());
    // An interval below the minimum ends the join, since obeying it would flood the control plane
    // with calls.
    if (interval < kMinPollingInterval) {
      ReportShortInterval(ctx, scope, interval);
      out = WithKafkaError(types::ErrKafkaStorageError);
      break;
    }
    // An interval of 1 s gives a wait of 1.000 to 1.099 s.
    const core::Duration sleep = interval + std::chrono::milliseconds(jitter_ms(jitter));
    PollLog log;
    log.iteration = num_poll_iteration;
    log.sleep = sleep;
    log.member_id = req->MemberId;
    log.group_id = req->GroupId;
    log.generation_id = poll_generation_id;
    log.instance_id = instance_id;
    log.since_start = clock.Since(start);
    LogPolling(ctx, scope, log);
    auto wait = core::Sleep(ctx, sleep, clock);
    core::Error slept = co_await std::move(wait);
    if (slept) {
      out = WithKafkaError(TimedOut(clock, start));
      break;
    }
  }
  // Nothing is set when the loop's condition failed, which includes a context that was done before
  // the first call. That counts as a time-out, so the caller does not get an empty outcome.
  if (!out.Response && !out.KafkaErr && !out.Err) out = WithKafkaError(TimedOut(clock, start));
  RecordPollIterations(scope, num_poll_iteration);
  co_return out;
}

// Works like JoinGroup but leaves the request unchanged: it adopts no member ID and does not
// follow the generation, which the client has to supply.
core::Task<PollOutcome> SyncGroup(core::Context ctx, instrumentation::Scope scope,
                                  std::shared_ptr<GroupClient> client,
                                  std::shared_ptr<kafkaproto::SyncGroupRequest> req,
                                  PollingOptions opts) {
  core::Clock& clock = ClockOf(opts);
  auto resp = std::make_unique<kafkaproto::SyncGroupResponse>();
  resp->SetVersion(req->GetVersion());
  const std::string protocol_name = req->ProtocolName.value_or("");
  const std::string instance_id = req->GroupInstanceId.value_or("");
  const std::string protocol_type = req->ProtocolType.value_or("");
  // The loop casts the generation to unsigned, where -1 would become 4294967295. This return comes
  // before any polling and records no metric.
  if (req->GenerationId < 0) {
    co_return WithKafkaError(types::ErrIllegalGeneration.WithSubError(
        Sprintf("invalid generationID < 0: %d", req->GenerationId)));
  }
  const core::TimePoint start = clock.Now();
  std::mt19937_64 jitter(WallNanos(clock));
  std::uniform_int_distribution<int> jitter_ms(0, 99);
  int32_t num_poll_iteration = 0;

  PollOutcome out;
  while (!ctx.IsDone()) {
    streampb::SyncGroupRequest call;
    call.set_timestamp_nanos(WallNanos(clock));
    call.set_group_id(req->GroupId);
    call.set_generation_id(static_cast<uint32_t>(req->GenerationId));
    call.set_member_id(req->MemberId);
    call.set_instance_id(instance_id);
    call.set_protocol_name(protocol_name);
    call.set_protocol_type(protocol_type);
    for (const auto& a : req->Assignments) {
      auto* assignment = call.add_assignments();
      assignment->set_member_id(a.MemberId);
      assignment->set_assignment(std::string(a.Assignment.view()));
    }
    call.set_num_poll_iteration(num_poll_iteration);

    auto sync = client->SyncGroup(ctx, std::move(call));
    core::Result<streampb::SyncGroupResponse> answer = co_await std::move(sync);
    if (!answer.ok()) {
      const core::Error err = answer.error();
      auto stale_wait = sleepIfTimestampIsStale(ctx, scope, start, err, &clock);
      StaleTimestampOutcome stale = co_await std::move(stale_wait);
      if (stale.KafkaErr) {
        out = WithKafkaError(*stale.KafkaErr);
        break;
      }
      if (stale.Slept) continue;
      // Matches the message text and not the error's identity, and does not retry. The time-out's
      // sub-error names the group and member, such as "group_id:g member_id:m-1", in place of the
      // elapsed time.
      const std::string& text = err.message();
      if (text.find("context canceled") != std::string::npos ||
          text.find("context deadline exceeded") != std::string::npos) {
        out = WithKafkaError(types::ErrRequestTimedOut.WithSubError(
            Sprintf("group_id:%s member_id:%s", req->GroupId, req->MemberId)));
        break;
      }
      out = FromCallFailure(err);
      break;
    }

    const streampb::SyncGroupResponse& a = *answer;
    if (!a.has_poll_state()) {
      scope.Logger().Error(
          ctx, "error polling",
          logging::Error(core::Error("control plane answer carries no poll state")), "group_id",
          req->GroupId);
      out = WithKafkaError(MissingPollState());
      break;
    }
    if (Completed(a.poll_state())) {
      resp->ErrorCode = 0;
      // The name is the control plane's, whereas the type is returned as the client sent it and
      // stays unset if it was absent.
      resp->ProtocolName = a.protocol_name();
      resp->ProtocolType = req->ProtocolType;
      resp->Assignment = kafkaproto::Bytes(a.assignment());
      out.Response = std::make_unique<protocol::Response>(std::move(resp), req);
      break;
    }

    ++num_poll_iteration;
    const core::Duration interval = IntervalOf(a.poll_state());
    if (interval < kMinPollingInterval) {
      ReportShortInterval(ctx, scope, interval);
      // The same short interval is answered as an invalid request here and as a storage error in
      // JoinGroup.
      out = WithKafkaError(types::ErrInvalidRequest);
      break;
    }
    const core::Duration sleep = interval + std::chrono::milliseconds(jitter_ms(jitter));
    // The generation is left unset, so the log line omits it.
    PollLog log;
    log.iteration = num_poll_iteration;
    log.sleep = sleep;
    log.member_id = req->MemberId;
    log.group_id = req->GroupId;
    log.instance_id = instance_id;
    log.since_start = clock.Since(start);
    LogPolling(ctx, scope, log);
    auto wait = core::Sleep(ctx, sleep, clock);
    core::Error slept = co_await std::move(wait);
    if (slept) {
      out = WithKafkaError(TimedOut(clock, start));
      break;
    }
  }
  if (!out.Response && !out.KafkaErr && !out.Err) out = WithKafkaError(TimedOut(clock, start));
  RecordPollIterations(scope, num_poll_iteration);
  co_return out;
}

}  // namespace vt::kafka::agent::groups
