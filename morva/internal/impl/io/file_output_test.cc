// The file output's writer over the operating system's file system in a scratch directory,
// counting what it opens and closes.

#include "morva/internal/impl/io/file_output.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/batch/error.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/log/logger.h"
#include "morva/internal/log/test_util.h"
#include "pkg/core/executor.h"
#include "pkg/core/path.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::impl::io {
namespace {

namespace fs = std::filesystem;
using pure::testing::Conf;
using pure::testing::Env;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;

// Counts opens, closes and syncs of the files it hands out.
class CountingFS final : public ifs::FS {
 public:
  struct Counts {
    std::atomic<int> opens{0}, closes{0}, syncs{0};
    std::atomic<int> fail_syncs{0};  // the next k syncs of a file fail
    // The next k writes of a file put the first half of their bytes in the file, then fail.
    std::atomic<int> tear_writes{0};
    std::atomic<int> fail_dir_syncs{0}, fail_opens{0};
    std::mutex mu;
    std::vector<std::string> synced_dirs;  // guarded by mu
  };
  class CountedFile final : public ifs::File {
   public:
    CountedFile(std::unique_ptr<ifs::File> f, Counts* c) : f_(std::move(f)), c_(c) {}
    Result<ifs::FileInfo> Stat() override { return f_->Stat(); }
    Result<size_t> Read(char* buf, size_t n) override { return f_->Read(buf, n); }
    Error Close() override {
      ++c_->closes;
      return f_->Close();
    }
    bool CanWrite() const override { return f_->CanWrite(); }
    Result<size_t> Write(std::string_view d) override {
      if (c_->tear_writes.fetch_sub(1) > 0) {
        (void)f_->Write(d.substr(0, d.size() / 2));
        return Error("write: no space left on device");
      }
      return f_->Write(d);
    }
    Error Truncate(int64_t size) override { return f_->Truncate(size); }
    Error Sync() override {
      ++c_->syncs;
      if (c_->fail_syncs.fetch_sub(1) > 0) return Error("sync failed");
      return f_->Sync();
    }

   private:
    std::unique_ptr<ifs::File> f_;
    Counts* c_;
  };

  // A directory opened to sync its entries: records the syncs that succeed.
  class DirFile final : public ifs::File {
   public:
    DirFile(std::unique_ptr<ifs::File> f, std::string name, Counts* c)
        : f_(std::move(f)), name_(std::move(name)), c_(c) {}
    Result<ifs::FileInfo> Stat() override { return f_->Stat(); }
    Result<size_t> Read(char* buf, size_t n) override { return f_->Read(buf, n); }
    Error Close() override { return f_->Close(); }
    Error Sync() override {
      if (c_->fail_dir_syncs.fetch_sub(1) > 0) return Error("directory sync failed");
      if (Error err = f_->Sync()) return err;
      std::lock_guard<std::mutex> lock(c_->mu);
      c_->synced_dirs.push_back(vt::core::CleanPath(name_));
      return Error();
    }

   private:
    std::unique_ptr<ifs::File> f_;
    std::string name_;
    Counts* c_;
  };

  Error MkdirAll(const std::string& p, mode_t perm) override { return ifs::OS().MkdirAll(p, perm); }
  Result<std::unique_ptr<ifs::File>> OpenFile(const std::string& name, int flags,
                                              mode_t perm) override {
    if (counts.fail_opens.fetch_sub(1) > 0) return Error("open failed");
    Result<std::unique_ptr<ifs::File>> f = ifs::OS().OpenFile(name, flags, perm);
    if (!f.ok()) return f;
    ++counts.opens;
    return std::unique_ptr<ifs::File>(std::make_unique<CountedFile>(std::move(*f), &counts));
  }
  Result<std::unique_ptr<ifs::File>> Open(const std::string& name) override {
    Result<std::unique_ptr<ifs::File>> f = ifs::OS().Open(name);
    if (!f.ok()) return f;
    return std::unique_ptr<ifs::File>(std::make_unique<DirFile>(std::move(*f), name, &counts));
  }
  std::vector<std::string> SyncedDirs() {
    std::lock_guard<std::mutex> lock(counts.mu);
    std::vector<std::string> out = std::move(counts.synced_dirs);
    counts.synced_dirs.clear();
    return out;
  }
  Error Remove(const std::string& name) override { return ifs::OS().Remove(name); }
  Result<ifs::FileInfo> Stat(const std::string& name) override { return ifs::OS().Stat(name); }

