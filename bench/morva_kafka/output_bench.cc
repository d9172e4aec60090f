// The `kafka_zolva` and `kafka` outputs beside `kcat -P` on the same agent: tavix-local and
// `vellumtide agent` on a file:// bucket in a temporary folder (loopback only), one topic of 6
// partitions each. kcat produces N records of 1 KiB from a file; `morva run` generates the same
// number of 1 KiB messages and writes them through each output. Each side is timed from start to
// exit (kcat and morva both exit once every record is acknowledged), best of RUNS; the figures
// are messages/s, MB/s (10^6 bytes of values) and each output's rate as a ratio of kcat's. The
// topics are then counted with kcat, so a run that lost records is reported, not measured.
// Every writer sends its records uncompressed (kcat's default and the `kafka` output's), so that
// the rates compare the same work; the `kafka_zolva` output would compress with snappy unless
// told otherwise.
//
// Then the same on librdkafka's 3-broker mock cluster, which runs in a child process: `kcat -P`
// and generate -> `kafka_zolva` write N records each (counted back by the partitions' high
// watermarks, as the mock keeps only about 5 MiB a partition); then `kcat -C` and the
// `kafka_zolva` input (direct, into stdout, each record a batch of its own and batched by 1,000
// or 100 ms) read N records that kcat wrote with lz4 (so that the mock holds them all), each
// timed from its start to the last record it prints.
//
// With MORVA_BASELINE naming another build's morva, that build writes the same stream through
// `kafka_zolva` in every round too, right after this one's, as a column of its own.
//
// With MORVA_KAFKA_SERVE set, only the mock cluster is started, with the topics of the mock
// rounds: its seeds are printed and it serves until standard input closes, so that one stream
// can be run and profiled against it by hand.
//
//   morva_kafka_output_bench [N=200000] [RUNS=3]
#include <fcntl.h>
#include <librdkafka/rdkafka.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/agent/local_cluster.h"
#include "bench/agent/rdkafka_admin.h"
#include "bench/zolvane/cluster_process.h"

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

// Runs args (found on PATH) with its standard output in a pipe and counts the lines it prints;
// the seconds from its start to the want-th line, after which it is ended. Negative when it
// exits, or prints nothing for two minutes, before that line.
double TimedLines(const std::vector<std::string>& args, long want) {
  // Made before the fork: the child of a process with threads may only call what is safe in a
  // signal handler until it runs the program.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const Clock::time_point start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::dup2(fds[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  long lines = 0;
  double took = -1;
  char buf[1 << 16];
  while (lines < want) {
    pollfd pfd{fds[0], POLLIN, 0};
    if (::poll(&pfd, 1, 120000) <= 0) break;
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got <= 0) break;
    lines += std::count(buf, buf + got, '\n');
  }
  if (lines >= want) took = std::chrono::duration<double>(Clock::now() - start).count();
  ::kill(pid, SIGTERM);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (took < 0) std::cerr << "failed: " << args[0] << " printed " << lines << " of " << want << "\n";
  return took;
}

// Records written to the topic's partitions, by their high watermarks, or with held those the
// partitions still hold (from their low watermarks); -1 when one cannot be read.
long Watermarks(rd_kafka_t* rk, const std::string& topic, int partitions, bool held = false) {
  long total = 0;
  for (int p = 0; p < partitions; ++p) {
    int64_t lo = 0, hi = 0;
    if (rd_kafka_query_watermark_offsets(rk, topic.c_str(), p, &lo, &hi, 30000) !=
        RD_KAFKA_RESP_ERR_NO_ERROR) {
      return -1;
    }
    total += static_cast<long>(held ? hi - lo : hi);
  }
  return total;
}

// The generate -> kafka_zolva stream of the output rounds, on the agent and on the mock.
void WriteOutputStream(const std::string& path, long n, const std::string& value,
                       const std::string& brokers, const std::string& topic) {
  std::ofstream f(path);
  f << "input:\n  generate:\n    count: " << n
    << "\n    interval: ''\n    batch_size: 1000\n    mapping: root = \"" << value
    << "\"\noutput:\n  kafka_zolva:\n    seed_brokers: [ " << brokers << " ]\n    topic: " << topic
    << "\n    partitioner: round_robin\n    max_in_flight: 64\n    compression: none\n"
    << "logger:\n  level: warn\n";
}

// A kafka_zolva input reading the topic from the start, without a group, into stdout.
void WriteInputStream(const std::string& path, const std::string& brokers,
                      const std::string& topic, bool batched) {
  std::ofstream f(path);
  f << "http:\n  enabled: false\ninput:\n  kafka_zolva:\n    seed_brokers: [ " << brokers
    << " ]\n    topics: [ " << topic << " ]\n";
  if (batched) f << "    batching:\n      count: 1000\n      period: 100ms\n";
  f << "output:\n  stdout: {}\nlogger:\n  level: none\n";
}

