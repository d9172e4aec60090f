// Runs the tavix-local executable on a free loopback port and speaks to it as an agent does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "pkg/compression/compression.h"
#include "pkg/core/executor.h"
#include "pkg/stream/pb/agentpool.pb.h"
#include "pkg/stream/pb/rsm.pb.h"
#include "pkg/stream/pb/stream.pb.h"
#include "pkg/xhttp/client.h"
#include "pkg/xhttp/proto_over_http.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace core = vt::core;
namespace xhttp = vt::xhttp;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One running tavix-local; stopped with SIGTERM (or killed) when destroyed.
class Process {
 public:
  Process(const fs::path& dir, const fs::path& data) {
    fs::remove(dir / "addr");
    std::vector<std::string> args = {TAVIX_LOCAL_BINARY,     "--listen",    "127.0.0.1:0",
                                     "--data-dir",           data.string(), "--address-file",
                                     (dir / "addr").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    out_ = dir / "out.txt";
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 200 && !fs::exists(dir / "addr"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string a = ReadFile(dir / "addr");
    if (!a.empty() && a.back() == '\n') a.pop_back();
    addr_ = a;
  }
  ~Process() { Stop(); }

  // SIGTERM, then a bounded wait; true when it exited 0.
  bool Stop() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        if (!WIFEXITED(status))
          std::cerr << "tavix-local ended by signal " << WTERMSIG(status) << "\n";
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return false;
  }
  bool Running() const { return pid_ > 0 && kill(pid_, 0) == 0; }
  const std::string& addr() const { return addr_; }
  std::string Output() const { return ReadFile(out_); }

 private:
  pid_t pid_ = 0;
  std::string addr_;
  fs::path out_;
};

class TavixLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vt_tavix_local_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    xhttp::TransportOptions topts;
    topts.proxy = xhttp::ProxyConfig();
    client_ = std::make_shared<xhttp::Client>(std::make_shared<xhttp::Transport>(topts));
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Start() {
    proc_.emplace(dir_, dir_ / "data");
    ASSERT_FALSE(proc_->addr().empty()) << proc_->Output();
    std::map<std::string, std::string> creds;
    std::ifstream in(dir_ / "data" / "credentials.env");
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) creds[line.substr(0, eq)] = line.substr(eq + 1);
    }
    vci_ = creds["VELLUMTIDE_DEFAULT_VIRTUAL_CLUSTER_ID"];
    key_ = creds["VELLUMTIDE_AGENT_KEY"];
    ASSERT_FALSE(key_.empty());
  }

  xhttp::ProtoOverHTTPResult Post(const std::string& path, const google::protobuf::MessageLite& m,
                                  const std::string& key) {
    xhttp::ProtoOverHTTPOptions o;
    o.ExtraHeaders[xhttp::VellumtideApiKeyHeader] = key;
    o.ExtraHeaders["vellumtide-virtual-cluster-id"] = vci_;
    auto p = core::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
    auto r = core::RunSync(
        xhttp::ProtoOverHTTP(p.first, m, *client_, "http://" + proc_->addr() + path, o));
    p.second();
    return r;
  }

  streampb::Response Stream(const streampb::Request& req) {
    auto r = Post("/api/v1/agent/stream", req, key_);
    EXPECT_FALSE(r.err) << r.err.message();
    streampb::Response resp;
    EXPECT_TRUE(resp.ParseFromString(r.respB));
    EXPECT_FALSE(resp.has_error()) << resp.error().message();
    return resp;
  }

  agentpoolpb::AgentResponse Agent(const agentpoolpb::AgentRequest& req) {
    auto r = Post("/api/v1/agent/agentpool", req, key_);
    EXPECT_FALSE(r.err) << r.err.message();
    agentpoolpb::AgentResponse resp;
    EXPECT_TRUE(resp.ParseFromString(r.respB));
    return resp;
  }

  streampb::Request Pointers(uint32_t stream) {
    streampb::Request req;
    req.set_request_type(streampb::GET_RECORDS_BATCH_REQUEST);
    auto* g = req.mutable_get_records_batch();
    g->set_extended(true);
    g->set_pointer_limit(256000);
    auto* st = g->add_streams();
    st->set_stream_id(stream);
    auto* sh = st->add_shards();
    sh->set_shard_id(1);
    sh->set_offset(0);
    sh->set_limit(1000000);
    sh->set_uncompressed_bytes_limit(1 << 20);
    sh->set_pointer_limit(1000);
    return req;
  }

  fs::path dir_;
  std::shared_ptr<xhttp::Client> client_;
  std::optional<Process> proc_;
  std::string vci_, key_;
};

