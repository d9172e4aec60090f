// The websocket connectors as a user runs them: `morva run` (the test host) on a stream
// configuration, against a Node `ws` server that follows a plan and prints every connection,
// message and close it sees; what the stream delivered is read back from the recorder's file.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/io/testing/host_fixture.h"
#include "morva/internal/impl/io/websocket_conn.h"
#include "pkg/core/clock.h"
#include "pkg/core/executor.h"
#include "pkg/core/test_command.h"

namespace morva::impl::io {
namespace {

using testing::SplitLines;
using vt::core::testing::CommandOutput;

class WebsocketTest : public testing::HostTest {
 protected:
  // Starts the server on plan (see ws_peer.js); false when it did not come up.
  bool StartPeer(const std::string& plan) { return StartNodePeer("ws_peer.js", plan); }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/feed"; }
  // The peer's events selected and shaped by a jq filter, one compact line each.
  std::vector<std::string> Peer(const std::string& filter) {
    return SplitLines(CommandOutput("jq -c '" + filter + "' " + (dir_ / "peer.log").string()));
  }
  bool WaitPeer(const std::string& filter, size_t n) {
    return vt::e2e::WaitUntil([&] { return Peer(filter).size() >= n; }, milliseconds(30000));
  }

  // A pipeline that turns each message into "content|number of metadata keys", then the
  // recorder.
  std::string ToRecorder() {
    return "pipeline:\n"
           "  threads: 1\n"
           "  processors:\n"
           "    - mapping: 'root = content().string() + \"|\" + "
           "metadata().keys().length().string()'\n"
           "output:\n"
           "  recorder:\n"
           "    path: " +
           Recorded() + "\n";
  }
};

// Every connection first sends the opening message, of the configured type and with the
// handshake signed; every message received becomes a message without metadata, whatever its
// type; a server that closes makes the input dial again and open again.
// A dial whose server never answers the handshake ends at the handshake time-out with an error
// that names the URL without its password (the error is logged at every reconnection).
TEST(WebsocketDial, ATimedOutDialNamesTheURLWithoutItsPassword) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url =
      "ws://ann:s3cret@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/feed";
  vt::core::FakeClock clock;
  WSDialOptions opts;
  opts.clock = &clock;
  std::future<vt::core::Result<WSConnPtr>> dialled =
      std::async(std::launch::async, [&] { return vt::core::RunSync(WSConn::Dial(url, opts)); });
  // The connection is taken and never answered; the handshake's timer is the one pending.
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return clock.PendingTimers() == 1; },
                                 std::chrono::milliseconds(30000)));
  clock.Advance(opts.handshake_timeout);
  vt::core::Result<WSConnPtr> got = dialled.get();
  ::close(listener);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("i/o timeout"), std::string::npos) << got.error().message();
  EXPECT_EQ(got.error().message().find("s3cret"), std::string::npos) << got.error().message();
}

TEST_F(WebsocketTest, InputOpensEachConnectionAndReconnectsAfterTheServerCloses) {
  struct Case {
    std::string name;
    std::string extra;  // more fields of the input
    bool open_binary;
    std::string authorization;  // what the server sees, "null" for none
  };
  const Case cases[] = {
      {"default type is binary", "", true, "null"},
      {"text, with basic auth",
       "    open_message_type: text\n"
       "    basic_auth:\n"
       "      enabled: true\n"
       "      username: ann\n"
       "      password: s3cret\n",
       false, "\"Basic YW5uOnMzY3JldA==\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartPeer(R"({"send":[{"data":"one"},{"data":"two","binary":true}],)"
                          R"("close_after":true})"));
    StartHost(
        "input:\n"
        "  websocket:\n"
        "    url: " +
        URL() +
        "\n"
        "    open_message: hello\n" +
        c.extra + ToRecorder());
    ASSERT_TRUE(WaitPeer("select(.recv) | [.recv, .binary, .conn]", 2)) << PeerLog() << Log();
    std::string bin = c.open_binary ? "true" : "false";
    std::vector<std::string> opened = Peer("select(.recv) | [.recv, .binary, .conn]");
    EXPECT_EQ(opened[0], "[\"hello\"," + bin + ",1]");
    EXPECT_EQ(opened[1], "[\"hello\"," + bin + ",2]");
    EXPECT_EQ(Peer("select(.connection == 1) | .authorization")[0], c.authorization);
    ASSERT_TRUE(WaitLines(4)) << Log();
    std::vector<std::string> lines = Lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"one|0", "two|0", "one|0", "two|0"}));
    EXPECT_TRUE(StopHost());
    EXPECT_EQ(Log().find("s3cret"), std::string::npos);
    host_.reset();
    peer_.reset();
    for (const char* f : {"lines.jsonl", "peer.log", "out.log"}) std::filesystem::remove(dir_ / f);
  }
}

