#pragma once

// Group balancers of the classic consumer-group protocol.
//
// Every member lists, in JoinGroup, the balancing protocols it supports with member metadata for
// each; the coordinator picks one protocol all members support and the leader computes every
// member's assignment, which it sends in SyncGroup. Members of protocol type "consumer" speak
// Kafka's consumer protocol (kafkaproto/consumer_protocol.h):
//
//   metadata written by the sticky balancers: ConsumerProtocolSubscription version 3 with
//     Topics = the interests, UserData = the sticky user data, OwnedPartitions = the current
//     assignment sorted by topic (cooperative) or empty (eager), Generation, Rack = null;
//   sticky user data: the current assignment sorted by topic, then the generation (int32), which
//     is left out when it is -1;
//   assignment written by the leader: ConsumerProtocolAssignment version 0, topics sorted by
//     name, partitions ascending, null user data.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kafkaproto/consumer_protocol.h"
#include "kafkaproto/generated/join_group_response.h"
#include "kafkaproto/generated/sync_group_request.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace zolvane::zir {

class Logger;

using JoinGroupResponseMember = kafkaproto::JoinGroupResponse::JoinGroupResponseMember;
using SyncGroupRequestAssignment = kafkaproto::SyncGroupRequest::SyncGroupRequestAssignment;

// topic -> partitions.
using TopicPartitionsMap = std::map<std::string, std::vector<int32_t>>;
// topic -> partition count.
using TopicCounts = std::map<std::string, int32_t>;

// What the leader sends: one assignment per member. (The interface's name differs from its one
// operation's because a C++ member cannot share its class's name.)
class IntoSyncAssigner {
 public:
  virtual ~IntoSyncAssigner() = default;
  virtual std::vector<SyncGroupRequestAssignment> IntoSyncAssignment() = 0;
};

// Balances one generation's members, given the partition count of every topic they consume.
class GroupMemberBalancer {
 public:
  virtual ~GroupMemberBalancer() = default;
  virtual std::shared_ptr<IntoSyncAssigner> Balance(const TopicCounts& topics) = 0;
};

// A member balancer that can fail; the leader prefers BalanceOrError when it is offered.
class GroupMemberBalancerOrError : public GroupMemberBalancer {
 public:
  virtual vt::core::Result<std::shared_ptr<IntoSyncAssigner>> BalanceOrError(
      const TopicCounts& topics) = 0;
};

// A balancing protocol a member offers in JoinGroup. Implementations are shared between clients
// and must not change after construction.
class GroupBalancer {
 public:
  struct MemberBalancerResult {
    std::shared_ptr<GroupMemberBalancer> balancer;
    std::set<std::string> topics;  // every topic any member consumes
  };

  virtual ~GroupBalancer() = default;
  virtual bool IsCooperative() const = 0;
  // interests sorted by name; currentAssignment with partitions ascending; generation -1 when
  // the member has none.
  virtual vt::core::Result<std::string> JoinGroupMetadata(
      const std::vector<std::string>& interests, const TopicPartitionsMap& currentAssignment,
      int32_t generation) const = 0;
  virtual vt::core::Result<MemberBalancerResult> MemberBalancer(
      const std::vector<JoinGroupResponseMember>& members) const = 0;
  virtual vt::core::Result<TopicPartitionsMap> ParseSyncAssignment(
      std::string_view assignment) const = 0;
  virtual std::string ProtocolName() const = 0;
};

class ConsumerBalancer;

// The balancing algorithm a ConsumerBalancer delegates to.
class ConsumerBalancerBalance {
 public:
  virtual ~ConsumerBalancerBalance() = default;
  virtual std::shared_ptr<IntoSyncAssigner> Balance(ConsumerBalancer& b,
                                                    const TopicCounts& topics) const = 0;
};

// A plan: member ID -> topic -> partitions.
class BalancePlan final : public IntoSyncAssigner {
 public:
  using Map = std::map<std::string, TopicPartitionsMap>;

  // The plan itself, not a copy.
  Map& AsMemberIDMap() { return plan_; }
  const Map& AsMemberIDMap() const { return plan_; }
  // "m1{t[0 1]}, m2{}".
  std::string String() const;
  // The member must be one whose entry NewPlan created; anything else is a programming error
  // (std::out_of_range).
  void AddPartition(const JoinGroupResponseMember& member, const std::string& topic,
                    int32_t partition);
  void AddPartitions(const JoinGroupResponseMember& member, const std::string& topic,
                     const std::vector<int32_t>& partitions);
  // Sorts each member's partitions in the plan and encodes one assignment per member, sorted by
  // member ID.
  std::vector<SyncGroupRequestAssignment> IntoSyncAssignment() override;
  // Leaves out of this rebalance every partition that moves away from a member still owning it:
  // the owner revokes it and rejoins, and the next rebalance hands it over.
  void AdjustCooperative(const ConsumerBalancer& b);

 private:
  friend class ConsumerBalancer;
  Map plan_;
};

