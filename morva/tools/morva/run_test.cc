// `morva run` as a user runs it: the test host (the morva main plus a `recorder` output) started
// on configuration files, read back with jq and talked to with curl.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/tools/morva/test_dirs.h"
#include "pkg/core/test_command.h"
#include "pkg/core/test_temp_dir.h"
#include "tests/e2e/process.h"

namespace morva::tools {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using vt::core::testing::CommandOutput;

class RunTest : public ::testing::Test {
 protected:
  void TearDown() override { child_.reset(); }

  fs::path Write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p;
  }

  // Starts the host on the configuration; its output goes to dir/out.log.
  void Start(const std::string& config, std::vector<std::string> env = {}) {
    fs::path conf = Write("stream.yaml", config);
    child_ = std::make_unique<vt::e2e::Child>(
        std::vector<std::string>{MORVA_TEST_HOST, "run", "-c", conf.string()}, env,
        dir_ / "out.log");
    ASSERT_TRUE(child_->Started());
  }

  // The exit status once the process ends by itself within `limit`; -1 when it does not.
  int Exit(milliseconds limit) {
    int status = 0;
    if (!child_->Stop(0, limit, &status)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string Log() { return vt::e2e::ReadFile(dir_ / "out.log"); }
  std::string Lines() { return vt::e2e::ReadFile(dir_ / "lines.jsonl"); }
  size_t LineCount() {
    std::string text = Lines();
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // The HTTP API's port, from its start-up line.
  int Port() {
    const std::string kListening = "Listening for HTTP requests at: ";
    int port = 0;
    vt::e2e::WaitUntil(
        [&] {
          std::string log = Log();
          size_t at = log.find(kListening);
          if (at == std::string::npos) return false;
          size_t end = log.find_first_of(" \n\"", at + kListening.size());
          std::string url = log.substr(at + kListening.size(), end - at - kListening.size());
          size_t colon = url.rfind(':');
          if (colon == std::string::npos) return false;
          port = std::atoi(url.c_str() + colon + 1);
          return port > 0;
        },
        milliseconds(10000));
    return port;
  }

  std::string Curl(const std::string& args) {
    return CommandOutput("curl -s -m 10 --noproxy '*' " + args + " 2>&1");
  }

  // Starts Prometheus scraping the port every second and waits up to 30 s for its query API to
  // answer `query` with `want` after the jq filter; the last answer goes to *answer.
  bool PrometheusAnswers(int port, const std::string& query, const std::string& filter,
                         const std::string& want, std::string* answer) {
    int prom_port = vt::e2e::FreeLoopbackPort();
    if (prom_port <= 0) return false;
    fs::path conf = Write("prometheus.yml",
                          "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: morva\n"
                          "    static_configs:\n      - targets: ['127.0.0.1:" +
                              std::to_string(port) + "']\n");
    vt::e2e::Child prom({"/usr/bin/prometheus", "--config.file=" + conf.string(),
                         "--storage.tsdb.path=" + (dir_ / "tsdb").string(),
                         "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)},
                        {}, dir_ / "prometheus.log");
    if (!prom.Started()) return false;
    std::string url =
        "http://127.0.0.1:" + std::to_string(prom_port) + "/api/v1/query?query=" + query;
    return vt::e2e::WaitUntil(
        [&] {
          *answer =
              CommandOutput("curl -s -m 5 --noproxy '*' '" + url + "' | jq -c '" + filter + "'");
          return *answer == want;
        },
        milliseconds(30000));
  }

  vt::core::testing::TempDir dir_{"morva_run_test"};
  std::unique_ptr<vt::e2e::Child> child_;
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string GenerateToRecorder(const std::string& dir, const std::string& generate,
                               const std::string& extra = "") {
  return "input:\n"
         "  generate:\n" +
         generate +
         "    mapping: 'root.id = count(\"ids\")'\n"
         "pipeline:\n"
         "  threads: 1\n"
         "  processors:\n"
         "    - mapping: |\n"
         "        root = this\n"
         "        root.doubled = this.id * 2\n"
         "output:\n"
         "  recorder:\n"
         "    path: " +
         dir + "/lines.jsonl\n" + extra;
}

// 10,000 generated documents pass the mapping in order and reach the file whole, each once; the
// process ends by itself with status 0 when the input runs out.
TEST_F(RunTest, AFiniteInputRunsToItsEndInOrder) {
  Start(GenerateToRecorder(dir_.path(), "    count: 10000\n    interval: \"\"\n"));
  ASSERT_EQ(Exit(milliseconds(60000)), 0) << Log();
  fs::path lines = dir_ / "lines.jsonl";
  EXPECT_EQ(CommandOutput("jq -s -c '[map(.id) == [range(1;10001)], all(.doubled == .id * 2)]' " +
                          lines.string()),
            "[true,true]\n")
      << Log();
}

// Generated documents with repeated keys pass `dedupe` over a memory cache: the file holds each
// key once, in the order first seen.
TEST_F(RunTest, DedupeLetsEachKeyThroughOnce) {
  Start(
      "input:\n"
      "  generate:\n"
      "    count: 30\n"
      "    interval: \"\"\n"
      "    mapping: 'root.key = count(\"keys\") % 7'\n"
      "pipeline:\n"
      "  threads: 1\n"
      "  processors:\n"
      "    - dedupe:\n"
      "        cache: seen\n"
      "        key: '${! json(\"key\") }'\n"
      "output:\n"
      "  file:\n"
      "    path: " +
      dir_.path() +
      "/lines.jsonl\n"
      "    codec: lines\n"
      "cache_resources:\n"
      "  - label: seen\n"
      "    memory: {}\n");
  ASSERT_EQ(Exit(milliseconds(60000)), 0) << Log();
  EXPECT_EQ(CommandOutput("jq -s -c 'map(.key)' " + (dir_ / "lines.jsonl").string()),
            "[1,2,3,4,5,6,0]\n")
      << Log();
}

// The `cache` processor sets each message under its id in a `file` cache: one file per message,
// holding exactly the message.
TEST_F(RunTest, TheFileCacheHoldsOneFilePerKey) {
  fs::create_directories(dir_ / "items");
  Start(
      "input:\n"
      "  generate:\n"
      "    count: 3\n"
      "    interval: \"\"\n"
      "    mapping: 'root.id = count(\"items\")'\n"
      "pipeline:\n"
      "  processors:\n"
      "    - cache:\n"
      "        resource: items\n"
      "        operator: set\n"
      "        key: '${! json(\"id\") }'\n"
      "        value: '${! content() }'\n"
      "output:\n"
      "  drop: {}\n"
      "cache_resources:\n"
      "  - label: items\n"
      "    file:\n"
      "      directory: " +
      (dir_ / "items").string() + "\n");
  ASSERT_EQ(Exit(milliseconds(60000)), 0) << Log();
  for (int id = 1; id <= 3; ++id) {
    fs::path item = dir_ / "items" / std::to_string(id);
    EXPECT_EQ(CommandOutput("jq -c .id " + item.string()), std::to_string(id) + "\n") << Log();
    EXPECT_EQ(CommandOutput("stat -c %a " + item.string()), "644\n");
  }
}

// The `cache` output over a `file` cache writes one file per message, equal to the message.
TEST_F(RunTest, TheCacheOutputWritesFilesEqualToTheMessages) {
  fs::create_directories(dir_ / "items");
  Start(
      "input:\n"
      "  generate:\n"
      "    count: 3\n"
      "    interval: \"\"\n"
      "    mapping: 'root.id = count(\"out\")'\n"
      "output:\n"
      "  cache:\n"
      "    target: items\n"
      "    key: 'item-${! json(\"id\") }'\n"
      "cache_resources:\n"
      "  - label: items\n"
      "    file:\n"
      "      directory: " +
      (dir_ / "items").string() + "\n");
  ASSERT_EQ(Exit(milliseconds(60000)), 0) << Log();
  for (int id = 1; id <= 3; ++id) {
    fs::path item = dir_ / "items" / ("item-" + std::to_string(id));
    EXPECT_EQ(vt::e2e::ReadFile(item), "{\"id\":" + std::to_string(id) + "}") << Log();
  }
  EXPECT_EQ(CommandOutput("ls " + (dir_ / "items").string() + " | wc -l"), "3\n");
}

// `cached` stores its children's result in its own entry format, here in a `file` cache: the
// version 1, one message, its length 3 and "abc".
TEST_F(RunTest, CachedLeavesItsEntryInAFileCache) {
  fs::create_directories(dir_ / "items");
  Start(
      "input:\n"
      "  generate:\n"
      "    count: 2\n"
      "    interval: \"\"\n"
      "    mapping: 'root = \"in\"'\n"
      "pipeline:\n"
      "  processors:\n"
      "    - cached:\n"
      "        cache: items\n"
      "        key: result\n"
      "        processors:\n"
      "          - mapping: 'root = \"abc\"'\n"
      "output:\n"
      "  file:\n"
      "    path: " +
      dir_.path() +
      "/lines.jsonl\n"
      "    codec: lines\n"
      "cache_resources:\n"
      "  - label: items\n"
      "    file:\n"
      "      directory: " +
      (dir_ / "items").string() + "\n");
  ASSERT_EQ(Exit(milliseconds(60000)), 0) << Log();
  EXPECT_EQ(
      CommandOutput("od -An -v -tx1 " + (dir_ / "items" / "result").string() + " | tr -d ' \\n'"),
      "000000010000000100000003616263")
      << Log();
  EXPECT_EQ(Lines(), "abc\nabc\n");
}

// A stream through the `memory` buffer delivers every generated document once, in order, and
// ends by itself once the buffer has drained.
TEST_F(RunTest, TheMemoryBufferDrainsAtTheEndOfInput) {
  Start(GenerateToRecorder(dir_.path(), "    count: 2000\n    interval: \"\"\n",
                           "buffer:\n  memory:\n    limit: 4096\n"));
  ASSERT_EQ(Exit(milliseconds(60000)), 0) << Log();
  EXPECT_EQ(
      CommandOutput("jq -s -c 'map(.id) == [range(1;2001)]' " + (dir_ / "lines.jsonl").string()),
      "true\n")
      << Log();
}

// Generated documents through `system_window` windows of 1s on their own stamps: each comes out
// once, in order, carrying the end of the window that holds its stamp; a signal then ends the
// stream cleanly, rejecting the window still open.
TEST_F(RunTest, TheSystemWindowBufferReleasesWholeSecondWindows) {
  Start(
      "input:\n"
      "  generate:\n"
      "    interval: 20ms\n"
      "    mapping: |\n"
      "      root.id = count(\"ids\")\n"
      "      root.at = now()\n"
      "buffer:\n"
      "  system_window:\n"
      "    timestamp_mapping: root = this.at\n"
      "    size: 1s\n"
      "pipeline:\n"
      "  threads: 1\n"
      "  processors:\n"
      "    - mapping: |\n"
      "        root = this\n"
      "        root.window = @window_end_timestamp\n"
      "output:\n"
      "  file:\n"
      "    path: " +
          dir_.path() +
          "/lines.jsonl\n"
          "    codec: lines\n",
      {"TZ=UTC"});
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return LineCount() >= 60; }, milliseconds(20000))) << Log();
  int status = 0;
  ASSERT_TRUE(child_->Stop(SIGTERM, milliseconds(10000), &status)) << Log();
  ASSERT_TRUE(WIFEXITED(status)) << Log();
  EXPECT_EQ(WEXITSTATUS(status), 0) << Log();
  // A window covers the second before its end, up to and including the end itself.
  const std::string in_window =
      "all(.[]; (.window | test(\"^[0-9-]+T[0-9:]+Z$\")) and ((.window | fromdateiso8601) as $w "
      "| (.at | sub(\"[.][0-9]+\"; \"\") | fromdateiso8601) as $a | ($a == $w - 1 and (.at | "
      "test(\"[.]\"))) or ($a == $w and (.at | test(\"[.]\") | not))))";
  EXPECT_EQ(CommandOutput("jq -s -c '[" + in_window +
                          ", (map(.id) | . == (sort | unique)), (map(.window) | unique | length "
                          ">= 2)]' " +
                          (dir_ / "lines.jsonl").string()),
            "[true,true,true]\n")
      << Lines();
}

// Bytes piped into the process come out on its standard output one message per line, and the
// process ends by itself when standard input ends. With logs on standard output too, the output
// warns about the mix once.
TEST_F(RunTest, StdinToStdoutEndsWithTheInput) {
  const struct {
    std::string logger;
    bool warned;
  } rows[] = {{"logger:\n  level: none\n", false}, {"logger:\n  level: warn\n", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.logger);
    fs::path conf = Write("pipe.yaml", "input:\n  stdin: {}\noutput:\n  stdout: {}\n" + row.logger);
    int status = -1;
    std::string out =
        CommandOutput("printf 'a\\nb\\nc' | timeout 60 " + std::string(MORVA_TEST_HOST) +
                          " run -c " + conf.string() + " 2>" + (dir_ / "err.log").string(),
                      &status);
    EXPECT_EQ(status, 0) << vt::e2e::ReadFile(dir_ / "err.log");
    const std::string warning = "Logs are also written to stdout";
    EXPECT_EQ(out.find(warning) != std::string::npos, row.warned) << out;
    std::string lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.find(warning) == std::string::npos) lines += line + "\n";
    }
    EXPECT_EQ(lines, "a\nb\nc\n") << out;
  }
}

