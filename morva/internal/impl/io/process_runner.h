#pragma once

// Child processes for the components that run programs: started with posix_spawnp from an
// argument vector (never through a shell), in their own process group, with the agent's
// environment less its secrets. Their pipes are read and written on the executor without
// blocking a thread; every child is reaped by a task of its own once it exits.

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"

namespace morva::impl::io {

// Names kept out of children's environments: VELLUMTIDE_*, AWS_*, AZURE_* and every name
// holding TOKEN, SECRET, PASSWORD or KEY (in any case).
bool IsScrubbedEnvName(std::string_view name);
// This process's environment as "NAME=value" entries, less the scrubbed names.
std::vector<std::string> ChildEnvironment();

// Waits for the child pid to end, without holding a thread (on a pidfd, else on the blocking
// pool), and collects it; its wait status.
vt::core::Task<int> AwaitExit(pid_t pid);
// Collects the child pid in the background once it ends, for a child already told to stop.
void ReapInBackground(pid_t pid);

// How a child ended.
struct ExitStatus {
  bool exited = false;  // by exit, with code; otherwise by signal
  int code = 0;
  int signal = 0;
  bool ok() const { return exited && code == 0; }
  // The exit code, -1 for a child ended by a signal.
  int Code() const { return exited ? code : -1; }
  // "exit status 3" or "signal: killed".
  std::string Describe() const;
};

class ChildProcess {
 public:
  struct Options {
    std::string name;  // looked up on PATH unless it holds a slash
    std::vector<std::string> args;
    bool pipe_stdin = true;  // otherwise the null device
    bool pipe_stdout = true;
    bool pipe_stderr = true;
    // Between SIGTERM and SIGKILL when the child is stopped.
    vt::core::Duration kill_grace = std::chrono::seconds(2);
    vt::core::Clock* clock = nullptr;  // the system clock unless set
  };

  // Starts the child; a program that cannot be found or run fails here.
  static vt::core::Result<std::shared_ptr<ChildProcess>> Start(Options opts);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const;
  // Bytes of the child's standard output (error); 0 at the end of the stream. One read at a
  // time per stream.
  vt::core::Task<vt::core::Result<size_t>> ReadStdout(char* buf, size_t n);
  vt::core::Task<vt::core::Result<size_t>> ReadStderr(char* buf, size_t n);
  // Writes all of data to the child's standard input.
  vt::core::Task<vt::core::Error> WriteStdin(std::string data);
  // Closes standard input; call it only while no write is in flight.
  void CloseStdin();
  // SIGTERM to the child's process group, SIGKILL after the grace unless it has exited.
  void Terminate();
  // Terminate, d from now on the child's clock, unless it has exited by then.
  void TerminateAfter(vt::core::Duration d);
  // SIGKILL to the process group now.
  void Kill();
  // Once reaped.
  vt::core::Task<ExitStatus> Wait();
  bool Exited() const;
  vt::core::Event ExitedEvent() const;

  struct State;

 private:
  ChildProcess() = default;
  std::shared_ptr<State> st_;
};
using ChildPtr = std::shared_ptr<ChildProcess>;

// Reads one of the child's streams to its end and keeps at most `keep` bytes of it; with
// `fail_over` a stream longer than `keep` fails with ErrStreamTooLarge instead.
vt::core::Task<vt::core::Result<std::string>> ReadStdoutToEnd(ChildPtr child, size_t keep,
                                                              bool fail_over);
vt::core::Task<vt::core::Result<std::string>> ReadStderrToEnd(ChildPtr child, size_t keep,
                                                              bool fail_over);

// One run of a program to its end: input written to its standard input, each output gathered
// up to `cap` bytes (0: the process-wide cap on bytes held in memory, which a larger cap does not
// pass).
struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
};
// A start failure or an output over the cap (the child is then killed; codec::IsStreamTooLarge)
// is the error; a child that ran reports its status in the result. Cancelling ctx kills the
// child.
vt::core::Task<vt::core::Result<RunResult>> RunToEnd(vt::core::Context ctx,
                                                     ChildProcess::Options opts, std::string input,
                                                     size_t cap = 0);

}  // namespace morva::impl::io
