/*
 * Checks the record codec by encoding known records, damaging or trimming the bytes, and reading
 * them back. Most tests start from SampleHeader and SampleRecords, encode with AppendRecordBatch,
 * then go through ParseRecordBatch for the frame and CRC and DecodeRecords for the records;
 * WalkRecords is tested on bare record bytes. The older message sets follow the same pattern
 * through AppendMessageSet and DecodeMessageSet. Encoders return an error that is true on failure,
 * hence the ASSERT_FALSE around them. Decoded keys and values can point into the encoded string or
 * into a RecordStorage, so both have to outlive the records compared.
 */
#include "kafkaproto/record_batch.h"

#include <gtest/gtest.h>

#include <limits>

#include "kafkaproto/testing/alloc_tracker.h"
#include "pkg/compression/compression.h"
#include "pkg/crc32c/crc32c.h"
#include "zolvane/pkg/kbin/kbin.h"

namespace kafkaproto {
namespace {

// Three records chosen for the absent and empty cases: the first has a header without a value, the
// second no key, the third an empty key and no value. On the wire they take 31, 1009 and 7 bytes,
// sizes the walk tests depend on.
std::vector<Record> SampleRecords() {
  std::vector<Record> rs(3);
  rs[0].key = "k0";
  rs[0].value = "value zero";
  rs[0].headers = {{"h", std::string_view("hv")}, {"empty", std::nullopt}};
  rs[1].timestamp_delta = 5;
  rs[1].offset_delta = 1;
  // Static because the record holds a view of it that is used after this function returns. At 1000
  // bytes, both the value's length and the record's own length need a two-byte varint.
  static const std::string kLong(1000, 'x');
  rs[1].value = kLong;
  rs[2].timestamp_delta = -3;
  rs[2].offset_delta = 2;
  // An empty key is present with length 0, while an absent one is written as length -1; a decoder
  // that merged the two would fail the comparison.
  rs[2].key = "";
  return rs;
}

// The fields agree with SampleRecords: the last offset delta is 2, and the maximum timestamp is
// the base plus the largest delta, 5. Record count, batch length and CRC are left for the encoder
// to fill in. The codec goes into the low bits of the attributes.
RecordBatch SampleHeader(uint8_t codec) {
  RecordBatch b;
  b.base_offset = 1234;
  b.partition_leader_epoch = 7;
  b.attributes = codec;
  b.last_offset_delta = 2;
  b.base_timestamp = 1700000000000;
  b.max_timestamp = 1700000000005;
  b.producer_id = 99;
  b.producer_epoch = 2;
  b.base_sequence = 10;
  return b;
}

TEST(RecordBatch, RoundTripEveryCodec) {
  for (uint8_t codec : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(int(codec));
    std::string enc;
    ASSERT_FALSE(AppendRecordBatch(enc, SampleHeader(codec), SampleRecords()));
    size_t used = 0;
    auto b = ParseRecordBatch(enc, &used);
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(used, enc.size());
    EXPECT_EQ(b->Codec(), codec);
    EXPECT_EQ(b->base_offset, 1234);
    EXPECT_EQ(b->producer_id, 99);
    EXPECT_EQ(b->num_records, 3);
    // The length field counts what follows it, so the 8-byte base offset and the 4 bytes of the
    // length itself are left out. The CRC starts later still, at byte 21, right after its own four
    // bytes at 17.
    EXPECT_EQ(b->batch_length, static_cast<int32_t>(enc.size() - 12));
    EXPECT_EQ(b->crc, vt::crc32c::Value(enc.data() + 21, enc.size() - 21));
    RecordStorage storage;
    auto recs = DecodeRecords(*b, storage);
    ASSERT_TRUE(recs.ok()) << recs.error().message();
    EXPECT_EQ(*recs, SampleRecords());
    if (codec == 0) {
      // Uncompressed records are views into the input.
      EXPECT_GE(recs->at(0).value->data(), enc.data());
      EXPECT_LT(recs->at(0).value->data(), enc.data() + enc.size());
      EXPECT_TRUE(storage.empty());
    }
  }
}

TEST(RecordBatch, CrcCoversAttributesToEnd) {
  std::string enc;
  ASSERT_FALSE(AppendRecordBatch(enc, SampleHeader(0), SampleRecords()));
  // Base offset and leader epoch lie before the checked span: brokers rewrite them.
  std::string moved = enc;
  // Byte 7 is the low byte of the big-endian base offset, turning 1234 (0x04D2) into 1033
  // (0x0409). Byte 15 is the low byte of the leader epoch. The CRC is left as it was and must
  // still match.
  moved[7] = 9;
  moved[15] = 3;
  EXPECT_TRUE(ParseRecordBatch(moved).ok());
  // Both attribute bytes, the last byte of the record count and the last byte of the batch. One
  // flipped bit in any of them has to surface as ErrCorruptRecords; at byte 60 it turns the count
  // from 3 into 67.
  for (size_t at : {size_t{21}, size_t{22}, size_t{60}, enc.size() - 1}) {
    std::string bad = enc;
    bad[at] ^= 0x40;
    auto r = ParseRecordBatch(bad);
    ASSERT_FALSE(r.ok()) << at;
    EXPECT_TRUE(vt::core::Is(r.error(), ErrCorruptRecords()));
  }
}

TEST(RecordBatch, TruncatedAndPartialTail) {
  std::string one;
  ASSERT_FALSE(AppendRecordBatch(one, SampleHeader(0), SampleRecords()));
  // Nothing, part of the header, a whole header without its records, and one byte short of the
  // end. The 61-byte case has every header field, yet fails because the length field announces
  // record bytes that are not there.
  for (size_t n : {size_t{0}, size_t{20}, size_t{61}, one.size() - 1}) {
    EXPECT_FALSE(ParseRecordBatch(std::string_view(one).substr(0, n)).ok()) << n;
  }
  std::string two = one + one.substr(0, one.size() / 2);
  // The flag says whether an incomplete batch at the end is tolerated. With true the half batch is
  // dropped and the whole one kept; with false the same bytes are an error.
  auto partial = ParseRecordBatches(two, true);
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->size(), 1u);
  EXPECT_FALSE(ParseRecordBatches(two, false).ok());
}

// Rewrites the record count of an encoded batch and fixes its CRC.
std::string WithCount(std::string enc, int32_t count) {
  for (int i = 0; i < 4; ++i)
    enc[57 + i] = static_cast<char>(static_cast<uint32_t>(count) >> (24 - 8 * i));
  // The count at bytes 57 to 60 lies inside the checked span, so the CRC is computed after it is
  // written. With the old CRC, parsing would stop at the checksum and the count would not be
  // tested.
  uint32_t crc = vt::crc32c::Value(enc.data() + 21, enc.size() - 21);
  for (int i = 0; i < 4; ++i) enc[17 + i] = static_cast<char>(crc >> (24 - 8 * i));
  return enc;
}

TEST(RecordBatch, BadCountsAndRecords) {
  std::string enc;
  ASSERT_FALSE(AppendRecordBatch(enc, SampleHeader(0), SampleRecords()));
  // A count of 4 or a billion asks for more records than the bytes hold, and 2 leaves the third
  // record unread. DecodeRecords refuses that leftover, whereas WalkRecords stops contentedly
  // after the number asked for. A batch refused already by the parser must be the one with the
  // negative count.
  for (int32_t count : {-1, 4, 1000000000, 2}) {
    std::string b = WithCount(enc, count);
    auto batch = ParseRecordBatch(b);
    if (!batch.ok()) {
      EXPECT_LT(count, 0);
      continue;
    }
    RecordStorage storage;
    EXPECT_FALSE(DecodeRecords(*batch, storage).ok()) << count;
  }
  // A record whose length disagrees with its fields.
  std::vector<Record> one(1);
  one[0].value = "abc";
  std::string b1;
  ASSERT_FALSE(AppendRecordBatch(b1, SampleHeader(0), one));
  // The record's fields take 9 bytes, written as zig-zag 18; adding 2 gives 20, which reads as 10.
  // The count is already 1, so the WithCount call below serves to renew the CRC.
  b1[61] = static_cast<char>(b1[61] + 2);  // zig-zag length one larger
  b1 = WithCount(b1, 1);
  auto batch = ParseRecordBatch(b1);
  ASSERT_TRUE(batch.ok());
  RecordStorage storage;
  EXPECT_FALSE(DecodeRecords(*batch, storage).ok());
}

// The records of a walk as Records, to compare with what was written.
std::vector<Record> AsRecords(const std::vector<RecordView>& views,
                              const std::vector<RecordHeader>& headers) {
  std::vector<Record> out;
  for (const RecordView& v : views) {
    Record& r = out.emplace_back();
    r.attributes = v.attributes;
    r.timestamp_delta = v.timestamp_delta;
    r.offset_delta = v.offset_delta;
    r.key = v.key;
    r.value = v.value;
    // A view does not own its headers: it names a start and a count in the list shared by the
    // whole walk, so that list must be the one the same walk filled.
    r.headers.assign(headers.begin() + v.header_begin,
                     headers.begin() + v.header_begin + v.header_count);
  }
  return out;
}

// A walk stops at the first record that cannot be read and keeps the ones before it (their
// headers too); the header reader takes the fields as they stand, whatever the CRC says.
TEST(RecordBatch, WalkKeepsWhatPrecedesTheFirstBadRecord) {
  std::string enc;
  ASSERT_FALSE(AppendRecordBatch(enc, SampleHeader(0), SampleRecords()));
  // Returns the header itself, with no error to test, unlike ParseRecordBatch. The bytes here are
  // a complete batch from the encoder.
  const RecordBatch h = ReadRecordBatchHeader(enc);
  EXPECT_EQ(h.base_offset, 1234);
  EXPECT_EQ(h.producer_id, 99);
  EXPECT_EQ(h.num_records, 3);
  EXPECT_EQ(h.records.size(), enc.size() - kRecordBatchOverhead);
  EXPECT_EQ(RecordBatchCrc(enc), h.crc);
  const std::vector<Record> want = SampleRecords();
  const std::string all(h.records);
  // The third record with a length one larger than its fields, then a byte to cover it.
  const size_t first_two = RecordSize(want[0]) + RecordSize(want[1]);
  std::string padded = all.substr(0, first_two);
  // The third record's length goes from 6 to 7 (byte 12 to 14). Without the extra "z" the walk
  // would run out of bytes and report kCut; with it the record is complete but has a byte its
  // fields do not use, which is kMalformed.
  padded.push_back(static_cast<char>(all[first_two] + 2));  // a one-byte zig-zag length
  padded += all.substr(first_two + 1) + "z";
  std::string negative;
  zolvane::kbin::AppendVarint(negative, -4);
  struct Case {
    const char* name;
    std::string data;
    int32_t count;
    size_t read;
    RecordWalk::End end;
  };
  const Case cases[] = {
      {"whole", all, 3, 3, RecordWalk::kDone},
      {"fewer asked", all, 2, 2, RecordWalk::kDone},
      {"later bytes not looked at", all + "trailing", 3, 3, RecordWalk::kDone},
      {"more asked than there are", all, 5, 3, RecordWalk::kCut},
      {"a huge count", all, 2'000'000'000, 3, RecordWalk::kCut},
      {"last record cut", all.substr(0, all.size() - 1), 3, 2, RecordWalk::kCut},
      {"nothing", "", 3, 0, RecordWalk::kCut},
      {"none asked", all, 0, 0, RecordWalk::kDone},
      {"negative length", negative + all, 3, 0, RecordWalk::kCut},
      {"length beyond the fields", padded, 3, 2, RecordWalk::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RecordView> views;
    std::vector<RecordHeader> headers;
    RecordWalk w = WalkRecords(c.data, c.count, views, headers);
    EXPECT_EQ(w.end, c.end) << w.err.message();
    // The error and the end state must agree: an error is set exactly when the walk ended other
    // than with kDone.
    EXPECT_EQ(!w.err, c.end == RecordWalk::kDone);
    ASSERT_EQ(views.size(), c.read);
    std::vector<Record> got = AsRecords(views, headers);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
    size_t bytes = 0;
    for (size_t i = 0; i < c.read; ++i) bytes += RecordSize(want[i]);
    // The bytes of a record that failed are not counted, so consumed is the offset of the first
    // record not kept: 1040 when the third is bad, 1047 when the whole sample was read.
    EXPECT_EQ(w.consumed, bytes);
    if (c.read > 0) {
      // The first record is 30 bytes behind a one-byte prefix; length holds the 30, RecordSize the
      // 31.
      EXPECT_EQ(views[0].length, static_cast<int32_t>(RecordSize(want[0]) - 1));
      EXPECT_GE(views[0].key->data(), c.data.data());  // views into the input
    }
    // Room for what the bytes can hold, not for what the count claims.
    EXPECT_LE(views.capacity(), c.data.size() / 7 + 1);
  }
}

// Headers of all records go into one list, in order, each record naming its range.
TEST(RecordBatch, WalkHeadersShareOneList) {
  std::vector<Record> rs(3);
  rs[0].headers = {{"h1", std::string_view("x")}, {"h2", std::nullopt}};
  rs[2].headers = {{"h3", std::string_view("")}};
  std::string data;
  for (const Record& r : rs) AppendRecord(data, r);
  std::vector<RecordView> views;
  std::vector<RecordHeader> headers;
  ASSERT_EQ(WalkRecords(data, 3, views, headers).end, RecordWalk::kDone);
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(views[0].header_begin, 0u);
  EXPECT_EQ(views[0].header_count, 2u);
  EXPECT_EQ(views[1].header_count, 0u);
  // The second record has no headers and adds nothing to the list, so the third record's range
  // starts at 2, straight after the first record's pair.
  EXPECT_EQ(views[2].header_begin, 2u);
  EXPECT_EQ(views[2].header_count, 1u);
  EXPECT_EQ(AsRecords(views, headers), rs);
  // A record that fails after its headers were read leaves none of them behind.
  std::string bad = data.substr(0, RecordSize(rs[0]));
  std::string second;
  AppendRecord(second, rs[0]);
  // Length 15 becomes 16, and the "z" added below covers the extra byte, so the fault shows up
  // after both headers were read. They have to be taken off the list again, leaving the two of the
  // first record.
  second[0] = static_cast<char>(second[0] + 2);
  bad += second + "z";
  // The lists still hold three views and three headers from the walk above. The sizes expected
  // below show that a walk replaces their contents instead of adding to them.
  RecordWalk w = WalkRecords(bad, 2, views, headers);
  EXPECT_EQ(w.end, RecordWalk::kMalformed);
  EXPECT_EQ(views.size(), 1u);
  EXPECT_EQ(headers.size(), 2u);
}

// Every field at the widths where its varint gains a byte, at its extremes and absent: a
// record takes exactly RecordSize bytes, and the walk reads back what was appended.
TEST(RecordBatch, AppendRecordAtVarintWidths) {
  // Static storage, since the lambda hands out views into it. It has to be at least as long as the
  // largest size in the table, 65000.
  static const std::string kBytes(70000, 'b');
  auto bytes = [](int64_t n) -> std::optional<std::string_view> {
    if (n < 0) return std::nullopt;
    return std::string_view(kBytes).substr(0, static_cast<size_t>(n));
  };
  struct Case {
    int64_t timestamp_delta;
    int32_t offset_delta;
    int64_t key;    // its size; -1 absent
    int64_t value;  // likewise
    int8_t attributes;
  };
  // Zig-zag doubles the magnitude, so a varint grows from one byte to two between 63 (126) and 64
  // (128), or between -64 (127) and -65 (129), and from two to three between 8191 (16382) and 8192
  // (16384). The 64-bit extremes need ten bytes.
  const Case cases[] = {
      {0, 0, -1, -1, 0},
      {-1, 63, 0, 0, 1},
      {63, 64, 63, 64, -1},
      {-64, 8191, 64, 8191, 0},
      {-65, 8192, 8192, 8192, 0},
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<int32_t>::max(), 1, 65000, 0},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int32_t>::min(), 65000, 1, 0},
  };
  std::vector<Record> rs;
  for (const Case& c : cases) {
    Record r;
    r.attributes = c.attributes;
    r.timestamp_delta = c.timestamp_delta;
    r.offset_delta = c.offset_delta;
    r.key = bytes(c.key);
    r.value = bytes(c.value);
    if (c.key == 63) r.headers = {{"h", std::string_view("v")}, {"", std::nullopt}};
    rs.push_back(r);
  }
  // AppendRecord adds to what the string already holds. The prefix shows that earlier bytes stay
  // untouched and that sizes are measured from where the record starts.
  std::string data = "prefix";
  for (const Record& r : rs) {
    const size_t before = data.size();
    AppendRecord(data, r);
    EXPECT_EQ(data.size() - before, RecordSize(r));
  }
  std::vector<RecordView> views;
  std::vector<RecordHeader> headers;
  RecordWalk w = WalkRecords(std::string_view(data).substr(6), static_cast<int32_t>(rs.size()),
                             views, headers);
  ASSERT_EQ(w.end, RecordWalk::kDone) << w.err.message();
  EXPECT_EQ(w.consumed, data.size() - 6);
  EXPECT_EQ(AsRecords(views, headers), rs);
  EXPECT_EQ(data.substr(0, 6), "prefix");
}

// The size bound is read from the length prefix, before the record's bytes are looked for,
// and a walk over it keeps nothing.
TEST(RecordBatch, WalkBoundsRecordSize) {
  std::string first;
  AppendRecord(first, SampleRecords()[0]);
  for (int64_t total : {int64_t{32'000'000}, int64_t{32'000'001}}) {
    SCOPED_TRACE(total);
    std::string prefix;
    // The bound covers the whole record with its prefix, so the four prefix bytes are taken off
    // the length written. The assertion below guards that assumption: both lengths, near 32
    // million, encode in exactly four bytes.
    zolvane::kbin::AppendVarint(prefix, static_cast<int32_t>(total - 4));
    ASSERT_EQ(prefix.size(), 4u);
    std::vector<RecordView> views;
    std::vector<RecordHeader> headers;
    RecordWalk w = WalkRecords(first + prefix + "short", 2, views, headers, 32'000'000);
    // A record exactly at the bound is allowed, so the walk goes on to look for its bytes, finds
    // five, and ends with kCut keeping the first record. One byte more gives kTooLarge and drops
    // even the good record before it, unlike kCut and kMalformed.
    if (total == 32'000'000) {
      EXPECT_EQ(w.end, RecordWalk::kCut);
      EXPECT_EQ(views.size(), 1u);
    } else {
      EXPECT_EQ(w.end, RecordWalk::kTooLarge);
      EXPECT_EQ(w.record_bytes, total);
      EXPECT_TRUE(views.empty());
      EXPECT_TRUE(headers.empty());
    }
  }
}

// A record of `headers` empty headers, two bytes each on the wire.
std::string RecordOfEmptyHeaders(int32_t headers) {
  std::string body(1, '\0');  // attributes
  zolvane::kbin::AppendVarlong(body, 0);
  zolvane::kbin::AppendVarint(body, 0);
  zolvane::kbin::AppendVarint(body, -1);
  zolvane::kbin::AppendVarint(body, -1);
  zolvane::kbin::AppendVarint(body, headers);
  // Two zero bytes make one header: name length 0 and value length 0, so the value is empty but
  // present. With 600 headers the body is 1207 bytes: five for the leading fields, two for the
  // count and 1200 for the headers.
  body.append(2 * static_cast<size_t>(headers), '\0');
  std::string rec;
  zolvane::kbin::AppendVarint(rec, static_cast<int32_t>(body.size()));
  return rec + body;
}

// The header bound is checked against each record's header count before its headers are kept,
// so a few bytes of headers (which a compressed batch makes from fewer still) cannot make the
// walk build a list many times their size.
TEST(RecordBatch, WalkBoundsHeaderCount) {
  const std::string data = RecordOfEmptyHeaders(600) + RecordOfEmptyHeaders(400);
  struct Case {
    size_t max_headers;
    RecordWalk::End end;
    size_t records;
  };
  for (const Case& c :
       {Case{std::numeric_limits<size_t>::max(), RecordWalk::kDone, 2},
        Case{1000, RecordWalk::kDone, 2}, Case{999, RecordWalk::kTooManyHeaders, 0},
        Case{599, RecordWalk::kTooManyHeaders, 0}, Case{0, RecordWalk::kTooManyHeaders, 0}}) {
    SCOPED_TRACE(c.max_headers);
    std::vector<RecordView> views;
    std::vector<RecordHeader> headers;
    // The size bound of 0 sets no limit here: records of over a thousand bytes still walk to
    // kDone. The header bound covers the walk as a whole, so 600 + 400 passes at 1000 and fails at
    // 999.
    RecordWalk w = WalkRecords(data, 2, views, headers, 0, c.max_headers);
    EXPECT_EQ(w.end, c.end);
    EXPECT_EQ(views.size(), c.records);
    EXPECT_EQ(headers.size(), c.records == 0 ? 0u : 1000u);
    if (c.end == RecordWalk::kTooManyHeaders) {
      // The count reported is the running total that broke the bound. At 999 the first record fits
      // and the second brings it to 1000; at 599 and 0 the first record's 600 is already too many.
      EXPECT_EQ(w.header_count, c.max_headers == 999 ? 1000 : 600);
      EXPECT_FALSE(w.err.ok());
      EXPECT_EQ(w.consumed, 0u);
    } else {
      EXPECT_EQ(w.consumed, data.size());
    }
  }
  // A million headers in two megabytes, against a bound of a thousand: the list never grows
  // beyond what the bound allows.
  const std::string big = RecordOfEmptyHeaders(1'000'000);
  std::vector<RecordView> views;
  std::vector<RecordHeader> headers;
  RecordWalk w;
  {
    // Armed lives for the walk alone, so building the two-megabyte input stays outside its scope.
    // The result is declared before the block to be readable after it.
    kafkaproto::testing::Armed armed;
    w = WalkRecords(big, 1, views, headers, 32'000'000, 1000);
  }
  EXPECT_EQ(w.end, RecordWalk::kTooManyHeaders);
  EXPECT_EQ(w.header_count, 1'000'000);
  EXPECT_TRUE(headers.empty());
  // Twice the bound leaves room for a list that grows by reallocation, and the 1024 bytes for
  // small allocations besides it. Storage for a million headers would go far past this.
  EXPECT_LE(kafkaproto::testing::TotalAllocated(), 2 * 1000 * sizeof(RecordHeader) + 1024);
}

TEST(RecordBatch, FrameReadsTheAnnouncedRecordsOnly) {
  std::string b;
  ASSERT_FALSE(AppendRecordBatch(b, SampleHeader(0), SampleRecords()));
  auto h = ReadRecordBatchFrame(b + "after");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->magic, 2);
  EXPECT_EQ(h->base_timestamp, 1700000000000);
  EXPECT_EQ(h->producer_id, 99);
  EXPECT_EQ(h->producer_epoch, 2);
  EXPECT_EQ(h->base_sequence, 10);
  EXPECT_EQ(h->num_records, 3);
  EXPECT_EQ(h->records.size(), b.size() - kRecordBatchOverhead);
  EXPECT_EQ(h->crc, RecordBatchCrc(b));

