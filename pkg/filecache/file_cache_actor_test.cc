/*
 * Tests the chunked file cache from its range arithmetic up to whole streamed reads. The actor
 * tests send an operation and a JSON payload to InvokeStream with the write end of a pipe, then
 * drain the read end, so an error can come from the call or from the stream. Counters in the
 * store, fetcher and cache tell a hit from a miss and one fetch from two. With the sizes used for
 * those reads, a miss normally fetches an aligned 4194304-byte stretch of 64 chunks, cut off at
 * the end of the file.
 */
#include "pkg/filecache/file_cache_actor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "ivro/virtual/protocol.h"
#include "pkg/filecache/mem_store_for_test.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/stream/segmentpath/segmentpath.h"
#include "pkg/xsync/wait.h"

namespace vt::filecache {
namespace {

using ivro::virtual_::NewPipe;
using ivro::virtual_::ReadAll;

instrumentation::Scope TestScope() {
  return instrumentation::Scope(logging::NewNoopLogger(),
                                std::make_shared<instrumentation::NoopMetrics>(), nullptr);
}

// The end is exclusive, and each part holds a chunk index with offsets inside that chunk. 65530 to
// 65546 takes the last 6 bytes of chunk 0 and the first 10 of chunk 1, while an end of exactly
// 65536 must not add an empty part for chunk 1. 200000 lies 3392 bytes into chunk 3, since 3 *
// 65536 is 196608.
TEST(ChunkParts, SplitAtChunkBoundaries) {
  struct Case {
    int64_t start, end;
    std::vector<chunkToRead> want;
  } cases[] = {
      {65530, 65546, {{0, 65530, 65536}, {1, 0, 10}}},
      {0, 65536, {{0, 0, 65536}}},
      {10, 20, {{0, 10, 20}}},
      {65536, 200000, {{1, 0, 65536}, {2, 0, 65536}, {3, 0, 3392}}},
  };
  for (const Case& c : cases) {
    std::vector<chunkToRead> got;
    for (int64_t i = 0; i < numChunkParts(c.start, c.end, kChunkSize); ++i) {
      got.push_back(chunkPart(c.start, c.end, i, kChunkSize));
    }
    EXPECT_EQ(got, c.want) << c.start << "-" << c.end;
  }
}

TEST(ChurnMonitor, AlignedFetchesDropToTheChurnSizeOnceAStoredChunkMissesAgain) {
  ChurnMonitor m;
  // Chunk 70 starts at 4587520, which rounds down to 4194304. A full stretch would run past the
  // file, so the length is cut to 5000000 - 4194304 = 805696.
  auto r = m.chunkIndexToFetchRange(70, kChunkSize, 4194304, 1048576, 5000000);
  EXPECT_EQ(r.offset, 4194304);
  EXPECT_EQ(r.length, 805696);
  EXPECT_FALSE(r.churn);
  // A miss counts as churn only for a chunk reported here. Chunk 10 never was, so its miss changes
  // nothing; the second miss of chunk 70 means the cache has lost it.
  m.stored(70);
  r = m.chunkIndexToFetchRange(10, kChunkSize, 4194304, 1048576, 5000000);
  EXPECT_FALSE(r.churn) << "only the chunk whose miss started a fetch counts";
  r = m.chunkIndexToFetchRange(70, kChunkSize, 4194304, 1048576, 5000000);
  EXPECT_TRUE(r.churn);
  // Once set, churn shrinks the fetches of other chunks too. Chunk 10 starts at 655360, which
  // rounds down to 0 for either size, so the length is what shows the change.
  r = m.chunkIndexToFetchRange(10, kChunkSize, 4194304, 1048576, 5000000);
  EXPECT_TRUE(r.churn) << "churn stays set";
  EXPECT_EQ(r.offset, 0);
  EXPECT_EQ(r.length, 1048576);
}

TEST(Payloads, JsonFormsAndValidation) {
  getStreamAtMultiRequest req{{{0, 65536}, {131072, 131172}}};
  std::string text = EncodeGetStreamAtMultiRequest(req);
  EXPECT_EQ(text, R"({"requests":[{"start_offset":0,"end_offset":65536},)"
                  R"({"start_offset":131072,"end_offset":131172}]})");
  // Decoding ignores the unknown key x and leaves an absent start_offset at 0, yet a number
  // written as a string is refused instead of converted.
  auto back = DecodeGetStreamAtMultiRequest(R"({"x":1,"requests":[{"end_offset":5}]})");
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->Requests.size(), 1u);
  EXPECT_EQ(back->Requests[0].StartOffset, 0);
  EXPECT_EQ(back->Requests[0].EndOffset, 5);
  EXPECT_FALSE(DecodeGetStreamAtMultiRequest(R"({"requests":[{"start_offset":"0"}]})").ok());
  EXPECT_FALSE(DecodeGetStreamAtMultiRequest("[").ok());

