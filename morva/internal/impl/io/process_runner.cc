/*
 * Starts programs in process groups of their own, moves bytes through their pipes, and stops and
 * collects them. Start makes the pipes, spawns the program and launches a reaper task holding the
 * same State as the ChildProcess, so the child is collected even when its holder has gone.
 * Signals, the stop timer and the reaper's update of the status meet under the State's mutex, and
 * the exited event is set after that update, which is what Wait relies on. RunToEnd builds on
 * this: it feeds input and gathers both outputs at once, then waits for the exit.
 */
#include "morva/internal/impl/io/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "morva/internal/codec/read_limit.h"
#include "morva/internal/impl/io/direct_io.h"
#include "pkg/core/sprintf.h"

extern char** environ;

namespace morva::impl::io {

namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The cast to unsigned char matters: toupper is undefined for a negative char, which a byte above
// 127 can be.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A child that ignores nothing: the signals this process ignores (SIGPIPE) are reset, and
// writes to a child that has gone fail with EPIPE here instead of ending this process.
void IgnoreSigpipeOnce() {
  // Done once per process, and only while SIGPIPE still has its default action, so a handler
  // installed elsewhere stays in place.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}

// Null for a signal without a name here; Describe then prints the number, so SIGQUIT reads
// "signal: 3".
const char* SignalName(int sig) {
  switch (sig) {
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGPIPE:
      return "broken pipe";
    case SIGSEGV:
      return "segmentation fault";
    case SIGABRT:
      return "aborted";
    case SIGHUP:
      return "hangup";
    default:
      return nullptr;
  }
}

}  // namespace

// The prefixes match only at the start, the four words anywhere: AWS_REGION goes by its prefix,
// KEYRING by holding KEY, and so would MONKEY. VELLUM stays, being shorter than the prefix.
bool IsScrubbedEnvName(std::string_view name) {
  std::string up = Upper(name);
  if (HasPrefix(up, "VELLUMTIDE_") || HasPrefix(up, "AWS_") || HasPrefix(up, "AZURE_")) {
    return true;
  }
  for (std::string_view w : {"TOKEN", "SECRET", "PASSWORD", "KEY"}) {
    if (up.find(w) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // An entry without '=' gives npos here, and the whole entry is then judged as the name.
    size_t eq = entry.find('=');
    if (IsScrubbedEnvName(entry.substr(0, eq))) continue;
    out.emplace_back(entry);
  }
  return out;
}

std::string ExitStatus::Describe() const {
  if (exited) return vt::core::Sprintf("exit status %d", code);
  const char* n = SignalName(signal);
  if (n != nullptr) return std::string("signal: ") + n;
  return vt::core::Sprintf("signal: %d", signal);
}

// Shared by the ChildProcess, its reaper and any read, write or wait in flight, each holding its
// own pointer, so the descriptors and the mutex outlast the ChildProcess while one of them still
// runs.
struct ChildProcess::State {
  pid_t pid = -1;
  std::optional<Descriptor> in, out, err;
  vt::core::Event exited;
  ExitStatus status;
  std::atomic<bool> reaped{false};
  // Processes the child started were still in its group when it was reaped: stopping the child
  // goes on reaching them through the group.
  bool group_left = false;
  vt::core::Clock* clock = nullptr;
  vt::core::Duration grace{0};
  std::mutex mu;  // guards kill_timer, group_left and signalling against the reaper
  std::shared_ptr<vt::core::Timer> kill_timer;

  // Call with mu held, since group_left is guarded by it. Once the child is reaped, its pid alone
  // no longer proves there is anything of ours to signal; only a group with members left does.
  bool Reachable() const { return !reaped.load() || group_left; }
  void Signal(int sig) {
    std::lock_guard lock(mu);
    // The negative pid addresses the whole group, which Start makes the child lead, so programs it
    // started and left in the group get the signal too.
    if (Reachable()) ::kill(-pid, sig);
  }
};

Task<int> AwaitExit(pid_t pid) {
  int ws = 0;
  // A pidfd becomes readable when its process ends, so the wait can sit on the executor like any
  // other descriptor. A negative result, as on a kernel without the call, leads to the blocking
  // wait below.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    Descriptor d(vt::core::Executor::Default().executor(), pidfd);
    boost::system::error_code ec;
    auto wait = d.async_wait(Descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(wait);
    // The wait above only tells that the child has ended; this call collects it and fetches its
    // status. It is repeated when a signal interrupts it.
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    co_return ws;
  }
  // Holds one thread of the blocking pool for as long as the child lives.
  auto block = [pid] {
    int s = 0;
    while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
    }
    return s;
  };
  Task<int> pending = vt::core::RunBlocking(std::move(block));
  ws = co_await std::move(pending);
  co_return ws;
}

void ReapInBackground(pid_t pid) {
  // The pid is passed as a parameter, not captured: a coroutine's parameters are copied into its
  // frame, while captures would die with the temporary lambda as soon as this statement ends.
  vt::core::Spawn([](pid_t child) -> Task<void> {
    Task<int> exit = AwaitExit(child);
    (void)co_await std::move(exit);
  }(pid));
}

namespace {

// The one task that collects a child made by Start. It fills in the status before it sets reaped
// and the event, so whoever sees the event finds the final status.
Task<void> Reap(std::shared_ptr<ChildProcess::State> st) {
  Task<int> exit = AwaitExit(st->pid);
  const int ws = co_await std::move(exit);
  {
    std::lock_guard lock(st->mu);
    if (WIFEXITED(ws)) {
      st->status.exited = true;
      st->status.code = WEXITSTATUS(ws);
    } else if (WIFSIGNALED(ws)) {
      st->status.signal = WTERMSIG(ws);
    }
    st->reaped.store(true);
    // The group outlives its leader while a member is left; a stop under way still escalates
    // to SIGKILL for them.
    st->group_left = ::kill(-st->pid, 0) == 0;
    // With nobody left in the group a pending SIGKILL has no target, and the number could later
    // belong to another group, so the timer is stopped here.
    if (!st->group_left) {
      if (st->kill_timer) st->kill_timer->Stop();
      st->kill_timer.reset();
    }
  }
  st->exited.Set();
}

Task<Result<size_t>> ReadFrom(std::optional<Descriptor>& d, char* buf, size_t n,
                              std::string_view what) {
  // A stream that was not piped, or is closed, reads as already at its end.
  if (!d || !d->is_open()) co_return size_t{0};
  Result<size_t> got = co_await ReadSomeNow(*d, buf, n);
  if (!got.ok()) co_return vt::core::Errorf("read %v: %v", what, got.error().message());
  co_return *got;
}

}  // namespace

Result<std::shared_ptr<ChildProcess>> ChildProcess::Start(Options opts) {
  IgnoreSigpipeOnce();
  if (opts.name.empty()) return Error("no program to run");
  int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1};
  // Closes whatever ends are still open; the -1 marks keep an end that was never made or already
  // closed from being closed again.
  auto close_all = [&] {
    for (int* p : {pin, pout, perr}) {
      for (int i = 0; i < 2; ++i) {
        if (p[i] >= 0) ::close(p[i]);
        p[i] = -1;
      }
    }
  };
  // The ends are close-on-exec, so another program started at the same moment does not inherit
  // them and hold a pipe open. The dup2 actions below give the child copies without that flag.
  if ((opts.pipe_stdin && ::pipe2(pin, O_CLOEXEC) != 0) ||
      (opts.pipe_stdout && ::pipe2(pout, O_CLOEXEC) != 0) ||
      (opts.pipe_stderr && ::pipe2(perr, O_CLOEXEC) != 0)) {
    int e = errno;
    close_all();
    return vt::core::Errorf("create pipes: %v", std::strerror(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.pipe_stdin) {
    posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (opts.pipe_stdout) {
    posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (opts.pipe_stderr) {
    posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else of this process: its sockets are inheritable, and a child may outlive the
  // stream holding its listeners and connections.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // An empty mask and default actions keep this process's signal settings, its ignored SIGPIPE
  // among them, from passing to the child. Process group 0 means a new group whose id is the
  // child's own pid, which is what makes kill(-pid) reach it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  // envp and argv point into these strings, so each vector of strings is filled completely before
  // a pointer is taken: growing it later could move the characters. Both arrays end in a null
  // pointer, as exec requires.
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s;
  argv_s.push_back(opts.name);
  for (const std::string& a : opts.args) argv_s.push_back(a);
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, opts.name.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The child's ends belong to the child now.
  for (int* fd : {&pin[0], &pout[1], &perr[1]}) {
    // Were this process to keep the write ends of the outputs, its reads would never come to an
    // end after the child exits.
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  // posix_spawnp returns the error number itself rather than setting errno.
  if (rc != 0) {
    close_all();
    return vt::core::Errorf("exec: %q: %v", opts.name, std::strerror(rc));
  }

  auto st = std::make_shared<State>();
  st->pid = pid;
  st->clock = opts.clock != nullptr ? opts.clock : &vt::core::SystemClock();
  st->grace = opts.kill_grace;
  asio::any_io_executor ex = vt::core::Executor::Default().executor();
  // From here on the descriptors own this process's ends and close them with the State.
  for (auto [fd, d] :
       {std::pair{pin[1], &st->in}, std::pair{pout[0], &st->out}, std::pair{perr[0], &st->err}}) {
    if (fd < 0) continue;
    d->emplace(ex, fd);
    boost::system::error_code ec;
    (*d)->non_blocking(true, ec);  // read and written straight while they have data or room
  }
  vt::core::Spawn(Reap(st));

  // The constructor is private, so make_shared cannot be used.
  auto child = std::shared_ptr<ChildProcess>(new ChildProcess());
  child->st_ = std::move(st);
  return child;
}

// A child already reaped is left alone even when group_left is set: programs it left running in
// its group are not killed because the holder goes.
ChildProcess::~ChildProcess() {
  // Nobody can read the child's output any more: it must not outlive its holder. The reaper
  // keeps the state until the child has gone.
  if (st_ && !st_->reaped.load()) st_->Signal(SIGKILL);
}

pid_t ChildProcess::Pid() const { return st_->pid; }

Task<Result<size_t>> ChildProcess::ReadStdout(char* buf, size_t n) {
  // This copy keeps the descriptor alive across the await, even if the ChildProcess is destroyed
  // meanwhile. The caller's buffer must last as long.
  std::shared_ptr<State> st = st_;
  co_return co_await ReadFrom(st->out, buf, n, "standard output");
}

Task<Result<size_t>> ChildProcess::ReadStderr(char* buf, size_t n) {
  std::shared_ptr<State> st = st_;
  co_return co_await ReadFrom(st->err, buf, n, "standard error");
}

Task<Error> ChildProcess::WriteStdin(std::string data) {
  std::shared_ptr<State> st = st_;
  if (!st->in || !st->in->is_open()) co_return Error("write standard input: file already closed");
  if (Error err = co_await WriteAllNow(*st->in, data)) {
    co_return vt::core::Errorf("write standard input: %v", err.message());
  }
  co_return Error();
}

// Closing is how a child reading to the end of its input learns that nothing more comes. A second
// call, or one without a pipe, does nothing.
void ChildProcess::CloseStdin() {
  if (st_->in && st_->in->is_open()) {
    boost::system::error_code ec;
    st_->in->close(ec);
  }
}

namespace {

// Keeps t as the child's one pending stop timer, or stops it when the child is gone already.
void KeepStopTimer(const std::shared_ptr<ChildProcess::State>& st,
                   std::shared_ptr<vt::core::Timer> t) {
  std::lock_guard lock(st->mu);
  if (!st->Reachable()) {
    t->Stop();
  } else {
    // The newest stop replaces the one pending: a Terminate issued while a TerminateAfter is
    // waiting cancels the later SIGTERM and leaves only its own SIGKILL timer.
    if (st->kill_timer) st->kill_timer->Stop();
    st->kill_timer = std::move(t);
  }
}

void TerminateState(const std::shared_ptr<ChildProcess::State>& st) {
  st->Signal(SIGTERM);
  // The timer is kept in the State, so its callback holds the State weakly; a strong pointer would
  // let the two keep each other alive.
  std::weak_ptr<ChildProcess::State> weak = st;
  KeepStopTimer(st, st->clock->AfterFunc(st->grace, [weak] {
    if (std::shared_ptr<ChildProcess::State> s = weak.lock()) s->Signal(SIGKILL);
  }));
}

}  // namespace

void ChildProcess::Terminate() { TerminateState(st_); }

void ChildProcess::TerminateAfter(vt::core::Duration d) {
  std::shared_ptr<State> st = st_;
  std::weak_ptr<State> weak = st;
  // Two timers in turn: with d of 10 seconds and a grace of 2, SIGTERM goes out at 10 seconds and
  // SIGKILL at 12, unless the child and its group have gone by then.
  KeepStopTimer(st, st->clock->AfterFunc(d, [weak] {
    std::shared_ptr<State> s = weak.lock();
    if (!s) return;
    bool reachable = false;
    {
      // The lock is released before TerminateState, which takes the same non-recursive mutex in
      // Signal and again in KeepStopTimer.
      std::lock_guard lock(s->mu);
      reachable = s->Reachable();
    }
    if (reachable) TerminateState(s);
  }));
}

void ChildProcess::Kill() { st_->Signal(SIGKILL); }

Task<ExitStatus> ChildProcess::Wait() {
  std::shared_ptr<State> st = st_;
  Task<Error> wait = vt::core::WaitEvent(st->exited);
  (void)co_await std::move(wait);
  std::lock_guard lock(st->mu);
  co_return st->status;
}

// Turns true just before the event is set, and only after the status is complete.
bool ChildProcess::Exited() const { return st_->reaped.load(); }
vt::core::Event ChildProcess::ExitedEvent() const { return st_->exited; }

namespace {

Task<Result<std::string>> ReadToEnd(ChildPtr child, bool err_stream, size_t keep, bool fail_over) {
  std::string out;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    Task<Result<size_t>> read = err_stream ? child->ReadStderr(buf.data(), buf.size())
                                           : child->ReadStdout(buf.data(), buf.size());
    Result<size_t> got = co_await std::move(read);
    if (!got.ok()) co_return got.error();
    if (*got == 0) break;
    // Exactly keep bytes still pass. With keep 1000, 990 held and 64 arriving, the sum of 1054 is
    // over: either the read fails, or the first 10 bytes are kept and later blocks add none.
    if (out.size() + *got > keep) {
      if (fail_over) co_return codec::ErrStreamTooLarge(static_cast<int64_t>(keep));
      out.append(buf.data(), keep - out.size());
      // Reading on to the end matters: a child whose pipe fills up would block in its write and
      // never exit.
      continue;  // drained, not kept
    }
    out.append(buf.data(), *got);
  }
  co_return out;
}

}  // namespace

Task<Result<std::string>> ReadStdoutToEnd(ChildPtr child, size_t keep, bool fail_over) {
  return ReadToEnd(std::move(child), false, keep, fail_over);
}

Task<Result<std::string>> ReadStderrToEnd(ChildPtr child, size_t keep, bool fail_over) {
  return ReadToEnd(std::move(child), true, keep, fail_over);
}

namespace {

// Results of the two helper tasks of one run. err is written before err_done is set and must not
// be read earlier.
struct RunShared {
  vt::core::Event write_done, err_done;
  Result<std::string> err = std::string();
};

// The close comes after the write has ended, as CloseStdin demands, and happens for empty input
// too, so a program such as cat still sees its end.
Task<void> FeedInput(ChildPtr child, std::string input, std::shared_ptr<RunShared> sh) {
  // A child that exits without reading all of it is not a failure of the run.
  if (!input.empty()) (void)co_await child->WriteStdin(std::move(input));
  child->CloseStdin();
  sh->write_done.Set();
}

Task<void> GatherStderr(ChildPtr child, size_t cap, std::shared_ptr<RunShared> sh) {
  Task<Result<std::string>> read = ReadStderrToEnd(child, cap, true);
  sh->err = co_await std::move(read);
  // Nobody reads standard error any more, so the child could block on it for good; killing it also
  // brings the read of standard output to its end.
  if (!sh->err.ok()) child->Kill();
  sh->err_done.Set();
}

}  // namespace

Task<Result<RunResult>> RunToEnd(vt::core::Context ctx, ChildProcess::Options opts,
                                 std::string input, size_t cap) {
  // All three pipes are forced on, whatever the caller asked for, since each is used below.
  opts.pipe_stdin = opts.pipe_stdout = opts.pipe_stderr = true;
  Result<ChildPtr> started = ChildProcess::Start(std::move(opts));
  if (!started.ok()) co_return started.error();
  ChildPtr child = *started;
  vt::core::Registration on_done = ctx.OnDone([child] { child->Kill(); });
  const auto process_cap = static_cast<size_t>(codec::MaxStreamBytes());
  // With a process-wide cap of 1000, a cap of 0 gives 1000, 200 stays 200 and 5000 becomes 1000.
  // It applies to each output separately.
  cap = cap == 0 ? process_cap : std::min(cap, process_cap);
  auto sh = std::make_shared<RunShared>();
  // Input and both outputs move at the same time. Done one after another, the child could block on
  // a full output pipe while this side waits for it to take more input.
  vt::core::Spawn(FeedInput(child, std::move(input), sh));
  vt::core::Spawn(GatherStderr(child, cap, sh));
  Task<Result<std::string>> read = ReadStdoutToEnd(child, cap, true);
  Result<std::string> out = co_await std::move(read);
  if (!out.ok()) child->Kill();
  // Both helpers must be finished before the results are used: sh->err is moved from below, and
  // the waits hold on the failure paths too.
  Task<Error> w1 = vt::core::WaitEvent(sh->err_done);
  (void)co_await std::move(w1);
  Task<Error> w2 = vt::core::WaitEvent(sh->write_done);
  (void)co_await std::move(w2);
  Task<ExitStatus> wait = child->Wait();
  ExitStatus status = co_await std::move(wait);
  // When both outputs failed, the error of standard output is the one reported.
  if (!out.ok()) co_return vt::core::Errorf("standard output: %w", out.error());
  if (!sh->err.ok()) co_return vt::core::Errorf("standard error: %w", sh->err.error());
  RunResult r;
  r.status = status;
  r.out = std::move(*out);
  r.err = std::move(*sh->err);
  co_return r;
}

}  // namespace morva::impl::io
