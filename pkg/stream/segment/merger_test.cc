/*
 * Checks the segment merger end to end: small segment files are built in memory, merged, and the
 * outputs read back and compared with the inputs. Each case goes through RunMerge, which plans
 * over the files' metadata, opens the inputs in the planned order, gives the merger one
 * string-backed stream per output and returns everything as a MergeRun. Tests then reuse parts of
 * such a run: its operations for another merge with altered ones, or its inputs to read the
 * footers. The last case also drives Begin, Step and Finish by hand and compares that sliced merge
 * with an unsliced one.
 */
#include "pkg/stream/segment/merger.h"

#include <gtest/gtest.h>

#include "pkg/stream/segment/merge_test_util.h"
#include "pkg/stream/segment/sparse_page_writer.h"
#include "pkg/stream/segment/throughput_limiter.h"
#include "pkg/stream/segment/validations.h"

namespace vt::stream::segment {
namespace {

using streamtypes::BytesReadStream;
using streamtypes::StringWriteStream;
using testing::Committer;
using testing::ReadRows;
using testing::Row;
using testing::Sorted;
using testing::TBatch;
using testing::TFile;
using testing::TRecord;

// Holds what one run produced, as far as it got: a planning error leaves everything but err and
// sorted empty, and a merge error leaves results empty. The merger and the opened inputs stay
// alive here so that a test can ask for L0 metadata or read footers after the merge.
struct MergeRun {
  core::Error err;
  std::vector<MergeOp> ops;
  std::vector<std::string> outputs;
  std::vector<WriteResult> results;
  std::vector<streampb::FileMetadata> sorted;
  std::unique_ptr<Merger> merger;
  testing::OpenedInputs inputs;

  // Reads output i back with the batch offsets its own result reports. The at calls throw when the
  // run failed before it had results, so err is to be checked first.
  std::vector<Row> Rows(size_t i) const {
    const auto& o = results.at(i).FileMetadata.Offsets;
    return ReadRows(outputs.at(i), std::vector<uint64_t>(o.begin(), o.end()));
  }
  // The output file's metadata as the handler reports it to the control plane.
  streampb::FileMetadata OutputMetadata(size_t i, uint64_t file_id) const {
    streampb::FileMetadata md;
    const FileMetadata& m = results.at(i).FileMetadata;
    md.set_file_id(file_id);
    // The lists are parallel: entry k of each describes the same output batch, so they are copied
    // in step.
    for (size_t k = 0; k < m.StreamIDs.size(); ++k) {
      md.add_stream_ids(m.StreamIDs[k]);
      md.add_shard_ids(m.ShardIDs[k]);
      md.add_counts(m.Counts[k]);
      md.add_offsets(m.Offsets[k]);
      md.add_uncompressed_size_hints(m.UncompressedSizeHints[k]);
    }
    md.set_uncompressed_size_hint(m.UncompressedSizeHint);
    // The output's index range spans all its inputs: ranges 11..11 and 13..13 would give 11..13.
    // lo starts at the largest value so that the first input replaces it; with no inputs it would
    // stay there.
    uint64_t lo = UINT64_MAX, hi = 0, ts = 0;
    for (const auto& f : sorted) {
      lo = std::min(lo, f.file_index_min());
      hi = std::max(hi, f.file_index_max());
      ts = std::max(ts, f.max_timestamp_nanos());
    }
    md.set_file_index_min(lo);
    md.set_file_index_max(hi);
    md.set_max_timestamp_nanos(ts);
    return md;
  }
};

// Settings for one RunMerge call, by default one lane and a single pass. The setters return *this
// so that a temporary can be chained inside the call. move is a bare pointer, so its target must
// outlive the RunMerge call.
struct RunOptions {
  std::vector<int32_t> lanes = {0};
  streampb::LaneMappingType mapping = streampb::LANE_MAPPING_TYPE_NONE;
  const agentpoolpb::CompactionJobInput::CompactedTopicsMove* move = nullptr;
  MergerOptions merger;
  MergeOptions merge;
  size_t outputs = 0;  // 0: one per lane (plus the move)
  bool second_pass = false;
  // Replaces the planned operations when set.
  std::optional<std::vector<MergeOp>> ops;

