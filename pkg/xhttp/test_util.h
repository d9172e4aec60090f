#pragma once

// Helpers of the HTTP tests: a server on a free loopback port, a stub that answers with more
// than a client takes in, and synchronous runs of tasks.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/executor.h"
#include "pkg/xhttp/client.h"
#include "pkg/xhttp/server.h"
#include "pkg/xhttp/wait.h"

namespace vt::xhttp::testing {

// A body without end, every byte `fill`: for answers streamed to a peer that does not read them,
// or past a cap.
class EndlessBody final : public BodyReader {
 public:
  explicit EndlessBody(char fill = 'z') : fill_(fill) {}
  core::Task<core::Result<size_t>> Read(core::Context, char* p, size_t len) override {
    std::memset(p, fill_, len);
    co_return len;
  }
  void Close() override {}

 private:
  char fill_;
};

// Runs a task to completion from the test thread (values need not be default-constructible).
template <class T>
T Await(core::Task<T> task) {
  auto wrapped = [](core::Task<T> t) -> core::Task<std::optional<T>> {
    co_return co_await std::move(t);
  };
  return std::move(*core::RunSync(wrapped(std::move(task))));
}

inline core::Task<core::Error> WaitEvent(const core::Event& ev, const core::Context& ctx) {
  return WaitEventSafe(ev, ctx);
}
inline core::Task<core::Error> SleepFor(core::Duration d) {
  return SleepSafe(core::Context::Background(), d);
}

class TestServer {
 public:
  explicit TestServer(ServerConfig cfg = {}) {
    if (cfg.addr.empty()) cfg.addr = "127.0.0.1:0";
    server_ = std::make_unique<Server>(std::move(cfg));
  }
  ~TestServer() { Stop(); }

  Server& server() { return *server_; }
  ServeMux& mux() { return server_->GetMux(); }

  void Start() {
    core::Error e = server_->Listen();
    ASSERT_FALSE(e) << e.message();
    done_ = boost::asio::co_spawn(core::Executor::Default().executor(), server_->ListenAndServe(),
                                  boost::asio::use_future);
  }

  // Closes gracefully and returns what ListenAndServe returned.
  core::Error Stop() {
    if (!done_.valid()) return core::Error();
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
    core::Error close_err = core::RunSync(server_->Close(ctx));
    cancel();
    EXPECT_FALSE(close_err) << close_err.message();
    if (done_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "ListenAndServe did not return";
      return core::Error("timeout");
    }
    return done_.get();
  }

  uint16_t port() const { return server_->Port(); }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }

 private:
  std::unique_ptr<Server> server_;
  std::future<core::Error> done_;
};

