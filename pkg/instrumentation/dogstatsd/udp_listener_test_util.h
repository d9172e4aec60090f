#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace vt::instrumentation::dogstatsd::testing {

// A UDP socket on 127.0.0.1 with a free port, for reading datagrams back in tests. Every read
// is bounded by a 5 s receive time-out.
class UDPListener {
 public:
  UDPListener() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    SetTimeout(5);
  }
  ~UDPListener() { close(fd_); }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // The next datagram, or none when nothing arrives within the time-out.
  std::optional<std::string> Read() {
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  void SetTimeout(int seconds, int micros = 0) {
    timeval tv{seconds, micros};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace vt::instrumentation::dogstatsd::testing
