/*
 * Drives the subprocess input and output and the command processor with real programs such as sh,
 * cat and printf. Small builders parse a JSON configuration against the component's spec and
 * return the component, or null after recording a test failure, and RunSync turns each
 * asynchronous call into a blocking one. What a child does in its own time, such as exiting, is
 * polled for with Eventually, while the result of a call is checked directly.
 */
#include "morva/internal/impl/io/subprocess.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "morva/internal/codec/read_limit.h"
#include "morva/internal/component/component.h"
#include "morva/internal/docs/yaml_lint.h"
#include "morva/internal/impl/io/subprocess_test_util.h"
#include "morva/internal/log/logger.h"
#include "morva/internal/log/test_util.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/internal/yaml/yaml.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/test_util.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::impl::io {
namespace {

namespace svc = pub::service;
using testing::Eventually;
using testing::Logs;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::RunSync;

// Signal 0 delivers nothing and only tests whether the pid exists. ESRCH alone counts as gone: a
// failure such as EPERM means that the process is still there.
bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Builds the input without starting the program, which waits for Connect; a program that does not
// exist therefore passes here.
std::shared_ptr<svc::BatchInput> Input(const std::string& json) {
  Result<std::shared_ptr<svc::BatchInput>> in =
      newSubprocessReaderFromParsed(svc::ParsedJSON(SubprocessInputSpec(), json));
  EXPECT_TRUE(in.ok()) << in.error().message();
  return in.ok() ? *in : nullptr;
}

// The next message's text, or the read error's text prefixed with "error: ".
std::string Next(svc::BatchInput& in) {
  Result<svc::BatchReadResult> r = RunSync(in.ReadBatch(Context::Background()));
  // Errors become text so that a loop can gather messages and failures in one list and compare
  // both as strings.
  if (!r.ok()) return "error: " + r.error().message();
  EXPECT_EQ(r->batch.size(), 1u);
  return std::string(r->batch[0].AsBytes());
}

TEST(SubprocessInput, LinesThenEndOfInput) {
  // JSON turns the escapes into real bytes before printf sees them. The CR before the second
  // newline is dropped with it, and "last" still becomes a message although no newline ends it.
  auto in = Input(R"({"name":"printf","args":["a\nb\r\nlast"]})");
  ASSERT_TRUE(in);
  // Before Connect there is no child to read from, and the read says so instead of waiting.
  EXPECT_EQ(Next(*in), "error: " + svc::ErrNotConnected().message());
  ASSERT_FALSE(RunSync(in->Connect(Context::Background())));
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(Next(*in));
  EXPECT_EQ(got[0], "a");
  EXPECT_EQ(got[1], "b");
  EXPECT_EQ(got[2], "last");
  EXPECT_EQ(got[3], "error: end of input");
  EXPECT_FALSE(RunSync(in->Close(Context::Background())));
}

// A line on standard error comes back as a failed read with the line as its text, never as a
// message, and Close afterwards still returns no error.
TEST(SubprocessInput, StandardErrorLinesAreReadErrors) {
  auto in = Input(R"({"name":"sh","args":["-c","echo bad thing >&2; read x"]})");
  ASSERT_FALSE(RunSync(in->Connect(Context::Background())));
  EXPECT_EQ(Next(*in), "error: bad thing");
  ASSERT_FALSE(RunSync(in->Close(Context::Background())));
}

// With restart_on_exit the end of a run reads as not connected in place of end of input, which
// tells the caller to Connect again. Each round takes the one line first and then that error.
// Close ends the cycle: a later Connect gives ErrTypeClosed and starts no fourth run.
TEST(SubprocessInput, RestartOnExitStartsTheCommandAgain) {
  auto in = Input(R"({"name":"echo","args":["once"],"restart_on_exit":true})");
  for (int run = 0; run < 3; ++run) {
    ASSERT_FALSE(RunSync(in->Connect(Context::Background())));
    EXPECT_EQ(Next(*in), "once");
    EXPECT_EQ(Next(*in), "error: " + svc::ErrNotConnected().message()) << run;
  }
  ASSERT_FALSE(RunSync(in->Close(Context::Background())));
  EXPECT_TRUE(
      vt::core::Is(RunSync(in->Connect(Context::Background())), component::ErrTypeClosed()));
}

TEST(SubprocessInput, LineOverMaxBufferFailsAndStopsTheChild) {
  // The child would write forever; after the long line nothing more becomes a message and the
  // child is stopped instead of blocking on a full pipe.
  auto in =
      Input(R"({"name":"sh","args":["-c","echo ok; echo 0123456789abcdef; echo $$ >&2; exec yes"],)"
            R"("max_buffer":16})");
  // The second line is 16 characters, 17 bytes with its newline, and is refused with max_buffer at
  // 16; "ok" takes three bytes and fits. The shell prints its pid before exec, which keeps the
  // pid, so the number read below is that of yes itself.
  ASSERT_FALSE(RunSync(in->Connect(Context::Background())));
  std::vector<std::string> got;
  for (;;) {
    std::string s = Next(*in);
    got.push_back(s);
    if (s == "error: end of input") break;
    // Bounds the loop: if the output of yes were still being delivered, end of input would never
    // come.
    ASSERT_LT(got.size(), 10u) << s;
  }
  ASSERT_GE(got.size(), 3u);
  // Standard output and standard error are read side by side: their order is not fixed.
  EXPECT_NE(std::find(got.begin(), got.end(), "ok"), got.end());
  bool too_long = false;
  pid_t pid = 0;
  for (const std::string& s : got) {
    if (s.find("line exceeds the maximum of 16 bytes") != std::string::npos) too_long = true;
    // Finding the prefix at position 0 means the text starts with it. The pid was echoed to
    // standard error, so it arrives as, say, "error: 4321": index 7 is the first character after
    // the seven of the prefix, and the rest converts to 4321. For a bare prefix, index 7 is the
    // terminating null, which is no digit.
    if (s.rfind("error: ", 0) == 0 && std::isdigit(static_cast<unsigned char>(s[7]))) {
      pid = static_cast<pid_t>(std::stol(s.substr(7)));
    }
    // The refused line must not appear even inside another text, and a "y" would show that reading
    // went on after it.
    EXPECT_EQ(s.find("0123456789abcdef"), std::string::npos);
    EXPECT_NE(s, "y");
  }
  EXPECT_TRUE(too_long);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Eventually([pid] { return ProcessGone(pid); }));
}