  Counts counts;
};

class FileOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_ = std::make_shared<CountingFS>();
    log::Config c;
    c.LogLevel = "DEBUG";
    Result<std::shared_ptr<log::Logger>> l = log::New(logs_, nullptr, c);
    ASSERT_TRUE(l.ok());
    log_ = *l;
  }
  std::shared_ptr<fileWriter> Writer(const std::string& path, const std::string& codec) {
    value::Object o;
    o.emplace(value::Bytes("path"), value::Value::String(path));
    o.emplace(value::Bytes("codec"), value::Value::String(codec));
    std::pair<docs::ParsedConfig, Error> pc =
        docs::ParsedConfigFromAny(FileOutputSpec().Config, value::Value::MakeObject(std::move(o)));
    EXPECT_FALSE(pc.second);
    Result<fileOutputConfig> fc = fileOutputConfigFromParsed(pc.first, Env());
    EXPECT_TRUE(fc.ok()) << fc.error().message();
    Result<std::shared_ptr<fileWriter>> w = newFileWriter(*fc, fs_, log_);
    EXPECT_TRUE(w.ok()) << w.error().message();
    return *w;
  }

  // Writes one message with the metadata key "f" set when given.
  Error Write(fileWriter& w, const std::string& bytes, const std::string& f = "") {
    message::Part p{value::Bytes(bytes)};
    if (!f.empty()) p.MetaSetMut("f", value::Value::String(f));
    return vt::core::RunSync(w.WriteBatch(Context::Background(), message::Batch({p})));
  }

  // Writes one batch of (bytes, metadata "f") messages, "f" left unset when empty.
  Error WriteBatch(fileWriter& w, const std::vector<std::pair<std::string, std::string>>& ms) {
    std::vector<message::Part> parts;
    for (const auto& m : ms) {
      parts.emplace_back(value::Bytes(m.first));
      if (!m.second.empty()) parts.back().MetaSetMut("f", value::Value::String(m.second));
    }
    return vt::core::RunSync(w.WriteBatch(Context::Background(), message::Batch(parts)));
  }

  // What a batch error says of each message: its error or "ok".
  static std::vector<std::string> PerMessage(const Error& err) {
    std::vector<std::string> out;
    const batch::Error* be = vt::core::As<batch::Error>(err);
    if (!be) return {"not a batch error: " + err.message()};
    be->WalkPartsNaively([&](size_t, message::Part&, const Error& e) {
      out.push_back(e ? e.message() : "ok");
      return true;
    });
    return out;
  }

  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  size_t Warnings(const std::string& text) const {
    std::string t = logs_->Text();
    size_t n = 0;
    for (size_t at = t.find(text); at != std::string::npos; at = t.find(text, at + 1)) ++n;
    return n;
  }

  vt::core::testing::TempDir dir_{"morva_file_output"};
  std::shared_ptr<CountingFS> fs_;
  std::shared_ptr<log::testing::CaptureOutput> logs_ =
      std::make_shared<log::testing::CaptureOutput>();
  log::ModularPtr log_;
};

