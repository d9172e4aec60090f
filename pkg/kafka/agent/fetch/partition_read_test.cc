#include "pkg/kafka/agent/fetch/partition_read.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "pkg/filecache/local_actors_for_test.h"
#include "pkg/kafka/agent/fetch/test_segments.h"
#include "pkg/ratelimit/ratelimiter.h"

namespace vt::kafka::agent::fetch {
namespace {

using namespace testing;  // NOLINT

struct Got {
  core::Error err;
  FetchEncodeResult res;
  std::vector<int64_t> offsets;
  std::vector<std::string> values;
  kafkaproto::RecordBatch batch;
};

class PartitionReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deps_.footers = footers_;
    deps_.files = files_;
    deps_.statePool = pool_;
    deps_.objectClusterID = kCluster;
    // Pages of 5, 7 and 2 records: offsets 100-104, 105-111, 112-113.
    file_ = MakeFile(1, 0, 100, {5, 7, 2});
    PutFile(*store_, 1, file_);
    AddBucket(&resp_);
    AddPointer(&resp_, file_, 1, 100, 14);
    SetOffsets(&resp_, 100, 113);
  }

  Got Read(int64_t fetch_offset, int64_t limit = 1 << 20,
           std::shared_ptr<FetchRequestLimiter> limiter = nullptr,
           std::shared_ptr<AggregateFetchState> agg = nullptr) {
    auto r = std::make_shared<PartitionReadRequest>();
    r->deps = std::make_shared<PartitionReadDeps>(deps_);
    r->limiter = limiter ? limiter : std::make_shared<NoopFetchLimiter>();
    r->agg = agg ? agg : std::make_shared<AggregateFetchState>(1 << 30);
    r->resp = std::make_shared<streampb::GetRecordsResponse>(resp_);
    r->req.Partition = 0;
    r->req.FetchOffset = fetch_offset;
    r->req.PartitionMaxBytes = static_cast<int32_t>(limit);
    r->cluster = cluster_;
    r->partitionLimit = limit;
    PartitionReadOutcome o = core::RunSync(FetchAndEncodePartition(ctx_.first, r));
    Got g;
    g.err = o.err;
    g.res = std::move(o.result);
    if (!g.res.partitionBuffer.empty()) {
      auto batch = kafkaproto::ParseRecordBatch(g.res.partitionBuffer.view());
      EXPECT_TRUE(batch.ok()) << batch.error().message();
      if (batch.ok()) {
        g.batch = *batch;
        kafkaproto::RecordStorage storage;
        auto recs = kafkaproto::DecodeRecords(*batch, storage);
        EXPECT_TRUE(recs.ok()) << recs.error().message();
        if (recs.ok()) {
          for (const auto& r : *recs) {
            g.offsets.push_back(batch->base_offset + r.offset_delta);
            g.values.push_back(std::string(r.value.value_or("<null>")));
            EXPECT_EQ(batch->base_timestamp + r.timestamp_delta,
                      1000 + batch->base_offset + r.offset_delta);
            EXPECT_EQ(r.key, KeyOf(batch->base_offset + r.offset_delta));
            EXPECT_EQ(r.headers.size(), 1u);
          }
        }
      }
    }
    return g;
  }

  static std::vector<int64_t> Range(int64_t from, int64_t to) {
    std::vector<int64_t> v;
    for (int64_t i = from; i <= to; ++i) v.push_back(i);
    return v;
  }

  std::shared_ptr<filecache::testing::MemStore> store_ =
      std::make_shared<filecache::testing::MemStore>();
  std::shared_ptr<filecache::DirectFileCache> files_ =
      std::make_shared<filecache::DirectFileCache>(store_);
  std::shared_ptr<filecache::FooterCache> footers_ =
      std::make_shared<filecache::FooterCache>(files_, 100);
  std::shared_ptr<FetchPartitionStatePool> pool_ = NewFetchPartitionStatePool();
  PartitionReadDeps deps_;
  ClusterState cluster_;
  TestFile file_;
  streampb::GetRecordsResponse resp_;
  std::pair<core::Context, core::CancelFunc> ctx_ =
      core::WithTimeout(core::Context(), std::chrono::seconds(30));
};