  // Overwrites the big-endian length at bytes 8 to 11 and leaves the CRC stale, which the frame
  // reader does not object to.
  auto with_length = [](std::string s, uint32_t len) {
    for (int i = 0; i < 4; ++i) s[8 + i] = static_cast<char>(len >> (24 - 8 * i));
    return s;
  };
  struct Case {
    const char* name;
    std::string src;
    const char* err;  // empty: read, with no records
  };
  // The smallest valid length is 49, the 61 header bytes less the 12 up to the end of the length
  // field. That case still carries a record count of 3 and a CRC taken over the removed records,
  // yet it reads: the frame reader checks the announced length, not whether count and CRC fit the
  // bytes.
  const Case cases[] = {
      {"length 48", with_length(b, 48), "record batch length 48 is too small"},
      {"length 49", with_length(b.substr(0, kRecordBatchOverhead), 49), ""},
      {"cut", b.substr(0, b.size() - 1), "record bytes, but only"},
      {"empty", "", "record batch needs 61 header bytes, got 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadRecordBatchFrame(c.src);
    if (*c.err == '\0') {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_TRUE(got->records.empty());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().message().find(c.err), std::string::npos) << got.error().message();
    }
  }
}

// The header written in place and sealed reads back field for field, and the CRC covers what
// it should.
TEST(RecordBatch, PutAndSealHeaderInPlace) {
  std::string records;
  for (const Record& r : SampleRecords()) AppendRecord(records, r);
  std::string b(kRecordBatchOverhead, '\0');
  b += records;
  RecordBatch h = SampleHeader(0);
  // Set by hand because PutRecordBatchHeader sees the header without the records;
  // AppendRecordBatch takes the count from its list.
  h.num_records = 3;
  PutRecordBatchHeader(b.data(), h);
  // Sealing comes last: the CRC covers the header from the attributes on and the records behind
  // it, so a later change to either would make it stale.
  const uint32_t crc = SealRecordBatch(b.data(), b.size());
  auto parsed = ParseRecordBatch(b);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->crc, crc);
  EXPECT_EQ(parsed->batch_length, static_cast<int32_t>(b.size() - 12));
  EXPECT_EQ(parsed->partition_leader_epoch, 7);
  EXPECT_EQ(parsed->last_offset_delta, 2);
  EXPECT_EQ(parsed->max_timestamp, 1700000000005);
  std::string encoded;
  ASSERT_FALSE(AppendRecordBatch(encoded, SampleHeader(0), SampleRecords()));
  // Building in place and AppendRecordBatch must give the same bytes, not merely batches that
  // parse alike.
  EXPECT_EQ(b, encoded);
}

