#include "morva/internal/log/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>

#include "morva/internal/log/logger.h"
#include "morva/internal/log/test_util.h"

namespace morva::log {
namespace {

using ::testing::ElementsAre;
using testing::ListDir;
using testing::ReadFile;
using testing::TempDir;
using vt::core::Error;

vt::core::WallTime At(const char* rfc3339) { return *vt::core::ParseRFC3339(rfc3339); }

// 1,024-byte lines, numbered so that a lost or repeated line shows.
std::string Lines(int from, int count) {
  std::string out;
  for (int i = from; i < from + count; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(1023, 'x');
    out += line + "\n";
  }
  return out;
}

Error WriteLines(RotatingFile& f, int from, int count) {
  for (int i = from; i < from + count; ++i) {
    if (Error err = f.Write(Lines(i, 1))) return err;
  }
  return {};
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(RotatingFileTest, CrossingTheSizeMovesAndCompresses) {
  TempDir dir;
  vt::core::FakeClock clock(At("2024-01-31T23:59:58.123Z"));
  RotatingFileOptions o;
  o.path = dir.File("app.log");
  o.clock = &clock;
  RotatingFile f(o);
  // Exactly 10 x 1,048,576 bytes fit.
  ASSERT_TRUE(WriteLines(f, 0, 10 * 1024).ok());
  EXPECT_THAT(ListDir(dir.path()), ElementsAre("app.log"));
  EXPECT_EQ(std::filesystem::file_size(o.path), 10u * 1024 * 1024);

  // The next line crosses: the file moves aside and the line starts a new one.
  ASSERT_TRUE(f.Write(Lines(10 * 1024, 1)).ok());
  ASSERT_TRUE(f.Close().ok());  // returns once compression has ended
  EXPECT_THAT(ListDir(dir.path()), ElementsAre("app-2024-01-31T23-59-58.123.log.gz", "app.log"));
  EXPECT_EQ(ReadFile(o.path), Lines(10 * 1024, 1));
  auto gz = testing::Run("gzip -dc " + dir.File("app-2024-01-31T23-59-58.123.log.gz"));
  ASSERT_EQ(gz.status, 0);
  EXPECT_TRUE(gz.out == Lines(0, 10 * 1024)) << "decompressed " << gz.out.size() << " bytes";
}

TEST(RotatingFileTest, OneWriteAboveTheSizeFails) {
  TempDir dir;
  RotatingFileOptions o;
  o.path = dir.File("app.log");
  RotatingFile f(o);
  Error err = f.Write(std::string(10 * kMegabyte + 1, 'x'));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "write length 10485761 exceeds maximum file size 10485760");
  EXPECT_TRUE(f.Write("fits\n").ok());
  ASSERT_TRUE(f.Close().ok());
  EXPECT_EQ(ReadFile(o.path), "fits\n");
}

TEST(RotatingFileTest, KeepsOneBackup) {
  TempDir dir;
  vt::core::FakeClock clock(At("2024-01-31T23:59:58.123Z"));
  RotatingFileOptions o;
  o.path = dir.File("app.log");
  o.clock = &clock;
  RotatingFile f(o);
  ASSERT_TRUE(f.Write("first\n").ok());
  ASSERT_TRUE(f.Rotate().ok());
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(f.Write("second\n").ok());
  ASSERT_TRUE(f.Rotate().ok());
  ASSERT_TRUE(f.Write("third\n").ok());
  ASSERT_TRUE(f.Close().ok());
  EXPECT_THAT(ListDir(dir.path()), ElementsAre("app-2024-01-31T23-59-59.123.log.gz", "app.log"));
  EXPECT_EQ(testing::Run("gzip -dc " + dir.File("app-2024-01-31T23-59-59.123.log.gz")).out,
            "second\n");
}

TEST(RotatingFileTest, TwoRotationsInOneMillisecondKeepBothFiles) {
  TempDir dir;
  vt::core::FakeClock clock(At("2024-01-31T23:59:58.123Z"));
  RotatingFileOptions o;
  o.path = dir.File("app.log");
  o.clock = &clock;
  o.max_backups = 0;  // no count limit
  o.compress = false;
  RotatingFile f(o);
  ASSERT_TRUE(f.Write("a\n").ok());
  ASSERT_TRUE(f.Rotate().ok());
  ASSERT_TRUE(f.Write("b\n").ok());
  ASSERT_TRUE(f.Rotate().ok());
  ASSERT_TRUE(f.Close().ok());
  EXPECT_THAT(ListDir(dir.path()), ElementsAre("app-2024-01-31T23-59-58.123.log",
                                               "app-2024-01-31T23-59-58.124.log", "app.log"));
  EXPECT_EQ(ReadFile(dir.File("app-2024-01-31T23-59-58.124.log")), "b\n");
}

// Moved files older than the age limit go when the file is next opened or rotated.
TEST(RotatingFileTest, AgeLimitDeletesOldBackups) {
  struct Case {
    int64_t max_age_days;
    int days_later;
    bool old_backup_kept;
  };
  // An age beyond any time the clock can hold is no limit, not a cut-off in the future.
  for (const Case& c : {Case{2, 3, false}, Case{2, 1, true}, Case{0, 300, true},
                        Case{1'000'000, 1, true}, Case{INT64_MAX, 1, true}}) {
    TempDir dir;
    vt::core::FakeClock clock(At("2024-01-31T23:59:58.123Z"));
    RotatingFileOptions o;
    o.path = dir.File("app.log");
    o.clock = &clock;
    o.max_age_days = c.max_age_days;
    {
      RotatingFile f(o);
      ASSERT_TRUE(f.Write("old\n").ok());
      ASSERT_TRUE(f.Rotate().ok());
      ASSERT_TRUE(f.Close().ok());
    }
    clock.Advance(std::chrono::hours(24) * c.days_later);
    RotatingFile again(o);
    ASSERT_TRUE(again.Write("new\n").ok());
    ASSERT_TRUE(again.Close().ok());
    std::vector<std::string> want = {"app.log"};
    if (c.old_backup_kept) want.insert(want.begin(), "app-2024-01-31T23-59-58.123.log.gz");
    EXPECT_EQ(ListDir(dir.path()), want) << c.max_age_days << " " << c.days_later;
  }
}

TEST(RotatingFileTest, NewFileModes) {
  TempDir dir;
  RotatingFileOptions o;
  o.path = dir.File("logs/app.log");  // the directory is made as well
  o.compress = false;
  RotatingFile f(o);
  ASSERT_TRUE(f.Write("a\n").ok());
  EXPECT_EQ(Mode(o.path), 0600u);
  ASSERT_EQ(chmod(o.path.c_str(), 0640), 0);
  ASSERT_TRUE(f.Rotate().ok());
  EXPECT_EQ(Mode(o.path), 0640u);
  ASSERT_TRUE(f.Close().ok());

  // An existing file that would overflow on the first write is moved at once, keeping its mode.
  testing::WriteFile(dir.File("big.log"), std::string(10 * kMegabyte - 1, 'x'));
  ASSERT_EQ(chmod(dir.File("big.log").c_str(), 0604), 0);
  o.path = dir.File("big.log");
  RotatingFile big(o);
  ASSERT_TRUE(big.Write("ab\n").ok());
  ASSERT_TRUE(big.Close().ok());
  EXPECT_EQ(ReadFile(o.path), "ab\n");
  EXPECT_EQ(Mode(o.path), 0604u);
}

// A failed compression leaves the plain file in place and is reported.
TEST(RotatingFileTest, FailedCompressionKeepsThePlainBackup) {
  TempDir dir;
  vt::core::FakeClock clock(At("2024-01-31T23:59:58.123Z"));
  std::deque<std::function<void()>> tasks;
  std::vector<std::string> reports;
  RotatingFileOptions o;
  o.path = dir.File("app.log");
  o.clock = &clock;
  o.run_task = [&](std::function<void()> fn) { tasks.push_back(std::move(fn)); };
  o.report = [&](std::string_view r) { reports.emplace_back(r); };
  RotatingFile f(o);
  ASSERT_TRUE(f.Write("kept\n").ok());
  ASSERT_TRUE(f.Rotate().ok());
  // Where the compressed copy would go, a directory is in the way.
  const std::string backup = dir.File("app-2024-01-31T23-59-58.123.log");
  ASSERT_TRUE(std::filesystem::create_directory(backup + ".gz"));
  while (!tasks.empty()) {
    auto t = std::move(tasks.front());
    tasks.pop_front();
    t();
  }
  ASSERT_TRUE(f.Close().ok());
  EXPECT_EQ(ReadFile(backup), "kept\n");
  ASSERT_FALSE(reports.empty());
  EXPECT_THAT(reports.back(), ::testing::HasSubstr("failed to compress log file"));
}

// The logger section reaches the writer: rotate and rotate_max_age_days.
TEST(RotatingFileTest, LoggerSectionSettings) {
  TempDir dir;
  vt::core::FakeClock clock(At("2024-03-01T00:00:00Z"));
  // A moved file from three days before.
  testing::WriteFile(dir.File("app-2024-02-27T00-00-00.000.log"), "stale\n");
  for (int64_t age : {0, 2}) {
    Config c;
    c.File.Path = dir.File("app.log");
    c.File.Rotate = true;
    c.File.RotateMaxAge = age;
    Options opts;
    opts.clock = &clock;
    auto l = New(nullptr, nullptr, c, opts);
    ASSERT_TRUE(l.ok()) << l.error().message();
    (*l)->Info("hello");
    ASSERT_TRUE((*l)->Close().ok());
    if (age == 0) {
      // No age limit: the old file stays (compressed).
      EXPECT_THAT(ListDir(dir.path()),
                  ElementsAre("app-2024-02-27T00-00-00.000.log.gz", "app.log"));
    } else {
      EXPECT_THAT(ListDir(dir.path()), ElementsAre("app.log"));
    }
  }
  EXPECT_EQ(ReadFile(dir.File("app.log")),
            "level=info msg=hello @service=morva\nlevel=info msg=hello @service=morva\n");
}

}  // namespace
}  // namespace morva::log
