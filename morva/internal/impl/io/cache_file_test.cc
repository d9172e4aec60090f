#include "morva/internal/impl/io/cache_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/pure/cache_test_util.h"
#include "morva/internal/impl/pure/test_util.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::impl::io {
namespace {

namespace fs = std::filesystem;
using pure::testing::Added;
using pure::testing::Deleted;
using pure::testing::Got;
using pure::testing::kExists;
using pure::testing::kMissing;
using pure::testing::Put;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "d");
    dir = root / "d";
    std::ofstream(root / "outside") << "secret";
    auto c = newFileCacheFromConfig(pure::testing::Conf(
        FileCacheSpec(), std::string(R"({"directory":")") + dir.string() + "\"}"));
    ASSERT_TRUE(c.ok()) << c.error().message();
    cache = *c;
  }
  const vt::core::testing::TempDir root{"morva_file_cache"};
  fs::path dir;
  std::shared_ptr<pub::service::Cache> cache;
};

TEST_F(FileCacheTest, ItemsAreFilesOfMode0644) {
  ::umask(022);
  EXPECT_EQ(Got(*cache, "k"), kMissing);
  ASSERT_EQ(Put(*cache, "k", std::string("v\0w", 3)), "");
  EXPECT_EQ(Read(dir / "k"), std::string("v\0w", 3));
  EXPECT_EQ(Got(*cache, "k"), std::string("v\0w", 3));
  struct stat st;
  ASSERT_EQ(::stat((dir / "k").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(Added(*cache, "n", "new"), "");
  ASSERT_EQ(::stat((dir / "n").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Add is exclusive and leaves the file alone; Set replaces.
  EXPECT_EQ(Added(*cache, "k", "other"), kExists);
  EXPECT_EQ(Read(dir / "k"), std::string("v\0w", 3));
  ASSERT_EQ(Put(*cache, "k", "replaced", std::chrono::seconds(1)), "");
  EXPECT_EQ(Got(*cache, "k"), "replaced");
  // x, ./x and y/../x are one file.
  ASSERT_EQ(Put(*cache, "x", "1"), "");
  EXPECT_EQ(Got(*cache, "./x"), "1");
  EXPECT_EQ(Got(*cache, "y/../x"), "1");
  EXPECT_EQ(Added(*cache, "y//../x", "2"), kExists);
}

// A reader never sees a value half written, and two adds of one key leave exactly one winner.
TEST_F(FileCacheTest, ReadersSeeWholeValuesWhileTheyAreReplaced) {
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  ASSERT_EQ(Put(*cache, "k", a), "");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      if (!Put(*cache, "k", i % 2 ? a : b).empty()) stop = true;
    }
    stop = true;
  });
  int torn = 0, reads = 0;
  while (!stop) {
    const std::string got = Got(*cache, "k");
    ++reads;
    if (got != a && got != b) ++torn;
  }
  writer.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  std::vector<std::string> added(8);
  std::vector<std::thread> adders;
  for (int i = 0; i < 8; ++i) {
    adders.emplace_back([&, i] { added[i] = Added(*cache, "once", std::to_string(i)); });
  }
  for (auto& t : adders) t.join();
  EXPECT_EQ(std::count(added.begin(), added.end(), ""), 1);
  EXPECT_EQ(std::count(added.begin(), added.end(), kExists), 7);
  // No staging file is left behind.
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().rfind(".morva-cache-", 0), std::string::npos)
        << e.path();
  }
}

TEST_F(FileCacheTest, SubdirectoriesMustExist) {
  std::string e = Put(*cache, "a/b", "v");
  EXPECT_NE(e.find("No such file or directory"), std::string::npos) << e;
  fs::create_directory(dir / "a");
  EXPECT_EQ(Put(*cache, "a/b", "v"), "");
  EXPECT_EQ(Read(dir / "a" / "b"), "v");
  EXPECT_EQ(Deleted(*cache, "a/b"), "");
  EXPECT_FALSE(fs::exists(dir / "a" / "b"));
  std::string missing = Deleted(*cache, "a/b");
  EXPECT_NE(missing.find("No such file or directory"), std::string::npos) << missing;
}

TEST_F(FileCacheTest, NothingOutsideTheDirectoryIsReached) {
  fs::create_directory_symlink(root.path(), dir / "up");
  fs::create_symlink(root / "outside", dir / "leak");
  fs::create_symlink("../outside", dir / "rel");
  for (const char* key : {"../outside", "a/../../outside", "up/outside", "leak", "rel"}) {
    EXPECT_NE(Got(*cache, key), "secret") << key;
    EXPECT_NE(Got(*cache, key), kMissing) << key;
    EXPECT_NE(Put(*cache, key, "overwritten"), "") << key;
    EXPECT_NE(Added(*cache, key, "overwritten"), "") << key;
    EXPECT_EQ(Read(root / "outside"), "secret") << key;
  }
  EXPECT_NE(Deleted(*cache, "../outside"), "");
  EXPECT_NE(Deleted(*cache, "up/outside"), "");
  EXPECT_TRUE(fs::exists(root / "outside"));
  EXPECT_EQ(Got(*cache, "../outside"),
            "error: key '../outside' leads outside of the cache directory");
  // A link that stays inside is followed.
  ASSERT_EQ(Put(*cache, "target", "t"), "");
  fs::create_symlink("target", dir / "inner");
  EXPECT_EQ(Got(*cache, "inner"), "t");
}

TEST(FileCacheConfig, DirectoryIsRequired) {
  auto spec = FileCacheSpec();
  auto parsed = docs::ParseComponentConfig(spec.Config, pure::testing::JSON("{}"));
  bool refused = !parsed.ok() || !newFileCacheFromConfig(*parsed).ok();
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace morva::impl::io
