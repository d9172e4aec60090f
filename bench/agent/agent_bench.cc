// One agent end to end, driven by librdkafka, beside librdkafka's in-memory mock cluster under
// the same client load. Starts tavix-local and `vellumtide agent` on a file:// bucket in a
// temporary folder (loopback only), creates a topic of 16 partitions, and measures:
//   - produce: 1 KiB records as fast as the producer takes them, acks=all, compressed with lz4
//     by the producer (the mock then serves lz4 batches, as the agent does by default, and both
//     consumers decompress alike; --producer=compression.type=none sends plain ones); records/s
//     and MB/s from the first send to the last delivery report, the delivery-report latency
//     under that load, and when each share of the records had been delivered (the agent's last
//     file waits for its size or the batch time-out tick, so the last share shows that wait);
//   - consume: the same records read back from the start of every partition (each record
//     checked against what was sent); records/s and MB/s from the assignment, the time from
//     the assignment to the first record (the first fetches, whose files are cold on the agent),
//     and the time from the consumer's creation (its metadata and watermark lookups included) to
//     its last record, whose ratio is the mock's time over the agent's;
//   - produce latency at a steady rate well below saturation: p50/p99 of delivery-report time
//     minus send time, at the agent's default batch time-out (250 ms). At this rate the
//     producer sends about one record per request, so the rate is also the agent's requests
//     per second on the one connection.
// Then the same against rd_kafka_mock_cluster_new (one broker, same topic and partitions) and
// the ratio of the two. MB are 10^6 bytes of record values. The mock runs first: it keeps only
// the last few MB of each partition, and the agent's consume run reads the same number of
// records (the last ones of each partition), so that both read the same amount.
//
// --values=incompressible (default) sends random bytes, --values=compressible text that the
// agent's page compression shrinks (so that a file:// bucket's disk is not the limit). With a
// file:// bucket (the default) the disk's own rate is measured too: 4 MiB files written and
// synced (file, rename, folder) one after the other, as the bucket driver stores a segment file.
//
//   vt_agent_bench [--records=200000] [--rate=1000] [--seconds=10] [--target=both|agent|mock]
//                  [--values=incompressible|compressible] [--agent-flag=-batchTimeout=250ms ...]
//                  [--producer=linger.ms=5 ...] [--consumer=fetch.wait.max.ms=500 ...] [--keep]
//                  [--brokers=host:port] [--playground] [--agent-binary=PATH]
// --playground measures `vellumtide playground -timeout 0` on an in-memory bucket (a temporary
// account on the tavix-local it starts) instead of tavix-local and an agent on file://; give
// the mem:// room with --agent-flag=-bucketURL=mem://bench?max_bytes=N when more is written
// than its default of 1 GiB.
// --agent-binary starts that vellumtide executable instead of the one built beside this benchmark.
// --keep leaves the agent's folder (logs, bucket, control-plane data) in place; --brokers
// measures an agent already running there instead of starting one.
#include <dirent.h>
#include <fcntl.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/agent/local_cluster.h"
#include "bench/agent/rdkafka_admin.h"

namespace vt::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPartitions = 16;
constexpr size_t kRecordBytes = 1024;
// A running agent (--brokers) gets a topic of its own on every run.
std::string& Topic() {
  static std::string topic = "bench-agent";
  return topic;
}

struct Options {
  int64_t records = 200000;
  bool compressible = false;
  int64_t rate = 1000;
  int seconds = 10;
  std::string target = "both";
  std::vector<std::string> agent_flags;
  bool keep = false;
  bool playground = false;
  // A running agent to measure instead of starting one.
  std::string brokers;
  // The agent executable to start (default: the one built beside this benchmark), so that two
  // builds can be measured in alternate runs.
  std::string agent_binary = VT_BINARY;
};

