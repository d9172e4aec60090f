/*
 * Tests the balancer in two ways: small fixed groups and limits with known answers, and random
 * groups whose plans are judged by rules. Previous assignments reach it through the members
 * themselves, either encoded as sticky user data or set as cooperative owned partitions with a
 * generation. The random tests carry a plan from one call to the next: each plan is checked,
 * written back into the members and balanced again, first unchanged and then after members leave
 * and join. Validity is checked before stickiness, because the count of kept partitions relies on
 * sorted plans.
 */
#include "zolvane/pkg/zir/internal/sticky/sticky.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <set>
#include <string>

#include "kafkaproto/consumer_protocol.h"
#include "pkg/core/test_allocation_counter.h"
#include "zolvane/pkg/kbin/kbin.h"

namespace zolvane::zir::sticky {
namespace {

using Topics = std::map<std::string, int32_t>;
using MemberPlan = std::map<std::string, std::vector<int32_t>>;

// A negative generation is encoded as given, which lets a test feed the balancer values a normal
// member would not report.
std::string UserData(const MemberPlan& owned, std::optional<int32_t> generation) {
  kafkaproto::StickyUserData u;
  for (const auto& [t, ps] : owned) u.previous.push_back({t, ps});
  u.generation = generation;
  return *kafkaproto::EncodeStickyUserData(u);
}

// Leaves Owned empty, Generation at -1 and Cooperative false, so whatever such a member claims
// comes from its user data alone.
GroupMember Member(std::string id, std::vector<std::string> topics, std::string userData = {}) {
  GroupMember m;
  m.ID = std::move(id);
  m.Topics = std::move(topics);
  m.UserData = std::move(userData);
  return m;
}

// Uses EXPECT because gtest's fatal assertions need a function returning void. After a failure the
// caller goes on with an empty plan.
Plan MustBalance(const std::vector<GroupMember>& members, const Topics& topics) {
  auto plan = Balance(members, topics);
  EXPECT_TRUE(plan.ok()) << plan.error().message();
  return plan.ok() ? *plan : Plan{};
}

// The order of members matters, since it settles ties such as equal generations. The wanted plan
// is compared whole, so a member that gets nothing still needs its empty map here.
struct EdgeCase {
  std::string name;
  std::vector<GroupMember> members;
  Topics topics;
  Plan want;
};

TEST(StickyBalance, EdgeCases) {
  // Claims a bare 4-byte count of 3 topics with nothing after it.
  std::string truncated;
  // A count of 3 with 0 bytes left voids the whole user data. In the case using it, B then claims
  // both partitions against none for A, so B gives up its highest, t[1].
  kbin::AppendInt32(truncated, 3);
  // A claims t[0] with generation -5, which must count as 0 and not as a huge unsigned value.
  std::string negativeGen = UserData({{"t", {0}}}, -5);
  // Ties between equally loaded members are pinned too. In the 7-partition case each member holds
  // one after t[0] to t[2], yet t[3] goes to m2 and not m0, so a change in heap order breaks this
  // case while the balance stays right. In the stale owner case B's newer claim wins 0, 1 and 2
  // and A gets the unowned 3. Counts of 1 and 3 call for one move, and t[0] is chosen over B's
  // highest because A owned it before, giving {0, 3} and {1, 2}.
  std::vector<EdgeCase> cases = {
      {"no members", {}, {{"t", 3}}, {}},
      {"no partitions",
       {Member("a", {"t"}), Member("b", {"u"})},
       {{"t", 0}},
       {{"a", {}}, {"b", {}}}},
      {"min-heap spreads unowned partitions",
       {Member("m0", {"t"}), Member("m1", {"t"}), Member("m2", {"t"})},
       {{"t", 7}},
       {{"m0", {{"t", {0, 4}}}}, {"m1", {{"t", {1, 5, 6}}}}, {"m2", {{"t", {2, 3}}}}}},
      {"owner gives up its literally highest partitions",
       {Member("A", {"t"}, UserData({{"t", {0, 1, 2, 3}}}, 5)), Member("B", {"t"})},
       {{"t", 4}},
       {{"A", {{"t", {0, 1}}}}, {"B", {{"t", {2, 3}}}}}},
      {"newer generation keeps a doubly claimed partition",
       {Member("A", {"t"}, UserData({{"t", {0}}}, 3)),
        Member("B", {"t"}, UserData({{"t", {0}}}, 4))},
       {{"t", 2}},
       {{"A", {{"t", {1}}}}, {"B", {{"t", {0}}}}}},
      {"stale owner takes a partition back when much shorter",
       {Member("A", {"t"}, UserData({{"t", {0}}}, 3)),
        Member("B", {"t"}, UserData({{"t", {0, 1, 2}}}, 4))},
       {{"t", 4}},
       {{"A", {{"t", {0, 3}}}}, {"B", {{"t", {1, 2}}}}}},
      {"equal generations: the earlier member keeps the claim",
       {Member("A", {"t"}, UserData({{"t", {0}}}, 2)),
        Member("B", {"t"}, UserData({{"t", {0}}}, 2))},
       {{"t", 2}},
       {{"A", {{"t", {0}}}}, {"B", {{"t", {1}}}}}},
      {"dropped topic goes to the shortest member listing it",
       {Member("A", {"t2"}, UserData({{"t1", {0, 1}}, {"t2", {0}}}, 1)),
        Member("B", {"t1", "t2"}, UserData({{"t2", {1}}}, 1)), Member("C", {"t1"})},
       {{"t1", 2}, {"t2", 2}},
       {{"A", {{"t2", {0}}}}, {"B", {{"t1", {1}}, {"t2", {1}}}}, {"C", {{"t1", {0}}}}}},
      {"complex group moves along steal paths",
       {Member("A", {"t1", "t2"}), Member("B", {"t1"})},
       {{"t1", 4}, {"t2", 4}},
       {{"A", {{"t2", {0, 1, 2, 3}}}}, {"B", {{"t1", {0, 1, 2, 3}}}}}},
      {"user data with a count beyond its bytes claims nothing",
       {Member("A", {"t"}, truncated), Member("B", {"t"}, UserData({{"t", {0, 1}}}, 1))},
       {{"t", 2}},
       {{"A", {{"t", {1}}}}, {"B", {{"t", {0}}}}}},
      {"negative user-data generation counts as zero",
       {Member("A", {"t"}, UserData({{"t", {0}}}, 1)), Member("B", {"t"}, negativeGen)},
       {{"t", 2}},
       {{"A", {{"t", {0}}}}, {"B", {{"t", {1}}}}}},
      {"claims outside the counts are ignored",
       {Member("A", {"t"}, UserData({{"t", {-1, 2, 9}}, {"gone", {0}}}, 1)), Member("B", {"t"})},
       {{"t", 4}},
       {{"A", {{"t", {2, 3}}}}, {"B", {{"t", {0, 1}}}}}},
      // The first stale partition cannot go back (its last owner left t1); the pass must still
      // hand t2[0] back to B.
      {"re-sticky goes on past a partition that cannot move",
       {Member("A", {"t2"}, UserData({{"t1", {0}}}, 1)),
        Member("B", {"t2"}, UserData({{"t2", {0}}}, 1)),
        Member("C", {"t1", "t2"}, UserData({{"t1", {0}}, {"t2", {0, 1, 2}}}, 2))},
       {{"t1", 1}, {"t2", 3}},
       {{"A", {{"t2", {1}}}}, {"B", {{"t2", {0}}}}, {"C", {{"t1", {0}}, {"t2", {2}}}}}},
      // A member listing a topic twice is still one consumer: B, who lists nothing, gets none.
      {"topic listed twice by one member",
       {Member("A", {"t", "t"}), Member("B", {})},
       {{"t", 4}},
       {{"A", {{"t", {0, 1, 2, 3}}}}, {"B", {}}}},
      {"topics nobody consumes appear nowhere",
       {Member("A", {"t"}), Member("B", {"t"})},
       {{"t", 2}, {"unread", 3}},
       {{"A", {{"t", {0}}}}, {"B", {{"t", {1}}}}}},
  };
  // A mismatch does not end the loop, so the trace is what tells which case failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MustBalance(c.members, c.topics), c.want);
  }
}

// The two sources name disjoint partitions, {0, 1} as owned and {2, 3} in the user data, so the
// resulting plan shows which one was believed.
TEST(StickyBalance, CooperativeOwnedPartitionsOverrideUserData) {
  GroupMember a = Member("A", {"t"}, UserData({{"t", {2, 3}}}, 1));
  a.Cooperative = true;
  a.Generation = 4;
  a.Owned = {{"t", {0, 1}}};
  GroupMember b = Member("B", {"t"});
  Plan want = {{"A", {{"t", {0, 1}}}}, {"B", {{"t", {2, 3}}}}};
  EXPECT_EQ(MustBalance({a, b}, {{"t", 4}}), want);

  // Without a generation the owned list is not trusted and the user data counts.
  a.Generation = -1;
  // Only the generation changed, and the halves swap: A keeps 2 and 3 from its user data and B
  // takes the unowned 0 and 1.
  want = {{"A", {{"t", {2, 3}}}}, {"B", {{"t", {0, 1}}}}};
  EXPECT_EQ(MustBalance({a, b}, {{"t", 4}}), want);
}

// No member lists a topic at first, so the limit must apply to the number of members and not to
// the number of consumers.
TEST(StickyBalance, RefusesMoreMembersThanCanBeNumbered) {
  std::vector<GroupMember> members(kMaxMembers + 1);
  for (size_t i = 0; i < members.size(); ++i) members[i].ID = "m" + std::to_string(i);
  auto plan = Balance(members, {{"t", 1}});
  ASSERT_FALSE(plan.ok());
  EXPECT_THAT(plan.error().message(), testing::HasSubstr("65534"));

  // Exactly 65534 members must pass. Only m0 lists the topic, which fixes where its one partition
  // goes, and the plan's size shows that the members left with nothing still have entries. This
  // needs distinct IDs, as the plan is keyed by them.
  members.pop_back();
  members[0].Topics = {"t"};
  plan = Balance(members, {{"t", 1}});
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->size(), kMaxMembers);
  EXPECT_EQ(plan->at("m0").at("t"), std::vector<int32_t>{0});
}

