// Producing to librdkafka's in-memory cluster of three brokers: zolvane beside librdkafka's C
// producer, in one run, with the same records (16-byte keys, 1 KiB values), the same settings
// (acks all, idempotent, equal buffer and batch limits, keyed partitioning by murmur2) and the
// same cluster, which runs in a child process so that the CPU this process uses is the client's.
//
// Flat out (linger 5 ms, no compression and lz4, and uncompressed records without keys, which
// zolvane's default partitioner moves to another partition every 64 KiB and librdkafka's
// murmur2_random every 10 ms, so that zolvane's batches of them go out partly filled when their
// linger ends): MB/s of record keys and values and client CPU seconds per
// GB. Each flat-out run follows an untimed one of the same size by the same side, so
// that neither finds memory the other touched first. Paced at a fixed rate (linger 0): p50, p90,
// p99 and p99.9 of the time from handing a record to the client to its delivery callback, and this
// process's CPU microseconds a record from the first record to the last delivery. The ratios are
// zolvane over librdkafka, for MB/s and for CPU per GB the other way round, so above 1 means
// zolvane is ahead. The flt/GB columns give each side's page faults per GB in its timed run (this
// process's, so the cluster's are left out). The flush columns give how long the final flush of a
// flat-out run waited after the last record was handed over: near zero when making and handing over
// the records limits the run, long when sending them does. With the allocation counter of
// bench/morva_stream preloaded (LD_PRELOAD=.../libmorva_alloc_count.so), the alloc/rec columns
// give each side's heap allocations a record in its timed run, over all of this process's threads.
// Under callgrind, each timed flat-out run is dumped on its own ("timed <side> <topic>", after a
// dump of everything before it): its instructions over the records it produced are that side's
// instructions a record, over all threads.
//
// Flags after the rows: "sticky" gives zolvane the sticky-key partitioner (murmur2 for keys, and
// records without one stay on a partition until they would open a new batch there), whose
// batches of unkeyed records fill as librdkafka's do. "wire": each flat-out row also gives, for
// each side, the bytes it wrote to the brokers in its timed run per record (all requests, framing
// included: zolvane's by its broker-write hook, librdkafka's by its statistics, which are then
// emitted every 100 ms and cost it a little CPU) and the records per produce request.
// "rounds=K" (K at least 1, default 1): each flat-out row runs K rounds, each a run of both sides
// (or of the one side asked for) with its untimed warm-up, the side that goes first alternating
// from round to round, so that both are treated alike; the row then gives each column's median
// over the rounds, the ratios as the median of the rounds' ratios, and a second line with the
// ratios' lowest and highest, and each side's user and system CPU seconds per GB and context
// switches per 1,000 records (medians), which a single round's total hides.
//
//   zolvane_produce_bench [records per flat-out run, default 100000]
//                         [paced seconds, default 3] [paced records/s, default 10000]
//                         [side: both (default), zolvane or librdkafka, to profile one alone]
//                         [flat-out rows: all (default), or one of none, lz4, unkeyed, or
//                          paced for none of them: the paced run alone]
//                         [flags: sticky, wire, rounds=K]

#include <dlfcn.h>
#include <librdkafka/rdkafka.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_DUMP_STATS_AT(what) (void)(what)
#endif

#include "bench/median.h"
#include "bench/process_cpu.h"
#include "bench/zolvane/cluster_process.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/hooks.h"
#include "zolvane/testing/mock_cluster.h"

