#pragma once

// A fixture for connector tests that run a stream as a user does: `morva run` (the test host)
// on a configuration in a directory of the test's own, beside a Node peer started from a script
// in the connectors' testdata; what the stream delivered is read back from the recorder's file.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/core/test_temp_dir.h"
#include "tests/e2e/process.h"

namespace morva::impl::io::testing {

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

class HostTest : public ::testing::Test {
 protected:
  using milliseconds = std::chrono::milliseconds;

  // Each SetUp (tests may run TearDown and SetUp again between cases) gives a fresh directory,
  // removed by TearDown once the children have stopped.
  void SetUp() override {
    tmp_.emplace("morva_io_test");
    dir_ = tmp_->path();
  }
  void TearDown() override {
    host_.reset();
    peer_.reset();
    tmp_.reset();
  }

  // Starts `node testdata/SCRIPT PORT ARG` on a free loopback port, its output in peer.log;
  // false unless it printed "listening" in time.
  bool StartNodePeer(const std::string& script, const std::string& arg) {
    port_ = vt::e2e::FreeLoopbackPort();
    if (port_ <= 0) return false;
    std::string path = std::string(VT_SOURCE_DIR) + "/morva/internal/impl/io/testdata/" + script;
    peer_ = std::make_unique<vt::e2e::Child>(
        std::vector<std::string>{"/usr/bin/node", path, std::to_string(port_), arg},
        std::vector<std::string>{"NODE_PATH=" + std::string(VT_SOURCE_DIR) +
                                 "/tests/peers/node_modules"},
        dir_ / "peer.log");
    if (!peer_->Started()) return false;
    return vt::e2e::WaitUntil([&] { return PeerLog().find("\"listening\"") != std::string::npos; },
                              milliseconds(20000));
  }
  std::string PeerLog() { return vt::e2e::ReadFile(dir_ / "peer.log"); }

  void StartHost(const std::string& config) {
    std::ofstream(dir_ / "stream.yaml") << config;
    host_ = std::make_unique<vt::e2e::Child>(
        std::vector<std::string>{MORVA_TEST_HOST, "run", "-c", (dir_ / "stream.yaml").string()},
        std::vector<std::string>{}, dir_ / "out.log");
    ASSERT_TRUE(host_->Started());
  }
  // The exit status once the host ends by itself within the limit; -1 when it does not.
  int Exit(milliseconds limit) {
    int status = 0;
    if (!host_->Stop(0, limit, &status)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool StopHost() { return host_->Stop(SIGTERM, milliseconds(20000)); }
  std::string Log() { return vt::e2e::ReadFile(dir_ / "out.log"); }
  bool WaitLog(const std::string& text) {
    return vt::e2e::WaitUntil([&] { return Log().find(text) != std::string::npos; },
                              milliseconds(30000));
  }
  std::string Recorded() { return (dir_ / "lines.jsonl").string(); }
  std::vector<std::string> Lines() { return SplitLines(vt::e2e::ReadFile(dir_ / "lines.jsonl")); }
  bool WaitLines(size_t n) {
    return vt::e2e::WaitUntil([&] { return Lines().size() >= n; }, milliseconds(30000));
  }

  std::optional<vt::core::testing::TempDir> tmp_;
  std::filesystem::path dir_;
  int port_ = 0;
  std::unique_ptr<vt::e2e::Child> peer_;
  std::unique_ptr<vt::e2e::Child> host_;
};

}  // namespace morva::impl::io::testing
