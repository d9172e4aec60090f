// An acknowledged produce on a file:// bucket is durable: the real agent runs under strace, and
// its trace must show the segment file's data synced, the file renamed into place and its
// directory synced before the answer is written to the client's connection. The check itself
// is tried on hand-written traces, and (where the library that skips syncs is built) on an agent
// whose syncs do nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "kafkaproto/generated/messages.h"
#include "kafkaproto/generated/registry.h"
#include "kafkaproto/header.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/process.h"
#include "tests/e2e/requests.h"
#include "tests/e2e/sync_trace.h"

namespace vt::e2e {
namespace {

using std::chrono::milliseconds;

TEST(SyncTraceCheck, OrderOfSyncsRenameAndAnswer) {
  // The steps of one durable write into a new directory, then the answer on the client's
  // connection (agent port 9092, client port 40000), as strace -f -yy prints them.
  const std::string mkdir_seg = R"(100 mkdir("/b/seg", 0777) = 0)";
  const std::string mkdir_day = R"(100 mkdir("/b/seg/d1", 0777) = 0)";
  const std::string data_sync = "101 fdatasync(12</b/seg/d1/f.7.0.vttmp>)     = 0";
  const std::string data_sync_start = "101 fdatasync(12</b/seg/d1/f.7.0.vttmp> <unfinished ...>";
  const std::string data_sync_end = "101 <... fdatasync resumed>)          = 0";
  const std::string attrs_rename =
      R"(101 rename("/b/seg/d1/f.attrs.7.1.vttmp", "/b/seg/d1/f.attrs") = 0)";
  const std::string rename = R"(101 rename("/b/seg/d1/f.7.0.vttmp", "/b/seg/d1/f") = 0)";
  const std::string rename_elsewhere = R"(104 rename("/b/seg/d1/f.7.0.vttmp", "/b/seg/d1/f") = 0)";
  const std::string dir_sync = "101 fsync(13</b/seg/d1>)                 = 0";
  const std::string parent_sync = "101 fsync(13</b/seg>) = 0";
  const std::string root_sync = "101 fsync(13</b>) = 0";
  const std::string other_answer =
      R"(102 sendmsg(9<TCP:[127.0.0.1:9092->127.0.0.1:40001]>, {msg_iov=[]}, 0) = 20)";
  const std::string answer =
      R"(102 sendmsg(8<TCP:[127.0.0.1:9092->127.0.0.1:40000]>, {msg_iov=[]}, 0) = 20)";
  const std::string failed_sync = "101 fsync(13</b/seg/d1>) = -1 EIO (Input/output error)";
  const std::string log_write =
      R"(103 write(2</tmp/agent.out>, "fsync(13</b/seg/d1>) = 0", 24) = 24)";

  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string want;  // a part of the complaint; empty: the trace passes
  };
  const std::vector<Case> cases = {
      {"every step in order",
       {mkdir_seg, mkdir_day, data_sync, attrs_rename, rename, dir_sync, parent_sync, root_sync,
        answer},
       ""},
      {"data sync interrupted by another thread's call, then resumed",
       {mkdir_seg, mkdir_day, data_sync_start, other_answer, data_sync_end, rename, dir_sync,
        parent_sync, root_sync, answer},
       ""},
      {"no data sync",
       {mkdir_seg, mkdir_day, rename, dir_sync, parent_sync, root_sync, answer},
       "was not synced before its rename"},
      {"data sync still running at the rename",
       {mkdir_seg, mkdir_day, data_sync_start, rename_elsewhere, data_sync_end, dir_sync,
        parent_sync, root_sync, answer},
       "was not synced before its rename"},
      {"no directory sync",
       {mkdir_seg, mkdir_day, data_sync, rename, parent_sync, root_sync, answer},
       "directory /b/seg/d1 was not synced"},
      {"directory synced before the rename",
       {mkdir_seg, mkdir_day, data_sync, dir_sync, rename, parent_sync, root_sync, answer},
       "directory /b/seg/d1 was not synced"},
      {"directory sync failed",
       {mkdir_seg, mkdir_day, data_sync, rename, failed_sync, parent_sync, root_sync, answer},
       "directory /b/seg/d1 was not synced"},
      {"answer before the directory sync",
       {mkdir_seg, mkdir_day, data_sync, rename, answer, dir_sync, parent_sync, root_sync},
       "directory /b/seg/d1 was not synced"},
      {"answer before the rename",
       {mkdir_seg, mkdir_day, data_sync, answer, rename, dir_sync, parent_sync, root_sync},
       "before the rename into place"},
      {"a new directory whose parent was never synced",
       {mkdir_seg, mkdir_day, data_sync, rename, dir_sync, parent_sync, answer},
       "/b/seg was made"},
      {"the sync text inside a logged line is no sync",
       {mkdir_seg, mkdir_day, data_sync, rename, log_write, parent_sync, root_sync, answer},
       "directory /b/seg/d1 was not synced"},
      {"only another connection was answered",
       {mkdir_seg, mkdir_day, data_sync, rename, dir_sync, parent_sync, root_sync, other_answer},
       "no write of the agent on the connection from port 40000"},
      {"the object was never renamed into place",
       {mkdir_seg, mkdir_day, data_sync, attrs_rename, dir_sync, answer},
       "no rename into /b/seg/d1/f"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string text;
    for (const auto& l : tc.lines) text += l + "\n";
    const std::string got = CheckDurableAnswer(ParseSyncTrace(text), {.object_path = "/b/seg/d1/f",
                                                                      .bucket_root = "/b",
                                                                      .kafka_port = 9092,
                                                                      .client_port = 40000});
    if (tc.want.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_NE(got.find(tc.want), std::string::npos) << got;
    }
  }
}

// One request on a connection of its own whose local port is known, so that its answer can be
// told apart in the trace. The decoded answer, or null with a test failure.
std::unique_ptr<kafkaproto::ProduceResponse> ProduceOn(int kafka_port,
                                                       const kafkaproto::ProduceRequest& req,
                                                       int* client_port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(kafka_port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    ADD_FAILURE() << "cannot connect to the agent";
    return nullptr;
  }
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *client_port = ntohs(a.sin_port);
  std::string frame;
  EXPECT_FALSE(kafkaproto::AppendRequestFrame(frame, req, 1, std::string_view("vt-e2e")));
  EXPECT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(frame.size()));
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto whole = [&] {
    if (got.size() < 4) return false;
    const size_t n = (size_t(uint8_t(got[0])) << 24) | (size_t(uint8_t(got[1])) << 16) |
                     (size_t(uint8_t(got[2])) << 8) | size_t(uint8_t(got[3]));
    return got.size() >= 4 + n;
  };
  while (!whole()) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!whole()) {
    ADD_FAILURE() << "no whole answer to the produce";
    return nullptr;
  }
  const std::string_view body = std::string_view(got).substr(4);
  auto h = kafkaproto::ParseResponseHeader(
      body, kafkaproto::ResponseHeaderVersion(req.ApiKey(), req.GetVersion()));
  if (!h.ok()) {
    ADD_FAILURE() << h.error().message();
    return nullptr;
  }
  auto decoded = kafkaproto::DecodeResponseBody(req.ApiKey(), req.GetVersion(), h->body);
  if (!decoded.ok()) {
    ADD_FAILURE() << decoded.error().message();
    return nullptr;
  }
  return kafkaproto::ResponseAs<kafkaproto::ProduceResponse>(std::move(*decoded));
}

