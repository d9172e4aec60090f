#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "kafkaproto/generated/registry.h"
#include "kafkaproto/header.h"

extern char** environ;

namespace vt::e2e {

using std::chrono::milliseconds;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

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

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

std::string Shell(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = st;
  return out;
}

bool HaveCommand(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

fs::path PeersDir() {
  fs::path p = fs::path(VT_SOURCE_DIR) / "tests" / "peers";
  if (fs::exists(p / "node_modules" / "kafkajs") && HaveCommand("node")) return p;
  return {};
}

Child::Child(std::vector<std::string> args, const std::vector<std::string>& extra_env,
             const fs::path& out) {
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
  EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
}

Child::~Child() {
  if (pid_ <= 0) return;
  if (!Stop(SIGTERM, 200)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Child::Stop(int sig, int steps, int* status_out) {
  if (pid_ <= 0) return true;
  kill(pid_, sig);
  int status = 0;
  for (int i = 0; i < steps; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      if (status_out) *status_out = status;
      return true;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

bool Child::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = 0;
    return false;
  }
  return true;
}

Cluster::Cluster(const std::string& name, std::vector<std::string> tavix_args) {
  dir_ = fs::temp_directory_path() / ("vt_e2e_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir_);
  fs::create_directories(dir_ / "bucket");
  std::vector<std::string> args = {TAVIX_LOCAL_BINARY,
                                   "--listen",
                                   "127.0.0.1:0",
                                   "--data-dir",
                                   (dir_ / "data").string(),
                                   "--address-file",
                                   (dir_ / "addr").string(),
                                   "--credentials-file",
                                   (dir_ / "credentials.env").string()};
  args.insert(args.end(), tavix_args.begin(), tavix_args.end());
  tavix_ = std::make_unique<Child>(args, std::vector<std::string>{}, dir_ / "tavix.out");
  for (int i = 0; i < 200 && Trimmed(ReadFile(dir_ / "addr")).empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  addr_ = Trimmed(ReadFile(dir_ / "addr"));
  EXPECT_FALSE(addr_.empty()) << TavixLog();
  for (int i = 0; i < 100 && ReadCredentials(dir_ / "credentials.env").size() < 2; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  creds_ = ReadCredentials(dir_ / "credentials.env");
  EXPECT_FALSE(ClusterID().empty()) << TavixLog();
  EXPECT_FALSE(Credential("VELLUMTIDE_AGENT_KEY").empty()) << TavixLog();
}

Cluster::~Cluster() {
  agents_.clear();
  tavix_.reset();
  if (!keep_ && !::testing::Test::HasFailure()) fs::remove_all(dir_);
}

std::string Cluster::Credential(const std::string& key) const {
  auto it = creds_.find(key);
  return it == creds_.end() ? std::string() : it->second;
}

void Cluster::StartAgent(size_t i, const AgentOptions& opts) {
  if (agents_.size() <= i) agents_.resize(i + 1);
  Agent& a = agents_[i];
  if (a.kafka_port == 0) {
    a.kafka_port = FreeLoopbackPort();
    a.http_port = FreeLoopbackPort();
  }
  std::vector<std::string> env = {"VELLUMTIDE_DEFAULT_VIRTUAL_CLUSTER_ID=" + ClusterID(),
                                  "VELLUMTIDE_AGENT_KEY=" + Credential("VELLUMTIDE_AGENT_KEY"),
                                  "VELLUMTIDE_METADATA_URL=http://" + addr_,
                                  "VELLUMTIDE_BUCKET_URL=file://" + (dir_ / "bucket").string(),
                                  "VELLUMTIDE_ADVERTISE_HOSTNAME_STRATEGY=local",
                                  "VELLUMTIDE_AVAILABILITY_ZONE=local-1a"};
  env.insert(env.end(), opts.env.begin(), opts.env.end());
  std::vector<std::string> args = {VT_BINARY,
                                   "agent",
                                   "-kafkaPort=" + std::to_string(a.kafka_port),
                                   "-httpPort=" + std::to_string(a.http_port),
                                   "-heartbeatEvery=200ms",
                                   "-disableLogsCollection"};
  args.insert(args.end(), opts.flags.begin(), opts.flags.end());
  a.proc.reset();
  a.proc = std::make_unique<Child>(args, env, dir_ / ("agent" + std::to_string(i) + ".out"));
  for (int k = 0; k < 600 && !Accepts(a.kafka_port) && a.proc->Running(); ++k) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(Accepts(a.kafka_port)) << AgentLog(i);
}

int Cluster::StopAgent(size_t i) {
  int status = -1;
  Agent& a = agents_.at(i);
  if (a.proc) {
    EXPECT_TRUE(a.proc->Stop(SIGTERM, 400, &status)) << AgentLog(i);
  }
  a.proc.reset();
  return status;
}

void Cluster::KillAgent(size_t i) {
  Agent& a = agents_.at(i);
  if (a.proc) a.proc->Stop(SIGKILL, 200);
  a.proc.reset();
}

std::string Cluster::Broker(size_t i) const {
  return "127.0.0.1:" + std::to_string(agents_.at(i).kafka_port);
}

std::string Cluster::AgentLog(size_t i) const {
  return ReadFile(dir_ / ("agent" + std::to_string(i) + ".out"));
}

std::string Cluster::TavixLog() const { return ReadFile(dir_ / "tavix.out"); }

KafkaConn::KafkaConn(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

KafkaConn::~KafkaConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool KafkaConn::SendRaw(std::string_view b) {
  if (fd_ < 0) return false;
  while (!b.empty()) {
    ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void KafkaConn::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool KafkaConn::SendQuietly(const kafkaproto::Request& req, int32_t* id) {
  *id = next_id_++;
  std::string frame;
  kafkaproto::AppendRequestFrame(frame, req, *id, std::string_view("vt-e2e"));
  return SendRaw(frame);
}

int32_t KafkaConn::Send(const kafkaproto::Request& req) {
  int32_t id = 0;
  EXPECT_TRUE(SendQuietly(req, &id)) << "could not send " << req.Name();
  return id;
}

std::optional<std::string> KafkaConn::ReadFrame(milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buf_.size() < 4 || buf_.size() < 4 + FrameSize()) {
    if (buf_.size() >= 4 && FrameSize() > kMaxFrame) return std::nullopt;
    if (!Fill(deadline)) return std::nullopt;
  }
  size_t n = FrameSize();
  std::string frame = buf_.substr(4, n);
  buf_.erase(0, 4 + n);
  return frame;
}

std::unique_ptr<kafkaproto::Response> KafkaConn::Await(const kafkaproto::Request& req, int32_t id,
                                                       milliseconds timeout, std::string* why) {
  const std::string name(req.Name());
  auto frame = ReadFrame(timeout);
  if (!frame) {
    if (closed_) {
      *why = "no answer to " + name + ": connection closed";
    } else if (buf_.size() >= 4 && FrameSize() > kMaxFrame) {
      *why = "the answer to " + name + " announces " + std::to_string(FrameSize()) + " bytes";
    } else {
      *why = "no answer to " + name + " in time";
    }
    return nullptr;
  }
  auto h = kafkaproto::ParseResponseHeader(
      *frame, kafkaproto::ResponseHeaderVersion(req.Key(), req.GetVersion()));
  if (!h.ok()) {
    *why = name + ": " + h.error().message();
    return nullptr;
  }
  if (h->header.correlation_id != id) {
    *why = name + ": answer to correlation ID " + std::to_string(h->header.correlation_id) +
           ", expected " + std::to_string(id);
    return nullptr;
  }
  auto body = kafkaproto::DecodeResponseBody(req.Key(), req.GetVersion(), h->body);
  if (!body.ok()) {
    *why = name + ": " + body.error().message();
    return nullptr;
  }
  return std::move(*body);
}

void KafkaConn::ReportFailure(const std::string& why) { ADD_FAILURE() << why; }

bool KafkaConn::ClosedWithin(milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Fill(deadline)) buf_.clear();
  return closed_;
}

size_t KafkaConn::FrameSize() const {
  return (size_t(uint8_t(buf_[0])) << 24) | (size_t(uint8_t(buf_[1])) << 16) |
         (size_t(uint8_t(buf_[2])) << 8) | size_t(uint8_t(buf_[3]));
}

bool KafkaConn::Fill(std::chrono::steady_clock::time_point deadline) {
  if (closed_ || fd_ < 0) return false;
  auto left =
      std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

}  // namespace vt::e2e
