// Consuming from librdkafka's in-memory cluster of three brokers: zolvane's direct consumer beside
// librdkafka's consumer (rd_kafka_assign of every partition from the start), in one run, reading
// the same records (16-byte keys, 1 KiB values) from the same topics, one per codec (none, lz4,
// zstd), written once by librdkafka's producer. The cluster runs in a child process, so the CPU
// this process uses is the client's.
//
// Each reader starts from a new client and stops at the last record: MB/s of record keys and
// values and client CPU seconds per GB. Partitions are added (16 at least) so that the cluster,
// which keeps at most 5 MiB per partition, holds the whole data set; a reader that waits for
// records says how far it got every 5 s. Both use their default fetch limits (50 MiB per
// response, 1 MiB per partition). The ratios are zolvane over librdkafka, for MB/s and for CPU
// per GB the other way round, so above 1 means zolvane is ahead. The best of the rounds counts.
//
//   zolvane_consume_bench [records per codec, default 100000] [rounds, default 3]
//                         [codecs, comma-separated, default none,lz4,zstd]

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/process_cpu.h"
#include "bench/zolvane/cluster_process.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/fetches.h"
#include "zolvane/testing/mock_cluster.h"

namespace {

using vt::bench::ProcessCpuSeconds;
using zolvane::bench::splitSeeds;
using Clock = std::chrono::steady_clock;

// The mock cluster keeps at most 5 MiB per partition and drops the oldest batches past that, so
// partitions hold at most this many records each; a data set the cluster does not hold whole
// never reaches its count (both readers would wait for records that are gone).
constexpr int64_t kRecordsPerPartition = 4000;
int partitions = 16;
constexpr size_t kKeyBytes = 16;
constexpr size_t kValueBytes = 1024;

const char* const kCodecs[] = {"none", "lz4", "zstd"};
// The codecs read, from a comma-separated list (all of them, without one); the cluster holds
// every codec's topic either way.
std::vector<std::string> readCodecs(const char* list) {
  std::vector<std::string> out;
  const std::string padded = list == nullptr ? std::string() : "," + std::string(list) + ",";
  for (const char* codec : kCodecs) {
    if (list == nullptr || padded.find("," + std::string(codec) + ",") != std::string::npos) {
      out.emplace_back(codec);
    }
  }
  return out;
}

std::string topicOf(const char* codec) { return std::string("consume-") + codec; }

struct Run {
  double mbPerSec = 0;
  double cpuPerGB = 0;
  int64_t records = 0;
  int64_t bytes = 0;
};

// ---- filling the cluster (in its process) ----

// Values drawn from a small alphabet, so that the codecs have something to do.
std::vector<std::string> values() {
  std::vector<std::string> out;
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> letter(0, 15);
  for (int i = 0; i < 256; ++i) {
    std::string v(kValueBytes, ' ');
    for (char& c : v) c = static_cast<char>('a' + letter(rng));
    out.push_back(std::move(v));
  }
  return out;
}

bool fill(const std::string& seeds, const char* codec, int64_t n) {
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  const std::pair<const char*, const char*> settings[] = {
      {"bootstrap.servers", seeds.c_str()},
      {"acks", "all"},
      {"linger.ms", "5"},
      {"compression.codec", codec},
      {"batch.size", "1000000"},
      {"log_level", "3"},
      {"queue.buffering.max.kbytes", "1048576"},
  };
  for (const auto& [k, v] : settings) {
    if (rd_kafka_conf_set(conf, k, v, errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      std::fprintf(stderr, "librdkafka %s: %s\n", k, errstr);
      return false;
    }
  }
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    std::fprintf(stderr, "librdkafka: %s\n", errstr);
    return false;
  }
  const std::vector<std::string> vs = values();
  const std::string topic = topicOf(codec);
  for (int64_t i = 0; i < n; ++i) {
    std::string key = std::to_string(i);
    key = std::string(kKeyBytes - std::min(kKeyBytes, key.size()), '0') + key;
    const std::string& value = vs[static_cast<size_t>(i) % vs.size()];
    for (;;) {
      rd_kafka_resp_err_t err = rd_kafka_producev(
          rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
          RD_KAFKA_V_PARTITION(static_cast<int32_t>(i % partitions)),
          RD_KAFKA_V_KEY(key.data(), key.size()),
          RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()), RD_KAFKA_V_END);
      if (err == RD_KAFKA_RESP_ERR_NO_ERROR) break;
      if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL) {
        std::fprintf(stderr, "librdkafka produce: %s\n", rd_kafka_err2str(err));
        rd_kafka_destroy(rk);
        return false;
      }
      rd_kafka_poll(rk, 1);
    }
  }
  const bool flushed = rd_kafka_flush(rk, 120000) == RD_KAFKA_RESP_ERR_NO_ERROR;
  if (!flushed) std::fprintf(stderr, "librdkafka flush timed out\n");
  bool whole = flushed;
  for (int32_t p = 0; p < partitions && whole; ++p) {
    int64_t lo = -1;
    int64_t hi = -1;
    rd_kafka_resp_err_t err =
        rd_kafka_query_watermark_offsets(rk, topic.c_str(), p, &lo, &hi, 10000);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR || lo != 0) {
      std::fprintf(stderr,
                   "%s partition %d holds offsets %lld to %lld (%s): not the whole data set\n",
                   topic.c_str(), p, (long long)lo, (long long)hi, rd_kafka_err2str(err));
      whole = false;
    }
  }
  rd_kafka_destroy(rk);
  return whole;
}

