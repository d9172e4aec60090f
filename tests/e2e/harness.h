// Shared pieces of the end-to-end tests beside process.h: shell commands, a running cluster of
// tavix-local plus agents on a local-file bucket, and a raw Kafka client connection.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kafkaproto/message.h"
#include "tests/e2e/process.h"

namespace vt::e2e {

namespace fs = std::filesystem;

// Runs a shell command line (bound it with timeout(1)) and returns its standard output; the
// wait status lands in *status.
std::string Shell(const std::string& cmd, int* status = nullptr);
bool HaveCommand(const std::string& name);
// The folder of the npm test peers (tests/peers/node_modules present), or empty.
fs::path PeersDir();
// `s` in single quotes for a shell command line.
std::string Quoted(const std::string& s);

struct AgentOptions {
  std::vector<std::string> env;    // extra VELLUMTIDE_… settings
  std::vector<std::string> flags;  // extra command-line flags
};

// tavix-local on a free loopback port with its data in dir/data, and agents on dir/bucket.
class Cluster {
 public:
  // Starts tavix-local; extra_args are appended to its command line. Fails the current test
  // (check HasFatalFailure) when it does not come up.
  explicit Cluster(const std::string& name, std::vector<std::string> tavix_args = {});
  ~Cluster();
  // The folder a cluster of this name uses (made afresh when the cluster starts; removed with
  // it unless the test failed or Keep was called), for files a test must name before then.
  static fs::path DirFor(const std::string& name);

  // Starts agent number i (0-based; a new one or a restart after StopAgent/KillAgent) and
  // waits until its Kafka port accepts. Ports stay the same across restarts.
  void StartAgent(size_t i = 0, const AgentOptions& opts = {});
  // SIGTERM and wait for a clean exit; returns the wait status.
  int StopAgent(size_t i = 0);
  void KillAgent(size_t i = 0);

  std::string Broker(size_t i = 0) const;
  int KafkaPort(size_t i = 0) const { return agents_.at(i).kafka_port; }
  int HttpPort(size_t i = 0) const { return agents_.at(i).http_port; }
  std::string AgentLog(size_t i = 0) const;
  std::string TavixLog() const;
  // The control plane's address (host:port), as tavix-local wrote it.
  const std::string& ControlPlane() const { return tavix_->Address(); }
  const fs::path& Dir() const { return dir_; }
  std::string Credential(const std::string& key) const { return tavix_->Credential(key); }
  std::string ClusterID() const { return tavix_->ClusterID(); }
  // Keeps the data folder (for a failed test's post-mortem).
  void Keep() { keep_ = true; }

 private:
  struct Agent {
    int kafka_port = 0, http_port = 0;
    std::unique_ptr<Child> proc;
  };
  fs::path dir_;
  std::unique_ptr<TavixLocal> tavix_;
  std::vector<Agent> agents_;
  bool keep_ = false;
};

// Runs tests/e2e/kafkajs/<script> with node against the cluster's agent, bounded by
// timeout(1), and returns the JSON objects it printed, one a line; its output and log are kept
// in the cluster's folder. Missing peers, a failed run or a line that is not a JSON object fail
// the current test. env holds more NAME=value settings for the script (SASL_FILE: a JSON file
// with the SASL mechanism, username and password).
std::vector<boost::json::object> RunKafkajs(const Cluster& cluster, const std::string& script,
                                            const std::vector<std::string>& args,
                                            int timeout_s = 90, size_t agent = 0,
                                            const std::vector<std::string>& env = {});

// As RunKafkajs, in dir, with BROKER set to broker (empty for scripts that need none); a
// failure's message ends with what peer_log returns.
std::vector<boost::json::object> RunKafkajsIn(const fs::path& dir, const std::string& broker,
                                              const std::string& script,
                                              const std::vector<std::string>& args, int timeout_s,
                                              const std::function<std::string()>& peer_log = {},
                                              const std::vector<std::string>& env = {});

// The job acknowledgements tavix-local logged ("tavix-local: jobs: ack {json}"), in log order.
std::vector<boost::json::object> JobAcks(const Cluster& cluster);

// Bytes in lower-case hex, as the kafkajs scripts take keys and values.
boost::json::string Hex(std::string_view bytes);

struct KafkajsTopic {
  std::string name;
  int partitions = 1;
  boost::json::object configs;  // topic config name -> value (a string)
};
// Creates the topics, with their topic configs, in one kafkajs admin call; anything but
// success fails the current test.
void KafkajsCreateTopics(const Cluster& cluster, const std::vector<KafkajsTopic>& topics);

// One Kafka client connection on loopback: raw bytes, or requests built with the codec whose
// answers are read with a deadline and decoded. Correlation IDs count up from 1.
class KafkaConn {
 public:
  using milliseconds = std::chrono::milliseconds;
  static constexpr milliseconds kAnswerWait{20000};
  // Answer frames above this size are not read (ReadFrame gives nothing).
  static constexpr size_t kMaxFrame = size_t{64} << 20;

