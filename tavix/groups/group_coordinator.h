#pragma once

// Consumer-group coordination in the control plane: membership, generations and the leader's
// assignment for the agent's polling JoinGroup/SyncGroup and the group stream-service calls, and
// the forwarded Kafka group and offset APIs. Membership lives in memory (a restart makes members
// rejoin, as after a coordinator move); committed offsets live in SQLite.
//
// Time is read from the injected clock only; session and rebalance time-outs are judged whenever a
// group is touched and by ExpireAll(), which the server runs periodically.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kafkaproto/generated/delete_groups_request.h"
#include "kafkaproto/generated/delete_groups_response.h"
#include "kafkaproto/generated/describe_groups_request.h"
#include "kafkaproto/generated/describe_groups_response.h"
#include "kafkaproto/generated/find_coordinator_request.h"
#include "kafkaproto/generated/find_coordinator_response.h"
#include "kafkaproto/generated/heartbeat_request.h"
#include "kafkaproto/generated/heartbeat_response.h"
#include "kafkaproto/generated/join_group_request.h"
#include "kafkaproto/generated/join_group_response.h"
#include "kafkaproto/generated/leave_group_request.h"
#include "kafkaproto/generated/leave_group_response.h"
#include "kafkaproto/generated/list_groups_request.h"
#include "kafkaproto/generated/list_groups_response.h"
#include "kafkaproto/generated/offset_commit_request.h"
#include "kafkaproto/generated/offset_commit_response.h"
#include "kafkaproto/generated/offset_delete_request.h"
#include "kafkaproto/generated/offset_delete_response.h"
#include "kafkaproto/generated/offset_fetch_request.h"
#include "kafkaproto/generated/offset_fetch_response.h"
#include "kafkaproto/generated/sync_group_request.h"
#include "kafkaproto/generated/sync_group_response.h"
#include "pkg/core/clock.h"
#include "pkg/core/result.h"
#include "pkg/stream/pb/stream.pb.h"
#include "tavix/acls/authorizer.h"
#include "tavix/store/sqlite.h"

namespace tavix::groups {

using vt::core::Error;
template <class T>
using Result = vt::core::Result<T>;

struct Options {
  std::chrono::milliseconds min_session_timeout{6000};
  std::chrono::milliseconds max_session_timeout{1800000};
  // The interval recommended to polling agents (they accept nothing below 500 ms).
  std::chrono::milliseconds poll_interval{500};
  // How long the first rebalance of an empty group waits for more members to join, as Kafka's
  // group.initial.rebalance.delay.ms; each member that joins meanwhile adds as much again, up to
  // the group's rebalance time-out.
  std::chrono::milliseconds initial_rebalance_delay{3000};
  size_t max_member_metadata_bytes = 1 << 20;  // all protocols of one member
  size_t max_assignment_bytes = 1 << 20;       // one member's assignment
  size_t max_group_size = 1000;
  // Groups one cluster may hold in memory, and the bytes that the members of all its groups
  // hold together (IDs, client IDs and hosts, protocols and assignments, and the IDs handed to
  // members that have yet to join with them).
  size_t max_groups_per_cluster = 10000;
  size_t max_cluster_member_metadata_bytes = size_t{256} << 20;
  size_t max_group_id_bytes = 1024;
  size_t max_offset_metadata_bytes = 4096;
  // A group without members whose newest commit is older than this is deleted with its offsets.
  std::chrono::minutes offset_retention{7 * 24 * 60};
};

struct Endpoint {
  std::string host;
  int32_t port = 0;
};

// What the coordinator needs from the rest of the control plane.
struct Hooks {
  // A topic's partition count, none when the topic does not exist. Unset: every topic exists.
  // Called under the coordinator's lock inside its write transaction, and reads through `db`,
  // the coordinator's own connection, so that no topic deletion commits between the check and
  // the offsets written after it.
  std::function<Result<std::optional<int32_t>>(store::Database& db, const std::string& vci,
                                               const std::string& topic)>
      partitions;
  // The advertised address of a broker. Unset or none: the address the client connected to.
  std::function<std::optional<Endpoint>(const std::string& vci, int32_t node_id)> broker;
};

// A forwarded Kafka JoinGroup or SyncGroup waits for the rest of its group as Kafka's do; the
// coordinator answers it in polls. The caller keeps one GroupWait per request and calls again,
// after `retry_after`, for as long as a call leaves it set; `last` asks for an answer now
// (REBALANCE_IN_PROGRESS, or MEMBER_ID_REQUIRED with the member's ID for a new static member of
// version 4 or later, when the group is not ready). A new dynamic member of version 4 or later
// is answered MEMBER_ID_REQUIRED with its ID at once and becomes a member when it joins with it.
struct GroupWait {
  bool last = false;
  std::optional<std::chrono::milliseconds> retry_after;  // set by a poll that has no answer yet
  // Carried from poll to poll.
  std::string member_id;  // given to a member that came without one
  int32_t polls = 0;
  uint32_t generation = 0;
};

// Group state codes of the wire messages; 3 (empty) is this control plane's own.
enum class GroupState : int32_t { kStable = 0, kJoining = 1, kAwaitingSync = 2, kEmpty = 3 };

struct Fault;  // a refusal, in Kafka's and the stream service's codes (group_state.h)

class GroupCoordinator {
 public:
  // Creates the offsets table in `db` when missing; `db` is used only under this object's lock
  // (give it a Database of its own on the store's file).
  static Result<std::unique_ptr<GroupCoordinator>> Open(store::Database& db, vt::core::Clock& clock,
                                                        acls::Authorizer& authorizer,
                                                        Options opts = {}, Hooks hooks = {});
  ~GroupCoordinator();

