#include "pkg/filecache/single_tenant_file_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "ivro/virtual/test_lines.h"
#include "pkg/filecache/mem_store_for_test.h"
#include "pkg/instrumentation/metrics.h"

namespace vt::filecache {
namespace {

using ivro::virtual_::ReadCloser;
constexpr int64_t KiB = 1024;

instrumentation::Scope TestScope() {
  return instrumentation::Scope(logging::NewNoopLogger(),
                                std::make_shared<instrumentation::NoopMetrics>(), nullptr);
}

// Waits, bounded, for a condition that other threads make true.
template <class F>
bool WaitFor(F pred) {
  for (int i = 0; i < 10000 && !pred(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Region actors of this process, created on the first call as the environment would.
class FileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int64_t i = 0; i < kFileSize; ++i)
      data_.push_back(static_cast<char>((i * 13 + i / 509) & 0xff));
    store_->Put(kBucket, "seg/f", data_);
    auto fetcher = *BlobStoreToFetcher::New(store_, TestScope());
    module_ = *FileCacheModule::New(65536, 4194304, 1048576, 64, fetcher, chunks_, TestScope());
    shutdown_ = core::WithCancel(core::Context());
    cache_ = SingleTenantFileCache::New(shutdown_.first, "agent-binary", store_, Invoker(),
                                        TestScope(), {});
  }
  void TearDown() override { shutdown_.second(); }

  // The agent's own reads through the module's chunk cache, as the agent wires them; log lines
  // of the cache and its micro-batchers are kept in lines_.
  void UseOwnCache(InvokesSelfFn invokes_self = nullptr) {
    SingleTenantOptions o;
    o.InvokesSelf = std::move(invokes_self);
    std::shared_ptr<FileCacheModule> module = module_;
    o.ReadLocal = [module](core::Context c, instantiatePayload file, std::string region,
                           std::vector<GetStreamAtRequest> ranges, ivro::virtual_::PipeWriter& w) {
      return module->ReadLocal(std::move(c), std::move(file), std::move(region), std::move(ranges),
                               w);
    };
    auto handler = logging::NewJSONHandler(lines_, {logging::LevelDebug});
    instrumentation::Scope logged(
        logging::Logger(std::make_shared<logging::StructuredLogger>(handler)),
        std::make_shared<instrumentation::NoopMetrics>(), nullptr);
    cache_ =
        SingleTenantFileCache::New(shutdown_.first, "agent-binary", store_, Invoker(), logged, o);
  }
  int WarningsAndErrors() const {
    return lines_->Count("\"level\":\"WARN\"") + lines_->Count("\"level\":\"ERROR\"");
  }

  core::Result<std::unique_ptr<RangeStream>> Open(const core::Context& ctx,
                                                  std::vector<StreamRequest> reqs) {
    return cache_->GetStreamRangeMulti(ctx, kBucket, "seg/f", kFileSize, reqs);
  }

  InvokeActorStreamFn Invoker() {
    return [this](core::Context ctx, std::string ns, std::string actor_id, std::string module_id,
                  std::string op, std::string payload, ivro::types::CreateIfNotExist create)
               -> core::Task<core::Result<std::shared_ptr<ReadCloser>>> {
      {
        std::lock_guard lock(mu_);
        calls_.push_back({actor_id, payload});
        EXPECT_EQ(ns, "vellumtide");
        EXPECT_EQ(module_id, "file-cache");
        EXPECT_EQ(create.Options.ReplicationStrategy, "sorted");
        EXPECT_EQ(create.Options.Retry.MaxNumRetries, 1u);
      }
      if (fail_) co_return core::Error("no replica answered");
      std::shared_ptr<ivro::virtual_::Actor> actor;
      {
        std::lock_guard lock(mu_);
        actor = actors_[actor_id];
      }
      if (!actor) {
        ivro::types::ActorReferenceVirtual ref;
        auto a = co_await module_->Instantiate(ctx, ref, create.InstantiatePayload);
        if (!a.ok()) co_return a.error();
        actor = *a;
        std::lock_guard lock(mu_);
        actors_[actor_id] = actor;
      }
      if (short_) co_return ivro::virtual_::NewBytesReader("ab");
      auto pipe = ivro::virtual_::NewPipe();
      auto* s = dynamic_cast<ivro::virtual_::ActorStream*>(actor.get());
      core::Error err = co_await s->InvokeStream(ctx, op, payload, pipe.writer);
      if (err) co_return err;
      co_return pipe.reader;
    };
  }

  std::pair<std::string, core::Error> Read(std::vector<StreamRequest> reqs,
                                           core::Duration timeout = std::chrono::seconds(30)) {
    auto ctx = core::WithTimeout(core::Context(), timeout);
    auto s = cache_->GetStreamRangeMulti(ctx.first, kBucket, "seg/f", kFileSize, reqs);
    if (!s.ok()) return {"", s.error()};
    core::Error err;
    std::string got = testing::ReadAllSync(**s, &err, 70000);
    (*s)->Close();
    return {got, err};
  }

  static constexpr int64_t kFileSize = 20 << 20;
  static constexpr const char* kBucket = "file:///bucket";
  std::string data_;
  std::shared_ptr<testing::MemStore> store_ = std::make_shared<testing::MemStore>();
  std::shared_ptr<MemChunkCache> chunks_ = *MemChunkCache::New(64 << 20);
  std::shared_ptr<ivro::virtual_::TestLines> lines_ = std::make_shared<ivro::virtual_::TestLines>();
  std::shared_ptr<FileCacheModule> module_;
  std::pair<core::Context, core::CancelFunc> shutdown_;
  // The clock of the cache a test builds on it. It outlives every fixture: the cache's batchers
  // wait on its timers, and a task still waiting when a test ends must find it alive.
  static core::FakeClock& ProcessClock() {
    static core::FakeClock* clock = new core::FakeClock();
    return *clock;
  }
  core::FakeClock& fake_clock_ = ProcessClock();
  std::shared_ptr<SingleTenantFileCache> cache_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> calls_;
  std::map<std::string, std::shared_ptr<ivro::virtual_::Actor>> actors_;
  std::atomic<bool> fail_{false};
  std::atomic<bool> short_{false};
};

TEST_F(FileCacheTest, ContiguousMegabyteReadsDirectlyInOneRead) {
  auto [got, err] = Read({{0, 600 * KiB}, {600 * KiB, 600 * KiB}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(got, data_.substr(0, 1228800));
  EXPECT_EQ(store_->reads.load(), 1);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(FileCacheTest, SmallReadsAreBatchedToTheRegionActor) {
  auto [got, err] = Read({{0, 100}, {1000, 100}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(got, data_.substr(0, 100) + data_.substr(1000, 100));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(
      calls_[0].second,
      R"({"requests":[{"start_offset":0,"end_offset":100},{"start_offset":1000,"end_offset":1100}]})");

  // Overlapping ranges deliver the overlap twice; the region's chunks are cached by now.
  auto again = Read({{0, 10}, {5, 10}});
  ASSERT_FALSE(again.second) << again.second.message();
  EXPECT_EQ(again.first, data_.substr(0, 10) + data_.substr(5, 10));
  EXPECT_EQ(store_->reads.load(), 1);
}

// The micro-batcher's clock moves only when the test says: a small read that finds nothing
// else waiting for its region is sent at once instead of at the next tick.
TEST_F(FileCacheTest, ALoneSmallReadWaitsForNoTick) {
  cache_ = SingleTenantFileCache::New(shutdown_.first, "agent-binary", store_, Invoker(),
                                      TestScope(), {}, fake_clock_);
  for (int64_t at : {0, 5000}) {
    auto ctx = core::WithTimeout(core::Context(), std::chrono::seconds(5), fake_clock_);
    std::atomic<bool> done{false};
    std::string got;
    core::Error err;
    std::thread reader([&] {
      auto s = cache_->GetStreamRangeMulti(ctx.first, kBucket, "seg/f", kFileSize, {{at, 100}});
      if (s.ok()) {
        got = testing::ReadAllSync(**s, &err, 70000);
        (*s)->Close();
      } else {
        err = s.error();
      }
      done = true;
    });
    EXPECT_TRUE(WaitFor([&] { return done.load(); })) << "the read waited for a tick";
    // Ends a read left waiting, then moves past the last flush's tick.
    fake_clock_.Advance(std::chrono::seconds(6));
    reader.join();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(got, data_.substr(static_cast<size_t>(at), 100));
  }
  EXPECT_EQ(calls_.size(), 2u);
}

TEST_F(FileCacheTest, LargerReadsCallTheActorOfEachRegion) {
  auto [got, err] = Read({{100, 300000}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(got, data_.substr(100, 300000));
  ASSERT_EQ(calls_.size(), 1u);

  auto across = Read({{16777200, 100}});
  ASSERT_FALSE(across.second) << across.second.message();
  EXPECT_EQ(across.first, data_.substr(16777200, 100));
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_EQ(calls_[1].first, RegionActorID("agent-binary", kBucket, "seg/f", 0));
  EXPECT_EQ(calls_[2].first, RegionActorID("agent-binary", kBucket, "seg/f", 1));
}

TEST_F(FileCacheTest, ArgumentFaultsComeBeforeAnyRead) {
  EXPECT_EQ(Read({}).second.message(), "streamReqs cannot be empty");
  EXPECT_EQ(Read({{5, 10}, {0, 10}}).second.message(),
            "streamReqs must be sorted ASC by offset, but were not");
  EXPECT_NE(Read({{0, 20 << 20}, {1 << 20, 100}})
                .second.message()
                .find("generated duplicate requests with same actor ID"),
            std::string::npos);
  auto no_deadline =
      cache_->GetStreamRangeMulti(core::Context(), kBucket, "seg/f", kFileSize, {{0, 10}});
  ASSERT_FALSE(no_deadline.ok());
  EXPECT_NE(no_deadline.error().message().find(
                "all contexted passed to GetStreamRangeMulti must have a deadline"),
            std::string::npos);
  auto empty_no_deadline =
      cache_->GetStreamRangeMulti(core::Context(), kBucket, "seg/f", kFileSize, {});
  EXPECT_EQ(empty_no_deadline.error().message(), "streamReqs cannot be empty");
  EXPECT_EQ(store_->reads.load(), 0);
  EXPECT_TRUE(calls_.empty());
}

// Reads of every road that overlap one fetched stretch of a region, all missing at once: the
// bucket is read once for them, and not again while the chunks stay cached.
TEST_F(FileCacheTest, OverlappingReadsOfARegionShareOneBucketRead) {
  UseOwnCache();
  const std::vector<std::vector<StreamRequest>> reads = {
      {{0, 1536 * KiB}},                 // this agent's own road: 1 MiB or more
      {{64 * KiB, 2048 * KiB}},          // the same, overlapping the first
      {{1024 * KiB, 1024 * KiB + 100}},  // and again
      {{2048 * KiB + 7, 300000}},        // the region's actor, a call of its own
      {{100, 50}, {3072 * KiB, 1000}},   // the region's actor, batched
  };
  store_->Hold();
  auto ctx = core::WithTimeout(core::Context(), std::chrono::seconds(30));
  std::vector<std::unique_ptr<RangeStream>> streams;
  for (const auto& r : reads) {
    auto s = Open(ctx.first, r);
    ASSERT_TRUE(s.ok()) << s.error().message();
    streams.push_back(std::move(*s));
  }
  // Every reader has missed its first chunk (a leader looks once more before it reads) while
  // the one bucket read waits.
  WaitFor([&] { return chunks_->Stats().num_misses >= 6 && store_->reads.load() >= 1; });
  store_->Release();
  for (size_t i = 0; i < reads.size(); ++i) {
    core::Error err;
    std::string got = testing::ReadAllSync(*streams[i], &err, 70000);
    ASSERT_FALSE(err) << i << ": " << err.message();
    std::string want;
    for (const StreamRequest& q : reads[i]) want += data_.substr(q.Offset, q.Length);
    EXPECT_EQ(got, want) << i;
  }
  EXPECT_EQ(store_->reads.load(), 1);
  EXPECT_EQ(store_->bytes.load(), 4 << 20) << "the aligned 4 MiB stretch, once";

  for (const auto& r : reads) EXPECT_FALSE(Read(r).second);
  EXPECT_EQ(store_->reads.load(), 1) << "a warm cache reads nothing";
  auto next = Read({{4 << 20, 1 << 20}});
  ASSERT_FALSE(next.second) << next.second.message();
  EXPECT_EQ(next.first, data_.substr(4 << 20, 1 << 20));
  EXPECT_EQ(store_->reads.load(), 2);
  EXPECT_EQ(WarningsAndErrors(), 0);
}

TEST_F(FileCacheTest, WithoutAnOwnerThisAgentReadsThroughItsCacheQuietly) {
  UseOwnCache();
  fail_ = true;
  const std::vector<std::vector<StreamRequest>> reads = {
      {{0, 300000}}, {{0, 100}, {500, 7}}, {{8 << 20, 64 * KiB}}};
  for (const auto& reqs : reads) {
    auto r = Read(reqs);
    ASSERT_FALSE(r.second) << r.second.message();
    std::string want;
    for (const StreamRequest& q : reqs) want += data_.substr(q.Offset, q.Length);
    EXPECT_EQ(r.first, want);
  }
  EXPECT_EQ(store_->reads.load(), 2) << "one aligned stretch per region part read";
  EXPECT_GE(calls_.size(), reads.size());
  EXPECT_EQ(WarningsAndErrors(), 0) << lines_->Find("WARN") << lines_->Find("ERROR");
  EXPECT_GE(lines_->Count("region actor unreachable, reading from object storage"), 3);
}

TEST_F(FileCacheTest, RegionsThisAgentServesAreReadWithoutCallingItself) {
  // Region 0 is this agent's, region 1 another agent's; a lookup that fails knows nothing.
  std::atomic<bool> lookup_fails{false};
  std::atomic<int> lookups{0};
  UseOwnCache([&](core::Context, std::string actor_id,
                  ivro::types::CreateIfNotExist create) -> core::Task<core::Result<bool>> {
    lookups++;
    EXPECT_EQ(create.Options.ReplicationStrategy, "sorted");
    if (lookup_fails) co_return core::Error("EnsureActivation: hashring is empty");
    co_return actor_id == RegionActorID("agent-binary", kBucket, "seg/f", 0);
  });
  struct Case {
    std::vector<StreamRequest> reqs;
    bool fails;
    size_t calls;  // actor calls it makes
  };
  const Case cases[] = {
      {{{0, 300000}}, false, 0},                    // a call of its own, in region 0
      {{{100, 50}, {3072 * KiB, 1000}}, false, 0},  // batched, in region 0
      {{{(16 << 20) + 10, 300000}}, false, 1},      // region 1: its owner is called
      {{{(16 << 20) - 100, 200}}, false, 1},        // both regions: only region 1 is called
      {{{500, 7}}, true, 1},                        // not knowing calls the actor as before
  };
  for (const Case& c : cases) {
    calls_.clear();
    lookup_fails = c.fails;
    auto r = Read(c.reqs);
    ASSERT_FALSE(r.second) << r.second.message();
    std::string want;
    for (const StreamRequest& q : c.reqs) want += data_.substr(q.Offset, q.Length);
    EXPECT_EQ(r.first, want) << c.reqs[0].Offset;
    EXPECT_EQ(calls_.size(), c.calls) << c.reqs[0].Offset;
  }
  EXPECT_GE(lookups.load(), 5);
  // Each aligned 4 MiB stretch is read from the bucket once, into the one chunk cache that this
  // agent's own reads and its actors share: [0, 4) and [12, 16) MiB here, [16, 20) by the actor.
  EXPECT_EQ(store_->reads.load(), 3);
  EXPECT_EQ(WarningsAndErrors(), 0) << lines_->Find("WARN") << lines_->Find("ERROR");
}

TEST_F(FileCacheTest, OwnRegionsAreCopiedIntoTheReadersBufferWhateverItsSize) {
  // Region 0 is this agent's, region 1 another agent's. The own regions are read by the reader's
  // own reads, each into its buffer, so reads of any size must see the bytes in order: across
  // ranges, empty ranges, chunks and into the region read through its actor.
  UseOwnCache([](core::Context, std::string actor_id,
                 ivro::types::CreateIfNotExist) -> core::Task<core::Result<bool>> {
    co_return actor_id == RegionActorID("agent-binary", kBucket, "seg/f", 0) ||
        actor_id == RegionActorID("agent-binary", kBucket, "seg/missing", 0);
  });
  const std::vector<StreamRequest> reqs = {{10, 100000},
                                           {100010, 0},
                                           {200000, 2 << 20},
                                           {(16 << 20) - 70000, 60000},
                                           {(16 << 20) - 9000, 20000}};
  std::string want;
  for (const StreamRequest& q : reqs) want += data_.substr(q.Offset, q.Length);
  for (size_t chunk : {size_t{1} << 20, size_t{65537}, size_t{4096}, size_t{3} << 20}) {
    calls_.clear();
    auto ctx = core::WithTimeout(core::Context(), std::chrono::seconds(30));
    auto s = Open(ctx.first, reqs);
    ASSERT_TRUE(s.ok()) << s.error().message();
    core::Error err;
    std::string got = testing::ReadAllSync(**s, &err, chunk);
    (*s)->Close();
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(got == want) << "read size " << chunk << ": " << got.size() << " bytes";
    EXPECT_EQ(calls_.size(), 1u) << "only region 1 is read through its actor";
  }
  // A region of this agent's that cannot be read fails the reader; it never ends short.
  auto ctx = core::WithTimeout(core::Context(), std::chrono::seconds(30));
  auto s = cache_->GetStreamRangeMulti(ctx.first, kBucket, "seg/missing", kFileSize, {{0, 300000}});
  ASSERT_TRUE(s.ok());
  core::Error err;
  std::string got = testing::ReadAllSync(**s, &err, 70000);
  EXPECT_TRUE(got.empty());
  EXPECT_NE(err.message().find("error reading the region in this agent"), std::string::npos)
      << err.message();
}

TEST_F(FileCacheTest, UnreachableActorsFallBackToTheBucket) {
  fail_ = true;
  for (std::vector<StreamRequest> reqs :
       {std::vector<StreamRequest>{{0, 300000}}, std::vector<StreamRequest>{{0, 100}, {500, 7}}}) {
    int before = store_->reads.load();
    auto r = Read(reqs);
    ASSERT_FALSE(r.second) << r.second.message();
    std::string want;
    for (const StreamRequest& q : reqs) want += data_.substr(q.Offset, q.Length);
    EXPECT_EQ(r.first, want);
    EXPECT_EQ(store_->reads.load() - before, static_cast<int>(reqs.size()));
  }
  // A file the bucket lacks fails with both causes.
  auto ctx = core::WithTimeout(core::Context(), std::chrono::seconds(30));
  auto s = cache_->GetStreamRangeMulti(ctx.first, kBucket, "seg/missing", kFileSize, {{0, 100}});
  ASSERT_TRUE(s.ok());
  core::Error err;
  testing::ReadAllSync(**s, &err, 70000);
  EXPECT_NE(err.message().find("error invoking getStreamAt operation on actor: no replica "
                               "answered (and reading it directly: "),
            std::string::npos)
      << err.message();
}

TEST_F(FileCacheTest, ShortAnswersAndEndedContextsFailTheReader) {
  short_ = true;
  auto r = Read({{0, 300000}});
  EXPECT_TRUE(core::Is(r.second, core::ErrUnexpectedEOF())) << r.second.message();
  EXPECT_EQ(r.first, "ab");
  // A short batch fails the actor call as a whole, so its reads go to the bucket.
  r = Read({{0, 100}});
  ASSERT_FALSE(r.second) << r.second.message();
  EXPECT_EQ(r.first, data_.substr(0, 100));

  r = Read({{0, 2 << 20}}, std::chrono::nanoseconds(1));
  EXPECT_TRUE(r.second) << "a context that ended fails every read";
}

}  // namespace
}  // namespace vt::filecache
