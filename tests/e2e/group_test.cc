// Consumer groups of real clients on the agent and tavix-local: librdkafka members sharing a
// cooperative-sticky group, kafkajs members sharing an eager "sticky" one, a static member that
// comes back within its session, committed offsets that one client leaves and another starts
// from, librdkafka members handing partitions over at their committed offsets while records
// flow, and a member speaking the newest group request versions. Each step waits until the
// coordinator reports the group Stable with a plan that covers every partition once and every
// client holds what the plan gives it.
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kafkaproto/consumer_protocol.h"
#include "kafkaproto/generated/messages.h"
#include "tests/e2e/group_member.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/shared_group.h"
#include "zolvane/pkg/zir/balancer.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/fetches.h"
#include "zolvane/pkg/zir/options.h"

namespace vt::e2e {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
namespace json = boost::json;
namespace kp = kafkaproto;
namespace zir = zolvane::zir;

constexpr int16_t kNone = 0, kIllegalGeneration = 22, kUnknownMemberId = 25, kMemberIdRequired = 79;

class GroupE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Rebalances start as soon as a member arrives, so that every step is quick.
    cluster_ = std::make_unique<Cluster>(
        "groups", std::vector<std::string>{"--initial-rebalance-delay", "0s"});
    ASSERT_FALSE(HasFatalFailure());
    cluster_->StartAgent();
    ASSERT_FALSE(HasFatalFailure());
    conn_ = std::make_unique<KafkaConn>(cluster_->KafkaPort());
    ASSERT_TRUE(conn_->ok());
  }

  void CreateTopic(const std::string& name, int partitions) {
    KafkajsCreateTopics(*cluster_, {{name, partitions, {}}});
  }

  // Produces records `first` to `first + n - 1` to each of the partitions ("p<partition>-<i>")
  // and waits for their acknowledgements.
  void Produce(const std::string& topic, int partitions, int n, int first = 0) {
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    ASSERT_EQ(
        rd_kafka_conf_set(conf, "bootstrap.servers", cluster_->Broker().c_str(), err, sizeof(err)),
        RD_KAFKA_CONF_OK);
    rd_kafka_conf_set_dr_msg_cb(conf, [](rd_kafka_t*, const rd_kafka_message_t* m, void* op) {
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) ++*static_cast<int*>(op);
    });
    int acked = 0;
    rd_kafka_conf_set_opaque(conf, &acked);
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
    ASSERT_NE(rk, nullptr) << err;
    for (int p = 0; p < partitions; ++p) {
      for (int i = first; i < first + n; ++i) {
        std::string v = "p" + std::to_string(p) + "-" + std::to_string(i);
        EXPECT_EQ(rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(p),
                                    RD_KAFKA_V_VALUE(v.data(), v.size()),
                                    RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END),
                  RD_KAFKA_RESP_ERR_NO_ERROR);
      }
    }
    EXPECT_EQ(rd_kafka_flush(rk, 30000), RD_KAFKA_RESP_ERR_NO_ERROR);
    EXPECT_EQ(acked, partitions * n);
    rd_kafka_destroy(rk);
  }

  std::unique_ptr<Cluster> cluster_;
  std::unique_ptr<KafkaConn> conn_;
};

using Members = std::map<std::string, std::unique_ptr<GroupMember>>;

Views HeldBy(const Members& members, const std::string& topic) {
  Views v;
  for (const auto& [id, m] : members) {
    auto owned = m->Owned();
    v[id] = owned.empty() ? Owned{} : Owned{{topic, owned}};
  }
  return v;
}

// Cooperative-sticky librdkafka members arrive one by one and one leaves; each step moves only
// what balance needs, each moved partition revoked once.
TEST_F(GroupE2ETest, CooperativeStickyLibrdkafkaMembersMoveOnlyWhatBalanceNeeds) {
  constexpr int kPartitions = 12;
  const std::string topic = "coop", group = "coop-group";
  CreateTopic(topic, kPartitions);
  ASSERT_FALSE(HasFailure());
  Rebalances r(*conn_, group, {{topic, kPartitions}}, "cooperative-sticky", true);
  for (const char* id : {"l0", "l1", "l2"}) {
    r.Arrived(
        id,
        SeatOf(std::make_unique<GroupMember>(
                   cluster_->Broker(), group, topic, id,
                   GroupMember::Settings{{"partition.assignment.strategy", "cooperative-sticky"}}),
               topic));
    ASSERT_FALSE(HasFailure());
  }
  r.Left("l1");
}

