// Runs the tavix-local executable on a free loopback port and speaks to it as an agent does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "kafkaproto/generated/alter_user_scram_credentials_request.h"
#include "kafkaproto/generated/alter_user_scram_credentials_response.h"
#include "kafkaproto/generated/api_versions_request.h"
#include "kafkaproto/generated/api_versions_response.h"
#include "kafkaproto/generated/create_acls_request.h"
#include "kafkaproto/generated/create_acls_response.h"
#include "kafkaproto/generated/create_topics_request.h"
#include "kafkaproto/generated/create_topics_response.h"
#include "kafkaproto/generated/delete_topics_request.h"
#include "kafkaproto/generated/delete_topics_response.h"
#include "kafkaproto/generated/describe_acls_request.h"
#include "kafkaproto/generated/describe_acls_response.h"
#include "kafkaproto/generated/heartbeat_request.h"
#include "kafkaproto/generated/heartbeat_response.h"
#include "kafkaproto/generated/init_producer_id_request.h"
#include "kafkaproto/generated/init_producer_id_response.h"
#include "kafkaproto/generated/join_group_request.h"
#include "kafkaproto/generated/join_group_response.h"
#include "kafkaproto/generated/metadata_request.h"
#include "kafkaproto/generated/metadata_response.h"
#include "kafkaproto/generated/offset_commit_request.h"
#include "kafkaproto/generated/offset_commit_response.h"
#include "kafkaproto/generated/offset_fetch_request.h"
#include "kafkaproto/generated/offset_fetch_response.h"
#include "kafkaproto/generated/sasl_authenticate_request.h"
#include "kafkaproto/generated/sasl_authenticate_response.h"
#include "kafkaproto/generated/sasl_handshake_request.h"
#include "kafkaproto/generated/sasl_handshake_response.h"
#include "kafkaproto/generated/sync_group_request.h"
#include "kafkaproto/generated/sync_group_response.h"
#include "pkg/compression/compression.h"
#include "pkg/core/executor.h"
#include "pkg/core/test_temp_dir.h"
#include "pkg/stream/pb/agentpool.pb.h"
#include "pkg/stream/pb/rsm.pb.h"
#include "pkg/stream/pb/stream.pb.h"
#include "pkg/xhttp/client.h"
#include "pkg/xhttp/proto_over_http.h"

// Spawns a real tavix-local process on a loopback port, sends it protobuf envelopes over HTTP, and
// checks the answers, the exit status and the captured output. Process owns the child and learns
// its port from an address file; the fixture's Start then reads the credentials file, whose values
// Post sends as headers. Stream, StreamAny and Agent decode envelopes, Kafka carries an encoded
// Kafka request through Stream, and SaslStep does the same for login steps that may be refused.
// Start has to run before these helpers are used. A restart is Stop and then Start over the same
// data directory, so what the server keeps on disk carries over.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace core = vt::core;
namespace xhttp = vt::xhttp;

// A file that cannot be opened gives an empty string. The Process constructor relies on this: no
// address file becomes an empty address.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The client's side of SCRAM-SHA-512, from RFC 5802, on OpenSSL.
std::string Hmac512(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  // HMAC reports the digest length through n, and the string is built from that length because a
  // digest may contain zero bytes.
  unsigned int n = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}
// The hash H of SCRAM, used to turn the client key into the stored key before the signature is
// computed.
std::string Sha512Of(std::string_view data) {
  unsigned char out[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}
// SCRAM's Hi function: PBKDF2 with HMAC-SHA-512 and a 64-byte result, the digest size. The salt
// goes in as raw bytes, so one taken from a server message has to pass through Unb64 first.
std::string Salted(std::string_view pw, std::string_view salt, int iterations) {
  std::string out(64, '\0');
  PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha512(), 64,
                    reinterpret_cast<unsigned char*>(out.data()));
  return out;
}
std::string B64(std::string_view in) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. A 64-byte proof needs 4 * 22 + 1 = 89 bytes here.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  // The returned length leaves out the NUL, so this cuts it off: 89 becomes 88 for a 64-byte
  // input.
  out.resize(static_cast<size_t>(n));
  return out;
}
std::string Unb64(std::string_view in) {
  std::string out(3 * (in.size() / 4) + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  // EVP_DecodeBlock returns a negative value for characters outside the alphabet or a length that
  // is not a multiple of four; both become an empty string.
  if (n < 0) return "";
  out.resize(static_cast<size_t>(n));
  // EVP_DecodeBlock counts padding as zero bytes, so the trailing '=' signs are counted and that
  // many bytes dropped. "QQ==" decodes to three bytes, has two signs, and leaves the single byte
  // "A".
  size_t pad = 0;
  for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) ++pad;
  out.resize(out.size() - pad);
  return out;
}

