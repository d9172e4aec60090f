/*
 * Drives a Builder from client batches to a finished segment file and checks both ends of the
 * trip. Most tests make records with Rec, add them after a Reset, write the file to a string
 * through WriteTo, then decode that string again by the footer's batch ranges in ReadAll, so what
 * is compared is the stored bytes and not the builder's own state. AssignOffsets is then fed
 * made-up commit answers, one entry per written batch in file order, and has to return them per
 * record in the order of adding. It depends on the preceding WriteTo, so it is called after the
 * write and before any Clear.
 */
#include "pkg/stream/segment/builder.h"

#include <gtest/gtest.h>

#include <map>

#include "pkg/stream/segment/page_iter.h"
#include "pkg/stream/segment/pb_names.h"
#include "pkg/stream/segment/record_iter.h"
#include "pkg/stream/segment/test_helpers.h"

namespace vt::stream::segment {
namespace {

using streamtypes::BytesReadStream;
using streamtypes::StringWriteStream;

// A producer id above 0 gets epoch 0 and first sequence 0, while 0 and -1 both get -1 for the two,
// the form of a plain producer. The expected offsets keep their default of -1, so the record
// counts as an ordinary produce until a test sets them. The timestamp is fixed because a record
// without one fails validation.
Record Rec(uint32_t stream, uint32_t shard, int64_t pid, std::string key, std::string value) {
  Record r;
  r.StreamID = stream;
  r.ShardID = shard;
  r.ProducerID = pid;
  r.ProducerEpoch = pid > 0 ? 0 : -1;
  r.FirstSequence = pid > 0 ? 0 : -1;
  r.Key = std::move(key);
  r.Value = std::move(value);
  r.Timestamp = core::WallTime(std::chrono::seconds(1'750'000'000));
  return r;
}

// Both limits lie far above what these tests add, so a file's contents are decided by the test and
// not by the builder filling up.
BuilderConfig Config(segmentpb::CompressionType c = segmentpb::COMPRESSION_TYPE_NONE) {
  return BuilderConfig{c, 1 << 20, 1000};
}

// The file bytes are owned here, but result.FileMetadata holds spans into the builder's writer.
// The builder must therefore outlive any use of them and must not write another file first.
struct Built {
  std::string file;
  WriteResult result;
};

// A failed write is reported without ending the test, so the caller still gets a Built, possibly
// with a partial file and a zeroed result.
Built Build(Builder& b) {
  Built out;
  StringWriteStream s(&out.file);
  core::Error err = b.WriteTo(core::Context(), &s, &out.result);
  EXPECT_FALSE(err) << err.message();
  return out;
}

// A record read back from a file, with the batch it sat in.
struct ReadRecord {
  // The stream, shard and producer id come from the page that held the record, which lets a test
  // check how records were grouped. The position counts from the start of the batch, and an absent
  // key or value stays distinct from an empty one.
  uint32_t stream, shard;
  int64_t batch_pid;
  uint64_t position;
  std::optional<std::string> key, value;
  int64_t ts;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Reads every batch of a file through the page and record iterators, by the footer's ranges.
std::vector<ReadRecord> ReadAll(const std::string& file, const segmentpb::SegmentFooter& footer,
                                const VirtualClusterBytes* vcid = nullptr) {
  std::vector<ReadRecord> out;
  PageIter pages("");
  auto records = RecordIter::NewRecordIterForFetch();
  for (int i = 0; i < footer.counts_size(); ++i) {
    // The stream is cut to exactly one batch, so a wrong offset or length in the footer shows up
    // as a decoding error, a wrong count or leftover bytes.
    BytesReadStream in(
        std::string_view(file).substr(footer.batch_offsets(i), footer.batch_lengths(i)));
    EXPECT_FALSE(pages.Reset(PageIterOptions{}, &in));
    // The iterator gives positions within a page; adding the counts of the batch's earlier pages
    // turns them into positions within the batch.
    uint64_t base = 0;
    int npages = 0;
    for (;;) {
      auto more = pages.Next();
      EXPECT_TRUE(more.ok()) << more.error().message();
      // The loop ends on an error as well as at the end of the batch, since a failed result has no
      // value to read.
      if (!more.ok() || !*more) break;
      ++npages;
      const segmentpb::RecordBatch* page = *pages.RecordBatch();
      EXPECT_EQ(page->stream_id(), footer.stream_ids(i));
      core::Error err = records.ReadPageIntoRecordsWithVCID(
          *page, true, vcid,
          [&](uint64_t pos, const DecodedRecord& r, std::string_view) -> core::Result<bool> {
            // Keys, values and headers are copied into strings, because the iterators that decode
            // them are local to this function and the result outlives them.
            ReadRecord rr{page->stream_id(),
                          page->shard_id(),
                          page->kafka_producer_id(),
                          base + pos,
                          std::nullopt,
                          std::nullopt,
                          r.timestamp_ns,
                          {}};
            if (auto k = r.Key()) rr.key = std::string(*k);
            if (auto v = r.Value()) rr.value = std::string(*v);
            for (const HeaderView& h : r.headers) rr.headers.emplace_back(h.Key, h.Value);
            out.push_back(rr);
            return true;
          });
      EXPECT_FALSE(err) << err.message();
      // The page count covers positions, gaps included, and not just stored records: offsets 10,
      // 11 and 13 make a count of 4 for three records. Counting callbacks instead would shift
      // every later page.
      base += page->count();
    }
    EXPECT_EQ(static_cast<uint64_t>(npages), footer.batch_page_counts(i));
    EXPECT_EQ(base, footer.counts(i));
    EXPECT_EQ(in.Remaining(), 0u) << "batch " << i << " has bytes after its end-of-batch page";
  }
  return out;
}

TEST(BuilderTest, ConfigAndRecordValidation) {
  struct Case {
    BuilderConfig cfg;
    std::string want;
  };
  // An empty expected message stands for a valid configuration. Both limits must be at least 1,
  // and a compression type without a name is reported by its number, as with 4.
  const Case cases[] = {
      {{segmentpb::COMPRESSION_TYPE_LZ4, 1, 1}, ""},
      {{segmentpb::COMPRESSION_TYPE_LZ4, 0, 1}, "UncompressedByteLimit must be > 0"},
      {{segmentpb::COMPRESSION_TYPE_LZ4, 1, 0}, "RecordLimit must be > 0"},
      {{segmentpb::COMPRESSION_TYPE_LZ4, 1, -1}, "RecordLimit must be > 0"},
      {{static_cast<segmentpb::CompressionType>(4), 1, 1}, "CompressionType invalid, found 4"},
      {{segmentpb::UNKNOWN_COMPRESSION_TYPE, 1, 1},
       "CompressionType invalid, found UNKNOWN_COMPRESSION_TYPE"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.cfg.Validate().message(), c.want);
  Record r;
  EXPECT_EQ(r.Validate().message(), "timestamp must be set");
  // A time of zero passes where an unset one failed just above, so validation has to test for
  // presence and not for a nonzero value.
  r.Timestamp = core::WallTime{};  // the Unix epoch
  EXPECT_FALSE(r.Validate());
}

// The two limits differ at the boundary: the third record of a limit of 3 already makes the file
// full, whereas exactly 100 bytes under a limit of 100 does not.
TEST(BuilderTest, FullByRecordsAndBytes) {
  Builder b;
  b.Reset({segmentpb::COMPRESSION_TYPE_NONE, 1 << 20, 3});
  std::vector<Record> three(3, Rec(1, 0, -1, "k", "v"));
  EXPECT_TRUE(*b.AddBatch(three));
  // Reset also drops the three records added before; otherwise their 6 bytes would be part of the
  // totals checked below.
  b.Reset({segmentpb::COMPRESSION_TYPE_NONE, 100, 1000});
  EXPECT_FALSE(
      *b.AddBatch(std::vector<Record>{Rec(1, 0, -1, std::string(50, 'k'), std::string(50, 'v'))}));
  // One more value byte brings the sum of key and value bytes to 101, past the limit of 100.
  EXPECT_TRUE(*b.AddRecords(std::vector<Record>{Rec(1, 0, -1, "", "x")}));
  // The estimate is one and a half times the raw bytes in integer arithmetic: 101 * 3 / 2 is 151.
  EXPECT_EQ(b.EstimatedSizeBytes(), 101 * 3 / 2);
}

// Records are written by stream and then shard, whatever their order of arrival. Plain client
// batches for the same shard join into one written batch, while those of an idempotent producer
// stay separate even when, like p7a and p7b, they agree in producer, epoch and first sequence.
TEST(BuilderTest, RunsFollowKeysAndProducers) {
  struct Case {
    const char* name;
    std::vector<std::vector<Record>> client_batches;
    std::vector<std::vector<std::string>> want_batches;  // keys per written batch
  };
  Record s2 = Rec(2, 0, -1, "s2", "");
  Record s1 = Rec(1, 0, -1, "s1", "");
  Record p7a = Rec(1, 0, 7, "p7a", "");
  Record p7b = Rec(1, 0, 7, "p7b", "");
  Record z1 = Rec(1, 0, 0, "z1", "");
  Record z2 = Rec(1, 0, 0, "z2", "");
  Record shard1 = Rec(1, 1, -1, "sh1", "");
  const Case cases[] = {
      {"stream order", {{s2}, {s1}}, {{"s1"}, {"s2"}}},
      {"plain producers join",
       {{s1, Rec(1, 0, -1, "s1b", "")}, {Rec(1, 0, -1, "s1c", "")}},
       {{"s1", "s1b", "s1c"}}},
      {"idempotent batches stay apart", {{p7a}, {p7b}}, {{"p7a"}, {"p7b"}}},
      {"producer 0 joins like -1", {{z1}, {z2}}, {{"z1", "z2"}}},
      {"one client batch, two shards", {{shard1, s1}}, {{"s1"}, {"sh1"}}},
  };
  for (const Case& c : cases) {
    Builder b;
    b.Reset(Config());
    for (const auto& cb : c.client_batches) ASSERT_TRUE(b.AddBatch(cb).ok());
    Built built = Build(b);
    auto footer = testing::FooterOf(built.file);
    auto got = ReadAll(built.file, footer);
    std::vector<std::vector<std::string>> batches;
    // The flat list of records is cut back into batches by the footer's counts. This works because
    // no record here carries an expected offset, so a batch's count equals its number of records.
    for (size_t i = 0, batch = 0; batch < static_cast<size_t>(footer.counts_size()); ++batch) {
      batches.emplace_back();
      for (uint64_t k = 0; k < footer.counts(static_cast<int>(batch)); ++k) {
        batches.back().push_back(*got[i++].key);
      }
    }
    EXPECT_EQ(batches, c.want_batches) << c.name;
    // With a single batch the largest and smallest must be the same, which would fail if the
    // minimum were left at its initial zero.
    if (footer.counts_size() == 1) {
      EXPECT_EQ(built.result.MaxBatchRecordCount, built.result.MinBatchRecordCount) << c.name;
    }
  }
}

// A record's position is its expected offset minus the batch's: 10, 11 and 13 on base 10 give 0, 1
// and 3. The count is the last position plus one, hence 4 for three records.
TEST(BuilderTest, ExpectedOffsetsBecomePositions) {
  Builder b;
  b.Reset(Config());
  std::vector<Record> batch;
  for (int64_t off : {10, 11, 13}) {
    Record r = Rec(1, 0, -1, "k" + std::to_string(off), "");
    r.ExpectedBatchOffset = 10;
    r.ExpectedRecordOffset = off;
    batch.push_back(r);
  }
  ASSERT_TRUE(b.AddBatch(batch).ok());
  Built built = Build(b);
  auto footer = testing::FooterOf(built.file);
  ASSERT_EQ(footer.counts_size(), 1);
  EXPECT_EQ(footer.counts(0), 4u);
  auto got = ReadAll(built.file, footer);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].position, 0u);
  EXPECT_EQ(got[1].position, 1u);
  EXPECT_EQ(got[2].position, 3u);
  // The value reported for the batch is its expected base offset, 10, and not the offset after its
  // last record, which would be 14.
  EXPECT_EQ(built.result.ExpectedBatchNextOffsets, (std::vector<int64_t>{10}));
}

// AddBatch accepts all of these batches; the offsets are checked during WriteTo, whose error
// carries the batch-level message behind a prefix.
TEST(BuilderTest, ExpectedOffsetErrors) {
  struct Case {
    std::vector<std::pair<int64_t, int64_t>> offsets;  // (batch, record)
    std::string want;
  };
  // Within one client batch the record offsets must strictly increase, the batch offset must be
  // the same throughout, and offsets are given for all records or none. The last two cases set
  // just one of the pair, which is refused in either direction.
  const Case cases[] = {
      {{{10, 10}, {10, 10}}, "expected record offsets are not increasing 10 10"},
      {{{10, 10}, {11, 11}}, "record contains incorrect expected batch offset 11, expected 10"},
      {{{-1, -1}, {-1, 3}}, "all expected record offsets are not -1"},
      {{{5, -1}}, "found unexpected > 0 expected batch offset"},
      {{{-1, 4}}, "found unexpected -1 expected batch offset"},
  };
  for (const Case& c : cases) {
    Builder b;
    b.Reset(Config());
    std::vector<Record> batch;
    for (auto [bo, ro] : c.offsets) {
      Record r = Rec(1, 0, -1, "k", "");
      r.ExpectedBatchOffset = bo;
      r.ExpectedRecordOffset = ro;
      batch.push_back(r);
    }
    ASSERT_TRUE(b.AddBatch(batch).ok());
    std::string file;
    StringWriteStream s(&file);
    WriteResult res;
    // A nonzero value is planted so that the zero expected after the failure proves that WriteTo
    // cleared the result itself.
    res.NumRecords = 99;
    core::Error err = b.WriteTo(core::Context(), &s, &res);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "failed writing batch, err: " + c.want);
    EXPECT_EQ(res.NumRecords, 0);
  }
}

// Client batches for one shard without an idempotent producer join into one written batch only
// when their expected offsets agree: a replicated batch carries its own fetch offset, which the
// control plane checks batch by batch, so it is never merged with an ordinary batch or with
// another replicated one. Each client batch then gets its own batch's outcome.
TEST(BuilderTest, ReplicatedBatchesStayApart) {
  struct Batch {
    int64_t batch_offset;  // -1: an ordinary produce
    std::vector<int64_t> record_offsets;
  };
  struct Case {
    const char* name;
    std::vector<Batch> client_batches;
    // One entry per written batch, with -1 for an ordinary one, so the list also shows that
    // nothing was merged.
    std::vector<int64_t> want_next_offsets;
  };
  // The last case matters most: two client batches with equal fetch offsets and equal record
  // offsets still become two written batches, so equality of the expected offset alone is no
  // reason to join.
  const Case cases[] = {
      {"ordinary then replicated", {{-1, {-1, -1}}, {10, {10, 11}}}, {-1, 10}},
      {"replicated then ordinary", {{10, {10, 11}}, {-1, {-1}}}, {10, -1}},
      {"two fetch offsets", {{10, {10, 11}}, {12, {12, 14}}}, {10, 12}},
      {"same fetch offset twice", {{10, {10, 11}}, {10, {10, 11}}}, {10, 10}},
  };
  constexpr int32_t kOutcomeUnexpectedFetchOffset = 10;
  for (const Case& c : cases) {
    Builder b;
    b.Reset(Config());
    std::vector<std::string> want_keys;
    for (size_t i = 0; i < c.client_batches.size(); ++i) {
      std::vector<Record> batch;
      for (int64_t off : c.client_batches[i].record_offsets) {
        // The key names the client batch and the place in it, so "b1-0" is the first record of the
        // second batch. The size is read before the record is appended and therefore counts from
        // 0.
        Record r = Rec(1, 0, -1, "b" + std::to_string(i) + "-" + std::to_string(batch.size()), "");
        r.ExpectedBatchOffset = c.client_batches[i].batch_offset;
        r.ExpectedRecordOffset = off;
        r.InputBatchIndex = static_cast<uint32_t>(i);
        // The key is copied out before the record is moved into the batch on the next line.
        want_keys.push_back(*r.Key);
        batch.push_back(std::move(r));
      }
      ASSERT_TRUE(b.AddBatch(batch).ok()) << c.name;
    }
    std::string file;
    StringWriteStream s(&file);
    WriteResult res;
    core::Error err = b.WriteTo(core::Context(), &s, &res);
    if (err) {
      ADD_FAILURE() << c.name << ": " << err.message();
      // A failed write skips to the next case, so one bad combination does not hide the outcome of
      // the others.
      continue;
    }
    EXPECT_EQ(res.ExpectedBatchNextOffsets, c.want_next_offsets) << c.name;
    auto footer = testing::FooterOf(file);
    ASSERT_EQ(footer.counts_size(), static_cast<int>(c.client_batches.size())) << c.name;
    auto got = ReadAll(file, footer);
    std::vector<std::string> keys;
    for (const ReadRecord& r : got) keys.push_back(*r.key);
    EXPECT_EQ(keys, want_keys) << c.name;

    // The control plane takes the first batch and refuses the second's fetch offset.
    const uint64_t offsets[] = {10, 0};
    const int32_t outcomes[] = {kOutcomeSuccess, kOutcomeUnexpectedFetchOffset};
    auto assigned = b.AssignOffsets(offsets, outcomes, {}, false);
    ASSERT_TRUE(assigned.ok()) << c.name;
    ASSERT_EQ(assigned->size(), want_keys.size()) << c.name;
    // Had the two client batches been merged, the second one's records would share the first's
    // success, and their producer would be told that refused records were stored.
    for (const OffsetAssignment& a : *assigned) {
      EXPECT_EQ(a.Outcome, a.InputBatchIndex == 0 ? kOutcomeSuccess : kOutcomeUnexpectedFetchOffset)
          << c.name << " record " << a.Arrival;
    }
  }
}

// Stream 1 is written first and takes base offset 100, and stream 2 takes 200. The records of
// stream 2 were added first, so the answer starts with 200 and 201 and goes on with 100, 101 and
// 102.
TEST(BuilderTest, AssignOffsetsInSubmissionOrder) {
  Builder b;
  b.Reset(Config());
  // Added: stream 2 first (2 records), then stream 1 (3 records); stream 1 is written first.
  std::vector<Record> c0 = {Rec(2, 0, -1, "a", ""), Rec(2, 0, -1, "b", "")};
  std::vector<Record> c1 = {Rec(1, 0, -1, "c", ""), Rec(1, 0, -1, "d", ""), Rec(1, 0, -1, "e", "")};
  for (auto& r : c0) r.InputBatchIndex = 0;
  for (auto& r : c1) r.InputBatchIndex = 1;
  ASSERT_TRUE(b.AddBatch(c0).ok());
  ASSERT_TRUE(b.AddBatch(c1).ok());
  Built built = Build(b);
  const uint64_t offsets[] = {100, 200};
  // Without outcomes every record succeeds, and without the extended form the stream's first
  // offset stays 0.
  auto got = b.AssignOffsets(offsets, {}, {}, false);
  ASSERT_TRUE(got.ok());
  std::vector<uint64_t> offs;
  for (auto& a : *got) {
    offs.push_back(a.Offset);
    EXPECT_EQ(a.Outcome, kOutcomeSuccess);
    EXPECT_EQ(a.StreamFirstOffset, 0u);
  }
  EXPECT_EQ(offs, (std::vector<uint64_t>{200, 201, 100, 101, 102}));
  EXPECT_EQ((*got)[0].Arrival, 0u);
  EXPECT_EQ((*got)[4].InputBatchIndex, 1u);

  // These arrays follow the file's batches too: the first added record sits in written batch 1 and
  // so gets outcome 2 and first offset 8. The same written file may be mapped more than once.
  const int32_t outcomes[] = {1, 2};
  const uint64_t firsts[] = {7, 8};
  got = b.AssignOffsets(offsets, outcomes, firsts, true);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)[0].Outcome, 2);
  EXPECT_EQ((*got)[0].StreamFirstOffset, 8u);
  EXPECT_EQ((*got)[2].StreamFirstOffset, 7u);
  // One offset for two written batches is an error, as the records of the second batch would have
  // no base offset.
  EXPECT_FALSE(b.AssignOffsets(std::span<const uint64_t>(offsets, 1), {}, {}, false).ok());
}

// The produce batcher hands its records over: added by move, they are written as if copied, and
// a cleared builder holds nothing of its last file and builds the next one afresh.
TEST(BuilderTest, MovedBatchesAndClear) {
  Builder b;
  b.Reset(Config());
  std::vector<Record> c0 = {Rec(1, 0, -1, "a", "1"), Rec(1, 0, -1, "b", "2")};
  std::vector<Record> c1 = {Rec(1, 0, -1, "c", "3")};
  // The builder does not number the client batches; the index has to be on the records before they
  // are handed over.
  c1[0].InputBatchIndex = 1;
  ASSERT_TRUE(b.AddBatch(std::move(c0)).ok());
  ASSERT_TRUE(b.AddBatch(std::move(c1)).ok());
  // An emptied source shows that the vector itself was taken; the span form would have left it
  // untouched.
  EXPECT_TRUE(c1.empty());
  EXPECT_EQ(b.NumRecords(), 3u);
  Built built = Build(b);
  auto read = ReadAll(built.file, testing::FooterOf(built.file));
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].key, "a");
  EXPECT_EQ(read[2].value, "3");
  // Two client batches joined into one written batch, so a single offset answers for all three
  // records. The last one has two before it and gets 10 + 2 = 12, yet keeps its own input batch
  // index of 1.
  const uint64_t offsets[] = {10};
  auto got = b.AssignOffsets(offsets, {}, {}, false);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)[2].InputBatchIndex, 1u);
  EXPECT_EQ((*got)[2].Offset, 12u);

  b.Clear();
  EXPECT_EQ(b.NumRecords(), 0u);
  EXPECT_EQ(b.EstimatedSizeBytes(), 0);
  b.Reset(Config());
  ASSERT_TRUE(b.AddBatch(std::vector<Record>{Rec(2, 0, -1, "z", "9")}).ok());
  Built next = Build(b);
  auto again = ReadAll(next.file, testing::FooterOf(next.file));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].stream, 2u);
  EXPECT_EQ(again[0].position, 0u);
}