// The base of balancers over the consumer protocol: the members with their decoded
// subscriptions.
class ConsumerBalancer final : public GroupMemberBalancerOrError {
 public:
  // Present for the interface only: balancing goes through BalanceOrError, and calling this is a
  // programming error (std::logic_error).
  std::shared_ptr<IntoSyncAssigner> Balance(const TopicCounts& topics) override;
  // The delegate's plan together with the error it set, if any.
  vt::core::Result<std::shared_ptr<IntoSyncAssigner>> BalanceOrError(
      const TopicCounts& topics) override;

  const std::vector<JoinGroupResponseMember>& Members() const { return members_; }
  void EachMember(const std::function<void(const JoinGroupResponseMember&,
                                           const kafkaproto::ConsumerSubscription&)>& fn) const;
  // Member n and its subscription; n must be below Members().size().
  std::pair<const JoinGroupResponseMember&, const kafkaproto::ConsumerSubscription&> MemberAt(
      size_t n) const {
    return {members_[n], metadatas_[n]};
  }
  // Fails BalanceOrError with err.
  void SetError(vt::core::Error err) { err_ = std::move(err); }
  const std::set<std::string>& MemberTopics() const { return topics_; }
  // A plan with an empty topic map for every member.
  BalancePlan NewPlan() const;

 private:
  friend vt::core::Result<std::shared_ptr<ConsumerBalancer>> NewConsumerBalancer(
      std::shared_ptr<const ConsumerBalancerBalance> balance,
      std::vector<JoinGroupResponseMember> members);
  ConsumerBalancer() = default;

  std::shared_ptr<const ConsumerBalancerBalance> b_;
  std::vector<JoinGroupResponseMember> members_;
  std::vector<kafkaproto::ConsumerSubscription> metadatas_;
  std::set<std::string> topics_;
  vt::core::Error err_;
};

// Decodes every member's subscription; members whose metadata cannot be read are balanced with
// what could be read, except for metadata claiming version 1, which is retried as version 0 and
// otherwise fails with "unable to read member metadata: ...".
vt::core::Result<std::shared_ptr<ConsumerBalancer>> NewConsumerBalancer(
    std::shared_ptr<const ConsumerBalancerBalance> balance,
    std::vector<JoinGroupResponseMember> members);

// Fails with "sync assignment parse failed: ..."; a topic listed twice keeps its last list.
vt::core::Result<TopicPartitionsMap> ParseConsumerSyncAssignment(std::string_view assignment);

// The leader's member order: members with an instance ID first, ordered by it; then the others
// by member ID.
bool joinMemberLess(const JoinGroupResponseMember& l, const JoinGroupResponseMember& r);

// The sticky ("sticky") and cooperative sticky ("cooperative-sticky") balancers.
struct stickyBalancer final : GroupBalancer, ConsumerBalancerBalance {
  bool cooperative = false;

  std::string ProtocolName() const override {
    return cooperative ? "cooperative-sticky" : "sticky";
  }
  bool IsCooperative() const override { return cooperative; }
  vt::core::Result<std::string> JoinGroupMetadata(const std::vector<std::string>& interests,
                                                  const TopicPartitionsMap& currentAssignment,
                                                  int32_t generation) const override;
  vt::core::Result<MemberBalancerResult> MemberBalancer(
      const std::vector<JoinGroupResponseMember>& members) const override;
  vt::core::Result<TopicPartitionsMap> ParseSyncAssignment(
      std::string_view assignment) const override {
    return ParseConsumerSyncAssignment(assignment);
  }
  std::shared_ptr<IntoSyncAssigner> Balance(ConsumerBalancer& b,
                                            const TopicCounts& topics) const override;
};

std::shared_ptr<const GroupBalancer> StickyBalancer();
std::shared_ptr<const GroupBalancer> CooperativeStickyBalancer();

// The protocol names the leader balances even when the coordinator says it may skip
// assignment.
bool IsKnownBalancerProtocol(std::string_view proto);

// The first balancer whose protocol name is proto. Otherwise logs "<from> could not find
// broker-chosen balancer" at error level and fails with "unable to balance: none of our
// balancers have a name equal to the balancer chosen for balancing (<proto>)".
vt::core::Result<std::shared_ptr<const GroupBalancer>> findBalancer(
    const std::vector<std::shared_ptr<const GroupBalancer>>& balancers, Logger& logger,
    std::string_view from, std::string_view proto);

// The leader's balancing once the counts of the group's topics are known. Sorts members in
// place (joinMemberLess), builds the member balancer, asks countsFor for the partition counts of
// the topics the members consume (the group consumer looks them up in its topic state and, for
// topics it does not track, in metadata; an error fails balancing), logs each member's interests
// and balances. With skipBalance and a protocol outside IsKnownBalancerProtocol it returns no
// assignments and no error.
using GroupTopicCounter =
    std::function<vt::core::Result<TopicCounts>(const std::set<std::string>& topics)>;
vt::core::Result<std::vector<SyncGroupRequestAssignment>> balanceGroupWith(
    const GroupBalancer& balancer, std::vector<JoinGroupResponseMember>& members, bool skipBalance,
    Logger& logger, const GroupTopicCounter& countsFor);

}  // namespace zolvane::zir
