// Many lines through the local connectors as a user runs them: `morva run` (the test host) from
// files to standard output (a regular file and a pipe) and to the `file` output, and from the
// socket server, fed by socat, to the socket output, read by a second socat. Messages travel in
// bursts there (one write carries all that arrived while the last was busy, reads take large
// blocks), so `cmp` checks that every byte arrives once and in order.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/io/testing/host_fixture.h"
#include "pkg/core/test_command.h"

namespace morva::impl::io {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using vt::core::testing::CommandOutput;

class LocalFlowTest : public testing::HostTest {
 protected:
  // `lines` lines of 0 to 2,999 bytes, numbered from `first`, so that lines straddle the
  // boundaries of every read block; empty lines among them.
  fs::path WriteLines(const std::string& name, int first, int lines) {
    fs::path p = dir_ / name;
    std::ofstream out(p, std::ios::binary);
    for (int i = first; i < first + lines; ++i) {
      int len = (i * 7919) % 3000;
      if (i % 97 == 0) len = 0;
      std::string line = len == 0 ? std::string() : std::to_string(i);
      line.resize(static_cast<size_t>(len), static_cast<char>('a' + i % 26));
      out << line << '\n';
    }
    return p;
  }
  static std::string Size(const fs::path& p) {
    std::error_code ec;
    uintmax_t n = fs::file_size(p, ec);
    return ec ? std::string("none") : std::to_string(n);
  }
};

TEST_F(LocalFlowTest, FilesReachStandardOutputWholeAndInOrder) {
  fs::path a = WriteLines("a.txt", 0, 30000);
  fs::path empty = WriteLines("b.txt", 0, 0);
  fs::path c = WriteLines("c.txt", 30000, 20000);
  ASSERT_EQ(CommandOutput("cat " + a.string() + " " + c.string() + " > " +
                          (dir_ / "want.txt").string() + " && echo ok"),
            "ok\n");
  std::ofstream(dir_ / "stream.yaml")
      << "input:\n  file:\n    paths: [ \"" << a.string() << "\", \"" << empty.string() << "\", \""
      << c.string() << "\" ]\noutput:\n  stdout: {}\nlogger:\n  level: none\n";
  const struct {
    std::string into;
    std::string redirect;
  } rows[] = {{"a regular file", " > "}, {"a pipe", " | cat > "}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.into);
    fs::path got = dir_ / "got.txt";
    fs::remove(got);
    std::string out =
        CommandOutput("timeout 120 " + std::string(MORVA_TEST_HOST) + " run -c " +
                      (dir_ / "stream.yaml").string() + row.redirect + got.string() + " && cmp " +
                      (dir_ / "want.txt").string() + " " + got.string() + " && echo same");
    EXPECT_EQ(out, "same\n") << Size(got) << " bytes of " << Size(dir_ / "want.txt");
  }
}

// The `file` output syncs what it acknowledges; lines that arrive while a write and its sync are
// busy share the next one, and still land whole and in order.
TEST_F(LocalFlowTest, FilesReachTheFileOutputWholeAndInOrder) {
  fs::path a = WriteLines("a.txt", 0, 20000);
  fs::path got = dir_ / "out" / "got.txt";
  StartHost("input:\n  file:\n    paths: [ \"" + a.string() +
            "\" ]\noutput:\n  file:\n    path: \"" + got.string() +
            "\"\n    codec: lines\nlogger:\n  level: none\n");
  EXPECT_EQ(Exit(milliseconds(120000)), 0) << Log();
  EXPECT_EQ(CommandOutput("cmp " + a.string() + " " + got.string() + " && echo same"), "same\n")
      << Size(got) << " bytes of " << Size(a);
}

// The `file` output computes each message's path from that message alone: neither the batch it
// came in nor the messages that share a write with it while the output is busy change what
// batch-wide functions say, so every message below goes to one file, whatever the load.
TEST_F(LocalFlowTest, TheFileOutputPathIsComputedFromEachMessageAlone) {
  const int n = 3000;
  StartHost("input:\n  generate:\n    count: " + std::to_string(n) +
            "\n    batch_size: 3\n    interval: \"\"\n    mapping: 'root = count(\"c\")'\n"
            "output:\n  file:\n    path: '" +
            (dir_ / "out").string() +
            "/${! batch_index() }-of-${! batch_size() }-${! content().from(0) == content() }'\n"
            "    codec: lines\nlogger:\n  level: none\n");
  EXPECT_EQ(Exit(milliseconds(120000)), 0) << Log();
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir_ / "out")) {
    files.push_back(e.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"0-of-1-true"});
  std::vector<std::string> want;
  for (int i = 1; i <= n; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(testing::SplitLines(vt::e2e::ReadFile(dir_ / "out" / "0-of-1-true")), want);
}

TEST_F(LocalFlowTest, SocketServerToSocketOutputKeepsEveryByteInOrder) {
  fs::path in = WriteLines("in.txt", 0, 40000);
  for (const std::string net : {"tcp", "unix"}) {
    SCOPED_TRACE(net);
    std::string server, sink, listen, connect;
    if (net == "tcp") {
      int in_port = vt::e2e::FreeLoopbackPort();
      int out_port = vt::e2e::FreeLoopbackPort();
      ASSERT_GT(in_port, 0);
      ASSERT_GT(out_port, 0);
      server = "127.0.0.1:" + std::to_string(in_port);
      sink = "127.0.0.1:" + std::to_string(out_port);
      listen = "TCP-LISTEN:" + std::to_string(out_port) + ",bind=127.0.0.1,reuseaddr";
      connect = "TCP:" + server;
    } else {
      server = (dir_ / "server.sock").string();
      sink = (dir_ / "sink.sock").string();
      listen = "UNIX-LISTEN:" + sink;
      connect = "UNIX-CONNECT:" + server;
    }
    fs::path got = dir_ / ("got_" + net + ".txt");
    // The output dials again after its back-off until the sink listens.
    vt::e2e::Child reader({"/usr/bin/socat", "-u", listen, "CREATE:" + got.string()}, {},
                          dir_ / "reader.log");
    ASSERT_TRUE(reader.Started());
    StartHost("input:\n  socket_server:\n    network: " + net + "\n    address: \"" + server +
              "\"\noutput:\n  socket:\n    network: " + net + "\n    address: \"" + sink +
              "\"\n    codec: lines\nlogger:\n  level: info\n");
    ASSERT_TRUE(WaitLog("Receiving " + net + " socket messages from address")) << Log();
    ASSERT_EQ(CommandOutput("socat -u FILE:" + in.string() + " " + connect + " && echo fed"),
              "fed\n");
    EXPECT_TRUE(vt::e2e::WaitUntil([&] { return Size(got) == Size(in); }, milliseconds(60000)))
        << Size(got) << " bytes of " << Size(in) << "\n"
        << Log();
    EXPECT_TRUE(StopHost());
    EXPECT_TRUE(reader.Stop(0, milliseconds(20000)));
    EXPECT_EQ(CommandOutput("cmp " + in.string() + " " + got.string() + " && echo same"), "same\n");
  }
}

}  // namespace
}  // namespace morva::impl::io