// The record values: message i is kRecordBytes of this buffer from ValueOffset(i). Random
// values do not overlap and repeat only every 64 MiB, so neither side finds anything to
// compress; compressible ones are words drawn from a short list, which LZ4 shrinks about 3:1.
bool& CompressibleValues() {
  static bool compressible = false;
  return compressible;
}
const std::string& Pool() {
  static const std::string pool = [] {
    std::string s(size_t{64} << 20, '\0');
    std::mt19937_64 rng(42);
    if (CompressibleValues()) {
      static const char* kWords[] = {
          "order ", "shipped ", "customer ", "id=",         "42 ",     "amount ",
          "EUR ",   "paid ",    "pending ",  "2024-05-01 ", "status ", "warehouse ",
          "north ", "south ",   "item ",     "sku-",        "7 "};
      size_t j = 0;
      while (j < s.size()) {
        const char* w = kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))];
        for (const char* c = w; *c != '\0' && j < s.size(); ++c) s[j++] = *c;
      }
      return s;
    }
    for (size_t j = 0; j + 8 <= s.size(); j += 8) {
      uint64_t x = rng();
      std::memcpy(s.data() + j, &x, 8);
    }
    return s;
  }();
  return pool;
}
size_t ValueOffset(int64_t i) {
  return static_cast<size_t>(i) % (Pool().size() / kRecordBytes) * kRecordBytes;
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

using Settings = std::vector<std::pair<std::string, std::string>>;

// Sets key to value, replacing an earlier value of the key.
void Override(Settings* s, const std::string& key, const std::string& value) {
  for (auto& [k, v] : *s) {
    if (k == key) {
      v = value;
      return;
    }
  }
  s->emplace_back(key, value);
}

// The producer settings both targets get (--producer=key=value changes them for both).
Settings& ProducerSettings() {
  static Settings s = {
      {"acks", "all"},
      {"linger.ms", "5"},
      {"batch.size", "1000000"},
      {"batch.num.messages", "10000"},
      {"compression.type", "lz4"},
      {"enable.idempotence", "false"},
      {"queue.buffering.max.messages", "2000000"},
      {"queue.buffering.max.kbytes", "2097151"},
      {"message.timeout.ms", "120000"},
  };
  return s;
}

// The consumer settings both targets get (--consumer=key=value changes them for both).
Settings& ConsumerSettings() {
  static Settings s = {
      {"enable.auto.commit", "false"},
      {"auto.offset.reset", "earliest"},
      {"fetch.min.bytes", "1"},
      {"fetch.wait.max.ms", "500"},
      {"max.partition.fetch.bytes", "1048576"},
      {"fetch.max.bytes", "52428800"},
  };
  return s;
}

// A producer whose delivery reports land, on the thread that polls it, in the latency list.
class Producer {
 public:
  static std::unique_ptr<Producer> New(const std::string& brokers, std::string* error) {
    auto p = std::unique_ptr<Producer>(new Producer);
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    bool ok = Set(conf, "bootstrap.servers", brokers, error);
    for (const auto& [k, v] : ProducerSettings()) ok = ok && Set(conf, k, v, error);
    if (!ok) {
      rd_kafka_conf_destroy(conf);
      return nullptr;
    }
    rd_kafka_conf_set_opaque(conf, p.get());
    rd_kafka_conf_set_dr_msg_cb(conf, &Producer::OnDelivery);
    char err[512];
    p->rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
    if (p->rk_ == nullptr) {
      *error = err;
      return nullptr;
    }
    return p;
  }
  ~Producer() {
    if (rk_ != nullptr) {
      rd_kafka_flush(rk_, 10000);
      rd_kafka_destroy(rk_);
    }
  }
  rd_kafka_t* rk() const { return rk_; }

  // Records of one run get the indexes [first, first + count).
  void Begin(int64_t count) {
    sent_.assign(static_cast<size_t>(count), Clock::time_point());
    latencies_ms_.clear();
    latencies_ms_.reserve(static_cast<size_t>(count));
    delivered_ = failed_ = 0;
    delivered_at_.clear();
    delivered_at_.reserve(static_cast<size_t>(count));
    first_error_.clear();
  }
  // Sends record i (waiting while the client's queue is full); false on any other refusal.
  bool Send(int64_t i, int64_t value_index) {
    for (;;) {
      sent_[static_cast<size_t>(i)] = Clock::now();
      rd_kafka_resp_err_t e = rd_kafka_producev(
          rk_, RD_KAFKA_V_TOPIC(Topic().c_str()),
          RD_KAFKA_V_PARTITION(static_cast<int32_t>(value_index % kPartitions)),
          RD_KAFKA_V_VALUE(const_cast<char*>(Pool().data() + ValueOffset(value_index)),
                           kRecordBytes),
          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
          RD_KAFKA_V_OPAQUE(reinterpret_cast<void*>(static_cast<intptr_t>(i))), RD_KAFKA_V_END);
      if (e == RD_KAFKA_RESP_ERR_NO_ERROR) return true;
      if (e != RD_KAFKA_RESP_ERR__QUEUE_FULL) {
        if (first_error_.empty()) first_error_ = rd_kafka_err2str(e);
        ++failed_;
        return false;
      }
      rd_kafka_poll(rk_, 1);
    }
  }
  // Waits up to ms for the delivery reports; false, with the count and the first error in
  // *error, unless every record of the run was delivered.
  bool FlushAll(int ms, const std::string& what, std::string* error) {
    rd_kafka_flush(rk_, ms);
    const auto n = static_cast<int64_t>(sent_.size());
    if (failed_ == 0 && delivered_ == n) return true;
    *error = what + ": " + std::to_string(delivered_) + " of " + std::to_string(n) +
             " delivered; " + first_error_;
    return false;
  }
  void Poll(int ms) { rd_kafka_poll(rk_, ms); }

  Clock::time_point last_delivery() const { return last_; }
  const std::vector<double>& latencies_ms() const { return latencies_ms_; }
  // The delivery reports' times, in the order they came.
  const std::vector<Clock::time_point>& delivered_at() const { return delivered_at_; }

 private:
  Producer() = default;
  static void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
    auto* self = static_cast<Producer*>(opaque);
    const auto now = Clock::now();
    const auto i = static_cast<size_t>(reinterpret_cast<intptr_t>(m->_private));
    if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      if (self->first_error_.empty()) self->first_error_ = rd_kafka_err2str(m->err);
      ++self->failed_;
      return;
    }
    ++self->delivered_;
    self->last_ = now;
    self->delivered_at_.push_back(now);
    self->latencies_ms_.push_back(
        std::chrono::duration<double, std::milli>(now - self->sent_[i]).count());
  }

  rd_kafka_t* rk_ = nullptr;
  std::vector<Clock::time_point> sent_;
  std::vector<double> latencies_ms_;
  std::vector<Clock::time_point> delivered_at_;
  int64_t delivered_ = 0, failed_ = 0;
  Clock::time_point last_;
  std::string first_error_;
};