TEST_F(FileOutputTest, CodecsFrameAndKeepOrRewriteTheFile) {
  struct Case {
    std::string codec;
    std::vector<std::string> messages;
    std::string content;
    int opens;
  };
  const Case cases[] = {
      {"lines", {"a", "b\n"}, "a\nb\n", 1},
      {"all-bytes", {"first", "second"}, "second", 2},
      {"append", {"a", "b"}, "ab", 1},
      {"delim:\t", {"a", "b\t"}, "a\tb\t", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    std::string name = "out_" + std::to_string(&c - cases) + ".txt";
    int opens = fs_->counts.opens;
    std::shared_ptr<fileWriter> w = Writer((dir_ / name).string(), c.codec);
    for (const std::string& m : c.messages) ASSERT_FALSE(Write(*w, m));
    EXPECT_EQ(Read(name), c.content);
    EXPECT_EQ(fs_->counts.opens - opens, c.opens);
    // Every write is synced before it is acknowledged.
    EXPECT_GE(fs_->counts.syncs, static_cast<int>(c.messages.size()));
    EXPECT_FALSE(vt::core::RunSync(w->Close(Context::Background())));
  }
  EXPECT_EQ(fs_->counts.opens.load(), fs_->counts.closes.load());
}

TEST_F(FileOutputTest, AlternatingPathsReopenAndLoseNothing) {
  std::shared_ptr<fileWriter> w = Writer(dir_.path() + "/${! meta(\"f\") }.txt", "lines");
  const std::pair<std::string, std::string> writes[] = {
      {"1", "x"}, {"2", "y"}, {"3", "x"}, {"4", "y"}};
  for (const auto& [m, f] : writes) ASSERT_FALSE(Write(*w, m, f));
  EXPECT_EQ(Read("x.txt"), "1\n3\n");
  EXPECT_EQ(Read("y.txt"), "2\n4\n");
  EXPECT_EQ(fs_->counts.opens, 4);
  EXPECT_EQ(fs_->counts.closes, 3);
  EXPECT_FALSE(vt::core::RunSync(w->Close(Context::Background())));
  EXPECT_EQ(fs_->counts.closes, 4);
}

TEST_F(FileOutputTest, SpellingsOfOnePathShareTheOpenFileAndDirectoriesAreMade) {
  std::shared_ptr<fileWriter> w = Writer(dir_.path() + "/${! meta(\"f\") }", "lines");
  ASSERT_FALSE(Write(*w, "a", "p/q/r.txt"));
  ASSERT_FALSE(Write(*w, "b", "p//q/./r.txt"));
  ASSERT_FALSE(Write(*w, "c", "p/q/r.txt/"));
  EXPECT_EQ(Read("p/q/r.txt"), "a\nb\nc\n");
  EXPECT_EQ(fs_->counts.opens, 1);
}

TEST_F(FileOutputTest, AFailedInterpolationLeavesTheOpenFileAlone) {
  std::shared_ptr<fileWriter> w = Writer(dir_.path() + "/${! meta(\"f\").not_null() }", "lines");
  ASSERT_FALSE(Write(*w, "a", "out.txt"));
  Error err = Write(*w, "lost");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("path interpolation error: ", 0), 0u) << err.message();
  ASSERT_FALSE(Write(*w, "b", "out.txt"));
  EXPECT_EQ(Read("out.txt"), "a\nb\n");
  EXPECT_EQ(fs_->counts.opens, 1);
  EXPECT_EQ(fs_->counts.closes, 0);
}

TEST_F(FileOutputTest, AFailedOpenIsRetriedAndNothingClosedTwice) {
  fs::create_directories(dir_ / "taken");
  std::shared_ptr<fileWriter> w = Writer(dir_.path() + "/${! meta(\"f\") }", "lines");
  ASSERT_FALSE(Write(*w, "a", "good.txt"));
  EXPECT_TRUE(Write(*w, "b", "taken"));  // a directory: the open fails
  EXPECT_EQ(fs_->counts.closes, 1);
  ASSERT_FALSE(Write(*w, "c", "good.txt"));
  EXPECT_TRUE(Write(*w, "d", "taken"));
  EXPECT_EQ(Read("good.txt"), "a\nc\n");
  EXPECT_EQ(fs_->counts.opens, 2);
  EXPECT_EQ(fs_->counts.closes, 2);
}