// The pid of the one child of `pid` (strace's tracee), or 0.
pid_t OnlyChild(pid_t pid) {
  std::string kids = Trimmed(
      ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  return kids.empty() ? 0 : static_cast<pid_t>(std::stol(kids));
}

// tavix-local and one agent started under strace on a file:// bucket.
class TracedAgent {
 public:
  TracedAgent(const std::string& name, std::vector<std::string> env) {
    // Named as a cluster's folder is (and, like it, kept when the test fails).
    dir_ = Cluster::DirFor(name);
    fs::remove_all(dir_);
    fs::create_directories(bucket());
    tavix_ = std::make_unique<TavixLocal>(TAVIX_LOCAL_BINARY, dir_);
    EXPECT_FALSE(tavix_->Address().empty()) << tavix_->Log();
    EXPECT_FALSE(tavix_->ClusterID().empty()) << tavix_->Log();
    // strace follows every thread of the agent; it writes its trace when each call returns.
    const fs::path wrapper = dir_ / "traced-agent";
    std::ofstream(wrapper)
        << "#!/bin/sh\nexec strace -f -qq -yy -s 0 --seccomp-bpf -e signal=none -e "
        << "trace=" << SyncTraceCalls() << " -o " << Quoted(trace().string()) << " -- "
        << Quoted(VT_BINARY) << " \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    kafka_port_ = FreeLoopbackPort();
    const int http_port = FreeLoopbackPort();
    proc_ = StartAgent(*tavix_, {.binary = wrapper.string(),
                                 .kafka_port = kafka_port_,
                                 .http_port = http_port,
                                 .bucket = bucket(),
                                 .env = std::move(env),
                                 .flags = {},
                                 .out = dir_ / "agent.out"});
    EXPECT_TRUE(Accepts(kafka_port_)) << Log();
  }
  ~TracedAgent() {
    Stop();
    tavix_.reset();
    if (!::testing::Test::HasFailure()) fs::remove_all(dir_);
  }

  // Stops the agent (strace ends with it), so that the trace is whole.
  void Stop() {
    if (!proc_) return;
    if (pid_t agent = OnlyChild(proc_->pid()); agent > 0) ::kill(agent, SIGTERM);
    if (!proc_->Stop(0, milliseconds(30000))) ADD_FAILURE() << "the traced agent did not stop";
    proc_.reset();
  }

  int KafkaPort() const { return kafka_port_; }
  fs::path bucket() const { return dir_ / "bucket"; }
  fs::path trace() const { return dir_ / "agent.strace"; }
  std::string Log() const { return ReadFile(dir_ / "agent.out"); }

 private:
  fs::path dir_;
  std::unique_ptr<TavixLocal> tavix_;
  std::unique_ptr<Child> proc_;
  int kafka_port_ = 0;
};

// The bucket's objects (neither side files nor unfinished writes) whose bytes hold `needle`.
std::vector<fs::path> ObjectsHolding(const fs::path& bucket, const std::string& needle) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(bucket)) {
    const std::string p = e.path().string();
    if (!e.is_regular_file() || p.ends_with(".attrs") || p.ends_with(".vttmp")) continue;
    if (ReadFile(e.path()).find(needle) != std::string::npos) out.push_back(e.path());
  }
  return out;
}