// Waits until the topic's metadata lists every partition with a leader.
bool WaitForTopic(rd_kafka_t* rk, std::string* error) {
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(rk, Topic().c_str(), nullptr);
  bool ready = false;
  for (int i = 0; i < 120 && !ready; ++i) {
    const rd_kafka_metadata_t* md = nullptr;
    if (rd_kafka_metadata(rk, 0, rkt, &md, 5000) == RD_KAFKA_RESP_ERR_NO_ERROR) {
      if (md->topic_cnt == 1 && md->topics[0].err == RD_KAFKA_RESP_ERR_NO_ERROR &&
          md->topics[0].partition_cnt == kPartitions) {
        ready = std::all_of(md->topics[0].partitions,
                            md->topics[0].partitions + md->topics[0].partition_cnt,
                            [](const rd_kafka_metadata_partition_t& p) { return p.leader >= 0; });
      }
      rd_kafka_metadata_destroy(md);
    }
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  rd_kafka_topic_destroy(rkt);
  if (!ready) *error = "the topic's metadata never showed 16 partitions with leaders";
  return ready;
}

constexpr double kDeliveredShares[] = {0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99, 1.0};

struct Figures {
  bool ok = false;
  std::string error;
  int64_t produced = 0;
  double produce_secs = 0;
  // The agent process's CPU seconds (user and system, all its threads) over the flat produce,
  // from the first send until the last delivery; 0 when no agent process is watched.
  double produce_agent_cpu_secs = 0;
  int64_t produce_agent_faults = 0;  // its minor page faults meanwhile
  // From the first send until the producer had taken the last record.
  double enqueue_secs = 0;
  double loaded_p50_ms = 0, loaded_p99_ms = 0;
  // Seconds from the first send until the given share of the records was delivered (the
  // shares of kDeliveredShares), which shows how much of the run the last files take.
  std::vector<double> delivered_by_secs;
  int64_t consumed = 0, mismatched = 0;
  double consume_secs = 0;
  // From the assignment to the first record: the first, cold fetches of the run.
  double consume_first_secs = 0;
  // From the consumer's creation (its metadata and offset lookups included) to its last record.
  double consume_from_start_secs = 0;
  // The consumer's CPU seconds from the assignment to its last record: the thread that polls
  // it (and checks every value), and the client's own threads; and the client's threads'
  // voluntary context switches (waits) meanwhile.
  double consume_poll_cpu_secs = 0, consume_client_cpu_secs = 0, consume_client_runnable_secs = 0;
  int64_t consume_client_waits = 0;
  int64_t paced_sent = 0;
  double paced_p50_ms = 0, paced_p99_ms = 0;
  // The paced run's latency at the 0, 10, 50, 90, 99 and 100 percentiles.
  std::vector<double> paced_spread_ms;

  double ProduceRecordsPerSec() const { return produce_secs > 0 ? produced / produce_secs : 0; }
  double ProduceMBPerSec() const { return ProduceRecordsPerSec() * kRecordBytes / 1e6; }
  double ConsumeRecordsPerSec() const { return consume_secs > 0 ? consumed / consume_secs : 0; }
  double ConsumeMBPerSec() const { return ConsumeRecordsPerSec() * kRecordBytes / 1e6; }
};

struct ProcessTimes {
  double cpu_secs = 0;  // user and system, its ended threads included
  int64_t minor_faults = 0;
};

ProcessTimes TimesOfProcess(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long minflt = 0, utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 10) minflt = std::stoull(field);
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  ProcessTimes t;
  t.cpu_secs = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  t.minor_faults = static_cast<int64_t>(minflt);
  return t;
}

