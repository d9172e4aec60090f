#pragma once
// What the Produce benchmarks share: one request carrying the same batch to each partition of
// the topic "bench", and the loop that handles it once an iteration.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/core/executor.h"
#include "pkg/kafka/agent/produce/produce.h"

namespace vt::kafka::agent::produce {

// acks=-1, v9; the batch is viewed, not copied, so it must outlive the request.
inline ProduceRequest BenchRequest(const std::string& batch, int partitions) {
  auto req = std::make_shared<kafkaproto::ProduceRequest>();
  req->SetVersion(9);
  req->Acks = -1;
  req->TimeoutMs = 30000;
  auto& td = req->TopicData.emplace_back();
  td.Name = "bench";
  for (int p = 0; p < partitions; ++p) {
    auto& pd = td.PartitionData.emplace_back();
    pd.Index = p;
    pd.Records = kafkaproto::Bytes::View(batch);
  }
  ProduceRequest r;
  r.Request = req;
  return r;
}

// Handles the request once an iteration; the records handled, or -1 after a failed request
// (the benchmark is then skipped with its error).
inline int64_t RunBenchRequests(benchmark::State& state, ProduceHandler& handler,
                                instrumentation::Scope& scope, const ProduceRequest& r,
                                int64_t records_per_request) {
  int64_t records = 0;
  for (auto _ : state) {
    ProduceResult out =
        core::RunSync(handler.HandleProduce(core::Context::Background(), scope, std::nullopt, r));
    if (out.Error) {
      state.SkipWithError(out.Error->Error().c_str());
      return -1;
    }
    records += records_per_request;
  }
  return records;
}

}  // namespace vt::kafka::agent::produce
