/*
 * Runs a real nats-server as a child process for tests and inspects it from outside. The
 * constructor picks two ports, writes the configuration and launches; Kill and Restart then swap
 * only the child, so ports, configuration and store directory carry over. ConnectionNames and
 * Subscribed both go through Connections, which parses the JSON that Monitor fetches over a bare
 * socket. Node runs a script through the shell, and TestEnv builds its environment once and shares
 * it.
 */
#include "morva/internal/impl/nats/testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>

#include "morva/internal/impl/nats/register.h"

namespace morva::impl::nats::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

NatsServer::NatsServer(const std::string& extra_conf, bool jetstream) {
  fs::create_directories(dir_ / "js");
  port_ = vt::e2e::FreeLoopbackPort();
  http_ = vt::e2e::FreeLoopbackPort();
  // Without both ports nothing is written or launched, and Started() stays false.
  if (port_ == 0 || http_ == 0) return;
  {
    // The inner scope closes, and so flushes, the file before the server reads it.
    std::ofstream conf(dir_ / "server.conf");
    conf << "listen: 127.0.0.1:" << port_ << "\n"
         << "http: 127.0.0.1:" << http_ << "\n"
         << extra_conf << "\n";
    if (jetstream) conf << "jetstream {\n  store_dir: \"" << (dir_ / "js").string() << "\"\n}\n";
  }
  started_ = Launch();
}

bool NatsServer::Launch() {
  child_ = std::make_unique<vt::e2e::Child>(
      std::vector<std::string>{"/usr/sbin/nats-server", "-c", (dir_ / "server.conf").string()},
      std::vector<std::string>{}, dir_ / "server.log");
  if (!child_->Started()) return false;
  // A started process is not yet a listening one: both the client and the monitoring port must
  // accept within 10 seconds.
  return vt::e2e::WaitUntil(
      [this] { return vt::e2e::Accepts(port_) && vt::e2e::Accepts(http_); }, 10s);
}

bool NatsServer::Kill() {
  if (!child_ || !child_->Stop(SIGKILL, 10s)) return false;
  // Dropping the child is what lets Restart go ahead, as it refuses while one is held.
  child_.reset();
  started_ = false;
  return true;
}

bool NatsServer::Restart() {
  if (child_ || port_ == 0) return false;
  started_ = Launch();
  return started_;
}

// The directory goes after the server.
NatsServer::~NatsServer() = default;

std::string NatsServer::Log() const { return vt::e2e::ReadFile(dir_ / "server.log"); }

std::string NatsServer::Monitor(const std::string& path) const {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(http_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A server that goes silent ends the read loop below after 5 seconds without data.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return "";
  }
  // HTTP/1.0 without keep-alive makes the server's close mark the end of the reply, which is what
  // the loop reads up to.
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return "";
  }
  std::string resp;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t body = resp.find("\r\n\r\n");
  return body == std::string::npos ? "" : resp.substr(body + 4);
}

std::shared_ptr<natsConnection> Client(const std::string& url) {
  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) return nullptr;
  return std::shared_ptr<natsConnection>(nc, [](natsConnection* c) {
    natsConnection_Close(c);
    natsConnection_Destroy(c);
  });
}

namespace {
// Returns a copy, since the parsed document ends here; a failed request or a body that is not JSON
// gives an empty array.
boost::json::array Connections(const NatsServer& s) {
  std::string body = s.Monitor("/connz?subs=1");
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return {};
  const boost::json::value* conns = v.as_object().if_contains("connections");
  if (conns == nullptr || !conns->is_array()) return {};
  return conns->as_array();
}
}  // namespace

std::vector<std::string> ConnectionNames(const NatsServer& s) {
  std::vector<std::string> out;
  for (const boost::json::value& c : Connections(s)) {
    const boost::json::value* n = c.as_object().if_contains("name");
    // An unnamed connection still adds an empty entry, so the size of the list is the number of
    // connections.
    out.push_back(n != nullptr && n->is_string() ? std::string(n->as_string()) : "");
  }
  return out;
}

// Looks on past a connection of the right name without the subscription, as several can share a
// name. Subjects are compared as text, so a subscription on orders.* does not count for
// orders.new.
bool Subscribed(const NatsServer& s, const std::string& name, const std::string& subject) {
  for (const boost::json::value& c : Connections(s)) {
    const boost::json::object& o = c.as_object();
    const boost::json::value* n = o.if_contains("name");
    if (n == nullptr || !n->is_string() || n->as_string() != name) continue;
    const boost::json::value* subs = o.if_contains("subscriptions_list");
    if (subs == nullptr || !subs->is_array()) continue;
    for (const boost::json::value& sub : subs->as_array()) {
      if (sub.is_string() && sub.as_string() == subject) return true;
    }
  }
  return false;
}

morva::pub::service::EnvironmentPtr TestEnv() {
  static const morva::pub::service::EnvironmentPtr env =
      morva::pub::service::teststreams::NewTestEnvironment(RegisterNATS);
  return env;
}

std::string Node(const std::string& script) {
  fs::path dir = fs::path(VT_SOURCE_DIR) / "tests" / "peers";
  const vt::core::testing::TempDir tmp("nats_node");
  const fs::path file = tmp.Write("script.js", script);
  std::string cmd = "cd '" + dir.string() + "' && NODE_PATH='" + (dir / "node_modules").string() +
                    "' node '" + file.string() + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    // Output from a script that exits non-zero is dropped, so a partial result cannot pass for a
    // full one.
    if (::pclose(p) != 0) out.clear();
  }
  return out;
}

}  // namespace morva::impl::nats::testing