// Files that printf wrote, read through a glob by the `file` and `csv` inputs and printed to
// stdout in list order; the process ends with the input, and under delete_on_finish every file,
// each delivered in full, is gone when it has ended.
TEST_F(RunTest, FileInputsReadToStdoutAndDeleteWhenDelivered) {
  const struct {
    std::string input;
    std::string want;
  } rows[] = {
      {"  file:\n    paths: [ \"" + (dir_ / "in" / "*.txt").string() +
           "\" ]\n    delete_on_finish: true\n",
       "a,b\n1,2\nx\ny\n"},
      {"  csv:\n    paths: [ \"" + (dir_ / "in" / "*.txt").string() +
           "\" ]\n    delete_on_finish: true\n",
       // Each file has its own header row.
       "{\"a\":\"1\",\"b\":\"2\"}\n{\"x\":\"y\"}\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    fs::create_directories(dir_ / "in");
    ASSERT_EQ(
        CommandOutput("printf 'a,b\\n1,2\\n' > " + (dir_ / "in" / "1.txt").string() +
                      " && printf 'x\\ny' > " + (dir_ / "in" / "2.txt").string() + " && echo ok"),
        "ok\n");
    fs::path conf = Write(
        "files.yaml", "input:\n" + row.input + "output:\n  stdout: {}\nlogger:\n  level: none\n");
    int status = -1;
    std::string out = CommandOutput("timeout 60 " + std::string(MORVA_TEST_HOST) + " run -c " +
                                        conf.string() + " 2>" + (dir_ / "err.log").string(),
                                    &status);
    EXPECT_EQ(status, 0) << vt::e2e::ReadFile(dir_ / "err.log");
    EXPECT_EQ(out, row.want);
    EXPECT_FALSE(fs::exists(dir_ / "in" / "1.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "in" / "2.txt"));
  }
  // Every delivery rejected and replayed: the host killed while the file's messages are still
  // unacknowledged leaves the file in place, although its end was read with the first batch.
  std::string held = Write("held.csv", "a\n1\n2\n").string();
  Start("input:\n  csv:\n    paths: [ \"" + held +
        "\" ]\n    delete_on_finish: true\n    batch_count: 10\noutput:\n  reject: \"refused\"\n"
        "logger:\n  level: debug\n");
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] { return Log().find("Rejecting message: refused") != std::string::npos; },
      milliseconds(30000)))
      << Log();
  EXPECT_TRUE(child_->Stop(SIGKILL, milliseconds(10000)));
  EXPECT_TRUE(fs::exists(held)) << Log();
}

