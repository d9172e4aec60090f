// Start-up failures that the environment causes, through the real executable: a port that another
// process holds ends the agent and the local modes with status 1 and a message that names the
// address and the flag that sets it, never an abort, and the local modes leave nothing in their
// temporary directory; stray words and bad flag values end with the usage and status 2.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace vt::e2e {
namespace {

using std::chrono::milliseconds;

bool Contains(const std::string& s, const std::string& what) {
  return s.find(what) != std::string::npos;
}

// A listening socket on 127.0.0.1, as another program holding the port would have it.
class HeldPort {
 public:
  // port 0: one the system picks.
  explicit HeldPort(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof(a);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(fd_, 1) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  // 0 when the port could not be held.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The exit status as a shell reports it (128 + signal for a signal), or -1 when the process did
// not end within the limit.
int WaitExit(Child& child, milliseconds limit = milliseconds(60000)) {
  int status = 0;
  if (!child.Stop(0, limit, &status)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class StartupE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vt_startup_e2e_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

// Every listener of the agent, each on a port another process holds: the start ends with status
// 1, the address, the cause and the flag named on standard error, and no abort.
TEST_F(StartupE2ETest, AgentOnATakenPortExitsWithTheFlagNamed) {
  fs::create_directories(dir_ / "tavix");
  TavixLocal tavix(TAVIX_LOCAL_BINARY, dir_ / "tavix");
  ASSERT_TRUE(tavix.Started());
  ASSERT_FALSE(tavix.ClusterID().empty()) << tavix.Log();
  struct Case {
    const char* listener;
    const char* flag;
    std::vector<std::string> extra_flags;  // the held port is appended to the last one
  } cases[] = {
      {"Kafka", "-kafkaPort", {}},
      {"HTTP", "-httpPort", {}},
      {"schema-registry", "-schemaRegistryPort", {"-enableSchemaRegistry", "-schemaRegistryPort="}},
      {"cluster-wide",
       "-clusterWideEnvironmentPort",
       {"-enableClusterWideEnvironment", "-clusterWideEnvironmentPort="}},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listener);
    HeldPort held;
    ASSERT_GT(held.port(), 0);
    const fs::path bucket = dir_ / ("bucket" + std::to_string(run));
    fs::create_directories(bucket);
    const int kafka_port = std::string(c.flag) == "-kafkaPort" ? held.port() : FreeLoopbackPort();
    const int http_port = std::string(c.flag) == "-httpPort" ? held.port() : FreeLoopbackPort();
    std::vector<std::string> args = {VT_BINARY,
                                     "agent",
                                     "-kafkaPort=" + std::to_string(kafka_port),
                                     "-httpPort=" + std::to_string(http_port),
                                     "-disableLogsCollection",
                                     "-gracefulShutdownDuration=0s"};
    args.insert(args.end(), c.extra_flags.begin(), c.extra_flags.end());
    if (!c.extra_flags.empty()) args.back() += std::to_string(held.port());
    const std::vector<std::string> env = {
        "VELLUMTIDE_DEFAULT_VIRTUAL_CLUSTER_ID=" + tavix.ClusterID(),
        "VELLUMTIDE_AGENT_KEY=" + tavix.AgentKey(),
        "VELLUMTIDE_METADATA_URL=" + tavix.URL(),
        "VELLUMTIDE_BUCKET_URL=file://" + bucket.string(),
        "VELLUMTIDE_ADVERTISE_HOSTNAME_STRATEGY=local",
        "VELLUMTIDE_AVAILABILITY_ZONE=local-1a"};
    const fs::path out_file = dir_ / ("agent" + std::to_string(run++) + ".out");
    Child agent(args, env, out_file);
    ASSERT_TRUE(agent.Started());
    const int status = WaitExit(agent);
    const std::string out = ReadFile(out_file);
    EXPECT_EQ(status, 1) << out;
    EXPECT_TRUE(Contains(out, "error starting agent: ")) << out;
    EXPECT_TRUE(
        Contains(out, "127.0.0.1:" + std::to_string(held.port()) + ": Address already in use"))
        << out;
    EXPECT_TRUE(
        Contains(out, std::string("(the ") + c.listener + " port is set by " + c.flag + ")"))
        << out;
    EXPECT_FALSE(Contains(out, "panic")) << out;
  }
}

// The local modes on a taken port: status 1 naming the port and its flag, after the clean-up,
// which leaves the temporary directory as empty as it was.
TEST_F(StartupE2ETest, PlaygroundOnATakenPortCleansUpAndExits) {
  std::mt19937 rng(std::random_device{}());
  struct Case {
    const char* mode;
    int held_offset;  // the held port is the HTTP port plus this; -1: the Kafka port is held
    const char* named;
  } cases[] = {
      {"playground", -1, "(the Kafka port is set by -kafkaPort)"},
      {"playground", 0, "(the HTTP port is set by -httpPort)"},
      {"demo", 1000, "(the cluster-wide port is set by -httpPort plus 1000)"},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.named);
    const int kafka_port = FreeBaseBelowEphemeral(rng, {0});
    const int http_port = FreeBaseBelowEphemeral(rng, {0, 1000});
    ASSERT_GT(kafka_port, 0);
    ASSERT_GT(http_port, 0);
    HeldPort held(c.held_offset < 0 ? kafka_port : http_port + c.held_offset);
    ASSERT_GT(held.port(), 0);
    const fs::path tmp = dir_ / ("tmp" + std::to_string(run));
    fs::create_directories(tmp);
    const fs::path out_file = dir_ / ("mode" + std::to_string(run++) + ".out");
    Child mode({VT_BINARY, c.mode, "-kafkaPort", std::to_string(kafka_port), "-httpPort",
                std::to_string(http_port), "-timeout", "0"},
               {"TMPDIR=" + tmp.string()}, out_file);
    ASSERT_TRUE(mode.Started());
    const int status = WaitExit(mode);
    const std::string out = ReadFile(out_file);
    EXPECT_EQ(status, 1) << out;
    EXPECT_TRUE(Contains(out, "error starting agent: ")) << out;
    EXPECT_TRUE(Contains(out, ":" + std::to_string(held.port()) + ": Address already in use"))
        << out;
    EXPECT_TRUE(Contains(out, c.named)) << out;
    EXPECT_TRUE(Contains(out, "Done deleting session.")) << out;
    EXPECT_FALSE(Contains(out, "panic")) << out;
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(tmp)) left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

// Words that no command takes, and values that do not parse, are refused with the command's
// usage and status 2 before anything starts.
TEST_F(StartupE2ETest, StrayWordsAndBadValuesEndWithTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
    std::string usage;
  } cases[] = {
      {{"playground", "extra", "-timeout", "0"},
       "unexpected argument \"extra\": playground takes flags only",
       "Usage of playground:"},
      {{"playground", "-timeout", "0", "extra"},
       "unexpected argument \"extra\": playground takes flags only",
       "Usage of playground:"},
      {{"playground", "-timeout", "abc"},
       "invalid value \"abc\" for flag -timeout: parse error",
       "Usage of playground:"},
      {{"playground", "-kafkaPort", "90x"},
       "invalid value \"90x\" for flag -kafkaPort: parse error",
       "Usage of playground:"},
      {{"demo", "extra"}, "unexpected argument \"extra\": demo takes flags only", "Usage of demo:"},
      {{"agent", "foo", "-kafkaPort=1"},
       "unexpected argument \"foo\": agent takes flags only",
       "Usage of agent:"},
      {{"export", "-file-path", "s3://bucket/key", "extra"},
       "unexpected argument \"extra\": export-file takes flags only",
       "Usage of export-file:"},
      {{"discover-az", "-timeout=1s", "x"},
       "unexpected argument \"x\": discover-az takes flags only",
       "Usage of discover-az:"},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args[1]);
    const fs::path tmp = dir_ / ("stray" + std::to_string(run));
    fs::create_directories(tmp);
    const fs::path out_file = dir_ / ("stray" + std::to_string(run++) + ".out");
    std::vector<std::string> argv = {VT_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child proc(argv, {"TMPDIR=" + tmp.string()}, out_file);
    ASSERT_TRUE(proc.Started());
    const int status = WaitExit(proc, milliseconds(30000));
    const std::string out = ReadFile(out_file);
    EXPECT_EQ(status, 2) << out;
    EXPECT_TRUE(Contains(out, c.want)) << out;
    EXPECT_TRUE(Contains(out, c.usage)) << out;
    EXPECT_FALSE(Contains(out, "Signing up")) << out;
    EXPECT_TRUE(fs::is_empty(tmp));
  }
}

}  // namespace
}  // namespace vt::e2e
