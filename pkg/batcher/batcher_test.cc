#include "pkg/batcher/batcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "pkg/batcher/get_records_batcher.h"
#include "pkg/batcher/sharded_holder.h"
#include "pkg/instrumentation/test_util.h"

namespace vt::batcher {
namespace {

using namespace std::chrono_literals;
using instrumentation::testing::CaptureLogger;
using instrumentation::testing::CaptureWriter;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

struct Item {
  int id = 0;
  int64_t cost = 1;
  int64_t GetCost() const { return cost; }
};

template <class F>
bool WaitUntil(F pred) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

template <class T>
std::future<std::optional<T>> Start(core::Task<T> task) {
  auto wrapped = [](core::Task<T> t) -> core::Task<std::optional<T>> {
    co_return co_await std::move(t);
  };
  return core::asio::co_spawn(core::Executor::Default().executor(), wrapped(std::move(task)),
                              core::asio::use_future);
}

template <class T>
bool Ready(const std::future<T>& f) {
  return f.wait_for(0ms) == std::future_status::ready;
}

core::Context Deadline(core::Duration d = 1h) {
  return core::WithTimeout(core::Context(), d).first;
}

// A batcher over Items whose flush records the ids of each batch and answers id * 10.
struct Fixture {
  explicit Fixture(BatcherConfig cfg = {}, core::Error flush_err = {}) {
    b = NewBatcher<Item, int>(
        instrumentation::Scope(logging::Logger(CaptureLogger(lines)), nullptr, nullptr), cfg,
        "test_batcher",
        [this, flush_err](core::Context ctx, std::vector<BatchPtr<Item, int>> batch) {
          return Flush(this, ctx, std::move(batch), flush_err);
        },
        clock);
    run = Start(b->Run(shutdown.first));
  }
  ~Fixture() {
    shutdown.second();
    if (run.valid()) run.wait_for(10s);
  }
  static core::Task<core::Error> Flush(Fixture* self, core::Context ctx,
                                       std::vector<BatchPtr<Item, int>> batch, core::Error err) {
    std::vector<int> ids;
    for (auto& x : batch) ids.push_back(x->Request().id);
    {
      std::lock_guard lock(self->mu);
      self->flushes.push_back(ids);
      self->flush_left.push_back(ctx.Remaining(self->clock).value_or(core::Duration(-1)));
    }
    if (self->hold) (void)co_await xsync::AwaitEvent(*self->hold, core::Context());
    if (err) co_return err;
    for (auto& x : batch) x->Resolve(x->Request().id * 10);
    co_return core::Error();
  }
  // A request context with a deadline on the fixture's clock, as the batcher measures it.
  core::Context Deadline(core::Duration d = 1h) {
    ++ctx_timers;
    // Kept for the fixture's life, so that each context's deadline timer stays pending (a
    // context let go takes its timer along) and Tick can tell the run loop's ticker from them.
    contexts.push_back(core::WithTimeout(core::Context(), d, clock));
    return contexts.back().first;
  }
  std::vector<std::vector<int>> Flushes() {
    std::lock_guard lock(mu);
    return flushes;
  }
  // Steps one batch time-out once the run loop waits on its ticker.
  void Tick(core::Duration d = defaultBatchTimeout) {
    bool armed = WaitUntil([&] { return clock.PendingTimers() > ctx_timers; });
    ASSERT_TRUE(armed) << clock.PendingTimers() << " pending, " << ctx_timers << " contexts";
    clock.Advance(d);
  }
  // Waits until n requests reached the run loop's hand-over queue.
  bool HandedOver(int64_t n) {
    auto* impl = static_cast<internal::BatcherImpl<Item, int>*>(b.get());
    return WaitUntil([&] { return impl->HandedOver() >= n; });
  }
  size_t ctx_timers = 0;
  std::vector<std::pair<core::Context, core::CancelFunc>> contexts;