// SIGTERM while documents flow every millisecond: the process drains and exits 0 well within
// shutdown_timeout, and what it wrote is whole lines whose ids run from 1 without a gap.
TEST_F(RunTest, ASignalDrainsWithinTheShutdownTimeout) {
  Start(GenerateToRecorder(dir_.path(), "    interval: 1ms\n", "shutdown_timeout: 10s\n"));
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return LineCount() >= 50; }, milliseconds(20000))) << Log();
  auto start = std::chrono::steady_clock::now();
  int status = 0;
  ASSERT_TRUE(child_->Stop(SIGTERM, milliseconds(10000), &status)) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(WIFEXITED(status)) << Log();
  EXPECT_EQ(WEXITSTATUS(status), 0) << Log();
  std::string text = Lines();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  fs::path lines = dir_ / "lines.jsonl";
  EXPECT_EQ(CommandOutput("jq -s -c 'map(.id) == [range(1; length + 1)]' " + lines.string()),
            "true\n");
}

// An output that never takes a message (its file is a FIFO nobody reads): one signal ends the
// wait after shutdown_timeout, a second one at once; either way the exit status says the stop
// was not clean.
TEST_F(RunTest, ShutdownTimeoutBoundsTheStopAndASecondSignalEndsIt) {
  struct Row {
    std::string timeout;
    bool second_signal;
    milliseconds at_least, at_most;  // from the first signal
  };
  for (const Row& r : std::vector<Row>{{"2s", false, milliseconds(1500), milliseconds(8000)},
                                       {"60s", true, milliseconds(0), milliseconds(8000)}}) {
    SCOPED_TRACE(r.timeout);
    fs::path fifo = dir_ / "blocked";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Start(
        "input:\n  generate:\n    interval: 1ms\n    mapping: 'root.id = count(\"ids\")'\n"
        "output:\n  recorder:\n    path: " +
        fifo.string() + "\nshutdown_timeout: " + r.timeout + "\n");
    ASSERT_TRUE(vt::e2e::WaitUntil(
        [&] { return Log().find("Launching a morva instance") != std::string::npos; },
        milliseconds(20000)))
        << Log();
    auto start = std::chrono::steady_clock::now();
    ::kill(child_->pid(), SIGTERM);
    if (r.second_signal) {
      ASSERT_TRUE(vt::e2e::WaitUntil([&] { return Log().find("Launching") != std::string::npos; },
                                     milliseconds(100)));
      ASSERT_EQ(Exit(milliseconds(300)), -1) << "the graceful stop waits for the output";
      ::kill(child_->pid(), SIGTERM);
    }
    EXPECT_EQ(Exit(milliseconds(20000)), 1) << Log();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, r.at_least);
    EXPECT_LE(took, r.at_most);
    EXPECT_NE(Log().find("Some components prevented forced termination"), std::string::npos)
        << Log();
    fs::remove(fifo);
    fs::remove(dir_ / "out.log");
  }
}

// The stream ends by itself when its input runs out, but the output resource it never used cannot
// close (its file is a FIFO nobody reads): the stop that follows still ends within
// shutdown_timeout, and the exit status says it was not clean.
TEST_F(RunTest, TheStopAfterTheInputEndsIsBoundedByTheShutdownTimeout) {
  fs::path fifo = dir_ / "blocked";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Start(
      "input:\n  generate:\n    count: 1\n    interval: ''\n    mapping: 'root.id = 1'\n"
      "output:\n  recorder:\n    path: " +
      dir_.path() + "/lines.jsonl\n" +
      "output_resources:\n  - label: stuck\n    recorder:\n      path: " + fifo.string() +
      "\nshutdown_timeout: 2s\n");
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return LineCount() == 1; }, milliseconds(20000))) << Log();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Exit(milliseconds(15000)), 1) << Log();
  EXPECT_LE(std::chrono::steady_clock::now() - start, milliseconds(12000));
  EXPECT_EQ(Lines(), "{\"id\":1}\n");
}

