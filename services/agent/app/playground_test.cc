/*
 * Checks the playground's time limit, demo traffic, executable lookup, private files, browser
 * hand-off, flag notices and sign-in page through the functions the mode itself is built from. The
 * timing tests spawn a coroutine on a fake clock and drive it from the test thread: wait in real
 * time until the timer is armed, advance the clock, then wait for the effect. That order matters,
 * because time advanced before the timer exists does not count towards it. The file tests work in
 * a temporary directory with shell stubs as the opener; they change PATH or the umask, which are
 * process-wide, and put them back.
 */
#include "services/agent/app/playground.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "pkg/core/clock.h"
#include "pkg/core/executor.h"
#include "pkg/core/test_temp_dir.h"
#include "services/agent/app/agent_command.h"
#include "services/agent/app/agent_settings.h"
#include "services/agent/app/flags.h"

namespace vt::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs TimeLimit on a fake clock; `finished` is set when the task returns.
struct LimitRun {
  core::FakeClock clock;
  std::atomic<int> fired{0};
  core::Event finished;
  // `first` is the context handed to the task, `second` the function that cancels it.
  std::pair<core::Context, core::CancelFunc> ctx = core::WithCancel(core::Context::Background());

  void Start(core::Duration timeout) {
    // The lambda captures nothing and takes the run as a parameter: a coroutine's parameters are
    // kept in its frame, while captures live in the closure object, which is gone once Start
    // returns.
    auto task = [](LimitRun* r, core::Duration t) -> core::Task<void> {
      co_await TimeLimit(r->ctx.first, t, r->clock, [r] { ++r->fired; });
      r->finished.Set();
    };
    core::Spawn(task(this, timeout));
  }
  // Polls in real time, about five seconds at most, since the spawned task may not have armed its
  // timer yet. A failed ASSERT here leaves only this helper, so the test body still goes on.
  void WaitForTimer() {
    for (int i = 0; i < 5000 && clock.PendingTimers() == 0; ++i) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_EQ(clock.PendingTimers(), 1u);
  }
};

TEST(PlaygroundTimeLimitTest, FiresOnceWhenTheLimitHasPassed) {
  LimitRun r;
  r.Start(seconds(3));
  r.WaitForTimer();
  // One millisecond short of the limit: 2999 of 3000 ms. The single millisecond added below
  // completes it, which pins the boundary exactly.
  r.clock.Advance(milliseconds(2999));
  // The limit's timer is still queued: it fires only once its whole time has passed.
  EXPECT_EQ(r.clock.PendingTimers(), 1u);
  EXPECT_EQ(r.fired, 0);
  r.clock.Advance(milliseconds(1));
  // `fired` is read only after the task has returned, so the count is final and a second call
  // would show as 2.
  ASSERT_TRUE(r.finished.WaitBlockingFor(seconds(5)));
  EXPECT_EQ(r.fired, 1);
  EXPECT_EQ(r.clock.PendingTimers(), 0u);
}

TEST(PlaygroundTimeLimitTest, ShutdownFirstStopsTheTimerWithoutFiring) {
  LimitRun r;
  r.Start(seconds(3));
  r.WaitForTimer();
  r.ctx.second();
  ASSERT_TRUE(r.finished.WaitBlockingFor(seconds(5)));
  EXPECT_EQ(r.clock.PendingTimers(), 0u);
  // Moves far past the three-second limit to show that the cancelled timer cannot fire late.
  r.clock.Advance(seconds(10));
  EXPECT_EQ(r.fired, 0);
}

TEST(PlaygroundTimeLimitTest, ZeroMeansNoLimit) {
  LimitRun r;
  r.Start(core::Duration::zero());
  ASSERT_TRUE(r.finished.WaitBlockingFor(seconds(5)));
  EXPECT_EQ(r.clock.PendingTimers(), 0u);
  r.clock.Advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(r.fired, 0);
  // A core::Error is true when it holds an error, so zero is accepted here and even one negative
  // millisecond is refused below.
  EXPECT_FALSE(CheckTimeout(core::Duration::zero()));
  EXPECT_TRUE(CheckTimeout(milliseconds(-1)));
  EXPECT_NE(PlaygroundWarning(core::Duration::zero()).find("without a time limit"),
            std::string::npos);
  EXPECT_NE(PlaygroundWarning(std::chrono::hours(4)).find("shutdown automatically after: 4h0m0s"),
            std::string::npos);
}