// A path computed from message data that leaves the directory of the configured path's fixed
// part is written, and the first one is logged; paths that stay inside, however spelled, are not.
TEST_F(FileOutputTest, APathLeavingTheFixedDirectoryIsWarnedOnce) {
  const std::string leaves = "leaves the directory";
  struct Case {
    std::string conf;  // under dir_
    std::vector<std::string> fs;
    std::string written;  // under dir_, holding the last message
    size_t warnings;
  };
  const Case cases[] = {
      {"/in/${! meta(\"f\") }", {"a.txt", "sub/../b.txt", "sub/..c.txt"}, "in/sub/..c.txt", 0},
      {"/in/${! meta(\"f\") }", {"../up1.txt", "ok.txt", "a/../../up2.txt"}, "up2.txt", 1},
      {"/in/pre-${! meta(\"f\") }", {"x/../../up3.txt"}, "up3.txt", 1},
      {"/cfg/../${! meta(\"f\") }", {"top.txt"}, "top.txt", 0},
      {"/cfg/../${! meta(\"f\") }",
       {"../" + fs::path(dir_.path()).filename().string() + "-out/x.txt"},
       "",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    logs_->Clear();
    std::shared_ptr<fileWriter> w = Writer(dir_.path() + c.conf, "lines");
    for (const std::string& f : c.fs) ASSERT_FALSE(Write(*w, "m-" + f, f)) << f;
    if (!c.written.empty()) {
      EXPECT_EQ(Read(c.written), "m-" + c.fs.back() + "\n");
    }
    EXPECT_EQ(Warnings(leaves), c.warnings) << logs_->Text();
    EXPECT_FALSE(vt::core::RunSync(w->Close(Context::Background())));
  }
  fs::remove_all(dir_.path() + "-out");
  // A fixed path is the configuration's own choice: never warned.
  logs_->Clear();
  std::shared_ptr<fileWriter> fixed = Writer(dir_.path() + "/in/../fixed.txt", "lines");
  ASSERT_FALSE(Write(*fixed, "f"));
  EXPECT_EQ(Read("fixed.txt"), "f\n");
  EXPECT_EQ(Warnings(leaves), 0u);
  // A NUL byte would cut the path short: refused.
  std::shared_ptr<fileWriter> w = Writer(dir_.path() + "/${! meta(\"f\") }", "lines");
  Error err = Write(*w, "m", std::string("x\0y", 3));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("holds a NUL byte"), std::string::npos) << err.message();
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

// A relative fixed part that climbs with ".." is a directory like any other: more ".." from
// the message leave it.
TEST_F(FileOutputTest, ARelativeFixedPartThatClimbsIsTheDirectoryToStayIn) {
  fs::create_directories(dir_ / "a" / "b");
  fs::path was = fs::current_path();
  fs::current_path(dir_ / "a" / "b");
  std::shared_ptr<fileWriter> w = Writer("../${! meta(\"f\") }", "lines");
  Error inside = Write(*w, "in", "x.txt");
  size_t after_inside = Warnings("leaves the directory");
  Error outside = Write(*w, "out", "../y.txt");
  EXPECT_FALSE(vt::core::RunSync(w->Close(Context::Background())));
  fs::current_path(was);
  ASSERT_FALSE(inside);
  ASSERT_FALSE(outside);
  EXPECT_EQ(Read("a/x.txt"), "in\n");
  EXPECT_EQ(Read("y.txt"), "out\n");
  EXPECT_EQ(after_inside, 0u);
  EXPECT_EQ(Warnings("leaves the directory"), 1u) << logs_->Text();
}

// A symbolic link at the last element of the path is refused, for every codec, and its target
// is left as it was.
TEST_F(FileOutputTest, ASymbolicLinkAtThePathIsNotFollowed) {
  for (const char* codec : {"lines", "all-bytes"}) {
    SCOPED_TRACE(codec);
    std::string target = std::string("target-") + codec;
    std::string link = std::string("link-") + codec;
    { std::ofstream(dir_ / target) << "kept"; }
    fs::create_symlink(dir_ / target, dir_ / link);
    std::shared_ptr<fileWriter> w = Writer((dir_ / link).string(), codec);
    Error err = Write(*w, "through the link");
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(link), std::string::npos) << err.message();
    EXPECT_EQ(Read(target), "kept");
    // A dangling link is not created through either.
    fs::create_symlink(dir_ / "absent", dir_ / (link + "-dangling"));
    std::shared_ptr<fileWriter> d = Writer((dir_ / (link + "-dangling")).string(), codec);
    EXPECT_TRUE(Write(*d, "through the link"));
    EXPECT_FALSE(fs::exists(dir_ / "absent"));
  }
  EXPECT_EQ(fs_->counts.opens, 0);
}