TEST_F(PartitionReadTest, WholePartition) {
  Got g = Read(100);
  ASSERT_FALSE(g.err) << g.err.message();
  EXPECT_EQ(g.offsets, Range(100, 113));
  EXPECT_EQ(g.values.front(), "v100");
  EXPECT_EQ(g.batch.last_offset_delta, 13);
  EXPECT_EQ(g.batch.Codec(), 3);  // the default codec
  EXPECT_EQ(g.res.partitionResp.HighWatermark, 114);
  EXPECT_EQ(g.res.partitionResp.LastStableOffset, 114);
  EXPECT_EQ(g.res.partitionResp.LogStartOffset, 100);
  EXPECT_EQ(g.res.partitionResp.CurrentLeader.LeaderId, -1);  // only leader errors name one
  EXPECT_EQ(g.res.partitionResp.CurrentLeader.LeaderEpoch, -1);
  EXPECT_GT(g.res.readTotalUncompressedBytes, 0);
  EXPECT_EQ(g.res.readTotalCompressedBytes, static_cast<int64_t>(g.res.partitionBuffer.size()));
}

TEST_F(PartitionReadTest, OffsetsWindows) {
  struct Case {
    const char* name;
    int64_t fetch;
    uint64_t stop_at;
    std::vector<int64_t> want;
  };
  std::vector<Case> cases = {
      {"inside the second page", 107, 0, Range(107, 113)},
      {"last record", 113, 0, Range(113, 113)},
      {"stop at 103", 100, 103, Range(100, 102)},
      {"stop at the fetch offset", 103, 103, {}},
  };
  for (const Case& c : cases) {
    resp_.set_stop_at_offset(c.stop_at);
    Got g = Read(c.fetch);
    ASSERT_FALSE(g.err) << c.name << ": " << g.err.message();
    EXPECT_EQ(g.offsets, c.want) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(g.res.partitionBatch.num_records, 0) << c.name;
    }
  }
}

TEST_F(PartitionReadTest, ByteLimits) {
  // A first record larger than the limit still goes out, alone.
  Got one = Read(100, 1);
  ASSERT_FALSE(one.err) << one.err.message();
  EXPECT_EQ(one.offsets, Range(100, 100));
  // The batch's last offset covers exactly what was returned.
  EXPECT_EQ(one.batch.last_offset_delta, 0);

  // An attempt budget already spent reads nothing.
  auto spent = std::make_shared<AggregateFetchState>(0);
  Got none = Read(100, 1 << 20, nullptr, spent);
  ASSERT_FALSE(none.err);
  EXPECT_TRUE(none.offsets.empty());

  // Another partition's spending stops this one after its first record.
  auto tight = std::make_shared<AggregateFetchState>(10);
  Got first_only = Read(100, 1 << 20, nullptr, tight);
  ASSERT_FALSE(first_only.err);
  EXPECT_EQ(first_only.offsets, Range(100, 100));
  EXPECT_EQ(tight->remainingTotalBytes(), 0);
}

TEST_F(PartitionReadTest, MemoryBudgetRefusal) {
  auto limiter = std::make_shared<SemaphoreBasedFetchLimiter>(30);
  auto req = limiter->NewRequestLimiter();
  auto agg = std::make_shared<AggregateFetchState>(1 << 20);
  Got g = Read(100, 1 << 20, req, agg);
  ASSERT_TRUE(g.err);
  EXPECT_TRUE(core::Is(g.err, ratelimit::ErrRatelimited())) << g.err.message();
  EXPECT_EQ(agg->remainingTotalBytes(), 0);
  // What was read before the refusal comes back with the error.
  EXPECT_FALSE(g.offsets.empty());
  req->Release();
  EXPECT_EQ(limiter->Held(), 0);
}

