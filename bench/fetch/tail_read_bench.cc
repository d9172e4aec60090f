// How soon a record is seen by a consumer that waits at the end of its partitions (tail-read
// latency), on one agent and beside librdkafka's in-memory mock cluster under the same load.
// Starts tavix-local and `vellumtide agent` on a file:// bucket in a temporary folder (loopback
// only; --playground: `vellumtide playground` on its in-memory bucket instead), creates a topic
// of 16 partitions, assigns a librdkafka consumer to the end of every partition, and once its
// first fetches have come back empty sends 1 KiB records (acks=all) at a steady rate, each
// carrying its send time. Prints p50/p99 of send → delivery report (the produce
// acknowledgement: the agent's batch time-out, 250 ms by default, is in it) and of send →
// consumer poll, and their difference: what the fetch road adds after the acknowledgement.
//
//   vt_tail_read_bench [--rate=50] [--seconds=10] [--target=both|agent|mock] [--playground]
//                      [--agent-flag=-batchTimeout=250ms ...] [--consumer=fetch.wait.max.ms=500]
//                      [--busy-pipelines=8] [--keep]
// --keep leaves the agent's folder (logs, bucket, control-plane data) in place.
// --busy-pipelines=N runs the agent's rows twice: as above, then on an agent that also runs N
// managed pipelines (generate as fast as it can → mapping → drop, deployed through the control
// plane's account API with curl), and prints the ratio of the two: what busy pipelines cost the
// producers and consumers of the same agent.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/agent/local_cluster.h"
#include "bench/agent/rdkafka_admin.h"
#include "pkg/instrumentation/prom/process_collector.h"

namespace vt::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPartitions = 16;
constexpr size_t kRecordBytes = 1024;
constexpr const char* kTopic = "bench-tail";

struct Options {
  int64_t rate = 50;
  int seconds = 10;
  std::string target = "both";
  bool playground = false;
  bool keep = false;
  int busy_pipelines = 0;
  std::vector<std::string> agent_flags;
  std::map<std::string, std::string> consumer = {{"fetch.wait.max.ms", "500"},
                                                 {"fetch.min.bytes", "1"}};
};

struct Figures {
  bool ok = false;
  std::string error;
  std::vector<double> ack_ms;      // send → delivery report
  std::vector<double> visible_ms;  // send → consumer poll
  double agent_cores = -1;         // the agent's CPU over the timed run, in cores; -1 unknown
};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct DeliveryLog {
  std::vector<double> ack_ms;
  int64_t failed = 0;
  std::string first_error;
};

void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
  auto* log = static_cast<DeliveryLog*>(opaque);
  if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    if (log->first_error.empty()) log->first_error = rd_kafka_err2str(m->err);
    ++log->failed;
    return;
  }
  int64_t sent = 0;
  std::memcpy(&sent, m->payload, sizeof(sent));
  log->ack_ms.push_back(static_cast<double>(NowNs() - sent) / 1e6);
}

