#include "morva/internal/impl/io/cache_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/pure/cache_test_util.h"
#include "morva/internal/impl/pure/test_util.h"
#include "pkg/core/test_temp_dir.h"

// The test process's syncs, renames, links and unlinks, recorded while armed on their way to the
// kernel: the record tells whether a value was on disk before its name pointed at it, and whether
// the name itself was. A sync may be made to fail.
namespace synctrace {

struct Event {
  std::string op;    // "sync", "rename", "link" or "unlink"
  ino_t ino = 0;     // what was synced, or what the name now points at (0 for an unlink)
  ino_t dir = 0;     // the directory of the name
  std::string name;  // the name within dir
};

std::mutex mu;
std::vector<Event> events;
std::atomic<bool> armed{false};
std::atomic<int> fail_syncs{0};

ino_t InodeOf(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

ino_t InodeAt(int dirfd, const char* name) {
  struct stat st;
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_ino : 0;
}

void Note(Event e) {
  std::lock_guard lock(mu);
  events.push_back(std::move(e));
}

int Sync(int fd, long call) {
  if (!armed) return static_cast<int>(::syscall(call, fd));
  if (fail_syncs.fetch_sub(1) > 0) {
    errno = EIO;
    return -1;
  }
  int r = static_cast<int>(::syscall(call, fd));
  if (r == 0) Note({"sync", InodeOf(fd), 0, ""});
  return r;
}

int Named(const char* op, int r, int newdirfd, const char* newname, ino_t ino) {
  if (armed && r == 0) Note({op, ino, InodeOf(newdirfd), newname});
  return r;
}

}  // namespace synctrace

extern "C" int fsync(int fd) { return synctrace::Sync(fd, SYS_fsync); }
extern "C" int fdatasync(int fd) { return synctrace::Sync(fd, SYS_fdatasync); }
extern "C" int renameat(int olddirfd, const char* oldname, int newdirfd,
                        const char* newname) noexcept {
  ino_t ino = synctrace::InodeAt(olddirfd, oldname);
  int r = static_cast<int>(::syscall(SYS_renameat, olddirfd, oldname, newdirfd, newname));
  return synctrace::Named("rename", r, newdirfd, newname, ino);
}
extern "C" int linkat(int olddirfd, const char* oldname, int newdirfd, const char* newname,
                      int flags) noexcept {
  ino_t ino = synctrace::InodeAt(olddirfd, oldname);
  int r = static_cast<int>(::syscall(SYS_linkat, olddirfd, oldname, newdirfd, newname, flags));
  return synctrace::Named("link", r, newdirfd, newname, ino);
}
extern "C" int unlinkat(int dirfd, const char* name, int flags) noexcept {
  int r = static_cast<int>(::syscall(SYS_unlinkat, dirfd, name, flags));
  return synctrace::Named("unlink", r, dirfd, name, 0);
}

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

// Records what the process syncs and names while it lives.
class SyncTrace {
 public:
  SyncTrace() {
    std::lock_guard lock(synctrace::mu);
    synctrace::events.clear();
    synctrace::armed = true;
  }
  ~SyncTrace() {
    synctrace::armed = false;
    synctrace::fail_syncs = 0;
  }
  // Empty when `name` in `dir` was made to point at `file` (0: removed) by the last change of
  // that name, the file was synced before that change, and the directory after it.
  static std::string Durable(const fs::path& dir, const std::string& name, ino_t file) {
    std::lock_guard lock(synctrace::mu);
    const std::vector<synctrace::Event>& ev = synctrace::events;
    const ino_t d = fs::exists(dir) ? Inode(dir) : 0;
    size_t named = ev.size();
    for (size_t i = 0; i < ev.size(); ++i) {
      if (ev[i].op != "sync" && ev[i].dir == d && ev[i].name == name) named = i;
    }
    if (named == ev.size() || ev[named].ino != file) return name + " was not changed to the value";
    auto synced = [&](ino_t ino, size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) {
        if (ev[i].op == "sync" && ev[i].ino == ino) return true;
      }
      return false;
    };
    if (file != 0 && !synced(file, 0, named)) return name + " was not synced before its name";
    if (!synced(d, named + 1, ev.size())) return name + "'s directory was not synced after it";
    return "";
  }
  static ino_t Inode(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

// A set, an add or a delete that succeeded survives a crash: the value is synced before its name
// points at it, and the name's directory after. A sync that fails is an error, and the key keeps
// what it held.
TEST_F(FileCacheTest, WritesAndDeletesAreSyncedBeforeTheySucceed) {
  fs::create_directory(dir / "sub");
  ASSERT_EQ(Put(*cache, "old", "before"), "");
  ASSERT_EQ(Put(*cache, "gone", "x"), "");
  enum class Op { kSet, kAdd, kDelete };
  struct Case {
    const char* name;
    Op op;
    std::string key;
    fs::path parent;
  } cases[] = {
      {"set of a new key", Op::kSet, "new", dir},
      {"set over a value", Op::kSet, "old", dir},
      {"set in a subdirectory", Op::kSet, "sub/k", dir / "sub"},
      {"add", Op::kAdd, "added", dir},
      {"delete", Op::kDelete, "gone", dir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = fs::path(c.key).filename().string();
    SyncTrace trace;
    std::string err = c.op == Op::kSet   ? Put(*cache, c.key, "value")
                      : c.op == Op::kAdd ? Added(*cache, c.key, "value")
                                         : Deleted(*cache, c.key);
    ASSERT_EQ(err, "");
    const ino_t file = c.op == Op::kDelete ? 0 : SyncTrace::Inode(c.parent / base);
    if (c.op != Op::kDelete) {
      EXPECT_EQ(Read(c.parent / base), "value");
    }
    EXPECT_EQ(SyncTrace::Durable(c.parent, base, file), "");
  }
  {
    SyncTrace trace;
    synctrace::fail_syncs = 1;
    std::string err = Put(*cache, "old", "lost");
    EXPECT_NE(err.find("Input/output error"), std::string::npos) << err;
  }
  EXPECT_EQ(Got(*cache, "old"), "value");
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

// A NUL byte ends a name for the kernel, so a key holding one would address the item named by
// what comes before it: such a key is refused, and that item is left alone.
TEST_F(FileCacheTest, AKeyHoldingANulByteIsRefused) {
  ASSERT_EQ(Put(*cache, "victim", "kept"), "");
  for (const std::string key : {std::string("victim\0x", 8), std::string("victim\0", 7),
                                std::string("sub/../victim\0/x", 17)}) {
    SCOPED_TRACE(key.size());
    EXPECT_NE(Put(*cache, key, "overwritten"), "");
    EXPECT_NE(Added(*cache, key, "added"), "");
    std::string got = Got(*cache, key);
    EXPECT_NE(got.find("NUL byte"), std::string::npos) << got;
    EXPECT_NE(Deleted(*cache, key), "");
    EXPECT_EQ(Read(dir / "victim"), "kept");
  }
}

TEST(FileCacheConfig, DirectoryIsRequired) {
  auto spec = FileCacheSpec();
  auto parsed = docs::ParseComponentConfig(spec.Config, pure::testing::JSON("{}"));
  bool refused = !parsed.ok() || !newFileCacheFromConfig(*parsed).ok();
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace morva::impl::io
