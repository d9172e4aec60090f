#pragma once

// Loopback helpers of the tests against real Kafka peers: a recording broker that answers from
// the generated codec, a bounded blocking client, and a bounded child process.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kafkaproto/header.h"

namespace kafkaproto::testing {

// Listens on 127.0.0.1 (a free port), reads size-prefixed requests on every connection, records
// each request (without its size) and answers with what `answer` returns (no response when it
// returns nullptr, as for produce requests with acks 0).
class RecordingBroker {
 public:
  using AnswerFn = std::function<std::unique_ptr<Response>(const DecodedRequest&)>;
  explicit RecordingBroker(AnswerFn answer);
  ~RecordingBroker();

  int port() const { return port_; }
  std::vector<std::string> Requests();
  // Requests that failed to decode, with the error.
  std::vector<std::string> Failures();

 private:
  void AcceptLoop();
  void Serve(int fd);

  AnswerFn answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<std::string> requests_;
  std::vector<std::string> failures_;
};

// Runs a program with the given stdin, killing it after `timeout_ms`. Returns its exit status
// (-1 when it had to be killed or could not start) and collects its output (either may be null).
int RunProgram(const std::vector<std::string>& argv, const std::string& input, int timeout_ms,
               std::string* out, std::string* err_out);

// A blocking client connection with a bounded wait on every read.
class Client {
 public:
  bool Connect(const std::string& host, int port);
  ~Client();
  bool Send(const std::string& frame);
  // The next response frame without its size; nullopt on timeout or a closed connection.
  std::optional<std::string> Receive(int timeout_ms);

 private:
  int fd_ = -1;
};

bool ProgramExists(const std::string& name);

}  // namespace kafkaproto::testing