// kafkajs members whose assigner is named "sticky": the coordinator picks that protocol, each
// leader's plan reaches every member, and a member that stays keeps its partitions across the
// eager rebalances, also after the first leader leaves and another member plans from the user
// data the members sent.
TEST_F(GroupE2ETest, EagerStickyKafkajsMembersKeepTheirPartitions) {
  constexpr int kPartitions = 12;
  const std::string topic = "eager", group = "eager-group";
  CreateTopic(topic, kPartitions);
  ASSERT_FALSE(HasFailure());
  KafkajsMembers js(*cluster_, group);
  ASSERT_FALSE(HasFailure());
  Rebalances r(*conn_, group, {{topic, kPartitions}}, "sticky", false);
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(js.Run(std::string("join ") + name + " " + topic));
    r.Arrived(KafkajsMembers::ClientID(name), js.SeatOf(name));
    ASSERT_FALSE(HasFailure());
  }
  std::string first_leader;
  for (const auto& j : js.Joins()) {
    if (j.at("leader").as_bool()) first_leader = std::string(j.at("member").as_string());
  }
  ASSERT_FALSE(first_leader.empty());
  ASSERT_TRUE(js.Run("leave " + first_leader));
  r.Left(KafkajsMembers::ClientID(first_leader));
  // The plan after the leader left came from a member that had not led before.
  std::set<std::string> leaders;
  for (const auto& j : js.Joins()) {
    if (j.at("leader").as_bool()) leaders.insert(std::string(j.at("member").as_string()));
  }
  EXPECT_EQ(leaders.size(), 2u);
}

// A static librdkafka member (group.instance.id) closes and starts again inside its session: it
// sent no LeaveGroup, so the group stays Stable with it meanwhile, and it gets its partitions
// back without the other member giving anything up.
TEST_F(GroupE2ETest, StaticMemberRestartedWithinItsSessionGetsItsPartitionsBack) {
  constexpr int kPartitions = 6;
  const std::string topic = "static", group = "static-group";
  CreateTopic(topic, kPartitions);
  ASSERT_FALSE(HasFailure());
  const GroupMember::Settings coop = {{"partition.assignment.strategy", "cooperative-sticky"}};
  GroupMember::Settings stat = coop;
  stat.push_back({"group.instance.id", "instance-1"});
  Members members;
  members["dynamic"] =
      std::make_unique<GroupMember>(cluster_->Broker(), group, topic, "dynamic", coop);
  members["static"] =
      std::make_unique<GroupMember>(cluster_->Broker(), group, topic, "static", stat);
  auto first =
      Settle(*conn_, group, {{topic, kPartitions}}, 2, [&] { return HeldBy(members, topic); });
  ASSERT_TRUE(first);
  const Views plan = first->Plan();
  // Under load the dynamic member may have joined alone and given half back already: only what it
  // gives up from here on counts.
  const int revoked_before = members["dynamic"]->Revoked();
  std::string static_id;
  for (const auto& m : first->members) {
    if (m.instance_id == "instance-1") static_id = m.id;
  }
  ASSERT_FALSE(static_id.empty()) << "the coordinator does not report the instance ID";

  members.erase("static");
  // Closed without leaving: the coordinator still counts it, and the plan stands.
  GroupState meanwhile = Describe(*conn_, group);
  EXPECT_EQ(meanwhile.state, "Stable");
  EXPECT_EQ(meanwhile.Plan(), plan);

  members["static"] =
      std::make_unique<GroupMember>(cluster_->Broker(), group, topic, "static", stat);
  auto again =
      Settle(*conn_, group, {{topic, kPartitions}}, 2, [&] { return HeldBy(members, topic); });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Plan(), plan);
  EXPECT_EQ(members["dynamic"]->Revoked(), revoked_before);
  for (const auto& m : again->members) {
    if (m.client_id == "static") {
      EXPECT_EQ(m.instance_id, "instance-1");
    }
  }
}

// A group member on a raw connection at the newest versions of the group requests: JoinGroup
// v9, SyncGroup v5, Heartbeat v4, OffsetCommit v9 and LeaveGroup v5.
class RawMember {
 public:
  RawMember(KafkaConn& conn, std::string group) : conn_(conn), group_(std::move(group)) {}

  std::unique_ptr<kp::JoinGroupResponse> Join(const std::string& topic) {
    kp::JoinGroupRequest req;
    req.SetVersion(9);
    req.GroupId = group_;
    req.SessionTimeoutMs = 10000;
    req.RebalanceTimeoutMs = 10000;
    req.MemberId = member_id_;
    req.ProtocolType = "consumer";
    req.Reason = "joining from a raw connection";
    auto& p = req.Protocols.emplace_back();
    p.Name = "sticky";
    kp::ConsumerSubscription sub;
    sub.version = 3;
    sub.topics = {topic};
    p.Metadata = kp::EncodeSubscription(sub).value();
    auto resp = conn_.Call<kp::JoinGroupResponse>(req, 30000ms);
    if (resp && resp->ErrorCode == kNone) generation_ = resp->GenerationId;
    if (resp) member_id_ = resp->MemberId;
    return resp;
  }

  std::unique_ptr<kp::SyncGroupResponse> Sync(const std::string& topic,
                                              const std::vector<int32_t>& partitions) {
    kp::SyncGroupRequest req;
    req.SetVersion(5);
    req.GroupId = group_;
    req.GenerationId = generation_;
    req.MemberId = member_id_;
    req.ProtocolType = "consumer";
    req.ProtocolName = "sticky";
    kp::ConsumerAssignment a;
    a.assigned = {{topic, partitions}};
    auto& as = req.Assignments.emplace_back();
    as.MemberId = member_id_;
    as.Assignment = kp::EncodeAssignment(a).value();
    return conn_.Call<kp::SyncGroupResponse>(req, 30000ms);
  }

