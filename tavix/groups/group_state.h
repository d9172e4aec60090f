#pragma once

// What the coordinator's files share (membership and rebalancing, committed offsets, the group
// admin APIs): the Kafka error codes answered, refusals in both vocabularies, the in-memory member
// and group, the rules that move a group between states, and the stored offsets. Internal to
// this library.

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavix/groups/group_coordinator.h"

namespace tavix::groups {

// Kafka error codes answered here.
inline constexpr int16_t kNone = 0;
inline constexpr int16_t kUnknownTopicOrPartition = 3;
inline constexpr int16_t kOffsetMetadataTooLarge = 12;
inline constexpr int16_t kCoordinatorNotAvailable = 15;
inline constexpr int16_t kIllegalGeneration = 22;
inline constexpr int16_t kInconsistentGroupProtocol = 23;
inline constexpr int16_t kInvalidGroupId = 24;
inline constexpr int16_t kUnknownMemberId = 25;
inline constexpr int16_t kInvalidSessionTimeout = 26;
inline constexpr int16_t kRebalanceInProgress = 27;
inline constexpr int16_t kTopicAuthorizationFailed = 29;
inline constexpr int16_t kGroupAuthorizationFailed = 30;
inline constexpr int16_t kInvalidRequest = 42;
inline constexpr int16_t kNonEmptyGroup = 68;
inline constexpr int16_t kGroupIdNotFound = 69;
inline constexpr int16_t kGroupMaxSizeReached = 81;
inline constexpr int16_t kFencedInstanceId = 82;
inline constexpr int16_t kGroupSubscribedToTopic = 86;

inline constexpr int16_t kTransactionalIdAuthorizationFailed = 53;
inline constexpr int16_t kMemberIdRequired = 79;

// The longest identifier (group, member or instance ID) that every version of the answers that
// echo it can carry: versions without compact strings give it a 16-bit length.
inline constexpr size_t kMaxEchoedIdBytes = 32767;

// Why a transaction coordinator is never found.
inline constexpr std::string_view kNoTransactions =
    "Vellumtide does not support transactions (yet)";

// A refusal, in both vocabularies: the Kafka code for forwarded requests and the stream-service
// code (which the agent maps back to the same Kafka code) for the stream calls.
struct Fault {
  int16_t kafka = kNone;
  streampb::Error::Code code = streampb::Error::UNKNOWN_ERROR_CODE;
  std::string message;
  explicit operator bool() const { return kafka != kNone; }
};

Fault Refuse(int16_t kafka, std::string message);
// A failure of the store, as a refusal with the stream service's INTERNAL_ERROR.
Fault InternalFault(const Error& e);
streampb::Error ToStream(const Fault& f);
streampb::Error Internal(const Error& e);

struct Member {
  std::string id;
  std::string instance_id;
  std::string client_id;
  std::string client_host;
  std::chrono::milliseconds session_timeout{0};
  std::chrono::milliseconds rebalance_timeout{0};
  std::vector<std::pair<std::string, std::string>> protocols;  // name, metadata
  std::string assignment;
  vt::core::TimePoint last_seen;
  bool joined = false;           // has joined the open rebalance
  uint32_t join_generation = 0;  // the generation whose join it completed (0: none yet)

  // The bytes its protocols hold (names and metadata).
  size_t MetadataBytes() const {
    size_t n = 0;
    for (const auto& p : protocols) n += p.first.size() + p.second.size();
    return n;
  }
  // All the bytes it holds from outside, which count against the cluster's cap: the identifiers
  // can be as long as a request header allows, and many members with short protocols would
  // otherwise hold far more than the cap.
  size_t HeldBytes() const {
    return id.size() + instance_id.size() + client_id.size() + client_host.size() +
           MetadataBytes() + assignment.size();
  }

