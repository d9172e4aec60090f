#include "tavix/groups/group_coordinator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "kafkaproto/consumer_protocol.h"
#include "pkg/core/test_temp_dir.h"
#include "pkg/kafka/utils/node_id.h"
#include "tavix/groups/group_state.h"

namespace tavix::groups {
namespace {

using namespace std::chrono_literals;
using Code = streampb::Error::Code;

const std::string kVci = "vc-1";

// Denies the (resource, operation) pairs it holds. `on_authorize`, when set, runs at each check:
// a point where another request can land between the steps of the one being checked.
class DenySome final : public acls::Authorizer {
 public:
  std::set<std::tuple<acls::ResourceType, std::string, acls::Operation>> denied;
  std::function<void(acls::ResourceType, const std::string&)> on_authorize;
  vt::core::Result<bool> Authorize(const std::string&, const acls::Caller&, acls::ResourceType t,
                                   const std::string& name, acls::Operation op) override {
    if (on_authorize) on_authorize(t, name);
    return !denied.count({t, name, op});
  }
};

streampb::JoinGroupRequest Join(const std::string& member, int32_t iteration = 0,
                                std::string metadata = "meta") {
  streampb::JoinGroupRequest r;
  r.set_group_id("g");
  r.set_session_timeout_ms(10000);
  r.set_rebalance_timeout_ms(20000);
  r.set_member_id(member);
  r.set_client_id("client");
  r.set_client_host("10.0.0.1");
  r.set_protocol_type("consumer");
  r.set_num_poll_iteration(iteration);
  auto* p = r.add_protocols();
  p->set_name("range");
  p->set_metadata(metadata);
  return r;
}

streampb::SyncGroupRequest Sync(const std::string& member, uint32_t generation,
                                std::vector<std::pair<std::string, std::string>> assign = {}) {
  streampb::SyncGroupRequest r;
  r.set_group_id("g");
  r.set_member_id(member);
  r.set_generation_id(generation);
  r.set_protocol_type("consumer");
  r.set_protocol_name("range");
  for (auto& [m, a] : assign) {
    auto* e = r.add_assignments();
    e->set_member_id(m);
    e->set_assignment(a);
  }
  return r;
}

class GroupsTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void TearDown() override {
    gc_.reset();
    db_.reset();
  }
  void Reopen() {
    gc_.reset();
    db_.reset();
    auto db = store::Database::Open((dir_ / "tavix.db").string());
    ASSERT_TRUE(db.ok());
    db_ = std::move(*db);
    Hooks hooks;
    hooks.partitions = [this](store::Database&, const std::string&,
                              const std::string& topic) -> Result<std::optional<int32_t>> {
      if (topic == "missing" || deleted_topics_.count(topic)) return std::optional<int32_t>();
      return std::optional<int32_t>(4);
    };
    auto gc = GroupCoordinator::Open(*db_, clock_, authz_, opts_, hooks);
    ASSERT_TRUE(gc.ok());
    gc_ = std::move(*gc);
  }

  streampb::JoinGroupResponse MustJoin(const streampb::JoinGroupRequest& r) {
    streampb::JoinGroupResponse resp;
    streampb::Error e = gc_->JoinGroup(kVci, r, &resp);
    EXPECT_EQ(e.code(), streampb::Error::UNKNOWN_ERROR_CODE) << e.message();
    return resp;
  }
  streampb::SyncGroupResponse MustSync(const streampb::SyncGroupRequest& r) {
    streampb::SyncGroupResponse resp;
    streampb::Error e = gc_->SyncGroup(kVci, r, &resp);
    EXPECT_EQ(e.code(), streampb::Error::UNKNOWN_ERROR_CODE) << e.message();
    return resp;
  }
  int16_t KafkaHeartbeat(const std::string& member, int32_t generation) {
    kafkaproto::HeartbeatRequest hb;
    hb.SetVersion(4);
    hb.GroupId = "g";
    hb.MemberId = member;
    hb.GenerationId = generation;
    auto r = gc_->Heartbeat(kVci, acls::Caller{}, hb);
    EXPECT_TRUE(r.ok());
    return r->ErrorCode;
  }
  // The group as DescribeGroups (version 5) shows it.
  kafkaproto::DescribeGroupsResponse::DescribedGroup Describe(const std::string& group) {
    kafkaproto::DescribeGroupsRequest d;
    d.SetVersion(5);
    d.Groups = {group};
    auto desc = gc_->DescribeGroups(kVci, acls::Caller{}, d);
    EXPECT_TRUE(desc.ok() && desc->Groups.size() == 1);
    if (!desc.ok() || desc->Groups.empty()) return {};
    return desc->Groups[0];
  }
  // Every group of the cluster, as ListGroups (version 4) lists them.
  std::vector<kafkaproto::ListGroupsResponse::ListedGroup> ListAll() {
    kafkaproto::ListGroupsRequest lg;
    lg.SetVersion(4);
    auto list = gc_->ListGroups(kVci, acls::Caller{}, lg);
    EXPECT_TRUE(list.ok());
    return list.ok() ? list->Groups : std::vector<kafkaproto::ListGroupsResponse::ListedGroup>{};
  }
  // The offset group "g" has committed for a partition, as OffsetFetch (version 7) answers;
  // -2 when the answer names no such partition.
  int64_t CommittedOffset(const std::string& topic, int32_t partition) {
    kafkaproto::OffsetFetchRequest f;
    f.SetVersion(7);
    f.GroupId = "g";
    f.Topics.emplace();
    kafkaproto::OffsetFetchRequest::OffsetFetchRequestTopic t;
    t.Name = topic;
    t.PartitionIndexes = {partition};
    f.Topics->push_back(t);
    auto r = gc_->OffsetFetch(kVci, acls::Caller{}, f);
    EXPECT_TRUE(r.ok() && r->Topics.size() == 1 && r->Topics[0].Partitions.size() == 1);
    if (!r.ok() || r->Topics.empty() || r->Topics[0].Partitions.empty()) return -2;
    return r->Topics[0].Partitions[0].CommittedOffset;
  }
  // Deletes a topic as the store does: through a connection of its own, with its committed
  // offsets in the same transaction.
  void DeleteTopic(const std::string& topic) {
    auto other = store::Database::Open((dir_ / "tavix.db").string());
    ASSERT_TRUE(other.ok());
    store::Transaction tx(other->get());
    ASSERT_FALSE(tx.begin_error()) << tx.begin_error().message();
    store::Statement st((*other)->raw(), "DELETE FROM group_offsets WHERE vci = ?1 AND topic = ?2");
    ASSERT_FALSE(st.Bind(1, kVci).Bind(2, topic).Run());
    ASSERT_FALSE(tx.Commit());
    deleted_topics_.insert(topic);
  }
  // One member alone in a stable group of generation 1.
  std::string StableAlone() {
    auto j = MustJoin(Join(""));
    EXPECT_EQ(j.poll_state().state(), streampb::PollState::COMPLETED);
    EXPECT_EQ(j.generation_id(), 1u);
    MustSync(Sync(j.member_id(), 1, {{j.member_id(), "all"}}));
    return j.member_id();
  }

  // Joins complete as soon as every member is in, unless a test asks for the initial delay.
  Options opts_ = [] {
    Options o;
    o.initial_rebalance_delay = std::chrono::milliseconds(0);
    return o;
  }();
  vt::core::testing::TempDir dir_{"vt_groups"};
  vt::core::FakeClock clock_;
  DenySome authz_;
  std::set<std::string> deleted_topics_;  // topics the partitions hook no longer knows
  std::unique_ptr<store::Database> db_;
  std::unique_ptr<GroupCoordinator> gc_;
};

TEST_F(GroupsTest, TwoMembersRebalanceAndShareTheLeadersAssignment) {
  const std::string a = StableAlone();
  EXPECT_EQ(KafkaHeartbeat(a, 1), 0);

  // B joins: the group rebalances and B waits for A.
  auto b1 = MustJoin(Join(""));
  ASSERT_EQ(b1.poll_state().state(), streampb::PollState::POLL_AGAIN);
  EXPECT_GE(b1.poll_state().recommended_polling_interval_nanos(), 500'000'000u);
  const std::string b = b1.member_id();
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
  EXPECT_EQ(b1.state(), 1);
  EXPECT_EQ(KafkaHeartbeat(a, 1), 27);  // REBALANCE_IN_PROGRESS: A must rejoin

  auto b2 = MustJoin(Join(b, 1));
  EXPECT_EQ(b2.poll_state().state(), streampb::PollState::POLL_AGAIN);

  // A rejoins: everyone is in, generation 2 with A still the leader.
  auto a2 = MustJoin(Join(a));
  ASSERT_EQ(a2.poll_state().state(), streampb::PollState::COMPLETED);
  EXPECT_EQ(a2.generation_id(), 2u);
  EXPECT_EQ(a2.leader(), a);
  EXPECT_EQ(a2.protocol(), "range");
  ASSERT_EQ(a2.members_size(), 2);
  EXPECT_EQ(a2.members(0).metadata(), "meta");

  auto b3 = MustJoin(Join(b, 2));
  ASSERT_EQ(b3.poll_state().state(), streampb::PollState::COMPLETED);
  EXPECT_EQ(b3.generation_id(), 2u);
  EXPECT_EQ(b3.members_size(), 0);  // only the leader gets the member list

  // B syncs before the leader and polls until the assignment is there.
  auto bs1 = MustSync(Sync(b, 2));
  EXPECT_EQ(bs1.poll_state().state(), streampb::PollState::POLL_AGAIN);
  EXPECT_EQ(bs1.state(), 2);
  EXPECT_EQ(KafkaHeartbeat(b, 2), 0);
  auto as = MustSync(Sync(a, 2, {{a, "p0,p1"}, {b, "p2,p3"}}));
  ASSERT_EQ(as.poll_state().state(), streampb::PollState::COMPLETED);
  EXPECT_EQ(as.assignment(), "p0,p1");
  auto bs2 = MustSync(Sync(b, 2));
  ASSERT_EQ(bs2.poll_state().state(), streampb::PollState::COMPLETED);
  EXPECT_EQ(bs2.assignment(), "p2,p3");
  EXPECT_EQ(bs2.protocol_name(), "range");
  EXPECT_EQ(KafkaHeartbeat(a, 2), 0);
  EXPECT_EQ(KafkaHeartbeat(a, 1), 22);                    // ILLEGAL_GENERATION
  EXPECT_EQ(MustSync(Sync(b, 2)).assignment(), "p2,p3");  // a repeated sync

  // A follower repeating its join with the same metadata gets the current generation again; a
  // changed subscription or a leader's join starts a new rebalance.
  auto again = MustJoin(Join(b));
  ASSERT_EQ(again.poll_state().state(), streampb::PollState::COMPLETED);
  EXPECT_EQ(again.generation_id(), 2u);
  EXPECT_EQ(KafkaHeartbeat(a, 2), 0);
  EXPECT_EQ(MustJoin(Join(b, 0, "other-topics")).poll_state().state(),
            streampb::PollState::POLL_AGAIN);
  EXPECT_EQ(KafkaHeartbeat(a, 2), 27);
  ASSERT_EQ(MustJoin(Join(a)).poll_state().state(), streampb::PollState::COMPLETED);
  ASSERT_EQ(MustJoin(Join(b, 1, "other-topics")).generation_id(), 3u);
  MustSync(Sync(a, 3, {{a, "p0,p1"}, {b, "p2,p3"}}));
  EXPECT_EQ(MustJoin(Join(a)).poll_state().state(), streampb::PollState::POLL_AGAIN);
  EXPECT_EQ(KafkaHeartbeat(b, 3), 27);
  ASSERT_EQ(MustJoin(Join(b, 0, "other-topics")).generation_id(), 4u);
  ASSERT_EQ(MustJoin(Join(a, 1)).generation_id(), 4u);
  MustSync(Sync(a, 4, {{a, "p0,p1"}, {b, "p2,p3"}}));

  // Describe shows both members with their assignments.
  kafkaproto::DescribeGroupsRequest d;
  d.SetVersion(5);
  d.Groups = {"g", "nope"};
  auto desc = gc_->DescribeGroups(kVci, acls::Caller{}, d);
  ASSERT_TRUE(desc.ok());
  ASSERT_EQ(desc->Groups.size(), 2u);
  EXPECT_EQ(desc->Groups[0].GroupState, "Stable");
  EXPECT_EQ(desc->Groups[0].ProtocolData, "range");
  ASSERT_EQ(desc->Groups[0].Members.size(), 2u);
  EXPECT_EQ(desc->Groups[1].GroupState, "Dead");
}

TEST_F(GroupsTest, SessionTimeoutAndLeaveRebalance) {
  const std::string a = StableAlone();
  auto b1 = MustJoin(Join(""));
  const std::string b = b1.member_id();
  ASSERT_EQ(MustJoin(Join(a)).poll_state().state(), streampb::PollState::COMPLETED);
  ASSERT_EQ(MustJoin(Join(b, 1)).generation_id(), 2u);
  MustSync(Sync(a, 2, {{a, "x"}, {b, "y"}}));

  // B stops heartbeating; A keeps going. Past B's session, A is told to rejoin.
  clock_.Advance(6s);
  EXPECT_EQ(KafkaHeartbeat(a, 2), 0);
  clock_.Advance(6s);
  EXPECT_EQ(KafkaHeartbeat(a, 2), 27);
  EXPECT_EQ(KafkaHeartbeat(b, 2), 25);  // UNKNOWN_MEMBER_ID
  auto a3 = MustJoin(Join(a));
  ASSERT_EQ(a3.poll_state().state(), streampb::PollState::COMPLETED);
  EXPECT_EQ(a3.generation_id(), 3u);
  EXPECT_EQ(a3.members_size(), 1);

  // The last member leaves: the group is empty.
  kafkaproto::LeaveGroupRequest leave;
  leave.SetVersion(3);
  leave.GroupId = "g";
  kafkaproto::LeaveGroupRequest::MemberIdentity who;
  who.MemberId = a;
  leave.Members.push_back(who);
  who.MemberId = "stranger";
  leave.Members.push_back(who);
  auto left = gc_->LeaveGroup(kVci, acls::Caller{}, leave);
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->Members.size(), 2u);
  EXPECT_EQ(left->Members[0].ErrorCode, 0);
  EXPECT_EQ(left->Members[1].ErrorCode, 25);

