#include "pkg/stream/batcher/batcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pkg/chaos/chaos.h"
#include "pkg/core/sprintf.h"
#include "pkg/instrumentation/test_util.h"
#include "pkg/stream/batcher/mem_file.h"
#include "pkg/stream/batcher/testing/fakes.h"
#include "pkg/stream/segment/page_iter.h"
#include "pkg/stream/segment/record_iter.h"
#include "pkg/stream/segment/test_helpers.h"
#include "pkg/stream/segmentpath/segmentpath.h"

namespace vt::stream::batcher {
namespace {

namespace fakes = vt::stream::batcher::testing;
namespace asio = core::asio;
using ::testing::HasSubstr;

constexpr char kBucket[] = "mem://bucket";
constexpr auto kWait = std::chrono::seconds(10);

instrumentation::Scope NoopScope() {
  return instrumentation::Scope(logging::NewNoopLogger(),
                                std::make_shared<instrumentation::NoopMetrics>(), nullptr);
}

segment::Record Rec(uint32_t stream, uint32_t shard, std::optional<std::string> value,
                    std::optional<std::string> key = std::nullopt) {
  segment::Record r;
  r.StreamID = stream;
  r.ShardID = shard;
  r.Key = std::move(key);
  r.Value = std::move(value);
  r.Timestamp = core::WallTime(std::chrono::seconds(1'700'000'000));
  return r;
}

SegmentRecordBatch Batch(std::vector<segment::Record> records,
                         std::map<uint32_t, cache::Token> tokens = {}) {
  SegmentRecordBatch b;
  b.Records = std::move(records);
  b.MetadataCacheTokens = std::move(tokens);
  return b;
}

BatcherConfig TestConfig() {
  BatcherConfig cfg;
  cfg.InflightMaxBytes = 1 << 30;
  cfg.InflightMaxFiles = 1000;
  cfg.BucketURL = kBucket;
  cfg.BatchTimeout = std::chrono::milliseconds(250);
  // Held uploads must outlive the fake time the tests step through.
  cfg.FlushTimeout = std::chrono::hours(1);
  return cfg;
}

std::string Key(uint64_t file_id) { return segmentpath::Path("vci_test", file_id, kBucket); }

struct ReadRecord {
  uint32_t stream = 0, shard = 0;
  std::optional<std::string> key, value;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Decodes every batch of a file by its footer; every page's checksum is checked.
std::vector<std::vector<ReadRecord>> ReadBatches(const std::string& file) {
  std::vector<std::vector<ReadRecord>> out;
  segmentpb::SegmentFooter footer = segment::testing::FooterOf(file);
  segment::PageIter pages("");
  auto records = segment::RecordIter::NewRecordIterForFetch();
  for (int i = 0; i < footer.counts_size(); ++i) {
    auto& batch = out.emplace_back();
    streamtypes::BytesReadStream in(
        std::string_view(file).substr(footer.batch_offsets(i), footer.batch_lengths(i)));
    EXPECT_FALSE(pages.Reset(segment::PageIterOptions{}, &in));
    for (;;) {
      auto more = pages.Next();
      EXPECT_TRUE(more.ok()) << more.error().message();
      if (!more.ok() || !*more) break;
      const segmentpb::RecordBatch* page = *pages.RecordBatch();
      core::Error err = records.ReadPageIntoRecordsWithVCID(
          *page, true, nullptr,
          [&](uint64_t, const segment::DecodedRecord& r, std::string_view) -> core::Result<bool> {
            ReadRecord rr{page->stream_id(), page->shard_id(), std::nullopt, std::nullopt, {}};
            if (auto k = r.Key()) rr.key = std::string(*k);
            if (auto v = r.Value()) rr.value = std::string(*v);
            for (const auto& h : r.headers) rr.headers.emplace_back(h.Key, h.Value);
            batch.push_back(std::move(rr));
            return true;
          });
      EXPECT_FALSE(err) << err.message();
    }
  }
  return out;
}

// A running batcher on a fake clock (or the system clock) with fake collaborators.
class Harness {
 public:
  explicit Harness(BatcherConfig cfg = TestConfig(), core::Clock* clock = nullptr,
                   instrumentation::Scope scope = NoopScope())
      : cfg_(cfg), clock_(clock ? *clock : fake_) {
    b = NewBatcher(core::Context::Background(), store, cache, cp, std::move(scope), cfg, clock_);
    b->SetTransitionObserverForTest([this](uint64_t seq, MemFileState s) {
      {
        std::lock_guard lock(mu_);
        states_[seq].push_back(s);
      }
      cv_.notify_all();
    });
    auto p = core::WithCancel(core::Context::Background());
    ctx = p.first;
    cancel_ = p.second;
    run_ = asio::co_spawn(core::Executor::Default().executor(), b->Run(ctx), asio::use_future);
    // The run loop has opened its first file (and armed its tickers) before time is stepped.
    for (int i = 0; i < 10000 && b->Stats().InflightFiles == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(b->Stats().InflightFiles, 1);
  }
  ~Harness() {
    Stop();
    EXPECT_EQ(run_.wait_for(kWait), std::future_status::ready);
    // Upload tasks and the commit loop end with the run loop's context; they hold the batcher,
    // which uses this harness's clock and observer, until they have.
    for (int i = 0; i < 10000 && b.use_count() > 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(b.use_count(), 1);
  }

  // Stops the run loop and waits until Run has returned.
  void Stop() {
    cancel_();
    EXPECT_EQ(run_.wait_for(kWait), std::future_status::ready);
  }

  struct Pending {
    std::future<core::Result<SubmitResult>> result;
    core::Result<SubmitResult> Get() {
      if (result.wait_for(kWait) != std::future_status::ready) {
        return core::Error("submit did not finish in time");
      }
      return result.get();
    }
    bool Ready() { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  };

  // Submits and waits until the batch is queued.
  Pending Submit(SegmentRecordBatch batch, std::optional<core::Context> c = std::nullopt) {
    SequencedPromise seq;
    Pending p{asio::co_spawn(core::Executor::Default().executor(),
                             b->SubmitForKafka(c ? *c : ctx, std::move(batch), seq),
                             asio::use_future)};
    EXPECT_TRUE(seq.Done().WaitBlockingFor(kWait)) << "batch was never queued";
    return p;
  }

  void FlushTick() { fake_.Advance(cfg_.BatchTimeout); }
  void Advance(core::Duration d) { fake_.Advance(d); }

  bool WaitState(uint64_t seq, MemFileState s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      auto it = states_.find(seq);
      return it != states_.end() &&
             std::find(it->second.begin(), it->second.end(), s) != it->second.end();
    });
  }
  std::vector<MemFileState> States(uint64_t seq) {
    std::lock_guard lock(mu_);
    return states_[seq];
  }

  // Steps transition ticks until pred holds; bounded.
  template <class P>
  bool TickUntil(P pred) {
    for (int i = 0; i < 2000; ++i) {
      if (pred()) return true;
      fake_.Advance(kTransitionInterval);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
  }
  // A few transition ticks with time for the loop to serve them.
  void Settle() {
    for (int i = 0; i < 10; ++i) {
      fake_.Advance(kTransitionInterval);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::shared_ptr<fakes::MemStore> store = std::make_shared<fakes::MemStore>();
  std::shared_ptr<fakes::FakeControlPlane> cp = std::make_shared<fakes::FakeControlPlane>();
  std::shared_ptr<fakes::RecordingCache> cache = std::make_shared<fakes::RecordingCache>();
  std::shared_ptr<Batcher> b;
  core::Context ctx;

 private:
  BatcherConfig cfg_;
  core::FakeClock fake_;
  core::Clock& clock_;
  core::CancelFunc cancel_;
  std::future<core::Error> run_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, std::vector<MemFileState>> states_;
};

TEST(BatcherConfigTest, ValidateRefusesZeroFieldsInOrder) {
  struct Case {
    std::function<void(BatcherConfig&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {[](BatcherConfig&) {}, ""},
      // The first failure wins even when later fields are wrong too.
      {[](BatcherConfig& c) {
         c.InflightMaxBytes = 0;
         c.InflightMaxFiles = 0;
         c.BucketURL = "";
       },
       "InflightMaxBytes cannot be zero"},
      {[](BatcherConfig& c) { c.InflightMaxFiles = 0; }, "InflightMaxFiles cannot be zero"},
      {[](BatcherConfig& c) { c.BatchTimeout = core::Duration(0); }, "BatchTimeout cannot be zero"},
      {[](BatcherConfig& c) { c.BucketURL = ""; }, "BucketURL cannot be empty"},
      // Only zero is refused.
      {[](BatcherConfig& c) { c.InflightMaxBytes = -1; }, ""},
  };
  for (const auto& c : cases) {
    BatcherConfig cfg = TestConfig();
    c.edit(cfg);
    core::Error err = cfg.Validate();
    EXPECT_EQ(err ? err.message() : "", c.want);
  }
  BatcherConfig cfg = TestConfig();
  cfg.FlushTimeout = core::Duration(0);
  cfg.SetDefaults();
  EXPECT_EQ(cfg.BuilderConfig.CompressionType, segmentpb::COMPRESSION_TYPE_LZ4);
  EXPECT_EQ(cfg.BuilderConfig.UncompressedByteLimit, 4'194'304);
  EXPECT_EQ(cfg.BuilderConfig.RecordLimit, 262'144);
  EXPECT_EQ(cfg.FlushTimeout, std::chrono::seconds(10));
  EXPECT_EQ(InflightMetricName(InflightMetric::kFiles), "files");
  EXPECT_EQ(InflightMetricName(static_cast<InflightMetric>(9)), "unknown");
}

TEST(BatcherTest, BackpressureHysteresis) {
  BatcherConfig cfg = TestConfig();
  cfg.InflightMaxFiles = 16;
  cfg.InflightMaxBytes = 100;
  auto b = NewBatcher(core::Context::Background(), std::make_shared<fakes::MemStore>(),
                      std::make_shared<fakes::RecordingCache>(),
                      std::make_shared<fakes::FakeControlPlane>(), NoopScope(), cfg);
  struct Step {
    int64_t files, bytes;
    bool want;
    InflightMetric metric;
    bool latch_after;
  };
  const Step steps[] = {
      // Without the latch, 9 to 16 files answer no.
      {9, 0, false, InflightMetric::kNone, false},
      {16, 0, false, InflightMetric::kNone, false},
      {17, 0, true, InflightMetric::kFiles, true},
      {16, 0, true, InflightMetric::kFiles, true},
      {9, 0, true, InflightMetric::kFiles, true},
      // Exactly at half: neither holds back nor clears the latch.
      {8, 0, false, InflightMetric::kNone, true},
      {7, 0, false, InflightMetric::kNone, false},
      {12, 0, false, InflightMetric::kNone, false},
      // Bytes: over the limit latches, down to half holds back.
      {1, 101, true, InflightMetric::kBytes, true},
      {1, 51, true, InflightMetric::kBytes, true},
      {1, 50, false, InflightMetric::kNone, true},
      {1, 49, false, InflightMetric::kNone, false},
      // Files are reported before bytes.
      {17, 101, true, InflightMetric::kFiles, true},
  };
  for (const Step& s : steps) {
    Statistics st = b->Stats();
    st.InflightFiles = s.files;
    st.InflightByteCount = s.bytes;
    b->SetStatsForTest(st);
    auto [metric, yes] = b->ShouldBackpressure();
    EXPECT_EQ(yes, s.want) << s.files << " files, " << s.bytes << " bytes";
    EXPECT_EQ(metric, s.metric) << s.files << " files, " << s.bytes << " bytes";
    EXPECT_EQ(b->Stats().HysterisisActive, s.latch_after) << s.files << " files";
  }
}

// A burst of files leaves no more idle builders than the pool keeps, and none of them holds the
// records of its last file.
TEST(BatcherTest, ReturnedBuildersAreClearedAndTheirPoolIsCapped) {
  Harness h;
  h.cp->HoldCommits(true);
  const size_t files = kMaxIdleBuilders + 8;
  std::vector<Harness::Pending> pending;
  for (size_t i = 0; i < files; ++i) {
    pending.push_back(h.Submit(Batch({Rec(1, 0, std::string(1000, 'v'))})));
    // Stepped on until file i flushes: its time-out is armed by the run loop once the file before
    // has flushed, so the first step can come before it.
    h.FlushTick();
    ASSERT_TRUE(h.TickUntil([&] {
      std::vector<MemFileState> st = h.States(i);
      return std::find(st.begin(), st.end(), MemFileState::kFlush) != st.end();
    }));
  }
  ASSERT_TRUE(h.store->WaitUploadsStarted(files));
  h.cp->HoldCommits(false);
  ASSERT_TRUE(h.TickUntil([&] {
    return std::all_of(pending.begin(), pending.end(), [](auto& p) { return p.Ready(); });
  }));
  for (auto& p : pending) EXPECT_TRUE(p.Get().ok());
  EXPECT_LE(h.b->IdleBuildersForTest(), kMaxIdleBuilders);
  EXPECT_GT(h.b->IdleBuildersForTest(), 0u);
  EXPECT_EQ(h.b->IdleBuilderRecordsForTest(), 0u);
}

TEST(BatcherTest, InvalidRecordIsRefusedAndNothingCounted) {
  Harness h;
  segment::Record bad = Rec(1, 0, "v");
  bad.Timestamp.reset();
  auto r = core::RunSync(h.b->SubmitForKafka(h.ctx, Batch({Rec(1, 0, "ok"), bad}), std::nullopt));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "error validating record: timestamp must be set");
  Statistics s = h.b->Stats();
  EXPECT_EQ(s.InflightClientBatches, 0);
  EXPECT_EQ(s.InflightByteCount, 0);
}

// One file: offsets per record, absent and empty keys, values and header values kept apart,
// and the commit request describes the uploaded file.
TEST(BatcherTest, CommitsFileAndKeepsAbsentAndEmptyApart) {
  Harness h;
  segment::Record with_header = Rec(1, 0, "v2", "k2");
  with_header.Headers.push_back({"h", std::nullopt});
  with_header.Headers.push_back({"e", std::string()});
  auto p1 = h.Submit(Batch({Rec(1, 0, std::string(), std::nullopt), with_header}));
  auto p2 = h.Submit(Batch({Rec(2, 0, "other")}));
  Statistics s = h.b->Stats();
  EXPECT_EQ(s.InflightClientBatches, 2);
  EXPECT_EQ(s.InflightRecords, 3);
  // The bytes of keys, values and headers, and the memory each record and header takes beside
  // them.
  constexpr int64_t kRec = sizeof(segment::Record), kHdr = sizeof(segment::RecordHeader);
  EXPECT_EQ(s.InflightByteCount, (0 + kRec) + (4 + 1 + 1 + kRec + 2 * kHdr) + (5 + kRec));
  h.FlushTick();
  ASSERT_TRUE(h.TickUntil([&] { return p1.Ready() && p2.Ready(); }));
  auto r1 = p1.Get();
  auto r2 = p2.Get();
  ASSERT_TRUE(r1.ok()) << r1.error().message();
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  EXPECT_EQ(r1->Offsets, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(r1->Outcomes, (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(r2->Offsets, (std::vector<uint64_t>{0}));
  EXPECT_EQ(h.b->Stats().InflightClientBatches, 0);
  EXPECT_EQ(h.b->Stats().InflightByteCount, 0);
  // The producers are woken before the committed file leaves the count.
  for (int i = 0; i < 2000 && h.b->Stats().InflightFiles != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(h.b->Stats().InflightFiles, 1);

  auto calls = h.cp->Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].requests_size(), 1);
  const auto& req = calls[0].requests(0);
  EXPECT_TRUE(req.extended());
  EXPECT_EQ(req.bucket_url(), kBucket);
  EXPECT_EQ(req.file_metadata().file_id(), 1u);
  EXPECT_THAT(req.file_metadata().stream_ids(), ::testing::ElementsAre(1u, 2u));
  EXPECT_THAT(req.file_metadata().counts(), ::testing::ElementsAre(2u, 1u));
  EXPECT_THAT(req.file_metadata().shard_fetch_offset(), ::testing::ElementsAre(-1, -1));

  auto objects = h.store->Objects();
  ASSERT_EQ(objects.count(Key(1)), 1u);
  const std::string& file = objects[Key(1)];
  segmentpb::SegmentFooter footer = segment::testing::FooterOf(file);
  EXPECT_EQ(req.file_metadata().index_offset() + req.file_metadata().index_length(), file.size());
  auto batches = ReadBatches(file);
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[0].size(), 2u);
  EXPECT_EQ(batches[0][0].key, std::nullopt);
  EXPECT_EQ(batches[0][0].value, std::optional<std::string>(""));
  EXPECT_EQ(batches[0][1].key, std::optional<std::string>("k2"));
  EXPECT_EQ(batches[0][1].headers.size(), 2u);
  EXPECT_EQ(batches[1][0].value, std::optional<std::string>("other"));
  EXPECT_EQ(h.store->Uploads()[0].part_size_hint, (0 + 4 + 1 + 1 + 5) * 3 / 2);
}

TEST(BatcherTest, TimeoutTickWithoutBatchesChangesNothing) {
  Harness h;
  h.FlushTick();
  h.FlushTick();
  h.Settle();
  EXPECT_TRUE(h.store->Uploads().empty());
  EXPECT_TRUE(h.States(0).empty());
  EXPECT_EQ(h.b->Stats().InflightFiles, 1);
}

TEST(BatcherTest, FullFileIsFlushedAtOnceAndNextBatchOpensNewFile) {
  BatcherConfig cfg = TestConfig();
  cfg.BuilderConfig.RecordLimit = 3;
  Harness h(cfg);
  auto p1 = h.Submit(Batch({Rec(1, 0, "a"), Rec(1, 0, "b"), Rec(1, 0, "c")}));
  // No tick: reaching the record limit flushes.
  ASSERT_TRUE(h.WaitState(0, MemFileState::kSequence));
  auto p2 = h.Submit(Batch({Rec(1, 0, "d")}));
  h.FlushTick();
  ASSERT_TRUE(h.TickUntil([&] { return p1.Ready() && p2.Ready(); }));
  EXPECT_EQ(p1.Get()->Offsets, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(p2.Get()->Offsets, (std::vector<uint64_t>{3}));
  auto objects = h.store->Objects();
  EXPECT_EQ(ReadBatches(objects[Key(1)])[0].size(), 3u);
  EXPECT_EQ(ReadBatches(objects[Key(2)])[0].size(), 1u);
}

// A later upload that finishes first waits for the earlier file; then both go to the control
// plane in one call, in creation order.
TEST(BatcherTest, OutOfOrderUploadsCommitInCreationOrderInOneCall) {
  Harness h;
  h.store->HoldAll(true);
  auto p1 = h.Submit(Batch({Rec(1, 0, "a"), Rec(1, 0, "b")}));
  h.FlushTick();
  ASSERT_TRUE(h.store->WaitUploadsStarted(1));
  auto p2 = h.Submit(Batch({Rec(1, 0, "c")}));
  h.FlushTick();
  ASSERT_TRUE(h.store->WaitUploadsStarted(2));

  h.store->Release(Key(2));
  ASSERT_TRUE(h.WaitState(1, MemFileState::kSequence));
  h.Settle();
  EXPECT_TRUE(h.cp->Calls().empty());
  EXPECT_FALSE(p2.Ready());

  h.store->Release(Key(1));
  ASSERT_TRUE(h.WaitState(0, MemFileState::kSequence));
  ASSERT_TRUE(h.TickUntil([&] { return p1.Ready() && p2.Ready(); }));
  auto calls = h.cp->Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].requests_size(), 2);
  EXPECT_EQ(calls[0].requests(0).file_metadata().file_id(), 1u);
  EXPECT_EQ(calls[0].requests(1).file_metadata().file_id(), 2u);
  EXPECT_EQ(p1.Get()->Offsets, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(p2.Get()->Offsets, (std::vector<uint64_t>{2}));
}

// The builder settings reach the files the batcher writes: the byte limit flushes a file at once,
// and every page is compressed as configured.
TEST(BatcherTest, BuilderSettingsReachTheWrittenFile) {
  BatcherConfig cfg = TestConfig();
  cfg.BuilderConfig.CompressionType = segmentpb::COMPRESSION_TYPE_ZSTD;
  cfg.BuilderConfig.UncompressedByteLimit = 1000;
  Harness h(cfg);
  auto p = h.Submit(Batch({Rec(1, 0, std::string(600, 'x')), Rec(2, 0, std::string(401, 'y'))}));
  // No tick: passing the byte limit flushes.
  ASSERT_TRUE(h.WaitState(0, MemFileState::kSequence));
  ASSERT_TRUE(h.TickUntil([&] { return p.Ready(); }));
  ASSERT_TRUE(p.Get().ok());
  const std::string file = h.store->Objects()[Key(1)];
  segmentpb::SegmentFooter footer = segment::testing::FooterOf(file);
  ASSERT_EQ(footer.counts_size(), 2);
  segment::PageIter pages("");
  size_t seen = 0;
  for (int i = 0; i < footer.counts_size(); ++i) {
    streamtypes::BytesReadStream in(
        std::string_view(file).substr(footer.batch_offsets(i), footer.batch_lengths(i)));
    ASSERT_FALSE(pages.Reset(segment::PageIterOptions{}, &in));
    for (;;) {
      auto more = pages.Next();
      ASSERT_TRUE(more.ok()) << more.error().message();
      if (!*more) break;
      const segmentpb::RecordBatch* page = *pages.RecordBatch();
      if (page->is_eof()) continue;
      EXPECT_EQ(page->compression_type(), segmentpb::COMPRESSION_TYPE_ZSTD);
      ++seen;
    }
  }
  EXPECT_EQ(seen, 2u);
}

// A file's upload step has FlushTimeout: an upload answered just before it commits the file, one
// still held after it fails the file and commits nothing.
TEST(BatcherTest, FlushTimeoutBoundsTheUploadStep) {
  for (bool in_time : {true, false}) {
    SCOPED_TRACE(in_time ? "answered in time" : "held past the time-out");
    BatcherConfig cfg = TestConfig();
    cfg.FlushTimeout = std::chrono::seconds(30);
    Harness h(cfg);
    h.store->HoldAll(true);
    auto p = h.Submit(Batch({Rec(1, 0, "a")}));
    h.FlushTick();
    ASSERT_TRUE(h.store->WaitUploadsStarted(1));
    h.Advance(in_time ? std::chrono::seconds(29) : std::chrono::seconds(31));
    h.store->Release(Key(1));
    ASSERT_TRUE(h.TickUntil([&] { return p.Ready(); }));
    auto r = p.Get();
    if (in_time) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(h.cp->Calls().size(), 1u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().message(), HasSubstr("flushAsync failed"));
      EXPECT_THAT(r.error().message(), HasSubstr("deadline"));
      EXPECT_TRUE(h.cp->Calls().empty());
    }
  }
}

// An upload failure of the second of three files fails the second, the third and the open file;
// the first is still committed.
TEST(BatcherTest, UploadFailureFailsLaterFilesAndOpenFileOnly) {
  BatcherConfig cfg = TestConfig();
  // Time-out ticks only where the test asks for them, so the open file stays open.
  cfg.BatchTimeout = std::chrono::hours(1);
  cfg.FlushTimeout = std::chrono::hours(100);
  Harness h(cfg);
  h.store->HoldAll(true);
  h.store->Fail(Key(2), core::Error("disk on fire"));
  std::vector<Harness::Pending> p;
  for (int i = 0; i < 3; ++i) {
    p.push_back(h.Submit(Batch({Rec(1, 0, core::Sprintf("r%d", i))}, {{1, 10 + i}})));
    h.FlushTick();
    ASSERT_TRUE(h.store->WaitUploadsStarted(static_cast<size_t>(i + 1)));
  }
  p.push_back(h.Submit(Batch({Rec(1, 0, "open")})));
  h.store->Release(Key(2));
  // A failed attempt is final only once the hedged one (started after the hedge delay) failed
  // too.
  ASSERT_TRUE(h.TickUntil([&] {
    auto st = h.States(1);
    return std::find(st.begin(), st.end(), MemFileState::kFailed) != st.end();
  }));
  h.store->Release(Key(1));
  ASSERT_TRUE(h.TickUntil([&] { return p[0].Ready() && p[2].Ready() && p[3].Ready(); }));

  auto r0 = p[0].Get();
  ASSERT_TRUE(r0.ok()) << r0.error().message();
  EXPECT_EQ(r0->Offsets, (std::vector<uint64_t>{0}));
  auto r1 = p[1].Get();
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().message(),
            "flushAsync failed, err: fastRetry failed, err: PutBytes failed, err: disk on fire");
  for (int i : {2, 3}) {
    auto r = p[i].Get();
    ASSERT_FALSE(r.ok()) << i;
    EXPECT_THAT(r.error().message(), HasSubstr("disk on fire")) << i;
    EXPECT_THAT(r.error().message(), HasSubstr("prior flush failed")) << i;
    EXPECT_TRUE(core::Is(r.error(), ErrPriorFlushFailed())) << i;
  }
  // The third file's upload was cancelled with its file.
  EXPECT_TRUE(h.WaitState(2, MemFileState::kFailed));
  EXPECT_EQ(h.States(2).back(), MemFileState::kFailed);
  // A fresh open file takes new batches.
  auto again = h.Submit(Batch({Rec(1, 0, "after")}));
  h.store->HoldAll(false);
  h.FlushTick();
  ASSERT_TRUE(h.TickUntil([&] { return again.Ready(); }));
  auto ra = again.Get();
  ASSERT_TRUE(ra.ok()) << ra.error().message();
  EXPECT_EQ(ra->Offsets, (std::vector<uint64_t>{1}));
  // Only file IDs 1 and 4 were committed.
  std::vector<uint64_t> committed;
  for (const auto& c : h.cp->Calls()) {
    for (const auto& r : c.requests()) committed.push_back(r.file_metadata().file_id());
  }
  EXPECT_EQ(committed, (std::vector<uint64_t>{1, 4}));
  Statistics s = h.b->Stats();
  EXPECT_EQ(s.InflightClientBatches, 0);
  EXPECT_EQ(s.InflightFiles, 1);
}

// Whichever step of a file fails (its file ID, its upload, its commit call), every client batch
// in it hears that error, none stays counted, and nothing of it is committed.
TEST(BatcherTest, EveryBatchOfAFailedFileHearsTheError) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> fail;
    std::string want;
    size_t want_commit_calls;
  };
  const Case cases[] = {
      {"file ID", [](Harness& h) { h.cp->FailFileIDs(core::Error("no IDs")); },
       "flushAsync failed, err: error getting allocated file ID: no IDs", 0},
      {"upload", [](Harness& h) { h.store->Fail(Key(1), core::Error("disk on fire")); },
       "flushAsync failed, err: fastRetry failed, err: PutBytes failed, err: disk on fire", 0},
      {"commit call",
       [](Harness& h) {
         h.cp->PushAnswer(
             [](const streampb::PutFileBatchRequest&,
                fakes::FakeControlPlane&) -> core::Result<streampb::PutFileBatchResponse> {
               return core::Error("connection reset");
             });
       },
       "PutFileBatch failed, err: connection reset", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.fail(h);
    auto p1 = h.Submit(Batch({Rec(1, 0, "a"), Rec(2, 0, "b")}));
    auto p2 = h.Submit(Batch({Rec(1, 0, "c")}));
    h.FlushTick();
    ASSERT_TRUE(h.TickUntil([&] { return p1.Ready() && p2.Ready(); }));
    for (Harness::Pending* p : {&p1, &p2}) {
      auto r = p->Get();
      ASSERT_FALSE(r.ok()) << "a batch of a failed file was acknowledged";
      EXPECT_EQ(r.error().message(), c.want);
    }
    EXPECT_EQ(h.cp->Calls().size(), c.want_commit_calls);
    Statistics s = h.b->Stats();
    EXPECT_EQ(s.InflightClientBatches, 0);
    EXPECT_EQ(s.InflightRecords, 0);
    EXPECT_EQ(s.InflightByteCount, 0);
  }
}

streampb::Error ShardClosed(std::vector<uint32_t> ids, bool with_metadata = true) {
  streampb::Error e;
  e.set_code(streampb::Error::SHARD_CLOSED_ERROR);
  e.set_message("shard closed");
  if (with_metadata) {
    auto* md = e.mutable_shard_closed();
    for (uint32_t id : ids) md->add_invalidate_stream_ids(id);
  }
  return e;
}

TEST(BatcherTest, CommitErrorsAndCacheInvalidation) {
  struct Case {
    std::string name;
    std::function<streampb::PutFileBatchResponse(const streampb::PutFileBatchRequest&,
                                                 fakes::FakeControlPlane&)>
        answer;
    std::string want_err;  // empty: success
    std::vector<cache::Token> want_deleted;
  };
  auto with_error = [](streampb::Error e) {
    return [e](const streampb::PutFileBatchRequest& req, fakes::FakeControlPlane& cp) {
      streampb::PutFileBatchResponse resp = cp.Assign(req);
      *resp.mutable_errors(0) = e;
      return resp;
    };
  };
  streampb::Error internal;
  internal.set_code(streampb::Error::INTERNAL_ERROR);
  internal.set_message("boom");
  streampb::Error zero;
  zero.set_message("not an error");
  const Case cases[] = {
      {"shard closed drops only the named streams the file used",
       with_error(ShardClosed({7, 9})),
       "batchResp contained err: streamclient.StreamError(SHARD_CLOSED_ERROR): \"shard closed\"",
       {70}},
      {"shard closed without metadata",
       with_error(ShardClosed({7}, false)),
       "[invariant violation] streamErr.Err.GetShardClosed() must be non-nil",
       {}},
      {"other codes drop nothing",
       with_error(internal),
       "batchResp contained err: streamclient.StreamError(INTERNAL_ERROR): \"boom\"",
       {}},
      {"code 0 is success", with_error(zero), "", {}},
      {"one error too few",
       [](const streampb::PutFileBatchRequest& req, fakes::FakeControlPlane& cp) {
         auto resp = cp.Assign(req);
         resp.clear_errors();
         return resp;
       },
       "[invariant violation] batchResp mismatched number of errors, expected 1 actual 0",
       {}},
      {"one response too few",
       [](const streampb::PutFileBatchRequest& req, fakes::FakeControlPlane& cp) {
         auto resp = cp.Assign(req);
         resp.clear_responses();
         return resp;
       },
       "[invariant violation] batchResp mismatched number of responses, expected 1 actual 0",
       {}},
      {"an answer without the offsets of every batch",
       [](const streampb::PutFileBatchRequest& req, fakes::FakeControlPlane& cp) {
         auto resp = cp.Assign(req);
         resp.mutable_responses(0)->mutable_offsets()->RemoveLast();
         return resp;
       },
       "error assigning offsets of committed file 1, err: commit answer covers too few batches: 1 "
       "offsets, 2 outcomes, 2 first offsets for 2 batches",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto answer = c.answer;
    h.cp->PushAnswer(
        [answer](const streampb::PutFileBatchRequest& req,
                 fakes::FakeControlPlane& cp) -> core::Result<streampb::PutFileBatchResponse> {
          return answer(req, cp);
        });
    auto p = h.Submit(Batch({Rec(7, 0, "a"), Rec(8, 0, "b")}, {{7, 70}, {8, 80}}));
    h.FlushTick();
    ASSERT_TRUE(h.TickUntil([&] { return p.Ready(); }));
    auto r = p.Get();
    if (c.want_err.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want_err);
    }
    EXPECT_EQ(h.cache->Deleted(), c.want_deleted);
    EXPECT_EQ(h.b->Stats().InflightClientBatches, 0);
  }
}

// A commit call that fails one file and commits a later one reports the later one committed.
TEST(BatcherTest, FileCommittedBesideFailedFileIsNotReportedFailed) {
  Harness h;
  h.store->HoldAll(true);
  auto p1 = h.Submit(Batch({Rec(1, 0, "a")}));
  h.FlushTick();
  ASSERT_TRUE(h.store->WaitUploadsStarted(1));
  auto p2 = h.Submit(Batch({Rec(2, 0, "b")}));
  h.FlushTick();
  ASSERT_TRUE(h.store->WaitUploadsStarted(2));
  h.cp->PushAnswer([](const streampb::PutFileBatchRequest& req,
                      fakes::FakeControlPlane& cp) -> core::Result<streampb::PutFileBatchResponse> {
    auto resp = cp.Assign(req);
    resp.mutable_errors(0)->set_code(streampb::Error::INTERNAL_ERROR);
    return resp;
  });
  // The later file is uploaded first, so both go to the control plane in one call.
  h.store->Release(Key(2));
  ASSERT_TRUE(h.WaitState(1, MemFileState::kSequence));
  h.store->Release(Key(1));
  ASSERT_TRUE(h.WaitState(0, MemFileState::kSequence));
  ASSERT_TRUE(h.TickUntil([&] { return p1.Ready() && p2.Ready(); }));
  ASSERT_EQ(h.cp->Calls().size(), 1u);
  EXPECT_FALSE(p1.Get().ok());
  auto r2 = p2.Get();
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  EXPECT_EQ(r2->Offsets, (std::vector<uint64_t>{0}));
  h.Settle();
  // Each file ended once.
  const std::vector<MemFileState> states = h.States(1);
  EXPECT_EQ(states.back(), MemFileState::kSuccess);
  EXPECT_EQ(std::count(states.begin(), states.end(), MemFileState::kFailed), 0);
}

// A stop ends every batch still in the batcher, whatever its submitter's own context: one whose
// upload is running, one in a file uploaded but not yet committed, one in the open file or the
// input queue, and one submitted after the stop. None is acknowledged and none stays counted.
TEST(BatcherTest, StopFailsEveryBatchStillInTheBatcher) {
  BatcherConfig cfg = TestConfig();
  cfg.BatchTimeout = std::chrono::hours(1);
  cfg.FlushTimeout = std::chrono::hours(100);
  Harness h(cfg);
  const core::Context own = core::Context::Background();
  h.store->Hold(Key(1));
  auto uploading = h.Submit(Batch({Rec(1, 0, "a")}), own);
  h.FlushTick();
  ASSERT_TRUE(h.store->WaitUploadsStarted(1));
  auto uploaded = h.Submit(Batch({Rec(1, 0, "b")}), own);
  h.FlushTick();
  // The second file waits behind the first, whose upload is held.
  ASSERT_TRUE(h.WaitState(1, MemFileState::kSequence));
  auto open = h.Submit(Batch({Rec(1, 0, "c")}), own);
  h.Stop();

  Harness::Pending late{asio::co_spawn(
      core::Executor::Default().executor(),
      h.b->SubmitForKafka(own, Batch({Rec(1, 0, "d")}), std::nullopt), asio::use_future)};
  std::vector<std::string> errs;
  for (Harness::Pending* p : {&uploading, &uploaded, &open, &late}) {
    auto r = p->Get();
    ASSERT_FALSE(r.ok()) << "a batch was acknowledged across a stop";
    EXPECT_NE(r.error().message(), "submit did not finish in time");
    errs.push_back(r.error().message());
  }
  // The running upload ends through its cancelled context, or the stop fails its file first.
  EXPECT_THAT(errs[0],
              ::testing::AnyOf(HasSubstr("flushAsync failed"), HasSubstr("batcher stopped")));
  EXPECT_THAT(errs[1], HasSubstr("batcher stopped"));
  EXPECT_THAT(errs[2], HasSubstr("batcher stopped"));
  EXPECT_EQ(errs[3], "submit failed, err: batcher stopped");
  EXPECT_TRUE(h.cp->Calls().empty());
  Statistics s = h.b->Stats();
  EXPECT_EQ(s.InflightClientBatches, 0);
  EXPECT_EQ(s.InflightByteCount, 0);
}

TEST(BatcherTest, SubmitterGivingUpAfterQueuingStillCommitsItsBatch) {
  Harness h;
  auto p = core::WithCancel(h.ctx);
  auto pending = h.Submit(Batch({Rec(1, 0, "a")}), p.first);
  p.second();
  auto r = pending.Get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "submit failed, err: context canceled");
  EXPECT_EQ(h.b->Stats().InflightClientBatches, 1);
  h.FlushTick();
  ASSERT_TRUE(h.TickUntil([&] { return h.b->Stats().InflightClientBatches == 0; }));
  ASSERT_EQ(h.cp->Calls().size(), 1u);
  EXPECT_EQ(h.b->Stats().InflightByteCount, 0);
}

// Both hedged attempts succeed: the file is committed once with the bytes both uploaded.
TEST(BatcherTest, HedgedUploadCommitsOnce) {
  Harness h;
  h.store->HoldAll(true);
  auto p = h.Submit(Batch({Rec(1, 0, "a")}));
  h.FlushTick();
  ASSERT_TRUE(h.store->WaitUploadsStarted(1));
  // The initial hedge delay passes without an answer: a second attempt starts.
  ASSERT_TRUE(h.TickUntil([&] { return h.store->Uploads().size() >= 2; }));
  h.store->Release(Key(1));
  ASSERT_TRUE(h.TickUntil([&] { return p.Ready(); }));
  auto r = p.Get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(h.cp->Calls().size(), 1u);
  EXPECT_EQ(ReadBatches(h.store->Objects()[Key(1)])[0][0].value, std::optional<std::string>("a"));
}

// Many submitters over several partitions on the system clock: per partition the offsets are
// contiguous and in submission order, and the committed files hold the records in that order.
TEST(BatcherTest, ConcurrentSubmittersKeepPerPartitionOrder) {
  BatcherConfig cfg = TestConfig();
  cfg.BatchTimeout = std::chrono::milliseconds(20);
  cfg.BuilderConfig.UncompressedByteLimit = 4096;  // some files fill up
  Harness h(cfg, &core::SystemClock());
  constexpr int kPartitions = 12;
  constexpr int kBatches = 25;
  struct Sent {
    std::vector<std::string> values;
    std::vector<Harness::Pending> pending;
    std::vector<size_t> sizes;
  };
  std::vector<Sent> sent(kPartitions);
  std::vector<std::thread> threads;
  for (int part = 0; part < kPartitions; ++part) {
    threads.emplace_back([&, part] {
      for (int k = 0; k < kBatches; ++k) {
        std::vector<segment::Record> recs;
        const int n = 1 + (k + part) % 5;
        for (int i = 0; i < n; ++i) {
          std::string v = core::Sprintf("p%d-b%d-r%d-%s", part, k, i,
                                        std::string(static_cast<size_t>(k * 7 % 50), 'x'));
          sent[part].values.push_back(v);
          recs.push_back(Rec(static_cast<uint32_t>(1 + part % 3), static_cast<uint32_t>(part), v));
        }
        sent[part].sizes.push_back(recs.size());
        // The next batch is submitted once this one has its place, as a connection does.
        sent[part].pending.push_back(h.Submit(Batch(std::move(recs))));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int part = 0; part < kPartitions; ++part) {
    uint64_t next = 0;
    for (int k = 0; k < kBatches; ++k) {
      auto r = sent[part].pending[k].Get();
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_EQ(r->Offsets.size(), sent[part].sizes[k]);
      for (uint64_t o : r->Offsets) EXPECT_EQ(o, next++) << "partition " << part;
    }
  }
  // Read the partitions back in commit order from the uploaded files.
  auto objects = h.store->Objects();
  std::map<uint32_t, std::vector<std::string>> read;
  size_t files = 0;
  for (const auto& call : h.cp->Calls()) {
    for (const auto& req : call.requests()) {
      ++files;
      const std::string& file = objects[Key(req.file_metadata().file_id())];
      ASSERT_FALSE(file.empty());
      for (const auto& batch : ReadBatches(file)) {
        for (const auto& rec : batch) read[rec.shard].push_back(*rec.value);
      }
    }
  }
  EXPECT_GT(files, 1u);
  for (int part = 0; part < kPartitions; ++part) {
    EXPECT_EQ(read[static_cast<uint32_t>(part)], sent[part].values) << "partition " << part;
  }
  Statistics s = h.b->Stats();
  EXPECT_EQ(s.InflightClientBatches, 0);
  EXPECT_EQ(s.InflightByteCount, 0);
}

TEST(BatcherTest, FlushEndLineOnlyForFailuresWhenAsked) {
  for (bool only_errors : {false, true}) {
    auto w = std::make_shared<instrumentation::testing::CaptureWriter>();
    instrumentation::Scope scope(logging::Logger(instrumentation::testing::CaptureLogger(w)),
                                 std::make_shared<instrumentation::NoopMetrics>(), nullptr);
    BatcherConfig cfg = TestConfig();
    cfg.OnlyEmitErrorMetrics = only_errors;
    Harness h(cfg, nullptr, scope);
    h.store->Fail(Key(2), core::Error("nope"));
    auto ok = h.Submit(Batch({Rec(1, 0, "a")}));
    h.FlushTick();
    ASSERT_TRUE(h.TickUntil([&] { return ok.Ready(); }));
    auto bad = h.Submit(Batch({Rec(1, 0, "b")}));
    h.FlushTick();
    ASSERT_TRUE(h.TickUntil([&] { return bad.Ready(); }));
    EXPECT_TRUE(ok.Get().ok());
    EXPECT_FALSE(bad.Get().ok());
    // The open file is failed behind it at the next transition tick.
    ASSERT_TRUE(h.TickUntil([&] { return !w->Matching("prior flush failed").empty(); }));
    size_t successes = 0, failures = 0;
    for (const std::string& line : w->Matching("flush_end")) {
      if (line.find("nope") != std::string::npos) {
        ++failures;
      } else {
        ++successes;
      }
    }
    EXPECT_EQ(successes, only_errors ? 0u : 1u);
    // The failed file, and the open file failed behind it.
    EXPECT_EQ(failures, 2u);
    auto failed = w->Matching("0000000000000002");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_THAT(failed[0], HasSubstr("flushAsync failed"));
  }
}

TEST(BatcherTest, InjectedSubmitFaultFailsTheSubmitter) {
  Harness h;
  chaos::SetEnabledForTest(true);
  auto scenario = std::make_shared<chaos::Scenario>();
  scenario->Faults[std::string(chaos::FaultBatcherSubmit)] = chaos::Fault{1, core::Duration(0)};
  chaos::ActivateScenario(scenario);
  auto r = core::RunSync(h.b->SubmitForKafka(h.ctx, Batch({Rec(1, 0, "a")}), std::nullopt));
  chaos::DeactivateScenario();
  chaos::SetEnabledForTest(false);
  // The queue may take the batch even though the submission's context was cancelled: then the
  // batch is committed while the submitter hears the fault.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "submit failed, err: chaos failure");
  h.FlushTick();
  ASSERT_TRUE(h.TickUntil([&] { return h.b->Stats().InflightClientBatches == 0; }));
  EXPECT_EQ(h.b->Stats().InflightByteCount, 0);
}

TEST(BatcherTest, WatchdogReportsStalledSubmissionsWithBytesInFlight) {
  auto w = std::make_shared<instrumentation::testing::CaptureWriter>();
  instrumentation::Scope scope(logging::Logger(instrumentation::testing::CaptureLogger(w)),
                               std::make_shared<instrumentation::NoopMetrics>(), nullptr);
  BatcherConfig cfg = TestConfig();
  cfg.BatchTimeout = std::chrono::hours(1);
  Harness h(cfg, nullptr, scope);
  h.store->HoldAll(true);
  // Nothing in flight: the watchdog stays quiet.
  h.Advance(std::chrono::minutes(5));
  h.Settle();
  EXPECT_TRUE(w->Matching("batcher_submit_watchdog_fired").empty());
  auto p = h.Submit(Batch({Rec(1, 0, "stuck")}));
  h.Settle();  // the run loop takes the batch
  // Bytes in flight and no submission for more than 60 s at a watchdog tick (every 120 s).
  h.Advance(std::chrono::seconds(250));
  ASSERT_TRUE(w->WaitFor("batcher_submit_watchdog_fired"));
  auto lines = w->Matching("batcher_submit_watchdog_fired");
  EXPECT_THAT(lines[0], HasSubstr("[invariant violation]"));
  EXPECT_THAT(lines[0],
              HasSubstr("\"InflightByteCount\":" + std::to_string(5 + sizeof(segment::Record))));
  EXPECT_THAT(lines[0], HasSubstr("last_submit_age"));
}

}  // namespace
}  // namespace vt::stream::batcher
