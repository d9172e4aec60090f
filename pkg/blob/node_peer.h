#pragma once

// Starts an npm test peer (a node script under tests/peers/node_modules) on a free loopback port
// for one test, waits at most 30 s for it to listen, and stops it at the end.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/process.h"

#ifndef VT_SOURCE_DIR
#define VT_SOURCE_DIR "."
#endif

namespace vt::blob::testing {

class NodePeer {
 public:
  // `script` relative to node_modules ("dynalite/cli.js"); "" when it is not installed.
  // VT_PEERS_NODE_MODULES names another node_modules directory.
  static std::string FindScript(const std::string& script) {
    const char* dir = getenv("VT_PEERS_NODE_MODULES");
    std::string base =
        dir && *dir ? std::string(dir) : std::string(VT_SOURCE_DIR) + "/tests/peers/node_modules";
    std::string p = base + "/" + script;
    if (std::filesystem::exists(p) && system("command -v node >/dev/null 2>&1") == 0) return p;
    return "";
  }

  static int FreePort() { return vt::e2e::FreeLoopbackPort(); }

  // Runs `node script args...`, where args may use the chosen port; none when the script is
  // missing or the peer did not listen in time.
  static std::unique_ptr<NodePeer> Start(const std::string& script,
                                         const std::function<std::vector<std::string>(int)>& args) {
    std::string path = FindScript(script);
    if (path.empty()) return nullptr;
    auto peer = std::unique_ptr<NodePeer>(new NodePeer());
    peer->port_ = FreePort();
    std::vector<std::string> argv = {"node", path};
    for (auto& a : args(peer->port_)) argv.push_back(a);
    pid_t pid = vt::e2e::SpawnChild(argv, 0, -1, -1);
    if (pid < 0) return nullptr;
    peer->pid_ = pid;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (CanConnect(peer->port_)) return peer;
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        peer->pid_ = -1;
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
  }

  ~NodePeer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  int port() const { return port_; }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  NodePeer() = default;

  static bool CanConnect(int port) { return vt::e2e::Accepts(port); }

  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vt::blob::testing