  const std::string* MetadataFor(const std::string& protocol) const {
    for (const auto& p : protocols) {
      if (p.first == protocol) return &p.second;
    }
    return nullptr;
  }
};

// The outcome of the latest completed join phase. Kafka answers every waiting JoinGroup the moment
// a join phase closes; members here learn it on their next poll, which may come after the leader
// has synced and opened the next phase, so the answer is kept until a later phase closes.
struct CompletedJoin {
  struct Entry {
    std::string id;
    std::string instance_id;
    std::string metadata;  // for the chosen protocol
  };
  uint32_t generation = 0;  // 0: no join phase has closed yet
  std::string leader;
  std::string protocol;
  std::vector<Entry> members;
};

struct GroupCoordinator::Group {
  std::string id;
  GroupState state = GroupState::kEmpty;
  uint32_t generation = 0;
  std::string protocol_type;
  std::string protocol;
  std::string leader;
  std::map<std::string, Member> members;
  int64_t version = 0;
  vt::core::TimePoint rebalance_deadline;
  // Until when the join phase stays open although every member has joined: the initial
  // rebalance delay of a group that was empty, pushed back by each member that joins meanwhile
  // but never past `initial_delay_limit`.
  vt::core::TimePoint delay_until;
  vt::core::TimePoint initial_delay_limit;
  CompletedJoin last_join;
  // The generation whose assignment the leader has stored (0: none yet).
  uint32_t synced_generation = 0;
  // Member IDs handed to new members that must join again with them (MEMBER_ID_REQUIRED), and
  // until when each may. They are no members: no join phase waits for them.
  std::map<std::string, vt::core::TimePoint> pending_ids;
};

using Group = GroupCoordinator::Group;

// The rules that move a group between states (group_membership.cc).

// The protocols that every member other than `except` supports; none when it has no others.
std::optional<std::set<std::string>> CommonProtocols(const Group& g, const std::string& except);
// Opens a join phase; an empty group waits `initial_delay` (at most the longest rebalance
// time-out) for more members.
void StartRebalance(Group& g, vt::core::TimePoint now, std::chrono::milliseconds initial_delay);
// A member joined while the initial delay runs: the phase waits `initial_delay` more for others,
// within the limit set when the phase opened.
void ExtendInitialDelay(Group& g, vt::core::TimePoint now, std::chrono::milliseconds initial_delay);
void BecomeEmpty(Group& g);
// Closes the join phase: members that have not joined leave, the generation moves on and the
// protocol that most members prefer among those all support is chosen.
void CompleteJoin(Group& g);
void RemoveMember(Group& g, const std::string& id, vt::core::TimePoint now,
                  std::chrono::milliseconds initial_delay);
// Applies what time has decided: expired sessions and a join phase that may close.
void Touch(Group& g, vt::core::TimePoint now, std::chrono::milliseconds initial_delay);
std::string NewMemberID(const std::string& client_id, uint64_t counter);
// The length of the ID that NewMemberID gives a member of that client ID.
size_t NewMemberIDBytes(const std::string& client_id);
// The member that a request names by its ID. A request that names an instance ID now held by
// another member ID comes from a static member that a newer consumer replaced: it is fenced
// (FENCED_INSTANCE_ID), as is a member whose own instance ID differs from the one named. An
// unknown ID is UNKNOWN_MEMBER_ID. A null `instance_id`: the request names none and only the
// member ID is judged.
Fault FindMember(Group& g, const std::string& member_id, const std::string* instance_id,
                 Member** out);

// The stored offsets (group_offsets.cc); callers hold the coordinator's lock.

struct OffsetRow {
  std::string topic;
  int32_t partition = 0;
  int64_t offset = -1;
  std::string metadata;
};

Result<std::vector<OffsetRow>> LoadOffsets(store::Database& db, const std::string& vci,
                                           const std::string& group);
Error PutOffset(store::Database& db, const std::string& vci, const std::string& group,
                const std::string& topic, int32_t partition, int64_t offset,
                const std::string& metadata, int64_t now_nanos);
// Deletes a group's offsets: all, one topic's, or one partition's.
Error DeleteOffsets(store::Database& db, const std::string& vci, const std::string& group,
                    const std::string* topic = nullptr, std::optional<int32_t> partition = {});
Result<std::vector<std::string>> OffsetGroups(store::Database& db, const std::string& vci);
Result<bool> HasOffsets(store::Database& db, const std::string& vci, const std::string& group);
// Dates a group's offsets no earlier than `now_nanos`: its retention runs from when it was left
// empty, not from its newest commit.
Error KeepOffsetsFrom(store::Database& db, const std::string& vci, const std::string& group,
                      int64_t now_nanos);

// The protocol type a group's members declared, kept while the group is empty so that listings
// still tell a consumer group from a group that only stores offsets.
Error KeepProtocolType(store::Database& db, const std::string& vci, const std::string& group,
                       const std::string& protocol_type);
Error ForgetProtocolType(store::Database& db, const std::string& vci, const std::string& group);
// group ID -> protocol type, for the cluster's kept groups.
Result<std::map<std::string, std::string>> ProtocolTypes(store::Database& db,
                                                         const std::string& vci);

}  // namespace tavix::groups