TEST(RecordBatch, DecompressionBombIsBounded) {
  std::vector<Record> big(1);
  std::string zeros(4 << 20, '\0');
  big[0].value = zeros;
  std::string enc;
  ASSERT_FALSE(AppendRecordBatch(enc, SampleHeader(4), big));
  EXPECT_LT(enc.size(), size_t{64} << 10);
  auto batch = ParseRecordBatch(enc);
  ASSERT_TRUE(batch.ok());
  RecordStorage storage;
  // The limit applies to the decompressed size. Four mebibytes of zeros pack into under 64 KiB, so
  // the input's size gives no warning; a 1 MiB limit must refuse the batch and 8 MiB must let it
  // through.
  EXPECT_FALSE(DecodeRecords(*batch, storage, 1 << 20).ok());
  EXPECT_TRUE(DecodeRecords(*batch, storage, 8 << 20).ok());
}

TEST(RecordBatch, ControlRecords) {
  ControlRecord c{0, ControlRecord::kCommit, 17};
  // The record fields are views, so these strings are named variables that last until the batch is
  // encoded.
  std::string key = ControlRecordKey(c), value = ControlRecordValue(c);
  std::vector<Record> rs(1);
  rs[0].key = key;
  rs[0].value = value;
  RecordBatch h = SampleHeader(0);
  // Replaces the whole attribute word, which leaves the codec bits at 0 and the log-append-time
  // flag unset.
  h.attributes = kAttrControl | kAttrTransactional;
  std::string enc;
  ASSERT_FALSE(AppendRecordBatch(enc, h, rs));
  auto b = ParseRecordBatch(enc);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->IsControl());
  EXPECT_TRUE(b->IsTransactional());
  EXPECT_FALSE(b->LogAppendTime());
  RecordStorage st;
  auto recs = DecodeRecords(*b, st);
  ASSERT_TRUE(recs.ok());
  auto got = ParseControlRecord(recs->at(0));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->type, ControlRecord::kCommit);
  EXPECT_EQ(got->coordinator_epoch, 17);
  Record shortkey;
  // A control key holds a version and a type of two bytes each, so two bytes are too few.
  shortkey.key = "ab";
  EXPECT_FALSE(ParseControlRecord(shortkey).ok());
}