  int16_t Heartbeat(int32_t generation) {
    kp::HeartbeatRequest req;
    req.SetVersion(4);
    req.GroupId = group_;
    req.GenerationId = generation;
    req.MemberId = member_id_;
    auto resp = conn_.Call<kp::HeartbeatResponse>(req);
    return resp ? resp->ErrorCode : -1;
  }

  // Partition error codes by partition.
  std::map<int32_t, int16_t> Commit(const std::string& topic, int32_t generation,
                                    const std::map<int32_t, int64_t>& offsets) {
    kp::OffsetCommitRequest req;
    req.SetVersion(9);
    req.GroupId = group_;
    req.GenerationIdOrMemberEpoch = generation;
    req.MemberId = member_id_;
    auto& t = req.Topics.emplace_back();
    t.Name = topic;
    for (const auto& [p, o] : offsets) {
      auto& part = t.Partitions.emplace_back();
      part.PartitionIndex = p;
      part.CommittedOffset = o;
      part.CommittedMetadata = "raw";
    }
    std::map<int32_t, int16_t> out;
    auto resp = conn_.Call<kp::OffsetCommitResponse>(req);
    if (!resp) return out;
    for (const auto& rt : resp->Topics) {
      for (const auto& rp : rt.Partitions) out[rp.PartitionIndex] = rp.ErrorCode;
    }
    return out;
  }

  int16_t Leave() {
    kp::LeaveGroupRequest req;
    req.SetVersion(5);
    req.GroupId = group_;
    auto& m = req.Members.emplace_back();
    m.MemberId = member_id_;
    m.Reason = "done";
    auto resp = conn_.Call<kp::LeaveGroupResponse>(req);
    return resp ? resp->ErrorCode : -1;
  }

  const std::string& member_id() const { return member_id_; }
  int32_t generation() const { return generation_; }

 private:
  KafkaConn& conn_;
  std::string group_, member_id_;
  int32_t generation_ = -1;
};

// Committed offsets of the group on the topic, read with OffsetFetch v9.
std::map<int32_t, int64_t> Fetch(KafkaConn& conn, const std::string& group,
                                 const std::string& topic, int partitions) {
  kp::OffsetFetchRequest req;
  req.SetVersion(9);
  auto& g = req.Groups.emplace_back();
  g.GroupId = group;
  g.Topics.emplace();
  auto& t = g.Topics->emplace_back();
  t.Name = topic;
  for (int p = 0; p < partitions; ++p) t.PartitionIndexes.push_back(p);
  std::map<int32_t, int64_t> out;
  auto resp = conn.Call<kp::OffsetFetchResponse>(req);
  if (!resp) return out;
  EXPECT_EQ(resp->Groups.size(), 1u);
  for (const auto& rg : resp->Groups) {
    EXPECT_EQ(rg.ErrorCode, kNone);
    for (const auto& rt : rg.Topics) {
      for (const auto& rp : rt.Partitions) {
        EXPECT_EQ(rp.ErrorCode, kNone);
        if (rp.CommittedOffset >= 0) out[rp.PartitionIndex] = rp.CommittedOffset;
      }
    }
  }
  return out;
}

// The versions the members above speak are the ones ApiVersions offers.
TEST_F(GroupE2ETest, AgentOffersTheNewestGroupRequestVersions) {
  kp::ApiVersionsRequest req;
  req.SetVersion(3);
  req.ClientSoftwareName = "vt-e2e";
  req.ClientSoftwareVersion = "1";
  auto resp = conn_->Call<kp::ApiVersionsResponse>(req);
  ASSERT_TRUE(resp);
  std::map<int16_t, int16_t> max;
  for (const auto& k : resp->ApiKeys) max[k.ApiKey] = k.MaxVersion;
  // OffsetCommit, OffsetFetch, JoinGroup, Heartbeat, LeaveGroup, SyncGroup, DescribeGroups.
  for (auto [key, want] : std::vector<std::pair<int16_t, int16_t>>{
           {8, 9}, {9, 9}, {11, 9}, {12, 4}, {13, 5}, {14, 5}, {15, 5}}) {
    EXPECT_GE(max[key], want) << "API key " << key;
  }
}

