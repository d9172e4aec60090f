/*
 * Checks the parsing of stamp texts with literal inputs, then checks the stamps actually linked
 * into the test binary. The parsing tests call ParseBuildInfo and ParsePublicBinary directly and
 * so do not depend on how the binary was built; the last test does, and fails when the build's
 * platform, public flag or version differs from what it expects.
 */
#include "pkg/build/build_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace vt::build {
namespace {

TEST(BuildInfoTest, ParsesStamps) {
  auto info = ParseBuildInfo("0123abc", "2024-08-30T18:59:28Z", "false", "linux", "arm64");
  EXPECT_EQ(info.vcs_revision, "0123abc");
  // ASSERT ends the test here when the time is missing, because the next check dereferences the
  // optional.
  ASSERT_TRUE(info.vcs_time.has_value());
  EXPECT_EQ(core::FormatRFC3339Nano(*info.vcs_time), "2024-08-30T18:59:28Z");
  EXPECT_FALSE(info.vcs_modified);
  EXPECT_EQ(info.goos, "linux");
  EXPECT_EQ(info.goarch, "arm64");
  EXPECT_TRUE(ParseBuildInfo("", "", "true", "", "").vcs_modified);
  EXPECT_FALSE(ParseBuildInfo("", "", "TRUE", "", "").vcs_modified);
}

TEST(BuildInfoTest, MissingOrBadCommitTimeIsZeroTime) {
  auto none = ParseBuildInfo("", "", "", "", "");
  EXPECT_FALSE(none.vcs_time.has_value());
  EXPECT_EQ(none.vcs_revision, "");
  auto bad = ParseBuildInfo("abc", "yesterday", "false", "linux", "amd64");
  EXPECT_FALSE(bad.vcs_time.has_value());
  EXPECT_EQ(bad.vcs_revision, "abc");  // the revision is still taken
}

TEST(BuildInfoTest, PublicBinaryFlag) {
  struct Case {
    const char* text;
    bool ok;
    bool value;
  } cases[] = {{"true", true, true},   {"T", true, true},  {"1", true, true},
               {"False", true, false}, {"0", true, false}, {"yes", false, false},
               {"", false, false}};
  // A row such as "False" parses well and yields false, so ok and value are checked apart; value
  // is not read in rows where ok is false.
  for (const auto& c : cases) {
    auto r = ParsePublicBinary(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      // With start position 0, rfind can match only at index 0, which makes this a prefix check
      // that leaves the wrapped cause open.
      EXPECT_EQ(r.error().message().rfind("error parsing isPublicBinary compilation flag: ", 0), 0u)
          << r.error().message();
    }
  }
}

TEST(BuildInfoTest, StampsOfThisBuildAreConsistent) {
  // The build writes either a full revision or nothing (no git); the platform is always known.
  const std::string& rev = VcsRevision();
  // Only lowercase hex passes: 40 characters of 0-9 and a-f. The cast is needed because isdigit is
  // undefined for negative char values.
  const bool hex40 = rev.size() == 40 && std::all_of(rev.begin(), rev.end(), [](char c) {
                       return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
                     });
  EXPECT_TRUE(rev.empty() || hex40) << rev;
  if (rev.empty()) {
    EXPECT_EQ(VcsTimeText(), kZeroTimeText);
  }
  EXPECT_EQ(GOOS(), "linux");
  EXPECT_FALSE(GOARCH().empty());
  EXPECT_TRUE(IsPublicBinary());
  EXPECT_EQ(StampedVersion(), "v578");
}

}  // namespace
}  // namespace vt::build