TEST(SubprocessInput, CloseKillsAChildThatNeverExits) {
  // exec puts sleep in the shell's place under the same pid, so the pid that $$ printed is the one
  // Close has to end.
  auto in = Input(R"({"name":"sh","args":["-c","echo $$; exec sleep 1000"]})");
  ASSERT_FALSE(RunSync(in->Connect(Context::Background())));
  std::string pid_text = Next(*in);
  pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  // Shows that the child is alive before Close; otherwise the last check would also pass for a
  // child that had ended by itself.
  ASSERT_FALSE(ProcessGone(pid));
  ASSERT_FALSE(RunSync(in->Close(Context::Background())));
  // Gone and reaped: a zombie would still answer kill(pid, 0).
  EXPECT_TRUE(Eventually([pid] { return ProcessGone(pid); }));
}

// The two mistakes show at different stages: a max_buffer of 0 is refused while the configuration
// is parsed, a missing program only by Connect, whose error names it.
TEST(SubprocessInput, ConfigurationErrors) {
  Result<std::shared_ptr<svc::BatchInput>> bad = newSubprocessReaderFromParsed(
      svc::ParsedJSON(SubprocessInputSpec(), R"({"name":"cat","max_buffer":0})"));
  EXPECT_FALSE(bad.ok());
  auto missing = Input(R"({"name":"no-such-program-h63"})");
  Error err = RunSync(missing->Connect(Context::Background()));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("no-such-program-h63"), std::string::npos);
}