  kafkaproto::ListGroupsRequest lg;
  lg.SetVersion(4);
  auto list = gc_->ListGroups(kVci, acls::Caller{}, lg);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->Groups.size(), 1u);
  EXPECT_EQ(list->Groups[0].GroupState, "Empty");
  lg.StatesFilter = {"Stable"};
  EXPECT_TRUE(gc_->ListGroups(kVci, acls::Caller{}, lg)->Groups.empty());
}

TEST_F(GroupsTest, MemberThatDoesNotRejoinIsDroppedAtTheRebalanceDeadline) {
  const std::string a = StableAlone();
  auto b1 = MustJoin(Join(""));
  const std::string b = b1.member_id();
  // A keeps heartbeating but never rejoins; B keeps polling.
  for (int i = 0; i < 45; ++i) {
    clock_.Advance(500ms);
    EXPECT_EQ(KafkaHeartbeat(a, 1), i < 39 ? 27 : 25) << i;
    auto p = MustJoin(Join(b, i + 1));
    if (p.poll_state().state() == streampb::PollState::COMPLETED) {
      EXPECT_EQ(p.generation_id(), 2u);
      EXPECT_EQ(p.leader(), b);
      EXPECT_EQ(p.members_size(), 1);
      return;
    }
  }
  FAIL() << "the join never completed";
}

TEST_F(GroupsTest, BadJoinsGetErrorsNotCrashes) {
  (void)StableAlone();
  struct Case {
    std::string name;
    std::function<void(streampb::JoinGroupRequest&)> edit;
    Code code;
    std::string text;
  };
  std::vector<Case> cases = {
      {"no protocols", [](auto& r) { r.clear_protocols(); },
       streampb::Error::GROUP_INCONSISTENT_PROTOCOLS, "protocols cannot be empty"},
      {"empty protocol type", [](auto& r) { r.set_protocol_type(""); },
       streampb::Error::GROUP_INCONSISTENT_PROTOCOLS, ""},
      {"other protocol type", [](auto& r) { r.set_protocol_type("connect"); },
       streampb::Error::GROUP_INCONSISTENT_PROTOCOLS, ""},
      {"unknown assignor", [](auto& r) { r.mutable_protocols(0)->set_name("mystery"); },
       streampb::Error::GROUP_INCONSISTENT_PROTOCOLS, ""},
      {"oversized metadata",
       [](auto& r) { r.mutable_protocols(0)->set_metadata(std::string((1 << 20) + 1, 'x')); },
       streampb::Error::GROUPS_MAX_BYTES_REACHED, "exceeds"},
      {"session too short", [](auto& r) { r.set_session_timeout_ms(10); },
       streampb::Error::GROUP_INVALID_SESSION_TIMEOUT, ""},
      {"negative session", [](auto& r) { r.set_session_timeout_ms(-1); },
       streampb::Error::GROUP_INVALID_SESSION_TIMEOUT, ""},
      {"empty group", [](auto& r) { r.set_group_id(""); }, streampb::Error::GROUP_INVALID_GROUP_ID,
       ""},
      {"unknown member", [](auto& r) { r.set_member_id("ghost"); },
       streampb::Error::GROUP_MEMBER_UNKOWN_ERROR, ""},
  };
  for (const auto& c : cases) {
    auto req = Join("");
    c.edit(req);
    streampb::JoinGroupResponse resp;
    streampb::Error e = gc_->JoinGroup(kVci, req, &resp);
    EXPECT_EQ(e.code(), c.code) << c.name << ": " << e.message();
    EXPECT_NE(e.message().find(c.text), std::string::npos) << c.name << ": " << e.message();
  }
  // None of them disturbed the stable group.
  kafkaproto::DescribeGroupsRequest d;
  d.SetVersion(0);
  d.Groups = {"g"};
  auto desc = gc_->DescribeGroups(kVci, acls::Caller{}, d);
  ASSERT_TRUE(desc.ok());
  EXPECT_EQ(desc->Groups[0].GroupState, "Stable");
  EXPECT_EQ(desc->Groups[0].Members.size(), 1u);

  // Oversized assignments and stale syncs are refused too.
  auto members = desc->Groups[0].Members;
  streampb::SyncGroupResponse sr;
  EXPECT_EQ(
      gc_->SyncGroup(kVci, Sync(members[0].MemberId, 1, {{"x", std::string((1 << 20) + 1, 'a')}}),
                     &sr)
          .code(),
      streampb::Error::GROUPS_MAX_BYTES_REACHED);
  EXPECT_EQ(gc_->SyncGroup(kVci, Sync(members[0].MemberId, 7), &sr).code(),
            streampb::Error::GROUP_INVALID_GENERATION);
  EXPECT_EQ(gc_->SyncGroup(kVci, Sync("ghost", 1), &sr).code(),
            streampb::Error::GROUP_MEMBER_UNKOWN_ERROR);
}

kafkaproto::OffsetCommitRequest Commit(const std::string& member, int32_t generation,
                                       std::vector<std::tuple<std::string, int32_t, int64_t>> offs,
                                       std::string metadata = "m") {
  kafkaproto::OffsetCommitRequest c;
  c.SetVersion(8);
  c.GroupId = "g";
  c.MemberId = member;
  c.GenerationIdOrMemberEpoch = generation;
  for (auto& [t, p, o] : offs) {
    if (c.Topics.empty() || c.Topics.back().Name != t) {
      kafkaproto::OffsetCommitRequest::OffsetCommitRequestTopic topic;
      topic.Name = t;
      c.Topics.push_back(topic);
    }
    kafkaproto::OffsetCommitRequest::OffsetCommitRequestPartition part;
    part.PartitionIndex = p;
    part.CommittedOffset = o;
    part.CommittedMetadata = metadata;
    c.Topics.back().Partitions.push_back(part);
  }
  return c;
}

std::vector<int16_t> Codes(const kafkaproto::OffsetCommitResponse& r) {
  std::vector<int16_t> out;
  for (const auto& t : r.Topics) {
    for (const auto& p : t.Partitions) out.push_back(p.ErrorCode);
  }
  return out;
}

TEST_F(GroupsTest, CommittedOffsetsAreCheckedAndSurviveARestart) {
  const std::string a = StableAlone();
  struct Case {
    std::string name;
    kafkaproto::OffsetCommitRequest req;
    std::vector<int16_t> codes;
  };
  std::vector<Case> cases = {
      {"member", Commit(a, 1, {{"t", 0, 10}, {"t", 1, 20}, {"u", 0, 5}}), {0, 0, 0}},
      {"stale generation", Commit(a, 0, {{"t", 0, 99}}), {22}},
      {"unknown member", Commit("ghost", 1, {{"t", 0, 99}}), {25}},
      {"outsider while members exist", Commit("", -1, {{"t", 0, 99}}), {25}},
      {"unknown topic and partition", Commit(a, 1, {{"missing", 0, 1}, {"t", 9, 1}}), {3, 3}},
      {"metadata too large", Commit(a, 1, {{"t", 2, 1}}, std::string(5000, 'm')), {12}},
  };
  for (const auto& c : cases) {
    auto r = gc_->OffsetCommit(kVci, acls::Caller{}, c.req);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(Codes(*r), c.codes) << c.name;
  }
  authz_.denied.insert({acls::ResourceType::kTopic, "u", acls::Operation::kRead});
  auto denied = gc_->OffsetCommit(kVci, acls::Caller{}, Commit(a, 1, {{"t", 0, 11}, {"u", 0, 6}}));
  ASSERT_TRUE(denied.ok());
  EXPECT_EQ(Codes(*denied), (std::vector<int16_t>{0, 29}));
  authz_.denied.insert({acls::ResourceType::kGroup, "g", acls::Operation::kRead});
  denied = gc_->OffsetCommit(kVci, acls::Caller{}, Commit(a, 1, {{"t", 0, 12}}));
  EXPECT_EQ(Codes(*denied), (std::vector<int16_t>{30}));
  authz_.denied.clear();

  // A restart forgets the members but not the offsets.
  Reopen();
  kafkaproto::OffsetFetchRequest f;
  f.SetVersion(7);
  f.GroupId = "g";
  kafkaproto::OffsetFetchRequest::OffsetFetchRequestTopic ft;
  ft.Name = "t";
  ft.PartitionIndexes = {0, 1, 3};
  f.Topics = std::vector{ft};
  auto got = gc_->OffsetFetch(kVci, acls::Caller{}, f);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->Topics.size(), 1u);
  ASSERT_EQ(got->Topics[0].Partitions.size(), 3u);
  EXPECT_EQ(got->Topics[0].Partitions[0].CommittedOffset, 11);
  EXPECT_EQ(got->Topics[0].Partitions[1].CommittedOffset, 20);
  EXPECT_EQ(got->Topics[0].Partitions[1].Metadata, "m");
  EXPECT_EQ(got->Topics[0].Partitions[2].CommittedOffset, -1);

  // Version 8 asks for several groups; a null topic list means every committed offset.
  kafkaproto::OffsetFetchRequest f8;
  f8.SetVersion(8);
  kafkaproto::OffsetFetchRequest::OffsetFetchRequestGroup g8;
  g8.GroupId = "g";
  g8.Topics = std::nullopt;
  f8.Groups.push_back(g8);
  g8.GroupId = "other";
  f8.Groups.push_back(g8);
  authz_.denied.insert({acls::ResourceType::kTopic, "u", acls::Operation::kDescribe});
  auto all = gc_->OffsetFetch(kVci, acls::Caller{}, f8);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->Groups.size(), 2u);
  ASSERT_EQ(all->Groups[0].Topics.size(), 1u);  // "u" is hidden from this caller
  EXPECT_EQ(all->Groups[0].Topics[0].Partitions.size(), 2u);
  EXPECT_TRUE(all->Groups[1].Topics.empty());

  // With no members, an admin commit (generation -1) is allowed.
  auto admin = gc_->OffsetCommit(kVci, acls::Caller{}, Commit("", -1, {{"t", 0, 0}}));
  ASSERT_TRUE(admin.ok());
  EXPECT_EQ(Codes(*admin), (std::vector<int16_t>{0}));
}

