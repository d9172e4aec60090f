/*
 * Runs ordinary system programs through the process runner and checks what they received and how
 * they ended. Most tests go through RunProgram, which blocks until the run is over; the last one
 * drives a ChildProcess by hand on a fake clock. Settings that belong to the whole process, such
 * as environment variables and the stream cap, are put back before the first assertion that could
 * leave the test early.
 */
#include "morva/internal/impl/io/process_runner.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "morva/internal/codec/read_limit.h"

namespace morva::impl::io {
namespace {

using vt::core::Context;
using vt::core::Result;
using vt::core::RunSync;

// Leaves the cap at its default of 0, so the process-wide limit applies; the test of the cap
// relies on that.
Result<RunResult> RunProgram(std::string name, std::vector<std::string> args,
                             std::string input = "") {
  ChildProcess::Options o;
  o.name = std::move(name);
  o.args = std::move(args);
  return RunSync(RunToEnd(Context::Background(), std::move(o), std::move(input)));
}

// Covers both rules and the letter case: AWS_REGION holds none of the four words and goes by
// prefix alone, db_password goes by a word in lower case, and VELLUM shows that part of a prefix
// is not enough.
TEST(ProcessRunner, ScrubbedNames) {
  struct Case {
    const char* name;
    bool scrubbed;
  } cases[] = {
      {"VELLUMTIDE_API_KEY", true},
      {"VELLUMTIDE_X", true},
      {"AWS_REGION", true},
      {"AZURE_TENANT", true},
      {"GITHUB_TOKEN", true},
      {"db_password", true},
      {"MY_SECRET_FILE", true},
      {"KEYRING", true},
      {"PATH", false},
      {"HOME", false},
      {"LANG", false},
      {"VELLUM", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsScrubbedEnvName(c.name), c.scrubbed) << c.name;
}

TEST(ProcessRunner, ChildSeesTheEnvironmentLessItsSecrets) {
  ::setenv("VELLUMTIDE_SASL_PASSWORD", "hunter2", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "aws-secret", 1);
  ::setenv("H63_TEST_TOKEN", "tok", 1);
  ::setenv("H63_PLAIN", "visible", 1);
  // env prints the environment it was given, so its output is exactly what the child saw.
  Result<RunResult> r = RunProgram("env", {});
  ::unsetenv("VELLUMTIDE_SASL_PASSWORD");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  ::unsetenv("H63_TEST_TOKEN");
  ::unsetenv("H63_PLAIN");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->status.ok());
  // The leading newline pins the match to the start of an entry, so a name that merely ends in
  // PATH does not count.
  EXPECT_NE(r->out.find("\nPATH="), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("H63_PLAIN=visible"), std::string::npos);
  // Both names and values are looked for, so a secret showing up under another name would fail as
  // well.
  for (const char* gone : {"VELLUMTIDE_", "AWS_", "H63_TEST_TOKEN", "hunter2", "aws-secret"}) {
    EXPECT_EQ(r->out.find(gone), std::string::npos) << gone;
  }
}

TEST(ProcessRunner, ArgumentsReachTheProgramWithoutAShell) {
  // printf repeats its format for each further argument, so every argument stands in brackets of
  // its own. A shell would have run the echo and expanded the star.
  Result<RunResult> r = RunProgram("printf", {"[%s]", "$(echo hi); echo x", "*"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "[$(echo hi); echo x][*]");
  Result<RunResult> cat = RunProgram("cat", {}, "piped\nin");
  ASSERT_TRUE(cat.ok());
  EXPECT_EQ(cat->out, "piped\nin");
}

// A child may outlive the stream (a daemon it starts): it gets its three pipes and nothing of
// this process's, whose sockets (listeners, connections) are inheritable.
TEST(ProcessRunner, ChildGetsOnlyTheStandardDescriptors) {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  // A high number well clear of the pipes, and dup2 leaves it inheritable: only the closing of
  // everything from 3 up keeps it out of the listing.
  ASSERT_EQ(::dup2(sock, 100), 100);
  Result<RunResult> r = RunProgram("ls", {"/proc/self/fd"});
  ::close(100);
  ::close(sock);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // ls's own listing of the directory is the only other one.
  EXPECT_EQ(r->out, "0\n1\n2\n3\n");
}

TEST(ProcessRunner, ExitStatusAndStartFailures) {
  Result<RunResult> r = RunProgram("sh", {"-c", "echo oops >&2; exit 3"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status.Code(), 3);
  EXPECT_EQ(r->status.Describe(), "exit status 3");
  EXPECT_EQ(r->err, "oops\n");
  // The shell kills itself, so this run takes the signal branch: no exit code, hence -1.
  Result<RunResult> sig = RunProgram("sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(sig->status.Code(), -1);
  EXPECT_EQ(sig->status.Describe(), "signal: killed");
  Result<RunResult> missing = RunProgram("no-such-program-h63", {});
  // A missing program is an error of the start, not a run with a failing status.
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("no-such-program-h63"), std::string::npos);
}

TEST(ProcessRunner, OutputOverTheCapFailsAndKillsTheChild) {
  int64_t was = codec::MaxStreamBytes();
  codec::SetMaxStreamBytes(1000);
  // yes never ends by itself: only the kill over the cap ends this run.
  Result<RunResult> out = RunProgram("yes", {});
  // Here standard output stays empty, so its read ends only when the failure on standard error
  // kills the whole group, including a yes the shell may have started as a process of its own.
  Result<RunResult> err = RunProgram("sh", {"-c", "yes >&2"});
  codec::SetMaxStreamBytes(was);
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().message().find("stream exceeds the limit of 1000 bytes"), std::string::npos)
      << out.error().message();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.error().message().find("standard error"), std::string::npos);
}

TEST(ProcessRunner, TerminateEscalatesToKillAfterTheGrace) {
  vt::core::FakeClock clock;
  ChildProcess::Options o;
  o.name = "sh";
  // The shell prints only after the trap is set, so reading "ready" proves SIGTERM will be
  // ignored. It then blocks in read, because its input pipe stays open and nothing is written to
  // it.
  o.args = {"-c", "trap '' TERM; echo ready; read x"};
  o.kill_grace = std::chrono::seconds(5);
  o.clock = &clock;
  Result<ChildPtr> c = ChildProcess::Start(o);
  ASSERT_TRUE(c.ok()) << c.error().message();
  char buf[16];
  Result<size_t> got = RunSync((*c)->ReadStdout(buf, sizeof buf));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(std::string(buf, *got), "ready\n");
  (*c)->Terminate();
  EXPECT_FALSE((*c)->Exited());
  // The one timer is the SIGKILL due after the grace. Time on the fake clock moves only by
  // Advance, so the 5 seconds pass at once and the kill cannot come early.
  ASSERT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(std::chrono::seconds(5));
  ExitStatus st = RunSync((*c)->Wait());
  // SIGTERM was ignored; SIGKILL ended it.
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace morva::impl::io
