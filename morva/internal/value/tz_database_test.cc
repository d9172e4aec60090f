#include "morva/internal/value/tz_database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "morva/internal/value/timestamp.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::value {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A directory of test files, as a path.
struct TempDir {
  vt::core::testing::TempDir dir{"tzdb_test"};
  const fs::path path = dir.path();
};

// Python's zoneinfo, reading the same compiled files independently, answers "offset abbrev" for
// every "zone unix_seconds" line.
std::vector<std::string> PythonAnswers(const std::string& queries) {
  TempDir dir;
  const fs::path in = dir.path / "queries", script = dir.path / "oracle.py";
  std::ofstream(in) << queries;
  std::ofstream(script) << R"(import sys, datetime, zoneinfo
zones = {}
out = []
for line in open(sys.argv[1]):
    name, t = line.split()
    z = zones.get(name) or zones.setdefault(name, zoneinfo.ZoneInfo(name))
    d = datetime.datetime.fromtimestamp(int(t), z)
    out.append("%d %s" % (int(d.utcoffset().total_seconds()), d.tzname()))
print("\n".join(out))
)";
  const std::string cmd = "/usr/bin/python3 " + script.string() + " " + in.string();
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  pclose(p);
  std::vector<std::string> lines;
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

TEST(TzDatabaseTest, TheBuiltInCopyAgreesWithPythonsZoneinfoForEveryZone) {
  const std::vector<std::string> names = BuiltInTimeZoneNames();
  ASSERT_GT(names.size(), 400u);
  std::vector<std::pair<std::string, int64_t>> queries;
  // Every zone every 233 days from 1901 to 2099, so that each year's seasons are met in turn.
  for (const std::string& name : names) {
    for (int64_t t = -2'170'000'000; t < 4'100'000'000; t += 233 * 86'400) {
      queries.emplace_back(name, t);
    }
  }
  // Every three hours of years near and far past the files' listed transitions, where the zones'
  // rules take over: negative daylight saving, half-hour shifts, changes at negative times.
  for (const char* name :
       {"Europe/Paris", "America/New_York", "Australia/Sydney", "America/Santiago", "Europe/Dublin",
        "Australia/Lord_Howe", "America/Nuuk", "Antarctica/Troll", "Pacific/Chatham"}) {
    for (int64_t year_start : {1'704'067'200LL, 2'524'608'000LL, 3'944'678'400LL}) {
      for (int64_t t = year_start; t < year_start + 366 * 86'400; t += 3 * 3600) {
        queries.emplace_back(name, t);
      }
    }
  }
  std::string text;
  for (const auto& [name, t] : queries) text += name + " " + std::to_string(t) + "\n";
  const std::vector<std::string> want = PythonAnswers(text);
  ASSERT_EQ(want.size(), queries.size()) << "python3's zoneinfo did not answer every query";
  int wrong = 0;
  std::string last;
  const TimeZone* z = nullptr;
  std::unique_ptr<TimeZone> held;
  for (size_t k = 0; k < queries.size(); ++k) {
    const auto& [name, t] = queries[k];
    if (name != last) {
      vt::core::Result<std::unique_ptr<TimeZone>> loaded = LoadTimeZone(name, "");
      ASSERT_TRUE(loaded.ok()) << name << ": " << loaded.error().message();
      held = std::move(*loaded);
      z = held.get();
      last = name;
    }
    const ZoneInfo info = z->At(t);
    const std::string got = std::to_string(info.offset) + " " + std::string(info.abbrev);
    if (got != want[k] && ++wrong <= 10) {
      ADD_FAILURE() << name << " at " << t << ": " << got << ", python3 says " << want[k];
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(TzDatabaseTest, ZonesComeFromTzdirAndElseFromTheBuiltInCopy) {
  TempDir dir;
  fs::create_directories(dir.path / "Test");
  // A zone under a name of its own, holding Tokyo's file: read from TZDIR, not built in.
  fs::copy_file(std::string(std::getenv("TZDIR") ? std::getenv("TZDIR") : "/usr/share/zoneinfo") +
                    "/Asia/Tokyo",
                dir.path / "Test" / "Fake");
  ASSERT_EQ(mkfifo((dir.path / "Test" / "Fifo").c_str(), 0600), 0);
  const char* old = std::getenv("TZDIR");
  const std::string saved = old ? old : "";
  setenv("TZDIR", dir.path.c_str(), 1);
  vt::core::Result<Zone> fake = Zone::Named("Test/Fake");
  // Not in TZDIR: the built-in copy answers.
  vt::core::Result<Zone> chatham = Zone::Named("Pacific/Chatham");
  // Neither a FIFO nor a directory is read (a FIFO's open would wait for a writer).
  vt::core::Result<Zone> fifo = Zone::Named("Test/Fifo");
  vt::core::Result<Zone> directory = Zone::Named("Test");
  // An empty TZDIR: the built-in copy only.
  setenv("TZDIR", "", 1);
  vt::core::Result<Zone> troll = Zone::Named("Antarctica/Troll");
  if (old) {
    setenv("TZDIR", saved.c_str(), 1);
  } else {
    unsetenv("TZDIR");
  }
  ASSERT_TRUE(fake.ok()) << fake.error().message();
  EXPECT_EQ(fake->OffsetAt(1'719'835'200), 9 * 3600);
  EXPECT_EQ(fake->Name(), "Test/Fake");
  ASSERT_TRUE(chatham.ok()) << chatham.error().message();
  EXPECT_EQ(chatham->OffsetAt(1'719'835'200), 12 * 3600 + 45 * 60);  // July: standard time
  EXPECT_FALSE(fifo.ok());
  EXPECT_FALSE(directory.ok());
  ASSERT_TRUE(troll.ok()) << troll.error().message();
  EXPECT_EQ(troll->OffsetAt(1'719'835'200), 2 * 3600);  // July: its daylight time, +02
}

TEST(TzDatabaseTest, NamesThatLeaveTheDatabaseAreRefused) {
  for (const std::string& name : std::vector<std::string>{
           "", "/etc/passwd", "../etc/passwd", "Europe/../../etc/passwd", "Europe/./Paris",
           "Europe//Paris", "Europe/Paris/", "Europe/Paris\n", "Europe/Par is",
           std::string(300, 'A'), std::string("Europe/Paris\0x", 14)}) {
    SCOPED_TRACE(name);
    vt::core::Result<Zone> z = Zone::Named(name);
    ASSERT_FALSE(z.ok());
    EXPECT_EQ(z.error().message(), "unknown time zone " + name);
  }
  EXPECT_TRUE(Zone::Named("Etc/GMT+5").ok());
  EXPECT_EQ(Zone::Named("Etc/GMT+5")->OffsetAt(0), -5 * 3600);
}

TEST(TzDatabaseTest, DamagedZoneFilesAreErrorsNotCrashes) {
  const std::string paris = ReadAll("/usr/share/zoneinfo/Europe/Paris");
  ASSERT_GT(paris.size(), 100u);
  ASSERT_TRUE(TimeZone::Parse("Europe/Paris", paris).ok());
  // Every cut short of the whole file fails cleanly.
  for (size_t n = 0; n < paris.size(); ++n) {
    EXPECT_FALSE(TimeZone::Parse("cut", paris.substr(0, n)).ok()) << n;
  }
  auto with_u32 = [&](size_t at, uint32_t v) {
    std::string s = paris;
    for (int k = 0; k < 4; ++k) s[at + k] = static_cast<char>(v >> (24 - 8 * k));
    return s;
  };
  // The version 2 header follows the version 1 block; its counts start at byte 20.
  const uint32_t v1 = [&] {
    auto u32 = [&](size_t at) {
      uint32_t v = 0;
      for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<uint8_t>(paris[at + k]);
      return v;
    };
    uint32_t isut = u32(20), isstd = u32(24), leap = u32(28), time = u32(32), type = u32(36),
             chr = u32(40);
    return 44 + time * 5 + type * 6 + chr + leap * 8 + isstd + isut;
  }();
  struct Case {
    const char* what;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"no magic", "TZxf" + paris.substr(4)},
      {"a huge transition count", with_u32(v1 + 32, 0xFFFFFFFF)},
      {"a huge type count", with_u32(v1 + 36, 0x7FFFFFFF)},
      {"no types", with_u32(v1 + 36, 0)},
      {"a huge abbreviation table", with_u32(v1 + 40, 0xFFFFFFF0)},
      {"a huge version 1 count", with_u32(32, 0xFFFFFFFF)},
      {"a bad footer rule", paris.substr(0, paris.rfind('\n', paris.size() - 2) + 1) + "C1\n"},
      {"no footer newline", paris.substr(0, paris.size() - 1)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(TimeZone::Parse("bad", c.data).ok()) << c.what;
  }
}

TEST(TzDatabaseTest, PosixRules) {
  struct Case {
    const char* rule;
    int64_t t;
    int32_t offset;
    const char* abbrev;
  };
  const std::vector<Case> cases = {
      // 2030-03-10 is the second Sunday of March; the change is at 02:00 EST = 07:00Z.
      {"EST5EDT,M3.2.0,M11.1.0", 1'899'356'399, -5 * 3600, "EST"},
      {"EST5EDT,M3.2.0,M11.1.0", 1'899'356'400, -4 * 3600, "EDT"},
      // 2030-11-03 02:00 EDT = 06:00Z back to EST.
      {"EST5EDT,M3.2.0,M11.1.0", 1'919'916'000, -5 * 3600, "EST"},
      {"EST5EDT,M3.2.0,M11.1.0", 1'919'915'999, -4 * 3600, "EDT"},
      // No rule written: the United States' rule.
      {"EST5EDT", 1'899'356'400, -4 * 3600, "EDT"},
      // Southern hemisphere: daylight time across the new year.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1'893'456'000, 11 * 3600, "AEDT"},  // 2030-01-01
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1'909'008'000, 10 * 3600, "AEST"},  // 2030-07-01
      // Quoted abbreviations and a half-hour daylight shift.
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 1'893'456'000, 11 * 3600, "+11"},
      // Daylight time all year (an end after the year's last hour).
      {"EST5EDT,0/0,J365/25", 1'909'008'000, -4 * 3600, "EDT"},
      {"EST5EDT,0/0,J365/25", 1'893'456'000, -4 * 3600, "EDT"},
      // Changes at negative local times.
      {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", 1'909'008'000, -2 * 3600, "-02"},
      // Jn never counts February 29: J60 is March 1 in 2028 too (2028-03-01T02:00Z).
      {"AAA0BBB,J60/2,J300", 1'835'488'799, 0, "AAA"},
      {"AAA0BBB,J60/2,J300", 1'835'488'800, 3600, "BBB"},
      // n counts it: day 59 of 2028 is February 29.
      {"AAA0BBB,59/2,300", 1'835'402'399, 0, "AAA"},
      {"AAA0BBB,59/2,300", 1'835'402'400, 3600, "BBB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " at " + std::to_string(c.t));
    vt::core::Result<PosixRule> r = ParsePosixRule(c.rule);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const ZoneInfo info = r->At(c.t);
    EXPECT_EQ(info.offset, c.offset);
    EXPECT_EQ(info.abbrev, c.abbrev);
  }
  for (const char* bad :
       {"", "AB1", "CET", "CET-25", "CET-1CEST,M13.1.0,M10.5.0", "CET-1CEST,M3.6.0,M10.5.0",
        "CET-1CEST,M3.5.7,M10.5.0", "CET-1CEST,M3.5.0", "CET-1CEST,J0,J10",
        "CET-1CEST,M3.5.0/168,M10.5.0", "<+01-1", "CET-1CEST,M3.5.0,M10.5.0x"}) {
    EXPECT_FALSE(ParsePosixRule(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace morva::value