// Creates a topic per codec and fills each with n records.
bool fillCluster(zolvane::testing::MockCluster& mc, int64_t n) {
  // The cluster's ListOffsets answers from v4 on carry four stray bytes after each partition,
  // which no reader can get past; v3 answers are well formed.
  if (auto err = mc.SetApiVersion(2, 0, 3)) {
    std::fprintf(stderr, "cap ListOffsets: %s\n", err.message().c_str());
    return false;
  }
  for (const char* codec : kCodecs) {
    if (auto err = mc.CreateTopic(topicOf(codec), partitions, 1)) {
      std::fprintf(stderr, "create topic: %s\n", err.message().c_str());
      return false;
    }
  }
  for (const char* codec : kCodecs) {
    if (!fill(mc.BootstrapServers(), codec, n)) return false;
  }
  return true;
}

Run finish(Clock::time_point t0, double cpu0, int64_t records, int64_t bytes) {
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = ProcessCpuSeconds() - cpu0;
  const double b = static_cast<double>(bytes);
  return {b / 1e6 / took, cpu / (b / 1e9), records, bytes};
}

// ---- zolvane ----

Run zolvaneRead(const std::string& seeds, const std::string& topic, int64_t n) {
  namespace zir = zolvane::zir;
  const double cpu0 = ProcessCpuSeconds();
  const auto t0 = Clock::now();
  auto made = zir::NewClient({zir::SeedBrokers(splitSeeds(seeds)), zir::ConsumeTopics({topic}),
                              zir::ConsumeResetOffset(zir::NewOffset().AtStart())});
  if (!made.ok()) {
    std::fprintf(stderr, "zolvane client: %s\n", made.error().message().c_str());
    std::exit(1);
  }
  std::shared_ptr<zir::Client> cl = *made;
  auto deadline = vt::core::WithTimeout(vt::core::Context(), std::chrono::minutes(5));
  int64_t records = 0;
  int64_t bytes = 0;
  while (records < n && !deadline.first.IsDone()) {
    auto wait = vt::core::WithTimeout(deadline.first, std::chrono::seconds(5));
    zir::Fetches fs = cl->PollRecordsBlocking(wait.first, 0);
    const bool waited = wait.first.IsDone();
    wait.second();
    if (fs.NumRecords() == 0 && !deadline.first.IsDone()) {
      std::fprintf(stderr, "zolvane: %lld of %lld records after %.1f s, waiting\n",
                   (long long)records, (long long)n,
                   std::chrono::duration<double>(Clock::now() - t0).count());
    }
    fs.EachRecord([&](zir::Record* r) {
      ++records;
      bytes +=
          static_cast<int64_t>((r->Key ? r->Key->size() : 0) + (r->Value ? r->Value->size() : 0));
    });
    if (vt::core::Error err = fs.Err(); err && !waited && records < n) {
      std::fprintf(stderr, "zolvane poll: %s\n", err.message().c_str());
    }
  }
  deadline.second();
  Run r = finish(t0, cpu0, records, bytes);
  (void)cl->CloseBlocking();
  return r;
}

// ---- librdkafka ----