TEST_F(PartitionReadTest, AbortedRecordsSkipped) {
  MakeFile(1, 0, 100, {5, 7, 2});
  file_ = MakeFile(1, 0, 100, {5, 7, 2}, segmentpb::COMPRESSION_TYPE_ZSTD,
                   [](uint64_t n) -> int64_t { return n < 104 ? 7 : 9; });
  PutFile(*store_, 2, file_);
  resp_.clear_pointers();
  AddPointer(&resp_, file_, 2, 100, 14);
  // Producer 7 aborted 100-102, producer 9 aborted 104.
  for (auto [pid, first, last] :
       std::vector<std::tuple<int64_t, uint64_t, uint64_t>>{{7, 100, 102}, {9, 104, 104}}) {
    resp_.add_aborted_transactions_producer_ids(pid);
    resp_.add_aborted_transactions_first_offset(first);
    resp_.add_aborted_transactions_last_offset(last);
  }
  Got g = Read(100);
  ASSERT_FALSE(g.err) << g.err.message();
  std::vector<int64_t> want{103};
  for (int64_t i = 105; i <= 113; ++i) want.push_back(i);
  EXPECT_EQ(g.offsets, want);
  EXPECT_EQ(g.batch.base_offset, 103);
  EXPECT_EQ(g.batch.last_offset_delta, 10);
}

TEST_F(PartitionReadTest, CorruptPageAfterDataGivesPartialResult) {
  // Flip a byte inside the third page: its checksum no longer matches.
  auto footer = core::RunSync(footers_->Get(
      ctx_.first,
      {kBucket, stream::segmentpath::Path(kCluster, 1, kBucket),
       static_cast<int64_t>(file_.footerOffset), static_cast<int64_t>(file_.footerLength)}));
  ASSERT_TRUE(footer.ok());
  const auto& page = footer->Value->Pages[2];
  std::string bad = file_.bytes;
  bad[page.PageOffset + page.PageLength - 3] ^= 0x55;
  store_->Put(kBucket, stream::segmentpath::Path(kCluster, 1, kBucket), bad);
  Got g = Read(100);
  ASSERT_TRUE(g.err);
  EXPECT_EQ(g.err.message().rfind("error reading batch from storage: ", 0), 0u) << g.err.message();
  EXPECT_EQ(g.offsets, Range(100, 111));
}

TEST_F(PartitionReadTest, FailuresBeforeAnyRecord) {
  struct Case {
    const char* name;
    std::function<void(streampb::GetRecordsResponse*)> mutate;
    std::string want;
  };
  std::vector<Case> cases = {
      {"missing file",
       [](streampb::GetRecordsResponse* r) { r->mutable_pointers(0)->set_file_id(99); },
       "error fetching segment footers"},
      {"missing bucket",
       [](streampb::GetRecordsResponse* r) { r->mutable_pointers(0)->set_bucket_id(5); },
       "missing BucketURL for BucketID: 5"},
      {"batch index",
       [](streampb::GetRecordsResponse* r) { r->mutable_pointers(0)->set_batch_index(3); },
       "batch index 3 is outside the footer's 1 batches"},
      {"no offsets", [](streampb::GetRecordsResponse* r) { r->clear_extended_shard_info(); },
       "no information about the partition offsets"},
  };
  for (const Case& c : cases) {
    streampb::GetRecordsResponse saved = resp_;
    c.mutate(&resp_);
    Got g = Read(100);
    ASSERT_TRUE(g.err) << c.name;
    EXPECT_NE(g.err.message().find(c.want), std::string::npos) << c.name << ": " << g.err.message();
    EXPECT_TRUE(g.res.partitionBuffer.empty()) << c.name;
    resp_ = saved;
  }
}

TEST_F(PartitionReadTest, TenantGuardKeepsOtherClustersOut) {
  // Records without this cluster's header are refused when the guard is on.
  stream::segment::VirtualClusterBytes id{};
  id[0] = 1;
  cluster_.fastVirtualClusterID = id;
  Got g = Read(100);
  EXPECT_TRUE(g.err);
  EXPECT_TRUE(g.offsets.empty());
}

}  // namespace
}  // namespace vt::kafka::agent::fetch

