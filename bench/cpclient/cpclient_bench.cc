// Request micro-batcher throughput: many concurrent submitters against a flush that answers at
// once, and the interleaving of a GetRecords flush.

#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <optional>

#include "pkg/batcher/batcher.h"
#include "pkg/batcher/get_records_batcher.h"

namespace {

using namespace vt;

struct Item {
  int64_t GetCost() const { return 1; }
};

// The shared pointers are taken by value so that the coroutine frame owns them while it is
// suspended. Each submitter awaits one item before sending the next, so at most one item per
// submitter is in flight.
core::Task<void> Submitter(std::shared_ptr<batcher::Batcher<Item, int>> b, int n,
                           std::shared_ptr<std::atomic<int>> left,
                           std::shared_ptr<std::promise<void>> done) {
  for (int i = 0; i < n; ++i) {
    auto ctx = core::WithTimeout(core::Context(), std::chrono::seconds(30));
    (void)co_await b->Submit(ctx.first, Item{});
    ctx.second();
  }
  // fetch_sub returns the old value, so only the last submitter sees 1 and the promise is set
  // exactly once.
  if (left->fetch_sub(1) == 1) done->set_value();
}

void BM_MicroBatcherSubmit(benchmark::State& state) {
  const int submitters = static_cast<int>(state.range(0));
  const int per = 200;
  auto b = batcher::NewBatcher<Item, int>(
      instrumentation::Scope(logging::Logger(), nullptr, nullptr), {}, "bench",
      [](core::Context, std::vector<batcher::BatchPtr<Item, int>> v) -> core::Task<core::Error> {
        for (auto& x : v) x->Resolve(1);
        co_return core::Error();
      });
  auto shutdown = core::WithCancel(core::Context());
  // Run must be going before the submitters start, as they wait for their items to be resolved.
  auto run = core::asio::co_spawn(core::Executor::Default().executor(), b->Run(shutdown.first),
                                  core::asio::use_future);
  for (auto _ : state) {
    auto left = std::make_shared<std::atomic<int>>(submitters);
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    for (int s = 0; s < submitters; ++s) core::Spawn(Submitter(b, per, left, done));
    f.wait();
  }
  state.SetItemsProcessed(state.iterations() * submitters * per);
  // Cancel first, then wait: the future becomes ready only when Run has returned.
  shutdown.second();
  run.wait();
}
BENCHMARK(BM_MicroBatcherSubmit)->Arg(64)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GetRecordsInterleave(benchmark::State& state) {
  const int fetches = static_cast<int>(state.range(0));
  std::vector<std::vector<streampb::GetRecordsBatchRequest::Stream>> lists(fetches);
  for (auto& l : lists) {
    streampb::GetRecordsBatchRequest::Stream s;
    s.set_stream_name("topic");
    for (uint32_t i = 0; i < 16; ++i) s.add_shards()->set_shard_id(i);
    // Each fetch becomes its own list made from the same 16 shards, the input Zip interleaves.
    l = batcher::internal::SplatShardsAndSetPointerLimit(s);
  }
  for (auto _ : state) {
    // Zip is given its argument by move, so every iteration needs a fresh copy, and that copy is
    // part of the measured time.
    auto copy = lists;
    benchmark::DoNotOptimize(batcher::internal::Zip(std::move(copy)));
  }
  state.SetItemsProcessed(state.iterations() * fetches * 16);
}
BENCHMARK(BM_GetRecordsInterleave)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