// The consumer at the end of every partition, polling on its own thread until told to stop;
// `ready` once its assignment has started fetching and a first poll came back empty.
class TailConsumer {
 public:
  bool Start(const std::string& brokers, const Options& o, std::string* error) {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    bool ok = Set(conf, "bootstrap.servers", brokers, error) &&
              Set(conf, "group.id", "bench-tail", error) &&
              Set(conf, "enable.auto.commit", "false", error);
    for (const auto& [k, v] : o.consumer) ok = ok && Set(conf, k, v, error);
    if (!ok) {
      rd_kafka_conf_destroy(conf);
      return false;
    }
    char err[512];
    rk_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof(err));
    if (rk_ == nullptr) {
      *error = err;
      return false;
    }
    rd_kafka_poll_set_consumer(rk_);
    rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(kPartitions);
    for (int p = 0; p < kPartitions; ++p) {
      rd_kafka_topic_partition_list_add(parts, kTopic, p)->offset = RD_KAFKA_OFFSET_END;
    }
    rd_kafka_assign(rk_, parts);
    rd_kafka_topic_partition_list_destroy(parts);
    thread_ = std::thread([this] { Loop(); });
    return true;
  }
  ~TailConsumer() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (rk_ != nullptr) {
      rd_kafka_consumer_close(rk_);
      rd_kafka_destroy(rk_);
      rk_ = nullptr;
    }
  }
  bool ready() const { return ready_; }
  // Forgets what was seen so far.
  void Reset() {
    std::lock_guard lock(mu_);
    visible_ms_.clear();
    seen_ = 0;
  }
  int64_t seen() const { return seen_; }
  // Read after Stop.
  const std::vector<double>& visible_ms() const { return visible_ms_; }
  const std::string& error() const { return error_; }

 private:
  void Loop() {
    while (!stop_) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(rk_, 100);
      if (m == nullptr) {
        ready_ = true;
        continue;
      }
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR && m->len == kRecordBytes) {
        int64_t sent = 0;
        std::memcpy(&sent, m->payload, sizeof(sent));
        std::lock_guard lock(mu_);
        visible_ms_.push_back(static_cast<double>(NowNs() - sent) / 1e6);
        ++seen_;
      } else if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR &&
                 m->err != RD_KAFKA_RESP_ERR__PARTITION_EOF && error_.empty()) {
        error_ = rd_kafka_message_errstr(m);
      }
      rd_kafka_message_destroy(m);
    }
  }

  rd_kafka_t* rk_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  std::atomic<int64_t> seen_{0};
  std::mutex mu_;
  std::vector<double> visible_ms_;
  std::string error_;
};

