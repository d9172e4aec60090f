/*
 * Runs end-to-end tests against real processes and gives them two kinds of client: kafkajs scripts
 * run under node, and a raw socket that speaks Kafka frames. A Cluster owns a scratch folder, one
 * TavixLocal and a growing list of agents, whose ports and output files are keyed by index. Script
 * runs go through a shell command, and their stdout is read back as one JSON object per line.
 * KafkaConn keeps received bytes in a buffer shared by its reading methods, so one connection's
 * frames are consumed in arrival order. Problems are mostly raised as gtest failures with the
 * process logs attached, so these helpers belong inside a running test.
 */
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "kafkaproto/generated/registry.h"
#include "kafkaproto/header.h"

namespace vt::e2e {

using std::chrono::milliseconds;

// Captures stdout only; a caller that wants stderr has to redirect it in cmd. If the pipe can't be
// opened, status is left untouched, so callers preset it to a value such as -1.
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

// An empty path means the kafkajs scripts can't run here, because either the module or node is
// missing.
fs::path PeersDir() {
  fs::path p = fs::path(VT_SOURCE_DIR) / "tests" / "peers";
  if (fs::exists(p / "node_modules" / "kafkajs") && HaveCommand("node")) return p;
  return {};
}

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so it
// is written as close, escaped quote, reopen: it's becomes 'it'\''s'.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::vector<boost::json::object> RunKafkajsIn(const fs::path& dir, const std::string& broker,
                                              const std::string& script,
                                              const std::vector<std::string>& args, int timeout_s,
                                              const std::function<std::string()>& peer_log,
                                              const std::vector<std::string>& env) {
  namespace json = boost::json;
  const fs::path peers = PeersDir();
  if (peers.empty()) {
    ADD_FAILURE() << "no kafkajs in tests/peers, or node is missing";
    return {};
  }
  // Numbers the runs across the whole process, so several runs in one folder keep separate files:
  // node-1.err, node-1.out, then node-2.err.
  static std::atomic<int> runs{0};
  const std::string base = (dir / ("node-" + std::to_string(++runs))).string();
  const std::string err = base + ".err";
  std::string settings;
  // Turns A=b c into A='b c'. An entry without '=' becomes a variable with an empty value. The
  // name goes in unquoted, so it must be a valid shell variable name.
  for (const auto& e : env) {
    const size_t eq = e.find('=');
    settings +=
        e.substr(0, eq) + "=" + Quoted(eq == std::string::npos ? "" : e.substr(eq + 1)) + " ";
  }
  // BROKER and NODE_PATH come after the caller's settings, so they win over entries of the same
  // name. NODE_PATH is needed because the scripts don't live beside the node_modules folder that
  // holds kafkajs.
  std::string cmd = "cd " + Quoted(dir.string()) + " && " + settings + "BROKER=" + Quoted(broker) +
                    " NODE_PATH=" + Quoted((peers / "node_modules").string()) + " timeout " +
                    std::to_string(timeout_s) + " node " +
                    Quoted((fs::path(VT_SOURCE_DIR) / "tests/e2e/kafkajs" / script).string());
  for (const auto& a : args) cmd += " " + Quoted(a);
  cmd += " 2>" + Quoted(err);
  int status = -1;
  std::string out = Shell(cmd, &status);
  std::ofstream(base + ".out", std::ios::trunc) << out;  // kept with a failed test's folder
  // The status is a raw wait status, not an exit code: a script that exits with 1 shows as 256,
  // and one stopped by timeout (exit code 124) as 31744. The streamed part, peer_log included, is
  // evaluated only on failure.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << script << " ended with " << status << "\n"
      << out << ReadFile(err) << (peer_log ? peer_log() : std::string());
  std::vector<json::object> lines;
  std::istringstream in(out);
  std::string line;
  // A bad line, even an empty one, fails the test, but the lines after it are still collected so
  // the caller sees the rest of the output.
  while (std::getline(in, line)) {
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    if (ec || !v.is_object()) {
      ADD_FAILURE() << script << " printed a line that is not a JSON object: " << line;
      continue;
    }
    lines.push_back(v.get_object());
  }
  return lines;
}

// Rereads the whole log on each call, so the result holds every ack logged so far, in log order.
// Unlike script output, text after the marker that isn't a JSON object is skipped without a
// failure.
std::vector<boost::json::object> JobAcks(const Cluster& cluster) {
  std::vector<boost::json::object> out;
  std::istringstream lines(cluster.TavixLog());
  const std::string marker = "tavix-local: jobs: ack ";
  for (std::string l; std::getline(lines, l);) {
    auto at = l.find(marker);
    if (at == std::string::npos) continue;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(l.substr(at + marker.size()), ec);
    if (!ec && v.is_object()) out.push_back(v.get_object());
  }
  return out;
}

