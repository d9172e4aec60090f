// Items per second into dynalite: the aws_dynamodb output of a stream (generate → aws_dynamodb,
// batches of 25, 64 in flight) beside @aws-sdk/client-dynamodb making the same BatchWriteItem
// calls of 25 items, 64 at a time, against the same dynalite in the same run. Both write
// 128-byte values under distinct keys; the ratio is the stream's rate over the SDK's.
//
//   cmake --build --preset default --target morva_dynamodb_bench
//   build/default/bench/morva_dynamodb/morva_dynamodb_bench

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "bench/ratio_reporter.h"
#include "morva/internal/bundle/environment.h"
#include "morva/internal/impl/aws/register.h"
#include "morva/internal/impl/pure/register.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/public/service/interop.h"
#include "morva/public/service/stream.h"
#include "morva/public/service/testplugins/plugins.h"
#include "pkg/blob/dynamodb/clients.h"
#include "pkg/blob/node_peer.h"
#include "tests/e2e/process.h"

namespace {

using namespace std::chrono_literals;
namespace dynamodb = vt::blob::dynamodb;
using vt::core::Context;

constexpr int kItems = 5000;
constexpr int kValueBytes = 128;

vt::blob::testing::NodePeer* Peer() {
  static vt::blob::testing::NodePeer* p =
      vt::blob::testing::NodePeer::Start("dynalite/cli.js", [](int port) {
        return std::vector<std::string>{
            "--host", "127.0.0.1", "--port", std::to_string(port), "--createTableMs", "0"};
      }).release();
  return p;
}

std::string NewTable() {
  static std::atomic<int> n{0};
  std::string t = "bench" + std::to_string(n++);
  auto c = dynamodb::LocalClient(Peer()->Endpoint());
  if (!c.ok()) return "";
  vt::core::Error err =
      vt::core::RunSync((*c)->CreateTable(Context::Background(), t, {{"id", "S", "HASH"}}));
  if (err) return "";
  bool active = vt::e2e::WaitUntil(
      [&] {
        auto st = vt::core::RunSync((*c)->DescribeTable(Context::Background(), t));
        return st.ok() && *st == "ACTIVE";
      },
      30000ms);
  return active ? t : "";
}

std::shared_ptr<morva::pub::service::Environment> Env() {
  static std::shared_ptr<morva::pub::service::Environment> env = [] {
    if (vt::core::Error err = morva::tarquish::Start(morva::tarquish::DefaultSteps())) {
      std::fprintf(stderr, "the mapping grammar: %s\n", err.message().c_str());
      std::exit(1);
    }
    static morva::bundle::EnvironmentPtr reg = morva::bundle::Environment::New();
    auto e = std::make_shared<morva::pub::service::Environment>(
        morva::pub::service::EnvironmentOver(*reg));
    if (morva::impl::pure::RegisterPure(*e) || morva::pub::service::testplugins::RegisterAll(*e) ||
        morva::impl::aws::RegisterAWS(*e)) {
      std::fprintf(stderr, "registering the components failed\n");
      std::exit(1);
    }
    return e;
  }();
  return env;
}

void BM_MorvaDynamoDBOutput(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string table = NewTable();
    if (table.empty()) {
      state.SkipWithError("no table");
      return;
    }
    morva::pub::service::StreamBuilder b(Env());
    vt::core::Error err =
        b.SetYAML("input:\n  generate:\n    count: " + std::to_string(kItems) +
                  "\n    interval: ''\n    mapping: 'root = \"" + std::string(kValueBytes, 'x') +
                  "\"'\n"
                  "output:\n  aws_dynamodb:\n    table: " +
                  table + "\n    string_columns:\n      id: '${! count(\"" + table +
                  "\") }'\n      data: '${! content() }'\n"
                  "    max_in_flight: 64\n    batching: {count: 25}\n"
                  "    region: us-east-1\n    endpoint: '" +
                  Peer()->Endpoint() + "'\n    credentials: {id: BENCH, secret: s}\n");
    if (err) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    auto s = vt::core::RunSync(b.Build());
    if (!s.ok()) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    state.ResumeTiming();
    err = vt::core::RunSync((*s)->Run(Context::Background()));
    if (err) state.SkipWithError(err.message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// The SDK's rate as its script reports it, on a table of its own.
double SDKItemsPerSecond() {
  std::string table = NewTable();
  if (table.empty()) return 0;
  const std::string modules = std::string(VT_SOURCE_DIR) + "/tests/peers/node_modules";
  setenv("NODE_PATH", modules.c_str(), 1);
  // The script, endpoint and table are the benchmark's own.
  const std::string cmd = "node '" + std::string(VT_SOURCE_DIR) +
                          "/bench/morva_dynamodb/sdk_write.js' '" + Peer()->Endpoint() + "' " +
                          table + " " + std::to_string(kItems) + " " + std::to_string(kValueBytes) +
                          " 64";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  char buf[256] = {0};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  if (pclose(p) != 0 || n == 0) return 0;
  return std::atof(buf);
}

class Reporter : public vt::bench::RatioReporter {
 protected:
  void PrintRatios() override {
    double ms = Time("BM_MorvaDynamoDBOutput/iterations:3/real_time");
    double morva = ms > 0 ? kItems / (ms / 1e3) : 0;
    double sdk = SDKItemsPerSecond();
    std::printf("\nitems/s into dynalite: aws_dynamodb output %.0f, @aws-sdk/client-dynamodb %.0f",
                morva, sdk);
    std::printf(", ratio %.2fx\n", sdk > 0 ? morva / sdk : 0.0);
  }
};

BENCHMARK(BM_MorvaDynamoDBOutput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!Peer()) {
    std::fprintf(stderr, "dynalite (npm, under tests/peers) and node are needed\n");
    return 1;
  }
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