  core::FakeClock clock;
  std::shared_ptr<CaptureWriter> lines = std::make_shared<CaptureWriter>();
  std::pair<core::Context, core::CancelFunc> shutdown = core::WithCancel(core::Context());
  std::shared_ptr<Batcher<Item, int>> b;
  std::future<std::optional<core::Error>> run;
  std::mutex mu;
  std::vector<std::vector<int>> flushes;
  std::vector<core::Duration> flush_left;
  // When set before the requests are submitted, every flush waits for it before answering.
  std::optional<core::Event> hold;
};

TEST(Batcher, RefusesAContextWithoutDeadline) {
  Fixture f;
  auto r = Start(f.b->Submit(core::Context(), Item{1}));
  ASSERT_TRUE(WaitUntil([&] { return Ready(r); }));
  auto res = *r.get();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "cannot submit request to batcher without context deadline");
  // The refused request never joins a batch: the next flush holds only the request after it.
  auto next = Start(f.b->Submit(f.Deadline(), Item{2}));
  ASSERT_TRUE(f.HandedOver(1));
  f.Tick();
  ASSERT_TRUE(WaitUntil([&] { return Ready(next); }));
  EXPECT_EQ(**next.get(), 20);
  EXPECT_THAT(f.Flushes(), ElementsAre(ElementsAre(2)));
}

TEST(Batcher, FlushesAtTheCountLimitAndOpensANewBatch) {
  BatcherConfig cfg;
  cfg.MaxItemsPerBatch = 3;
  Fixture f(cfg);
  std::vector<std::future<std::optional<core::Result<int>>>> rs;
  for (int i = 1; i <= 3; ++i) rs.push_back(Start(f.b->Submit(f.Deadline(), Item{i})));
  ASSERT_TRUE(WaitUntil([&] { return f.Flushes().size() == 1; }));
  for (auto& r : rs) ASSERT_TRUE(WaitUntil([&] { return Ready(r); }));
  std::vector<int> got;
  for (auto& r : rs) got.push_back(**r.get());
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ElementsAre(10, 20, 30));
  // Without a tick the next three fill the new batch together; a batch flushed early would
  // have gone out with fewer.
  rs.clear();
  for (int i = 4; i <= 6; ++i) rs.push_back(Start(f.b->Submit(f.Deadline(), Item{i})));
  for (auto& r : rs) ASSERT_TRUE(WaitUntil([&] { return Ready(r); }));
  ASSERT_EQ(f.Flushes().size(), 2u);
  EXPECT_THAT(f.Flushes()[1], UnorderedElementsAre(4, 5, 6));
}

TEST(Batcher, ARequestReachingTheCostLimitFlushesWithWhatTheBatchHeld) {
  BatcherConfig cfg;
  cfg.CumulativeCostLimit = 100;
  Fixture f(cfg);
  auto cheap = Start(f.b->Submit(f.Deadline(), Item{1, 1}));
  ASSERT_TRUE(f.HandedOver(1));
  auto dear = Start(f.b->Submit(f.Deadline(), Item{2, 100}));
  ASSERT_TRUE(WaitUntil([&] { return Ready(cheap) && Ready(dear); }));
  ASSERT_EQ(f.Flushes().size(), 1u);
  EXPECT_THAT(f.Flushes()[0], ElementsAre(1, 2));
}

TEST(Batcher, ALoneRequestWaitsForTheNextTick) {
  Fixture f;
  auto r = Start(f.b->Submit(f.Deadline(), Item{7}));
  ASSERT_TRUE(f.HandedOver(1));
  // A request that arrives later, before the tick, goes out in the same flush: the lone one
  // did not go out on its own.
  auto later = Start(f.b->Submit(f.Deadline(), Item{8}));
  ASSERT_TRUE(f.HandedOver(2));
  f.Tick();
  ASSERT_TRUE(WaitUntil([&] { return Ready(r) && Ready(later); }));
  EXPECT_EQ(**r.get(), 70);
  EXPECT_THAT(f.Flushes(), ElementsAre(ElementsAre(7, 8)));
}

