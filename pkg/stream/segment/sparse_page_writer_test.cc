/*
 * Drives the 32-bit and 64-bit sparse page writers against an in-memory sink and checks the pages
 * that come out: record positions, bitmap fields, page cuts and first file indexes. A test resets
 * a writer with its ids and the sink, writes or skips records, then flushes, because records below
 * the size limit stay in the writer until Flush. Positions decodes a captured page through
 * RecordIter, so the expectations cover what a reader would see. core::Error tests true when it
 * holds an error, so ASSERT_FALSE on a call means the call succeeded.
 */
#include "pkg/stream/segment/sparse_page_writer.h"

#include <gtest/gtest.h>

#include "pkg/stream/segment/batch_writer.h"
#include "pkg/stream/segment/record_iter.h"
#include "pkg/stream/segment/test_helpers.h"

namespace vt::stream::segment {
namespace {

// Both page calls end in WritePageWithL0Metadata, so pages and file_indexes stay the same length
// and entry i of both describes one page. The page is copied, which lets the writer reuse its own
// message afterwards.
class RecordingWriter : public UnderlyingWriter {
 public:
  core::Result<ElementWriteResult> CloseBatch(const core::Context&,
                                              const segmentpb::RecordBatch&) override {
    return ElementWriteResult{};
  }
  core::Error OpenBatch(const core::Context&, const segmentpb::RecordBatch&) override { return {}; }
  core::Error WritePage(const core::Context& ctx, segmentpb::RecordBatch& page) override {
    return WritePageWithL0Metadata(ctx, page, {});
  }
  core::Error WritePageWithL0Metadata(const core::Context&, segmentpb::RecordBatch& page,
                                      L0Metadata md) override {
    pages.push_back(page);
    file_indexes.push_back(md.FirstFileIndex);
    return {};
  }
  std::vector<segmentpb::RecordBatch> pages;
  std::vector<uint64_t> file_indexes;
};

// A record that fails to decode ends the loop without a test failure of its own; the list then
// comes out short and the caller's comparison fails.
std::vector<uint64_t> Positions(const segmentpb::RecordBatch& page) {
  auto it = RecordIter::NewRecordIter();
  EXPECT_FALSE(it.ResetPage(page));
  std::vector<uint64_t> out;
  while (it.HasNextRecord()) {
    auto n = it.NextRecordBytesUnsafe();
    if (!n.ok()) break;
    out.push_back(n->position);
  }
  return out;
}

const std::string kVcid(16, '\x07');
const core::Context ctx;

TEST(SparsePageWriterTest, HolesBecomeBitmapsOfEitherWidth) {
  // The flag picks the codec along with the width: 64-bit pages go through ZSTD, 32-bit pages
  // through LZ4.
  for (bool is64 : {true, false}) {
    RecordingWriter rw;
    auto w = is64 ? New64bitsSparsePageWriter(segmentpb::COMPRESSION_TYPE_ZSTD, false, 1 << 20)
                  : NewSparsePageWriter(segmentpb::COMPRESSION_TYPE_LZ4, false, 1 << 20);
    w->Reset(3, 4, kVcid, &rw);
    // The literal is split because a hex escape swallows every hex digit after it: "\x01a" would
    // be the single byte 0x1a.
    ASSERT_FALSE(w->WriteSingleRecord(ctx,
                                      "\x0a\x01"
                                      "a"));
    ASSERT_FALSE(w->WriteSingleRecord(ctx,
                                      "\x0a\x01"
                                      "b"));
    // A skip uses up position 2 without storing a record, so count is 4 while three records sit at
    // 0, 1 and 3.
    ASSERT_FALSE(w->SkipSingleRecord(ctx));
    ASSERT_FALSE(w->WriteSingleRecord(ctx,
                                      "\x0a\x01"
                                      "c"));
    ASSERT_FALSE(w->Flush(ctx));
    ASSERT_EQ(rw.pages.size(), 1u);
    const auto& p = rw.pages[0];
    EXPECT_EQ(p.count(), 4u);
    EXPECT_EQ(p.stream_id(), 3u);
    EXPECT_EQ(p.shard_id(), 4u);
    EXPECT_EQ(p.virtual_cluster_id(), kVcid);
    EXPECT_EQ(p.kafka_producer_id(), 0);
    // A 64-bit page puts a marker in record_indexes and its bitmap in record_indexes_64; a 32-bit
    // page keeps the bitmap in record_indexes, which must therefore differ from the marker.
    if (is64) {
      EXPECT_EQ(p.record_indexes(), kRecordIndexes64Marker);
      EXPECT_FALSE(p.record_indexes_64().empty());
    } else {
      EXPECT_TRUE(p.record_indexes_64().empty());
      EXPECT_FALSE(p.record_indexes().empty());
      EXPECT_NE(p.record_indexes(), kRecordIndexes64Marker);
    }
    EXPECT_EQ(Positions(p), (std::vector<uint64_t>{0, 1, 3}));
  }
}

TEST(SparsePageWriterTest, DensePagesCarryNoBitmapAndEmptyFlushWritesNothing) {
  RecordingWriter rw;
  auto w = New64bitsSparsePageWriter(segmentpb::COMPRESSION_TYPE_NONE, false, 1 << 20);
  w->Reset(1, 0, kVcid, &rw);
  // Skipped positions alone do not make a page: the writer still reports itself empty after five
  // of them.
  ASSERT_FALSE(w->SkipManyRecords(ctx, 5));
  EXPECT_TRUE(w->CurrentPageEmpty());
  ASSERT_FALSE(w->Flush(ctx));
  EXPECT_TRUE(rw.pages.empty());
  w->Reset(1, 0, kVcid, &rw);
  ASSERT_FALSE(w->WriteSingleRecord(ctx, "x"));
  ASSERT_FALSE(w->WriteSingleRecord(ctx, "y"));
  ASSERT_FALSE(w->Flush(ctx));
  ASSERT_EQ(rw.pages.size(), 1u);
  // Without holes even the 64-bit marker is left out, so both fields are empty.
  EXPECT_TRUE(rw.pages[0].record_indexes().empty());
  EXPECT_TRUE(rw.pages[0].record_indexes_64().empty());
}

TEST(SparsePageWriterTest, PagesAreCutAtTheSizeLimit) {
  // A record set of 60 bytes (a 58-byte record with its framing) and a 40-byte record reach 100.
  struct Case {
    size_t first, second;
    size_t want_pages_before_flush;
  };
  // 60 + 40 reaches the limit of 100 and cuts a page; 60 + 39 = 99 does not. The 148-byte record
  // is over the limit alone, yet is cut off only when the next write arrives.
  const Case cases[] = {{58, 40, 1}, {58, 39, 0}, {148, 10, 1}};
  for (const Case& c : cases) {
    RecordingWriter rw;
    auto w = New64bitsSparsePageWriter(segmentpb::COMPRESSION_TYPE_NONE, false, 100);
    w->Reset(1, 0, kVcid, &rw);
    ASSERT_FALSE(w->WriteSingleRecord(ctx, std::string(c.first, 'a')));
    EXPECT_TRUE(rw.pages.empty()) << "a lone large record waits for the next write";
    ASSERT_FALSE(w->WriteSingleRecord(ctx, std::string(c.second, 'b')));
    EXPECT_EQ(rw.pages.size(), c.want_pages_before_flush) << c.first << "+" << c.second;
    ASSERT_FALSE(w->Flush(ctx));
    // The cut leaves the second record pending, so Flush adds one page in each case: 2, 1 and 2 in
    // total.
    EXPECT_EQ(rw.pages.size(), c.want_pages_before_flush + 1);
  }
}

TEST(SparsePageWriterTest, WholeInputPages) {
  RecordingWriter rw;
  auto w = New64bitsSparsePageWriter(segmentpb::COMPRESSION_TYPE_NONE, false, 1 << 20);
  w->Reset(1, 0, kVcid, &rw);
  const std::string rec = "\x0a\x01z";
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(w->WriteSingleRecord(ctx, "z"));
  // Bits count from the start of the input page. Three records are already written, so bits 1 and
  // 4 of the five-position page land at 3 + 1 = 4 and 3 + 4 = 7, and the dense page after it takes
  // 8 and 9.
  Bitmap64 in;
  in.Add(1);
  in.Add(4);
  std::string bits;
  in.SerializeAppend(bits);
  ASSERT_FALSE(w->WritePageWithBitset(ctx, rec + rec, 5, bits));
  ASSERT_FALSE(w->WritePageWithBitset(ctx, rec + rec, 2, std::nullopt));
  ASSERT_FALSE(w->Flush(ctx));
  ASSERT_EQ(rw.pages.size(), 1u);
  EXPECT_EQ(rw.pages[0].count(), 10u);
  EXPECT_EQ(Positions(rw.pages[0]), (std::vector<uint64_t>{0, 1, 2, 4, 7, 8, 9}));

  auto w32 = NewSparsePageWriter(segmentpb::COMPRESSION_TYPE_NONE, false, 1 << 20);
  w32->Reset(1, 0, kVcid, &rw);
  EXPECT_EQ(w32->WritePageWithBitset(ctx, rec, 1, std::nullopt).message(),
            "[invariant violation] WritePageWithBitset should only be used with 64bit page "
            "writers");
  // Bytes that do not parse as a bitmap must come back as an error.
  EXPECT_TRUE(w->WritePageWithBitset(ctx, rec, 1, std::string_view("garbage")));
}

TEST(SparsePageWriterTest, L0FileIndexFromTheFirstRecord) {
  for (auto compression : {segmentpb::COMPRESSION_TYPE_NONE, segmentpb::COMPRESSION_TYPE_LZ4,
                           segmentpb::COMPRESSION_TYPE_ZSTD}) {
    SCOPED_TRACE(segmentpb::CompressionType_Name(compression));
    RecordingWriter rw;
    auto w = New64bitsSparsePageWriter(compression, true, 1 << 20);
    w->Reset(1, 0, kVcid, &rw);
    // 0x58 is the tag of field 11 as a varint and 0x2a is 42. The index of a page comes from its
    // first record, so the 7 in the next one is ignored.
    ASSERT_FALSE(w->WriteSingleRecord(ctx, "\x0a\x01k\x58\x2a"));  // file_index 42
    ASSERT_FALSE(w->WriteSingleRecord(ctx, "\x0a\x01l\x58\x07"));  // a later record's 7
    ASSERT_FALSE(w->Flush(ctx));
    // No Reset is needed between flushes, and the 42 of the page before must not carry over.
    ASSERT_FALSE(w->WriteSingleRecord(ctx, "\x0a\x01k"));  // none: logged, written with 0
    ASSERT_FALSE(w->Flush(ctx));
    EXPECT_EQ(rw.file_indexes, (std::vector<uint64_t>{42, 0}));
    // The page still carries its records, whatever the index was read from.
    ASSERT_EQ(rw.pages.size(), 2u);
    EXPECT_EQ(Positions(rw.pages[0]), (std::vector<uint64_t>{0, 1}));
  }
  // The explicit length keeps the zero byte, at which a plain C string would end. An index of 0
  // that is present is a value, distinct from an absent one.
  auto idx = ExtractFirstFileIndexFromRecord(std::string_view("\x58\x00", 2));
  ASSERT_TRUE(idx.ok());
  EXPECT_EQ(*idx, std::optional<uint64_t>(0));
  // The record announces five bytes and has none, which is an error and not an absent index.
  EXPECT_FALSE(ExtractFirstFileIndexFromRecord("\x0a\x05").ok());
}

}  // namespace
}  // namespace vt::stream::segment