// A topic deleted while a commit for it is under way takes its offsets with it: the commit must
// not write rows that a topic created again under the same name would resume from.
TEST_F(GroupsTest, TopicDeletedDuringACommitKeepsNoOffsets) {
  const std::string a = StableAlone();
  ASSERT_TRUE(gc_->OffsetCommit(kVci, acls::Caller{}, Commit(a, 1, {{"t", 0, 5}})).ok());
  // The DeleteTopics of "t" lands while the commit checks its next topic.
  authz_.on_authorize = [&](acls::ResourceType type, const std::string& name) {
    if (type != acls::ResourceType::kTopic || name != "u") return;
    authz_.on_authorize = nullptr;
    DeleteTopic("t");
  };
  auto r = gc_->OffsetCommit(kVci, acls::Caller{}, Commit(a, 1, {{"t", 0, 9}, {"u", 0, 3}}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Codes(*r), (std::vector<int16_t>{kUnknownTopicOrPartition, kNone}));
  // Created again under the same name, the topic starts without a committed offset.
  deleted_topics_.erase("t");
  EXPECT_EQ(CommittedOffset("t", 0), -1);
  EXPECT_EQ(CommittedOffset("u", 0), 3);
}

TEST_F(GroupsTest, DeleteGroupsAndOffsets) {
  const std::string a = StableAlone();
  ASSERT_TRUE(
      gc_->OffsetCommit(kVci, acls::Caller{}, Commit(a, 1, {{"t", 0, 1}, {"v", 0, 2}})).ok());

  kafkaproto::DeleteGroupsRequest del;
  del.SetVersion(2);
  del.GroupsNames = {"g", "never"};
  auto r = gc_->DeleteGroups(kVci, acls::Caller{}, del);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Results[0].ErrorCode, 68);  // NON_EMPTY_GROUP
  EXPECT_EQ(r->Results[1].ErrorCode, 69);  // GROUP_ID_NOT_FOUND

  // While the member subscribes to "t", its offsets stay; "v" is not subscribed.
  streampb::LeaveGroupRequest leave;  // rejoin with a real subscription first
  leave.set_group_id("g");
  leave.add_members()->set_member_id(a);
  streampb::LeaveGroupResponse lr;
  ASSERT_EQ(gc_->LeaveGroup(kVci, leave, &lr).code(), streampb::Error::UNKNOWN_ERROR_CODE);
  kafkaproto::ConsumerSubscription sub;
  sub.topics = {"t"};
  auto j = MustJoin(Join("", 0, *kafkaproto::EncodeSubscription(sub)));
  ASSERT_EQ(j.poll_state().state(), streampb::PollState::COMPLETED);

  kafkaproto::OffsetDeleteRequest od;
  od.SetVersion(0);
  od.GroupId = "g";
  for (const char* t : {"t", "v"}) {
    kafkaproto::OffsetDeleteRequest::OffsetDeleteRequestTopic topic;
    topic.Name = t;
    topic.Partitions.resize(1);
    od.Topics.push_back(topic);
  }
  auto odr = gc_->OffsetDelete(kVci, acls::Caller{}, od);
  ASSERT_TRUE(odr.ok());
  EXPECT_EQ(odr->ErrorCode, 0);
  EXPECT_EQ(odr->Topics[0].Partitions[0].ErrorCode, 86);  // GROUP_SUBSCRIBED_TO_TOPIC
  EXPECT_EQ(odr->Topics[1].Partitions[0].ErrorCode, 0);

  streampb::GetGroupsOffsetsRequest get;
  get.set_group_name("g");
  streampb::GetGroupsOffsetsResponse got;
  ASSERT_EQ(gc_->GetGroupsOffsets(kVci, get, &got).code(), streampb::Error::UNKNOWN_ERROR_CODE);
  ASSERT_EQ(got.stream_names_dictionary_size(), 1);
  EXPECT_EQ(got.stream_names_dictionary(0), "t");

  // Once empty, the group and its offsets can go.
  leave.mutable_members(0)->set_member_id(j.member_id());
  ASSERT_EQ(gc_->LeaveGroup(kVci, leave, &lr).code(), streampb::Error::UNKNOWN_ERROR_CODE);
  del.GroupsNames = {"g"};
  r = gc_->DeleteGroups(kVci, acls::Caller{}, del);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Results[0].ErrorCode, 0);
  kafkaproto::ListGroupsRequest lg;
  lg.SetVersion(3);
  EXPECT_TRUE(gc_->ListGroups(kVci, acls::Caller{}, lg)->Groups.empty());
  odr = gc_->OffsetDelete(kVci, acls::Caller{}, od);
  EXPECT_EQ(odr->ErrorCode, 69);
}

TEST_F(GroupsTest, StreamOffsetCalls) {
  streampb::PutGroupsOffsetsRequest put;
  put.set_group_name("g");
  put.set_generation_id(-1);
  auto* s = put.add_streams();
  s->set_stream_name("t");
  for (uint32_t shard : {0u, 1u}) {
    auto* sh = s->add_shards();
    sh->set_shard_id(shard);
    sh->set_offset_v2(100 + shard);
  }
  streampb::PutGroupsOffsetsResponse pr;
  ASSERT_EQ(gc_->PutGroupsOffsets(kVci, put, &pr).code(), streampb::Error::UNKNOWN_ERROR_CODE);

  streampb::GetGroupsOffsetsRequest get;
  get.set_group_name("g");
  auto* f = get.add_streams_filter();
  f->set_stream_name("t");
  f->add_shard_ids(1);
  f->add_shard_ids(7);
  streampb::GetGroupsOffsetsResponse got;
  ASSERT_EQ(gc_->GetGroupsOffsets(kVci, get, &got).code(), streampb::Error::UNKNOWN_ERROR_CODE);
  ASSERT_EQ(got.stream_names_dictionary_size(), 1);
  ASSERT_EQ(got.shard_ids_size(), 2);
  EXPECT_EQ(got.stream_names(0), 0u);
  EXPECT_EQ(got.stream_names(1), 0u);
  EXPECT_EQ(got.offsets_v2(0), 101);
  EXPECT_FALSE(got.empty_offsets(0));
  EXPECT_TRUE(got.empty_offsets(1));

  streampb::PutGroupsOffsetsBatchRequest batch;
  *batch.add_requests() = put;
  batch.add_requests()->set_group_name("");  // refused alone
  streampb::PutGroupsOffsetsBatchResponse br;
  ASSERT_EQ(gc_->PutGroupsOffsetsBatch(kVci, batch, &br).code(),
            streampb::Error::UNKNOWN_ERROR_CODE);
  ASSERT_EQ(br.success_size(), 2);
  ASSERT_EQ(br.errs_size(), 2);
  EXPECT_TRUE(br.success(0));
  EXPECT_FALSE(br.success(1));
  EXPECT_EQ(br.errs(1).code(), streampb::Error::GROUP_INVALID_GROUP_ID);

  streampb::DeleteGroupsOffsetsRequest del;
  del.set_group_name("g");
  del.add_streams()->set_stream_name("t");
  streampb::DeleteGroupsOffsetsResponse dr;
  ASSERT_EQ(gc_->DeleteGroupsOffsets(kVci, del, &dr).code(), streampb::Error::UNKNOWN_ERROR_CODE);
  get.clear_streams_filter();
  ASSERT_EQ(gc_->GetGroupsOffsets(kVci, get, &got).code(), streampb::Error::UNKNOWN_ERROR_CODE);
  EXPECT_EQ(got.shard_ids_size(), 0);
}

TEST_F(GroupsTest, HeartbeatBatchJudgesEachHeartbeat) {
  const std::string a = StableAlone();
  streampb::HeartbeatBatchRequest batch;
  for (const auto& [member, gen] :
       std::vector<std::pair<std::string, uint32_t>>{{a, 1}, {"ghost", 1}, {a, 5}}) {
    auto* r = batch.add_requests();
    r->set_group_id("g");
    r->set_member_id(member);
    r->set_generation_id(gen);
  }
  streampb::HeartbeatBatchResponse resp;
  ASSERT_EQ(gc_->HeartbeatGroupBatch(kVci, batch, &resp).code(),
            streampb::Error::UNKNOWN_ERROR_CODE);
  ASSERT_EQ(resp.success_size(), 3);
  ASSERT_EQ(resp.errs_size(), 3);
  ASSERT_EQ(resp.responses_size(), 3);
  EXPECT_TRUE(resp.success(0));
  EXPECT_EQ(resp.responses(0).state(), 0);
  EXPECT_FALSE(resp.success(1));
  EXPECT_EQ(resp.errs(1).code(), streampb::Error::GROUP_MEMBER_UNKOWN_ERROR);
  EXPECT_FALSE(resp.success(2));
  EXPECT_EQ(resp.errs(2).code(), streampb::Error::GROUP_INVALID_GENERATION);
}

TEST_F(GroupsTest, FindCoordinatorNamesTheForwardingAgent) {
  streampb::KafkaRequest fwd;
  fwd.mutable_agent()->set_id("agent-7");
  fwd.set_connection_local_address("127.0.0.1:19092");
  const int32_t node = vt::kafka::utils::NewKafkaNodeIDFromAgentID("agent-7").Int32();

  kafkaproto::FindCoordinatorRequest v3;
  v3.SetVersion(3);
  v3.Key = "g";
  auto r3 = gc_->FindCoordinator(kVci, acls::Caller{}, fwd, v3);
  ASSERT_TRUE(r3.ok());
  EXPECT_EQ(r3->ErrorCode, 0);
  EXPECT_EQ(r3->NodeId, node);
  EXPECT_EQ(r3->Host, "127.0.0.1");
  EXPECT_EQ(r3->Port, 19092);

  kafkaproto::FindCoordinatorRequest v4;
  v4.SetVersion(4);
  v4.CoordinatorKeys = {"g", "secret"};
  authz_.denied.insert({acls::ResourceType::kGroup, "secret", acls::Operation::kDescribe});
  auto r4 = gc_->FindCoordinator(kVci, acls::Caller{}, fwd, v4);
  ASSERT_TRUE(r4.ok());
  ASSERT_EQ(r4->Coordinators.size(), 2u);
  EXPECT_EQ(r4->Coordinators[0].NodeId, node);
  EXPECT_EQ(r4->Coordinators[1].ErrorCode, 30);

  // A transaction coordinator is refused with an error that clients do not retry, in both
  // forms of the request.
  v4.KeyType = 1;
  v4.CoordinatorKeys = {"txn"};
  r4 = gc_->FindCoordinator(kVci, acls::Caller{}, fwd, v4);
  EXPECT_EQ(r4->Coordinators.at(0).ErrorCode, 53);  // TRANSACTIONAL_ID_AUTHORIZATION_FAILED
  EXPECT_EQ(r4->Coordinators.at(0).ErrorMessage, "Vellumtide does not support transactions (yet)");
  EXPECT_EQ(r4->Coordinators.at(0).NodeId, -1);
  kafkaproto::FindCoordinatorRequest txn3 = v3;
  txn3.KeyType = 1;
  txn3.Key = "txn";
  auto t3 = gc_->FindCoordinator(kVci, acls::Caller{}, fwd, txn3);
  ASSERT_TRUE(t3.ok());
  EXPECT_EQ(t3->ErrorCode, 53);
  EXPECT_EQ(t3->ErrorMessage, "Vellumtide does not support transactions (yet)");

  fwd.clear_connection_local_address();
  r3 = gc_->FindCoordinator(kVci, acls::Caller{}, fwd, v3);
  EXPECT_EQ(r3->ErrorCode, 15);
}

