/*
 * Tests footer decoding and the cache around it over an in-memory store. FooterElement and
 * PagedFooter build the bytes, Fixture stores them behind a dummy file body and hands back the
 * matching key, and the Get helper runs the coroutine to its end from a plain thread. Most checks
 * rest on counters: the store's reads, the cache's Loads and the gated cache's calls tell a hit, a
 * shared load and a retry apart. The tests of overlapping Gets put GatedFileCache in between, to
 * hold a load open until they release it.
 */
#include "pkg/filecache/footer_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kafkaproto/testing/alloc_tracker.h"
#include "pkg/core/executor.h"
#include "pkg/crc32c/crc32c.h"
#include "pkg/filecache/mem_store_for_test.h"
#include "pkg/stream/pb/segment.pb.h"

namespace vt::filecache {
namespace {

// One framed footer element: varint length, then the Element message.
std::string FooterElement(const segmentpb::SegmentFooterLite& foot, bool corrupt_crc = false) {
  segmentpb::Element el;
  el.set_element_type(segmentpb::Element::SEGMENT_ELEMENT_SEGMENT_FOOTER);
  el.set_element_data(foot.SerializeAsString());
  // The checksum covers the element data alone. Flipping its lowest bit always gives a wrong value
  // while the rest of the element stays well formed.
  uint32_t crc = crc32c::Value(el.element_data());
  el.set_checksum_crc32(corrupt_crc ? crc ^ 1 : crc);
  std::string body = el.SerializeAsString();
  std::string out;
  uint64_t n = body.size();
  // Seven bits go out at a time, lowest first, with the top bit marking that more follow. A size
  // of 300 becomes the bytes 0xAC 0x02: 300 has 0x2C in its low seven bits, and 300 >> 7 is 2.
  while (n >= 0x80) {
    out.push_back(static_cast<char>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  return out + body;
}

// The ranges fit together: batch 0 runs from 13 to 300 and its pages from 13 to 100 and 100 to
// 300, while batch 1 and page 2 both run from 300 to 350, the length of the body that Fixture::Put
// writes. Keep them consistent when changing a number, as several tests check these values.
segmentpb::SegmentFooterLite PagedFooter() {
  segmentpb::SegmentFooterLite f;
  f.set_version(2);
  // Two batches: the first with pages 0 and 1, the second with page 2.
  for (uint64_t v : {13, 300}) f.add_batch_offsets(v);
  for (uint32_t v : {287, 50}) f.add_batch_lengths(v);
  for (uint32_t v : {0, 2}) f.add_batch_page_offsets(v);
  for (uint32_t v : {2, 1}) f.add_batch_page_counts(v);
  for (uint64_t v : {13, 100, 300}) f.add_page_offsets(v);
  for (uint32_t v : {87, 200, 50}) f.add_page_lengths(v);
  for (uint32_t v : {1000, 2000, 500}) f.add_page_uncompressed_size_hints(v);
  for (uint32_t v : {5, 7, 2}) f.add_page_record_counts(v);
  return f;
}

// Blocks the calling thread until the Get completes, so overlapping Gets need threads of their
// own.
core::Result<FooterCache::Entry> Get(FooterCache& c, const core::Context& ctx,
                                     const FooterCacheKey& key) {
  return core::RunSync(c.Get(ctx, key));
}

// store must stay declared before fc, whose initializer uses it. The 30 s context limits how long
// a Get waits, not the load, which has its own budget.
struct Fixture {
  std::shared_ptr<testing::MemStore> store = std::make_shared<testing::MemStore>();
  std::shared_ptr<DirectFileCache> fc = std::make_shared<DirectFileCache>(store);
  std::pair<core::Context, core::CancelFunc> ctx =
      core::WithTimeout(core::Context(), std::chrono::seconds(30));
  // The footer sits right behind a 350-byte body, so the key's Offset is 350 and Offset + Length
  // is the size of the stored file. Putting the same name again replaces the object.
  FooterCacheKey Put(const std::string& name, const std::string& footer) {
    std::string file(350, 'x');
    store->Put("file:///b", name, file + footer);
    return {"file:///b", name, 350, static_cast<int64_t>(footer.size())};
  }
};

TEST(FooterCacheTest, PageTablesAreFlattened) {
  Fixture f;
  auto cache = std::make_shared<FooterCache>(f.fc, 10);
  auto e = Get(*cache, f.ctx.first, f.Put("a", FooterElement(PagedFooter())));
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_TRUE(e->Exists);
  const FooterCacheValue& v = *e->Value;
  ASSERT_EQ(v.Batches.size(), 2u);
  // Batch 1, page 1 and page 2 are picked because their values differ from their neighbours', so a
  // shifted index or swapped column would show.
  EXPECT_EQ(v.Batches[1].BatchOffset, 300u);
  EXPECT_EQ(v.Batches[1].BatchPageOffset, 2u);
  EXPECT_EQ(v.Batches[0].BatchPageCount, 2u);
  ASSERT_EQ(v.Pages.size(), 3u);
  EXPECT_EQ(v.Pages[1].PageOffset, 100u);
  EXPECT_EQ(v.Pages[1].PageLength, 200u);
  EXPECT_EQ(v.Pages[1].PageUncompressedSizeHint, 2000u);
  EXPECT_EQ(v.Pages[2].PageRecordCount, 2u);
}

// No batch_page_counts are set, which sends ParseFooter down its other branch. The record counts
// 1, 2, 3 let the loop expect i + 1.
TEST(FooterCacheTest, FooterWithoutPageTablesHasOnePagePerBatch) {
  segmentpb::SegmentFooterLite foot;
  for (uint64_t v : {13, 40, 90}) foot.add_batch_offsets(v);
  for (uint32_t v : {27, 50, 60}) foot.add_batch_lengths(v);
  for (uint32_t v : {100, 200, 300}) foot.add_uncompressed_size_hints(v);
  for (uint64_t v : {1, 2, 3}) foot.add_counts(v);
  auto v = ParseFooter(FooterElement(foot));
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_EQ(v->Batches.size(), 3u);
  ASSERT_EQ(v->Pages.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(v->Batches[i].BatchPageOffset, i);
    EXPECT_EQ(v->Batches[i].BatchPageCount, 1u);
    EXPECT_EQ(v->Pages[i].PageOffset, v->Batches[i].BatchOffset);
    EXPECT_EQ(v->Pages[i].PageRecordCount, i + 1);
  }
  EXPECT_EQ(v->Pages[2].PageUncompressedSizeHint, 300u);
}

TEST(FooterCacheTest, BadFootersAreRefused) {
  segmentpb::SegmentFooterLite mismatched = PagedFooter();
  // A third offset against two lengths trips the size comparison, which runs before the page
  // tables are looked at.
  mismatched.add_batch_offsets(999);
  segmentpb::SegmentFooterLite short_pages = PagedFooter();
  // Three page offsets remain with no record counts, so the page table check fails rather than the
  // batch one.
  short_pages.clear_page_record_counts();
  // One batch without page tables, size hints or counts: the branch for one page per batch must
  // refuse it.
  segmentpb::SegmentFooterLite short_counts;
  short_counts.add_batch_offsets(13);
  short_counts.add_batch_lengths(10);
  struct Case {
    const char* name;
    std::string bytes;
    std::string want_prefix;
  };
  std::vector<Case> cases = {
      {"crc", FooterElement(PagedFooter(), true), "error unmarshaling segment footer"},
      {"batch arrays", FooterElement(mismatched),
       "[invariant violation] footer slices are not all same size len(foot.BatchOffsets)==3 "
       "len(foot.BatchLengths)==2"},
      {"page tables short", FooterElement(short_pages), "segment footer lists 3 pages"},
      {"counts short", FooterElement(short_counts), "segment footer lists 1 batches"},
      {"truncated", FooterElement(PagedFooter()).substr(0, 20),
       "error unmarshaling segment footer"},
  };
  for (const Case& c : cases) {
    auto v = ParseFooter(c.bytes);
    ASSERT_FALSE(v.ok()) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(v.error().message().rfind(c.want_prefix, 0), 0u)
        << c.name << ": " << v.error().message();
  }
}

// A footer length that no file could have (a corrupt pointer or file) is refused before a byte
// is read or a buffer of that size allocated.
TEST(FooterCacheTest, AbsurdFooterLengthRefusedUnread) {
  Fixture f;
  FooterCacheOptions small;
  small.MaxFooterBytes = 50;
  std::string foot = FooterElement(PagedFooter());
  // Guards the last case below: a footer of 50 bytes or fewer would fit the small cap and load.
  ASSERT_GT(foot.size(), 50u);
  struct Case {
    const char* name;
    FooterCacheOptions opts;
    FooterCacheKey key;
  };
  // Each key passes Validate, having names and non-zero numbers, and fails one part of the range
  // check in Get. The third would overflow if added up: INT64_MAX - 10 exceeds INT64_MAX - 100.
  std::vector<Case> cases = {
      {"terabytes", {}, {"file:///b", "a", 350, int64_t{1} << 42}},
      {"negative", {}, {"file:///b", "a", 350, -5}},
      {"past the end of any file", {}, {"file:///b", "a", INT64_MAX - 10, 100}},
      {"above the configured cap", small, f.Put("a", foot)},
  };
  for (const Case& c : cases) {
    auto cache = std::make_shared<FooterCache>(f.fc, 10, c.opts);
    auto e = Get(*cache, f.ctx.first, c.key);
    ASSERT_FALSE(e.ok()) << c.name;
    EXPECT_EQ(e.error().message().rfind("error validating footer key: footer of ", 0), 0u)
        << c.name << ": " << e.error().message();
    EXPECT_EQ(cache->Size(), 0u) << c.name;
  }
  // The refusals come before the load is started, so the store has seen nothing.
  EXPECT_EQ(f.store->reads.load(), 0);
  // The same footer within the cap loads.
  auto cache = std::make_shared<FooterCache>(f.fc, 10);
  EXPECT_TRUE(Get(*cache, f.ctx.first, f.Put("a", foot)).ok());
}

// A footer length within the cap is only what the pointer says: the load holds the bytes that
// arrived, not the announced length, so a pointer into a short file costs what the file has.
TEST(FooterCacheTest, AnnouncedFooterLengthIsNotAllocatedBeforeItArrives) {
  Fixture f;
  f.Put("a", FooterElement(PagedFooter()));
  auto cache = std::make_shared<FooterCache>(f.fc, 10);
  // A length equal to the cap is accepted, as only greater ones are refused. The load therefore
  // runs, and meets the end of the file after the few bytes behind offset 350.
  FooterCacheKey key{"file:///b", "a", 350, kMaxFooterBytes};
  core::Result<FooterCache::Entry> e = core::Error("not run");
  {
    kafkaproto::testing::Armed armed;
    e = Get(*cache, f.ctx.first, key);
  }
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(core::Is(e.error(), core::ErrUnexpectedEOF())) << e.error().message();
  // The announced length is 64 MiB; staying under 1 MiB shows that the buffer followed the bytes
  // that came.
  EXPECT_LT(kafkaproto::testing::LargestAllocation(), size_t{1} << 20);
  EXPECT_EQ(cache->Size(), 0u);
  // A footer of many reads' worth of bytes arrives whole.
  segmentpb::SegmentFooterLite big;
  // Over 200000 bytes take at least four reads of up to 65536, so the loop in ReadFooterBytes must
  // join the pieces in order. The last batch has offset 1000 + 39999 = 40999 and length 39999,
  // which a lost or repeated piece would disturb.
  for (uint32_t i = 0; i < 40000; ++i) {
    big.add_batch_offsets(1000 + i);
    big.add_batch_lengths(i);
    big.add_uncompressed_size_hints(7);
    big.add_counts(1);
  }
  std::string bytes = FooterElement(big);
  ASSERT_GT(bytes.size(), size_t{200000});
  auto loaded = Get(*cache, f.ctx.first, f.Put("big", bytes));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  ASSERT_EQ(loaded->Value->Batches.size(), 40000u);
  EXPECT_EQ(loaded->Value->Batches[39999].BatchOffset, 40999u);
  EXPECT_EQ(loaded->Value->Batches[39999].BatchLength, 39999u);
}

TEST(FooterCacheTest, InvalidKeyReadsNothing) {
  Fixture f;
  auto cache = std::make_shared<FooterCache>(f.fc, 10);
  // Offset 0 fails Validate, whose message Get wraps in its own.
  auto e = Get(*cache, f.ctx.first, {"file:///b", "a", 0, 10});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(),
            "error validating footer key: illegal footer key: &{file:///b a 0 10}");
  EXPECT_EQ(f.store->reads.load(), 0);
  EXPECT_EQ(cache->Size(), 0u);
}

TEST(FooterCacheTest, CachedOnceAndFailedLoadsRetried) {
  Fixture f;
  auto cache = std::make_shared<FooterCache>(f.fc, 10);
  FooterCacheKey good = f.Put("a", FooterElement(PagedFooter()));
  ASSERT_TRUE(Get(*cache, f.ctx.first, good).ok());
  ASSERT_TRUE(Get(*cache, f.ctx.first, good).ok());
  // Two Gets, one read: the second was a hit.
  EXPECT_EQ(f.store->reads.load(), 1);

  FooterCacheKey missing{"file:///b", "missing", 350, 40};
  EXPECT_FALSE(Get(*cache, f.ctx.first, missing).ok());
  EXPECT_FALSE(Get(*cache, f.ctx.first, missing).ok());
  // The store counts a read before it looks for the object, so each failed Get adds one: 1 + 2 =
  // 3. Had the failure been remembered, this would be 2.
  EXPECT_EQ(f.store->reads.load(), 3);
  EXPECT_EQ(cache->Size(), 1u);
}

// With room for two, the repeated Get of a moves it ahead of b, so loading c pushes b out. Loads
// stays at 3 when a is asked for again and rises to 4 for b, which shows which of them was
// dropped.
TEST(FooterCacheTest, LeastRecentlyUsedEvicted) {
  Fixture f;
  auto cache = std::make_shared<FooterCache>(f.fc, 2);
  std::string foot = FooterElement(PagedFooter());
  FooterCacheKey a = f.Put("a", foot), b = f.Put("b", foot), c = f.Put("c", foot);
  ASSERT_TRUE(Get(*cache, f.ctx.first, a).ok());
  ASSERT_TRUE(Get(*cache, f.ctx.first, b).ok());
  ASSERT_TRUE(Get(*cache, f.ctx.first, a).ok());  // a is now the most recent
  ASSERT_TRUE(Get(*cache, f.ctx.first, c).ok());  // evicts b
  EXPECT_EQ(cache->Loads(), 3);
  ASSERT_TRUE(Get(*cache, f.ctx.first, a).ok());
  EXPECT_EQ(cache->Loads(), 3);
  ASSERT_TRUE(Get(*cache, f.ctx.first, b).ok());
  EXPECT_EQ(cache->Loads(), 4);
}

// A file cache whose streams wait until released before their first byte, so that concurrent
// Gets overlap. The wait is awaited: it holds no thread.
class GatedFileCache final : public FileCache {
 public:
  explicit GatedFileCache(std::shared_ptr<FileCache> inner) : inner_(std::move(inner)) {}
  core::Result<std::unique_ptr<RangeStream>> GetStreamRangeMulti(
      const core::Context& ctx, std::string_view bucket, std::string_view name, int64_t size,
      const std::vector<StreamRequest>& reqs) override {
    // Counted before the inner call, so a test can poll this to learn that a load has got as far
    // as asking for its stream.
    ++calls;
    auto s = inner_->GetStreamRangeMulti(ctx, bucket, name, size, reqs);
    if (!s.ok()) return s.error();
    // Each stream gets its own copy of the event, and a Set on the gate member has to release the
    // reads waiting on those copies.
    return std::unique_ptr<RangeStream>(std::make_unique<Stream>(gate, ctx, std::move(*s)));
  }
  std::atomic<int> calls{0};
  core::Event gate;

 private:
  class Stream final : public RangeStream {
   public:
    Stream(core::Event gate, core::Context ctx, std::unique_ptr<RangeStream> inner)
        : gate_(std::move(gate)), ctx_(std::move(ctx)), inner_(std::move(inner)) {}
    core::Task<core::Result<size_t>> Read(char* p, size_t len) override {
      // The context is the one the load passed in, so the wait falls under the load's timeout and
      // not the caller's. Once the gate is set, later reads go straight through.
      if (core::Error e = co_await core::WaitEvent(gate_, ctx_)) co_return e;
      co_return co_await inner_->Read(p, len);
    }
    void Close() override { inner_->Close(); }

   private:
    core::Event gate_;
    core::Context ctx_;
    std::unique_ptr<RangeStream> inner_;
  };
  std::shared_ptr<FileCache> inner_;
};

TEST(FooterCacheTest, ConcurrentGetsShareOneLoad) {
  Fixture f;
  auto gated = std::make_shared<GatedFileCache>(f.fc);
  auto cache = std::make_shared<FooterCache>(gated, 10);
  FooterCacheKey key = f.Put("a", FooterElement(PagedFooter()));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (Get(*cache, f.ctx.first, key).ok()) ++ok;
    });
  }
  // Let the leader reach the gate and the others join its flight before releasing it.
  while (gated->calls.load() == 0) std::this_thread::yield();
  // The pause makes overlap likely but the checks do not depend on it: a thread that comes after
  // the load has finished finds the entry in the cache, and the counts stay at one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gated->gate.Set();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(gated->calls.load(), 1);
  EXPECT_EQ(f.store->reads.load(), 1);
}

