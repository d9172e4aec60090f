/*
 * Checks the logging calls byte for byte, along with levels, process attributes, invariant
 * handling and console colours. The LoggerTest fixture sends JSON lines to an in-memory writer
 * under a fixed clock, so a test logs, takes the captured line and compares it with kHead plus the
 * expected attributes. Much of what is tested is process-wide, such as the default level, the
 * default logger, the invariant flag and environment variables. Tests that change such state often
 * put it back, and the death tests do their work in a child process.
 */
#include "pkg/logging/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "pkg/core/clock.h"
#include "pkg/instrumentation/types/span_context.h"
#include "pkg/logging/console.h"

namespace vt::logging {
namespace {

using core::Context;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Keeps every written line as a separate element, so a test can tell one write from two. The mutex
// is needed because the concurrency test writes from four threads.
class CaptureWriter : public LineWriter {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu);
    // The view is copied into a string, as it need not outlive the call.
    lines.emplace_back(line);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    // Leaves the list empty, so the next Take returns just the lines written since this one.
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Restores the process-wide default level when the scope ends, which also covers a test that
// leaves early through a failed ASSERT.
class LevelGuard {
 public:
  LevelGuard() : saved_(GetDefaultLogLevel()) {}
  ~LevelGuard() { SetDefaultLogLevelValue(saved_); }

 private:
  Level saved_;
};

// Every line-format test runs in UTC with a fixed clock.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // The C library takes up the changed TZ variable here; localtime_r is not required to look at
    // it by itself.
    tzset();
  }
  // An absent minimum makes the handler follow the live default level; the debug minimum used
  // otherwise makes lines independent of it.
  Logger NewLogger(std::optional<Level> min = LevelDebug) {
    // The logger gets a plain pointer to the fixture's clock, so it must not be used after the
    // fixture is gone.
    return Logger(std::make_shared<StructuredLogger>(
        NewJSONHandler(writer_, JSONHandlerOptions{min}), &clock_));
  }
  // Expects exactly one line since the last Take. EXPECT_EQ does not end the function, so the
  // empty case needs its own return value in place of lines[0].
  std::string One() {
    auto lines = writer_->Take();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? "" : lines[0];
  }
  // The start of an info line with message `m` at the fixed clock time: 1700000000 s plus 250 ms
  // prints as 22:13:20.25Z, without trailing zeros. The closing brace is missing so that tests can
  // append attributes.
  static constexpr const char* kHead =
      R"({"time":"2023-11-14T22:13:20.25Z","level":"INFO","msg":"m")";

  core::FakeClock clock_{core::WallTime(seconds(1700000000) + milliseconds(250))};
  std::shared_ptr<CaptureWriter> writer_ = std::make_shared<CaptureWriter>();
};

// Stands for a value worked out on demand; the line must show the 42 it returns.
struct LazyN : LogValuer {
  Value LogValue() const override { return Value::Int64(42); }
};

// The two forms differ on purpose, so the expected `{"X":1,"Y":2}` proves that the JSON writer
// uses AppendJSON and not Text.
struct Point : AnyValue {
  void AppendJSON(std::string* out) const override { out->append(R"({"X":1,"Y":2})"); }
  std::string Text() const override { return "{1 2}"; }
};