  EXPECT_EQ(EncodeInstantiatePayload({"agent-binary", "file:///b", "k", 7}),
            R"({"tenant":"agent-binary","bucket":"file:///b","file_name":"k","file_size":7})");
  // Decoding succeeds without file_name; it takes the separate Validate call to refuse the
  // payload.
  auto p = DecodeInstantiatePayload(R"({"file_size":9,"tenant":"t","bucket":"b"})");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Validate().message(), "FileName cannot be empty");

  struct Case {
    instantiatePayload p;
    std::string want;
  } cases[] = {
      {{"", "b", "f", 1}, "tenant cannot be empty"},
      {{"t", "", "f", 1}, "bucket cannot be empty"},
      {{"t", "b", "", 1}, "FileName cannot be empty"},
      {{"t", "b", "f", 0}, "filesize cannot be <= 0, but was: 0"},
      {{"t", "b", "f", 1}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.p.Validate().message(), c.want);

  // Returns the error itself, which tests false when the range is accepted. The end may equal the
  // file size, but an empty range such as 7 to 7 and a negative start are refused.
  auto check = [](int64_t start, int64_t end) {
    GetStreamAtRequest r;
    r.StartOffset = start;
    r.EndOffset = end;
    return r.validate(5000000);
  };
  EXPECT_EQ(check(0, 5000001).message(),
            "invalid getRangeRequest: {StartOffset:0 EndOffset:5000001}, f.fileSize: 5000000");
  EXPECT_FALSE(check(0, 5000000));
  EXPECT_TRUE(check(7, 7));
  EXPECT_TRUE(check(-1, 7));
}

TEST(FileCacheModule, RefusesBadSizes) {
  auto cache = *MemChunkCache::New(1 << 20);
  struct Case {
    int64_t chunk, def, churn, max;
    std::string want;
  } cases[] = {
      {0, 4194304, 1048576, 1, "chunkSize cannot be empty"},
      {65536, 0, 1048576, 1, "defaultFetchSize cannot be zero"},
      {65536, 4194304, 0, 1, "churnFetchSize cannot be zero"},
      {65536, 4194304, 1048576, 0, "maxConcurrentFetchRequests cannot be zero"},
  };
  for (const Case& c : cases) {
    auto m = FileCacheModule::New(c.chunk, c.def, c.churn, c.max, nullptr, cache, TestScope());
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), c.want);
  }
  auto sem = std::make_shared<xsync::LocalSemaphore>(1);
  // The actor also wants both fetch sizes to be multiples of the chunk size. 100000 leaves 34464
  // over, and 32768 is less than one chunk. A churn size of 0 leaves no remainder, so it needs a
  // check of its own.
  struct ActorCase {
    int64_t def, churn;
    std::string want;
  } actor_cases[] = {
      {100000, 1048576, "100000 does not cleanly divide 65536"},
      {4194304, 32768, "32768 does not cleanly divide 65536"},
      {4194304, 0, "churnFetchSize cannot be 0"},
  };
  for (const ActorCase& c : actor_cases) {
    auto a = FileCacheActor::New({"t", "b", "f", 1}, 65536, c.def, c.churn, nullptr, cache, sem,
                                 TestScope());
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message(), c.want);
  }
  auto m = FileCacheModule::New(65536, 4194304, 1048576, 1, nullptr, cache, TestScope());
  ASSERT_TRUE(m.ok());
  auto bad = core::RunSync((*m)->Instantiate(core::Context(), {}, R"({"tenant":"t"})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "error validating instantiatePayload: bucket cannot be empty");
}

// Builds an actor over an in-memory store holding a single file, with new objects for each test,
// so counts start at zero. Tests may replace actor_ with one for another file, cache or fetcher,
// and Call then goes to that one.
class ActorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 7 * i alone repeats every 256 bytes, which would make all whole chunks identical and hide a
    // mix-up between them. The i / 251 term grows by 261 or 262 over a chunk, so bytes at the same
    // place in neighbouring chunks differ by 5 or 6 modulo 256.
    for (int i = 0; i < kFileSize; ++i)
      data_.push_back(static_cast<char>((i * 7 + i / 251) & 0xff));
    store_->Put("file:///b", "seg/f", data_);
    cache_ = *MemChunkCache::New(64 << 20);
    fetcher_ = *BlobStoreToFetcher::New(store_, TestScope());
    actor_ = *FileCacheActor::New({"agent-binary", "file:///b", "seg/f", kFileSize}, 65536, 4194304,
                                  1048576, fetcher_, cache_, sem_, TestScope());
  }

  // The answer of one call and the error that ended it.
  std::pair<std::string, core::Error> Call(std::string op, std::string payload) {
    auto ctx = core::WithTimeout(core::Context(), std::chrono::seconds(30));
    auto pipe = NewPipe();
    core::Error err = core::RunSync(actor_->InvokeStream(ctx.first, op, payload, pipe.writer));
    // The call itself may fail, or the stream may fail later in ReadAll. Both errors end up in the
    // second member with the text empty, so bytes that arrived before a failure are not returned.
    if (err) return {"", err};
    auto all = core::RunSync(ReadAll(ctx.first, pipe.reader));
    if (!all.ok()) return {"", all.error()};
    return {*all, {}};
  }

  // 76 whole chunks take 4980736 bytes and chunk 76 holds the remaining 19264, which makes 77
  // chunks. The 4194304-byte stretches split them into 0 to 63 and 64 to 76.
  static constexpr int kFileSize = 5000000;
  std::string data_;
  std::shared_ptr<testing::MemStore> store_ = std::make_shared<testing::MemStore>();
  std::shared_ptr<MemChunkCache> cache_;
  std::shared_ptr<BlobStoreToFetcher> fetcher_;
  std::shared_ptr<xsync::LocalSemaphore> sem_ = std::make_shared<xsync::LocalSemaphore>(4);
  std::shared_ptr<FileCacheActor> actor_;
};