// `batching` on the output reaches its layer: the recorder's acknowledgement file shows the size
// of every batch it wrote. Batching by count alone writes its last, partial batch when the input
// ends, and the stream then ends by itself.
TEST_F(RunTest, OutputBatchingSetsTheBatchesWritten) {
  struct Row {
    std::string batching;
    std::string acks;
  };
  for (const Row& r : std::vector<Row>{
           {"", "1\n1\n1\n1\n1\n1\n"},
           {"    batching:\n      count: 3\n      period: 10s\n", "3\n3\n"},
           {"    batching:\n      count: 4\n", "4\n2\n"},
       }) {
    SCOPED_TRACE(r.batching);
    Start(
        "input:\n  generate:\n    count: 6\n    interval: \"\"\n"
        "    mapping: 'root.id = count(\"ids\")'\n"
        "output:\n  recorder:\n    path: " +
        (dir_ / "lines.jsonl").string() + "\n    acks_path: " + (dir_ / "acks").string() + "\n" +
        r.batching);
    ASSERT_EQ(Exit(milliseconds(20000)), 0) << Log();
    EXPECT_EQ(vt::e2e::ReadFile(dir_ / "acks"), r.acks);
    EXPECT_EQ(LineCount(), 6U);
    for (const char* f : {"acks", "lines.jsonl", "out.log"}) fs::remove(dir_ / f);
  }
}

