#pragma once

// A loopback TCP proxy for tests of dropped connections: it passes bytes both ways between its
// clients and one upstream port and, on each of its first `resets` connections, resets the
// connection to the client (TCP RST) once `reset_after` bytes of the answer went through.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/xhttp/test_util.h"

namespace vt::blob::testing {

class ResetProxy {
 public:
  ResetProxy(int upstream_port, size_t reset_after, int resets)
      : upstream_port_(upstream_port), reset_after_(reset_after), resets_left_(resets) {}

  int port() const { return acceptor_.port(); }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port()); }
  int Connections() const { return acceptor_.Connections(); }
  int Resets() const { return resets_done_; }

 private:
  static bool SendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  void Pump(int client, bool reset) {
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(upstream_port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      ::close(client);
      return;
    }
    size_t down = 0;  // answer bytes passed to the client
    char buf[16 << 10];
    bool client_open = true, up_open = true;
    while (!acceptor_.stopping() && (client_open || up_open)) {
      pollfd p[2] = {{client, static_cast<short>(client_open ? POLLIN : 0), 0},
                     {up, static_cast<short>(up_open ? POLLIN : 0), 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) {
          client_open = false;
          ::shutdown(up, SHUT_WR);
        } else if (!SendAll(up, buf, static_cast<size_t>(n))) {
          break;
        }
      }
      if (p[1].revents) {
        ssize_t n = ::recv(up, buf, sizeof buf, 0);
        if (n <= 0) {
          up_open = false;
          ::shutdown(client, SHUT_WR);
          continue;
        }
        size_t pass = static_cast<size_t>(n);
        if (reset && down + pass >= reset_after_) {
          SendAll(client, buf, reset_after_ - down);
          // Closing with a zero linger time sends RST instead of FIN.
          linger lg{1, 0};
          ::setsockopt(client, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
          ++resets_done_;
          break;
        }
        if (!SendAll(client, buf, pass)) break;
        down += pass;
      }
    }
    ::close(client);
    ::close(up);
  }

  const int upstream_port_;
  const size_t reset_after_;
  std::atomic<int> resets_left_;
  std::atomic<int> resets_done_{0};
  // Last: its connections end before the members above go.
  xhttp::testing::LoopbackAcceptor acceptor_{
      [this](int client) { Pump(client, resets_left_.fetch_sub(1) > 0); }};
};

}  // namespace vt::blob::testing
