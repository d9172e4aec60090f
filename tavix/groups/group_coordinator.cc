/*
 * Sets up the coordinator and translates its outcomes into the codes of its two protocols. A
 * refusal starts as a Kafka code, Refuse pairs it with the stream-service code, and ToStream
 * carries that half into a stream answer. Store failures go through InternalFault or Internal
 * instead. Open creates both tables before it constructs the object, so no coordinator is handed
 * out without them.
 */
#include "tavix/groups/group_coordinator.h"

#include "pkg/core/sprintf.h"
#include "tavix/groups/group_state.h"
#include "tavix/store/shared_tables.h"

namespace tavix::groups {

using vt::core::Errorf;
using vt::core::Sprintf;
using vt::core::TimePoint;

// Keeps the Kafka code exactly, but a code without a case here, such as kCoordinatorNotAvailable,
// reaches stream-service callers as INTERNAL_ERROR. A new refusal that they must tell apart needs
// its own case.
Fault Refuse(int16_t kafka, std::string message) {
  Fault f;
  f.kafka = kafka;
  f.message = std::move(message);
  switch (kafka) {
    case kUnknownMemberId:
      f.code = streampb::Error::GROUP_MEMBER_UNKOWN_ERROR;
      break;
    case kInconsistentGroupProtocol:
      f.code = streampb::Error::GROUP_INCONSISTENT_PROTOCOLS;
      break;
    case kIllegalGeneration:
      f.code = streampb::Error::GROUP_INVALID_GENERATION;
      break;
    case kInvalidGroupId:
      f.code = streampb::Error::GROUP_INVALID_GROUP_ID;
      break;
    case kRebalanceInProgress:
      f.code = streampb::Error::GROUP_REBALANCE_IN_PROGRESS;
      break;
    case kNonEmptyGroup:
      f.code = streampb::Error::GROUP_NOT_EMPTY;
      break;
    case kInvalidSessionTimeout:
      f.code = streampb::Error::GROUP_INVALID_SESSION_TIMEOUT;
      break;
    case kGroupMaxSizeReached:
      f.code = streampb::Error::GROUP_MAX_SIZE_REACHED;
      break;
    case kFencedInstanceId:
      f.code = streampb::Error::GROUP_FENCED_INSTANCE_ID;
      break;
    case kMemberIdRequired:
      f.code = streampb::Error::GROUP_MEMBER_ID_REQUIRED;
      break;
    case kOffsetMetadataTooLarge:
      f.code = streampb::Error::GROUP_OFFSET_METADATA_TOO_LARGE;
      break;
    case kGroupIdNotFound:
      f.code = streampb::Error::GROUP_ID_NOT_FOUND;
      break;
    case kGroupSubscribedToTopic:
      f.code = streampb::Error::GROUP_SUBSCRIBED_TO_TOPIC;
      break;
    case kInvalidRequest:
      f.code = streampb::Error::INVALID_ARGUMENT_ERROR;
      break;
    default:
      f.code = streampb::Error::INTERNAL_ERROR;
      break;
  }
  return f;
}

streampb::Error ToStream(const Fault& f) {
  streampb::Error e;
  // No fault gives a default Error, whose zero code means success to callers.
  if (!f) return e;
  e.set_code(f.code);
  e.set_message(f.message);
  return e;
}

Fault InternalFault(const Error& e) {
  Fault f;
  // Kafka clients treat this code as retriable, so a store failure makes them look up the
  // coordinator and try again.
  f.kafka = kCoordinatorNotAvailable;
  f.code = streampb::Error::INTERNAL_ERROR;
  f.message = e.message();
  return f;
}

streampb::Error Internal(const Error& e) {
  streampb::Error out;
  out.set_code(streampb::Error::INTERNAL_ERROR);
  out.set_message(e.message());
  return out;
}

std::string GroupStateName(std::optional<GroupState> s) {
  // No state means that the group is neither in memory nor in the store.
  if (!s) return "Dead";
  switch (*s) {
    case GroupState::kStable:
      return "Stable";
    case GroupState::kJoining:
      return "PreparingRebalance";
    case GroupState::kAwaitingSync:
      return "CompletingRebalance";
    case GroupState::kEmpty:
      return "Empty";
  }
  return "Dead";
}

// Out-of-range options are adjusted, not rejected: a poll interval of 200 ms becomes 500 ms, while
// 2000 ms stays.
GroupCoordinator::GroupCoordinator(store::Database& db, vt::core::Clock& clock,
                                   acls::Authorizer& authorizer, Options opts, Hooks hooks)
    : db_(db), clock_(clock), authorizer_(authorizer), opts_(opts), hooks_(std::move(hooks)) {
  // Agents end a join or sync whose recommended interval is below half a second.
  opts_.poll_interval = std::max(opts_.poll_interval, std::chrono::milliseconds(500));
  // Listings of every version must be able to name each group.
  opts_.max_group_id_bytes = std::min(opts_.max_group_id_bytes, kMaxEchoedIdBytes);
  opened_ = clock_.Now();
}

// Defined here because destroying groups_ needs the complete Group, which the header only
// declares.
GroupCoordinator::~GroupCoordinator() = default;

Result<std::unique_ptr<GroupCoordinator>> GroupCoordinator::Open(store::Database& db,
                                                                 vt::core::Clock& clock,
                                                                 acls::Authorizer& authorizer,
                                                                 Options opts, Hooks hooks) {
  // Failing here returns before any object exists, so the caller has nothing to undo.
  if (Error e = db.Exec(store::kGroupOffsetsTable)) {
    return Errorf("creating the group offsets table: %w", e);
  }
  // One row per group and cluster; existing rows survive a restart, so offset-only groups can
  // still be listed with their type.
  if (Error e = db.Exec("CREATE TABLE IF NOT EXISTS group_protocol_types ("
                        " vci TEXT NOT NULL, group_id TEXT NOT NULL, protocol_type TEXT NOT NULL,"
                        " PRIMARY KEY (vci, group_id)) WITHOUT ROWID")) {
    return Errorf("creating the group protocol types table: %w", e);
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<GroupCoordinator>(
      new GroupCoordinator(db, clock, authorizer, opts, std::move(hooks)));
}

}  // namespace tavix::groups
