/*
 * Runs a throwaway cluster in one process: it signs up a temporary account, starts an agent for it
 * and, in demo mode, sends traffic through a demo topic. Without a metadata URL it first starts a
 * tavix-local child and uses that as the control plane. RunPlayground drives the steps in order
 * and records in a Cleanup what has to be undone, so that a failed step, through Abort, and a
 * normal end undo the same things. One shutdown context, ended by the time limit or a signal,
 * stops the agent, the demo tasks and the wait for the browser opener.
 */
#include "services/agent/app/playground.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "absl/strings/ascii.h"
#include "absl/strings/str_split.h"
#include "pkg/core/executor.h"
#include "pkg/core/fileio.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/timefmt.h"
#include "pkg/envvars/envvars.h"
#include "pkg/ids/uuid.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/logging/console.h"
#include "pkg/logging/handler.h"
#include "pkg/logging/logger.h"
#include "pkg/runtime/cpu.h"
#include "pkg/tavix/client/client.h"
#include "pkg/xhttp/html_escape.h"
#include "services/agent/app/agent_command.h"
#include "services/agent/app/app.h"
#include "zolvane/pkg/admin/admin.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/fetches.h"
#include "zolvane/pkg/zir/records.h"

// Handed to both spawns below, so tavix-local and the browser opener inherit this process's
// environment.
extern char** environ;

namespace vt::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using core::Error;
using core::Errorf;

// How long the mode waits for its `tavix-local` to listen, and for it to exit once told to.
constexpr auto kControlPlaneStartBound = std::chrono::seconds(20);
// When this runs out, Stop kills the process instead of waiting on.
constexpr auto kControlPlaneStopBound = std::chrono::seconds(10);
// Bounds the signup and the call that creates the SASL credentials, each with its own 15 seconds.
constexpr auto kSignupBudget = std::chrono::seconds(15);
constexpr auto kLogoutBudget = std::chrono::seconds(5);
// The demo waits this long for its agent before it creates the demo topic, within a limit.
// How often the demo asks whether the cluster lists its agent yet, before creating its topic.
constexpr auto kDemoBrokerPoll = std::chrono::milliseconds(100);
// One context with this budget covers both the wait for the agent and the creation of the topic,
// so a slow agent leaves less time for the topic.
constexpr auto kDemoTopicBudget = std::chrono::seconds(15);
// How often the wait for the opener looks whether it has ended.
constexpr auto kOpenerPoll = std::chrono::milliseconds(50);

// The check for a regular file matters because a directory usually passes the X_OK test too. stat
// follows symbolic links, so a link to a program is accepted.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The `tavix-local` of one run: its standard input is a pipe whose write end only this process
// holds, so it exits when this process ends, however it ends. It runs in its own process group,
// so a Ctrl-C on the terminal reaches this process alone, which logs out before stopping it.
class EmbeddedControlPlane {
 public:
  // Also covers a failed Start: when the child runs but never listens, dropping the object there
  // stops it.
  ~EmbeddedControlPlane() { Stop(); }

