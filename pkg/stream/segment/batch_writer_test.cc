/*
 * Runs the batch writer through whole pages and checks them at two levels: the exact bytes of the
 * record set, and what the record iterator or the bitmap decoder reads back. Where one writer
 * serves several pages, the checks on a page come before the next Reset, since the writer owns the
 * page and reuses it.
 */
#include "pkg/stream/segment/batch_writer.h"

#include <gtest/gtest.h>

#include "pkg/stream/segment/record_iter.h"
#include "pkg/stream/segment/test_helpers.h"

namespace vt::stream::segment {
namespace {

using testing::Hex;

// Pins the encoded bytes, so a change of field order, tags or omission rules shows up even when
// writer and reader still agree with each other. In the producer case the length 07 is 3 bytes of
// timestamp (28 AC 02, since 300 = 44 + 2 * 128), 2 of timestamp type and 2 of producer id; the
// empty key and value add nothing.
TEST(BatchWriterTest, RecordEncodings) {
  struct Case {
    const char* name;
    std::optional<std::string_view> key, value;
    int64_t ts;
    segmentpb::TimestampType type;
    std::vector<RecordHeader> headers;
    int64_t pid;
    std::string want;  // the record set
  };
  const Case cases[] = {
      {"absent key, empty value",
       std::nullopt,
       "",
       0,
       segmentpb::CREATE_TIME,
       {},
       -1,
       "0A 02 18 01"},
      {"empty key", "", "v", 0, segmentpb::CREATE_TIME, {}, -1, "0A 03 12 01 76"},
      {"absent value", "k", std::nullopt, 0, segmentpb::CREATE_TIME, {}, 0, "0A 05 0A 01 6B 20 01"},
      {"producer 5 and log-append time",
       "",
       "",
       300,
       segmentpb::LOG_APPEND_TIME,
       {},
       5,
       "0A 07 28 AC 02 30 01 40 05"},
      {"headers: bytes, null (flagged), empty (nothing written)",
       "",
       "",
       0,
       segmentpb::CREATE_TIME,
       {{"h", std::string("x")}, {"", std::nullopt}, {"e", std::string()}},
       -1,
       "0A 11 3A 06 0A 01 68 12 01 78 3A 02 18 01 3A 03 0A 01 65"},
  };
  // One writer for the whole table, so bytes left over from an earlier case would show in a later
  // one.
  BatchWriter w;
  for (const Case& c : cases) {
    w.Reset(segmentpb::COMPRESSION_TYPE_NONE);
    ASSERT_FALSE(w.Write(c.key, c.value, c.ts, c.type, c.headers, c.pid));
    auto page = w.Close();
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(Hex((*page)->record_set()), c.want) << c.name;
    EXPECT_EQ((*page)->uncompressed_size_hint(), (*page)->record_set().size());
  }
}

// The two records mirror each other, an absent key with an empty value and the reverse, so mixing
// up the two null flags or losing the absent state would be caught.
TEST(BatchWriterTest, AbsentAndEmptyReadBack) {
  BatchWriter w;
  w.Reset(segmentpb::COMPRESSION_TYPE_NONE);
  ASSERT_FALSE(w.Write(std::nullopt, "", 1, segmentpb::CREATE_TIME, {}, -1));
  ASSERT_FALSE(w.Write("", std::nullopt, 1, segmentpb::CREATE_TIME, {}, -1));
  auto page = w.Close();
  ASSERT_TRUE(page.ok());
  auto it = RecordIter::NewRecordIter();
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> got;
  ASSERT_FALSE(it.ReadPageIntoRecords(
      **page, true, [&](uint64_t, const DecodedRecord& r, std::string_view) -> core::Result<bool> {
        auto k = r.Key();
        auto v = r.Value();
        got.emplace_back(k ? std::optional<std::string>(*k) : std::nullopt,
                         v ? std::optional<std::string>(*v) : std::nullopt);
        return true;
      }));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, std::nullopt);
  EXPECT_EQ(got[0].second, std::optional<std::string>(""));
  EXPECT_EQ(got[1].first, std::optional<std::string>(""));
  EXPECT_EQ(got[1].second, std::nullopt);
}

TEST(BatchWriterTest, NullHeaderValuesStayNullAndOldPagesReadAsBefore) {
  BatchWriter w;
  w.Reset(segmentpb::COMPRESSION_TYPE_ZSTD);
  const std::vector<RecordHeader> hs = {
      {"null", std::nullopt}, {"empty", std::string()}, {"bytes", std::string("v")}};
  ASSERT_FALSE(w.Write("k", "v", 1, segmentpb::CREATE_TIME, hs, -1));
  auto page = w.Close();
  ASSERT_TRUE(page.ok());
  auto read = [](const segmentpb::RecordBatch& p) {
    std::vector<std::pair<std::string, std::optional<std::string>>> got;
    auto it = RecordIter::NewRecordIter();
    core::Error err = it.ReadPageIntoRecords(
        p, true, [&](uint64_t, const DecodedRecord& r, std::string_view) -> core::Result<bool> {
          for (const HeaderView& h : r.headers) {
            auto v = h.NullableValue();
            got.emplace_back(std::string(h.Key), v ? std::optional<std::string>(*v) : std::nullopt);
          }
          return true;
        });
    EXPECT_FALSE(err) << err.message();
    return got;
  };
  using Got = std::vector<std::pair<std::string, std::optional<std::string>>>;
  EXPECT_EQ(read(**page), (Got{{"null", std::nullopt}, {"empty", ""}, {"bytes", "v"}}));

  // A page written before null values were flagged: the null header was stored as an empty
  // message, and reads back as an empty value, as it always did.
  segmentpb::RecordBatch old;
  old.set_count(1);
  old.set_compression_type(segmentpb::COMPRESSION_TYPE_NONE);
  // The outer length 0a is 10: one header of 2 + 6 bytes and an empty one of 2. The explicit size
  // 12 is needed because the last byte is zero, and a plain C string would end before it.
  const std::string old_set("\x0a\x0a\x3a\x06\x0a\x01h\x12\x01x\x3a\x00", 12);
  old.set_record_set(old_set);
  old.set_uncompressed_size_hint(old_set.size());
  EXPECT_EQ(read(old), (Got{{"h", "x"}, {"", ""}}));
}

// Two pages from one writer: the first has no gaps and must carry neither bitmap nor marker, the
// second has to start again from position 0. One record, a skip of 2 and one more record give
// count 4 and positions 0 and 3.
TEST(BatchWriterTest, SkipsBecomeA64BitBitmap) {
  BatchWriter w;
  w.Reset(segmentpb::COMPRESSION_TYPE_ZSTD);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(w.Write("k", "v", 1, segmentpb::CREATE_TIME, {}, -1));
  auto page = w.Close();
  ASSERT_TRUE(page.ok());
  EXPECT_EQ((*page)->count(), 3u);
  EXPECT_TRUE((*page)->record_indexes().empty());
  EXPECT_TRUE((*page)->record_indexes_64().empty());

  w.Reset(segmentpb::COMPRESSION_TYPE_LZ4);
  ASSERT_FALSE(w.Write("a", "1", 1, segmentpb::CREATE_TIME, {}, -1));
  w.SkipManyRecords(2);
  ASSERT_FALSE(w.Write("b", "2", 1, segmentpb::CREATE_TIME, {}, -1));
  page = w.Close();
  ASSERT_TRUE(page.ok());
  EXPECT_EQ((*page)->count(), 4u);
  EXPECT_EQ((*page)->record_indexes(), kRecordIndexes64Marker);
  // Pins the marker's length as well: the line above would follow an edit of the shared constant,
  // this one fails when its length changes.
  EXPECT_EQ((*page)->record_indexes().size(), 44u);
  Bitmap64 b;
  ASSERT_FALSE(b.Deserialize((*page)->record_indexes_64()));
  Bitmap64::Iterator it(b);
  std::vector<uint64_t> pos;
  for (uint64_t v; it.Next(v);) pos.push_back(v);
  EXPECT_EQ(pos, (std::vector<uint64_t>{0, 3}));
}

// Close needs no record to fail here: Reset stores the codec unchecked, and Close is where it is
// looked at. The guard is tried on both sides of its limit, 2^32 - 1 and 2^32.
TEST(BatchWriterTest, UnknownCodecAndUint32Guard) {
  BatchWriter w;
  w.Reset(segmentpb::UNKNOWN_COMPRESSION_TYPE);
  auto page = w.Close();
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().message(),
            "BatchWriter unhandled compression type UNKNOWN_COMPRESSION_TYPE");
  EXPECT_EQ(*AssertUint64FitsIntoUint32(4'294'967'295u), 4'294'967'295u);
  auto too_big = AssertUint64FitsIntoUint32(4'294'967'296u);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().message(),
            "[invariant violation] this uint64 should not be used to store ints that are bigger "
            "than 32 bits");
}

}  // namespace
}  // namespace vt::stream::segment
