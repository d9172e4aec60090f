// Commits and pointer lookups of the local control plane against SQLite on this machine.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "pkg/core/clock.h"
#include "tavix/server/control_plane.h"

namespace {

namespace fs = std::filesystem;
using tavix::server::ControlPlane;

// Both benchmarks depend on this count: the stream is created with it, batches are spread over it,
// and lookups draw shard IDs modulo it, so every ID falls in 0 to 15.
constexpr uint32_t kShards = 16;
constexpr int kBatchesPerFile = 100;

struct Env {
  fs::path dir;
  std::unique_ptr<tavix::store::Store> store;
  std::unique_ptr<ControlPlane> cp;
  std::string vci;
  uint32_t stream = 0;
  uint64_t next_file = 1;

  explicit Env(const std::string& name) {
    // The process ID keeps concurrent runs apart; clearing the directory first drops what an
    // earlier process with the same ID may have left.
    dir = fs::temp_directory_path() / ("vt_tavix_bench_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    store = std::move(*tavix::store::Store::Open((dir / "b.db").string()));
    vci = store->EnsureDefaultAccount()->virtual_cluster_id;
    stream = store->CreateStream(vci, "bench", kShards, {}, 0)->stream_id;
    // The cluster commits only file IDs handed out to it.
    next_file = *store->AllocateFileIDs(vci, 1'000'000);
    cp = std::make_unique<ControlPlane>(*store, vt::core::SystemClock());
  }
  // Teardown runs in reverse of construction: the control plane was built on the store, and the
  // directory holds the store's database file.
  ~Env() {
    cp.reset();
    store.reset();
    fs::remove_all(dir);
  }

  // One file of 100 batches spread over the shards, as the produce batcher commits it.
  streampb::Request Commit() {
    streampb::Request req;
    req.set_request_type(streampb::PUT_FILE_BATCH_REQUEST);
    auto* r = req.mutable_put_file_batch()->add_requests();
    // Read before the increment below, so each file is stamped one nanosecond after the previous
    // one.
    r->set_timestamp_nanos(1'700'000'000'000'000'000 + next_file);
    r->set_extended(true);
    r->set_bucket_url("s3://bench-bucket");
    auto* md = r->mutable_file_metadata();
    md->set_file_id(next_file++);
    md->set_index_offset(1 << 20);
    md->set_index_length(4096);
    for (int k = 0; k < kBatchesPerFile; ++k) {
      // These repeated fields are parallel: every pass appends one value to each, and entry k of
      // all of them describes batch k.
      md->add_stream_ids(stream);
      // Multiplying before dividing gives contiguous runs of 6 or 7 batches per shard: k 0 to 6
      // gives 0, k 7 gives 112 / 100 = 1, and k 99 gives 1584 / 100 = 15.
      md->add_shard_ids(static_cast<uint32_t>(k) * kShards / kBatchesPerFile);
      md->add_counts(10);
      md->add_uncompressed_size_hints(10 * 1024);
      md->add_kafka_producer_ids(-1);
      md->add_kafka_producer_epochs(-1);
      md->add_kafka_first_sequences(-1);
      md->add_positions(k);
    }
    return req;
  }
};

void BM_PutFileBatch(benchmark::State& state) {
  Env env("put");
  for (auto _ : state) {
    streampb::Response resp = env.cp->HandleStream(env.vci, env.Commit());
    // A request can fail as a whole or for its single file, whose code is entry 0.
    if (resp.has_error() || resp.put_file_batch().errors(0).code() != 0) {
      state.SkipWithError("commit failed");
      break;
    }
  }
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["batches/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kBatchesPerFile), benchmark::Counter::kIsRate);
}
// Rates are taken over wall time, so waiting on the disk counts.
BENCHMARK(BM_PutFileBatch)->UseRealTime();

// Lookups of `state.range(0)` shards per GetRecordsBatch call, each from a random committed
// offset, after 2,000 files (200,000 batches) were committed.
void BM_GetRecordsBatch(benchmark::State& state) {
  // Static, so the 2,000 commits run once and both arguments, and repeated calls of this function,
  // read the same data.
  static Env* env = [] {
    auto* e = new Env("get");
    for (int i = 0; i < 2000; ++i) e->cp->HandleStream(e->vci, e->Commit());
    return e;
  }();
  std::mt19937_64 rng(1);
  auto off = env->store->Offsets(env->stream, 0);
  // The fallback of 1 keeps the modulo below defined; every draw is then offset 0.
  const uint64_t end = off.ok() ? off->next_offset : 1;
  uint64_t pointers = 0;
  for (auto _ : state) {
    streampb::Request req;
    req.set_request_type(streampb::GET_RECORDS_BATCH_REQUEST);
    auto* g = req.mutable_get_records_batch();
    g->set_extended(true);
    g->set_pointer_limit(256000);
    for (int64_t i = 0; i < state.range(0); ++i) {
      // Each lookup gets its own stream entry, even for a shard already drawn, which is bound to
      // happen with 64 lookups over 16 shards.
      auto* st = g->add_streams();
      st->set_stream_id(env->stream);
      auto* sh = st->add_shards();
      sh->set_shard_id(static_cast<uint32_t>(rng() % kShards));
      sh->set_offset(rng() % end);
      sh->set_limit(1'000'000);
      sh->set_uncompressed_bytes_limit(1 << 20);
      sh->set_pointer_limit(1000);
    }
    streampb::Response resp = env->cp->HandleStream(env->vci, req);
    for (const auto& b : resp.get_records_batch().batches())
      pointers += static_cast<uint64_t>(b.pointers_size());
  }
  state.counters["lookups/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
  state.counters["pointers/s"] =
      benchmark::Counter(static_cast<double>(pointers), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetRecordsBatch)->Arg(1)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
