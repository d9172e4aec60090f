/*
 * Tests the cron parser and its search against an independent implementation, against a table of
 * known instants, and with malformed text. The comparison runs a Python script through the shell
 * and needs /usr/bin/python3 with croniter and pytz; if the script fails, the test fails rather
 * than being skipped. Times are handled as Unix seconds throughout.
 */
#include "morva/internal/impl/pure/cron.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::impl::pure {
namespace {

using Time = CronSchedule::Time;

Time At(int64_t unix_seconds) { return Time(std::chrono::seconds(unix_seconds)); }
int64_t Unix(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// 2026-01-01T00:00:00Z
constexpr int64_t k2026 = 1767225600;

// A parse failure is recorded without stopping the test. The default schedule returned then has
// empty masks, so its Next finds nothing and the callers' has_value() checks fail.
CronSchedule Parse(std::string_view text) {
  auto s = parseCronExpression(text);
  EXPECT_TRUE(s.ok()) << text << ": " << (s.ok() ? "" : s.error().message());
  return s.ok() ? *s : CronSchedule();
}

// python3-croniter computes the next activation after each start of a stepped year; ours must
// agree. croniter writes seconds as the last field where ours come first. Across a daylight-saving
// change croniter can answer a wall-clock time its own fields do not match (02:30 GMT for hours
// 3-6 after London's clocks went back); the oracle then checks its answer with croniter.match on
// the zone's real local time and searches minute by minute instead.
TEST(CronTest, AgreesWithCroniterOverASteppedYear) {
  // The same schedule in both notations. The zone stands apart because the script takes it as its
  // own argument, not as a TZ= prefix.
  struct Expr {
    const char* ours;
    const char* croniter;
    const char* zone;
  };
  // The second entry restricts both day fields, so it covers the rule that either may match; the
  // third mixes steps, lists, ranges and names.
  const Expr exprs[] = {
      {"0 * * * *", "0 * * * *", "UTC"},
      {"30 0 12 1,15 * fri", "0 12 1,15 * fri 30", "UTC"},
      {"15 */20 9-17/4 * jan-mar,oct 1-5", "*/20 9-17/4 * jan-mar,oct 1-5 15", "UTC"},
      {"TZ=Europe/London 30 3-6,20-23 * * *", "30 3-6,20-23 * * *", "Europe/London"},
  };
  // 25997 seconds shares no factor with the 86400 of a day, so the 1217 starts all fall on
  // different times of day.
  constexpr int64_t kStep = 7 * 3600 + 13 * 60 + 17;
  std::vector<int64_t> starts;
  for (int64_t t = k2026; t < k2026 + 366 * 86400; t += kStep) starts.push_back(t);

  const vt::core::testing::TempDir dir("vt-croniter");
  const std::string script = dir.File("next_times.py");
  {
    // The inner scope closes the file, so the whole script is on disk before Python opens it.
    std::ofstream py(script);
    // Each start read gives one output line with two numbers: the next activation and the one
    // after it. A five-field answer must also lie on a whole minute. The fallback begins at the
    // next minute, so 3723 is searched from 3780.
    py << R"py(import sys
from datetime import datetime, timezone
from zoneinfo import ZoneInfo
import pytz
from croniter import croniter
expr, zone = sys.argv[1], sys.argv[2]
tz, real = pytz.timezone(zone), ZoneInfo(zone)
fields = len(expr.split())
def ok(ts):
    return croniter.match(expr, datetime.fromtimestamp(ts, timezone.utc).astimezone(real))
def nxt(ts):
    it = croniter(expr, datetime.fromtimestamp(ts, pytz.utc).astimezone(tz))
    got = int(it.get_next(float))
    if ok(got) and (fields == 6 or got % 60 == 0):
        return got
    t = ts - ts % 60 + 60
    while not ok(t):
        t += 60
    print('croniter answered', got, 'after', ts, 'instead of', t, file=sys.stderr)
    return t
for line in sys.stdin:
    a = nxt(int(line))
    print(a, nxt(a))
)py";
  }
  for (const Expr& e : exprs) {
    SCOPED_TRACE(e.ours);
    const std::string input = script + ".in";
    {
      // The starts go through a file because popen in "r" mode gives only the output side of the
      // process. The scope closes the file before the shell reads it.
      std::ofstream in(input);
      for (int64_t t : starts) in << t << "\n";
    }
    // The single quotes stop the shell from expanding each * and keep the expression one argument.
    std::string cmd = std::string("/usr/bin/python3 ") + script + " '" + e.croniter + "' " +
                      e.zone + " < " + input;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Checked after the output has been read to its end and before it is parsed, so a broken
    // Python setup is reported as such and not as a wrong activation.
    ASSERT_EQ(::pclose(p), 0) << "python3-croniter missing or failed: " << out;
    std::istringstream lines(out);
    CronSchedule s = Parse(e.ours);
    size_t compared = 0;
    for (int64_t t : starts) {
      int64_t want1 = 0, want2 = 0;
      // Output lines come in the order of starts; missing output fails here.
      ASSERT_TRUE(lines >> want1 >> want2);
      auto got1 = s.Next(At(t));
      ASSERT_TRUE(got1.has_value());
      ASSERT_EQ(Unix(*got1), want1) << "after " << t;
      // Starting from an exact activation checks that Next moves strictly past it and does not
      // return it again.
      auto got2 = s.Next(*got1);
      ASSERT_TRUE(got2.has_value());
      ASSERT_EQ(Unix(*got2), want2) << "after " << want1;
      ++compared;
    }
    EXPECT_EQ(compared, starts.size());
  }
}

TEST(CronTest, DescriptorsEveryAndDaylightSaving) {
  const int64_t t = k2026 + 86400 * 40 + 3723;  // 2026-02-10T01:02:03Z, a Tuesday
  // after and want are Unix seconds; want is the first activation strictly later than after.
  struct Case {
    const char* expr;
    int64_t after;
    int64_t want;
  };
  // In the New York case t is still 20:02 on Monday 9 February there, so the next 09:00 is on the
  // 10th, at 14:00Z. The two London 01:30s in October are 3600 seconds apart.
  const Case cases[] = {
      {"@hourly", t, k2026 + 86400 * 40 + 7200},
      {"@daily", t, k2026 + 86400 * 41},
      {"@midnight", t, k2026 + 86400 * 41},
      {"@weekly", t, k2026 + 86400 * 45},  // Sunday 2026-02-15
      {"@monthly", t, 1772323200},         // 2026-03-01
      {"@yearly", t, 1798761600},          // 2027-01-01
      {"@annually", t, 1798761600},
      {"@every 1s", t, t + 1},
      {"@every 1500ms", t, t + 1},  // rounded down to whole seconds
      {"@every 10ms", t, t + 1},    // raised to one second
      {"@every 1m30s", t, t + 90},
      {"0 0 29 2 *", t, 1835395200},         // 2028-02-29
      {"0 0 * * 7", t, k2026 + 86400 * 45},  // 7 is Sunday
      {"0 0 * * 5-7", t, k2026 + 86400 * 43},
      {"0 0 * * FRI,Sun", t, k2026 + 86400 * 43},
      // London: 01:30 does not occur on 2026-03-29 and occurs twice on 2026-10-25.
      {"TZ=Europe/London 30 1 * * *", 1774699200, 1774830600},  // 03-28 12:00Z → 03-30 00:30Z
      {"TZ=Europe/London 30 1 * * *", 1792843200, 1792888200},  // 10-24 12:00Z → 10-25 00:30Z
      {"TZ=Europe/London 30 1 * * *", 1792888200, 1792891800},  // the second 01:30, 01:30Z
      {"TZ=America/New_York 0 9 * * 1-5", t, 1770732000},       // 09:00 EST on 02-10
  };
  for (const Case& c : cases) {
    auto next = Parse(c.expr).Next(At(c.after));
    ASSERT_TRUE(next.has_value()) << c.expr;
    EXPECT_EQ(Unix(*next), c.want) << c.expr << " after " << c.after;
  }
  // Sub-second starts count from the whole second before them.
  auto every = Parse("@every 1s").Next(At(t) + std::chrono::milliseconds(700));
  EXPECT_EQ(Unix(*every), t + 1);
  // The weekday is a star, so the day of month must match; no February has a 30th, and the search
  // runs to its limit.
  EXPECT_FALSE(Parse("0 0 30 2 *").Next(At(t)).has_value());
}

TEST(CronTest, MalformedExpressions) {
  // error is only the start of the expected message, since a failed @every goes on with the
  // duration parser's own text.
  struct Case {
    const char* expr;
    const char* error;
  };
  // The messages quote the expression without a zone, because the parser removes even the UTC
  // prefix it adds itself. A lone 60 is reported as the end of a range, as a single value is a
  // range of one.
  const Case cases[] = {
      {"* * * *", "expected 5 to 6 fields, found 4: * * * *"},
      {"* * * * * * *", "expected 5 to 6 fields, found 7: * * * * * * *"},
      {"TZ=Mars/Olympus * * * * *",
       "provided bad location Mars/Olympus: unknown time zone Mars/Olympus"},
      {"60 * * * *", "end of range (60) above maximum (59): 60"},
      {"* 5-2 * * *", "beginning of range (5) beyond end of range (2): 5-2"},
      {"* * 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"*/0 * * * *", "step of range should be a positive number: */0"},
      {"x * * * *", "failed to parse int from x"},
      {"* * * foo *", "failed to parse int from foo"},
      {"@often", "unrecognized descriptor: @often"},
      {"@every soon", "failed to parse duration @every soon: "},
  };
  for (const Case& c : cases) {
    auto s = parseCronExpression(c.expr);
    // Stops at an expression that parses, since the next line reads the error.
    ASSERT_FALSE(s.ok()) << c.expr;
    EXPECT_TRUE(s.error().message().starts_with(c.error)) << c.expr << ": " << s.error().message();
  }
}

}  // namespace
}  // namespace morva::impl::pure
