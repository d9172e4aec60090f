/*
 * Exercises WriteFileAtomically in a real temporary directory: one file is written twice with
 * different modes, and its content and permission bits are read back after each write. A write
 * into a directory that does not exist must come back as an error.
 */
#include "pkg/core/fileio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/core/test_temp_dir.h"

namespace vt::core {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps the permission, set-id and sticky bits; with the file type bits left in, no comparison
// with a plain mode such as 0600 would hold.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(WriteFileAtomicallyTest, ReplacesWholeWithTheModeAskedAndLeavesNoTemporary) {
  const vt::core::testing::TempDir dir("vt_fileio");
  const fs::path file = dir / "credentials.env";
  // A temporary an earlier crash left behind, readable by anyone, must not keep its mode.
  std::ofstream(dir / "credentials.env.tmp") << "stale";
  fs::permissions(dir / "credentials.env.tmp", fs::perms::all);

  ASSERT_FALSE(WriteFileAtomically(file.string(), "first\n", 0600));
  EXPECT_EQ(Read(file), "first\n");
  EXPECT_EQ(Mode(file), 0600u);
  // Both content and mode differ from the first write, so anything kept from the replaced file
  // would show.
  ASSERT_FALSE(WriteFileAtomically(file.string(), "second, longer\n", 0644));
  EXPECT_EQ(Read(file), "second, longer\n");
  EXPECT_EQ(Mode(file), 0644u);
  EXPECT_FALSE(fs::exists(dir / "credentials.env.tmp"));

  Error e = WriteFileAtomically((dir / "missing" / "f").string(), "x", 0600);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("cannot write"), std::string::npos) << e.message();
}

}  // namespace
}  // namespace vt::core