namespace {

using Clock = std::chrono::steady_clock;
using vt::bench::ProcessCpuSeconds;
using vt::core::Context;
using vt::core::Error;
using zolvane::bench::ClusterProcess;
using zolvane::bench::minorFaults;
using zolvane::bench::splitSeeds;

constexpr int kPartitions = 16;
constexpr size_t kKeyBytes = 16;
constexpr size_t kValueBytes = 1024;
constexpr int kMaxBufferedRecords = 100000;
constexpr int kBatchBytes = 1000000;

// Values drawn from a small alphabet so that lz4 has something to do; a pool reused in turn so
// that making records costs neither side much.
struct Corpus {
  std::vector<std::string> values;
  Corpus() {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> letter(0, 15);
    for (int i = 0; i < 256; ++i) {
      std::string v(kValueBytes, ' ');
      for (char& c : v) c = static_cast<char>('a' + letter(rng));
      values.push_back(std::move(v));
    }
  }
  static std::string key(int64_t i) {
    std::string k = std::to_string(i);
    return std::string(kKeyBytes - std::min(kKeyBytes, k.size()), '0') + k;
  }
  const std::string& value(int64_t i) const {
    return values[static_cast<size_t>(i) % values.size()];
  }
};

// What a side wrote to the brokers: bytes of every request, and produce requests.
struct Wire {
  int64_t bytes = 0;
  int64_t produces = 0;
  Wire operator-(const Wire& o) const { return {bytes - o.bytes, produces - o.produces}; }
};

struct FlatOut {
  double mbPerSec = 0;
  double cpuPerGB = 0;
  double flushMs = 0;
  int64_t failed = 0;
  double faultsPerGB = 0;  // page faults of the timed run
  double allocsPerRec = -1;  // heap allocations a record of the timed run; -1 when not counted
  double wirePerRec = 0;     // with wire counting: bytes written a record
  double recsPerProduce = 0;  // with wire counting: records a produce request
  double userPerGB = 0;       // the CPU per GB's user and system parts
  double sysPerGB = 0;
  double switchesPerK = 0;  // context switches, voluntary or not, a thousand records
};

// This process's user and system CPU seconds and context switches so far.
struct Usage {
  double user = 0;
  double sys = 0;
  long switches = 0;
};

Usage usageNow() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {s(ru.ru_utime), s(ru.ru_stime), ru.ru_nvcsw + ru.ru_nivcsw};
}

void setUsage(FlatOut& f, const Usage& before, double gb, int64_t n) {
  const Usage now = usageNow();
  f.userPerGB = (now.user - before.user) / gb;
  f.sysPerGB = (now.sys - before.sys) / gb;
  f.switchesPerK =
      static_cast<double>(now.switches - before.switches) * 1000.0 / static_cast<double>(n);
}

bool g_wire = false;    // count what each side writes
bool g_sticky = false;  // zolvane partitions by the sticky-key partitioner

void setWire(FlatOut& f, const Wire& w, int64_t n) {
  f.wirePerRec = static_cast<double>(w.bytes) / static_cast<double>(n);
  f.recsPerProduce = w.produces > 0 ? static_cast<double>(n) / static_cast<double>(w.produces) : 0;
}

// The preloaded counter's allocations so far, or -1 without it.
int64_t allocCount() {
  using Fn = uint64_t (*)();
  static const auto fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "vt_alloc_count"));
  return fn != nullptr ? static_cast<int64_t>(fn()) : -1;
}

double allocsPerRecord(int64_t before, int64_t n) {
  if (before < 0) return -1;
  return static_cast<double>(allocCount() - before) / static_cast<double>(n);
}

double millisSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Paced {
  double p50us = 0;
  double p90us = 0;
  double p99us = 0;
  double p999us = 0;
  int64_t failed = 0;
  double cpuUsPerRec = 0;  // this process's CPU from the first record to the last delivery
};

// Of sorted latencies.
double percentile(const std::vector<int64_t>& v, double q) {
  if (v.empty()) return 0;
  size_t at = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return static_cast<double>(v[at]) / 1000.0;
}

// A paced run's latencies (ns) as its percentiles, with its CPU a record.
Paced pacedOf(std::vector<int64_t> lat, int64_t failed, double cpu, int64_t n) {
  std::sort(lat.begin(), lat.end());
  return {percentile(lat, 0.50),
          percentile(lat, 0.90),
          percentile(lat, 0.99),
          percentile(lat, 0.999),
          failed,
          cpu * 1e6 / static_cast<double>(n)};
}

// The untimed run before a timed flat-out run, of the same size: a process touches the memory
// of its first ~100 MB buffered page by page, and the allocator keeps what a run freed for the
// next, so without it the side that ran first would pay that for the side after it.
int64_t warmRun(int64_t n) { return std::max<int64_t>(n, 100); }

// ---- zolvane ----

