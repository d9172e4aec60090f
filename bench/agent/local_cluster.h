// tavix-local and an agent started as child processes for the benchmarks that measure the real
// executables, in a temporary folder: tavix-local on a free loopback port, the agent on a
// file:// bucket beside it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/process.h"

namespace vt::bench {

namespace fs = std::filesystem;

// tavix-local and up to one agent. Every failing step returns false with the reason (and the
// tail of the process's log) in error().
class LocalCluster {
 public:
  // Makes a fresh folder under the system's temporary folder; nothing is started yet.
  explicit LocalCluster(const std::string& name);
  ~LocalCluster();

  bool StartTavix(const std::string& tavix_binary, const std::vector<std::string>& args = {});
  // Starts `vellumtide agent` on dir/bucket with the given extra flags and waits until its
  // Kafka port accepts connections. `env` entries replace the defaults of the same name (the
  // credentials of another virtual cluster, say).
  bool StartAgent(const std::string& vt_binary, const std::vector<std::string>& flags = {},
                  const std::vector<std::string>& env = {});
  // Instead of both: `vellumtide playground -timeout 0` with the given extra flags (it starts
  // its own tavix-local), waiting until it has printed its console line. Stopped with SIGINT,
  // so that it logs out and cleans up as after Ctrl-C.
  bool StartPlayground(const std::string& vt_binary, const std::vector<std::string>& flags = {});

  const fs::path& Dir() const { return dir_; }
  fs::path Bucket() const { return dir_ / "bucket"; }
  std::string BucketURL() const { return "file://" + Bucket().string(); }
  // "http://host:port" of tavix-local.
  std::string ControlPlaneURL() const { return tavix_->URL(); }
  std::string Credential(const std::string& key) const { return tavix_->Credential(key); }
  std::string Broker() const { return "127.0.0.1:" + std::to_string(kafka_port_); }
  const std::string& error() const { return error_; }
  // The agent's (or the playground's) process and its log; 0 and an empty text before a start.
  pid_t AgentPid() const { return agent_ ? agent_->pid() : 0; }
  std::string AgentLog() const;
  // Leaves the folder (logs, bucket, control-plane data) in place for a look afterwards.
  void Keep() { keep_ = true; }

 private:
  bool Fail(const std::string& why, const fs::path& log);

  fs::path dir_;
  std::unique_ptr<e2e::TavixLocal> tavix_;
  std::unique_ptr<e2e::Child> agent_;
  int kafka_port_ = 0;
  std::string error_;
  bool keep_ = false;
  bool playground_ = false;
};

}  // namespace vt::bench
