/*
 * Checks version detection and the coloured formatters. The detection rules run as a table against
 * DetectVersion with local strings, so they leave the process-wide values alone. The other two
 * tests touch state shared by the process: the once-only InitVersion with its globals, and the
 * NO_COLOR variable with the colour switch.
 */
#include "morva/internal/cli/version.h"

#include <cstdlib>

#include "gtest/gtest.h"

namespace morva::cli {
namespace {

// Without a third argument the module has no replacement at all, which differs from a replacement
// whose version is empty.
ModuleInfo Dep(std::string path, std::string version,
               std::optional<std::string> replace = std::nullopt) {
  return ModuleInfo{std::move(path), std::move(version), std::move(replace)};
}

TEST(VersionTest, DetectionFillsOnlyWhatIsUnknown) {
  const std::string self(kModulePath);
  struct Case {
    const char* name;
    std::string version_at_start;
    std::optional<BuildInformation> info;
    std::string want_version, want_date;
  };
  // The rows pin down precedence: a usable replacement, then the module's own version, then the
  // first vcs.revision. The path must match in full, so kModulePath with "/v2" appended is a
  // different module.
  const Case cases[] = {
      {"no build information", "unknown", std::nullopt, "unknown", "unknown"},
      {"the module's version", "unknown", BuildInformation{{Dep(self, "v4.2.0")}, {}}, "v4.2.0",
       "unknown"},
      {"devel, then the revision", "unknown",
       BuildInformation{{Dep(self, "(devel)")}, {{"vcs.revision", "abc123"}, {"vcs.time", "T"}}},
       "abc123", "T"},
      {"a replacement's version wins", "unknown",
       BuildInformation{{Dep(self, "v1.0.0", "v1.0.1")}, {}}, "v1.0.1", "unknown"},
      {"an empty replacement does not", "unknown",
       BuildInformation{{Dep(self, "v1.0.0", "")}, {{"vcs.revision", "abc"}}}, "v1.0.0", "unknown"},
      {"a devel replacement does not", "unknown",
       BuildInformation{{Dep(self, "(devel)", "(devel)")}, {}}, "unknown", "unknown"},
      {"other modules are not looked at", "unknown",
       BuildInformation{{Dep(self + "/v2", "v9"), Dep("example.com/x", "v3")}, {}}, "unknown",
       "unknown"},
      {"the revision does not replace a version", "unknown",
       BuildInformation{{Dep(self, "v2.0.0")}, {{"vcs.revision", "abc"}, {"vcs.time", "T"}}},
       "v2.0.0", "T"},
      {"a set version stops everything", "v7",
       BuildInformation{{Dep(self, "v2.0.0")}, {{"vcs.time", "T"}}}, "v7", "unknown"},
      {"the first revision setting counts", "unknown",
       BuildInformation{{}, {{"vcs.revision", "one"}, {"vcs.revision", "two"}}}, "one", "unknown"},
  };
  for (const Case& c : cases) {
    // The date starts as "unknown" in each row, so the "v7" row shows that a version set
    // beforehand also keeps vcs.time from being read.
    std::string version = c.version_at_start, date = "unknown";
    // An absent info becomes a null pointer, the form in which DetectVersion takes "none
    // available".
    DetectVersion(c.info ? &*c.info : nullptr, version, date);
    EXPECT_EQ(version, c.want_version) << c.name;
    EXPECT_EQ(date, c.want_date) << c.name;
  }
}

TEST(VersionTest, ThisExecutableRecordsItselfAsAModule) {
  BuildInformation info = ReadBuildInformation();
  ASSERT_EQ(info.Deps.size(), 1U);
  EXPECT_EQ(info.Deps[0].Path, kModulePath);
  // Version is a global filled at most once per process, so the checks after this call hold
  // whether or not the detection had already run.
  InitVersion();
  EXPECT_FALSE(Version.empty());
  // Built from a git checkout, the revision stands in for a development version.
  if (info.Deps[0].Version == "(devel)" && !info.Settings.empty()) {
    EXPECT_NE(Version, "unknown");
  }
}

TEST(VersionTest, FormattersColourUnlessTurnedOff) {
  // Cleared first because the environment the test is started from may already set it.
  ASSERT_EQ(unsetenv("NO_COLOR"), 0);
  EXPECT_EQ(Red()("a", 1), "\x1b[31ma1\x1b[0m");
  EXPECT_EQ(Green()("ok"), "\x1b[32mok\x1b[0m");
  EXPECT_EQ(Yellow()(2.5), "\x1b[33m2.5\x1b[0m");
  ASSERT_EQ(setenv("NO_COLOR", "", 1), 0);
  EXPECT_EQ(Red()("a"), "\x1b[31ma\x1b[0m");
  ASSERT_EQ(setenv("NO_COLOR", "1", 1), 0);
  ColourFormatter made_plain = Red();
  ASSERT_EQ(unsetenv("NO_COLOR"), 0);
  // Decided when made.
  EXPECT_EQ(made_plain("a"), "a");
  SetColourOutput(false);
  EXPECT_EQ(Yellow()("b"), "b");
  // Turned on again because the switch outlives this test and would leave later formatters plain.
  SetColourOutput(true);
  EXPECT_EQ(Yellow()("b"), "\x1b[33mb\x1b[0m");
}

}  // namespace
}  // namespace morva::cli
