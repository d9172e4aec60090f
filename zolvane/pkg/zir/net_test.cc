#include "zolvane/pkg/zir/net.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "kafkaproto/testing/peer.h"
#include "pkg/core/test_temp_dir.h"
#include "pkg/xnet/hostport.h"
#include "zolvane/pkg/zir/logger.h"
#include "zolvane/pkg/zir/net_errors.h"

namespace zolvane::zir {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using vt::core::Context;
using vt::core::Result;
using vt::core::RunSync;
using namespace std::chrono_literals;

// A CA and a server certificate for localhost and 127.0.0.1, made with the openssl tool.
class Certificates {
 public:
  Certificates() {
    const std::string& d = dir_.path();
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key",
         "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=zir test CA"},
        {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/server.key", "-out",
         d + "/server.csr", "-subj", "/CN=localhost"},
        {"sh", "-c",
         "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1' > '" + d +
             "/san.ext' && openssl x509 "
             "-req -in '" +
             d + "/server.csr' -CA '" + d + "/ca.pem' -CAkey '" + d +
             "/ca.key' -CAcreateserial -out '" + d + "/server.pem' -days 2 -extfile '" + d +
             "/san.ext'"},
    };
    for (const auto& argv : steps) {
      std::string err;
      ok_ = kafkaproto::testing::RunProgram(argv, "", 60000, nullptr, &err) == 0;
      if (!ok_) {
        error_ = err;
        return;
      }
    }
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string Path(const char* name) const { return dir_.File(name); }

 private:
  vt::core::testing::TempDir dir_{"zir_tls"};  // with the CA's key: removed with the object
  bool ok_ = false;
  std::string error_;
};