  // Stream-service calls. A non-zero returned Error goes into the answer envelope's error.
  streampb::Error JoinGroup(const std::string& vci, const streampb::JoinGroupRequest& req,
                            streampb::JoinGroupResponse* resp);
  // A join poll that was answered POLL_AGAIN, looked at again without joining anew (the member
  // only counts as seen): true, with the member's completed answer in `resp`, once the phase it
  // waits for has closed. False while it is open, or when the member is gone.
  bool JoinReady(const std::string& vci, const std::string& group_id, const std::string& member_id,
                 streampb::JoinGroupResponse* resp);
  streampb::Error SyncGroup(const std::string& vci, const streampb::SyncGroupRequest& req,
                            streampb::SyncGroupResponse* resp);
  streampb::Error HeartbeatGroup(const std::string& vci, const streampb::HeartbeatGroupRequest& req,
                                 streampb::HeartbeatGroupResponse* resp);
  streampb::Error HeartbeatGroupBatch(const std::string& vci,
                                      const streampb::HeartbeatBatchRequest& req,
                                      streampb::HeartbeatBatchResponse* resp);
  streampb::Error LeaveGroup(const std::string& vci, const streampb::LeaveGroupRequest& req,
                             streampb::LeaveGroupResponse* resp);
  streampb::Error ListGroups(const std::string& vci, const streampb::ListGroupsRequest& req,
                             streampb::ListGroupsResponse* resp);
  streampb::Error DeleteGroups(const std::string& vci, const streampb::DeleteGroupsRequest& req,
                               streampb::DeleteGroupsResponse* resp);
  streampb::Error GetGroupsOffsets(const std::string& vci,
                                   const streampb::GetGroupsOffsetsRequest& req,
                                   streampb::GetGroupsOffsetsResponse* resp);
  streampb::Error PutGroupsOffsets(const std::string& vci,
                                   const streampb::PutGroupsOffsetsRequest& req,
                                   streampb::PutGroupsOffsetsResponse* resp);
  // Each commit judged alone; errs and success run parallel to the batch's requests.
  streampb::Error PutGroupsOffsetsBatch(const std::string& vci,
                                        const streampb::PutGroupsOffsetsBatchRequest& req,
                                        streampb::PutGroupsOffsetsBatchResponse* resp);
  streampb::Error DeleteGroupsOffsets(const std::string& vci,
                                      const streampb::DeleteGroupsOffsetsRequest& req,
                                      streampb::DeleteGroupsOffsetsResponse* resp);
  // One time-out pass over the cluster's groups as of this coordinator's clock (the request's
  // time stamp is the sender's and is not trusted to move time): expired sessions, closed join
  // phases, and groups past the offset retention deleted with their offsets.
  streampb::Error TimeoutGroupHeartbeats(const std::string& vci,
                                         const streampb::TimeoutGroupHeartbeatsRequest& req,
                                         streampb::TimeoutGroupHeartbeatsResponse* resp);

