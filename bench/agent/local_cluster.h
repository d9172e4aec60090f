// Child processes for the benchmarks that measure the real executables: tavix-local on a free
// loopback port with its data in a temporary folder, and agents on a file:// bucket beside it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vt::bench {

namespace fs = std::filesystem;

// A child process whose output is appended to a file; stopped (SIGTERM, then SIGKILL) when
// destroyed.
class Process {
 public:
  Process(std::vector<std::string> args, const std::vector<std::string>& extra_env,
          const fs::path& out);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  bool Started() const { return pid_ > 0; }
  bool Running();
  // Sends the signal and waits up to wait_ms; true once the process has ended.
  bool Stop(int sig, int wait_ms);

 private:
  pid_t pid_ = 0;
};

std::string ReadFile(const fs::path& p);
int FreeLoopbackPort();
bool Accepts(int port);

// tavix-local and up to one agent. Every failing step returns false with the reason (and the
// tail of the process's log) in error().
class LocalCluster {
 public:
  // Makes a fresh folder under the system's temporary folder; nothing is started yet.
  explicit LocalCluster(const std::string& name);
  ~LocalCluster();

  bool StartTavix(const std::string& tavix_binary);
  // Starts `vellumtide agent` on dir/bucket with the given extra flags and waits until its
  // Kafka port accepts connections.
  bool StartAgent(const std::string& vt_binary, const std::vector<std::string>& flags = {});

  const fs::path& Dir() const { return dir_; }
  fs::path Bucket() const { return dir_ / "bucket"; }
  std::string BucketURL() const { return "file://" + Bucket().string(); }
  // "http://host:port" of tavix-local.
  std::string ControlPlaneURL() const { return "http://" + addr_; }
  std::string Credential(const std::string& key) const;
  std::string Broker() const { return "127.0.0.1:" + std::to_string(kafka_port_); }
  const std::string& error() const { return error_; }
  // Leaves the folder (logs, bucket, control-plane data) in place for a look afterwards.
  void Keep() { keep_ = true; }

 private:
  bool Fail(const std::string& why, const fs::path& log);

  fs::path dir_;
  std::string addr_;
  std::map<std::string, std::string> creds_;
  std::unique_ptr<Process> tavix_, agent_;
  int kafka_port_ = 0;
  std::string error_;
  bool keep_ = false;
};

}  // namespace vt::bench