TEST_F(ActorTest, MissFetchesTheAlignedStretchAndLaterReadsHitTheCache) {
  // Chunk 70 and the file's last chunk, 76, fall in the same stretch, so the second range is
  // answered from what the first one brought in.
  int64_t at = 70 * 65536;
  getStreamAtMultiRequest req{{{at, at + 100}, {kFileSize - 10, kFileSize}}};
  auto [got, err] = Call("getStreamAtMulti", EncodeGetStreamAtMultiRequest(req));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(got, data_.substr(at, 100) + data_.substr(kFileSize - 10, 10));
  EXPECT_EQ(store_->reads.load(), 1) << "chunks 64 to 76 come from one read";
  ChunkCacheStats s = cache_->Stats();
  EXPECT_EQ(s.num_entries, 13);

  std::string buf;
  ASSERT_TRUE(*cache_->get(buf, "agent-binary", "file:///b", "seg/f", 76, 65536));
  EXPECT_EQ(
      ParseChunkValue(buf, cache_->key("agent-binary", "file:///b", "seg/f", 76, 65536))->size(),
      19264u);

  // Spans three chunks: 65531 bytes of chunk 64, the whole of chunk 65 and 3 bytes of chunk 66,
  // together 2 * 65536 - 2. The first call stored them all, so the read count stays at 1.
  req = {{{64 * 65536 + 5, 66 * 65536 + 3}}};
  auto again = Call("getStreamAtMulti", EncodeGetStreamAtMultiRequest(req));
  ASSERT_FALSE(again.second) << again.second.message();
  EXPECT_EQ(again.first, data_.substr(64 * 65536 + 5, 2 * 65536 - 2));
  EXPECT_EQ(store_->reads.load(), 1);
}