// One running tavix-local; stopped with SIGTERM (or killed) when destroyed.
class Process {
 public:
  // stdin_fd, when set, becomes the process's standard input.
  Process(const fs::path& dir, const fs::path& data, const std::vector<std::string>& extra = {},
          int stdin_fd = -1) {
    // A restart reuses the directory. An address file left from the previous run would end the
    // wait below at once and hand out the old port.
    fs::remove(dir / "addr");
    // Port 0 lets the kernel pick a free port, so tests running side by side do not collide; the
    // port really bound comes back through the address file.
    std::vector<std::string> args = {TAVIX_LOCAL_BINARY,     "--listen",    "127.0.0.1:0",
                                     "--data-dir",           data.string(), "--address-file",
                                     (dir / "addr").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // These pointers borrow the strings in args, so they are collected after the last insert;
    // growing args later could move the strings and leave argv dangling.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Kept in the test's directory and opened for append, so after a restart Output() holds the
    // text of both runs.
    out_ = dir / "out.txt";
    // The duplicate on descriptor 0 does not inherit close-on-exec, so a caller can open its
    // descriptors with O_CLOEXEC and still pass this one to the child.
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    // Standard output and standard error are opened separately and so have separate file offsets.
    // O_APPEND makes each write go to the end of the file instead of over the other stream's text.
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Waits at most 200 * 50 ms = 10 s. Running out of time is not reported here: addr_ stays
    // empty, and callers assert on that.
    for (int i = 0; i < 200 && !fs::exists(dir / "addr"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string a = ReadFile(dir / "addr");
    // The address is pasted straight into URLs, so a trailing newline has to go.
    if (!a.empty() && a.back() == '\n') a.pop_back();
    addr_ = a;
  }
  // After an explicit Stop or WaitExit pid_ is 0 and this does nothing. Otherwise it ends the
  // child, so a test that returns early leaves no server behind.
  ~Process() { Stop(); }

  // SIGTERM, then a bounded wait; true when it exited 0.
  bool Stop() {
    // Zero means there is no child left to signal, and kill(0, ...) would hit the test's own
    // process group. A second Stop therefore returns false even when the first one was clean.
    if (pid_ <= 0) return false;
    kill(pid_, SIGTERM);
    return WaitExit();
  }
  // A bounded wait for the process to end by itself (killed past the bound); true when it
  // exited 0.
  bool WaitExit() {
    if (pid_ <= 0) return false;
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      // With WNOHANG waitpid returns 0 while the child still runs, so the loop polls every 50 ms
      // for up to 10 s.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Cleared as soon as the child is reaped, because the kernel may then give the same pid to
        // an unrelated process.
        pid_ = 0;
        if (!WIFEXITED(status))
          std::cerr << "tavix-local ended by signal " << WTERMSIG(status) << "\n";
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // SIGKILL cannot be caught or ignored, so the blocking waitpid after it returns. The result is
    // false whatever the status, since the process did not end within the bound.
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return false;
  }
  // Signal 0 delivers nothing and just asks whether the pid exists. The pid_ test comes first
  // because kill(0, 0) addresses the caller's own group and would succeed.
  bool Running() const { return pid_ > 0 && kill(pid_, 0) == 0; }
  const std::string& addr() const { return addr_; }
  std::string Output() const { return ReadFile(out_); }

 private:
  // Zero when there is no child, either before the spawn or after the child has been reaped.
  pid_t pid_ = 0;
  // Host and port as the server wrote them; empty when the address file did not appear in time.
  std::string addr_;
  fs::path out_;
};

// googletest builds a new fixture for each test, so each has its own directory, credentials and
// server, and no state passes from one test to another.
class TavixLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xhttp::TransportOptions topts;
    topts.proxy = xhttp::ProxyConfig();
    client_ = std::make_shared<xhttp::Client>(std::make_shared<xhttp::Transport>(topts));
  }

  // Call it again to restart: the data directory stays the same, while key_ and vci_ are read
  // afresh from the credentials file.
  void Start(const std::vector<std::string>& extra_args = {}) {
    // emplace destroys the Process already held, which stops it, before it builds the new one, so
    // two servers do not share the data directory.
    proc_.emplace(dir_.path(), dir_ / "data", extra_args);
    ASSERT_FALSE(proc_->addr().empty()) << proc_->Output();
    std::map<std::string, std::string> creds;
    std::ifstream in(dir_ / "data" / "credentials.env");
    for (std::string line; std::getline(in, line);) {
      // Splits at the first '=', so a value may contain more of them: A=b=c gives key A and value
      // b=c. Lines without '=' are skipped.
      auto eq = line.find('=');
      if (eq != std::string::npos) creds[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // operator[] yields an empty string for a name that is not in the file; the assertion below
    // turns a missing agent key into a failure here rather than into puzzling 401 answers later.
    vci_ = creds["VELLUMTIDE_DEFAULT_VIRTUAL_CLUSTER_ID"];
    key_ = creds["VELLUMTIDE_AGENT_KEY"];
    ASSERT_FALSE(key_.empty());
  }

  // Returns the raw result without judging it, so tests can look at the HTTP status. The key is a
  // parameter to let a test send a wrong or an old one, while the cluster ID is taken from vci_.
  xhttp::ProtoOverHTTPResult Post(const std::string& path, const google::protobuf::MessageLite& m,
                                  const std::string& key,
                                  std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    xhttp::ProtoOverHTTPOptions o;
    o.ExtraHeaders[xhttp::VellumtideApiKeyHeader] = key;
    o.ExtraHeaders["vellumtide-virtual-cluster-id"] = vci_;
    // The deadline bounds the whole call. The default of 5 s suits ordinary requests; a call that
    // the server holds open on purpose needs a longer wait.
    auto p = core::WithTimeout(core::Context::Background(), wait);
    // Drives the call to its end on the calling thread, so the borrowed message and client outlive
    // it.
    auto r = core::RunSync(
        xhttp::ProtoOverHTTP(p.first, m, *client_, "http://" + proc_->addr() + path, o));
    p.second();
    return r;
  }

  // For requests that must succeed: an error in the envelope fails the test. Use StreamAny where
  // an error is a legal answer. The checks are EXPECTs because an ASSERT cannot be used in a
  // function that returns a value.
  streampb::Response Stream(const streampb::Request& req) {
    auto r = Post("/api/v1/agent/stream", req, key_);
    EXPECT_FALSE(r.err) << r.err.message();
    streampb::Response resp;
    EXPECT_TRUE(resp.ParseFromString(r.respB));
    EXPECT_FALSE(resp.has_error()) << resp.error().message();
    return resp;
  }

  // Uses the agent pool's path and message types. Errors inside the answer are not checked here
  // and are left to the caller.
  agentpoolpb::AgentResponse Agent(const agentpoolpb::AgentRequest& req) {
    auto r = Post("/api/v1/agent/agentpool", req, key_);
    EXPECT_FALSE(r.err) << r.err.message();
    agentpoolpb::AgentResponse resp;
    EXPECT_TRUE(resp.ParseFromString(r.respB));
    return resp;
  }

  // Asks for the batches of shard 1 from offset 0. The limits lie far above the 12 records and
  // 1200 hinted bytes that the restart test commits, so they do not cut the answer short.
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

  // The answer envelope, error or not.
  streampb::Response StreamAny(const streampb::Request& req) {
    // Transport and HTTP failures still fail the test; just errors carried inside the envelope are
    // let through.
    auto r = Post("/api/v1/agent/stream", req, key_);
    EXPECT_FALSE(r.err) << r.err.message();
    streampb::Response resp;
    EXPECT_TRUE(resp.ParseFromString(r.respB));
    return resp;
  }

  // A Kafka request as the agent forwards it, from a client logged in as `user`.
  template <class Req>
  streampb::Request Forward(Req r, int16_t version, const std::string& user = "") {
    // The version comes first because it decides both whether the encoding is flexible and how
    // AppendTo lays out the fields. r is a copy, so the caller can reuse its request.
    r.SetVersion(version);
    std::string body;
    if (r.IsFlexible()) body.push_back(0);  // the request header's empty tagged fields
    EXPECT_FALSE(r.AppendTo(body));
    streampb::Request req;
    req.set_request_type(streampb::KAFKA_REQUEST);
    auto* kr = req.mutable_kafka();
    kr->mutable_agent()->set_id("agent-1");
    // The API key comes from the request type, so the key and the encoded body cannot disagree.
    kr->set_key(Req::kKey);
    kr->set_version(version);
    kr->set_encoded_request(body);
    kr->set_connection_local_address("127.0.0.1:9092");
    kr->set_connection_remote_address("127.0.0.1:50000");
    kr->set_credentials_username(user);
    return req;
  }
  // Resp has to be named at the call, while Req is deduced from the argument.
  template <class Resp, class Req>
  Resp Kafka(const Req& r, int16_t version, const std::string& user = "") {
    streampb::Response env = Stream(Forward(r, version, user));
    Resp resp;
    // The answer is laid out in the version that was asked for. Unlike the request, it is decoded
    // from its first byte, with no header byte to step over.
    resp.SetVersion(version);
    vt::core::Error e = resp.ReadFrom(env.kafka().encoded_response());
    EXPECT_FALSE(e) << e.message();
    return resp;
  }

  // One SaslAuthenticate step (version 2) of a mechanism.
  streampb::Response SaslStep(streampb::AuthMechanism m, const std::string& auth,
                              const streampb::SaslScramResponse* state = nullptr) {
    kafkaproto::SaslAuthenticateRequest a;
    a.SetVersion(2);
    a.AuthBytes = auth;
    // Version 2 is a flexible version, so the empty tagged-fields byte that Forward adds
    // conditionally is always needed here.
    std::string body(1, '\0');
    EXPECT_FALSE(a.AppendTo(body));
    streampb::Request req;
    req.set_request_type(streampb::SASL_AUTH_REQUEST);
    auto* s = req.mutable_sasl_auth();
    s->mutable_agent()->set_id("agent-1");
    // 36 is Kafka's API key for SaslAuthenticate.
    s->set_key(36);
    s->set_version(2);
    s->set_mechanism(m);
    s->set_encoded_request(body);
    s->set_connection_remote_address("127.0.0.1:50000");
    // A SCRAM login takes two calls, and the state travels with them: the first sends an empty
    // message, the second sends back the one found in the first answer.
    if (m == streampb::SCRAM_512) {
      *s->mutable_scramresponse() = state ? *state : streampb::SaslScramResponse();
    }
    // StreamAny, because a refused login is an expected outcome and may come as an envelope error.
    return StreamAny(req);
  }
  // The envelope's auth_success and the Kafka error code inside encoded_response are separate
  // results; this decodes the second so that tests can check both.
  static kafkaproto::SaslAuthenticateResponse AuthAnswer(const streampb::Response& env) {
    kafkaproto::SaslAuthenticateResponse out;
    out.SetVersion(2);
    EXPECT_FALSE(out.ReadFrom(env.sasl_auth().encoded_response()));
    return out;
  }

  // Declared before proc_ and so destroyed after it: the server is stopped while its directory
  // still exists.
  vt::core::testing::TempDir dir_{"vt_tavix_local"};
  std::shared_ptr<xhttp::Client> client_;
  // Stop leaves the object in place, so Output() can still be read after the server has ended.
  std::optional<Process> proc_;
  // Both are set by Start and sent by Post. A test that needs the old values after a restart has
  // to copy them first.
  std::string vci_, key_;
};

// Walks an agent's usual path (init, heartbeat, discovery, stream creation, file IDs, commit,
// read), then sends bad input, restarts, and requires the same credentials, the same batches and
// fresh file IDs.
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
  // The agent announced proxy-all and is searched for by proxy-consume, so this also checks that
  // the broad role satisfies a narrower one.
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
  // Reserves a block: the answer's min is the first ID and the block runs to min + 99. Just the
  // first ID is used, which matters for the check after the restart.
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
  // The file metadata is a set of parallel lists in which index i of each describes batch i, so
  // each pass must add one entry to each of them. The passes give two batches of 5 and 7 records
  // in the same shard.
  for (uint64_t count : {5, 7}) {
    md->add_stream_ids(sid);
    md->add_shard_ids(1);
    md->add_counts(count);
    md->add_uncompressed_size_hints(count * 100);
    // Minus one in the producer ID, epoch and sequence marks a batch written without an idempotent
    // producer.
    md->add_kafka_producer_ids(-1);
    md->add_kafka_producer_epochs(-1);
    md->add_kafka_first_sequences(-1);
    // The size is read before the element is added, so the positions are 0 and then 1.
    md->add_positions(md->positions_size());
  }
  auto committed = Stream(put);
  ASSERT_EQ(committed.put_file_batch().responses_size(), 1);
  // The first batch takes offsets 0 to 4, so the second starts at 5.
  EXPECT_EQ(committed.put_file_batch().responses(0).offsets(1), 5u);

  auto before = Stream(Pointers(sid));
  ASSERT_EQ(before.get_records_batch().batches_size(), 1);
  // One pointer for each committed batch.
  ASSERT_EQ(before.get_records_batch().batches(0).pointers_size(), 2);

  // Bad input: a wrong key, a malformed body, an unknown request type. The server stays up.
  EXPECT_EQ(Post("/api/v1/agent/stream", nf, "vak_wrong").httpStatusCode, 401);
  // A body that does not decode, time budgets that are spent or unreadable, and budgets past
  // the most a call gets, which get that most.
  struct RawCase {
    std::string body, timeout;
    int want;
  } raw_cases[] = {
      {"\xff\xff\xff", "", 400},
      {nf.SerializeAsString(), "0", 504},
      {nf.SerializeAsString(), "soon", 400},
      {nf.SerializeAsString(), "2000", 200},
      {nf.SerializeAsString(), "9223372036854775807", 200},
  };
  // Built by hand because Post offers no way to send an undecodable body or to set the timeout
  // header.
  for (const auto& rc : raw_cases) {
    xhttp::Request raw;
    raw.method = "POST";
    raw.url = "http://" + proc_->addr() + "/api/v1/agent/stream";
    // No cluster header is sent here, and the good cases still expect 200: the key alone is
    // enough.
    raw.header.Set(xhttp::VellumtideApiKeyHeader, key_);
    if (!rc.timeout.empty()) raw.header.Set("vellumtide-timeout-ms", rc.timeout);
    raw.body = rc.body;
    auto p = core::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
    auto r = core::RunSync(client_->Do(p.first, raw));
    p.second();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, rc.want) << rc.timeout;
    streampb::Response answer;
    // A 200 is not proof of success, since errors of the stream service travel inside a 200
    // envelope. The body has to decode and carry no error.
    if (rc.want == 200 && answer.ParseFromString(r->body)) {
      EXPECT_FALSE(answer.has_error()) << rc.timeout << ": " << answer.error().message();
    } else if (rc.want == 200) {
      ADD_FAILURE() << rc.timeout << ": the answer does not decode";
    }
  }
  streampb::Request unknown;
  // A number outside the enum still travels on the wire, so the server receives it and has to
  // answer with an error in the envelope.
  unknown.set_request_type(static_cast<streampb::RequestType>(4242));
  auto ur = Post("/api/v1/agent/stream", unknown, key_);
  streampb::Response ure;
  ASSERT_TRUE(ure.ParseFromString(ur.respB));
  EXPECT_TRUE(ure.has_error());
  EXPECT_TRUE(proc_->Running());

  ASSERT_TRUE(proc_->Stop()) << proc_->Output();
  // Read between the two runs, so the comparison shows whether the second start rewrote the file.
  const std::string creds = ReadFile(dir_ / "data" / "credentials.env");
  Start();
  EXPECT_EQ(ReadFile(dir_ / "data" / "credentials.env"), creds);
  auto after = Stream(Pointers(sid));
  // Comparing the serialized bytes covers each field of the answer, not just the counts and
  // offsets.
  EXPECT_EQ(after.get_records_batch().SerializeAsString(),
            before.get_records_batch().SerializeAsString());
  // The rest of the reserved block must not be given out again. With file_id 1 the block was 1 to
  // 100, so the next ID has to be above 100 although a single one was used.
  EXPECT_GT(Stream(nf).new_file().min(), file_id + 99);
  // The printed key is masked.
  EXPECT_EQ(proc_->Output().find(key_), std::string::npos);
}

// Agents drop out of discovery once --agent-liveness has passed without a beat, never while
// they beat, and a beat brings one back at once.
TEST_F(TavixLocalTest, AgentsDropOutAfterTheLivenessWindowAndComeBackOnABeat) {
  // A short window keeps the test quick; the timings below are chosen around this one second.
  Start({"--agent-liveness", "1s"});
  agentpoolpb::AgentRequest beat;
  beat.set_request_type(agentpoolpb::HEARTBEAT_REQUEST);
  auto* hb = beat.mutable_heartbeat()->mutable_heartbeat();
  hb->set_id("agent-1");
  hb->set_host("127.0.0.1");
  auto* svc = hb->add_services();
  svc->set_port(9092);
  svc->set_protocol(servicediscoverypb::Heartbeat::KAFKA);
  agentpoolpb::AgentRequest disc;
  disc.set_request_type(agentpoolpb::DISCOVER_REQUEST);
  auto discovered = [&] { return Agent(disc).discover().heartbeats_size(); };
  using Clock = std::chrono::steady_clock;
  // 2.5 s is more than two windows, so the agent stays listed because it keeps beating and not on
  // the strength of its first beat. The 100 ms pause leaves a wide margin inside the window.
  const auto beating_until = Clock::now() + std::chrono::milliseconds(2500);
  // When the last beat was sent: it cannot have been taken in before, so the agent cannot leave
  // discovery earlier than the window after it.
  auto last_beat = Clock::now();
  while (Clock::now() < beating_until) {
    last_beat = Clock::now();
    ASSERT_TRUE(Agent(beat).has_heartbeat());
    ASSERT_EQ(discovered(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Polls until the agent is gone, giving up 10 s after the last beat. The two checks that follow
  // tell "did not leave" from "left too early".
  while (discovered() != 0 && Clock::now() - last_beat < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(discovered(), 0);
  EXPECT_GE(Clock::now() - last_beat, std::chrono::seconds(1));
  ASSERT_TRUE(Agent(beat).has_heartbeat());
  EXPECT_EQ(discovered(), 1);
  ASSERT_TRUE(proc_->Stop()) << proc_->Output();

  // A window that is not a positive duration is refused at start, and so is a negative or
  // unreadable initial rebalance delay.
  for (const char* flag :
       {"--agent-liveness 0s", "--initial-rebalance-delay -1s", "--initial-rebalance-delay soon"}) {
    // Run through the shell because each entry holds a flag and its value in one string. The data
    // directory is a separate one, so the earlier server's files are not touched.
    const std::string bad = std::string(TAVIX_LOCAL_BINARY) + " --data-dir " +
                            (dir_ / "bad").string() + " " + flag + " >/dev/null 2>&1";
    // std::system returns a wait status and not an exit code, so it has to be unpacked with the
    // WIF macros. Exit status 2 is how a refused flag shows.
    int status = std::system(bad.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << flag << ": " << status;
  }
}

// The commit path, topic deletion, producer IDs and batches of forwarded requests, through the
// server.
TEST_F(TavixLocalTest, CommitsTopicsProducersAndBatchesKeepTheirGuarantees) {
  Start();
  kafkaproto::CreateTopicsRequest ct;
  kafkaproto::CreateTopicsRequest::CreatableTopic topic;
  topic.Name = "t";
  topic.NumPartitions = 1;
  // In Kafka, -1 leaves the replication factor to the broker's default.
  topic.ReplicationFactor = -1;
  ct.Topics.push_back(topic);
  ASSERT_EQ(Kafka<kafkaproto::CreateTopicsResponse>(ct, 5).Topics.at(0).ErrorCode, 0);
  streampb::Request describe;
  describe.set_request_type(streampb::DESCRIBE_STREAM_REQUEST);
  describe.mutable_describe_stream()->set_stream_name("t");
  // The topic was made by a forwarded Kafka request and is looked up here as a stream of the same
  // name; its ID is what file metadata refers to.
  const uint32_t sid = Stream(describe).describe_stream().stream_id();
  ASSERT_NE(sid, 0u);

  // The commit path: a file of IDs handed out here commits; one with an ID never handed out, or
  // with a batch of no offsets, is refused on its own; the retried file gets its first answer.
  streampb::Request nf;
  nf.set_request_type(streampb::NEW_FILE_REQUEST);
  nf.mutable_new_file()->set_count(10);
  const uint64_t first = Stream(nf).new_file().min();
  // Builds a file with a single batch of count records for shard 0, which is partition 0 of the
  // topic.
  auto file = [&](uint64_t id, uint64_t count) {
    streampb::PutFileRequest r;
    r.set_timestamp_nanos(1'700'000'000'000'000'000);
    r.set_extended(true);
    r.set_bucket_url("file:///tmp/b");
    auto* md = r.mutable_file_metadata();
    md->set_file_id(id);
    md->set_index_offset(100);
    md->set_index_length(10);
    md->add_stream_ids(sid);
    md->add_shard_ids(0);
    md->add_counts(count);
    return r;
  };
  streampb::Request put;
  put.set_request_type(streampb::PUT_FILE_BATCH_REQUEST);
  *put.mutable_put_file_batch()->add_requests() = file(first, 2);
  *put.mutable_put_file_batch()->add_requests() = file(first + 1000000, 2);
  *put.mutable_put_file_batch()->add_requests() = file(first + 1, 0);
  *put.mutable_put_file_batch()->add_requests() = file(first, 2);
  *put.mutable_put_file_batch()->add_requests() = file(first + 2, 3);
  // The five files are a good one, an ID far outside the block, a batch of zero records, a repeat
  // of the first, and another good one. Each gets its own entry in errors, in request order, with
  // code 0 for success.
  auto committed = Stream(put).put_file_batch();
  ASSERT_EQ(committed.errors_size(), 5);
  EXPECT_EQ(committed.errors(0).code(), 0);
  EXPECT_NE(committed.errors(1).code(), 0);
  EXPECT_NE(committed.errors(2).code(), 0);
  EXPECT_EQ(committed.errors(3).code(), 0);
  // The repeat is given the offset of the original commit, not a new one.
  EXPECT_EQ(committed.responses(3).offsets(0), 0u);
  // The first file took offsets 0 and 1. Neither the refused files nor the repeat moved the shard
  // on, so this one starts at 2.
  EXPECT_EQ(committed.responses(4).offsets(0), 2u);

  // A group's committed offset goes with its topic: the topic made again starts clean.
  kafkaproto::OffsetCommitRequest oc;
  oc.GroupId = "readers";
  // Generation -1 without a member ID is a commit from outside the group's membership, so no join
  // is needed first.
  oc.GenerationIdOrMemberEpoch = -1;
  kafkaproto::OffsetCommitRequest::OffsetCommitRequestTopic ot;
  ot.Name = "t";
  kafkaproto::OffsetCommitRequest::OffsetCommitRequestPartition op;
  op.PartitionIndex = 0;
  op.CommittedOffset = 3;
  ot.Partitions.push_back(op);
  oc.Topics.push_back(ot);
  ASSERT_EQ(Kafka<kafkaproto::OffsetCommitResponse>(oc, 8).Topics.at(0).Partitions.at(0).ErrorCode,
            0);
  kafkaproto::OffsetFetchRequest of;
  of.GroupId = "readers";
  kafkaproto::OffsetFetchRequest::OffsetFetchRequestTopic ft;
  ft.Name = "t";
  ft.PartitionIndexes = {0};
  of.Topics->push_back(ft);
  // Sends the same fetch each time, so the answers before and after the deletion can be compared
  // directly.
  auto offset_of = [&] {
    return Kafka<kafkaproto::OffsetFetchResponse>(of, 7)
        .Topics.at(0)
        .Partitions.at(0)
        .CommittedOffset;
  };
  EXPECT_EQ(offset_of(), 3);
  kafkaproto::DeleteTopicsRequest dt;
  dt.TopicNames = {"t"};
  ASSERT_EQ(Kafka<kafkaproto::DeleteTopicsResponse>(dt, 5).Responses.at(0).ErrorCode, 0);
  ASSERT_EQ(Kafka<kafkaproto::CreateTopicsResponse>(ct, 5).Topics.at(0).ErrorCode, 0);
  // Minus one is Kafka's value for "no committed offset". A leftover 3 would make readers skip the
  // first records of the new topic.
  EXPECT_EQ(offset_of(), -1);

  // Producer IDs: the epoch moves only from the one handed out; the same call again (its answer
  // lost) is given the epoch it moved to.
  auto init = [&](int64_t id, int16_t epoch) {
    kafkaproto::InitProducerIdRequest r;
    r.ProducerId = id;
    r.ProducerEpoch = epoch;
    return Kafka<kafkaproto::InitProducerIdResponse>(r, 4);
  };
  // ID -1 with epoch -1 asks for a new producer ID, which starts at epoch 0.
  auto granted = init(-1, -1);
  ASSERT_EQ(granted.ErrorCode, 0);
  EXPECT_EQ(granted.ProducerEpoch, 0);
  // The epoch moves 0 to 1 here, and the repeat with 0 gets 1 again. The call with 1 moves it to
  // 2, after which 0 is two steps behind and fenced: just the latest move can be retried.
  EXPECT_EQ(init(granted.ProducerId, 0).ProducerEpoch, 1);
  auto retried = init(granted.ProducerId, 0);
  EXPECT_EQ(retried.ErrorCode, 0);
  EXPECT_EQ(retried.ProducerEpoch, 1);
  EXPECT_EQ(init(granted.ProducerId, 1).ProducerEpoch, 2);
  EXPECT_EQ(init(granted.ProducerId, 0).ErrorCode, 90);      // PRODUCER_FENCED
  EXPECT_EQ(init(granted.ProducerId + 1, 0).ErrorCode, 90);  // not handed out

  // A batch of forwarded requests: the good one is answered, the one that does not decode has no
  // answer (the agent closes its connection).
  kafkaproto::MetadataRequest md;
  // A null topic list asks for all topics, so the answer also shows that t is the one topic in the
  // cluster.
  md.Topics = std::nullopt;
  streampb::Request batch;
  batch.set_request_type(streampb::KAFKA_BATCH_REQUEST);
  *batch.mutable_kafka_batch()->add_kafkarequests() = Forward(md, 12).kafka();
  auto broken = Forward(md, 12).kafka();
  // Just the body is replaced. Key and version stay valid, so what fails is the decoding and
  // nothing before it.
  broken.set_encoded_request("\x01");
  *batch.mutable_kafka_batch()->add_kafkarequests() = broken;
  auto answers = Stream(batch).kafka_batch();
  // The broken request still takes a slot, so answers can be matched to requests by position.
  ASSERT_EQ(answers.kafkaresponses_size(), 2);
  kafkaproto::MetadataResponse good;
  good.SetVersion(12);
  ASSERT_FALSE(good.ReadFrom(answers.kafkaresponses(0).encoded_response()));
  ASSERT_EQ(good.Topics.size(), 1u);
  EXPECT_EQ(*good.Topics[0].Name, "t");
  EXPECT_TRUE(answers.kafkaresponses(1).encoded_response().empty());
  EXPECT_TRUE(proc_->Stop()) << proc_->Output();
}

// A forwarded JoinGroup waits in the server, as Kafka's does, until the group's join completes;
// the wait holds the call open, not a thread. The first join of the empty group waits out the
// initial rebalance delay.
TEST_F(TavixLocalTest, ForwardedJoinGroupWaitsForTheRestOfTheGroup) {
  Start({"--initial-rebalance-delay", "1s"});
  // An empty member ID joins as a new member; a known one rejoins as that member.
  auto join = [&](const std::string& member) {
    kafkaproto::JoinGroupRequest j;
    j.GroupId = "waiters";
    j.SessionTimeoutMs = 10000;
    j.RebalanceTimeoutMs = 10000;
    j.MemberId = member;
    j.ProtocolType = "consumer";
    kafkaproto::JoinGroupRequest::JoinGroupRequestProtocol p;
    p.Name = "range";
    p.Metadata = "m";
    j.Protocols.push_back(p);
    return j;
  };
  // The client's own member ID is known from the first answer, so version 3 (no member ID
  // round trip) is used.
  using Clock = std::chrono::steady_clock;
  const auto first_join = Clock::now();
  auto a = Kafka<kafkaproto::JoinGroupResponse>(join(""), 3);
  ASSERT_EQ(a.ErrorCode, 0);
  ASSERT_EQ(a.GenerationId, 1);
  // Nobody else is in the group, so the time spent is the initial rebalance delay itself.
  EXPECT_GE(Clock::now() - first_join, std::chrono::seconds(1));
  kafkaproto::SyncGroupRequest sync;
  sync.GroupId = "waiters";
  sync.GenerationId = 1;
  sync.MemberId = a.MemberId;
  kafkaproto::SyncGroupRequest::SyncGroupRequestAssignment as;
  // As leader the member supplies the assignment, here its own; being alone, it gets the answer
  // back in the same call.
  as.MemberId = a.MemberId;
  as.Assignment = "all";
  sync.Assignments.push_back(as);
  ASSERT_EQ(Kafka<kafkaproto::SyncGroupResponse>(sync, 3).Assignment, "all");

  // Set by the thread when a decodable answer arrives and read after second.join(), so no lock is
  // needed. Empty afterwards means the call failed.
  std::optional<kafkaproto::JoinGroupResponse> b;
  Clock::time_point b_answered;
  // B's call stays open until A rejoins, so it needs its own thread, and it gets 10 s instead of
  // the default 5.
  std::thread second([&] {
    auto r = Post("/api/v1/agent/stream", Forward(join(""), 3), key_, std::chrono::seconds(10));
    b_answered = Clock::now();
    streampb::Response env;
    if (r.err || !env.ParseFromString(r.respB) || env.has_error()) return;
    kafkaproto::JoinGroupResponse resp;
    resp.SetVersion(3);
    if (!resp.ReadFrom(env.kafka().encoded_response())) b = resp;
  });
  // A learns of the rebalance from its heartbeat and rejoins; only then is B answered.
  kafkaproto::HeartbeatRequest beat;
  beat.GroupId = "waiters";
  beat.GenerationId = 1;
  beat.MemberId = a.MemberId;
  int16_t code = 0;
  // B's join runs concurrently and may not have reached the server yet. A's heartbeat is repeated,
  // for up to about 5 s, until it reports the rebalance; rejoining sooner could complete a round
  // without B.
  for (int i = 0; i < 100 && code != 27; ++i) {
    code = Kafka<kafkaproto::HeartbeatResponse>(beat, 3).ErrorCode;
    if (code != 27) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(code, 27);  // REBALANCE_IN_PROGRESS: B's join is waiting
  // Taken before A's join is sent, so an answer to B with an earlier time would mean that B was
  // not held back.
  const auto rejoined = Clock::now();
  auto a2 = Kafka<kafkaproto::JoinGroupResponse>(join(a.MemberId), 3);
  second.join();
  ASSERT_EQ(a2.ErrorCode, 0);
  EXPECT_EQ(a2.GenerationId, 2);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->ErrorCode, 0);
  EXPECT_EQ(b->GenerationId, 2);
  EXPECT_EQ(b->Leader, a.MemberId);
  EXPECT_GE(b_answered, rejoined);
  EXPECT_TRUE(proc_->Stop()) << proc_->Output();
}

// --exit-on-stdin-eof: with a pipe as input it serves until the pipe's write end closes; with an
// input already at its end (/dev/null, which the event loop cannot wait on) it ends at once.
// Either way it shuts down as on SIGTERM, with exit status 0.
TEST_F(TavixLocalTest, ExitsWhenStandardInputEnds) {
  // The pipe ends when the test closes it; /dev/null is at its end from the start.
  for (bool from_pipe : {true, false}) {
    SCOPED_TRACE(from_pipe ? "pipe" : "/dev/null");
    int fds[2] = {-1, -1};
    if (from_pipe) {
      // O_CLOEXEC keeps the write end out of the child. If the child inherited it, the child would
      // hold its own input open and would not see the end.
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    } else {
      fds[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fds[0], 0);
    }
    // The child works on a duplicate of the read end, so the test closes its own copy right after.
    // p lives for one pass, so the first server has gone before the second opens the same data
    // directory.
    Process p(dir_.path(), dir_ / "data", {"--exit-on-stdin-eof", "true"}, fds[0]);
    ::close(fds[0]);
    ASSERT_FALSE(p.addr().empty()) << p.Output();
    if (from_pipe) {
      // Data on the pipe is not its end: the server must keep running after reading it.
      ASSERT_EQ(::write(fds[1], "x\n", 2), 2);
      EXPECT_TRUE(p.Running());
      ::close(fds[1]);
    }
    // WaitExit and not Stop: no signal is sent, so the end of the input is what has to bring the
    // exit about.
    EXPECT_TRUE(p.WaitExit()) << p.Output();
    EXPECT_NE(p.Output().find("tavix-local shutting down"), std::string::npos) << p.Output();
  }
}

// Sends a compressed log batch to each intake and then looks for its message in the server's own
// output.
TEST_F(TavixLocalTest, ForwardedLogsAreTakenIn) {
  Start();
  // Both log intakes: the hosted account's, and the agent pool's that the agent's own log
  // forwarding posts to.
  auto rsm = [](std::string batch) {
    rsmpb::SendLogsRequest req;
    req.set_compressed_batch(std::move(batch));
    req.set_source(rsmpb::SendLogsRequest::AGENT);
    return req.SerializeAsString();
  };
  auto pool = [](std::string batch) {
    agentpoolpb::SendLogsRequest req;
    req.set_compressed_batch(std::move(batch));
    return req.SerializeAsString();
  };
  // The two intakes take different message types. Each case carries a function that wraps the
  // batch in its own type, so one loop can serve both.
  struct Case {
    std::string path;
    std::function<std::string(std::string)> request;
    std::string message;
  } cases[] = {
      {"/api/v1/logs", rsm, "disk is on fire"},
      {"/api/v1/agent/agentpool/logs", pool, "bucket is on fire"},
  };
  for (const Case& c : cases) {
    rsmpb::LogBuffer buf;
    auto* rec = buf.add_records();
    rec->set_message(c.message);
    rec->set_level(8);
    std::string packed;
    ASSERT_FALSE(vt::compression::Zstd().CompressAppend(packed, buf.SerializeAsString()));
    auto post = [&](const std::string& body, const std::string& key) {
      xhttp::Request raw;
      raw.method = "POST";
      raw.url = "http://" + proc_->addr() + c.path;
      raw.header.Set(xhttp::VellumtideApiKeyHeader, key);
      raw.body = body;
      auto p = core::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
      auto r = core::RunSync(client_->Do(p.first, raw));
      p.second();
      EXPECT_TRUE(r.ok()) << r.error().message();
      // A failed transport gives status 0, which matches none of the expected codes.
      return r.ok() ? std::make_pair(r->status, r->body) : std::make_pair(0, std::string());
    };
    auto [status, answer] = post(c.request(packed), key_);
    EXPECT_EQ(status, 200) << c.path;
    // Both answers are the empty message.
    rsmpb::SendLogsResponse resp;
    EXPECT_TRUE(resp.ParseFromString(answer)) << c.path;
    // The outer message is well formed and just its payload is not zstd, so the refusal must come
    // from the decompression step.
    EXPECT_EQ(post(c.request("not zstd"), key_).first, 400) << c.path;
    EXPECT_EQ(post(c.request(packed), "vak_wrong").first, 401) << c.path;
  }
  // Stopped before the output is read, so that all it had to write is in the file. The messages
  // differ, so each one found speaks for its own intake.
  ASSERT_TRUE(proc_->Stop());
  for (const Case& c : cases) {
    EXPECT_NE(proc_->Output().find(c.message), std::string::npos) << c.path;
  }
}

TEST_F(TavixLocalTest, LostCredentialsFileGetsANewKey) {
  Start();
  // Copied because the second Start overwrites both fields.
  const std::string old_key = key_, vci = vci_;
  ASSERT_TRUE(proc_->Stop());
  fs::remove(dir_ / "data" / "credentials.env");
  Start();
  // The cluster ID outlives the credentials file, so it must also be kept elsewhere in the data
  // directory. The key is replaced, yet the old one goes on working, as the request with old_key
  // shows.
  EXPECT_EQ(vci_, vci);
  EXPECT_NE(key_, old_key);
  streampb::Request dc;
  dc.set_request_type(streampb::DESCRIBE_CLUSTER);
  EXPECT_EQ(Post("/api/v1/agent/stream", dc, key_).httpStatusCode, 200);
  EXPECT_EQ(Post("/api/v1/agent/stream", dc, old_key).httpStatusCode, 200);
  vci_ = "vci_someone_else";  // the key does not open another cluster
  // 403 and not 401: the key is known, but the cluster named in the header is not the one it
  // belongs to.
  EXPECT_EQ(Post("/api/v1/agent/stream", dc, key_).httpStatusCode, 403);
  // The file holds the key in clear text, so other users of the machine must have no permission on
  // it.
  EXPECT_EQ(fs::status(dir_ / "data" / "credentials.env").permissions() & fs::perms::others_all,
            fs::perms::none);
}

TEST_F(TavixLocalTest, ScramAndPlainLoginsWithACreatedCredential) {
  Start();
  const std::string password = "pencil-42", salt = "salt-of-alice-0123";
  kafkaproto::AlterUserScramCredentialsRequest alter;
  kafkaproto::AlterUserScramCredentialsRequest::ScramCredentialUpsertion up;
  up.Name = "alice";
  up.Mechanism = 2;  // SCRAM-SHA-512
  up.Iterations = 4096;
  up.Salt = salt;
  // The request carries the salted password, computed by the client; the password itself is not
  // sent.
  up.SaltedPassword = Salted(password, salt, 4096);
  alter.Upsertions.push_back(up);
  auto altered = Kafka<kafkaproto::AlterUserScramCredentialsResponse>(alter, 0);
  ASSERT_EQ(altered.Results.size(), 1u);
  EXPECT_EQ(altered.Results[0].ErrorCode, 0) << altered.Results[0].ErrorMessage.value_or("");
  // The reserved prefix stays closed to ordinary users.
  up.Name = "pcun_pipeline";
  alter.Upsertions = {up};
  // The same upsertion under another name, so the name is the one thing that can cause the
  // refusal.
  auto reserved = Kafka<kafkaproto::AlterUserScramCredentialsResponse>(alter, 0);
  ASSERT_EQ(reserved.Results.size(), 1u);
  EXPECT_NE(reserved.Results[0].ErrorCode, 0);

  // Sent without naming a mechanism: the test looks at the offered list and not at the error code.
  auto hs = Kafka<kafkaproto::SaslHandshakeResponse>(kafkaproto::SaslHandshakeRequest(), 1);
  EXPECT_NE(std::find(hs.Mechanisms.begin(), hs.Mechanisms.end(), "SCRAM-SHA-512"),
            hs.Mechanisms.end());

  // PLAIN with the right and a wrong password.
  auto plain = SaslStep(streampb::PLAIN, std::string("\0alice\0", 7) + password);
  ASSERT_FALSE(plain.has_error()) << plain.error().message();
  EXPECT_TRUE(plain.sasl_auth().auth_success());
  EXPECT_EQ(AuthAnswer(plain).ErrorCode, 0);
  auto wrong = SaslStep(streampb::PLAIN, std::string("\0alice\0nope", 11));
  EXPECT_FALSE(wrong.sasl_auth().auth_success());
  EXPECT_EQ(AuthAnswer(wrong).ErrorCode, 58);  // SASL_AUTHENTICATION_FAILED

  // SCRAM-SHA-512: client-first, then client-final with the proof; the server proves itself.
  const std::string nonce = "rOprNGfwEbeRWgbNEkqO";
  // Kept apart from the "n,," header (no channel binding, no other identity), because the signed
  // text below uses the message without it.
  const std::string first_bare = "n=alice,r=" + nonce;
  auto s1 = SaslStep(streampb::SCRAM_512, "n,," + first_bare);
  ASSERT_FALSE(s1.has_error()) << s1.error().message();
  // Success of the first step just means that it was accepted; the user is not logged in until the
  // proof is checked.
  ASSERT_TRUE(s1.sasl_auth().auth_success());
  const std::string server_first(AuthAnswer(s1).AuthBytes.view());
  // The server extends the client's nonce with its own part. The prefix ties this answer to this
  // login.
  ASSERT_TRUE(server_first.starts_with("r=" + nonce)) << server_first;
  size_t sp = server_first.find(",s="), ip = server_first.find(",i=");
  ASSERT_NE(sp, std::string::npos);
  ASSERT_NE(ip, std::string::npos);
  // The message reads r=nonce,s=salt,i=count. The 2 skips "r=", and the 3 below skips ",s=" or
  // ",i=".
  const std::string full_nonce = server_first.substr(2, sp - 2);
  EXPECT_EQ(Unb64(server_first.substr(sp + 3, ip - sp - 3)), salt);
  const int iterations = std::stoi(server_first.substr(ip + 3));
  // Uses the iteration count the server announced, so a stored count that differs from the 4096
  // sent earlier would make the login fail.
  const std::string salted = Salted(password, salt, iterations);
  const std::string client_key = Hmac512(salted, "Client Key");
  // "biws" is the base64 form of the "n,," header from the first message.
  const std::string without_proof = "c=biws,r=" + full_nonce;
  // Both sides sign these exact bytes, so the server's message goes in as received and not rebuilt
  // from its parts.
  const std::string auth_message = first_bare + "," + server_first + "," + without_proof;
  const std::string signature = Hmac512(Sha512Of(client_key), auth_message);
  std::string proof(64, '\0');
  // The proof is the client key XORed with the signature. The server knows the stored key,
  // computes the same signature, XORs it off and checks that the hash of the result matches.
  for (size_t k = 0; k < 64; ++k) proof[k] = static_cast<char>(client_key[k] ^ signature[k]);
  auto s2 = SaslStep(streampb::SCRAM_512, without_proof + ",p=" + B64(proof),
                     &s1.sasl_auth().scramresponse());
  ASSERT_FALSE(s2.has_error()) << s2.error().message();
  EXPECT_TRUE(s2.sasl_auth().auth_success());
  // The server signs the same text with a key derived from the salted password, which shows the
  // client that it holds the credential.
  EXPECT_EQ(std::string(AuthAnswer(s2).AuthBytes.view()),
            "v=" + B64(Hmac512(Hmac512(salted, "Server Key"), auth_message)));

  // A proof made with another password is refused; malformed messages get errors, not a crash.
  std::string bad_proof = proof;
  // One flipped bit yields another client key on the server, whose hash no longer matches.
  bad_proof[0] = static_cast<char>(bad_proof[0] ^ 1);
  auto s2bad = SaslStep(streampb::SCRAM_512, without_proof + ",p=" + B64(bad_proof),
                        &s1.sasl_auth().scramresponse());
  EXPECT_FALSE(s2bad.sasl_auth().auth_success());
  // In order: text that is not SCRAM, a first message without a nonce, and a final message with a
  // foreign nonce and a proof that is not base64. The last one is sent with the saved state so
  // that it is taken as a second step.
  for (const std::string& msg :
       {std::string("garbage"), std::string("n,,n=alice"), std::string("c=biws,r=x,p=!!!")}) {
    auto r = SaslStep(streampb::SCRAM_512, msg,
                      msg[0] == 'c' ? &s1.sasl_auth().scramresponse() : nullptr);
    EXPECT_TRUE(r.has_error() || !r.sasl_auth().auth_success()) << msg;
    // Either form of refusal will do, but an envelope without an error must then carry a Kafka
    // error code inside.
    if (!r.has_error()) {
      EXPECT_NE(AuthAnswer(r).ErrorCode, 0) << msg;
    }
  }
  streampb::Request undecodable;
  undecodable.set_request_type(streampb::SASL_AUTH_REQUEST);
  undecodable.mutable_sasl_auth()->set_key(36);
  undecodable.mutable_sasl_auth()->set_version(2);
  undecodable.mutable_sasl_auth()->set_mechanism(streampb::SCRAM_512);
  undecodable.mutable_sasl_auth()->set_encoded_request("\xff\xff\xff");
  EXPECT_TRUE(StreamAny(undecodable).has_error());
  EXPECT_TRUE(proc_->Running());
  EXPECT_TRUE(proc_->Stop()) << proc_->Output();
}

TEST_F(TavixLocalTest, TwoMembersJoinAndSyncByPollingThenCommitOffsets) {
  // With no initial delay the first member's join completes in its first call, which the test
  // relies on.
  Start({"--initial-rebalance-delay", "0s"});
  streampb::Request create;
  create.set_request_type(streampb::CREATE_STREAM_REQUEST);
  auto* cs = create.mutable_create_stream()->add_streams();
  cs->set_stream_name("orders");
  cs->set_shard_count(4);
  ASSERT_EQ(Stream(create).create_stream().descriptions_size(), 1);

  // The iteration is 0 for a new join or rejoin and counts up when the same join is polled again;
  // B uses 0, 1 and 2. StreamAny is used because some of these joins are meant to fail.
  auto join = [&](const std::string& member, int32_t iteration, const std::string& protocol) {
    streampb::Request req;
    req.set_request_type(streampb::JOIN_GROUP);
    auto* j = req.mutable_join_group();
    j->set_group_id("billing");
    j->set_session_timeout_ms(30000);
    j->set_rebalance_timeout_ms(30000);
    j->set_member_id(member);
    j->set_client_id("c");
    j->set_client_host("127.0.0.1");
    j->set_protocol_type("consumer");
    j->set_num_poll_iteration(iteration);
    auto* p = j->add_protocols();
    p->set_name(protocol);
    p->set_metadata("subscription:" + member);
    return StreamAny(req);
  };
  // Just the leader passes assignments. A follower passes an empty list and polls until the
  // leader's list has come in.
  auto sync = [&](const std::string& member, uint32_t generation,
                  std::vector<std::pair<std::string, std::string>> assign) {
    streampb::Request req;
    req.set_request_type(streampb::SYNC_GROUP);
    auto* s = req.mutable_sync_group();
    s->set_group_id("billing");
    s->set_member_id(member);
    s->set_generation_id(generation);
    s->set_protocol_type("consumer");
    s->set_protocol_name("range");
    for (auto& [m, a] : assign) {
      auto* e = s->add_assignments();
      e->set_member_id(m);
      e->set_assignment(a);
    }
    return Stream(req).sync_group();
  };
  const auto done = streampb::PollState::COMPLETED;

  // A alone: generation 1 at once.
  auto a1 = join("", 0, "range");
  ASSERT_FALSE(a1.has_error()) << a1.error().message();
  ASSERT_EQ(a1.join_group().poll_state().state(), done);
  const std::string a = a1.join_group().member_id();
  ASSERT_EQ(sync(a, 1, {{a, "all"}}).poll_state().state(), done);

  // B joins and polls until A has rejoined; generation 2 with A leading.
  auto b1 = join("", 0, "range").join_group();
  // The group now waits for A. B already has its member ID and must poll with it, because an empty
  // ID would join as yet another member.
  ASSERT_EQ(b1.poll_state().state(), streampb::PollState::POLL_AGAIN);
  const std::string b = b1.member_id();
  ASSERT_FALSE(b.empty());
  ASSERT_NE(a, b);
  EXPECT_EQ(join(b, 1, "range").join_group().poll_state().state(), streampb::PollState::POLL_AGAIN);
  // A's rejoin completes the round, so it gets its answer at once, while B collects the same
  // generation with its next poll.
  auto a2 = join(a, 0, "range").join_group();
  ASSERT_EQ(a2.poll_state().state(), done);
  EXPECT_EQ(a2.generation_id(), 2u);
  EXPECT_EQ(a2.leader(), a);
  ASSERT_EQ(a2.members_size(), 2);
  auto b2 = join(b, 2, "range").join_group();
  ASSERT_EQ(b2.poll_state().state(), done);
  EXPECT_EQ(b2.generation_id(), 2u);

  // B syncs first and polls; the leader's assignment reaches it.
  EXPECT_EQ(sync(b, 2, {}).poll_state().state(), streampb::PollState::POLL_AGAIN);
  // The leader's sync carries both shares; it gets its own back, and B's stays in the server until
  // B asks again.
  auto as = sync(a, 2, {{a, "p0,p1"}, {b, "p2,p3"}});
  ASSERT_EQ(as.poll_state().state(), done);
  EXPECT_EQ(as.assignment(), "p0,p1");
  auto bs = sync(b, 2, {});
  ASSERT_EQ(bs.poll_state().state(), done);
  EXPECT_EQ(bs.assignment(), "p2,p3");

  // Offsets committed by a member, forwarded as Kafka requests, and fetched back.
  kafkaproto::OffsetCommitRequest oc;
  oc.GroupId = "billing";
  oc.GenerationIdOrMemberEpoch = 2;
  oc.MemberId = b;
  kafkaproto::OffsetCommitRequest::OffsetCommitRequestTopic t;
  t.Name = "orders";
  kafkaproto::OffsetCommitRequest::OffsetCommitRequestPartition p;
  p.PartitionIndex = 2;
  p.CommittedOffset = 1234;
  p.CommittedMetadata = "m";
  t.Partitions.push_back(p);
  oc.Topics.push_back(t);
  auto committed = Kafka<kafkaproto::OffsetCommitResponse>(oc, 8);
  ASSERT_EQ(committed.Topics.size(), 1u);
  ASSERT_EQ(committed.Topics[0].Partitions.size(), 1u);
  EXPECT_EQ(committed.Topics[0].Partitions[0].ErrorCode, 0);
  oc.GenerationIdOrMemberEpoch = 1;  // a stale generation is fenced
  // 22 is Kafka's ILLEGAL_GENERATION. The group is at generation 2, so a member still at 1 must
  // not overwrite the offset.
  EXPECT_EQ(Kafka<kafkaproto::OffsetCommitResponse>(oc, 8).Topics[0].Partitions[0].ErrorCode, 22);

  kafkaproto::OffsetFetchRequest of;
  of.GroupId = "billing";
  kafkaproto::OffsetFetchRequest::OffsetFetchRequestTopic ft;
  ft.Name = "orders";
  // Partition 2 was committed and partition 3 was not, so the second must come back as -1.
  ft.PartitionIndexes = {2, 3};
  of.Topics->push_back(ft);
  auto fetched = Kafka<kafkaproto::OffsetFetchResponse>(of, 7);
  ASSERT_EQ(fetched.Topics.size(), 1u);
  ASSERT_EQ(fetched.Topics[0].Partitions.size(), 2u);
  EXPECT_EQ(fetched.Topics[0].Partitions[0].CommittedOffset, 1234);
  EXPECT_EQ(fetched.Topics[0].Partitions[0].Metadata, std::optional<std::string>("m"));
  EXPECT_EQ(fetched.Topics[0].Partitions[1].CommittedOffset, -1);

  // An unknown group protocol is an error in the envelope; the group carries on.
  auto bad = join("", 0, "no-such-assignor");
  // A newcomer must share a protocol with the present members. They offer "range", so this join is
  // refused without disturbing them.
  ASSERT_TRUE(bad.has_error());
  EXPECT_EQ(bad.error().code(), streampb::Error::GROUP_INCONSISTENT_PROTOCOLS);
  EXPECT_TRUE(proc_->Running());
  streampb::Request lg;
  lg.set_request_type(streampb::LIST_GROUPS);
  auto listed = Stream(lg);
  EXPECT_NE(listed.list_groups().DebugString().find("billing"), std::string::npos);

  // Committed offsets survive a restart.
  ASSERT_TRUE(proc_->Stop()) << proc_->Output();
  Start();
  // The same fetch as before the restart, so the offset can only have come from the data
  // directory.
  EXPECT_EQ(Kafka<kafkaproto::OffsetFetchResponse>(of, 7).Topics[0].Partitions[0].CommittedOffset,
            1234);
  // The members rejoin after a restart: membership is not kept.
  EXPECT_EQ(join(a, 0, "range").error().code(), streampb::Error::GROUP_MEMBER_UNKOWN_ERROR);
  EXPECT_TRUE(proc_->Stop()) << proc_->Output();
}

TEST_F(TavixLocalTest, AclsAndSchemasThroughTheServer) {
  Start();
  kafkaproto::CreateAclsRequest ca;
  kafkaproto::CreateAclsRequest::AclCreation c;
  c.ResourceType = 2;  // topic
  c.ResourceName = "orders";
  c.ResourcePatternType = 3;  // literal
  c.Principal = "User:alice";
  c.Host = "*";
  c.Operation = 3;       // read
  c.PermissionType = 2;  // deny
  ca.Creations.push_back(c);
  // push_back stored a copy, so changing c leaves the first entry alone. The two differ just in
  // the principal, which makes it the reason for the second one's error.
  c.Principal = "not-a-principal";
  ca.Creations.push_back(c);
  auto created = Kafka<kafkaproto::CreateAclsResponse>(ca, 3);
  ASSERT_EQ(created.Results.size(), 2u);
  EXPECT_EQ(created.Results[0].ErrorCode, 0);
  EXPECT_NE(created.Results[1].ErrorCode, 0);

  kafkaproto::DescribeAclsRequest da;
  // Together with the null names below, the value 1 matches everything, so the answer lists each
  // stored ACL.
  da.ResourceTypeFilter = 1;  // any
  da.ResourceNameFilter = std::nullopt;
  da.PatternTypeFilter = 1;
  da.PrincipalFilter = std::nullopt;
  da.HostFilter = std::nullopt;
  da.Operation = 1;
  da.PermissionType = 1;
  auto described = Kafka<kafkaproto::DescribeAclsResponse>(da, 2);
  EXPECT_EQ(described.ErrorCode, 0);
  // A single resource with a single ACL also shows that the refused entry was not stored.
  ASSERT_EQ(described.Resources.size(), 1u);
  EXPECT_EQ(described.Resources[0].ResourceName, "orders");
  ASSERT_EQ(described.Resources[0].Acls.size(), 1u);
  EXPECT_EQ(described.Resources[0].Acls[0].Principal, "User:alice");
  EXPECT_EQ(described.Resources[0].Acls[0].PermissionType, 2);

  streampb::Request la;
  la.set_request_type(streampb::LIST_ACLS);
  la.mutable_list_acls()->set_principal("User:alice");
  // The ACL was created by a Kafka request and must also be visible through the server's own list
  // request.
  EXPECT_EQ(Stream(la).list_acls().acls_size(), 1);
  streampb::Request dc;
  dc.set_request_type(streampb::DESCRIBE_CLUSTER);
  EXPECT_TRUE(Stream(dc).describe_cluster().has_configuration());

  // The ApiVersions answer names the group, SASL and ACL keys.
  auto versions = Kafka<kafkaproto::ApiVersionsResponse>(kafkaproto::ApiVersionsRequest(), 3);
  std::set<int16_t> keys;
  // Gathered in a set because the answer may list more keys, in any order; the test asks just that
  // these ones are present.
  for (const auto& k : versions.ApiKeys) keys.insert(k.ApiKey);
  for (int16_t k : {8, 9, 10, 12, 13, 15, 16, 17, 29, 30, 31, 36, 42, 47, 50, 51}) {
    EXPECT_TRUE(keys.count(k)) << k;
  }

  // Registry calls are HTTP requests carried inside an envelope. Their status comes back in
  // http_status, so Stream sees no error even for a 404.
  auto registry = [&](const std::string& method, const std::string& url, const std::string& body) {
    streampb::Request req;
    req.set_request_type(streampb::SCHEMA_REGISTRY);
    req.mutable_schema_registry()->set_http_method(method);
    req.mutable_schema_registry()->set_url(url);
    req.mutable_schema_registry()->set_body(body);
    return Stream(req).schema_registry();
  };
  const std::string schema = R"({"type":"record","name":"r","fields":[{"name":"a","type":"int"}]})";
  auto reg = registry(
      "POST", "/subjects/orders-value/versions",
      R"({"schema":"{\"type\":\"record\",\"name\":\"r\",\"fields\":[{\"name\":\"a\",\"type\":\"int\"}]}"})");
  ASSERT_EQ(reg.http_status(), 200u) << reg.body();
  // The data directory is new, so the first schema registered gets ID 1, which the lookup below
  // relies on.
  EXPECT_EQ(reg.body(), R"({"id":1})");
  auto by_id = registry("GET", "/schemas/ids/1", "");
  EXPECT_EQ(by_id.http_status(), 200u);
  // Here the schema comes as a string inside JSON, so its quotes are escaped and the search text
  // has to contain the backslashes. The /schema path below returns it bare.
  EXPECT_NE(by_id.body().find(R"(\"name\":\"r\")"), std::string::npos) << by_id.body();
  EXPECT_EQ(registry("GET", "/subjects/orders-value/versions/1/schema", "").body(), schema);
  auto missing = registry("GET", "/subjects/nope/versions/1", "");
  EXPECT_EQ(missing.http_status(), 404u);
  EXPECT_NE(missing.body().find("40401"), std::string::npos) << missing.body();
  // The body is valid JSON and just the schema text inside it does not parse, hence 422 and not a
  // complaint about the request's form.
  auto invalid = registry("POST", "/subjects/x/versions", R"({"schema":"{not avro"})");
  EXPECT_EQ(invalid.http_status(), 422u);
  EXPECT_NE(invalid.body().find("42201"), std::string::npos) << invalid.body();
  EXPECT_TRUE(proc_->Running());
  EXPECT_TRUE(proc_->Stop()) << proc_->Output();
}

}  // namespace

namespace tavix {
namespace {

TEST(TavixLocalFlags, MirrorSettingsAreDescribedAndBadOnesRefused) {
  // Joins standard error to the pipe, so the help is found whichever stream it is printed on.
  const std::string help = std::string(TAVIX_LOCAL_BINARY) + " --help 2>&1";
  FILE* p = ::popen(help.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  // Collects the whole text before searching, so a flag name split between two reads is still
  // found. fread returns 0 at the end of the output.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  ::pclose(p);
  for (const char* flag :
       {"--mirror-brokers", "--mirror-topic", "--mirror-fixed-topic", "--mirror-interval"}) {
    EXPECT_NE(text.find(flag), std::string::npos) << flag;
  }
  // The refused runs are pointed at a directory of their own, so they cannot touch another one.
  const vt::core::testing::TempDir dir("vt_tavix_mirror_flags");
  // The broker cases lack a port, use port 0, or have an empty host in the second entry, so each
  // entry of the list has to be checked. The shell turns the two quotes into an empty argument.
  for (const char* flag :
       {"--mirror-brokers host", "--mirror-brokers host:0", "--mirror-brokers a:1,:2",
        "--mirror-fixed-topic orders", "--mirror-fixed-topic orders:0", "--mirror-topic ''",
        "--mirror-interval 0s"}) {
    const std::string bad = std::string(TAVIX_LOCAL_BINARY) + " --data-dir " + dir.path() + " " +
                            flag + " >/dev/null 2>&1";
    int status = std::system(bad.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << flag << ": " << status;
  }
}

}  // namespace
}  // namespace tavix