bool ProduceFlat(const std::string& brokers, int64_t n, pid_t agent_pid, Figures* f) {
  auto p = Producer::New(brokers, &f->error);
  if (!p) return false;
  if (!WaitForTopic(p->rk(), &f->error)) return false;
  p->Begin(n);
  const ProcessTimes agent_start = agent_pid > 0 ? TimesOfProcess(agent_pid) : ProcessTimes{};
  const auto start = Clock::now();
  for (int64_t i = 0; i < n; ++i) {
    if (!p->Send(i, i)) break;
    if (i % 1024 == 0) p->Poll(0);
  }
  const auto enqueued = Clock::now();
  if (!p->FlushAll(180000, "produce", &f->error)) return false;
  if (agent_pid > 0) {
    const ProcessTimes agent_end = TimesOfProcess(agent_pid);
    f->produce_agent_cpu_secs = agent_end.cpu_secs - agent_start.cpu_secs;
    f->produce_agent_faults = agent_end.minor_faults - agent_start.minor_faults;
  }
  f->produced = n;
  f->produce_secs = Seconds(start, p->last_delivery());
  f->enqueue_secs = Seconds(start, enqueued);
  const auto& at = p->delivered_at();
  for (double share : kDeliveredShares) {
    if (at.empty()) break;
    const auto k = static_cast<size_t>(share * static_cast<double>(at.size() - 1));
    f->delivered_by_secs.push_back(Seconds(start, at[k]));
  }
  f->loaded_p50_ms = Quantile(p->latencies_ms(), 0.50);
  f->loaded_p99_ms = Quantile(p->latencies_ms(), 0.99);
  return true;
}

// This process's threads.
std::vector<int> ThreadIds() {
  std::vector<int> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ids.push_back(std::atoi(e->d_name));
    }
    ::closedir(d);
  }
  return ids;
}

struct ThreadTimes {
  double cpu_secs = 0;       // on a CPU
  double runnable_secs = 0;  // ready but waiting for a CPU (the machine's load)
  int64_t waits = 0;         // voluntary context switches
};

ThreadTimes TimesOf(int tid) {
  ThreadTimes t;
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  std::ifstream schedstat(dir + "/schedstat");
  unsigned long long run_ns = 0, wait_ns = 0;
  if (schedstat >> run_ns >> wait_ns) {
    t.cpu_secs = static_cast<double>(run_ns) / 1e9;
    t.runnable_secs = static_cast<double>(wait_ns) / 1e9;
  }
  std::ifstream status(dir + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.waits = std::atoll(line.c_str() + 24);
  }
  return t;
}

// The threads of a client, those that did not exist before it was made.
class ClientThreads {
 public:
  ClientThreads() {
    for (int id : ThreadIds()) before_.insert({id, true});
  }
  void Start() { start_ = Snapshot(); }
  // CPU seconds and waits of the client's threads since Start.
  ThreadTimes Since() const {
    ThreadTimes sum;
    for (const auto& [id, t] : Snapshot()) {
      auto it = start_.find(id);
      const ThreadTimes base = it == start_.end() ? ThreadTimes{} : it->second;
      sum.cpu_secs += t.cpu_secs - base.cpu_secs;
      sum.runnable_secs += t.runnable_secs - base.runnable_secs;
      sum.waits += t.waits - base.waits;
    }
    return sum;
  }

