// Shared pieces of the end-to-end tests: child processes, shell commands, free loopback ports
// and a running cluster of tavix-local plus agents on a local-file bucket.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vt::e2e {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p);
std::string Trimmed(std::string s);
std::map<std::string, std::string> ReadCredentials(const fs::path& p);
int FreeLoopbackPort();
bool Accepts(int port);
// Runs a shell command line (bound it with timeout(1)) and returns its standard output; the
// wait status lands in *status.
std::string Shell(const std::string& cmd, int* status = nullptr);
bool HaveCommand(const std::string& name);
// The folder of the npm test peers (tests/peers/node_modules present), or empty.
fs::path PeersDir();

// A child process with its output appended to a file; SIGKILLed when still running at
// destruction.
class Child {
 public:
  Child(std::vector<std::string> args, const std::vector<std::string>& extra_env,
        const fs::path& out);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Sends the signal and waits up to steps × 50 ms; true once the process ended.
  bool Stop(int sig, int steps, int* status_out = nullptr);
  bool Running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

struct AgentOptions {
  std::vector<std::string> env;    // extra VELLUMTIDE_… settings
  std::vector<std::string> flags;  // extra command-line flags
};

// tavix-local on a free loopback port with its data in dir/data, and agents on dir/bucket.
class Cluster {
 public:
  // Starts tavix-local; extra_args are appended to its command line. Fails the current test
  // (check HasFatalFailure) when it does not come up.
  explicit Cluster(const std::string& name, std::vector<std::string> tavix_args = {});
  ~Cluster();

  // Starts agent number i (0-based; a new one or a restart after StopAgent/KillAgent) and
  // waits until its Kafka port accepts. Ports stay the same across restarts.
  void StartAgent(size_t i = 0, const AgentOptions& opts = {});
  // SIGTERM and wait for a clean exit; returns the wait status.
  int StopAgent(size_t i = 0);
  void KillAgent(size_t i = 0);

  std::string Broker(size_t i = 0) const;
  int KafkaPort(size_t i = 0) const { return agents_.at(i).kafka_port; }
  int HttpPort(size_t i = 0) const { return agents_.at(i).http_port; }
  std::string AgentLog(size_t i = 0) const;
  std::string TavixLog() const;
  // The control plane's address (host:port), as tavix-local wrote it.
  const std::string& ControlPlane() const { return addr_; }
  const fs::path& Dir() const { return dir_; }
  std::string Credential(const std::string& key) const;
  std::string ClusterID() const { return Credential("VELLUMTIDE_DEFAULT_VIRTUAL_CLUSTER_ID"); }
  // Keeps the data folder (for a failed test's post-mortem).
  void Keep() { keep_ = true; }

 private:
  struct Agent {
    int kafka_port = 0, http_port = 0;
    std::unique_ptr<Child> proc;
  };
  fs::path dir_;
  std::string addr_;
  std::map<std::string, std::string> creds_;
  std::unique_ptr<Child> tavix_;
  std::vector<Agent> agents_;
  bool keep_ = false;
};

}  // namespace vt::e2e
