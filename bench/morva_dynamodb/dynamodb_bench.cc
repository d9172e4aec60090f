// Items per second into dynalite: the aws_dynamodb output of a stream (generate → aws_dynamodb,
// batches of 25, 64 in flight) beside @aws-sdk/client-dynamodb making the same BatchWriteItem
// calls of 25 items, 64 at a time, against the same dynalite in the same run. Both write
// 128-byte values under distinct keys, each run into a table of its own.
//
// dynalite's single JavaScript thread is the bottleneck of both sides, and it runs slowly until
// its code is compiled, so one untimed write of each side warms it up first. The two sides then
// take turns, the one going first alternating from round to round, so that a change in the
// machine's load reaches both alike; the ratio is that of the two sides' median rates.
//
//   cmake --build --preset default --target morva_dynamodb_bench
//   build/default/bench/morva_dynamodb/morva_dynamodb_bench

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/median.h"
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

// Started on first use; stopped when the process exits.
vt::blob::testing::NodePeer* Peer() {
  static const std::unique_ptr<vt::blob::testing::NodePeer> p =
      vt::blob::testing::NodePeer::Start("dynalite/cli.js", [](int port) {
        return std::vector<std::string>{
            "--host", "127.0.0.1", "--port", std::to_string(port), "--createTableMs", "0"};
      });
  return p.get();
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

// One stream writing kItems items into a new table; the seconds its run took, or the error.
vt::core::Result<double> MorvaRun() {
  std::string table = NewTable();
  if (table.empty()) return vt::core::Error("no table");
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
  if (err) return err;
  auto s = vt::core::RunSync(b.Build());
  if (!s.ok()) return s.error();
  auto start = std::chrono::steady_clock::now();
  if (vt::core::Error ran = vt::core::RunSync((*s)->Run(Context::Background()))) return ran;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The SDK's rate as its script reports it, on a table of its own; 0 when it failed.
double SDKItemsPerSecond() {
  std::string table = NewTable();
  if (table.empty()) return 0;
  const std::string modules = std::string(VT_SOURCE_DIR) + "/tests/peers/node_modules";
  setenv("NODE_PATH", modules.c_str(), 1);
  setenv("NODE_NO_WARNINGS", "1", 1);  // the SDK's notice about node versions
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

// Items per second of each round, per side.
std::vector<double> morvaRates, sdkRates;

void BM_MorvaDynamoDBOutput(benchmark::State& state) {
  size_t round = 0;
  for (auto _ : state) {
    const bool sdkFirst = round++ % 2 == 1;
    if (sdkFirst) sdkRates.push_back(SDKItemsPerSecond());
    vt::core::Result<double> secs = MorvaRun();
    if (!secs.ok()) {
      state.SkipWithError(secs.error().message().c_str());
      return;
    }
    // Only the stream's run counts: not its table, its building or the SDK's turn.
    state.SetIterationTime(*secs);
    morvaRates.push_back(kItems / *secs);
    if (!sdkFirst) sdkRates.push_back(SDKItemsPerSecond());
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

using vt::bench::Median;

std::string Rates(const std::vector<double>& v) {
  std::string out;
  for (double r : v) out += (out.empty() ? "" : " ") + std::to_string(static_cast<int64_t>(r));
  return out;
}

class Reporter : public vt::bench::RatioReporter {
 protected:
  void PrintRatios() override {
    if (std::find(sdkRates.begin(), sdkRates.end(), 0.0) != sdkRates.end()) {
      std::printf("\nthe SDK script failed\n");
      return;
    }
    double morva = Median(morvaRates), sdk = Median(sdkRates);
    std::printf("\nitems/s into dynalite, per round: aws_dynamodb output %s; "
                "@aws-sdk/client-dynamodb %s\n",
                Rates(morvaRates).c_str(), Rates(sdkRates).c_str());
    std::printf("items/s into dynalite: aws_dynamodb output %.0f, @aws-sdk/client-dynamodb %.0f",
                morva, sdk);
    std::printf(", ratio %.2fx\n", sdk > 0 ? morva / sdk : 0.0);
  }
};

BENCHMARK(BM_MorvaDynamoDBOutput)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!Peer()) {
    std::fprintf(stderr, "dynalite (npm, under tests/peers) and node are needed\n");
    return 1;
  }
  // Warm dynalite up, untimed: one write of each side.
  vt::core::Result<double> warm = MorvaRun();
  if (!warm.ok() || SDKItemsPerSecond() == 0) {
    std::fprintf(stderr, "warming dynalite up failed: %s\n",
                 warm.ok() ? "the SDK script failed" : warm.error().message().c_str());
    return 1;
  }
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
