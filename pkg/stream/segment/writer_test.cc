/*
 * Checks the writer's exact bytes, its footer index, its refusals and its use of the limiter, then
 * the token bucket itself. Most writer tests use a Fixture, which writes into a string through a
 * limiter that grants everything, and then split or parse that string again. The token bucket
 * tests run on a fake clock, so waits are stepped by hand. An Error converts to true when it holds
 * a failure, so ASSERT_FALSE around a call means that the call must succeed.
 */
#include "pkg/stream/segment/writer.h"

#include <gtest/gtest.h>

#include <future>

#include "pkg/core/executor.h"
#include "pkg/stream/segment/test_helpers.h"
#include "pkg/stream/segment/throughput_limiter.h"

namespace vt::stream::segment {
namespace {

using streamtypes::StringWriteStream;
using testing::Hex;
using testing::SplitFile;

// Builds an uncompressed page, so the size hint is simply the size of the record bytes. Producer,
// epoch and sequence of -1 are used where a test needs no producer.
segmentpb::RecordBatch Page(uint32_t stream, uint32_t shard, int64_t pid, int32_t epoch,
                            int32_t seq, std::string records = "\x0a\x00", uint64_t count = 1) {
  segmentpb::RecordBatch b;
  b.set_stream_id(stream);
  b.set_shard_id(shard);
  b.set_kafka_producer_id(pid);
  b.set_kafka_producer_epoch(epoch);
  b.set_kafka_first_sequence(seq);
  b.set_compression_type(segmentpb::COMPRESSION_TYPE_NONE);
  b.set_record_set(records);
  b.set_count(count);
  b.set_uncompressed_size_hint(records.size());
  return b;
}

// Grants each request with no wait and notes its size. A request is noted before fail is looked
// at, so refused ones appear in calls too; setting fail makes every later reservation return that
// error.
class RecordingLimiter : public ThroughputLimiter {
 public:
  core::Result<core::Duration> Reserve(const core::Context&, int64_t n) override {
    calls.push_back(n);
    if (fail) return fail;
    return core::Duration{0};
  }
  void GiveBack(int64_t n) override { given_back += n; }
  core::Task<core::Error> AcquireN(core::Context, int64_t) override { co_return core::Error(); }
  core::Task<core::Error> AwaitEarned(core::Context) override { co_return core::Error(); }
  int64_t Owed() override { return 0; }
  std::vector<int64_t> calls;
  int64_t given_back = 0;
  core::Error fail;
};

struct Fixture {
  explicit Fixture(uint64_t version) {
    auto lim = std::make_unique<RecordingLimiter>();
    // The writer takes ownership of the limiter; this plain pointer stays valid only as long as w
    // lives.
    limiter = lim.get();
    w = std::make_unique<Writer>(WriterOptions{streamtypes::FileVersion{version}, 0},
                                 std::move(lim));
    // Puts the counter on the output string and sets the lowest starting key, so tests can begin
    // with WriteHeader.
    w->Reset(&out);
  }
  std::string file;
  StringWriteStream out{&file};
  RecordingLimiter* limiter;
  std::unique_ptr<Writer> w;
  core::Context ctx;
};

TEST(WriterTest, HeaderBytesAreFixedForEveryVersion) {
  for (uint64_t v : {0, 1, 2}) {
    Fixture f(v);
    ASSERT_FALSE(f.w->WriteHeader(f.ctx));
    // The first byte is the length of the 12 bytes behind it. They hold type 1, two bytes of data
    // with version 1, and the checksum as a five-byte varint. The 13 bytes in total are why the
    // first batch starts at offset 13.
    EXPECT_EQ(Hex(f.file), "0C 08 01 12 02 08 01 18 E9 EE F8 F0 09");
  }
}

TEST(WriterTest, EndOfBatchPageBytes) {
  Fixture f(1);
  ASSERT_FALSE(f.w->WriteHeader(f.ctx));
  auto page = Page(5, 2, -1, -1, -1);
  auto r = f.w->WriteBatch(f.ctx, page);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto els = SplitFile(f.file);
  ASSERT_EQ(els.size(), 3u);
  // Protobuf sign-extends a negative int32 or int64 to 64 bits, so -1 takes ten varint bytes in
  // each of the three producer fields.
  const std::string nines = " FF FF FF FF FF FF FF FF FF 01";
  EXPECT_EQ(Hex(els[2].data),
            "08 01 10 05 18 02 40" + nines + " 48" + nines + " 50" + nines + " 58 01");
  // Version, stream, shard and the end flag take 2 bytes each, and the three producer fields 11
  // each with their tags: 8 + 33 = 41.
  EXPECT_EQ(els[2].data.size(), 41u);
  EXPECT_EQ(r->Offset, 13u);
  // The reported length spans the record page and the end page, both with their prefixes.
  EXPECT_EQ(r->Length, els[1].length + els[2].length);
  EXPECT_EQ(r->ChecksumCRC32, 0u);
}

TEST(WriterTest, TwoBatchVersion1FileLayout) {
  Fixture f(1);
  ASSERT_FALSE(f.w->WriteHeader(f.ctx));
  auto p1 = Page(1, 0, -1, -1, -1);
  auto p2 = Page(1, 1, -1, -1, -1, "\x0a\x00\x0a\x00", 2);
  ASSERT_TRUE(f.w->WriteBatch(f.ctx, p1).ok());
  ASSERT_TRUE(f.w->WriteBatch(f.ctx, p2).ok());
  auto footer_pos = f.w->WriteFooter(f.ctx);
  ASSERT_TRUE(footer_pos.ok());
  auto els = SplitFile(f.file);
  std::vector<int> types;
  for (auto& e : els) types.push_back(e.type);
  // One header, then a record page and an end page for each of the two batches, then the footer.
  EXPECT_EQ(types, (std::vector<int>{1, 2, 2, 2, 2, 3}));
  segmentpb::SegmentFooter footer;
  ASSERT_TRUE(footer.ParseFromString(els.back().data));
  // A version 1 file leaves the footer's version unset, so it parses as 0.
  EXPECT_EQ(footer.version(), 0u);
  EXPECT_EQ(footer.batch_page_counts_size(), 2);
  EXPECT_EQ(footer.batch_page_counts(0), 1u);
  // Two rows for four page elements: the end pages are not indexed.
  EXPECT_EQ(footer.page_offsets_size(), 2);
  EXPECT_EQ(footer.batch_lengths(0), els[1].length + els[2].length);
  EXPECT_EQ(footer.counts(1), 2u);
  // The footer must be the last thing in the file, with its prefix inside the reported range.
  EXPECT_EQ(footer_pos->Offset + footer_pos->Length, f.file.size());
  testing::ExpectFooterInvariants(f.file, footer, footer_pos->Offset);
  // batch_checksum_crc32s: field 8, packed, one zero byte per batch; offsets (4) absent.
  EXPECT_NE(els.back().data.find(std::string("\x42\x02\x00\x00", 4)), std::string::npos);
  EXPECT_EQ(footer.batch_first_file_index_size(), 0);
}

TEST(WriterTest, Version0HasNoEndOfBatchPages) {
  Fixture f(0);
  ASSERT_FALSE(f.w->WriteHeader(f.ctx));
  auto p1 = Page(1, 0, -1, -1, -1);
  auto r = f.w->WriteBatch(f.ctx, p1);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(f.w->WriteFooter(f.ctx).ok());
  auto els = SplitFile(f.file);
  ASSERT_EQ(els.size(), 3u);
  // With no end page, the batch's length is that of its single page.
  EXPECT_EQ(r->Length, els[1].length);
  segmentpb::RecordBatch decoded;
  ASSERT_TRUE(decoded.ParseFromString(els[1].data));
  EXPECT_EQ(decoded.version(), 0u);
}

TEST(WriterTest, FileIndexesOnlyInVersion2Footers) {
  for (uint64_t v : {1, 2}) {
    Fixture f(v);
    ASSERT_FALSE(f.w->WriteHeader(f.ctx));
    auto b = Page(1, 0, 0, 0, 0);
    ASSERT_FALSE(f.w->OpenBatch(f.ctx, b));
    // Both pages repeat the key given to OpenBatch; equal keys pass the order check.
    auto p1 = Page(1, 0, 0, 0, 0);
    auto p2 = Page(1, 0, 0, 0, 0);
    ASSERT_FALSE(f.w->WritePageWithL0Metadata(f.ctx, p1, L0Metadata{42}));
    // Written without an index on purpose: its row must read 0, while the batch keeps the 42 from
    // the first page.
    ASSERT_FALSE(f.w->WritePage(f.ctx, p2));
    ASSERT_TRUE(f.w->CloseBatch(f.ctx, b).ok());
    auto fp = f.w->WriteFooter(f.ctx);
    ASSERT_TRUE(fp.ok());
    auto footer = testing::FooterOf(f.file);
    testing::ExpectFooterInvariants(f.file, footer, fp->Offset);
    if (v == 1) {
      EXPECT_EQ(footer.version(), 0u);
      EXPECT_EQ(footer.batch_first_file_index_size(), 0);
      // The indexes were collected for version 1 as well, but WriteFooter leaves them out below
      // version 2.
      EXPECT_EQ(footer.page_first_file_index_size(), 0);
    } else {
      EXPECT_EQ(footer.version(), 2u);
      ASSERT_EQ(footer.batch_first_file_index_size(), 1);
      EXPECT_EQ(footer.batch_first_file_index(0), 42u);
      ASSERT_EQ(footer.page_first_file_index_size(), 2);
      EXPECT_EQ(footer.page_first_file_index(0), 42u);
      EXPECT_EQ(footer.page_first_file_index(1), 0u);
    }
    EXPECT_EQ(footer.batch_page_counts(0), 2u);
  }
}

// Each refused case lowers one field of the key (3, 4, 7, 2, 10) and leaves the rest equal, so
// each comparison in CheckOrder is reached in turn. The accepted cases are an equal key and a
// higher stream whose other fields are all lower.
TEST(WriterTest, BatchesOutOfKeyOrderAreRefused) {
  struct Case {
    segmentpb::RecordBatch second;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {Page(3, 4, 7, 2, 10), ""},
      {Page(2, 4, 7, 2, 10), "[invariant violation] StreamID 2 written after StreamID 3"},
      {Page(3, 3, 7, 2, 10),
       "[invariant violation] ShardID 3 written after ShardID 4 for StreamID 3"},
      {Page(3, 4, 6, 2, 10),
       "[invariant violation] ProducerID 6 written after ProducerID 7 for ShardID 4"},
      {Page(3, 4, 7, 1, 10),
       "[invariant violation] ProducerEpoch 1 written after ProducerEpoch 2 for ProducerID 7"},
      {Page(3, 4, 7, 2, 9),
       "[invariant violation] FirstSequence 9 written after FirstSequence 10 for ProducerEpoch 2"},
      {Page(4, 0, -1, -1, -1), ""},
  };
  for (const Case& c : cases) {
    // A new writer for each case, so the last key of one case cannot influence the next.
    Fixture f(1);
    ASSERT_FALSE(f.w->WriteHeader(f.ctx));
    auto first = Page(3, 4, 7, 2, 10);
    ASSERT_TRUE(f.w->WriteBatch(f.ctx, first).ok());
    auto second = c.second;
    auto r = f.w->WriteBatch(f.ctx, second);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      // The prefix comes from WriteBatch; the text behind it is CheckOrder's own.
      EXPECT_EQ(r.error().message(), "OpenBatch failed, err: " + c.want);
    }
  }
  // The lowest key is accepted as the first batch after Reset.
  Fixture f(1);
  ASSERT_FALSE(f.w->WriteHeader(f.ctx));
  // This equals the key that Reset starts from, so it passes as an equal key.
  auto lowest = Page(0, 0, -1, -1, -1);
  EXPECT_TRUE(f.w->WriteBatch(f.ctx, lowest).ok());
}

// Calls OpenBatch and CloseBatch directly, since WriteBatch would always try to write a page
// between them. The message therefore has no WriteBatch prefix.
TEST(WriterTest, CloseBatchWithoutPages) {
  Fixture f(1);
  ASSERT_FALSE(f.w->WriteHeader(f.ctx));
  auto b = Page(9, 3, -1, -1, -1);
  ASSERT_FALSE(f.w->OpenBatch(f.ctx, b));
  auto r = f.w->CloseBatch(f.ctx, b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "[invariant violation] CloseBatch found no pages: StreamID:9, ShardID:3");
}

// Merged batches may hold tens of GiB, but a batch's length is kept in 32 bits: the page that
// would take a batch past 4 GiB is refused before any of it is written, so no footer or file
// metadata ever carries a wrapped length.
TEST(WriterTest, BatchLongerThanItsLengthFieldIsRefused) {
  // Counts what it is given and keeps nothing.
  class CountingSink final : public streamtypes::WriteStream {
   public:
    // Reports a full write without storing the bytes, so the test can go close to 4 GiB without
    // holding the file in memory.
    streamtypes::IOResult Write(const char*, size_t len) override {
      n += len;
      return {len, {}};
    }
    core::Error WriteByte(uint8_t) override {
      ++n;
      return {};
    }
    uint64_t n = 0;
  } sink;
  Writer w(WriterOptions{streamtypes::kFileVersion2, 0}, std::make_unique<RecordingLimiter>());
  w.Reset(&sink);
  core::Context ctx;
  ASSERT_FALSE(w.WriteHeader(ctx));
  // Each page has 64 MiB of records plus its framing. 64 times 67,108,864 is 4,294,967,296, one
  // more than UINT32_MAX, so 63 pages fit and the 64th is refused, which ends the loop below.
  auto page = Page(4, 1, -1, -1, -1, std::string(64 << 20, 'x'));
  ASSERT_FALSE(w.OpenBatch(ctx, page));
  // Taken after the header, so differences from here on are the batch's own bytes.
  const uint64_t batch_start = sink.n;
  core::Error refused;
  while (!refused) {
    const uint64_t before = sink.n;
    // The same page can be sent again and again because its key stays equal to the opened one and
    // WritePage changes only its version.
    refused = w.WritePage(ctx, page);
    if (refused) {
      EXPECT_EQ(sink.n, before) << "a refused page must leave nothing in the file";
    } else {
      ASSERT_LE(sink.n - batch_start, uint64_t{UINT32_MAX})
          << "a page took the batch past what its length can hold";
    }
  }
  EXPECT_EQ(refused.message().rfind("failed writing RecordBatch, err: ", 0), 0u)
      << refused.message();
  EXPECT_NE(refused.message().find("does not fit in the"), std::string::npos) << refused.message();
  // The pages written so far still make a batch, with its true length.
  auto closed = w.CloseBatch(ctx, page);
  // The refused page needed more than 64 MiB, but the small end page still fits into the room
  // left.
  ASSERT_TRUE(closed.ok()) << closed.error().message();
  // The sink counts every byte, including prefixes and the end page, so this compares the stored
  // length with what was really written.
  EXPECT_EQ(closed->Length, sink.n - batch_start);
  EXPECT_EQ(w.BatchLengths(), (std::vector<uint32_t>{closed->Length}));
}

TEST(WriterTest, ProducerRowsSortedWithPositions) {
  Fixture f(1);
  ASSERT_FALSE(f.w->WriteHeader(f.ctx));
  const int64_t pids[] = {7, 3, 5};
  // Rising stream IDs keep the batches in key order although the producer IDs are not sorted; a
  // higher stream settles the comparison before producers are looked at.
  for (uint32_t s = 1; s <= 3; ++s) {
    auto p = Page(s, 0, pids[s - 1], 0, 0);
    ASSERT_TRUE(f.w->WriteBatch(f.ctx, p).ok());
  }
  ASSERT_TRUE(f.w->WriteFooter(f.ctx).ok());
  auto footer = testing::FooterOf(f.file);
  EXPECT_EQ(
      std::vector<int64_t>(footer.kafka_producer_ids().begin(), footer.kafka_producer_ids().end()),
      (std::vector<int64_t>{3, 5, 7}));
  // Producer 3 came from batch 1, producer 5 from batch 2 and producer 7 from batch 0.
  EXPECT_EQ(std::vector<int32_t>(footer.positions().begin(), footer.positions().end()),
            (std::vector<int32_t>{1, 2, 0}));
  // Stream IDs stay in file order; only the producer rows and positions are sorted.
  EXPECT_EQ(std::vector<uint32_t>(footer.stream_ids().begin(), footer.stream_ids().end()),
            (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(f.w->ProducerIDs(), (std::vector<int64_t>{3, 5, 7}));
}

TEST(WriterTest, LimiterChunksAndRefusal) {
  Fixture f(1);
  ASSERT_FALSE(f.w->WriteHeader(f.ctx));
  // Drops the header's reservation, so calls holds only those of the page.
  f.limiter->calls.clear();
  auto big = Page(1, 0, -1, -1, -1, std::string(40'000'000 - 20, 'x'));
  // The page's own encoding is 40,000,000 bytes.
  big.set_uncompressed_size_hint(0);
  big.set_count(0);
  big.set_compression_type(segmentpb::UNKNOWN_COMPRESSION_TYPE);
  // WritePage would set this version anyway. Setting it first makes the size measured below equal
  // to the size that is written and reserved.
  big.set_version(1);
  const size_t encoded = big.ByteSizeLong();
  ASSERT_FALSE(f.w->OpenBatch(f.ctx, big));
  ASSERT_FALSE(f.w->WritePage(f.ctx, big));
  ASSERT_EQ(f.limiter->calls.size(), 3u);
  EXPECT_EQ(f.limiter->calls[0], 16'000'000);
  EXPECT_EQ(f.limiter->calls[1], 16'000'000);
  // The third request takes whatever is left, so the sum is checked against the measured size and
  // not against a constant.
  EXPECT_EQ(f.limiter->calls[0] + f.limiter->calls[1] + f.limiter->calls[2],
            static_cast<int64_t>(encoded));

  const size_t before = f.file.size();
  // From here on every reservation is refused, starting with the first piece of the next page.
  f.limiter->fail = core::ErrDeadlineExceeded();
  auto small = Page(1, 0, -1, -1, -1);
  core::Error err = f.w->WritePage(f.ctx, small);
  ASSERT_TRUE(err);
  // The size is read after WritePage has set the version on small, so it matches the piece named
  // in the message.
  EXPECT_EQ(err.message(),
            "failed writing RecordBatch, err: error acquiring throughput limiter to write: " +
                std::to_string(small.ByteSizeLong()) + " bytes, err: context deadline exceeded");
  // Tokens are reserved before the stream is touched, so a refusal leaves the file as it was.
  EXPECT_EQ(f.file.size(), before);
}

TEST(TokenBucketLimiterTest, RefusesWhatCannotBeGranted) {
  core::FakeClock clock;
  // A rate of 1000 per second earns one token per millisecond, and the bucket holds at most 100.
  TokenBucketLimiter lim(1000, 100, clock);
  core::Context bg;
  auto full = lim.Reserve(bg, 100);  // starts full: no wait
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, core::Duration{0});
  EXPECT_FALSE(lim.Reserve(bg, 101).ok());  // above the burst
  auto [ctx, cancel] = core::WithTimeout(bg, std::chrono::milliseconds(10), clock);
  // Empty now: 100 tokens need 100 ms, past the 10 ms deadline, so it fails and takes nothing.
  EXPECT_FALSE(lim.Reserve(ctx, 100).ok());
  EXPECT_EQ(lim.Owed(), 0);
  // Without a deadline the same empty bucket grants the request at once and returns the wait: 50
  // tokens take 50 ms to earn.
  auto owed = lim.Reserve(bg, 50);
  ASSERT_TRUE(owed.ok());
  EXPECT_EQ(*owed, std::chrono::milliseconds(50));
  EXPECT_EQ(lim.Owed(), 50);
  // The first 50 ms pay the debt, and the rest refills the bucket.
  clock.Advance(std::chrono::milliseconds(150));
  EXPECT_EQ(lim.Owed(), 0);
  cancel();
}

// A waiter for tokens holds no thread. Started on a blocking pool of one thread, it waits by
// timer on the stepped clock: a task posted to that pool after it runs while it still waits,
// and the waiter ends only once the clock has moved past its due time. A waiter that slept on
// its thread would have finished before the posted task could start.
TEST(TokenBucketLimiterTest, WaiterHoldsNoPoolThread) {
  namespace asio = boost::asio;
  core::FakeClock clock;
  TokenBucketLimiter lim(1000, 1000, clock);
  ASSERT_TRUE(lim.Reserve(core::Context(), 1000).ok());  // empties the bucket
  core::Executor ex(1, 1);
  // The bucket is empty and earns one token per millisecond, so 500 tokens are due after 500 ms on
  // the fake clock.
  std::future<core::Error> waiter =
      asio::co_spawn(ex.blocking_pool(), lim.AcquireN(core::Context(), 500), asio::use_future);
  core::Event other_ran;
  // The lambda holds a copy of the Event, and setting that copy must wake the wait on the original
  // below.
  asio::post(ex.blocking_pool(), [other_ran] { other_ran.Set(); });
  other_ran.WaitBlocking();
  EXPECT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // One millisecond short of the due time, to show that the waiter does not end early.
  clock.Advance(std::chrono::milliseconds(499));
  EXPECT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(waiter.get());
  ex.Shutdown();
}

// The writer only reserves: an element that needs more than the bucket holds is written at
// once, and what it owes is waited for afterwards by timer (AwaitEarned); a context that ends
// during that wait is its error.
TEST(TokenBucketLimiterTest, WriterReservesAndTheDriverAwaits) {
  namespace asio = boost::asio;
  core::FakeClock clock;
  auto lim = std::make_unique<TokenBucketLimiter>(1'000'000, kThroughputLimiterBurst, clock);
  // Kept because the limiter moves into the writer, while the test still has to ask it what is
  // owed.
  TokenBucketLimiter* limiter = lim.get();
  std::string file;
  StringWriteStream out(&file);
  Writer w(WriterOptions{streamtypes::kFileVersion1, 0}, std::move(lim));
  w.Reset(&out);
  core::Context bg;
  ASSERT_FALSE(w.WriteHeader(bg));
  auto big = Page(1, 0, -1, -1, -1, std::string(20'000'000, 'x'));
  ASSERT_FALSE(w.OpenBatch(bg, big));
  // The page needs slightly more than 20,000,000 tokens and is reserved as 16,000,000 and the
  // rest. The bucket starts with 16,000,000, so a little over 4,000,000 stay owed.
  ASSERT_FALSE(w.WritePage(bg, big));  // returns without the clock moving
  EXPECT_GT(file.size(), 20'000'000u);
  const int64_t owed = limiter->Owed();
  EXPECT_GT(owed, 4'000'000);

  core::Executor ex(1, 1);
  std::future<core::Error> earned =
      asio::co_spawn(ex.executor(), limiter->AwaitEarned(bg), asio::use_future);
  // A second wait on the same debt under a context of its own: cancelling it must end this wait
  // and leave the first one running.
  auto [ctx, cancel] = core::WithCancel(bg);
  std::future<core::Error> cut =
      asio::co_spawn(ex.executor(), limiter->AwaitEarned(ctx), asio::use_future);
  cancel();
  EXPECT_TRUE(core::Is(cut.get(), core::ErrCanceled()));
  EXPECT_EQ(earned.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // At 1,000,000 tokens per second the debt takes just over 4 seconds, so 5 seconds cover it.
  clock.Advance(std::chrono::seconds(5));
  EXPECT_FALSE(earned.get());
  EXPECT_EQ(limiter->Owed(), 0);
  ex.Shutdown();
}

}  // namespace
}  // namespace vt::stream::segment

namespace vt::stream::segment {
namespace {

// Parses a full footer as SegmentFooterLite, whose page record counts keep 32 bits: 4,294,967,301
// is 2^32 + 5 and reads back as 5. Values that fit, such as 7 and 13, come through unchanged.
TEST(FooterLiteTest, KeepsLow32BitsOfWideCounts) {
  segmentpb::SegmentFooter footer;
  footer.add_page_record_counts((uint64_t{1} << 32) + 5);
  footer.add_counts(7);
  footer.add_batch_offsets(13);
  // A ten-byte varint in the input; parsing must still succeed with it present.
  footer.add_kafka_producer_ids(-1);
  segmentpb::SegmentFooterLite lite;
  ASSERT_TRUE(lite.ParseFromString(footer.SerializeAsString()));
  ASSERT_EQ(lite.page_record_counts_size(), 1);
  EXPECT_EQ(lite.page_record_counts(0), 5u);
  EXPECT_EQ(lite.counts(0), 7u);
  EXPECT_EQ(lite.batch_offsets(0), 13u);
}

}  // namespace
}  // namespace vt::stream::segment