constexpr int kPartitions = 6;

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 200000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (n <= 0 || runs <= 0) {
    std::cerr << "usage: morva_kafka_output_bench [N] [RUNS]\n";
    return 2;
  }
  // Forked before this process starts a thread.
  const zolvane::bench::ClusterProcess mock([runs](zolvane::testing::MockCluster& mc) {
    // The cluster's ListOffsets answers from v4 on carry four stray bytes after each partition:
    // a reader then gets the first partition of each answer and loads the others again a second
    // later, which the input rounds would measure; v3 answers are well formed.
    if (vt::core::Error err = mc.SetApiVersion(2, 0, 3)) {
      std::fprintf(stderr, "cap ListOffsets: %s\n", err.message().c_str());
      return false;
    }
    std::vector<std::string> topics = {"mock-in"};
    for (int r = 0; r < runs; ++r) {
      topics.push_back("mock-kcat-" + std::to_string(r));
      topics.push_back("mock-zolva-" + std::to_string(r));
      topics.push_back("mock-base-" + std::to_string(r));
    }
    for (const std::string& t : topics) {
      if (vt::core::Error err = mc.CreateTopic(t, kPartitions, 1)) {
        std::fprintf(stderr, "mock topic %s: %s\n", t.c_str(), err.message().c_str());
        return false;
      }
    }
    return true;
  });
  if (std::getenv("MORVA_KAFKA_SERVE") != nullptr) {
    std::printf("%s\n", mock.seeds().c_str());
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
  }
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
  const char* baseline_env = std::getenv("MORVA_BASELINE");
  const std::string baseline = baseline_env != nullptr ? baseline_env : "";
  const std::string value(1024 - 1, 'v');  // kcat sends the line without its newline

  const std::string lines = (cluster.Dir() / "records.txt").string();
  {
    std::ofstream f(lines);
    for (long i = 0; i < n; ++i) f << value << "\n";
  }
  const std::string conf = (cluster.Dir() / "stream.yaml").string();
  const std::string rdk_conf = (cluster.Dir() / "stream-rdk.yaml").string();
  double kcat_best = 1e18, morva_best = 1e18, rdk_best = 1e18, base_best = 1e18;
  const std::string base_conf = (cluster.Dir() / "stream-base.yaml").string();
  for (int r = 0; r < runs; ++r) {
    const std::string kcat_topic = "kcat-" + std::to_string(r);
    const std::string morva_topic = "morva-" + std::to_string(r);
    const std::string rdk_topic = "rdk-" + std::to_string(r);
    // The topics made with 6 partitions before anything is timed.
    const std::string base_topic = "base-" + std::to_string(r);
    for (const std::string& t : {kcat_topic, morva_topic, rdk_topic, base_topic}) {
      if (!vt::bench::CreateTopic(admin, t, kPartitions, &err)) {
        std::cerr << "creating " << t << ": " << err << "\n";
        return 1;
      }
    }
    WriteOutputStream(conf, n, value, broker, morva_topic);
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
    // With a baseline, the two builds take turns at going first.
    double m = 0, b = 0;
    if (!baseline.empty()) WriteOutputStream(base_conf, n, value, broker, base_topic);
    if (!baseline.empty() && r % 2 == 1) b = Timed("timeout 600 " + baseline + " run -c " + base_conf);
    m = Timed(std::string("timeout 600 ") + MORVA_BINARY + " run -c " + conf);
    if (!baseline.empty() && r % 2 == 0) b = Timed("timeout 600 " + baseline + " run -c " + base_conf);
    double d = Timed(std::string("timeout 600 ") + MORVA_BINARY + " run -c " + rdk_conf);
    if (k < 0 || m < 0 || d < 0 || b < 0) return 1;
    if (!baseline.empty()) {
      if (long bc = Count(broker, base_topic); bc != n) {
        std::cerr << "records read back: baseline kafka_zolva " << bc << ", want " << n << "\n";
        return 1;
      }
      base_best = std::min(base_best, b);
      std::printf("round %d: kcat %.2f s, kafka_zolva %.2f s, baseline %.2f s\n", r, k, m, b);
    }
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

  // The same on the mock cluster.
  const std::string seeds = mock.seeds();
  rd_kafka_conf_t* mconf = rd_kafka_conf_new();
  if (!vt::bench::Set(mconf, "bootstrap.servers", seeds, &err)) {
    std::cerr << err << "\n";
    return 1;
  }
  rd_kafka_t* mrk = rd_kafka_new(RD_KAFKA_PRODUCER, mconf, errstr, sizeof errstr);
  if (mrk == nullptr) {
    std::cerr << errstr << "\n";
    return 1;
  }
  double mock_kcat_best = 1e18, mock_morva_best = 1e18, mock_base_best = 1e18;
  const std::string mock_conf = (cluster.Dir() / "stream-mock.yaml").string();
  for (int r = 0; r < runs; ++r) {
    const std::string kcat_topic = "mock-kcat-" + std::to_string(r);
    const std::string morva_topic = "mock-zolva-" + std::to_string(r);
    WriteOutputStream(mock_conf, n, value, seeds, morva_topic);
    double k = Timed("timeout 600 kcat -P -b " + seeds + " -t " + kcat_topic +
                     " -X topic.partitioner=random -l " + lines);
    const std::string base_topic = "mock-base-" + std::to_string(r);
    double b = 0;
    if (!baseline.empty()) WriteOutputStream(base_conf, n, value, seeds, base_topic);
    if (!baseline.empty() && r % 2 == 1) b = Timed("timeout 600 " + baseline + " run -c " + base_conf);
    double m = Timed(std::string("timeout 600 ") + MORVA_BINARY + " run -c " + mock_conf);
    if (!baseline.empty() && r % 2 == 0) b = Timed("timeout 600 " + baseline + " run -c " + base_conf);
    if (k < 0 || m < 0 || b < 0) return 1;
    if (!baseline.empty()) {
      if (long bc = Watermarks(mrk, base_topic, kPartitions); bc != n) {
        std::cerr << "mock records: baseline kafka_zolva " << bc << ", want " << n << "\n";
        return 1;
      }
      mock_base_best = std::min(mock_base_best, b);
      std::printf("mock round %d: kcat %.2f s, kafka_zolva %.2f s, baseline %.2f s\n", r, k, m, b);
    }
    long kc = Watermarks(mrk, kcat_topic, kPartitions), mc = Watermarks(mrk, morva_topic, kPartitions);
    if (kc != n || mc != n) {
      std::cerr << "mock records: kcat " << kc << ", kafka_zolva " << mc << ", want " << n << "\n";
      return 1;
    }
    mock_kcat_best = std::min(mock_kcat_best, k);
    mock_morva_best = std::min(mock_morva_best, m);
  }
  // lz4 shrinks the records to a few bytes each, within what the mock keeps of a partition.
  const long mockIn = n;
  if (Timed("timeout 600 kcat -P -b " + seeds +
            " -t mock-in -z lz4 -X linger.ms=5 -X batch.num.messages=10000"
            " -X topic.partitioner=random -l " +
            lines) < 0 ||
      Watermarks(mrk, "mock-in", kPartitions, true) != mockIn) {
    std::cerr << "the mock's input topic was not filled\n";
    return 1;
  }
  rd_kafka_destroy(mrk);
  const std::string single = (cluster.Dir() / "input-single.yaml").string();
  const std::string batched = (cluster.Dir() / "input-batched.yaml").string();
  WriteInputStream(single, seeds, "mock-in", false);
  WriteInputStream(batched, seeds, "mock-in", true);
  double in_kcat_best = 1e18, in_single_best = 1e18, in_batched_best = 1e18;
  for (int r = 0; r < runs; ++r) {
    double k = TimedLines({"kcat", "-C", "-b", seeds, "-t", "mock-in", "-o", "beginning", "-e",
                           "-q", "-f", "%s\n"},
                          mockIn);
    double s1 = TimedLines({MORVA_BINARY, "run", "-c", single}, mockIn);
    double s2 = TimedLines({MORVA_BINARY, "run", "-c", batched}, mockIn);
    if (k < 0 || s1 < 0 || s2 < 0) return 1;
    in_kcat_best = std::min(in_kcat_best, k);
    in_single_best = std::min(in_single_best, s1);
    in_batched_best = std::min(in_batched_best, s2);
  }

  auto report = [](const char* name, long records, double s) {
    std::printf("%-34s %10.0f messages/s %8.1f MB/s (%.2f s)\n", name, records / s,
                records * 1024.0 / s / 1e6, s);
  };
  std::printf("%ld records of 1 KiB, 6 partitions, best of %d\n", n, runs);
  report("kcat -P:", n, kcat_best);
  report("kafka_zolva output:", n, morva_best);
  report("kafka output:", n, rdk_best);
  std::printf("ratio (kafka_zolva output / kcat): %.2f\n", kcat_best / morva_best);
  std::printf("ratio (kafka output / kcat): %.2f\n", kcat_best / rdk_best);
  if (!baseline.empty()) {
    report("kafka_zolva output, baseline:", n, base_best);
    std::printf("ratio (baseline kafka_zolva output / kcat): %.2f\n", kcat_best / base_best);
  }
  std::printf("librdkafka's 3-broker mock cluster, in its own process:\n");
  report("kcat -P:", n, mock_kcat_best);
  report("kafka_zolva output:", n, mock_morva_best);
  std::printf("ratio (kafka_zolva output / kcat): %.2f\n", mock_kcat_best / mock_morva_best);
  if (!baseline.empty()) {
    report("kafka_zolva output, baseline:", n, mock_base_best);
    std::printf("ratio (baseline kafka_zolva output / kcat): %.2f\n",
                mock_kcat_best / mock_base_best);
  }
  std::printf("reading %ld records from the mock, best of %d:\n", mockIn, runs);
  report("kcat -C:", mockIn, in_kcat_best);
  report("kafka_zolva input, single:", mockIn, in_single_best);
  report("kafka_zolva input, batched:", mockIn, in_batched_best);
  std::printf("ratio (kafka_zolva input / kcat): single %.2f, batched %.2f\n",
              in_kcat_best / in_single_best, in_kcat_best / in_batched_best);
  return 0;
}
