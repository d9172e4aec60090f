// The websocket endpoints of the `http_server` input and output as a user runs them: `morva run`
// on a stream configuration, a Node `ws` client (testdata/ws_client.js) printing what it
// receives, curl for plain requests, and the recorder's file as what the stream delivered.

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/io/http_server_test_util.h"
#include "morva/internal/impl/io/testing/host_fixture.h"
#include "pkg/core/test_command.h"
#include "tests/e2e/process.h"

namespace morva::impl::io {
namespace {

using std::chrono::milliseconds;
using testing::SplitLines;
using vt::core::testing::CommandOutput;

class HTTPServerWSTest : public HTTPServerTest {
 protected:
  std::string WSURL(const std::string& path) const { return "ws://" + Addr() + path; }

  // Starts the Node client on url with plan (see ws_client.js); its events go to client.log.
  void Connect(const std::string& url, const std::string& plan) {
    client_ = std::make_unique<vt::e2e::Child>(
        std::vector<std::string>{
            "/usr/bin/node",
            std::string(VT_SOURCE_DIR) + "/morva/internal/impl/io/testdata/ws_client.js", url,
            plan},
        std::vector<std::string>{"NODE_PATH=" + std::string(VT_SOURCE_DIR) +
                                 "/tests/peers/node_modules"},
        dir_ / "client.log");
    ASSERT_TRUE(client_->Started());
  }
  // The client's events selected and shaped by a jq filter, one compact line each.
  std::vector<std::string> Events(const std::string& filter) const {
    return SplitLines(
        CommandOutput("jq -c '" + filter + "' " + (dir_ / "client.log").string() + " 2>&1"));
  }
  bool WaitEvents(const std::string& filter, size_t n) const {
    return vt::e2e::WaitUntil([&] { return Events(filter).size() >= n; }, milliseconds(30000));
  }
  std::string ClientLog() const { return vt::e2e::ReadFile(dir_ / "client.log"); }

  std::string Recorder() const { return "output:\n  recorder:\n    path: " + Recorded() + "\n"; }