// A configuration with findings is refused the way `lint` reports it, and nothing runs.
TEST_F(RunTest, LintFindingsAndUnsetVariablesRefuseToRun) {
  Start(
      "input:\n  generate:\n    mapping: 'root = \"${MORVA_RUN_TEST_UNSET}\"'\n"
      "    count: 1\n    nope: 1\noutput:\n  drop: {}\n");
  EXPECT_EQ(Exit(milliseconds(20000)), 1);
  std::string log = Log();
  EXPECT_NE(log.find("required environment variables were not set: [MORVA_RUN_TEST_UNSET]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("field nope not recognised"), std::string::npos) << log;
}

std::string HTTPStream(const std::string& http) {
  return "http:\n" + http +
         "input:\n  generate:\n    interval: 50ms\n    mapping: 'root.id = count(\"ids\")'\n"
         "output:\n  drop: {}\n";
}

TEST_F(RunTest, TheHTTPAPIAnswersCurl) {
  Start(HTTPStream("  enabled: true\n  address: 127.0.0.1:0\n  debug_endpoints: true\n"));
  int port = Port();
  ASSERT_GT(port, 0) << Log();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(Curl(base + "/ping"), "pong");
  EXPECT_EQ(Curl(base + "/morva/ping"), "pong");
  EXPECT_EQ(
      CommandOutput("curl -s -m 10 --noproxy '*' " + base + "/version | jq -r 'has(\"version\")'"),
      "true\n");
  EXPECT_EQ(CommandOutput("curl -s -m 10 --noproxy '*' " + base +
                          "/endpoints | jq -r 'has(\"/ready\") and has(\"/ping\")'"),
            "true\n");
  std::string stack = Curl(base + "/debug/stack");
  EXPECT_FALSE(stack.empty());
  EXPECT_LE(stack.size(), 102400U);
  EXPECT_EQ(Curl(base + "/ready"), "OK");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + base + "/nope"), "404");
  int status = 0;
  ASSERT_TRUE(child_->Stop(SIGTERM, milliseconds(20000), &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Log();
}

// The configuration the debug endpoint shows is the text as written: a variable's reference,
// never its value, and secrets scrubbed.
TEST_F(RunTest, TheShownConfigKeepsReferencesAndScrubsSecrets) {
  Start(HTTPStream("  enabled: true\n  address: 127.0.0.1:0\n  debug_endpoints: true\n"
                   "  basic_auth:\n    username: ${MORVA_RUN_TEST_TOKEN}\n"
                   "    password_hash: c2VjcmV0LWhhc2g=\n"),
        {"MORVA_RUN_TEST_TOKEN=the-token-value"});
  int port = Port();
  ASSERT_GT(port, 0) << Log();
  std::string shown = Curl("http://127.0.0.1:" + std::to_string(port) + "/debug/config/yaml");
  EXPECT_NE(shown.find("${MORVA_RUN_TEST_TOKEN}"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("the-token-value"), std::string::npos) << shown;
  EXPECT_NE(shown.find("!!!SECRET_SCRUBBED!!!"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("c2VjcmV0LWhhc2g="), std::string::npos) << shown;
  int status = 0;
  ASSERT_TRUE(child_->Stop(SIGTERM, milliseconds(20000), &status));
}

// Without `http.enabled` the server never listens.
TEST_F(RunTest, TheHTTPAPIIsOffByDefault) {
  Start(HTTPStream("  address: 127.0.0.1:0\n"));
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] { return Log().find("Launching a morva instance") != std::string::npos; },
      milliseconds(20000)))
      << Log();
  EXPECT_EQ(Log().find("Listening for HTTP requests"), std::string::npos) << Log();
  int status = 0;
  ASSERT_TRUE(child_->Stop(SIGTERM, milliseconds(20000), &status));
}

// A stream whose `dynamic_probe` processor mounts the dynamic endpoints under /probe; its
// callbacks append their calls to dir/calls.txt.
std::string DynamicStream(const std::string& http, const std::string& dir) {
  return "http:\n" + http +
         "input:\n  generate:\n    interval: 50ms\n    mapping: 'root.id = count(\"ids\")'\n"
         "pipeline:\n  processors:\n    - dynamic_probe:\n        prefix: /probe\n"
         "        calls_path: " +
         dir + "/calls.txt\n" + "output:\n  drop: {}\n";
}

// Debug and dynamic routes on an address other than loopback, without basic auth: refused, with
// one warning each that says why.
TEST_F(RunTest, DebugAndDynamicRoutesNeedBasicAuthOffLoopback) {
  Start(DynamicStream("  enabled: true\n  address: 0.0.0.0:0\n  debug_endpoints: true\n",
                      dir_.path()));
  int port = Port();
  ASSERT_GT(port, 0) << Log();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string code = "-o /dev/null -w '%{http_code}' ";
  EXPECT_EQ(Curl(code + base + "/debug/stack"), "404");
  EXPECT_EQ(Curl(code + base + "/probe/inputs"), "404");
  EXPECT_EQ(Curl(code + base + "/probe/inputs/a/uptime"), "404");
  EXPECT_EQ(Curl(code + "-X POST --data-binary 'generate: {}' " + base + "/probe/inputs/a"), "404");
  EXPECT_EQ(Curl(base + "/ping"), "pong");
  EXPECT_FALSE(fs::exists(dir_ / "calls.txt"));
  std::string log = Log();
  for (const std::string warning :
       {"debug endpoints are not served", "dynamic endpoints are not served"}) {
    size_t first = log.find(warning);
    ASSERT_NE(first, std::string::npos) << warning << "\n" << log;
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << warning << "\n" << log;
  }
}

// The dynamic endpoints on loopback: a repeated POST calls nothing, a changed one calls the
// update again, PUT is refused with the verb, and a DELETE reaches its callback.
TEST_F(RunTest, DynamicEndpointsThroughCurl) {
  Start(DynamicStream("  enabled: true\n  address: 127.0.0.1:0\n", dir_.path()));
  int port = Port();
  ASSERT_GT(port, 0) << Log();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/probe/inputs";
  auto calls = [&] { return vt::e2e::ReadFile(dir_ / "calls.txt"); };
  const std::string post = "-w '%{http_code}' -X POST --data-binary ";
  EXPECT_EQ(Curl(post + "'generate: {}' " + url + "/a"), "200");
  EXPECT_EQ(Curl(post + "'generate: {}' " + url + "/a"), "200");
  EXPECT_EQ(calls(), "update a\n");
  EXPECT_EQ(Curl(post + "'generate:  {}' " + url + "/a"), "200");
  EXPECT_EQ(calls(), "update a\nupdate a\n");
  EXPECT_EQ(Curl("-X PUT -w '%{http_code}' --data-binary x " + url + "/a"),
            "Error: verb not supported: PUT\n502");
  EXPECT_EQ(Curl(url + "/a"), "generate:  {}");
  EXPECT_EQ(CommandOutput("curl -s -m 10 --noproxy '*' " + url +
                          " | jq -c '[keys, .a.config_raw, (.a.uptime | test(\"s$\"))]'"),
            "[[\"a\"],\"generate:  {}\",true]\n");
  EXPECT_EQ(Curl("-w '%{http_code}' -X DELETE " + url + "/a"), "200");
  EXPECT_EQ(calls(), "update a\nupdate a\ndelete a\n");
  EXPECT_EQ(Curl(url + "/a/uptime"), "Dynamic component 'a' is unknown\n");
  EXPECT_EQ(Curl("-w '%{http_code}' " + url + "/a"), "Dynamic component 'a' is not active\n404");
  int status = 0;
  ASSERT_TRUE(child_->Stop(SIGTERM, milliseconds(20000), &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Log();
}

// Hashes made by the operators' tools guard every route; a wrong password gets the realm's
// challenge, a hash that is not base64 a server error.
TEST_F(RunTest, BasicAuthTakesEveryAlgorithmsHashes) {
  const std::string md5 =
      CommandOutput("printf secret | openssl dgst -md5 -binary | base64 | tr -d '\\n'");
  const std::string sha =
      CommandOutput("printf secret | openssl dgst -sha256 -binary | base64 | tr -d '\\n'");
  const std::string scrypt = CommandOutput(
      "openssl kdf -binary -keylen 32 -kdfopt pass:secret -kdfopt salt:saltsalt -kdfopt n:32768 "
      "-kdfopt r:8 -kdfopt p:1 SCRYPT | base64 | tr -d '\\n'");
  std::string bcrypt = CommandOutput("htpasswd -nbB -C 5 admin secret");
  ASSERT_EQ(bcrypt.rfind("admin:$2y$", 0), 0U) << "htpasswd (apache2-utils) missing: " << bcrypt;
  // password_hash holds the hash in base64, as for the other algorithms.
  bcrypt = CommandOutput("printf '%s' '" + bcrypt.substr(6, bcrypt.find_last_not_of("\r\n") - 5) +
                         "' | base64 -w0");
  const std::string salt = CommandOutput("printf saltsalt | base64 | tr -d '\\n'");
  struct Row {
    std::string algorithm, hash, salt;
    int good, bad;
  };
  for (const Row& r : std::vector<Row>{{"md5", md5, "", 200, 401},
                                       {"sha256", sha, "", 200, 401},
                                       {"scrypt", scrypt, salt, 200, 401},
                                       {"bcrypt", bcrypt, "", 200, 401},
                                       {"sha256", "not base64!", "", 500, 500}}) {
    SCOPED_TRACE(r.algorithm + " " + r.hash);
    std::string http =
        "  enabled: true\n  address: 127.0.0.1:0\n  basic_auth:\n    enabled: true\n"
        "    username: admin\n    algorithm: " +
        r.algorithm + "\n    password_hash: '" + r.hash + "'\n";
    if (!r.salt.empty()) http += "    salt: '" + r.salt + "'\n";
    Start(HTTPStream(http));
    int port = Port();
    ASSERT_GT(port, 0) << Log();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ping";
    EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -u admin:secret " + url),
              std::to_string(r.good));
    std::string wrong = Curl("-i -u admin:wrong " + url);
    EXPECT_NE(wrong.find(" " + std::to_string(r.bad)), std::string::npos) << wrong;
    if (r.bad == 401) {
      // Header names are case-insensitive; the server writes them in canonical form.
      EXPECT_NE(
          Lower(wrong).find("www-authenticate: basic realm=\"restricted\", charset=\"utf-8\""),
          std::string::npos)
          << wrong;
    }
    int status = 0;
    ASSERT_TRUE(child_->Stop(SIGTERM, milliseconds(20000), &status));
    fs::remove(dir_ / "out.log");
  }
}

TEST_F(RunTest, CORSPreflightsThroughCurl) {
  Start(
      HTTPStream("  enabled: true\n  address: 127.0.0.1:0\n  cors:\n    enabled: true\n"
                 "    allowed_origins: [ 'http://a.example', 'http://b.example' ]\n"));
  int port = Port();
  ASSERT_GT(port, 0) << Log();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ping";
  auto preflight = [&](const std::string& extra) {
    return Curl("-i -X OPTIONS -H 'Origin: http://a.example' " + extra + " " + url);
  };
  std::string put = preflight("-H 'Access-Control-Request-Method: PUT'");
  EXPECT_NE(put.find("Access-Control-Allow-Methods: PUT"), std::string::npos) << put;
  EXPECT_NE(preflight("").find(" 400"), std::string::npos);
  EXPECT_NE(preflight("-H 'Access-Control-Request-Method: TRACE'").find(" 405"), std::string::npos);
  EXPECT_NE(preflight("-H 'Access-Control-Request-Method: GET' "
                      "-H 'Access-Control-Request-Headers: X-Custom'")
                .find(" 403"),
            std::string::npos);
  std::string get = Curl("-i -H 'Origin: http://b.example' " + url);
  EXPECT_NE(get.find("Vary: Origin"), std::string::npos) << get;
  EXPECT_NE(get.find("Access-Control-Allow-Origin: http://b.example"), std::string::npos) << get;
}

TEST_F(RunTest, TLSWithAnOpensslPair) {
  fs::path key = dir_ / "key.pem", cert = dir_ / "cert.pem";
  int status = 0;
  CommandOutput("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " +
                    key.string() + " -out " + cert.string() + " 2>/dev/null",
                &status);
  ASSERT_EQ(status, 0);
  Start(HTTPStream("  enabled: true\n  address: 127.0.0.1:0\n  cert_file: " + cert.string() +
                   "\n  key_file: " + key.string() + "\n"));
  int port = Port();
  ASSERT_GT(port, 0) << Log();
  EXPECT_NE(Log().find("https://127.0.0.1:"), std::string::npos);
  std::string p = std::to_string(port);
  EXPECT_EQ(Curl("--cacert " + cert.string() + " --resolve localhost:" + p +
                 ":127.0.0.1 https://localhost:" + p + "/ping"),
            "pong");
}

// A finite generate child per document, joined by a full-outer sharded join of a sequence.
std::string JoinOf(const std::string& dir, const std::string& strategy,
                   const std::vector<std::string>& docs) {
  std::string conf =
      "input:\n  sequence:\n    sharded_join:\n      type: full-outer\n"
      "      id_path: uuid\n      merge_strategy: " +
      strategy + "\n    inputs:\n";
  for (const std::string& d : docs) {
    conf +=
        "      - generate:\n          count: 1\n          interval: \"\"\n"
        "          mapping: 'root = " +
        d + "'\n";
  }
  return conf + "output:\n  recorder:\n    path: " + dir + "/lines.jsonl\n";
}

// Three finite children joined on "uuid": one document, the collisions settled by the strategy,
// written once every child has ended; the process then ends by itself.
TEST_F(RunTest, SequenceJoinsFiniteChildrenUnderEachStrategy) {
  const std::vector<std::string> docs = {R"({"uuid":"AAA","name":"Melanie"})",
                                         R"({"uuid":"AAA","hobby":"golf"})",
                                         R"({"uuid":"AAA","hobby":"rowing"})"};
  const std::pair<std::string, std::string> cases[] = {
      {"array", R"({"hobby":["golf","rowing"],"name":"Melanie","uuid":"AAA"})"},
      {"replace", R"({"hobby":"rowing","name":"Melanie","uuid":"AAA"})"},
      {"keep", R"({"hobby":"golf","name":"Melanie","uuid":"AAA"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    fs::remove(dir_ / "lines.jsonl");
    Start(JoinOf(dir_.path(), c.first, docs));
    ASSERT_EQ(Exit(milliseconds(60000)), 0) << Log();
    EXPECT_EQ(CommandOutput("jq -c -S . " + (dir_ / "lines.jsonl").string()), c.second + "\n")
        << Log();
  }
}

// With three iterations each child is built and read three times, and each identifier is joined
// and written once, in the iteration of its shard.
TEST_F(RunTest, SequenceJoinIterationsReadEachChildThreeTimes) {
  Start(
      "input:\n  sequence:\n    sharded_join:\n      type: full-outer\n      id_path: uuid\n"
      "      iterations: 3\n    inputs:\n"
      "      - generate:\n          count: 10\n          interval: \"\"\n"
      "          mapping: 'root = {\"uuid\": \"u\" + ((count(\"a\") - 1) % 10).string(), "
      "\"a\": true}'\n"
      "      - generate:\n          count: 10\n          interval: \"\"\n"
      "          mapping: 'root = {\"uuid\": \"u\" + ((count(\"b\") - 1) % 10).string(), "
      "\"b\": true}'\n"
      "output:\n  recorder:\n    path: " +
      dir_.path() + "/lines.jsonl\n");
  ASSERT_EQ(Exit(milliseconds(60000)), 0) << Log();
  std::string log = Log();
  size_t builds = 0;
  for (size_t at = log.find("Input type generate is now active"); at != std::string::npos;
       at = log.find("Input type generate is now active", at + 1)) {
    ++builds;
  }
  EXPECT_EQ(builds, 6u) << log;
  EXPECT_EQ(CommandOutput("jq -s -c '[length, (map(.uuid) | unique | length), all(.a and .b)]' " +
                          (dir_ / "lines.jsonl").string()),
            "[10,10,true]\n")
      << log;
}

// The last child batches what it reads: the batch it still holds when its input ends is joined
// with the rest, so every identifier leaves once, with the fields of both children.
TEST_F(RunTest, SequenceJoinTakesTheLastBatchOfABatchedChild) {
  Start(
      "input:\n  sequence:\n    sharded_join:\n      type: full-outer\n      id_path: uuid\n"
      "    inputs:\n"
      "      - generate:\n          count: 10\n          interval: \"\"\n"
      "          mapping: 'root = {\"uuid\": \"u\" + count(\"a\").string(), \"a\": true}'\n"
      "      - batched:\n          policy: { count: 3 }\n          child:\n"
      "            generate:\n              count: 10\n              interval: \"\"\n"
      "              mapping: 'root = {\"uuid\": \"u\" + count(\"b\").string(), \"b\": true}'\n"
      "output:\n  recorder:\n    path: " +
      dir_.path() + "/lines.jsonl\n");
  ASSERT_EQ(Exit(milliseconds(60000)), 0) << Log();
  EXPECT_EQ(CommandOutput("jq -s -c '[length, (map(.uuid) | unique | length), all(.a and .b)]' " +
                          (dir_ / "lines.jsonl").string()),
            "[10,10,true]\n")
      << Log();
}

// A fan-out broker writes every document to both children; a switch under it routes the even
// ones to its first case and drops the rest.
TEST_F(RunTest, BrokerFansOutAndSwitchRoutes) {
  Start(
      "input:\n  generate:\n    count: 6\n    interval: \"\"\n"
      "    mapping: 'root.id = count(\"ids\")'\n"
      "output:\n  broker:\n    pattern: fan_out\n    outputs:\n"
      "      - recorder:\n          path: " +
      dir_.path() +
      "/lines.jsonl\n"
      "      - switch:\n          cases:\n            - check: this.id % 2 == 0\n"
      "              output:\n                recorder:\n                  path: " +
      dir_.path() +
      "/even.jsonl\n"
      "            - output:\n                drop: {}\n");
  ASSERT_EQ(Exit(milliseconds(60000)), 0) << Log();
  EXPECT_EQ(CommandOutput("jq -s -c 'map(.id)' " + (dir_ / "lines.jsonl").string()),
            "[1,2,3,4,5,6]\n");
  EXPECT_EQ(CommandOutput("jq -s -c 'map(.id)' " + (dir_ / "even.jsonl").string()), "[2,4,6]\n");
}

// 100,000 seeded documents through switch (with fallthrough), branch, a two-tier workflow and a
// mapping, one pipeline thread: every line equals, in order, what a jq program computes from the
// same seed.
TEST_F(RunTest, ControlFlowMatchesAJqProgram) {
  // The file output syncs every write, 100,000 of them. Under the address sanitizer on a machine
  // running every other test the run takes minutes.
  const vt::core::testing::TempDir shm_dir("morva_run_flow", testing::SyncCheapDirOr(dir_.path()));
  const fs::path lines = shm_dir / "lines.jsonl";
  Start(
      "input:\n"
      "  generate:\n"
      "    count: 100000\n"
      "    interval: \"\"\n"
      "    mapping: |\n"
      "      let id = count(\"flow\")\n"
      "      root.id = $id\n"
      "      root.v = ($id * 1103515245 + 12345) % 2147483648\n"
      "pipeline:\n"
      "  threads: 1\n"
      "  processors:\n"
      "    - switch:\n"
      "        - check: this.id % 3 == 0\n"
      "          fallthrough: true\n"
      "          processors:\n"
      "            - mapping: 'root = this.merge({\"fizz\": true})'\n"
      "        - check: this.id % 5 == 0\n"
      "          processors:\n"
      "            - mapping: 'root = this.merge({\"buzz\": true})'\n"
      "    - branch:\n"
      "        request_map: 'root.n = this.v % 1000'\n"
      "        processors:\n"
      "          - mapping: 'root.sq = this.n * this.n'\n"
      "        result_map: 'root.sq = this.sq'\n"
      "    - workflow:\n"
      "        meta_path: \"\"\n"
      "        branches:\n"
      "          foo:\n"
      "            request_map: 'root = this.id'\n"
      "            processors:\n"
      "              - mapping: 'root = this + 1'\n"
      "            result_map: 'root.foo = this'\n"
      "          bar:\n"
      "            request_map: 'root = this.v % 97'\n"
      "            processors:\n"
      "              - mapping: 'root = this * 10'\n"
      "            result_map: 'root.bar = this'\n"
      "          baz:\n"
      "            request_map: 'root = this.foo + this.bar'\n"
      "            processors:\n"
      "              - mapping: 'root = this - 1'\n"
      "            result_map: 'root.baz = this'\n"
      "    - mapping: 'root = this.merge({\"done\": true})'\n"
      "output:\n"
      "  file:\n"
      "    codec: lines\n"
      "    path: " +
      lines.string() + "\n");
  ASSERT_EQ(Exit(milliseconds(480000)), 0) << Log();
  const std::string program =
      "[range(1; 100001) | {id: ., v: ((. * 1103515245 + 12345) % 2147483648)}"
      " | if .id % 3 == 0 then . + {fizz: true, buzz: true}"
      "   elif .id % 5 == 0 then . + {buzz: true} else . end"
      " | .sq = ((.v % 1000) * (.v % 1000))"
      " | .foo = .id + 1 | .bar = (.v % 97) * 10 | .baz = .foo + .bar - 1"
      " | .done = true]";
  EXPECT_EQ(CommandOutput("jq -n -c --slurpfile got " + lines.string() + " '" + program +
                          " as $want | [($got | length), ($got == $want)]'"),
            "[100000,true]\n")
      << Log();
  // The expected documents differ from line to line, so an equal run is no accident.
  EXPECT_EQ(CommandOutput("jq -S -s -c '[.[0], .[14]]' " + lines.string()),
            CommandOutput("jq -S -n -c '" + program + " | [.[0], .[14]]'"));
}

}  // namespace
}  // namespace morva::tools

namespace morva::tools {
namespace {

// A stream whose `metric` processor counts its messages by a label taken from each one.
std::string CountingStream(const std::string& metrics, const std::string& input = "") {
  return "http:\n  enabled: true\n  address: 127.0.0.1:0\n"
         "input:\n  generate:\n" +
         (input.empty() ? std::string("    interval: 20ms\n") : input) +
         "    mapping: |\n      let n = count(\"ids\")\n      root.id = $n\n"
         "      root.kind = \"k\" + ($n % 2).string()\n"
         "pipeline:\n  processors:\n"
         "    - metric:\n        type: counter\n        name: generated_docs_total\n"
         "        labels:\n          kind: '${! json(\"kind\") }'\n"
         "output:\n  drop: {}\n" +
         metrics;
}

// The default exporter is prometheus: promtool parses our /metrics, and a Debian prometheus
// scraping the stream returns the `metric` processor's counter from its query API.
TEST_F(RunTest, PrometheusScrapesTheStreamsMetrics) {
  Start(CountingStream("logger:\n  format: json\n  level: INFO\n"));
  int port = Port();
  ASSERT_GT(port, 0) << Log();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] {
        return Curl(base + "/metrics").find("generated_docs_total{label=\"\",path=") !=
               std::string::npos;
      },
      milliseconds(20000)))
      << Curl(base + "/metrics");
  // promtool finds no format error; all it reports are naming lints of the built-in metric
  // names (input_received has no _total, input_latency_ns names its unit), kept as they are.
  std::string check = CommandOutput("curl -s -m 10 --noproxy '*' " + base +
                                    "/metrics | promtool check metrics 2>&1 | grep -v -e "
                                    "'counter metrics should have \"_total\" suffix$' -e "
                                    "'metric names should not contain abbreviated units$'");
  EXPECT_EQ(check, "");

  std::string answer;
  EXPECT_TRUE(PrometheusAnswers(port, "generated_docs_total", "[.data.result[].metric.kind] | sort",
                                "[\"k0\",\"k1\"]\n", &answer))
      << answer << vt::e2e::ReadFile(dir_ / "prometheus.log");
  int status = 0;
  ASSERT_TRUE(child_->Stop(SIGTERM, milliseconds(20000), &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Log();
}

// The `http_client` output posting to a path the stream's own HTTP API does not serve: the
// 404s it gets are counted in `http_request_code_4xx`, which Prometheus scrapes and answers
// through its query API.
TEST_F(RunTest, PrometheusQueriesTheHTTPClientOutputs4xx) {
  int port = vt::e2e::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Start("http:\n  enabled: true\n  address: 127.0.0.1:" + std::to_string(port) +
        "\ninput:\n  generate:\n    interval: 50ms\n    mapping: 'root = \"x\"'\n"
        "output:\n  http_client:\n    url: " +
        base + "/nowhere\n    retries: 0\nmetrics:\n  prometheus: {}\n");
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] {
        return Curl(base + "/metrics")
                   .find("http_request_code_4xx{label=\"\",path=\"root.output\"}") !=
               std::string::npos;
      },
      milliseconds(20000)))
      << Log();
  std::string answer;
  EXPECT_TRUE(
      PrometheusAnswers(port, "http_request_code_4xx",
                        "[.data.result[] | select((.value[1] | tonumber) > 0) | .metric.path]",
                        "[\"root.output\"]\n", &answer))
      << answer << vt::e2e::ReadFile(dir_ / "prometheus.log");
  int status = 0;
  ASSERT_TRUE(child_->Stop(SIGTERM, milliseconds(20000), &status));
}