// What the balancer holds follows the interests the members list, not every member times every
// topic: one member listing two thousand topics among ten thousand members that list one (a
// join answer of a few hundred kilobytes) would otherwise have it reserve over 100 MB.
TEST(StickyBalance, MemoryFollowsTheListedInterests) {
  // Every member times every topic is 20,000,000 pairs, while the interests listed are only 2000 +
  // 9999 = 11,999.
  constexpr int kMembers = 10000;
  constexpr int kTopics = 2000;
  Topics topics;
  std::vector<std::string> names;
  for (int t = 0; t < kTopics; ++t) {
    names.push_back("t" + std::to_string(t));
    topics[names.back()] = 1;
  }
  std::vector<GroupMember> members;
  members.push_back(Member("m0", names));
  for (int i = 1; i < kMembers; ++i) members.push_back(Member("m" + std::to_string(i), {"t0"}));

  size_t allocated = 0;
  // The counter is created after the inputs are built and read before the result leaves the
  // lambda, to keep the test's own setup out of the figure.
  vt::core::Result<Plan> plan = [&] {
    vt::core::testing::AllocationCounter counter;
    auto p = Balance(members, topics);
    allocated = counter.Bytes();
    return p;
  }();
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  // 16 MiB is 16,777,216 bytes, less than one byte for each member and topic pair, so even a dense
  // byte table would fail here.
  EXPECT_LT(allocated, size_t{16} << 20);
  // m0 alone lists the other topics; one member takes t0.
  size_t held = 0;
  for (const auto& [id, tps] : *plan) {
    for (const auto& [t, ps] : tps) held += ps.size();
  }
  EXPECT_EQ(held, static_cast<size_t>(kTopics));
  // Each topic has one partition, so the number of topics equals the number of partitions. The one
  // m0 may lack is t0, which the other members list as well.
  EXPECT_GE(plan->at("m0").size(), static_cast<size_t>(kTopics - 1));
}