TEST_F(ActorTest, AStretchHandedOverInPlaceIsServedFromItWithoutARead) {
  store_->in_place = true;
  constexpr size_t kExtra = 1 << 20;  // what each handed-over stretch keeps besides its bytes
  store_->held_extra = kExtra;
  // The ranges are not in file order, and the answer follows the request. They touch both
  // stretches, hence two hand-overs; the second round finds its chunks in the cache and adds none.
  getStreamAtMultiRequest req{{{70 * 65536, 70 * 65536 + 100}, {5, 200000}}};
  for (int round = 0; round < 2; ++round) {
    auto [got, err] = Call("getStreamAtMulti", EncodeGetStreamAtMultiRequest(req));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(got, data_.substr(70 * 65536, 100) + data_.substr(5, 199995));
    EXPECT_EQ(store_->reads.load(), 0);
    EXPECT_EQ(store_->maps.load(), 2) << "each stretch is handed over once, round " << round;
  }
  // The cache holds the bytes handed over, as slices, until their chunks leave it.
  EXPECT_FALSE(store_->last_mapped.expired());
  EXPECT_EQ(cache_->Stats().num_entries, 64 + 13);
  // Charged what the stretches hold: the file's bytes and each one's extra, with the keys.
  const int64_t held = kFileSize + 2 * static_cast<int64_t>(kExtra);
  // The total must reach 5000000 + 2 * 1048576 = 7097152, so memory kept alive behind the slices
  // counts against the budget. The upper bound leaves 128 bytes for each of the 77 chunks, far too
  // little if every chunk were charged its stretch's whole extra.
  EXPECT_GE(cache_->Stats().curr_size_bytes, held);
  EXPECT_LT(cache_->Stats().curr_size_bytes, held + 77 * 128);
}

// A stretch fetched on a miss may leave the chunk cache before its readers look it up again: a
// cache smaller than the stretch keeps only its last chunks, and a busy one drops it for newer
// stretches. The readers are served from the bytes they fetched all the same.
TEST_F(ActorTest, ReadersOfAStretchTheCacheDroppedAreServedFromTheFetch) {
  // 1 MiB is a quarter of a full stretch; 4 MiB matches its 64 * 65536 bytes but leaves no room
  // for the keys, which are charged too.
  for (int64_t capacity : {int64_t{1} << 20, int64_t{4} << 20}) {
    auto small = *MemChunkCache::New(capacity);
    actor_ = *FileCacheActor::New({"agent-binary", "file:///b", "seg/f", kFileSize}, 65536, 4194304,
                                  1048576, fetcher_, small, sem_, TestScope());
    getStreamAtMultiRequest req{
        {{5, 200000}, {70 * 65536, 70 * 65536 + 100}, {kFileSize - 7, kFileSize}}};
    auto [got, err] = Call("getStreamAtMulti", EncodeGetStreamAtMultiRequest(req));
    ASSERT_FALSE(err) << capacity << ": " << err.message();
    EXPECT_TRUE(got == data_.substr(5, 199995) + data_.substr(70 * 65536, 100) +
                           data_.substr(kFileSize - 7, 7))
        << capacity;
    EXPECT_LE(small->Stats().curr_size_bytes, capacity);
  }
}