  std::unique_ptr<vt::e2e::Child> client_;
};

// The welcome message comes first, as binary; each payload becomes one transaction whose
// messages carry the upgrade request's headers and query but not its request line; what the
// pipeline stores as a synchronous response comes back as a text message.
TEST_F(HTTPServerWSTest, PayloadsBecomeTransactionsAndSyncResponsesComeBack) {
  Start(OwnInput() +
        "    ws_path: /ws\n"
        "    ws_welcome_message: hello\n"
        "pipeline:\n"
        "  processors:\n"
        "    - mapping: |\n"
        "        root = [content().string().uppercase(), meta(\"X-Foo\"), meta(\"q\"), "
        "meta(\"http_server_request_path\"), meta(\"http_server_verb\")]"
        ".map_each(v -> v.or(\"-\")).join(\"|\")\n"
        "    - sync_response: {}\n" +
        Recorder());
  Connect(WSURL("/ws?q=7"), R"({"headers":{"X-Foo":"bar"},"send":[{"data":"one"},)"
                            R"({"data":"two"}]})");
  ASSERT_TRUE(WaitEvents("select(.recv) | [.recv, .binary]", 3)) << ClientLog() << Log();
  EXPECT_EQ(Events("select(.recv) | [.recv, .binary]"),
            (std::vector<std::string>{R"(["hello",true])", R"(["ONE|bar|7|-|-",false])",
                                      R"(["TWO|bar|7|-|-",false])"}));
  ASSERT_TRUE(WaitLines(2)) << Log();
  EXPECT_EQ(Lines(), (std::vector<std::string>{"ONE|bar|7|-|-", "TWO|bar|7|-|-"}));
}

// A request that is no websocket handshake gets 400, one from another origin 403, each with a
// warning; a message above the cap closes its connection, after what came before it was
// delivered.
TEST_F(HTTPServerWSTest, RefusedHandshakesAndOversizedMessages) {
  Start(OwnInput() +
        "    ws_path: /ws\n"
        "    max_body_bytes: 1024\n" +
        Recorder());
  EXPECT_EQ(StatusAndBody(URL("/ws")), "Bad request\n|400");
  Connect(WSURL("/ws"), R"({"headers":{"Origin":"http://elsewhere.example"}})");
  ASSERT_TRUE(WaitEvents("select(.refused) | .refused", 1)) << ClientLog();
  EXPECT_EQ(Events("select(.refused) | .refused")[0], "403");
  EXPECT_NE(Log().find("Websocket request failed"), std::string::npos) << Log();
  EXPECT_NE(Log().find("elsewhere.example"), std::string::npos) << Log();

  client_.reset();
  std::filesystem::remove(dir_ / "client.log");
  Connect(WSURL("/ws"), R"({"send":[{"data":"small"},{"bytes":4096},{"data":"late"}]})");
  ASSERT_TRUE(WaitEvents("select(.closed)", 1)) << ClientLog() << Log();
  // The close frame ("too big") or, with the rest of the message unread, a reset.
  EXPECT_EQ(Events("select(.closed) | (.closed == 1009 or .closed == 1006)")[0], "true")
      << ClientLog();
  ASSERT_TRUE(WaitLines(1)) << Log();
  ASSERT_TRUE(StatusAndBody("--data-binary probe " + URL("/post")) == "|200");
  ASSERT_TRUE(WaitLines(2)) << Log();
  // Nothing from the oversized message or after it: the probe came next.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"small", "probe"}));
}

// A payload the stream fails to deliver is handed over again and again, and the next one is not
// read meanwhile; the synchronous response stored on each failed attempt still comes back.
TEST_F(HTTPServerWSTest, UndeliveredPayloadsAreSentAgain) {
  Start(OwnInput() +
        "    ws_path: /ws\n"
        "pipeline:\n"
        "  processors:\n"
        "    - mapping: 'root = content().string() + \"|\" + count(\"attempt\").string()'\n"
        "    - sync_response: {}\n"
        "output:\n"
        "  reject: 'not today'\n");
  Connect(WSURL("/ws"), R"({"send":[{"data":"a"},{"data":"b"}]})");
  // Three attempts follow at once, the fourth and fifth after a pause each.
  ASSERT_TRUE(WaitEvents("select(.recv)", 5)) << ClientLog() << Log();
  std::vector<std::string> got = Events("select(.recv) | [.recv, .binary]");
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i], "[\"a|" + std::to_string(i + 1) + "\",false]");
  }
}

// A payload the rate limit refuses waits for the limiter: the client gets the rate-limit message
// once per refusal, not a flood, and every payload is delivered once, in order.
TEST_F(HTTPServerWSTest, RateLimitedPayloadsWaitForTheLimiter) {
  Start(
      "rate_limit_resources:\n"
      "  - label: one_a_second\n"
      "    local:\n"
      "      count: 1\n"
      "      interval: 1s\n" +
      OwnInput() +
      "    ws_path: /ws\n"
      "    rate_limit: one_a_second\n"
      "    ws_rate_limit_message: slow down\n" +
      Recorder());
  Connect(WSURL("/ws"), R"({"send":[{"data":"a"},{"data":"b"},{"data":"c"}]})");
  ASSERT_TRUE(WaitLines(3)) << Log();
  EXPECT_EQ(Lines(), (std::vector<std::string>{"a", "b", "c"}));
  std::vector<std::string> refusals = Events("select(.recv) | [.recv, .binary]");
  // Two refusals as a rule (b and c each wait once), one where a slow machine lets a payload's
  // delivery outlast a window; a spinning loop would send thousands.
  EXPECT_GE(refusals.size(), 1u) << ClientLog();
  EXPECT_LE(refusals.size(), 4u) << ClientLog();
  for (const std::string& r : refusals) EXPECT_EQ(r, R"(["slow down",true])");
}