// What a member commits at the newest versions is where librdkafka starts in the group; what
// librdkafka commits is where kafkajs starts; OffsetFetch v9 reads each step, and stale
// generations and members that left are refused.
TEST_F(GroupE2ETest, OffsetsCommittedAtTheNewestVersionsAreWhereOtherClientsStart) {
  constexpr int kPartitions = 3, kRecords = 10;
  const std::string topic = "resume", group = "resume-group";
  CreateTopic(topic, kPartitions);
  ASSERT_FALSE(HasFailure());
  Produce(topic, kPartitions, kRecords);
  ASSERT_FALSE(HasFailure());

  // The raw member leads a generation of its own. The coordinator may first hand it a member ID
  // to join again with (MEMBER_ID_REQUIRED), as clients of these versions expect.
  RawMember raw(*conn_, group);
  auto join = raw.Join(topic);
  ASSERT_TRUE(join);
  if (join->ErrorCode == kMemberIdRequired) {
    ASSERT_FALSE(raw.member_id().empty());
    join = raw.Join(topic);
    ASSERT_TRUE(join);
  }
  ASSERT_EQ(join->ErrorCode, kNone);
  ASSERT_FALSE(raw.member_id().empty());
  EXPECT_EQ(join->Leader, raw.member_id());
  EXPECT_EQ(join->ProtocolType.value_or(""), "consumer");
  EXPECT_EQ(join->ProtocolName.value_or(""), "sticky");
  ASSERT_EQ(join->Members.size(), 1u);
  auto sub = kp::DecodeSubscription(join->Members[0].Metadata.view());
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(sub->version, 3);
  EXPECT_EQ(sub->topics, std::vector<std::string>{topic});

  auto sync = raw.Sync(topic, {0, 1, 2});
  ASSERT_TRUE(sync);
  ASSERT_EQ(sync->ErrorCode, kNone);
  EXPECT_EQ(sync->ProtocolType.value_or(""), "consumer");
  EXPECT_EQ(sync->ProtocolName.value_or(""), "sticky");
  EXPECT_EQ(FromAssignment(sync->Assignment.view()), (Owned{{topic, {0, 1, 2}}}));

  EXPECT_EQ(raw.Heartbeat(raw.generation()), kNone);
  EXPECT_EQ(raw.Heartbeat(raw.generation() + 1), kIllegalGeneration);
  EXPECT_EQ(raw.Commit(topic, raw.generation() - 1, {{0, 1}}),
            (std::map<int32_t, int16_t>{{0, kIllegalGeneration}}));
  EXPECT_EQ(raw.Commit(topic, raw.generation(), {{0, 3}, {1, 5}, {2, 7}}),
            (std::map<int32_t, int16_t>{{0, kNone}, {1, kNone}, {2, kNone}}));
  EXPECT_EQ(Fetch(*conn_, group, topic, kPartitions),
            (std::map<int32_t, int64_t>{{0, 3}, {1, 5}, {2, 7}}));
  EXPECT_EQ(raw.Leave(), kNone);
  EXPECT_EQ(raw.Heartbeat(raw.generation()), kUnknownMemberId);

  // librdkafka joins the group, starts at the committed offsets and commits some of the way. It
  // balances with its default eager assignors: its cooperative close (2.0) sends no LeaveGroup
  // without a rebalance callback, and kafkajs could not join until the session ran out.
  {
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    for (const auto& [k, v] :
         std::vector<std::pair<std::string, std::string>>{{"bootstrap.servers", cluster_->Broker()},
                                                          {"group.id", group},
                                                          {"enable.auto.commit", "false"},
                                                          {"auto.offset.reset", "latest"}}) {
      ASSERT_EQ(rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof(err)), RD_KAFKA_CONF_OK);
    }
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof(err));
    ASSERT_NE(rk, nullptr) << err;
    rd_kafka_poll_set_consumer(rk);
    rd_kafka_topic_partition_list_t* subs = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(subs, topic.c_str(), RD_KAFKA_PARTITION_UA);
    EXPECT_EQ(rd_kafka_subscribe(rk, subs), RD_KAFKA_RESP_ERR_NO_ERROR);
    rd_kafka_topic_partition_list_destroy(subs);
    std::map<int32_t, std::vector<int64_t>> read;
    const size_t want = (kRecords - 3) + (kRecords - 5) + (kRecords - 7);
    size_t got = 0;
    const auto deadline = Clock::now() + 45s;
    while (got < want && Clock::now() < deadline) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 100);
      if (!m) continue;
      if (!m->err) {
        read[m->partition].push_back(m->offset);
        ++got;
      }
      rd_kafka_message_destroy(m);
    }
    EXPECT_EQ(got, want);
    std::map<int32_t, int64_t> first;
    for (const auto& [p, offsets] : read) first[p] = offsets.front();
    EXPECT_EQ(first, (std::map<int32_t, int64_t>{{0, 3}, {1, 5}, {2, 7}}));
    rd_kafka_topic_partition_list_t* commit = rd_kafka_topic_partition_list_new(3);
    rd_kafka_topic_partition_list_add(commit, topic.c_str(), 0)->offset = 6;
    rd_kafka_topic_partition_list_add(commit, topic.c_str(), 1)->offset = 8;
    rd_kafka_topic_partition_list_add(commit, topic.c_str(), 2)->offset = 9;
    EXPECT_EQ(rd_kafka_commit(rk, commit, 0), RD_KAFKA_RESP_ERR_NO_ERROR);
    rd_kafka_topic_partition_list_destroy(commit);
    rd_kafka_consumer_close(rk);
    rd_kafka_destroy(rk);
  }
  EXPECT_EQ(Fetch(*conn_, group, topic, kPartitions),
            (std::map<int32_t, int64_t>{{0, 6}, {1, 8}, {2, 9}}));

  // kafkajs starts where librdkafka committed, reads the rest and commits it.
  auto lines = RunKafkajs(*cluster_, "group.js",
                          {"resume", group, topic, std::to_string(kPartitions), "7"}, 60);
  std::map<int32_t, int64_t> first;
  for (const auto& l : lines) {
    if (l.at("event") != "record") continue;
    const auto p = static_cast<int32_t>(l.at("partition").to_number<int>());
    const auto o = l.at("offset").to_number<int64_t>();
    if (!first.count(p) || o < first[p]) first[p] = o;
  }
  EXPECT_EQ(first, (std::map<int32_t, int64_t>{{0, 6}, {1, 8}, {2, 9}}));
  EXPECT_EQ(Fetch(*conn_, group, topic, kPartitions),
            (std::map<int32_t, int64_t>{{0, kRecords}, {1, kRecords}, {2, kRecords}}));
}