TEST_F(ActorTest, ErrorsEndTheStream) {
  auto r = Call("getStreamAtMulti", R"({"requests":[{"start_offset":0,"end_offset":5000001}]})");
  EXPECT_EQ(r.second.message(),
            "invalid getRangeRequest: {StartOffset:0 EndOffset:5000001}, f.fileSize: 5000000");
  EXPECT_EQ(store_->reads.load(), 0);

  r = Call("getStreamAtMulti", "{");
  EXPECT_NE(r.second.message().find("error unmarshaling getRangeRequest: "), std::string::npos);

  auto ping = Call("ping", "");
  EXPECT_EQ(ping.second.message(), "unhandled operation: ping");
  for (const char* op : {"STARTUP", "SHUTDOWN"}) {
    auto ok = Call(op, "");
    EXPECT_FALSE(ok.second) << op;
    EXPECT_EQ(ok.first, "") << op;
  }

  // A missing object fails the fetch; nothing is stored.
  auto other = *FileCacheActor::New({"agent-binary", "file:///b", "seg/missing", kFileSize}, 65536,
                                    4194304, 1048576, fetcher_, cache_, sem_, TestScope());
  // Call uses actor_, so the swap sends the next request to the actor for the missing file. The
  // cache is shared and the earlier calls stored nothing in it, so the count of 0 below covers
  // them all.
  std::swap(actor_, other);
  r = Call("getStreamAtMulti", R"({"requests":[{"start_offset":0,"end_offset":10}]})");
  EXPECT_NE(r.second.message().find("error fetching range: [0:4194304] for chunk idx: 0"),
            std::string::npos)
      << r.second.message();
  EXPECT_EQ(cache_->Stats().num_entries, 0);
}

// Fails every fetch, counting them.
class FailingFetcher final : public Fetcher {
 public:
  core::Task<core::Result<FetchedBytes>> fetchRange(core::Context, std::string, std::string,
                                                    int64_t, int64_t) override {
    calls.fetch_add(1);
    co_return core::Error("object not found");
  }
  std::atomic<int> calls{0};
};

// A peer names the file's size and the ranges. A range of exabytes (the actor's file said to be
// that large) is read chunk by chunk like any other and ends with the first failed fetch; the
// chunks it spans are never laid out up front.
TEST_F(ActorTest, AHugeRangeFromAPeerEndsWithItsFirstFailedFetch) {
  // 2^62 bytes are 2^46 chunks, so even a small record for each would not fit in memory. The two
  // ranges add up to 2^63, one more than int64_t can hold, so a plain sum of their lengths would
  // overflow.
  constexpr int64_t kHuge = int64_t{1} << 62;
  auto failing = std::make_shared<FailingFetcher>();
  // With INT64_MAX as the file size, the ranges pass validation and reach the fetch.
  actor_ = *FileCacheActor::New({"agent-binary", "file:///b", "seg/f", INT64_MAX}, 65536, 4194304,
                                1048576, failing, cache_, sem_, TestScope());
  getStreamAtMultiRequest req{{{0, kHuge}, {0, kHuge}}};
  auto r = Call("getStreamAtMulti", EncodeGetStreamAtMultiRequest(req));
  EXPECT_NE(r.second.message().find("error fetching range: [0:4194304] for chunk idx: 0"),
            std::string::npos)
      << r.second.message();
  EXPECT_EQ(failing->calls.load(), 1);
  // GetCount gives the units in use, not the free ones, and must return to 0 on the failure path
  // as well.
  EXPECT_EQ(sem_->GetCount(), 0) << "the unit is given back";
}

TEST_F(ActorTest, FullSemaphoreRefusesBeforeReadingThePayload) {
  // Takes all 4 units, leaving the actor none. The payload is not JSON on purpose: had it been
  // parsed first, the error would be about unmarshaling instead.
  ASSERT_TRUE(sem_->TryAcquire(4));
  auto r = Call("getStreamAtMulti", "not json");
  EXPECT_EQ(r.second.message(), "too many concurrent fetch requests (server)");
  sem_->Release(4);
  r = Call("getStreamAtMulti", R"({"requests":[{"start_offset":0,"end_offset":3}]})");
  ASSERT_FALSE(r.second) << r.second.message();
  EXPECT_EQ(r.first, data_.substr(0, 3));
  EXPECT_EQ(sem_->GetCount(), 0) << "the unit is given back";
}

}  // namespace
}  // namespace vt::filecache

