// The socket server input against loopback clients: plain sockets and openssl's TLS client.

#include "morva/internal/impl/io/socket_server.h"

#include <cstdio>
#include <ctime>
#include <future>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/component.h"
#include "morva/internal/component/input/test_take_all.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/io/socket_test_peer.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/log/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "pkg/core/executor.h"

namespace morva::impl::io {
namespace {

using namespace testing;  // NOLINT
using pure::testing::Conf;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;

// Runs the socket server input on loopback addresses and checks which messages its clients' bytes
// become, what gets logged when a connection fails, and how a stop ends it. Server builds the
// input from JSON with a mock manager whose "addresses" cache receives the bound address. Most
// tests bind port 0, so Connect must succeed before Address and Port mean anything. Clients then
// write through Fd or a python3 TLS script, and Next pulls one batch at a time with ReadBatch. The
// last two tests build the input with NewSocketServerInput instead and read from its transaction
// channel.
struct Server {
  std::shared_ptr<log::testing::CaptureOutput> log =
      std::make_shared<log::testing::CaptureOutput>();
  manager::mock::ManagerPtr mgr = manager::mock::NewManager();
  std::shared_ptr<socketServerInput> in;

  explicit Server(const std::string& conf) {
    mgr->L = component::testing::DebugLogger(log);
    // The bare lookup creates the cache entry, so an input configured with
    // "address_cache":"addresses" has somewhere to store its address.
    mgr->Caches["addresses"];
    Result<std::shared_ptr<socketServerInput>> r =
        newSocketServerInputFromParsed(Conf(SocketServerInputSpec(), conf), mgr);
    // The text after << is evaluated only when the check fails, so error() is not called on a good
    // result. A failed build leaves `in` null, which the destructor allows for.
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (r.ok()) in = *r;
  }
  ~Server() {
    // This also runs after a failed Connect and after a test has closed the input itself, so Close
    // has to cope with both.
    if (in) (void)vt::core::RunSync(in->Close(Context::Background()));
  }
  Error Connect() { return vt::core::RunSync(in->Connect(Context::Background())); }
  std::string Address() { return mgr->Caches["addresses"]["socket_server_address"].Value; }
  int Port() {
    std::string a = Address();
    return std::atoi(a.substr(a.rfind(':') + 1).c_str());
  }
  // The next batch's messages joined by "|", or "error: " and the error.
  std::string Next() {
    // The deadline turns an input that delivers nothing into an "error: " text instead of a hang.
    auto [ctx, cancel] = vt::core::WithTimeout(Context::Background(), std::chrono::seconds(10));
    Result<component::input::ReadResult> r = vt::core::RunSync(in->ReadBatch(ctx));
    cancel();
    if (!r.ok()) return "error: " + r.error().message();
    std::string out;
    // A batch of "a" and "b" would give "a|b", so a test that expects plain "a" also checks that
    // each line came in a batch of its own.
    for (size_t j = 0; j < r->batch.Len(); ++j) {
      if (j > 0) out += "|";
      out += std::string(r->batch.At(j).AsBytes().view());
    }
    return out;
  }
  bool Logged(const std::string& text) {
    // Polls because the line may be logged after the client's action has returned. The search
    // covers the whole log since this Server was built, so an earlier match counts too.
    return Eventually([&] { return log->Text().find(text) != std::string::npos; });
  }
};

// Output of a shell command line run with a bounded time.
std::string Shell(const std::string& cmd) {
  std::string out;
  // The command is wrapped in single quotes, so cmd must not contain one. Its error output is
  // dropped and its exit status ignored: callers can tell a failure only by what was printed.
  FILE* p = ::popen(("timeout 20 bash -c '" + cmd + "' 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Sends the lines over TLS with python3's client, verifying the server against ca_file when one
// is given; "sent" once the connection closed cleanly.
std::string TLSSend(const std::string& port, const std::string& ca_file, const std::string& lines) {
  // The initializer runs once, so later calls reuse the script already written.
  static const std::string script = [] {
    std::string path = SocketPath("tls_send.py");
    std::FILE* f = std::fopen(path.c_str(), "w");
    // Commas stand for newlines, so "hello,world," is sent as two whole lines. The host name is
    // not checked in either mode. An exception in the handshake, the send or the close ends the
    // script before it prints "sent".
    std::fputs(
        "import socket, ssl, sys\n"
        "port, ca, text = int(sys.argv[1]), sys.argv[2], sys.argv[3]\n"
        "c = ssl.create_default_context(cafile=ca) if ca else ssl._create_unverified_context()\n"
        "c.check_hostname = False\n"
        "s = c.wrap_socket(socket.create_connection(('127.0.0.1', port), timeout=10))\n"
        "s.sendall(text.replace(',', '\\n').encode())\n"
        "s.close()\n"
        "print('sent')\n",
        f);
    std::fclose(f);
    return path;
  }();
  // The quotes keep an empty ca_file as an argument of its own; without them the lines would move
  // from argv[3] to argv[2]. The lines are unquoted, so they must hold no spaces or shell
  // characters.
  return Shell("/usr/bin/python3 " + script + " " + port + " \"" + ca_file + "\" " + lines);
}

TEST(SocketServer, StreamConnectionsBecomeMessagesAndTheBoundAddressIsCached) {
  RegisterOnce();
  for (std::string network : {"tcp", "unix"}) {
    SCOPED_TRACE(network);
    std::string path = SocketPath("srv.sock");
    std::string address = network == "tcp" ? "127.0.0.1:0" : path;
    Server s(R"({"network":")" + network + R"(","address":")" + address +
             R"(","address_cache":"addresses"})");
    // An Error tests true when it holds a failure, so ASSERT_FALSE means that the call succeeded.
    ASSERT_FALSE(s.Connect());
    if (network == "tcp") {
      // A search backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(s.Address().rfind("127.0.0.1:", 0), 0u) << s.Address();
      EXPECT_GT(s.Port(), 0) << s.Address();
    } else {
      EXPECT_EQ(s.Address(), path);
    }
    EXPECT_TRUE(s.Logged("Receiving " + network + " socket messages from address: " + s.Address()));
    Fd one = network == "tcp" ? DialTCP(s.Port()) : DialUnix(path);
    Fd two = network == "tcp" ? DialTCP(s.Port()) : DialUnix(path);
    // One send carries two lines and must come out as two messages. Both are read before the
    // second client writes, so the expected order does not depend on how the connections
    // interleave.
    one.Put("a\nb\n");
    EXPECT_EQ(s.Next(), "a");
    EXPECT_EQ(s.Next(), "b");
    two.Put("c\n");
    EXPECT_EQ(s.Next(), "c");
    // A clean close is no failure.
    one.Reset();
    two.Put("d\n");
    EXPECT_EQ(s.Next(), "d");
    ASSERT_FALSE(vt::core::RunSync(s.in->Close(Context::Background())));
    // The stop closed the open connection, and the input has ended.
    EXPECT_EQ(two.ReadAll(), "");
    EXPECT_EQ(s.Next(), "error: " + component::ErrTypeClosed().message());
    // Checked after Close, so it covers the client's own close as well as the connection that the
    // stop closed.
    EXPECT_EQ(s.log->Text().find("Connection dropped"), std::string::npos) << s.log->Text();
  }
}

TEST(SocketServer, AResetIsLoggedAndOtherConnectionsGoOn) {
  RegisterOnce();
  Server s(R"({"network":"tcp","address":"127.0.0.1:0","address_cache":"addresses"})");
  ASSERT_FALSE(s.Connect());
  Fd keep = DialTCP(s.Port());
  Fd reset = DialTCP(s.Port());
  // Closing with a zero linger time sends a reset, which the server's read sees as an error rather
  // than as the end of the stream. That is what separates this from the clean close above.
  reset.Abort();
  EXPECT_TRUE(s.Logged("Connection dropped due to: "));
  keep.Put("still\n");
  EXPECT_EQ(s.Next(), "still");
}

TEST(SocketServer, AnEndlessLineIsCutByTheByteCap) {
  RegisterOnce();
  // The scanner may hold 64 bytes of an unfinished line. The 4096 bytes sent below have no
  // newline, so they pass that limit.
  Server s(R"({"network":"tcp","address":"127.0.0.1:0","address_cache":"addresses",)"
           R"("scanner":{"lines":{"max_buffer_size":64}}})");
  ASSERT_FALSE(s.Connect());
  Fd endless = DialTCP(s.Port());
  endless.Put(std::string(4096, 'x'));
  // The server gives up on that connection and closes it.
  EXPECT_TRUE(s.Logged("Connection dropped due to: "));
  EXPECT_EQ(endless.ReadAll(), "");
  // Dialled after the drop, so it shows that the listener still accepts. "short" is well below the
  // cap.
  Fd next = DialTCP(s.Port());
  next.Put("short\n");
  EXPECT_EQ(s.Next(), "short");
}

TEST(SocketServer, UDPDatagramsFormOneStream) {
  RegisterOnce();
  Server s(R"({"network":"udp","address":"127.0.0.1:0","address_cache":"addresses"})");
  ASSERT_FALSE(s.Connect());
  EXPECT_TRUE(s.Logged("Receiving udp socket messages from address: " + s.Address()));
  Fd c(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a = Loopback(s.Port());
  // Connecting a datagram socket exchanges no packets; it fixes the destination, so that Put can
  // send without an address.
  ASSERT_EQ(::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  c.Put("ab");
  // The two datagrams join to "abc\nd\n". The first line spans both, so a datagram's end must not
  // end a message.
  c.Put("c\nd\n");
  EXPECT_EQ(s.Next(), "abc");
  EXPECT_EQ(s.Next(), "d");
  ASSERT_FALSE(vt::core::RunSync(s.in->Close(Context::Background())));
  EXPECT_EQ(s.Next(), "error: " + component::ErrTypeClosed().message());
}

TEST(SocketServer, TLSWithASelfSignedCertificate) {
  RegisterOnce();
  // Only cert_file set: the pair is generated.
  Server s(R"({"network":"tls","address":"127.0.0.1:0","address_cache":"addresses",)"
           R"("tls":{"cert_file":"/nonexistent.pem","self_signed":true}})");
  ASSERT_FALSE(s.Connect());
  std::string port = std::to_string(s.Port());
  // TLSSend blocks until the python process exits, so it runs on another thread while this one
  // reads.
  std::future<std::string> sent =
      std::async(std::launch::async, [&] { return TLSSend(port, "", "hello,world,"); });
  EXPECT_EQ(s.Next(), "hello");
  EXPECT_EQ(s.Next(), "world");
  EXPECT_EQ(sent.get(), "sent\n");
  // With empty standard input s_client ends after the handshake and sends no line, so no message
  // is added to the input. The date option fixes the format that the parser below expects.
  std::string cert = Shell("openssl s_client -connect 127.0.0.1:" + port +
                           " </dev/null | openssl x509 -noout -serial -subject -startdate -enddate "
                           "-dateopt iso_8601");
  size_t serial = cert.find("serial=");
  ASSERT_NE(serial, std::string::npos) << cert;
  // "serial=" is 7 characters long. For "serial=0A1B" at position 0 the newline is at 11, so 11 -
  // 0 - 7 = 4 characters are taken.
  std::string digits = cert.substr(serial + 7, cert.find('\n', serial) - serial - 7);
  EXPECT_FALSE(digits.empty()) << cert;
  // Passes only if some digit is not 0, that is, if the serial number is not zero.
  EXPECT_NE(digits.find_first_not_of('0'), std::string::npos) << cert;
  EXPECT_NE(cert.find("CN = localhost"), std::string::npos) << cert;
  size_t from = cert.find("notBefore="), to = cert.find("notAfter=");
  ASSERT_NE(from, std::string::npos) << cert;
  ASSERT_NE(to, std::string::npos) << cert;
  // "YYYY-MM-DD hh:mm:ssZ": valid from an hour before now for 365 days after now.
  auto epoch = [](const std::string& text) {
    std::tm tm{};
    // Text that does not yield all six fields gives -1, which the check that start is above 0
    // turns into a test failure.
    if (::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                 &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
      return static_cast<int64_t>(-1);
    // std::tm counts years from 1900 and months from 0, so 2024-03 is stored as 124 and 2.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm reads the fields as UTC, which the trailing Z calls for; mktime would shift them by
    // the machine's time zone.
    return static_cast<int64_t>(::timegm(&tm));
  };
  // The labels are 10 and 9 characters long, and the date and time without the Z take 19.
  const int64_t start = epoch(cert.substr(from + 10, 19)), end = epoch(cert.substr(to + 9, 19));
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  ASSERT_GT(start, 0) << cert;
  // The extra hour is the one before now: 365 * 24 + 1 = 8761 hours, or 31539600 seconds.
  EXPECT_EQ(end - start, (365 * 24 + 1) * 3600) << cert;
  // The certificate was made before `now` was read, so start can only be earlier than now - 3600,
  // never later. The next check allows 600 seconds for the steps in between: with now at 10000,
  // start must lie from 5800 to 6400.
  EXPECT_LE(start, now - 3600) << cert;
  EXPECT_GE(start, now - 3600 - 600) << cert;
  // A client that never completes its handshake does not hold the others up.
  Fd silent = DialTCP(s.Port());
  // The silent client is already connected. If handshakes were taken one after another, this
  // client would wait behind it until its ten-second time-out and print nothing.
  std::string again = TLSSend(port, "", "third,");
  EXPECT_EQ(s.Next(), "third");
  EXPECT_EQ(again, "sent\n");
}

TEST(SocketServer, TLSFromCertificateFiles) {
  RegisterOnce();
  // Only the fresh directory is wanted: "x" is never created, and its name is cut off at the last
  // slash.
  std::string dir = SocketPath("x");
  dir = dir.substr(0, dir.rfind('/'));
  // -nodes leaves the key unencrypted, so the server can load it without a passphrase. If openssl
  // fails, the files are absent and Connect below reports it.
  Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir + "/k.pem -out " + dir +
        "/c.pem -days 2 -subj /CN=127.0.0.1");
  Server s(R"({"network":"tls","address":"127.0.0.1:0","address_cache":"addresses",)"
           R"("tls":{"cert_file":")" +
           dir + R"(/c.pem","key_file":")" + dir + R"(/k.pem"}})");
  ASSERT_FALSE(s.Connect());
  std::string port = std::to_string(s.Port());
  // The certificate signed itself, so the client can use the same file as its authority. "sent"
  // then means that verification passed.
  std::future<std::string> sent =
      std::async(std::launch::async, [&] { return TLSSend(port, dir + "/c.pem", "verified,"); });
  EXPECT_EQ(s.Next(), "verified");
  EXPECT_EQ(sent.get(), "sent\n");
}

TEST(SocketServer, ConnectErrors) {
  RegisterOnce();
  // Each pair is a config and a part of the error it must give; a part, because system or library
  // text may surround it. Network names are case-sensitive, and a certificate without a key is
  // refused unless self_signed is set.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"network":"TCP","address":"127.0.0.1:0"})",
       "socket network 'TCP' is not supported by this input"},
      {R"({"network":"tls","address":"127.0.0.1:0","tls":{"cert_file":"/x.pem"}})",
       "must specify either a certificate file or enable self signed"},
      {R"({"network":"tls","address":"127.0.0.1:0","tls":{"cert_file":"/nonexistent/c.pem",)"
       R"("key_file":"/nonexistent/k.pem"}})",
       "/nonexistent/c.pem"},
      {R"({"network":"tcp","address":"no-port"})", "listen tcp no-port: "},
  };
  for (const auto& [conf, want] : cases) {
    SCOPED_TRACE(conf);
    // The constructor expects the build to succeed, so these mistakes have to surface from Connect
    // and not earlier.
    Server s(conf);
    Error err = s.Connect();
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(want), std::string::npos) << err.message();
  }
  // An address in use.
  Fd taken = Bound(SOCK_STREAM);
  // `taken` stays open and listening until the end of the test, which keeps its port occupied
  // while the server tries to bind it.
  Server s(R"({"network":"tcp","address":"127.0.0.1:)" + std::to_string(PortOf(taken.fd)) +
           R"("})");
  Error err = s.Connect();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("Address already in use"), std::string::npos) << err.message();
}

