/*
 * Tests the logger from config section to finished line. Most cases build it from YAML with a
 * captured output and a fixed clock, then compare the whole text. Those about files, write
 * failures and concurrency use real paths and read the result back after Close. The fatal cases
 * run in a child process, since the call under test ends it.
 */
#include "morva/internal/log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "morva/internal/log/test_util.h"
#include "morva/internal/yaml/yaml.h"

namespace morva::log {
namespace {

using testing::CaptureOutput;
using testing::Lines;
using testing::ReadFile;
using testing::TempDir;

// Lines carry the local time: the tests run in UTC.
[[maybe_unused]] const bool kUTC = [] {
  // Runs while statics are initialised, before any test formats a time.
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

// 2023-11-14T22:13:20Z
vt::core::FakeClock& Clock() {
  // Static, so the pointer handed to the loggers stays valid for the whole run.
  static vt::core::FakeClock clock;
  return clock;
}

// Turns YAML text into a Config. EXPECT is used because ASSERT needs a void function; a parse
// failure is recorded and the default Config returned, so the failed result is never dereferenced.
Config Section(const std::string& yaml) {
  Config c;
  auto node = yaml::Parse(yaml);
  EXPECT_TRUE(node.ok()) << node.error().message();
  if (!node.ok()) return c;
  vt::core::Error err = c.UnmarshalYAML(**node);
  EXPECT_TRUE(err.ok()) << err.message();
  return c;
}

// Returns null when New fails, after recording the failure.
std::shared_ptr<Logger> NewOn(std::shared_ptr<CaptureOutput> out, const Config& conf) {
  Options opts;
  opts.clock = &Clock();
  auto l = New(std::move(out), nullptr, conf, opts);
  EXPECT_TRUE(l.ok()) << l.error().message();
  return l.ok() ? *l : nullptr;
}

// What each field of the section does to the same three calls.
TEST(LoggerTest, SectionFieldsShapeTheLines) {
  struct Case {
    const char* section;
    const char* want;
  };
  // An empty `want` means the level dropped all four calls made below. The section "{}" shows the
  // defaults: logfmt, info level, no time and one static field, @service. "level: dbug" gives the
  // same text as "{}", since an unknown level falls back to info. The last case lists b before a,
  // yet a is written first because fields are kept in key order.
  const Case cases[] = {
      {"{}", "level=info msg=hello @service=morva\nlevel=warning msg=careful @service=morva\n"},
      {"format: json\nadd_timestamp: true",
       R"({"@service":"morva","level":"info","msg":"hello","time":"2023-11-14T22:13:20Z"})"
       "\n"
       R"({"@service":"morva","level":"warning","msg":"careful","time":"2023-11-14T22:13:20Z"})"
       "\n"},
      {"add_timestamp: true",
       "time=\"2023-11-14T22:13:20Z\" level=info msg=hello @service=morva\n"
       "time=\"2023-11-14T22:13:20Z\" level=warning msg=careful @service=morva\n"},
      {"format: json\nlevel_name: severity\nmessage_name: text\ntimestamp_name: at\n"
       "add_timestamp: true\nlevel: warn",
       R"({"@service":"morva","at":"2023-11-14T22:13:20Z","severity":"warning","text":"careful"})"
       "\n"},
      {"level_name: severity\nmessage_name: text\ntimestamp_name: at\nadd_timestamp: true",
       "at=\"2023-11-14T22:13:20Z\" severity=info text=hello @service=morva\n"
       "at=\"2023-11-14T22:13:20Z\" severity=warning text=careful @service=morva\n"},
      {"level: debug",
       "level=debug msg=\"look closer\" @service=morva\nlevel=info msg=hello @service=morva\n"
       "level=warning msg=careful @service=morva\n"},
      {"level: ALL",
       "level=trace msg=finest @service=morva\nlevel=debug msg=\"look closer\" @service=morva\n"
       "level=info msg=hello @service=morva\nlevel=warning msg=careful @service=morva\n"},
      {"level: dbug",
       "level=info msg=hello @service=morva\nlevel=warning msg=careful @service=morva\n"},
      {"level: error", ""},
      {"level: OFF", ""},
      {"static_fields: {}", "level=info msg=hello\nlevel=warning msg=careful\n"},
      {"format: json\nstatic_fields: {}", R"({"level":"info","msg":"hello"})"
                                          "\n"
                                          R"({"level":"warning","msg":"careful"})"
                                          "\n"},
      {"static_fields: {b: '', a: x y}",
       "level=info msg=hello a=\"x y\" b=\"\"\nlevel=warning msg=careful a=\"x y\" b=\"\"\n"},
  };
  for (const Case& c : cases) {
    auto out = std::make_shared<CaptureOutput>();
    auto log = NewOn(out, Section(c.section));
    ASSERT_NE(log, nullptr);
    log->Trace("finest");
    log->Debug("look closer");
    log->Info("hello\n");  // one trailing line feed is dropped
    // Takes the formatting path, while the calls above have neither arguments nor a percent sign
    // and are used as they stand.
    log->Warn("%s", "careful");
    EXPECT_EQ(out->Text(), c.want) << c.section;
  }
}

TEST(LoggerTest, UnknownFormatFails) {
  // Unlike level names, format names are matched exactly, so capitals fail, and an empty name does
  // not fall back to a default.
  for (const char* format : {"JSON", "text", ""}) {
    Config c;
    c.Format = format;
    auto l = New(std::make_shared<CaptureOutput>(), nullptr, c);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().message(), std::string("log format '") + format + "' not recognized");
  }
}

TEST(LoggerTest, ExactJSONLines) {
  auto out = std::make_shared<CaptureOutput>();
  auto log = NewOn(out, Section("format: json"));
  // Covers the value types and the reserved keys. "level", "msg" and "time" move under "fields.",
  // and "time" does so even though this logger writes no timestamp. In byte order "@" comes before
  // the lowercase letters, so @service leads the line.
  ModularPtr derived = log->With("zeta", 1, "err", vt::core::Error("boom: disk full"), "level",
                                 "mine", "msg", true, "time", 2.5, "alpha", nullptr);
  derived->Error("failed %d times", 3);
  // A field set later replaces one with the same key, here the static @service. Values given to
  // WithFields are text, so n is written as "7" in quotes while zeta stays a bare 1.
  derived->WithFields({{"@service", "other"}, {"n", "7"}})->Info("fields");
  // The base logger still has only its static field, which shows that deriving copies the fields.
  log->Info("untouched");
  EXPECT_EQ(
      out->Text(),
      R"({"@service":"morva","alpha":null,"err":"boom: disk full","fields.level":"mine",)"
      R"("fields.msg":true,"fields.time":2.5,"level":"error","msg":"failed 3 times","zeta":1})"
      "\n"
      R"({"@service":"other","alpha":null,"err":"boom: disk full","fields.level":"mine",)"
      R"("fields.msg":true,"fields.time":2.5,"level":"info","msg":"fields","n":"7","zeta":1})"
      "\n"
      R"({"@service":"morva","level":"info","msg":"untouched"})"
      "\n");
}

TEST(LoggerTest, ExactLogfmtLines) {
  auto out = std::make_shared<CaptureOutput>();
  // Without static fields, the lines hold only what each call adds.
  auto log = NewOn(out, Section("add_timestamp: true\nstatic_fields: {}"));
  // A text key and a value, then a number and a text, then a lone text.
  log->With("a", "b", 5, "c", "lone")->Info("five");
  // One field per quoting case. The space, equals sign, quote, accented letter and empty text are
  // quoted; the numbers, the boolean and the text made only of allowed characters stay bare. The
  // message is empty, so the expected line has no msg pair.
  log->With("plain", "az-AZ09./@^_+", "space", "a b", "empty", "", "eq", "a=b", "quote",
            "say \"x\"", "accent", "\xc3\xa9", "n", -3, "f", 0.5, "t", false)
      ->Info("");
  // The field key clashes with the level key and comes out as fields.level, after the message.
  log->With("level", "x")->Info("msg with \"quotes\"");
  EXPECT_EQ(out->Text(),
            "time=\"2023-11-14T22:13:20Z\" level=info msg=five a=b\n"
            "time=\"2023-11-14T22:13:20Z\" level=info accent=\"\xc3\xa9\" empty=\"\" eq=\"a=b\" "
            "f=0.5 n=-3 plain=az-AZ09./@^_+ quote=\"say \\\"x\\\"\" space=\"a b\" t=false\n"
            "time=\"2023-11-14T22:13:20Z\" level=info msg=\"msg with \\\"quotes\\\"\" "
            "fields.level=x\n");
}

// Message data cannot make a second line, in either form: jq reads every JSON line.
TEST(LoggerTest, OneEntryIsOneLine) {
  TempDir dir;
  // Each text holds something that could split or spoil a line: line breaks, quotes, invalid
  // UTF-8, control bytes or a tab.
  const std::vector<std::string> messages = {"line\nfeed",        "carriage\rreturn",
                                             "quote \" and \\",   "bad \xff\xfe utf8",
                                             "ctrl \x01\x1b[31m", "tab\there"};
  for (const char* format : {"json", "logfmt"}) {
    Config c = Section(std::string("format: ") + format);
    c.File.Path = dir.File(std::string(format) + ".log");
    auto l = New(nullptr, nullptr, c);
    ASSERT_TRUE(l.ok()) << l.error().message();
    // The same text goes in as field value and as message, under a key that itself holds a line
    // feed, so keys, values and messages are all put through escaping.
    for (const std::string& m : messages) (*l)->With("k\nk", m)->Info("%s", m);
    ASSERT_TRUE((*l)->Close().ok());
    std::vector<std::string> lines = Lines(ReadFile(c.File.Path));
    // An unescaped line feed would make more lines than there are messages.
    EXPECT_EQ(lines.size(), messages.size()) << format;
  }
  // jq fails on input that is not valid JSON, so status 0 shows that the file parses as a whole.
  // It decodes and re-encodes each message, which makes the comparison independent of the escapes
  // the logger chose.
  auto jq = testing::Run("jq -c .msg " + dir.File("json.log"));
  ASSERT_EQ(jq.status, 0) << jq.out;
  // The two invalid bytes become two replacement characters, one for each byte.
  EXPECT_EQ(jq.out,
            "\"line\\nfeed\"\n\"carriage\\rreturn\"\n\"quote \\\" and \\\\\"\n"
            "\"bad \xef\xbf\xbd\xef\xbf\xbd utf8\"\n\"ctrl \\u0001\\u001b[31m\"\n\"tab\\there\"\n");
  auto keys = testing::Run("jq -c 'keys' " + dir.File("json.log"));
  ASSERT_EQ(keys.status, 0);
  EXPECT_EQ(Lines(keys.out).front(), R"(["@service","k\nk","level","msg"])");
  EXPECT_THAT(ReadFile(dir.File("logfmt.log")),
              ::testing::HasSubstr("level=info msg=\"ctrl \\x01\\x1b[31m\" @service=morva "
                                   "\"k\\nk\"=\"ctrl \\x01\\x1b[31m\"\n"));
}

TEST(LoggerTest, TerminalGetsTheColourLayout) {
  // The argument makes the output count as a terminal, which is what leads New to pick the
  // coloured layout for logfmt.
  auto out = std::make_shared<CaptureOutput>(true);
  auto log = NewOn(out, Section("add_timestamp: true"));
  log->With("k", "v")->Warn("hello world");
  EXPECT_EQ(out->Text(),
            "\x1b[33mWARN\x1b[0m[2023-11-14T22:13:20Z] hello world \x1b[36m@service\x1b[0m=morva "
            "\x1b[36mk\x1b[0m=v\n");
  // JSON stays JSON on a terminal.
  auto json_out = std::make_shared<CaptureOutput>(true);
  NewOn(json_out, Section("format: json"))->Info("x");
  EXPECT_EQ(json_out->Text(), R"({"@service":"morva","level":"info","msg":"x"})"
                              "\n");
}

TEST(LoggerTest, FilePathAppendsAndCreates) {
  TempDir dir;
  const std::string path = dir.File("app.log");
  // Text already in the file must survive, which shows that opening does not truncate.
  testing::WriteFile(path, "earlier\n");
  Config c = Section("file: {path: " + path + "}");
  // The stream passed here goes unused, because a path in the section takes precedence.
  auto l = New(std::make_shared<CaptureOutput>(), nullptr, c);
  ASSERT_TRUE(l.ok()) << l.error().message();
  (*l)->Info("appended");
  ASSERT_TRUE((*l)->Close().ok());
  EXPECT_EQ(ReadFile(path), "earlier\nlevel=info msg=appended @service=morva\n");

  // A file that cannot be opened makes New fail; it does not fall back to standard output.
  c.File.Path = dir.File("missing/dir/app.log");
  auto missing = New(nullptr, nullptr, c);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + c.File.Path + ": no such file or directory");

