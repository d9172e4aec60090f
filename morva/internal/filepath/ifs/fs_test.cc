#include "morva/internal/filepath/ifs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::ifs {
namespace {

class FSTest : public ::testing::Test {
 protected:
  vt::core::testing::TempDir tmp_{"vt-ifs"};
};

// A file system that only opens files, as a host may hand one to a stream.
class OpenOnly final : public ReadOnlyFS {
 public:
  vt::core::Result<std::unique_ptr<File>> Open(const std::string& name) override {
    return OS().Open(name);
  }
};

TEST_F(FSTest, ReadAndWriteWholeFiles) {
  const std::string path = tmp_.File("f");
  auto missing = ReadFile(OS(), path);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos);

  ASSERT_FALSE(WriteFile(OS(), path, "a longer first content", 0600));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  // Over an existing file: truncated to exactly the new bytes; the permission stays.
  ASSERT_FALSE(WriteFile(OS(), path, "short", 0644));
  EXPECT_EQ(ReadFile(OS(), path).value(), "short");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  // Reading through a file system with Open alone works; writing through it is refused and
  // never reaches the operating system's.
  OpenOnly ro;
  EXPECT_EQ(ReadFile(ro, path).value(), "short");
  vt::core::Error refused = WriteFile(ro, tmp_.File("g"), "x", 0644);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.message(), "file system is read-only");
  EXPECT_NE(::access(tmp_.File("g").c_str(), F_OK), 0);
}

TEST_F(FSTest, HandlesAndDirectories) {
  const std::string path = tmp_.File("h");
  std::ofstream(path) << "x";
  auto ro = OS().Open(path);
  ASSERT_TRUE(ro.ok());
  auto w = FileWrite(**ro, "y");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "failed to open a writable file");
  EXPECT_FALSE((*ro)->Close());

  auto rw = OS().OpenFile(path, O_WRONLY | O_APPEND, 0);
  ASSERT_TRUE(rw.ok());
  EXPECT_EQ(FileWrite(**rw, "yz").value(), 2U);
  EXPECT_FALSE((*rw)->Close());
  EXPECT_EQ(ReadFile(OS(), path).value(), "xyz");

  ASSERT_FALSE(OS().MkdirAll(tmp_.File("p/q/r"), 0755));
  ASSERT_FALSE(OS().MkdirAll(tmp_.File("p/q/r"), 0755));  // already there
  EXPECT_TRUE(OS().MkdirAll(path + "/under-a-file", 0755));
  EXPECT_TRUE(OS().Stat(tmp_.File("p/q/r")).value().IsDir());
  auto d = OS().Open(tmp_.File("p"));
  ASSERT_TRUE(d.ok());
  auto entries = (*d)->ReadDir();
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1U);
  EXPECT_EQ((*entries)[0].name, "q");
  EXPECT_TRUE((*entries)[0].is_dir);

  ASSERT_FALSE(OS().MkdirAll(tmp_.File("s//t/"), 0755));
  EXPECT_TRUE(OS().Stat(tmp_.File("s/t")).value().IsDir());
  // A path of any number of levels (a file output's path may come from a message) gets the
  // system's answer rather than costing stack and memory per level.
  std::string deep = tmp_.File("deep");
  for (int i = 0; i < 100000; ++i) deep += "/a";
  vt::core::Error too_long = OS().MkdirAll(deep, 0755);
  ASSERT_TRUE(too_long);
  EXPECT_NE(too_long.message().find("File name too long"), std::string::npos)
      << too_long.message().substr(0, 200);

  // Remove takes files and empty directories; a non-empty one gives the directory's error.
  vt::core::Error full = OS().Remove(tmp_.File("p/q"));
  ASSERT_TRUE(full);
  EXPECT_NE(full.message().find("not empty"), std::string::npos) << full.message();
  EXPECT_FALSE(OS().Remove(tmp_.File("p/q/r")));
  EXPECT_FALSE(OS().Remove(path));
  EXPECT_TRUE(OS().Remove(path));
}

}  // namespace
}  // namespace morva::ifs