  RunOptions& Lanes(std::vector<int32_t> v) {
    lanes = std::move(v);
    return *this;
  }
  RunOptions& Move(const agentpoolpb::CompactionJobInput::CompactedTopicsMove* m) {
    move = m;
    return *this;
  }
  RunOptions& Merger(MergerOptions m) {
    merger = m;
    return *this;
  }
  RunOptions& SecondPass() {
    second_pass = true;
    return *this;
  }
  RunOptions& Ops(std::vector<MergeOp> o) {
    ops = std::move(o);
    return *this;
  }
};

// The flag switches the file version and the L0 metadata together: version 2 with the metadata,
// version 1 without. The compacted cases start from these options too and then add CompactedTopic,
// Type and a key budget.
MergerOptions StandardOptions(bool l0 = false) {
  MergerOptions o;
  o.WriterOptions = WriterOptions{l0 ? streamtypes::kFileVersion2 : streamtypes::kFileVersion1, 0};
  o.CompressionType = segmentpb::COMPRESSION_TYPE_LZ4;
  o.EnableL0Metadata = l0;
  return o;
}

// Errors are stored in run.err and not asserted here, so a test can expect a refusal from
// planning, construction or merging through the same path.
MergeRun RunMerge(const std::vector<TFile>& files, RunOptions ro) {
  MergeRun run;
  for (const auto& f : files) run.sorted.push_back(f.md);
  FanInMergePlanner planner(logging::NewNoopLogger(), false);
  // Planning puts run.sorted into input order, and the operations refer to input files by their
  // position in it. The inputs must therefore be opened from run.sorted after this call, not in
  // the caller's order.
  run.err = planner.Plan(run.sorted, ro.lanes, ro.mapping, ro.move);
  if (run.err) return run;
  // A list that is set but empty also replaces the plan, which gives a merge without operations.
  // Planning still runs before that, because it orders the inputs.
  run.ops = ro.ops ? *ro.ops : planner.Ops();
  run.inputs = testing::OpenInputs(files, run.sorted);
  size_t n = ro.outputs;
  // Lanes {7, 9} with a move make three outputs: 0 for lane 7, 1 for lane 9 and 2 for the move.
  if (n == 0) n = ro.lanes.size() + (ro.move ? 1 : 0);
  // All strings exist before an address is taken below. Growing the vector afterwards could move
  // them and leave the streams writing to dead strings.
  run.outputs.assign(n, "");
  std::vector<std::unique_ptr<StringWriteStream>> outs;
  std::vector<streamtypes::WriteStream*> out_ptrs;
  for (auto& o : run.outputs) {
    outs.push_back(std::make_unique<StringWriteStream>(&o));
    out_ptrs.push_back(outs.back().get());
  }
  auto m =
      Merger::New(logging::NewNoopLogger(), ids::VirtualClusterID(testing::kTestVci), ro.merger);
  if (!m.ok()) {
    run.err = m.error();
    return run;
  }
  run.merger = std::move(*m);
  auto r = run.merger->Merge(core::Context(), run.ops, run.inputs.first,
                             ro.second_pass ? std::optional(run.inputs.second) : std::nullopt,
                             out_ptrs, ro.merge);
  if (!r.ok()) {
    run.err = r.error();
    return run;
  }
  run.results = std::move(*r);
  return run;
}

// The rows expected from a merge that drops nothing. They are sorted, so a comparison with sorted
// output rows does not depend on the order of files or batches.
std::vector<Row> InputRows(const std::vector<TFile>& files) {
  std::vector<Row> all;
  for (const auto& f : files) {
    auto rows = ReadRows(f.bytes, testing::OffsetsOf(f.md));
    all.insert(all.end(), rows.begin(), rows.end());
  }
  return Sorted(all);
}

TRecord R(std::string k, std::string v) {
  return TRecord{std::move(k), std::move(v), 1'750'000'000, {}};
}

// Three produce-path files of two streams over three shards, in three page codecs, with keys,
// headers, null keys and null values.
std::vector<TFile> ProduceFiles(Committer& c) {
  TRecord with_header = R("h", "v");
  with_header.headers = {{"origin", "test"}, {"empty", std::nullopt}};
  TRecord null_key{std::nullopt, std::string("no key"), 1'750'000'000, {}};
  TRecord null_value{std::string("k"), std::nullopt, 1'750'000'000, {}};
  // Stream 2, shard 0 appears in all three files and twice in file 13, so one input has to feed
  // the same output batch from two of its own batches.
  std::vector<TFile> files;
  files.push_back(c.Build(11,
                          {{1, 0, -1, {R("a", "1"), with_header}},
                           {1, 1, -1, {null_key, R("b", "2")}},
                           {2, 0, -1, {R("c", "3")}}},
                          segmentpb::COMPRESSION_TYPE_NONE));
  files.push_back(c.Build(12, {{1, 0, -1, {R("d", "4"), null_value}}, {2, 0, 7, {R("e", "5")}}},
                          segmentpb::COMPRESSION_TYPE_ZSTD));
  files.push_back(c.Build(13,
                          {{1, 0, -1, {R("f", "6")}},
                           {1, 2, -1, {R("g", std::string(5000, 'x'))}},
                           {2, 0, 3, {R("i", "7")}},
                           {2, 0, 9, {R("j", "8")}}},
                          segmentpb::COMPRESSION_TYPE_LZ4));
  return files;
}

TEST(MergerTest, StandardMergeKeepsEveryRecordAtItsOffset) {
  Committer c;
  auto files = ProduceFiles(c);
  // Shuffled: the planner's sort decides the order of inputs.
  std::swap(files[0], files[2]);
  MergeRun run = RunMerge(files, RunOptions().Merger(StandardOptions()));
  ASSERT_FALSE(run.err) << run.err.message();
  ASSERT_EQ(run.results.size(), 1u);
  EXPECT_FALSE(run.results[0].EmptyOutput);
  EXPECT_EQ(Sorted(run.Rows(0)), InputRows(files));

  // One output batch per contiguous run of a stream and shard, each opened and closed once, with
  // the first operation's offset as the batch's offset.
  const FileMetadata& md = run.results[0].FileMetadata;
  EXPECT_EQ(md.StreamIDs.size(), 4u);  // (1,0) (1,1) (1,2) (2,0)
  std::vector<uint64_t> offsets(md.Offsets.begin(), md.Offsets.end());
  EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 0, 0, 0}));
  // In the order of the four pairs above: (1,0) gets 2 + 2 + 1 = 5 records from the three files,
  // (1,1) gets 2, (1,2) gets 1, and (2,0) gets 1 + 1 + 1 + 1 = 4 from four input batches.
  EXPECT_EQ(std::vector<uint64_t>(md.Counts.begin(), md.Counts.end()),
            (std::vector<uint64_t>{5, 2, 1, 4}));
  auto footer = testing::FooterOf(run.outputs[0]);
  testing::ExpectFooterInvariants(run.outputs[0], footer, run.results[0].FooterWriteResult.Offset);
  EXPECT_EQ(footer.counts_size(), 4);
  EXPECT_EQ(footer.version(), 0u);  // version 1 files carry no version in the footer
}

TEST(MergerTest, OutputsWithoutOperationsGetNothing) {
  Committer c;
  auto files = ProduceFiles(c);
  agentpoolpb::CompactionJobInput::CompactedTopicsMove move;
  move.set_compacted_topics_output_lane_id(3);
  move.add_compacted_topics_stream_ids(2);
  // Lanes 7 and 9 with mapping NONE: everything of stream 1 goes to lane 7, stream 2 to the move.
  MergeRun run = RunMerge(files, RunOptions().Lanes({7, 9}).Move(&move).Merger(StandardOptions()));
  ASSERT_FALSE(run.err) << run.err.message();
  // An output without operations still has a result, so the index of a result is the index of its
  // output.
  ASSERT_EQ(run.results.size(), 3u);
  EXPECT_FALSE(run.results[0].EmptyOutput);
  EXPECT_TRUE(run.results[1].EmptyOutput);
  EXPECT_TRUE(run.outputs[1].empty());  // no header, batch or footer
  EXPECT_FALSE(run.results[2].EmptyOutput);
  for (const Row& r : run.Rows(0)) EXPECT_EQ(r.stream, 1u);
  for (const Row& r : run.Rows(2)) EXPECT_EQ(r.stream, 2u);
  // Neither output alone shows that nothing was lost: the two together must hold each input row
  // exactly once.
  auto both = run.Rows(0);
  auto moved = run.Rows(2);
  both.insert(both.end(), moved.begin(), moved.end());
  EXPECT_EQ(Sorted(both), InputRows(files));

  // Without any operation the headers are still read and checked, and every result is empty.
  MergeRun none =
      RunMerge(files, RunOptions().Merger(StandardOptions()).Ops(std::vector<MergeOp>{}));
  ASSERT_FALSE(none.err) << none.err.message();
  EXPECT_TRUE(none.results[0].EmptyOutput);
  EXPECT_TRUE(none.outputs[0].empty());
  // Only the bytes of one file are cut. Its metadata stays as it was, so planning succeeds and the
  // failure comes from reading the header.
  auto broken = files;
  broken[1].bytes = broken[1].bytes.substr(13);  // starts at a page
  MergeRun bad =
      RunMerge(broken, RunOptions().Merger(StandardOptions()).Ops(std::vector<MergeOp>{}));
  EXPECT_NE(bad.err.message().find("expected to read SegmentHeader at index 1"), std::string::npos)
      << bad.err.message();
}

TEST(MergerTest, RefusesPassesAndOperationsThatDoNotFit) {
  Committer c;
  auto files = ProduceFiles(c);
  // A complete compacted setup, so that the absent second set of streams is the one thing wrong in
  // the run below.
  MergerOptions two = StandardOptions();
  two.CompactedTopic = true;
  two.Type = kMergerTypeTwoPass;
  two.MaxCompactionBufferSize = 1 << 20;
  MergeRun missing = RunMerge(files, RunOptions().Merger(two));
  EXPECT_NE(missing.err.message().find("two pass merger did not receive second-pass streams"),
            std::string::npos);
  MergeRun extra = RunMerge(files, RunOptions().Merger(StandardOptions()).SecondPass());
  EXPECT_NE(extra.err.message().find("one pass merger received second-pass streams"),
            std::string::npos);
  // Asks for two passes without CompactedTopic, a pairing that is refused whatever streams are
  // given.
  MergerOptions bad_type = StandardOptions();
  bad_type.Type = kMergerTypeTwoPass;
  MergeRun refused = RunMerge(files, RunOptions().Merger(bad_type));
  EXPECT_EQ(refused.err.message(), "standard compaction requires one single pass");

  // An operation naming an output that has no stream is refused before anything is written.
  MergeRun planned = RunMerge(files, RunOptions().Merger(StandardOptions()));
  ASSERT_FALSE(planned.err);
  auto ops = planned.ops;
  // With one output, 0 is the only valid index. The last operation is the one changed: the earlier
  // ones still name output 0, so that output staying empty shows that the operations are checked
  // before the first write.
  ops.back().NewFileIndex = 1;
  MergeRun no_output = RunMerge(files, RunOptions().Merger(StandardOptions()).Ops(ops));
  EXPECT_NE(no_output.err.message().find("merge op names output 1 of 1"), std::string::npos)
      << no_output.err.message();
  EXPECT_TRUE(no_output.outputs[0].empty());

  // An operation that would send a stream back to an earlier batch fails instead of reading the
  // wrong batch.
  ops = planned.ops;
  // Takes the operations of the third input only and swaps the first two, so the first asks for a
  // later batch and the second for one the pass has already gone by. The output batch indexes are
  // renumbered 0 and 1, which leaves the input order as the only thing out of place.
  std::vector<MergeOp> backwards;
  for (const MergeOp& op : ops) {
    if (op.OldFileIndex == 2) backwards.push_back(op);
  }
  ASSERT_GE(backwards.size(), 2u);
  std::swap(backwards[0], backwards[1]);
  backwards[0].NewBatchIndex = 0;
  backwards[1].NewBatchIndex = 1;
  MergeRun back = RunMerge(files, RunOptions().Merger(StandardOptions()).Ops(backwards));
  EXPECT_NE(back.err.message().find("which has already read"), std::string::npos)
      << back.err.message();
}

TEST(MergerTest, PassesSkipWholeBatchesAndReadFootersAfterTheMerge) {
  Committer c;
  TFile f = c.Build(1, {{1, 0, -1, {R("a", "1")}},
                        {1, 1, -1, {R("b", "2")}},
                        {1, 2, -1, {R("c", "3")}},
                        {1, 3, -1, {R("d", "4")}},
                        {1, 4, -1, {R("e", "5")}},
                        {1, 5, -1, {R("f", "6")}}});
  MergeRun run = RunMerge({f}, RunOptions().Merger(StandardOptions()));
  ASSERT_FALSE(run.err);
  // Each shard has its own batch and operation, so index 3 is the batch with key d, and the pass
  // must skip batches 1 and 2 to reach it. Its output batch index becomes 1 because it is the
  // second batch written.
  std::vector<MergeOp> ops = {run.ops[0], run.ops[3]};
  ops[1].NewBatchIndex = 1;
  MergeRun two = RunMerge({f}, RunOptions().Merger(StandardOptions()).Ops(ops));
  ASSERT_FALSE(two.err) << two.err.message();
  auto rows = two.Rows(0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key, "a");
  EXPECT_EQ(rows[1].key, "d");

  // The pass stands after batch 3; ReadFooters passes over batches 4 and 5 to the footer.
  auto footers = ReadFooters({two.inputs.first[0]});
  ASSERT_TRUE(footers.ok()) << footers.error().message();
  ASSERT_EQ(footers->size(), 1u);
  // Six counts show that this is the input's footer; the output of this run has two batches.
  EXPECT_EQ((*footers)[0].counts_size(), 6);

  // The same jump on a bare pass. The header stands at the start of the stream, so it is read
  // before the first advance. ReadCount ends at 4 because the two skipped batches count along with
  // the two that were asked for.
  InputStreamPass pass;
  BytesReadStream in(f.bytes);
  pass.Reset({&in});
  ASSERT_FALSE(pass.ReadAndValidateHeaders());
  ASSERT_FALSE(pass.AdvanceToNextMergeOp(run.ops[0]));
  ASSERT_FALSE(pass.AdvanceToNextMergeOp(run.ops[3]));
  EXPECT_EQ(pass.ReadCount(0), 4);
}

TEST(MergerTest, L0MetadataIsInjectedIntoOldPagesAndTrackedForNewOnes) {
  Committer c;
  auto files = ProduceFiles(c);
  MergeRun l0 = RunMerge(files, RunOptions().Merger(StandardOptions(true)));
  ASSERT_FALSE(l0.err) << l0.err.message();
  // Version-1 pages: every record gains its input's file_index_min; nothing is tracked.
  std::map<std::pair<uint32_t, uint64_t>, uint64_t> want_index;
  for (const auto& f : files) {
    for (const Row& r : ReadRows(f.bytes, testing::OffsetsOf(f.md))) {
      // Stream and shard are packed into one number: (1,2) becomes 102 and (2,0) becomes 200. This
      // stays unique as long as shards are below 100.
      want_index[{r.stream * 100 + r.shard, r.offset}] = f.md.file_index_min();
    }
  }
  auto rows = l0.Rows(0);
  ASSERT_EQ(rows.size(), want_index.size());
  for (const Row& r : rows) {
    EXPECT_TRUE(r.has_file_index) << r;
    EXPECT_EQ(r.file_index, (want_index[{r.stream * 100 + r.shard, r.offset}])) << r;
  }
  for (const auto& list : l0.merger->GetL0Metadata()) EXPECT_TRUE(list.empty());
  auto footer = testing::FooterOf(l0.outputs[0]);
  EXPECT_EQ(footer.version(), 2u);
  // One first index per page, so entry i of one list belongs to entry i of the other.
  ASSERT_EQ(footer.page_first_file_index_size(), footer.page_offsets_size());

  // Merged again (with an untouched produce file): version-2 pages keep their records' indexes,
  // and each of them adds one entry to its input's list, which the footer check accepts.
  TFile level1{l0.outputs[0], l0.OutputMetadata(0, 100)};
  TFile later = c.Build(14, {{1, 0, -1, {R("z", "9")}}});
  MergeRun again = RunMerge({level1, later}, RunOptions().Merger(StandardOptions(true)));
  ASSERT_FALSE(again.err) << again.err.message();
  for (const Row& r : again.Rows(0)) {
    EXPECT_TRUE(r.has_file_index);
    // The two inputs take different routes. The record with key z comes from a version 1 page and
    // gets its file's minimum; the others must keep the index given in the first merge, not the
    // minimum of the level1 file as a whole.
    if (r.key == "z") {
      EXPECT_EQ(r.file_index, later.md.file_index_min());
    } else {
      EXPECT_EQ(r.file_index, (want_index[{r.stream * 100 + r.shard, r.offset}])) << r;
    }
  }
  auto noted = again.merger->GetL0Metadata();
  ASSERT_GE(noted.size(), 1u);
  // List 0 belongs to level1, whose footer was read above, so its length must be that footer's
  // page count.
  EXPECT_EQ(noted[0].size(), static_cast<size_t>(footer.page_offsets_size()));
  auto footers = ReadFooters({again.inputs.first[0], again.inputs.first[1]});
  ASSERT_TRUE(footers.ok()) << footers.error().message();
  auto validated = ValidateL0Metadata(again.sorted, *footers, noted);
  ASSERT_TRUE(validated.ok()) << validated.error().message();
  // The total is level1's page count alone: the page of the later file is version 1 and adds no
  // entry.
  EXPECT_EQ(*validated, static_cast<uint64_t>(footer.page_offsets_size()));
}

TEST(MergerTest, TenantGuardRefusesForeignPagesUnlessInputsPredateTheVcidHeader) {
  Committer c;
  MergerOptions guarded = StandardOptions();
  guarded.EnableTenantSafetyGuardsAtCompaction = true;
  TFile own = c.Build(1, {{1, 0, -1, {R("a", "1")}}});
  MergeRun ok = RunMerge({own}, RunOptions().Merger(guarded));
  EXPECT_FALSE(ok.err) << ok.err.message();

  // A page of another cluster, and a page without the field.
  TFile foreign = own;
  // Only the bytes are replaced. The metadata copied from own still describes one record in stream
  // 1, shard 0, so planning goes through and the refusal comes from the page.
  foreign.bytes = testing::HandBuiltFile(std::string(16, 'x'), {{0, std::string("\x0a\x01k", 3)}});
  MergeRun refused = RunMerge({foreign}, RunOptions().Merger(guarded));
  EXPECT_NE(refused.err.message().find("failed to validate virtual cluster id in record batch"),
            std::string::npos)
      << refused.err.message();
  TFile old = foreign;
  // The bytes are those just refused; only this timestamp in the metadata differs, so it alone
  // decides the exemption. The uint64_t operand makes the product, 1.7e18, a 64-bit one, where two
  // int literals would overflow.
  old.md.set_max_timestamp_nanos(uint64_t{1'700'000'000} * 1'000'000'000);
  MergeRun exempt = RunMerge({old}, RunOptions().Merger(guarded));
  EXPECT_FALSE(exempt.err) << exempt.err.message();

  TFile bare = own;
  // The timestamp is still the one from own, so the exemption does not apply and the absent field
  // itself is reported.
  bare.bytes = testing::HandBuiltFile("", {{0, std::string("\x0a\x01k", 3)}});
  MergeRun none = RunMerge({bare}, RunOptions().Merger(guarded));
  EXPECT_NE(none.err.message().find("as none was found in the batch"), std::string::npos)
      << none.err.message();
}

TEST(MergerTest, KeptRecordBitmapsOfInputPagesAreShiftedIntoTheOutputPage) {
  // Input pages with positions 0..9 of which only 2 and 7 hold records, in both bitmap widths.
  for (bool wide : {true, false}) {
    // Each pair gives a number of empty positions and then a record. Two empty ones put x at
    // position 2, four more (3 to 6) put y at 7, and the last two, with no record after them, fill
    // 8 and 9: ten positions in all.
    const std::string bytes = testing::HandBuiltFile(testing::TestVcidText(),
                                                     {{2, std::string("\x0a\x01K\x12\x01x", 6)},
                                                      {4, std::string("\x0a\x01K\x12\x01y", 6)},
                                                      {2, ""}},
                                                     wide, segmentpb::COMPRESSION_TYPE_LZ4);
    Committer c;
    TFile before = c.Build(1, {{1, 0, -1, {R("a", "1"), R("b", "2"), R("c", "3")}}});
    TFile sparse;
    sparse.bytes = bytes;
    sparse.md.set_file_id(2);
    sparse.md.set_file_index_min(2);
    sparse.md.set_file_index_max(2);
    sparse.md.set_max_timestamp_nanos(before.md.max_timestamp_nanos());
    sparse.md.add_stream_ids(1);
    sparse.md.add_shard_ids(0);
    // The three records of the first file take offsets 0 to 2, so this batch starts at 3. Its
    // count below is 10, the number of positions, not of records.
    sparse.md.add_offsets(3);
    sparse.md.add_counts(10);
    sparse.md.add_uncompressed_size_hints(10);
    MergeRun run = RunMerge({before, sparse}, RunOptions().Merger(StandardOptions()));
    ASSERT_FALSE(run.err) << run.err.message();
    auto rows = run.Rows(0);
    std::vector<std::pair<uint64_t, std::string>> got;
    for (const Row& r : rows) got.emplace_back(r.offset, r.value.value_or(""));
    // The bits move by the three records that come first in the output page: 3 + 2 = 5 and 3 + 7 =
    // 10. The gaps must survive, or x and y would change their offsets.
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, std::string>>{
                       {0, "1"}, {1, "2"}, {2, "3"}, {5, "x"}, {10, "y"}}))
        << (wide ? "64-bit" : "32-bit");
    // 3 + 10: the count covers the empty positions too, including the two after the last record.
    EXPECT_EQ(run.results[0].FileMetadata.Counts[0], 13u);
  }
}

// Run in slices, a merge stops where an output's writer owes throughput tokens, inside its batch
// (and inside a compacted window, also one that a full key set ended inside a page), and goes on
// from there at the next slice: the files are those of the same merge run in one go.
TEST(MergerTest, SlicesStopWhereTheOutputOwesAndGoOnFromThere) {
  // With 40 keys, records 40 to 55 use k0 to k15 again, so compaction keeps 56 - 16 = 40. With 56
  // keys nothing repeats and all records stay, although the budget has room for only 40 keys at a
  // time.
  struct Case {
    const char* name;
    bool compacted;
    uint64_t keys;      // distinct keys among the 56 records
    int64_t key_bytes;  // the compacted merge's key budget
    size_t kept;
  } cases[] = {
      {"standard", false, 40, 0, 56},
      {"compacted, two passes", true, 40, 1 << 20, 40},
      // Room for 40 keys: the window ends at the 41st record, inside the third input's page.
      {"compacted, a window ended inside a page", true, 56, 40 * 36, 56},
  };
  for (const Case& cs : cases) {
    // Four inputs of fourteen 1 MiB records in one shard.
    Committer c;
    std::vector<TFile> files;
    for (uint64_t id = 1; id <= 4; ++id) {
      std::vector<TRecord> recs;
      for (uint64_t i = 0; i < 14; ++i) {
        // Numbers the records 0 to 55 across the files. The 41st record is n = 40, which is file 3
        // with i = 12. Key k0 has value letter a at n = 0 and, in the 40-key cases, o at n = 40
        // (40 % 26 = 14), so two versions of a key can be told apart.
        const uint64_t n = (id - 1) * 14 + i;
        recs.push_back(R("k" + std::to_string(n % cs.keys),
                         std::string(1 << 20, static_cast<char>('a' + n % 26))));
      }
      files.push_back(c.Build(id, {{1, 0, -1, recs}}));
    }
    // The merger's limiters run on this clock, which the test moves by hand. It is declared ahead
    // of the mergers that are given its address, so it is destroyed after them.
    core::FakeClock clock;
    RunOptions ro;
    ro.merger = StandardOptions();
    ro.merger.CompressionType = segmentpb::COMPRESSION_TYPE_NONE;  // 1 MiB a record in the output
    ro.merger.Clock = &clock;
    if (cs.compacted) {
      ro.merger.CompactedTopic = true;
      ro.merger.Type = kMergerTypeTwoPass;
      ro.merger.MaxCompactionBufferSize = cs.key_bytes;
      ro.second_pass = true;
    }
    // The reference: Merge goes through to the end without handing control back. Its operations
    // and sorted metadata are used again for the sliced merge.
    MergeRun whole = RunMerge(files, ro);
    ASSERT_FALSE(whole.err) << cs.name << ": " << whole.err.message();
    ASSERT_EQ(whole.results[0].FileMetadata.StreamIDs.size(), 1u) << cs.name;
    EXPECT_EQ(whole.Rows(0).size(), cs.kept) << cs.name;

    // The first run has consumed its own streams, so new ones are opened. They follow the same
    // sorted order because the reused operations refer to inputs by position.
    testing::OpenedInputs in = testing::OpenInputs(files, whole.sorted);
    std::string out;
    StringWriteStream sink(&out);
    auto m =
        Merger::New(logging::NewNoopLogger(), ids::VirtualClusterID(testing::kTestVci), ro.merger);
    ASSERT_TRUE(m.ok());
    const core::Context ctx;
    ASSERT_FALSE((*m)->Begin(ctx, whole.ops, in.first,
                             cs.compacted ? std::optional(in.second) : std::nullopt, {&sink},
                             ro.merge));
    int pauses = 0;
    // Step returns true once the merge is done and false when it stopped early, in which case it
    // is called again. Finish comes only after a true.
    for (;;) {
      auto done = (*m)->Step(ctx);
      ASSERT_TRUE(done.ok()) << cs.name << ": " << done.error().message();
      if (*done) break;
      ++pauses;
      int64_t owed = 0;
      // Summed over all limiters, so the check does not depend on which of them caused the stop.
      for (ThroughputLimiter* l : (*m)->Limiters()) owed += l->Owed();
      EXPECT_GT(owed, 0) << cs.name << ": stopped while nothing was owed";
      // Stopped at the first page that went past the bucket, not later.
      EXPECT_LE(owed, static_cast<int64_t>(MergedPageSize(false)) + 4096) << cs.name;
      clock.Advance(std::chrono::hours(1));  // the bucket is full again
    }
    // The merge's only batch was stopped inside.
    EXPECT_GE(pauses, 1) << cs.name;
    auto r = (*m)->Finish(ctx);
    ASSERT_TRUE(r.ok()) << cs.name << ": " << r.error().message();
    EXPECT_EQ(out.size(), whole.outputs[0].size()) << cs.name;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two files of tens of
    // megabytes.
    EXPECT_TRUE(out == whole.outputs[0]) << cs.name;
    EXPECT_EQ((*r)[0].FooterWriteResult.Offset, whole.results[0].FooterWriteResult.Offset);
  }
}

}  // namespace
}  // namespace vt::stream::segment
