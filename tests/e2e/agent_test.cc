// The agent executable against the real tavix-local and a local-file bucket: real kcat
// producers write records with keys, headers and null values in every compression, real kcat
// consumers read them back byte for byte with the offsets the control plane assigned.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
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

// A child process with its output in a file; SIGKILLed when still running at destruction.
class Child {
 public:
  Child(std::vector<std::string> args, const std::vector<std::string>& extra_env,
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
  ~Child() {
    if (pid_ <= 0) return;
    if (!Stop(SIGTERM, 200)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Sends the signal and waits up to steps × 50 ms; the exit status, or -1 while still running.
  bool Stop(int sig, int steps, int* status_out = nullptr) {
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

 private:
  pid_t pid_ = 0;
};

// Runs a shell command line (bounded by timeout(1)) and returns its standard output.
std::string Shell(const std::string& cmd, int* status = nullptr) {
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

bool HaveKcat() { return std::system("command -v kcat >/dev/null 2>&1") == 0; }

class AgentE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveKcat()) GTEST_SKIP() << "kcat is not installed";
    dir_ = fs::temp_directory_path() / ("vt_e2e_agent_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bucket");
    tavix_ = std::make_unique<Child>(
        std::vector<std::string>{TAVIX_LOCAL_BINARY, "--listen", "127.0.0.1:0", "--data-dir",
                                 (dir_ / "data").string(), "--address-file",
                                 (dir_ / "addr").string(), "--credentials-file",
                                 (dir_ / "credentials.env").string()},
        std::vector<std::string>{}, dir_ / "tavix.out");
    for (int i = 0; i < 200 && Trimmed(ReadFile(dir_ / "addr")).empty(); ++i) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    addr_ = Trimmed(ReadFile(dir_ / "addr"));
    ASSERT_FALSE(addr_.empty()) << ReadFile(dir_ / "tavix.out");
    for (int i = 0; i < 100 && ReadCredentials(dir_ / "credentials.env").size() < 2; ++i) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    creds_ = ReadCredentials(dir_ / "credentials.env");
    ASSERT_FALSE(creds_["VELLUMTIDE_DEFAULT_VIRTUAL_CLUSTER_ID"].empty());
    ASSERT_FALSE(creds_["VELLUMTIDE_AGENT_KEY"].empty());
  }
  void TearDown() override {
    agent_.reset();
    tavix_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  void StartAgent() {
    kafka_port_ = FreeLoopbackPort();
    int http_port = FreeLoopbackPort();
    std::vector<std::string> env = {
        "VELLUMTIDE_DEFAULT_VIRTUAL_CLUSTER_ID=" + creds_["VELLUMTIDE_DEFAULT_VIRTUAL_CLUSTER_ID"],
        "VELLUMTIDE_AGENT_KEY=" + creds_["VELLUMTIDE_AGENT_KEY"],
        "VELLUMTIDE_METADATA_URL=http://" + addr_,
        "VELLUMTIDE_BUCKET_URL=file://" + (dir_ / "bucket").string(),
        "VELLUMTIDE_ADVERTISE_HOSTNAME_STRATEGY=local",
        "VELLUMTIDE_AVAILABILITY_ZONE=local-1a"};
    agent_ = std::make_unique<Child>(
        std::vector<std::string>{VT_BINARY, "agent", "-kafkaPort=" + std::to_string(kafka_port_),
                                 "-httpPort=" + std::to_string(http_port),
                                 "-heartbeatEvery=200ms", "-disableLogsCollection"},
        env, dir_ / "agent.out");
    for (int i = 0; i < 600 && !Accepts(kafka_port_); ++i) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_TRUE(Accepts(kafka_port_)) << ReadFile(dir_ / "agent.out");
  }

  std::string Broker() const { return "127.0.0.1:" + std::to_string(kafka_port_); }

  fs::path dir_;
  std::string addr_;
  std::map<std::string, std::string> creds_;
  int kafka_port_ = 0;
  std::unique_ptr<Child> tavix_, agent_;
};

TEST_F(AgentE2ETest, KcatProducesAndConsumesRecordsThroughTheBucket) {
  StartAgent();
  EXPECT_NE(ReadFile(dir_ / "agent.out").find("successfully reached the agent http server"),
            std::string::npos);

  // Once the agent's heartbeats reach the control plane, metadata answers name the broker by
  // the host and Kafka port it advertises (before that, by the connection's own address).
  const std::string advertised = "at localhost:" + std::to_string(kafka_port_);
  std::string meta;
  for (int i = 0; i < 40 && meta.find(advertised) == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(milliseconds(250));
    meta = Shell("timeout 30 kcat -L -b " + Broker() + " 2>&1");
  }
  EXPECT_NE(meta.find(advertised), std::string::npos) << meta;

  // Every record-batch compression of the Kafka protocol, keys, headers and a null value.
  struct Case {
    std::string topic, codec, header;
    std::vector<std::pair<std::string, std::string>> records;
  };
  std::vector<Case> cases = {
      {"e2e-none", "none", "origin=kcat-none", {{"k1", "plain"}, {"k2", "text"}}},
      {"e2e-gzip", "gzip", "origin=kcat-gzip", {{"k1", "first value"}, {"k2", "second"}, {"k3", "3"}}},
      {"e2e-snappy", "snappy", "origin=kcat-snappy", {{"s", std::string(300, 's')}}},
      {"e2e-lz4", "lz4", "origin=kcat-lz4", {{"l1", "lz"}, {"l2", std::string(200, '4')}}},
      {"e2e-zstd", "zstd", "origin=kcat-zstd", {{"a", "alpha"}, {"b", "beta beta beta"}}},
  };
  auto produce = [&](const std::string& topic, const std::string& flags, const std::string& input) {
    fs::path in = dir_ / (topic + ".in");
    std::ofstream(in, std::ios::trunc) << input;
    int st = -1;
    std::string out = Shell("timeout 60 kcat -P -b " + Broker() + " -t " + topic + " -K: " +
                                flags + " -l " + in.string() + " 2>&1",
                            &st);
    EXPECT_EQ(st, 0) << topic << ": " << out << ReadFile(dir_ / "agent.out");
  };
  for (const auto& c : cases) {
    std::string input;
    for (const auto& [k, v] : c.records) input += k + ":" + v + "\n";
    produce(c.topic, "-H " + c.header + " -z " + c.codec, input);
    produce(c.topic, "-Z", "nullkey:\n");  // -Z sends the empty value as null
  }
  for (const auto& c : cases) {
    std::string want;
    for (size_t i = 0; i < c.records.size(); ++i) {
      want += c.records[i].first + "|" + c.records[i].second + "|" +
              std::to_string(c.records[i].second.size()) + "|" + c.header + "|" +
              std::to_string(i) + "\n";
    }
    want += "nullkey|NULL|-1||" + std::to_string(c.records.size()) + "\n";
    std::string got = Shell("timeout 60 kcat -C -q -Z -b " + Broker() + " -t " + c.topic +
                            " -o beginning -e -f '%k|%s|%S|%h|%o\\n' 2>/dev/null");
    EXPECT_EQ(got, want) << c.topic << "\n" << ReadFile(dir_ / "agent.out");
  }

  // The records lie in segment files under the cluster's prefix.
  int segments = 0;
  fs::path prefix = dir_ / "bucket" / "vellumtide" / creds_["VELLUMTIDE_DEFAULT_VIRTUAL_CLUSTER_ID"];
  if (fs::exists(prefix)) {
    for (const auto& e : fs::recursive_directory_iterator(prefix)) {
      if (e.is_regular_file() && e.path().extension() != ".attrs" &&
          e.path().string().find("permissions") == std::string::npos) {
        ++segments;
      }
    }
  }
  EXPECT_GE(segments, 1);

  // A clean shutdown ends the process with status 0 after the short graceful period.
  int status = -1;
  ASSERT_TRUE(agent_->Stop(SIGTERM, 400, &status)) << ReadFile(dir_ / "agent.out");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(AgentE2ETest, KcatBalancedConsumerJoinsCommitsAndResumes) {
  StartAgent();
  auto produce = [&](const std::string& lines) {
    fs::path in = dir_ / "group.in";
    std::ofstream(in, std::ios::trunc) << lines;
    int st = -1;
    std::string out = Shell("timeout 60 kcat -P -b " + Broker() + " -t e2e-group -l " +
                                in.string() + " 2>&1",
                            &st);
    EXPECT_EQ(st, 0) << out << ReadFile(dir_ / "agent.out");
  };
  // A balanced consumer: JoinGroup and SyncGroup are served by polling the control plane, and
  // offsets are committed there; a second run of the same group resumes after them.
  auto consume = [&] {
    return Shell("timeout 60 kcat -q -b " + Broker() +
                 " -G e2e-readers -X auto.offset.reset=earliest e2e-group -e -f '%o:%s\n' "
                 "2>/dev/null");
  };
  produce("a\nb\nc\n");
  EXPECT_EQ(consume(), "0:a\n1:b\n2:c\n") << ReadFile(dir_ / "agent.out");
  produce("d\ne\n");
  EXPECT_EQ(consume(), "3:d\n4:e\n") << ReadFile(dir_ / "agent.out");
}

}  // namespace