// An unknown opening type lets the stream build but fails every connection attempt; with no
// retries allowed the input ends and the stream with it.
TEST_F(WebsocketTest, UnknownOpenMessageTypeFailsTheConnectionAndEndsWithoutRetries) {
  ASSERT_TRUE(StartPeer("{}"));
  StartHost(
      "input:\n"
      "  websocket:\n"
      "    url: " +
      URL() +
      "\n"
      "    open_message: hello\n"
      "    open_message_type: json\n"
      "    connection:\n"
      "      max_retries: 0\n" +
      ToRecorder());
  EXPECT_EQ(Exit(milliseconds(30000)), 0) << Log();
  EXPECT_NE(Log().find("unrecognised open_message_type: json"), std::string::npos) << Log();
  EXPECT_TRUE(Peer("select(.recv)").empty()) << PeerLog();
}

// A URL or proxy URL that does not parse is named in the error with its password masked: the
// proxy's fails the stream at start, the URL's every connection attempt, and both are logged.
TEST_F(WebsocketTest, MalformedAddressesAreLoggedWithoutTheirPasswords) {
  struct Case {
    std::string fields, reason;
  };
  const std::vector<Case> cases = {
      {"    url: ws://ann:s3cret@127.0.0.1:99999/feed\n", "invalid port"},
      {"    url: ws://ann:s3cret@/feed\n", "no host in URL"},
      {"    url: ws://127.0.0.1:1/feed\n    proxy_url: http://pat:s3cret@127.0.0.1:99999\n",
       "failed to parse proxy_url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    TearDown();
    SetUp();
    StartHost("input:\n  websocket:\n" + c.fields +
              "    connection:\n"
              "      max_retries: 0\n" +
              ToRecorder());
    EXPECT_NE(Exit(milliseconds(30000)), -1) << Log();
    EXPECT_NE(Log().find(c.reason), std::string::npos) << Log();
    EXPECT_EQ(Log().find("s3cret"), std::string::npos) << Log();
  }
}

// A message above the cap is refused as it arrives: the connection is closed with "message too
// big" and the input dials again, delivering what came before it.
TEST_F(WebsocketTest, OversizedMessageClosesTheConnection) {
  ASSERT_TRUE(StartPeer(R"({"send":[{"data":"small"},{"bytes":17825792},{"data":"late"}]})"));
  StartHost(
      "input:\n"
      "  websocket:\n"
      "    url: " +
      URL() + "\n" + ToRecorder());
  ASSERT_TRUE(WaitPeer("select(.closed) | .conn", 1)) << PeerLog() << Log();
  // The close frame ("too big") or, with the rest of the message unread, a reset.
  EXPECT_EQ(Peer("select(.closed) | [(.closed == 1009 or .closed == 1006), .conn]")[0], "[true,1]");
  ASSERT_TRUE(WaitPeer("select(.connection == 2)", 1)) << PeerLog();
  // The second line comes from the second connection: neither the big message nor the one after
  // it on the first connection was delivered.
  ASSERT_TRUE(WaitLines(2)) << Log();
  std::vector<std::string> lines = Lines();
  EXPECT_EQ(lines[0], "small|0");
  EXPECT_EQ(lines[1], "small|0");
  EXPECT_TRUE(StopHost());
}

// Each message of a batch goes out as one binary message, in order; the stream ends once its
// input has, so everything it took was written.
TEST_F(WebsocketTest, OutputSendsEachMessageAsOneBinaryMessage) {
  ASSERT_TRUE(StartPeer("{}"));
  StartHost(
      "input:\n"
      "  generate:\n"
      "    count: 6\n"
      "    batch_size: 3\n"
      "    interval: ''\n"
      "    mapping: 'root = \"m\" + count(\"c\").string()'\n"
      "output:\n"
      "  websocket:\n"
      "    url: " +
      URL() + "\n");
  EXPECT_EQ(Exit(milliseconds(30000)), 0) << Log();
  ASSERT_TRUE(WaitPeer("select(.recv)", 6)) << PeerLog();
  EXPECT_EQ(Peer("select(.recv) | [.recv, .binary]"),
            (std::vector<std::string>{"[\"m1\",true]", "[\"m2\",true]", "[\"m3\",true]",
                                      "[\"m4\",true]", "[\"m5\",true]", "[\"m6\",true]"}));
}

}  // namespace
}  // namespace morva::impl::io
