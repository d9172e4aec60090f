// How long producers wait when an agent dies. Each round starts tavix-local and two agents on
// one file:// bucket in a temporary folder (loopback only), has a librdkafka producer (acks=all,
// bootstrapping through both) write a record every 10 ms to each of 4 partitions in turn, kills
// the agent that leads some of them with SIGKILL, and measures the time from the kill to the
// first acknowledgement of every one of its partitions (which only the survivor can give). The
// median of the rounds stands beside Apache Kafka's default broker session time-out (9 s), the
// time a Kafka cluster takes by default to notice a dead broker.
//
// The rounds run twice: with librdkafka's defaults, and with its reconnect back-off capped at
// 500 ms. librdkafka asks for metadata again when a reconnect to the dead leader fails, and its
// back-off grows to 10 s by default, so the first figure carries the client's schedule on top of
// the control plane's liveness window and the second shows the window itself.
//
//   vt_failover_bench [--rounds=5] [--tavix-flag=--agent-liveness=3s ...] [--keep]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/failover.h"
#include "tests/e2e/process.h"

namespace vt::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int32_t kPartitions = 4;
constexpr auto kKafkaSessionTimeout = 9000ms;

struct Options {
  int rounds = 5;
  std::vector<std::string> tavix_flags;
  bool keep = false;
};

struct Times {
  std::chrono::milliseconds dropped;  // until a Metadata answer no longer names the dead agent
  std::chrono::milliseconds acked;    // until the first acknowledgement through the survivor
};