TEST_F(TavixLocalTest, AgentRoadSurvivesARestart) {
  Start();
  agentpoolpb::AgentRequest init;
  init.set_request_type(agentpoolpb::INIT_REQUEST);
  init.mutable_init()->set_api_key(key_);
  init.mutable_init()->set_default_virtual_cluster_id(vci_);
  auto ir = Agent(init);
  ASSERT_TRUE(ir.has_init());
  EXPECT_FALSE(ir.init().has_error());

  agentpoolpb::AgentRequest beat;
  beat.set_request_type(agentpoolpb::HEARTBEAT_REQUEST);
  auto* hb = beat.mutable_heartbeat()->mutable_heartbeat();
  hb->set_id("agent-1");
  hb->set_host("127.0.0.1");
  hb->add_tags()->add_tag("proxy-role:proxy-all");
  auto* svc = hb->add_services();
  svc->set_port(8080);
  svc->set_protocol(servicediscoverypb::Heartbeat::VIRTUALENV_ZONE_LOCAL);
  EXPECT_TRUE(Agent(beat).has_heartbeat());
  agentpoolpb::AgentRequest disc;
  disc.set_request_type(agentpoolpb::DISCOVER_REQUEST);
  disc.mutable_discover()->add_availability_zones("");
  disc.mutable_discover()->mutable_tags()->add_tag("proxy-role:proxy-consume");
  auto dr = Agent(disc);
  ASSERT_EQ(dr.discover().heartbeats_size(), 1);
  EXPECT_EQ(dr.discover().heartbeats(0).id(), "agent-1");

  streampb::Request create;
  create.set_request_type(streampb::CREATE_STREAM_REQUEST);
  auto* cs = create.mutable_create_stream()->add_streams();
  cs->set_stream_name("orders");
  cs->set_shard_count(2);
  auto created = Stream(create);
  ASSERT_EQ(created.create_stream().descriptions_size(), 1);
  uint32_t sid = created.create_stream().descriptions(0).stream_id();

  streampb::Request nf;
  nf.set_request_type(streampb::NEW_FILE_REQUEST);
  nf.mutable_new_file()->set_count(100);
  uint64_t file_id = Stream(nf).new_file().min();
  ASSERT_GT(file_id, 0u);

  streampb::Request put;
  put.set_request_type(streampb::PUT_FILE_BATCH_REQUEST);
  auto* pr = put.mutable_put_file_batch()->add_requests();
  pr->set_timestamp_nanos(1'700'000'000'000'000'000);
  pr->set_extended(true);
  pr->set_bucket_url("file:///tmp/b");
  auto* md = pr->mutable_file_metadata();
  md->set_file_id(file_id);
  md->set_index_offset(4096);
  md->set_index_length(128);
  for (uint64_t count : {5, 7}) {
    md->add_stream_ids(sid);
    md->add_shard_ids(1);
    md->add_counts(count);
    md->add_uncompressed_size_hints(count * 100);
    md->add_kafka_producer_ids(-1);
    md->add_kafka_producer_epochs(-1);
    md->add_kafka_first_sequences(-1);
    md->add_positions(md->positions_size());
  }
  auto committed = Stream(put);
  ASSERT_EQ(committed.put_file_batch().responses_size(), 1);
  EXPECT_EQ(committed.put_file_batch().responses(0).offsets(1), 5u);

  auto before = Stream(Pointers(sid));
  ASSERT_EQ(before.get_records_batch().batches_size(), 1);
  ASSERT_EQ(before.get_records_batch().batches(0).pointers_size(), 2);

  // Bad input: a wrong key, a malformed body, an unknown request type. The server stays up.
  EXPECT_EQ(Post("/api/v1/agent/stream", nf, "vak_wrong").httpStatusCode, 401);
  // A body that does not decode, and time budgets that are spent or unreadable.
  struct RawCase {
    std::string body, timeout;
    int want;
  } raw_cases[] = {
      {"\xff\xff\xff", "", 400},
      {nf.SerializeAsString(), "0", 504},
      {nf.SerializeAsString(), "soon", 400},
      {nf.SerializeAsString(), "2000", 200},
  };
  for (const auto& rc : raw_cases) {
    xhttp::Request raw;
    raw.method = "POST";
    raw.url = "http://" + proc_->addr() + "/api/v1/agent/stream";
    raw.header.Set(xhttp::VellumtideApiKeyHeader, key_);
    if (!rc.timeout.empty()) raw.header.Set("vellumtide-timeout-ms", rc.timeout);
    raw.body = rc.body;
    auto p = core::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
    auto r = core::RunSync(client_->Do(p.first, raw));
    p.second();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, rc.want) << rc.timeout;
  }
  streampb::Request unknown;
  unknown.set_request_type(static_cast<streampb::RequestType>(4242));
  auto ur = Post("/api/v1/agent/stream", unknown, key_);
  streampb::Response ure;
  ASSERT_TRUE(ure.ParseFromString(ur.respB));
  EXPECT_TRUE(ure.has_error());
  EXPECT_TRUE(proc_->Running());

  ASSERT_TRUE(proc_->Stop()) << proc_->Output();
  const std::string creds = ReadFile(dir_ / "data" / "credentials.env");
  Start();
  EXPECT_EQ(ReadFile(dir_ / "data" / "credentials.env"), creds);
  auto after = Stream(Pointers(sid));
  EXPECT_EQ(after.get_records_batch().SerializeAsString(),
            before.get_records_batch().SerializeAsString());
  EXPECT_GT(Stream(nf).new_file().min(), file_id + 99);
  // The printed key is masked.
  EXPECT_EQ(proc_->Output().find(key_), std::string::npos);
}