  // Created when missing, 0666 less the umask.
  const mode_t old = umask(022);
  c.File.Path = dir.File("new.log");
  auto fresh = New(nullptr, nullptr, c);
  // Restored before the assertions, since a failed ASSERT returns at once and would leave the
  // changed mask to later tests. With mask 022, mode 0666 becomes 0644.
  umask(old);
  ASSERT_TRUE(fresh.ok());
  struct stat st {};
  ASSERT_EQ(stat(c.File.Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Eight threads write 2000 lines each through loggers that share one output. The count of 16000
// catches lost or extra lines, and the pattern catches lines mixed into each other.
TEST(LoggerTest, ConcurrentLinesStayWhole) {
  TempDir dir;
  Config c = Section("file: {path: " + dir.File("app.log") + "}");
  auto l = New(nullptr, nullptr, c);
  ASSERT_TRUE(l.ok());
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread derives its own logger from the common one, so deriving is exercised
      // concurrently too.
      ModularPtr mine = (*l)->With("thread", t);
      for (int i = 0; i < kLines; ++i)
        mine->Info("line %d of a long enough message %s", i, std::string(200, 'x'));
    });
  }
  // All writers must have finished before the file is closed and read.
  for (auto& th : threads) th.join();
  ASSERT_TRUE((*l)->Close().ok());
  std::vector<std::string> lines = Lines(ReadFile(c.File.Path));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // regex_match must cover the whole line, so stray text at either end fails as well.
  const std::regex whole(
      "level=info msg=\"line [0-9]+ of a long enough message x{200}\" "
      "@service=morva thread=[0-7]");
  for (const std::string& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST(LoggerTest, WriteFailuresAreReportedOnceWithACount) {
  // Declared before the logger so that it outlives it: the reporter holds a reference to this
  // vector and can still be called when the sink is destroyed.
  std::vector<std::string> reports;
  Config c;
  c.File.Path = "/dev/full";  // every write fails with "no space left on device"
  Options opts;
  opts.report = [&](std::string_view r) { reports.emplace_back(r); };
  auto l = New(nullptr, nullptr, c, opts);
  ASSERT_TRUE(l.ok()) << l.error().message();
  for (int i = 0; i < 3; ++i) (*l)->Info("lost %d", i);
  // Three writes have failed by now, but only the first is reported at once.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], ::testing::HasSubstr("no space left on device"));
  ASSERT_TRUE((*l)->Close().ok());
  // Close adds the second and last report. Its count of 3 includes the failure already reported.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], "morva logger: 3 log lines could not be written");
}

// The parameter is the level text put into the section.
class FatalTest : public ::testing::TestWithParam<const char*> {};

// Fatal ends the process with status 1 whatever the level; its line is in the file where the
// level lets it through.
// The death test runs in a re-executed copy of this binary, which names the file after its
// parent's process ID so that the parent can read it.
std::string FatalLogPath(pid_t parent) {
  std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // Names of parameterised tests contain a slash, as in "ExitsWithStatusOne/0", which would
  // otherwise be taken as a directory.
  for (char& ch : test) ch = ch == '/' ? '_' : ch;
  return (std::filesystem::temp_directory_path() /
          ("morva_fatal_" + std::to_string(parent) + "_" + test + ".log"))
      .string();
}

TEST_P(FatalTest, ExitsWithStatusOne) {
  const std::string level = GetParam();
  // The parent uses its own process ID and the child uses getppid(), so both arrive at the same
  // path.
  const std::string path = FatalLogPath(getpid());
  // The log is opened for appending, so a leftover file would add its old lines to the comparison.
  std::filesystem::remove(path);
  // Rotation is switched on, so the fatal path is tested through RotatingFile rather than a plain
  // append file.
  auto section = [level](const std::string& p) {
    return Section("level: " + level + "\nfile: {path: " + p + ", rotate: true}");
  };
  // Exit status 3 marks a logger that could not be built, so that failure cannot pass for the
  // expected status 1.
  EXPECT_EXIT(
      {
        auto l = New(nullptr, nullptr, section(FatalLogPath(getppid())));
        if (!l.ok()) std::_Exit(3);
        (*l)->Fatal("giving up: %v", vt::core::Error("broken"));
      },
      ::testing::ExitedWithCode(1), "");
  // Even "FATAL" lets the line through, because its threshold equals the line's level. "OFF" and
  // "NONE" set the threshold one higher, so nothing is written, yet the process still exits with
  // 1.
  const bool written = level != "OFF" && level != "NONE";
  // The child ended without running destructors, so a line found here had already reached the file
  // by then.
  EXPECT_EQ(ReadFile(path),
            written ? "level=fatal msg=\"giving up: broken\" @service=morva\n" : "");
  std::filesystem::remove(path);
}

// Runs the test once per level name. "INFO" has no branch of its own in the level lookup and is
// covered through the fallback.
INSTANTIATE_TEST_SUITE_P(Levels, FatalTest,
                         ::testing::Values("ALL", "TRACE", "DEBUG", "INFO", "WARN", "ERROR",
                                           "FATAL", "OFF", "NONE"));

}  // namespace
}  // namespace morva::log