TEST_F(GroupsTest, TimeoutPassReportsAndExpiresGroups) {
  const std::string a = StableAlone();
  ASSERT_TRUE(gc_->OffsetCommit(kVci, acls::Caller{}, Commit(a, 1, {{"t", 0, 5}})).ok());
  streampb::TimeoutGroupHeartbeatsRequest req;
  req.set_include_group_transitions(true);
  req.set_include_group_summaries(true);
  req.set_include_deletions(true);
  streampb::TimeoutGroupHeartbeatsResponse resp;

  clock_.Advance(5s);
  ASSERT_EQ(gc_->TimeoutGroupHeartbeats(kVci, req, &resp).code(),
            streampb::Error::UNKNOWN_ERROR_CODE);
  ASSERT_EQ(resp.groups_size(), 1);
  EXPECT_EQ(resp.groups(0).timed_out_members_size(), 0);
  EXPECT_EQ(resp.groups(0).earliest_timeout_ms(), 5000);
  EXPECT_EQ(resp.transition_to_empty_size(), 0);

  clock_.Advance(6s);
  ASSERT_EQ(gc_->TimeoutGroupHeartbeats(kVci, req, &resp).code(),
            streampb::Error::UNKNOWN_ERROR_CODE);
  ASSERT_EQ(resp.groups_size(), 1);
  EXPECT_EQ(resp.groups(0).state(), 0);  // as the pass found it
  EXPECT_EQ(resp.groups(0).num_members(), 1);
  ASSERT_EQ(resp.groups(0).timed_out_members_size(), 1);
  EXPECT_EQ(resp.groups(0).timed_out_members(0), a);
  ASSERT_EQ(resp.transition_to_empty_size(), 1);
  EXPECT_TRUE(resp.deleted_groups().empty());

  // Past the offset retention after it was left empty, the group goes with its offsets.
  clock_.Advance(std::chrono::hours(24 * 7) + 1s);
  ASSERT_EQ(gc_->TimeoutGroupHeartbeats(kVci, req, &resp).code(),
            streampb::Error::UNKNOWN_ERROR_CODE);
  ASSERT_EQ(resp.deleted_groups_size(), 1);
  ASSERT_EQ(resp.deleted_offsets_size(), 1);
  EXPECT_EQ(resp.deleted_offsets(0).stream_name(), "t");
  kafkaproto::ListGroupsRequest lg;
  lg.SetVersion(4);
  EXPECT_TRUE(gc_->ListGroups(kVci, acls::Caller{}, lg)->Groups.empty());
}

TEST_F(GroupsTest, ClustersDoNotShareGroups) {
  (void)StableAlone();
  kafkaproto::ListGroupsRequest lg;
  lg.SetVersion(4);
  EXPECT_EQ(gc_->ListGroups(kVci, acls::Caller{}, lg)->Groups.size(), 1u);
  EXPECT_TRUE(gc_->ListGroups("vc-2", acls::Caller{}, lg)->Groups.empty());
  authz_.denied.insert({acls::ResourceType::kGroup, "g", acls::Operation::kDescribe});
  EXPECT_TRUE(gc_->ListGroups(kVci, acls::Caller{}, lg)->Groups.empty());
}

kafkaproto::JoinGroupRequest KafkaJoin(const std::string& member, int16_t version) {
  kafkaproto::JoinGroupRequest r;
  r.SetVersion(version);
  r.GroupId = "g";
  r.SessionTimeoutMs = 10000;
  r.RebalanceTimeoutMs = 20000;
  r.MemberId = member;
  r.ProtocolType = "consumer";
  kafkaproto::JoinGroupRequest::JoinGroupRequestProtocol p;
  p.Name = "range";
  p.Metadata = "meta";
  r.Protocols.push_back(p);
  return r;
}

kafkaproto::SyncGroupRequest KafkaSync(const std::string& member, int32_t generation,
                                       std::vector<std::pair<std::string, std::string>> assign) {
  kafkaproto::SyncGroupRequest r;
  r.SetVersion(5);
  r.GroupId = "g";
  r.MemberId = member;
  r.GenerationId = generation;
  r.ProtocolType = "consumer";
  r.ProtocolName = "range";
  for (auto& [m, a] : assign) {
    kafkaproto::SyncGroupRequest::SyncGroupRequestAssignment e;
    e.MemberId = m;
    e.Assignment = a;
    r.Assignments.push_back(e);
  }
  return r;
}

// JoinGroup and SyncGroup forwarded as Kafka requests wait for the rest of the group in polls:
// a call that cannot answer yet leaves retry_after set, and the next call carries on.
TEST_F(GroupsTest, ForwardedJoinAndSyncWaitForTheGroup) {
  streampb::KafkaRequest fwd;
  fwd.set_client_id("kafkajs");
  acls::Caller caller;
  caller.host = "10.0.0.9";
  auto join = [&](const kafkaproto::JoinGroupRequest& r, GroupWait* w) {
    auto ans = gc_->JoinGroup(kVci, caller, fwd, r, w);
    EXPECT_TRUE(ans.ok());
    return *ans;
  };
  auto sync = [&](const kafkaproto::SyncGroupRequest& r, GroupWait* w) {
    auto ans = gc_->SyncGroup(kVci, caller, r, w);
    EXPECT_TRUE(ans.ok());
    return *ans;
  };
  // A new member first learns its ID; alone, A's join with it completes at once.
  GroupWait wa;
  auto a0 = join(KafkaJoin("", 5), &wa);
  ASSERT_EQ(a0.ErrorCode, kMemberIdRequired);
  EXPECT_FALSE(wa.retry_after.has_value());
  auto a1 = join(KafkaJoin(a0.MemberId, 5), &wa);
  EXPECT_FALSE(wa.retry_after.has_value());
  ASSERT_EQ(a1.ErrorCode, 0);
  const std::string a = a1.MemberId;
  EXPECT_EQ(a, a0.MemberId);
  EXPECT_EQ(a1.Leader, a);
  EXPECT_EQ(a1.GenerationId, 1);
  ASSERT_EQ(a1.Members.size(), 1u);
  EXPECT_EQ(sync(KafkaSync(a, 1, {{a, "all"}}), nullptr).Assignment, "all");

  // B must wait for A to rejoin.
  GroupWait wb;
  const std::string b_id = join(KafkaJoin("", 5), nullptr).MemberId;
  auto b1 = join(KafkaJoin(b_id, 5), &wb);
  ASSERT_TRUE(wb.retry_after.has_value());
  EXPECT_GE(*wb.retry_after, 500ms);
  ASSERT_FALSE(wb.member_id.empty());
  EXPECT_EQ(wb.polls, 1);
  EXPECT_EQ(KafkaHeartbeat(a, 1), 27);
  auto b2 = join(KafkaJoin(b_id, 5), &wb);
  EXPECT_TRUE(wb.retry_after.has_value());
  auto a2 = join(KafkaJoin(a, 5), nullptr);
  ASSERT_EQ(a2.ErrorCode, 0);
  EXPECT_EQ(a2.GenerationId, 2);
  ASSERT_EQ(a2.Members.size(), 2u);
  auto b3 = join(KafkaJoin(b_id, 5), &wb);
  EXPECT_FALSE(wb.retry_after.has_value());
  ASSERT_EQ(b3.ErrorCode, 0);
  const std::string b = b3.MemberId;
  EXPECT_EQ(b, wb.member_id);
  EXPECT_EQ(b3.GenerationId, 2);
  EXPECT_EQ(b3.Leader, a);
  EXPECT_EQ(b3.ProtocolName, "range");
  EXPECT_EQ(b3.ProtocolType, "consumer");
  EXPECT_TRUE(b3.Members.empty());

  // B's sync waits for the leader's assignment.
  GroupWait ws;
  auto bs1 = sync(KafkaSync(b, 2, {}), &ws);
  EXPECT_TRUE(ws.retry_after.has_value());
  EXPECT_EQ(sync(KafkaSync(a, 2, {{a, "p0"}, {b, "p1"}}), nullptr).Assignment, "p0");
  auto bs2 = sync(KafkaSync(b, 2, {}), &ws);
  EXPECT_FALSE(ws.retry_after.has_value());
  EXPECT_EQ(bs2.ErrorCode, 0);
  EXPECT_EQ(bs2.Assignment, "p1");
  EXPECT_EQ(bs2.ProtocolName, "range");

  // The member list the coordinator keeps carries the forwarded client's ID and host.
  kafkaproto::DescribeGroupsRequest d;
  d.SetVersion(5);
  d.Groups = {"g"};
  auto desc = gc_->DescribeGroups(kVci, caller, d);
  ASSERT_TRUE(desc.ok());
  ASSERT_EQ(desc->Groups.at(0).Members.size(), 2u);
  EXPECT_EQ(desc->Groups[0].Members[0].ClientId, "kafkajs");
  EXPECT_EQ(desc->Groups[0].Members[0].ClientHost, "10.0.0.9");
  (void)b1;
  (void)b2;
  (void)bs1;
}

// A join that runs out of time before its group is ready is answered so that the client can
// carry on: a new member of version 4 or later has learnt its ID before it waits (and is no
// member until it joins with it), an older one is let go, a known member is told to rejoin.
// Without the group's READ it is refused.
TEST_F(GroupsTest, ForwardedJoinOutOfTime) {
  const std::string a = StableAlone();
  streampb::KafkaRequest fwd;
  struct Case {
    std::string member;
    int16_t version;
    int16_t want;
    bool gives_id;
  } cases[] = {
      {"", 5, kMemberIdRequired, true},
      {"", 3, kRebalanceInProgress, false},
  };
  for (const auto& c : cases) {
    GroupWait w;
    w.last = true;
    auto r = gc_->JoinGroup(kVci, acls::Caller{}, fwd, KafkaJoin(c.member, c.version), &w);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->ErrorCode, c.want) << c.version;
    EXPECT_FALSE(w.retry_after.has_value());
    EXPECT_EQ(r->MemberId.empty(), !c.gives_id) << c.version;
    const std::string tried = c.gives_id ? r->MemberId : w.member_id;
    ASSERT_FALSE(tried.empty());
    bool present = false;
    for (const auto& m : Describe("g").Members) present = present || m.MemberId == tried;
    EXPECT_FALSE(present) << c.version;
    if (c.gives_id) {
      // Rejoining with the ID it learnt, together with A, completes the join.
      GroupWait again_wait;
      auto again =
          gc_->JoinGroup(kVci, acls::Caller{}, fwd, KafkaJoin(r->MemberId, 5), &again_wait);
      EXPECT_TRUE(again_wait.retry_after.has_value());
      ASSERT_EQ(gc_->JoinGroup(kVci, acls::Caller{}, fwd, KafkaJoin(a, 5), nullptr)->ErrorCode, 0);
      again = gc_->JoinGroup(kVci, acls::Caller{}, fwd, KafkaJoin(r->MemberId, 5), &again_wait);
      EXPECT_EQ(again->ErrorCode, 0);
      EXPECT_EQ(again->MemberId, r->MemberId);
      ASSERT_TRUE(gc_->LeaveGroup(kVci, acls::Caller{},
                                  [&] {
                                    kafkaproto::LeaveGroupRequest l;
                                    l.SetVersion(2);
                                    l.GroupId = "g";
                                    l.MemberId = r->MemberId;
                                    return l;
                                  }())
                      .ok());
    }
  }
  authz_.denied.insert({acls::ResourceType::kGroup, "g", acls::Operation::kRead});
  auto refused = gc_->JoinGroup(kVci, acls::Caller{}, fwd, KafkaJoin("", 5), nullptr);
  EXPECT_EQ(refused->ErrorCode, 30);
  EXPECT_EQ(gc_->SyncGroup(kVci, acls::Caller{}, KafkaSync(a, 1, {}), nullptr)->ErrorCode, 30);
}