// Accepts connections on a free loopback port and serves each on a thread of its own until it
// is destroyed; `serve` owns the socket and closes it, and ends once stopping() is true.
class LoopbackAcceptor {
 public:
  explicit LoopbackAcceptor(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int bound = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    EXPECT_EQ(bound, 0);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~LoopbackAcceptor() {
    stop_ = true;
    acceptor_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard l(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  int Connections() const { return connections_; }
  bool stopping() const { return stop_; }

  // Reads a request's head from a served socket: up to its blank line, the peer's close or the
  // acceptor's stop. Bytes of the body that came with it are included.
  std::string ReadHead(int fd) const {
    std::string req;
    char buf[16 << 10];
    while (req.find("\r\n\r\n") == std::string::npos && !stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    return req;
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(listen_fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      std::lock_guard l(mu_);
      conns_.emplace_back([this, c] { serve_(c); });
    }
  }

  std::function<void(int fd)> serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::thread acceptor_;
};

// A loopback stub that answers every request, one per connection, with a body larger than a
// client should take in, and counts the body bytes it got out before the client went away.
class OversizedAnswerServer {
 public:
  enum class Body {
    kAnnounced,      // "Content-Length: <announced>", then filler up to that length
    kEndlessChunks,  // chunked, chunk after chunk, never the last one
    kUntilClose,     // no length: filler until the connection ends
    // Chunked, then `announced` bytes of framing that never ends, and the connection closed:
    kChunkSizeLine,  // a chunk-size line whose extension runs on
    kTrailerLine,    // after the last chunk, a trailer field whose value runs on
    kTrailerFields,  // after the last chunk, short trailer fields one after another
    // `announced` bytes of "100 Continue" answers before the answer itself, with no body.
    kInformational,
  };

  OversizedAnswerServer(int status, Body body, uint64_t announced = 0,
                        std::string content_type = "application/json")
      : status_(status), body_(body), announced_(announced), type_(std::move(content_type)) {}

  int port() const { return acceptor_.port(); }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  // Requests answered so far.
  int Requests() const { return requests_; }
  uint64_t BodyBytesSent() const { return sent_; }

 private:
  // Reads one request, header and declared body.
  bool ReadRequest(int c) {
    std::string in;
    char buf[4096];
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!WaitFor(c, POLLIN)) return false;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
    uint64_t body = 0;
    for (size_t at = 0; (at = in.find("\r\n", at)) != std::string::npos && at < end;) {
      at += 2;
      if (strncasecmp(in.c_str() + at, "Content-Length:", 15) == 0) {
        body = std::strtoull(in.c_str() + at + 15, nullptr, 10);
      }
    }
    uint64_t have = in.size() - end - 4;
    while (have < body) {
      if (!WaitFor(c, POLLIN)) return false;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      have += static_cast<uint64_t>(n);
    }
    return true;
  }

  // Waits for the socket while the stub runs.
  bool WaitFor(int c, short events) {
    while (!stopping()) {
      pollfd p{c, events, 0};
      int r = ::poll(&p, 1, 20);
      if (r < 0) return false;
      if (r > 0) return (p.revents & (POLLERR | POLLNVAL)) == 0;
    }
    return false;
  }

  bool SendAll(int c, const char* p, size_t n) {
    while (n > 0) {
      if (!WaitFor(c, POLLOUT)) return false;
      ssize_t w = ::send(c, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  void Serve(int c) {
    if (!ReadRequest(c)) return;
    ++requests_;
    std::string head =
        "HTTP/1.1 " + std::to_string(status_) + " Stub\r\nContent-Type: " + type_ + "\r\n";
    if (body_ == Body::kAnnounced) head += "Content-Length: " + std::to_string(announced_) + "\r\n";
    const bool framing = body_ == Body::kChunkSizeLine || body_ == Body::kTrailerLine ||
                         body_ == Body::kTrailerFields;
    if (body_ == Body::kEndlessChunks || framing) head += "Transfer-Encoding: chunked\r\n";
    if (body_ == Body::kUntilClose) head += "Connection: close\r\n";
    head += "\r\n";
    if (body_ == Body::kInformational) {
      std::string interim;
      while (interim.size() < (64 << 10)) interim += "HTTP/1.1 100 Continue\r\n\r\n";
      for (uint64_t out = 0; out < announced_ && !stopping(); out += interim.size()) {
        if (!SendAll(c, interim.data(), interim.size())) return;
        sent_ += interim.size();
      }
      head.insert(head.size() - 2, "Content-Length: 0\r\n");
    }
    if (!SendAll(c, head.data(), head.size())) return;
    if (framing) {
      std::string start = body_ == Body::kChunkSizeLine ? "1;" : "0\r\n";
      if (body_ == Body::kTrailerLine) start += "X-Trailer: ";
      if (!SendAll(c, start.data(), start.size())) return;
      std::string piece;
      while (piece.size() < (64 << 10)) piece += body_ == Body::kTrailerFields ? "X-T: v\r\n" : "x";
      for (uint64_t out = 0; out < announced_ && !stopping(); out += piece.size()) {
        if (!SendAll(c, piece.data(), piece.size())) return;
        sent_ += piece.size();
      }
      return;
    }
    const std::string filler(64 << 10, 'x');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", filler.size());
    for (uint64_t left = announced_; !stopping();) {
      size_t n = filler.size();
      if (body_ == Body::kAnnounced) {
        if (left == 0) break;
        n = static_cast<size_t>(std::min<uint64_t>(left, n));
        left -= n;
      }
      if (body_ == Body::kEndlessChunks && !SendAll(c, size_line, std::strlen(size_line))) return;
      if (!SendAll(c, filler.data(), n)) return;
      sent_ += n;
      if (body_ == Body::kEndlessChunks && !SendAll(c, "\r\n", 2)) return;
    }
    // The whole announced body is out: hold the connection until the client leaves.
    char b;
    while (WaitFor(c, POLLIN) && ::recv(c, &b, 1, 0) > 0) {
    }
  }

  bool stopping() const { return acceptor_.stopping(); }

  const int status_;
  const Body body_;
  const uint64_t announced_;
  const std::string type_;
  std::atomic<int> requests_{0};
  std::atomic<uint64_t> sent_{0};
  // Last: its connections end before the members above go.
  LoopbackAcceptor acceptor_{[this](int c) {
    Serve(c);
    ::close(c);
  }};
};

}  // namespace vt::xhttp::testing
