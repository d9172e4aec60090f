// Agents of one zone, each with one kcat (librdkafka) consumer reading a whole 16-partition topic
// of 1 KiB records, side by side in one run:
//   - lone: one agent on a local-file bucket, as the playground and a first `vellumtide agent`
//     run (every read through the agent's own chunk cache);
//   - peer: three agents on an s3rver bucket sharing their reads through the peer file cache
//     (each region read from the bucket by its owner, runs of 1 MiB or more by the reader
//     through its own chunk cache);
//   - direct: the same three with every read straight from the bucket
//     (-fileCacheForceLoadDirect).
// For each: the bucket's ranged reads and bytes (summed over the agents' blob-store metrics)
// per consumed MB, the bucket bytes read per byte served on a cold cache and, reading the topic
// once more, on a warm one, and the consume rate (all consumers' bytes over the wall time of the
// slowest). Then the ratios peer/direct. MB are 10^6 bytes of record values (random letters and
// digits); a byte served is a byte of a record value the consumers got.
//
//   vt_peercache_bench [--records=65536] [--keep]
//
// Needs node with s3rver under tests/peers and kcat; fails when one is missing.
#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pkg/blob/s3_test_peer.h"
#include "tests/e2e/process.h"

namespace vt::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kPartitions = 16;
constexpr size_t kRecordBytes = 1024;
constexpr int kAgents = 3;
constexpr const char* kTopic = "bench-peercache";

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool CreateTopic(const std::string& brokers, std::string* error) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", brokers.c_str(), err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (rk == nullptr) {
    *error = err;
    return false;
  }
  rd_kafka_NewTopic_t* nt = rd_kafka_NewTopic_new(kTopic, kPartitions, -1, err, sizeof err);
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  rd_kafka_CreateTopics(rk, &nt, 1, nullptr, q);
  rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 60000);
  bool ok = ev != nullptr && rd_kafka_event_error(ev) == RD_KAFKA_RESP_ERR_NO_ERROR;
  if (ok) {
    size_t n = 0;
    const rd_kafka_topic_result_t** res =
        rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(ev), &n);
    ok = n == 1 && rd_kafka_topic_result_error(res[0]) == RD_KAFKA_RESP_ERR_NO_ERROR;
  }
  if (!ok) *error = "CreateTopics failed";
  if (ev != nullptr) rd_kafka_event_destroy(ev);
  rd_kafka_queue_destroy(q);
  rd_kafka_NewTopic_destroy(nt);
  rd_kafka_destroy(rk);
  return ok;
}

struct Figures {
  bool ok = false;
  std::string error;
  double reads = 0, read_bytes = 0, consumed_bytes = 0, secs = 0;
  // The second reading of the whole topic, with every cache warm.
  double warm_read_bytes = 0, warm_consumed_bytes = 0;
  // The file cache's bytes per read road: direct (contiguous runs of 1 MiB or more, and every
  // read when forced), remote and remote_batched (through a region's owner).
  std::vector<std::pair<std::string, double>> roads;
  double ReadsPerMB() const { return reads / (consumed_bytes / 1e6); }
  double MBPerSec() const { return consumed_bytes / 1e6 / secs; }
  double ColdBytesPerByte() const { return read_bytes / consumed_bytes; }
  double WarmBytesPerByte() const { return warm_read_bytes / warm_consumed_bytes; }
};

class Agents {
 public:
  Agents(const std::string& name, int agents, bool keep) : count_(agents), keep_(keep) {
    std::string tmpl = (fs::temp_directory_path() / ("vt_bench_" + name + "_XXXXXX")).string();
    dir_ = mkdtemp(tmpl.data());
  }
  ~Agents() {
    agents_.clear();
    tavix_.reset();
    std::error_code ec;
    if (!keep_) fs::remove_all(dir_, ec);
  }

