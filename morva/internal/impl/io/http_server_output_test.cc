// The `http_server` output as a user runs it: `morva run` with an `http_server` input feeding
// the output, curl polling and streaming from it.

#include "morva/internal/impl/io/http_server_output.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/io/http_server_test_util.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "pkg/core/test_command.h"
#include "tests/e2e/process.h"

namespace morva::impl::io {
namespace {

using std::chrono::milliseconds;
using vt::core::Error;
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

// A HEAD, when allowed, is answered with the headers alone and takes no batch: its answer
// carries no body, so a batch it took would be acknowledged without having reached anyone.
TEST_F(HTTPServerOutputTest, HeadTakesNoBatch) {
  StartLoop("    timeout: 3s\n    stream_path: /stream\n    allowed_verbs: [ GET, HEAD ]\n");
  Background("curl -s -m 20 --noproxy '*' -w '|%{http_code}' --data-binary kept " + In(),
             "post.out");
  EXPECT_EQ(StatusAndBody("-I " + URL("/get")).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusAndBody("-I " + URL("/stream")).substr(0, 15), "HTTP/1.1 200 OK");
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

// A loopback client that speaks raw bytes, and may read nothing at all: with a small receive
// buffer, an answer of a few MiB then fills what the sockets hold and the server's write waits.
class RawClient {
 public:
  RawClient(int port, bool small_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (small_buffer) {
      int bytes = 4096;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~RawClient() {
    Stop();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  bool Send(const std::string& s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Bytes that arrived and were not read.
  int Unread() const {
    int n = 0;
    ::ioctl(fd_, FIONREAD, &n);
    return n;
  }
  // Reads until the server closes (or 10 s pass without a byte); how many bytes came.
  size_t Drain() {
    size_t total = 0;
    char b[64 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd_, b, sizeof(b), 0);
      if (n <= 0) return total;
      total += static_cast<size_t>(n);
    }
  }
  // Reads into `got` until the connection ends or Stop.
  void ReadInBackground() {
    reader_ = std::thread([this] {
      char b[64 * 1024];
      for (;;) {
        ssize_t n = ::recv(fd_, b, sizeof(b), 0);
        if (n < 0 && errno == EAGAIN && !stop_) continue;
        if (n <= 0) return;
        std::lock_guard lock(mu_);
        got_.append(b, static_cast<size_t>(n));
      }
    });
  }
  void Stop() {
    if (!reader_.joinable()) return;
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
  }
  std::string Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string got_;
};

// The acknowledgements of the batches the test hands to the output, by name.
struct Acks {
  std::mutex mu;
  std::map<std::string, std::vector<Error>> by_name;

  static vt::core::Task<Error> Record(std::shared_ptr<Acks> acks, std::string name, Error err) {
    std::lock_guard lock(acks->mu);
    acks->by_name[name].push_back(std::move(err));
    co_return Error();
  }
  // The first acknowledgement of the batch, within 20 s; none when it did not come.
  std::optional<Error> Await(const std::string& name) {
    bool came = vt::e2e::WaitUntil(
        [&] {
          std::lock_guard lock(mu);
          return !by_name[name].empty();
        },
        milliseconds(20000));
    if (!came) return std::nullopt;
    std::lock_guard lock(mu);
    return by_name[name].front();
  }
};

// The output on an address of its own, fed by hand.
class OwnOutput {
 public:
  explicit OwnOutput(const std::string& timeout) {
    (void)pure::testing::Env();
    port_ = vt::e2e::FreeLoopbackPort();
    vt::core::Result<component::output::StreamedPtr> out = NewHTTPServerOutput(
        pure::testing::Conf(HTTPServerOutputSpec(), R"({"address": "127.0.0.1:)" +
                                                        std::to_string(port_) +
                                                        R"(", "timeout": ")" + timeout + R"("})"),
        manager::mock::NewManager());
    EXPECT_TRUE(out.ok()) << out.error().message();
    if (!out.ok()) return;
    out_ = *out;
    EXPECT_FALSE(out_->Consume(queue_));
    EXPECT_TRUE(vt::e2e::WaitUntil([&] { return vt::e2e::Accepts(port_); }, milliseconds(30000)));
  }
  ~OwnOutput() {
    if (!out_) return;
    out_->TriggerCloseNow();
    auto bounded = vt::core::WithTimeout(vt::core::Context(), std::chrono::seconds(20));
    EXPECT_FALSE(vt::core::RunSync(out_->WaitForClose(bounded.first)));
    bounded.second();
  }
  int port() const { return port_; }
  bool ok() const { return out_ != nullptr; }

  // Hands the output a batch of `count` messages of `bytes` bytes of `fill` each.
  void Send(const std::string& name, size_t count, size_t bytes, char fill) {
    std::vector<message::Part> parts;
    for (size_t i = 0; i < count; ++i) parts.emplace_back(value::Bytes(std::string(bytes, fill)));
    std::shared_ptr<Acks> acks = acks_;
    message::Transaction t = message::NewTransactionFunc(
        message::Batch(std::move(parts)), [acks, name](vt::core::Context, Error err) {
          return Acks::Record(acks, name, std::move(err));
        });
    EXPECT_FALSE(vt::core::RunSync(queue_->Send(vt::core::Context(), std::move(t))));
  }
  Acks& acks() { return *acks_; }

 private:
  int port_ = 0;
  component::TransactionQueuePtr queue_ = std::make_shared<component::TransactionQueue>(0);
  component::output::StreamedPtr out_;
  std::shared_ptr<Acks> acks_ = std::make_shared<Acks>();
};

// A client that reads none of its answer on `path` or of its websocket is dropped once a write
// makes no progress for `timeout`, and the batch it was being sent goes back to the stream
// rejected, instead of the write waiting for as long as the client pleases.
TEST(HTTPServerOutputWriteTest, ClientThatReadsNothingIsDroppedAndItsBatchRejected) {
  struct Case {
    const char* name;
    std::string request;
    size_t messages;
    size_t bytes;
  };
  const Case cases[] = {
      {"path", "GET /get HTTP/1.1\r\nHost: x\r\n\r\n", 1, size_t{16} << 20},
      {"ws",
       "GET /get/ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       512, 16 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnOutput out("2s");
    ASSERT_TRUE(out.ok());
    RawClient client(out.port(), true);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(c.request));
    out.Send("big", c.messages, c.bytes, 'x');
    std::optional<Error> ack = out.acks().Await("big");
    EXPECT_TRUE(ack.has_value()) << "the batch is still held by a client that reads nothing";
    if (ack) EXPECT_TRUE(*ack) << "a batch the client never took was acknowledged as delivered";
    // The answer was cut off, not left to finish once the client reads again.
    EXPECT_LT(client.Drain(), c.messages * c.bytes);
  }
}

// On `stream_path`, a client that stops reading holds up neither the stream nor the client that
// reads: the batch it was being sent comes back rejected within `timeout`, and delivered again it
// reaches the other client whole.
TEST(HTTPServerOutputWriteTest, StreamClientThatStopsReadingHoldsUpNobody) {
  OwnOutput out("2s");
  ASSERT_TRUE(out.ok());
  const std::string request = "GET /get/stream HTTP/1.1\r\nHost: x\r\n\r\n";
  const size_t kBig = size_t{16} << 20;
  RawClient stuck(out.port(), true);
  ASSERT_TRUE(stuck.ok());
  ASSERT_TRUE(stuck.Send(request));
  // The only client takes the batch: more than the answer's head arrives.
  out.Send("big", 1, kBig, 'x');
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return stuck.Unread() > 1000; }, milliseconds(20000)));