// The demo's tickers on a fake clock: one produce or poll per tick, none before the first, and
// the timer gone once the context ends.
struct DemoRun {
  core::FakeClock clock;
  std::pair<core::Context, core::CancelFunc> ctx = core::WithCancel(core::Context::Background());
  core::Event finished;
  // Guards `produced`, which the produce callback fills while the test thread runs. `calls` is
  // atomic instead because the wait loops read it without the lock.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> produced;
  std::atomic<int> calls{0};

  void WaitForTimer() {
    for (int i = 0; i < 5000 && clock.PendingTimers() == 0; ++i) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_EQ(clock.PendingTimers(), 1u);
  }
  // One tick: advances the clock and waits until the call it causes was made and the next
  // timer is armed.
  void Tick() {
    // Taken before the clock moves; read afterwards, it could already include the call this tick
    // causes, and the loop would wait for one that never comes.
    const int before = calls;
    clock.Advance(kDemoTick);
    // Both conditions are needed. With the call seen but the next timer not yet armed, a following
    // Tick would advance the clock too early and its second would be lost.
    for (int i = 0; i < 5000 && (calls == before || clock.PendingTimers() == 0); ++i) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_EQ(calls, before + 1);
  }
  // Must run before the DemoRun leaves scope: the task holds a pointer to it, and waiting for
  // `finished` shows that the loop has ended.
  void Stop() {
    ctx.second();
    ASSERT_TRUE(finished.WaitBlockingFor(seconds(5)));
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
};

TEST(PlaygroundDemoTest, EachTickProducesOneRecordAndErrorsDoNotEndTheProducer) {
  DemoRun r;
  DemoProduce produce = [&r](core::Context, std::string key,
                             std::string value) -> core::Task<core::Error> {
    std::lock_guard lock(r.mu);
    // The record is stored before `calls` goes up, so a test thread that sees the new count knows
    // the record is there.
    r.produced.emplace_back(key, value);
    // The first produce fails: the producer says so and goes on.
    const bool fail = ++r.calls == 1;
    co_return fail ? core::Errorf("broker gone") : core::Error();
  };
  auto task = [](DemoRun* r, DemoProduce p) -> core::Task<void> {
    co_await RunDemoProducer(r->ctx.first, std::move(p), r->clock);
    r->finished.Set();
  };
  core::Spawn(task(&r, produce));
  r.WaitForTimer();
  // The first tick is stepped by hand rather than with Tick, to check its boundary: nothing at 999
  // ms, one call at 1000 ms.
  r.clock.Advance(kDemoTick - milliseconds(1));
  EXPECT_EQ(r.clock.PendingTimers(), 1u) << "the first tick came early";
  EXPECT_EQ(r.calls, 0);
  r.clock.Advance(milliseconds(1));
  // The same two waits as in Tick, for the call and then for the re-armed timer, so that the next
  // advance is counted in full.
  for (int i = 0; i < 5000 && r.calls == 0; ++i) std::this_thread::sleep_for(milliseconds(1));
  for (int i = 0; i < 5000 && r.clock.PendingTimers() == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  r.Tick();
  r.Tick();
  r.Stop();
  std::lock_guard lock(r.mu);
  // One record from the hand-made tick and two from Tick. The first is among them although its
  // produce returned an error.
  ASSERT_EQ(r.produced.size(), 3u);
  const std::regex value(
      "\\{\"timestamp\": [0-9]+, \"user_id\": \"user_([0-9]|[1-9][0-9])\", \"page_id\": "
      "\"page_[0-9]\", \"action\": \"(click|scroll|view|hover)\"\\}");
  for (const auto& [key, v] : r.produced) {
    // Zero, or up to 19 digits without a leading zero or sign; the largest 63-bit value,
    // 9223372036854775807, has exactly 19.
    EXPECT_TRUE(std::regex_match(key, std::regex("0|[1-9][0-9]{0,18}"))) << key;
    EXPECT_TRUE(std::regex_match(v, value)) << v;
  }
}

TEST(PlaygroundDemoTest, EachTickPollsOnceUntilTheContextEnds) {
  DemoRun r;
  DemoPoll poll = [&r](core::Context) -> core::Task<DemoPolled> {
    ++r.calls;
    DemoPolled got;
    // One record, value "v" from partition 2, with `err` left empty so that the consumer takes its
    // printing path.
    got.records = {{2, "v"}};
    co_return got;
  };
  auto task = [](DemoRun* r, DemoPoll p) -> core::Task<void> {
    co_await RunDemoConsumers(r->ctx.first, std::move(p), r->clock);
    r->finished.Set();
  };
  core::Spawn(task(&r, poll));
  r.WaitForTimer();
  r.Tick();
  r.Tick();
  r.Stop();
  EXPECT_EQ(r.calls, 2);
}

TEST(PlaygroundDemoTest, TheSecondAgentCommandReadsItsKeyFromTheFile) {
  // Both ports come out one above the first agent's, 8080 to 8081 and 9092 to 9093, so the two
  // agents can share a host. The key appears only as a `cat` of its file, which the shell expands
  // when the command is run.
  EXPECT_EQ(SecondAgentCommand("/opt/vt/vellumtide", "vci-1", "/run/d/agent-key", "file:///data",
                               "http://127.0.0.1:4000", 8080, 9092),
            "VELLUMTIDE_AVAILABILITY_ZONE=DEMO VELLUMTIDE_LOG_LEVEL=warn "
            "VELLUMTIDE_AGENT_KEY=\"$(cat '/run/d/agent-key')\" /opt/vt/vellumtide agent \\\n"
            "\t\t\t\t--defaultVirtualClusterID=vci-1 \\\n"
            "\t\t\t\t--bucketURL=file:///data \\\n"
            "\t\t\t\t--metadataURL=http://127.0.0.1:4000 \\\n"
            "\t\t\t\t--httpPort=8081 \\\n"
            "\t\t\t\t--kafkaPort=9093 \\\n"
            "\t\t\t\t--enableClusterWideEnvironment \\\n"
            "\t\t\t\t--clusterWideEnvironmentPort=9081 \\\n"
            "\t\t\t\t--gracefulShutdownDuration=0s\n\n");
  // A single quote cannot be escaped inside single quotes, so the path closes the quote, adds an
  // escaped one and opens it again: it's becomes 'it'\''s'.
  EXPECT_NE(SecondAgentCommand("p", "c", "/tmp/it's/key", "b", "m", 1, 2)
                .find("$(cat '/tmp/it'\\''s/key')"),
            std::string::npos);
}

TEST(PlaygroundControlPlaneTest, PlainHTTPOnlyToLoopbackByTheParsedHost) {
  // The refused entries carry a loopback address or name in the wrong place: before an @, where it
  // is user information, as the start of a longer host name, or in the path. A search of the URL
  // text would accept them. The empty URL passes, as it means a local control plane.
  struct Case {
    const char* url;
    bool refused;
  } cases[] = {
      {"", false},
      {"http://127.0.0.1:8600", false},
      {"http://localhost:8600", false},
      {"http://[::1]:8600", false},
      {"https://control.example", false},
      {"http://127.0.0.1@host.example", true},
      {"http://127.0.0.1.example:80", true},
      {"http://localhost.example", true},
      {"http://10.0.0.1:8600", true},
      {"http://host.example/127.0.0.1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(CheckMetadataURLTransport(c.url)), c.refused) << c.url;
  }
}

class PlaygroundFilesTest : public ::testing::Test {
 protected:
  std::string MakeExecutable(const std::string& rel) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the mode changes. A new file has no execute bit, hence the next line.
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  vt::core::testing::TempDir dir_{"vt_playground_test"};
};

TEST_F(PlaygroundFilesTest, TavixLocalIsFoundInOrderAndTheErrorNamesEachPlace) {
  const std::string exe = (dir_ / "exe").string();
  const std::string recorded = (dir_ / "build/tavix-local").string();
  const std::string path_env = (dir_ / "p1").string() + ":" + (dir_ / "p2").string();

  // Nothing exists yet, so the lookup fails and its message must list all four candidates, one for
  // each PATH directory included.
  auto none = FindTavixLocal(exe, recorded, path_env);
  ASSERT_FALSE(none.ok());
  for (const char* place :
       {"exe/tavix-local", "build/tavix-local", "p1/tavix-local", "p2/tavix-local"}) {
    EXPECT_NE(none.error().message().find((dir_ / place).string()), std::string::npos) << place;
  }

  // A directory of that name is no executable.
  fs::create_directories(dir_ / "p1/tavix-local");
  // The files are created from the last place to the first, so each new one has to win over those
  // already there. Here p2 wins because p1 holds only a directory.
  std::string on_path = MakeExecutable("p2/tavix-local");
  EXPECT_EQ(*FindTavixLocal(exe, recorded, path_env), on_path);
  std::string built = MakeExecutable("build/tavix-local");
  EXPECT_EQ(*FindTavixLocal(exe, recorded, path_env), built);
  std::string beside = MakeExecutable("exe/tavix-local");
  EXPECT_EQ(*FindTavixLocal(exe, recorded, path_env), beside);
}

TEST_F(PlaygroundFilesTest, PrivateFilesAre0600WhateverTheUmaskAndNeverReplaced) {
  // With the umask cleared, the file gets exactly the mode it was created with; a usual umask
  // could hide a request for wider permissions. It is restored before the first ASSERT, which may
  // leave the test.
  mode_t old = ::umask(0);
  const std::string p = (dir_ / "secret").string();
  core::Error e = WritePrivateFile(p, "key");
  ::umask(old);
  ASSERT_FALSE(e) << e.message();
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second write to the same path must return an error and leave the first content in place, as
  // the read below confirms.
  EXPECT_TRUE(WritePrivateFile(p, "other"));
  std::ifstream in(p);
  std::string got;
  in >> got;
  EXPECT_EQ(got, "key");
}

// A stub opener on PATH notes its arguments; the real one is never reached.
TEST_F(PlaygroundFilesTest, OpenBrowserHandsOverOnlyWebURLsAndOwnFilesWithoutAShell) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const fs::path log = dir_ / "args";
  {
    // The inner block closes the stub before it is run; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream stub(bin / "xdg-open");
    // Appends each argument on a line of its own, so a target split into two would show as two
    // lines. It exits with 3 when the first argument contains "fail". It needs only shell
    // built-ins, which is why PATH can be the stub's directory alone.
    stub << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " << log.string()
         << "; done\ncase \"$1\" in *fail*) exit 3;; esac\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  // Copied at once, because the setenv below may invalidate the pointer getenv returned.
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", bin.c_str(), 1);
  const std::string page = (dir_ / "page.html").string();
  // The first target holds a semicolon and a question mark, which a shell would interpret. The
  // "fail" target is handed over and turns into an error through the opener's status; the entries
  // after it are refused before the opener is started.
  struct Case {
    std::string target;
    bool ok;
  } cases[] = {
      {"https://console.example/x?a=1;b", true},
      {"http://127.0.0.1:8600/login", true},
      {page, true},
      {"http://fail.example", false},
      {"file:///etc/passwd", false},
      {"/etc/passwd", false},
      {"--help", false},
      {"javascript:alert(1)", false},
      {"https://x.example/\n-evil", false},
  };
  for (const auto& c : cases) {
    core::Error e = OpenBrowser(c.target, {page});
    EXPECT_EQ(!e, c.ok) << c.target << ": " << e.message();
  }
  ::setenv("PATH", saved.c_str(), 1);
  std::ifstream in(log);
  std::vector<std::string> got;
  for (std::string line; std::getline(in, line);) got.push_back(line);
  // Four lines: the three accepted targets and the one whose opener failed. None of the refused
  // targets left a trace.
  const std::vector<std::string> want = {"https://console.example/x?a=1;b",
                                         "http://127.0.0.1:8600/login", page,
                                         "http://fail.example"};
  EXPECT_EQ(got, want);
}

// The opener may start a browser that outlives the mode. It must hold none of the mode's
// descriptors: the agent's listeners (opened without close-on-exec, as its sockets are) would
// stay bound, and its connections open, for as long as that browser runs.
TEST_F(PlaygroundFilesTest, OpenBrowserPassesOnNoDescriptorBeyondTheStandardOnes) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const fs::path log = dir_ / "fds";
  {
    std::ofstream stub(bin / "xdg-open");
    // Lists the shell's own open descriptors as "number target". `$$` stays the main shell's
    // process id even inside the command substitution. `readlink` is an external program, so this
    // test keeps the saved PATH behind the stub's directory.
    stub << "#!/bin/sh\nfor f in /proc/$$/fd/*; do printf '%s %s\\n' \"${f##*/}\" "
            "\"$(readlink \"$f\")\"; done >> "
         << log.string() << "\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // Opened without SOCK_CLOEXEC, so a plain fork and exec would pass it on. It stays open until
  // OpenBrowser has returned.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is left at zero, so the kernel picks a free one.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(listener, &st), 0);
  // Linux shows a socket under /proc as its inode number, for example "socket:[48213]", which
  // identifies this very listener in the stub's listing.
  const std::string socket_name = "socket:[" + std::to_string(st.st_ino) + "]";

  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
  core::Error e = OpenBrowser("http://127.0.0.1:9/login", {});
  ::setenv("PATH", saved.c_str(), 1);
  ::close(listener);
  ASSERT_FALSE(e) << e.message();

  std::ifstream in(log);
  std::string listing;
  for (std::string line; std::getline(in, line);) listing += line + "\n";
  // The listing itself works: it names the file the stub writes it to.
  ASSERT_TRUE(std::regex_search(listing, std::regex("(^|\n)1 /"))) << listing;
  EXPECT_EQ(listing.find(socket_name), std::string::npos) << listing;
  EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
}

// The static pipeline's bucket flag reaches nothing (its configuration is read from local
// files); the mode says so at start-up. The configuration path itself is used.
TEST(PlaygroundFlagsTest, PipelineFlagsAreReportedInert) {
  FlagSets sets = BuildFlagSets();
  sets.playground->Parse({"-morvaConfigPath", "/tmp/pipeline.yaml", "-morvaBucketURL", "file://x"});
  std::vector<std::string> texts;
  for (const StartupNotice& n : InertFlagNotices(*sets.playground)) texts.push_back(n.text);
  // Only the bucket flag is reported, although both were given; the second, empty parse shows that
  // a notice needs its flag to be set.
  EXPECT_THAT(texts, ::testing::UnorderedElementsAre(
                         "flag -morvaBucketURL has no effect in this build: the static pipeline's "
                         "configuration is always read from local files"));
  FlagSets quiet = BuildFlagSets();
  quiet.playground->Parse({});
  EXPECT_TRUE(InertFlagNotices(*quiet.playground).empty());
}

TEST(PlaygroundSignInTest, TheKeyIsPostedInTheBodyAndEscaped) {
  // The console URL ends in a slash and the action must still have a single one before "login".
  // The key holds the four characters that need escaping in a quoted attribute.
  const std::string page =
      SignInPage("http://127.0.0.1:9/", "vts_a\"<b>&", "/virtual_clusters/vci_1/overview");
  EXPECT_NE(page.find("method=\"post\" action=\"http://127.0.0.1:9/login\""), std::string::npos);
  EXPECT_NE(page.find("name=\"vellumtide_session_key\" value=\"vts_a&quot;&lt;b&gt;&amp;\""),
            std::string::npos);
  EXPECT_NE(page.find("name=\"vellumtide_redirect_to\" value=\"/virtual_clusters/vci_1/overview\""),
            std::string::npos);
  // An unescaped quote would end the value attribute early and cut the key to "vts_a".
  EXPECT_EQ(page.find("vts_a\""), std::string::npos);
  // No question mark may occur anywhere in the page, its visible text included, which rules out a
  // query string carrying the key.
  EXPECT_EQ(page.find("?"), std::string::npos);
}

}  // namespace
}  // namespace vt::app
