// 1 KiB documents into the in-memory OP_MSG server: generate (batches of 1,000) → mongodb output
// (insert-one) beside a raw libmongoc loop sending the same documents in ordered bulk
// writes of 1,000. The server is a fake, so this measures our side only. Reports documents per
// second and the ratio to the raw loop.
//
//   cmake --build --preset default --target morva_mongodb_bench
//   build/default/bench/morva_mongodb/morva_mongodb_bench

#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>

#include <cstdio>
#include <string>

#include "bench/ratio_reporter.h"
#include "morva/internal/impl/mongodb/testing/env.h"
#include "morva/internal/impl/mongodb/testing/op_msg_fake.h"

namespace {

namespace mt = morva::impl::mongodb::testing;

// A multiple of kBatch: the raw loop sends whole batches only, here 100 bulks of 1,000, while the
// items processed are reckoned from kDocs.
constexpr int kDocs = 100000;
constexpr int kBatch = 1000;
// Pasted unescaped into a double-quoted mapping string inside single-quoted YAML, so it must hold
// no quotes or backslashes.
const std::string kBody(1000, 'x');

// Built on first use and shared by the benchmarks that write to it. The pointer is never deleted,
// so no destructor runs at exit.
mt::OpMsgFake& Server() {
  static mt::OpMsgFake* s = [] {
    auto* f = new mt::OpMsgFake();
    f->Record(false);
    return f;
  }();
  return *s;
}

// Client and collection are made once, outside the timed loop, but libmongoc connects lazily, so
// the first bulk also pays for the connection.
void BM_RawLibmongocBulk(benchmark::State& state) {
  mongoc_client_t* c = mongoc_client_new(Server().URL().c_str());
  mongoc_collection_t* coll = mongoc_client_get_collection(c, "bench", "raw");
  for (auto _ : state) {
    for (int sent = 0; sent < kDocs; sent += kBatch) {
      mongoc_bulk_operation_t* bulk =
          mongoc_collection_create_bulk_operation_with_opts(coll, nullptr);
      for (int i = 0; i < kBatch; ++i) {
        bson_t* d = bson_new();
        BSON_APPEND_UTF8(d, "body", kBody.c_str());
        // The bulk operation takes its own copy of the document, so d can be destroyed at once.
        mongoc_bulk_operation_insert_with_opts(bulk, d, nullptr, nullptr);
        bson_destroy(d);
      }
      bson_error_t err;
      if (!mongoc_bulk_operation_execute(bulk, nullptr, &err)) state.SkipWithError(err.message);
      mongoc_bulk_operation_destroy(bulk);
    }
    // Emptying the collection is kept off the clock, and each iteration starts from the same
    // state.
    state.PauseTiming();
    Server().Drop("bench", "raw");
    state.ResumeTiming();
  }
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(c);
  state.SetItemsProcessed(state.iterations() * kDocs);
}

// The YAML is put together once, but every iteration builds and runs a whole stream, so set-up is
// part of the measured time.
void BM_MorvaGenerateToMongo(benchmark::State& state) {
  std::string yaml = "input:\n  generate:\n    count: " + std::to_string(kDocs) +
                     "\n    interval: ''\n    batch_size: " + std::to_string(kBatch) +
                     "\n    mapping: 'root.body = \"" + kBody +
                     "\"'\noutput:\n  mongodb:\n    url: " + Server().URL() +
                     "\n    database: bench\n    collection: morva\n    operation: insert-one\n"
                     "    document_map: 'root = this'\n    batching: {count: " +
                     std::to_string(kBatch) + "}\nlogger:\n  level: none\n";
  for (auto _ : state) {
    vt::core::Error err = mt::BuildAndRun(yaml);
    if (err) state.SkipWithError(err.message().c_str());
    state.PauseTiming();
    // An exact match, so surplus documents fail as well as missing ones. It relies on the drop
    // below: without it a second iteration would count 200,000.
    if (Server().Count("bench", "morva") != static_cast<size_t>(kDocs)) {
      state.SkipWithError("documents lost");
    }
    Server().Drop("bench", "morva");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}

// The same stream into drop, batched alike: what the stream costs without the output.
void BM_MorvaGenerateToDrop(benchmark::State& state) {
  // The identity mapping under the output stands in for the document_map of the mongodb stream.
  std::string yaml = "input:\n  generate:\n    count: " + std::to_string(kDocs) +
                     "\n    interval: ''\n    batch_size: " + std::to_string(kBatch) +
                     "\n    mapping: 'root.body = \"" + kBody +
                     "\"'\noutput:\n  drop: {}\n  processors:\n    - mapping: 'root = this'\n"
                     "logger:\n  level: none\n";
  for (auto _ : state) {
    vt::core::Error err = mt::BuildAndRun(yaml);
    if (err) state.SkipWithError(err.message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}

class Reporter : public vt::bench::RatioReporter {
 protected:
  // Rows are looked up by full name: UseRealTime adds the "/real_time" suffix, so renaming a
  // benchmark or giving it arguments means changing these strings too.
  void PrintRatios() override {
    double raw = Time("BM_RawLibmongocBulk/real_time");
    double morva = Time("BM_MorvaGenerateToMongo/real_time");
    // Takes milliseconds: 500 ms for 100,000 documents gives 200,000 a second. A time of 0 yields
    // 0 instead of a division by zero.
    auto rate = [](double ms) { return ms > 0 ? kDocs / (ms / 1e3) : 0; };
    std::printf("\ndocs/s: generate -> mapping -> drop (the stream alone) %.0f\n",
                rate(Time("BM_MorvaGenerateToDrop/real_time")));
    std::printf("docs/s: raw libmongoc bulk loop %.0f, morva generate -> mongodb %.0f: %.2fx\n",
                rate(raw), rate(morva), morva > 0 ? raw / morva : 0.0);
  }
};

// The unit must stay milliseconds, as the reporter's rate divides by 1e3.
BENCHMARK(BM_RawLibmongocBulk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MorvaGenerateToDrop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MorvaGenerateToMongo)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // libmongoc must be initialised before the first client is created, which happens once the
  // benchmarks run.
  mongoc_init();
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