TEST_F(LoggerTest, AttributeKindsPinExactBytes) {
  const core::WallTime t(seconds(1700000000));
  struct Case {
    const char* name;
    std::vector<Attr> attrs;
    std::string want;  // after the header, without the closing brace
  };
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"text escaped", {StringAttr("s", "a\"b\\c\nd")}, R"(,"s":"a\"b\\c\nd")"},
      {"invalid utf8", {StringAttr("s", "x\xff\xfey")}, R"(,"s":"x\ufffd\ufffdy")"},
      {"key escaped", {StringAttr("k\"ey", "v")}, R"(,"k\"ey":"v")"},
      {"ints",
       {IntAttr("i", -3), Uint64Attr("u", 18446744073709551615ULL)},
       R"(,"i":-3,"u":18446744073709551615)"},
      {"floats",
       {Float64Attr("f", 1.5), Float64Attr("g", 1e-7), Float64Attr("h", 3)},
       R"(,"f":1.5,"g":1e-7,"h":3)"},
      {"bools", {BoolAttr("t", true), BoolAttr("f", false)}, R"(,"t":true,"f":false)"},
      {"duration", {DurationAttr("d", milliseconds(1500))}, R"(,"d":1500000000)"},
      {"times",
       {TimeAttr("t", t + nanoseconds(120)), TimeAttr("z", kZeroTime), TimeAttr("w", t)},
       R"(,"t":"2023-11-14T22:13:20.00000012Z","z":"0001-01-01T00:00:00Z","w":"2023-11-14T22:13:20Z")"},
      {"group",
       {GroupAttr("g", {IntAttr("a", 1), GroupAttr("h", {StringAttr("b", "x")})})},
       R"(,"g":{"a":1,"h":{"b":"x"}})"},
      {"empty group left out", {GroupAttr("g", {}), IntAttr("a", 1)}, R"(,"a":1)"},
      {"unnamed group inlined",
       {GroupAttr("", {IntAttr("a", 1), IntAttr("b", 2)})},
       R"(,"a":1,"b":2)"},
      {"error attr",
       {Error(core::Error("disk \"full\""))},
       R"(,"error":{"message":"disk \"full\""})"},
      {"absent error left out", {Error(core::Error()), IntAttr("a", 1)}, R"(,"a":1)"},
      {"any error", {Attr("e", Value::Err(core::Error("x")))}, R"(,"e":"x")"},
      {"any list",
       {Attr("l", Value::Strings(std::vector<std::string>{"10.0.0.1", "q\""}))},
       R"(,"l":["10.0.0.1","q\""])"},
      {"absent list", {Attr("l", Value::Strings(std::nullopt))}, R"(,"l":null)"},
      {"any record", {AnyAttr("p", std::make_shared<Point>())}, R"(,"p":{"X":1,"Y":2})"},
      {"empty any", {Attr("n", Value())}, R"(,"n":null)"},
      {"lazy", {Attr("z", Value::Lazy(std::make_shared<LazyN>()))}, R"(,"z":42)"},
      {"empty attr left out", {Attr(), IntAttr("a", 1)}, R"(,"a":1)"},
      {"duplicate keys kept", {IntAttr("a", 1), IntAttr("a", 2)}, R"(,"a":1,"a":2)"},
  };
  Logger log = NewLogger();
  for (const auto& c : cases) {
    log.LogAttrs(Context::Background(), LevelInfo, "m", c.attrs);
    EXPECT_EQ(One(), std::string(kHead) + c.want + "}\n") << c.name;
  }
}

TEST_F(LoggerTest, KeyValueArgsAndWith) {
  Logger base = NewLogger();
  // Key texts with a value and ready-made attributes can be mixed in one call; a text takes the
  // argument after it as its value.
  Logger bound = base.With("module", "fetch", IntAttr("n", 1));
  // Repeats the bound key `module`: both appear, the bound one first, because a later value does
  // not replace an earlier one.
  bound.Info(Context::Background(), "m", "topic", "t1", Duration(milliseconds(1500)), "module",
             "again");
  EXPECT_EQ(One(),
            std::string(kHead) +
                R"(,"module":"fetch","n":1,"topic":"t1","duration_ms":1500,"module":"again"})"
                "\n");
  // The receiver of With is unchanged.
  base.Info(Context::Background(), "m");
  EXPECT_EQ(One(), std::string(kHead) + "}\n");
  // Extends an already bound logger, so x comes after module and n.
  bound.With("x", 2).Info(Context::Background(), "m");
  EXPECT_EQ(One(), std::string(kHead) + R"(,"module":"fetch","n":1,"x":2})"
                                        "\n");
}

TEST_F(LoggerTest, GroupsOpenOnlyWhenSomethingIsWrittenInThem) {
  auto sl = std::make_shared<StructuredLogger>(NewJSONHandler(writer_), &clock_);
  // The attribute a is bound before the group is opened and so stays outside it, while whatever
  // comes later goes inside.
  auto grouped = sl->With({IntAttr("a", 1)})->WithGroup("g");
  // Nothing is written inside the group here, so the line must not contain an empty `"g":{}`.
  grouped->LogAttrs(Context::Background(), LevelInfo, "m", {});
  EXPECT_EQ(One(), std::string(kHead) + R"(,"a":1})"
                                        "\n");
  grouped->LogAttrs(Context::Background(), LevelInfo, "m", {IntAttr("b", 2)});
  EXPECT_EQ(One(), std::string(kHead) + R"(,"a":1,"g":{"b":2}})"
                                        "\n");
  // Attributes bound after WithGroup land inside the group, ahead of those of the record.
  grouped->With({IntAttr("c", 3)})
      ->LogAttrs(Context::Background(), LevelInfo, "m", {IntAttr("b", 2)});
  EXPECT_EQ(One(), std::string(kHead) + R"(,"a":1,"g":{"c":3,"b":2}})"
                                        "\n");
}