// The clock can be replaced, so that a test gets past the writer's grace period without waiting
// for it. The captured logger matters too, since these tests learn of the child's exit from the
// log.
std::shared_ptr<svc::BatchOutput> Output(const std::string& json, const Logs& logs,
                                         vt::core::Clock& clock = vt::core::SystemClock()) {
  Result<std::shared_ptr<svc::BatchOutput>> out = newSubprocessWriterFromParsed(
      svc::ParsedJSON(SubprocessOutputSpec(), json), logs.logger, clock);
  EXPECT_TRUE(out.ok()) << out.error().message();
  return out.ok() ? *out : nullptr;
}

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SubprocessOutput, MessagesBecomeLinesAndCloseEndsTheChild) {
  Logs logs;
  const vt::core::testing::TempDir dir("h63_out");
  const std::string path = dir.File("out");
  auto out = Output(R"({"name":"sh","args":["-c","cat > )" + path + R"("]})", logs);
  EXPECT_TRUE(vt::core::Is(RunSync(out->WriteBatch(Context::Background(), {svc::Message("x")})),
                           component::ErrNotConnected()));
  ASSERT_FALSE(RunSync(out->Connect(Context::Background())));
  svc::MessageBatch b{{svc::Message("a"), svc::Message("b"), svc::Message("c\n")}};
  ASSERT_FALSE(RunSync(out->WriteBatch(Context::Background(), b)));
  ASSERT_FALSE(RunSync(out->Close(Context::Background())));
  // cat ends once its input closes; the exit is reported afterwards.
  EXPECT_TRUE(Eventually([&] { return logs.Has("Process exited"); }));
  // Each message gets a newline of its own, even one that ends in a newline: "a", "b" and "c\n"
  // become "a\n", "b\n" and "c\n\n".
  EXPECT_EQ(ReadFile(path), "a\nb\nc\n\n");
  // A child that ends with status 0 after its input was closed is not logged as an error.
  EXPECT_FALSE(logs.Has("level=error"));
}

// Each script ends without being asked to, and both effects are awaited: the log line and the
// refusal of the next batch. A plain exit is logged with its status, a death by signal as code -1
// with the signal named, and text on standard error takes the place of the code, so the third
// script logs "it broke" and not its status 1.
TEST(SubprocessOutput, ExitIsReportedAndTheNextBatchIsNotConnected) {
  struct Case {
    const char* script;
    const char* logged;
  } cases[] = {
      {"exit 3", "Process exited with code 3: exit status 3"},
      {"kill -9 $$", "Process exited with code -1: signal: killed"},
      {"echo it broke >&2; exit 1", "Process exited with error: it broke"},
      // What the program left running holds its output open; the exit is the program's.
      {"sleep 1000 & exit 3", "Process exited with code 3: exit status 3"},
  };
  for (const Case& c : cases) {
    Logs logs;
    auto out = Output(std::string(R"({"name":"sh","args":["-c",")") + c.script + "\"]}", logs);
    ASSERT_FALSE(RunSync(out->Connect(Context::Background())));
    ASSERT_TRUE(Eventually([&] { return logs.Has(c.logged); })) << c.script << logs.out->Text();
    // Polled because the log line may be seen before the writer counts as not connected; a write
    // accepted in between is simply followed by another try.
    EXPECT_TRUE(Eventually([&] {
      return vt::core::Is(RunSync(out->WriteBatch(Context::Background(), {svc::Message("x")})),
                          component::ErrNotConnected());
    })) << c.script;
  }
}

// A program that cannot start fails the connection: had it been reported connected, every batch
// would find no child, and the writer's reconnection would start it again at once, for ever,
// without a pause.
TEST(SubprocessOutput, AProgramThatCannotStartFailsConnect) {
  Logs logs;
  auto missing = Output(R"({"name":"no-such-program-h63"})", logs);
  Error err = RunSync(missing->Connect(Context::Background()));
  EXPECT_NE(err.message().find("no-such-program-h63"), std::string::npos) << err.message();
  EXPECT_TRUE(logs.Has("Process error: "));
  EXPECT_TRUE(vt::core::Is(RunSync(missing->WriteBatch(Context::Background(), {svc::Message("x")})),
                           component::ErrNotConnected()));
}

TEST(SubprocessOutput, CloseIsNotHeldByAChildThatDoesNotRead) {
  Logs logs;
  vt::core::FakeClock clock;
  auto out = Output(R"({"name":"sleep","args":["1000"]})", logs, clock);
  ASSERT_FALSE(RunSync(out->Connect(Context::Background())));
  // More than a pipe holds: the write waits on the child.
  std::string big(1 << 20, 'z');
  // RunSync blocks until the write ends, so it runs on a thread of its own while this one calls
  // Close. The lambda refers to big and out, which live on past write.get().
  auto write = std::async(std::launch::async, [&] {
    return RunSync(out->WriteBatch(Context::Background(), {svc::Message(big)}));
  });
  ASSERT_FALSE(RunSync(out->Close(Context::Background())));
  // Whether Close came during the write (the child is stopped at once) or before it (the
  // input is closed, and a child still running after the grace is stopped), sleep ends.
  clock.Advance(std::chrono::seconds(5));
  // A Close that left the write waiting would hang the test here. An error is due in both orders:
  // the write was cut short, or it found the writer closed.
  Error err = write.get();
  EXPECT_TRUE(err);
  // The text names SIGTERM: sleep was stopped by the writer and did not run out its 1000 seconds.
  EXPECT_TRUE(Eventually([&] { return logs.Has("signal: terminated"); })) << logs.out->Text();
}

