#pragma once

// Loopback peers for the socket connector tests: plain blocking sockets on the test's thread,
// every wait bounded so that a broken component fails the test instead of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "morva/internal/bundle/management.h"
#include "morva/internal/impl/scanner/register.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::impl::io::testing {

// The scanners the connectors are configured with.
inline void RegisterOnce() {
  static const vt::core::Error err = scanner::RegisterScanners(*bundle::GlobalEnvironment());
  ASSERT_FALSE(err) << err.message();
}

// How long a peer waits for the component before the test fails.
inline constexpr int kPeerWaitMillis = 10000;

inline bool WaitReadable(int fd, int millis = kPeerWaitMillis) {
  struct pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, millis) == 1;
}

// Waits for cond, checking again whenever the condition could have changed; false at the
// deadline.
inline bool Eventually(const std::function<bool()>& cond, int millis = kPeerWaitMillis) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    Reset();
    fd = o.fd;
    o.fd = -1;
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void Put(const std::string& s) const {
    EXPECT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
  }
  // Everything until the peer closes.
  std::string ReadAll() const {
    std::string out;
    char buf[4096];
    while (WaitReadable(fd)) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }
  // One read's worth (one datagram); empty at the end or after the wait.
  std::string ReadSome() const {
    char buf[65536];
    if (!WaitReadable(fd)) return {};
    ssize_t n = ::read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }
  // Sends a reset instead of a clean close.
  void Abort() {
    struct linger l = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Reset();
  }
};

inline sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A tcp or udp socket bound to 127.0.0.1 on a free port; tcp ones listen with `backlog`.
inline Fd Bound(int type, int backlog = 16) {
  Fd f(::socket(AF_INET, type, 0));
  sockaddr_in a = Loopback(0);
  EXPECT_EQ(::bind(f.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(f.fd, backlog), 0);
  }
  return f;
}

inline Fd BoundUnix(const std::string& path) {
  Fd f(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  EXPECT_EQ(::bind(f.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(f.fd, 16), 0);
  return f;
}

inline Fd Accept(const Fd& l) {
  if (!WaitReadable(l.fd)) return Fd();
  return Fd(::accept(l.fd, nullptr, nullptr));
}

inline Fd DialTCP(int port) {
  Fd f(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = Loopback(port);
  EXPECT_EQ(::connect(f.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return f;
}

inline Fd DialUnix(const std::string& path) {
  Fd f(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  EXPECT_EQ(::connect(f.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return f;
}

// A path for `name` in a fresh directory of its own. The directories live under one scratch
// directory of the test process, removed with everything in it when the process exits.
inline std::string SocketPath(const std::string& name) {
  static const vt::core::testing::TempDir scratch("morva_sock");
  static std::atomic<int> next{0};
  std::string dir = scratch.File(std::to_string(next.fetch_add(1)));
  ::mkdir(dir.c_str(), 0700);
  return dir + "/" + name;
}

}  // namespace morva::impl::io::testing
