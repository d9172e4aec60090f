// The `file` input over files that printf wrote into a fresh directory, and the byte source and
// read-ahead buffer under it.

#include "morva/internal/impl/io/input_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/component.h"
#include "morva/internal/component/input/test_take_all.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/io/read_ahead.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/impl/scanner/register.h"
#include "morva/internal/log/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "pkg/core/executor.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::impl::io {
namespace {

namespace fs = std::filesystem;
using pure::testing::Conf;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;

void RegisterOnce() {
  static const Error err = scanner::RegisterScanners(*bundle::GlobalEnvironment());
  ASSERT_FALSE(err) << err.message();
}

class FileInput : public ::testing::Test {
 protected:
  void SetUp() override { RegisterOnce(); }

  // The file written by printf with the format (a shell-quoted printf format).
  std::string Printf(const std::string& name, const std::string& format) {
    std::string path = (dir_ / name).string();
    std::string cmd = "printf " + format + " > " + path;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
  }

  std::shared_ptr<fileConsumer> Make(const std::string& json,
                                     manager::mock::ManagerPtr mgr = manager::mock::NewManager()) {
    Result<std::shared_ptr<fileConsumer>> in =
        fileConsumerFromParsed(Conf(FileInputSpec(), json), mgr);
    EXPECT_TRUE(in.ok()) << in.error().message();
    return in.ok() ? *in : nullptr;
  }

  vt::core::testing::TempDir dir_{"morva_file_input"};
};

struct Read {
  std::vector<std::string> msgs;
  std::vector<component::input::AsyncAckFn> acks;
  std::string end;
};

// Reads until an error, keeping each batch's acknowledgement unanswered.
Read ReadAll(fileConsumer& in, int limit = 100) {
  Read out;
  for (int i = 0; i < limit; ++i) {
    Result<component::input::ReadResult> r = vt::core::RunSync(in.ReadBatch(Context::Background()));
    if (!r.ok() && vt::core::Is(r.error(), component::ErrTimeout())) continue;
    if (!r.ok()) {
      out.end = r.error().message();
      return out;
    }
    for (size_t j = 0; j < r->batch.Len(); ++j) {
      message::Part p = r->batch.At(j);
      out.msgs.push_back(p.MetaGetStr("path") + "|" + std::string(p.AsBytes().view()));
    }
    out.acks.push_back(r->ack);
  }
  out.end = "no end";
  return out;
}

Error Ack(const component::input::AsyncAckFn& ack, Error result = Error()) {
  return vt::core::RunSync(ack(Context::Background(), std::move(result)));
}

TEST_F(FileInput, GlobsAndListedFilesAreReadInListOrderThenTheInputIsClosed) {
  std::string b1 = Printf("b1.txt", "'x\\ny\\n'");
  std::string b2 = Printf("b2.txt", "'z'");
  std::string a = Printf("a.log", "'first\\n'");
  Printf("skip.dat", "'never'");
  // The glob's matches in lexical order, the literal after them, a repeated path read once.
  std::shared_ptr<fileConsumer> in =
      Make("{\"paths\": [\"" + (dir_ / "b*.txt").string() + "\", \"" + a + "\", \"" + b1 +
           "\", \"" + (dir_ / "none*").string() + "\"]}");
  ASSERT_TRUE(in);
  Read got = ReadAll(*in);
  EXPECT_EQ(got.msgs, (std::vector<std::string>{b1 + "|x", b1 + "|y", b2 + "|z", a + "|first"}));
  EXPECT_EQ(got.end, "type was closed");
  // Read again: still closed.
  EXPECT_EQ(ReadAll(*in).end, "type was closed");
  EXPECT_FALSE(vt::core::RunSync(in->Close(Context::Background())));
}

// The scanner, or the deprecated codec that wins over it, cuts each file.
TEST_F(FileInput, TheScannerOrTheDeprecatedCodecCutsEachFile) {
  std::string p = Printf("c.csv", "'a,b\\n1,2\\n'");
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"("scanner": {"csv": {}})", {p + R"(|{"a":"1","b":"2"})"}},
      {R"("scanner": {"chunker": {"size": 4}})", {p + "|a,b\n", p + "|1,2\n"}},
      {R"("codec": "delim:,", "scanner": {"csv": {}})", {p + "|a", p + "|b\n1", p + "|2\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    std::shared_ptr<fileConsumer> in = Make("{\"paths\": [\"" + p + "\"], " + c.first + "}");
    ASSERT_TRUE(in);
    Read got = ReadAll(*in);
    EXPECT_EQ(got.msgs, c.second);
    EXPECT_EQ(got.end, "type was closed");
  }
}

TEST_F(FileInput, MetadataCarriesThePathAndTheModificationTime) {
  std::string p = Printf("m.txt", "'a\\n'");
  ASSERT_EQ(std::system(("touch -d '2024-03-05T10:20:30Z' " + p).c_str()), 0);
  std::shared_ptr<fileConsumer> in =
      Make("{\"paths\": [\"" + p + "\"], \"scanner\": {\"to_the_end\": {}}}");
  ASSERT_TRUE(in);
  Result<component::input::ReadResult> r = vt::core::RunSync(in->ReadBatch(Context::Background()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->batch.Len(), 1U);
  message::Part m = r->batch.At(0);
  EXPECT_EQ(m.MetaGetStr("path"), p);
  ASSERT_NE(m.MetaGet("mod_time_unix"), nullptr);
  EXPECT_EQ(m.MetaGet("mod_time_unix")->kind(), value::Kind::kInt);
  EXPECT_EQ(m.MetaGetStr("mod_time_unix"), "1709634030");
  EXPECT_EQ(m.MetaGetStr("mod_time"), "2024-03-05T10:20:30Z");
  EXPECT_EQ(std::string(m.AsBytes().view()), "a\n");
}

// Messages of one file share its metadata until one changes it: a change reaches no other
// message, read before or after it.
TEST_F(FileInput, AChangeToOneMessagesMetadataStaysWithIt) {
  std::string p = Printf("l.txt", "'one\ntwo\nthree\n'");
  std::shared_ptr<fileConsumer> in = Make("{\"paths\": [\"" + p + "\"]}");
  ASSERT_TRUE(in);
  std::vector<message::Part> got;
  for (int i = 0; i < 3; ++i) {
    Result<component::input::ReadResult> r =
        vt::core::RunSync(in->ReadBatch(Context::Background()));
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->batch.Len(), 1U);
    got.push_back(r->batch.At(0));
    if (i == 1) {
      got[1].MetaSetMut("path", value::Value::String("changed"));
      got[1].MetaDelete("mod_time");
      got[1].MetaSetMut("extra", value::Value::Int(1));
    }
  }
  const std::string texts[] = {"one", "two", "three"};
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::string(got[i].AsBytes().view()), texts[i]);
    std::vector<std::string> keys;
    (void)got[i].MetaIterStr([&](std::string_view k, const std::string& v) {
      keys.push_back(std::string(k) + "=" + (k == "path" ? v : "…"));
      return Error();
    });
    if (i == 1) {
      EXPECT_EQ(keys, (std::vector<std::string>{"extra=…", "mod_time_unix=…", "path=changed"}));
    } else {
      EXPECT_EQ(keys, (std::vector<std::string>{"mod_time=…", "mod_time_unix=…", "path=" + p}));
    }
  }
}