  // Forwarded Kafka requests, authorized against `caller`. An error means the store failed.
  // FindCoordinator names the forwarding agent as the coordinator of every group.
  Result<kafkaproto::FindCoordinatorResponse> FindCoordinator(
      const std::string& vci, const acls::Caller& caller, const streampb::KafkaRequest& forwarded,
      const kafkaproto::FindCoordinatorRequest& req);
  // A member's join and sync, forwarded when the agent hands groups to the control plane; a
  // null `wait` answers from one poll.
  Result<kafkaproto::JoinGroupResponse> JoinGroup(const std::string& vci,
                                                  const acls::Caller& caller,
                                                  const streampb::KafkaRequest& forwarded,
                                                  const kafkaproto::JoinGroupRequest& req,
                                                  GroupWait* wait);
  Result<kafkaproto::SyncGroupResponse> SyncGroup(const std::string& vci,
                                                  const acls::Caller& caller,
                                                  const kafkaproto::SyncGroupRequest& req,
                                                  GroupWait* wait);
  Result<kafkaproto::HeartbeatResponse> Heartbeat(const std::string& vci,
                                                  const acls::Caller& caller,
                                                  const kafkaproto::HeartbeatRequest& req);
  Result<kafkaproto::LeaveGroupResponse> LeaveGroup(const std::string& vci,
                                                    const acls::Caller& caller,
                                                    const kafkaproto::LeaveGroupRequest& req);
  Result<kafkaproto::OffsetCommitResponse> OffsetCommit(const std::string& vci,
                                                        const acls::Caller& caller,
                                                        const kafkaproto::OffsetCommitRequest& req);
  Result<kafkaproto::OffsetFetchResponse> OffsetFetch(const std::string& vci,
                                                      const acls::Caller& caller,
                                                      const kafkaproto::OffsetFetchRequest& req);
  Result<kafkaproto::ListGroupsResponse> ListGroups(const std::string& vci,
                                                    const acls::Caller& caller,
                                                    const kafkaproto::ListGroupsRequest& req);
  Result<kafkaproto::DescribeGroupsResponse> DescribeGroups(
      const std::string& vci, const acls::Caller& caller,
      const kafkaproto::DescribeGroupsRequest& req);
  Result<kafkaproto::DeleteGroupsResponse> DeleteGroups(const std::string& vci,
                                                        const acls::Caller& caller,
                                                        const kafkaproto::DeleteGroupsRequest& req);
  Result<kafkaproto::OffsetDeleteResponse> OffsetDelete(const std::string& vci,
                                                        const acls::Caller& caller,
                                                        const kafkaproto::OffsetDeleteRequest& req);

  // Runs the time-out pass over every cluster's groups (for the server's periodic timer).
  void ExpireAll();

  struct Group;

 private:
  GroupCoordinator(store::Database& db, vt::core::Clock& clock, acls::Authorizer& authorizer,
                   Options opts, Hooks hooks);
  streampb::Error PassLocked(const std::string& vci, streampb::TimeoutGroupHeartbeatsResponse* out);
  // The join and sync of both forms, under the lock; the Fault of a refusal.
  Fault JoinLocked(const std::string& vci, const streampb::JoinGroupRequest& req,
                   streampb::JoinGroupResponse* resp);
  Fault SyncLocked(const std::string& vci, const streampb::SyncGroupRequest& req,
                   streampb::SyncGroupResponse* resp);
  // The answer to a join poll of a member of `g`: the outcome of the phase it joined once that
  // has closed, else a request to poll again.
  std::chrono::nanoseconds JoinPollInterval(const Group& g, vt::core::TimePoint now) const;
  void AnswerJoinPoll(const Group& g, const std::string& member_id, vt::core::TimePoint now,
                      streampb::JoinGroupResponse* resp) const;
  // Whether a member (or, with a negative generation and no member ID, a tool outside the group)
  // may commit offsets to the group now; touches the member's session.
  Fault JudgeCommitLocked(const std::string& vci, const std::string& group_id, int64_t generation,
                          const std::string& member_id,
                          const std::optional<std::string>& instance_id);
  // Refuses a join that would pass the cluster's caps on groups and member bytes.
  Fault CheckClusterCapsLocked(const std::string& vci, const std::string& group_id,
                               size_t joining_bytes);
  // What the cluster's groups hold for their members (Member::HeldBytes) and pending IDs.
  size_t HeldBytesLocked(const std::string& vci) const;
  // The refusal of a change that would take what the cluster's members hold past its cap.
  Fault TooManyBytes(size_t held, size_t adding) const;

  store::Database& db_;
  vt::core::Clock& clock_;
  acls::Authorizer& authorizer_;
  Options opts_;
  Hooks hooks_;
  std::mutex mu_;
  // (virtual cluster, group ID) -> group
  std::map<std::pair<std::string, std::string>, std::unique_ptr<Group>> groups_;
  uint64_t next_member_ = 0;
  // When this coordinator started, knowing no members.
  vt::core::TimePoint opened_;
};

// The text form of a group state as Kafka clients know it ("Stable", "PreparingRebalance",
// "CompletingRebalance", "Empty", "Dead").
std::string GroupStateName(std::optional<GroupState> s);

}  // namespace tavix::groups