// zolvane members and a librdkafka member share a cooperative-sticky group: A joins, then L
// (librdkafka), then B; L closes, then B. With `rdkafka_first`, L joins first and leads the
// group, so zolvane members follow its plans.
void SharedCooperativeGroup(GroupE2ETest* t, Cluster& cluster, KafkaConn& conn,
                            bool rdkafka_first) {
  constexpr int kPartitions = 12;
  const std::string topic = rdkafka_first ? "coop-l" : "coop-z";
  const std::string group = topic + "-group";
  KafkajsCreateTopics(cluster, {{topic, kPartitions, {}}});
  ASSERT_FALSE(t->HasFailure());
  Rebalances r(conn, group, {{topic, kPartitions}}, "cooperative-sticky", true);
  auto librdkafka = [&] {
    r.Arrived(
        "L",
        SeatOf(std::make_unique<GroupMember>(
                   cluster.Broker(), group, topic, "L",
                   GroupMember::Settings{{"partition.assignment.strategy", "cooperative-sticky"}}),
               topic));
  };
  auto zolvane = [&](const std::string& id) {
    auto z = std::make_unique<ZolvaneMember>(cluster.Broker(), group,
                                             std::vector<std::string>{topic}, id, true);
    ASSERT_EQ(z->error(), "");
    r.Arrived(id, SeatOf(std::move(z)));
  };
  if (rdkafka_first) librdkafka();
  zolvane("A");
  ASSERT_FALSE(t->HasFailure());
  if (!rdkafka_first) librdkafka();
  zolvane("B");
  ASSERT_FALSE(t->HasFailure());
  ZolvaneMember* a = r.zolvane("A");
  // The newest versions of the group requests, as the agent offers them.
  for (const char* wrote :
       {"wrote JoinGroup v9", "wrote SyncGroup v5", "wrote Heartbeat v4", "wrote OffsetFetch v9"}) {
    EXPECT_GT(a->Logged(wrote), 0) << wrote;
  }
  r.Left("L");
  r.Left("B");
}

TEST_F(GroupE2ETest, ZolvaneAndLibrdkafkaShareACooperativeStickyGroup) {
  SharedCooperativeGroup(this, *cluster_, *conn_, false);
}

TEST_F(GroupE2ETest, ZolvaneFollowsALibrdkafkaLeaderInACooperativeStickyGroup) {
  SharedCooperativeGroup(this, *cluster_, *conn_, true);
}

// zolvane members with the eager sticky balancer and a kafkajs member with the "sticky" assigner
// share a group on the agent, either client leading: each leader's plan is taken by the others,
// members that stay keep their partitions, and zolvane members give back everything before each
// new assignment.
TEST_F(GroupE2ETest, ZolvaneAndKafkajsShareAnEagerStickyGroup) {
  CreateTopic("eager-z", 12);
  ASSERT_FALSE(HasFailure());
  SharedEagerStickyGroup(cluster_->Broker(), cluster_->Dir(), conn_.get(), "eager-z", 12, false);
}

TEST_F(GroupE2ETest, ZolvaneFollowsAKafkajsLeaderInAnEagerStickyGroup) {
  CreateTopic("eager-js", 12);
  ASSERT_FALSE(HasFailure());
  SharedEagerStickyGroup(cluster_->Broker(), cluster_->Dir(), conn_.get(), "eager-js", 12, true);
}