// A host that is killed leaves nothing in /dev/shm for a later process with the same pid to trip
// over (the MongoDB driver names its counters there by pid and warns on stderr when the name is
// taken).
TEST_F(RunTest, AKilledHostLeavesNoSharedMemoryBehind) {
  Start(
      "input:\n  generate:\n    interval: 10ms\n    mapping: 'root = \"x\"'\noutput:\n  drop: "
      "{}\n");
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] { return Log().find("Output type drop is now active") != std::string::npos; },
      milliseconds(20000)))
      << Log();
  fs::path counters = "/dev/shm/mongoc-" + std::to_string(child_->pid());
  EXPECT_FALSE(fs::exists(counters));
  ASSERT_TRUE(child_->Stop(SIGKILL, milliseconds(20000)));
  EXPECT_FALSE(fs::exists(counters));
}

// `json_api` through curl and jq; the `log` processor's lines and the `logger` exporter's
// records parse with jq. The pipeline runs on a thread per core, so the three log lines may be
// written in any order.
TEST_F(RunTest, JSONAPIAndLogLinesReadWithJq) {
  Start(
      CountingStream("metrics:\n  json_api: {}\n"
                     "logger:\n  format: json\n  level: INFO\n",
                     "    interval: 20ms\n"));
  int port = Port();
  ASSERT_GT(port, 0) << Log();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string got;
  EXPECT_TRUE(vt::e2e::WaitUntil(
      [&] {
        got = CommandOutput(
            "curl -s -m 10 --noproxy '*' " + base +
            "/stats | jq -c '[.[\"generated_docs_total{kind=\\\"k0\\\",label=\\\"\\\","
            "path=\\\"root.pipeline.processors.0\\\"}\"] > 0,"
            " .[\"input_received{label=\\\"\\\",path=\\\"root.input\\\"}\"] > 0]'");
        return got == "[true,true]\n";
      },
      milliseconds(20000)))
      << got << Curl(base + "/stats");
  int status = 0;
  ASSERT_TRUE(child_->Stop(SIGTERM, milliseconds(20000), &status));

  child_.reset();
  Start(
      "input:\n  generate:\n    count: 3\n    interval: ''\n"
      "    mapping: 'root.id = count(\"ids\")'\n"
      "pipeline:\n  processors:\n"
      "    - log:\n        level: warn\n        message: 'doc ${! json(\"id\") } at 100%'\n"
      "        fields_mapping: 'root.doc = this.id'\n"
      "output:\n  drop: {}\n"
      "metrics:\n  logger: {}\n"
      "logger:\n  format: json\n  level: INFO\n");
  ASSERT_EQ(Exit(milliseconds(20000)), 0) << Log();
  fs::path log = dir_ / "out.log";
  EXPECT_EQ(CommandOutput("jq -c -s 'map(select(.level == \"warning\") | [.doc, .msg]) | sort' " +
                          log.string()),
            "[[1,\"doc 1 at 100%\"],[2,\"doc 2 at 100%\"],[3,\"doc 3 at 100%\"]]\n")
      << Log();
  EXPECT_EQ(CommandOutput("jq -r -s 'map(select(.msg == \"Counter metric\" and .name == "
                          "\"input_received\") | .value) | .[]' " +
                          log.string()),
            "3\n")
      << Log();
}