  RawClient reader(out.port(), false);
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(reader.Send(request));
  reader.ReadInBackground();
  for (int i = 1; i <= 3; ++i) {
    std::string name = "m" + std::to_string(i);
    out.Send(name, 1, 2, static_cast<char>('0' + i));
    std::optional<Error> ack = out.acks().Await(name);
    ASSERT_TRUE(ack.has_value()) << name;
    EXPECT_FALSE(*ack) << name << ": " << ack->message();
  }
  // Each acknowledged once written to the socket: the reader has them a moment later.
  EXPECT_TRUE(vt::e2e::WaitUntil(
      [&] {
        const std::string got = reader.Got();
        return got.find("11\n") != std::string::npos && got.find("33\n") != std::string::npos;
      },
      milliseconds(20000)))
      << reader.Got();

  std::optional<Error> big = out.acks().Await("big");
  ASSERT_TRUE(big.has_value()) << "the batch is still held by a client that stopped reading";
  EXPECT_TRUE(*big) << "a batch the client never took was acknowledged as delivered";
  EXPECT_LT(stuck.Drain(), kBig);

  // Delivered again, as the stream does with a rejected batch.
  out.Send("big again", 1, kBig, 'x');
  std::optional<Error> again = out.acks().Await("big again");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again) << again->message();
  // Acknowledged once written to the socket: the reader takes the last of it a moment later.
  auto xs = [&] {
    std::string got = reader.Got();
    return static_cast<size_t>(std::count(got.begin(), got.end(), 'x'));
  };
  EXPECT_TRUE(vt::e2e::WaitUntil([&] { return xs() >= kBig; }, milliseconds(20000)));
  EXPECT_EQ(xs(), kBig);
  reader.Stop();
}

}  // namespace
}  // namespace morva::impl::io
