/*
 * Runs a local S3 server as a child process, so that blob tests can talk to a real endpoint. Start
 * finds the script, picks a port, spawns node and polls until the port accepts, then puts the
 * matching credentials in this process's environment. The returned object owns the child and its
 * temporary directories, and its destructor stops the child. With request logging on, the child's
 * stdout goes to a file that Requests parses afresh on each call.
 */
#pragma once

// Starts the s3rver test peer (npm) on a free loopback port for one test, and stops it.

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
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/blob/test_util.h"
#include "tests/e2e/process.h"

#ifndef VT_SOURCE_DIR
#define VT_SOURCE_DIR "."
#endif

namespace vt::blob::testing {

class S3TestPeer {
 public:
  static constexpr const char* kBucket = "vt-test";
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";

  // The s3rver script, or "" when it is not installed.
  static std::string FindScript() {
    // The variable wins without a check that the file exists. Set but empty, it yields "", which
    // Start treats as not installed.
    if (const char* env = getenv("VT_S3RVER_SCRIPT")) return env;
    for (const char* rel : {"/tests/peers/node_modules/s3rver/bin/s3rver.js",
                            "/build/s1-peers/node_modules/s3rver/bin/s3rver.js"}) {
      std::string p = std::string(VT_SOURCE_DIR) + rel;
      if (std::filesystem::exists(p)) return p;
    }
    return "";
  }
  static std::string NodeDir(const std::string& script) {
    // .../node_modules/s3rver/bin/s3rver.js -> .../node_modules
    return std::filesystem::path(script).parent_path().parent_path().parent_path().string();
  }
  static std::string MissingReason() {
    return "s3rver is not installed (npm package s3rver under tests/peers) or node is missing";
  }

  // None when the peer is not installed or did not come up within 20 s. With `log_requests`,
  // every answered request is noted for Requests().
  static std::unique_ptr<S3TestPeer> Start(bool log_requests = false) {
    std::string script = FindScript();
    if (script.empty() || system("command -v node >/dev/null 2>&1") != 0) return nullptr;
    // Owned from here on, so each early return below runs the destructor, which does nothing while
    // pid_ is still -1.
    auto peer = std::unique_ptr<S3TestPeer>(new S3TestPeer());
    peer->port_ = FreePort();
    std::string port = std::to_string(peer->port_);
    const std::string log = peer->LogPath();
    std::vector<std::string> argv = {"node", script,      "-d", peer->dir_.path(),
                                     "-a",   "127.0.0.1", "-p", port};
    if (!log_requests) argv.push_back("--silent");
    for (const char* a : {"--no-vhost-buckets", "--configure-bucket", kBucket}) argv.push_back(a);
    pid_t pid = -1;
    if (log_requests) {
      // The request logger cuts the first 16 bytes of each line, which are meant to be its
      // colour codes: without them it would cut the method and path away.
      std::vector<std::string> env;
      // An inherited FORCE_COLOR is dropped first, so the child sees one entry for it, the one
      // appended below.
      for (char** e = environ; *e != nullptr; ++e) {
        if (std::string_view(*e).rfind("FORCE_COLOR=", 0) != 0) env.emplace_back(*e);
      }
      env.push_back("FORCE_COLOR=1");
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out < 0) return nullptr;
      pid = vt::e2e::SpawnChild(argv, 0, out, 2, &env);
      // The child writes through its own copy of the descriptor, so the parent's is no longer
      // needed.
      close(out);
    } else {
      pid = vt::e2e::SpawnChild(argv, 0, 1, 2);
    }
    if (pid < 0) return nullptr;
    // From here the destructor stops the child, also when the wait below times out.
    peer->pid_ = pid;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (CanConnect(peer->port_)) {
        // These change the whole test process and stay set after the peer is gone. A leftover
        // session token would be sent along with the fixed key pair, so it is removed.
        setenv("AWS_ACCESS_KEY_ID", kAccessKey, 1);
        setenv("AWS_SECRET_ACCESS_KEY", kSecretKey, 1);
        unsetenv("AWS_SESSION_TOKEN");
        return peer;
      }
      int status;
      // The child exited before it listened. waitpid has reaped it, so pid_ is reset to keep the
      // destructor from signalling a pid the system may have reused.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        peer->pid_ = -1;
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
  }

  // Asks with SIGTERM, polls for up to 5 s, then sends SIGKILL and blocks until the child is
  // reaped. The body finishes before dir_ and log_dir_ are destroyed, so the child is gone by
  // then.
  ~S3TestPeer() {
    if (pid_ > 0) {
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
  }

  int port() const { return port_; }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string BucketURL() const {
    // The endpoint is itself a query value, so its colons and slashes are percent-encoded.
    return std::string("s3://") + kBucket + "?endpoint=http%3A%2F%2F127.0.0.1%3A" +
           std::to_string(port_) + "&region=us-east-1&s3ForcePathStyle=true";
  }
  std::string NodeModules() const { return NodeDir(FindScript()); }

  // The requests answered so far by a peer started with `log_requests`, in order, each as
  // "METHOD /bucket/key STATUS" (the key URL-encoded, with its query).
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    // Without request logging the file was never created, so the loop reads nothing and the result
    // is empty.
    std::ifstream in(LogPath());
    for (std::string line; std::getline(in, line);) {
      std::string plain;
      for (size_t i = 0; i < line.size(); i++) {
        // Skips a colour sequence from the escape byte up to its 'm'; the loop's own increment
        // then steps over the 'm'.
        if (line[i] == '\x1b') {
          while (i < line.size() && line[i] != 'm') i++;
          continue;
        }
        plain += line[i];
      }
      std::istringstream words(plain);
      std::string level, method, path, status;
      words >> level >> method >> path >> status;
      // Keeps request lines only: "info: GET /vt-test/a 200" becomes "GET /vt-test/a 200", while a
      // line whose third word has no leading slash is dropped.
      if (level != "info:" || path.empty() || path[0] != '/' || status.size() != 3 ||
          status.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      if (method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos) continue;
      out.push_back(method + " " + path + " " + status);
    }
    return out;
  }

 private:
  S3TestPeer() = default;

  static int FreePort() { return vt::e2e::FreeLoopbackPort(); }
  static bool CanConnect(int port) { return vt::e2e::Accepts(port); }

  std::string LogPath() const { return log_dir_.path() + "/requests.log"; }

  TempDir dir_, log_dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vt::blob::testing
