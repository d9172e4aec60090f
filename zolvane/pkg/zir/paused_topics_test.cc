// The consumer's paused set: what each change leaves paused and what the reports show.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zolvane/pkg/zir/topics.h"

namespace zolvane::zir {
namespace {

using Parts = std::map<std::string, std::vector<int32_t>>;

// One row of the table: the steps run on an empty pausedTopics, then both reports and has() are
// compared with the rest. A topic paused as a whole belongs in wantParts too, with an empty list
// unless it also has individual partitions. Partition -1 asks has() about the topic as a whole.
struct PausedCase {
  const char* name;
  std::function<void(pausedTopics&)> steps;
  std::vector<std::string> wantTopics;  // paused as a whole
  Parts wantParts;                      // every record's individually paused partitions
  std::vector<std::pair<std::string, int32_t>> paused;    // has() answers true
  std::vector<std::pair<std::string, int32_t>> unpaused;  // has() answers false
};

TEST(PausedTopics, ChangesAndReports) {
  const PausedCase cases[] = {
      {"a topic given no partitions gets a record that pauses nothing",
       [](pausedTopics& p) {
         p.addPartitions({{"t", {}}});
       },
       {},
       {{"t", {}}},
       {},
       {{"t", -1}, {"t", 0}}},
      {"partitions pause only themselves",
       [](pausedTopics& p) {
         // Given as 2, 1 but reported as 1, 2: the list comes out in ascending order.
         p.addPartitions({{"t", {2, 1}}});
       },
       {},
       {{"t", {1, 2}}},
       {{"t", 1}, {"t", 2}},
       {{"t", -1}, {"t", 0}, {"u", 1}}},
      {"a topic paused as a whole pauses every partition",
       [](pausedTopics& p) { p.addTopics({"t"}); },
       {"t"},
       {{"t", {}}},
       {{"t", -1}, {"t", 0}, {"t", 7}},
       {{"u", 0}}},
      {"resuming a partition of a topic paused as a whole leaves the topic paused",
       [](pausedTopics& p) {
         p.addPartitions({{"t", {1}}});
         p.addTopics({"t"});
         // Takes 1 out of the individual partitions, which empties the list, but the whole-topic
         // pause is separate, so has("t", 1) stays true.
         p.delPartitions({{"t", {1}}});
       },
       {"t"},
       {{"t", {}}},
       {{"t", -1}, {"t", 1}},
       {}},
      {"resuming the last partition removes the record",
       [](pausedTopics& p) {
         p.addPartitions({{"t", {1, 2}}});
         p.delPartitions({{"t", {1}}});
         // After 1 is removed the record still holds 2; removing 2 leaves nothing paused and the
         // record goes.
         p.delPartitions({{"t", {2}}});
       },
       {},
       {},
       {},
       {{"t", 1}, {"t", 2}}},
      {"resuming a topic keeps its individually paused partitions paused",
       [](pausedTopics& p) {
         p.addPartitions({{"t", {3}}});
         p.addTopics({"t"});
         // Clears the whole-topic pause alone: 3 was recorded individually and stays, while 0,
         // paused just through the topic, is free again.
         p.delTopics({"t"});
       },
       {},
       {{"t", {3}}},
       {{"t", 3}},
       {{"t", -1}, {"t", 0}}},
      {"resuming a topic paused only as a whole removes its record",
       [](pausedTopics& p) {
         p.addTopics({"t", "u"});
         p.delTopics({"t"});
       },
       {"u"},
       {{"u", {}}},
       {{"u", 0}},
       {{"t", 0}, {"t", -1}}},
      {"resuming what was never paused changes nothing",
       [](pausedTopics& p) {
         p.addTopics({"u"});
         p.delTopics({"t"});
         p.delPartitions({{"t", {1}}});
       },
       {"u"},
       {{"u", {}}},
       {{"u", 0}},
       {{"t", 1}}},
  };
  for (const PausedCase& c : cases) {
    SCOPED_TRACE(c.name);
    pausedTopics p;
    c.steps(p);
    // Both reports are compared in full, so a leftover record fails the case even when it pauses
    // nothing.
    EXPECT_EQ(p.pausedTopicNames(), c.wantTopics);
    EXPECT_EQ(p.pausedPartitionLists(), c.wantParts);
    for (const auto& [t, part] : c.paused) EXPECT_TRUE(p.has(t, part)) << t << " " << part;
    for (const auto& [t, part] : c.unpaused) EXPECT_FALSE(p.has(t, part)) << t << " " << part;
  }
}

TEST(PausedTopics, CloneIsIndependent) {
  pausedTopics a;
  a.addPartitions({{"t", {1}}});
  pausedTopics b = clone(a);
  // Changes b both ways, by topic and by partition, so that state shared between the copies would
  // show in a.
  b.addTopics({"t"});
  b.addPartitions({{"t", {2}}});
  EXPECT_FALSE(a.has("t", -1));
  EXPECT_FALSE(a.has("t", 2));
  EXPECT_EQ(a.pausedPartitionLists(), (Parts{{"t", {1}}}));
  EXPECT_TRUE(b.has("t", -1));
}

}  // namespace
}  // namespace zolvane::zir
