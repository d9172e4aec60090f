/*
 * Tests the group balancing code at three levels: encoding and decoding of member metadata and
 * assignments, the cooperative adjustment of a plan, and the whole leader step from join members
 * to sync assignments. Small helpers build members from encoded subscriptions, and the results are
 * decoded back into maps keyed by member ID, so most plan checks compare plain maps. The leader
 * tests go through Lead, which swaps the metadata fetch for fixed topic counts and records log
 * lines for inspection. The last test drives many rounds in which each round's assignment becomes
 * what the members report owning in the next, so errors that need history to appear can show up.
 */
#include "zolvane/pkg/zir/balancer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <stdexcept>

#include "zolvane/pkg/kbin/kbin.h"
#include "zolvane/pkg/zir/logger.h"

namespace zolvane::zir {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

struct Line {
  LogLevel level;
  std::string msg;
  std::map<std::string, std::string> kv;
};

class RecordingLogger final : public Logger {
 public:
  LogLevel Level() const override { return LogLevelDebug; }
  void Log(LogLevel level, std::string_view msg, const KeyVals& kv) override {
    Line l{level, std::string(msg), {}};
    // Keys and values alternate in one flat list. The bound i + 1 < size skips a trailing key that
    // has no value.
    for (size_t i = 0; i + 1 < kv.size(); i += 2) {
      // The cast by value throws std::bad_any_cast when a key was not passed as a const char*,
      // whereas the pointer casts on the value below just yield null on a mismatch.
      std::string key = std::any_cast<const char*>(kv[i]);
      if (const auto* s = std::any_cast<std::string>(&kv[i + 1])) {
        l.kv[key] = *s;
      } else if (const auto* e = std::any_cast<vt::core::Error>(&kv[i + 1])) {
        l.kv[key] = e->message();
      }
    }
    lines.push_back(std::move(l));
  }
  // Returns the first line with exactly this message, or null. The pointer goes into lines, so a
  // later Log call may invalidate it by growing the vector.
  const Line* Find(std::string_view msg) const {
    for (const auto& l : lines) {
      if (l.msg == msg) return &l;
    }
    return nullptr;
  }
  std::vector<Line> lines;
};

JoinGroupResponseMember Member(std::string id, std::string metadata,
                               std::optional<std::string> instance = std::nullopt) {
  JoinGroupResponseMember m;
  m.MemberId = std::move(id);
  m.GroupInstanceId = std::move(instance);
  m.Metadata = std::move(metadata);
  return m;
}

// Encodes version 3 metadata with no user data. The owned map yields one entry per topic in topic
// order; a generation of -1 stands for none.
std::string Subscription(std::vector<std::string> topics, TopicPartitionsMap owned = {},
                         int32_t generation = -1) {
  kafkaproto::ConsumerSubscription s;
  s.version = 3;
  s.topics = std::move(topics);
  for (auto& [t, ps] : owned) s.owned_partitions.push_back({t, ps});
  s.generation = generation;
  return *kafkaproto::EncodeSubscription(s);
}

// Turns encoded assignments into maps that can be compared directly. An assignment that fails to
// parse is recorded as a test failure and stands as an empty map, so the remaining members are
// still decoded.
std::map<std::string, TopicPartitionsMap> Decode(
    const std::vector<SyncGroupRequestAssignment>& as) {
  std::map<std::string, TopicPartitionsMap> out;
  for (const auto& a : as) {
    auto m = ParseConsumerSyncAssignment(a.Assignment.view());
    EXPECT_TRUE(m.ok()) << m.error().message();
    out[a.MemberId] = m.ok() ? *m : TopicPartitionsMap{};
  }
  return out;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and so
// cannot be used in a function that returns one. On failure the caller gets null.
std::shared_ptr<ConsumerBalancer> MustConsumerBalancer(
    std::vector<JoinGroupResponseMember> members) {
  auto b = NewConsumerBalancer(std::make_shared<stickyBalancer>(), std::move(members));
  EXPECT_TRUE(b.ok()) << b.error().message();
  return b.ok() ? *b : nullptr;
}

TEST(Balancer, MemberOrderPutsInstanceIDsFirst) {
  std::vector<JoinGroupResponseMember> ms = {Member("m2", ""), Member("m1", ""),
                                             Member("b", "", "i2"), Member("c", "", "i1")};
  // Two keys are at work: c comes before b because i1 < i2, although b is the smaller member ID,
  // and the members without an instance ID follow in member ID order.
  std::sort(ms.begin(), ms.end(), joinMemberLess);
  std::vector<std::string> ids;
  for (const auto& m : ms) ids.push_back(m.MemberId);
  EXPECT_THAT(ids, ElementsAre("c", "b", "m1", "m2"));
}

TEST(Balancer, PlanTextAndEncoding) {
  auto b = MustConsumerBalancer({Member("m1", Subscription({"t"})), Member("m2", "")});
  BalancePlan plan = b->NewPlan();
  // Added as 2, 0 on purpose: both the text and the encoded bytes below show 0 before 2.
  plan.AddPartitions(b->Members()[0], "t", {2, 0});
  // A plan knows only the members it was created for. Adding to another one throws instead of
  // creating an entry, so a mistyped ID cannot slip into the assignments.
  EXPECT_THROW(plan.AddPartition(Member("stranger", ""), "t", 1), std::out_of_range);

  // The plan yields an entry for m2 as well, although it was given nothing; its bytes still decode
  // as a valid assignment with no topics.
  auto as = plan.IntoSyncAssignment();
  ASSERT_EQ(as.size(), 2u);
  EXPECT_EQ(as[0].MemberId, "m1");
  EXPECT_EQ(as[1].MemberId, "m2");
  EXPECT_EQ(plan.String(), "m1{t[0 2]}, m2{}");

  // Version 0, one topic "t" with partitions 0 and 2, null user data.
  std::string want;
  kbin::AppendInt16(want, 0);
  kbin::AppendInt32(want, 1);
  kbin::AppendString(want, "t");
  kbin::AppendInt32(want, 2);
  kbin::AppendInt32(want, 0);
  kbin::AppendInt32(want, 2);
  kbin::AppendInt32(want, -1);
  EXPECT_EQ(as[0].Assignment.view(), want);
  auto m2 = kafkaproto::DecodeAssignment(as[1].Assignment.view());
  ASSERT_TRUE(m2.ok());
  EXPECT_TRUE(m2->assigned.empty());
  EXPECT_FALSE(m2->user_data.has_value());
}

TEST(Balancer, ParsingAssignments) {
  // Two array entries both name "t", the first with partition 3 and the second with partition 5.
  // The expected result is {5}, not {3, 5}: lists for a repeated topic are not merged here.
  std::string twice;
  kbin::AppendInt16(twice, 1);
  kbin::AppendInt32(twice, 2);
  for (int32_t p : {3, 5}) {
    kbin::AppendString(twice, "t");
    kbin::AppendInt32(twice, 1);
    kbin::AppendInt32(twice, p);
  }
  kbin::AppendInt32(twice, -1);
  struct Case {
    std::string name;
    std::string in;
    std::optional<TopicPartitionsMap> want;  // absent: fails
  };
  // The version-only input is built with an explicit length, since a string made from the bare
  // literal would end at its first zero byte and come out empty.
  std::vector<Case> cases = {
      {"empty", "", std::nullopt},
      {"version only", std::string("\0\0", 2), std::nullopt},
      {"topic listed twice keeps its last list", twice, TopicPartitionsMap{{"t", {5}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = stickyBalancer().ParseSyncAssignment(c.in);
    if (!c.want) {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().message(), HasSubstr("sync assignment parse failed: "));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(Balancer, MemberMetadataDecoding) {
  // Version 1 without the owned partitions: read as version 0.
  std::string v1;
  kbin::AppendInt16(v1, 1);
  kbin::AppendInt32(v1, 1);
  kbin::AppendString(v1, "t");
  kbin::AppendNullableBytes(v1, std::nullopt);
  // Version 1 with a topic list cut short: fails even as version 0.
  std::string badV1;
  kbin::AppendInt16(badV1, 1);
  kbin::AppendInt32(badV1, 3);
  kbin::AppendString(badV1, "t");
  // Version 3 cut after its topics: the topics still count.
  std::string cut = Subscription({"b", "a"});
  // Two bytes of version, four of topic count, three for each one-letter topic (a two-byte length
  // and the letter), then two more bytes, so the cut falls inside the field after the topics.
  cut.resize(2 + 4 + 3 + 3 + 2);

  // Metadata of a single byte cannot even hold the two-byte version, yet it does not fail the
  // build: that member simply takes part with no topics.
  auto b = MustConsumerBalancer({Member("one", v1), Member("cut", cut), Member("junk", "\xff")});
  // Indexes follow the order in which the members were passed in. Sorting members is not done by
  // this constructor.
  auto [m0, s0] = b->MemberAt(0);
  EXPECT_EQ(s0.version, 0);
  EXPECT_THAT(s0.topics, ElementsAre("t"));
  EXPECT_EQ(s0.generation, -1);
  auto [m1, s1] = b->MemberAt(1);
  EXPECT_THAT(s1.topics, ElementsAre("a", "b"));  // sorted in place
  EXPECT_EQ(b->MemberAt(2).second.topics.size(), 0u);
  // The union over all members, which is the set of topics whose partition counts are needed. The
  // unreadable member adds nothing to it.
  EXPECT_EQ(b->MemberTopics(), (std::set<std::string>{"a", "b", "t"}));

  auto failed = NewConsumerBalancer(std::make_shared<stickyBalancer>(), {Member("bad", badV1)});
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), HasSubstr("unable to read member metadata: "));

  EXPECT_THROW(b->Balance({{"t", 1}}), std::logic_error);
}

TEST(Balancer, JoinGroupMetadata) {
  TopicPartitionsMap current = {{"a", {0, 2}}, {"b", {1}}};
  for (bool cooperative : {false, true}) {
    SCOPED_TRACE(cooperative ? "cooperative" : "eager");
    stickyBalancer sb;
    sb.cooperative = cooperative;
    EXPECT_EQ(sb.ProtocolName(), cooperative ? "cooperative-sticky" : "sticky");
    auto meta = sb.JoinGroupMetadata({"a", "b"}, current, 7);
    ASSERT_TRUE(meta.ok());
    auto s = kafkaproto::DecodeSubscription(*meta);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->version, 3);
    EXPECT_THAT(s->topics, ElementsAre("a", "b"));
    EXPECT_EQ(s->generation, 7);
    EXPECT_FALSE(s->rack_id.has_value());
    std::vector<kafkaproto::TopicPartitions> want = {{"a", {0, 2}}, {"b", {1}}};
    // An eager member gives up its partitions before it rejoins, so it reports no owned
    // partitions. Both modes still put the earlier assignment in the user data, which is what the
    // sticky plan is based on for eager members.
    EXPECT_EQ(s->owned_partitions, cooperative ? want : std::vector<kafkaproto::TopicPartitions>{});
    ASSERT_TRUE(s->user_data.has_value());
    auto ud = kafkaproto::DecodeStickyUserData(*s->user_data);
    ASSERT_TRUE(ud.ok());
    EXPECT_EQ(ud->previous, want);
    EXPECT_EQ(ud->generation, 7);
  }
  // Without a generation the user data ends after the partitions.
  auto meta = stickyBalancer().JoinGroupMetadata({"a"}, {{"a", {0}}}, -1);
  ASSERT_TRUE(meta.ok());
  auto s = kafkaproto::DecodeSubscription(*meta);
  ASSERT_TRUE(s.ok());
  // Topic count 4, topic name 2 + 1, partition count 4 and one partition 4 make 15 bytes. A
  // generation would follow these.
  EXPECT_EQ(s->user_data->size(), 4u + 2 + 1 + 4 + 4);
}

// One adjustment: what members report owning, the plan before the step and the plan expected after
// it. The expected maps are compared exactly, so a member that loses its last partition of a topic
// must lose the topic key too, not keep it with an empty list.
struct AdjustCase {
  std::string name;
  std::vector<std::pair<std::string, TopicPartitionsMap>> owned;  // in member order
  std::map<std::string, TopicPartitionsMap> plan;
  std::map<std::string, TopicPartitionsMap> want;
};

TEST(Balancer, AdjustCooperative) {
  // In the last case m1 owns 0, 1 and 2 and the plan leaves it 0. Partitions 1 and 2 are still
  // held by m1 and are left out of the plan altogether, while 3 has no owner and goes to m2
  // straight away. In the third case the same holds between two members that each keep or lose
  // whole topics.
  std::vector<AdjustCase> cases = {
      {"moved partition waits for its owner to revoke it",
       {{"m1", {{"t", {0, 1}}}}, {"m2", {}}},
       {{"m1", {{"t", {0}}}}, {"m2", {{"t", {1}}}}},
       {{"m1", {{"t", {0}}}}, {"m2", {}}}},
      {"partition of a member that left is assigned at once",
       {{"m1", {{"t", {0}}}}, {"m2", {}}},
       {{"m1", {{"t", {0}}}}, {"m2", {{"t", {1}}}}},
       {{"m1", {{"t", {0}}}}, {"m2", {{"t", {1}}}}}},
      {"topic the owner lost entirely",
       {{"m1", {{"t", {0, 1}}, {"u", {0}}}}, {"m2", {{"u", {1}}}}},
       {{"m1", {{"u", {0, 1}}}}, {"m2", {{"t", {0, 1}}}}},
       {{"m1", {{"u", {0}}}}, {"m2", {}}}},
      {"only the moved partition is held back",
       {{"m1", {{"t", {0, 1, 2}}}}, {"m2", {}}},
       {{"m1", {{"t", {0}}}}, {"m2", {{"t", {1, 2, 3}}}}},
       {{"m1", {{"t", {0}}}}, {"m2", {{"t", {3}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<JoinGroupResponseMember> ms;
    // The members all subscribe to "t" alone, even where "u" is moved: the adjustment works from
    // owned and planned partitions. They share generation 1, so no claim is older than another.
    for (const auto& [id, owned] : c.owned) ms.push_back(Member(id, Subscription({"t"}, owned, 1)));
    auto b = MustConsumerBalancer(ms);
    BalancePlan plan = b->NewPlan();
    // Writes straight into the plan's map, replacing what the member had, so a case can set any
    // plan without running the sticky algorithm.
    for (const auto& [id, tps] : c.plan) plan.AsMemberIDMap()[id] = tps;
    plan.AdjustCooperative(*b);
    EXPECT_EQ(Decode(plan.IntoSyncAssignment()), c.want);
  }
}

// A member that owns nothing comes first and is given partitions that others still own, so its
// whole entry for each topic is held back and removed while the adjustment still looks topics up.
TEST(Balancer, AdjustCooperativeHoldsBackWholeTopicsOfAMemberThatOwnedNothing) {
  TopicPartitionsMap owned;
  std::map<std::string, TopicPartitionsMap> plan;
  // Each topic repeats one move: m2 owns 0 and 1, and the plan gives 1 to m1. Holding it back
  // empties m1's list 400 times, while m2 keeps 0 everywhere.
  for (int i = 0; i < 400; ++i) {
    const std::string t = "topic-" + std::to_string(i);
    owned[t] = {0, 1};
    plan["m1"][t] = {1};
    plan["m2"][t] = {0};
  }
  auto b = MustConsumerBalancer(
      {Member("m1", Subscription({"t"}, {}, 1)), Member("m2", Subscription({"t"}, owned, 1))});
  BalancePlan p = b->NewPlan();
  for (const auto& [id, tps] : plan) p.AsMemberIDMap()[id] = tps;
  p.AdjustCooperative(*b);
  std::map<std::string, TopicPartitionsMap> want = {{"m1", {}}, {"m2", plan["m2"]}};
  EXPECT_EQ(Decode(p.IntoSyncAssignment()), want);
}

// Balances through the leader's step with the given counts.
vt::core::Result<std::vector<SyncGroupRequestAssignment>> Lead(
    const GroupBalancer& gb, std::vector<JoinGroupResponseMember> members, TopicCounts counts,
    RecordingLogger& log, bool skip = false) {
  // The members are Lead's own copy, so a caller can pass the same list again whatever the
  // leader's step does to it. The callback ignores the requested topics and returns the fixed
  // counts.
  return balanceGroupWith(
      gb, members, skip, log,
      [&](const std::set<std::string>&) -> vt::core::Result<TopicCounts> { return counts; });
}

// A member that lists its owned topic once per partition and then many times more with nothing
// (metadata may hold hundreds of thousands of such entries) owns what all its entries name, and
// the leader's cooperative step compares the topic with its plan once.
TEST(Balancer, AMemberRepeatingAnOwnedTopicIsAdjustedOnce) {
  constexpr int32_t kParts = 2000;
  kafkaproto::ConsumerSubscription s;
  s.version = 3;
  s.topics = {"t"};
  s.generation = 1;
  for (int32_t p = 0; p < kParts; ++p) s.owned_partitions.push_back({"t", {p}});
  // Pads the 2000 single-partition entries with 1000 empty ones for the same topic. If a later
  // entry replaced an earlier one, m1 would seem to own nothing, and m2 would get its half at once
  // instead of the empty assignment expected below.
  s.owned_partitions.resize(kParts + 1000, {"t", {}});
  std::vector<JoinGroupResponseMember> members = {Member("m1", *kafkaproto::EncodeSubscription(s)),
                                                  Member("m2", Subscription({"t"}, {}, 1))};
  RecordingLogger log;
  auto as = Lead(*CooperativeStickyBalancer(), members, {{"t", kParts}}, log);
  ASSERT_TRUE(as.ok()) << as.error().message();
  // m1 keeps half of what it owns; the other half goes to m2 only once m1 has revoked it.
  std::map<std::string, TopicPartitionsMap> got = Decode(*as);
  EXPECT_EQ(got.at("m1").at("t").size(), static_cast<size_t>(kParts / 2));
  EXPECT_TRUE(got.at("m2").empty());
}

TEST(Balancer, FindBalancer) {
  RecordingLogger log;
  std::vector<std::shared_ptr<const GroupBalancer>> ours = {StickyBalancer(),
                                                            CooperativeStickyBalancer()};
  // The third argument names the operation and becomes the start of the logged message when
  // nothing matches; the fourth is compared with the balancers' protocol names.
  auto found = findBalancer(ours, log, "sync assignment", "cooperative-sticky");
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE((*found)->IsCooperative());

  auto missing = findBalancer(ours, log, "balance group", "range");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "unable to balance: none of our balancers have a name equal to the balancer chosen "
            "for balancing (range)");
  const Line* l = log.Find("balance group could not find broker-chosen balancer");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->level, LogLevelError);
  EXPECT_EQ(l->kv.at("kafka_choice"), "range");
  EXPECT_EQ(l->kv.at("our_set"), "sticky, cooperative-sticky");
}

// A custom protocol over the consumer protocol that counts its balancing runs.
struct CountingBalancer final : GroupBalancer, ConsumerBalancerBalance {
  // Mutable because Balance is const and must still count.
  mutable int runs = 0;
  bool IsCooperative() const override { return false; }
  std::string ProtocolName() const override { return "custom"; }
  vt::core::Result<std::string> JoinGroupMetadata(const std::vector<std::string>&,
                                                  const TopicPartitionsMap&,
                                                  int32_t) const override {
    return std::string();
  }
  vt::core::Result<MemberBalancerResult> MemberBalancer(
      const std::vector<JoinGroupResponseMember>& members) const override {
    // The aliasing constructor with an empty owner gives a pointer to this object that owns
    // nothing. The balancer lives on the test's stack, so a consumer balancer built from it must
    // not outlive it.
    auto self = std::shared_ptr<const ConsumerBalancerBalance>(
        std::shared_ptr<const CountingBalancer>(), this);
    auto b = NewConsumerBalancer(self, members);
    if (!b.ok()) return b.error();
    return MemberBalancerResult{*b, (*b)->MemberTopics()};
  }
  vt::core::Result<TopicPartitionsMap> ParseSyncAssignment(std::string_view a) const override {
    return ParseConsumerSyncAssignment(a);
  }
  std::shared_ptr<IntoSyncAssigner> Balance(ConsumerBalancer& b,
                                            const TopicCounts&) const override {
    ++runs;
    // An empty plan is enough, since only the number of runs is of interest.
    return std::make_shared<BalancePlan>(b.NewPlan());
  }
};

TEST(Balancer, LeaderBalancing) {
  // Listed with m2 first and its partitions as 1, 0. The logs below show m1 first, because it has
  // an instance ID, and the partitions in ascending order.
  std::vector<JoinGroupResponseMember> members = {
      Member("m2", Subscription({"t"}, {{"t", {1, 0}}}, 3)),
      Member("m1", Subscription({"t"}), "static-1")};

  {
    SCOPED_TRACE("skip assignment with a custom protocol");
    CountingBalancer custom;
    RecordingLogger log;
    // With skipping on, the custom balancer is not run and the assignments come back empty, but
    // the members are still logged. The second call, with skipping off, brings the run count to
    // one.
    auto as = Lead(custom, members, {{"t", 2}}, log, true);
    ASSERT_TRUE(as.ok());
    EXPECT_TRUE(as->empty());
    EXPECT_EQ(custom.runs, 0);
    EXPECT_NE(log.Find("balance group member"), nullptr);
    auto again = Lead(custom, members, {{"t", 2}}, log, false);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(custom.runs, 1);
  }
  {
    SCOPED_TRACE("skip assignment is ignored for known protocols");
    RecordingLogger log;
    auto as = Lead(*CooperativeStickyBalancer(), members, {{"t", 2}}, log, true);
    ASSERT_TRUE(as.ok());
    // m2 keeps t[0]; t[1] goes to m1 only once m2 has revoked it.
    ASSERT_EQ(as->size(), 2u);
    EXPECT_EQ(Decode(*as),
              (std::map<std::string, TopicPartitionsMap>{{"m1", {}}, {"m2", {{"t", {0}}}}}));
    std::vector<std::string> interests;
    for (const auto& l : log.lines) {
      if (l.msg == "balance group member") interests.push_back(l.kv.at("interests"));
    }
    EXPECT_THAT(interests, ElementsAre("interested topics: [t], previously owned: ",
                                       "interested topics: [t], previously owned: t[0 1]"));
    const Line* first = log.Find("balance group member");
    EXPECT_EQ(first->kv.at("instance_id"), "static-1");
    const Line* balanced = log.Find("balanced");
    ASSERT_NE(balanced, nullptr);
    // The logged plan is the one after the cooperative adjustment: it shows m1 with nothing,
    // although t[1] is meant for it.
    EXPECT_EQ(balanced->kv.at("plan"), "m1{}, m2{t[0]}");
  }
  {
    SCOPED_TRACE("eager members keep what their user data says they had");
    RecordingLogger log;
    // The eager metadata names t[0] only in its user data. m2 keeps that partition, and m1 gets
    // t[1] in the same round because nothing is held back in eager mode.
    auto meta = StickyBalancer()->JoinGroupMetadata({"t"}, {{"t", {0}}}, 3);
    ASSERT_TRUE(meta.ok());
    auto as =
        Lead(*StickyBalancer(),
             {Member("m2", *meta), Member("m1", Subscription({"t"}), "static-1")}, {{"t", 2}}, log);
    ASSERT_TRUE(as.ok());
    EXPECT_EQ(Decode(*as), (std::map<std::string, TopicPartitionsMap>{{"m1", {{"t", {1}}}},
                                                                      {"m2", {{"t", {0}}}}}));
  }
  {
    SCOPED_TRACE("a failing count fails balancing");
    RecordingLogger log;
    std::vector<JoinGroupResponseMember> ms = members;
    auto as =
        balanceGroupWith(*StickyBalancer(), ms, false, log,
                         [](const std::set<std::string>& topics) -> vt::core::Result<TopicCounts> {
                           // The set holds "t" once though both members subscribe to it.
                           EXPECT_EQ(topics, std::set<std::string>{"t"});
                           return vt::core::Error(
                               "unable to fetch metadata for group "
                               "topics: boom");
                         });
    ASSERT_FALSE(as.ok());
    EXPECT_THAT(as.error().message(), HasSubstr("boom"));
  }
}

TEST(Balancer, RefusesMoreMembersThanTheStickyAlgorithmNumbers) {
  std::vector<JoinGroupResponseMember> ms;
  std::string meta = Subscription({"t"});
  // One member more than the 65534 named in the expected error. The metadata is encoded once and
  // shared, since only the number of members matters.
  for (int i = 0; i < 65535; ++i) ms.push_back(Member("m" + std::to_string(i), meta));
  RecordingLogger log;
  auto as = Lead(*CooperativeStickyBalancer(), ms, {{"t", 3}}, log);
  ASSERT_FALSE(as.ok());
  EXPECT_THAT(as.error().message(), HasSubstr("65534"));
  const Line* l = log.Find("balance failed");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->level, LogLevelError);
}

// Rounds over random membership changes, eager and cooperative. Cooperative: a partition never
// goes to a member while another member still reports owning it. Both: every partition is handed
// out at most once, everything is handed out once membership settles, and a settled group keeps
// its plan.
class BalancingRounds : public testing::TestWithParam<std::tuple<uint32_t, bool>> {};

TEST_P(BalancingRounds, HandOverOnlyWhatIsReleased) {
  // All random choices come from one generator seeded by the parameter, so a failing seed can be
  // run again with the same standard library. Another library may draw different numbers from the
  // same seed, as the distribution's algorithm is not fixed by the standard.
  auto [seed, cooperative] = GetParam();
  std::mt19937 rng(seed);
  auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  TopicCounts counts = {{"a", rnd(1, 200)}, {"b", rnd(1, 200)}, {"c", rnd(1, 100)}};
  std::vector<std::string> names = {"a", "b", "c"};
  struct State {
    std::vector<std::string> topics;
    TopicPartitionsMap owned;
  };
  std::map<std::string, State> group;
  int next = 0;
  auto join = [&] {
    State s;
    for (const auto& t : names) {
      if (rnd(0, 1) == 1) s.topics.push_back(t);
    }
    // A member that drew no topic gets "a", so each member has a subscription.
    if (s.topics.empty()) s.topics.push_back("a");
    // IDs are never reused, so a newcomer cannot be mistaken for a member that left.
    group["m" + std::to_string(next++)] = s;
  };
  for (int i = rnd(1, 30); i > 0; --i) join();

  auto gb = cooperative ? CooperativeStickyBalancer() : StickyBalancer();
  std::map<std::string, TopicPartitionsMap> last;
  for (int32_t gen = 1; gen <= 12; ++gen) {
    bool settle = gen > 9;  // the last rounds change nothing
    // The size check keeps at least one member in the group, so there is always someone to balance
    // for.
    if (!settle && rnd(0, 2) == 0 && group.size() > 1) {
      auto it = group.begin();
      std::advance(it, rnd(0, static_cast<int>(group.size()) - 1));
      // Removing the member also drops its ownership claims, so its partitions count as free in
      // this same round.
      group.erase(it);
    }
    if (!settle && rnd(0, 2) == 0) join();

    std::vector<JoinGroupResponseMember> ms;
    for (const auto& [id, s] : group) {
      // What a member owns was assigned in the round before, hence gen - 1. A newcomer reports the
      // same generation with nothing owned.
      auto meta = gb->JoinGroupMetadata(s.topics, s.owned, gen - 1);
      ASSERT_TRUE(meta.ok());
      ms.push_back(Member(id, *meta));
    }
    RecordingLogger log;
    auto as = Lead(*gb, ms, counts, log);
    ASSERT_TRUE(as.ok()) << as.error().message();
    auto got = Decode(*as);

    // Records who reports each partition as owned. It must be filled before the owned maps are
    // replaced below, or it would describe the new assignment and the check against it would prove
    // nothing.
    std::map<std::pair<std::string, int32_t>, std::string> holder;
    for (const auto& [id, s] : group) {
      for (const auto& [t, ps] : s.owned) {
        for (int32_t p : ps) holder[{t, p}] = id;
      }
    }
    size_t assigned = 0;
    std::set<std::pair<std::string, int32_t>> seen;
    for (const auto& [id, tps] : got) {
      for (const auto& [t, ps] : tps) {
        for (int32_t p : ps) {
          ASSERT_TRUE(seen.insert({t, p}).second) << t << p << " twice";
          // Only cooperative rounds are held to this rule; in eager mode a partition may move
          // directly from one member to another.
          auto h = holder.find({t, p});
          ASSERT_TRUE(!cooperative || h == holder.end() || h->second == id)
              << t << "[" << p << "] given to " << id << " while " << h->second << " holds it";
          ++assigned;
        }
      }
    }
    // Each member takes exactly its new assignment: revoked partitions are released.
    for (auto& [id, s] : group) s.owned = got.at(id);
    // Membership last changes in round 9 at the latest. A cooperative plan may hold partitions
    // back in that round and hand them out in the next, once their owners have dropped them. By
    // round 12 everything must be assigned and the plan must equal that of round 11.
    if (gen == 12) {
      size_t want = 0;
      for (const auto& [t, n] : counts) {
        bool consumed = false;
        for (const auto& [id, s] : group) {
          consumed |= std::find(s.topics.begin(), s.topics.end(), t) != s.topics.end();
        }
        // A topic without subscribers adds nothing to the total, because its partitions have
        // nobody to go to.
        if (consumed) want += n;
      }
      EXPECT_EQ(assigned, want);
      EXPECT_EQ(got, last);
    }
    last = got;
  }
}

// Range leaves out its end, so seeds 1 to 20 run in both modes: 40 tests.
INSTANTIATE_TEST_SUITE_P(Seeds, BalancingRounds,
                         testing::Combine(testing::Range(1u, 21u), testing::Bool()));

}  // namespace
}  // namespace zolvane::zir