// A zolvane member with an instance ID closes and starts again inside its session: it sent no
// LeaveGroup, the group stays Stable meanwhile, and it gets its partitions back while the
// librdkafka member keeps its own.
TEST_F(GroupE2ETest, StaticZolvaneMemberRestartedWithinItsSessionGetsItsPartitionsBack) {
  constexpr int kPartitions = 6;
  const std::string topic = "zstatic", group = "zstatic-group";
  CreateTopic(topic, kPartitions);
  ASSERT_FALSE(HasFailure());
  auto librdkafka = std::make_unique<GroupMember>(
      cluster_->Broker(), group, topic, "L",
      GroupMember::Settings{{"partition.assignment.strategy", "cooperative-sticky"}});
  auto start = [&] {
    return std::make_unique<ZolvaneMember>(cluster_->Broker(), group,
                                           std::vector<std::string>{topic}, "Z", true,
                                           std::vector<zir::Opt>{zir::InstanceID("z-static")});
  };
  auto z = start();
  ASSERT_EQ(z->error(), "");
  auto held = [&] {
    auto o = librdkafka->Owned();
    return Views{{"L", o.empty() ? Owned{} : Owned{{topic, o}}}, {"Z", z ? z->Held() : Owned{}}};
  };
  auto first = Settle(*conn_, group, {{topic, kPartitions}}, 2, held);
  ASSERT_TRUE(first);
  const Views plan = first->Plan();
  // Under load librdkafka may have joined alone and given half back already: only what it gives
  // up from here on counts.
  const int revoked_before = librdkafka->Revoked();

  z->Close();
  EXPECT_EQ(z->Logged("leaving group"), 0);
  EXPECT_EQ(z->LoggedStarting("wrote LeaveGroup"), 0);
  z.reset();
  GroupState meanwhile = Describe(*conn_, group);
  EXPECT_EQ(meanwhile.state, "Stable");
  EXPECT_EQ(meanwhile.Plan(), plan);

  z = start();
  auto again = Settle(*conn_, group, {{topic, kPartitions}}, 2, held);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Plan(), plan);
  EXPECT_EQ(librdkafka->Revoked(), revoked_before);
}

// A zolvane leader consumes one topic; the kafkajs member also consumes a second one. When the
// second topic gains partitions, the leader, which watches it for the group, rebalances and the
// new partitions are handed to the kafkajs member.
TEST_F(GroupE2ETest, ZolvaneLeaderRebalancesWhenATopicOnlyKafkajsConsumesGrows) {
  const std::string mine = "z-only", theirs = "js-too", group = "external-group";
  KafkajsCreateTopics(*cluster_, {{mine, 2, {}}, {theirs, 2, {}}});
  ASSERT_FALSE(HasFailure());
  // The leader learns of the new partitions from its next metadata refresh.
  auto z = std::make_unique<ZolvaneMember>(
      cluster_->Broker(), group, std::vector<std::string>{mine}, "Z", false,
      std::vector<zir::Opt>{zir::MetadataMinAge(std::chrono::milliseconds(500)),
                            zir::MetadataMaxAge(std::chrono::seconds(1))});
  ASSERT_EQ(z->error(), "");
  KafkajsMembers js(*cluster_, group);
  auto held = [&] {
    Views v = js.Held();
    v["Z"] = z->Held();
    return v;
  };
  ASSERT_TRUE(Settle(*conn_, group, {{mine, 2}}, 1, held, false));
  ASSERT_TRUE(js.Run("join a " + mine + "," + theirs));
  ASSERT_TRUE(Settle(*conn_, group, {{mine, 2}, {theirs, 2}}, 2, held, false));
  EXPECT_GT(z->Logged("joined, balancing group"), 0) << "zolvane did not lead";
  ASSERT_TRUE(js.Run("partitions " + theirs + " 4"));
  auto grown = Settle(*conn_, group, {{mine, 2}, {theirs, 4}}, 2, held, false);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->Plan().at(KafkajsMembers::ClientID("a")).at(theirs),
            (std::set<int32_t>{0, 1, 2, 3}));
}

// A cooperative-sticky librdkafka member polled by the test's own thread (so that its rebalance
// callbacks run there too). It commits each record it reads, synchronously, before it reads the
// next one, and notes every read with whether the coordinator took its commit.
class CommittingMember {
 public:
  struct Read {
    int32_t partition = 0;
    int64_t offset = 0;
    std::string value;
    bool committed = false;
  };

