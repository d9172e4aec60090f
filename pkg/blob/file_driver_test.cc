#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "pkg/blob/driver.h"
#include "pkg/blob/driver_util.h"
#include "pkg/blob/file_listing.h"
#include "pkg/blob/test_util.h"

namespace vt::blob {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestCtx;

struct Step {
  FileSyncStep step;
  std::string path;  // relative to the bucket's root; temporary names end in "<tmp>"
  bool operator==(const Step& o) const { return step == o.step && path == o.path; }
};

std::ostream& operator<<(std::ostream& os, const Step& s) {
  return os << FileSyncStepName(s.step) << " " << s.path;
}

// Temporary names carry a process ID and a counter; the steps name them by what they stand for.
std::string Relative(const std::string& root, const std::string& path) {
  std::string rel = fs::path(path).lexically_relative(root).generic_string();
  if (size_t t = rel.find(".vttmp"); t != std::string::npos) {
    size_t dots = rel.rfind('.', rel.rfind('.', t - 1) - 1);
    rel = rel.substr(0, dots) + "<tmp>";
  }
  return rel;
}

std::vector<std::string> TempFilesUnder(const std::string& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().native().ends_with(".vttmp")) out.push_back(e.path().string());
  }
  return out;
}

TEST(FileDriver, WriteIsSyncedAndRenamedBeforeItIsDone) {
  TempDir dir;
  std::vector<Step> steps;
  DriverPtr d;
  std::string writing = "a/b/k1";
  FileDriverOptions opts;
  // The object must not exist before its data is renamed, and must exist from then on.
  opts.sync_hook = [&](FileSyncStep step, const std::string& path) {
    steps.push_back({step, Relative(dir.path(), path)});
    // The hook runs before its step: the data's rename is still to come at kRenameData.
    const bool before_rename = step != FileSyncStep::kSyncDir;
    if (!writing.empty()) {
      EXPECT_EQ(d->Attributes(TestCtx(), writing).ok(), !before_rename) << path;
    }
    return Error();
  };
  auto opened = NewFileDriver(dir.path(), opts);
  ASSERT_TRUE(opened.ok());
  d = *opened;

  ASSERT_FALSE(d->Upload(TestCtx(), "a/b/k1", "first", {}));
  // A new directory chain: every directory from the file's up to the root is synced.
  EXPECT_EQ(steps, (std::vector<Step>{{FileSyncStep::kSyncData, "a/b/k1<tmp>"},
                                      {FileSyncStep::kSyncAttrs, "a/b/k1.attrs<tmp>"},
                                      {FileSyncStep::kRenameAttrs, "a/b/k1.attrs"},
                                      {FileSyncStep::kRenameData, "a/b/k1"},
                                      {FileSyncStep::kSyncDir, "a/b"},
                                      {FileSyncStep::kSyncDir, "a"},
                                      {FileSyncStep::kSyncDir, "."}}));

  // Known directories: only the file's own directory; a new sibling also syncs its parent.
  writing.clear();
  steps.clear();
  ASSERT_FALSE(d->Upload(TestCtx(), "a/b/k2", "second", {}));
  ASSERT_FALSE(d->Upload(TestCtx(), "a/c/k3", "third", {}));
  std::vector<Step> dirs;
  for (const Step& s : steps) {
    if (s.step == FileSyncStep::kSyncDir) dirs.push_back(s);
  }
  EXPECT_EQ(dirs, (std::vector<Step>{{FileSyncStep::kSyncDir, "a/b"},
                                     {FileSyncStep::kSyncDir, "a/c"},
                                     {FileSyncStep::kSyncDir, "a"}}));
  auto r = d->NewRangeReader(TestCtx(), "a/b/k2", 0, -1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(testing::ReadAllOf(**r), "second");
  EXPECT_TRUE(TempFilesUnder(dir.path()).empty());
}

TEST(FileDriver, FailedStepFailsTheWriteAndLeavesNoTemporaryFile) {
  struct Case {
    FileSyncStep fail_at;
    bool object_exists;  // the data was renamed before the failure
  };
  for (const Case& tc : std::vector<Case>{{FileSyncStep::kSyncData, false},
                                          {FileSyncStep::kSyncAttrs, false},
                                          {FileSyncStep::kRenameAttrs, false},
                                          {FileSyncStep::kRenameData, false},
                                          {FileSyncStep::kSyncDir, true}}) {
    SCOPED_TRACE(std::string(FileSyncStepName(tc.fail_at)));
    TempDir dir;
    FileDriverOptions opts;
    opts.sync_hook = [&](FileSyncStep step, const std::string&) {
      return step == tc.fail_at ? Error("disk on fire") : Error();
    };
    auto d = NewFileDriver(dir.path(), opts);
    ASSERT_TRUE(d.ok());
    Error err = (*d)->Upload(TestCtx(), "x/key", "payload", {});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "disk on fire");
    EXPECT_EQ((*d)->Attributes(TestCtx(), "x/key").ok(), tc.object_exists);
    EXPECT_TRUE(TempFilesUnder(dir.path()).empty());
  }
}