TEST_F(FileOutputTest, ABatchSharesOneSyncPerFileAndFailuresAreNamedPerMessage) {
  std::shared_ptr<fileWriter> w = Writer(dir_.path() + "/${! meta(\"f\").not_null() }", "lines");
  Error err = WriteBatch(
      *w, {{"a", "x"}, {"b", "x"}, {"c", ""}, {"d", "x"}, {"e", "y"}, {"f", "y"}, {"g\n", "y"}});
  // The message whose path cannot be computed fails alone; the others are written in order.
  std::vector<std::string> per = PerMessage(err);
  ASSERT_EQ(per.size(), 7u);
  EXPECT_EQ(per[2].rfind("path interpolation error: ", 0), 0u) << per[2];
  per[2] = "bad path";
  EXPECT_EQ(per, (std::vector<std::string>{"ok", "ok", "bad path", "ok", "ok", "ok", "ok"}));
  EXPECT_EQ(Read("x"), "a\nb\nd\n");
  EXPECT_EQ(Read("y"), "e\nf\ng\n");
  // One sync for each file, not one for each message.
  EXPECT_EQ(fs_->counts.syncs, 2);
  EXPECT_EQ(fs_->counts.opens, 2);

  // A failed sync fails every message it was to make durable; the file stays open, and the
  // next batch is synced again.
  fs_->counts.fail_syncs = 1;
  EXPECT_EQ(PerMessage(WriteBatch(*w, {{"h", "y"}, {"i", "y"}})),
            (std::vector<std::string>{"sync failed", "sync failed"}));
  fs_->counts.fail_syncs = 1;
  EXPECT_EQ(WriteBatch(*w, {{"j", "y"}}).message(), "sync failed") << "a batch of one";
  ASSERT_FALSE(WriteBatch(*w, {{"k", "y"}}));
  EXPECT_EQ(Read("y"), "e\nf\ng\nh\ni\nj\nk\n");
  EXPECT_EQ(fs_->counts.opens, 2);
  EXPECT_EQ(fs_->counts.syncs, 5);

  // Messages before a path change are synced before the file is closed.
  EXPECT_EQ(fs_->counts.closes, 1);  // x, when the first batch moved on to y
  fs_->counts.fail_syncs = 1;
  EXPECT_EQ(PerMessage(WriteBatch(*w, {{"l", "y"}, {"m", "x"}})),
            (std::vector<std::string>{"sync failed", "sync failed"}));
  EXPECT_EQ(fs_->counts.closes, 1);
  ASSERT_FALSE(WriteBatch(*w, {{"n", "y"}, {"o", "x"}}));
  EXPECT_EQ(Read("x"), "a\nb\nd\no\n");
  EXPECT_EQ(fs_->counts.closes, 2);
  EXPECT_EQ(fs_->counts.syncs, 8);
}

// A message whose structured value has no serialised form fails alone, rather than being written
// as nothing and reported delivered.
TEST_F(FileOutputTest, AMessageThatCannotBeSerialisedFailsAlone) {
  const std::pair<value::Value, std::string> cases[] = {
      {value::Value::Float(std::numeric_limits<double>::quiet_NaN()), "unsupported value: NaN"},
      {value::Value::Float(std::numeric_limits<double>::infinity()), "unsupported value: +Inf"},
  };
  for (const std::string codec : {"lines", "all-bytes"}) {
    for (const auto& [bad, text] : cases) {
      SCOPED_TRACE(codec + " " + text);
      const std::string name = codec + ".txt";
      std::shared_ptr<fileWriter> w = Writer((dir_ / name).string(), codec);
      std::vector<message::Part> parts(3);
      parts[0] = message::Part(value::Bytes("a"));
      parts[1].SetStructured(value::Value::MakeObject({{value::Bytes("v"), bad}}));
      parts[2] = message::Part(value::Bytes("c"));
      Error err = vt::core::RunSync(w->WriteBatch(Context::Background(), message::Batch(parts)));
      EXPECT_EQ(PerMessage(err), (std::vector<std::string>{"ok", text, "ok"}));
      EXPECT_EQ(Read(name), codec == "lines" ? "a\nc\n" : "c");
      message::Part alone;
      alone.SetStructured(bad);
      EXPECT_EQ(vt::core::RunSync(w->WriteBatch(Context::Background(), message::Batch({alone})))
                    .message(),
                text);
      EXPECT_EQ(Read(name), codec == "lines" ? "a\nc\n" : "c");
      EXPECT_FALSE(vt::core::RunSync(w->Close(Context::Background())));
      fs::remove(dir_ / name);
    }
  }
}