// The groups a cluster may hold and the member metadata they keep are capped, per cluster.
TEST_F(GroupsTest, GroupsAndMemberMetadataAreCappedPerCluster) {
  Options opts;
  opts.max_groups_per_cluster = 2;
  opts.max_cluster_member_metadata_bytes = 250;
  auto capped = GroupCoordinator::Open(*db_, clock_, authz_, opts);
  ASSERT_TRUE(capped.ok());
  auto join = [&](const std::string& vci, const std::string& group, size_t metadata) {
    streampb::JoinGroupRequest r = Join("", 0, std::string(metadata, 'm'));
    r.set_group_id(group);
    streampb::JoinGroupResponse resp;
    return (*capped)->JoinGroup(vci, r, &resp).code();
  };
  // Metadata counts with the protocol name ("range", 5 bytes), the member ID (31), the client ID
  // (6) and the host (8): 50 bytes besides the metadata.
  EXPECT_EQ(join(kVci, "g1", 10), streampb::Error::UNKNOWN_ERROR_CODE);
  EXPECT_EQ(join(kVci, "g2", 10), streampb::Error::UNKNOWN_ERROR_CODE);
  EXPECT_EQ(join(kVci, "g3", 10), streampb::Error::LIMIT_EXCEEDED_ERROR);
  EXPECT_EQ(join(kVci, "g1", 50), streampb::Error::UNKNOWN_ERROR_CODE);  // 60 + 60 + 100
  EXPECT_EQ(join(kVci, "g2", 20), streampb::Error::GROUPS_MAX_BYTES_REACHED);
  EXPECT_EQ(join("vc-2", "g3", 50),
            streampb::Error::UNKNOWN_ERROR_CODE);  // another cluster has its own
}

// The cap is on what the members hold in memory, which the member's IDs, client ID and host and
// its assignment can make far more than its protocols: all of it counts, and so do the IDs
// handed to members that have yet to join with them.
TEST_F(GroupsTest, EverythingAMemberHoldsCountsAgainstTheClusterCap) {
  Options opts;
  opts.initial_rebalance_delay = std::chrono::milliseconds(0);
  opts.max_cluster_member_metadata_bytes = 100000;
  const std::string long_id(30000, 'i');
  struct Case {
    const char* name;
    // Join n (from 0) goes to group "gn"; joins pass until the one whose member, added to what
    // the earlier ones left, would hold more than the cap.
    std::function<streampb::JoinGroupRequest(int n)> join;
    int refused_at;
  } cases[] = {
      {"static members with long instance IDs",
       [&](int n) {
         auto r = Join("");
         r.set_group_instance_id(long_id + std::to_string(n));
         return r;
       },
       3},
      {"members with long client IDs, which their member IDs repeat",
       [&](int) {
         auto r = Join("");
         r.set_client_id(long_id);
         return r;
       },
       1},
      {"member IDs handed out to members that have not joined with them yet",
       [&](int) {
         auto r = Join("");
         r.set_client_id(long_id);
         r.set_require_known_member_id(true);
         return r;
       },
       2},
  };
  int cluster = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string vci = "vc-cap-" + std::to_string(cluster++);
    auto gc = GroupCoordinator::Open(*db_, clock_, authz_, opts);
    ASSERT_TRUE(gc.ok());
    for (int n = 0; n <= c.refused_at; ++n) {
      auto r = c.join(n);
      r.set_group_id("g" + std::to_string(n));
      streampb::JoinGroupResponse resp;
      const Code got = (*gc)->JoinGroup(vci, r, &resp).code();
      if (n < c.refused_at) {
        EXPECT_TRUE(got == streampb::Error::UNKNOWN_ERROR_CODE ||
                    got == streampb::Error::GROUP_MEMBER_ID_REQUIRED)
            << "join " << n << ": " << streampb::Error::Code_Name(got);
      } else {
        EXPECT_EQ(got, streampb::Error::GROUPS_MAX_BYTES_REACHED) << "join " << n;
      }
    }
  }

  // Assignments count as they are stored: a leader's assignment that would pass the cap is
  // refused, and the group waits for one that fits.
  auto gc = GroupCoordinator::Open(*db_, clock_, authz_, opts);
  ASSERT_TRUE(gc.ok());
  streampb::JoinGroupResponse j;
  ASSERT_EQ((*gc)->JoinGroup(kVci, Join(""), &j).code(), streampb::Error::UNKNOWN_ERROR_CODE);
  ASSERT_EQ(j.poll_state().state(), streampb::PollState::COMPLETED);
  const std::string leader = j.member_id();
  streampb::SyncGroupResponse s;
  EXPECT_EQ(
      (*gc)->SyncGroup(kVci, Sync(leader, 1, {{leader, std::string(200000, 'a')}}), &s).code(),
      streampb::Error::GROUPS_MAX_BYTES_REACHED);
  ASSERT_EQ((*gc)->SyncGroup(kVci, Sync(leader, 1, {{leader, "all"}}), &s).code(),
            streampb::Error::UNKNOWN_ERROR_CODE);
  EXPECT_TRUE(s.assignment() == "all") << s.assignment().size() << " bytes";
}

// The poll of a member that has been polling since a poll answered with `seen` as the group's
// generation.
streampb::JoinGroupRequest Poll(const std::string& member, int32_t iteration, uint32_t seen,
                                std::string metadata = "meta") {
  streampb::JoinGroupRequest r = Join(member, iteration, std::move(metadata));
  r.set_poll_generation_id(seen);
  return r;
}

int16_t StreamCommit(GroupCoordinator& gc, const std::string& member, int64_t generation,
                     int64_t offset) {
  streampb::PutGroupsOffsetsRequest r;
  r.set_group_name("g");
  r.set_member_id(member);
  r.set_generation_id(generation);
  auto* s = r.add_streams();
  s->set_stream_name("t");
  auto* sh = s->add_shards();
  sh->set_shard_id(0);
  sh->set_offset_v2(offset);
  streampb::PutGroupsOffsetsResponse resp;
  streampb::Error e = gc.PutGroupsOffsets(kVci, r, &resp);
  switch (e.code()) {
    case streampb::Error::UNKNOWN_ERROR_CODE:
      return 0;
    case streampb::Error::GROUP_REBALANCE_IN_PROGRESS:
      return 27;
    case streampb::Error::GROUP_INVALID_GENERATION:
      return 22;
    default:
      return -1;
  }
}

// Kafka answers every waiting JoinGroup when a join phase closes. A member here learns it on its
// next poll, which may come after the leader has synced and opened the next phase (the second
// step of a cooperative rebalance): it still gets the generation it joined, then its share of
// it, and the next phase waits for it to rejoin.
TEST_F(GroupsTest, MembersLearnAClosedJoinPhaseAfterTheLeaderMovedOn) {
  const std::string a = StableAlone();
  auto b0 = MustJoin(Join(""));
  auto c0 = MustJoin(Join(""));
  const std::string b = b0.member_id(), c = c0.member_id();
  ASSERT_EQ(b0.generation_id(), 1u);  // polled while generation 1 stood
  ASSERT_EQ(MustJoin(Poll(b, 1, 1)).poll_state().state(), streampb::PollState::POLL_AGAIN);

  // A rejoins, which closes generation 2; it syncs and at once joins again (it revoked
  // partitions), before B and C poll.
  auto a2 = MustJoin(Join(a));
  ASSERT_EQ(a2.poll_state().state(), streampb::PollState::COMPLETED);
  ASSERT_EQ(a2.generation_id(), 2u);
  ASSERT_EQ(a2.members_size(), 3);
  ASSERT_EQ(MustSync(Sync(a, 2, {{a, "a2"}, {b, "b2"}, {c, "c2"}})).assignment(), "a2");
  ASSERT_EQ(MustJoin(Join(a)).poll_state().state(), streampb::PollState::POLL_AGAIN);

  for (const auto& [m, share] : {std::pair{b, "b2"}, std::pair{c, "c2"}}) {
    SCOPED_TRACE(m);
    auto late = MustJoin(Poll(m, 2, 1));
    ASSERT_EQ(late.poll_state().state(), streampb::PollState::COMPLETED);
    EXPECT_EQ(late.generation_id(), 2u);
    EXPECT_EQ(late.leader(), a);
    EXPECT_EQ(late.protocol(), "range");
    EXPECT_EQ(late.members_size(), 0);
    // Its share of generation 2, as the leader stored it; its heartbeat then says rejoin.
    auto sync = MustSync(Sync(m, 2));
    ASSERT_EQ(sync.poll_state().state(), streampb::PollState::COMPLETED);
    EXPECT_EQ(sync.assignment(), share);
    EXPECT_EQ(KafkaHeartbeat(m, 2), 27);
    // Commits of generation 2 go on while generation 3 gathers.
    EXPECT_EQ(StreamCommit(*gc_, m, 2, 7), 0);
  }
  // Generation 3 waited for B and C: the late answers did not count as joins.
  auto b3 = MustJoin(Join(b));
  ASSERT_EQ(b3.poll_state().state(), streampb::PollState::POLL_AGAIN);
  EXPECT_EQ(b3.generation_id(), 2u);
  auto c3 = MustJoin(Join(c));
  ASSERT_EQ(c3.poll_state().state(), streampb::PollState::COMPLETED);
  EXPECT_EQ(c3.generation_id(), 3u);
  // A poll that saw generation 2 already waits for generation 3 and gets it.
  EXPECT_EQ(MustJoin(Poll(a, 1, 2)).generation_id(), 3u);
  EXPECT_EQ(MustJoin(Poll(b, 1, 2)).generation_id(), 3u);

  // The closed join phase waits for the leader's assignment: commits are refused as
  // rebalancing, then the old generation is stale.
  EXPECT_EQ(StreamCommit(*gc_, b, 2, 8), 27);
  EXPECT_EQ(StreamCommit(*gc_, b, 3, 8), 27);
  MustSync(Sync(a, 3, {{a, "a3"}, {b, "b3"}, {c, "c3"}}));
  EXPECT_EQ(StreamCommit(*gc_, b, 2, 8), 22);
  EXPECT_EQ(StreamCommit(*gc_, b, 3, 8), 0);
}

// A member whose generation was overtaken before the leader stored its assignment learns the
// generation but is told to rejoin when it syncs.
TEST_F(GroupsTest, LateSyncWithoutAStoredAssignmentRejoins) {
  const std::string a = StableAlone();
  const std::string b = MustJoin(Join("")).member_id();
  ASSERT_EQ(MustJoin(Join(a)).generation_id(), 2u);
  // A third member arrives before the leader synced generation 2.
  const std::string c = MustJoin(Join("")).member_id();
  auto late = MustJoin(Poll(b, 1, 1));
  ASSERT_EQ(late.poll_state().state(), streampb::PollState::COMPLETED);
  EXPECT_EQ(late.generation_id(), 2u);
  streampb::SyncGroupResponse resp;
  EXPECT_EQ(gc_->SyncGroup(kVci, Sync(b, 2), &resp).code(),
            streampb::Error::GROUP_REBALANCE_IN_PROGRESS);
  EXPECT_EQ(gc_->SyncGroup(kVci, Sync(a, 2, {{a, "x"}, {b, "y"}}), &resp).code(),
            streampb::Error::GROUP_REBALANCE_IN_PROGRESS);
  // Everyone rejoins into generation 3.
  MustJoin(Join(a));
  MustJoin(Join(b));
  auto c3 = MustJoin(Poll(c, 1, 2));
  ASSERT_EQ(c3.poll_state().state(), streampb::PollState::COMPLETED);
  EXPECT_EQ(c3.generation_id(), 3u);
}