// One round, or nothing with the reason printed.
std::optional<Times> Round(const Options& o, int n, const e2e::PacedProducer::Settings& client) {
  const fs::path dir =
      fs::temp_directory_path() /
      ("vt_bench_failover_" + std::to_string(::getpid()) + "_" + std::to_string(n));
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir / "bucket", ec);
  auto fail = [&](const std::string& why) -> std::optional<Times> {
    std::fprintf(stderr, "round %d: %s (folder %s)\n", n, why.c_str(), dir.c_str());
    return std::nullopt;
  };
  std::optional<Times> result;
  {
    e2e::TavixLocal tavix(TAVIX_LOCAL_BINARY, dir, o.tavix_flags);
    if (tavix.Address().empty() || tavix.AgentKey().empty())
      return fail("tavix-local did not start");
    int ports[2];
    std::unique_ptr<e2e::Child> agents[2];
    for (int i = 0; i < 2; ++i) {
      ports[i] = e2e::FreeLoopbackPort();
      agents[i] = e2e::StartAgent(tavix, {.binary = VT_BINARY,
                                          .kafka_port = ports[i],
                                          .http_port = e2e::FreeLoopbackPort(),
                                          .bucket = dir / "bucket",
                                          .env = {},
                                          // Beats at the agent's default rhythm.
                                          .flags = {"-heartbeatEvery=1s"},
                                          .out = dir / ("agent" + std::to_string(i) + ".out")});
      if (!e2e::Accepts(ports[i])) return fail("agent " + std::to_string(i) + " did not start");
    }
    e2e::PacedProducer producer(
        "127.0.0.1:" + std::to_string(ports[0]) + ",127.0.0.1:" + std::to_string(ports[1]), "paced",
        kPartitions, client);
    std::string why;
    if (!producer.error().empty()) return fail(producer.error());
    if (!producer.CreateTopic(30s, &why)) return fail("CreateTopics: " + why);
    std::optional<e2e::PacedProducer::Leaders> leaders;
    const bool both = e2e::WaitUntil(
        [&] {
          leaders = producer.Metadata(5s);
          if (!leaders || leaders->broker_ports.size() != 2) return false;
          std::set<int> led;
          for (auto [p, port] : leaders->leader_ports) led.insert(port);
          return led.size() == 2;
        },
        30s);
    if (!both) return fail("the two agents did not both lead partitions");
    producer.Start(10ms);
    if (!e2e::WaitUntil(
            [&] {
              std::set<int32_t> seen;
              for (const auto& a : producer.Acks()) seen.insert(a.partition);
              return seen.size() == static_cast<size_t>(kPartitions);
            },
            30s)) {
      return fail("no acknowledgement on every partition");
    }
    std::this_thread::sleep_for(1s);
    leaders = producer.Metadata(5s);
    if (!leaders) return fail("no metadata");
    std::set<int32_t> victim;
    for (auto [p, port] : leaders->leader_ports) {
      if (port == ports[1]) victim.insert(p);
    }
    if (victim.empty()) return fail("agent 1 leads no partition");
    // A second client, which produces nothing, watches the metadata through the survivor; its
    // requests do not hurry the producer's own.
    e2e::PacedProducer watcher("127.0.0.1:" + std::to_string(ports[0]), "paced", kPartitions);
    if (!watcher.Metadata(5s)) return fail("the watcher gets no metadata");
    const e2e::SteadyTime killed = Clock::now();
    agents[1]->Stop(SIGKILL, 10s);
    std::optional<std::chrono::milliseconds> dropped;
    while (!dropped && Clock::now() - killed < 30s) {
      auto m = watcher.Metadata(1s);
      bool named = !m;
      if (m) {
        for (auto [p, port] : m->leader_ports) named = named || port == ports[1];
      }
      if (!named) {
        dropped = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    if (!dropped) return fail("the dead agent stayed in the metadata");
    if (!e2e::WaitUntil(
            [&] { return e2e::FirstAckAfter(producer.Acks(), victim, killed).has_value(); }, 60s)) {
      return fail("the dead agent's partitions were never acknowledged again");
    }
    producer.Stop();
    producer.Flush(30s);
    result = Times{*dropped, *e2e::FirstAckAfter(producer.Acks(), victim, killed)};
    if (!producer.Failures().empty()) {
      std::fprintf(stderr, "round %d: %zu records failed\n", n, producer.Failures().size());
    }
  }
  if (!o.keep) fs::remove_all(dir, ec);
  return result;
}

int Main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) {
      o.rounds = std::max(1, std::atoi(a.c_str() + 9));
    } else if (a.rfind("--tavix-flag=", 0) == 0) {
      std::string f = a.substr(13);
      size_t eq = f.find('=', 2);
      if (eq == std::string::npos) {
        o.tavix_flags.push_back(f);
      } else {
        o.tavix_flags.push_back(f.substr(0, eq));
        o.tavix_flags.push_back(f.substr(eq + 1));
      }
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      std::fprintf(stderr,
                   "usage: vt_failover_bench [--rounds=5] [--tavix-flag=F=V ...] [--keep]\n");
      return 2;
    }
  }
  struct Run {
    const char* name;
    e2e::PacedProducer::Settings client;
    std::vector<int64_t> dropped, acked;
  } runs[] = {{"librdkafka defaults", {}, {}, {}},
              {"reconnect.backoff.max.ms=500", {{"reconnect.backoff.max.ms", "500"}}, {}, {}}};
  int n = 0;
  for (Run& run : runs) {
    for (int i = 1; i <= o.rounds; ++i) {
      auto r = Round(o, ++n, run.client);
      if (!r) return 1;
      run.dropped.push_back(r->dropped.count());
      run.acked.push_back(r->acked.count());
      std::printf(
          "%s, round %d: dropped from metadata after %lld ms, first acknowledgement "
          "through the survivor after %lld ms\n",
          run.name, i, static_cast<long long>(r->dropped.count()),
          static_cast<long long>(r->acked.count()));
      std::fflush(stdout);
    }
  }
  auto median = [](std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf(
      "\n| after kill -9 of an agent (median of %d) | dead agent gone from Metadata | "
      "first acknowledgement through the survivor | Apache Kafka's default broker "
      "session time-out | ratio |\n",
      o.rounds);
  std::printf("|---|---|---|---|---|\n");
  for (const Run& run : runs) {
    const int64_t acked = median(run.acked);
    std::printf("| librdkafka producer, %s | %lld ms | %lld ms (%lld to %lld) | %lld ms | %.2f |\n",
                run.name, static_cast<long long>(median(run.dropped)),
                static_cast<long long>(acked),
                static_cast<long long>(*std::min_element(run.acked.begin(), run.acked.end())),
                static_cast<long long>(*std::max_element(run.acked.begin(), run.acked.end())),
                static_cast<long long>(kKafkaSessionTimeout.count()),
                static_cast<double>(acked) / static_cast<double>(kKafkaSessionTimeout.count()));
  }
  return 0;
}

}  // namespace
}  // namespace vt::bench

int main(int argc, char** argv) { return vt::bench::Main(argc, argv); }
