// The `dynamic` input and output as a user runs them: `morva run` (the test host) with the
// service API on loopback, children created, read, listed and deleted with curl, and what the
// stream delivered read back from the recorders' files.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/io/testing/host_fixture.h"
#include "pkg/core/test_command.h"

namespace morva::impl::io {
namespace {

using testing::SplitLines;
using vt::core::testing::CommandOutput;

class DynamicTest : public testing::HostTest {
 protected:
  // The service API block on a free loopback port (or on every interface).
  std::string HTTP(const std::string& host = "127.0.0.1") {
    port_ = vt::e2e::FreeLoopbackPort();
    return "http:\n  enabled: true\n  address: " + host + ":" + std::to_string(port_) + "\n";
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool WaitAPI() {
    return vt::e2e::WaitUntil([&] { return Curl(Base() + "/ping") == "pong"; },
                              milliseconds(30000));
  }
  std::string Curl(const std::string& args) { return CommandOutput("curl -s " + args); }
  // The status of a request and its body after a tab.
  std::string Call(const std::string& method, const std::string& path,
                   const std::string& body = "") {
    std::string data;
    if (!body.empty()) {
      std::ofstream(dir_ / "body.yaml") << body;
      data = "--data-binary @" + (dir_ / "body.yaml").string() + " ";
    }
    std::string out = Curl("-X " + method + " " + data + "-w '\\t%{http_code}' " + Base() + path);
    size_t tab = out.rfind('\t');
    return out.substr(tab + 1) + "\t" + out.substr(0, tab);
  }
  static std::string Status(const std::string& call) { return call.substr(0, call.find('\t')); }
  std::vector<std::string> File(const std::string& name) {
    return SplitLines(vt::e2e::ReadFile(dir_ / name));
  }
  bool WaitFile(const std::string& name,
                const std::function<bool(const std::vector<std::string>&)>& ok) {
    return vt::e2e::WaitUntil([&] { return ok(File(name)); }, milliseconds(30000));
  }
  static size_t Count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
};

std::string Generate(const std::string& text) {
  return "generate:\n  interval: 20ms\n  mapping: 'root = \"" + text + "\"'\n";
}

// Create, read, list, replace and delete a child input while the stream runs: each child's
// messages reach the stream, the configurations shown have their secrets scrubbed, and a deleted
// child is gone.
TEST_F(DynamicTest, InputChildrenAreCreatedListedReplacedAndDeleted) {
  StartHost(HTTP() +
            "input:\n"
            "  dynamic:\n"
            "    prefix: /api\n"
            "    inputs:\n"
            "      fixed:\n" +
            std::string("        generate:\n          interval: 20ms\n"
                        "          mapping: 'root = \"fixed\"'\n") +
            "output:\n  recorder:\n    path: " + Recorded() + "\n");
  ASSERT_TRUE(WaitAPI()) << Log();
  ASSERT_TRUE(WaitLines(1)) << Log();
  EXPECT_EQ(Status(Call("GET", "/api/inputs/fixed/uptime")), "200");

  ASSERT_EQ(Status(Call("POST", "/api/inputs/foo", Generate("foo"))), "200") << Log();
  ASSERT_TRUE(WaitFile("lines.jsonl", [](const auto& l) { return Count(l, "foo") > 0; }));
  std::string shown = Call("GET", "/api/inputs/foo");
  EXPECT_EQ(Status(shown), "200");
  EXPECT_NE(shown.find("generate:"), std::string::npos) << shown;
  EXPECT_NE(shown.find("root = \"foo\""), std::string::npos) << shown;

  // A child with a secret: it cannot connect, but it is listed with the secret scrubbed.
  std::string secret =
      "websocket:\n  url: ws://127.0.0.1:1/x\n  basic_auth:\n    enabled: true\n"
      "    username: ann\n    password: s3cret\n";
  ASSERT_EQ(Status(Call("POST", "/api/inputs/sock", secret)), "200") << Log();
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] { return Call("GET", "/api/inputs").find("\"sock\"") != std::string::npos; },
      milliseconds(30000)));
  std::string list = Call("GET", "/api/inputs");
  std::string one = Call("GET", "/api/inputs/sock");
  for (const std::string& text : {list, one}) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find("!!!SECRET_SCRUBBED!!!"), std::string::npos) << text;
  }
  EXPECT_NE(list.find("\"foo\""), std::string::npos) << list;
  EXPECT_NE(list.find("\"fixed\""), std::string::npos) << list;

  // Replacing foo: the new copy's messages arrive and the new configuration is shown.
  ASSERT_EQ(Status(Call("POST", "/api/inputs/foo", Generate("bar"))), "200") << Log();
  ASSERT_TRUE(WaitFile("lines.jsonl", [](const auto& l) { return Count(l, "bar") > 0; }));
  EXPECT_NE(Call("GET", "/api/inputs/foo").find("root = \"bar\""), std::string::npos);

  // A body that is no input configuration changes nothing.
  EXPECT_EQ(Status(Call("POST", "/api/inputs/foo", "nonsense_input: {}\n")), "502");
  EXPECT_NE(Call("GET", "/api/inputs/foo").find("root = \"bar\""), std::string::npos);

  // A child that ends by itself is listed as stopped until it is deleted.
  ASSERT_EQ(Status(Call("POST", "/api/inputs/once",
                        "generate:\n  count: 1\n  interval: ''\n  mapping: 'root = \"once\"'\n")),
            "200")
      << Log();
  ASSERT_TRUE(WaitFile("lines.jsonl", [](const auto& l) { return Count(l, "once") == 1; }));
  EXPECT_TRUE(
      vt::e2e::WaitUntil([&] { return Call("GET", "/api/inputs/once/uptime") == "200\tstopped"; },
                         milliseconds(30000)))
      << Call("GET", "/api/inputs/once/uptime");

  for (const char* label : {"foo", "sock", "once", "unknown"}) {
    EXPECT_EQ(Status(Call("DELETE", std::string("/api/inputs/") + label)), "200") << label;
  }
  EXPECT_EQ(Status(Call("GET", "/api/inputs/foo/uptime")), "404");
  EXPECT_EQ(Status(Call("GET", "/api/inputs/foo")), "404");
  // After the delete answered, no copy of foo produces anything more: a new child's messages
  // arrive, and none of foo's after the last one seen before.
  size_t bars = Count(File("lines.jsonl"), "bar");
  ASSERT_EQ(Status(Call("POST", "/api/inputs/late", Generate("late"))), "200") << Log();
  ASSERT_TRUE(WaitFile("lines.jsonl", [](const auto& l) { return Count(l, "late") > 2; }));
  EXPECT_EQ(Count(File("lines.jsonl"), "bar"), bars);
  EXPECT_TRUE(StopHost());
  EXPECT_EQ(Log().find("s3cret"), std::string::npos);
}

