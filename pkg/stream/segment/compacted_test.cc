/*
 * Builds small input files in memory, compacts them into one output and checks which records
 * survive, at which offsets and with which counts. Each test fills a Committer, which gives the
 * records of a stream and shard their running offsets, and hands the files to Compact with an Opts
 * chain. Compact plans the merge, runs the writer chosen by the type and reads the output bytes
 * back into rows, so the checks see what a reader would see. The large test works out the expected
 * survivors from the inputs instead of listing them.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

#include "pkg/instrumentation/test_util.h"
#include "pkg/stream/segment/merge_test_util.h"
#include "pkg/stream/segment/merger.h"
#include "pkg/stream/segment/sparse_page_writer.h"

namespace vt::stream::segment {
namespace {

using streamtypes::BytesReadStream;
using streamtypes::StringWriteStream;
using testing::Committer;
using testing::ReadRows;
using testing::Row;
using testing::TBatch;
using testing::TFile;
using testing::TRecord;

// The type for which Compact passes nullopt as the second input argument of Merge.
constexpr MergerType kOnePassCompacted = 2;

// What one Compact run leaves behind. When err is set the run stopped early and rows, counts and
// l0 stay empty, so tests check err first. The log is set in either case.
struct Out {
  core::Error err;
  std::vector<Row> rows;
  std::vector<uint64_t> counts;
  std::vector<std::vector<L0Metadata>> l0;
  std::shared_ptr<instrumentation::testing::CaptureWriter> log;
  // The raw output bytes, kept so that a test can feed them in again as an input.
  std::string file;
};

// Settings of one run. The setters return the object itself, so a temporary can be chained and
// passed straight to Compact, where it lives until the call is over.
struct Opts {
  MergerType type = kMergerTypeTwoPass;
  // In bytes, but the writers spend it differently: 36 per key in the two-pass writer, whole
  // records in the one-pass writer. The default of 1 MiB has room for over 29,000 keys at 36 bytes
  // each, so no test cuts a window without asking for it.
  int64_t budget = 1 << 20;
  bool l0 = false;
  bool guard = false;
  // Nanoseconds by stream id. A stream without an entry keeps its tombstones however old they are.
  std::map<uint32_t, int64_t> retention;
  core::WallTime cutoff{};

  Opts& Type(MergerType t) {
    type = t;
    return *this;
  }
  Opts& Budget(int64_t b) {
    budget = b;
    return *this;
  }
  Opts& L0() {
    l0 = true;
    return *this;
  }
  Opts& Guard() {
    guard = true;
    return *this;
  }
  Opts& Retention(std::map<uint32_t, int64_t> r, core::WallTime c) {
    retention = std::move(r);
    cutoff = c;
    return *this;
  }
};

// A compacted-topic merge of the files into one output.
Out Compact(std::vector<TFile> files, const Opts& o) {
  // Failures of planning, construction and merging all end in out.err with an early return, so a
  // test can also expect one.
  Out out;
  out.log = std::make_shared<instrumentation::testing::CaptureWriter>();
  std::vector<streampb::FileMetadata> mds;
  // The metadata keeps the order of the files, and OpenInputs gets both lists, so entry i of one
  // belongs to entry i of the other.
  for (const auto& f : files) mds.push_back(f.md);
  FanInMergePlanner planner(logging::NewNoopLogger(), false);
  if ((out.err = planner.Plan(mds, {0}, streampb::LANE_MAPPING_TYPE_NONE, nullptr))) return out;
  testing::OpenedInputs in = testing::OpenInputs(files, mds);
  MergerOptions mo;
  // L0 runs write version 2, because a later compaction can take each record's own file index from
  // such pages.
  mo.WriterOptions =
      WriterOptions{o.l0 ? streamtypes::kFileVersion2 : streamtypes::kFileVersion1, 0};
  mo.CompressionType = segmentpb::COMPRESSION_TYPE_ZSTD;
  mo.CompactedTopic = true;
  mo.MaxCompactionBufferSize = o.budget;
  mo.Type = o.type;
  mo.EnableL0Metadata = o.l0;
  mo.EnableTenantSafetyGuardsAtCompaction = o.guard;
  auto m = Merger::New(logging::Logger(instrumentation::testing::CaptureLogger(out.log)),
                       ids::VirtualClusterID(testing::kTestVci), mo);
  if (!m.ok()) {
    out.err = m.error();
    return out;
  }
  StringWriteStream ws(&out.file);
  MergeOptions mopts;
  mopts.TombstoneRetentionNanos = o.retention;
  mopts.RetentionCutoffTime = o.cutoff;
  // Only the two-pass type is given in.second. There is one output stream, so the result has one
  // entry to look at.
  auto r = (*m)->Merge(core::Context(), planner.Ops(), in.first,
                       o.type == kMergerTypeTwoPass ? std::optional(in.second) : std::nullopt,
                       {&ws}, mopts);
  if (!r.ok()) {
    out.err = r.error();
    return out;
  }
  const FileMetadata& md = (*r)[0].FileMetadata;
  // The starting offsets come from the output's own metadata. A merge that moved them would
  // therefore show up as wrong row offsets.
  out.rows = ReadRows(out.file, std::vector<uint64_t>(md.Offsets.begin(), md.Offsets.end()));
  out.counts.assign(md.Counts.begin(), md.Counts.end());
  if (o.type == kMergerTypeTwoPass) out.l0 = (*m)->GetL0Metadata();
  return out;
}

// The timestamp is in seconds. Records share one by default, so offsets and not times decide which
// record of a key is the last.
TRecord R(std::string k, std::string v, int64_t ts = 1'750'000'000) {
  return TRecord{std::move(k), std::move(v), ts, {}};
}
// A missing value makes the tombstone; R(k, "") would be an ordinary record with an empty value.
TRecord Tombstone(std::string k, int64_t ts) { return TRecord{std::move(k), std::nullopt, ts, {}}; }

// Renders rows as offset:key=value. Stream and shard are left out, so the same offset can appear
// twice in a list, once for each shard. A null key prints as <null> and an empty one as nothing,
// as in "1:=n2".
std::vector<std::string> Kept(const Out& o) {
  std::vector<std::string> out;
  for (const Row& r : o.rows) {
    out.push_back(std::to_string(r.offset) + ":" + r.key.value_or("<null>") + "=" +
                  r.value.value_or("<tombstone>"));
  }
  return out;
}

const MergerType kBothWriters[] = {kMergerTypeTwoPass, kOnePassCompacted};

TEST(CompactedWritersTest, KeepTheLastRecordOfEachKeyAtItsOwnPosition) {
  for (MergerType t : kBothWriters) {
    Committer c;
    // Shard 0 gets offsets 0 and 1 from f1 and 2 and 3 from f2, so A=a2 at 2 replaces A=a1 at 0.
    // Shard 1 starts again at 0 with f3.
    TFile f1 = c.Build(1, {{1, 0, -1, {R("A", "a1"), R("B", "b1")}}});
    TFile f2 = c.Build(2, {{1, 0, -1, {R("A", "a2"), R("C", "c1")}}});
    // A null key and an empty key are the same key; a tombstone followed by a value keeps the
    // value only.
    TFile f3 = c.Build(3, {{1,
                            1,
                            -1,
                            {TRecord{std::nullopt, std::string("n1"), 1'750'000'000, {}},
                             R("", "n2"), Tombstone("T", 1'750'000'000), R("T", "t2")}}});
    // The files are passed out of order, f2 before f1, and the result must still follow the
    // offsets.
    Out o = Compact({f2, f1, f3}, Opts().Type(t));
    ASSERT_FALSE(o.err) << o.err.message();
    EXPECT_EQ(Kept(o), (std::vector<std::string>{"1:B=b1", "2:A=a2", "3:C=c1", "1:=n2", "3:T=t2"}))
        << int{t};
    // Offsets never move: every input position is still counted.
    EXPECT_EQ(o.counts, (std::vector<uint64_t>{4, 4}));
  }
}

TEST(CompactedWritersTest, PagesOfAnEarlierCompactionKeepTheirPositions) {
  for (MergerType t : kBothWriters) {
    // The number before each record is the run of empty positions ahead of it: 2 skipped, K=x at
    // 2, 4 skipped, K=y at 2+1+4 = 7, then 2 skipped at the end, which makes 10 positions.
    const std::string bytes = testing::HandBuiltFile(testing::TestVcidText(),
                                                     {{2, std::string("\x0a\x01K\x12\x01x", 6)},
                                                      {4, std::string("\x0a\x01K\x12\x01y", 6)},
                                                      {2, ""}},
                                                     false);
    // The file was not built by a Committer, so its metadata is filled in by hand and has to agree
    // with the bytes.
    TFile f;
    f.bytes = bytes;
    f.md.set_file_id(1);
    f.md.set_file_index_min(1);
    f.md.set_file_index_max(1);
    f.md.set_max_timestamp_nanos(uint64_t{1'750'000'000} * 1'000'000'000);
    f.md.add_stream_ids(1);
    f.md.add_shard_ids(0);
    f.md.add_offsets(0);
    // Positions, not records: the file holds two records but spans ten offsets.
    f.md.add_counts(10);
    f.md.add_uncompressed_size_hints(12);
    Out o = Compact({f}, Opts().Type(t));
    ASSERT_FALSE(o.err) << o.err.message();
    EXPECT_EQ(Kept(o), (std::vector<std::string>{"7:K=y"})) << int{t};
    EXPECT_EQ(o.counts, (std::vector<uint64_t>{10}));
  }
}

TEST(CompactedWritersTest, AFullKeyStructureCutsTheWindowAndKeepsBothSides) {
  Committer c;
  TFile f = c.Build(1, {{1, 0, -1, {R("A", "a1"), R("B", "b1"), R("C", "c1"), R("A", "a2")}}});
  // Room for two keys: A and B fill the first window, C starts the second.
  Out two = Compact({f}, Opts().Type(kMergerTypeTwoPass).Budget(72));
  ASSERT_FALSE(two.err) << two.err.message();
  // Each window drops duplicates only within itself. The first holds A and B and the second C and
  // A, so both values of A survive.
  EXPECT_EQ(Kept(two), (std::vector<std::string>{"0:A=a1", "1:B=b1", "2:C=c1", "3:A=a2"}));
  // One cut and one message: C and the second A fill the next window exactly, and no further key
  // asks for room.
  EXPECT_EQ(two.log->Matching("The compacted topics merge buffer is full").size(), 1u);
  EXPECT_EQ(two.counts, (std::vector<uint64_t>{4}));

  // Enough keys, no cut: the first A goes.
  Out roomy = Compact({f}, Opts().Type(kMergerTypeTwoPass).Budget(36 * 3));
  // Room for three keys. The second A finds its key already held and needs no new room, so it
  // replaces offset 0 within the same window.
  EXPECT_EQ(Kept(roomy), (std::vector<std::string>{"1:B=b1", "2:C=c1", "3:A=a2"}));
  EXPECT_TRUE(roomy.log->Matching("merge buffer is full").empty());

  // The one-pass writer holds whole records (about 40 bytes each here), so its byte budget cuts
  // the window, at the same place.
  Out one = Compact({f}, Opts().Type(kOnePassCompacted).Budget(100));
  // Two records of about 40 bytes fit into 100 and a third would need about 120, so the cut falls
  // before C as above.
  ASSERT_FALSE(one.err) << one.err.message();
  EXPECT_EQ(one.log->Matching("flushing early because byte buffer is full").size(), 1u);
  EXPECT_EQ(Kept(one), Kept(two));
  EXPECT_EQ(one.counts, (std::vector<uint64_t>{4}));
}

TEST(CompactedWritersTest, OldTombstonesGoUnlessTheyOpenAPage) {
  const int64_t now = 1'750'000'000;
  // Tombstone age is measured back from this time and not from the clock, which keeps the test
  // repeatable.
  const core::WallTime cutoff{std::chrono::seconds(now)};
  Committer c;
  // Stream 1 keeps tombstones 10 s; stream 2 has no retention entry.
  TFile f = c.Build(
      1, {
             {1, 0, -1, {R("X", "x"), Tombstone("OLD", now - 100), Tombstone("NEW", now - 1)}},
             {1, 1, -1, {Tombstone("FIRST", now - 100), R("Y", "y")}},
             {2, 0, -1, {R("Z", "z"), Tombstone("KEPT", now - 100)}},
         });
  // OLD is 100 s older than the cutoff, beyond the 10 s allowed, and goes. NEW, 1 s old, stays.
  // FIRST is as old as OLD but opens its page, and KEPT belongs to the stream without an entry.
  Out o = Compact({f}, Opts().Retention({{1, 10'000'000'000}}, cutoff));
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(Kept(o), (std::vector<std::string>{"0:X=x", "2:NEW=<tombstone>", "0:FIRST=<tombstone>",
                                               "1:Y=y", "0:Z=z", "1:KEPT=<tombstone>"}));
  // The position of the dropped OLD still counts, so stream 1 shard 0 keeps 3 offsets for its 2
  // rows.
  EXPECT_EQ(o.counts, (std::vector<uint64_t>{3, 2, 2}));
}

TEST(CompactedWritersTest, L0MetadataOfTheTwoPassWriter) {
  Committer c;
  TFile f1 = c.Build(1, {{1, 0, -1, {R("A", "a1"), R("B", "b1")}}});
  TFile f2 = c.Build(2, {{1, 0, -1, {R("A", "a2")}}});
  // A=a1 at offset 0 loses to A=a2 at offset 2, leaving B from file 1 and A from file 2.
  Out first = Compact({f1, f2}, Opts().L0());
  ASSERT_FALSE(first.err) << first.err.message();
  ASSERT_EQ(first.rows.size(), 2u);
  EXPECT_EQ(first.rows[0].key, "B");
  EXPECT_EQ(first.rows[0].file_index, 1u);
  EXPECT_EQ(first.rows[1].file_index, 2u);
  for (const auto& l : first.l0) EXPECT_TRUE(l.empty());  // version-1 pages note nothing

  // The version-2 output compacted again keeps its records' own indexes and notes each page.
  TFile level1;
  // The metadata describes one file that spans indexes 1 to 2. Its count is taken from the first
  // run, since dropped positions still count.
  level1.bytes = first.file;
  level1.md.set_file_id(9);
  level1.md.set_file_index_min(1);
  level1.md.set_file_index_max(2);
  level1.md.set_max_timestamp_nanos(f2.md.max_timestamp_nanos());
  level1.md.add_stream_ids(1);
  level1.md.add_shard_ids(0);
  level1.md.add_offsets(0);
  level1.md.add_counts(first.counts[0]);
  level1.md.add_uncompressed_size_hints(100);
  Out again = Compact({level1}, Opts().L0());
  ASSERT_FALSE(again.err) << again.err.message();
  ASSERT_EQ(again.rows.size(), 2u);
  // Two different indexes from a single input file show that they are read from the records and
  // not from the file's metadata.
  EXPECT_EQ(again.rows[0].file_index, 1u);
  EXPECT_EQ(again.rows[1].file_index, 2u);
  // One list with one entry, since both rows fit one page. The index noted is that of B, the first
  // record.
  ASSERT_EQ(again.l0.size(), 1u);
  ASSERT_EQ(again.l0[0].size(), 1u);
  EXPECT_EQ(again.l0[0][0].FirstFileIndex, 1u);
}

TEST(CompactedWritersTest, BothWritersKeepTheLastRecordOfEachKeyOverManyFiles) {
  Committer c;
  std::vector<TFile> files;
  // A fixed seed gives the same inputs in every run, so a failure can be repeated.
  uint64_t seed = 7;
  for (uint64_t id = 1; id <= 6; ++id) {
    std::vector<TBatch> batches;
    for (uint32_t shard = 0; shard < 3; ++shard) {
      TBatch b{1, shard, -1, {}};
      for (int i = 0; i < 40; ++i) {
        // Unsigned arithmetic wraps, which this generator relies on. The key and the tombstone
        // choice use shifted values, because the lowest bits of such a generator repeat after
        // short periods.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        std::string key = "k" + std::to_string((seed >> 33) % 25);
        b.records.push_back((seed >> 20) % 7 == 0 ? Tombstone(key, 1'750'000'000)
                                                  : R(key, "v" + std::to_string(seed % 1000)));
      }
      batches.push_back(std::move(b));
    }
    files.push_back(c.Build(id, batches));
  }
  // What a compaction must keep, worked out from the inputs: the record of the highest offset of
  // each key of each shard (a null key and an empty key are one key); every input record by its
  // place.
  using Place = std::tuple<uint32_t, uint32_t, uint64_t>;
  using Kept = std::tuple<uint32_t, uint32_t, uint64_t, std::string, std::optional<std::string>>;
  // Folds a null key into the empty one, so that both sides of each comparison name a key alike.
  auto kept = [](const Row& r) {
    return Kept{r.stream, r.shard, r.offset, r.key.value_or(""), r.value};
  };
  std::map<Place, Kept> input;
  std::map<std::tuple<uint32_t, uint32_t, std::string>, Kept> last;
  for (const TFile& f : files) {
    for (const Row& r : ReadRows(f.bytes, testing::OffsetsOf(f.md))) {
      input[Place{r.stream, r.shard, r.offset}] = kept(r);
      auto [l, fresh] = last.try_emplace({r.stream, r.shard, r.key.value_or("")}, kept(r));
      // Compares offsets instead of trusting the reading order, so the expected result does not
      // depend on how the files are listed.
      if (!fresh && std::get<2>(l->second) < r.offset) l->second = kept(r);
    }
  }
  // 6 files of 3 shards with 40 records each give 720 distinct places. A smaller map would mean
  // that two records shared a place.
  ASSERT_EQ(input.size(), 6u * 3 * 40);
  std::set<Kept> want;
  for (const auto& [key, r] : last) want.insert(r);
  // The second budget is 288 bytes, room for 8 of up to 25 keys in a two-pass window, so windows
  // must be cut.
  for (int64_t budget : {int64_t{1} << 20, int64_t{36 * 8}}) {
    // No retention is set, so a tombstone that is the last record of its key must survive like a
    // value.
    Out two = Compact(files, Opts().Type(kMergerTypeTwoPass).Budget(budget));
    // The one-pass writer's budget in bytes of a record instead of 36 per key: only the large
    // budget makes the same windows.
    Out one = Compact(files, Opts().Type(kOnePassCompacted).Budget(budget));
    ASSERT_FALSE(two.err) << two.err.message();
    ASSERT_FALSE(one.err) << one.err.message();
    // Counts cover positions, so they agree even where the two writers cut their windows
    // differently.
    EXPECT_EQ(two.counts, one.counts);
    for (const Out* o : {&two, &one}) {
      SCOPED_TRACE(o == &two ? "two-pass" : "one-pass");
      std::set<Kept> got;
      for (const Row& r : o->rows) {
        // Nothing is made up or moved: every kept record is an input record at its own place.
        auto in = input.find(Place{r.stream, r.shard, r.offset});
        ASSERT_NE(in, input.end()) << r;
        EXPECT_EQ(in->second, kept(r)) << r;
        got.insert(kept(r));
      }
      // The last record of every key is kept; with room for every key, nothing else is.
      for (const Kept& k : want) EXPECT_EQ(got.count(k), 1u) << std::get<3>(k);
      // Under the small budget earlier records of a key may survive in earlier windows, so there
      // only the presence of the wanted ones is checked.
      if (budget == (int64_t{1} << 20)) EXPECT_EQ(got, want);
    }
    // Compares the row lists themselves, so the order must match too and not just the set of
    // survivors.
    if (budget == (int64_t{1} << 20)) EXPECT_EQ(two.rows, one.rows);
  }
}

TEST(CompactedWritersTest, TenantGuardAppliesToBothWriters) {
  for (MergerType t : kBothWriters) {
    Committer c;
    TFile f = c.Build(1, {{1, 0, -1, {R("A", "a")}}}, segmentpb::COMPRESSION_TYPE_LZ4, false);
    // Built without the cluster header, the page still carries the builder's cluster field only
    // when given one: none here.
    Out o = Compact({f}, Opts().Type(t).Guard());
    // A run without an error has an empty message, so this also fails when the guard lets the page
    // through.
    EXPECT_NE(o.err.message().find("virtual cluster id"), std::string::npos) << o.err.message();
  }
}

}  // namespace
}  // namespace vt::stream::segment