// Stopping the stream while a client is connected and idle ends the connection and the stream
// promptly, on the input's own server and on the service-wide one.
TEST_F(HTTPServerWSTest, StopWithAClientConnectedEndsPromptly) {
  struct Case {
    std::string name;
    std::string config;
  };
  const Case cases[] = {
      {"own server", OwnInput() + "    ws_path: /ws\n" + Recorder()},
      {"service-wide server",
       "http:\n  enabled: true\n  address: " + Addr() +
           "\ninput:\n  http_server:\n    ws_path: /ws\n" + Recorder()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.config);
    Connect(WSURL("/ws"), R"({"send":[{"data":"only"}]})");
    ASSERT_TRUE(WaitLines(1)) << Log();
    auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(host_->Stop(SIGTERM, milliseconds(15000))) << Log();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5)) << Log();
    ASSERT_TRUE(WaitEvents("select(.closed)", 1)) << ClientLog();
    host_.reset();
    client_.reset();
    for (const char* f : {"lines.jsonl", "client.log", "out.log"}) std::filesystem::remove(dir_ / f);
  }
}

// A `websocket` output loops into the input's `ws_path`: what one stream writes, the other
// receives.
TEST_F(HTTPServerWSTest, WebsocketOutputLoopsIntoTheInput) {
  Start(OwnInput() + "    ws_path: /ws\n" + Recorder());
  std::ofstream(dir_ / "writer.yaml") << "input:\n"
                                         "  generate:\n"
                                         "    count: 3\n"
                                         "    interval: ''\n"
                                         "    mapping: 'root = \"m\" + count(\"c\").string()'\n"
                                         "output:\n"
                                         "  websocket:\n"
                                         "    url: " +
                                             WSURL("/ws") + "\n";
  vt::e2e::Child writer({MORVA_TEST_HOST, "run", "-c", (dir_ / "writer.yaml").string()}, {},
                        dir_ / "writer.log");
  ASSERT_TRUE(writer.Started());
  ASSERT_TRUE(WaitLines(3)) << Log() << vt::e2e::ReadFile(dir_ / "writer.log");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"m1", "m2", "m3"}));
  int status = 0;
  EXPECT_TRUE(writer.Stop(0, milliseconds(30000), &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << vt::e2e::ReadFile(dir_ / "writer.log");
}

// The output's `ws_path` sends each message of a batch as one binary message, in order; and a
// `websocket` input reading from it receives what the stream wrote.
TEST_F(HTTPServerWSTest, OutputStreamsBatchesToWebsocketClients) {
  std::string generate =
      "input:\n"
      "  generate:\n"
      "    count: 3\n"
      "    batch_size: 3\n"
      "    interval: ''\n"
      "    mapping: 'root = \"m\" + count(\"c\").string()'\n"
      "output:\n"
      "  http_server:\n"
      "    address: " +
      Addr() + "\n    ws_path: /ws\n";
  Start(generate);
  Connect(WSURL("/ws"), "{}");
  ASSERT_TRUE(WaitEvents("select(.recv)", 3)) << ClientLog() << Log();
  EXPECT_EQ(Events("select(.recv) | [.recv, .binary]"),
            (std::vector<std::string>{R"(["m1",true])", R"(["m2",true])", R"(["m3",true])"}));
  // The stream ends once its input has and everything was written.
  EXPECT_EQ(Exit(milliseconds(30000)), 0) << Log();
  host_.reset();
  client_.reset();

  std::filesystem::remove(dir_ / "out.log");
  Start(generate);
  std::ofstream(dir_ / "reader.yaml") << "input:\n"
                                         "  websocket:\n"
                                         "    url: " +
                                             WSURL("/ws") + "\n" + Recorder();
  vt::e2e::Child reader({MORVA_TEST_HOST, "run", "-c", (dir_ / "reader.yaml").string()}, {},
                        dir_ / "reader.log");
  ASSERT_TRUE(reader.Started());
  ASSERT_TRUE(WaitLines(3)) << vt::e2e::ReadFile(dir_ / "reader.log") << Log();
  EXPECT_EQ(Lines(), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(Exit(milliseconds(30000)), 0) << Log();
  EXPECT_TRUE(reader.Stop(SIGTERM, milliseconds(20000)));
}

}  // namespace
}  // namespace morva::impl::io
