/*
 * Runs tavix-local with an agent, or a playground alone, as child processes whose logs sit in one
 * temporary folder. StartTavix has to succeed before StartAgent, which dereferences tavix_;
 * StartPlayground needs neither and keeps its process in agent_, with playground_ telling the two
 * cases apart. A failing start goes through Fail, which leaves the reason and the log's tail in
 * error_. The destructor ends the processes before it removes the folder they write to.
 */
#include "bench/agent/local_cluster.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace vt::bench {

LocalCluster::LocalCluster(const std::string& name) {
  dir_ = fs::temp_directory_path() / ("vt_bench_" + name + "_" + std::to_string(::getpid()));
  std::error_code ec;
  // The process ID keeps concurrent runs of one name apart, but IDs are reused, so a folder kept
  // by an earlier run may still be here and is cleared first.
  fs::remove_all(dir_, ec);
  fs::create_directories(dir_ / "bucket", ec);
}

LocalCluster::~LocalCluster() {
  if (playground_ && agent_) agent_->Stop(SIGINT, std::chrono::milliseconds(30000));
  // The agent goes before tavix-local, which it was started against.
  agent_.reset();
  tavix_.reset();
  if (keep_) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

bool LocalCluster::Fail(const std::string& why, const fs::path& log) {
  std::string text = e2e::ReadFile(log);
  // Keeps the end of the log, where the cause of a failed start usually is: a 10000-byte log is
  // cut to start at byte 6000.
  if (text.size() > 4000) text = text.substr(text.size() - 4000);
  error_ = why + "\n" + text;
  return false;
}

bool LocalCluster::StartTavix(const std::string& tavix_binary,
                              const std::vector<std::string>& args) {
  tavix_ = std::make_unique<e2e::TavixLocal>(tavix_binary, dir_, args);
  const fs::path log = dir_ / "tavix.out";
  if (!tavix_->Started()) return Fail("cannot start " + tavix_binary, log);
  if (tavix_->Address().empty()) return Fail("tavix-local wrote no address", log);
  if (tavix_->ClusterID().empty() || tavix_->AgentKey().empty()) {
    return Fail("tavix-local wrote no credentials", log);
  }
  return true;
}

namespace {

// VELLUMTIDE_LOG_LEVEL reaches the agent, so that a run can keep the batcher's per-file
// "flush_end" lines (level analytics) for a breakdown of where a file's time goes, and, at
// debug, the fetch road's "stage timing" lines (with --keep, in the agent's agent.out).
std::vector<std::string> PassedEnv() {
  std::vector<std::string> env;
  // An unset variable adds no entry, while one set to empty text is still passed on.
  if (const char* level = std::getenv("VELLUMTIDE_LOG_LEVEL")) {
    env.push_back(std::string("VELLUMTIDE_LOG_LEVEL=") + level);
  }
  return env;
}

}  // namespace

bool LocalCluster::StartAgent(const std::string& vt_binary, const std::vector<std::string>& flags,
                              const std::vector<std::string>& env) {
  const fs::path log = dir_ / "agent.out";
  std::vector<std::string> agent_env = PassedEnv();
  agent_env.insert(agent_env.end(), env.begin(), env.end());
  kafka_port_ = e2e::FreeLoopbackPort();
  agent_ = e2e::StartAgent(*tavix_, {.binary = vt_binary,
                                     .kafka_port = kafka_port_,
                                     .http_port = e2e::FreeLoopbackPort(),
                                     .bucket = Bucket(),
                                     .env = agent_env,
                                     .flags = flags,
                                     .out = log});
  if (!agent_->Started()) return Fail("cannot start " + vt_binary, log);
  if (!e2e::Accepts(kafka_port_)) return Fail("the agent's Kafka port does not accept", log);
  return true;
}

std::string LocalCluster::AgentLog() const {
  if (!agent_) return "";
  // Both kinds of process share agent_, so the flag picks the log that was written.
  return e2e::ReadFile(dir_ / (playground_ ? "playground.out" : "agent.out"));
}

bool LocalCluster::StartPlayground(const std::string& vt_binary,
                                   const std::vector<std::string>& flags) {
  const fs::path log = dir_ / "playground.out";
  kafka_port_ = e2e::FreeLoopbackPort();
  std::vector<std::string> args = {vt_binary,    "playground",
                                   "-timeout",   "0",
                                   "-kafkaPort", std::to_string(kafka_port_),
                                   "-httpPort",  std::to_string(e2e::FreeLoopbackPort())};
  args.insert(args.end(), flags.begin(), flags.end());
  agent_ =
      std::make_unique<e2e::Child>(args, std::vector<std::string>{"TMPDIR=" + dir_.string()}, log);
  // Set before the start is checked, so that AgentLog reads playground.out even when the start
  // fails.
  playground_ = true;
  if (!agent_->Started()) return Fail("cannot start " + vt_binary + " playground", log);
  // The wait also ends when the child exits, so an early crash is reported at once and not after
  // 60 seconds. That makes `up` true for a dead process too, hence the second Running check below.
  const bool up = e2e::WaitUntil(
      [&] {
        return e2e::ReadFile(log).find("open the developer console at: ") != std::string::npos ||
               !agent_->Running();
      },
      std::chrono::milliseconds(60000));
  if (!up || !agent_->Running()) return Fail("the playground did not come up", log);
  if (!e2e::Accepts(kafka_port_)) return Fail("the playground's Kafka port does not accept", log);
  return true;
}

}  // namespace vt::bench