// A directory chain whose sync failed part way up is synced whole by the next write into it:
// the write that failed made no directory known durable while its parents were not.
TEST(FileDriver, FailedDirectorySyncIsRedoneByTheNextWrite) {
  TempDir dir;
  std::vector<std::string> synced;
  bool fail_root = true;
  FileDriverOptions opts;
  opts.sync_hook = [&](FileSyncStep step, const std::string& path) {
    if (step != FileSyncStep::kSyncDir) return Error();
    const std::string rel = Relative(dir.path(), path);
    if (rel == "." && fail_root) {
      fail_root = false;
      return Error("disk on fire");
    }
    synced.push_back(rel);
    return Error();
  };
  auto d = NewFileDriver(dir.path(), opts);
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE((*d)->Upload(TestCtx(), "a/b/k1", "first", {}));
  EXPECT_EQ(synced, (std::vector<std::string>{"a/b", "a"}));
  synced.clear();
  ASSERT_FALSE((*d)->Upload(TestCtx(), "a/b/k2", "second", {}));
  EXPECT_EQ(synced, (std::vector<std::string>{"a/b", "a", "."}));
}

// A range opened on a file that is cut short afterwards fails; it never ends early as if whole.
TEST(FileDriver, RangeOfAFileCutShortFailsToRead) {
  TempDir dir;
  auto d = NewFileDriver(dir.path());
  ASSERT_TRUE(d.ok());
  ASSERT_FALSE((*d)->Upload(TestCtx(), "seg", "0123456789", {}));
  auto r = (*d)->NewRangeReader(TestCtx(), "seg", 2, 6);
  ASSERT_TRUE(r.ok());
  fs::resize_file(dir.path() + "/seg", 4);
  char buf[16];
  auto got = (*r)->Read(buf, sizeof buf);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(std::string(buf, got.n), "23");
  got = (*r)->Read(buf, sizeof buf);
  EXPECT_EQ(got.n, 0u);
  EXPECT_TRUE(core::Is(got.err, core::ErrUnexpectedEOF())) << got.err.message();
}

// Writes store no digest; Attributes computes it from the data unless the side file carries one
// (as side files written by earlier builds do).
TEST(FileDriver, DigestComesFromTheSideFileOrTheData) {
  const std::string big = std::string(3 << 20, 'x') + "tail";  // beyond one read buffer
  const std::string kept(16, '\x5a');
  struct Case {
    const char* name;
    std::string data;
    std::optional<std::string> side_file;  // replaces the written one; "" removes it
    std::string want;
  };
  const Case cases[] = {
      {"fresh write", "0123456789", std::nullopt, MD5Digest("0123456789")},
      {"several read buffers", big, std::nullopt, MD5Digest(big)},
      {"side file with a digest", "abc", R"({"md5":"5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"})", kept},
      {"no side file", "abc", "", MD5Digest("abc")},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto d = NewFileDriver(dir.path());
    ASSERT_TRUE(d.ok());
    ASSERT_FALSE((*d)->Upload(TestCtx(), "k", c.data, {})) << c.name;
    const std::string side = dir.path() + "/k.attrs";
    if (c.side_file && c.side_file->empty()) fs::remove(side);
    if (c.side_file && !c.side_file->empty()) std::ofstream(side, std::ios::trunc) << *c.side_file;
    auto a = (*d)->Attributes(TestCtx(), "k");
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error().message();
    EXPECT_EQ(a->md5, c.want) << c.name;
  }
}