TEST(Batcher, FlushContextHasTheLatestDeadlineAndEndedRequestsAreDropped) {
  Fixture f;
  auto cancelled = core::WithCancel(f.Deadline());
  auto r1 = Start(f.b->Submit(f.Deadline(1s), Item{1}));
  auto r2 = Start(f.b->Submit(f.Deadline(5s), Item{2}));
  auto r3 = Start(f.b->Submit(f.Deadline(3s), Item{3}));
  auto r4 = Start(f.b->Submit(cancelled.first, Item{4}));
  ASSERT_TRUE(f.HandedOver(4));
  cancelled.second();
  f.Tick();
  ASSERT_TRUE(WaitUntil([&] { return Ready(r1) && Ready(r2) && Ready(r3) && Ready(r4); }));
  auto res4 = *r4.get();
  ASSERT_FALSE(res4.ok());
  EXPECT_THAT(res4.error().message(), StartsWith("context error in batcher: "));
  EXPECT_TRUE(core::Is(res4.error(), core::ErrCanceled()));
  ASSERT_EQ(f.Flushes().size(), 1u);
  auto ids = f.Flushes()[0];
  std::sort(ids.begin(), ids.end());
  EXPECT_THAT(ids, ElementsAre(1, 2, 3));
  EXPECT_EQ(f.flush_left[0], 5s - defaultBatchTimeout);
}

TEST(Batcher, ABatchOfOnlyEndedRequestsMakesNoCall) {
  Fixture f;
  auto c = core::WithCancel(f.Deadline());
  auto r = Start(f.b->Submit(c.first, Item{1}));
  ASSERT_TRUE(f.HandedOver(1));
  c.second();
  f.Tick();
  ASSERT_TRUE(WaitUntil([&] { return Ready(r); }));
  EXPECT_FALSE(r.get()->ok());
  ASSERT_TRUE(f.lines->WaitFor("batch_flush_end"));
  EXPECT_THAT(f.lines->Matching("batch_flush_end")[0], HasSubstr("DEBUG"));
  EXPECT_TRUE(f.Flushes().empty());
}

TEST(Batcher, AFlushErrorReachesEveryRequest) {
  BatcherConfig cfg;
  cfg.MaxItemsPerBatch = 2;
  Fixture f(cfg, core::Error("control plane down"));
  auto r1 = Start(f.b->Submit(f.Deadline(), Item{1}));
  auto r2 = Start(f.b->Submit(f.Deadline(), Item{2}));
  ASSERT_TRUE(WaitUntil([&] { return Ready(r1) && Ready(r2); }));
  EXPECT_EQ(r1.get()->error().message(), "control plane down");
  EXPECT_EQ(r2.get()->error().message(), "control plane down");
  ASSERT_TRUE(f.lines->WaitFor("batch_flush_end"));
  EXPECT_THAT(f.lines->Matching("batch_flush_end")[0], HasSubstr("control plane down"));
}

TEST(Batcher, ShutdownDrainsAndThenRefuses) {
  Fixture f;
  auto r1 = Start(f.b->Submit(f.Deadline(), Item{1}));
  auto r2 = Start(f.b->Submit(f.Deadline(), Item{2}));
  ASSERT_TRUE(f.HandedOver(2));
  f.shutdown.second();
  ASSERT_TRUE(WaitUntil([&] { return Ready(f.run); }));
  EXPECT_TRUE(core::Is(*f.run.get(), core::ErrCanceled()));
  // Answered before Run returned; the submitters resume a moment later.
  ASSERT_TRUE(WaitUntil([&] { return Ready(r1) && Ready(r2); }));
  auto a1 = *r1.get();
  auto a2 = *r2.get();
  ASSERT_TRUE(a1.ok() && a2.ok());
  EXPECT_EQ(*a1, 10);
  EXPECT_EQ(*a2, 20);
  auto late = Start(f.b->Submit(f.Deadline(), Item{3}));
  ASSERT_TRUE(WaitUntil([&] { return Ready(late); }));
  EXPECT_TRUE(core::Is(late.get()->error(), ErrClosed()));
}