  explicit KafkaConn(int port);
  ~KafkaConn();
  KafkaConn(const KafkaConn&) = delete;
  KafkaConn& operator=(const KafkaConn&) = delete;

  bool ok() const { return fd_ >= 0; }

  // False once the peer has closed or reset the connection.
  bool SendRaw(std::string_view b);
  void ShutdownWrite();

  // Sends the request (a failed send fails the current test) and returns its correlation ID.
  int32_t Send(const kafkaproto::Request& req);

  // The next answer frame without its size, or nothing when the peer closed the connection,
  // nothing whole arrived in time or the frame announces more than kMaxFrame (closed() tells a
  // close from the others).
  std::optional<std::string> ReadFrame(milliseconds timeout);

  // The decoded answer to `req`, sent with correlation ID `id`; null, with the reason in *why,
  // when no frame came, it answers another ID or it does not decode.
  std::unique_ptr<kafkaproto::Response> Await(const kafkaproto::Request& req, int32_t id,
                                              milliseconds timeout, std::string* why);

  // Waits for the answer to the request with correlation ID `id`; a missing, undecodable or
  // mistyped answer fails the current test and gives null.
  template <class Resp>
  std::unique_ptr<Resp> Receive(const kafkaproto::Request& req, int32_t id,
                                milliseconds timeout = kAnswerWait) {
    std::string why;
    auto typed = As<Resp>(Await(req, id, timeout, &why), &why);
    if (!typed) ReportFailure(why);
    return typed;
  }

  template <class Resp>
  std::unique_ptr<Resp> Call(const kafkaproto::Request& req, milliseconds timeout = kAnswerWait) {
    int32_t id = Send(req);
    return Receive<Resp>(req, id, timeout);
  }

  // Call for requests that the peer may refuse by closing the connection: nothing fails the
  // test, a null answer has its reason in *why.
  template <class Resp>
  std::unique_ptr<Resp> TryCall(const kafkaproto::Request& req, milliseconds timeout = kAnswerWait,
                                std::string* why = nullptr) {
    std::string reason;
    std::unique_ptr<kafkaproto::Response> any;
    int32_t id = 0;
    if (SendQuietly(req, &id)) {
      any = Await(req, id, timeout, &reason);
    } else {
      reason = "could not send " + std::string(req.Name());
    }
    auto typed = As<Resp>(std::move(any), &reason);
    if (!typed && why) *why = reason;
    return typed;
  }

  // True when the peer closes the connection within the time; answers are read and dropped.
  bool ClosedWithin(milliseconds timeout);
  bool closed() const { return closed_; }

 private:
  template <class Resp>
  static std::unique_ptr<Resp> As(std::unique_ptr<kafkaproto::Response> any, std::string* why) {
    if (!any) return nullptr;
    std::string name(any->Name());
    auto typed = kafkaproto::ResponseAs<Resp>(std::move(any));
    if (!typed) *why = "unexpected response type " + name;
    return typed;
  }
  static void ReportFailure(const std::string& why);
  bool SendQuietly(const kafkaproto::Request& req, int32_t* id);
  size_t FrameSize() const;
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  int32_t next_id_ = 1;
  std::string buf_;
  bool closed_ = false;
};

}  // namespace vt::e2e