std::shared_ptr<svc::Processor> Command(const std::string& json) {
  // A static local runs the startup once per process, on the first call, and later calls look at
  // the same stored result. It comes before the constructor because the configurations hold
  // mappings and interpolated names.
  static const Error started = tarquish::Start(tarquish::DefaultSteps());
  EXPECT_FALSE(started) << started.message();
  Result<std::shared_ptr<svc::Processor>> p = newCommandProcFromParsed(
      svc::ParsedJSON(CommandProcessorSpec(), json), svc::Resources(nullptr));
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? *p : nullptr;
}

// One message in, one out: a failure of the whole call is passed on as the error, and a batch of
// another size is recorded as a test failure.
Result<svc::Message> Proc(svc::Processor& p, svc::Message m) {
  Result<svc::MessageBatch> b = RunSync(p.Process(Context::Background(), std::move(m)));
  if (!b.ok()) return b.error();
  EXPECT_EQ(b->size(), 1u);
  return (*b)[0];
}

// The message's content is the program's standard input, and its standard output becomes the new
// content, newlines included. Standard error goes to the command_stderr metadata.
TEST(CommandProcessor, ContentThroughTheProgram) {
  auto cat = Command(R"({"name":"cat"})");
  Result<svc::Message> m = Proc(*cat, svc::Message("hello\nworld"));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->AsBytes(), "hello\nworld");
  // The second value tells whether the key is set: a program silent on standard error leaves it
  // absent, not empty.
  EXPECT_FALSE(m->MetaGet("command_stderr").second);

  // The mapping is a string inside the JSON, hence the doubled quoting; unescaped, it is an array
  // of two arguments, -c and the script.
  auto sh = Command(R"({"name":"sh","args_mapping":"[\"-c\", \"echo warn >&2; tr a-z A-Z\"]"})");
  m = Proc(*sh, svc::Message("abc"));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->AsBytes(), "ABC");
  EXPECT_EQ(m->MetaGet("command_stderr").first, "warn\n");

  // Elements that are not strings are turned into text. printf repeats its format while arguments
  // remain, so "%s|" with 1, true and x prints "1|true|x|".
  auto args = Command(R"({"name":"printf","args_mapping":"[\"%s|\", 1, true, \"x\"]"})");
  m = Proc(*args, svc::Message(""));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->AsBytes(), "1|true|x|");

  // Program and arguments both come from the message here: the content below runs echo with foo,
  // which passes because echo is listed in allowed_commands.
  auto dynamic = Command(
      R"({"name":"${! this.command }","args_mapping":"this.args","allowed_commands":["echo"]})");
  m = Proc(*dynamic, svc::Message(R"({"command":"echo","args":["foo"]})"));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->AsBytes(), "foo\n");
}

TEST(CommandProcessor, Failures) {
  struct Case {
    const char* conf;
    const char* content;
    const char* error;  // the failure's text holds it
    // Set where the program wrote nothing to standard error: the text then stops at the colon and
    // space that would come before it.
    bool ends_with_colon = false;
  } cases[] = {
      {R"({"name":"sh","args_mapping":"[\"-c\",\"exit 1\"]"})", "",
       "execution error: exit status 1: ", true},
      {R"({"name":"sh","args_mapping":"[\"-c\",\"echo no >&2; exit 2\"]"})", "",
       "execution error: exit status 2: no\n"},
      {R"({"name":"cat","args_mapping":"{\"a\": 1}"})", "", "args mapping result error: "},
      {R"x({"name":"cat","args_mapping":"throw(\"boom\")"})x", "{}",
       "args mapping error: failed assignment (line 1): boom"},
      {R"({"name":"no-such-program-h63"})", "", "execution error: "},
      {R"({"name":"${! this.command }","allowed_commands":["echo"]})", R"({"command":"rm"})",
       "command \"rm\" is not one of allowed_commands"},
  };
  for (const Case& c : cases) {
    auto p = Command(c.conf);
    ASSERT_TRUE(p) << c.conf;
    Result<svc::Message> m = Proc(*p, svc::Message(c.content));
    ASSERT_FALSE(m.ok()) << c.conf;
    std::string text = m.error().message();
    EXPECT_NE(text.find(c.error), std::string::npos) << c.conf << ": " << text;
    if (c.ends_with_colon) {
      EXPECT_EQ(text.substr(text.size() - 2), ": ") << text;
    }
  }
}