// The first rebalance of an empty group waits for more members, each new one extending the wait,
// never past the rebalance time-out; later rebalances do not wait.
TEST_F(GroupsTest, InitialRebalanceDelayGathersMembersThatStartTogether) {
  opts_.initial_rebalance_delay = 3000ms;
  Reopen();
  auto a0 = MustJoin(Join(""));
  const std::string a = a0.member_id();
  ASSERT_EQ(a0.poll_state().state(), streampb::PollState::POLL_AGAIN);
  clock_.Advance(2000ms);
  const std::string b = MustJoin(Join("")).member_id();  // the wait now ends 3 s from here
  clock_.Advance(2000ms);
  EXPECT_EQ(MustJoin(Poll(a, 1, 0)).poll_state().state(), streampb::PollState::POLL_AGAIN);
  clock_.Advance(1000ms);
  auto a1 = MustJoin(Poll(a, 2, 0));
  ASSERT_EQ(a1.poll_state().state(), streampb::PollState::COMPLETED);
  EXPECT_EQ(a1.generation_id(), 1u);
  auto b1 = MustJoin(Poll(b, 1, 0));
  EXPECT_EQ(b1.generation_id(), 1u);
  // Both share the first generation.
  EXPECT_EQ((a1.leader() == a ? a1 : b1).members_size(), 2);
  MustSync(Sync(a1.leader(), 1, {{a, "x"}, {b, "y"}}));

  // A third member joins the stable group: no delay once A and B are back.
  const std::string c = MustJoin(Join("")).member_id();
  MustJoin(Join(a));
  MustJoin(Join(b));
  EXPECT_EQ(MustJoin(Poll(c, 1, 1)).generation_id(), 2u);

  // Members that keep coming never hold the first generation past the rebalance time-out
  // (20 s in these joins).
  streampb::JoinGroupRequest newcomer = Join("");
  newcomer.set_group_id("busy");
  newcomer.set_session_timeout_ms(30000);  // they do not poll again
  streampb::JoinGroupRequest first = Poll(MustJoin(newcomer).member_id(), 1, 0);
  first.set_group_id("busy");
  for (int i = 0; i < 9; ++i) {
    clock_.Advance(2000ms);
    MustJoin(newcomer);
    ASSERT_EQ(MustJoin(first).poll_state().state(), streampb::PollState::POLL_AGAIN) << i;
  }
  clock_.Advance(2000ms);  // 20 s since the first join
  auto done = MustJoin(first);
  ASSERT_EQ(done.poll_state().state(), streampb::PollState::COMPLETED);
  EXPECT_EQ(done.generation_id(), 1u);
  auto busy = Describe("busy");
  EXPECT_EQ(busy.GroupState, "CompletingRebalance");
  EXPECT_EQ(busy.Members.size(), 10u);
}

// Two members polling at the intervals they are told, the second joining 83 ms after the first
// (so the delay ends 3 s after the second's join): both learn the closed phase when the delay
// ends, not an interval later, and no interval is shorter than agents accept.
TEST_F(GroupsTest, MembersPollingAsToldLearnTheClosedPhaseWhenTheDelayEnds) {
  opts_.initial_rebalance_delay = 3000ms;
  Reopen();
  const vt::core::TimePoint t0 = clock_.Now();
  struct Poller {
    std::string id;
    vt::core::TimePoint next;
    int32_t iteration = 1;
    std::optional<vt::core::TimePoint> done;
  };
  auto interval_of = [](const streampb::JoinGroupResponse& r) {
    return std::chrono::nanoseconds(r.poll_state().recommended_polling_interval_nanos());
  };
  std::vector<Poller> pollers(2);
  auto first = MustJoin(Join(""));
  pollers[0].id = first.member_id();
  pollers[0].next = t0 + interval_of(first);
  clock_.Advance(83ms);
  auto second = MustJoin(Join(""));
  pollers[1].id = second.member_id();
  pollers[1].next = clock_.Now() + interval_of(second);
  const vt::core::TimePoint delay_end = clock_.Now() + 3000ms;
  for (int step = 0; step < 40 && (!pollers[0].done || !pollers[1].done); ++step) {
    Poller* p = nullptr;
    for (auto& c : pollers) {
      if (!c.done && (p == nullptr || c.next < p->next)) p = &c;
    }
    clock_.Advance(p->next - clock_.Now());
    auto r = MustJoin(Poll(p->id, p->iteration++, 0));
    if (r.poll_state().state() == streampb::PollState::COMPLETED) {
      p->done = clock_.Now();
      continue;
    }
    EXPECT_GE(interval_of(r), 500ms);
    p->next = clock_.Now() + interval_of(r);
  }
  for (const auto& p : pollers) {
    ASSERT_TRUE(p.done) << p.id;
    EXPECT_GE(*p.done, delay_end);
    EXPECT_LE(*p.done - delay_end, 5ms) << p.id << " learnt the phase late";
  }
}

// A group whose members all left keeps its protocol type while it has offsets, also across a
// restart; a group that only stores offsets has none.
TEST_F(GroupsTest, EmptyGroupsKeepTheirProtocolType) {
  const std::string a = StableAlone();
  auto committed = gc_->OffsetCommit(kVci, acls::Caller{}, Commit(a, 1, {{"t", 0, 4}}));
  ASSERT_TRUE(committed.ok());
  kafkaproto::LeaveGroupRequest leave;
  leave.SetVersion(1);
  leave.GroupId = "g";
  leave.MemberId = a;
  ASSERT_TRUE(gc_->LeaveGroup(kVci, acls::Caller{}, leave).ok());
  kafkaproto::OffsetCommitRequest simple = Commit("", -1, {{"t", 0, 1}});
  simple.GroupId = "tool";
  ASSERT_TRUE(gc_->OffsetCommit(kVci, acls::Caller{}, simple).ok());

  auto expect_listing = [&](const std::string& when) {
    SCOPED_TRACE(when);
    auto groups = ListAll();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].GroupId, "g");
    EXPECT_EQ(groups[0].ProtocolType, "consumer");
    EXPECT_EQ(groups[0].GroupState, "Empty");
    EXPECT_EQ(groups[1].GroupId, "tool");
    EXPECT_EQ(groups[1].ProtocolType, "");
    EXPECT_EQ(Describe("g").ProtocolType, "consumer");
    streampb::ListGroupsResponse stream;
    ASSERT_EQ(gc_->ListGroups(kVci, {}, &stream).code(), streampb::Error::UNKNOWN_ERROR_CODE);
    ASSERT_EQ(stream.groups_size(), 2);
    EXPECT_EQ(stream.groups(0).protocol_type(), "consumer");
  };
  expect_listing("after the last member left");
  gc_->ExpireAll();  // forgets the empty group in memory
  expect_listing("after a time-out pass");
  Reopen();
  expect_listing("after a restart");

  // Once its offsets are gone the group is gone; offsets committed from outside later make it
  // a group without a protocol type.
  kafkaproto::DeleteGroupsRequest del;
  del.SetVersion(2);
  del.GroupsNames = {"g"};
  ASSERT_TRUE(gc_->DeleteGroups(kVci, acls::Caller{}, del).ok());
  ASSERT_TRUE(gc_->OffsetCommit(kVci, acls::Caller{}, Commit("", -1, {{"t", 0, 1}})).ok());
  auto groups = ListAll();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].ProtocolType, "");
}