// A caller whose context ends stops waiting at once and holds no thread meanwhile; the load it
// started goes on and serves the next caller.
TEST(FooterCacheTest, AWaiterLeavesWithItsContextAndTheLoadGoesOn) {
  Fixture f;
  auto gated = std::make_shared<GatedFileCache>(f.fc);
  auto cache = std::make_shared<FooterCache>(gated, 10);
  FooterCacheKey key = f.Put("a", FooterElement(PagedFooter()));
  // The gate is still closed, so this Get can end only through its 50 ms context.
  auto short_ctx = core::WithTimeout(core::Context(), std::chrono::milliseconds(50));
  auto early = Get(*cache, short_ctx.first, key);
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(core::Is(early.error(), core::ErrDeadlineExceeded())) << early.error().message();
  // The load goes on after its caller left; on a loaded machine it may reach the store only now.
  for (int i = 0; i < 10000 && gated->calls.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(gated->calls.load(), 1);
  gated->gate.Set();
  // Joins the running load or finds its result in the cache, depending on timing. Either way no
  // second load starts, so Loads and calls stay at 1.
  auto later = Get(*cache, f.ctx.first, key);
  ASSERT_TRUE(later.ok()) << later.error().message();
  EXPECT_EQ(cache->Loads(), 1);
  EXPECT_EQ(gated->calls.load(), 1);
}

}  // namespace
}  // namespace vt::filecache