namespace vt::kafka::agent::fetch {
namespace {

TEST_F(PartitionReadTest, PointersIntoOneFileShareOneRead) {
  // Two batches in one file (offsets 100-113 and 114-116) and a third in another file.
  file_ = MakeBatches(1, 0, 100, {{5, 7, 2}, {3}});
  PutFile(*store_, 3, file_);
  TestFile other = MakeFile(1, 0, 117, {4});
  PutFile(*store_, 4, other);
  resp_.clear_pointers();
  AddPointer(&resp_, file_, 3, 100, 14, 1000, 0);
  AddPointer(&resp_, file_, 3, 114, 3, 1000, 1);
  AddPointer(&resp_, other, 4, 117, 4);
  SetOffsets(&resp_, 100, 120);
  struct Case {
    const char* name;
    int64_t fetch;
    uint64_t stop_at;
    std::vector<int64_t> want;
  };
  std::vector<Case> cases = {
      {"all three", 100, 0, Range(100, 120)},
      {"from the second page", 106, 0, Range(106, 120)},
      // The first pointer stops early; the second must still start at its own bytes.
      {"stop inside the first pointer", 100, 103, Range(100, 102)},
      {"stop inside the second file", 100, 119, Range(100, 118)},
  };
  for (const Case& c : cases) {
    resp_.set_stop_at_offset(c.stop_at);
    int reads_before = store_->reads.load();
    Got g = Read(c.fetch);
    ASSERT_FALSE(g.err) << c.name << ": " << g.err.message();
    EXPECT_EQ(g.offsets, c.want) << c.name;
    EXPECT_EQ(g.batch.last_offset_delta + 1, static_cast<int32_t>(c.want.size())) << c.name;
    // Two footers, then one read per pointer's range at most (the batches of the first file are
    // not adjacent: an end-of-batch element lies between them).
    EXPECT_LE(store_->reads.load() - reads_before, 5) << c.name;
  }
}

}  // namespace
}  // namespace vt::kafka::agent::fetch

namespace vt::kafka::agent::fetch {
namespace {

TEST_F(PartitionReadTest, FilesPastTheByteLimitAreNotReadAhead) {
  // Three files of one batch each (offsets 100-109, 110-119, 120-129), pages of 2 records.
  resp_.clear_pointers();
  for (uint64_t f = 0; f < 3; ++f) {
    TestFile tf = MakeFile(1, 0, 100 + 10 * f, {2, 2, 2, 2, 2});
    PutFile(*store_, 20 + f, tf);
    AddPointer(&resp_, tf, 20 + f, 100 + 10 * f, 10);
  }
  SetOffsets(&resp_, 100, 129);
  Got all = Read(100);
  ASSERT_FALSE(all.err) << all.err.message();
  EXPECT_EQ(all.offsets, Range(100, 129));

  // The footers are cached now: a read whose limit the first file's first page spends opens
  // that file's range and no other (before, the two files after it were read as well, and
  // dropped).
  const int reads_before = store_->reads.load();
  Got one = Read(100, 1);
  ASSERT_FALSE(one.err) << one.err.message();
  EXPECT_EQ(one.offsets, Range(100, 100));
  EXPECT_EQ(store_->reads.load() - reads_before, 1);

  // Whatever the limit, the records are those from the fetch offset on, never fewer for a
  // larger limit; a file the limit's hints left out is still read when the records reach it.
  size_t last = 0;
  for (int64_t limit = 1; limit <= 4096; limit += 37) {
    Got g = Read(103, limit);
    ASSERT_FALSE(g.err) << limit << ": " << g.err.message();
    ASSERT_FALSE(g.offsets.empty()) << limit;
    EXPECT_EQ(g.offsets, Range(103, 103 + static_cast<int64_t>(g.offsets.size()) - 1)) << limit;
    EXPECT_GE(g.offsets.size(), last) << limit;
    last = g.offsets.size();
  }
  EXPECT_EQ(last, 27u);
}

// The byte limit's hints may leave the last pages of a pointer out of the file's ranged read
// while the records read so far stay within the limit. The batch then ends at the last record
// returned: the consumer's next fetch starts right after it, so a batch that claimed the pages
// left out (or the pointers after them) would make the consumer skip their records.
TEST_F(PartitionReadTest, LimitInsideAPointerOfTheLastFileClaimsNoUnreadRecords) {
  // One file, three batches (offsets 100-105, 106-111, 112-117), pages of 2 records.
  TestFile tf = MakeBatches(1, 0, 100, {{2, 2, 2}, {2, 2, 2}, {2, 2, 2}});
  PutFile(*store_, 30, tf);
  resp_.clear_pointers();
  for (uint32_t b = 0; b < 3; ++b) AddPointer(&resp_, tf, 30, 100 + 6 * b, 6, 1000, b);
  SetOffsets(&resp_, 100, 117);
  size_t cut_short = 0;
  for (int64_t limit = 1; limit <= 2048; limit += 7) {
    Got g = Read(100, limit);
    ASSERT_FALSE(g.err) << limit << ": " << g.err.message();
    ASSERT_FALSE(g.offsets.empty()) << limit;
    EXPECT_EQ(g.offsets, Range(100, 100 + static_cast<int64_t>(g.offsets.size()) - 1)) << limit;
    EXPECT_EQ(g.batch.base_offset + g.batch.last_offset_delta, g.offsets.back()) << limit;
    if (g.offsets.size() < 18) ++cut_short;
  }
  EXPECT_GT(cut_short, 0u);  // some limits end the read inside the file
}

TEST_F(PartitionReadTest, FootersLoadInParallel) {
  // Twenty single-page files, one pointer each, loaded by up to 16 tasks at once.
  resp_.clear_pointers();
  for (uint64_t f = 0; f < 20; ++f) {
    TestFile tf = MakeFile(1, 0, 100 + f, {1});
    PutFile(*store_, 10 + f, tf);
    AddPointer(&resp_, tf, 10 + f, 100 + f, 1);
  }
  SetOffsets(&resp_, 100, 119);
  Got g = Read(100);
  ASSERT_FALSE(g.err) << g.err.message();
  EXPECT_EQ(g.offsets, Range(100, 119));

  // A missing file among them fails the read once every started load has ended.
  resp_.mutable_pointers(7)->set_file_id(999);
  deps_.footers = std::make_shared<filecache::FooterCache>(files_, 100);
  Got bad = Read(100);
  ASSERT_TRUE(bad.err);
  EXPECT_NE(bad.err.message().find("pointer 7"), std::string::npos) << bad.err.message();
}

}  // namespace
}  // namespace vt::kafka::agent::fetch