  CommittingMember(const std::string& broker, const std::string& group, const std::string& topic) {
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"bootstrap.servers", broker},
             {"group.id", group},
             {"session.timeout.ms", "10000"},
             {"partition.assignment.strategy", "cooperative-sticky"},
             {"enable.auto.commit", "false"},
             {"auto.offset.reset", "earliest"}}) {
      EXPECT_EQ(rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof(err)), RD_KAFKA_CONF_OK)
          << k << ": " << err;
    }
    rd_kafka_conf_set_rebalance_cb(conf, &CommittingMember::OnRebalance);
    rd_kafka_conf_set_opaque(conf, this);
    rk_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof(err));
    EXPECT_NE(rk_, nullptr) << err;
    if (!rk_) return;
    rd_kafka_poll_set_consumer(rk_);
    rd_kafka_topic_partition_list_t* sub = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(sub, topic.c_str(), RD_KAFKA_PARTITION_UA);
    EXPECT_EQ(rd_kafka_subscribe(rk_, sub), RD_KAFKA_RESP_ERR_NO_ERROR);
    rd_kafka_topic_partition_list_destroy(sub);
  }
  ~CommittingMember() { Close(); }
  CommittingMember(const CommittingMember&) = delete;
  CommittingMember& operator=(const CommittingMember&) = delete;

  // Serves the client for up to `ms`: at most one record, read and committed.
  void Poll(int ms) {
    if (!rk_) return;
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk_, ms);
    if (!m) return;
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      Read r{m->partition, m->offset,
             m->payload ? std::string(static_cast<const char*>(m->payload), m->len) : "<null>"};
      r.committed = rd_kafka_commit_message(rk_, m, 0) == RD_KAFKA_RESP_ERR_NO_ERROR;
      reads_.push_back(std::move(r));
    } else if (m->err != RD_KAFKA_RESP_ERR__PARTITION_EOF) {
      errors_.push_back(rd_kafka_message_errstr(m));
    }
    rd_kafka_message_destroy(m);
  }
  // Stops reading the partitions it holds; the client goes on serving the group.
  void Pause() {
    rd_kafka_topic_partition_list_t* parts = nullptr;
    ASSERT_EQ(rd_kafka_assignment(rk_, &parts), RD_KAFKA_RESP_ERR_NO_ERROR);
    EXPECT_EQ(rd_kafka_pause_partitions(rk_, parts), RD_KAFKA_RESP_ERR_NO_ERROR);
    rd_kafka_topic_partition_list_destroy(parts);
  }
  // Leaves the group (the revoke callback runs first) and ends the client.
  void Close() {
    if (!rk_) return;
    rd_kafka_consumer_close(rk_);
    rd_kafka_destroy(rk_);
    rk_ = nullptr;
  }

  const std::set<int32_t>& owned() const { return owned_; }
  const std::vector<Read>& reads() const { return reads_; }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  static void OnRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err,
                          rd_kafka_topic_partition_list_t* parts, void* opaque) {
    auto* self = static_cast<CommittingMember*>(opaque);
    const bool assign = err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS;
    for (int i = 0; i < parts->cnt; ++i) {
      if (assign) {
        self->owned_.insert(parts->elems[i].partition);
      } else {
        self->owned_.erase(parts->elems[i].partition);
      }
    }
    rd_kafka_error_t* e =
        assign ? rd_kafka_incremental_assign(rk, parts) : rd_kafka_incremental_unassign(rk, parts);
    if (e) rd_kafka_error_destroy(e);
  }

  rd_kafka_t* rk_ = nullptr;
  std::set<int32_t> owned_;
  std::vector<Read> reads_;
  std::vector<std::string> errors_;
};

// Partitions change hands twice while records flow: to a second member as it joins, and back
// from the first one as it leaves with part of its share unread. Each new owner starts where
// the one before committed: every record is read, at its offset with its value, and a record is
// read again only when the commit of its earlier read was refused.
TEST_F(GroupE2ETest, LibrdkafkaMembersHandOverPartitionsAtTheCommittedOffsets) {
  constexpr int kPartitions = 4, kHalf = 20;
  const std::string topic = "handover", group = "handover-group";
  CreateTopic(topic, kPartitions);
  ASSERT_FALSE(HasFailure());
  Produce(topic, kPartitions, kHalf);
  ASSERT_FALSE(HasFailure());
  auto poll_until = [](const std::vector<CommittingMember*>& members,
                       const std::function<bool()>& done) {
    for (const auto deadline = Clock::now() + 45s; Clock::now() < deadline;) {
      if (done()) return true;
      for (CommittingMember* m : members) m->Poll(20);
    }
    return done();
  };

  CommittingMember a(cluster_->Broker(), group, topic);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(poll_until({&a}, [&] { return a.reads().size() >= kPartitions * kHalf; }))
      << a.reads().size() << " read\n"
      << cluster_->AgentLog();
  // The second member takes its share at what the first committed.
  CommittingMember b(cluster_->Broker(), group, topic);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(poll_until({&a, &b}, [&] {
    std::set<int32_t> all(a.owned().begin(), a.owned().end());
    all.insert(b.owned().begin(), b.owned().end());
    return !a.owned().empty() && !b.owned().empty() &&
           a.owned().size() + b.owned().size() == kPartitions && all.size() == kPartitions;
  })) << "the two members did not split the partitions";
  const std::set<int32_t> first_share = a.owned();
  Produce(topic, kPartitions, kHalf, kHalf);
  ASSERT_FALSE(HasFailure());
  // The first member reads a few of the new records of its share, then leaves with the rest.
  const size_t a_before = a.reads().size();
  ASSERT_TRUE(poll_until({&a, &b}, [&] { return a.reads().size() >= a_before + 5; }));
  a.Pause();
  a.Close();
  auto distinct = [&] {
    std::set<std::pair<int32_t, int64_t>> seen;
    for (const CommittingMember* m : {&a, &b}) {
      for (const auto& r : m->reads()) seen.emplace(r.partition, r.offset);
    }
    return seen;
  };
  ASSERT_TRUE(poll_until({&b}, [&] { return distinct().size() >= kPartitions * 2 * kHalf; }))
      << distinct().size() << " distinct records read";
  // The second member holds every partition now.
  EXPECT_EQ(b.owned().size(), static_cast<size_t>(kPartitions));

  EXPECT_TRUE(a.errors().empty()) << a.errors().front();
  EXPECT_TRUE(b.errors().empty()) << b.errors().front();
  // In read order: the first read of each record, and a repeat only after a refused commit.
  std::map<std::pair<int32_t, int64_t>, bool> first_read_committed;
  size_t repeats = 0;
  for (const auto* m : {&a, &b}) {
    std::map<int32_t, int64_t> last;  // per partition, the member's last offset read
    for (const auto& r : m->reads()) {
      SCOPED_TRACE(std::string(m == &a ? "first" : "second") + " member, partition " +
                   std::to_string(r.partition) + " offset " + std::to_string(r.offset));
      EXPECT_EQ(r.value, "p" + std::to_string(r.partition) + "-" + std::to_string(r.offset));
      auto l = last.find(r.partition);
      EXPECT_TRUE(l == last.end() || r.offset == l->second + 1) << "after " << l->second;
      last[r.partition] = r.offset;
      auto [it, fresh] =
          first_read_committed.emplace(std::make_pair(r.partition, r.offset), r.committed);
      if (!fresh) {
        ++repeats;
        EXPECT_FALSE(it->second) << "read again although its commit was taken";
      }
    }
  }
  EXPECT_EQ(first_read_committed.size(), static_cast<size_t>(kPartitions * 2 * kHalf));
  // The hand-overs happened with records left to read: the second member read on partitions of
  // the first member's final share, after it.
  size_t after_leave = 0;
  for (const auto& r : b.reads()) after_leave += first_share.count(r.partition) ? 1 : 0;
  EXPECT_GT(after_leave, 0u);
  std::cout << a.reads().size() << " records read by the first member, " << b.reads().size()
            << " by the second, " << repeats << " read again\n";
  EXPECT_EQ(
      Fetch(*conn_, group, topic, kPartitions),
      (std::map<int32_t, int64_t>{{0, 2 * kHalf}, {1, 2 * kHalf}, {2, 2 * kHalf}, {3, 2 * kHalf}}));
}

