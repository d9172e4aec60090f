// Metadata round trips per second against librdkafka's in-memory cluster of three brokers:
// zolvane's Request beside librdkafka's rd_kafka_metadata, in one run, at 1, 8 and 64 callers.
// Each caller is a thread asking for the metadata of every topic, one answer at a time, for the
// same length of time on both clients; the ratio is zolvane's rate over librdkafka's.
//
//   zolvane_metadata_bench [seconds per run, default 3] [both|zolvane|librdkafka, default both]
//                          [caller counts, default 1,8,64]
//
// One client alone (zolvane or librdkafka) and one caller count are for profiling: the other
// client's threads stay idle. GOMAXPROCS sets zolvane's executor threads, as in the agent.

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kafkaproto/generated/metadata_request.h"
#include "pkg/runtime/cpu.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/records.h"
#include "zolvane/testing/mock_cluster.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs `callers` threads calling once() until `seconds` pass; the rate of successful calls.
double rate(int callers, double seconds, const std::function<bool()>& once) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0}, failed{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (once()) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto& t : threads) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed.load() > 0) std::fprintf(stderr, "  %lld calls failed\n", (long long)failed.load());
  return static_cast<double>(done.load()) / took;
}

}  // namespace

int main(int argc, char** argv) {
  vt::runtime::AdjustMaxProcsOrStop();
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const std::string only = argc > 2 ? argv[2] : "both";
  if (only != "both" && only != "zolvane" && only != "librdkafka") {
    std::fprintf(stderr, "usage: %s [seconds] [both|zolvane|librdkafka]\n", argv[0]);
    return 2;
  }
  std::vector<int> callerCounts;
  for (const char* p = argc > 3 ? argv[3] : "1,8,64"; *p != '\0';) {
    char* end = nullptr;
    const long n = std::strtol(p, &end, 10);
    if (end == p || n <= 0 || n > 1024 || (*end != ',' && *end != '\0')) {
      std::fprintf(stderr, "caller counts: a comma-separated list of 1 to 1024\n");
      return 2;
    }
    callerCounts.push_back(static_cast<int>(n));
    p = *end == ',' ? end + 1 : end;
  }
  const bool runZolvane = only != "librdkafka";
  const bool runRdkafka = only != "zolvane";
  auto mc = zolvane::testing::MockCluster::Start(3);
  if (!mc.ok()) {
    std::fprintf(stderr, "mock cluster: %s\n", mc.error().message().c_str());
    return 1;
  }
  if (auto err = (*mc)->CreateTopic("bench", 6, 3)) {
    std::fprintf(stderr, "create topic: %s\n", err.message().c_str());
    return 1;
  }
  const std::string seeds = (*mc)->BootstrapServers();

  std::vector<std::string> seedList;
  for (size_t at = 0; at <= seeds.size();) {
    size_t comma = seeds.find(',', at);
    if (comma == std::string::npos) comma = seeds.size();
    seedList.push_back(seeds.substr(at, comma - at));
    at = comma + 1;
  }
  auto cl = zolvane::zir::NewClient({zolvane::zir::SeedBrokers(seedList)});
  if (!cl.ok()) {
    std::fprintf(stderr, "zolvane client: %s\n", cl.error().message().c_str());
    return 1;
  }
  std::shared_ptr<zolvane::zir::Client> client = *cl;

  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  if (rd_kafka_conf_set(conf, "bootstrap.servers", seeds.c_str(), errstr, sizeof errstr) !=
      RD_KAFKA_CONF_OK) {
    std::fprintf(stderr, "librdkafka: %s\n", errstr);
    return 1;
  }
  rd_kafka_conf_set(conf, "log_level", "3", errstr, sizeof errstr);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    std::fprintf(stderr, "librdkafka: %s\n", errstr);
    return 1;
  }

  auto zolvaneOnce = [&] {
    auto req = std::make_shared<kafkaproto::MetadataRequest>();
    req->Topics.reset();
    return !client->RequestBlocking(zolvane::zir::Context(), req).err;
  };
  auto rdkafkaOnce = [&] {
    const rd_kafka_metadata_t* md = nullptr;
    rd_kafka_resp_err_t err = rd_kafka_metadata(rk, 1, nullptr, &md, 10000);
    if (md != nullptr) rd_kafka_metadata_destroy(md);
    return err == RD_KAFKA_RESP_ERR_NO_ERROR;
  };
  // Connections made and versions learned before anything is timed.
  {
    auto req = std::make_shared<kafkaproto::MetadataRequest>();
    req->Topics.reset();
    auto first = client->RequestBlocking(zolvane::zir::Context(), req);
    if (first.err) {
      std::fprintf(stderr, "zolvane: %s\n", first.err.message().c_str());
      return 1;
    }
  }
  rdkafkaOnce();

  std::printf(
      "Metadata round trips per second, 3-broker mock cluster, %.1f s per run, %d executor "
      "threads\n",
      seconds, vt::runtime::NumVCPU());
  std::printf("%8s %14s %14s %8s\n", "callers", "zolvane", "librdkafka", "ratio");
  for (int callers : callerCounts) {
    const double z = runZolvane ? rate(callers, seconds, zolvaneOnce) : 0.0;
    const double r = runRdkafka ? rate(callers, seconds, rdkafkaOnce) : 0.0;
    std::printf("%8d %14.0f %14.0f %8.2f\n", callers, z, r, r > 0 ? z / r : 0.0);
    std::fflush(stdout);
  }

  rd_kafka_destroy(rk);
  (void)client->CloseBlocking();
  return 0;
}