// create_topic: through the admin API (the agent); the mock has its topic made beforehand.
Figures Run(const std::string& brokers, const Options& o, bool create_topic) {
  Figures f;
  DeliveryLog log;
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  bool ok = Set(conf, "bootstrap.servers", brokers, &f.error) &&
            Set(conf, "acks", "all", &f.error) && Set(conf, "linger.ms", "0", &f.error) &&
            Set(conf, "enable.idempotence", "false", &f.error);
  if (!ok) {
    rd_kafka_conf_destroy(conf);
    return f;
  }
  rd_kafka_conf_set_opaque(conf, &log);
  rd_kafka_conf_set_dr_msg_cb(conf, &OnDelivery);
  char err[512];
  rd_kafka_t* producer = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
  if (producer == nullptr) {
    f.error = err;
    return f;
  }
  if (create_topic && !CreateTopic(producer, kTopic, kPartitions, &f.error)) {
    rd_kafka_destroy(producer);
    return f;
  }
  TailConsumer consumer;
  if (!consumer.Start(brokers, o, &f.error)) {
    rd_kafka_destroy(producer);
    return f;
  }
  // The consumer must wait at the end before the first record goes out: a poll that came back
  // empty, then one idle fetch wait more.
  const auto wait_start = Clock::now();
  while (!consumer.ready() && Clock::now() - wait_start < std::chrono::seconds(30)) {
    rd_kafka_poll(producer, 50);
  }
  const auto settle = Clock::now();
  while (Clock::now() - settle < std::chrono::seconds(2)) rd_kafka_poll(producer, 50);

  std::string value(kRecordBytes, 'x');
  // One record per partition first, so that metadata and connections are in place; they are
  // not counted.
  for (int p = 0; p < kPartitions; ++p) {
    const int64_t now = NowNs();
    std::memcpy(value.data(), &now, sizeof(now));
    rd_kafka_producev(producer, RD_KAFKA_V_TOPIC(kTopic), RD_KAFKA_V_PARTITION(p),
                      RD_KAFKA_V_VALUE(value.data(), value.size()),
                      RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
  }
  rd_kafka_flush(producer, 30000);
  const auto warm = Clock::now();
  while (consumer.seen() < kPartitions && Clock::now() - warm < std::chrono::seconds(10)) {
    rd_kafka_poll(producer, 10);
  }
  if (consumer.seen() < kPartitions) f.error = "consume: the warm-up records never arrived";
  log.ack_ms.clear();
  consumer.Reset();

  const int64_t n = o.rate * o.seconds;
  const auto start = Clock::now();
  for (int64_t i = 0; i < n && f.error.empty();) {
    const auto due = start + std::chrono::nanoseconds(i * 1'000'000'000 / o.rate);
    if (Clock::now() < due) {
      rd_kafka_poll(producer, 1);
      continue;
    }
    const int64_t now = NowNs();
    std::memcpy(value.data(), &now, sizeof(now));
    rd_kafka_resp_err_t e =
        rd_kafka_producev(producer, RD_KAFKA_V_TOPIC(kTopic),
                          RD_KAFKA_V_PARTITION(static_cast<int32_t>(i % kPartitions)),
                          RD_KAFKA_V_VALUE(value.data(), value.size()),
                          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
    if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
      f.error = std::string("produce: ") + rd_kafka_err2str(e);
      break;
    }
    ++i;
  }
  rd_kafka_flush(producer, 30000);
  const auto drain = Clock::now();
  while (consumer.seen() < n && Clock::now() - drain < std::chrono::seconds(10)) {
    rd_kafka_poll(producer, 10);
  }
  consumer.Stop();
  rd_kafka_destroy(producer);
  f.ack_ms = log.ack_ms;
  f.visible_ms = consumer.visible_ms();
  if (f.error.empty() && log.failed > 0) f.error = "produce: " + log.first_error;
  if (f.error.empty() && !consumer.error().empty()) f.error = "consume: " + consumer.error();
  if (f.error.empty() && static_cast<int64_t>(f.visible_ms.size()) != n) {
    f.error = "consume: saw " + std::to_string(f.visible_ms.size()) + " of " + std::to_string(n) +
              " records";
  }
  f.ok = f.error.empty();
  return f;
}

// The agent's CPU time so far (user and system), in seconds; -1 when it cannot be read.
double CPUSeconds(pid_t pid) {
  auto st = vt::instrumentation::prom::ReadProcStat("/proc/" + std::to_string(pid) + "/stat");
  return st ? st->cpu_seconds : -1;
}

// POSTs the JSON body to the control plane's account API with curl, run without a shell; the
// answer's object, or nullopt with the reason in *error.
std::optional<boost::json::object> PostAccountAPI(const LocalCluster& cluster,
                                                  const std::string& path,
                                                  const boost::json::object& body,
                                                  const std::string& api_key, std::string* error) {
  const fs::path req = cluster.Dir() / "request.json";
  const fs::path answer = cluster.Dir() / "answer.json";
  const fs::path status = cluster.Dir() / "curl.out";
  std::ofstream(req) << boost::json::serialize(body);
  std::error_code ignored;
  fs::remove(answer, ignored);
  fs::remove(status, ignored);
  std::vector<std::string> args = {"/usr/bin/curl", "-s", "--max-time", "15", "-o",
                                   answer.string(), "-w", "%{http_code}", "-X", "POST", "-H",
                                   "Content-Type: application/json"};
  if (!api_key.empty()) args.insert(args.end(), {"-H", "vellumtide-api-key: " + api_key});
  args.insert(args.end(), {"--data-binary", "@" + req.string(), cluster.ControlPlaneURL() + path});
  e2e::Child curl(args, {}, status);
  if (!curl.Started() ||
      !e2e::WaitUntil([&] { return !curl.Running(); }, std::chrono::milliseconds(20000))) {
    *error = path + ": curl did not run to its end";
    return std::nullopt;
  }
  std::string out = e2e::ReadFile(answer);
  if (e2e::ReadFile(status) != "200") {
    *error = path + ": " + e2e::ReadFile(status) + " " + out;
    return std::nullopt;
  }
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(out, ec);
  if (ec || !v.is_object()) {
    *error = path + ": not a JSON object: " + out;
    return std::nullopt;
  }
  return v.as_object();
}

// An account of its own (its agent key and API key), then the agent with managed pipelines and
// n running generate → mapping → drop pipelines, waiting until the agent has loaded them.
bool StartBusyAgent(LocalCluster& cluster, const Options& o, std::string* error) {
  auto up = PostAccountAPI(cluster, "/api/v1/signup",
                           {{"tenant_name", "busy"},
                            {"primary_user_first_name", "B"},
                            {"primary_user_last_name", "P"},
                            {"primary_user_email", "busy@example.com"},
                            {"primary_user_password", "a-long-password"},
                            {"is_demo", false}},
                           "", error);
  if (!up) return false;
  const std::string api_key(up->at("DefaultAPIKey").as_string());
  const std::string vci(up->at("DefaultVirtualClusterID").as_string());
  const std::string agent_key(up->at("DefaultVirtualClusterAgentKeySecret").as_string());
  std::vector<std::string> flags = o.agent_flags;
  flags.push_back("-enableManagedPipelines");
  if (!cluster.StartAgent(VT_BINARY, flags,
                          {"VELLUMTIDE_DEFAULT_VIRTUAL_CLUSTER_ID=" + vci,
                           "VELLUMTIDE_AGENT_KEY=" + agent_key})) {
    *error = cluster.error();
    return false;
  }
  const std::string yaml =
      "input:\n  generate:\n    interval: \"\"\n"
      "    mapping: 'root = {\"name\": \"busy pipeline\", \"n\": 21}'\n"
      "pipeline:\n  processors:\n"
      "    - mapping: |\n        root = this\n        root.name = this.name.uppercase()\n"
      "        root.n = this.n * 2\n"
      "output:\n  drop: {}\n";
  for (int i = 0; i < o.busy_pipelines; ++i) {
    auto made = PostAccountAPI(cluster, "/api/v1/create_pipeline",
                               {{"pipeline_name", "busy-" + std::to_string(i)},
                                {"virtual_cluster_id", vci}},
                               api_key, error);
    if (!made) return false;
    const std::string id(made->at("pipeline_id").as_string());
    if (!PostAccountAPI(cluster, "/api/v1/create_pipeline_configuration",
                        {{"pipeline_id", id}, {"configuration_yaml", yaml},
                         {"virtual_cluster_id", vci}},
                        api_key, error) ||
        !PostAccountAPI(cluster, "/api/v1/change_pipeline_state",
                        {{"pipeline_id", id}, {"desired_state", "running"},
                         {"virtual_cluster_id", vci}},
                        api_key, error)) {
      return false;
    }
  }
  // The runner polls every 10 s; it logs each state it applies.
  const bool loaded = e2e::WaitUntil(
      [&] {
        const std::string log = cluster.AgentLog();
        return log.find("Morva pipeline state") != std::string::npos ||
               log.find("new version of Morva pipeline detected") != std::string::npos;
      },
      std::chrono::milliseconds(60000));
  if (!loaded) {
    *error = "the agent did not load the pipelines within 60 s";
    return false;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let every instance start
  return true;
}

Figures RunAgent(const Options& o, bool busy) {
  LocalCluster cluster(busy ? "tail_busy" : "tail");
  if (o.keep) {
    cluster.Keep();
    std::printf("agent folder (kept): %s\n", cluster.Dir().c_str());
  }
  Figures f;
  if (busy) {
    // StartBusyAgent says why it failed; the cluster says why tavix-local did not start.
    if (!cluster.StartTavix(TAVIX_LOCAL_BINARY)) {
      f.error = cluster.error();
    } else {
      StartBusyAgent(cluster, o, &f.error);
    }
  } else if (!(o.playground ? cluster.StartPlayground(VT_BINARY, o.agent_flags)
                            : cluster.StartTavix(TAVIX_LOCAL_BINARY) &&
                                  cluster.StartAgent(VT_BINARY, o.agent_flags))) {
    f.error = cluster.error();
  }
  if (!f.error.empty()) return f;
  const double cpu0 = CPUSeconds(cluster.AgentPid());
  const auto t0 = Clock::now();
  f = Run(cluster.Broker(), o, true);
  const double cpu1 = CPUSeconds(cluster.AgentPid());
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  if (cpu0 >= 0 && cpu1 >= 0 && wall > 0) f.agent_cores = (cpu1 - cpu0) / wall;
  return f;
}

Figures RunMock(const Options& o) {
  Figures f;
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  Set(conf, "log_level", "3", &f.error);
  char err[512];
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
  if (rk == nullptr) {
    f.error = err;
    return f;
  }
  rd_kafka_mock_cluster_t* mc = rd_kafka_mock_cluster_new(rk, 1);
  if (mc == nullptr) {
    f.error = "rd_kafka_mock_cluster_new failed";
  } else if (rd_kafka_mock_topic_create(mc, kTopic, kPartitions, 1) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    f.error = "rd_kafka_mock_topic_create failed";
    rd_kafka_mock_cluster_destroy(mc);
  } else {
    f = Run(rd_kafka_mock_cluster_bootstraps(mc), o, false);
    rd_kafka_mock_cluster_destroy(mc);
  }
  rd_kafka_destroy(rk);
  return f;
}

void PrintRow(const char* name, const Figures& f) {
  if (!f.ok) {
    std::printf("%-6s FAILED: %s\n", name, f.error.c_str());
    return;
  }
  const size_t n = std::min(f.ack_ms.size(), f.visible_ms.size());
  const double ack50 = Quantile(f.ack_ms, 0.5), ack99 = Quantile(f.ack_ms, 0.99);
  const double vis50 = Quantile(f.visible_ms, 0.5), vis99 = Quantile(f.visible_ms, 0.99);
  std::printf("%-6s %8zu %10.1f %10.1f %12.1f %12.1f %12.1f %12.1f", name, n, ack50, ack99, vis50,
              vis99, vis50 - ack50, vis99 - ack99);
  if (f.agent_cores >= 0) std::printf("   agent CPU %.2f cores", f.agent_cores);
  std::printf("\n");
}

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
    if (auto v = value("--rate")) {
      o.rate = std::max<int64_t>(1, std::stoll(*v));
    } else if (auto v2 = value("--seconds")) {
      o.seconds = std::max(1, std::stoi(*v2));
    } else if (auto v3 = value("--target")) {
      o.target = *v3;
    } else if (auto v4 = value("--agent-flag")) {
      o.agent_flags.push_back(*v4);
    } else if (auto v5 = value("--consumer"); v5 && v5->find('=') != std::string::npos) {
      o.consumer[v5->substr(0, v5->find('='))] = v5->substr(v5->find('=') + 1);
    } else if (auto v6 = value("--busy-pipelines")) {
      o.busy_pipelines = std::max(0, std::stoi(*v6));
    } else if (a == "--playground") {
      o.playground = true;
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--rate=R] [--seconds=S] [--target=both|agent|mock] "
                   "[--playground] [--agent-flag=F]... [--consumer=K=V]... "
                   "[--busy-pipelines=N] [--keep]\n",
                   argv[0]);
      return 2;
    }
  }
  std::printf("%" PRId64 " records/s of %zu bytes for %d s over %d partitions, acks=all\n", o.rate,
              kRecordBytes, o.seconds, kPartitions);
  if (o.busy_pipelines > 0 && (o.playground || o.target == "mock")) {
    std::fprintf(stderr, "--busy-pipelines needs the agent target on file://\n");
    return 2;
  }
  Figures agent, busy, mock;
  if (o.target != "mock") agent = RunAgent(o, false);
  if (o.busy_pipelines > 0) busy = RunAgent(o, true);
  if (o.target != "agent") mock = RunMock(o);
  std::printf("%-6s %8s %10s %10s %12s %12s %12s %12s\n", "target", "records", "ack_p50", "ack_p99",
              "visible_p50", "visible_p99", "added_p50", "added_p99");
  if (o.target != "mock") PrintRow("agent", agent);
  if (o.busy_pipelines > 0) PrintRow("busy", busy);
  if (o.target != "agent") PrintRow("mock", mock);
  if (o.busy_pipelines > 0 && agent.ok && busy.ok) {
    std::printf("with %d busy pipelines / without: ack p50 %.2f x, p99 %.2f x; visible p99 %.2f x\n",
                o.busy_pipelines, Quantile(busy.ack_ms, 0.5) / Quantile(agent.ack_ms, 0.5),
                Quantile(busy.ack_ms, 0.99) / Quantile(agent.ack_ms, 0.99),
                Quantile(busy.visible_ms, 0.99) / Quantile(agent.visible_ms, 0.99));
  }
  const bool failed = (o.target != "mock" && !agent.ok) || (o.target != "agent" && !mock.ok) ||
                      (o.busy_pipelines > 0 && !busy.ok);
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace vt::bench

int main(int argc, char** argv) { return vt::bench::Main(argc, argv); }