// What zolvane commits is where librdkafka starts, and what librdkafka commits is where zolvane
// starts. The member's own revoke callback replaces the default one, so it commits by hand.
TEST_F(GroupE2ETest, ZolvaneAndLibrdkafkaStartWhereTheOtherCommitted) {
  constexpr int kPartitions = 3;
  const std::string topic = "zresume", group = "zresume-group";
  CreateTopic(topic, kPartitions);
  ASSERT_FALSE(HasFailure());
  Produce(topic, kPartitions, 10);
  ASSERT_FALSE(HasFailure());
  {
    ZolvaneMember z(cluster_->Broker(), group, {topic}, "Z", true);
    ASSERT_EQ(z.error(), "");
    EXPECT_TRUE(WaitUntil(
        [&] {
          auto read = z.Read()[topic];
          for (int p = 0; p < kPartitions; ++p) {
            if (read[p].empty() || read[p].back() != 9) return false;
          }
          return true;
        },
        25000ms));
    EXPECT_FALSE(zir::testutil::run(z.client().CommitUncommittedOffsets(core::Context())));
    z.Close();
    EXPECT_GT(z.Logged("wrote OffsetCommit v9"), 0);
    EXPECT_GT(z.Logged("wrote OffsetFetch v9"), 0);
  }
  EXPECT_EQ(Fetch(*conn_, group, topic, kPartitions),
            (std::map<int32_t, int64_t>{{0, 10}, {1, 10}, {2, 10}}));
  // librdkafka commits a little way back; zolvane starts exactly there.
  {
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    ASSERT_EQ(
        rd_kafka_conf_set(conf, "bootstrap.servers", cluster_->Broker().c_str(), err, sizeof(err)),
        RD_KAFKA_CONF_OK);
    ASSERT_EQ(rd_kafka_conf_set(conf, "group.id", group.c_str(), err, sizeof(err)),
              RD_KAFKA_CONF_OK);
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof(err));
    ASSERT_NE(rk, nullptr) << err;
    rd_kafka_topic_partition_list_t* commit = rd_kafka_topic_partition_list_new(3);
    rd_kafka_topic_partition_list_add(commit, topic.c_str(), 0)->offset = 4;
    rd_kafka_topic_partition_list_add(commit, topic.c_str(), 1)->offset = 6;
    rd_kafka_topic_partition_list_add(commit, topic.c_str(), 2)->offset = 8;
    EXPECT_EQ(rd_kafka_commit(rk, commit, 0), RD_KAFKA_RESP_ERR_NO_ERROR);
    rd_kafka_topic_partition_list_destroy(commit);
    rd_kafka_destroy(rk);
  }
  ZolvaneMember z(cluster_->Broker(), group, {topic}, "Z2", true);
  ASSERT_EQ(z.error(), "");
  std::map<int32_t, int64_t> first;
  EXPECT_TRUE(WaitUntil(
      [&] {
        first.clear();
        auto read = z.Read();
        for (const auto& [p, offsets] : read[topic]) first[p] = offsets.front();
        return first.size() == kPartitions;
      },
      25000ms));
  EXPECT_EQ(first, (std::map<int32_t, int64_t>{{0, 4}, {1, 6}, {2, 8}}));
}

}  // namespace
}  // namespace vt::e2e
