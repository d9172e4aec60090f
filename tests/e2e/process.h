// Child processes on loopback, free of any test framework so that the benchmarks of the real
// executables use them too: starting and stopping a process, free loopback ports, and
// tavix-local and `vellumtide agent` started on a folder of their own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vt::e2e {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p);
std::string Trimmed(std::string s);
// KEY=value lines.
std::map<std::string, std::string> ReadCredentials(const fs::path& p);
// The sum of every series of one metric in a "/metrics" text; with `label`, of the series that
// carry it (as `key="value"`). 0 when there is none.
double MetricSum(const std::string& text, const std::string& name, const std::string& label = "");
// A free port below the kernel's ephemeral range that no other test process is handed while this
// one lives; 0 when no port could be had.
int FreeLoopbackPort();
// Whether a TCP port can be bound on every interface now.
bool PortFree(int port);
// A port below the kernel's ephemeral range (20000-30999), held as FreeLoopbackPort's are, such
// that every port+offset is free and held too; 0 when none was found.
int FreeBaseBelowEphemeral(std::mt19937& rng, std::initializer_list<int> offsets);
bool Accepts(int port);
// Polls `done` every `step` until the steps slept add up to `limit`; the last answer.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::microseconds step = std::chrono::milliseconds(50));

// A pipe whose two ends are closed on exec, so that a program another thread starts meanwhile
// holds neither (a writer's end held elsewhere keeps the reader from seeing the end). SpawnChild
// hands an end to its child on 0, 1 or 2, which clears the flag there.
bool CloexecPipe(int fds[2]);
// Starts argv[0], looked up on PATH, with its standard input, output and error on the given
// descriptors (-1: /dev/null) and with `env` as its environment (none: this process's); -1 when
// it could not be started. Nothing of this process runs in the child before the program does
// (posix_spawnp): a forked child of a process with threads that allocates before exec can hang
// for good on an allocator lock another thread held at the fork.
pid_t SpawnChild(const std::vector<std::string>& argv, int in, int out, int err,
                 const std::vector<std::string>* env = nullptr);

// A child process with its output appended to a file and without the caller's VELLUMTIDE_…
// settings (only those in extra_env); stopped (SIGTERM, then SIGKILL) when destroyed.
class Child {
 public:
  Child(std::vector<std::string> args, const std::vector<std::string>& extra_env,
        const fs::path& out);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool Started() const { return started_; }
  // Sends the signal and waits up to `wait`; true once the process ended.
  bool Stop(int sig, std::chrono::milliseconds wait, int* status_out = nullptr);
  bool Running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  bool started_ = false;
};

// tavix-local on a free loopback port with its data in dir/data and its output in dir/tavix.out.
// Starting waits up to 10 s for the address it writes (less when it exits) and up to 5 s more
// for its credentials: check Address() and Credential().
class TavixLocal {
 public:
  TavixLocal(const std::string& binary, const fs::path& dir,
             const std::vector<std::string>& extra_args = {});
  bool Started() const { return child_->Started(); }
  // host:port
  const std::string& Address() const { return addr_; }
  std::string URL() const { return "http://" + addr_; }
  std::string Credential(const std::string& key) const;
  std::string ClusterID() const { return Credential("VELLUMTIDE_DEFAULT_VIRTUAL_CLUSTER_ID"); }
  std::string AgentKey() const { return Credential("VELLUMTIDE_AGENT_KEY"); }
  std::string Log() const;

 private:
  fs::path dir_;
  std::unique_ptr<Child> child_;
  std::string addr_;
  std::map<std::string, std::string> creds_;
};

struct AgentProcess {
  std::string binary;  // vellumtide
  int kafka_port = 0, http_port = 0;
  fs::path bucket;                 // a folder, reached as file://
  std::vector<std::string> env;    // extra VELLUMTIDE_… settings
  std::vector<std::string> flags;  // extra command-line flags
  fs::path out;                    // output file
};

// Starts `vellumtide agent` against tavix-local and waits up to 30 s until its Kafka port
// accepts or it exits (check with Accepts).
std::unique_ptr<Child> StartAgent(const TavixLocal& tavix, const AgentProcess& a);

}  // namespace vt::e2e