 private:
  std::map<int, ThreadTimes> Snapshot() const {
    std::map<int, ThreadTimes> m;
    for (int id : ThreadIds()) {
      if (before_.count(id) == 0) m[id] = TimesOf(id);
    }
    return m;
  }
  std::map<int, bool> before_;
  std::map<int, ThreadTimes> start_;
};

// Reads every partition from its first kept record to its end (the mock cluster keeps only the
// last few MB of each partition; the agent keeps everything), checking each value against the
// record sent to that partition at that offset. With `limit` above 0 only the last limit / 16
// records of each partition are read.
bool ConsumeAll(const std::string& brokers, int64_t n, int64_t limit, Figures* f) {
  const auto created = Clock::now();
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  bool ok = Set(conf, "bootstrap.servers", brokers, &f->error) &&
            Set(conf, "group.id", "bench-reader", &f->error);
  for (const auto& [k, v] : ConsumerSettings()) ok = ok && Set(conf, k, v, &f->error);
  if (!ok) {
    rd_kafka_conf_destroy(conf);
    return false;
  }
  char err[512];
  ClientThreads client_threads;
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof(err));
  if (rk == nullptr) {
    f->error = err;
    return false;
  }
  rd_kafka_poll_set_consumer(rk);
  int64_t want = 0;
  std::vector<int64_t> first(kPartitions, 0);
  for (int p = 0; p < kPartitions; ++p) {
    int64_t low = 0, high = 0;
    rd_kafka_resp_err_t e =
        rd_kafka_query_watermark_offsets(rk, Topic().c_str(), p, &low, &high, 10000);
    if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
      f->error = std::string("consume: watermarks: ") + rd_kafka_err2str(e);
      rd_kafka_destroy(rk);
      return false;
    }
    if (limit > 0) low = std::max(low, high - limit / kPartitions);
    want += high - low;
    first[static_cast<size_t>(p)] = low;
  }
  if (want <= 0 || want > n) {
    f->error = "consume: the partitions hold " + std::to_string(want) + " records, sent " +
               std::to_string(n);
    rd_kafka_destroy(rk);
    return false;
  }
  // Explicit start offsets: with "beginning" the client looks every partition's offset up
  // first and starts fetching the partitions it has, so its first fetches hold only a few of
  // them; one that reaches its end makes the agent hold the fetch for its idle wait of a few
  // seconds, which would be measured here as read time.
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(kPartitions);
  for (int p = 0; p < kPartitions; ++p) {
    rd_kafka_topic_partition_list_add(parts, Topic().c_str(), p)->offset =
        first[static_cast<size_t>(p)];
  }
  client_threads.Start();
  const double poll_cpu_start = TimesOf(static_cast<int>(::gettid())).cpu_secs;
  const auto start = Clock::now();
  rd_kafka_assign(rk, parts);
  rd_kafka_topic_partition_list_destroy(parts);
  int64_t got = 0;
  Clock::time_point last = start;
  while (got < want && Seconds(last, Clock::now()) < 60) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 500);
    if (m == nullptr) continue;
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      // Offset k of partition p holds message p + 16k of the produce run.
      const int64_t index = m->partition + kPartitions * m->offset;
      if (m->len != kRecordBytes || index >= n ||
          std::memcmp(m->payload, Pool().data() + ValueOffset(index), kRecordBytes) != 0) {
        ++f->mismatched;
      }
      if (got == 0) f->consume_first_secs = Seconds(start, Clock::now());
      ++got;
      last = Clock::now();
    } else if (m->err != RD_KAFKA_RESP_ERR__PARTITION_EOF && f->error.empty()) {
      f->error = std::string("consume: ") + rd_kafka_message_errstr(m);
    }
    rd_kafka_message_destroy(m);
  }
  const ThreadTimes client = client_threads.Since();
  f->consume_poll_cpu_secs = TimesOf(static_cast<int>(::gettid())).cpu_secs - poll_cpu_start;
  f->consume_client_cpu_secs = client.cpu_secs;
  f->consume_client_runnable_secs = client.runnable_secs;
  f->consume_client_waits = client.waits;
  f->consumed = got;
  f->consume_secs = Seconds(start, last);
  f->consume_from_start_secs = Seconds(created, last);
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  if (got < want) {
    f->error =
        "consume: " + std::to_string(got) + " of " + std::to_string(want) + " records; " + f->error;
    return false;
  }
  f->error.clear();
  return true;
}