// Every line carries the file's metadata, an empty one too, and the next file's lines its own.
TEST_F(FileInput, EveryLineCarriesItsOwnFilesMetadata) {
  std::string a = Printf("e1.txt", "'a\\n\\nb\\n'");
  std::string b = Printf("e2.txt", "'\\nc'");
  std::shared_ptr<fileConsumer> in = Make("{\"paths\": [\"" + a + "\", \"" + b + "\"]}");
  ASSERT_TRUE(in);
  Read got = ReadAll(*in);
  EXPECT_EQ(got.msgs, (std::vector<std::string>{a + "|a", a + "|", a + "|b", b + "|", b + "|c"}));
  EXPECT_EQ(got.end, "type was closed");
}

// The operating system's files, whose status cannot be read.
class NoStatFile final : public ifs::File {
 public:
  explicit NoStatFile(std::unique_ptr<ifs::File> f) : f_(std::move(f)) {}
  Result<ifs::FileInfo> Stat() override { return Error("stat refused"); }
  Result<size_t> Read(char* buf, size_t n) override { return f_->Read(buf, n); }
  Error Close() override { return f_->Close(); }

 private:
  std::unique_ptr<ifs::File> f_;
};
class NoStatFS final : public ifs::FS {
 public:
  Result<std::unique_ptr<ifs::File>> Open(const std::string& name) override {
    VT_ASSIGN_OR_RETURN(std::unique_ptr<ifs::File> f, ifs::OS().Open(name));
    return std::unique_ptr<ifs::File>(new NoStatFile(std::move(f)));
  }
  Error MkdirAll(const std::string& p, mode_t m) override { return ifs::OS().MkdirAll(p, m); }
  Result<std::unique_ptr<ifs::File>> OpenFile(const std::string& n, int f, mode_t m) override {
    return ifs::OS().OpenFile(n, f, m);
  }
  Error Remove(const std::string& name) override { return ifs::OS().Remove(name); }
  Result<ifs::FileInfo> Stat(const std::string&) override { return Error("stat refused"); }
};

