#include "morva/internal/impl/kafka/checkpoint.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/executor.h"

namespace morva::impl::kafka::checkpoint {
namespace {

using vt::core::Context;
using vt::core::RunSync;

// Batches B1, B2, B3 (sizes 2, 3, 1, payloads "B1".."B3") released in the given order: the
// checkpoint after each release and the pending count after it.
TEST(CheckpointTest, ReleasesOutOfOrderCommitOnlyThePrefix) {
  struct Case {
    std::vector<int> order;  // indexes of B1..B3
    std::vector<std::string> checkpoints;
    std::vector<int64_t> pending;
  };
  const Case cases[] = {
      {{1, 2, 0}, {"", "", "B3"}, {6, 6, 0}},
      {{0, 1, 2}, {"B1", "B2", "B3"}, {4, 1, 0}},
      {{2, 0, 1}, {"", "B1", "B3"}, {6, 4, 0}},
      {{0, 2, 1}, {"B1", "B1", "B3"}, {4, 4, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.order));
    Uncapped<std::string> t;
    std::vector<Uncapped<std::string>::Release> rel;
    rel.push_back(t.Track("B1", 2));
    rel.push_back(t.Track("B2", 3));
    rel.push_back(t.Track("B3", 1));
    EXPECT_EQ(t.Pending(), 6);
    for (size_t i = 0; i < c.order.size(); ++i) {
      std::optional<std::string> cp = rel[c.order[i]]();
      EXPECT_EQ(cp.value_or(""), c.checkpoints[i]) << "release " << i;
      EXPECT_EQ(t.Pending(), c.pending[i]) << "release " << i;
    }
    // A second call of a release function changes nothing.
    EXPECT_EQ(rel[0]().value_or("none"), "none");
    EXPECT_EQ(t.Checkpoint().value_or(""), "B3");
  }
}

TEST(CheckpointTest, TracksAfterAReleasedPrefix) {
  Uncapped<int> t;
  auto r1 = t.Track(1, 4);
  EXPECT_EQ(r1().value_or(0), 1);
  auto r2 = t.Track(2, 2);
  EXPECT_EQ(t.Pending(), 2);
  EXPECT_EQ(r2().value_or(0), 2);
  EXPECT_EQ(t.Pending(), 0);
}

TEST(CheckpointTest, CappedWaitsForRoomAndAdmitsAnOversizedEntryAlone) {
  Capped<int> t(3);
  auto first = RunSync(t.Track(Context::Background(), 1, 2));
  ASSERT_TRUE(first.ok());
  // Two more would pass the cap: the wait ends with the context.
  std::pair<Context, vt::core::CancelFunc> ended = vt::core::WithCancel(Context::Background());
  ended.second();
  auto refused = RunSync(t.Track(ended.first, 2, 2));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(t.Pending(), 2);

  // A waiting Track goes on once a release makes room.
  vt::core::Event admitted;
  std::optional<Capped<int>::ReleaseFn> second;
  auto wait = [](Capped<int>* t, std::optional<Capped<int>::ReleaseFn>* out,
                 vt::core::Event done) -> vt::core::Task<void> {
    auto r = co_await t->Track(Context::Background(), 2, 2);
    if (r.ok()) *out = std::move(*r);
    done.Set();
  };
  vt::core::Spawn(wait(&t, &second, admitted));
  EXPECT_EQ((*first)().value_or(0), 1);
  admitted.WaitBlocking();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(t.Pending(), 2);
  EXPECT_EQ((*second)().value_or(0), 2);

  auto big = RunSync(t.Track(Context::Background(), 3, 10));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(t.Pending(), 10);
}

}  // namespace
}  // namespace morva::impl::kafka::checkpoint