// A steady rate for a while; latency of every record from send to delivery report.
bool ProducePaced(const std::string& brokers, int64_t rate, int seconds, int64_t first_value,
                  Figures* f) {
  auto p = Producer::New(brokers, &f->error);
  if (!p) return false;
  if (!WaitForTopic(p->rk(), &f->error)) return false;
  const int64_t n = rate * seconds;
  p->Begin(n);
  const auto start = Clock::now();
  int64_t sent = 0;
  bool refused = false;
  while (sent < n && !refused) {
    const auto due = static_cast<int64_t>(Seconds(start, Clock::now()) * static_cast<double>(rate));
    for (; sent < std::min(due, n) && !refused; ++sent)
      refused = !p->Send(sent, first_value + sent);
    p->Poll(1);
  }
  if (!p->FlushAll(60000, "paced produce", &f->error)) return false;
  f->paced_sent = n;
  f->paced_p50_ms = Quantile(p->latencies_ms(), 0.50);
  f->paced_p99_ms = Quantile(p->latencies_ms(), 0.99);
  for (double q : {0.0, 0.1, 0.5, 0.9, 0.99, 1.0}) {
    f->paced_spread_ms.push_back(Quantile(p->latencies_ms(), q));
  }
  return true;
}

// consume_limit: the records the consume run reads (0: all kept).
// agent_pid: the agent process whose CPU the flat produce reports (0: none).
Figures RunLoad(const std::string& brokers, const Options& o, int64_t consume_limit = 0,
                pid_t agent_pid = 0) {
  Figures f;
  f.ok = ProduceFlat(brokers, o.records, agent_pid, &f) &&
         ConsumeAll(brokers, o.records, consume_limit, &f) &&
         ProducePaced(brokers, o.rate, o.seconds, o.records, &f);
  return f;
}

// The disk under the bucket: 4 MiB files written one after the other for about two seconds,
// each synced, renamed into place and its folder synced, as the file:// bucket driver stores a
// segment file. MB/s of file bytes.
double DiskSyncedRate(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string& pool = Pool();
  constexpr size_t kFile = size_t{4} << 20;
  const auto start = Clock::now();
  size_t written = 0;
  for (int i = 0; Seconds(start, Clock::now()) < 2.0; ++i) {
    const fs::path tmp = dir / ("f" + std::to_string(i) + ".tmp");
    const fs::path dst = dir / ("f" + std::to_string(i));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 0;
    const char* data = pool.data() + (static_cast<size_t>(i) * kFile) % (pool.size() - kFile);
    for (size_t off = 0; off < kFile;) {
      ssize_t w = ::write(fd, data + off, kFile - off);
      if (w <= 0) {
        ::close(fd);
        return 0;
      }
      off += static_cast<size_t>(w);
    }
    ::fsync(fd);
    ::close(fd);
    fs::rename(tmp, dst, ec);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    written += kFile;
  }
  const double secs = Seconds(start, Clock::now());
  fs::remove_all(dir, ec);
  return static_cast<double>(written) / secs / 1e6;
}

Figures RunAgent(const Options& o, int64_t consume_limit, double* disk_mb_per_s) {
  Figures f;
  if (!o.brokers.empty()) {
    Topic() += "-" + std::to_string(::getpid());
    auto admin = Producer::New(o.brokers, &f.error);
    if (!admin || !CreateTopic(admin->rk(), Topic(), kPartitions, &f.error)) return f;
    admin.reset();
    return RunLoad(o.brokers, o, consume_limit);
  }
  LocalCluster cluster("agent");
  if (o.keep) {
    cluster.Keep();
    std::printf("agent folder (kept): %s\n", cluster.Dir().c_str());
  }
  const bool started = o.playground ? cluster.StartPlayground(o.agent_binary, o.agent_flags)
                                    : cluster.StartTavix(TAVIX_LOCAL_BINARY) &&
                                          cluster.StartAgent(o.agent_binary, o.agent_flags);
  if (!started) {
    f.error = cluster.error();
    return f;
  }
  {
    auto admin = Producer::New(cluster.Broker(), &f.error);
    if (!admin || !CreateTopic(admin->rk(), Topic(), kPartitions, &f.error)) return f;
  }
  const bool local_file =
      !o.playground &&
      std::none_of(o.agent_flags.begin(), o.agent_flags.end(), [](const std::string& a) {
        return a.rfind("-bucketURL=", 0) == 0 || a.rfind("--bucketURL=", 0) == 0;
      });
  if (local_file) *disk_mb_per_s = DiskSyncedRate(cluster.Dir() / "disk_probe");
  return RunLoad(cluster.Broker(), o, consume_limit, cluster.AgentPid());
}

