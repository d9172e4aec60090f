/*
 * Checks how pages and their records are read back, from well-formed files down to truncated and
 * damaged ones. Helpers write pages with BatchWriter and Writer, or whole files with Builder;
 * PageIter then walks the page elements, and RecordIter decodes the records of one page at a time.
 * PageIter stops at the end of each batch until SkipOverEOF is called, which the reading loops
 * here depend on. Many tests run the same bytes through several reading modes and require the same
 * records or the same error from each.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "pkg/compression/compression.h"
#include "pkg/crc32c/crc32c.h"
#include "pkg/protostream/wire.h"
#include "pkg/stream/segment/batch_writer.h"
#include "pkg/stream/segment/builder.h"
#include "pkg/stream/segment/page_iter.h"
#include "pkg/stream/segment/record_iter.h"
#include "pkg/stream/segment/scan_for_test.h"
#include "pkg/stream/segment/test_helpers.h"
#include "pkg/stream/segment/writer.h"

namespace vt::stream::segment {
namespace {

using streamtypes::BytesReadStream;
using streamtypes::StringWriteStream;

// A page without gaps: record i has key "k" plus i and sits at position i. The page is copied out
// of the writer, so it stays valid after the writer is gone.
segmentpb::RecordBatch DensePage(uint32_t stream, int nrecords,
                                 segmentpb::CompressionType c = segmentpb::COMPRESSION_TYPE_NONE) {
  BatchWriter w;
  w.Reset(c);
  for (int i = 0; i < nrecords; ++i) {
    // An Error is true when it holds a failure, so EXPECT_FALSE is the check for success
    // throughout these tests.
    EXPECT_FALSE(w.Write("k" + std::to_string(i), "v", 1, segmentpb::CREATE_TIME, {}, -1));
  }
  segmentpb::RecordBatch p = **w.Close();
  p.set_stream_id(stream);
  p.set_kafka_producer_id(-1);
  p.set_kafka_producer_epoch(-1);
  p.set_kafka_first_sequence(-1);
  return p;
}

// A file of the given version with one page per stream in `streams`.
std::string FileOf(uint64_t version, std::vector<segmentpb::RecordBatch> pages,
                   uint64_t* footer_offset = nullptr) {
  // The stream writes into this string, so the string is declared first and outlives it.
  std::string file;
  StringWriteStream out(&file);
  Writer w(WriterOptions{streamtypes::FileVersion{version}, 0});
  w.Reset(&out);
  core::Context ctx;
  EXPECT_FALSE(w.WriteHeader(ctx));
  // Each page is written as a batch of its own, so a reader meets an end of batch after every
  // page.
  for (auto& p : pages) EXPECT_TRUE(w.WriteBatch(ctx, p).ok());
  auto f = w.WriteFooter(ctx);
  EXPECT_TRUE(f.ok());
  if (footer_offset != nullptr) *footer_offset = f->Offset;
  return file;
}

// Lists the position of each record, the quickest way to see how a page's count and bitmap are
// applied.
std::vector<uint64_t> Positions(const segmentpb::RecordBatch& page) {
  auto it = RecordIter::NewRecordIter();
  EXPECT_FALSE(it.ResetPage(page));
  std::vector<uint64_t> out;
  while (it.HasNextRecord()) {
    auto n = it.NextRecordBytesUnsafe();
    EXPECT_TRUE(n.ok()) << n.error().message();
    // After a failure there is no record to read the position from, so the loop ends with what it
    // has.
    if (!n.ok()) break;
    out.push_back(n->position);
  }
  return out;
}

TEST(PageIterTest, Version1BatchesAndTheFooter) {
  std::string file = FileOf(1, {DensePage(1, 2), DensePage(2, 1)});
  // The iterator expects a page element first, so the stream starts behind the opening bytes of
  // the file.
  BytesReadStream in(std::string_view(file).substr(13));
  PageIter it("");
  ASSERT_FALSE(it.Reset({}, &in));
  EXPECT_TRUE(*it.Next());
  EXPECT_EQ((*it.RecordBatch())->stream_id(), 1u);
  EXPECT_FALSE(*it.Next());  // end-of-batch page
  // Calling Next again does not get past the end of a batch: it stays false, and no page can be
  // had, until SkipOverEOF is called.
  auto third = it.Next();
  ASSERT_TRUE(third.ok());
  EXPECT_FALSE(*third);
  EXPECT_EQ(it.RecordBatch().error().message(), "unexpected EOF");
  it.SkipOverEOF();
  EXPECT_TRUE(*it.Next());
  EXPECT_EQ((*it.RecordBatch())->stream_id(), 2u);
  EXPECT_FALSE(*it.Next());
  it.SkipOverEOF();
  // With both batches read the next element is the footer. The iterator takes it for an error and
  // not for the end of the input, so callers must know where to stop.
  auto footer = it.Next();
  ASSERT_FALSE(footer.ok());
  EXPECT_EQ(footer.error().message(),
            "[invariant violation] expected to read RecordBatch, found Element type "
            "SEGMENT_ELEMENT_SEGMENT_FOOTER");
  // Sticky.
  EXPECT_FALSE(it.Next().ok());
  // A null stream is refused by Reset itself, before any read.
  EXPECT_FALSE(it.Reset({}, nullptr).message().empty());
}

TEST(PageIterTest, Version0AndInteriorReads) {
  // Version 0 files go through the same calls: an end is still reported between the two batches
  // and SkipOverEOF leads on to the second.
  std::string v0 = FileOf(0, {DensePage(1, 1), DensePage(2, 1)});
  BytesReadStream in(std::string_view(v0).substr(13));
  PageIter it("");
  ASSERT_FALSE(it.Reset({}, &in));
  EXPECT_TRUE(*it.Next());
  EXPECT_FALSE(*it.Next());
  it.SkipOverEOF();
  EXPECT_TRUE(*it.Next());
  EXPECT_EQ((*it.RecordBatch())->stream_id(), 2u);

  // A range holding one page and no end-of-batch page.
  uint64_t footer_offset = 0;
  std::string v1 = FileOf(1, {DensePage(1, 1)}, &footer_offset);
  auto footer = testing::FooterOf(v1);
  // The footer gives the exact range of the page, so the end-of-batch page after it is cut off.
  auto page_only = std::string_view(v1).substr(footer.page_offsets(0), footer.page_lengths(0));
  // An interior read may stop after any page, so running out of bytes is a normal end. Otherwise a
  // batch must finish with its end-of-batch page, and its absence is an unexpected EOF.
  for (bool interior : {true, false}) {
    BytesReadStream r(page_only);
    // The same iterator serves every read, so Reset must also clear the state left by the one
    // before.
    ASSERT_FALSE(it.Reset({interior}, &r));
    EXPECT_TRUE(*it.Next());
    auto end = it.Next();
    if (interior) {
      ASSERT_TRUE(end.ok());
      EXPECT_FALSE(*end);
    } else {
      ASSERT_FALSE(end.ok());
      EXPECT_TRUE(core::Is(end.error(), core::ErrUnexpectedEOF()));
    }
  }
}

// A page element framed by hand around the given RecordBatch bytes, with its checksum.
std::string FramedPage(std::string_view batch_bytes) {
  // The element is built first because its length has to be written ahead of it.
  std::string el;
  protostream::AppendVarintField(el, 1, segmentpb::Element::SEGMENT_ELEMENT_RECORD_BATCH);
  protostream::AppendBytesField(el, 2, batch_bytes);
  // The checksum always fits the bytes given, so a case that fails does so in the parsing and not
  // in the checksum.
  protostream::AppendVarintField(el, 3, crc32c::Value(batch_bytes.data(), batch_bytes.size()));
  std::string framed;
  protostream::AppendVarint(framed, el.size());
  return framed + el;
}

// A borrowed record set is the one the message's own parser finds, wherever it sits, and the
// page's other fields are parsed as before.
TEST(PageIterTest, BorrowedRecordSetEqualsTheParsedOne) {
  segmentpb::RecordBatch page = DensePage(3, 4);
  page.set_kafka_producer_id(77);
  const std::string whole = page.SerializeAsString();
  // All fields but the record set, so the set can be placed before them, after them or twice.
  segmentpb::RecordBatch fields = page;
  fields.clear_record_set();
  const std::string around = fields.SerializeAsString();
  std::string first_set, other_set;
  protostream::AppendBytesField(first_set, 7, "first");
  protostream::AppendBytesField(other_set, 7, page.record_set());
  std::string group;  // an unknown field in group form, which the scan does not follow
  // Tags 163 and 164 open and close a group with field number 20, with nothing between them.
  protostream::AppendVarint(group, (uint64_t{20} << 3) | 3);
  protostream::AppendVarint(group, (uint64_t{20} << 3) | 4);
  std::string varint_set;  // kept by the parser as an unknown field
  protostream::AppendVarintField(varint_set, 7, 1);
  // The literal is in two pieces because "\x05ab" would be read as one long hex escape. 0x3a is
  // the tag of field 7 with a length, the record set.
  const std::string cut_set =
      "\x3a\x05"
      "ab";  // five bytes announced, two there
  struct Case {
    std::string name, bytes;
    bool ok;
  } cases[] = {
      {"serialised", whole, true},
      {"record set first", other_set + around, true},
      {"record set twice, the last wins", first_set + around + other_set, true},
      {"no record set", around, true},
      {"unknown group", whole + group, true},
      {"record set of the wrong wire type", around + varint_set, true},
      {"record set cut short", around + cut_set, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    segmentpb::RecordBatch want;
    // Protobuf's own parser is the reference, and it must first agree with what the table says
    // about the case.
    ASSERT_EQ(want.ParseFromString(c.bytes), c.ok);
    const std::string file = FramedPage(c.bytes);
    // The plain stream read, then borrowing from a stream, then borrowing from memory.
    for (auto [borrow, view] : std::initializer_list<std::pair<bool, bool>>{
             {false, false}, {true, false}, {true, true}}) {
      SCOPED_TRACE(view ? "in place" : "from a stream");
      BytesReadStream in(file);
      PageIter it("");
      const PageIterOptions opts{.InteriorRead = true, .BorrowRecordSet = borrow};
      ASSERT_FALSE(view ? it.ResetView(opts, file) : it.Reset(opts, &in));
      auto more = it.Next();
      ASSERT_EQ(more.ok(), c.ok) << (more.ok() ? "" : more.error().message());
      if (!c.ok) continue;
      ASSERT_TRUE(*more);
      EXPECT_EQ(it.RecordSet().bytes, want.record_set());
      if (view && c.name == "serialised") {
        // Viewed where it lies in the input, not copied out of it.
        const std::string_view set = it.RecordSet().bytes;
        // Pointer bounds show that no copy was made: the view must lie wholly inside the input
        // string.
        EXPECT_GE(set.data(), file.data());
        EXPECT_LE(set.data() + set.size(), file.data() + file.size());
      }
      const segmentpb::RecordBatch& parsed = **it.RecordBatch();
      // When borrowed, the set is reachable only through RecordSet() and the message's own field
      // stays empty. Code that reads record_set() from such a page would see no records.
      EXPECT_EQ(parsed.record_set().empty(), borrow || want.record_set().empty());
      // Only cases that end up with the page's real set can be decoded into records; the others
      // have an empty one.
      if (want.record_set() == page.record_set()) {
        auto records = RecordIter::NewRecordIter();
        int n = 0;
        EXPECT_FALSE(records.ReadPageIntoRecordsWithVCID(
            parsed, it.RecordSet(), true, nullptr,
            [&](uint64_t, const DecodedRecord& r, std::string_view) -> core::Result<bool> {
              EXPECT_EQ(r.key, "k" + std::to_string(n++));
              return true;
            }));
        EXPECT_EQ(n, 4);
      }
      segmentpb::RecordBatch got = parsed;
      // Putting the set back lets the whole messages be compared as bytes, unknown fields
      // included.
      got.set_record_set(want.record_set());
      EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString());
    }
  }
}

// The records of a file read page by page, as the given options read it.
// view: the pages are read where they lie in memory rather than from a stream.
std::vector<std::string> RecordsOf(const std::string& file, PageIterOptions opts,
                                   std::string* error, bool view = false) {
  std::vector<std::string> out;
  const std::string_view body = std::string_view(file).substr(13);
  BytesReadStream in(body);
  PageIter it("");
  EXPECT_FALSE(view ? it.ResetView(opts, body) : it.Reset(opts, &in));
  auto records = RecordIter::NewRecordIter();
  // The footer's page count ends the loop, because reading on would run into the footer and fail.
  // End-of-batch pages are not counted.
  for (int pages = testing::FooterOf(file).page_offsets_size(); pages > 0;) {
    auto more = it.Next();
    if (!more.ok()) {
      *error = more.error().message();
      return out;
    }
    if (!*more) {
      it.SkipOverEOF();  // the end of a batch
      continue;
    }
    --pages;
    if (opts.DecompressInPlace) {
      // Once decoded in the buffer the set must be reported as uncompressed, or the record
      // iterator would try to decode it again.
      EXPECT_EQ(it.RecordSet().compression, segmentpb::COMPRESSION_TYPE_NONE);
    }
    core::Error err = records.ReadPageIntoRecordsWithVCID(
        **it.RecordBatch(), it.RecordSet(), true, nullptr,
        [&](uint64_t pos, const DecodedRecord& r, std::string_view) -> core::Result<bool> {
          // The key and value are copied into a string here, since the result has to outlive the
          // page's buffer.
          out.push_back(std::to_string(pos) + "/" + std::string(r.key) + "/" +
                        std::string(r.value));
          return true;
        });
    if (err) {
      *error = err.message();
      return out;
    }
  }
  return out;
}

// LZ4 record sets decoded inside the read buffer give the records the usual decoding gives:
// incompressible and compressible sets, pages smaller and larger than the previous one, and a
// sparse page. A damaged block or an impossible hint fails as it does otherwise.
TEST(PageIterTest, RecordSetsDecodedInPlace) {
  // Random bytes do not compress, but the fixed seed keeps them the same in every run.
  std::mt19937_64 rng(11);
  auto random_bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  auto page = [&](int records, size_t value_bytes, bool random, bool sparse) {
    BatchWriter w;
    w.Reset(segmentpb::COMPRESSION_TYPE_LZ4);
    for (int i = 0; i < records; ++i) {
      const std::string v = random ? random_bytes(value_bytes) : std::string(value_bytes, 'v');
      EXPECT_FALSE(w.Write("k" + std::to_string(i), v, 1, segmentpb::CREATE_TIME, {}, -1));
      // Leaves one empty position after each record, so the records sit at 0, 2, 4 and so on.
      if (sparse) w.SkipManyRecords(1);
    }
    segmentpb::RecordBatch p = **w.Close();
    p.set_stream_id(1);
    p.set_kafka_producer_id(-1);
    p.set_kafka_producer_epoch(-1);
    p.set_kafka_first_sequence(-1);
    return p;
  };
  // The sizes go up and down on purpose: about 120 kB, 30 bytes, 1.2 MB, 100 kB and 1 MiB of
  // values, so one buffer has to serve a small page after a large one and the reverse.
  const std::string file = FileOf(
      1, {page(40, 3000, true, false), page(3, 10, false, false), page(300, 4000, false, false),
          page(20, 5000, true, true), page(1, 1 << 20, true, false)});
  std::string plain_err, in_place_err, view_err, view_plain_err;
  const PageIterOptions in_place_opts{.BorrowRecordSet = true, .DecompressInPlace = true};
  // Default options neither borrow nor decode in place, which makes this the result the other
  // three are held to.
  auto plain = RecordsOf(file, {}, &plain_err);
  auto in_place = RecordsOf(file, in_place_opts, &in_place_err);
  // The same file read where it lies: the LZ4 sets are copied into the read buffer and decoded
  // there, or left to the record iterator.
  auto view = RecordsOf(file, in_place_opts, &view_err, true);
  auto view_plain = RecordsOf(file, {.BorrowRecordSet = true}, &view_plain_err, true);
  EXPECT_EQ(plain_err, "");
  EXPECT_EQ(in_place_err, "");
  EXPECT_EQ(view_err, "");
  EXPECT_EQ(view_plain_err, "");
  // 40 + 3 + 300 + 20 + 1 records. The check keeps four equally empty lists from passing as equal.
  EXPECT_EQ(plain.size(), 364u);
  EXPECT_EQ(in_place, plain);
  EXPECT_EQ(view, plain);
  EXPECT_EQ(view_plain, plain);

  // The second block is well formed but holds the single byte "a", while its hint announces
  // 1,048,576 bytes, far more than two bytes of LZ4 can expand to.
  struct Case {
    std::string name, record_set;
    uint64_t hint;
  } bad[] = {
      {"damaged block", "\xff\xff\xff\xff", 10},
      {"hint no block of its size reaches",
       "\x10"
       "a",
       uint64_t{1} << 20},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    segmentpb::RecordBatch p = page(1, 10, false, false);
    // The set is replaced before the file is written, so the element checksum covers the bad bytes
    // and the failure comes from decompression.
    p.set_record_set(c.record_set);
    p.set_uncompressed_size_hint(c.hint);
    const std::string f = FileOf(1, {p});
    std::string e1, e2, e3;
    RecordsOf(f, {}, &e1);
    RecordsOf(f, in_place_opts, &e2);
    RecordsOf(f, in_place_opts, &e3, true);
    EXPECT_NE(e1.find("lz4 block: "), std::string::npos) << e1;
    EXPECT_NE(e2.find("error decompressing LZ4 records: lz4 block: "), std::string::npos) << e2;
    // Stream and memory reads must fail with the very same text. The plain read is only required
    // to name the LZ4 block.
    EXPECT_EQ(e3, e2);
  }
}

TEST(RecordIterTest, PositionsOfDenseAndSparsePages) {
  EXPECT_EQ(Positions(DensePage(1, 3)), (std::vector<uint64_t>{0, 1, 2}));

  BatchWriter w;
  w.Reset(segmentpb::COMPRESSION_TYPE_NONE);
  ASSERT_FALSE(w.Write("a", "", 1, segmentpb::CREATE_TIME, {}, -1));
  // "a" takes position 0 and the skip takes 1 and 2, so "b" lands on 3.
  w.SkipManyRecords(2);
  ASSERT_FALSE(w.Write("b", "", 1, segmentpb::CREATE_TIME, {}, -1));
  segmentpb::RecordBatch sparse64 = **w.Close();
  EXPECT_EQ(Positions(sparse64), (std::vector<uint64_t>{0, 3}));

  segmentpb::RecordBatch sparse32 = DensePage(1, 2);
  // The count is the number of positions, here 6, while the set still holds two records. The
  // bitmap tells where they are.
  sparse32.set_count(6);
  Bitmap32 b;
  b.Add(2);
  b.Add(5);
  b.SerializeAppend(*sparse32.mutable_record_indexes());
  EXPECT_EQ(Positions(sparse32), (std::vector<uint64_t>{2, 5}));

  // A bitmap listing fewer positions than records, or positions past the count, is refused.
  segmentpb::RecordBatch short_bits = DensePage(1, 3);
  short_bits.set_count(6);
  short_bits.set_record_indexes(sparse32.record_indexes());
  auto it = RecordIter::NewRecordIter();
  // Three records with a bitmap of two positions pass ResetPage. The mismatch appears only when
  // the third record finds no position, so callers must check each record's result too.
  ASSERT_FALSE(it.ResetPage(short_bits));
  EXPECT_TRUE(it.NextRecordBytesUnsafe().ok());
  EXPECT_TRUE(it.NextRecordBytesUnsafe().ok());
  EXPECT_FALSE(it.NextRecordBytesUnsafe().ok());
  // With a count of 5 the valid positions are 0 to 4. The record at 2 is still returned and the
  // one at 5 is refused.
  sparse32.set_count(5);
  ASSERT_FALSE(it.ResetPage(sparse32));
  EXPECT_TRUE(it.NextRecordBytesUnsafe().ok());
  EXPECT_FALSE(it.NextRecordBytesUnsafe().ok());

  // Bitmap bytes that are not a bitmap.
  segmentpb::RecordBatch bad = DensePage(1, 1);
  // The marker alone, with no bitmap after it.
  bad.set_record_indexes(std::string(kRecordIndexes64Marker));
  // Finding the text at index 0 makes this a check of how the message starts, leaving the
  // library's own wording open.
  EXPECT_EQ(it.ResetPage(bad).message().rfind("could not deserialize skipped bytes bitset: ", 0),
            0u);
  // A container count the library would read as negative and size an allocation from.
  bad.set_record_indexes(std::string(
      "\x3a\x30\x00\x00\x01\x00\x00\x80\x00\x00\x01\x00\x10\x00\x00\x00\x00\x00\x03\x00", 20));
  EXPECT_NE(it.ResetPage(bad).message().find("too many containers"), std::string::npos);
  // The length is given because the bytes contain zeros, which would end a plain literal early.
  // The other bitmap field is still set, yet the error names the 64-bit one, so that one is read
  // first.
  bad.set_record_indexes_64(std::string("\x05\x00\x00\x00\x00\x00\x00\x00\x00", 9));
  EXPECT_EQ(
      it.ResetPage(bad).message().rfind("could not deserialize skipped bytes bitset (64-bit", 0),
      0u);
}

TEST(RecordIterTest, RecordDecoding) {
  auto it = RecordIter::NewRecordIter();
  DecodedRecord r;
  // key_is_null set: absent key; neither: empty key; no field 8: producer -1.
  ASSERT_FALSE(it.ReadBufferIntoRecord(std::string_view("\x18\x01", 2), &r, nullptr));
  EXPECT_FALSE(r.Key());
  EXPECT_EQ(r.producer_id, -1);
  // The same record is decoded into again, so values left from the call before, such as the null
  // key, must be cleared.
  ASSERT_FALSE(it.ReadBufferIntoRecord("", &r, nullptr));
  ASSERT_TRUE(r.Key());
  EXPECT_EQ(*r.Key(), "");
  // The bytes are field 6 with the value 2, which is not a known timestamp type.
  EXPECT_EQ(it.ReadBufferIntoRecord(std::string_view("\x30\x02", 2), &r, nullptr).message(),
            "error parsing timestamp_type, unkown value: 2");
  // File index of merged records.
  ASSERT_FALSE(it.ReadBufferIntoRecord(std::string_view("\x58\x00", 2), &r, nullptr));
  EXPECT_TRUE(r.has_file_index);
  // Truncated fields fail instead of reading past the record.
  EXPECT_TRUE(it.ReadBufferIntoRecord(std::string_view("\x0a\x05"
                                                       "ab",
                                                       4),
                                      &r, nullptr));
  // 0xff says that another byte of the varint follows, but the record ends there.
  EXPECT_TRUE(it.ReadBufferIntoRecord(std::string_view("\x28\xff", 2), &r, nullptr));
}

TEST(RecordIterTest, VirtualClusterHeaderChecks) {
  const VirtualClusterBytes vcid = {0xaa, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const std::string raw(vcid.begin(), vcid.end());
  auto record = [&](std::string_view header_value, int64_t ts_seconds) {
    BatchWriter w;
    w.Reset(segmentpb::COMPRESSION_TYPE_NONE);
    std::vector<RecordHeader> hs = {{"a", std::string("b")}};
    // An empty header_value leaves the cluster header out altogether, for the cases of a missing
    // header.
    if (!header_value.empty())
      hs.push_back({std::string(kVirtualClusterHeader), std::string(header_value)});
    EXPECT_FALSE(w.Write("k", "v", ts_seconds * 1'000'000'000, segmentpb::CREATE_TIME, hs, -1));
    return **w.Close();
  };
  auto read = [&](RecordIter& it, const segmentpb::RecordBatch& page, size_t* nheaders) {
    return it.ReadPageIntoRecordsWithVCID(
        page, true, &vcid,
        [&](uint64_t, const DecodedRecord& r, std::string_view) -> core::Result<bool> {
          *nheaders = r.headers.size();
          return true;
        });
  };
  size_t nh = 0;
  auto fetch = RecordIter::NewRecordIterForFetch();
  auto internal = RecordIter::NewRecordIter();
  ASSERT_FALSE(read(fetch, record(raw, 1'750'000'000), &nh));
  // Two headers were written. The fetch iterator checks the cluster header and then hides it,
  // while the internal one below passes both on.
  EXPECT_EQ(nh, 1u);
  ASSERT_FALSE(read(internal, record(raw, 1'750'000'000), &nh));
  EXPECT_EQ(nh, 2u);
  // The header is present with 16 bytes, the right size, but another value.
  core::Error err = read(fetch, record(std::string(16, 'x'), 1'750'000'000), &nh);
  EXPECT_NE(err.message().find("[invariant violation] failed to validate virtual cluster id in "
                               "record header (expected"),
            std::string::npos)
      << err.message();
  // Both lines lack the header and differ by one second. Just before the limit the error is marked
  // as non-paging; from the limit itself on it is a full invariant violation, so the limit is
  // inclusive.
  err = read(fetch, record("", kAllRecordsHaveVCIDSinceUnix - 1), &nh);
  EXPECT_NE(err.message().find("[non-paging invariant violation] [missing header]"),
            std::string::npos)
      << err.message();
  err = read(fetch, record("", kAllRecordsHaveVCIDSinceUnix), &nh);
  EXPECT_NE(err.message().find("error reading buffer into record: [invariant violation] failed to "
                               "validate virtual cluster id in record header, header not found"),
            std::string::npos)
      << err.message();
}

TEST(RecordIterTest, CallbackStopsAndEndOfBatchPage) {
  auto it = RecordIter::NewRecordIter();
  int calls = 0;
  ASSERT_FALSE(it.ReadPageIntoRecords(DensePage(1, 5), false,
                                      [&](uint64_t, const DecodedRecord&, std::string_view)
                                          -> core::Result<bool> { return ++calls < 2; }));
  // The callback returns true once and then false. That ends the page after 2 of 5 records and is
  // not an error.
  EXPECT_EQ(calls, 2);
  // An end-of-batch page has no compression type set, so ResetPage refuses it. Callers must tell
  // such pages apart before reading records.
  segmentpb::RecordBatch eof;
  eof.set_is_eof(true);
  EXPECT_EQ(it.ResetPage(eof).message(), "unhandled CompressionType UNKNOWN_COMPRESSION_TYPE");
}

// A small file built by the builder with every codec, for the bad-input tests.
std::string BuiltFile(segmentpb::CompressionType c) {
  Builder b;
  b.Reset(BuilderConfig{c, 1 << 20, 1000});
  std::vector<Record> batch;
  for (int i = 0; i < 20; ++i) {
    Record r;
    // Records alternate between streams 1 and 2, ten for each, so the file has pages of more than
    // one stream.
    r.StreamID = 1 + i % 2;
    r.Key = "key-" + std::to_string(i);
    // Fifty equal bytes, so the codecs have something to compress.
    r.Value = std::string(50, static_cast<char>('a' + i % 26));
    r.Timestamp = core::WallTime(std::chrono::seconds(1'750'000'000 + i));
    batch.push_back(r);
  }
  EXPECT_TRUE(b.AddBatch(batch).ok());
  std::string file;
  StringWriteStream out(&file);
  WriteResult res;
  EXPECT_FALSE(b.WriteTo(core::Context(), &out, &res));
  return file;
}

TEST(BadInputTest, WholeFilesScanAndTruncationsFail) {
  for (auto c : {segmentpb::COMPRESSION_TYPE_NONE, segmentpb::COMPRESSION_TYPE_ZSTD,
                 segmentpb::COMPRESSION_TYPE_LZ4}) {
    const std::string file = BuiltFile(c);
    size_t seen = 0;
    ASSERT_FALSE(testing::ScanFile(file, &seen));
    EXPECT_EQ(seen, 20u);
    // Tries every proper prefix, from the empty file to the one that lacks a single byte; none may
    // scan as a whole file.
    for (size_t cut = 0; cut < file.size(); ++cut) {
      EXPECT_TRUE(testing::ScanFile(std::string_view(file).substr(0, cut))) << "cut at " << cut;
    }
  }
}

TEST(BadInputTest, FlippedBitInAPageIsAChecksumError) {
  const std::string file = BuiltFile(segmentpb::COMPRESSION_TYPE_NONE);
  auto footer = testing::FooterOf(file);
  const uint64_t start = footer.page_offsets(0), len = footer.page_lengths(0);
  int checksum_errors = 0;
  // Flip one bit in every byte of the page element, past its framing, and read the batch.
  for (uint64_t i = start + 8; i < start + len - 6; ++i) {
    std::string bad = file;
    bad[i] ^= 0x10;
    // The range covers the whole batch, so a read that went wrong would not fail merely for lack
    // of bytes.
    BytesReadStream in(std::string_view(bad).substr(start, footer.batch_lengths(0)));
    PageIter it("");
    ASSERT_FALSE(it.Reset({}, &in));
    auto r = it.Next();
    ASSERT_FALSE(r.ok()) << "flip at " << i;
    checksum_errors += r.error().message().find("checksum mismatch") != std::string::npos;
    EXPECT_TRUE(testing::ScanFile(bad));
  }
  // Flips in a tag or a length can fail as malformed before the checksum is compared. Of the len -
  // 14 flips at most 15 may end that way.
  EXPECT_GT(checksum_errors, static_cast<int>(len) - 30);
}

TEST(BadInputTest, ElementLongerThanItsRange) {
  // 0xe8 gives 104 and asks for another byte, which adds 7 * 128 = 896. Only ten bytes follow the
  // announced 1000.
  std::string range = "\xe8\x07";  // 1000
  range += std::string(10, '\x08');
  // An element, a length with none of its element after it, and a varint, cut short are
  // unexpected ends; an empty range is the end of an interior read. Read from a stream and in
  // place alike.
  const struct {
    std::string_view name, bytes;
    bool cut;
  } cases[] = {{"element", range, true},
               {"length alone", std::string_view(range).substr(0, 2), true},
               {"varint", "\xe8", true},
               {"empty", "", false}};
  // The case views point into range, so it must stay unchanged while they are in use.
  for (const auto& c : cases) {
    for (bool view : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (view ? " in place" : " from a stream"));
      BytesReadStream in(c.bytes);
      PageIter it("");
      ASSERT_FALSE(view ? it.ResetView({true}, c.bytes) : it.Reset({true}, &in));
      auto r = it.Next();
      ASSERT_EQ(r.ok(), !c.cut);
      if (c.cut) {
        EXPECT_TRUE(core::Is(r.error(), core::ErrUnexpectedEOF())) << r.error().message();
      } else {
        EXPECT_FALSE(*r);
      }
    }
  }
  segmentpb::RecordBatch page;
  // The readers that take an exact range must refuse the same bytes, since they share the framing.
  EXPECT_FALSE(ReadPageRange(range, &page).message().empty());
  segmentpb::SegmentFooter footer;
  EXPECT_FALSE(ReadFooterRange(range, &footer).message().empty());
}

TEST(BadInputTest, PagesThatInflatePastTheirLimit) {
  // 2 MiB of one letter compresses to very little, so a small page asks for a large output.
  const std::string big(2 << 20, 'z');
  std::string records;
  records.push_back(0x0a);
  protostream::AppendVarint(records, big.size() + 4);
  protostream::AppendBytesField(records, 2, big);
  auto it = RecordIter::NewRecordIter();

  segmentpb::RecordBatch zstd;
  zstd.set_compression_type(segmentpb::COMPRESSION_TYPE_ZSTD);
  zstd.set_count(1);
  ASSERT_FALSE(compression::Zstd().CompressAppend(*zstd.mutable_record_set(), records));
  zstd.set_uncompressed_size_hint(records.size());
  // The hint is the limit on the output and the exact size is still allowed. With 100 the same set
  // is stopped as over the limit.
  EXPECT_FALSE(it.ResetPage(zstd));
  zstd.set_uncompressed_size_hint(100);
  core::Error err = it.ResetPage(zstd);
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::Is(err, compression::ErrOutputLimit())) << err.message();

  segmentpb::RecordBatch lz4;
  lz4.set_compression_type(segmentpb::COMPRESSION_TYPE_LZ4);
  lz4.set_count(1);
  ASSERT_FALSE(compression::CompressLZ4Block(*lz4.mutable_record_set(), records));
  lz4.set_uncompressed_size_hint(records.size());
  EXPECT_FALSE(it.ResetPage(lz4));
  lz4.set_uncompressed_size_hint(100);
  EXPECT_EQ(it.ResetPage(lz4).message().rfind("error decompressing LZ4 records: ", 0), 0u);
  // A hint of 2^50 bytes must come back as an ordinary decompression error and not as an attempt
  // to reserve that much memory.
  lz4.set_uncompressed_size_hint(uint64_t{1} << 50);
  EXPECT_EQ(it.ResetPage(lz4).message().rfind("error decompressing LZ4 records: ", 0), 0u);
}

}  // namespace
}  // namespace vt::stream::segment

namespace vt::stream::segment {
namespace {

// Files written by an earlier build of the builder (also the fuzzer's seeds): stored files must
// stay readable.
TEST(StoredFilesTest, FixtureFilesReadWhole) {
  for (const char* name : {"seed0", "seed1", "seed2"}) {
    // Binary mode, so that no platform changes line-end bytes within the data.
    std::ifstream f(std::string(VT_SEGMENT_TESTDATA) + "/fuzz_seed/" + name, std::ios::binary);
    // A missing file stops the test here instead of being read as an empty string.
    ASSERT_TRUE(f) << name;
    // The extra parentheses around the first argument keep the line from being parsed as a
    // function declaration.
    std::string file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t seen = 0;
    core::Error err = testing::ScanFile(file, &seen);
    EXPECT_FALSE(err) << name << ": " << err.message();
    // Each stored file holds 12 records, so a scan that ends early without an error is noticed as
    // well.
    EXPECT_EQ(seen, 12u) << name;
  }
}

}  // namespace
}  // namespace vt::stream::segment
