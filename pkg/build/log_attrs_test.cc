/*
 * Checks the attributes' keys, kinds and texts, then that the installed stamps read back equal to
 * the build information.
 */
#include "pkg/build/log_attrs.h"

#include <gtest/gtest.h>

#include "pkg/build/build_info.h"
#include "pkg/logging/logger.h"

namespace vt::build {
namespace {

TEST(BuildLogAttrsTest, KeysKindsAndHandOver) {
  EXPECT_EQ(GitCommitLogAttr().key, "git_commit");
  EXPECT_EQ(GitCommitLogAttr().value.str(), VcsRevision());
  EXPECT_EQ(GitTimeLogAttr().key, "git_time");
  EXPECT_EQ(GitTimeLogAttr().value.kind(), logging::ValueKind::kTime);
  EXPECT_EQ(GitModifiedLogAttr().value.kind(), logging::ValueKind::kBool);
  EXPECT_EQ(GOOSLogAttr().value.str(), "linux");
  EXPECT_EQ(GOARCHLogAttr().key, "go_arch");
  // Must run before GetBuildStamps, whose result is compared below.
  InstallBuildStampsInLogging();
  logging::BuildStamps s = logging::GetBuildStamps();
  EXPECT_EQ(s.vcs_revision, VcsRevision());
  EXPECT_EQ(s.goos, GOOS());
  // Both sides use the same fallback, so this holds with or without a recorded commit time.
  EXPECT_EQ(s.vcs_time, VcsTime().value_or(logging::kZeroTime));
}

}  // namespace
}  // namespace vt::build
