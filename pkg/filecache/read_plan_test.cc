/*
 * Pins down how requests are cut into region groups, how actor IDs are kept apart and which read
 * path each group gets. The expected values sit on or next to region boundaries and size
 * thresholds, where a change in rounding or comparison would show first.
 */
#include "pkg/filecache/read_plan.h"

#include <gtest/gtest.h>

#include "pkg/xerrors/invariant.h"

namespace vt::filecache {
namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;

std::string ID(int64_t region) {
  return RegionActorID("agent-binary", "file:///b", "seg/f", region);
}

TEST(PartitionRequests, CutsAtRegionsAndGroupsConsecutivePieces) {
  // The range starts 16 bytes before the end of region 0, so it splits into 16 bytes there and 84
  // at the start of region 1.
  auto g = partitionRequests("agent-binary", "file:///b", "seg/f", {{16777200, 100}});
  ASSERT_TRUE(g.ok());
  ASSERT_EQ(g->size(), 2u);
  EXPECT_EQ((*g)[0].actorID, ID(0));
  EXPECT_EQ((*g)[1].actorID, ID(1));
  ASSERT_EQ((*g)[0].reqs.size(), 1u);
  EXPECT_EQ((*g)[0].reqs[0].Offset, 16777200);
  EXPECT_EQ((*g)[0].reqs[0].Length, 16);
  EXPECT_EQ((*g)[1].reqs[0].Offset, 16777216);
  EXPECT_EQ((*g)[1].reqs[0].Length, 84);
  EXPECT_NE(ID(0).find("-0::16777216"), std::string::npos) << ID(0);

  // The overlapping ranges {0, 10} and {5, 10} stay two pieces of one group; nothing is merged or
  // deduplicated.
  g = partitionRequests("agent-binary", "file:///b", "seg/f", {{0, 10}, {0, 0}, {5, 10}});
  ASSERT_TRUE(g.ok());
  ASSERT_EQ(g->size(), 1u);
  EXPECT_EQ((*g)[0].reqs.size(), 2u) << "a zero-length request yields no piece";

  // The 20 MiB request yields pieces in regions 0 and 1, then the second request returns to region
  // 0, whose group is no longer the last one.
  g = partitionRequests("agent-binary", "file:///b", "seg/f", {{0, 20 * MiB}, {1 * MiB, 100}});
  ASSERT_FALSE(g.ok());
  EXPECT_TRUE(xerrors::IsInvariantViolation(g.error()));
  EXPECT_NE(g.error().message().find("generated duplicate requests with same actor ID: " + ID(0)),
            std::string::npos);
}

TEST(RegionActorID, FilesWhoseNamesJoinAlikeGetDifferentActors) {
  EXPECT_NE(RegionActorID("t", "a-b", "c", 0), RegionActorID("t", "a", "b-c", 0));
}

// The direct threshold is inclusive, as the exact 1 MiB row shows. The "apart, 2 MiB" row leaves a
// single byte out at offset 1 MiB, enough to send a large group to the actor. A forced direct read
// of separate pieces falls back to the size rules, here 200 bytes and so batched.
TEST(PlanLoad, PicksTheReadPathPerGroup) {
  struct Case {
    const char* name;
    std::vector<StreamRequest> reqs;
    LoadSwitches sw;
    LoadPath want;
    StreamRequest direct;
  } cases[] = {
      {"contiguous 1,228,800 bytes",
       {{0, 600 * KiB}, {600 * KiB, 600 * KiB}},
       {},
       LoadPath::kDirect,
       {0, 1228800}},
      {"exactly 1 MiB", {{5, MiB}}, {}, LoadPath::kDirect, {5, MiB}},
      {"apart, 200 bytes", {{0, 100}, {1000, 100}}, {}, LoadPath::kRemoteBatched, {}},
      {"300,000 contiguous bytes", {{0, 300000}}, {}, LoadPath::kRemote, {}},
      {"apart, 2 MiB", {{0, MiB}, {MiB + 1, MiB}}, {}, LoadPath::kRemote, {}},
      {"forced direct", {{0, 100}}, {true, false, false}, LoadPath::kDirect, {0, 100}},
      {"forced direct, apart",
       {{0, 100}, {1000, 100}},
       {true, false, false},
       LoadPath::kRemoteBatched,
       {}},
      {"forced batched", {{0, 2 * MiB}}, {false, true, false}, LoadPath::kRemoteBatched, {}},
      {"forced remote", {{0, 100}}, {false, false, true}, LoadPath::kRemote, {}},
  };
  for (const Case& c : cases) {
    LoadPlan p = planLoad({ID(0), c.reqs}, c.sw);
    EXPECT_EQ(p.path, c.want) << c.name;
    // The merged range means something only for a direct plan, so it is not compared for the
    // others.
    if (c.want == LoadPath::kDirect) {
      EXPECT_EQ(p.direct.Offset, c.direct.Offset) << c.name;
      EXPECT_EQ(p.direct.Length, c.direct.Length) << c.name;
    }
  }
}

}  // namespace
}  // namespace vt::filecache