// Counts the bytes of every request written, and the produce requests.
class WireCounter final : public zolvane::zir::HookBrokerWrite {
 public:
  void OnBrokerWrite(const zolvane::zir::BrokerMetadata&, int16_t key, int64_t bytes,
                     vt::core::Duration, vt::core::Duration, const Error& err) override {
    if (err) return;
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
    if (key == 0) produces_.fetch_add(1, std::memory_order_relaxed);
  }
  Wire now() const { return {bytes_.load(), produces_.load()}; }

 private:
  std::atomic<int64_t> bytes_{0};
  std::atomic<int64_t> produces_{0};
};

std::shared_ptr<zolvane::zir::Client> zolvaneClient(const std::string& seeds,
                                                    zolvane::zir::CompressionCodec codec,
                                                    std::chrono::milliseconds linger,
                                                    std::shared_ptr<WireCounter> wire = nullptr) {
  namespace zir = zolvane::zir;
  std::vector<zir::Opt> opts = {
      zir::SeedBrokers(splitSeeds(seeds)), zir::RequiredAcks(zir::Acks{-1}),
      zir::ProducerBatchCompression({codec}), zir::MaxBufferedRecords(kMaxBufferedRecords),
      zir::ProducerBatchMaxBytes(kBatchBytes)};
  if (linger.count() > 0) opts.push_back(zir::ProducerLinger(linger));
  if (wire) opts.push_back(zir::WithHooks({zir::Hook(std::move(wire))}));
  if (g_sticky) {
    opts.push_back(
        zir::RecordPartitioner(zir::StickyKeyPartitioner(zir::KafkaHasher(zir::murmur2))));
  }
  auto made = zir::NewClient(std::move(opts));
  if (!made.ok()) {
    std::fprintf(stderr, "zolvane client: %s\n", made.error().message().c_str());
    std::exit(1);
  }
  return *made;
}

std::shared_ptr<zolvane::zir::Record> zolvaneRecord(const std::string& topic, const Corpus& c,
                                                    int64_t i, bool keyed = true) {
  if (!keyed) return zolvane::zir::NewRecord(topic, std::nullopt, c.value(i));
  return zolvane::zir::NewRecord(topic, Corpus::key(i), c.value(i));
}

// Produces n records, each call waiting while the buffer is full, then flushes; the flush's
// wait goes into flushMs.
vt::core::Task<Error> zolvaneProduceAll(std::shared_ptr<zolvane::zir::Client> cl, std::string topic,
                                        const Corpus& c, int64_t n, std::atomic<int64_t>& failed,
                                        double* flushMs = nullptr, bool keyed = true) {
  for (int64_t i = 0; i < n; ++i) {
    co_await cl->Produce(Context(), zolvaneRecord(topic, c, i, keyed),
                         [&failed](zolvane::zir::Record*, Error err) {
                           if (err) failed.fetch_add(1, std::memory_order_relaxed);
                         });
  }
  const auto flushed = Clock::now();
  Error err = co_await cl->Flush(Context());
  if (flushMs != nullptr) *flushMs = millisSince(flushed);
  co_return err;
}

FlatOut zolvaneFlatOut(const std::string& seeds, const std::string& topic,
                       zolvane::zir::CompressionCodec codec, const Corpus& c, int64_t n,
                       bool keyed) {
  auto wire = g_wire ? std::make_shared<WireCounter>() : nullptr;
  auto cl = zolvaneClient(seeds, codec, std::chrono::milliseconds(5), wire);
  std::atomic<int64_t> failed{0};
  // Connections, versions and the producer ID before anything is timed, and memory the size of
  // the timed run's touched once (see warmRun).
  (void)vt::core::RunSync(zolvaneProduceAll(cl, topic, c, warmRun(n), failed, nullptr, keyed));
  const double cpu0 = ProcessCpuSeconds();
  const long faults0 = minorFaults();
  const int64_t allocs0 = allocCount();
  const Wire wire0 = wire ? wire->now() : Wire{};
  const Usage usage0 = usageNow();
  // Named here: a temporary would be gone before the dump reads it.
  const std::string dumpName = "timed zolvane " + topic;
  CALLGRIND_DUMP_STATS_AT("before the timed run");
  const auto t0 = Clock::now();
  double flushMs = 0;
  Error err = vt::core::RunSync(zolvaneProduceAll(cl, topic, c, n, failed, &flushMs, keyed));
  CALLGRIND_DUMP_STATS_AT(dumpName.c_str());
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = ProcessCpuSeconds() - cpu0;
  const auto faults = static_cast<double>(minorFaults() - faults0);
  const double allocs = allocsPerRecord(allocs0, n);
  const double bytes = static_cast<double>(n) * ((keyed ? kKeyBytes : 0) + kValueBytes);
  FlatOut out{bytes / 1e6 / took, cpu / (bytes / 1e9),    flushMs,
              failed.load(),      faults / (bytes / 1e9), allocs};
  setUsage(out, usage0, bytes / 1e9, n);
  if (err) std::fprintf(stderr, "zolvane flush: %s\n", err.message().c_str());
  const Wire wrote = wire ? wire->now() - wire0 : Wire{};
  (void)cl->CloseBlocking();
  if (wire) setWire(out, wrote, n);
  return out;
}