Run rdRead(const std::string& seeds, const std::string& topic, int64_t n) {
  const double cpu0 = ProcessCpuSeconds();
  const auto t0 = Clock::now();
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  const std::pair<const char*, const char*> settings[] = {
      {"bootstrap.servers", seeds.c_str()},
      {"group.id", "consume-bench"},
      {"enable.auto.commit", "false"},
      {"enable.auto.offset.store", "false"},
      {"log_level", "3"},
  };
  for (const auto& [k, v] : settings) {
    if (rd_kafka_conf_set(conf, k, v, errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      std::fprintf(stderr, "librdkafka %s: %s\n", k, errstr);
      std::exit(1);
    }
  }
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    std::fprintf(stderr, "librdkafka: %s\n", errstr);
    std::exit(1);
  }
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(partitions);
  for (int32_t p = 0; p < partitions; ++p) {
    rd_kafka_topic_partition_list_add(parts, topic.c_str(), p)->offset = RD_KAFKA_OFFSET_BEGINNING;
  }
  if (rd_kafka_resp_err_t err = rd_kafka_assign(rk, parts); err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    std::fprintf(stderr, "librdkafka assign: %s\n", rd_kafka_err2str(err));
    std::exit(1);
  }
  rd_kafka_topic_partition_list_destroy(parts);
  int64_t records = 0;
  int64_t bytes = 0;
  const auto giveUp = Clock::now() + std::chrono::minutes(5);
  auto lastRecord = Clock::now();
  while (records < n && Clock::now() < giveUp) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 100);
    if (m == nullptr) {
      if (Clock::now() - lastRecord > std::chrono::seconds(5)) {
        std::fprintf(stderr, "librdkafka: %lld of %lld records after %.1f s, waiting\n",
                     (long long)records, (long long)n,
                     std::chrono::duration<double>(Clock::now() - t0).count());
        lastRecord = Clock::now();
      }
      continue;
    }
    lastRecord = Clock::now();
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      ++records;
      bytes += static_cast<int64_t>(m->key_len + m->len);
    } else if (m->err != RD_KAFKA_RESP_ERR__PARTITION_EOF) {
      std::fprintf(stderr, "librdkafka poll: %s\n", rd_kafka_message_errstr(m));
    }
    rd_kafka_message_destroy(m);
  }
  Run r = finish(t0, cpu0, records, bytes);
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return r;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

// The round with the highest MB/s.
Run best(const std::vector<Run>& runs) {
  Run b;
  for (const Run& r : runs) {
    if (r.mbPerSec > b.mbPerSec) b = r;
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t n = argc > 1 ? std::atoll(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::vector<std::string> codecs = readCodecs(argc > 3 ? argv[3] : nullptr);
  if (n <= 0 || rounds <= 0 || codecs.empty()) {
    std::fprintf(stderr, "usage: %s [records per codec] [rounds] [codecs: none,lz4,zstd]\n",
                 argv[0]);
    return 2;
  }
  partitions = static_cast<int>(
      std::max<int64_t>(16, (n + kRecordsPerPartition - 1) / kRecordsPerPartition));
  const zolvane::bench::ClusterProcess cluster(
      [n](zolvane::testing::MockCluster& mc) { return fillCluster(mc, n); });
  const std::string& seeds = cluster.seeds();

  std::printf(
      "Consuming %lld records of %zu + %zu bytes per codec from %d partitions, start to end, "
      "3-broker mock cluster in its own process, best of %d rounds\n",
      (long long)n, kKeyBytes, kValueBytes, partitions, rounds);
  std::printf("%-6s %12s %12s %8s %14s %14s %8s\n", "codec", "zolvane MB/s", "rdkafka MB/s",
              "ratio", "zolvane CPU/GB", "rdkafka CPU/GB", "ratio");
  int status = 0;
  for (const std::string& codec : codecs) {
    const std::string topic = topicOf(codec.c_str());
    std::vector<Run> zs;
    std::vector<Run> rs;
    for (int i = 0; i < rounds; ++i) {
      zs.push_back(zolvaneRead(seeds, topic, n));
      rs.push_back(rdRead(seeds, topic, n));
      std::fprintf(stderr, "  %s round %d: zolvane %.1f MB/s %.2fs/GB, librdkafka %.1f MB/s %.2fs/GB\n",
                   codec.c_str(), i + 1, zs.back().mbPerSec, zs.back().cpuPerGB,
                   rs.back().mbPerSec, rs.back().cpuPerGB);
    }
    const Run z = best(zs);
    const Run r = best(rs);
    std::printf("%-6s %12.1f %12.1f %8.2f %13.2fs %13.2fs %8.2f\n", codec.c_str(), z.mbPerSec, r.mbPerSec,
                ratio(z.mbPerSec, r.mbPerSec), z.cpuPerGB, r.cpuPerGB,
                ratio(r.cpuPerGB, z.cpuPerGB));
    for (const auto& [who, runs] : {std::pair{"zolvane", &zs}, std::pair{"librdkafka", &rs}}) {
      for (const Run& run : *runs) {
        if (run.records != n) {
          std::fprintf(stderr, "  %s read %lld of %lld records\n", who, (long long)run.records,
                       (long long)n);
          status = 1;
        }
      }
    }
    std::fflush(stdout);
  }

  return status;
}