// A request handed over while the run loop was busy when the shutdown came (here: waiting for the
// only flush slot to send a full batch) goes out in the last flush instead of being refused.
TEST(Batcher, ShutdownDrainsWhatWasHandedOverWhileTheLoopWasBusy) {
  BatcherConfig cfg;
  cfg.MaxItemsPerBatch = 1;
  cfg.MaxConcurrentFlushes = 1;
  Fixture f(cfg);
  core::Event gate;
  f.hold = gate;
  auto* impl = static_cast<internal::BatcherImpl<Item, int>*>(f.b.get());
  auto r1 = Start(f.b->Submit(f.Deadline(), Item{1}));
  // The first flush holds the only slot until the gate opens.
  ASSERT_TRUE(WaitUntil([&] { return f.Flushes().size() == 1; }));
  auto r2 = Start(f.b->Submit(f.Deadline(), Item{2}));
  // The loop took the second request and waits for the slot to send it.
  ASSERT_TRUE(f.HandedOver(2));
  ASSERT_TRUE(WaitUntil([&] { return impl->Queued() == 0; }));
  auto r3 = Start(f.b->Submit(f.Deadline(), Item{3}));
  ASSERT_TRUE(f.HandedOver(3));
  f.shutdown.second();
  gate.Set();
  ASSERT_TRUE(WaitUntil([&] { return Ready(f.run); }));
  ASSERT_TRUE(WaitUntil([&] { return Ready(r1) && Ready(r2) && Ready(r3); }));
  auto a3 = *r3.get();
  ASSERT_TRUE(a3.ok()) << a3.error().message();
  EXPECT_EQ(*a3, 30);
  EXPECT_EQ(**r2.get(), 20);
  EXPECT_THAT(f.Flushes(), ElementsAre(ElementsAre(1), ElementsAre(2), ElementsAre(3)));
}

TEST(Batcher, MoreSubmittersThanTheHandOverQueueAllGetIn) {
  Fixture f;
  std::vector<std::future<std::optional<core::Result<int>>>> rs;
  for (int i = 1; i <= 20; ++i) rs.push_back(Start(f.b->Submit(f.Deadline(), Item{i})));
  ASSERT_TRUE(WaitUntil([&] { return f.clock.PendingTimers() > f.ctx_timers; }));
  // Submitters still on their way to the queue get in at a later tick.
  for (auto& r : rs) {
    ASSERT_TRUE(WaitUntil([&] {
      if (!Ready(r)) f.Tick();
      return Ready(r);
    }));
  }
  size_t total = 0;
  for (const auto& fl : f.Flushes()) total += fl.size();
  EXPECT_EQ(total, 20u);
}

TEST(Batcher, ASubmitterWaitingForRoomGivesUpWithItsContext) {
  core::FakeClock clock;
  auto b = NewBatcher<Item, int>(
      instrumentation::Scope(logging::Logger(), nullptr, nullptr), {}, "idle",
      [](core::Context, std::vector<BatchPtr<Item, int>> v) -> core::Task<core::Error> {
        for (auto& x : v) x->Resolve(1);
        co_return core::Error();
      },
      clock);
  // Five submitters share one context; four fit in the queue, one waits for room.
  auto parent = core::WithCancel(core::WithTimeout(core::Context(), 1h, clock).first);
  std::vector<std::future<std::optional<core::Result<int>>>> rs;
  for (int i = 0; i < 5; ++i) rs.push_back(Start(b->Submit(parent.first, Item{i})));
  auto* impl = static_cast<internal::BatcherImpl<Item, int>*>(b.get());
  ASSERT_TRUE(WaitUntil([&] { return impl->HandedOver() == 4 && impl->WaitingForRoom() == 1; }));
  int ready = 0;
  for (auto& r : rs) ready += Ready(r);
  EXPECT_EQ(ready, 0) << "the run loop is not running: nobody can be answered yet";
  parent.second();
  // Running and stopping the loop answers the four that got in: their contexts ended meanwhile.
  auto shutdown = core::WithCancel(core::Context());
  auto run = Start(b->Run(shutdown.first));
  shutdown.second();
  ASSERT_TRUE(WaitUntil([&] { return Ready(run); }));
  int gave_up = 0, dropped = 0;
  for (auto& r : rs) {
    ASSERT_TRUE(WaitUntil([&] { return Ready(r); }));
    std::string msg = r.get()->error().message();
    gave_up += msg.rfind("context ended while trying to submit to batcher: ", 0) == 0;
    dropped += msg.rfind("context error in batcher: ", 0) == 0;
  }
  EXPECT_EQ(gave_up, 1);
  EXPECT_EQ(dropped, 4);
}