  // Spawns the binary, then blocks until it has written its address or the start bound has passed.
  // The object takes over the pid and the pipe's write end before that wait, so an error return
  // cleans up through the destructor.
  static core::Result<std::unique_ptr<EmbeddedControlPlane>> Start(const std::string& binary,
                                                                   const std::string& run_dir) {
    auto cp = std::unique_ptr<EmbeddedControlPlane>(new EmbeddedControlPlane());
    const std::string data = run_dir + "/tavix";
    const std::string address_file = data + "/address";
    const std::string log_file = run_dir + "/tavix-local.log";
    int fds[2];
    // Close-on-exec keeps the child from inheriting the write end. With its own copy of that end
    // it would never see end of file on its standard input. The dup2 below makes a descriptor 0
    // that does survive the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) return Errorf("error creating a pipe: %s", strerror(errno));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open of descriptor 1: the actions run in order, and this one points standard
    // error at the log that was just opened.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // A spawned process inherits the caller's blocked signals. The empty mask lets the child
    // receive signals whatever this process has blocked.
    posix_spawnattr_setsigmask(&attr, &none);
    // Group 0 means a new group whose id is the child's own pid. Like the mask, it has an effect
    // only because its flag is set on the next line.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    // Port 0 lets the kernel pick a free port, so several runs do not collide. The port it chose
    // is known only from the address file, which AwaitListening reads.
    std::vector<std::string> args = {binary, "--listen",       "127.0.0.1:0", "--data-dir",
                                     data,   "--address-file", address_file,  "--exit-on-stdin-eof",
                                     "true"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must stay unchanged until the spawn has
    // returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, binary.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(fds[0]);
    // posix_spawn returns the error number itself, so the text comes from rc and not from errno.
    if (rc != 0) {
      ::close(fds[1]);
      return Errorf("error starting %s: %s", binary, strerror(rc));
    }
    cp->pid_ = pid;
    cp->stdin_fd_ = fds[1];
    bool exited = false;
    auto listening = core::RunSync(AwaitListening(pid, address_file, log_file, &exited));
    // The child is already reaped, and its pid may be given to another process. Zero keeps Stop
    // from waiting for it or killing it.
    if (exited) cp->pid_ = 0;
    if (!listening.ok()) return listening.error();
    cp->url_ = "http://" + *listening;
    return cp;
  }

  const std::string& url() const { return url_; }

  // Closes its standard input and waits for it, within a bound.
  void Stop() {
    // Closing the write end is the request to exit, since the child was started with
    // --exit-on-stdin-eof. The fields are reset as they are used, so a second Stop, such as the
    // destructor's after Cleanup, does nothing.
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
    if (pid_ <= 0) return;
    // A child that ignores the end of its input for 10 seconds is killed. The waitpid after the
    // kill may then block, as SIGKILL cannot be ignored.
    if (!core::RunSync(AwaitExit(pid_, kControlPlaneStopBound))) {
      int status = 0;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = 0;
  }

 private:
  EmbeddedControlPlane() = default;

  // Looks for the address file between timer waits until the process listens or exits (then
  // *exited is set: the process is reaped).
  static core::Task<core::Result<std::string>> AwaitListening(pid_t pid, std::string address_file,
                                                              std::string log_file, bool* exited) {
    const auto deadline = core::SystemClock().Now() + kControlPlaneStartBound;
    while (core::SystemClock().Now() < deadline) {
      {
        std::ifstream in(address_file);
        std::string address;
        // A missing or still empty file makes the read fail, and the loop tries again after the
        // next sleep.
        if (in >> address && !address.empty()) co_return address;
      }
      int status = 0;
      // Looked at in each round, so a child that dies at once is reported within about 50 ms and
      // not after the full 20 seconds.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        *exited = true;
        co_return Errorf("tavix-local exited before listening, see %s", log_file);
      }
      Error slept = co_await core::Sleep(core::Context::Background(), kStartPoll);
      (void)slept;
    }
    co_return Errorf("tavix-local did not listen within %s, see %s",
                     core::FormatDuration(kControlPlaneStartBound), log_file);
  }

  // True once the process has exited (and is reaped) within the bound.
  static core::Task<bool> AwaitExit(pid_t pid, core::Duration bound) {
    const auto deadline = core::SystemClock().Now() + bound;
    for (;;) {
      int status = 0;
      // Zero means that the child still runs. The process is looked at before the clock, so even a
      // bound of zero checks once.
      if (::waitpid(pid, &status, WNOHANG) != 0) co_return true;
      if (core::SystemClock().Now() >= deadline) co_return false;
      Error slept = co_await core::Sleep(core::Context::Background(), kStopPoll);
      (void)slept;
    }
  }

  static constexpr auto kStartPoll = std::chrono::milliseconds(50);
  static constexpr auto kStopPoll = std::chrono::milliseconds(20);
  // Zero or less means that there is no process to wait for or to kill.
  pid_t pid_ = 0;
  int stdin_fd_ = -1;
  std::string url_;
};

std::string TempRoot() {
  std::string dir = envvars::Get("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

// mkdtemp replaces the six X characters in place, so it needs a writable copy that ends in a null
// byte. The directory it makes is open to this user alone.
core::Result<std::string> MakeTempDir(const std::string& prefix) {
  std::string tmpl = TempRoot() + "/" + prefix + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return Error(strerror(errno));
  return std::string(buf.data());
}

// Takes the error code and drops it: a file that cannot be removed must not keep the remaining
// clean-up steps from running.
void RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Plain lines go the way the coloured ones do, so that the two keep their order.
template <class... A>
void Say(std::string_view format, const A&... args) {
  // One newline is added here, so a format that already ends in one leaves a blank line after it.
  logging::StdoutWriter()->WriteLine(core::Sprintf(format, args...) + "\n");
}

// What the mode has set up and undoes at the end, in this order: the data directory, the
// session, the control plane it started and the run directory.
struct Cleanup {
  // Set only when the mode made the directory itself. For a bucket URL given by the user it stays
  // empty, and Run leaves that data alone.
  std::string data_dir;
  std::shared_ptr<tavix::client::Client> client;
  ids::SessionKeySecret session;
  std::unique_ptr<EmbeddedControlPlane> control_plane;
  std::string run_dir;

  // Each step depends on its place. The logout needs the control plane to be still running, and
  // the control plane keeps its data and its log in the run directory, so that goes last. A step
  // is skipped when its field was never set, which lets Abort call this at any stage, and fields
  // are cleared so that a repeated call does not undo anything twice.
  void Run() {
    if (!data_dir.empty()) {
      logging::Logger log = logging::NewDefaultContextLogger();
      log.Info(core::Context(), "cleaning up temporary data directory...");
      RemoveTree(data_dir);
      log.Info(core::Context(), "done cleaning up temporary data directory...");
      data_dir.clear();
    }
    if (client && !session.empty()) {
      Say("Deleting session before terminating to avoid confusion about which account is in use "
          "in the browser");
      // Built on a fresh context, because by the time of a normal end the shutdown context is
      // already cancelled and would fail the logout at once.
      auto limited = core::WithTimeout(core::Context::Background(), kLogoutBudget);
      Error e = core::RunSync(client->Logout(limited.first, session));
      limited.second();
      if (!e) {
        Say("Done deleting session.");
      } else {
        // A failed logout does not stop the clean-up. The user is told because the browser may
        // still hold the session.
        logging::PrintfRed(
            "Failed to delete session before terminating, logout of the Vellumtide console "
            "manually in the UI before using the playground or demo commands again");
      }
      std::fflush(stdout);
      session = ids::SessionKeySecret();
    }
    if (control_plane) control_plane->Stop();
    control_plane.reset();
    if (!run_dir.empty()) RemoveTree(run_dir);
    run_dir.clear();
  }
};

// Ends the process the way every failed step does: clean-ups first, then the message in red.
template <class... A>
[[noreturn]] void Abort(Cleanup& cleanup, std::string_view format, const A&... args) {
  // Nothing after ExitError runs, so the Cleanup in the caller's frame would not be used later; it
  // has to run here.
  cleanup.Run();
  ExitError(format, args...);
}

std::string ErrorText(const Error& e) { return e.message(); }

// Whether the URL's host is this machine: "localhost", an address of 127.0.0.0/8 or [::1].
bool IsLoopbackURL(const std::string& url) {
  std::string_view rest(url);
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  // The path is cut off before the search for '@', so an '@' further along the URL is not taken
  // for the end of the user part.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  if (host.starts_with("[")) {
    // An IPv6 host keeps its brackets, as its own colons would mislead the search for the port:
    // "[::1]:8080" gives "[::1]". Without a closing bracket, npos + 1 wraps to 0 and the host is
    // empty, which is not loopback.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  const std::string lower = absl::AsciiStrToLower(std::string(host));
  return lower == "localhost" || lower == "[::1]" || lower.rfind("127.", 0) == 0;
}

}  // namespace

namespace {

// Waits for the next tick of a ticker that started at `start` with `period`; ticks missed while
// the caller was busy are dropped, as a ticker drops them. The error of ctx when it ends first.
core::Task<core::Error> NextTick(const core::Context& ctx, core::Clock& clock,
                                 core::TimePoint& next, core::Duration period) {
  // The loop after this moves next to the first tick later than now. With a period of 100 ms, next
  // at 0 and now at 250, next becomes 300 and the sleep lasts 50 ms. The period must be above
  // zero, or that loop would not end.
  const core::TimePoint now = clock.Now();
  while (next <= now) next += period;
  co_return co_await core::Sleep(ctx, next - now, clock);
}

std::mt19937_64& DemoRandom() {
  // Each thread has its own engine, seeded once, so no lock is needed.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

const char* const kDemoActions[] = {"click", "scroll", "view", "hover"};

// Makes one shell word of any text. A single quote cannot stand inside single quotes, so it closes
// the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// The JSON is put together by formatting and action is not escaped, so it must hold no quotes,
// backslashes or control characters. The words in kDemoActions meet this.
std::string DemoValue(int64_t unix_seconds, int user, int page, const std::string& action) {
  return core::Sprintf(
      "{\"timestamp\": %d, \"user_id\": \"user_%d\", \"page_id\": \"page_%d\", \"action\": "
      "\"%s\"}",
      unix_seconds, user, page, action);
}

// Sends one record per tick until ctx ends. The context and the function are taken by value
// because the coroutine outlives the statement that spawns it; the clock is only referenced and
// must outlive the task.
core::Task<void> RunDemoProducer(core::Context ctx, DemoProduce produce, core::Clock& clock) {
  core::TimePoint next = clock.Now();
  for (;;) {
    if (co_await NextTick(ctx, clock, next, kDemoTick)) co_return;
    // Fetched anew after each wait and not kept across one, since the engine belongs to the thread
    // that is running at this point.
    std::mt19937_64& rng = DemoRandom();
    // The shift drops one bit, so the key is the text of a number that fits a signed 64-bit
    // integer.
    const std::string key = std::to_string(rng() >> 1);
    const int64_t unix_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch())
            .count();
    // The remainders give users 0 to 99 and pages 0 to 9, and the last one picks among the 4
    // entries of kDemoActions; it has to change with that list.
    const std::string value = DemoValue(unix_seconds, static_cast<int>(rng() % 100),
                                        static_cast<int>(rng() % 10), kDemoActions[rng() % 4]);
    core::Error e = co_await produce(ctx, key, value);
    // An error after ctx has ended is only the send being cut off, so it ends the loop silently.
    // Other errors are printed and the next tick tries again.
    if (e && ctx.IsDone()) co_return;
    if (e) Say("error producing records: %v\n", e);
  }
}

// Polls once per tick until ctx ends. An error does not discard the poll: records that came with
// it are still printed.
core::Task<void> RunDemoConsumers(core::Context ctx, DemoPoll poll, core::Clock& clock) {
  core::TimePoint next = clock.Now();
  for (;;) {
    if (co_await NextTick(ctx, clock, next, kDemoTick)) co_return;
    DemoPolled got = co_await poll(ctx);
    if (got.err && ctx.IsDone()) co_return;
    if (got.err) Say("error consuming stream : %v\n", got.err);
    for (const auto& record : got.records) {
      Say("consumer::%s::partition-%v\n\t\t%s\n", "demo-topic", record.first, record.second);
    }
  }
}

// Builds a command to paste into a shell on the same machine, so each port must differ from the
// first agent's. With ports 8080 and 9092 the second agent gets 8081 and 9093.
std::string SecondAgentCommand(const std::string& program, const std::string& cluster_id,
                               const std::string& key_file, const std::string& bucket_url,
                               const std::string& metadata_url, int64_t http_port,
                               int64_t kafka_port) {
  // A backslash directly before the newline continues the shell command, so nothing may be put
  // between the two.
  const std::string next = " \\\n\t\t\t\t";
  // The shell reads the key from the file when the command is run, so the printed text holds only
  // the file's path.
  std::string cmd = core::Sprintf(
      "VELLUMTIDE_AVAILABILITY_ZONE=DEMO VELLUMTIDE_LOG_LEVEL=warn "
      "VELLUMTIDE_AGENT_KEY=\"$(cat %s)\" %s agent",
      ShellQuoted(key_file), program);
  cmd += next + "--defaultVirtualClusterID=" + cluster_id;
  cmd += next + "--bucketURL=" + bucket_url;
  cmd += next + "--metadataURL=" + metadata_url;
  cmd += next + core::Sprintf("--httpPort=%d", http_port + 1);
  cmd += next + core::Sprintf("--kafkaPort=%d", kafka_port + 1);
  cmd += next + "--enableClusterWideEnvironment";
  // The first agent uses http_port + 1000 for this, so 1001 is one above it: 9080 and 9081 for an
  // HTTP port of 8080.
  cmd += next + core::Sprintf("--clusterWideEnvironmentPort=%d", http_port + 1001);
  cmd += next + "--gracefulShutdownDuration=0s";
  return cmd + "\n\n";
}

// Zero passes, as it stands for no limit; only a negative duration is refused.
core::Error CheckTimeout(core::Duration timeout) {
  if (timeout < core::Duration::zero()) {
    return Errorf("the timeout cannot be negative: %s", core::FormatDuration(timeout));
  }
  return {};
}

// Calls elapsed once, after the timeout. It is not called when the timeout is zero or less, or
// when ctx ends first.
core::Task<void> TimeLimit(core::Context ctx, core::Duration timeout, core::Clock& clock,
                           std::function<void()> elapsed) {
  if (timeout <= core::Duration::zero()) co_return;
  core::Error e = co_await core::Sleep(ctx, timeout, clock);
  if (e) co_return;
  elapsed();
}

std::string PlaygroundWarning(core::Duration timeout) {
  const std::string prefix =
      "WARNING, RUNNING IN PLAYGROUND MODE. All data and state is ephemeral. ";
  if (timeout == core::Duration::zero()) {
    return prefix + "Server runs without a time limit until it is interrupted (Ctrl-C)";
  }
  return prefix + "Server will shutdown automatically after: " + core::FormatDuration(timeout);
}

// Looks next to the running program first, then at the recorded path, then through PATH, and takes
// the first executable file. A build's own tavix-local therefore wins over one that is installed
// elsewhere.
core::Result<std::string> FindTavixLocal(const std::string& exe_dir, const std::string& recorded,
                                         const std::string& path_env) {
  std::vector<std::string> tried;
  auto try_path = [&](const std::string& p) {
    tried.push_back(p);
    return IsExecutableFile(p);
  };
  if (!exe_dir.empty() && try_path(exe_dir + "/tavix-local")) return exe_dir + "/tavix-local";
  if (!recorded.empty() && try_path(recorded)) return recorded;
  // Empty PATH entries, which a shell would read as the current directory, are skipped.
  for (const std::string& dir :
       std::vector<std::string>(absl::StrSplit(path_env, ':', absl::SkipEmpty()))) {
    std::string p = dir + "/tavix-local";
    if (try_path(p)) return p;
  }
  std::string list;
  // Paths that were tried are named in the error, so the user can see where the program was
  // expected.
  for (const auto& p : tried) list += (list.empty() ? "" : ", ") + p;
  return Errorf("tavix-local was not found; looked at: %s", list.empty() ? "nothing" : list);
}

// Returns a page whose form submits itself on load, which carries the session key in the body of a
// POST. The button is there for browsers without scripts.
std::string SignInPage(const std::string& console_url, const std::string& session_key,
                       const std::string& redirect_to) {
  std::string action = console_url;
  while (!action.empty() && action.back() == '/') action.pop_back();
  action += "/login";
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Vellumtide console sign-in"
         "</title></head>\n<body onload=\"document.forms[0].submit()\">\n<form method=\"post\" "
         "action=\"" +
         xhttp::HTMLEscape(action) +
         "\">\n<input type=\"hidden\" name=\"vellumtide_session_key\" value=\"" +
         xhttp::HTMLEscape(session_key) +
         "\">\n<input type=\"hidden\" name=\"vellumtide_redirect_to\" value=\"" +
         xhttp::HTMLEscape(redirect_to) +
         "\">\n<noscript><button type=\"submit\">Sign in to the console</button></noscript>\n"
         "</form>\n</body></html>\n";
}

// Opens target with xdg-open and waits for the opener to end, or for until to be done. Only http
// and https URLs and exact matches of own_paths get that far, and the target is passed as one
// argument without a shell.
core::Error OpenBrowser(const std::string& target, const std::vector<std::string>& own_paths,
                        const core::Context& until) {
  const std::string lower = absl::AsciiStrToLower(target.substr(0, 8));
  const bool web = lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
  bool own = false;
  // Empty entries are passed over, since the caller lists its data directory even when it made
  // none. A match is therefore never empty, and front() below has a character to read.
  for (const auto& p : own_paths) own = own || (!p.empty() && p == target);
  // A path the mode made is absolute, so it never reads as an option of the opener.
  if (own && target.front() != '/') own = false;
  bool printable = true;
  // The cast keeps the bytes of UTF-8 text, which are negative where char is signed, from counting
  // as control characters.
  for (char c : target) printable = printable && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
  if ((!web && !own) || !printable) {
    return Errorf("refusing to open %q: only http(s) URLs and files this run created are opened",
                  target);
  }
  // Checked before the spawn, so no browser window appears once the mode is stopping.
  if (until.IsDone()) return Errorf("not opening %s: %v", target, until.Err());
  std::vector<std::string> args = {"xdg-open", target};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The opener may leave a browser running after the mode ends: it gets the standard streams and
  // nothing else, not the agent's listeners and connections (its sockets are inheritable).
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Errorf("error running xdg-open: %s", strerror(rc));
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the opener runs. Polling is used because a blocking waitpid could
    // not also watch until.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // A call interrupted by a signal is no failure, and the loop tries it again.
    if (done < 0 && errno != EINTR) {
      return Errorf("error waiting for xdg-open: %s", strerror(errno));
    }
    // The mode's stop does not wait for a browser the user has yet to close; the opener left
    // running is collected once this process has ended.
    if (until.Done().WaitBlockingFor(kOpenerPoll)) {
      return Errorf("stopped waiting for xdg-open: %v", until.Err());
    }
  }
  // The exit status is meaningful only after a normal exit; otherwise the signal that ended the
  // opener is reported.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Errorf("xdg-open failed: %s", WIFEXITED(status)
                                             ? core::Sprintf("exit status %d", WEXITSTATUS(status))
                                             : core::Sprintf("signal %d", WTERMSIG(status)));
  }
  return {};
}

