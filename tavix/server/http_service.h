#pragma once

// The HTTP face of the local control plane: the stream service, the agent pool and the log
// intake as protobuf POSTs, each checked against the agent keys of the store; and, when given,
// the hosted account's JSON management API.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/xhttp/server.h"
#include "tavix/server/control_plane.h"

namespace tavix::server {

class AccountAPI;

struct HTTPOptions {
  // "host:port"; port 0 picks a free one.
  std::string addr = "127.0.0.1:0";
  // The budget of a call that sends no vellumtide-timeout-ms, and the most any call gets.
  vt::core::Duration default_budget = std::chrono::seconds(15);
  vt::core::Duration max_budget = std::chrono::seconds(60);
  // Largest request body accepted (after decompression).
  uint64_t max_body_bytes = uint64_t{64} << 20;
  // Longest a whole request (its header and its body) may take to arrive; a client that sends
  // it more slowly is cut off, so that no connection is held by a body that never ends. A client
  // that takes no byte of its answer for as long is cut off as well.
  vt::core::Duration read_timeout = std::chrono::seconds(60);
  // Receives forwarded agent log lines and the server's own error messages.
  std::function<void(std::string_view line)> log;
  // Serves the account API's paths when set; must outlive the service.
  AccountAPI* accounts = nullptr;
};

class HTTPService {
 public:
  HTTPService(ControlPlane& cp, HTTPOptions opts);
  ~HTTPService();

  vt::core::Error Listen();
  uint16_t Port() const;
  // Serves until Close.
  vt::core::Task<vt::core::Error> Serve();
  // Graceful close; ctx must outlive the returned task.
  vt::core::Task<vt::core::Error> Close(const vt::core::Context& ctx);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<vt::xhttp::Server> server_;
};

}  // namespace tavix::server
