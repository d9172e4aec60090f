#include "pkg/stream/segment/batch_writer.h"

#include <gtest/gtest.h>

#include "pkg/stream/segment/record_iter.h"
#include "pkg/stream/segment/test_helpers.h"

namespace vt::stream::segment {
namespace {

using testing::Hex;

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
      {"headers, one empty",
       "",
       "",
       0,
       segmentpb::CREATE_TIME,
       {{"h", std::string("x")}, {"", std::nullopt}},
       -1,
       "0A 0A 3A 06 0A 01 68 12 01 78 3A 00"},
  };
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
  EXPECT_EQ((*page)->record_indexes().size(), 44u);
  Bitmap64 b;
  ASSERT_FALSE(b.Deserialize((*page)->record_indexes_64()));
  Bitmap64::Iterator it(b);
  std::vector<uint64_t> pos;
  for (uint64_t v; it.Next(v);) pos.push_back(v);
  EXPECT_EQ(pos, (std::vector<uint64_t>{0, 3}));
}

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
