#pragma once

// What the `http_server` tests share: `morva run` (the test host) on a stream configuration in a
// directory of the test's own, curl as the caller, and the recorder's file read back.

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
#include "pkg/core/test_command.h"
#include "pkg/core/test_temp_dir.h"
#include "tests/e2e/process.h"

namespace morva::impl::io {

class HTTPServerTest : public ::testing::Test {
 protected:
  // Each SetUp gives a fresh directory, removed by TearDown once the host has stopped.
  void SetUp() override {
    tmp_.emplace("morva_http_server_test");
    dir_ = tmp_->path();
    port_ = vt::e2e::FreeLoopbackPort();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    host_.reset();
    tmp_.reset();
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The start of an `http_server` input block on the test's own address.
  std::string OwnInput() const { return "input:\n  http_server:\n    address: " + Addr() + "\n"; }
  std::string URL(const std::string& path) const { return "http://" + Addr() + path; }
  std::string Recorded() const { return (dir_ / "lines.jsonl").string(); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Starts the host on the configuration without waiting for it.
  void Launch(const std::string& config) {
    std::ofstream(dir_ / "stream.yaml") << config;
    host_ = std::make_unique<vt::e2e::Child>(
        std::vector<std::string>{MORVA_TEST_HOST, "run", "-c", (dir_ / "stream.yaml").string()},
        std::vector<std::string>{}, dir_ / "out.log");
    ASSERT_TRUE(host_->Started());
  }
  // Starts the host and waits until its port accepts connections.
  void Start(const std::string& config) {
    Launch(config);
    ASSERT_TRUE(vt::e2e::WaitUntil([&] { return vt::e2e::Accepts(port_) || !host_->Running(); },
                                   std::chrono::milliseconds(30000)));
    ASSERT_TRUE(vt::e2e::Accepts(port_)) << Log();
  }
  // The exit status once the host ends by itself within the limit; -1 when it does not.
  int Exit(std::chrono::milliseconds limit) {
    int status = 0;
    if (!host_->Stop(0, limit, &status)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Log() const { return vt::e2e::ReadFile(dir_ / "out.log"); }

  // curl's output (-s, no proxy, at most 20 s) for the arguments, as a shell would split them.
  static std::string Curl(const std::string& args) {
    return vt::core::testing::CommandOutput("curl -s -m 20 --noproxy '*' " + args + " 2>&1");
  }
  // "<status>|<body>" of a request.
  static std::string StatusAndBody(const std::string& args) {
    return Curl("-w '|%{http_code}' " + args);
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::stringstream ss(vt::e2e::ReadFile(dir_ / "lines.jsonl"));
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
  }
  bool WaitLines(size_t n) const {
    return vt::e2e::WaitUntil([&] { return Lines().size() >= n; },
                              std::chrono::milliseconds(30000));
  }

  std::optional<vt::core::testing::TempDir> tmp_;
  std::filesystem::path dir_;
  int port_ = 0;
  std::unique_ptr<vt::e2e::Child> host_;
};

}  // namespace morva::impl::io