TEST_F(LoggerTest, TraceIdentifiersOnlyInsideASpan) {
  Logger log = NewLogger().With("bound", 1);
  log.Info(Context::Background(), "m");
  EXPECT_EQ(One(), std::string(kHead) + R"(,"bound":1})"
                                        "\n");

  // The trace identifier is larger than the highest signed 64-bit number, 9223372036854775807, so
  // a signed conversion on the way would show up as a negative number.
  Context ctx =
      instrumentation::types::WithActiveSpan(Context::Background(), {12345678901234567890ULL, 42});
  log.Info(ctx, "m");
  EXPECT_EQ(One(), std::string(kHead) +
                       R"(,"bound":1,"dd.trace_id":12345678901234567890,"dd.span_id":42})"
                       "\n");
  log.Info(ctx, "m", "a", "b");
  EXPECT_EQ(One(), std::string(kHead) +
                       R"(,"bound":1,"a":"b","dd.trace_id":12345678901234567890,"dd.span_id":42})"
                       "\n");
}

TEST(LevelTest, Texts) {
  // A level between the named ones is written as its distance from the nearest named level below:
  // 3 is INFO+3 and 7 is WARN+3. Below debug the distance is negative, so -6 is DEBUG-2.
  const std::pair<Level, const char*> cases[] = {
      {LevelDebug, "DEBUG"}, {LevelLogAnalytics, "DEBUG+3"},
      {LevelInfo, "INFO"},   {LevelWarn, "WARN"},
      {LevelError, "ERROR"}, {LevelNone, "ERROR+1"},
      {-6, "DEBUG-2"},       {3, "INFO+3"},
      {7, "WARN+3"},
  };
  for (const auto& [level, text] : cases) EXPECT_EQ(LevelString(level), text) << level;
}

TEST(LevelTest, NamesSetTheDefaultLevel) {
  LevelGuard guard;
  struct Case {
    const char* name;
    Level want;
  };
  // Names are accepted in any case and with blanks around them. `warning` is not one of the names,
  // so info is expected for it.
  const Case cases[] = {
      {"debug", LevelDebug},   {"analytics", LevelLogAnalytics},
      {" Warn \t", LevelWarn}, {"ERROR", LevelError},
      {"none", LevelNone},     {"warning", LevelInfo},
      {"", LevelInfo},         {"info", LevelInfo},
  };
  for (const auto& c : cases) {
    // Starts each case from info, so the level set by the case before cannot carry over.
    SetDefaultLogLevelValue(LevelInfo);
    SetDefaultLogLevel(c.name);
    EXPECT_EQ(GetDefaultLogLevel(), c.want) << '"' << c.name << '"';
  }
}

// The default level comes from VELLUMTIDE_LOG_LEVEL at process start: the re-executed child of
// a threadsafe death test reads it afresh.
TEST(LevelDeathTest, EnvironmentSetsTheStartLevel) {
  // This style runs the test program again for the child, whereas the fast style just forks and
  // would keep the level already read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<const char*, Level> cases[] = {
      {" Warn ", LevelWarn}, {"warning", LevelInfo}, {"", LevelInfo}, {"none", LevelNone}};
  for (const auto& [env, want] : cases) {
    setenv("VELLUMTIDE_LOG_LEVEL", env, 1);
    // The child can report back only through its exit status, so the comparison is turned into 0
    // or 1. The variable reaches it because a child inherits the environment.
    EXPECT_EXIT(std::exit(GetDefaultLogLevel() == want ? 0 : 1), ::testing::ExitedWithCode(0), "")
        << '"' << env << '"';
  }
  // Both settings apply to the whole process and would otherwise reach the tests that follow.
  unsetenv("VELLUMTIDE_LOG_LEVEL");
  GTEST_FLAG_SET(death_test_style, "fast");
}