TEST_F(FileInput, AFileThatCannotBeStatedGetsTheZeroTime) {
  std::string p = Printf("s.txt", "'a'");
  manager::mock::ManagerPtr mgr = manager::mock::NewManager();
  mgr->CustomFS = std::make_shared<NoStatFS>();
  auto log = std::make_shared<log::testing::CaptureOutput>();
  mgr->L = component::testing::DebugLogger(log);
  std::shared_ptr<fileConsumer> in = Make("{\"paths\": [\"" + p + "\"]}", mgr);
  ASSERT_TRUE(in);
  Result<component::input::ReadResult> r = vt::core::RunSync(in->ReadBatch(Context::Background()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  message::Part m = r->batch.At(0);
  EXPECT_EQ(m.MetaGetStr("mod_time_unix"), "-62135596800");
  EXPECT_EQ(m.MetaGetStr("mod_time"), "0001-01-01T00:00:00Z");
  EXPECT_NE(log->Text().find("level=error msg=\"Failed to read metadata from file '" + p + "'\""),
            std::string::npos)
      << log->Text();
}

TEST_F(FileInput, AMissingPathHoldsTheInputThere) {
  std::string later = Printf("later.txt", "'x'");
  std::string missing = (dir_ / "missing.txt").string();
  std::shared_ptr<fileConsumer> in = Make("{\"paths\": [\"" + missing + "\", \"" + later + "\"]}");
  ASSERT_TRUE(in);
  for (int i = 0; i < 3; ++i) {
    Result<component::input::ReadResult> r =
        vt::core::RunSync(in->ReadBatch(Context::Background()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "open " + missing + ": No such file or directory");
  }
}

TEST_F(FileInput, ConstructionFailsOnABadScannerOrPattern) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"paths": ["/tmp/x"], "codec": "bogus"})", "codec was not recognised: bogus"},
      {R"({"paths": ["/tmp/[x"]})", "syntax error in pattern"},
  };
  for (const auto& c : cases) {
    Result<std::shared_ptr<fileConsumer>> in =
        fileConsumerFromParsed(Conf(FileInputSpec(), c.first), manager::mock::NewManager());
    ASSERT_FALSE(in.ok()) << c.first;
    EXPECT_EQ(in.error().message(), c.second);
  }
}