// Random groups, balanced over several generations with the previous plan fed back.
class StickyProperties : public testing::TestWithParam<uint32_t> {
 protected:
  // Seeded by the test parameter, so a failing seed replays the same groups. Adding or reordering
  // draws changes every group drawn after that point.
  std::mt19937 rng{GetParam()};

  // Both bounds are included.
  int Rand(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

  // Every partition of a consumed topic goes to exactly one member listing it; nothing else
  // is assigned; counts are within one in a simple group, and otherwise no member holds two
  // more than a member that lists the topic of one of its partitions.
  void CheckPlan(const std::vector<GroupMember>& members, const Topics& topics, const Plan& plan,
                 bool simple) {
    // A fatal assertion only leaves this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well. Comparing sizes relies on member IDs being
    // unique.
    ASSERT_EQ(plan.size(), members.size());
    std::map<std::string, std::set<std::string>> listing;  // topic -> members
    for (const auto& m : members) {
      for (const auto& t : m.Topics) listing[t].insert(m.ID);
    }
    std::map<std::pair<std::string, int32_t>, int> seen;
    std::map<std::string, size_t> counts;
    for (const auto& [id, tps] : plan) {
      for (const auto& [t, ps] : tps) {
        ASSERT_TRUE(listing[t].count(id)) << id << " got " << t << " without listing it";
        ASSERT_FALSE(ps.empty());
        ASSERT_TRUE(std::is_sorted(ps.begin(), ps.end()));
        for (int32_t p : ps) {
          ASSERT_TRUE(p >= 0 && p < topics.at(t));
          // The count is 1 on the first sight of a partition and 2 on a repeat.
          ASSERT_EQ(++seen[std::make_pair(t, p)], 1) << t << "[" << p << "] assigned twice";
        }
        counts[id] += ps.size();
      }
    }
    // The loop above proves that nothing wrong was assigned; this one proves that nothing was left
    // out. Topics without a consumer are skipped, since random interests can leave some unread.
    for (const auto& [t, n] : topics) {
      if (listing[t].empty()) continue;
      for (int32_t p = 0; p < n; ++p)
        ASSERT_EQ(seen.count(std::make_pair(t, p)), 1u) << t << "[" << p << "]";
    }
    // All members list the same topics here, so any of them could take any partition and the bound
    // holds across the whole group.
    if (simple) {
      size_t lo = SIZE_MAX, hi = 0;
      for (const auto& m : members) {
        // Indexing yields 0 for a member that got nothing. Walking members instead of counts is
        // what brings those zeros into the minimum.
        lo = std::min(lo, counts[m.ID]);
        hi = std::max(hi, counts[m.ID]);
      }
      ASSERT_LE(hi, lo + 1);
      return;
    }
    for (const auto& [id, tps] : plan) {
      for (const auto& [t, ps] : tps) {
        for (const auto& other : listing[t]) {
          // A holder with 4 partitions fails if another member listing the same topic has 2, as
          // moving one would even them out. The gap is allowed when that member does not list the
          // topic.
          ASSERT_LE(counts[id], counts[other] + 1)
              << id << " holds " << counts[id] << " while " << other << " listing " << t
              << " holds " << counts[other];
        }
      }
    }
  }

  // Feeds each member's plan back as it would arrive from the member: as owned partitions of
  // the cooperative protocol or as sticky user data.
  void FeedBack(std::vector<GroupMember>& members, const Plan& plan, int32_t generation,
                bool cooperative) {
    for (auto& m : members) {
      auto it = plan.find(m.ID);
      // A member the plan does not name keeps the claims it already had.
      if (it == plan.end()) continue;
      m.Owned.clear();
      for (const auto& [t, ps] : it->second) m.Owned.push_back({t, ps});
      // Only one source is filled in each mode, and the other is reset. Members are reused while
      // the mode alternates, so a claim left from an earlier round could otherwise compete with
      // the current one.
      m.Cooperative = cooperative;
      m.Generation = cooperative ? generation : -1;
      m.UserData = cooperative ? std::string() : UserData(it->second, generation);
      if (!cooperative) m.Owned.clear();
    }
  }

  // In a complex group each topic is picked with a chance of one in three, and a member that
  // picked none gets one at random, so everybody consumes something.
  std::vector<std::string> Interests(const std::vector<std::string>& names, bool simple) {
    if (simple) return names;
    std::vector<std::string> out;
    for (const auto& t : names) {
      if (Rand(0, 2) == 0) out.push_back(t);
    }
    if (out.empty()) out.push_back(names[Rand(0, static_cast<int>(names.size()) - 1)]);
    return out;
  }

  // Counts the partitions of a member present in both plans: {0, 1, 2} before and {1, 2, 5} after
  // gives 2. The ID must exist in both, as at() throws otherwise, and the old lists must be
  // ascending for the binary search.
  static size_t Kept(const Plan& before, const Plan& after, const std::string& id) {
    size_t kept = 0;
    const auto& old = before.at(id);
    for (const auto& [t, ps] : after.at(id)) {
      auto it = old.find(t);
      if (it == old.end()) continue;
      for (int32_t p : ps) kept += std::binary_search(it->second.begin(), it->second.end(), p);
    }
    return kept;
  }
  static size_t Count(const Plan& plan, const std::string& id) {
    size_t n = 0;
    for (const auto& [t, ps] : plan.at(id)) n += ps.size();
    return n;
  }
};

TEST_P(StickyProperties, GenerationsKeepThePlanValidAndSticky) {
  for (bool simple : {true, false}) {
    SCOPED_TRACE(simple ? "simple" : "complex");
    int ntopics = Rand(1, 20);
    int total = Rand(1, 2000);
    std::vector<std::string> names;
    Topics topics;
    for (int i = 0; i < ntopics; ++i) {
      names.push_back("topic-" + std::to_string(i));
      // The floor of 1 is needed because a small total spread over many topics, less up to 5,
      // would fall to zero or below.
      topics[names.back()] = std::max(1, total / ntopics + Rand(-5, 5));
    }
    int nmembers = Rand(1, 200);
    std::vector<GroupMember> members;
    int nextID = 0;
    for (int i = 0; i < nmembers; ++i) {
      members.push_back(Member("member-" + std::to_string(nextID++), Interests(names, simple)));
    }
    // Separates the order of the members from the order of their IDs, which the plan's map sorts
    // by.
    std::shuffle(members.begin(), members.end(), rng);
    Plan plan = MustBalance(members, topics);
    ASSERT_NO_FATAL_FAILURE(CheckPlan(members, topics, plan, simple));

    for (int32_t gen = 1; gen <= 4; ++gen) {
      // Generations 1 and 3 travel as user data, 2 and 4 as cooperative owned partitions.
      bool cooperative = gen % 2 == 0;
      FeedBack(members, plan, gen, cooperative);

      // Nobody changed: the plan stays as it is.
      Plan again = MustBalance(members, topics);
      // A balanced plan fed back must cause no move at all, not even an exchange that leaves the
      // counts equal.
      ASSERT_EQ(again, plan) << "generation " << gen;
      ASSERT_NO_FATAL_FAILURE(CheckPlan(members, topics, again, simple));
      plan = again;
      FeedBack(members, plan, gen, cooperative);

      // Some leave, some join.
      std::set<std::string> stayed;
      // At most a quarter leave, rounded down, so groups of up to three lose nobody and a group
      // never becomes empty.
      int leave = Rand(0, static_cast<int>(members.size()) / 4);
      for (int i = 0; i < leave && members.size() > 1; ++i) {
        members.erase(members.begin() + Rand(0, static_cast<int>(members.size()) - 1));
      }
      // Collected after the departures and before the joins: newcomers have no entry in the
      // previous plan, which Kept and Count look up.
      for (const auto& m : members) stayed.insert(m.ID);
      int join = Rand(0, 20);
      for (int i = 0; i < join && members.size() < 200; ++i) {
        // IDs are never reused, so a newcomer cannot be mistaken for a member that left, and it
        // starts without claims.
        members.push_back(Member("member-" + std::to_string(nextID++), Interests(names, simple)));
      }
      Plan next = MustBalance(members, topics);
      ASSERT_NO_FATAL_FAILURE(CheckPlan(members, topics, next, simple));
      // Limited to simple groups, because along a chain a member may hand one partition on and
      // receive another while its count stays the same.
      if (simple) {
        // A member that stayed loses partitions only when its count shrinks.
        for (const auto& id : stayed) {
          // A member going from 10 to 7 must keep 7 of its old partitions, and one going from 5 to
          // 8 must keep all 5.
          ASSERT_EQ(Kept(plan, next, id), std::min(Count(plan, id), Count(next, id))) << id;
        }
      }
      plan = next;
    }
  }
}

// The upper end is excluded, so the seeds are 1 to 40.
INSTANTIATE_TEST_SUITE_P(Seeds, StickyProperties, testing::Range(1u, 41u));

}  // namespace
}  // namespace zolvane::zir::sticky