TEST(CommandProcessor, OutputOverTheCapFailsTheMessage) {
  int64_t was = codec::MaxStreamBytes();
  codec::SetMaxStreamBytes(4096);
  auto p = Command(R"({"name":"yes"})");
  Result<svc::Message> m = Proc(*p, svc::Message(""));
  // The limit is shared by the whole process, so it is put back before the first assertion that
  // could leave the test early. As yes never ends by itself, the run can finish only through this
  // limit.
  codec::SetMaxStreamBytes(was);
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().message().find("stream exceeds the limit of 4096 bytes"), std::string::npos)
      << m.error().message();
}

// The program has ended, but a process it left in the background holds its standard output: the
// run waits for it, and cancelling the message's context must stop it too.
TEST(CommandProcessor, CancelStopsWhatTheProgramLeftRunning) {
  vt::core::testing::TempDir dir("h41_cmd");
  const std::string fifo = dir.File("pids");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // With sh -c, the argument after the script becomes $0, here the path of the fifo. The shell
  // writes its own pid and that of the background sleep there, then exits while sleep lives on.
  auto p = Command(R"({"name":"sh","args_mapping":"[\"-c\", \"sleep 1000 & echo $$ $! > $0\", \")" +
                   fifo + R"(\"]"})");
  ASSERT_TRUE(p);
  auto run = vt::core::WithCancel(Context::Background());
  auto processing = std::async(std::launch::async,
                               [&] { return RunSync(p->Process(run.first, svc::Message(""))); });
  pid_t leader = 0, left = 0;
  {
    std::ifstream pids(fifo);  // opens once the program writes
    EXPECT_TRUE(pids >> leader >> left);
  }
  // Cancelled only once the program itself has gone and been reaped.
  EXPECT_TRUE(leader > 0 && Eventually([leader] { return ProcessGone(leader); }));
  run.second();
  // A bounded wait, because get() on a run that ignored the cancellation would block for as long
  // as sleep runs.
  const bool ended = processing.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the run outlived its context";
  // Ending the leftover sleep releases the output it holds, so that the get() below can return and
  // the test fails instead of hanging.
  if (!ended) ::kill(left, SIGKILL);
  (void)processing.get();
}

// A name built from metadata or from content draws the warning, a fixed name does not. An empty
// allowed_commands counts as no list at all, so it does not silence the warning.
TEST(CommandProcessor, NameFromMessageDataDrawsALintWarningUnlessTheProgramsAreListed) {
  Command(R"({"name":"cat"})");  // the mapping language, started
  struct Case {
    const char* yaml;
    bool warned;
  } cases[] = {
      {"name: cat\n", false},
      {"name: ${! @command }\n", true},
      {"name: ${! this.command }\nallowed_commands: []\n", true},
      // A bounded choice is what the warning asks for: it lints clean, as `morva run` needs.
      {"name: ${! this.command }\nallowed_commands: [ echo ]\n", false},
  };
  for (const Case& c : cases) {
    Result<yaml::NodePtr> node = yaml::Parse(c.yaml);
    ASSERT_TRUE(node.ok());
    docs::LintContext ctx;
    std::vector<docs::Lint> lints =
        docs::LintYAML(CommandProcessorSpec().impl()->spec.Config, ctx, *node);
    bool warned = false;
    for (const docs::Lint& l : lints) {
      if (l.Level == docs::LintWarning &&
          l.What.find("interpolated from message data") != std::string::npos) {
        warned = true;
      } else {
        // Any other lint fails the test, so a case with no expected warning has to lint entirely
        // clean.
        ADD_FAILURE() << c.yaml << ": " << l.Text();
      }
    }
    EXPECT_EQ(warned, c.warned) << c.yaml;
  }
}

}  // namespace
}  // namespace morva::impl::io