std::vector<boost::json::object> RunKafkajs(const Cluster& cluster, const std::string& script,
                                            const std::vector<std::string>& args, int timeout_s,
                                            size_t agent, const std::vector<std::string>& env) {
  return RunKafkajsIn(
      cluster.Dir(), cluster.Broker(agent), script, args, timeout_s,
      [&] { return "\n--- agent log\n" + cluster.AgentLog(agent); }, env);
}

boost::json::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  boost::json::string out;
  // The unsigned type keeps both indexes within 0 to 15 for bytes above 127; 0xf3 gives "f3".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Sends all topics as one create operation and so expects exactly one line back. A failed ASSERT
// returns from this function only; the calling test goes on unless it checks for fatal failures.
void KafkajsCreateTopics(const Cluster& cluster, const std::vector<KafkajsTopic>& topics) {
  namespace json = boost::json;
  json::array list;
  for (const auto& t : topics) {
    json::array entries;
    for (const auto& kv : t.configs) {
      entries.push_back(json::object{{"name", kv.key()}, {"value", kv.value()}});
    }
    list.push_back(json::object{
        {"topic", t.name}, {"numPartitions", t.partitions}, {"configEntries", entries}});
  }
  json::array ops = {json::object{{"op", "create"}, {"topics", list}}};
  auto res = RunKafkajs(cluster, "admin.js", {json::serialize(ops)});
  ASSERT_EQ(res.size(), 1u);
  const json::value* result = res[0].if_contains("result");
  ASSERT_TRUE(result != nullptr && result->is_bool() && result->get_bool())
      << json::serialize(res[0]);
}

fs::path Cluster::DirFor(const std::string& name) {
  // A parameterized test's name holds a '/': one folder, not a folder inside another.
  std::string flat = name;
  std::replace(flat.begin(), flat.end(), '/', '_');
  // The process ID keeps test processes running at the same time apart: A/1 in process 42 gives
  // vt_e2e_A_1_42.
  return fs::temp_directory_path() / ("vt_e2e_" + flat + "_" + std::to_string(::getpid()));
}

Cluster::Cluster(const std::string& name, std::vector<std::string> tavix_args) {
  dir_ = DirFor(name);
  // The same name in the same process gives the same folder, so whatever an earlier run kept is
  // cleared first.
  fs::remove_all(dir_);
  fs::create_directories(dir_ / "bucket");
  tavix_ = std::make_unique<TavixLocal>(TAVIX_LOCAL_BINARY, dir_, tavix_args);
  // EXPECT rather than ASSERT, since ASSERT returns from the function and can't be used in a
  // constructor.
  EXPECT_FALSE(ControlPlane().empty()) << TavixLog();
  EXPECT_FALSE(ClusterID().empty()) << TavixLog();
  EXPECT_FALSE(Credential("VELLUMTIDE_AGENT_KEY").empty()) << TavixLog();
}

Cluster::~Cluster() {
  // Agents go before the TavixLocal they were started against, and the folder goes last because it
  // holds their files. It stays on disk when keep_ is set or the test has failed, so the logs can
  // be read.
  agents_.clear();
  tavix_.reset();
  if (!keep_ && !::testing::Test::HasFailure()) fs::remove_all(dir_);
}

void Cluster::StartAgent(size_t i, const AgentOptions& opts) {
  // Must come before the reference is taken, since resizing may move the elements.
  if (agents_.size() <= i) agents_.resize(i + 1);
  Agent& a = agents_[i];
  // Ports are picked on the first start and reused on later ones, so a restarted agent keeps the
  // address clients already have.
  if (a.kafka_port == 0) {
    a.kafka_port = FreeLoopbackPort();
    a.http_port = FreeLoopbackPort();
    EXPECT_NE(a.kafka_port, 0);
    EXPECT_NE(a.http_port, 0);
  }
  // The old process is let go before its successor is started on the same ports.
  a.proc.reset();
  a.proc = vt::e2e::StartAgent(*tavix_, {.binary = VT_BINARY,
                                         .kafka_port = a.kafka_port,
                                         .http_port = a.http_port,
                                         .bucket = dir_ / "bucket",
                                         .env = opts.env,
                                         .flags = opts.flags,
                                         .out = dir_ / ("agent" + std::to_string(i) + ".out")});
  ASSERT_TRUE(Accepts(a.kafka_port)) << AgentLog(i);
}

// Returns the status filled in by Stop, or -1 if no agent was running at this index. The entry and
// its ports remain, so StartAgent can bring the agent back.
int Cluster::StopAgent(size_t i) {
  int status = -1;
  Agent& a = agents_.at(i);
  if (a.proc) {
    EXPECT_TRUE(a.proc->Stop(SIGTERM, milliseconds(20000), &status)) << AgentLog(i);
  }
  a.proc.reset();
  return status;
}