TEST(SocketServer, ACacheThatCannotBeSetIsLoggedAndConnectSucceeds) {
  RegisterOnce();
  // The mock manager has no cache called "missing". The address is lost to readers of the cache,
  // but the listener itself must still come up.
  Server s(R"({"network":"tcp","address":"127.0.0.1:0","address_cache":"missing"})");
  ASSERT_FALSE(s.Connect());
  EXPECT_TRUE(s.Logged("Failed to set address in cache: "));
}

// The registered input on a free loopback tcp port (`more` adds to its settings), with a
// connection to it.
struct RegisteredInput {
  component::input::StreamedPtr input;
  Fd conn;
};
Result<RegisteredInput> StartRegistered(const std::string& more) {
  // No cache reports the address here, so the port is picked beforehand. It must be released
  // before the input binds it, or the bind would find it in use.
  Fd free_port = Bound(SOCK_STREAM);
  int port = PortOf(free_port.fd);
  free_port.Reset();
  RegisteredInput out;
  // `more` is spliced in before the closing brace, so it must be empty or begin with a comma, as
  // in ,"auto_replay_nacks":true.
  VT_ASSIGN_OR_RETURN(
      out.input, NewSocketServerInput(
                     Conf(SocketServerInputSpec(), R"({"network":"tcp","address":"127.0.0.1:)" +
                                                       std::to_string(port) + "\"" + more + "}"),
                     manager::mock::NewManager()));
  // The reader connects in the background: dial until the listener is up.
  if (!Eventually([&] {
        // Each attempt needs a new socket, since one whose connect failed cannot be relied on for
        // another try. The assignment closes the previous one.
        out.conn = Fd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a = Loopback(port);
        return ::connect(out.conn.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      })) {
    return Error("the listener never came up");
  }
  return out;
}

