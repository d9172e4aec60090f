// Replication throughput: 1 KiB records copied from librdkafka's mock cluster into one agent by
// the agent's own replication jobs (tavix-local mirroring the topic), against a librdkafka
// consumer on the mock relaying every record into a librdkafka producer to a second, identical
// agent. Both sides copy the same records in one run; the ratio of their MB/s is printed last.
//
//   build/<preset>/bench/kyrel/vt_replication_bench [--records N]
//
// Each side's time runs from its agent accepting connections to the destination's high
// watermarks reaching the source's on every partition.

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/agent/local_cluster.h"
#include "bench/agent/rdkafka_admin.h"
#include "bench/ratio_reporter.h"
#include "zolvane/testing/mock_cluster.h"

namespace vt::bench {
namespace {

// Measures two ways of getting the same records from a mock Kafka cluster into a freshly started
// agent. The source is filled once, on the first call of TheSource, and both benchmarks then share
// it: its address, its byte count and the per-partition high watermarks that mark a finished copy.
// Each benchmark starts its own destination, runs its copy and lets WaitCopied decide when it is
// complete. The record count must be set before the first benchmark runs, because the source is
// not refilled. The reporter turns the two manual times into rates after the runs.
constexpr int kPartitions = 4;
constexpr size_t kRecordBytes = 1024;
int g_records = 20000;

using Clock = std::chrono::steady_clock;

// A rejected setting is printed and the client is still created with the others. On success
// librdkafka takes over conf, so it is not destroyed here; the caller must destroy the returned
// client.
rd_kafka_t* NewClient(rd_kafka_type_t type,
                      const std::vector<std::pair<std::string, std::string>>& kv) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  for (const auto& [k, v] : kv) {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
      std::fprintf(stderr, "%s\n", err);
    }
  }
  return rd_kafka_new(type, conf, err, sizeof err);
}

// Asks for the partitions in turn, with up to 5 seconds for each, so one call can take 20 seconds.
// A failed query is reported as -1, which no real high watermark equals, so WaitCopied keeps
// waiting.
std::vector<int64_t> HighWatermarks(rd_kafka_t* rk) {
  std::vector<int64_t> out;
  for (int p = 0; p < kPartitions; p++) {
    int64_t lo = -1, hi = -1;
    if (rd_kafka_query_watermark_offsets(rk, "bench", p, &lo, &hi, 5000) != 0) hi = -1;
    out.push_back(hi);
  }
  return out;
}

// A non-empty error means that filling stopped early; the benchmarks test it before they touch
// mock. The byte count covers record values only.
struct Source {
  std::unique_ptr<zolvane::testing::MockCluster> mock;
  std::vector<int64_t> watermarks;
  int64_t bytes = 0;
  std::string error;
};

Source& TheSource() {
  static Source s = [] {
    Source src;
    auto mc = zolvane::testing::MockCluster::Start(1);
    if (!mc.ok()) {
      src.error = mc.error().message();
      return src;
    }
    src.mock = std::move(*mc);
    if (auto e = src.mock->CreateTopic("bench", kPartitions, 1)) {
      src.error = e.message();
      return src;
    }
    rd_kafka_t* p =
        NewClient(RD_KAFKA_PRODUCER,
                  {{"bootstrap.servers", src.mock->BootstrapServers()}, {"linger.ms", "5"}});
    std::string value(kRecordBytes, 'x');
    for (int i = 0; i < g_records; i++) {
      // Puts the index in the first 15 bytes as zero-padded digits and a NUL in the 16th: record
      // 42 begins 000000000000042. The other 1008 bytes stay 'x'.
      std::snprintf(value.data(), 16, "%015d", i);
      // The buffer is rewritten for the next record, so librdkafka must copy it. Records go round
      // the partitions by index: 20000 of them put 5000 in each. When the queue is full, polling
      // serves delivery reports, which makes room for the retry.
      while (rd_kafka_producev(p, RD_KAFKA_V_TOPIC("bench"), RD_KAFKA_V_PARTITION(i % kPartitions),
                               RD_KAFKA_V_VALUE(value.data(), value.size()),
                               RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                               RD_KAFKA_V_END) == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
        rd_kafka_poll(p, 10);
      }
      src.bytes += static_cast<int64_t>(value.size());
    }
    // The watermarks become the target of both copies, so they are read only after the queued
    // records have been flushed.
    rd_kafka_flush(p, 60000);
    src.watermarks = HighWatermarks(p);
    rd_kafka_destroy(p);
    return src;
  }();
  return s;
}