// From version 4 a new dynamic member is first answered MEMBER_ID_REQUIRED with its ID and is
// admitted only when it joins again with that ID, on the forwarded path and on the agent's
// polls alike; older versions and static members are admitted at once.
TEST_F(GroupsTest, NewMembersFirstLearnTheirIDFromVersionFour) {
  streampb::KafkaRequest fwd;
  fwd.set_client_id("client");
  struct Case {
    const char* name;
    bool forwarded;
    int16_t version;     // forwarded
    bool require_known;  // the agent's poll
    bool static_member;
    bool id_first;
  } cases[] = {
      {"forwarded v3", true, 3, false, false, false},
      {"forwarded v4", true, 4, false, false, true},
      {"forwarded v9", true, 9, false, false, true},
      {"forwarded v5 static", true, 5, false, true, false},
      {"polled", false, 0, false, false, false},
      {"polled, known ID required", false, 0, true, false, true},
      {"polled static, known ID required", false, 0, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string group = std::string("g-") + c.name;
    // One join without an ID: the error code (0 when admitted) and the ID answered.
    auto first = [&]() -> std::pair<int16_t, std::string> {
      if (c.forwarded) {
        auto r = KafkaJoin("", c.version);
        r.GroupId = group;
        if (c.static_member) r.GroupInstanceId = "instance";
        auto ans = gc_->JoinGroup(kVci, acls::Caller{}, fwd, r, nullptr);
        EXPECT_TRUE(ans.ok());
        return {ans->ErrorCode, ans->MemberId};
      }
      auto r = Join("");
      r.set_group_id(group);
      r.set_require_known_member_id(c.require_known);
      if (c.static_member) r.set_group_instance_id("instance");
      streampb::JoinGroupResponse resp;
      streampb::Error e = gc_->JoinGroup(kVci, r, &resp);
      if (e.code() == streampb::Error::GROUP_MEMBER_ID_REQUIRED)
        return {kMemberIdRequired, e.message()};
      EXPECT_EQ(e.code(), streampb::Error::UNKNOWN_ERROR_CODE) << e.message();
      return {kNone, resp.member_id()};
    };
    auto [code, id] = first();
    ASSERT_FALSE(id.empty());
    const auto members = Describe(group).Members;
    if (!c.id_first) {
      EXPECT_EQ(code, kNone);
      ASSERT_EQ(members.size(), 1u);
      EXPECT_EQ(members[0].MemberId, id);
      continue;
    }
    EXPECT_EQ(code, kMemberIdRequired);
    EXPECT_TRUE(members.empty());
    // The group outlives a time-out pass while the ID waits for its join.
    gc_->ExpireAll();
    if (c.forwarded) {
      auto r = KafkaJoin(id, c.version);
      r.GroupId = group;
      auto ans = gc_->JoinGroup(kVci, acls::Caller{}, fwd, r, nullptr);
      ASSERT_TRUE(ans.ok());
      EXPECT_EQ(ans->ErrorCode, kNone);
      EXPECT_EQ(ans->MemberId, id);
      EXPECT_EQ(ans->Leader, id);
    } else {
      auto r = Join(id);
      r.set_group_id(group);
      r.set_require_known_member_id(true);
      auto resp = MustJoin(r);
      EXPECT_EQ(resp.member_id(), id);
      EXPECT_EQ(resp.poll_state().state(), streampb::PollState::COMPLETED);
    }
    ASSERT_EQ(Describe(group).Members.size(), 1u);
    EXPECT_EQ(Describe(group).Members[0].MemberId, id);
  }
}

// A client that drops the answer to its first join (its subscription changed meanwhile) and
// joins afresh leaves nothing behind: the join phase closes after the initial delay with the
// members that did join, and an ID given but never used lapses with the session time-out.
TEST_F(GroupsTest, ADroppedFirstJoinDoesNotHoldUpTheRebalance) {
  opts_.initial_rebalance_delay = 3000ms;
  Reopen();
  streampb::KafkaRequest fwd;
  auto join = [&](const std::string& member, GroupWait* w) {
    auto ans = gc_->JoinGroup(kVci, acls::Caller{}, fwd, KafkaJoin(member, 5), w);
    EXPECT_TRUE(ans.ok());
    return *ans;
  };
  GroupWait dropped;
  const std::string a_dropped = join("", &dropped).MemberId;  // its answer never reaches anyone
  const std::string a = join("", nullptr).MemberId;
  const std::string b = join("", nullptr).MemberId;
  ASSERT_NE(a_dropped, a);
  GroupWait wa, wb;
  EXPECT_EQ(join(a, &wa).ErrorCode, kNone);
  EXPECT_EQ(join(b, &wb).ErrorCode, kNone);
  ASSERT_TRUE(wa.retry_after.has_value());
  ASSERT_TRUE(wb.retry_after.has_value());

  clock_.Advance(3100ms);  // past the initial delay, far from the 10 s session time-out
  auto ja = join(a, &wa);
  auto jb = join(b, &wb);
  ASSERT_FALSE(wa.retry_after.has_value());
  ASSERT_FALSE(wb.retry_after.has_value());
  EXPECT_EQ(ja.GenerationId, 1);
  EXPECT_EQ(jb.GenerationId, 1);
  const kafkaproto::JoinGroupResponse& leader = ja.Leader == a ? ja : jb;
  std::set<std::string> ids;
  for (const auto& m : leader.Members) ids.insert(m.MemberId);
  EXPECT_EQ(ids, (std::set<std::string>{a, b}));
  const std::string other = leader.Leader == a ? b : a;
  auto ks = KafkaSync(leader.Leader, 1, {{a, "p0"}, {b, "p1"}});
  EXPECT_EQ(gc_->SyncGroup(kVci, acls::Caller{}, ks, nullptr)->ErrorCode, kNone);
  EXPECT_EQ(gc_->SyncGroup(kVci, acls::Caller{}, KafkaSync(other, 1, {}), nullptr)->ErrorCode,
            kNone);
  EXPECT_EQ(Describe("g").GroupState, "Stable");

  // Unused, the dropped ID lapses with the session time-out; the members keep their session.
  for (int i = 0; i < 4; ++i) {
    clock_.Advance(3000ms);
    EXPECT_EQ(KafkaHeartbeat(a, 1), kNone);
    EXPECT_EQ(KafkaHeartbeat(b, 1), kNone);
  }
  EXPECT_EQ(join(a_dropped, nullptr).ErrorCode, kUnknownMemberId);
  EXPECT_EQ(Describe("g").Members.size(), 2u);
}

// A stream-service answer in the Kafka codes that fencing tests compare: FENCED_INSTANCE_ID,
// none, or -1 for any other refusal.
int16_t FencedOrNone(const streampb::Error& e) {
  if (e.code() == streampb::Error::GROUP_FENCED_INSTANCE_ID) return kFencedInstanceId;
  return e.code() == streampb::Error::UNKNOWN_ERROR_CODE ? kNone : -1;
}

// A static member replaced by a new consumer with the same instance ID is fenced whatever it
// sends with its old member ID; the consumer that took its place is unaffected.
TEST_F(GroupsTest, AReplacedStaticMemberIsFenced) {
  streampb::KafkaRequest fwd;
  auto static_join = [&](const std::string& member) {
    auto r = KafkaJoin(member, 5);
    r.GroupInstanceId = "instance-1";
    auto ans = gc_->JoinGroup(kVci, acls::Caller{}, fwd, r, nullptr);
    EXPECT_TRUE(ans.ok());
    return *ans;
  };
  const std::string leader = StableAlone();
  GroupWait ws;
  auto r = KafkaJoin("", 5);
  r.GroupInstanceId = "instance-1";
  ASSERT_EQ(gc_->JoinGroup(kVci, acls::Caller{}, fwd, r, &ws)->ErrorCode, kNone);
  const std::string old_id = ws.member_id;
  ASSERT_FALSE(old_id.empty());
  auto lj = MustJoin(Join(leader));
  ASSERT_EQ(lj.generation_id(), 2u);
  ASSERT_EQ(gc_->JoinGroup(kVci, acls::Caller{}, fwd, r, &ws)->ErrorCode, kNone);
  MustSync(Sync(leader, 2, {{leader, "p0"}, {old_id, "p1"}}));
  auto old_sync = KafkaSync(old_id, 2, {});
  old_sync.GroupInstanceId = "instance-1";
  ASSERT_EQ(gc_->SyncGroup(kVci, acls::Caller{}, old_sync, nullptr)->Assignment, "p1");

  // A new consumer with the same instance ID takes the place.
  auto replaced = static_join("");
  ASSERT_EQ(replaced.ErrorCode, kNone);
  const std::string new_id = replaced.MemberId;
  ASSERT_NE(new_id, old_id);
  EXPECT_EQ(replaced.GenerationId, 2);

  struct Case {
    const char* name;
    std::function<int16_t(const std::string& member)> send;
  } cases[] = {
      {"kafka heartbeat",
       [&](const std::string& member) {
         kafkaproto::HeartbeatRequest hb;
         hb.SetVersion(4);
         hb.GroupId = "g";
         hb.MemberId = member;
         hb.GenerationId = 2;
         hb.GroupInstanceId = "instance-1";
         return gc_->Heartbeat(kVci, acls::Caller{}, hb)->ErrorCode;
       }},
      {"polled heartbeat",
       [&](const std::string& member) -> int16_t {
         streampb::HeartbeatGroupRequest hb;
         hb.set_group_id("g");
         hb.set_member_id(member);
         hb.set_generation_id(2);
         hb.set_instance_id("instance-1");
         streampb::HeartbeatGroupResponse resp;
         streampb::Error e = gc_->HeartbeatGroup(kVci, hb, &resp);
         return FencedOrNone(e);
       }},
      {"kafka sync",
       [&](const std::string& member) {
         auto s = KafkaSync(member, 2, {});
         s.GroupInstanceId = "instance-1";
         return gc_->SyncGroup(kVci, acls::Caller{}, s, nullptr)->ErrorCode;
       }},
      {"polled sync",
       [&](const std::string& member) -> int16_t {
         auto s = Sync(member, 2);
         s.set_instance_id("instance-1");
         streampb::SyncGroupResponse resp;
         streampb::Error e = gc_->SyncGroup(kVci, s, &resp);
         return FencedOrNone(e);
       }},
      {"kafka commit",
       [&](const std::string& member) {
         auto c = Commit(member, 2, {{"t", 0, 5}});
         c.GroupInstanceId = "instance-1";
         auto codes = Codes(*gc_->OffsetCommit(kVci, acls::Caller{}, c));
         return codes.size() == 1 ? codes[0] : int16_t{-1};
       }},
      {"polled commit",
       [&](const std::string& member) -> int16_t {
         streampb::PutGroupsOffsetsRequest put;
         put.set_group_name("g");
         put.set_member_id(member);
         put.set_generation_id(2);
         put.set_instance_id("instance-1");
         auto* sh = put.add_streams();
         sh->set_stream_name("t");
         sh->add_shards()->set_shard_id(0);
         streampb::PutGroupsOffsetsResponse resp;
         streampb::Error e = gc_->PutGroupsOffsets(kVci, put, &resp);
         return FencedOrNone(e);
       }},
      // The joins come last: the new member's rejoin would open a rebalance.
      {"polled join",
       [&](const std::string& member) -> int16_t {
         auto j = Join(member);
         j.set_group_instance_id("instance-1");
         streampb::JoinGroupResponse resp;
         streampb::Error e = gc_->JoinGroup(kVci, j, &resp);
         return FencedOrNone(e);
       }},
      {"kafka join", [&](const std::string& member) { return static_join(member).ErrorCode; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.send(old_id), kFencedInstanceId);
    EXPECT_EQ(c.send(new_id), kNone);
  }
}

// A static member that restarts after its join phase closed, before the leader's assignment is
// in, is under a new ID that the leader's assignment cannot name: the group rebalances, and the
// member gets its share of the next generation.
TEST_F(GroupsTest, AStaticMemberReplacedBeforeTheLeaderSyncsGetsItsShare) {
  auto static_join = [](const std::string& member, int32_t iteration = 0) {
    auto r = Join(member, iteration);
    r.set_group_instance_id("instance-1");
    return r;
  };
  const std::string leader = StableAlone();
  const std::string old_id = MustJoin(static_join("")).member_id();
  auto lj = MustJoin(Join(leader));
  ASSERT_EQ(lj.generation_id(), 2u);
  ASSERT_EQ(lj.members_size(), 2);

  // The consumer restarts with its instance ID while the leader computes the assignment.
  auto restarted = MustJoin(static_join(""));
  const std::string new_id = restarted.member_id();
  ASSERT_NE(new_id, old_id);
  streampb::SyncGroupResponse resp;
  EXPECT_EQ(gc_->SyncGroup(kVci, Sync(leader, 2, {{leader, "p0"}, {old_id, "p1"}}), &resp).code(),
            streampb::Error::GROUP_REBALANCE_IN_PROGRESS);
  EXPECT_EQ(KafkaHeartbeat(leader, 2), 27);

  auto l3 = MustJoin(Join(leader));
  ASSERT_EQ(l3.poll_state().state(), streampb::PollState::COMPLETED);
  ASSERT_EQ(l3.generation_id(), 3u);
  std::set<std::string> learned;
  for (const auto& m : l3.members()) learned.insert(m.member_id());
  EXPECT_EQ(learned, (std::set<std::string>{leader, new_id}));
  auto s3 = MustJoin(static_join(new_id, 1));
  ASSERT_EQ(s3.poll_state().state(), streampb::PollState::COMPLETED);
  ASSERT_EQ(s3.generation_id(), 3u);
  MustSync(Sync(leader, 3, {{leader, "p0"}, {new_id, "p1"}}));
  auto share = Sync(new_id, 3);
  share.set_instance_id("instance-1");
  auto got = MustSync(share);
  ASSERT_EQ(got.poll_state().state(), streampb::PollState::COMPLETED);
  EXPECT_EQ(got.assignment(), "p1");
}

// A static member's restart that the group refuses (its protocols are not the group's) leaves
// the member as it was: the running consumer is not fenced and keeps its share.
TEST_F(GroupsTest, ARefusedStaticRejoinLeavesTheMemberInPlace) {
  auto static_join = [](const std::string& member, const std::string& protocol) {
    auto r = Join(member);
    r.set_group_instance_id("instance-1");
    r.mutable_protocols(0)->set_name(protocol);
    return r;
  };
  const std::string leader = StableAlone();
  const std::string member = MustJoin(static_join("", "range")).member_id();
  ASSERT_EQ(MustJoin(Join(leader)).generation_id(), 2u);
  MustSync(Sync(leader, 2, {{leader, "p0"}, {member, "p1"}}));

  streampb::JoinGroupResponse refused;
  EXPECT_EQ(gc_->JoinGroup(kVci, static_join("", "sticky"), &refused).code(),
            streampb::Error::GROUP_INCONSISTENT_PROTOCOLS);

  streampb::HeartbeatGroupRequest hb;
  hb.set_group_id("g");
  hb.set_member_id(member);
  hb.set_generation_id(2);
  hb.set_instance_id("instance-1");
  streampb::HeartbeatGroupResponse hr;
  EXPECT_EQ(gc_->HeartbeatGroup(kVci, hb, &hr).code(), streampb::Error::UNKNOWN_ERROR_CODE);
  auto share = Sync(member, 2);
  share.set_instance_id("instance-1");
  EXPECT_EQ(MustSync(share).assignment(), "p1");
  ASSERT_EQ(Describe("g").Members.size(), 2u);
  std::set<std::string> ids;
  for (const auto& m : Describe("g").Members) ids.insert(m.MemberId);
  EXPECT_EQ(ids, (std::set<std::string>{leader, member}));
}

// The offset retention runs from the moment a group is left empty, not from its newest commit:
// a group that stayed up for longer than the retention without committing keeps its offsets
// when its members go.
TEST_F(GroupsTest, OffsetRetentionRunsFromWhenTheGroupEmptied) {
  auto join = Join("");
  join.set_session_timeout_ms(1800000);
  auto j = MustJoin(join);
  ASSERT_EQ(j.generation_id(), 1u);
  const std::string a = j.member_id();
  MustSync(Sync(a, 1, {{a, "all"}}));
  ASSERT_TRUE(gc_->OffsetCommit(kVci, acls::Caller{}, Commit(a, 1, {{"t", 0, 42}})).ok());

  streampb::TimeoutGroupHeartbeatsRequest req;
  req.set_include_deletions(true);
  streampb::TimeoutGroupHeartbeatsResponse resp;
  // Eight days of heartbeats and time-out passes, no commits.
  for (int i = 0; i < 8 * 24 * 3; ++i) {
    clock_.Advance(20min);
    ASSERT_EQ(KafkaHeartbeat(a, 1), kNone);
    ASSERT_EQ(gc_->TimeoutGroupHeartbeats(kVci, req, &resp).code(),
              streampb::Error::UNKNOWN_ERROR_CODE);
    ASSERT_TRUE(resp.deleted_groups().empty());
  }
  streampb::LeaveGroupRequest leave;
  leave.set_group_id("g");
  leave.add_members()->set_member_id(a);
  streampb::LeaveGroupResponse left;
  ASSERT_EQ(gc_->LeaveGroup(kVci, leave, &left).code(), streampb::Error::UNKNOWN_ERROR_CODE);

  // A consumer that restarts finds its position.
  clock_.Advance(1min);
  ASSERT_EQ(gc_->TimeoutGroupHeartbeats(kVci, req, &resp).code(),
            streampb::Error::UNKNOWN_ERROR_CODE);
  EXPECT_TRUE(resp.deleted_groups().empty());
  EXPECT_EQ(CommittedOffset("t", 0), 42);
  clock_.Advance(std::chrono::hours(24 * 6));
  ASSERT_EQ(gc_->TimeoutGroupHeartbeats(kVci, req, &resp).code(),
            streampb::Error::UNKNOWN_ERROR_CODE);
  EXPECT_TRUE(resp.deleted_groups().empty());
  EXPECT_EQ(CommittedOffset("t", 0), 42);

  // A retention after it was left empty, the group goes.
  clock_.Advance(std::chrono::hours(24) + 1min);
  ASSERT_EQ(gc_->TimeoutGroupHeartbeats(kVci, req, &resp).code(),
            streampb::Error::UNKNOWN_ERROR_CODE);
  ASSERT_EQ(resp.deleted_groups_size(), 1);
  EXPECT_EQ(CommittedOffset("t", 0), -1);
}

// After a restart the coordinator knows no members until they rejoin: a group that was live
// keeps its offsets although its newest commit is older than the retention.
TEST_F(GroupsTest, ARestartDoesNotExpireTheOffsetsOfALiveGroup) {
  auto join = Join("");
  join.set_session_timeout_ms(30000);
  auto j = MustJoin(join);
  ASSERT_EQ(j.generation_id(), 1u);
  MustSync(Sync(j.member_id(), 1, {{j.member_id(), "all"}}));
  ASSERT_TRUE(
      gc_->OffsetCommit(kVci, acls::Caller{}, Commit(j.member_id(), 1, {{"t", 0, 42}})).ok());
  for (int i = 0; i < 8 * 24 * 60 * 3; ++i) {
    clock_.Advance(20s);
    ASSERT_EQ(KafkaHeartbeat(j.member_id(), 1), kNone);
  }
  Reopen();
  streampb::TimeoutGroupHeartbeatsRequest req;
  req.set_include_deletions(true);
  streampb::TimeoutGroupHeartbeatsResponse resp;
  auto pass = [&] {
    ASSERT_EQ(gc_->TimeoutGroupHeartbeats(kVci, req, &resp).code(),
              streampb::Error::UNKNOWN_ERROR_CODE);
  };
  clock_.Advance(1s);
  pass();
  EXPECT_TRUE(resp.deleted_groups().empty());
  // The consumer learns of the restart from its heartbeat and rejoins.
  clock_.Advance(3s);
  EXPECT_EQ(KafkaHeartbeat(j.member_id(), 1), kUnknownMemberId);
  auto again = MustJoin(join);
  ASSERT_EQ(again.poll_state().state(), streampb::PollState::COMPLETED);
  pass();
  EXPECT_TRUE(resp.deleted_groups().empty());
  EXPECT_EQ(CommittedOffset("t", 0), 42);

  // Left empty, the group goes a retention later.
  clock_.Advance(31s);
  pass();
  EXPECT_TRUE(resp.deleted_groups().empty());
  clock_.Advance(std::chrono::hours(24 * 7) + 1s);
  pass();
  EXPECT_EQ(resp.deleted_groups_size(), 1);
}

// Identifiers that answers echo must fit every version's wire form: a 16-bit length where strings
// are not compact. Too long a group ID is refused where offsets are committed as where members
// join, a too long instance ID is refused, and a member ID made from a long client ID still fits.
TEST_F(GroupsTest, EchoedIdentifiersFitEveryVersion) {
  const std::string huge(40000, 'x');
  {
    auto c = Commit("", -1, {{"t", 0, 1}});
    c.GroupId = huge;
    auto r = gc_->OffsetCommit(kVci, acls::Caller{}, c);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Codes(*r), std::vector<int16_t>{kInvalidGroupId});
    streampb::PutGroupsOffsetsRequest put;
    put.set_group_name(huge);
    put.set_generation_id(-1);
    put.add_streams()->set_stream_name("t");
    put.mutable_streams(0)->add_shards()->set_offset_v2(1);
    streampb::PutGroupsOffsetsResponse pr;
    EXPECT_EQ(gc_->PutGroupsOffsets(kVci, put, &pr).code(),
              streampb::Error::GROUP_INVALID_GROUP_ID);
    // Listings of the oldest versions still encode.
    kafkaproto::ListGroupsRequest lg;
    lg.SetVersion(2);
    auto list = gc_->ListGroups(kVci, acls::Caller{}, lg);
    ASSERT_TRUE(list.ok());
    EXPECT_TRUE(list->Groups.empty());
    std::string out;
    EXPECT_FALSE(list->AppendTo(out)) << "ListGroups v2";
  }

  streampb::KafkaRequest fwd;
  // A leader of version 5 and a member of version 6 with an instance ID of 40000 bytes.
  GroupWait wl;
  auto l0 = gc_->JoinGroup(kVci, acls::Caller{}, fwd, KafkaJoin("", 5), &wl);
  ASSERT_TRUE(l0.ok());
  ASSERT_EQ(l0->ErrorCode, kMemberIdRequired);
  auto l1 = gc_->JoinGroup(kVci, acls::Caller{}, fwd, KafkaJoin(l0->MemberId, 5), &wl);
  ASSERT_TRUE(l1.ok());
  ASSERT_EQ(l1->ErrorCode, kNone);
  const std::string leader = l1->MemberId;
  auto s = gc_->SyncGroup(kVci, acls::Caller{}, KafkaSync(leader, 1, {{leader, "all"}}), nullptr);
  ASSERT_TRUE(s.ok());
  auto big = KafkaJoin("", 6);
  big.GroupInstanceId = huge;
  GroupWait wb;
  auto b = gc_->JoinGroup(kVci, acls::Caller{}, fwd, big, &wb);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->ErrorCode, kInvalidRequest);
  EXPECT_EQ(Describe("g").Members.size(), 1u);

  // A client whose ID is as long as a request header holds joins with version 3.
  fwd.set_client_id(std::string(32767, 'c'));
  GroupWait wc;
  auto c = gc_->JoinGroup(kVci, acls::Caller{}, fwd, KafkaJoin("", 3), &wc);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->ErrorCode, kNone);
  EXPECT_LE(c->MemberId.size(), 32767u);
  std::string out;
  EXPECT_FALSE(c->AppendTo(out)) << "JoinGroup v3 of the new member";
  // The leader rejoins, and its answer lists both members.
  auto l2 = gc_->JoinGroup(kVci, acls::Caller{}, fwd, KafkaJoin(leader, 5), &wl);
  ASSERT_TRUE(l2.ok());
  ASSERT_EQ(l2->ErrorCode, kNone);
  ASSERT_EQ(l2->Members.size(), 2u);
  out.clear();
  EXPECT_FALSE(l2->AppendTo(out)) << "JoinGroup v5 of the leader";
  kafkaproto::DescribeGroupsRequest d;
  d.SetVersion(4);
  d.Groups = {"g"};
  auto desc = gc_->DescribeGroups(kVci, acls::Caller{}, d);
  ASSERT_TRUE(desc.ok());
  out.clear();
  EXPECT_FALSE(desc->AppendTo(out)) << "DescribeGroups v4";
}