TEST(MessageSet, RoundTripMagicsAndCodecs) {
  std::vector<LegacyMessage> msgs(3);
  for (int i = 0; i < 3; ++i) {
    msgs[i].key = i == 1 ? std::nullopt : std::optional<std::string_view>("key");
    msgs[i].value = i == 2 ? std::nullopt : std::optional<std::string_view>("some value");
    msgs[i].timestamp = 1000 + i;
  }
  for (int8_t magic : {0, 1}) {
    // Codec 4, zstd, is left out because Kafka allows it in record batches of magic 2 but not in
    // these older sets.
    for (uint8_t codec : {0, 1, 2, 3}) {
      SCOPED_TRACE(::testing::Message() << "magic " << int(magic) << " codec " << int(codec));
      std::string enc;
      ASSERT_FALSE(AppendMessageSet(enc, magic, codec, msgs));
      RecordStorage st;
      auto got = DecodeMessageSet(enc, st, false);
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_EQ(got->size(), 3u);
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got->at(i).offset, i);
        EXPECT_EQ(got->at(i).magic, magic);
        EXPECT_EQ(got->at(i).key, msgs[i].key);
        EXPECT_EQ(got->at(i).value, msgs[i].value);
        // Magic 0 has no timestamp field, so the timestamps given are lost and read back as -1.
        EXPECT_EQ(got->at(i).timestamp, magic == 1 ? msgs[i].timestamp : -1);
      }
    }
  }
}

