// The Produce path's own cost per request: header and CRC checks, decompression, record
// decoding and the building of segment records and the response, with a batcher that commits
// at once. 16 partitions per request, 1 KiB values. The request runs on the executor, so the
// figures are wall-clock (UseRealTime).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/produce/bench_request.h"
#include "pkg/core/executor.h"
#include "pkg/kafka/agent/produce/fakes.h"
#include "pkg/kafka/agent/produce/produce.h"

namespace vt::kafka::agent::produce {
namespace {

void BM_HandleProduce(benchmark::State& state) {
  const uint8_t codec = static_cast<uint8_t>(state.range(0));
  const int records_per_partition = static_cast<int>(state.range(1));
  constexpr int kPartitions = 16;

  auto batcher = std::make_shared<fakes::Batcher>();
  batcher->keep = false;
  auto topics = std::make_shared<fakes::Topics>();
  topics->Add("bench", 1, kPartitions);
  ProduceHandler::Deps d;
  d.Batcher = batcher;
  d.Topics = topics;
  ProduceHandler handler(d, ProduceConfig{});
  instrumentation::Scope scope(logging::Logger(), fakes::Metrics::New(),
                               fakes::CheapMetrics::New());

  std::string value(1024, 'x');
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + (i * 7) % 26);
  std::vector<std::string> keys;
  for (int i = 0; i < records_per_partition; ++i) keys.push_back("key-" + std::to_string(i));
  std::vector<kafkaproto::Record> recs;
  for (const auto& k : keys) recs.push_back(fakes::Rec(k, value));
  std::string batch = fakes::MakeBatch(recs, {.codec = codec});

  const ProduceRequest r = BenchRequest(batch, kPartitions);
  const int64_t records =
      RunBenchRequests(state, handler, scope, r, int64_t{kPartitions} * records_per_partition);
  if (records < 0) return;
  state.SetItemsProcessed(records);
  state.SetBytesProcessed(records * static_cast<int64_t>(value.size()));
}

// codec (0 none, 1 gzip, 2 snappy, 3 lz4, 4 zstd) x records per partition.
BENCHMARK(BM_HandleProduce)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1, 64}})
    ->ArgNames({"codec", "records"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vt::kafka::agent::produce

BENCHMARK_MAIN();
