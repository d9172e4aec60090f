/*
 * Tests the planner on hand-made file metadata, without any segment bytes. Batches are written as
 * short tuples, File turns them into metadata, and PlanOf runs a fresh planner and returns the
 * error, the operations and the file order after sorting. Shape reduces the operations to the
 * fields that show grouping, so whole plans can be compared with a literal list. The cases cover
 * input order and overlaps, outcomes, the cuts between output batches, the choice of output, and
 * refused jobs.
 */
#include "pkg/stream/segment/mergeplanner.h"

#include <gtest/gtest.h>

#include "pkg/stream/pb/wire.h"

namespace vt::stream::segment {
namespace {

// Fields are in the order used by the brace lists below, so {1, 0, 100, 10} is stream 1, shard 0,
// offsets 100 to 109. The default outcome 1 is the one the planner copies.
struct B {
  uint32_t stream, shard;
  uint64_t offset, count;
  int outcome = 1;
  uint64_t size = 10;
};

// With with_outcomes false the outcomes array stays empty and the outcome given in each B is
// ignored.
streampb::FileMetadata File(uint64_t id, uint64_t imin, uint64_t imax, std::vector<B> batches,
                            bool with_outcomes = true, int32_t lane = 0) {
  streampb::FileMetadata f;
  f.set_file_id(id);
  f.set_file_index_min(imin);
  f.set_file_index_max(imax);
  f.set_lane_id(lane);
  // Derived from the ID so that a test can tell which file an operation came from: file 3 yields
  // 3000.
  f.set_max_timestamp_nanos(id * 1000);
  for (const B& b : batches) {
    f.add_stream_ids(b.stream);
    f.add_shard_ids(b.shard);
    f.add_offsets(b.offset);
    f.add_counts(b.count);
    f.add_uncompressed_size_hints(b.size);
    if (with_outcomes) f.add_outcomes(static_cast<streampb::BatchOutcome>(b.outcome));
  }
  return f;
}

struct Planned {
  core::Error err;
  std::vector<MergeOp> ops;
  std::vector<uint64_t> order;  // file IDs after the sort
};

// Files are taken by value because Plan sorts them in place; the caller's list keeps its order,
// and the sorted one is reported through order. The operations are copied out since the planner
// ends with this call.
Planned PlanOf(std::vector<streampb::FileMetadata> files, std::vector<int32_t> lanes = {0},
               streampb::LaneMappingType mapping = streampb::LANE_MAPPING_TYPE_NONE,
               const agentpoolpb::CompactionJobInput::CompactedTopicsMove* move = nullptr,
               bool wide = false) {
  FanInMergePlanner p(logging::NewNoopLogger(), wide);
  Planned out;
  out.err = p.Plan(files, lanes, mapping, move);
  out.ops = p.Ops();
  for (const auto& f : files) out.order.push_back(f.file_id());
  return out;
}

// (stream, offset, output, output batch) of every operation.
std::vector<std::tuple<uint32_t, uint64_t, uint32_t, uint32_t>> Shape(const Planned& p) {
  std::vector<std::tuple<uint32_t, uint64_t, uint32_t, uint32_t>> out;
  for (const MergeOp& op : p.ops) {
    out.emplace_back(op.StreamID, op.Offset, op.NewFileIndex, op.NewBatchIndex);
  }
  return out;
}

// The files are passed as 2, 1, 3, so the expected order 1, 2, 3 can only come from the sort, and
// OldFileIndex must refer to the sorted positions.
TEST(MergePlannerTest, SortsInputsByFileIndexAndRefusesOverlappingRanges) {
  auto p = PlanOf({File(2, 10, 19, {{1, 0, 10, 10}}), File(1, 0, 9, {{1, 0, 0, 10}}),
                   File(3, 20, 29, {{1, 0, 20, 10}})});
  ASSERT_FALSE(p.err) << p.err.message();
  EXPECT_EQ(p.order, (std::vector<uint64_t>{1, 2, 3}));
  ASSERT_EQ(p.ops.size(), 3u);
  EXPECT_EQ(p.ops[0].OldFileIndex, 0);
  EXPECT_EQ(p.ops[2].OldFileIndex, 2);
  EXPECT_EQ(p.ops[2].InputFileIndexMin, 20u);
  EXPECT_EQ(p.ops[2].MaxTimestampNanos, 3000u);
  // One contiguous run: a single output batch.
  for (const auto& op : p.ops) EXPECT_EQ(op.NewBatchIndex, 0u);

  // Both pairs are already in order by their first index, so it is the range check that has to
  // refuse them.
  struct Overlap {
    const char* name;
    std::vector<streampb::FileMetadata> files;
  } overlaps[] = {
      {"shared index", {File(1, 0, 9, {{1, 0, 0, 1}}), File(2, 9, 15, {{1, 0, 1, 1}})}},
      // No index lies above the largest one: the range after it cannot start anywhere.
      {"range up to the largest index",
       {File(1, 0, UINT64_MAX, {{1, 0, 0, 1}}), File(2, 5, 9, {{1, 0, 1, 1}})}},
  };
  for (auto& o : overlaps) {
    auto bad = PlanOf(o.files);
    EXPECT_NE(bad.err.message().find("FileIndexMin not increasing"), std::string::npos)
        << o.name << ": " << bad.err.message();
    // The refusal comes before any operation is collected, so nothing is left to execute by
    // mistake.
    EXPECT_TRUE(bad.ops.empty()) << o.name;
  }
}

TEST(MergePlannerTest, OutcomesDecideWhichBatchesAreCopied) {
  // Both batches carry outcome 3, which would skip them, but the array is left out, so both are
  // copied.
  auto all = PlanOf({File(1, 1, 1, {{1, 0, 0, 5, 3}, {1, 1, 0, 5, 3}}, false)});
  EXPECT_EQ(all.ops.size(), 2u);  // no outcomes: every batch
  auto none = PlanOf({File(1, 1, 1, {{1, 0, 0, 5, 2}, {1, 1, 0, 5, 9}})});
  EXPECT_FALSE(none.err);
  // Having nothing to copy is an empty plan and not an error.
  EXPECT_TRUE(none.ops.empty());
  auto some = PlanOf({File(1, 1, 1, {{1, 0, 0, 5, 1}, {1, 1, 0, 5, 8}, {2, 0, 0, 1, 1}})});
  ASSERT_EQ(some.ops.size(), 2u);
  EXPECT_EQ(some.ops[0].OldBatchIndex, 0u);
  // The batch at position 1 is skipped, yet the next one keeps position 2: the index counts
  // batches of the input file, not planned operations.
  EXPECT_EQ(some.ops[1].OldBatchIndex, 2u);
}

TEST(MergePlannerTest, OutputBatchesAreMaximalContiguousRunsWithinTheLimits) {
  using T = std::tuple<uint32_t, uint64_t, uint32_t, uint32_t>;
  // Each case changes one condition of the cut. In "other shard and stream" the offsets run on
  // without a gap, so only the change of shard or stream can cut. In "same offset twice" 100 + 10
  // is not 100, so both copies stay in the plan in separate batches, while an empty batch at 100
  // ends at 100 and is joined by the next. In "size limit" the hints add up to exactly the limit,
  // which already cuts.
  struct Case {
    const char* name;
    std::vector<streampb::FileMetadata> files;
    std::vector<T> want;
    // The two record limit cases share the same input of 2^32 - 1 records plus one more. The sum
    // 2^32 is over the narrow limit and starts batch 1, but stays in batch 0 when this is set.
    bool wide = false;
  } cases[] = {
      {"contiguous",
       {File(1, 1, 1, {{1, 0, 100, 10}}), File(2, 2, 2, {{1, 0, 110, 5}})},
       {{1, 100, 0, 0}, {1, 110, 0, 0}}},
      {"gap",
       {File(1, 1, 1, {{1, 0, 100, 10}}), File(2, 2, 2, {{1, 0, 120, 5}})},
       {{1, 100, 0, 0}, {1, 120, 0, 1}}},
      {"other shard and stream",
       {File(1, 1, 1, {{1, 0, 0, 10}, {1, 1, 10, 5}, {2, 1, 15, 1}})},
       {{1, 0, 0, 0}, {1, 10, 0, 1}, {2, 15, 0, 2}}},
      {"same offset twice",
       {File(1, 1, 1, {{1, 0, 100, 10}}), File(2, 2, 2, {{1, 0, 100, 10}})},
       {{1, 100, 0, 0}, {1, 100, 0, 1}}},
      {"empty first batch",
       {File(1, 1, 1, {{1, 0, 100, 0}}), File(2, 2, 2, {{1, 0, 100, 10}})},
       {{1, 100, 0, 0}, {1, 100, 0, 0}}},
      {"size limit",
       {File(1, 1, 1, {{1, 0, 0, 1, 1, kMaximumUncompressedSizePerBatchWithPages - 5}}),
        File(2, 2, 2, {{1, 0, 1, 1, 1, 5}})},
       {{1, 0, 0, 0}, {1, 1, 0, 1}}},
      {"record limit",
       {File(1, 1, 1, {{1, 0, 0, UINT32_MAX}}), File(2, 2, 2, {{1, 0, UINT32_MAX, 1}})},
       {{1, 0, 0, 0}, {1, UINT32_MAX, 0, 1}}},
      {"record limit lifted",
       {File(1, 1, 1, {{1, 0, 0, UINT32_MAX}}), File(2, 2, 2, {{1, 0, UINT32_MAX, 1}})},
       {{1, 0, 0, 0}, {1, UINT32_MAX, 0, 0}},
       true},
  };
  for (auto& c : cases) {
    auto p = PlanOf(c.files, {0}, streampb::LANE_MAPPING_TYPE_NONE, nullptr, c.wide);
    ASSERT_FALSE(p.err) << c.name << ": " << p.err.message();
    // Comparing the whole list checks the order of the operations as well as their numbering.
    EXPECT_EQ(Shape(p), c.want) << c.name;
  }
}

// Covers both ways to pick an output, and that batch numbers count separately for each output.
TEST(MergePlannerTest, MoveAndHashingChooseTheOutputAndNumberBatchesPerOutput) {
  agentpoolpb::CompactionJobInput::CompactedTopicsMove move;
  move.set_compacted_topics_output_lane_id(5);
  move.add_compacted_topics_stream_ids(2);
  // Streams 1, 2, 3 interleave the outputs 0, 1 (the move), 0.
  auto p = PlanOf({File(1, 1, 1, {{1, 0, 0, 1}, {2, 0, 0, 1}, {3, 0, 0, 1}})}, {7},
                  streampb::LANE_MAPPING_TYPE_NONE, &move);
  ASSERT_FALSE(p.err) << p.err.message();
  using T = std::tuple<uint32_t, uint64_t, uint32_t, uint32_t>;
  // Stream 3 returns to output 0 and must get batch 1 there, since stream 1's batch was closed
  // when the output changed. Stream 2 has batch 0 of output 1, the index just past the single
  // lane.
  EXPECT_EQ(Shape(p), (std::vector<T>{{1, 0, 0, 0}, {2, 0, 1, 0}, {3, 0, 0, 1}}));

  // A move with lane 0 moves nothing; the move wins over any mapping type.
  move.set_compacted_topics_output_lane_id(0);
  auto unmoved =
      PlanOf({File(1, 1, 1, {{2, 0, 0, 1}})}, {7}, streampb::LANE_MAPPING_TYPE_NONE, &move);
  ASSERT_EQ(unmoved.ops.size(), 1u);
  EXPECT_EQ(unmoved.ops[0].NewFileIndex, 0u);
  move.set_compacted_topics_output_lane_id(5);
  // The unknown mapping type would fail the job if it were consulted, so success shows that the
  // move was decided first.
  auto moved =
      PlanOf({File(1, 1, 1, {{2, 0, 0, 1}})}, {7}, streampb::LANE_MAPPING_TYPE_UNKNOWN, &move);
  ASSERT_FALSE(moved.err) << moved.err.message();
  EXPECT_EQ(moved.ops[0].NewFileIndex, 1u);

  // Hashing is xxHash64 of (stream, shard, input lane): the same triple always maps alike, and
  // the input lane takes part.
  std::vector<B> many;
  // Forty streams over shards 0 to 2, with one batch each, give enough different keys to reach all
  // four outputs. The hash has no random part, so the result is the same on each run.
  for (uint32_t s = 1; s <= 40; ++s) many.push_back({s, s % 3, 0, 1});
  auto h1 = PlanOf({File(1, 1, 1, many)}, {10, 11, 12, 13},
                   streampb::LANE_MAPPING_TYPE_HASHING_CRC32_IEEE);
  // Only the file ID differs from h1, so equal outputs show that it is not part of the key.
  auto h2 = PlanOf({File(9, 1, 1, many)}, {10, 11, 12, 13},
                   streampb::LANE_MAPPING_TYPE_HASHING_CRC32_IEEE);
  // Same as h2 except for input lane 3 instead of 0, so a different output can only come from the
  // lane.
  auto h3 = PlanOf({File(9, 1, 1, many, true, 3)}, {10, 11, 12, 13},
                   streampb::LANE_MAPPING_TYPE_HASHING_CRC32_IEEE);
  ASSERT_EQ(h1.ops.size(), 40u);
  std::set<uint32_t> used;
  bool lane_changed_something = false;
  // Operations are sorted by stream and each stream has one batch, so position i is stream i + 1
  // in all three plans and they can be compared by index.
  for (size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(h1.ops[i].NewFileIndex, h2.ops[i].NewFileIndex);
    EXPECT_LT(h1.ops[i].NewFileIndex, 4u);
    used.insert(h1.ops[i].NewFileIndex);
    lane_changed_something |= h1.ops[i].NewFileIndex != h3.ops[i].NewFileIndex;
  }
  EXPECT_EQ(used.size(), 4u);
  EXPECT_TRUE(lane_changed_something);
}

// Each input breaks one precondition of Plan; the skipped batch in between shows where a missing
// mapping does no harm.
TEST(MergePlannerTest, RefusesJobsWithoutASoundPlan) {
  auto unknown = PlanOf({File(1, 1, 1, {{1, 0, 0, 1}})}, {0}, streampb::LANE_MAPPING_TYPE_UNKNOWN);
  EXPECT_EQ(unknown.err.message(), "unhandled output LaneMappingType LANE_MAPPING_TYPE_UNKNOWN");
  // Only a batch that needs a mapping fails: skipped batches need none.
  auto skipped =
      PlanOf({File(1, 1, 1, {{1, 0, 0, 1, 2}})}, {0}, streampb::LANE_MAPPING_TYPE_UNKNOWN);
  EXPECT_FALSE(skipped.err);

  // Both mappings need at least one lane: the first always answers index 0, and the second takes
  // the hash modulo the number of lanes.
  for (auto mapping :
       {streampb::LANE_MAPPING_TYPE_NONE, streampb::LANE_MAPPING_TYPE_HASHING_CRC32_IEEE}) {
    auto no_lane = PlanOf({File(1, 1, 1, {{1, 0, 0, 1}})}, {}, mapping);
    EXPECT_TRUE(no_lane.err) << streampb::LaneMappingType_Name(mapping);
  }

  auto short_arrays = File(1, 1, 1, {{1, 0, 0, 1}, {1, 1, 0, 1}});
  // Two batches are left with a single offset; the message has to name the array and both lengths.
  short_arrays.mutable_offsets()->RemoveLast();
  auto a = PlanOf({short_arrays});
  EXPECT_NE(a.err.message().find("offsets has 1 entries for 2 batches"), std::string::npos)
      << a.err.message();
  auto short_outcomes = File(1, 1, 1, {{1, 0, 0, 1}, {1, 1, 0, 1}});
  // One outcome for two batches must not pass for the permitted empty array.
  short_outcomes.mutable_outcomes()->RemoveLast();
  EXPECT_TRUE(PlanOf({short_outcomes}).err);

  std::vector<streampb::FileMetadata> many;
  // The inclusive bound makes 65,537 files, one above the limit. Their ranges do not overlap and
  // they hold no batches, so the number of files is the only reason left to refuse them.
  for (uint64_t i = 0; i <= kMaxMergeInputFiles; ++i) many.push_back(File(i + 1, i, i, {}));
  auto too_many = PlanOf(many);
  EXPECT_NE(too_many.err.message().find("above the limit"), std::string::npos);
}

}  // namespace
}  // namespace vt::stream::segment