// Messages flow through a static child while a second child is added and removed: the static
// child gets every message once and in order, the second one a run of them, and the stream ends
// with everything delivered.
TEST_F(DynamicTest, OutputChildAddedAndRemovedWhileMessagesFlowLosesNothing) {
  const int n = 300;
  StartHost(HTTP() +
            "input:\n"
            "  generate:\n"
            "    count: " +
            std::to_string(n) +
            "\n"
            "    interval: 5ms\n"
            "    mapping: 'root = count(\"c\").string()'\n"
            "output:\n"
            "  dynamic:\n"
            "    outputs:\n"
            "      a:\n"
            "        recorder:\n"
            "          path: " +
            (dir_ / "a.txt").string() + "\n");
  ASSERT_TRUE(WaitAPI()) << Log();
  ASSERT_TRUE(WaitFile("a.txt", [](const auto& l) { return !l.empty(); })) << Log();
  ASSERT_EQ(
      Status(Call("POST", "/outputs/b", "recorder:\n  path: " + (dir_ / "b.txt").string() + "\n")),
      "200")
      << Log();
  ASSERT_TRUE(WaitFile("b.txt", [](const auto& l) { return l.size() >= 5; })) << Log();
  EXPECT_NE(Call("GET", "/outputs").find("\"b\""), std::string::npos);
  ASSERT_EQ(Status(Call("DELETE", "/outputs/b")), "200") << Log();
  size_t b_at_delete = File("b.txt").size();
  EXPECT_EQ(Exit(milliseconds(60000)), 0) << Log();

  std::vector<std::string> a = File("a.txt");
  std::vector<std::string> want;
  for (int i = 1; i <= n; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(a, want);
  // b got a contiguous run, nothing after its removal was answered.
  std::vector<std::string> b = File("b.txt");
  EXPECT_EQ(b.size(), b_at_delete);
  ASSERT_FALSE(b.empty());
  int first = std::stoi(b.front());
  for (size_t i = 0; i < b.size(); ++i) EXPECT_EQ(b[i], std::to_string(first + i));
}

// Off loopback and without basic auth the endpoints are not served, and one warning says so.
TEST_F(DynamicTest, EndpointsNeedBasicAuthOffLoopback) {
  StartHost(HTTP("0.0.0.0") +
            "input:\n"
            "  dynamic:\n"
            "    inputs:\n"
            "      fixed:\n" +
            std::string("        generate:\n          interval: 50ms\n"
                        "          mapping: 'root = \"fixed\"'\n") +
            "output:\n  dynamic:\n    outputs:\n      a:\n        recorder:\n          path: " +
            Recorded() + "\n");
  ASSERT_TRUE(WaitAPI()) << Log();
  ASSERT_TRUE(WaitLines(1)) << Log();
  for (const char* path : {"/inputs", "/inputs/fixed", "/outputs", "/outputs/a/uptime"}) {
    EXPECT_EQ(Status(Call("GET", path)), "404") << path;
  }
  EXPECT_EQ(Status(Call("POST", "/inputs/x", Generate("x"))), "404");
  std::string log = Log();
  const std::string warning = "dynamic endpoints are not served";
  size_t at = log.find(warning);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << log;
  EXPECT_TRUE(StopHost());
}

}  // namespace
}  // namespace morva::impl::io
