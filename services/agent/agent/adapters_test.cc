// The batcher's fakes come first: they name the generic cache's token as `cache::Token` from
// inside vt::stream, which the stream metadata caches' namespace would otherwise shadow.
// clang-format off
#include "pkg/stream/batcher/testing/fakes.h"
// clang-format on

#include "services/agent/agent/adapters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/blob/driver.h"
#include "pkg/blob/multi_bucket.h"
#include "pkg/blob/single_bucket.h"
#include "pkg/core/executor.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/stream/batcher/pooled_bytes.h"

namespace vt::agent {
namespace {

// Gives the tests a scope that logs nowhere and records no metrics, so a result depends only on
// the code being exercised.
instrumentation::Scope Noop() {
  return instrumentation::Scope(logging::NewNoopLogger(),
                                std::make_shared<instrumentation::NoopMetrics>(), nullptr);
}

// Close only counts and leaves the string intact, so a double close shows up as a count of 2
// instead of being hidden. The counter is atomic so it can be read whichever thread did the
// closing.
class CountingBytes final : public stream::batcher::FileBytes {
 public:
  explicit CountingBytes(std::string b) : b_(std::move(b)) {}
  std::string_view Bytes() const override { return b_; }
  void Close() override { closes.fetch_add(1); }
  std::atomic<int> closes{0};

 private:
  std::string b_;
};

TEST(BatcherObjectStore, WritesTheBytesAndClosesThemOnce) {
  blob::StorePtr store = blob::NewStore(Noop());
  // The batcher hands over a context with the upload's deadline.
  auto dl = core::WithTimeout(core::Context(), std::chrono::seconds(30), core::SystemClock());
  core::Context ctx = dl.first;
  auto adapter = NewBatcherObjectStore(store);
  auto bytes = std::make_shared<CountingBytes>("segment bytes");
  // RunSync returns once the adapter's task has finished, so the close count read next is final
  // for this upload.
  core::Error e = core::RunSync(adapter->PutBytes(ctx, "mem://", "a/b", bytes, 0));
  ASSERT_FALSE(e) << e.message();
  // Exactly one matters in both directions: 0 would leave the bytes held after the write, and 2
  // would give up a hold that belongs to someone else.
  EXPECT_EQ(bytes->closes.load(), 1);
  auto got = store->GetBytes(ctx, "mem://", "a/b");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "segment bytes");

  // A failed write closes the bytes too (an unknown scheme cannot be written).
  auto failing = std::make_shared<CountingBytes>("x");
  e = core::RunSync(adapter->PutBytes(ctx, "nope://", "k", failing, 0));
  EXPECT_TRUE(e);
  EXPECT_EQ(failing->closes.load(), 1);
}

// A memory sub-bucket whose whole-object uploads wait at a gate once they hold the bytes.
class GatedBucket final : public blob::Bucket {
 public:
  // Only PutBytes waits at the gate. The other overrides forward straight to the inner bucket, so
  // attributes can be read whatever the gate's state.
  explicit GatedBucket(blob::BucketPtr inner) : inner_(std::move(inner)) {}

  // The gate opens for good: open_ is never reset, so uploads arriving after this call pass
  // without waiting.
  void Release() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // held_ is never cleared, so a call made after the upload has arrived returns at once, and the
  // order in which the two threads get here does not matter.
  void WaitUntilHeld() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return held_; });
  }

  core::Result<blob::ObjectAttributes> Attributes(const core::Context& ctx,
                                                  const std::string& key) override {
    return inner_->Attributes(ctx, key);
  }
  core::Error Delete(const core::Context& ctx, const std::string& key) override {
    return inner_->Delete(ctx, key);
  }
  blob::ListIteratorPtr List(const blob::BucketListOptions& opts) override {
    return inner_->List(opts);
  }
  core::Result<blob::ReadStreamPtr> NewRangeReader(const core::Context& ctx, const std::string& key,
                                                   int64_t offset, int64_t length) override {
    return inner_->NewRangeReader(ctx, key, offset, length);
  }
  core::Result<blob::ReadStreamPtr> NewReader(const core::Context& ctx,
                                              const std::string& key) override {
    return inner_->NewReader(ctx, key);
  }
  core::Result<blob::WriteStreamPtr> NewWriter(const core::Context& ctx, const std::string& key,
                                               const blob::BucketWriterOptions& opts) override {
    return inner_->NewWriter(ctx, key, opts);
  }
  core::Error PutBytes(const core::Context& ctx, const std::string& key, std::string_view data,
                       const blob::BucketWriterOptions& opts) override {
    {
      // The lock covers only the wait, not the inner write. While waiting, cv_ gives up mu_, which
      // lets WaitUntilHeld see held_ and Release set open_.
      std::unique_lock l(mu_);
      held_ = true;
      // Both flags share one condition variable, so everyone is woken and each waiter rechecks its
      // own predicate.
      cv_.notify_all();
      cv_.wait(l, [&] { return open_; });
    }
    // data is a view that is read only now, after the gate. Whoever owns the buffer must therefore
    // keep it alive and unchanged for the whole wait, which is the property the multi-bucket test
    // checks.
    return inner_->PutBytes(ctx, key, data, opts);
  }
  // This path does not stop at the gate. A test that calls WaitUntilHeld needs the upload to reach
  // this bucket through PutBytes.
  core::Error PutBytesPooled(const core::Context& ctx, const std::string& key,
                             blob::PooledBytesPtr value,
                             const blob::BucketWriterOptions& opts) override {
    return inner_->PutBytesPooled(ctx, key, std::move(value), opts);
  }
  core::Result<std::string> SignedURL(const core::Context& ctx, const std::string& key,
                                      const blob::SignedURLOptions& opts) override {
    return inner_->SignedURL(ctx, key, opts);
  }

 private:
  blob::BucketPtr inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, open_ = false;
};