// Waits until the agent's high watermarks equal the source's; false after the limit.
bool WaitCopied(const std::string& broker, const std::vector<int64_t>& want,
                std::chrono::seconds limit) {
  rd_kafka_t* rk = NewClient(RD_KAFKA_PRODUCER, {{"bootstrap.servers", broker}});
  auto until = Clock::now() + limit;
  bool done = false;
  while (!done && Clock::now() < until) {
    // Every partition must match exactly. The limit is tested only between rounds, and the 50 ms
    // pause bounds how finely the end of a copy is timed.
    done = HighWatermarks(rk) == want;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  rd_kafka_destroy(rk);
  return done;
}

void BM_AgentReplication(benchmark::State& state) {
  Source& src = TheSource();
  if (!src.error.empty()) return state.SkipWithError(src.error.c_str());
  for (auto _ : state) {
    LocalCluster dest("repl-bench-agent");
    if (!dest.StartTavix(TAVIX_LOCAL_BINARY, {"--mirror-brokers", src.mock->BootstrapServers(),
                                              "--mirror-fixed-topic", "bench:4"})) {
      return state.SkipWithError(dest.error().c_str());
    }
    if (!dest.StartAgent(VT_BINARY, {"-roles=proxy,jobs"})) {
      return state.SkipWithError(dest.error().c_str());
    }
    auto start = Clock::now();
    if (!WaitCopied(dest.Broker(), src.watermarks, std::chrono::seconds(600))) {
      return state.SkipWithError("the mirror did not catch up");
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetBytesProcessed(src.bytes * static_cast<int64_t>(state.iterations()));
}

void BM_LibrdkafkaRelay(benchmark::State& state) {
  Source& src = TheSource();
  if (!src.error.empty()) return state.SkipWithError(src.error.c_str());
  for (auto _ : state) {
    LocalCluster dest("repl-bench-relay");
    if (!dest.StartTavix(TAVIX_LOCAL_BINARY)) return state.SkipWithError(dest.error().c_str());
    if (!dest.StartAgent(VT_BINARY, {"-roles=proxy,jobs"})) {
      return state.SkipWithError(dest.error().c_str());
    }
    // Creating the clients and the topic falls inside the timed span of the relay.
    auto start = Clock::now();
    rd_kafka_t* prod =
        NewClient(RD_KAFKA_PRODUCER,
                  {{"bootstrap.servers", dest.Broker()}, {"linger.ms", "5"}, {"acks", "all"}});
    std::string err;
    if (!CreateTopic(prod, "bench", kPartitions, &err)) {
      rd_kafka_destroy(prod);
      return state.SkipWithError(err.c_str());
    }
    rd_kafka_t* cons =
        NewClient(RD_KAFKA_CONSUMER, {{"bootstrap.servers", src.mock->BootstrapServers()},
                                      {"group.id", "relay"},
                                      {"enable.partition.eof", "true"},
                                      {"isolation.level", "read_committed"}});
    rd_kafka_poll_set_consumer(cons);
    rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(kPartitions);
    for (int p = 0; p < kPartitions; p++) {
      // Partitions are assigned by hand from their first offset, so no group rebalance is needed
      // before reading starts.
      rd_kafka_topic_partition_list_add(parts, "bench", p)->offset = RD_KAFKA_OFFSET_BEGINNING;
    }
    rd_kafka_assign(cons, parts);
    rd_kafka_topic_partition_list_destroy(parts);
    int at_end = 0;
    auto until = Clock::now() + std::chrono::seconds(600);
    while (at_end < kPartitions && Clock::now() < until) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(cons, 100);
      if (m == nullptr) continue;
      // The source no longer grows, so each partition reports its end once and the count reaches
      // kPartitions when all have been read.
      if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
        at_end++;
      } else if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        // Keeping the source's partition number is what lets the watermarks be compared partition
        // by partition. The payload belongs to m, which is destroyed below while the record may
        // still be queued, hence the copy.
        while (rd_kafka_producev(
                   prod, RD_KAFKA_V_TOPIC("bench"), RD_KAFKA_V_PARTITION(m->partition),
                   RD_KAFKA_V_VALUE(m->payload, m->len), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                   RD_KAFKA_V_END) == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
          rd_kafka_poll(prod, 10);
        }
      }
      rd_kafka_message_destroy(m);
      rd_kafka_poll(prod, 0);
    }
    rd_kafka_consumer_close(cons);
    rd_kafka_destroy(cons);
    // Destroying a producer drops what is still queued, so the flush must come first.
    rd_kafka_flush(prod, 60000);
    rd_kafka_destroy(prod);
    if (!WaitCopied(dest.Broker(), src.watermarks, std::chrono::seconds(60))) {
      return state.SkipWithError("the relay did not copy every record");
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetBytesProcessed(src.bytes * static_cast<int64_t>(state.iterations()));
}

// Iterations(1) and UseManualTime() add "/iterations:1" and "/manual_time" to the reported name.
// PrintRatios looks the runs up by those full names, so change both together.
BENCHMARK(BM_AgentReplication)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibrdkafkaRelay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

class Reporter : public RatioReporter {
 protected:
  void PrintRatios() override {
    const double repl = Time("BM_AgentReplication/iterations:1/manual_time");
    const double relay = Time("BM_LibrdkafkaRelay/iterations:1/manual_time");
    if (repl <= 0 || relay <= 0) return;
    const double mb = static_cast<double>(TheSource().bytes) / 1e6;
    // The times are in milliseconds, hence the division by 1e3. With 20.48 MB, 500 ms for
    // replication and 1000 ms for the relay print 41.0 MB/s, 20.5 MB/s and a ratio of 2.00; above
    // 1 the agent is faster.
    std::printf("replication %.1f MB/s, librdkafka relay %.1f MB/s, ratio %.2f\n",
                mb / (repl / 1e3), mb / (relay / 1e3), relay / repl);
  }
};

}  // namespace
}  // namespace vt::bench

int main(int argc, char** argv) {
  // Runs before any benchmark so that TheSource sees the new count. The bound leaves room for a
  // value, so a trailing --records is ignored.
  for (int i = 1; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], "--records") == 0) vt::bench::g_records = std::atoi(argv[i + 1]);
  }
  benchmark::Initialize(&argc, argv);
  vt::bench::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
