#include "tests/e2e/process.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "gtest/gtest.h"

namespace vt::e2e {
namespace {

// What fd gives until its end; "(no end)" when the end has not come within 10 s.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
      return out + "(no end)";
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

int Reap(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The child gets the given standard streams, /dev/null for -1, and the given environment; a
// program that is not on PATH is not started.
TEST(SpawnChildTest, WiresStreamsAndEnvironment) {
  int in[2], out[2];
  ASSERT_TRUE(CloexecPipe(in));
  ASSERT_TRUE(CloexecPipe(out));
  const std::vector<std::string> env = {"SPAWN_TEST_VALUE=seen"};
  pid_t pid =
      SpawnChild({"sh", "-c", "read line; echo \"$line $SPAWN_TEST_VALUE\"; cat; echo x >&2"},
                 in[0], out[1], -1, &env);
  ASSERT_GT(pid, 0);
  close(in[0]);
  close(out[1]);
  ASSERT_EQ(write(in[1], "hello\nrest\n", 11), 11);
  close(in[1]);
  EXPECT_EQ(ReadAll(out[0]), "hello seen\nrest\n");
  close(out[0]);
  EXPECT_EQ(Reap(pid), 0);

  EXPECT_EQ(SpawnChild({"no-such-program-anywhere"}, -1, -1, -1), -1);
  EXPECT_EQ(SpawnChild({}, -1, -1, -1), -1);
}

// A pipe's ends do not reach programs started while the pipe is open: the reader sees the end as
// soon as its own writer closes, although a child started meanwhile still runs.
TEST(SpawnChildTest, PipesStayOutOfOtherChildren) {
  int p[2];
  ASSERT_TRUE(CloexecPipe(p));
  pid_t other = SpawnChild({"sleep", "1000"}, -1, -1, -1);
  ASSERT_GT(other, 0);
  ASSERT_EQ(write(p[1], "a", 1), 1);
  close(p[1]);
  EXPECT_EQ(ReadAll(p[0]), "a");
  close(p[0]);
  kill(other, SIGKILL);
  Reap(other);
}

// Nothing of this process runs in the child before its program: a handler that a fork would run
// in the child (as it would run whatever another thread left half done) does not run.
TEST(SpawnChildTest, RunsNothingOfTheParentInTheChild) {
  ASSERT_EQ(pthread_atfork(nullptr, nullptr, [] { _exit(99); }), 0);
  pid_t pid = SpawnChild({"true"}, -1, -1, -1);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(Reap(pid), 0);
}

}  // namespace
}  // namespace vt::e2e