namespace vt::filecache {
namespace {

TEST(ServedFiles, RefusesOtherTenantsBucketsAndKeysBeforeAnyRead) {
  const std::string bucket = "file:///data/bucket";
  const std::string key = stream::segmentpath::Path("cluster-a", 42, bucket);
  ServedFiles served;
  served.BucketURLs = {bucket};
  served.ClusterID = "cluster-a";
  auto store = std::make_shared<testing::MemStore>();
  store->Put(bucket, key, std::string(100, 'x'));
  auto fetcher = *BlobStoreToFetcher::New(store, TestScope());
  auto m = *FileCacheModule::New(65536, 4194304, 1048576, 4, fetcher, *MemChunkCache::New(1 << 20),
                                 TestScope());
  m->RestrictTo(served);
  // The first row is the accepted one; each of the others changes a single field of it, so a
  // refusal can be traced to that field. The file names tried include one with .. steps, one for
  // another cluster and the valid key with a character added.
  struct Case {
    instantiatePayload p;
    bool ok;
  } cases[] = {
      {{"agent-binary", bucket, key, 100}, true},
      {{"other", bucket, key, 100}, false},
      {{"agent-binary", "file:///etc/", key, 100}, false},
      {{"agent-binary", bucket, "vellumtide/../../etc/passwd", 100}, false},
      {{"agent-binary", bucket, stream::segmentpath::Path("cluster-b", 42, bucket), 100}, false},
      {{"agent-binary", bucket, key + "x", 100}, false},
  };
  for (const Case& c : cases) {
    ivro::types::ActorReferenceVirtual ref;
    auto a = core::RunSync(m->Instantiate(core::Context(), ref, EncodeInstantiatePayload(c.p)));
    EXPECT_EQ(a.ok(), c.ok) << c.p.Tenant << " " << c.p.Bucket << " " << c.p.FileName;
    if (!c.ok && !a.ok()) {
      EXPECT_TRUE(core::Is(a.error(), core::Kind::kPermissionDenied)) << a.error().message();
      EXPECT_EQ(ivro::virtual_::StatusCodeForError(a.error()), 403) << a.error().message();
    }
  }
  // Even the accepted row reads nothing: Instantiate builds the actor without touching the stored
  // object.
  EXPECT_EQ(store->reads.load(), 0);
}

}  // namespace
}  // namespace vt::filecache

