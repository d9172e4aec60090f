// How soon a second member of a consumer group holds partitions. One tavix-local (default
// settings: a 3 s initial rebalance delay) and one agent on a file:// bucket in a temporary
// folder; each round has a group of its own on a fresh 4-partition topic, and measures the time
// from the second member's start until both members hold partitions (disjoint shares covering
// the topic). Two arrivals:
//   - "1 s apart": the second starts a second after the first, inside the initial delay, so
//     both share the first generation;
//   - "settled": the second starts once the first holds every partition (librdkafka), or 6 s
//     after it (kafkajs, whose members are started by a script), so the group rebalances.
// The members are librdkafka consumers (its default eager assignor, and cooperative-sticky) and
// kafkajs 2.2.4 consumers from tests/peers (tests/e2e/kafkajs/rebalance.js, whose "split" line
// is the figure). All have a 10 s session; kafkajs heartbeats every second, librdkafka every 3 s
// (its default). The 3 s initial delay stands beside each figure, since it is what a Kafka
// coordinator waits by default before it completes an empty group's first generation.
//
//   vt_group_join_bench [--rounds=3] [--keep]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/failover.h"
#include "tests/e2e/group_member.h"
#include "tests/e2e/process.h"

namespace vt::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

constexpr int kPartitions = 4;
constexpr milliseconds kInitialDelay = 3000ms;

struct Scenario {
  std::string client, arrival;
  std::string assignor;  // librdkafka's, empty for its default
  bool settled = false;
  std::vector<double> ms;
  int failed = 0;
};

std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Whether the members hold disjoint, non-empty shares covering the topic.
bool Split(const std::vector<const e2e::GroupMember*>& ms) {
  std::multiset<int32_t> all;
  for (const auto* m : ms) {
    auto o = m->Owned();
    if (o.empty()) return false;
    all.insert(o.begin(), o.end());
  }
  return all.size() == kPartitions &&
         std::set<int32_t>(all.begin(), all.end()).size() == all.size();
}

std::optional<milliseconds> LibrdkafkaRound(const std::string& broker, const std::string& topic,
                                            const Scenario& s) {
  e2e::GroupMember::Settings settings;
  if (!s.assignor.empty()) settings.emplace_back("partition.assignment.strategy", s.assignor);
  const std::string group = "bench-" + topic;
  e2e::GroupMember a(broker, group, topic, "bench-a", settings);
  if (!a.error().empty()) return std::nullopt;
  if (s.settled) {
    if (!e2e::WaitUntil([&] { return a.Owned().size() == kPartitions; }, 60s)) return std::nullopt;
    std::this_thread::sleep_for(1s);
  } else {
    std::this_thread::sleep_for(1s);
  }
  const auto t0 = Clock::now();
  e2e::GroupMember b(broker, group, topic, "bench-b", settings);
  if (!b.error().empty()) return std::nullopt;
  if (!e2e::WaitUntil([&] { return Split({&a, &b}); }, 60s)) return std::nullopt;
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
}

std::optional<milliseconds> KafkajsRound(const std::string& broker, const std::string& topic,
                                         const fs::path& dir, const Scenario& s) {
  const fs::path peers = fs::path(VT_SOURCE_DIR) / "tests/peers/node_modules";
  const std::string cmd =
      "cd " + Quoted(dir.string()) + " && BROKER=" + broker +
      " NODE_PATH=" + Quoted(peers.string()) + " timeout 120 node " +
      Quoted((fs::path(VT_SOURCE_DIR) / "tests/e2e/kafkajs/rebalance.js").string()) + " " +
      Quoted("bench-" + topic) + " " + Quoted(topic) + " " + std::to_string(kPartitions) + " 2 8 " +
      (s.settled ? "6000" : "1000") + " 2>>" + Quoted((dir / "node.err").string());
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::optional<milliseconds> split;
  char line[4096];
  while (std::fgets(line, sizeof(line), p)) {
    const char* at = std::strstr(line, "\"event\":\"split\",\"ms\":");
    if (at) split = milliseconds(std::atoll(at + std::strlen("\"event\":\"split\",\"ms\":")));
  }
  if (::pclose(p) != 0) return std::nullopt;
  return split;
}