// Accepts TLS connections on loopback and echoes the first four bytes back; plain mode ends its
// side at once.
class Server {
 public:
  Server(const Certificates* certs)
      : ctx_(ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (certs != nullptr) {
      ctx_.use_certificate_chain_file(certs->Path("server.pem"));
      ctx_.use_private_key_file(certs->Path("server.key"), ssl::context::pem);
    }
    tls_ = certs != nullptr;
    thread_ = std::thread([this] { Run(); });
  }
  ~Server() {
    stop_ = true;
    boost::system::error_code ec;
    // Wake the accept with one last connection.
    tcp::socket s(io_);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Run() {
    while (!stop_) {
      boost::system::error_code ec;
      tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      if (ec || stop_) return;
      if (!tls_) {
        // Ends its side at once, reading what the client sent so that the close is a FIN, not
        // a reset for unread bytes.
        char buf[4096];
        sock.shutdown(tcp::socket::shutdown_send, ec);
        while (!ec) sock.read_some(asio::buffer(buf), ec);
        continue;
      }
      ssl::stream<tcp::socket> s(std::move(sock), ctx_);
      s.handshake(ssl::stream_base::server, ec);
      if (ec) continue;
      char buf[4];
      size_t n = asio::read(s, asio::buffer(buf), ec);
      if (!ec) asio::write(s, asio::buffer(buf, n), ec);
      s.shutdown(ec);
    }
  }
  asio::io_context io_;
  ssl::context ctx_;
  tcp::acceptor acceptor_;
  bool tls_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Warnings final : Logger {
  LogLevel Level() const override { return LogLevelDebug; }
  void Log(LogLevel l, std::string_view msg, const KeyVals&) override {
    if (l == LogLevelWarn) seen.push_back(std::string(msg));
  }
  std::vector<std::string> seen;
};

// Sends "ping" over TLS, whole or gathered from pieces, and returns what comes back.
Result<std::string> Echo(const std::string& addr, const TLSConfig& cfg, Logger* logger = nullptr,
                         bool gathered = false) {
  Result<std::shared_ptr<TLSContext>> tls = NewTLSContext(cfg, logger);
  if (!tls.ok()) return tls.error();
  auto run = [](std::string a, std::shared_ptr<TLSContext> t,
                bool inPieces) -> vt::core::Task<Result<std::string>> {
    Result<ConnPtr> conn = co_await DialTLSConn(Context::Background(), a, t, 10s);
    if (!conn.ok()) co_return conn.error();
    vt::core::Error err;
    if (inPieces) {
      std::vector<std::string_view> pieces;
      pieces.push_back("pi");
      pieces.push_back("");
      pieces.push_back("ng");
      err = co_await (*conn)->WriteGathered(Context::Background(), pieces);
    } else {
      err = co_await (*conn)->Write(Context::Background(), "ping");
    }
    if (err) co_return err;
    char buf[16];
    // A server still waiting for bytes that were not sent ends the read here, not the test.
    auto bounded = vt::core::WithTimeout(Context::Background(), 10s, vt::core::SystemClock());
    Result<size_t> n = co_await (*conn)->Read(bounded.first, std::span<char>(buf, 16));
    bounded.second();
    if (!n.ok()) co_return n.error();
    co_return std::string(buf, *n);
  };
  return RunSync(run(addr, *tls, gathered));
}

TEST(DialTLS, VerifiesTheBrokerUnlessToldNotTo) {
  Certificates certs;
  ASSERT_TRUE(certs.ok()) << "the openssl tool is required: " << certs.error();
  Server server(&certs);
  const std::string local = "localhost:" + std::to_string(server.port());
  const std::string ip = "127.0.0.1:" + std::to_string(server.port());

  // The defaults check the system's roots, which do not hold this CA.
  Result<std::string> system_roots = Echo(local, TLSConfig{});
  ASSERT_FALSE(system_roots.ok());
  EXPECT_NE(system_roots.error().message().find("failed to verify certificate"), std::string::npos)
      << system_roots.error().message();

  TLSConfig trusted{.ca_file = certs.Path("ca.pem")};
  EXPECT_EQ(Echo(local, trusted).value_or("failed"), "ping");
  EXPECT_EQ(Echo(ip, trusted).value_or("failed"), "ping");
  EXPECT_EQ(Echo(local, trusted, nullptr, true).value_or("failed"), "ping") << "written gathered";

  TLSConfig wrong_name = trusted;
  wrong_name.server_name = "broker.example";
  Result<std::string> mismatch = Echo(ip, wrong_name);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_NE(mismatch.error().message().find("failed to verify certificate"), std::string::npos)
      << mismatch.error().message();

  Warnings warnings;
  TLSConfig insecure{.insecure_skip_verify = true};
  EXPECT_EQ(Echo(local, insecure, &warnings).value_or("failed"), "ping");
  ASSERT_EQ(warnings.seen.size(), 1u);
  EXPECT_NE(warnings.seen[0].find("verification is turned off"), std::string::npos);
  EXPECT_TRUE(NewTLSContext(trusted, &warnings).ok());
  EXPECT_EQ(warnings.seen.size(), 1u) << "a verifying configuration warns of nothing";

  EXPECT_FALSE(NewTLSContext(TLSConfig{.ca_file = certs.Path("missing.pem")}).ok());
}

// A broker that closes right after the dial makes the handshake end in end of stream.
TEST(DialTLS, PlainBrokerEndsInEndOfStream) {
  Server plain(nullptr);
  Result<std::string> r =
      Echo("127.0.0.1:" + std::to_string(plain.port()), TLSConfig{.insecure_skip_verify = true});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().SameAs(vt::core::ErrEOF())) << r.error().message();
}

// One accepted plain connection, driven by the test with blocking calls. A receive buffer size
// above 0 is set before listening, so that the accepted socket advertises that small a window.
class PlainPeer {
 public:
  explicit PlainPeer(int receiveBuffer = 0) : acceptor_(io_) {
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    if (receiveBuffer > 0) {
      acceptor_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    }
    acceptor_.bind(at);
    acceptor_.listen();
  }
  std::string addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  tcp::socket& Accept() {
    acceptor_.accept(sock_);
    return sock_;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket sock_{io_};
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
  return s;
}

// A write far larger than the socket buffers cannot go out at once: it finishes once the peer
// reads, every byte in order, and a read on the same connection is answered meanwhile. Written
// whole, or gathered from pieces: more than one system call takes, empty ones among them, so
// that the write stops part way through a piece and goes on from there.
TEST(PlainConn, LargeWriteFinishesWhileReadsGoOn) {
  const std::string big = Pattern(size_t{32} << 20);
  for (bool gathered : {false, true}) {
    SCOPED_TRACE(gathered ? "gathered" : "whole");
    PlainPeer peer;
    Result<ConnPtr> conn = RunSync(DialTCP(Context::Background(), peer.addr(), 10s));
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    tcp::socket& remote = peer.Accept();

    std::vector<std::string_view> pieces;
    if (gathered) {
      size_t at = 0;
      for (size_t i = 0; at < big.size(); ++i) {
        // 0, 1, 4093 bytes and larger runs in turn, the last piece whatever is left.
        const size_t sizes[] = {0, 1, 4093, 100000, size_t{1} << 20};
        const size_t n = std::min(sizes[i % 5], big.size() - at);
        pieces.push_back(std::string_view(big).substr(at, n));
        at += n;
      }
      ASSERT_GT(pieces.size(), 64u);
    }
    std::atomic<bool> wrote{false};
    vt::core::Event written;
    auto write = [](ConnPtr c, const std::string* data, const std::vector<std::string_view>* ps,
                    std::atomic<bool>* flag, vt::core::Event done) -> vt::core::Task<void> {
      vt::core::Error err;
      if (ps->empty()) {
        err = co_await c->Write(Context::Background(), *data);
      } else {
        err = co_await c->WriteGathered(Context::Background(), *ps);
      }
      EXPECT_FALSE(err) << err.message();
      flag->store(true);
      done.Set();
    };
    vt::core::Spawn(write(*conn, &big, &pieces, &wrote, written));

    asio::write(remote, asio::buffer("pong", 4));
    auto read = [](ConnPtr c) -> vt::core::Task<Result<std::string>> {
      std::string got;
      char buf[8];
      while (got.size() < 4) {
        Result<size_t> n = co_await c->Read(Context::Background(), std::span<char>(buf, 8));
        if (!n.ok()) co_return n.error();
        got.append(buf, *n);
      }
      co_return got;
    };
    Result<std::string> got = RunSync(read(*conn));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, "pong");
    EXPECT_FALSE(wrote.load()) << "the peer has read nothing, so the write cannot have finished";

    std::string received(big.size(), '\0');
    asio::read(remote, asio::buffer(received));
    written.WaitBlocking();
    EXPECT_TRUE(received == big) << "the bytes arrived changed, lost or out of order";
    (*conn)->Close();
  }
}

// Bytes that name their own position: every 4-byte group holds its index, so that bytes
// written twice, left out or swapped are told apart from the right ones.
std::string Positions(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i / 4) >> (8 * (i % 4)));
  return s;
}

