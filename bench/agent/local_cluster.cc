#include "bench/agent/local_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vt::bench {
namespace {

using std::chrono::milliseconds;

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::map<std::string, std::string> ReadCredentials(const fs::path& p) {
  std::map<std::string, std::string> out;
  std::istringstream in(ReadFile(p));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

}  // namespace

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof(a);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

Process::Process(std::vector<std::string> args, const std::vector<std::string>& extra_env,
                 const fs::path& out) {
  // The child sees only the settings given here, never ones left in the caller's environment.
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("VELLUMTIDE_", 0) != 0) envs.emplace_back(*e);
  }
  envs.insert(envs.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp, argv;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string o = out.string();
  posix_spawn_file_actions_addopen(&fa, 1, o.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, o.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
  posix_spawn_file_actions_destroy(&fa);
}

Process::~Process() {
  if (!Stop(SIGTERM, 10000)) Stop(SIGKILL, 10000);
}

bool Process::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = 0;
    return false;
  }
  return true;
}

bool Process::Stop(int sig, int wait_ms) {
  if (pid_ <= 0) return true;
  kill(pid_, sig);
  int status = 0;
  for (int i = 0; i * 20 < wait_ms; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      return true;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

LocalCluster::LocalCluster(const std::string& name) {
  dir_ = fs::temp_directory_path() / ("vt_bench_" + name + "_" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(dir_, ec);
  fs::create_directories(dir_ / "bucket", ec);
}

LocalCluster::~LocalCluster() {
  agent_.reset();
  tavix_.reset();
  if (keep_) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

bool LocalCluster::Fail(const std::string& why, const fs::path& log) {
  std::string text = ReadFile(log);
  if (text.size() > 4000) text = text.substr(text.size() - 4000);
  error_ = why + "\n" + text;
  return false;
}

std::string LocalCluster::Credential(const std::string& key) const {
  auto it = creds_.find(key);
  return it == creds_.end() ? std::string() : it->second;
}

bool LocalCluster::StartTavix(const std::string& tavix_binary) {
  const fs::path log = dir_ / "tavix.out";
  std::vector<std::string> args = {tavix_binary,
                                   "--listen",
                                   "127.0.0.1:0",
                                   "--data-dir",
                                   (dir_ / "data").string(),
                                   "--address-file",
                                   (dir_ / "addr").string(),
                                   "--credentials-file",
                                   (dir_ / "credentials.env").string()};
  tavix_ = std::make_unique<Process>(args, std::vector<std::string>{}, log);
  if (!tavix_->Started()) return Fail("cannot start " + tavix_binary, log);
  for (int i = 0; i < 500 && Trimmed(ReadFile(dir_ / "addr")).empty() && tavix_->Running(); ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  addr_ = Trimmed(ReadFile(dir_ / "addr"));
  if (addr_.empty()) return Fail("tavix-local wrote no address", log);
  for (int i = 0; i < 250 && ReadCredentials(dir_ / "credentials.env").size() < 2; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  creds_ = ReadCredentials(dir_ / "credentials.env");
  if (Credential("VELLUMTIDE_DEFAULT_VIRTUAL_CLUSTER_ID").empty() ||
      Credential("VELLUMTIDE_AGENT_KEY").empty()) {
    return Fail("tavix-local wrote no credentials", log);
  }
  return true;
}

bool LocalCluster::StartAgent(const std::string& vt_binary, const std::vector<std::string>& flags) {
  const fs::path log = dir_ / "agent.out";
  kafka_port_ = FreeLoopbackPort();
  const int http_port = FreeLoopbackPort();
  std::vector<std::string> env = {"VELLUMTIDE_DEFAULT_VIRTUAL_CLUSTER_ID=" +
                                      Credential("VELLUMTIDE_DEFAULT_VIRTUAL_CLUSTER_ID"),
                                  "VELLUMTIDE_AGENT_KEY=" + Credential("VELLUMTIDE_AGENT_KEY"),
                                  "VELLUMTIDE_METADATA_URL=" + ControlPlaneURL(),
                                  "VELLUMTIDE_BUCKET_URL=" + BucketURL(),
                                  "VELLUMTIDE_ADVERTISE_HOSTNAME_STRATEGY=local",
                                  "VELLUMTIDE_AVAILABILITY_ZONE=local-1a"};
  std::vector<std::string> args = {vt_binary,
                                   "agent",
                                   "-kafkaPort=" + std::to_string(kafka_port_),
                                   "-httpPort=" + std::to_string(http_port),
                                   "-heartbeatEvery=200ms",
                                   "-disableLogsCollection"};
  args.insert(args.end(), flags.begin(), flags.end());
  agent_ = std::make_unique<Process>(args, env, log);
  if (!agent_->Started()) return Fail("cannot start " + vt_binary, log);
  for (int i = 0; i < 1500 && !Accepts(kafka_port_) && agent_->Running(); ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  if (!Accepts(kafka_port_)) return Fail("the agent's Kafka port does not accept", log);
  return true;
}

}  // namespace vt::bench