// A write that fails halfway leaves nothing of the batch in the file: its retry starts where the
// last synced write ended, not after a torn line.
TEST_F(FileOutputTest, AWriteThatFailsHalfwayLeavesNoTornLine) {
  for (const std::string codec : {"lines", "append"}) {
    SCOPED_TRACE(codec);
    const std::string name = codec + ".txt";
    std::shared_ptr<fileWriter> w = Writer((dir_ / name).string(), codec);
    ASSERT_FALSE(Write(*w, "a\n"));
    fs_->counts.tear_writes = 1;
    EXPECT_EQ(PerMessage(WriteBatch(*w, {{"bb\n", ""}, {"cccc\n", ""}})),
              (std::vector<std::string>{"write: no space left on device",
                                        "write: no space left on device"}));
    ASSERT_FALSE(WriteBatch(*w, {{"bb\n", ""}, {"cccc\n", ""}}));
    EXPECT_EQ(Read(name), "a\nbb\ncccc\n");
    EXPECT_FALSE(vt::core::RunSync(w->Close(Context::Background())));
  }
}

// A file or directory the output created is made durable in its directory before a write to it
// is acknowledged, even when the opening that created it failed and a retry finds it in place.
TEST_F(FileOutputTest, EntriesCreatedByAFailedOpeningAreSyncedBeforeTheRetryIsAcknowledged) {
  struct Case {
    std::string name;
    int fail_dir_syncs, fail_opens;
  };
  const Case cases[] = {{"directory sync fails", 1, 0}, {"open fails after mkdir", 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = "new_" + std::to_string(&c - cases);
    std::shared_ptr<fileWriter> w = Writer((dir_ / sub / "out.txt").string(), "lines");
    fs_->counts.fail_dir_syncs = c.fail_dir_syncs;
    fs_->counts.fail_opens = c.fail_opens;
    EXPECT_TRUE(Write(*w, "a"));
    (void)fs_->SyncedDirs();
    ASSERT_FALSE(Write(*w, "b"));
    std::vector<std::string> synced = fs_->SyncedDirs();
    for (const std::string& d :
         {vt::core::CleanPath(dir_.path()), vt::core::CleanPath((dir_ / sub).string())}) {
      EXPECT_NE(std::find(synced.begin(), synced.end(), d), synced.end()) << d;
    }
    EXPECT_EQ(Read(sub + "/out.txt"), "b\n");
    EXPECT_FALSE(vt::core::RunSync(w->Close(Context::Background())));
  }
}

TEST(FileOutputConfig, BadCodecAndPathFailConstruction) {
  std::pair<docs::ParsedConfig, Error> pc = docs::ParsedConfigFromAny(
      FileOutputSpec().Config,
      value::Value::MakeObject({{value::Bytes("path"), value::Value::String("/tmp/${! oops(")},
                                {value::Bytes("codec"), value::Value::String("lines")}}));
  ASSERT_FALSE(pc.second);
  Result<fileOutputConfig> fc = fileOutputConfigFromParsed(pc.first, Env());
  ASSERT_FALSE(fc.ok());
  EXPECT_EQ(fc.error().message().rfind("failed to parse interpolated field 'path': ", 0), 0u)
      << fc.error().message();

  Result<tarquish::field::ExpressionPtr> path = Env().NewField("/tmp/x");
  ASSERT_TRUE(path.ok());
  Result<std::shared_ptr<fileWriter>> w = newFileWriter(
      fileOutputConfig{*path, "/tmp/x", "nope"}, std::make_shared<CountingFS>(), log::Noop());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "codec was not recognised: nope");
}

}  // namespace
}  // namespace morva::impl::io
