/*
 * Pins the behaviour of the metrics package, mostly by registering collectors in a fresh Registry
 * and comparing the text that ExpositionText returns. Exact string comparisons fix the order of
 * families, series and labels as well as escaping and number format. The /proc and timer tests
 * depend on the running process, so they pick single samples out of the text with Sample and check
 * lower or upper bounds, while the parser test writes its own stat file. The last test goes
 * through ExpositionHandler to cover the status, content type and body of a response.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "pkg/core/clock.h"
#include "pkg/instrumentation/prom/handler.h"
#include "pkg/instrumentation/prom/process_collector.h"
#include "pkg/instrumentation/prom/registry.h"
#include "pkg/instrumentation/prom/text_format.h"

namespace vt::instrumentation::prom {
namespace {

// Builds options whose exposed name is "vellumtide_" plus `name`, as the expected texts below
// show. Help stays unset, which is why most of those texts have no HELP line.
Opts Named(const std::string& name, std::map<std::string, std::string> labels = {}) {
  Opts o;
  o.name_space = "vellumtide";
  o.name = name;
  o.const_labels = std::move(labels);
  return o;
}

// The table brackets both switches to exponent form: 0.0001 stays plain and 0.00001 does not,
// 123456 stays plain and 1e6 does not. The expected strings are the wire format, so a change here
// changes what scrapers read.
TEST(FormatFloatTest, Table) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0, "0"},
               {1, "1"},
               {1.5, "1.5"},
               {0.005, "0.005"},
               {0.0001, "0.0001"},
               {0.00001, "1e-05"},
               {123456, "123456"},
               {1e6, "1e+06"},
               {1024e3, "1.024e+06"},
               {-2.25, "-2.25"},
               {1e21, "1e+21"},
               {107374182400, "1.073741824e+11"},
               {std::numeric_limits<double>::infinity(), "+Inf"},
               {-std::numeric_limits<double>::infinity(), "-Inf"},
               {std::nan(""), "NaN"}};
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.text) << c.v;
}

// Covers ordering and escaping together. The series with topic "b" is registered first but printed
// second, and the labels zone and az come out as az, zone.
TEST(TextFormatTest, CountersGaugesAndLabelsExactText) {
  Registry reg;
  auto a = std::make_shared<Counter>(Named("produce_requests", {{"topic", "a"}}));
  auto b = std::make_shared<Counter>(Named("produce_requests", {{"topic", "b"}}));
  Opts g = Named("queue_depth", {{"zone", "z1"}, {"az", "x"}});
  g.help = "Depth of\nthe queue \\ now";
  auto gauge = std::make_shared<Gauge>(g);
  // Register returns an error that tests false on success, so ASSERT_FALSE means the collector was
  // accepted.
  ASSERT_FALSE(reg.Register(b));
  ASSERT_FALSE(reg.Register(a));
  ASSERT_FALSE(reg.Register(gauge));
  a->Add(3);
  b->Inc();
  b->Add(-5);  // ignored: a counter never goes down
  gauge->Set(-1.5);
  auto text = ExpositionText(reg);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "# TYPE vellumtide_produce_requests counter\n"
            "vellumtide_produce_requests{topic=\"a\"} 3\n"
            "vellumtide_produce_requests{topic=\"b\"} 1\n"
            "# HELP vellumtide_queue_depth Depth of\\nthe queue \\\\ now\n"
            "# TYPE vellumtide_queue_depth gauge\n"
            "vellumtide_queue_depth{az=\"x\",zone=\"z1\"} -1.5\n");
}

// Bucket counts are cumulative: 0.05 falls under 0.1 (1), the 1 adds to le="1" (2), 1.5 to
// le="2.5" (3) and 100 only to +Inf (4). The sum is 0.05 + 1 + 1.5 + 100 = 102.55. An infinite
// bound is passed in on purpose: the output must still hold a single +Inf line.
TEST(TextFormatTest, HistogramBucketsExactText) {
  Registry reg;
  auto h = std::make_shared<Histogram>(
      Named("latency", {{"op", "get"}}),
      std::vector<double>{0.1, 1, 2.5, std::numeric_limits<double>::infinity()});
  ASSERT_FALSE(reg.Register(h));
  h->Observe(0.05);
  h->Observe(1);  // bounds are inclusive
  h->Observe(1.5);
  h->Observe(100);
  EXPECT_EQ(*ExpositionText(reg),
            "# TYPE vellumtide_latency histogram\n"
            "vellumtide_latency_bucket{op=\"get\",le=\"0.1\"} 1\n"
            "vellumtide_latency_bucket{op=\"get\",le=\"1\"} 2\n"
            "vellumtide_latency_bucket{op=\"get\",le=\"2.5\"} 3\n"
            "vellumtide_latency_bucket{op=\"get\",le=\"+Inf\"} 4\n"
            "vellumtide_latency_sum{op=\"get\"} 102.55\n"
            "vellumtide_latency_count{op=\"get\"} 4\n");
}

// The value holds the three characters that need escaping in a label: a quote, a backslash and a
// newline. A counter that was never incremented is still exposed, as 0.
TEST(TextFormatTest, LabelValuesAreEscaped) {
  Registry reg;
  auto c = std::make_shared<Counter>(Named("x", {{"q", "say \"hi\"\\\n"}}));
  ASSERT_FALSE(reg.Register(c));
  EXPECT_EQ(*ExpositionText(reg),
            "# TYPE vellumtide_x counter\nvellumtide_x{q=\"say \\\"hi\\\"\\\\\\n\"} 0\n");
}

// One accepted counter, m{a="1"}, sets the shape that the first three cases clash with. The others
// fail on their own names or values, whatever is registered.
TEST(RegistryTest, RefusesBadOrConflictingCollectors) {
  Registry reg;
  ASSERT_FALSE(reg.Register(std::make_shared<Counter>(Named("m", {{"a", "1"}}))));
  struct Case {
    const char* what;
    std::shared_ptr<Collector> c;
  } cases[] = {
      {"same labels again", std::make_shared<Counter>(Named("m", {{"a", "1"}}))},
      {"other label names", std::make_shared<Counter>(Named("m", {{"b", "1"}}))},
      {"other type", std::make_shared<Gauge>(Named("m", {{"a", "2"}}))},
      {"bad metric name", std::make_shared<Counter>(Named("bad-name"))},
      {"bad label name", std::make_shared<Counter>(Named("n", {{"a.b", "1"}}))},
      {"reserved label", std::make_shared<Counter>(Named("n", {{"__x", "1"}}))},
      {"invalid utf-8", std::make_shared<Counter>(Named("n", {{"a", "\xff\xfe"}}))},
  };
  // All cases run against the same registry, so a refused collector must leave nothing behind that
  // alters a later result.
  for (const auto& c : cases) EXPECT_TRUE(reg.Register(c.c)) << c.what;
  // A new value for the same label names is fine.
  EXPECT_FALSE(reg.Register(std::make_shared<Counter>(Named("m", {{"a", "2"}}))));
}

// Replacement works byte by byte: "/" gives one underscore and the two-byte "µ" gives two, hence
// the three in "get___s". A colon is legal in a metric name but not in a label name.
TEST(SanitizeTest, OddCharactersBecomeValid) {
  EXPECT_EQ(SanitizeMetricName("agent-file cache.get/µs"), "agent_file_cache_get___s");
  EXPECT_EQ(SanitizeMetricName("9lives"), "_9lives");
  EXPECT_TRUE(ValidMetricName(SanitizeMetricName("a:b c")));
  EXPECT_EQ(SanitizeLabelName("a:b"), "a_b");
  // The literal is split because a hex escape takes as many hex digits as follow, and the "e" of
  // "end" is one.
  EXPECT_EQ(SanitizeUTF8("ok\xff"
                         "end"),
            "ok\xEF\xBF\xBD"
            "end");
  EXPECT_EQ(SanitizeUTF8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));  // a surrogate
}

// The value of the unlabelled sample `name` in an exposition, or -1 when absent.
double Sample(const std::string& text, const std::string& name) {
  // The newline in front ties the match to the start of a line and the blank behind it rules out
  // longer names and labelled samples. A sample is never the first line of the text, since its
  // TYPE line comes before it.
  size_t pos = text.find("\n" + name + " ");
  if (pos == std::string::npos) return -1;
  // The 2 skips the newline and the blank around the name; stod stops at the end of the line and
  // reads exponent forms such as 1.024e+06.
  return std::stod(text.substr(pos + name.size() + 2));
}

// Runs against the real /proc of the test process, so values are only bounded.
TEST(ProcessCollectorTest, ReadsThisProcess) {
  Registry reg;
  ASSERT_FALSE(reg.Register(std::make_shared<ProcessCollector>()));
  ASSERT_FALSE(reg.Register(std::make_shared<RuntimeCollector>()));
  std::string text = *ExpositionText(reg);
  for (const char* name : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                           "process_virtual_memory_bytes", "process_resident_memory_bytes",
                           "process_start_time_seconds", "runtime_threads",
                           "runtime_heap_in_use_bytes", "runtime_queued_timers"}) {
    // Sample returns -1 for a missing name, so this also fails when a value was left out of the
    // scrape.
    EXPECT_GE(Sample(text, name), 0) << name << "\n" << text;
  }
  EXPECT_GT(Sample(text, "process_start_time_seconds"), 1.6e9);  // an epoch time, not ticks
  EXPECT_GE(Sample(text, "runtime_threads"), 1);
  // With pages of 4096 bytes, 1e6 bytes are about 244 pages, so the bound tells bytes from a bare
  // page count in a small process.
  EXPECT_GT(Sample(text, "process_resident_memory_bytes"), 1e6);
}

// The gauge follows the process clock's queue: armed timers count until they are stopped.
TEST(ProcessCollectorTest, QueuedTimersFollowTheProcessClock) {
  Registry reg;
  ASSERT_FALSE(reg.Register(std::make_shared<RuntimeCollector>()));
  // The clock is shared by the whole process and may already hold timers, so later checks are
  // relative to this count.
  const double before = Sample(*ExpositionText(reg), "runtime_queued_timers");
  ASSERT_GE(before, 0);
  std::vector<std::shared_ptr<core::Timer>> timers;
  for (int i = 0; i < 500; ++i) {
    // An hour keeps the timers from firing during the test, and the handles are kept so that they
    // can be stopped below.
    timers.push_back(core::SystemClock().AfterFunc(std::chrono::hours(1), [] {}));
  }
  EXPECT_GE(Sample(*ExpositionText(reg), "runtime_queued_timers"), before + 500);
  for (auto& t : timers) t->Stop();
  // Stopping must take a timer out of the count at once, not when its hour is over. The check is
  // an upper bound because timers from elsewhere may have fired in the meantime.
  EXPECT_LE(Sample(*ExpositionText(reg), "runtime_queued_timers"), before);
}

// With neither path readable there are no samples, hence no families and not even a TYPE line; the
// gather itself still succeeds.
TEST(ProcessCollectorTest, MissingProcLeavesValuesOut) {
  Registry reg;
  ASSERT_FALSE(reg.Register(std::make_shared<ProcessCollector>("/nonexistent", "/nonexistent")));
  EXPECT_EQ(*ExpositionText(reg), "");
}

// Fields count from the last ')': a command name may hold blanks and parentheses. A file cut
// short or with a field that is not a number reads as nothing, not as zeros.
TEST(ProcessCollectorTest, ReadProcStatCountsFieldsFromTheLastParenthesis) {
  // The process id keeps test processes that run at the same time from writing to each other's
  // file.
  const std::string path = ::testing::TempDir() + "/proc_stat_" + std::to_string(::getpid());
  auto read = [&](const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return ReadProcStat(path);
  };
  // Tick rate and page size differ between systems, so the expected values are computed from
  // sysconf.
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // utime 300, stime 100, start 5000, vsize 4096000, rss 250 pages.
  const std::string rest = " S 1 1 1 0 -1 0 0 0 0 0 300 100 0 0 20 0 1 0 5000 4096000 250 18446744073709551615\n";
  // The command name here is "a) b) c". Counting from the first ')' would shift the fields and
  // misread them.
  auto st = read("42 (a) b) c)" + rest);
  ASSERT_TRUE(st.has_value());
  // 300 + 100 = 400 ticks of user and system time, which is 4 seconds at 100 ticks per second.
  EXPECT_DOUBLE_EQ(st->cpu_seconds, 400 / tick);
  EXPECT_DOUBLE_EQ(st->start_ticks, 5000);
  EXPECT_DOUBLE_EQ(st->virtual_bytes, 4096000);
  EXPECT_DOUBLE_EQ(st->resident_bytes, 250 * page);
  // Ends after stime: the CPU time is there, but start time and memory are missing, and a partial
  // result is not returned.
  EXPECT_FALSE(read("42 (x) S 1 1 1 0 -1 0 0 0 0 0 300 100\n").has_value());
  EXPECT_FALSE(read("42 (x) S 1 1 1 0 -1 0 0 0 0 0 abc 100 0 0 20 0 1 0 5000 4096000 250 0\n").has_value());
  EXPECT_FALSE(read("no parenthesis at all").has_value());
  std::remove(path.c_str());
  // The file has just been removed, so this covers the path that cannot be opened.
  EXPECT_FALSE(ReadProcStat(path).has_value());
}

// The body must also hold metric_handler_errors_total, which the test does not register itself: a
// scrape through the handler carries more than the caller's own collectors.
TEST(ExpositionHandlerTest, ServesTextWithContentType) {
  auto reg = std::make_shared<Registry>();
  auto c = std::make_shared<Counter>(Named("prometheus_enabled"));
  ASSERT_FALSE(reg->Register(c));
  c->Inc();
  ExpositionHandler h(reg);
  ExpositionResponse r = h.Serve();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(r.body.find("\nvellumtide_prometheus_enabled 1\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("metric_handler_errors_total{cause=\"gathering\"} 0\n"), std::string::npos);
}

}  // namespace
}  // namespace vt::instrumentation::prom