// Produces one record with acks=all and returns what the check says of the trace of its
// segment file.
std::string ProduceAndCheck(TracedAgent& agent) {
  CreateTopic(agent.KafkaPort(), "durable");
  if (::testing::Test::HasFatalFailure()) return "";
  const std::string value = "durable-record-" + std::to_string(::getpid());
  int client_port = 0;
  auto resp = ProduceOn(agent.KafkaPort(), ProduceOne("durable", value), &client_port);
  if (!resp) return "";
  EXPECT_EQ(resp->Responses.size(), 1u);
  if (resp->Responses.size() == 1 && resp->Responses[0].PartitionResponses.size() == 1) {
    EXPECT_EQ(resp->Responses[0].PartitionResponses[0].ErrorCode, 0) << agent.Log();
  }
  agent.Stop();
  const auto objects = ObjectsHolding(agent.bucket(), value);
  EXPECT_EQ(objects.size(), 1u) << "objects holding the record";
  if (objects.size() != 1) return "";
  const auto calls = ParseSyncTrace(ReadFile(agent.trace()));
  EXPECT_FALSE(calls.empty()) << "empty trace";
  return CheckDurableAnswer(calls, {.object_path = objects[0].string(),
                                    .bucket_root = agent.bucket().string(),
                                    .kafka_port = agent.KafkaPort(),
                                    .client_port = client_port});
}

TEST(DurableAckE2E, ProduceAnswerFollowsDataSyncRenameAndDirectorySync) {
  ASSERT_TRUE(HaveCommand("strace")) << "strace is needed: scripts/setup installs it";
  TracedAgent agent("durable_ack", {});
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string complaint = ProduceAndCheck(agent);
  ASSERT_FALSE(::testing::Test::HasFailure());
  EXPECT_EQ(complaint, "") << "trace: " << agent.trace();
}

#ifdef VT_NOSYNC_LIBRARY
// The same produce on an agent whose fsync and fdatasync do nothing: the check must see it.
TEST(DurableAckE2E, CheckSeesAnAgentWhoseSyncsDoNothing) {
  ASSERT_TRUE(HaveCommand("strace")) << "strace is needed: scripts/setup installs it";
  TracedAgent agent("durable_ack_nosync",
                    {"LD_PRELOAD=" VT_NOSYNC_LIBRARY, "VT_NOSYNC_PROGRAMS=vellumtide"});
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string complaint = ProduceAndCheck(agent);
  ASSERT_FALSE(::testing::Test::HasFailure());
  EXPECT_NE(complaint.find("was not synced before its rename"), std::string::npos) << complaint;
}
#endif

}  // namespace
}  // namespace vt::e2e