TEST(LevelTest, NotOverriddenWhenTheVariableIsSet) {
  LevelGuard guard;
  SetDefaultLogLevelValue(LevelInfo);
  // The value names no level, yet its presence alone must keep the default as it is.
  setenv("VELLUMTIDE_LOG_LEVEL", "bogus", 1);
  SetDefaultLogLevelIfNotOverriden(LevelWarn);
  EXPECT_EQ(GetDefaultLogLevel(), LevelInfo);
  unsetenv("VELLUMTIDE_LOG_LEVEL");
  SetDefaultLogLevelIfNotOverriden(LevelWarn);
  EXPECT_EQ(GetDefaultLogLevel(), LevelWarn);
}

TEST_F(LoggerTest, LevelsFilterAgainstTheLiveDefault) {
  LevelGuard guard;
  Logger log = NewLogger(std::nullopt);  // reads the default level on every call
  SetDefaultLogLevelValue(LevelInfo);
  log.Analytics(Context::Background(), "a");
  log.Debug(Context::Background(), "d");
  EXPECT_TRUE(writer_->Take().empty());
  EXPECT_FALSE(log.Enabled(Context::Background(), LevelLogAnalytics));

  // The same logger is used on purpose: analytics is three above debug, so now the analytics line
  // passes and the debug line does not.
  SetDefaultLogLevel("analytics");
  log.Analytics(Context::Background(), "a");
  log.Debug(Context::Background(), "d");
  auto lines = writer_->Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("level":"DEBUG+3","msg":"a")"), std::string::npos) << lines[0];

  // The level for `none` lies one above error, so even error lines are dropped.
  SetDefaultLogLevel("none");
  log.Error(Context::Background(), "e");
  EXPECT_TRUE(writer_->Take().empty());

  SetDefaultLogLevel("debug");
  log.Warn(Context::Background(), "w");
  log.Error(Context::Background(), "e");
  lines = writer_->Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("level":"WARN")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("level":"ERROR")"), std::string::npos);
}

TEST(LevelTest, ErrorLogLevel) {
  EXPECT_EQ(GetErrorLogLevel(core::Error("x")), LevelError);
  // The cancellation is found through the wrapping error and lowers the level to warn; an exceeded
  // deadline stays an error.
  EXPECT_EQ(GetErrorLogLevel(core::Error::Wrap("op failed", core::ErrCanceled())), LevelWarn);
  EXPECT_EQ(GetErrorLogLevel(core::ErrDeadlineExceeded()), LevelError);
}

TEST_F(LoggerTest, DefaultLoggerBindsTheProcessAttributes) {
  BuildStamps stamps;
  stamps.vcs_revision = "abc123";
  stamps.vcs_time = core::WallTime(seconds(1600000000));
  stamps.modified = true;
  stamps.goos = "linux";
  stamps.goarch = "amd64";
  // The three setters must run before the logger is configured, because it binds their values at
  // that moment.
  SetBuildStamps(stamps);
  SetNumVCPUs(6);
  SetPrivateIPs(std::vector<std::string>{"10.1.2.3", "192.168.0.7"});
  // The explicit minimum keeps this test independent of the default level.
  auto installed = ConfigureDefaultLoggerWithHandler(NewJSONHandler(writer_, {LevelInfo}));
  EXPECT_EQ(DefaultLogger(), installed);
  NewDefaultContextLogger().Info(Context::Background(), "hello", "k", "v");
  const std::string want =
      R"(,"msg":"hello","git_commit":"abc123","git_time":"2020-09-13T12:26:40Z","git_modified":true,)"
      R"("go_os":"linux","go_arch":"amd64","process_generation":")" +
      Generation() + R"(","hostname_fqdn":)";
  std::string line = One();
  EXPECT_NE(line.find(want), std::string::npos) << line;
  EXPECT_NE(line.find(R"(,"private_ips":["10.1.2.3","192.168.0.7"],"num_vcpus":6,"k":"v"})"),
            std::string::npos)
      << line;

  // A failed address search writes null on every later line.
  SetPrivateIPs(core::Error("no interfaces"));
  auto failed = writer_->Take();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(R"("level":"ERROR","msg":"error getting self private ips for logging")"),
            std::string::npos);
  EXPECT_NE(failed[0].find(R"("error":{"message":"no interfaces"}})"), std::string::npos);
  // The first logger still has the two addresses bound; a new one has to be configured before null
  // can appear.
  ConfigureDefaultLoggerWithHandler(NewJSONHandler(writer_, {LevelInfo}));
  NewDefaultContextLogger().Info(Context::Background(), "again");
  line = One();
  EXPECT_NE(line.find(R"("private_ips":null)"), std::string::npos) << line;

  // Library text output becomes an info record on the installed logger.
  WritePlainLog("librdkafka: broker up");
  line = One();
  EXPECT_NE(line.find(R"("level":"INFO","msg":"librdkafka: broker up","git_commit")"),
            std::string::npos)
      << line;

  // Loggers made earlier keep their structured logger.
  Logger earlier = Logger(installed);
  EXPECT_EQ(earlier.GetLogger(), installed);
  // Configuring again installed a new object rather than changing the first one, which is why
  // earlier loggers are unaffected.
  EXPECT_NE(DefaultLogger(), installed);
  // Puts back the stamps and the address list; the CPU count and the installed logger stay as this
  // test left them.
  SetBuildStamps({});
  SetPrivateIPs(std::vector<std::string>{});
}