Paced zolvanePaced(const std::string& seeds, const std::string& topic, const Corpus& c,
                   double seconds, int rate) {
  auto cl = zolvaneClient(seeds, zolvane::zir::NoCompression(), std::chrono::milliseconds(0));
  std::atomic<int64_t> failed{0};
  (void)vt::core::RunSync(zolvaneProduceAll(cl, topic, c, 100, failed));
  const auto n = static_cast<int64_t>(seconds * rate);
  std::vector<int64_t> lat(static_cast<size_t>(n), 0);
  std::atomic<int64_t> done{0};
  const double cpu0 = ProcessCpuSeconds();
  const auto start = Clock::now();
  const auto step = std::chrono::nanoseconds(1'000'000'000LL / rate);
  for (int64_t i = 0; i < n; ++i) {
    std::this_thread::sleep_until(start + i * step);
    const auto sent = Clock::now();
    cl->TryProduce(
        Context(), zolvaneRecord(topic, c, i), [&, i, sent](zolvane::zir::Record*, Error err) {
          if (err) failed.fetch_add(1, std::memory_order_relaxed);
          lat[static_cast<size_t>(i)] =
              std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count();
          done.fetch_add(1, std::memory_order_release);
        });
  }
  (void)vt::core::RunSync(cl->Flush(Context()));
  while (done.load(std::memory_order_acquire) < n) std::this_thread::yield();
  const double cpu = ProcessCpuSeconds() - cpu0;
  (void)cl->CloseBlocking();
  return pacedOf(lat, failed.load(), cpu, n);
}

// ---- librdkafka ----

struct RdState {
  std::atomic<int64_t> failed{0};
  std::atomic<int64_t> done{0};
  // From the statistics, with wire counting: the latest totals and how many came.
  std::atomic<int64_t> txBytes{0};
  std::atomic<int64_t> produces{0};
  std::atomic<int64_t> statsSeen{0};
  std::vector<int64_t>* lat = nullptr;
  std::vector<Clock::time_point>* sent = nullptr;
};

void rdDelivered(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
  auto* st = static_cast<RdState*>(opaque);
  if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) st->failed.fetch_add(1, std::memory_order_relaxed);
  if (st->lat != nullptr) {
    auto i = static_cast<size_t>(reinterpret_cast<intptr_t>(m->_private));
    (*st->lat)[i] =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - (*st->sent)[i]).count();
  }
  st->done.fetch_add(1, std::memory_order_release);
}

// The number after the first "name": in json, or -1.
int64_t jsonNumber(std::string_view json, std::string_view name, size_t from = 0,
                   size_t* at = nullptr) {
  const std::string key = "\"" + std::string(name) + "\":";
  const size_t p = json.find(key, from);
  if (p == std::string_view::npos) return -1;
  if (at != nullptr) *at = p + key.size();
  return std::atoll(std::string(json.substr(p + key.size(), 24)).c_str());
}

// The total bytes sent to brokers, and the produce requests of every broker.
int rdStats(rd_kafka_t*, char* json, size_t len, void* opaque) {
  auto* st = static_cast<RdState*>(opaque);
  const std::string_view j(json, len);
  st->txBytes.store(jsonNumber(j, "tx_bytes"));
  int64_t produces = 0;
  size_t at = 0;
  for (int64_t v; (v = jsonNumber(j, "Produce", at, &at)) >= 0;) produces += v;
  st->produces.store(produces);
  st->statsSeen.fetch_add(1, std::memory_order_release);
  return 0;  // json stays librdkafka's
}