// LZ4 in magic 0 goes out with that format's header checksum, taken over the frame's magic
// number too: the frame reads only once the checksum is put back.
TEST(MessageSet, Lz4InMagicZeroCarriesTheOldHeaderChecksum) {
  std::vector<LegacyMessage> msgs(2);
  for (auto& m : msgs) m.value = "some value";
  std::string enc;
  ASSERT_FALSE(AppendMessageSet(enc, 0, 3, msgs));
  // offset, size, CRC, magic, attributes, the absent key (-1), the value's length
  ASSERT_GT(enc.size(), 26u);
  // Skips 8 + 4 + 4 + 1 + 1 + 4 + 4 = 26 bytes, which leaves the LZ4 frame that is the wrapper's
  // value.
  std::string frame = enc.substr(26);
  std::string out;
  // True means an error here: a standard LZ4 reader rejects the old header checksum. After
  // SetLz4HeaderChecksum restores the usual one, the same frame decompresses.
  EXPECT_TRUE(vt::compression::Lz4().Decompress(out, frame, 1 << 20));
  ASSERT_TRUE(vt::compression::SetLz4HeaderChecksum(frame, false));
  out.clear();
  EXPECT_FALSE(vt::compression::Lz4().Decompress(out, frame, 1 << 20));
}

TEST(MessageSet, RelativeOffsetsCrcAndTail) {
  std::vector<LegacyMessage> msgs(3);
  for (auto& m : msgs) m.value = "v";
  std::string enc;
  ASSERT_FALSE(AppendMessageSet(enc, 1, 1, msgs));
  // A broker stores the wrapper at the absolute offset of its last inner message.
  std::string placed = enc;
  // Sets the low byte of the wrapper's offset to 100. The inner messages carry 0, 1 and 2; the
  // last must land on 100, so the base is 98. No new CRC is needed, as the offset lies outside it.
  placed[7] = 100;
  RecordStorage st;
  auto got = DecodeMessageSet(placed, st, false);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->at(0).offset, 98);
  EXPECT_EQ(got->at(2).offset, 100);

  std::string bad = enc;
  bad.back() ^= 1;
  EXPECT_FALSE(DecodeMessageSet(bad, st, false).ok());

  std::string plain;
  ASSERT_FALSE(AppendMessageSet(plain, 0, 0, msgs));
  // Cuts into the last of three uncompressed messages, so a reader that tolerates a partial tail
  // returns the first two.
  std::string cut = plain.substr(0, plain.size() - 3);
  auto tail = DecodeMessageSet(cut, st, true);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(tail->size(), 2u);
  EXPECT_FALSE(DecodeMessageSet(cut, st, false).ok());
}