Figures RunMock(const Options& o) {
  Figures f;
  // A handle only to own the mock cluster; it never connects anywhere.
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  std::string error;
  Set(conf, "log_level", "3", &error);
  char err[512];
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
  if (rk == nullptr) {
    f.error = err;
    return f;
  }
  rd_kafka_mock_cluster_t* mc = rd_kafka_mock_cluster_new(rk, 1);
  if (mc == nullptr) {
    f.error = "rd_kafka_mock_cluster_new failed";
  } else if (rd_kafka_mock_topic_create(mc, Topic().c_str(), kPartitions, 1) !=
             RD_KAFKA_RESP_ERR_NO_ERROR) {
    f.error = "rd_kafka_mock_topic_create failed";
  } else {
    f = RunLoad(rd_kafka_mock_cluster_bootstraps(mc), o);
  }
  if (mc != nullptr) rd_kafka_mock_cluster_destroy(mc);
  rd_kafka_destroy(rk);
  return f;
}

void PrintRow(const char* name, const Figures& f) {
  if (!f.ok) {
    std::printf("%-6s FAILED: %s\n", name, f.error.c_str());
    return;
  }
  std::printf("%-6s %12.0f %9.1f %9.1f %9.1f %12.0f %9.1f %9" PRId64 " %9.1f %9.1f  %" PRId64 "\n",
              name, f.ProduceRecordsPerSec(), f.ProduceMBPerSec(), f.loaded_p50_ms, f.loaded_p99_ms,
              f.ConsumeRecordsPerSec(), f.ConsumeMBPerSec(), f.consumed, f.paced_p50_ms,
              f.paced_p99_ms, f.mismatched);
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* flag) -> std::optional<std::string> {
      std::string prefix = std::string(flag) + "=";
      if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
      return std::nullopt;
    };
    if (auto v = value("--records")) {
      o.records = std::stoll(*v);
    } else if (auto v2 = value("--rate")) {
      o.rate = std::stoll(*v2);
    } else if (auto v3 = value("--seconds")) {
      o.seconds = std::stoi(*v3);
    } else if (auto v4 = value("--target")) {
      o.target = *v4;
    } else if (auto v9 = value("--values")) {
      o.compressible = *v9 == "compressible";
    } else if (auto v5 = value("--agent-flag")) {
      o.agent_flags.push_back(*v5);
    } else if (auto v6 = value("--brokers")) {
      o.brokers = *v6;
    } else if (auto v10 = value("--agent-binary")) {
      o.agent_binary = *v10;
    } else if (auto v7 = value("--producer"); v7 && v7->find('=') != std::string::npos) {
      Override(&ProducerSettings(), v7->substr(0, v7->find('=')), v7->substr(v7->find('=') + 1));
    } else if (auto v8 = value("--consumer"); v8 && v8->find('=') != std::string::npos) {
      Override(&ConsumerSettings(), v8->substr(0, v8->find('=')), v8->substr(v8->find('=') + 1));
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--playground") {
      o.playground = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--records=N] [--rate=R] [--seconds=S] [--target=both|agent|mock] "
                   "[--agent-flag=F]... [--producer=K=V]... [--consumer=K=V]... [--keep] "
                   "[--brokers=H:P] [--playground] [--agent-binary=PATH]\n",
                   argv[0]);
      return 2;
    }
  }
  CompressibleValues() = o.compressible;
  std::printf("%" PRId64 " %s records of %zu bytes over %d partitions; paced run %" PRId64
              " records/s for %d s\n",
              o.records, o.compressible ? "compressible" : "incompressible", kRecordBytes,
              kPartitions, o.rate, o.seconds);
  std::printf("producer:");
  for (const auto& [k, v] : ProducerSettings()) std::printf(" %s=%s", k.c_str(), v.c_str());
  std::printf("\nconsumer:");
  for (const auto& [k, v] : ConsumerSettings()) std::printf(" %s=%s", k.c_str(), v.c_str());
  std::printf("\n\n");

  (void)Pool();
  Figures agent, mock;
  double disk_mb_per_s = 0;
  // The mock first: the agent's consume run then reads as many records as the mock kept.
  if (o.target != "agent") mock = RunMock(o);
  if (o.target != "mock") agent = RunAgent(o, mock.ok ? mock.consumed : 0, &disk_mb_per_s);

  std::printf("%-6s %12s %9s %9s %9s %12s %9s %9s %9s %9s  %s\n", "target", "produce_r/s",
              "prod_MB/s", "load_p50", "load_p99", "consume_r/s", "cons_MB/s", "cons_recs",
              "p50_ms", "p99_ms", "mismatched");
  if (o.target != "mock") PrintRow("agent", agent);
  if (o.target != "agent") PrintRow("mock", mock);
  for (const auto* t : {&agent, &mock}) {
    if (!t->ok) continue;
    std::printf(
        "%-6s produce: every record taken by the producer after %.3f s, the last delivered "
        "after %.3f s\n",
        t == &agent ? "agent" : "mock", t->enqueue_secs, t->produce_secs);
  }
  std::printf("\nproduce, s from the first send until this share was delivered:");
  for (double share : kDeliveredShares) std::printf(" %6.0f%%", share * 100);
  std::printf("\n");
  for (const auto* t : {&agent, &mock}) {
    if (!t->ok) continue;
    std::printf("%-6s %50s", t == &agent ? "agent" : "mock", "");
    for (double v : t->delivered_by_secs) std::printf(" %7.3f", v);
    std::printf("\n");
  }
  std::printf("\npaced produce latency, ms:   min      p10      p50      p90      p99      max\n");
  for (const auto* t : {&agent, &mock}) {
    if (!t->ok || t->paced_spread_ms.empty()) continue;
    std::printf("%-26s", t == &agent ? "agent" : "mock");
    for (double v : t->paced_spread_ms) std::printf(" %8.1f", v);
    std::printf("\n");
  }
  std::printf(
      "\nconsume from the consumer's creation (metadata and offset lookups included) to "
      "its last record:");
  for (const auto* t : {&agent, &mock}) {
    if (!t->ok) continue;
    std::printf(" %s %.3f s", t == &agent ? "agent" : "mock", t->consume_from_start_secs);
  }
  std::printf("\n");
  std::printf("consume from the assignment to the first record (the cold first fetches), ms:");
  for (const auto* t : {&agent, &mock}) {
    if (!t->ok) continue;
    std::printf(" %s %.1f", t == &agent ? "agent" : "mock", t->consume_first_secs * 1e3);
  }
  std::printf("\n");
  std::printf(
      "consumer CPU from the assignment to the last record, s: polling thread, client "
      "threads (their time runnable without a CPU, their waits):");
  for (const auto* t : {&agent, &mock}) {
    if (!t->ok) continue;
    std::printf(" %s %.3f, %.3f (%.3f, %" PRId64 ")", t == &agent ? "agent" : "mock",
                t->consume_poll_cpu_secs, t->consume_client_cpu_secs,
                t->consume_client_runnable_secs, t->consume_client_waits);
  }
  std::printf("\n");
  if (agent.ok && agent.produce_agent_cpu_secs > 0) {
    std::printf("agent process over the flat produce: CPU %.3f s, %.3f us a record; %" PRId64
                " minor page faults\n",
                agent.produce_agent_cpu_secs,
                agent.produce_agent_cpu_secs * 1e6 / static_cast<double>(agent.produced),
                agent.produce_agent_faults);
  }
  if (disk_mb_per_s > 0) {
    std::printf(
        "\ndisk, 4 MiB files written and synced one after another: %.1f MB/s; agent "
        "produce / disk: %.3f\n",
        disk_mb_per_s, Ratio(agent.ProduceMBPerSec(), disk_mb_per_s));
  }
  if (agent.ok && mock.ok) {
    std::printf(
        "\nagent/mock: produce %.3f, consume %.3f (from the consumer's creation %.3f), "
        "paced p50 latency %.1fx, p99 %.1fx\n",
        Ratio(agent.ProduceMBPerSec(), mock.ProduceMBPerSec()),
        Ratio(agent.ConsumeMBPerSec(), mock.ConsumeMBPerSec()),
        Ratio(mock.consume_from_start_secs, agent.consume_from_start_secs),
        Ratio(agent.paced_p50_ms, mock.paced_p50_ms), Ratio(agent.paced_p99_ms, mock.paced_p99_ms));
  }
  const bool failed = (o.target != "mock" && !agent.ok) || (o.target != "agent" && !mock.ok);
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace vt::bench

int main(int argc, char** argv) { return vt::bench::Main(argc, argv); }