  // An empty bucket URL: the local-file bucket in the run's folder.
  bool Start(const std::string& bucket_url, const std::vector<std::string>& flags, Figures* f) {
    tavix_ = std::make_unique<e2e::TavixLocal>(TAVIX_LOCAL_BINARY, dir_);
    if (tavix_->Address().empty()) return Fail(f, "tavix-local did not start");
    fs::create_directories(dir_ / "bucket");
    for (int i = 0; i < count_; ++i) {
      e2e::AgentProcess a;
      a.binary = VT_BINARY;
      a.kafka_port = e2e::FreeLoopbackPort();
      a.http_port = e2e::FreeLoopbackPort();
      a.bucket = dir_ / "bucket";
      a.env = {"VELLUMTIDE_AVAILABILITY_ZONE=z1"};
      a.flags = {"-roles=proxy"};
      if (!bucket_url.empty()) a.flags.push_back("-bucketURL=" + bucket_url);
      a.flags.insert(a.flags.end(), flags.begin(), flags.end());
      a.out = dir_ / ("agent" + std::to_string(i) + ".out");
      kafka_.push_back(a.kafka_port);
      http_.push_back(a.http_port);
      logs_.push_back(a.out);
      agents_.push_back(e2e::StartAgent(*tavix_, a));
      if (!e2e::Accepts(a.kafka_port)) return Fail(f, "agent did not start: " + a.out.string());
    }
    const std::string all_seen =
        "successfully discovered " + std::to_string(count_) + " agent IP addresses";
    for (int i = 0; i < count_; ++i) {
      if (!e2e::WaitUntil(
              [&] { return e2e::ReadFile(logs_[i]).find(all_seen) != std::string::npos; },
              milliseconds(60000))) {
        return Fail(f, "agent " + std::to_string(i) + " never saw its peers");
      }
    }
    return true;
  }
  int Count() const { return count_; }
  std::string Broker(int i) const { return "127.0.0.1:" + std::to_string(kafka_[i]); }
  double SumAll(const char* metric, const std::string& label = "") const {
    double t = 0;
    for (int port : http_) {
      t += e2e::MetricSum(Run("timeout 10 curl -s --noproxy '*' http://127.0.0.1:" +
                              std::to_string(port) + "/metrics"),
                          metric, label);
    }
    return t;
  }
  const fs::path& Dir() const { return dir_; }

 private:
  static bool Fail(Figures* f, const std::string& why) {
    f->error = why;
    return false;
  }
  fs::path dir_;
  int count_;
  bool keep_;
  std::unique_ptr<e2e::TavixLocal> tavix_;
  std::vector<std::unique_ptr<e2e::Child>> agents_;
  std::vector<int> kafka_, http_;
  std::vector<fs::path> logs_;
};

// Every agent's consumer reads the whole topic from the beginning; false when one of them got
// other than every record's value.
bool ConsumeAll(const Agents& agents, int64_t records, double* consumed, std::string* error) {
  std::vector<std::string> counts(agents.Count());
  std::vector<std::thread> consumers;
  for (int i = 0; i < agents.Count(); ++i) {
    consumers.emplace_back([&, i] {
      counts[i] = Run("timeout 900 kcat -C -q -e -o beginning -b " + agents.Broker(i) + " -t " +
                      kTopic + " -f '%s' 2>/dev/null | wc -c");
    });
  }
  for (auto& t : consumers) t.join();
  for (int i = 0; i < agents.Count(); ++i) {
    const double got = std::stod("0" + counts[i]);
    if (got != static_cast<double>(records) * kRecordBytes) {
      *error = "consumer " + std::to_string(i) + " read " + counts[i] + " bytes";
      return false;
    }
    *consumed += got;
  }
  return true;
}