// Flushes are bounded: with two in progress the run loop starts no third until one ends, and
// every request is still answered once they do.
TEST(Batcher, ConcurrentFlushesAreCapped) {
  core::FakeClock clock;
  core::Event release;
  std::atomic<int> started{0}, running{0}, most{0};
  BatcherConfig cfg;
  cfg.MaxItemsPerBatch = 1;
  cfg.MaxConcurrentFlushes = 2;
  auto b = NewBatcher<Item, int>(
      instrumentation::Scope(logging::Logger(), nullptr, nullptr), cfg, "capped",
      [&](core::Context, std::vector<BatchPtr<Item, int>> v) -> core::Task<core::Error> {
        started++;
        int now = ++running;
        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        (void)co_await xsync::AwaitEvent(release, core::Context());
        running--;
        for (auto& x : v) x->Resolve(x->Request().id);
        co_return core::Error();
      },
      clock);
  auto shutdown = core::WithCancel(core::Context());
  auto run = Start(b->Run(shutdown.first));
  auto ctx = core::WithTimeout(core::Context(), 1h, clock).first;
  std::vector<std::future<std::optional<core::Result<int>>>> rs;
  for (int i = 0; i < 5; ++i) rs.push_back(Start(b->Submit(ctx, Item{i})));
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 2; }));
  auto* impl = static_cast<internal::BatcherImpl<Item, int>*>(b.get());
  EXPECT_EQ(impl->FlushesInProgress(), 2);
  // Time for an unbounded batcher to start the other three.
  std::this_thread::sleep_for(20ms);
  release.Set();
  for (auto& r : rs) ASSERT_TRUE(WaitUntil([&] { return Ready(r); }));
  EXPECT_EQ(started.load(), 5);
  EXPECT_EQ(most.load(), 2);
  for (auto& r : rs) EXPECT_TRUE(r.get()->ok());
  shutdown.second();
  ASSERT_TRUE(WaitUntil([&] { return Ready(run); }));
}

// Flushing when idle, with the clock standing still: lone requests one right after another
// each go out at once (a consumer's next pointer lookup waits for no tick); requests that
// arrive while a flush is in progress gather, and go out together as soon as it ends.
TEST(Batcher, WhenIdleLoneRequestsGoAtOnceAndLaterOnesGatherBehindAFlush) {
  BatcherConfig cfg;
  cfg.FlushWhenIdle = true;
  Fixture f(cfg);
  core::Event release;
  f.hold = release;
  release.Set();
  for (int i = 1; i <= 3; ++i) {
    auto r = Start(f.b->Submit(f.Deadline(), Item{i}));
    ASSERT_TRUE(WaitUntil([&] { return Ready(r); })) << "request " << i << " waited for a tick";
    EXPECT_EQ(**r.get(), i * 10);
  }
  core::Event gate;
  f.hold = gate;
  auto held = Start(f.b->Submit(f.Deadline(), Item{4}));
  ASSERT_TRUE(WaitUntil([&] { return f.Flushes().size() == 4; }));
  auto fifth = Start(f.b->Submit(f.Deadline(), Item{5}));
  auto sixth = Start(f.b->Submit(f.Deadline(), Item{6}));
  ASSERT_TRUE(f.HandedOver(6));
  gate.Set();
  ASSERT_TRUE(WaitUntil([&] { return Ready(held) && Ready(fifth) && Ready(sixth); }))
      << "the requests behind a flush waited for a tick";
  EXPECT_EQ(**sixth.get(), 60);
  // The order of the two submitters that raced is not fixed.
  EXPECT_THAT(f.Flushes(), ElementsAre(ElementsAre(1), ElementsAre(2), ElementsAre(3),
                                       ElementsAre(4), UnorderedElementsAre(5, 6)));
}