TEST(ProcessValuesTest, GenerationIsAVersion4UUID) {
  const std::string& g = Generation();
  ASSERT_EQ(g.size(), 36u);
  EXPECT_EQ(g[8], '-');
  // With the 8-4-4-4-12 layout, index 14 is the first digit of the third group, which holds the
  // version, and index 19 the first of the fourth, which holds the variant.
  EXPECT_EQ(g[14], '4');
  EXPECT_NE(std::string("89ab").find(g[19]), std::string::npos);
  // Equal addresses show that the value is made once and then shared.
  EXPECT_EQ(&g, &Generation());
}

TEST(AttrFunctionsTest, SharedKeys) {
  EXPECT_TRUE(Duration(milliseconds(1500)).Equal(Int64Attr("duration_ms", 1500)));
  EXPECT_TRUE(Duration(std::chrono::microseconds(999)).Equal(Int64Attr("duration_ms", 0)));
  // Separates truncation from rounding down: -1999 microseconds gives -1 and not -2.
  EXPECT_TRUE(Duration(-std::chrono::microseconds(1999)).Equal(Int64Attr("duration_ms", -1)));
  EXPECT_TRUE(Error(core::Error()).IsEmpty());
  EXPECT_TRUE(ForwardFromAgentToTavix().Equal(BoolAttr("__vl_important", true)));
  EXPECT_TRUE(OutcomeSuccess().Equal(StringAttr("outcome", "success")));
  EXPECT_TRUE(OutcomeRatelimited().Equal(StringAttr("outcome", "ratelimited")));
  EXPECT_TRUE(OutcomeNotExist().Equal(StringAttr("outcome", "not_exist")));
  EXPECT_TRUE(KafkaKey(3).Equal(StringAttr("kafka_key", "3")));
  // A lambda without captures converts to the plain function pointer that the setter takes; one
  // with captures would not compile.
  SetKafkaKeyNamer([](int16_t k) { return std::string(k == 3 ? "Metadata" : "?"); });
  EXPECT_TRUE(KafkaKey(3).Equal(StringAttr("kafka_key", "Metadata")));
  // The function is process-wide, so the decimal form is put back for later tests.
  SetKafkaKeyNamer(nullptr);
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  Logger log = NewLogger();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.Info(Context::Background(), "m", "t", t, "i", i);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = writer_->Take();
  // Four threads with 200 lines each must give 800 separate writes.
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    ASSERT_EQ(l.back(), '\n');
    // The first line feed has to be the last byte, so no element holds parts of two lines.
    ASSERT_EQ(l.find('\n'), l.size() - 1);
  }
}

TEST_F(LoggerTest, InvariantViolationMethodsAddIndexed) {
  // Switched off so that the violations below just log, even where the environment variable has
  // turned the flag on.
  SetPanicOnInvariantForTesting(false);
  Logger log = NewLogger();
  log.WarnInvariantViolation(Context::Background(), "bad state", "a", 1, "b", 2);
  EXPECT_EQ(
      One(),
      R"({"time":"2023-11-14T22:13:20.25Z","level":"WARN","msg":"[invariant violation] bad state","a":1,"b":2,"indexed":true})"
      "\n");
  log.InvariantViolation(Context::Background(), "x");
  EXPECT_EQ(
      One(),
      R"({"time":"2023-11-14T22:13:20.25Z","level":"ERROR","msg":"[invariant violation] x","indexed":true})"
      "\n");
  // With a span the order is the caller's arguments, then `indexed`, then the two trace
  // identifiers.
  Context ctx = instrumentation::types::WithActiveSpan(Context::Background(), {7, 8});
  log.NonPagingInvariantViolation(ctx, "y", "k", "v");
  EXPECT_EQ(
      One(),
      R"({"time":"2023-11-14T22:13:20.25Z","level":"WARN","msg":"[non-paging invariant violation] y","k":"v","indexed":true,"dd.trace_id":7,"dd.span_id":8})"
      "\n");
}

