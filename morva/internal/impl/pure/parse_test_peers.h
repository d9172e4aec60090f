#pragma once

// What the parsing processors' tests share: each message's outcome after a processor, and, to
// drive their peers, running a program with given standard input and reading its output,
// starting a server and stopping it, and free loopback ports (NodePeer::FreePort).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/processor/interface.h"
#include "morva/internal/component/test_util.h"
#include "pkg/blob/node_peer.h"
#include "pkg/core/executor.h"
#include "tests/e2e/process.h"

namespace morva::impl::pure::testing {

using vt::blob::testing::NodePeer;

// Each input's outcome after one batch through p: its content, and " !" with the error when
// flagged.
inline std::vector<std::string> Outcome(const component::processor::V1Ptr& p,
                                        const std::vector<std::string>& in) {
  auto got = vt::core::RunSync(p->ProcessBatch(vt::core::Context(), component::testing::Msgs(in)));
  EXPECT_TRUE(got.ok());
  std::vector<std::string> out;
  if (!got.ok() || got->size() != 1) return out;
  for (size_t i = 0; i < (*got)[0].Len(); ++i) {
    const message::Part& m = (*got)[0].At(i);
    out.push_back(component::testing::Text(m) +
                  (m.ErrorGet() ? " !" + m.ErrorGet().message() : ""));
  }
  return out;
}

struct RunResult {
  int status = -1;  // the exit status; -1 when the program did not run or was killed
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH) with the given standard input and waits for it to exit.
inline RunResult Run(const std::vector<std::string>& argv, const std::string& in = "") {
  RunResult r;
  int pin[2], pout[2], perr[2];
  if (!vt::e2e::CloexecPipe(pin) || !vt::e2e::CloexecPipe(pout) || !vt::e2e::CloexecPipe(perr)) {
    return r;
  }
  pid_t pid = vt::e2e::SpawnChild(argv, pin[0], pout[1], perr[1]);
  if (pid < 0) {
    for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]}) close(fd);
    return r;
  }
  close(pin[0]);
  close(pout[1]);
  close(perr[1]);
  std::thread writer([&] {
    size_t off = 0;
    while (off < in.size()) {
      ssize_t n = write(pin[1], in.data() + off, in.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(pin[1]);
  });
  std::thread errs([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(perr[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
  });
  char buf[4096];
  ssize_t n;
  while ((n = read(pout[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  writer.join();
  errs.join();
  close(pout[0]);
  close(perr[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

// A started server process, signalled and reaped when stopped or destroyed.
class Server {
 public:
  explicit Server(const std::vector<std::string>& argv) {
    pid_ = vt::e2e::SpawnChild(argv, -1, -1, -1);
  }
  ~Server() { Stop(SIGKILL); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Sends sig and waits for the process to end.
  void Stop(int sig = SIGTERM) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  // Whether the process is still running (it has not exited on its own).
  bool Running() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
};

// Whether a TCP connection to the loopback port succeeds.
inline bool CanConnect(int port) { return vt::e2e::Accepts(port); }

}  // namespace morva::impl::pure::testing