// A flush function that returns success without answering a request is a fault of the flush
// function: the request gets an invariant violation at once instead of waiting for shutdown.
TEST(Batcher, ARequestLeftUnansweredBySuccessfulFlushIsRefused) {
  core::FakeClock clock;
  BatcherConfig cfg;
  cfg.MaxItemsPerBatch = 2;
  auto b = NewBatcher<Item, int>(
      instrumentation::Scope(logging::Logger(), nullptr, nullptr), cfg, "forgetful",
      [](core::Context, std::vector<BatchPtr<Item, int>> v) -> core::Task<core::Error> {
        v[0]->Resolve(1);
        co_return core::Error();
      },
      clock);
  auto shutdown = core::WithCancel(core::Context());
  auto run = Start(b->Run(shutdown.first));
  auto ctx = core::WithTimeout(core::Context(), 1h, clock).first;
  auto first = Start(b->Submit(ctx, Item{1}));
  auto second = Start(b->Submit(ctx, Item{2}));
  ASSERT_TRUE(WaitUntil([&] { return Ready(first) && Ready(second); }));
  auto r1 = *first.get();
  auto r2 = *second.get();
  // One of them was answered (arrival order between the two submitters is not fixed).
  ASSERT_NE(r1.ok(), r2.ok());
  const core::Error& err = r1.ok() ? r2.error() : r1.error();
  EXPECT_THAT(err.message(), HasSubstr("[invariant violation]"));
  EXPECT_THAT(err.message(), HasSubstr("flush function returned without answering a request"));
  shutdown.second();
  ASSERT_TRUE(WaitUntil([&] { return Ready(run); }));
}

// The GetRecords flush with two fetches in one batch.
class FakeGetRecords : public GetRecordsBatchClient {
 public:
  explicit FakeGetRecords(int drop = 0) : drop_(drop) {}
  core::Task<core::Result<streampb::GetRecordsBatchResponse>> GetRecordsBatch(
      core::Context, const streampb::GetRecordsBatchRequest& req) override {
    last = req;
    streampb::GetRecordsBatchResponse resp;
    for (int i = 0; i < req.streams_size() - drop_; ++i) {
      resp.add_batches()->set_nanos_behind_latest(req.streams(i).shards(0).shard_id());
    }
    co_return resp;
  }
  streampb::GetRecordsBatchRequest last;

 private:
  int drop_;
};

streampb::GetRecordsBatchRequest::Stream StreamOf(const std::string& name,
                                                  std::vector<uint32_t> shards) {
  streampb::GetRecordsBatchRequest::Stream s;
  s.set_stream_name(name);
  s.set_stream_id(7);
  s.set_include_aborted_transactions(true);
  for (uint32_t id : shards) {
    auto* sh = s.add_shards();
    sh->set_shard_id(id);
    sh->set_offset(id * 100);
    sh->set_pointer_limit(5);
  }
  return s;
}

using GRBatch = Batch<StreamBatch, GetRecordsResponses>;

TEST(GetRecordsBatcher, InterleavesTheShardsOfAllFetches) {
  auto client = std::make_shared<FakeGetRecords>();
  StreamBatch a, b;
  a.Streams.push_back(StreamOf("ta", {1, 2}));
  b.Streams.push_back(StreamOf("tb", {11, 12}));
  b.Streams.push_back(StreamOf("tc", {13}));
  auto ba = std::make_shared<GRBatch>(Deadline(), futures::Future<GetRecordsResponses>(), a,
                                      core::Event());
  auto bb = std::make_shared<GRBatch>(Deadline(), futures::Future<GetRecordsResponses>(), b,
                                      core::Event());
  std::vector<BatchPtr<StreamBatch, GetRecordsResponses>> batches = {ba, bb};
  auto err = Start(internal::CallBatch(Deadline(), client, batches)).get();
  ASSERT_FALSE(err->message().size()) << err->message();

  const auto& req = client->last;
  EXPECT_TRUE(req.extended());
  EXPECT_EQ(req.pointer_limit(), 256000u);
  std::vector<uint32_t> order;
  for (const auto& s : req.streams()) {
    ASSERT_EQ(s.shards_size(), 1);
    EXPECT_EQ(s.shards(0).pointer_limit(), 1000u);
    EXPECT_EQ(s.shards(0).offset(), s.shards(0).shard_id() * 100);
    EXPECT_EQ(s.stream_id(), 7u);
    EXPECT_TRUE(s.include_aborted_transactions());
    order.push_back(s.shards(0).shard_id());
  }
  EXPECT_THAT(order, ElementsAre(1, 11, 2, 12, 13));
  EXPECT_EQ(a.Streams[0].shards(0).pointer_limit(), 5u) << "the fetch's own message changed";

  auto got_a = ba->Wait();
  auto ra = Start(std::move(got_a)).get();
  ASSERT_TRUE(ra->ok());
  std::vector<int64_t> wa, wb;
  for (const auto& r : **ra) wa.push_back(static_cast<int64_t>(r.nanos_behind_latest()));
  auto rb = Start(bb->Wait()).get();
  for (const auto& r : **rb) wb.push_back(static_cast<int64_t>(r.nanos_behind_latest()));
  EXPECT_THAT(wa, ElementsAre(1, 2));
  EXPECT_THAT(wb, ElementsAre(11, 12, 13));
}