// Waits for statistics made after this call, serving callbacks meanwhile.
Wire rdWire(rd_kafka_t* rk, RdState& st) {
  const int64_t seen = st.statsSeen.load(std::memory_order_acquire);
  while (st.statsSeen.load(std::memory_order_acquire) < seen + 2) rd_kafka_poll(rk, 10);
  return {st.txBytes.load(), st.produces.load()};
}

rd_kafka_t* rdProducer(const std::string& seeds, const char* codec, int lingerMs, RdState* st) {
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  const std::string linger = std::to_string(lingerMs);
  const std::string maxMsgs = std::to_string(kMaxBufferedRecords);
  const std::string batch = std::to_string(kBatchBytes);
  const std::pair<const char*, const char*> settings[] = {
      {"bootstrap.servers", seeds.c_str()},
      {"acks", "all"},
      {"enable.idempotence", "true"},
      {"linger.ms", linger.c_str()},
      {"compression.codec", codec},
      {"queue.buffering.max.messages", maxMsgs.c_str()},
      {"queue.buffering.max.kbytes", "1048576"},
      {"batch.size", batch.c_str()},
      {"partitioner", "murmur2_random"},
      {"log_level", "3"},
  };
  for (const auto& [k, v] : settings) {
    if (rd_kafka_conf_set(conf, k, v, errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      std::fprintf(stderr, "librdkafka %s: %s\n", k, errstr);
      std::exit(1);
    }
  }
  if (g_wire) {
    if (rd_kafka_conf_set(conf, "statistics.interval.ms", "100", errstr, sizeof errstr) !=
        RD_KAFKA_CONF_OK) {
      std::fprintf(stderr, "librdkafka statistics.interval.ms: %s\n", errstr);
      std::exit(1);
    }
    rd_kafka_conf_set_stats_cb(conf, rdStats);
  }
  rd_kafka_conf_set_dr_msg_cb(conf, rdDelivered);
  rd_kafka_conf_set_opaque(conf, st);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    std::fprintf(stderr, "librdkafka: %s\n", errstr);
    std::exit(1);
  }
  return rk;
}

// Produces records from..n-1, serving delivery callbacks while the queue is full; the final
// flush's wait goes into flushMs.
void rdProduceAll(rd_kafka_t* rk, const std::string& topic, const Corpus& c, int64_t from,
                  int64_t n, double* flushMs = nullptr, bool keyed = true) {
  for (int64_t i = from; i < n; ++i) {
    const std::string key = Corpus::key(i);
    const std::string& value = c.value(i);
    for (;;) {
      rd_kafka_resp_err_t err = rd_kafka_producev(
          rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
          RD_KAFKA_V_KEY(keyed ? key.data() : nullptr, keyed ? key.size() : 0),
          RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
          RD_KAFKA_V_OPAQUE(reinterpret_cast<void*>(static_cast<intptr_t>(i))), RD_KAFKA_V_END);
      if (err == RD_KAFKA_RESP_ERR_NO_ERROR) break;
      if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL) {
        std::fprintf(stderr, "librdkafka produce: %s\n", rd_kafka_err2str(err));
        std::exit(1);
      }
      rd_kafka_poll(rk, 1);
    }
    if ((i & 1023) == 0) rd_kafka_poll(rk, 0);
  }
  const auto flushed = Clock::now();
  if (rd_kafka_flush(rk, 120000) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    std::fprintf(stderr, "librdkafka flush timed out\n");
  }
  if (flushMs != nullptr) *flushMs = millisSince(flushed);
}