// A store whose one bucket is a three-way multi-bucket; it serves only uploads.
class MultiBucketStore final : public blob::Store {
 public:
  explicit MultiBucketStore(blob::BucketPtr multi) : multi_(std::move(multi)) {}
  blob::Store& AsStore() override { return *this; }
  // The bucket URL is ignored because there is just one bucket. The pooled value is moved on
  // rather than copied, so its lifetime is decided by the multi-bucket below.
  core::Error PutBytes(const core::Context& ctx, std::string_view, std::string_view key,
                       blob::PooledBytesPtr value, const blob::PutStreamOptions& opts) override {
    return multi_->PutBytesPooled(ctx, std::string(key), std::move(value),
                                  blob::SizedWriterOptions(opts));
  }
  core::Result<blob::ObjectAttributes> Attributes(const core::Context&, std::string_view,
                                                  std::string_view) override {
    return Unused();
  }
  core::Error Delete(const core::Context&, std::string_view, std::string_view) override {
    return Unused();
  }
  core::Result<std::string> GetBytes(const core::Context&, std::string_view,
                                     std::string_view) override {
    return Unused();
  }
  core::Result<std::string> GetBytesRange(const core::Context&, std::string_view, std::string_view,
                                          uint64_t, uint64_t) override {
    return Unused();
  }
  core::Result<blob::ReadStreamPtr> GetStream(const core::Context&, std::string_view,
                                              std::string_view) override {
    return Unused();
  }
  core::Result<blob::ReadStreamPtr> GetStreamRange(const core::Context&, std::string_view,
                                                   std::string_view, uint64_t, uint64_t) override {
    return Unused();
  }
  core::Result<blob::ListIteratorPtr> List(const core::Context&, std::string_view,
                                           std::string_view) override {
    return Unused();
  }
  core::Result<blob::WriteStreamPtr> PutStream(const core::Context&, std::string_view,
                                               std::string_view,
                                               const blob::PutStreamOptions&) override {
    return Unused();
  }
  core::Result<std::string> SignedURL(const core::Context&, std::string_view, std::string_view,
                                      const blob::SignedURLOptions&) override {
    return Unused();
  }

 private:
  // An error converts to every Result type above, so an unexpected call comes back as a failure
  // and not as an empty success.
  static core::Error Unused() { return core::Error("not used by this test"); }
  blob::BucketPtr multi_;
};

TEST(BatcherObjectStore, PooledBufferOutlivesTheThirdUploadOfAMultiBucket) {
  namespace sb = stream::batcher;
  auto scope = std::make_shared<instrumentation::Scope>(Noop());
  // Each call builds a new memory driver, so the three sub-buckets share no objects and one found
  // in the third was written by the third upload.
  auto mem = [&] {
    return blob::NewSingleBucket(
        blob::NewMemDriver(),
        {ratelimit::AlwaysClosed(), ratelimit::AlwaysClosed(), ratelimit::AlwaysClosed()}, scope);
  };
  blob::BucketPtr first = mem(), second = mem();
  // Kept as a GatedBucket pointer, since the test needs the gate's own methods as well as the
  // bucket interface.
  auto third = std::make_shared<GatedBucket>(mem());
  auto multi = blob::NewMultiBuckets({first, second, third}, scope);
  ASSERT_TRUE(multi.ok());
  auto adapter = NewBatcherObjectStore(std::make_shared<MultiBucketStore>(*multi));

  auto pool =
      std::make_shared<sb::BufferPool>([] { return std::make_unique<sb::FileBuffer>(); }, 0);
  auto buf = pool->Get();
  buf->data = std::string(64 << 10, 's');
  auto bytes = std::make_shared<sb::PooledFileBytes>(std::move(buf), pool);
  bytes->IncRefCount();  // the one upload attempt

  auto dl = core::WithTimeout(core::Context(), std::chrono::seconds(30), core::SystemClock());
  // This has to return while the third upload is still held, because the gate opens only further
  // down. Two finished uploads out of three are enough for success.
  core::Error e =
      core::RunSync(adapter->PutBytes(dl.first, "vellumtide_multi://", "seg", bytes, 0));
  ASSERT_FALSE(e) << e.message();
  // Marked before the checks below, so that the held upload is the only thing left keeping the
  // buffer out of the pool.
  bytes->MarkRetrierDone();
  // Quorum reached with the third upload still reading the buffer: it must not be recycled.
  third->WaitUntilHeld();
  EXPECT_FALSE(bytes->ReturnedToPool());
  EXPECT_EQ(pool->Idle(), 0u);

  third->Release();
  // The third upload ends on another thread with no signal to the test, so the return is polled
  // every 5 ms for at most 20 seconds. The steady clock keeps that limit independent of wall-clock
  // changes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!bytes->ReturnedToPool() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(bytes->ReturnedToPool());
  auto stored = third->Attributes(dl.first, "seg");
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  // 64 << 10 is 65536, the full length of the buffer filled above, so the late upload stored the
  // whole segment.
  EXPECT_EQ(stored->size, 64 << 10);
}