TEST(GetRecordsBatcher, AShortAnswerFailsEveryFetch) {
  auto client = std::make_shared<FakeGetRecords>(1);
  StreamBatch a;
  a.Streams.push_back(StreamOf("ta", {1, 2, 3}));
  auto ba = std::make_shared<GRBatch>(Deadline(), futures::Future<GetRecordsResponses>(), a,
                                      core::Event());
  std::vector<BatchPtr<StreamBatch, GetRecordsResponses>> batches = {ba};
  auto err = Start(internal::CallBatch(Deadline(), client, batches)).get();
  ASSERT_TRUE(static_cast<bool>(*err));
  EXPECT_EQ(err->message(),
            "[invariant violation] unexpected response: 3 batches expected, received 2");
  EXPECT_FALSE(ba->Answered());
}

TEST(GetRecordsBatcher, AFetchOverTheCostLimitIsSentAtOnce) {
  auto client = std::make_shared<FakeGetRecords>();
  GetRecordsBatcher grb(instrumentation::Scope(logging::Logger(), nullptr, nullptr), client, {});
  auto shutdown = core::WithCancel(core::Context());
  auto run = Start(grb.Run(shutdown.first));
  StreamBatch big;
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 5000; ++i) ids.push_back(i);
  big.Streams.push_back(StreamOf("big", ids));
  auto r = Start(grb.Submit(Deadline(), big));
  ASSERT_TRUE(WaitUntil([&] { return Ready(r); }));
  auto res = *r.get();
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->size(), 5000u);
  auto none = Start(grb.Submit(core::Context(), big));
  EXPECT_EQ(none.get()->error().message(),
            "cannot submit request to batcher without context deadline");
  shutdown.second();
  ASSERT_TRUE(WaitUntil([&] { return Ready(run); }));
}

// A fetch's pointer lookup is sent while the batcher is idle, with its clock standing still.
TEST(GetRecordsBatcher, ALoneFetchIsSentWithoutATick) {
  core::FakeClock clock;
  auto client = std::make_shared<FakeGetRecords>();
  GetRecordsBatcher grb(instrumentation::Scope(logging::Logger(), nullptr, nullptr), client, {},
                        clock);
  auto shutdown = core::WithCancel(core::Context());
  auto run = Start(grb.Run(shutdown.first));
  StreamBatch one;
  one.Streams.push_back(StreamOf("one", {3}));
  auto r = Start(grb.Submit(core::WithTimeout(core::Context(), 1h, clock).first, one));
  ASSERT_TRUE(WaitUntil([&] { return Ready(r); }));
  auto res = *r.get();
  ASSERT_TRUE(res.ok()) << res.error().message();
  ASSERT_EQ(res->size(), 1u);
  EXPECT_EQ((*res)[0].nanos_behind_latest(), 3u);
  shutdown.second();
  ASSERT_TRUE(WaitUntil([&] { return Ready(run); }));
}