TEST(FileDriver, StaleTemporaryFilesAreRemovedOnOpen) {
  TempDir dir;
  fs::create_directories(dir.path() + "/v/00001");
  auto make = [&](const std::string& rel, int age_hours) {
    std::string p = dir.path() + "/" + rel;
    std::ofstream(p) << "x";
    struct utimbuf t;
    t.actime = t.modtime = ::time(nullptr) - age_hours * 3600;
    ASSERT_EQ(::utime(p.c_str(), &t), 0);
  };
  make("v/00001/old.123.4.vttmp", 25);
  make("v/00001/old.attrs.123.5.vttmp", 48);
  make("v/00001/young.123.6.vttmp", 1);  // maybe another process's write in progress
  make("v/00001/object", 100);
  ASSERT_TRUE(NewFileDriver(dir.path()).ok());
  EXPECT_FALSE(fs::exists(dir.path() + "/v/00001/old.123.4.vttmp"));
  EXPECT_FALSE(fs::exists(dir.path() + "/v/00001/old.attrs.123.5.vttmp"));
  EXPECT_TRUE(fs::exists(dir.path() + "/v/00001/young.123.6.vttmp"));
  EXPECT_TRUE(fs::exists(dir.path() + "/v/00001/object"));
}

TEST(FileDriver, ListingStartsAtThePrefixDirectory) {
  const fs::path root = "/data/bucket";
  struct Case {
    std::string prefix;
    fs::path start;
  };
  for (const Case& tc : std::vector<Case>{
           {"", root},
           {"perm", root},
           {"vellumtide/vci_1/permissions/", root / "vellumtide/vci_1/permissions"},
           {"vellumtide/vci_1/permissions/permissions_file_",
            root / "vellumtide/vci_1/permissions"},
           {"a/b", root / "a"},
           {"a//b/", root},
           {"a/./b/", root},
           {"a/../../etc/", root},
           {"/etc/", root},
       }) {
    EXPECT_EQ(FileListingStart(root, tc.prefix), tc.start) << tc.prefix;
  }
}

TEST(FileDriver, PrefixListingsSeeEveryKeyUnderThePrefixOnly) {
  TempDir dir;
  auto d = NewFileDriver(dir.path());
  ASSERT_TRUE(d.ok());
  for (const char* k : {"p/q/1", "p/q/2", "p/qr/3", "p/q/deep/4", "p/other", "z/1"}) {
    ASSERT_FALSE((*d)->Upload(TestCtx(), k, k, {}));
  }
  auto keys = [&](const std::string& prefix) {
    std::vector<std::string> out;
    auto it = (*d)->List({prefix, ""});
    while (true) {
      auto e = it->Next(TestCtx());
      if (!e.ok()) {
        EXPECT_TRUE(core::Is(e.error(), core::ErrEOF())) << e.error().message();
        return out;
      }
      out.push_back(e->key);
    }
  };
  EXPECT_EQ(keys("p/q/"), (std::vector<std::string>{"p/q/1", "p/q/2", "p/q/deep/4"}));
  EXPECT_EQ(keys("p/q"), (std::vector<std::string>{"p/q/1", "p/q/2", "p/q/deep/4", "p/qr/3"}));
  EXPECT_EQ(keys("p/missing/"), std::vector<std::string>{});
  EXPECT_EQ(keys("p/q/../other"), std::vector<std::string>{});  // keys are never stored that way
  EXPECT_EQ(keys("").size(), 6u);
}

}  // namespace
}  // namespace vt::blob