namespace vt::filecache {
namespace {

// Holds every fetch until released, counting them.
class HeldFetcher final : public Fetcher {
 public:
  core::Task<core::Result<FetchedBytes>> fetchRange(core::Context ctx, std::string, std::string,
                                                    int64_t, int64_t length) override {
    calls.fetch_add(1);
    // Set before the wait, so a test blocked on started wakes while this fetch is still open.
    started.Set();
    if (core::Error e = co_await xsync::AwaitEvent(release, ctx)) co_return e;
    auto bytes = std::make_shared<PooledBytes>(static_cast<size_t>(length));
    std::memset(bytes->data(), 'z', bytes->size);
    co_return FetchedFromPool(std::move(bytes));
  }
  std::atomic<int> calls{0};
  core::Event started, release;
};

// Also when the cache keeps none of the stretch (one smaller than it): the waiters are served
// from the fetch's bytes.
TEST(FileCacheActorFetch, ConcurrentMissesOfOneStretchShareOneFetch) {
  for (int64_t capacity : {int64_t{16} << 20, int64_t{1} << 20}) {
    auto fetcher = std::make_shared<HeldFetcher>();
    auto cache = *MemChunkCache::New(capacity);
    auto sem = std::make_shared<xsync::LocalSemaphore>(8);
    auto actor = *FileCacheActor::New({"t", "file:///b", "f", 5000000}, 65536, 4194304, 1048576,
                                      fetcher, cache, sem, TestScope());
    auto ctx = core::WithTimeout(core::Context(), std::chrono::seconds(30));
    auto first = NewPipe();
    auto second = NewPipe();
    ASSERT_FALSE(core::RunSync(
        actor->InvokeStream(ctx.first, "getStreamAtMulti",
                            R"({"requests":[{"start_offset":0,"end_offset":10}]})", first.writer)));
    // The second call must come after the first has begun its fetch, or either could be the one
    // that fetches. Its offset 200000 lies in chunk 3 and the first call's range in chunk 0, both
    // in the stretch from 0 to 4194304.
    fetcher->started.WaitBlocking();
    ASSERT_FALSE(core::RunSync(actor->InvokeStream(
        ctx.first, "getStreamAtMulti",
        R"({"requests":[{"start_offset":200000,"end_offset":200005}]})", second.writer)));
    // The first call missed twice (once more before it fetched), the second once: it has missed
    // while the fetch is in progress, so a fetch of its own would be counted.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (cache->Stats().num_misses < 3 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    // Checked before release: with fewer misses, the second call might look only after the fetch
    // and find its chunk in the cache, and a single fetch would then prove nothing about sharing.
    ASSERT_EQ(cache->Stats().num_misses, 3) << capacity;
    fetcher->release.Set();
    auto a = core::RunSync(ReadAll(ctx.first, first.reader));
    auto b = core::RunSync(ReadAll(ctx.first, second.reader));
    ASSERT_TRUE(a.ok()) << capacity << ": " << a.error().message();
    ASSERT_TRUE(b.ok()) << capacity << ": " << b.error().message();
    EXPECT_EQ(*a, std::string(10, 'z'));
    EXPECT_EQ(*b, std::string(5, 'z'));
    EXPECT_EQ(fetcher->calls.load(), 1) << capacity;
  }
}

// Reads a stretch into a buffer of its own, as a read from the network does, and keeps a watch on
// that buffer.
class WatchedFetcher final : public Fetcher {
 public:
  core::Task<core::Result<FetchedBytes>> fetchRange(core::Context, std::string, std::string,
                                                    int64_t, int64_t length) override {
    auto buf = std::make_shared<std::string>(static_cast<size_t>(length), 'w');
    // The weak pointer does not keep the buffer alive; it expires when the last owner is gone. It
    // and the size are taken before buf is moved into owner, because the move leaves buf null.
    last = buf;
    auto f = std::make_shared<FetchedRange>();
    f->bytes = *buf;
    f->held = buf->size();
    f->owner = std::move(buf);
    f->pooled = true;
    co_return FetchedBytes(std::move(f));
  }
  std::weak_ptr<const std::string> last;
};

// A cache that keeps none of a stretch's first chunks (smaller than the stretch, or full of newer
// ones) serves its reader from the fetched bytes. A reader that takes its bytes slowly then holds
// its chunk, not the whole stretch outside the cache's budget.
TEST(FileCacheActorFetch, AReaderServedFromTheFetchKeepsOnlyItsChunk) {
  auto fetcher = std::make_shared<WatchedFetcher>();
  auto cache = *MemChunkCache::New(int64_t{1} << 20);
  auto sem = std::make_shared<xsync::LocalSemaphore>(8);
  auto actor = *FileCacheActor::New({"t", "file:///b", "f", 5000000}, 65536, 4194304, 1048576,
                                    fetcher, cache, sem, TestScope());
  auto ctx = core::WithTimeout(core::Context(), std::chrono::seconds(30));
  auto pipe = NewPipe();
  ASSERT_FALSE(core::RunSync(
      actor->InvokeStream(ctx.first, "getStreamAtMulti",
                          R"({"requests":[{"start_offset":0,"end_offset":10}]})", pipe.writer)));
  // One byte taken: the actor's write of the other nine waits for the reader.
  char first = 0;
  auto n = core::RunSync(pipe.reader->Read(ctx.first, &first, 1));
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(first, 'w');
  // Checked while the stream is still open, since a finished stream could have dropped the buffer
  // anyway. It also shows that whatever the cache kept of the stretch does not hold this buffer,
  // unlike bytes handed over in place.
  EXPECT_TRUE(fetcher->last.expired()) << "the 4 MiB stretch is held by a reader of 10 bytes";
  auto rest = core::RunSync(ReadAll(ctx.first, pipe.reader));
  ASSERT_TRUE(rest.ok()) << rest.error().message();
  EXPECT_EQ(*rest, std::string(9, 'w'));
  EXPECT_LE(cache->Stats().curr_size_bytes, int64_t{1} << 20);
}

}  // namespace
}  // namespace vt::filecache
