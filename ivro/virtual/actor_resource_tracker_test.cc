/*
 * Checks the tracker's order, its running total and how it forgets identities, with lists
 * flattened to "name=bytes" strings for easy comparison.
 */
#include "ivro/virtual/actor_resource_tracker.h"

#include <gtest/gtest.h>

namespace vt::ivro::virtual_ {
namespace {

// Namespace and module are fixed, so ties on memory are decided by the actor name alone.
types::NamespacedActorID ID(std::string actor) { return {"ns", std::move(actor), "m"}; }

std::vector<std::string> Names(const std::vector<actorByMem>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.id.ID + "=" + std::to_string(a.memoryBytes));
  return out;
}

TEST(ActorResourceTracker, OrdersByMemoryThenIdentity) {
  actorResourceTracker t;
  t.track(ID("a"), 10);
  t.track(ID("b"), 30);
  t.track(ID("c"), 30);
  EXPECT_EQ(t.memUsageBytes(), 70);
  // b and c tie at 30: the greater name leads from the top, the smaller from the bottom.
  EXPECT_EQ(Names(t.topNByMemory(2)), (std::vector<std::string>{"c=30", "b=30"}));
  EXPECT_EQ(Names(t.bottomNByMemory(1)), (std::vector<std::string>{"a=10"}));
  // Asking for 9 of 3 returns all three.
  EXPECT_EQ(Names(t.bottomNByMemory(9)), (std::vector<std::string>{"a=10", "b=30", "c=30"}));
}

TEST(ActorResourceTracker, ANewMeasurementReplacesTheOldAndZeroForgets) {
  actorResourceTracker t;
  t.track(ID("a"), 10);
  t.track(ID("b"), 20);
  t.track(ID("a"), 50);
  // 50 + 20: the earlier 10 for a is replaced, not added.
  EXPECT_EQ(t.memUsageBytes(), 70);
  EXPECT_EQ(Names(t.topNByMemory(5)), (std::vector<std::string>{"a=50", "b=20"}));

  t.track(ID("a"), 0);
  t.track(ID("z"), 0);  // never measured: nothing to forget, nothing added
  EXPECT_EQ(t.memUsageBytes(), 20);
  EXPECT_EQ(Names(t.topNByMemory(5)), (std::vector<std::string>{"b=20"}));
  t.track(ID("b"), 0);
  EXPECT_EQ(t.memUsageBytes(), 0);
  EXPECT_TRUE(t.topNByMemory(5).empty());
  EXPECT_TRUE(t.bottomNByMemory(5).empty());
}

}  // namespace
}  // namespace vt::ivro::virtual_