// The fixture file: two shards, idempotent and plain producers, replicated records with gaps in
// their expected offsets, and a guarded tenant header; built with every codec and read back.
TEST(BuilderTest, MultiBatchFixtureReadsBackWhole) {
  const VirtualClusterBytes vcid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::string vcid_text(vcid.begin(), vcid.end());
  std::vector<std::vector<Record>> client;
  int n = 0;
  // The counter goes into the key, value and timestamp, so each record is unique and can be
  // matched to its source after reading. Braced lists are evaluated left to right, which keeps the
  // numbers in the order of adding.
  auto rec = [&](uint32_t shard, int64_t pid, int32_t seq) {
    Record r = Rec(7, shard, pid, "key-" + std::to_string(n), "value-" + std::to_string(n));
    r.FirstSequence = seq;
    r.Timestamp = core::WallTime(std::chrono::milliseconds(1'750'000'000'000 + n));
    r.Headers = {{"h", std::string("x")}, {std::string(kVirtualClusterHeader), vcid_text}};
    r.VirtualClusterID = vcid;
    ++n;
    return r;
  };
  // This client batch spans two shards, so its records end up in two written batches.
  client.push_back({rec(0, 9, 0), rec(0, 9, 0), rec(1, 9, 0)});
  client.push_back({rec(0, -1, -1), rec(0, -1, -1)});
  // The first sequence of 2 follows on from the two shard 0 records sent from sequence 0; the
  // differing sequence shows which written batch is which.
  client.push_back({rec(0, 9, 2), rec(0, 9, 2)});
  std::vector<Record> replicated;
  for (int64_t off : {40, 42, 45}) {
    Record r = rec(1, -1, -1);
    r.ExpectedBatchOffset = 40;
    r.ExpectedRecordOffset = off;
    replicated.push_back(r);
  }
  client.push_back(replicated);
  for (size_t i = 0; i < client.size(); ++i) {
    for (auto& r : client[i]) r.InputBatchIndex = static_cast<uint32_t>(i);
  }

  for (auto codec : {segmentpb::COMPRESSION_TYPE_NONE, segmentpb::COMPRESSION_TYPE_ZSTD,
                     segmentpb::COMPRESSION_TYPE_LZ4}) {
    SCOPED_TRACE(CompressionTypeName(codec));
    Builder b;
    b.Reset(Config(codec));
    // The batches are passed as lvalues and thus copied, which leaves them intact for the next
    // codec and for the comparison below.
    for (auto& cb : client) ASSERT_TRUE(b.AddBatch(cb).ok());
    Built built = Build(b);
    auto footer = testing::FooterOf(built.file);
    testing::ExpectFooterInvariants(built.file, footer, built.result.FooterWriteResult.Offset);
    EXPECT_EQ(built.result.FooterWriteResult.Offset + built.result.FooterWriteResult.Length,
              built.file.size());
    // The footer's footer-less copy decodes from the same range.
    segmentpb::SegmentFooterLite lite;
    ASSERT_FALSE(ReadFooterLiteRange(
        std::string_view(built.file).substr(built.result.FooterWriteResult.Offset), &lite));
    EXPECT_EQ(lite.batch_offsets_size(), footer.batch_offsets_size());

    // Batches: shard 0 plain (joined across nothing here), shard 0 producer 9 with first
    // sequences 0 and 2, shard 1 replicated (6 positions, 3 records), shard 1 producer 9.
    ASSERT_EQ(footer.counts_size(), 5);
    EXPECT_EQ(std::vector<uint64_t>(footer.counts().begin(), footer.counts().end()),
              (std::vector<uint64_t>{2, 2, 2, 6, 1}));
    // The counts add up to 13 positions, but the replicated batch fills only 3 of its 6, so 10
    // records were written.
    EXPECT_EQ(built.result.NumRecords, 10);
    EXPECT_EQ(built.result.ExpectedBatchNextOffsets, (std::vector<int64_t>{-1, -1, -1, 40, -1}));

    // Every record comes back once, with its bytes, time, headers (the tenant header hidden
    // by the fetch iterator) and position.
    auto got = ReadAll(built.file, footer, &vcid);
    ASSERT_EQ(got.size(), 10u);
    std::map<std::string, const Record*> by_key;
    for (auto& cb : client)
      for (auto& r : cb) by_key[*r.Key] = &r;
    std::vector<uint64_t> replicated_positions;
    for (const ReadRecord& rr : got) {
      ASSERT_TRUE(rr.key);
      const Record* in = by_key.at(*rr.key);
      // Removing each match makes a record read twice fail the lookup, and an empty map after the
      // loop proves that none was lost.
      by_key.erase(*rr.key);
      EXPECT_EQ(rr.value, in->Value);
      EXPECT_EQ(rr.ts, in->Timestamp->time_since_epoch().count());
      EXPECT_EQ(rr.shard, in->ShardID);
      EXPECT_EQ(rr.batch_pid, in->ProducerID);
      EXPECT_EQ(rr.headers, (std::vector<std::pair<std::string, std::string>>{{"h", "x"}}));
      if (in->ExpectedRecordOffset >= 0) {
        EXPECT_EQ(static_cast<int64_t>(rr.position), in->ExpectedRecordOffset - 40);
        replicated_positions.push_back(rr.position);
      }
    }
    EXPECT_TRUE(by_key.empty());
    EXPECT_EQ(replicated_positions, (std::vector<uint64_t>{0, 2, 5}));

    // The commit answer maps back to the records in the order they were added.
    const uint64_t offsets[] = {100, 200, 300, 400, 500};
    auto assigned = b.AssignOffsets(offsets, {}, {}, false);
    ASSERT_TRUE(assigned.ok());
    std::vector<uint64_t> offs;
    for (auto& a : *assigned) offs.push_back(a.Offset);
    // The first client batch maps to written batches 1 and 4, giving 200, 201 and 500; the next
    // two map to batches 0 and 2. The replicated records get 400, 401 and 402 because records are
    // counted, although their positions are 0, 2 and 5.
    EXPECT_EQ(offs, (std::vector<uint64_t>{200, 201, 500, 100, 101, 300, 301, 400, 401, 402}));
    for (size_t i = 1; i < assigned->size(); ++i) {
      EXPECT_LT(std::pair((*assigned)[i - 1].InputBatchIndex, (*assigned)[i - 1].Arrival),
                std::pair((*assigned)[i].InputBatchIndex, (*assigned)[i].Arrival));
    }
    // These spans are still valid here because this builder has written no file since.
    const FileMetadata& md = built.result.FileMetadata;
    EXPECT_EQ(md.StreamIDs.size(), 5u);
    EXPECT_EQ(md.UncompressedSizeHint, footer.uncompressed_size_hint());
    // Producer rows point at the batch with that producer key.
    for (size_t row = 0; row < md.Positions.size(); ++row) {
      // Producer rows have their own order, so a row number is not a batch number; the position
      // gives the batch that the row describes.
      const int batch = md.Positions[row];
      EXPECT_EQ(md.ProducerIds[row], footer.kafka_producer_ids(static_cast<int>(row)));
      segmentpb::RecordBatch page;
      // Two lookups are needed: the batch gives the index of its first page, and that index gives
      // the page's byte range in the file.
      ASSERT_FALSE(ReadPageRange(std::string_view(built.file)
                                     .substr(footer.page_offsets(footer.batch_page_offsets(batch)),
                                             footer.page_lengths(footer.batch_page_offsets(batch))),
                                 &page));
      EXPECT_EQ(page.kafka_producer_id(), md.ProducerIds[row]);
      EXPECT_EQ(page.kafka_first_sequence(), md.FirstSequences[row]);
      EXPECT_EQ(page.virtual_cluster_id(), vcid_text);
    }
    (void)md;
  }
}

}  // namespace
}  // namespace vt::stream::segment
