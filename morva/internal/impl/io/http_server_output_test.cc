// The `http_server` output as a user runs it: `morva run` with an `http_server` input feeding
// the output, curl polling and streaming from it.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/io/http_server_test_util.h"
#include "pkg/core/test_command.h"
#include "tests/e2e/process.h"

namespace morva::impl::io {
namespace {

using std::chrono::milliseconds;
using vt::core::testing::CommandOutput;

class HTTPServerOutputTest : public HTTPServerTest {
 protected:
  void SetUp() override {
    HTTPServerTest::SetUp();
    in_port_ = vt::e2e::FreeLoopbackPort();
    ASSERT_GT(in_port_, 0);
  }
  // POSTs go to an input on a port of their own and come out of the output on port_.
  void StartLoop(const std::string& output_fields) {
    Start(
        "input:\n"
        "  http_server:\n"
        "    address: 127.0.0.1:" +
        std::to_string(in_port_) +
        "\n"
        "    path: /in\n"
        "    timeout: 20s\n"
        "output:\n"
        "  http_server:\n"
        "    address: " +
        Addr() + "\n" + output_fields);
    ASSERT_TRUE(
        vt::e2e::WaitUntil([&] { return vt::e2e::Accepts(in_port_); }, milliseconds(30000)));
  }
  std::string In() const { return "http://127.0.0.1:" + std::to_string(in_port_) + "/in"; }
  // Runs the shell command in the background, its output into the file.
  void Background(const std::string& cmd, const std::string& file) {
    (void)CommandOutput("(" + cmd + ") >" + Path(file) + " 2>&1 &");
  }
  std::string Read(const std::string& file) { return vt::e2e::ReadFile(Path(file)); }
  bool WaitFor(const std::string& file, const std::string& text) {
    return vt::e2e::WaitUntil([&] { return Read(file).find(text) != std::string::npos; },
                              milliseconds(30000));
  }

  int in_port_ = 0;
};

// Clients compete for batches: one of two pollers gets the batch, the other 408; a batch of
// several messages is one multipart body.
TEST_F(HTTPServerOutputTest, PollersCompeteForBatches) {
  StartLoop("    timeout: 3s\n");
  EXPECT_EQ(StatusAndBody("-X POST " + URL("/get")), "Incorrect method\n|405");
  std::string poll = "curl -s -m 20 --noproxy '*' -w '|%{http_code}' " + URL("/get");
  Background(poll, "a.out");
  Background(poll, "b.out");
  // Both pollers wait before the batch comes; the one that gets it answers the input.
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] {
        return CommandOutput("ss -Htn state established '( sport = :" + std::to_string(port_) +
                             " )' | wc -l") == "2\n";
      },
      milliseconds(30000)));
  EXPECT_EQ(StatusAndBody("--data-binary batch " + In()), "|200");
  ASSERT_TRUE(WaitFor("a.out", "|") && WaitFor("b.out", "|"));
  std::vector<std::string> got = {Read("a.out"), Read("b.out")};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"Timed out waiting for message\n|408", "batch|200"}));

  // Three messages in one batch: a multipart body of three octet-stream parts.
  Background("curl -s -m 20 --noproxy '*' -i " + URL("/get"), "multi.out");
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] {
        return CommandOutput("ss -Htn state established '( sport = :" + std::to_string(port_) +
                             " )' | wc -l") == "1\n";
      },
      milliseconds(30000)));
  EXPECT_EQ(StatusAndBody("-F a=one -F b=two -F c=three " + In()), "|200");
  ASSERT_TRUE(WaitFor("multi.out", "--\r\n"));
  std::string multi = Read("multi.out");
  EXPECT_NE(multi.find("Content-Type: multipart/form-data; boundary="), std::string::npos) << multi;
  size_t parts = 0;
  for (size_t at = multi.find("Content-Type: application/octet-stream\r\n\r\n");
       at != std::string::npos;
       at = multi.find("Content-Type: application/octet-stream\r\n\r\n", at + 1)) {
    ++parts;
  }
  EXPECT_EQ(parts, 3u) << multi;
}

// A poller that went away takes no batch: the batch waits for the next poller instead of being
// written to a closed connection and counted as delivered.
TEST_F(HTTPServerOutputTest, ClientThatLeftTakesNoBatch) {
  StartLoop("    timeout: 20s\n");
  // The first poller gives up after half a second, well before the output's time-out.
  EXPECT_EQ(StatusAndBody("-m 0.5 " + URL("/get")), "|000");
  Background("curl -s -m 20 --noproxy '*' -w '|%{http_code}' --data-binary kept " + In(),
             "post.out");
  EXPECT_EQ(StatusAndBody(URL("/get")), "kept|200");
  ASSERT_TRUE(WaitFor("post.out", "|"));
  EXPECT_EQ(Read("post.out"), "|200");
}

// `stream_path` sends each batch as it comes: one message as its content and a line feed,
// several as each content and a line feed, then an empty line.
TEST_F(HTTPServerOutputTest, StreamPathSendsLines) {
  StartLoop("");
  Background("curl -s -N -m 20 --noproxy '*' " + URL("/get/stream"), "stream.out");
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] {
        return CommandOutput("ss -Htn state established '( sport = :" + std::to_string(port_) +
                             " )' | wc -l") == "1\n";
      },
      milliseconds(30000)));
  EXPECT_EQ(StatusAndBody("--data-binary first " + In()), "|200");
  ASSERT_TRUE(WaitFor("stream.out", "first\n"));
  EXPECT_EQ(StatusAndBody("-F a=x -F b=y " + In()), "|200");
  ASSERT_TRUE(WaitFor("stream.out", "x\ny\n\n"));
  EXPECT_EQ(Read("stream.out"), "first\nx\ny\n\n");
}

}  // namespace
}  // namespace morva::impl::io