// Sets the send buffer of this process's socket whose local address is local ("ip:port").
bool ShrinkSendBuffer(const std::string& local, int bytes) {
  const int port = std::stoi(local.substr(local.rfind(':') + 1));
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || a.sin_family != AF_INET ||
        ntohs(a.sin_port) != port) {
      continue;
    }
    return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
  }
  return false;
}

// Gathered writes from a send buffer and through a window of a few kilobytes, read a few bytes
// at a time: nearly every system call stops part way through a piece, with more pieces than one
// call takes (64 for the socket layer, 1024 for the kernel), empty ones among them and runs of
// pieces smaller than what is left of the window. Two writes follow each other on the connection,
// and the peer reads both, byte for byte, in order.
TEST(PlainConn, GatheredWritesThroughATinyWindowArriveExact) {
  struct split {
    const char* name;
    size_t total;     // bytes of each write
    size_t smallest;  // piece sizes drawn from [smallest, largest]
    size_t largest;
    int emptyEvery;  // an empty piece after every this many, 0 for none
  } cases[] = {
      {"thousands of tiny pieces", size_t{40} << 10, 1, 9, 7},
      {"pieces around the window's size", size_t{1} << 20, 1000, 20000, 3},
      {"a produce frame's shape", size_t{2} << 20, 20, 300000, 2},
      {"a few large pieces", size_t{3} << 20, size_t{512} << 10, size_t{1} << 20, 1},
  };
  std::mt19937 rng(49);
  for (const split& c : cases) {
    SCOPED_TRACE(c.name);
    PlainPeer peer(4096);
    Result<ConnPtr> conn = RunSync(DialTCP(Context::Background(), peer.addr(), 10s));
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    tcp::socket& remote = peer.Accept();
    ASSERT_TRUE(ShrinkSendBuffer((*conn)->LocalAddr(), 4096));

    const std::string all = Positions(2 * c.total);
    std::vector<std::vector<std::string_view>> writes(2);
    for (size_t w = 0; w < 2; ++w) {
      const std::string_view mine = std::string_view(all).substr(w * c.total, c.total);
      std::uniform_int_distribution<size_t> size(c.smallest, c.largest);
      for (size_t at = 0, i = 1; at < mine.size(); ++i) {
        const size_t n = std::min(size(rng), mine.size() - at);
        writes[w].push_back(mine.substr(at, n));
        at += n;
        if (c.emptyEvery > 0 && i % static_cast<size_t>(c.emptyEvery) == 0) {
          writes[w].push_back(mine.substr(at, 0));
        }
      }
    }

    vt::core::Event written;
    std::atomic<int> failures{0};
    auto write = [](ConnPtr cn, const std::vector<std::vector<std::string_view>>* ws,
                    std::atomic<int>* failed, vt::core::Event done) -> vt::core::Task<void> {
      for (const std::vector<std::string_view>& pieces : *ws) {
        vt::core::Error err = co_await cn->WriteGathered(Context::Background(), pieces);
        if (err) {
          ADD_FAILURE() << err.message();
          failed->fetch_add(1);
        }
      }
      done.Set();
    };
    vt::core::Spawn(write(*conn, &writes, &failures, written));

    std::string received;
    received.reserve(all.size());
    std::uniform_int_distribution<size_t> chunk(1, 3000);
    char buf[3000];
    boost::system::error_code ec;
    while (received.size() < all.size() && !ec) {
      const size_t want = std::min(chunk(rng), all.size() - received.size());
      const size_t n = remote.read_some(asio::buffer(buf, want), ec);
      received.append(buf, n);
    }
    ASSERT_FALSE(ec) << ec.message();
    size_t same = 0;
    while (same < all.size() && received[same] == all[same]) ++same;
    EXPECT_EQ(same, all.size()) << "the bytes arrived changed, lost or out of order from byte "
                                << same;
    // Writes that send more than they were given wait for a reader: closing ends them.
    if (!written.WaitBlockingFor(10s)) {
      ADD_FAILURE() << "the writes go on after every byte arrived";
      remote.close();
      written.WaitBlocking();
      (*conn)->Close();
      continue;
    }
    EXPECT_EQ(failures.load(), 0);
    (*conn)->Close();
    const size_t more = asio::read(remote, asio::buffer(buf), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(more, 0u) << "bytes beyond the two writes";
  }
}

// A read that waits for bytes ends when its context does, and one that starts after Close
// fails at once; the connection never hangs on either.
TEST(PlainConn, WaitingReadEndsWithItsContextAndAfterClose) {
  PlainPeer peer;
  Result<ConnPtr> conn = RunSync(DialTCP(Context::Background(), peer.addr(), 10s));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  peer.Accept();

  auto [ctx, cancel] = vt::core::WithCancel(Context::Background());
  vt::core::Event started;
  auto read = [](ConnPtr c, Context ctx,
                 vt::core::Event started) -> vt::core::Task<vt::core::Error> {
    char buf[8];
    started.Set();
    Result<size_t> n = co_await c->Read(ctx, std::span<char>(buf, 8));
    co_return n.ok() ? vt::core::Error("read returned bytes nobody sent") : n.error();
  };
  auto op = vt::core::asio::co_spawn(vt::core::Executor::Default().executor(),
                                     read(*conn, ctx, started), vt::core::asio::use_future);
  started.WaitBlocking();
  cancel();
  vt::core::Error err = op.get();
  ASSERT_TRUE(err);
  EXPECT_TRUE(vt::core::Is(err, vt::core::ErrCanceled())) << err.message();

  (*conn)->Close();
  auto readAfterClose = [](ConnPtr c) -> vt::core::Task<vt::core::Error> {
    char buf[8];
    Result<size_t> n = co_await c->Read(Context::Background(), std::span<char>(buf, 8));
    co_return n.ok() ? vt::core::Error("read after close returned bytes") : n.error();
  };
  vt::core::Error closed = RunSync(readAfterClose(*conn));
  ASSERT_TRUE(closed);
  EXPECT_TRUE(vt::core::Is(closed, ErrNetClosed())) << closed.message();
}

// A task started here runs on the calling thread until its first wait and on the loop after it:
// a resumption from a post, from an event set on another thread and from a timer all come back
// on the loop, never on the thread that started the task.
TEST(SpawnHere, StartsOnTheCallerAndGoesOnOnTheLoop) {
  struct seen {
    std::thread::id started;
    bool startedOnLoop = true;
    bool startingHere = false;
    bool afterPostOnLoop = false;
    bool afterEventOnLoop = false;
    bool afterTimerOnLoop = false;
    bool stillStartingHere = true;
  };
  auto s = std::make_shared<seen>();
  vt::core::Event set, done;
  auto task = [](std::shared_ptr<seen> s, vt::core::Event set,
                 vt::core::Event done) -> vt::core::Task<void> {
    s->started = std::this_thread::get_id();
    s->startedOnLoop = OnConnLoop();
    s->startingHere = StartingHere();
    const auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    s->afterPostOnLoop = OnConnLoopFor(0);
    (void)co_await vt::core::WaitEvent(set);
    s->afterEventOnLoop = OnConnLoopFor(0);
    asio::steady_timer t(ex, 1ms);
    co_await t.async_wait(asio::use_awaitable);
    s->afterTimerOnLoop = OnConnLoopFor(0);
    s->stillStartingHere = StartingHere();
    done.Set();
  };
  SpawnHere(0, task(s, set, done), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  EXPECT_FALSE(StartingHere());
  EXPECT_EQ(s->started, std::this_thread::get_id());
  EXPECT_FALSE(s->startedOnLoop);
  EXPECT_TRUE(s->startingHere);
  std::thread other([set]() mutable { set.Set(); });
  other.join();
  RunSync(vt::core::WaitEvent(done));
  EXPECT_TRUE(s->afterPostOnLoop);
  EXPECT_TRUE(s->afterEventOnLoop);
  EXPECT_TRUE(s->afterTimerOnLoop);
  EXPECT_FALSE(s->stillStartingHere);
}

// What a task started here hands to another task started here stays with that task's loop: work
// dispatched to the other task's executor during the start (as an answer's promise resumes the
// task that awaits it) runs on the other task's loop, not inline on the starting thread.
TEST(SpawnHere, WorkDispatchedToAnotherStartedTaskRunsOnItsLoop) {
  std::optional<asio::any_io_executor> other;
  vt::core::Event ready, ran;
  std::atomic<bool> ranOnItsLoop{false};
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  auto keeper = [](std::optional<asio::any_io_executor>* out,
                   vt::core::Event ready) -> vt::core::Task<void> {
    *out = co_await asio::this_coro::executor;
    ready.Set();
  };
  auto dispatcher = [](asio::any_io_executor to, vt::core::Event ran,
                       std::atomic<bool>* onLoop) -> vt::core::Task<void> {
    asio::dispatch(to, [ran, onLoop]() mutable {
      onLoop->store(OnConnLoopFor(1));
      ran.Set();
    });
    co_return;
  };
  SpawnHere(1, keeper(&other, ready), rethrow);
  RunSync(vt::core::WaitEvent(ready));
  ASSERT_TRUE(other.has_value());
  SpawnHere(0, dispatcher(*other, ran, &ranOnItsLoop), rethrow);
  RunSync(vt::core::WaitEvent(ran));
  EXPECT_TRUE(ranOnItsLoop.load());
}

TEST(TLSConfig, PrintsNoKeyMaterial) {
  TLSConfig c{.ca_file = "/etc/ca.pem", .cert_pem = "CERT", .key_pem = "SECRET-KEY-BYTES"};
  std::string s = c.String();
  EXPECT_EQ(s.find("SECRET-KEY-BYTES"), std::string::npos) << s;
  EXPECT_NE(s.find("/etc/ca.pem"), std::string::npos) << s;
  EXPECT_NE(s.find("key set: yes"), std::string::npos) << s;
}

}  // namespace
}  // namespace zolvane::zir

namespace zolvane::zir {
namespace {

TEST(SplitHostPort, Forms) {
  struct {
    const char* addr;
    const char* host;
    const char* port;
    const char* err;
  } cases[] = {
      {"b1:9092", "b1", "9092", nullptr},
      {"[::1]:9092", "::1", "9092", nullptr},
      {":9092", "", "9092", nullptr},
      {"b1", nullptr, nullptr, "address b1: missing port in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"::1:9092", nullptr, nullptr, "address ::1:9092: too many colons in address"},
      {"[::1:9092", nullptr, nullptr, "address [::1:9092: missing ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = vt::xnet::SplitHostPort(c.addr);
    if (c.err == nullptr) {
      ASSERT_TRUE(r.ok()) << c.addr << ": " << r.error().message();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

}  // namespace
}  // namespace zolvane::zir