// Creates the file for the current user only. It never replaces one.
core::Error WritePrivateFile(const std::string& path, const std::string& content) {
  // O_EXCL makes the open fail when the name exists, even as a symbolic link. The mode is given at
  // creation, so there is no moment at which others can read the content.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("error creating %s: %s", path, strerror(errno));
  if (int err = core::WriteFully(fd, content.data(), content.size())) {
    ::close(fd);
    return Errorf("error writing %s: %s", path, strerror(err));
  }
  if (core::SyncFully(fd) != 0 || ::close(fd) != 0) return Errorf("error writing %s", path);
  return {};
}

// Runs the mode from start to end and does not return to its caller: a failed step leaves through
// Abort and a normal end through _Exit. What a step creates goes into cleanup before the next step
// that can fail.
int RunPlayground(const PlaygroundOptions& opts) {
  const char* mode = ModeWord(opts.is_demo);
  Cleanup cleanup;

  // The zone is in the environment before this mode starts any thread (see Main).
  if (opts.is_demo) {
    if (opts.timeout == core::Duration::zero()) {
      logging::PrintfGreen("Demo runs without a time limit until it is interrupted (Ctrl-C)");
    } else {
      logging::PrintfGreen("Demo will automatically shutdown after: %s",
                           core::FormatDuration(opts.timeout));
    }
  } else {
    logging::PrintfRed("%s", PlaygroundWarning(opts.timeout));
  }

  // The time limit cancels root, and shutdown below is its child, so the limit ends both. The
  // signal watcher gets the cancel function of shutdown alone.
  auto root = core::WithCancel(core::Context::Background());
  const std::string mode_word = mode;
  const core::Duration timeout = opts.timeout;
  core::CancelFunc cancel_root = root.second;
  // The lambda owns copies, as the task may fire long after this statement. With a timeout of zero
  // the task ends at once and root is left running.
  core::Spawn(
      TimeLimit(root.first, timeout, core::SystemClock(), [mode_word, timeout, cancel_root] {
        logging::PrintfGreen(
            "%s timeout of %s has elapsed, shutting down now. If you'd like to run the %s for "
            "longer, use the timeout flag like: -timeout 4h",
            mode_word, core::FormatDuration(timeout), mode_word);
        cancel_root();
      }));
  auto shutdown = core::WithCancel(root.first);
  WatchSignals(shutdown.second);

  // The run directory holds the sign-in page, the SASL credentials and, when the mode starts
  // one, the control plane's state; mkdtemp makes it 0700.
  auto run_dir = MakeTempDir(core::Sprintf("vellumtide_%s_run", mode));
  if (!run_dir.ok()) Abort(cleanup, "error creating temporary directory: %v", run_dir.error());
  cleanup.run_dir = *run_dir;

  std::string metadata_url = opts.metadata_url;
  if (metadata_url.empty()) {
#ifdef VT_TAVIX_LOCAL_PATH
    const std::string recorded = VT_TAVIX_LOCAL_PATH;
#else
    const std::string recorded;
#endif
    auto binary = FindTavixLocal(ExecutableDir(), recorded, envvars::Get("PATH"));
    if (!binary.ok()) Abort(cleanup, "error starting tavix-local: %v", binary.error());
    // The child puts its data and its log in the run directory, so that directory has to exist by
    // now.
    auto started = EmbeddedControlPlane::Start(*binary, *run_dir);
    if (!started.ok()) Abort(cleanup, "error starting tavix-local: %v", started.error());
    metadata_url = (*started)->url();
    // From here on Abort stops the child too. The URL is read before the move because started no
    // longer holds the object afterwards.
    cleanup.control_plane = std::move(*started);
  }

  auto client = tavix::client::Client::NewClient(metadata_url);
  if (!client.ok()) Abort(cleanup, "error creating client: %v", client.error());

  Say("Signing up for temporary account...");
  tavix::client::HTTPSignupRequest req;
  // Random UUIDs keep the organization, the email and the password different from run to run, so
  // that repeated signups do not clash.
  req.TenantName = core::Sprintf("%s-organization-%s", mode, ids::NewRandomUUIDString());
  req.PrimaryUserFirstName = mode;
  req.PrimaryUserLastName = "Account";
  req.PrimaryUserEmail = core::Sprintf("%s-email-@%s", mode, ids::NewRandomUUIDString());
  req.PrimaryUserPassword = core::Sprintf("%s-password-%s", mode, ids::NewRandomUUIDString());
  req.IsDemo = true;
  // Derived from shutdown, so an interrupt or the time limit also cuts the signup short.
  auto signup_ctx = core::WithTimeout(shutdown.first, kSignupBudget);
  auto signed_up = core::RunSync((*client)->Signup(signup_ctx.first, req));
  signup_ctx.second();
  if (!signed_up.ok()) {
    // The client's error already names the step.
    std::string text = ErrorText(signed_up.error());
    const std::string prefix = "error signing up: ";
    // Removes the step's name when the client has put it there, so the user does not read "error
    // signing up: error signing up: ...".
    if (text.rfind(prefix, 0) == 0) text = text.substr(prefix.size());
    Abort(cleanup, "error signing up: %s", text);
  }
  cleanup.client = *client;
  // Once this is set, the clean-up logs the session out, including after a failure further down.
  cleanup.session = signed_up->DefaultSessionKey;
  Say("Done signing up for temporary account");

  std::string bucket_url = opts.bucket_url;
  std::string created_dir;
  if (bucket_url.empty()) {
    auto dir = MakeTempDir("vellumtide_demo");
    if (!dir.ok()) Abort(cleanup, "error creating temporary directory: %v", dir.error());
    // Kept beside cleanup.data_dir because the messages near the end need the path. It stays empty
    // when the user named a bucket.
    created_dir = *dir;
    cleanup.data_dir = created_dir;
    Say("Created temporary data directory: %s\n", created_dir);
    bucket_url = "file://" + created_dir;
  }

  logging::PrintfGreen("Starting local agent...");
  const bool prometheus = envvars::DefaultBoolOrEnv(true, "VELLUMTIDE_ENABLE_PROMETHEUS_METRICS");
  const bool datadog = envvars::DefaultBoolOrEnv(false, "VELLUMTIDE_ENABLE_DATADOG_METRICS");
  auto metrics = instrumentation::NewMetricsClientFromConfig(logging::DefaultLogger(), prometheus,
                                                             false, datadog);
  if (!metrics.ok()) Abort(cleanup, "error creating scope: %v", metrics.error());
  instrumentation::RootScope scope = instrumentation::NewRootScope(
      logging::DefaultLogger(), metrics->client, metrics->prometheus, metrics->cheap);
  if (Error e = scope.Start(shutdown.first, scope.Logger())) {
    Abort(cleanup, "error creating scope: %v", e);
  }

  std::string sasl_file;
  if (opts.require_sasl) {
    logging::PrintfRed(
        "SASL authentication is enabled, automatically disabling Kinesis endpoint because it "
        "does not support authentication");
    json::object body;
    // The credentials are made for the signup's default cluster, the same one that the agent
    // serves.
    body["virtual_cluster_id"] = signed_up->DefaultVirtualClusterID.String();
    body["credentials_name"] = core::Sprintf("%s-credentials", mode);
    body["is_cluster_superuser"] = true;
    auto ctx = core::WithTimeout(shutdown.first, kSignupBudget);
    auto made = core::RunSync((*client)->Call(
        ctx.first, tavix::client::AccountOperation::kCreateClusterCredentials, json::value(body)));
    ctx.second();
    if (!made.ok()) Abort(cleanup, "error creating SASL credentials: %v", made.error());
    // if_object gives null when the answer is no object, and the lookups below are then skipped.
    // An answer of another shape thus ends in an error and not in a bad read.
    const json::object* o = made->if_object();
    const json::value* user = o ? o->if_contains("username") : nullptr;
    const json::value* pass = o ? o->if_contains("password") : nullptr;
    if (!user || !pass || !user->is_string() || !pass->is_string()) {
      Abort(cleanup, "error creating SASL credentials: %s", "the answer has no user name");
    }
    // Lies in the run directory, so the clean-up removes the password with it.
    sasl_file = *run_dir + "/kafka-client.properties";
    // These are librdkafka property names, so kcat can load the file with -F as the hint at the
    // end suggests. The protocol has to follow the listener's TLS setting, or the client could not
    // connect.
    const std::string content = core::Sprintf(
        "security.protocol=%s\nsasl.mechanisms=SCRAM-SHA-512\nsasl.username=%s\n"
        "sasl.password=%s\n",
        opts.tls ? "SASL_SSL" : "SASL_PLAINTEXT", std::string(user->as_string()),
        std::string(pass->as_string()));
    if (Error e = WritePrivateFile(sasl_file, content)) {
      Abort(cleanup, "error writing SASL credentials: %v", e);
    }
  }

  // Fetch answers are compressed as the agent's are by default, so that a client that reads from
  // one reads from the other.
  auto fetch_codec = FetchCompressionCode(
      envvars::DefaultStringOrEnv(kDefaultFetchCompression, "VELLUMTIDE_KAFKA_FETCH_COMPRESSION"));
  if (!fetch_codec.ok()) {
    Abort(cleanup, "error parsing fetch response compression: %v", fetch_codec.error());
  }

  const int64_t vcpu = runtime::NumVCPU();
  auto start = std::make_shared<StartArgs>();
  agent::AgentAppConfig& cfg = start->settings.Config;
  cfg.KafkaEnabled = true;
  cfg.KafkaHandlerConfig.EnableHighCardinalityMetrics = true;
  cfg.KafkaHandlerConfig.DefaultFetchCompression = static_cast<uint8_t>(*fetch_codec);
  cfg.IsDemoOrPlayground = true;
  cfg.EnableManagedPipelines = true;
  cfg.APIKey = signed_up->DefaultVirtualClusterAgentKeySecret;
  cfg.VirtualClusterID = signed_up->DefaultVirtualClusterID;
  // Ingestion and compaction share one bucket, whether it is the temporary directory or the one
  // the user named.
  cfg.IngestionBucketURL = bucket_url;
  cfg.CompactionBucketURL = bucket_url;
  cfg.BatchTimeout = std::chrono::milliseconds(250);
  cfg.BatchMaxSizeBytes = 4194304;
  // The limits grow with the processors: 4 of them allow 256 MiB and 32 files in flight.
  cfg.BatcherMaxInflightBytes = (int64_t{64} << 20) * vcpu;
  cfg.BatcherMaxInflightFiles = 8 * vcpu;
  cfg.MetadataURL = metadata_url;
  cfg.AdvertiseHostname = opts.advertise_hostname;
  cfg.InternalPort = opts.http_port;
  cfg.KafkaServerConfig.ServerPort = opts.kafka_port;
  cfg.KafkaServerConfig.MetadataRefreshInterval = std::chrono::seconds(60);
  cfg.KafkaServerConfig.LoadBalancingInterval = opts.load_balancing_interval;
  cfg.KafkaServerConfig.ValidatedTLSState = opts.tls;
  cfg.KafkaHandlerConfig.RequireSASLAuthentication = opts.require_sasl;
  cfg.EnableClusterWideVirtualEnvironment = opts.is_demo;
  // SecondAgentCommand counts on this offset and adds 1001 for its own port. The two must change
  // together.
  cfg.ClusterWideVirtualEnvironmentPort = opts.http_port + 1000;
  cfg.RootScope = std::make_shared<instrumentation::RootScope>(scope);
  cfg.MorvaBucketURL = opts.morva_bucket_url;
  cfg.MorvaConfigPath = opts.morva_config_path;
  // Managed pipelines and a static one exclude each other; a static one named by the user wins.
  if (!cfg.MorvaConfigPath.empty()) cfg.EnableManagedPipelines = false;
  start->settings.LogInterval = opts.log_interval;
  // Both are the same context, so the start and the completion of the agent's shutdown are
  // signalled at the same moment.
  start->initiated = shutdown.first;
  start->completed = shutdown.first;
  start->agent_id = ids::NewRandomUUIDString();
  start->scope = scope;
  start->vcpu = vcpu;
  // The demo's cluster-wide port follows -httpPort.
  start->port_settings = {"-kafkaPort", "-httpPort", "", "-httpPort plus 1000"};
  // The demo client and the printed instructions below need a running agent, so the start is
  // waited for here.
  if (Error e = core::RunSync(StartAgent(start))) Abort(cleanup, "error starting agent: %v", e);
  Say("started agent, HTTP server on port: %d and kafka server on port: %d\n", opts.http_port,
      opts.kafka_port);

  // The demo's traffic: one client produces and consumes, in a group, on the demo topic. It
  // lives until the process ends, as the agent does.
  std::shared_ptr<zolvane::zir::Client> demo_client;
  if (opts.is_demo) {
    namespace zir = zolvane::zir;
    Say("Creating local kafka client...");
    auto made = zir::NewClient(
        {zir::SeedBrokers({core::Sprintf("localhost:%d", opts.kafka_port)}),
         zir::ClientID("vellumtide-demo"), zir::FetchMaxWait(std::chrono::seconds(5)),
         zir::ConsumeTopics({"demo-topic"}), zir::ConsumerGroup("demo-consumer")});
    if (!made.ok()) Abort(cleanup, "error opening kafka client: %v", made.error());
    demo_client = *made;
    Say("Done creating local kafka client");
    // The topic is created as soon as the cluster's metadata lists the agent (its first
    // heartbeat has reached the control plane), within the topic's budget.
    auto limited = core::WithTimeout(shutdown.first, kDemoTopicBudget);
    for (;;) {
      auto md = core::RunSync(zolvane::admin::Client(demo_client).BrokerMetadata(limited.first));
      // An answer without brokers means that the agent is not listed yet, so it counts as a reason
      // to ask again.
      if (md.ok() && !md->Brokers.empty()) break;
      if (limited.first.IsDone()) {
        // When the last request succeeded but listed no broker there is no request error to show,
        // so the context's own error is used.
        Abort(cleanup, "error creating demo topic: %v", md.ok() ? limited.first.Err() : md.error());
      }
      (void)core::RunSync(core::Sleep(limited.first, kDemoBrokerPoll, core::SystemClock()));
    }
    Say("Creating demo topic");
    auto created = core::RunSync(
        zolvane::admin::Client(demo_client).CreateTopic(limited.first, "demo-topic", 4, 3, {}));
    limited.second();
    if (!created.ok()) Abort(cleanup, "error creating demo topic: %v", created.error());
    // The call can succeed while the creation of this topic fails, so both results are checked.
    if (created->Err) Abort(cleanup, "error creating demo topic: %v", created->Err);
    Say("Done creating demo stream");
    Say("Starting demo producers and consumers");
    std::shared_ptr<zir::Client> cl = demo_client;
    // The capture lives in the function object and not in the coroutine's frame. RunDemoProducer
    // keeps that object for its whole loop, so cl stays valid while a send is suspended.
    DemoProduce produce = [cl](core::Context ctx, std::string key,
                               std::string value) -> core::Task<core::Error> {
      auto rec = std::make_shared<zir::Record>();
      rec->Topic = "demo-topic";
      rec->Key = std::move(key);
      rec->Value = std::move(value);
      std::vector<std::shared_ptr<zir::Record>> recs;
      recs.push_back(std::move(rec));
      zir::ProduceResults res = co_await cl->ProduceSync(ctx, std::move(recs));
      co_return res.FirstErr();
    };
    DemoPoll poll = [cl](core::Context ctx) -> core::Task<DemoPolled> {
      zir::Fetches fetches = co_await cl->PollFetches(ctx);
      DemoPolled out;
      std::vector<zir::FetchError> errs = fetches.Errors();
      // Only the first error is passed on; the records of the same poll are still collected below.
      if (!errs.empty()) out.err = errs.front().Err;
      fetches.EachRecord([&out](zir::Record* r) {
        // A record without a value is shown as an empty text.
        out.records.emplace_back(r->Partition, r->Value.value_or(""));
      });
      co_return out;
    };
    // Both tasks run on shutdown's context, so they stop by themselves when the mode ends.
    core::Spawn(RunDemoProducer(shutdown.first, std::move(produce), core::SystemClock()));
    core::Spawn(RunDemoConsumers(shutdown.first, std::move(poll), core::SystemClock()));
  }

  // The console is reached through a page that posts the session key; the key is never put in
  // a URL nor printed.
  const std::string page = *run_dir + "/console-sign-in.html";
  // Used twice: posted by the sign-in page as the place to go next, and appended to the control
  // plane's URL for the printed link.
  const std::string redirect =
      "/virtual_clusters/" + signed_up->DefaultVirtualClusterID.String() + "/overview";
  if (Error e = WritePrivateFile(
          page,
          SignInPage(metadata_url, signed_up->DefaultSessionKey.StringUnredacted(), redirect))) {
    // A missing page is only reported. The cluster already runs and can be used without the
    // console.
    logging::PrintColor(core::Sprintf("error writing the console sign-in page: %s\n", e.message()),
                        logging::kColorRed, true);
  }
  std::string overview_url = metadata_url;
  while (!overview_url.empty() && overview_url.back() == '/') overview_url.pop_back();
  overview_url += redirect;
  Say("");
  if (opts.is_demo) {
    // OpenBrowser opens local paths only when they are in this list; created_dir may be empty and
    // then matches nothing.
    const std::vector<std::string> own = {page, created_dir};
    logging::PrintfGreen("opening developer console in browser: %s", page);
    Say("once signed in, the console's overview is at: %s", overview_url);
    // An error is expected when the shutdown interrupts the opener, so it is shown only while the
    // mode is still meant to run.
    if (Error e = OpenBrowser(page, own, shutdown.first); e && !shutdown.first.IsDone()) {
      logging::PrintColor(
          core::Sprintf("error opening URL in browser: %s, try opening manually\n\n", page),
          logging::kColorRed, true);
    }
    if (!created_dir.empty()) {
      logging::PrintfGreen("opening data directory in browser: %s", created_dir);
      if (Error e = OpenBrowser(created_dir, own, shutdown.first); e && !shutdown.first.IsDone()) {
        Say("error data directory in browser: %s, try opening manually\n", created_dir);
      }
    }
    // The second agent reads the agent key from a private file instead of the command line.
    const std::string key_file = *run_dir + "/agent-key";
    // A failure here does not end the demo, as only the optional second agent needs the file.
    if (Error e = WritePrivateFile(
            key_file, signed_up->DefaultVirtualClusterAgentKeySecret.StringUnredacted())) {
      logging::PrintColor(core::Sprintf("error writing the agent key file: %s\n", e.message()),
                          logging::kColorRed, true);
    }
    Say("");
    logging::PrintColor(
        "run this command in a separate terminal to see the agents form a cluster together:",
        "\x1b[36m");
    Say("");
    Say("%s",
        SecondAgentCommand(opts.program, signed_up->DefaultVirtualClusterID.String(), key_file,
                           bucket_url, metadata_url, opts.http_port, opts.kafka_port));
  } else {
    logging::PrintfGreen("open the developer console at: %s", page);
    Say("once signed in, the console's overview is at: %s\n", overview_url);
    // Only a hosted control plane limits its playground accounts.
    if (!opts.metadata_url.empty() && !IsLoopbackURL(opts.metadata_url)) {
      Say("Keep in mind that playground accounts are heavily ratelimited");
    }
    if (!created_dir.empty()) logging::PrintfGreen("view the data directory at: %s", created_dir);
  }
  if (!sasl_file.empty()) {
    Say("SASL credentials (SCRAM-SHA-512) written to: %s", sasl_file);
    Say("try:  kcat -F %s -b localhost:%d -L", sasl_file, opts.kafka_port);
  }
  // Pushes the instructions out before the long wait, as output to a pipe or a file is otherwise
  // held in the buffer.
  std::fflush(stdout);

  // Holds this thread until the time limit or a signal ends the shutdown context; the agent and
  // the demo work on in their own tasks.
  shutdown.first.Done().WaitBlocking();
  cleanup.Run();
  // _Exit does not flush the standard streams or run destructors, so the clean-up and both flushes
  // have to come before it.
  std::fflush(stdout);
  std::fflush(stderr);
  // The agent's tasks see the shutdown and end with the process.
  std::_Exit(0);
}

}  // namespace vt::app
