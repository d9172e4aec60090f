#include "pkg/kafka/agent/fetch/shared_lookups.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "pkg/kafka/agent/fetch/handler.h"
#include "pkg/xsync/wait.h"

namespace vt::kafka::agent::fetch {
namespace {

using namespace std::chrono_literals;
using Stream = streampb::GetRecordsBatchRequest::Stream;

// Runs the lookup on a thread of its own, outside the executor.
std::future<core::Result<SharedLookupAnswer>> Start(SharedPointerLookups& lookups,
                                                    core::Context ctx,
                                                    std::vector<Stream> streams) {
  return std::async(std::launch::async, [&lookups, ctx, streams = std::move(streams)]() mutable {
    return core::RunSync(lookups.Lookup(ctx, std::move(streams)));
  });
}

// Answers each shard with its offset as the high watermark; holds every call until released
// when `hold` is set, and fails them when `fail` is set.
class CountingPointers final : public PointerSource {
 public:
  core::Task<core::Result<std::vector<streampb::GetRecordsResponse>>> Submit(
      core::Context ctx, std::vector<Stream> streams) override {
    {
      std::lock_guard lock(mu);
      calls.push_back(streams);
    }
    called.notify_all();
    if (hold) {
      core::Error err = co_await xsync::AwaitEvent(release, ctx);
      if (err) co_return err;
    }
    if (fail) co_return core::Error("control plane unavailable");
    std::vector<streampb::GetRecordsResponse> out;
    for (const auto& s : streams) {
      for (const auto& sh : s.shards()) {
        streampb::GetRecordsResponse r;
        r.mutable_extended_shard_info()->set_last_offset(sh.offset() + 1000 * sh.shard_id());
        out.push_back(r);
      }
    }
    co_return out;
  }
  size_t Calls() {
    std::lock_guard lock(mu);
    return calls.size();
  }
  // Whether n calls came within 10 s.
  bool AwaitCalls(size_t n) {
    std::unique_lock lock(mu);
    return called.wait_for(lock, 10s, [&] { return calls.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable called;
  std::vector<std::vector<Stream>> calls;
  bool hold = false;
  bool fail = false;
  core::Event release;
};

// Whether n positions have been answered from lookups already under way, within 10 s.
bool AwaitJoined(const SharedPointerLookups& lookups, uint64_t n) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (lookups.Joined() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

Stream StreamOf(uint32_t id, std::vector<std::pair<uint32_t, uint64_t>> shards) {
  Stream s;
  s.set_stream_id(id);
  s.set_upper_bound(streampb::HIGH_WATERMARK);
  for (auto [shard, offset] : shards) {
    auto* sh = s.add_shards();
    sh->set_shard_id(shard);
    sh->set_offset(offset);
    sh->set_limit(1'000'000);
  }
  return s;
}

class SharedLookupsTest : public ::testing::Test {
 protected:
  core::Context Ctx() { return core::WithTimeout(core::Context(), 1h, clock_).first; }
  core::Result<SharedLookupAnswer> Look(std::vector<Stream> streams) {
    return Start(lookups_, Ctx(), std::move(streams)).get();
  }
  static std::vector<uint64_t> Watermarks(const SharedLookupAnswer& a) {
    std::vector<uint64_t> out;
    for (const auto& r : a.answers) out.push_back(r->extended_shard_info().last_offset());
    return out;
  }

  core::FakeClock clock_;
  std::shared_ptr<CountingPointers> source_ = std::make_shared<CountingPointers>();
  std::shared_ptr<RecordArrivals> arrivals_ = std::make_shared<RecordArrivals>();
  SharedPointerLookups lookups_{source_, arrivals_, clock_};
};

TEST_F(SharedLookupsTest, ConcurrentFetchesOfOnePositionShareOneLookup) {
  source_->hold = true;
  std::vector<std::future<core::Result<SharedLookupAnswer>>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(Start(lookups_, Ctx(), {StreamOf(1, {{0, 40}, {1, 7}})}));
  }
  // Another position of the same partition is a question of its own.
  auto other = Start(lookups_, Ctx(), {StreamOf(1, {{0, 41}})});
  // Two of the three fetches take both positions from the lookups the first one asked for.
  // Released either way, so that a failure does not leave the fetches waiting.
  const bool joined = AwaitJoined(lookups_, 4);
  source_->release.Set();
  ASSERT_TRUE(joined) << lookups_.Joined();
  for (auto& w : waiting) {
    auto got = w.get();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(Watermarks(*got), (std::vector<uint64_t>{40, 1007}));
    ASSERT_EQ(got->seen.size(), 2u);
    EXPECT_EQ(got->seen[1].key, (PartitionKey{1, 1}));
  }
  auto o = other.get();
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(Watermarks(*o), std::vector<uint64_t>{41});
  // Each position was asked for once, whichever fetch happened to ask.
  size_t shards = 0;
  for (const auto& call : source_->calls) shards += call.size();
  EXPECT_EQ(shards, 3u);
}

TEST_F(SharedLookupsTest, AnAnswerIsHandedOutForItsWindowUntilRecordsArrive) {
  ASSERT_TRUE(Look({StreamOf(1, {{0, 40}})}).ok());
  clock_.Advance(kSharedLookupWindow - 1ms);
  ASSERT_TRUE(Look({StreamOf(1, {{0, 40}})}).ok());
  EXPECT_EQ(source_->Calls(), 1u) << "asked again within the window";
  clock_.Advance(1ms);
  ASSERT_TRUE(Look({StreamOf(1, {{0, 40}})}).ok());
  EXPECT_EQ(source_->Calls(), 2u) << "an answer used past its window";
  // Records committed on the partition make the remembered answer stale at once; another
  // partition's records do not.
  arrivals_->Notify(PartitionKey{1, 5});
  ASSERT_TRUE(Look({StreamOf(1, {{0, 40}})}).ok());
  EXPECT_EQ(source_->Calls(), 2u);
  arrivals_->Notify(PartitionKey{1, 0});
  auto fresh = Look({StreamOf(1, {{0, 40}})});
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(source_->Calls(), 3u) << "an answer from before the records arrived";
  EXPECT_EQ(fresh->seen[0].generation, 1u);
  // Finished answers are forgotten after their window.
  clock_.Advance(2 * kSharedLookupWindow);
  ASSERT_TRUE(Look({StreamOf(2, {{0, 0}})}).ok());
  EXPECT_EQ(lookups_.Remembered(), 1u);
}

TEST_F(SharedLookupsTest, AFailureReachesEveryWaiterAndIsNotHandedOutAgain) {
  source_->hold = true;
  source_->fail = true;
  auto a = Start(lookups_, Ctx(), {StreamOf(1, {{0, 40}})});
  auto b = Start(lookups_, Ctx(), {StreamOf(1, {{0, 40}})});
  const bool joined = AwaitJoined(lookups_, 1);
  source_->release.Set();
  ASSERT_TRUE(joined);
  for (auto* f : {&a, &b}) {
    auto got = f->get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "control plane unavailable");
  }
  source_->fail = false;
  auto again = Look({StreamOf(1, {{0, 40}})});
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(source_->Calls(), 2u);
  EXPECT_EQ(lookups_.Joined(), 1u);
}

// The fetch that started a lookup may go away (its connection closed); the fetches that joined
// it still get the answer.
TEST_F(SharedLookupsTest, TheStarterLeavingDoesNotFailTheOthers) {
  source_->hold = true;
  auto starter = core::WithTimeout(core::Context(), 1h, clock_);
  auto first = Start(lookups_, starter.first, {StreamOf(1, {{0, 40}})});
  ASSERT_TRUE(source_->AwaitCalls(1));
  auto joined = Start(lookups_, Ctx(), {StreamOf(1, {{0, 40}})});
  starter.second();
  auto gone = first.get();
  EXPECT_FALSE(gone.ok());
  source_->release.Set();
  auto got = joined.get();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(Watermarks(*got), std::vector<uint64_t>{40});
  EXPECT_EQ(source_->Calls(), 1u);
  EXPECT_EQ(lookups_.Joined(), 1u);
}

TEST(RecordArrivals, WatchesWakeOnTheirPartitionsOnly) {
  auto arrivals = std::make_shared<RecordArrivals>();
  const PartitionKey p0{1, 0}, p1{1, 1};
  core::Event woken, other;
  core::Registration w = arrivals->Watch({{p0, 0}}, woken);
  core::Registration o = arrivals->Watch({{p1, 0}}, other);
  arrivals->Notify(p0);
  EXPECT_TRUE(woken.IsSet());
  EXPECT_FALSE(other.IsSet());
  EXPECT_EQ(arrivals->Generation(p0), 1u);
  EXPECT_EQ(arrivals->Generation(p1), 0u);
  // Records that came after the partition was seen, before the watch began, wake it at once.
  core::Event late;
  core::Registration l = arrivals->Watch({{p1, 0}, {p0, 0}}, late);
  EXPECT_TRUE(late.IsSet());
  // A dropped watch is not woken.
  o.Reset();
  arrivals->Notify(p1);
  EXPECT_FALSE(other.IsSet());
}

}  // namespace
}  // namespace vt::kafka::agent::fetch
