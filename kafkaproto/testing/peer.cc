/*
 * Provides both ends of a loopback Kafka connection for tests, and runs child programs with
 * captured output. A RecordingBroker starts an accept thread, which starts one Serve thread per
 * connection; Serve reads a frame, decodes and records it, and sends what the answer function
 * returns. Serve and Client use the same frame helpers. The broker's threads share an atomic stop
 * flag and, under mu_, the recorded lists; their waits are cut into short polls so that the flag
 * is noticed soon.
 */
#include "kafkaproto/testing/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "tests/e2e/process.h"

namespace kafkaproto::testing {

namespace {

// Reads exactly n bytes, waiting at most timeout_ms for each chunk; false on timeout or close.
bool ReadFull(int fd, char* p, size_t n, int timeout_ms, const std::atomic<bool>* stop) {
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    int waited = 0;
    for (;;) {
      // Waits in slices of 100 ms to look at the stop flag in between. A timeout of 250 gives up
      // after the third empty slice, at 300 ms; the count starts again with each chunk received.
      int rc = poll(&pfd, 1, 100);
      if (rc > 0) break;
      if (rc < 0 && errno != EINTR) return false;
      waited += 100;
      if ((stop && stop->load()) || waited >= timeout_ms) return false;
    }
    ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteFull(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes a send to a closed connection return an error instead of raising SIGPIPE.
    // A send may take only part of the data, hence the loop.
    ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

std::optional<std::string> ReadFrame(int fd, int timeout_ms, const std::atomic<bool>* stop) {
  char sz[4];
  if (!ReadFull(fd, sz, 4, timeout_ms, stop)) return std::nullopt;
  // The size is big-endian: 00 00 01 02 is 258. The casts to uint8_t keep bytes from 0x80 up from
  // being sign-extended where char is signed.
  uint32_t n = (uint32_t{static_cast<uint8_t>(sz[0])} << 24) |
               (uint32_t{static_cast<uint8_t>(sz[1])} << 16) |
               (uint32_t{static_cast<uint8_t>(sz[2])} << 8) | uint32_t{static_cast<uint8_t>(sz[3])};
  // Checked before the body is allocated, so a garbled size cannot ask for gigabytes. A size of 0
  // is valid and yields an empty string, not nullopt.
  if (n > (64u << 20)) return std::nullopt;
  std::string body(n, '\0');
  if (!ReadFull(fd, body.data(), n, timeout_ms, stop)) return std::nullopt;
  return body;
}

}  // namespace

RecordingBroker::RecordingBroker(AnswerFn answer) : answer_(std::move(answer)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      listen(listen_fd_, 16) == 0) {
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Started here rather than in the initializer list: mu_ and the vectors the thread uses are
  // declared after acceptor_ and would not be constructed yet.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

RecordingBroker::~RecordingBroker() {
  // The acceptor is joined first, so no connection can be added once conns_ is taken. Those
  // threads are joined without holding mu_, since Serve locks it to record a request and the join
  // would otherwise deadlock.
  stop_ = true;
  acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard<std::mutex> l(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  close(listen_fd_);
}

std::vector<std::string> RecordingBroker::Requests() {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

std::vector<std::string> RecordingBroker::Failures() {
  std::lock_guard<std::mutex> l(mu_);
  return failures_;
}

void RecordingBroker::AcceptLoop() {
  while (!stop_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> l(mu_);
    conns_.emplace_back([this, fd] { Serve(fd); });
  }
}

void RecordingBroker::Serve(int fd) {
  while (!stop_) {
    // The timeout of about 12 days leaves idle clients connected; in practice the wait ends by
    // data, a close or stop_.
    auto req = ReadFrame(fd, 1 << 30, &stop_);
    if (!req) break;
    auto decoded = DecodeRequest(*req);
    {
      std::lock_guard<std::mutex> l(mu_);
      // Recorded before the answer goes out, so a test that has received a response finds its
      // request in Requests(). Requests that do not decode are kept too.
      requests_.push_back(*req);
      if (!decoded.ok()) failures_.push_back(decoded.error().message());
    }
    if (!decoded.ok()) break;
    // Called without the lock and from several threads when there are several connections, so the
    // function must cope with concurrent calls. A slow answer delays only its own connection.
    std::unique_ptr<Response> resp = answer_(*decoded);
    if (!resp) continue;
    std::string frame;
    if (vt::core::Error err =
            AppendResponseFrame(frame, *resp, decoded->header.header.correlation_id)) {
      std::lock_guard<std::mutex> l(mu_);
      failures_.push_back(err.message());
      break;
    }
    if (!WriteFull(fd, frame.data(), frame.size())) break;
  }
  close(fd);
}

int RunProgram(const std::vector<std::string>& argv, const std::string& input, int timeout_ms,
               std::string* out, std::string* err_out) {
  int in[2], so[2], se[2];
  if (!vt::e2e::CloexecPipe(in) || !vt::e2e::CloexecPipe(so) || !vt::e2e::CloexecPipe(se)) {
    return -1;
  }
  pid_t pid = vt::e2e::SpawnChild(argv, in[0], so[1], se[1]);
  if (pid < 0) {
    for (int fd : {in[0], in[1], so[0], so[1], se[0], se[1]}) close(fd);
    return -1;
  }
  // While this process held the read end, a write to a child that has exited would not fail.
  close(in[0]);
  close(so[1]);
  close(se[1]);
  // Lets write return an error when the child exits without reading all its input. The setting is
  // process-wide and stays after the return.
  signal(SIGPIPE, SIG_IGN);
  for (size_t off = 0; off < input.size();) {
    ssize_t n = write(in[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(in[1]);
  // Non-blocking, so that drain returns when a pipe is empty and the loop gets to check the child
  // and the deadline.
  fcntl(so[0], F_SETFL, O_NONBLOCK);
  fcntl(se[0], F_SETFL, O_NONBLOCK);
  auto drain = [](int fd, std::string* dst) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      // Output is read even when the caller does not want it, or a full pipe would block the
      // child.
      if (dst) dst->append(buf, static_cast<size_t>(n));
    }
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  int rc = -1;
  for (;;) {
    drain(so[0], out);
    drain(se[0], err_out);
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // The child may have written between the last drain and its exit; that output is still in
      // the pipes.
      drain(so[0], out);
      drain(se[0], err_out);
      rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child so that no zombie is left; rc stays -1.
      waitpid(pid, &status, 0);
      break;
    }
    usleep(20000);
  }
  close(so[0]);
  close(se[0]);
  return rc;
}

bool Client::Connect(const std::string& host, int port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Takes only a numeric IPv4 address: "localhost" is not resolved and returns false. The
  // destructor closes the socket in that case too.
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  return connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

Client::~Client() {
  if (fd_ >= 0) close(fd_);
}

bool Client::Send(const std::string& frame) { return WriteFull(fd_, frame.data(), frame.size()); }

std::optional<std::string> Client::Receive(int timeout_ms) {
  return ReadFrame(fd_, timeout_ms, nullptr);
}

bool ProgramExists(const std::string& name) {
  // "command -v" exits with 0 when the shell finds the name. A failed start or a timeout gives -1
  // and counts as absent.
  return RunProgram({"sh", "-c", "command -v " + name}, "", 5000, nullptr, nullptr) == 0;
}

}  // namespace kafkaproto::testing
