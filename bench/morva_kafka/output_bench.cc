// The `kafka_zolva` and `kafka` outputs beside `kcat -P` on the same agent: tavix-local and
// `vellumtide agent` on a file:// bucket in a temporary folder (loopback only), one topic of 6
// partitions each. kcat produces N records of 1 KiB from a file; `morva run` generates the same
// number of 1 KiB messages and writes them through each output. Each side is timed from start to
// exit (kcat and morva both exit once every record is acknowledged), best of RUNS; the figures
// are messages/s, MB/s (10^6 bytes of values) and each output's rate as a ratio of kcat's. The
// topics are then counted with kcat, so a run that lost records is reported, not measured.
//
//   morva_kafka_output_bench [N=200000] [RUNS=3]
#include <librdkafka/rdkafka.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "bench/agent/local_cluster.h"
#include "bench/agent/rdkafka_admin.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs a shell command; its standard output, and whether it exited with 0.
bool Run(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  std::string got;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) got.append(buf, n);
  int status = ::pclose(p);
  if (out != nullptr) *out = got;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Seconds the command took; negative when it failed.
double Timed(const std::string& cmd) {
  Clock::time_point start = Clock::now();
  std::string out;
  if (!Run(cmd + " 2>&1", &out)) {
    std::cerr << "failed: " << cmd << "\n" << out.substr(0, 2000) << "\n";
    return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long Count(const std::string& broker, const std::string& topic) {
  std::string out;
  if (!Run("timeout 300 kcat -C -b " + broker + " -t " + topic + " -o beginning -e -q -f '.' ",
           &out)) {
    return -1;
  }
  return static_cast<long>(out.size());
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 200000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  vt::bench::LocalCluster cluster("morva_kafka_output_bench");
  if (!cluster.StartTavix(TAVIX_LOCAL_BINARY) || !cluster.StartAgent(VT_BINARY)) {
    std::cerr << cluster.error() << "\n";
    return 1;
  }
  const std::string broker = cluster.Broker();
  std::string err;
  rd_kafka_conf_t* rconf = rd_kafka_conf_new();
  if (!vt::bench::Set(rconf, "bootstrap.servers", broker, &err)) {
    std::cerr << err << "\n";
    return 1;
  }
  char errstr[512];
  rd_kafka_t* admin = rd_kafka_new(RD_KAFKA_PRODUCER, rconf, errstr, sizeof errstr);
  if (admin == nullptr) {
    std::cerr << errstr << "\n";
    return 1;
  }
  const std::string value(1024 - 1, 'v');  // kcat sends the line without its newline

  const std::string lines = (cluster.Dir() / "records.txt").string();
  {
    std::ofstream f(lines);
    for (long i = 0; i < n; ++i) f << value << "\n";
  }
  const std::string conf = (cluster.Dir() / "stream.yaml").string();
  const std::string rdk_conf = (cluster.Dir() / "stream-rdk.yaml").string();
  double kcat_best = 1e18, morva_best = 1e18, rdk_best = 1e18;
  for (int r = 0; r < runs; ++r) {
    const std::string kcat_topic = "kcat-" + std::to_string(r);
    const std::string morva_topic = "morva-" + std::to_string(r);
    const std::string rdk_topic = "rdk-" + std::to_string(r);
    // The topics made with 6 partitions before anything is timed.
    for (const std::string& t : {kcat_topic, morva_topic, rdk_topic}) {
      if (!vt::bench::CreateTopic(admin, t, 6, &err)) {
        std::cerr << "creating " << t << ": " << err << "\n";
        return 1;
      }
    }
    {
      std::ofstream f(conf);
      f << "input:\n  generate:\n    count: " << n
        << "\n    interval: ''\n    batch_size: 1000\n    mapping: root = \"" << value
        << "\"\noutput:\n  kafka_zolva:\n    seed_brokers: [ " << broker
        << " ]\n    topic: " << morva_topic
        << "\n    partitioner: round_robin\n    max_in_flight: 64\n    max_message_bytes: 8MiB\n"
           "logger:\n  level: warn\n";
    }
    {
      std::ofstream f(rdk_conf);
      f << "input:\n  generate:\n    count: " << n
        << "\n    interval: ''\n    batch_size: 1000\n    mapping: root = \"" << value
        << "\"\noutput:\n  kafka:\n    addresses: [ " << broker << " ]\n    topic: " << rdk_topic
        << "\n    partitioner: round_robin\n    max_in_flight: 64\n"
           "logger:\n  level: warn\n";
    }
    double k = Timed("timeout 600 kcat -P -b " + broker + " -t " + kcat_topic +
                     " -X topic.partitioner=random -l " + lines);
    double m = Timed(std::string("timeout 600 ") + MORVA_BINARY + " run -c " + conf);
    double d = Timed(std::string("timeout 600 ") + MORVA_BINARY + " run -c " + rdk_conf);
    if (k < 0 || m < 0 || d < 0) return 1;
    long kc = Count(broker, kcat_topic), mc = Count(broker, morva_topic),
         dc = Count(broker, rdk_topic);
    if (kc != n || mc != n || dc != n) {
      std::cerr << "records read back: kcat " << kc << ", kafka_zolva " << mc << ", kafka " << dc
                << ", want " << n << "\n";
      return 1;
    }
    kcat_best = std::min(kcat_best, k);
    morva_best = std::min(morva_best, m);
    rdk_best = std::min(rdk_best, d);
  }
  rd_kafka_destroy(admin);
  auto report = [n](const char* name, double s) {
    std::printf("%-22s %10.0f messages/s %8.1f MB/s (%.2f s)\n", name, n / s, n * 1024.0 / s / 1e6,
                s);
  };
  std::printf("%ld records of 1 KiB, 6 partitions, best of %d\n", n, runs);
  report("kcat -P:", kcat_best);
  report("kafka_zolva output:", morva_best);
  report("kafka output:", rdk_best);
  std::printf("ratio (kafka_zolva output / kcat): %.2f\n", kcat_best / morva_best);
  std::printf("ratio (kafka output / kcat): %.2f\n", kcat_best / rdk_best);
  return 0;
}