// Names cost the caller a few bytes each and the answer a group's members or a partition's
// metadata each time: a group or partition named more than once is answered once.
TEST_F(GroupsTest, ARepeatedGroupOrPartitionIsAnsweredOnce) {
  const std::string a = StableAlone();
  auto c =
      gc_->OffsetCommit(kVci, acls::Caller{}, Commit(a, 1, {{"t", 0, 7}}, std::string(4000, 'm')));
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(Codes(*c), std::vector<int16_t>{kNone});
  constexpr int kRepeats = 500;
  struct Case {
    const char* name;
    // The entries of the answer (groups, or topics and partitions) and the offset of t/0 it
    // gives (-2 when it gives none).
    std::function<std::pair<size_t, int64_t>()> ask;
    size_t want_entries;
  } cases[] = {
      {"DescribeGroups naming the group again and again",
       [&]() -> std::pair<size_t, int64_t> {
         kafkaproto::DescribeGroupsRequest d;
         d.SetVersion(5);
         d.Groups.assign(kRepeats, "g");
         auto r = gc_->DescribeGroups(kVci, acls::Caller{}, d);
         EXPECT_TRUE(r.ok());
         if (!r.ok() || r->Groups.empty()) return {0, -2};
         EXPECT_EQ(r->Groups[0].Members.size(), 1u);
         return {r->Groups.size(), -2};
       },
       1},
      {"OffsetFetch naming a partition again and again, in two entries of its topic",
       [&]() -> std::pair<size_t, int64_t> {
         kafkaproto::OffsetFetchRequest f;
         f.SetVersion(7);
         f.GroupId = "g";
         kafkaproto::OffsetFetchRequest::OffsetFetchRequestTopic t;
         t.Name = "t";
         t.PartitionIndexes.assign(kRepeats / 2, 0);
         f.Topics->push_back(t);
         f.Topics->push_back(t);
         auto r = gc_->OffsetFetch(kVci, acls::Caller{}, f);
         EXPECT_TRUE(r.ok());
         if (!r.ok()) return {0, -2};
         size_t entries = r->Topics.size();
         int64_t offset = -2;
         for (const auto& rt : r->Topics) {
           entries += rt.Partitions.size();
           for (const auto& p : rt.Partitions) offset = p.CommittedOffset;
         }
         return {entries, offset};
       },
       2},
      {"OffsetFetch naming the group again and again",
       [&]() -> std::pair<size_t, int64_t> {
         kafkaproto::OffsetFetchRequest f;
         f.SetVersion(8);
         kafkaproto::OffsetFetchRequest::OffsetFetchRequestGroup g;
         g.GroupId = "g";
         g.Topics = std::nullopt;  // all its offsets
         f.Groups.assign(kRepeats, g);
         auto r = gc_->OffsetFetch(kVci, acls::Caller{}, f);
         EXPECT_TRUE(r.ok());
         if (!r.ok() || r->Groups.empty() || r->Groups[0].Topics.empty() ||
             r->Groups[0].Topics[0].Partitions.empty()) {
           return {0, -2};
         }
         return {r->Groups.size(), r->Groups[0].Topics[0].Partitions[0].CommittedOffset};
       },
       1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto [entries, offset] = k.ask();
    EXPECT_EQ(entries, k.want_entries);
    if (offset != -2) {
      EXPECT_EQ(offset, 7);
    }
  }
}

}  // namespace
}  // namespace tavix::groups