Figures Measure(const std::string& name, int agent_count, const std::string& bucket_url,
                const std::vector<std::string>& flags, int64_t records, bool keep) {
  Figures f;
  Agents agents(name, agent_count, keep);
  if (!agents.Start(bucket_url, flags, &f)) return f;
  if (!CreateTopic(agents.Broker(0), &f.error)) return f;
  fs::path in = agents.Dir() / "records.in";
  {
    // Letters and digits at random: the agents' page compression barely shrinks them, so the
    // bucket holds about what the consumers read.
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::mt19937_64 rng(7);
    std::ofstream out(in, std::ios::trunc);
    std::string value(kRecordBytes, ' ');
    for (int64_t i = 0; i < records; ++i) {
      for (char& c : value) c = kAlphabet[rng() % (sizeof kAlphabet - 1)];
      out << value << "\n";
    }
  }
  std::string produced = Run("timeout 600 kcat -P -b " + agents.Broker(0) + " -t " + kTopic +
                             " -X linger.ms=20 -l " + in.string() + " 2>&1; echo rc=$?");
  if (produced.find("rc=0") == std::string::npos) {
    f.error = "kcat -P: " + produced;
    return f;
  }
  const char* kReads = "vellumtide_blob_store_get_stream_range_num_bytes_distribution_count";
  const char* kBytes = "vellumtide_blob_store_get_stream_range_num_bytes_distribution_sum";
  const double reads0 = agents.SumAll(kReads), bytes0 = agents.SumAll(kBytes);
  auto start = Clock::now();
  if (!ConsumeAll(agents, records, &f.consumed_bytes, &f.error)) return f;
  f.secs = std::chrono::duration<double>(Clock::now() - start).count();
  f.reads = agents.SumAll(kReads) - reads0;
  f.read_bytes = agents.SumAll(kBytes) - bytes0;
  for (const char* road : {"direct", "remote", "remote_batched"}) {
    f.roads.emplace_back(
        road,
        agents.SumAll(
            "vellumtide_agent_file_cache_client_fetch_local_or_remote_num_bytes_distribution_sum",
            std::string("source=\"") + road + "\""));
  }
  const double bytes1 = agents.SumAll(kBytes);
  if (!ConsumeAll(agents, records, &f.warm_consumed_bytes, &f.error)) return f;
  f.warm_read_bytes = agents.SumAll(kBytes) - bytes1;
  f.ok = true;
  return f;
}

int Main(int argc, char** argv) {
  int64_t records = 65536;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--records=", 10) == 0) records = std::atoll(argv[i] + 10);
    if (std::strcmp(argv[i], "--keep") == 0) keep = true;
  }
  if (system("command -v kcat >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "kcat is needed\n");
    return 1;
  }
  auto s3 = blob::testing::S3TestPeer::Start();
  if (!s3) {
    std::fprintf(stderr, "%s\n", blob::testing::S3TestPeer::MissingReason().c_str());
    return 1;
  }
  Figures lone = Measure("lone", 1, "", {}, records, keep);
  Figures peer = Measure("peer", kAgents, s3->BucketURL(), {}, records, keep);
  Figures direct =
      Measure("direct", kAgents, s3->BucketURL(), {"-fileCacheForceLoadDirect"}, records, keep);
  for (const auto& [name, f] :
       {std::pair{"lone", &lone}, std::pair{"peer", &peer}, std::pair{"direct", &direct}}) {
    if (!f->ok) {
      std::fprintf(stderr, "%s: %s\n", name, f->error.c_str());
      return 1;
    }
    std::printf(
        "%-7s consumed %.1f MB in %.2f s (%.1f MB/s); bucket reads %.0f (%.2f per MB), "
        "bytes %.0f; bucket bytes per byte served: cold %.3f, warm %.3f\n",
        name, f->consumed_bytes / 1e6, f->secs, f->MBPerSec(), f->reads, f->ReadsPerMB(),
        f->read_bytes, f->ColdBytesPerByte(), f->WarmBytesPerByte());
    std::printf("        file-cache bytes by road:");
    for (const auto& [road, bytes] : f->roads) std::printf(" %s %.0f", road.c_str(), bytes);
    std::printf("\n");
  }
  std::printf("ratio peer/direct: bucket reads %.3f, bucket bytes %.3f, consume MB/s %.3f\n",
              peer.reads / direct.reads, peer.read_bytes / direct.read_bytes,
              peer.MBPerSec() / direct.MBPerSec());
  return 0;
}

}  // namespace
}  // namespace vt::bench

int main(int argc, char** argv) { return vt::bench::Main(argc, argv); }