// The wrapper's offset lies outside its CRC: one that puts its inner messages beyond the range
// of offsets is refused as corrupt, not wrapped around into offsets it never named.
TEST(MessageSet, WrapperOffsetsAtTheEndsOfTheRange) {
  std::vector<LegacyMessage> msgs(3);
  for (auto& m : msgs) m.value = "v";
  std::string enc;
  ASSERT_FALSE(AppendMessageSet(enc, 1, 1, msgs));
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t wrapper;
    // The first of three inner messages sits at the wrapper's offset minus 2. From kMin + 2 that
    // is exactly kMin; from kMin + 1 it would fall below the range. At kMax the offsets run
    // downwards, so nothing overflows.
    bool ok;
  } cases[] = {{kMax, true}, {kMin + 2, true}, {kMin + 1, false}, {kMin, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wrapper);
    std::string placed = enc;
    for (int i = 0; i < 8; ++i) {
      placed[i] = static_cast<char>(static_cast<uint64_t>(c.wrapper) >> (56 - 8 * i));
    }
    RecordStorage st;
    auto got = DecodeMessageSet(placed, st, false);
    ASSERT_EQ(got.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(vt::core::Is(got.error(), ErrCorruptRecords())) << got.error().message();
      continue;
    }
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ(got->at(0).offset, c.wrapper - 2);
    EXPECT_EQ(got->at(2).offset, c.wrapper);
  }
}