// With delete_on_finish a file goes only once every message read from it was acknowledged with
// success: a held acknowledgement keeps it, a rejection keeps it, a close before its end keeps it.
TEST_F(FileInput, DeleteOnFinishWaitsForTheLastAcknowledgement) {
  std::string held = Printf("held.txt", "'a\\nb\\n'");
  std::string empty = Printf("empty.txt", "''");
  std::string nacked = Printf("nacked.txt", "'c\\n'");
  std::shared_ptr<fileConsumer> in = Make("{\"paths\": [\"" + held + "\", \"" + empty + "\", \"" +
                                          nacked + "\"], \"delete_on_finish\": true}");
  ASSERT_TRUE(in);
  Read got = ReadAll(*in);
  EXPECT_EQ(got.end, "type was closed");
  ASSERT_EQ(got.acks.size(), 3U);
  // Every file was read to its end; only the empty one had nothing left to deliver.
  EXPECT_TRUE(fs::exists(held));
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(nacked));
  EXPECT_FALSE(Ack(got.acks[1]));
  EXPECT_TRUE(fs::exists(held)) << "one message of the file is still unacknowledged";
  EXPECT_FALSE(Ack(got.acks[2], Error("rejected")));
  EXPECT_TRUE(fs::exists(nacked));
  EXPECT_FALSE(Ack(got.acks[0]));
  EXPECT_FALSE(fs::exists(held));
  EXPECT_TRUE(fs::exists(nacked));

  std::string open = Printf("open.txt", "'a\\nb\\n'");
  std::shared_ptr<fileConsumer> closing =
      Make("{\"paths\": [\"" + open + "\"], \"delete_on_finish\": true}");
  ASSERT_TRUE(closing);
  Result<component::input::ReadResult> r =
      vt::core::RunSync(closing->ReadBatch(Context::Background()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(Ack(r->ack));
  (void)vt::core::RunSync(closing->Close(Context::Background()));
  EXPECT_TRUE(fs::exists(open)) << "closed before its end";
}

// A file of the given bytes, read at most `step` bytes a call; the read numbered `gated` (from
// 0) waits until the gate is set. It records a close, and a close that came while a read was
// under way.
class GatedFile final : public ifs::File {
 public:
  GatedFile(std::string data, size_t step, int gated, Error fail_at_end = Error())
      : data_(std::move(data)), step_(step), gated_(gated), fail_(std::move(fail_at_end)) {}
  Result<ifs::FileInfo> Stat() override { return ifs::FileInfo{}; }
  Result<size_t> Read(char* buf, size_t n) override {
    reading_ = true;
    if (reads_++ == gated_) gate_.WaitBlocking();
    size_t k = std::min({n, step_, data_.size() - at_});
    if (k == 0 && fail_) {
      reading_ = false;
      return fail_;
    }
    std::memcpy(buf, data_.data() + at_, k);
    at_ += k;
    reading_ = false;
    return k;
  }
  Error Close() override {
    if (reading_) closed_while_reading_ = true;
    ++closes_;
    closed_.Set();
    return Error();
  }

  // The reads begun so far; read from another thread only once they have ended.
  int reads() const { return reads_; }

  vt::core::Event gate_;
  vt::core::Event closed_;
  std::atomic<int> closes_{0};
  std::atomic<bool> closed_while_reading_{false};

 private:
  std::string data_;
  size_t step_;
  int gated_;
  Error fail_;
  std::atomic<bool> reading_{false};
  int reads_ = 0;
  size_t at_ = 0;
};

// Reads the source to its end (or error) in asks of `ask` bytes.
Result<std::string> Drain(fileSource& src, size_t ask) {
  std::string out;
  std::string buf(ask, '\0');
  for (;;) {
    Result<size_t> got = vt::core::RunSync(src.Read(buf.data(), buf.size()));
    if (!got.ok()) return got.error();
    if (*got == 0) return out;
    out.append(buf.data(), *got);
  }
}

// Blocks read ahead hand over every byte once, in order, whatever the sizes of the blocks, of the
// file's reads and of the scanner's asks; a failing read reaches the reader after the bytes
// before it.
TEST(FileSource, GivesEveryByteOnceInOrderAcrossBlocks) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += std::to_string(i) + "\n";
  struct Case {
    size_t block, step, ask;
  };
  for (const Case& c : std::vector<Case>{{1, 1, 3},
                                         {7, 3, 5},
                                         {4096, 4096, 100},
                                         {4096, 1000, 8192},
                                         {fileSource::kBlock, 1 << 30, 4096}}) {
    SCOPED_TRACE(testing::Message() << c.block << "/" << c.step << "/" << c.ask);
    for (const bool fail : {false, true}) {
      auto f = std::make_unique<GatedFile>(data, c.step, -1, fail ? Error("disk gone") : Error());
      GatedFile* file = f.get();
      fileSource src(std::move(f), c.block);
      Result<std::string> got = Drain(src, c.ask);
      if (fail) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), "disk gone");
      } else {
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(*got, data);
      }
      EXPECT_FALSE(vt::core::RunSync(src.Close()));
      EXPECT_EQ(file->closes_.load(), 1);
      EXPECT_FALSE(file->closed_while_reading_.load());
    }
  }
}

// A read ahead still under way when the source closes, or is dropped, ends before the file is
// closed, and the file is closed once.
TEST(FileSource, TheFileClosesOnlyAfterTheReadAheadEnds) {
  for (const bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "dropped" : "closed");
    // The first read is the one asked for; the second, ahead of the reader, waits at the gate.
    auto f = std::make_unique<GatedFile>(std::string(100, 'x'), 10, 1);
    GatedFile* file = f.get();
    vt::core::Event gate = file->gate_;
    vt::core::Event closed = file->closed_;
    auto src = std::make_unique<fileSource>(std::move(f), 10);
    char buf[4];
    Result<size_t> got = vt::core::RunSync(src->Read(buf, sizeof buf));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, 4U);
    if (dropped) {
      src.reset();
      // Held at the gate, the read keeps the file open.
      EXPECT_FALSE(closed.IsSet());
      gate.Set();
      closed.WaitBlocking();
    } else {
      vt::core::Event asked;
      fileSource* s = src.get();
      auto close = [s, asked]() -> vt::core::Task<Error> {
        vt::core::Task<Error> pending = s->Close();
        asked.Set();
        co_return co_await std::move(pending);
      };
      std::future<Error> closing = boost::asio::co_spawn(vt::core::Executor::Default().executor(),
                                                         close(), boost::asio::use_future);
      // The gate opens once the close has been asked for: the close has to wait for the read.
      asked.WaitBlocking();
      gate.Set();
      EXPECT_FALSE(closing.get());
      EXPECT_FALSE(file->closed_while_reading_.load());
      EXPECT_EQ(file->closes_.load(), 1);
      src.reset();
    }
    // The file is gone with its last holder, which the pool's thread may still be dropping.
    EXPECT_TRUE(closed.IsSet());
  }
}