TEST(SocketServer, TheRegisteredInputDeliversThroughItsTransactionQueue) {
  RegisterOnce();
  Result<RegisteredInput> in = StartRegistered("");
  ASSERT_TRUE(in.ok()) << in.error().message();
  Fd& c = in->conn;
  c.Put("via the queue\n");
  auto [ctx, cancel] = vt::core::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto got = vt::core::RunSync(in->input->TransactionChan()->Receive(ctx));
  cancel();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(std::string(got->Payload.At(0).AsBytes().view()), "via the queue");
  // An empty Error acknowledges the message as delivered. This is done before the stop, so no
  // unanswered message is left behind.
  EXPECT_FALSE(vt::core::RunSync(got->Ack(Context::Background(), Error())));
  // WaitForClose gets a context without a deadline, so the stop has to be requested first.
  in->input->TriggerStopConsuming();
  EXPECT_FALSE(vt::core::RunSync(in->input->WaitForClose(Context::Background())));
}

// Through the registered input's layers, with and without the replay layer: lines already queued
// by the connection are taken at once, and still come in order, none lost or twice; with replay,
// a rejected line comes again before anything read two lines after it.
TEST(SocketServer, TheLayersGiveEveryLineOnceInOrder) {
  RegisterOnce();
  for (const bool replay : {true, false}) {
    SCOPED_TRACE(replay ? "replay" : "no replay");
    Result<RegisteredInput> in =
        StartRegistered(std::string(R"(,"auto_replay_nacks":)") + (replay ? "true" : "false"));
    ASSERT_TRUE(in.ok()) << in.error().message();
    std::string lines;
    std::vector<std::vector<std::string>> want;
    // Each line is its own number, so a lost, repeated or swapped line shows up in the comparison.
    for (int i = 1; i <= 3000; ++i) {
      want.push_back({std::to_string(i)});
      lines += want.back()[0] + "\n";
    }
    // All 3000 lines, 13893 bytes, go out in one send, so many are waiting by the time the reader
    // asks for them.
    in->conn.Put(lines);
    // Lines are rejected only in the replay round; without that layer a rejected line would not
    // come again and the lists would differ.
    EXPECT_EQ(component::testing::TakeAllRejectingSome(in->input->TransactionChan(), replay ? 7 : 0,
                                                       want.size()),
              want);
    in->input->TriggerStopConsuming();
    EXPECT_FALSE(vt::core::RunSync(in->input->WaitForClose(Context::Background())));
  }
}

}  // namespace
}  // namespace morva::impl::io