TEST(InvariantFlagTest, ParsesTheVariable) {
  // After trimming and lower-casing, the text must equal `true` in full, so `1`, `yes` and `truee`
  // all count as off.
  const std::pair<const char*, bool> cases[] = {
      {"true", true}, {" TRUE \n", true}, {"True", true},   {"1", false},
      {"yes", false}, {"", false},        {"truee", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ParsePanicOnInvariant(in), want) << in;
}

using LoggerDeathTest = LoggerTest;

// The statements run in a child process, so turning the flag on does not reach the other tests.
// The logger writes to standard error because that is the stream the pattern is matched against,
// and the pattern wants the record first and the panic text after it.
TEST_F(LoggerDeathTest, ViolationMethodsLogThenStopWhenFlagged) {
  EXPECT_DEATH(
      {
        SetPanicOnInvariantForTesting(true);
        Logger log(std::make_shared<StructuredLogger>(NewJSONHandler(StderrWriter())));
        log.InvariantViolation(Context::Background(), "broken", "a", 1);
      },
      R"(\[invariant violation\] broken","a":1,"indexed":true\}.*panic: broken)");
  EXPECT_DEATH(
      {
        SetPanicOnInvariantForTesting(true);
        Logger log(std::make_shared<StructuredLogger>(NewJSONHandler(StderrWriter())));
        log.NonPagingInvariantViolation(Context::Background(), "np");
      },
      R"(\[non-paging invariant violation\] np".*panic: np)");
}

// Colour goes to a terminal only: a captured (piped) stream gets the bare text, and the same
// lines written to a pseudo-terminal carry the colour and reset sequences.
TEST(ConsoleTest, PrintColorBytes) {
  testing::internal::CaptureStdout();
  PrintColor("hi", kColorRed);
  PrintfRed("n=%d", 5);
  PrintfGreen("ok");
  // The formatted variants end with two line feeds where PrintColor ends with one.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "hi\nn=5\n\nok\n\n");

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The terminal side can be opened only after grantpt and unlockpt have prepared it, and O_NOCTTY
  // keeps it from becoming the controlling terminal of the test.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  termios raw{};
  ASSERT_EQ(::tcgetattr(terminal, &raw), 0);
  ::cfmakeraw(&raw);  // no line-feed translation
  // Without raw mode the terminal would normally turn `\n` into `\r\n`, and the bytes would not
  // match.
  ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &raw), 0);
  // Keeps the real standard error, so it can be put back right after the one coloured print.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_EQ(::dup2(terminal, STDERR_FILENO), STDERR_FILENO);
  PrintColor("hi", kColorRed, true);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(terminal);
  // Twelve bytes: five for the colour, two for the text, four for the reset and one line feed.
  const std::string want = "\x1b[31mhi\x1b[0m\n";
  std::string got(want.size(), '\0');
  size_t have = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the expected number
  // has arrived.
  while (have < want.size()) {
    ssize_t n = ::read(master, got.data() + have, want.size() - have);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  ::close(master);
  EXPECT_EQ(got, want);
}

TEST(ConsoleDeathTest, FatalfStops) {
  EXPECT_DEATH(Fatalf("cannot go on: %s", "x"), "cannot go on: x");
}

TEST(NoopLoggerTest, FormatsAndDiscards) {
  Logger log = NewNoopLogger();
  EXPECT_TRUE(log.Enabled(Context::Background(), LevelInfo));
  // The no-op logger has a fixed minimum of info, so debug stays off whatever the default level
  // is.
  EXPECT_FALSE(log.Enabled(Context::Background(), LevelDebug));
  log.Info(Context::Background(), "m", "k", "v");
  Logger empty;
  EXPECT_FALSE(empty.Enabled(Context::Background(), LevelError));
  // Enabled is false without a structured logger, so the call returns before the null pointer
  // could be used.
  empty.Error(Context::Background(), "nothing happens");
}

}  // namespace
}  // namespace vt::logging