// Holder over string keys with a fake clock.
struct HolderFixture {
  HolderFixture(bool log = false) {
    BatchHolderConfig cfg;
    cfg.CleanEvery = 100ms;
    cfg.MaxInactivePeriod = 100ms;
    cfg.Name = "file_cache_batcher";
    cfg.LogBatcherShutdowns = log;
    holder = std::make_unique<ShardedBatchersHolder<std::string, Item, int>>(
        shutdown.first,
        instrumentation::Scope(logging::Logger(CaptureLogger(lines)), nullptr, nullptr), cfg,
        [](core::Context, std::string key,
           std::vector<BatchPtr<Item, int>> batch) -> core::Task<core::Error> {
          for (auto& x : batch) x->Resolve(static_cast<int>(key.size()) * 1000 + x->Request().id);
          co_return core::Error();
        },
        4, clock);
  }
  // The batchers' run tasks use the fixture's clock until they end, so the fixture outlives
  // every batcher it handed out.
  ~HolderFixture() {
    shutdown.second();
    lines->WaitFor("shutting down batchers cleaner", 4);
    holder.reset();
    auto all_ended = [&] {
      for (const auto& w : handed_out) {
        if (!w.expired()) return false;
      }
      return true;
    };
    EXPECT_TRUE(WaitUntil(all_ended)) << "a batcher task outlived its holder";
  }
  std::shared_ptr<Batcher<Item, int>> Get(const std::string& key) {
    auto b = holder->GetBatcher(key);
    handed_out.push_back(b);
    return b;
  }
  void Step(core::Duration d) {
    ASSERT_TRUE(WaitUntil([&] { return clock.PendingTimers() >= 4; }));
    clock.Advance(d);
  }
  core::FakeClock clock;
  std::shared_ptr<CaptureWriter> lines = std::make_shared<CaptureWriter>();
  std::pair<core::Context, core::CancelFunc> shutdown = core::WithCancel(core::Context());
  std::unique_ptr<ShardedBatchersHolder<std::string, Item, int>> holder;
  std::vector<std::weak_ptr<Batcher<Item, int>>> handed_out;
};

TEST(ShardedBatchersHolder, OneBatcherPerKeyRemovedAfterIdleness) {
  HolderFixture h(true);
  auto b1 = h.Get("alpha");
  EXPECT_EQ(h.Get("alpha"), b1);
  auto b2 = h.Get("beta");
  EXPECT_NE(b1, b2);
  auto r = Start(b1->Submit(core::WithTimeout(core::Context(), 1h, h.clock).first, Item{5}));
  // Four cleaners, two batcher tickers and the request's deadline.
  ASSERT_TRUE(WaitUntil([&] { return h.clock.PendingTimers() >= 7; }));
  // The batcher re-arms its ticker from its own task, so a tick can land just after a step of
  // the clock: step again (bounded) until the flush has happened.
  for (int i = 0; i < 50 && !Ready(r); ++i) {
    // Steps can add up to more than the idle period under load: "beta" stays in use meanwhile.
    h.Get("beta");
    h.clock.Advance(defaultBatchTimeout);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(WaitUntil([&] { return Ready(r); }));
  EXPECT_EQ(**r.get(), 5005);
  // "beta" is asked for every 50 ms, "alpha" no more.
  for (int i = 0; i < 40 && h.lines->Matching("removing unused batcher for key alpha").empty();
       ++i) {
    h.clock.Advance(50ms);
    h.Get("beta");
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(h.lines->WaitFor("removing unused batcher for key alpha"));
  EXPECT_TRUE(h.lines->Matching("removing unused batcher for key beta").empty());
  EXPECT_NE(h.Get("alpha"), b1);
  EXPECT_EQ(h.Get("beta"), b2);
}

TEST(ShardedBatchersHolder, EmptyNameStopsTheProcess) {
  auto make = [] {
    BatchHolderConfig cfg;
    auto shutdown = core::WithCancel(core::Context());
    ShardedBatchersHolder<std::string, Item, int> h(
        shutdown.first, instrumentation::Scope(logging::Logger(), nullptr, nullptr), cfg, nullptr,
        1);
  };
  EXPECT_DEATH(make(), "name cannot be empty");
}

}  // namespace
}  // namespace vt::batcher