TEST(ProduceBatcherAdapter, CarriesOffsetsAndResolvesTheSequencingPromise) {
  namespace sb = stream::batcher;
  auto cp = std::make_shared<sb::testing::FakeControlPlane>();
  sb::BatcherConfig cfg;
  // 1 << 30 bytes (1 GiB) and 1000 files are far above what three tiny records need, so these
  // limits do not push back on the submission.
  cfg.InflightMaxBytes = 1 << 30;
  cfg.InflightMaxFiles = 1000;
  cfg.BucketURL = "mem://";
  cfg.BatchTimeout = std::chrono::milliseconds(50);
  auto batcher = sb::NewBatcher(core::Context(), std::make_shared<sb::testing::MemStore>(),
                                std::make_shared<sb::testing::RecordingCache>(), cp, Noop(), cfg);
  auto p = core::WithCancel(core::Context());
  core::Context ctx = p.first;
  // The lambda captures nothing and takes its arguments by value. They are copied into the
  // coroutine's frame and live as long as the task, whereas captures would live only as long as
  // the lambda object.
  auto run = [](core::Context c, std::shared_ptr<sb::Batcher> b) -> core::Task<void> {
    (void)co_await b->Run(c);
  };
  // The run loop has to be going before the submission below, which blocks this thread until the
  // batcher has answered.
  core::Spawn(run(ctx, batcher));

  // Fetches waiting on this agent learn of the commit through the arrivals.
  auto arrivals = std::make_shared<kafka::agent::fetch::RecordArrivals>();
  auto adapter = NewProduceBatcher(batcher, arrivals);
  EXPECT_EQ(adapter->ShouldBackpressure(), (std::pair<bool, int>{false, 0}));
  kafka::agent::produce::SubmitBatch batch;
  // All three records go to stream 7, shard 0, with values v0, v1 and v2. That makes three offsets
  // but a single partition to announce.
  for (int i = 0; i < 3; ++i) {
    stream::segment::Record r;
    r.StreamID = 7;
    r.ShardID = 0;
    r.Value = "v" + std::to_string(i);
    r.Timestamp = core::WallTime(std::chrono::seconds(1'700'000'000));
    batch.Records.push_back(std::move(r));
  }
  // The Kafka server hands the Produce path a future that may be resolved more than once.
  kafka::agent::produce::SequencingPromise sequenced = futures::NewMultiResolve<bool>();
  auto r = core::RunSync(adapter->SubmitForKafka(ctx, std::move(batch), sequenced));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The fake control plane starts empty, so the first record gets offset 0 and the others follow
  // in submission order.
  EXPECT_EQ(r->Offsets, (std::vector<uint64_t>{0, 1, 2}));
  // First offsets and outcomes are given per record, not per partition: three entries each,
  // although only one partition was written.
  EXPECT_EQ(r->FirstOffsets.size(), 3u);
  EXPECT_EQ(r->Outcomes.size(), 3u);
  // Checked before Wait, so an unresolved promise fails the test here instead of blocking it.
  ASSERT_TRUE(sequenced.IsDone());
  EXPECT_TRUE(sequenced.Wait().first);
  EXPECT_EQ(arrivals->Generation({7, 0}), 1u) << "one announcement per committed partition";
  // Shard 1 of the same stream received nothing, so its generation stays at 0: announcements go by
  // shard, not by whole stream.
  EXPECT_EQ(arrivals->Generation({7, 1}), 0u);

  // A submission that fails announces nothing.
  kafka::agent::produce::SubmitBatch late;
  late.Records.push_back(stream::segment::Record{});
  late.Records.back().StreamID = 7;
  auto ended = core::WithCancel(core::Context());
  // Cancelled before the submission, so it starts with an ended context. The run loop has its own
  // context and keeps running.
  ended.second();
  auto failed = core::RunSync(adapter->SubmitForKafka(ended.first, std::move(late), std::nullopt));
  EXPECT_FALSE(failed.ok());
  // Still 1 from the first batch; an announcement for the failed one would have made it 2.
  EXPECT_EQ(arrivals->Generation({7, 0}), 1u);
  // Cancels the context the run loop was given, and comes last because both submissions need the
  // batcher.
  p.second();
}

}  // namespace
}  // namespace vt::agent
