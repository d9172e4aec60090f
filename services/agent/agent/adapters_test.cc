// The batcher's fakes come first: they name the generic cache's token as `cache::Token` from
// inside vt::stream, which the stream metadata caches' namespace would otherwise shadow.
#include "pkg/stream/batcher/testing/fakes.h"

#include <gtest/gtest.h>

#include <atomic>

#include "pkg/core/executor.h"
#include "pkg/instrumentation/metrics.h"
#include "services/agent/agent/adapters.h"

namespace vt::agent {
namespace {

instrumentation::Scope Noop() {
  return instrumentation::Scope(logging::NewNoopLogger(),
                                std::make_shared<instrumentation::NoopMetrics>(), nullptr);
}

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
  core::Error e = core::RunSync(adapter->PutBytes(ctx, "mem://", "a/b", bytes, 0));
  ASSERT_FALSE(e) << e.message();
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

TEST(ProduceBatcherAdapter, CarriesOffsetsAndResolvesTheSequencingPromise) {
  namespace sb = stream::batcher;
  auto cp = std::make_shared<sb::testing::FakeControlPlane>();
  sb::BatcherConfig cfg;
  cfg.InflightMaxBytes = 1 << 30;
  cfg.InflightMaxFiles = 1000;
  cfg.BucketURL = "mem://";
  cfg.BatchTimeout = std::chrono::milliseconds(50);
  auto batcher = sb::NewBatcher(core::Context(), std::make_shared<sb::testing::MemStore>(),
                                std::make_shared<sb::testing::RecordingCache>(), cp, Noop(), cfg);
  auto p = core::WithCancel(core::Context());
  core::Context ctx = p.first;
  auto run = [](core::Context c, std::shared_ptr<sb::Batcher> b) -> core::Task<void> {
    (void)co_await b->Run(c);
  };
  core::Spawn(run(ctx, batcher));

  auto adapter = NewProduceBatcher(batcher);
  EXPECT_EQ(adapter->ShouldBackpressure(), (std::pair<bool, int>{false, 0}));
  kafka::agent::produce::SubmitBatch batch;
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
  EXPECT_EQ(r->Offsets, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(r->FirstOffsets.size(), 3u);
  EXPECT_EQ(r->Outcomes.size(), 3u);
  ASSERT_TRUE(sequenced.IsDone());
  EXPECT_TRUE(sequenced.Wait().first);
  p.second();
}

}  // namespace
}  // namespace vt::agent