namespace vt::kafka::agent::fetch {
namespace {

bool OnLoop() { return core::Executor::Default().io().get_executor().running_in_this_thread(); }

// Object-store calls block; none of them may run on a thread of the event loop, neither the
// opening of a ranged read nor the reads from it.
class LoopCheckingStore final : public filecache::RangeReader {
 public:
  explicit LoopCheckingStore(std::shared_ptr<filecache::RangeReader> inner)
      : inner_(std::move(inner)) {}
  core::Result<std::unique_ptr<stream::streamtypes::ReadCloseStream>> GetStreamRange(
      const core::Context& ctx, std::string_view bucket, std::string_view key, int64_t offset,
      int64_t length) override {
    Check();
    auto s = inner_->GetStreamRange(ctx, bucket, key, offset, length);
    if (!s.ok()) return s.error();
    return std::unique_ptr<stream::streamtypes::ReadCloseStream>(
        std::make_unique<Stream>(this, std::move(*s)));
  }
  void Check() {
    ++calls;
    if (OnLoop()) ++on_loop;
  }
  std::atomic<int> calls{0}, on_loop{0};

 private:
  class Stream final : public stream::streamtypes::ReadCloseStream {
   public:
    Stream(LoopCheckingStore* owner, std::unique_ptr<stream::streamtypes::ReadCloseStream> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    stream::streamtypes::IOResult Read(char* p, size_t len) override {
      owner_->Check();
      return inner_->Read(p, len);
    }
    core::Result<uint8_t> ReadByte() override {
      owner_->Check();
      return inner_->ReadByte();
    }
    core::Error Close() override { return inner_->Close(); }

   private:
    LoopCheckingStore* owner_;
    std::unique_ptr<stream::streamtypes::ReadCloseStream> inner_;
  };
  std::shared_ptr<filecache::RangeReader> inner_;
};

TEST_F(PartitionReadTest, StoreCallsStayOffTheEventLoop) {
  auto checking = std::make_shared<LoopCheckingStore>(store_);
  auto files = std::make_shared<filecache::DirectFileCache>(checking);
  deps_.files = files;
  deps_.footers = std::make_shared<filecache::FooterCache>(files, 100);
  file_ = MakeBatches(1, 0, 100, {{5, 7, 2}, {3}});
  PutFile(*store_, 3, file_);
  resp_.clear_pointers();
  AddPointer(&resp_, file_, 3, 100, 14, 1000, 0);
  AddPointer(&resp_, file_, 3, 114, 3, 1000, 1);
  SetOffsets(&resp_, 100, 116);
  Got g = Read(100);
  ASSERT_FALSE(g.err) << g.err.message();
  EXPECT_EQ(g.offsets, Range(100, 116));
  EXPECT_GT(checking->calls.load(), 0);
  EXPECT_EQ(checking->on_loop.load(), 0);
}

// Records where the memory budget is charged, which happens as each page is decoded.
class ThreadNotingLimiter final : public FetchRequestLimiter {
 public:
  bool AcquireN(const core::Context&, int64_t) override {
    ++calls;
    if (OnLoop()) ++on_loop;
    return true;
  }
  void Release() override {}
  void Seal() override {}
  std::atomic<int> calls{0}, on_loop{0};
};

// A large page is decoded on the blocking pool, a small one where the read runs; the records
// come out the same either way.
TEST_F(PartitionReadTest, LargePagesDecodedOffTheEventLoop) {
  struct Case {
    const char* name;
    int records;
    bool off_loop;
  };
  // About 26 decoded bytes a record: 10,000 of them are well above the offload threshold.
  std::vector<Case> cases = {{"small page", 14, false}, {"large page", 10000, true}};
  for (const Case& c : cases) {
    file_ = MakeFile(1, 0, 100, {c.records});
    PutFile(*store_, 5, file_);
    resp_.clear_pointers();
    AddPointer(&resp_, file_, 5, 100, c.records, static_cast<uint64_t>(c.records) * 30);
    SetOffsets(&resp_, 100, 100 + c.records - 1);
    auto limiter = std::make_shared<ThreadNotingLimiter>();
    Got g = Read(100, 64 << 20, limiter);
    ASSERT_FALSE(g.err) << c.name << ": " << g.err.message();
    ASSERT_EQ(g.offsets, Range(100, 100 + c.records - 1)) << c.name;
    // The one page is charged once, before its records: they draw on that charge.
    EXPECT_EQ(limiter->calls.load(), 1) << c.name;
    if (c.off_loop) {
      EXPECT_EQ(limiter->on_loop.load(), 0) << c.name;
    } else {
      EXPECT_EQ(limiter->on_loop.load(), limiter->calls.load()) << c.name;
    }
  }
}

// Work above the threshold leaves the loop thread, so the loop can run other tasks meanwhile.
TEST(FetchCpuWorkTest, LargeWorkRunsOnTheBlockingPool) {
  auto where = [](uint64_t cost) -> core::Task<bool> {
    auto fn = [] { return OnLoop(); };
    auto work = RunFetchCpuWork(cost, std::move(fn));
    co_return co_await std::move(work);
  };
  EXPECT_TRUE(core::RunSync(where(kFetchCpuOffloadBytes - 1)));
  EXPECT_FALSE(core::RunSync(where(kFetchCpuOffloadBytes)));
}

}  // namespace
}  // namespace vt::kafka::agent::fetch

namespace vt::kafka::agent::fetch {
namespace {

struct PoolRun {
  std::atomic<int> left{0};
  core::Event allDone;
  std::mutex mu;
  std::vector<std::string> failures;
  void Done(const std::string& failure) {
    if (!failure.empty()) {
      std::lock_guard lock(mu);
      failures.push_back(failure);
    }
    if (--left == 0) allDone.Set();
  }
};

core::Task<void> RunPartitionRead(core::Context ctx, std::shared_ptr<const PartitionReadRequest> r,
                                  std::shared_ptr<PoolRun> run) {
  PartitionReadOutcome o = co_await FetchAndEncodePartition(ctx, r);
  std::string failure;
  if (o.err) {
    failure = "partition read: " + o.err.message();
  } else if (o.result.partitionBatch.num_records != 3) {
    failure = "partition read returned " + std::to_string(o.result.partitionBatch.num_records);
  }
  run->Done(failure);
}

core::Task<void> RunFooterLoad(core::Context ctx, std::shared_ptr<filecache::FooterCache> footers,
                               filecache::FooterCacheKey key, std::shared_ptr<PoolRun> run) {
  auto e = co_await footers->Get(ctx, std::move(key));
  run->Done(e.ok() ? "" : "footer load: " + e.error().message());
}

core::Task<void> RunUpload(std::shared_ptr<filecache::testing::MemStore> store, core::Event done) {
  auto put = [store] { store->Put(kBucket, "upload", std::string(4096, 'u')); };
  co_await core::RunBlockingIO(std::move(put));
  done.Set();
}

// More partition reads and cold footer loads at once than the network pool has threads, through
// the agent's file cache (its peer road over region actors, and its direct road), beside another
// store call on that pool: a thread that waited there for work needing the same pool would hold
// every read until its deadline and the store call behind them.
TEST(NetworkPoolTest, ReadsAndFooterLoadsBeyondThePoolNeverStallIt) {
  const int n = core::Executor::Default().network_threads() + 16;
  struct Case {
    const char* name;
    filecache::LoadSwitches switches;
  };
  std::vector<Case> cases = {{"peer road", {}}, {"direct road", {true, false, false}}};
  for (const Case& c : cases) {
    auto store = std::make_shared<filecache::testing::MemStore>();
    auto actors = std::make_shared<filecache::testing::LocalActors>(store);
    auto shutdown = core::WithCancel(core::Context());
    filecache::SingleTenantOptions opts;
    opts.Switches = c.switches;
    auto files = filecache::SingleTenantFileCache::New(shutdown.first, "agent-binary", store,
                                                       actors->Invoker(),
                                                       filecache::testing::NoopScope(), opts);
    auto footers = std::make_shared<filecache::FooterCache>(files, 4096);
    auto deps = std::make_shared<PartitionReadDeps>();
    deps->footers = footers;
    deps->files = files;
    deps->statePool = NewFetchPartitionStatePool();
    deps->objectClusterID = kCluster;
    std::vector<std::shared_ptr<const PartitionReadRequest>> reads;
    std::vector<filecache::FooterCacheKey> cold;
    for (int i = 0; i < 2 * n; ++i) {
      TestFile f = MakeFile(1, 0, 100, {3});
      const uint64_t id = static_cast<uint64_t>(i) + 1;
      PutFile(*store, id, f);
      if (i >= n) {
        cold.push_back({kBucket, stream::segmentpath::Path(kCluster, id, kBucket),
                        static_cast<int64_t>(f.footerOffset),
                        static_cast<int64_t>(f.footerLength)});
        continue;
      }
      auto resp = std::make_shared<streampb::GetRecordsResponse>();
      AddBucket(resp.get());
      AddPointer(resp.get(), f, id, 100, 3);
      SetOffsets(resp.get(), 100, 102);
      auto r = std::make_shared<PartitionReadRequest>();
      r->deps = deps;
      r->limiter = std::make_shared<NoopFetchLimiter>();
      r->agg = std::make_shared<AggregateFetchState>(1 << 30);
      r->resp = resp;
      r->req.FetchOffset = 100;
      r->req.PartitionMaxBytes = 1 << 20;
      r->partitionLimit = 1 << 20;
      reads.push_back(r);
    }
    auto ctx = core::WithTimeout(core::Context(), std::chrono::seconds(20));
    auto run = std::make_shared<PoolRun>();
    run->left = 2 * n;
    for (const auto& r : reads) core::Spawn(RunPartitionRead(ctx.first, r, run));
    for (const auto& k : cold) core::Spawn(RunFooterLoad(ctx.first, footers, k, run));

    // The store call comes while the reads are under way; it needs one thread of the pool for
    // a moment, far less than the footer loads' own 5 s budget.
    core::Event uploaded;
    core::Spawn(RunUpload(store, uploaded));
    auto upload_ctx = core::WithTimeout(core::Context(), std::chrono::seconds(4));
    core::Error upload_err = core::RunSync(core::WaitEvent(uploaded, upload_ctx.first));
    EXPECT_FALSE(upload_err) << c.name << ": the store call waited behind the reads";

    core::Error err = core::RunSync(core::WaitEvent(run->allDone, ctx.first));
    ASSERT_FALSE(err) << c.name << ": reads still running at their deadline";
    std::lock_guard lock(run->mu);
    EXPECT_TRUE(run->failures.empty())
        << c.name << ": " << run->failures.size() << " failed, first: " << run->failures[0];
    shutdown.second();
  }
}

}  // namespace
}  // namespace vt::kafka::agent::fetch