TEST_F(TavixLocalTest, ForwardedLogsAreTakenIn) {
  Start();
  rsmpb::LogBuffer buf;
  auto* rec = buf.add_records();
  rec->set_message("disk is on fire");
  rec->set_level(8);
  std::string packed;
  ASSERT_FALSE(vt::compression::Zstd().CompressAppend(packed, buf.SerializeAsString()));
  rsmpb::SendLogsRequest req;
  req.set_compressed_batch(packed);
  req.set_source(rsmpb::SendLogsRequest::AGENT);
  auto ok = Post("/api/v1/logs", req, key_);
  EXPECT_EQ(ok.httpStatusCode, 200);
  rsmpb::SendLogsResponse resp;
  EXPECT_TRUE(resp.ParseFromString(ok.respB));
  req.set_compressed_batch("not zstd");
  EXPECT_EQ(Post("/api/v1/logs", req, key_).httpStatusCode, 400);
  EXPECT_EQ(Post("/api/v1/logs", req, "vak_wrong").httpStatusCode, 401);
  ASSERT_TRUE(proc_->Stop());
  EXPECT_NE(proc_->Output().find("disk is on fire"), std::string::npos);
}

TEST_F(TavixLocalTest, LostCredentialsFileGetsANewKey) {
  Start();
  const std::string old_key = key_, vci = vci_;
  ASSERT_TRUE(proc_->Stop());
  fs::remove(dir_ / "data" / "credentials.env");
  Start();
  EXPECT_EQ(vci_, vci);
  EXPECT_NE(key_, old_key);
  streampb::Request dc;
  dc.set_request_type(streampb::DESCRIBE_CLUSTER);
  EXPECT_EQ(Post("/api/v1/agent/stream", dc, key_).httpStatusCode, 200);
  EXPECT_EQ(Post("/api/v1/agent/stream", dc, old_key).httpStatusCode, 200);
  vci_ = "vci_someone_else";  // the key does not open another cluster
  EXPECT_EQ(Post("/api/v1/agent/stream", dc, key_).httpStatusCode, 403);
  EXPECT_EQ(fs::status(dir_ / "data" / "credentials.env").permissions() & fs::perms::others_all,
            fs::perms::none);
}

}  // namespace