void Cluster::KillAgent(size_t i) {
  Agent& a = agents_.at(i);
  if (a.proc) a.proc->Stop(SIGKILL, milliseconds(10000));
  a.proc.reset();
}

std::string Cluster::Broker(size_t i) const {
  return "127.0.0.1:" + std::to_string(agents_.at(i).kafka_port);
}

std::string Cluster::AgentLog(size_t i) const {
  return ReadFile(dir_ / ("agent" + std::to_string(i) + ".out"));
}

std::string Cluster::TavixLog() const { return tavix_->Log(); }

// A failed connect is not reported here: fd_ becomes -1, and later sends and reads return false.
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
  // Turns off Nagle's algorithm, so small frames go out at once.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

KafkaConn::~KafkaConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool KafkaConn::SendRaw(std::string_view b) {
  if (fd_ < 0) return false;
  while (!b.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the test process. A send may take part of the data, hence the loop.
    ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Closes only the sending half; answers can still be read.
void KafkaConn::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool KafkaConn::SendQuietly(const kafkaproto::Request& req, int32_t* id) {
  *id = next_id_++;
  std::string frame;
  // A true result here means the frame could not be built. The correlation ID is used up even
  // then.
  if (kafkaproto::AppendRequestFrame(frame, req, *id, std::string_view("vt-e2e"))) return false;
  return SendRaw(frame);
}

int32_t KafkaConn::Send(const kafkaproto::Request& req) {
  int32_t id = 0;
  EXPECT_TRUE(SendQuietly(req, &id)) << "could not send " << req.Name();
  return id;
}

// A frame is a 4-byte length followed by that many bytes. With 10 bytes buffered and a length of
// 3, it returns bytes 4 to 6 and leaves 3 bytes for the next call. On a timeout the partial frame
// stays buffered, so a later call can finish it.
std::optional<std::string> KafkaConn::ReadFrame(milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buf_.size() < 4 || buf_.size() < 4 + FrameSize()) {
    // Gives up as soon as the length is known, rather than buffering an oversized frame.
    if (buf_.size() >= 4 && FrameSize() > kMaxFrame) return std::nullopt;
    if (!Fill(deadline)) return std::nullopt;
  }
  size_t n = FrameSize();
  std::string frame = buf_.substr(4, n);
  buf_.erase(0, 4 + n);
  return frame;
}

// Takes the next frame and requires it to carry this ID, so several outstanding requests must be
// awaited in the order their answers arrive; a mismatched frame is consumed and lost. On failure
// it returns null and sets why, which is otherwise left alone.
std::unique_ptr<kafkaproto::Response> KafkaConn::Await(const kafkaproto::Request& req, int32_t id,
                                                       milliseconds timeout, std::string* why) {
  const std::string name(req.Name());
  auto frame = ReadFrame(timeout);
  if (!frame) {
    // ReadFrame doesn't say why it failed, so the cause is worked out from the state it left
    // behind.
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
      *frame, kafkaproto::ResponseHeaderVersion(req.ApiKey(), req.GetVersion()));
  if (!h.ok()) {
    *why = name + ": " + h.error().message();
    return nullptr;
  }
  if (h->header.correlation_id != id) {
    *why = name + ": answer to correlation ID " + std::to_string(h->header.correlation_id) +
           ", expected " + std::to_string(id);
    return nullptr;
  }
  auto body = kafkaproto::DecodeResponseBody(req.ApiKey(), req.GetVersion(), h->body);
  if (!body.ok()) {
    *why = name + ": " + body.error().message();
    return nullptr;
  }
  return std::move(*body);
}

void KafkaConn::ReportFailure(const std::string& why) { ADD_FAILURE() << why; }

// Discards whatever arrives while waiting, so no frame can be read from those bytes afterwards.
bool KafkaConn::ClosedWithin(milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Fill(deadline)) buf_.clear();
  return closed_;
}

// Needs at least 4 bytes in buf_. The length is big-endian: 00 00 01 02 is 258. The uint8_t casts
// stop bytes above 127 from being sign-extended.
size_t KafkaConn::FrameSize() const {
  return (size_t(uint8_t(buf_[0])) << 24) | (size_t(uint8_t(buf_[1])) << 16) |
         (size_t(uint8_t(buf_[2])) << 8) | size_t(uint8_t(buf_[3]));
}

// Does at most one receive, so callers loop until they have enough. False means the deadline
// passed, polling failed or the connection is unusable; closed_ tells the last case apart once a
// receive has ended or failed.
bool KafkaConn::Fill(std::chrono::steady_clock::time_point deadline) {
  if (closed_ || fd_ < 0) return false;
  auto left =
      std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  // The remaining time is cut to whole milliseconds, so less than 1 ms counts as expired. This
  // also keeps a negative value from poll, which would wait forever.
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