int Main(int argc, char** argv) {
  int rounds = 3;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) {
      rounds = std::max(1, std::atoi(a.c_str() + 9));
    } else if (a == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr, "usage: %s [--rounds=3] [--keep]\n", argv[0]);
      return 2;
    }
  }
  const fs::path dir =
      fs::temp_directory_path() / ("vt_bench_groups_" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir / "bucket", ec);
  const bool have_kafkajs =
      fs::exists(fs::path(VT_SOURCE_DIR) / "tests/peers/node_modules/kafkajs") &&
      std::system("command -v node >/dev/null 2>&1") == 0;
  std::vector<Scenario> scenarios = {
      {"librdkafka (eager)", "1 s apart", "", false},
      {"librdkafka (eager)", "settled", "", true},
      {"librdkafka (cooperative-sticky)", "1 s apart", "cooperative-sticky", false},
      {"librdkafka (cooperative-sticky)", "settled", "cooperative-sticky", true},
  };
  if (have_kafkajs) {
    scenarios.push_back({"kafkajs 2.2.4", "1 s apart", "", false});
    scenarios.push_back({"kafkajs 2.2.4", "settled", "", true});
  } else {
    std::fprintf(stderr, "no kafkajs in tests/peers or no node: kafkajs rounds skipped\n");
  }
  int code = 0;
  {
    e2e::TavixLocal tavix(TAVIX_LOCAL_BINARY, dir, {});
    if (tavix.Address().empty()) {
      std::fprintf(stderr, "tavix-local did not start (folder %s)\n", dir.c_str());
      return 1;
    }
    const int port = e2e::FreeLoopbackPort();
    auto agent = e2e::StartAgent(tavix, {.binary = VT_BINARY,
                                         .kafka_port = port,
                                         .http_port = e2e::FreeLoopbackPort(),
                                         .bucket = dir / "bucket",
                                         .env = {},
                                         .flags = {},
                                         .out = dir / "agent.out"});
    if (!e2e::Accepts(port)) {
      std::fprintf(stderr, "the agent did not start (folder %s)\n", dir.c_str());
      return 1;
    }
    const std::string broker = "127.0.0.1:" + std::to_string(port);
    int n = 0;
    for (int r = 0; r < rounds; ++r) {
      for (Scenario& s : scenarios) {
        const std::string topic = "groups-" + std::to_string(++n);
        std::string why;
        e2e::PacedProducer admin(broker, topic, kPartitions);
        if (!admin.error().empty() || !admin.CreateTopic(30s, &why)) {
          std::fprintf(stderr, "CreateTopics %s: %s%s\n", topic.c_str(), admin.error().c_str(),
                       why.c_str());
          ++s.failed;
          continue;
        }
        auto took = s.client.rfind("kafkajs", 0) == 0 ? KafkajsRound(broker, topic, dir, s)
                                                      : LibrdkafkaRound(broker, topic, s);
        if (!took) {
          std::fprintf(stderr, "%s, %s, round %d: the members never both held partitions\n",
                       s.client.c_str(), s.arrival.c_str(), r + 1);
          ++s.failed;
          code = 1;
          continue;
        }
        s.ms.push_back(static_cast<double>(took->count()));
        std::fprintf(stderr, "%s, %s, round %d: %lld ms\n", s.client.c_str(), s.arrival.c_str(),
                     r + 1, static_cast<long long>(took->count()));
      }
    }
  }
  std::printf("time from the second member's start until both hold partitions (%d rounds)\n",
              rounds);
  std::printf("%-34s %-10s %9s %9s %9s %14s\n", "members", "arrival", "median", "min", "max",
              "/ 3 s delay");
  for (Scenario& s : scenarios) {
    if (s.ms.empty()) {
      std::printf("%-34s %-10s   (no round finished)\n", s.client.c_str(), s.arrival.c_str());
      continue;
    }
    std::sort(s.ms.begin(), s.ms.end());
    const double med = s.ms[s.ms.size() / 2];
    std::printf("%-34s %-10s %7.0f ms %6.0f ms %6.0f ms %13.2fx%s\n", s.client.c_str(),
                s.arrival.c_str(), med, s.ms.front(), s.ms.back(),
                med / static_cast<double>(kInitialDelay.count()),
                s.failed ? " (some rounds failed)" : "");
  }
  if (!keep) fs::remove_all(dir, ec);
  return code;
}

}  // namespace
}  // namespace vt::bench

int main(int argc, char** argv) { return vt::bench::Main(argc, argv); }