// Returns once everything posted to the pool so far has run.
void RunPosted(boost::asio::thread_pool& pool) {
  vt::core::Event ran;
  boost::asio::post(pool, [ran] { ran.Set(); });
  ran.WaitBlocking();
}

// With read-ahead, a block that brought bytes has the next one's read started before it is
// handed out, and a block at the source's end or a failure starts none; without, a block is read
// only when asked for. Every byte comes once, in order, and a failure after the bytes before it.
// The pool has one thread, so a job posted after a read has run once that read has.
TEST(ReadAhead, TheNextBlockIsReadWhileOneIsHandedOutAndOnlyThen) {
  for (const bool ahead : {true, false}) {
    for (const bool fails : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << (ahead ? "ahead" : "as asked") << (fails ? ", fails" : ""));
      boost::asio::thread_pool pool(1);
      auto file = std::make_shared<GatedFile>("abcdefghij", 4, -1, fails ? Error("gone") : Error());
      auto read = [file](char* data, size_t n) { return file->Read(data, n); };
      ReadAhead r(4);
      std::string got;
      int blocks = 0;
      for (;;) {
        Result<size_t> filled = vt::core::RunSync(r.Fill(pool, read, ahead));
        ++blocks;
        if (!filled.ok()) {
          EXPECT_EQ(filled.error().message(), "gone");
          EXPECT_TRUE(r.empty());
          break;
        }
        if (*filled == 0) break;
        // The read of the block after this one has begun, or was not asked for.
        RunPosted(pool);
        EXPECT_EQ(file->reads(), blocks + (ahead ? 1 : 0));
        char buf[3];
        while (size_t k = r.Take(buf, sizeof buf)) got.append(buf, k);
        EXPECT_TRUE(r.empty());
      }
      EXPECT_EQ(got, "abcdefghij");
      EXPECT_EQ(blocks, 4);
      // The end, or the failure, began no read after it.
      RunPosted(pool);
      EXPECT_EQ(file->reads(), 4);
    }
  }
}

// The stream over two files of many lines, with and without the replay layer: lines already read
// into the scanner's buffer are taken at once, and still come in order, none lost or twice; with
// replay, a rejected line comes again before anything read two lines after it; each file goes
// only once all its lines were acknowledged, and the input then ends.
TEST_F(FileInput, TheStreamGivesEveryLineOnceInOrder) {
  for (const bool replay : {true, false}) {
    SCOPED_TRACE(replay ? "replay" : "no replay");
    std::string big = Printf(replay ? "big1.txt" : "big0.txt", "'%s\\n' $(seq 1 3000)");
    std::string small = Printf(replay ? "small1.txt" : "small0.txt", "'a\\nb\\n'");
    auto in = NewFileInput(
        Conf(FileInputSpec(), "{\"paths\": [\"" + big + "\", \"" + small +
                                  "\"], \"delete_on_finish\": true, \"auto_replay_nacks\": " +
                                  (replay ? "true" : "false") + "}"),
        manager::mock::NewManager());
    ASSERT_TRUE(in.ok()) << in.error().message();
    std::vector<std::string> fresh;
    for (const std::vector<std::string>& b :
         component::testing::TakeAllRejectingSome((*in)->TransactionChan(), replay ? 7 : 0)) {
      ASSERT_EQ(b.size(), 1U);
      fresh.push_back(b[0]);
    }
    std::vector<std::string> want;
    for (int i = 1; i <= 3000; ++i) want.push_back(std::to_string(i));
    want.push_back("a");
    want.push_back("b");
    EXPECT_EQ(fresh, want);
    EXPECT_FALSE(component::testing::WaitClosed(**in));
    EXPECT_FALSE(fs::exists(big));
    EXPECT_FALSE(fs::exists(small));
  }
}

}  // namespace
}  // namespace morva::impl::io