// The final push reaches a Debian pushgateway under the job morva_push; with the gateway
// down the stop still ends, and reports the failed push.
TEST_F(RunTest, TheFinalPushReachesThePushgateway) {
  int gw_port = vt::e2e::FreeLoopbackPort();
  ASSERT_GT(gw_port, 0);
  std::string gw = "127.0.0.1:" + std::to_string(gw_port);
  {
    vt::e2e::Child gateway({"/usr/bin/prometheus-pushgateway", "--web.listen-address=" + gw}, {},
                           dir_ / "gateway.log");
    ASSERT_TRUE(gateway.Started());
    ASSERT_TRUE(vt::e2e::WaitUntil([&] { return vt::e2e::Accepts(gw_port); }, milliseconds(10000)));
    Start(CountingStream("metrics:\n  prometheus:\n    push_url: http://" + gw + "\n",
                         "    count: 10\n    interval: ''\n"));
    ASSERT_EQ(Exit(milliseconds(30000)), 0) << Log();
    std::string pushed = Curl("http://" + gw + "/metrics");
    EXPECT_NE(pushed.find("generated_docs_total{instance=\"\",job=\"morva_push\",kind=\"k0\",label="
                          "\"\",path=\"root."
                          "pipeline.processors.0\"} 5"),
              std::string::npos)
        << pushed;
    EXPECT_NE(pushed.find("generated_docs_total{instance=\"\",job=\"morva_push\",kind=\"k1\",label="
                          "\"\",path=\"root."
                          "pipeline.processors.0\"} 5"),
              std::string::npos)
        << pushed;
  }
  child_.reset();
  auto start = std::chrono::steady_clock::now();
  Start(CountingStream("metrics:\n  prometheus:\n    push_url: http://" + gw + "\n",
                       "    count: 10\n    interval: ''\n"));
  int code = Exit(milliseconds(30000));
  EXPECT_GT(code, 0) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  EXPECT_NE(Log().find("127.0.0.1:" + std::to_string(gw_port)), std::string::npos) << Log();
}

}  // namespace
}  // namespace morva::tools