FlatOut rdFlatOut(const std::string& seeds, const std::string& topic, const char* codec,
                  const Corpus& c, int64_t n, bool keyed) {
  RdState st;
  rd_kafka_t* rk = rdProducer(seeds, codec, 5, &st);
  rdProduceAll(rk, topic, c, 0, warmRun(n), nullptr, keyed);
  const Wire wire0 = g_wire ? rdWire(rk, st) : Wire{};
  const double cpu0 = ProcessCpuSeconds();
  const long faults0 = minorFaults();
  const int64_t allocs0 = allocCount();
  const Usage usage0 = usageNow();
  const std::string dumpName = "timed librdkafka " + topic;  // named as on zolvane's side
  CALLGRIND_DUMP_STATS_AT("before the timed run");
  const auto t0 = Clock::now();
  double flushMs = 0;
  rdProduceAll(rk, topic, c, 0, n, &flushMs, keyed);
  CALLGRIND_DUMP_STATS_AT(dumpName.c_str());
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = ProcessCpuSeconds() - cpu0;
  const auto faults = static_cast<double>(minorFaults() - faults0);
  const double allocs = allocsPerRecord(allocs0, n);
  const double bytes = static_cast<double>(n) * ((keyed ? kKeyBytes : 0) + kValueBytes);
  FlatOut out{bytes / 1e6 / took, cpu / (bytes / 1e9),    flushMs,
              st.failed.load(),   faults / (bytes / 1e9), allocs};
  setUsage(out, usage0, bytes / 1e9, n);
  const Wire wrote = g_wire ? rdWire(rk, st) - wire0 : Wire{};
  rd_kafka_destroy(rk);
  if (g_wire) setWire(out, wrote, n);
  return out;
}

Paced rdPaced(const std::string& seeds, const std::string& topic, const Corpus& c, double seconds,
              int rate) {
  const auto n = static_cast<int64_t>(seconds * rate);
  std::vector<int64_t> lat(static_cast<size_t>(std::max<int64_t>(n, 100)), 0);
  std::vector<Clock::time_point> sent(lat.size());
  RdState st;
  rd_kafka_t* rk = rdProducer(seeds, "none", 0, &st);
  rdProduceAll(rk, topic, c, 0, 100);
  st.lat = &lat;
  st.sent = &sent;
  const int64_t base = st.done.load();
  std::atomic<bool> stop{false};
  const double cpu0 = ProcessCpuSeconds();
  std::thread poller([&] {
    while (!stop.load(std::memory_order_relaxed)) rd_kafka_poll(rk, 10);
  });
  const auto start = Clock::now();
  const auto step = std::chrono::nanoseconds(1'000'000'000LL / rate);
  for (int64_t i = 0; i < n; ++i) {
    std::this_thread::sleep_until(start + i * step);
    const std::string key = Corpus::key(i);
    const std::string& value = c.value(i);
    sent[static_cast<size_t>(i)] = Clock::now();
    rd_kafka_resp_err_t err = rd_kafka_producev(
        rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
        RD_KAFKA_V_KEY(key.data(), key.size()),
        RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
        RD_KAFKA_V_OPAQUE(reinterpret_cast<void*>(static_cast<intptr_t>(i))), RD_KAFKA_V_END);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) st.failed.fetch_add(1);
  }
  while (st.done.load(std::memory_order_acquire) - base < n) std::this_thread::yield();
  const double cpu = ProcessCpuSeconds() - cpu0;
  stop.store(true);
  poller.join();
  rd_kafka_destroy(rk);
  lat.resize(static_cast<size_t>(n));
  return pacedOf(lat, st.failed.load(), cpu, n);
}

// ---- the cluster's process ----

const char* const kTopics[] = {
    "flat-zolvane-none",    "flat-librdkafka-none",    "flat-zolvane-lz4", "flat-librdkafka-lz4",
    "flat-zolvane-unkeyed", "flat-librdkafka-unkeyed", "paced-zolvane",    "paced-librdkafka"};

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

// The rounds of one side and row as one: each field's median over the rounds, failures summed.
FlatOut medianOf(const std::vector<FlatOut>& rounds) {
  auto of = [&rounds](double FlatOut::*field) {
    std::vector<double> v;
    for (const FlatOut& f : rounds) v.push_back(f.*field);
    return vt::bench::Median(std::move(v));
  };
  FlatOut m;
  for (double FlatOut::*field :
       {&FlatOut::mbPerSec, &FlatOut::cpuPerGB, &FlatOut::flushMs, &FlatOut::faultsPerGB,
        &FlatOut::allocsPerRec, &FlatOut::wirePerRec, &FlatOut::recsPerProduce, &FlatOut::userPerGB,
        &FlatOut::sysPerGB, &FlatOut::switchesPerK}) {
    m.*field = of(field);
  }
  for (const FlatOut& f : rounds) m.failed += f.failed;
  return m;
}