// One message read from its bytes: each fault in the order it is checked, the fields of a good
// one as views into the bytes.
TEST(MessageSet, ReadMessageFaults) {
  std::vector<LegacyMessage> one(1);
  one[0].key = "k";
  one[0].value = "value";
  one[0].timestamp = 77;
  std::string good;
  ASSERT_FALSE(AppendMessageSet(good, 1, 0, one));
  // Rewrites the size field and the CRC of a message whose bytes a case changed.
  auto fix = [](std::string m) {
    // The size counts what follows the first 12 bytes, and the CRC covers everything from the
    // magic at byte 16. These messages use the IEEE CRC-32, not the CRC-32C of record batches.
    const uint32_t size = static_cast<uint32_t>(m.size() - 12);
    for (int i = 0; i < 4; ++i) m[8 + i] = static_cast<char>(size >> (24 - 8 * i));
    const uint32_t crc = Crc32Ieee(std::string_view(m).substr(16));
    for (int i = 0; i < 4; ++i) m[12 + i] = static_cast<char>(crc >> (24 - 8 * i));
    return m;
  };
  // Not passed through fix, since the stale CRC is the fault wanted. The other altered messages
  // are fixed so that their own fault is reported and not the checksum.
  std::string bad_crc = good;
  bad_crc.back() ^= 1;
  std::string magic3 = good;
  magic3[16] = 3;
  struct Case {
    const char* name;
    std::string bytes;
    MessageRead::Fault fault;
  };
  const Case cases[] = {
      {"good", good, MessageRead::kNone},
      {"magic 3", fix(magic3), MessageRead::kMagic},
      {"too short for a magic", good.substr(0, 16), MessageRead::kMagic},
      {"value cut", fix(good.substr(0, good.size() - 1)), MessageRead::kShort},
      {"bad crc", bad_crc, MessageRead::kCrc},
      {"trailing bytes", fix(good + "zz"), MessageRead::kTrailing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LegacyMessage m;
    MessageRead r = ReadMessage(c.bytes, m);
    EXPECT_EQ(r.fault, c.fault);
    // Trailing bytes are found after the fields and the CRC have been read, so the message is
    // filled in as for a good one.
    if (c.fault == MessageRead::kNone || c.fault == MessageRead::kTrailing) {
      EXPECT_EQ(m.magic, 1);
      EXPECT_EQ(m.timestamp, 77);
      EXPECT_EQ(m.key, "k");
      EXPECT_EQ(m.value, "value");
      EXPECT_GE(m.value->data(), c.bytes.data());
      EXPECT_EQ(r.stored_crc, r.computed_crc);
    }
    if (c.fault == MessageRead::kCrc) {
      EXPECT_NE(r.stored_crc, r.computed_crc);
    }
  }
}

TEST(RecordSet, SplitsMixedFormats) {
  std::vector<LegacyMessage> msgs(2);
  for (auto& m : msgs) m.value = "old";
  std::string set;
  ASSERT_FALSE(AppendMessageSet(set, 1, 0, msgs));
  // Appends behind the two messages, so the batch's length and CRC have to be worked out from
  // where the batch starts, not from the start of the string.
  ASSERT_FALSE(AppendRecordBatch(set, SampleHeader(0), SampleRecords()));
  auto entries = SplitRecordSet(set, false);
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  ASSERT_EQ(entries->size(), 3u);
  // Both formats keep the magic at byte 16, behind an 8-byte offset and a 4-byte length, so one
  // splitter can step over either. An old message becomes an entry of its own, a batch one entry
  // with its records inside.
  EXPECT_EQ(entries->at(0).magic, 1);
  EXPECT_EQ(entries->at(2).magic, 2);
  EXPECT_TRUE(ParseRecordBatch(entries->at(2).bytes).ok());
  RecordStorage st;
  // An entry keeps its offset and size fields, so its bytes form a complete message set of one.
  auto m = DecodeMessageSet(entries->at(1).bytes, st, false);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->at(0).value, std::optional<std::string_view>("old"));
  std::string cut = set.substr(0, set.size() - 1);
  auto partial = SplitRecordSet(cut, true);
  ASSERT_TRUE(partial.ok());
  // The missing byte belongs to the batch at the end, so the batch is dropped whole and the two
  // messages remain.
  EXPECT_EQ(partial->size(), 2u);
  EXPECT_FALSE(SplitRecordSet(cut, false).ok());
}

}  // namespace
}  // namespace kafkaproto