// The median, lowest and highest of the rounds' ratios of one column.
struct Spread {
  double med = 0, lo = 0, hi = 0;
};

Spread ratios(const std::vector<FlatOut>& num, const std::vector<FlatOut>& den,
              double FlatOut::*field) {
  std::vector<double> v;
  for (size_t i = 0; i < num.size() && i < den.size(); ++i) {
    v.push_back(ratio(num[i].*field, den[i].*field));
  }
  if (v.empty()) return {};
  return {vt::bench::Median(v), *std::min_element(v.begin(), v.end()),
          *std::max_element(v.begin(), v.end())};
}

void reportFailures(const char* what, int64_t failed) {
  if (failed > 0) std::fprintf(stderr, "  %s: %lld records failed\n", what, (long long)failed);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t n = argc > 1 ? std::atoll(argv[1]) : 100000;
  const double pacedSeconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  const int rate = argc > 3 ? std::atoi(argv[3]) : 10000;
  const std::string side = argc > 4 ? argv[4] : "both";
  const std::string rows = argc > 5 ? argv[5] : "all";
  bool badFlag = false;
  int rounds = 1;
  for (int i = 6; i < argc; ++i) {
    const std::string_view flag(argv[i]);
    g_wire = g_wire || flag == "wire";
    g_sticky = g_sticky || flag == "sticky";
    if (flag.starts_with("rounds=")) {
      rounds = std::atoi(std::string(flag.substr(7)).c_str());
      badFlag = badFlag || rounds < 1;
      continue;
    }
    badFlag = badFlag || (flag != "wire" && flag != "sticky");
  }
  if (n <= 0 || pacedSeconds <= 0 || rate <= 0 || badFlag ||
      (side != "both" && side != "zolvane" && side != "librdkafka") ||
      (rows != "all" && rows != "none" && rows != "lz4" && rows != "unkeyed" && rows != "paced")) {
    std::fprintf(stderr,
                 "usage: %s [records] [paced seconds] [records/s] [side] [rows] [sticky] [wire] "
                 "[rounds=K]\n",
                 argv[0]);
    return 2;
  }
  const bool runZolvane = side != "librdkafka";
  const bool runRdkafka = side != "zolvane";
  // Forked before this process starts a thread.
  const ClusterProcess cluster([](zolvane::testing::MockCluster& mc) {
    for (const char* t : kTopics) {
      if (auto err = mc.CreateTopic(t, kPartitions, 1)) {
        std::fprintf(stderr, "create topic: %s\n", err.message().c_str());
        return false;
      }
    }
    return true;
  });
  const std::string& seeds = cluster.seeds();
  const Corpus corpus;

  std::printf(
      "Producing %lld records of %zu + %zu bytes flat out, 3-broker mock cluster in its "
      "own process\n",
      (long long)n, kKeyBytes, kValueBytes);
  if (g_sticky) std::printf("zolvane partitions by the sticky-key partitioner\n");
  if (rounds > 1) {
    std::printf("Each row: medians of %d rounds, the side going first alternating\n", rounds);
  }
  const bool counting = allocCount() >= 0;
  std::printf("%-7s %12s %12s %8s %14s %14s %8s %13s %13s %15s %15s", "codec", "zolvane MB/s",
              "rdkafka MB/s", "ratio", "zolvane CPU/GB", "rdkafka CPU/GB", "ratio", "zolvane flush",
              "rdkafka flush", "zolvane flt/GB", "rdkafka flt/GB");
  if (counting) std::printf(" %13s %13s", "zolv alloc/rec", "rdk alloc/rec");
  if (g_wire)
    std::printf(" %12s %12s %12s %12s", "zolv B/rec", "rdk B/rec", "zolv rec/req", "rdk rec/req");
  std::printf("\n");
  struct codec {
    const char* name;  // the row and its topics
    const char* rd;    // librdkafka's codec
    zolvane::zir::CompressionCodec z;
    bool keyed = true;
  };
  for (const codec& cd : {codec{"none", "none", zolvane::zir::NoCompression()},
                          codec{"lz4", "lz4", zolvane::zir::Lz4Compression()},
                          codec{"unkeyed", "none", zolvane::zir::NoCompression(), false}}) {
    const std::string suffix = cd.name;
    if (rows != "all" && rows != suffix) continue;
    std::vector<FlatOut> zs, rs;
    for (int round = 0; round < rounds; ++round) {
      auto runZ = [&] {
        zs.push_back(zolvaneFlatOut(seeds, "flat-zolvane-" + suffix, cd.z, corpus, n, cd.keyed));
      };
      auto runR = [&] {
        rs.push_back(rdFlatOut(seeds, "flat-librdkafka-" + suffix, cd.rd, corpus, n, cd.keyed));
      };
      const bool zolvaneFirst = round % 2 == 0;
      if (runZolvane && zolvaneFirst) runZ();
      if (runRdkafka) runR();
      if (runZolvane && !zolvaneFirst) runZ();
    }
    const FlatOut z = medianOf(zs), r = medianOf(rs);
    const Spread mb = ratios(zs, rs, &FlatOut::mbPerSec), cpu = ratios(rs, zs, &FlatOut::cpuPerGB);
    std::printf("%-7s %12.1f %12.1f %8.2f %13.2fs %13.2fs %8.2f %10.1f ms %10.1f ms %15.0f %15.0f",
                cd.name, z.mbPerSec, r.mbPerSec, mb.med, z.cpuPerGB, r.cpuPerGB, cpu.med, z.flushMs,
                r.flushMs, z.faultsPerGB, r.faultsPerGB);
    if (counting) std::printf(" %14.2f %13.2f", z.allocsPerRec, r.allocsPerRec);
    if (g_wire) {
      std::printf(" %12.1f %12.1f %12.1f %12.1f", z.wirePerRec, r.wirePerRec, z.recsPerProduce,
                  r.recsPerProduce);
    }
    std::printf("\n");
    if (rounds > 1) {
      std::printf(
          "  %d rounds: MB/s ratio %.2f-%.2f, CPU ratio %.2f-%.2f; user/sys s/GB zolvane "
          "%.2f/%.2f, librdkafka %.2f/%.2f; switches/1k rec zolvane %.1f, librdkafka %.1f\n",
          rounds, mb.lo, mb.hi, cpu.lo, cpu.hi, z.userPerGB, z.sysPerGB, r.userPerGB, r.sysPerGB,
          z.switchesPerK, r.switchesPerK);
    }
    reportFailures("zolvane", z.failed);
    reportFailures("librdkafka", r.failed);
    std::fflush(stdout);
  }

  std::printf("\nDelivery latency at %d records/s for %.1f s, linger 0, no compression\n", rate,
              pacedSeconds);
  Paced zp, rp;
  if (runZolvane) zp = zolvanePaced(seeds, "paced-zolvane", corpus, pacedSeconds, rate);
  if (runRdkafka) rp = rdPaced(seeds, "paced-librdkafka", corpus, pacedSeconds, rate);
  std::printf("%-10s %12s %12s %12s %12s %12s\n", "", "p50 us", "p90 us", "p99 us", "p99.9 us",
              "CPU us/rec");
  for (const auto& [name, p] : {std::pair{"zolvane", zp}, std::pair{"librdkafka", rp}}) {
    std::printf("%-10s %12.0f %12.0f %12.0f %12.0f %12.1f\n", name, p.p50us, p.p90us, p.p99us,
                p.p999us, p.cpuUsPerRec);
  }
  std::printf("%-10s %12.2f %12.2f %12.2f %12.2f %12.2f   (librdkafka over zolvane)\n", "ratio",
              ratio(rp.p50us, zp.p50us), ratio(rp.p90us, zp.p90us), ratio(rp.p99us, zp.p99us),
              ratio(rp.p999us, zp.p999us), ratio(rp.cpuUsPerRec, zp.cpuUsPerRec));
  reportFailures("zolvane", zp.failed);
  reportFailures("librdkafka", rp.failed);
  return 0;
}
