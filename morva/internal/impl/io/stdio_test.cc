// The stdin input and the stdout output over pipes standing in for the process's streams.

#include "morva/internal/impl/io/stdio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/component.h"
#include "morva/internal/component/input/async_preserver.h"
#include "morva/internal/component/input/async_reader.h"
#include "morva/internal/component/input/test_take_all.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/impl/scanner/register.h"
#include "morva/internal/manager/mock/manager.h"
#include "pkg/core/executor.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::impl::io {
namespace {

using pure::testing::Conf;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;

void RegisterOnce() {
  static const Error err = scanner::RegisterScanners(*bundle::GlobalEnvironment());
  ASSERT_FALSE(err) << err.message();
}

struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    CloseWrite();
    if (r >= 0) ::close(r);
  }
  void Put(const std::string& s) { EXPECT_EQ(::write(w, s.data(), s.size()), ssize_t(s.size())); }
  void CloseWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  std::string Drain() {
    CloseWrite();
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(r, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
  }
};

// Every message the input yields until it reports an error, and that error. Every other read
// asks for the message at hand first, falling back to a waiting read when there is none.
std::pair<std::vector<std::string>, std::string> ReadToEnd(stdinConsumer& in) {
  std::vector<std::string> got;
  for (int i = 0; i < 100; ++i) {
    std::optional<Result<component::input::ReadResult>> now;
    if (i % 2 == 1) now = in.ReadBatchNow(Context::Background());
    Result<component::input::ReadResult> r =
        now ? std::move(*now) : vt::core::RunSync(in.ReadBatch(Context::Background()));
    if (!r.ok()) return {got, r.error().message()};
    for (size_t j = 0; j < r->batch.Len(); ++j)
      got.push_back(std::string(r->batch.At(j).AsBytes().view()));
    EXPECT_FALSE(vt::core::RunSync(r->ack(Context::Background(), Error())));
  }
  return {got, "no end"};
}

TEST(Stdin, ScannerCutsThePipedBytesThenTheInputEnds) {
  RegisterOnce();
  struct Case {
    std::string conf;
    std::string input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"{}", "a\nb\nc\n", {"a", "b", "c"}},
      {"{}", "a\nb\nc", {"a", "b", "c"}},
      {R"({"scanner": {"chunker": {"size": 2}}})", "abcde", {"ab", "cd", "e"}},
      {R"({"scanner": {"to_the_end": {}}})", "x\ny", {"x\ny"}},
      {R"({"codec": "lines"})", "a\nb", {"a", "b"}},
      {R"({"codec": "delim:,", "scanner": {"lines": {}}})", "a,b\n", {"a", "b\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf + " on " + c.input);
    Pipe p;
    p.Put(c.input);
    p.CloseWrite();
    Result<std::shared_ptr<stdinConsumer>> in = newStdinConsumerFromParsed(
        Conf(StdinInputSpec(), c.conf), *manager::mock::NewManager(), p.r);
    ASSERT_TRUE(in.ok()) << in.error().message();
    std::pair<std::vector<std::string>, std::string> got = ReadToEnd(**in);
    EXPECT_EQ(got.first, c.want);
    EXPECT_EQ(got.second, component::ErrTypeClosed().message());
    EXPECT_FALSE(vt::core::RunSync((*in)->Close(Context::Background())));
    // Standard input itself stays open.
    EXPECT_NE(::fcntl(p.r, F_GETFD), -1);
  }
}

// Through the reading layers, with and without the replay layer: every line comes in order, none
// lost or twice; with replay, a rejected line comes again before anything read two lines after it.
// Standard input is a pipe, read as asked, or a regular file of several blocks, read ahead.
TEST(Stdin, TheLayersGiveEveryLineOnceInOrder) {
  RegisterOnce();
  vt::core::testing::TempDir dir("morva_stdin");
  for (const bool file : {false, true}) {
    for (const bool replay : {true, false}) {
      SCOPED_TRACE(testing::Message() << (file ? "file" : "pipe") << (replay ? ", replay" : ""));
      std::string input;
      std::vector<std::vector<std::string>> want;
      // A pipe's lines fit well within its buffer; a file's span three blocks and a part.
      const std::string pad = file ? std::string(600, '.') : "";
      const int lines = file ? 3 * fdSource::kReadBlock / 600 + 500 : 3000;
      for (int i = 1; i <= lines; ++i) {
        want.push_back({std::to_string(i) + pad});
        input += want.back()[0] + "\n";
      }
      Pipe p;
      int fd = p.r;
      if (file) {
        const std::string path = dir.Write(replay ? "in1" : "in0", input);
        fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
      } else {
        p.Put(input);
        p.CloseWrite();
      }
      Result<std::shared_ptr<stdinConsumer>> consumer = newStdinConsumerFromParsed(
          Conf(StdinInputSpec(), "{}"), *manager::mock::NewManager(), fd);
      ASSERT_TRUE(consumer.ok()) << consumer.error().message();
      component::input::AsyncPtr async = *consumer;
      if (replay) async = component::input::AsyncPreserver::New(async);
      auto in = component::input::AsyncReader::New("stdin", std::move(async), nullptr);
      EXPECT_EQ(component::testing::TakeAllRejectingSome(in->TransactionChan(), replay ? 7 : 0),
                want);
      EXPECT_FALSE(component::testing::WaitClosed(*in));
      if (file) ::close(fd);
    }
  }
}

TEST(Stdin, ConfigurationErrorsFailConstruction) {
  RegisterOnce();
  const std::pair<std::string, std::string> cases[] = {
      {R"({"codec": "bogus"})", "codec was not recognised: bogus"},
      {R"({"codec": "lines/gzip", "scanner": {"lines": {}}})",
       "unable to follow codec 'lines' with 'gzip'"},
      {R"({"scanner": {"chunker": {"size": 0}}})", "chunker size must be at least 1, got 0"},
  };
  for (const auto& [conf, want] : cases) {
    Pipe p;
    Result<std::shared_ptr<stdinConsumer>> in =
        newStdinConsumerFromParsed(Conf(StdinInputSpec(), conf), *manager::mock::NewManager(), p.r);
    ASSERT_FALSE(in.ok()) << conf;
    EXPECT_EQ(in.error().message(), want);
  }
}

// A read waiting on a pipe that stays silent gives up when its context ends (the stream's soft
// stop), so no pool thread is left behind it; a later read carries on. The reader gives every
// read the same context: reads with it go on until it ends, and a read with it once ended gives
// up at once.
TEST(Stdin, AWaitingReadEndsWithItsContext) {
  RegisterOnce();
  Pipe p;
  Result<std::shared_ptr<stdinConsumer>> in =
      newStdinConsumerFromParsed(Conf(StdinInputSpec(), "{}"), *manager::mock::NewManager(), p.r);
  ASSERT_TRUE(in.ok());
  std::pair<Context, vt::core::CancelFunc> ctx = vt::core::WithCancel(Context::Background());
  p.Put("a\nb\n");
  for (const std::string want : {"a", "b"}) {
    Result<component::input::ReadResult> r = vt::core::RunSync((*in)->ReadBatch(ctx.first));
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->batch.Len(), 1u);
    EXPECT_EQ(std::string(r->batch.At(0).AsBytes().view()), want);
  }
  std::future<Result<component::input::ReadResult>> pending =
      boost::asio::co_spawn(vt::core::Executor::Default().executor(), (*in)->ReadBatch(ctx.first),
                            boost::asio::use_future);
  ctx.second();
  Result<component::input::ReadResult> r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), component::ErrTimeout().message());
  Result<component::input::ReadResult> again = vt::core::RunSync((*in)->ReadBatch(ctx.first));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), component::ErrTimeout().message());
  // Nothing was lost or ended: what arrives later is read.
  p.Put("z\n");
  p.CloseWrite();
  std::pair<std::vector<std::string>, std::string> got = ReadToEnd(**in);
  EXPECT_EQ(got.first, std::vector<std::string>{"z"});
  EXPECT_EQ(got.second, component::ErrTypeClosed().message());
}

TEST(Stdout, CodecFramesEachMessage) {
  struct Case {
    std::string codec;
    std::vector<std::string> messages;
    std::string printed;
  };
  const Case cases[] = {
      {"lines", {"a", "b\n", ""}, "a\nb\n\n"},
      {"all-bytes", {"a", "b"}, "ab"},
      {"append", {"a", "b"}, "ab"},
      {"delim:--", {"a", "b--"}, "a--b--"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    Pipe p;
    Result<std::shared_ptr<stdoutWriter>> w = newStdoutWriterFromParsed(
        Conf(StdoutOutputSpec(), R"({"codec": ")" + c.codec + R"("})"), p.w);
    ASSERT_TRUE(w.ok()) << w.error().message();
    std::vector<value::Bytes> contents;
    for (const std::string& m : c.messages) contents.emplace_back(m);
    EXPECT_FALSE(
        vt::core::RunSync((*w)->WriteBatch(Context::Background(), message::QuickBatch(contents))));
    EXPECT_EQ(p.Drain(), c.printed);
  }
  Result<std::shared_ptr<stdoutWriter>> bad =
      newStdoutWriterFromParsed(Conf(StdoutOutputSpec(), R"({"codec": "delim:"})"), 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "custom delimiter codec requires a non-empty delimiter");
}

// A lone small message to a pipe with room goes out on the calling thread, a batch (over 1 MiB
// here, so in several writes) on the blocking pool: whichever way, every byte arrives once and
// in order.
TEST(Stdout, APipeGetsEveryMessageInOrderWhetherWrittenAtOnceOrOnThePool) {
  Pipe p;
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p.r, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  });
  Result<std::shared_ptr<stdoutWriter>> w =
      newStdoutWriterFromParsed(Conf(StdoutOutputSpec(), "{}"), p.w);
  ASSERT_TRUE(w.ok()) << w.error().message();
  std::string want;
  std::vector<value::Bytes> contents;
  for (int i = 0; i < 300; ++i) {
    // Every fiftieth message is larger than the pipe's whole buffer.
    std::string m = std::to_string(i) + std::string(i % 50 == 25 ? 300000 : 1000, 'x');
    want += m + "\n";
    contents.emplace_back(m);
  }
  EXPECT_FALSE(
      vt::core::RunSync((*w)->WriteBatch(Context::Background(), message::QuickBatch(contents))));
  EXPECT_FALSE(vt::core::RunSync(
      (*w)->WriteBatch(Context::Background(), message::QuickBatch({value::Bytes("last")}))));
  want += "last\n";
  p.CloseWrite();
  reader.join();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// Messages written one at a time into a pipe that starts full, each either small or larger than
// the pipe's whole buffer, so that writes which must not wait find no room, or room for part of a
// message and leave the rest to the pool. An anonymous pipe takes such writes; a named one
// refuses them and the writer goes on the way it would without. Every byte arrives once and in
// order.
TEST(Stdout, SingleMessagesReachAFullPipeWholeAndInOrder) {
  struct Case {
    std::string name;
    bool named;
  };
  const Case cases[] = {{"anonymous pipe", false}, {"named pipe", true}};
  const vt::core::testing::TempDir dir("stdout_fifo");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int r = -1;
    int w = -1;
    std::string fifo;
    if (c.named) {
      fifo = dir.File("fifo");
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      w = ::open(fifo.c_str(), O_WRONLY);
      ASSERT_GE(r, 0);
      ASSERT_GE(w, 0);
      // Blocking reads from here on.
      ASSERT_EQ(::fcntl(r, F_SETFL, ::fcntl(r, F_GETFL) & ~O_NONBLOCK), 0);
    } else {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      r = fds[0];
      w = fds[1];
    }
    const int capacity = ::fcntl(w, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    const std::string filler(static_cast<size_t>(capacity), 'f');
    ASSERT_EQ(::write(w, filler.data(), filler.size()), ssize_t(filler.size()));
    Result<std::shared_ptr<stdoutWriter>> out =
        newStdoutWriterFromParsed(Conf(StdoutOutputSpec(), "{}"), w);
    ASSERT_TRUE(out.ok()) << out.error().message();
    std::string got;
    std::thread reader([&] {
      char buf[1000];
      ssize_t n;
      while ((n = ::read(r, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    });
    std::string want = filler;
    for (int i = 0; i < 60; ++i) {
      std::string m = std::to_string(i) + std::string(i % 3 == 1 ? 200000 : 10, 'a' + i % 26);
      want += m + "\n";
      Error err = vt::core::RunSync(
          (*out)->WriteBatch(Context::Background(), message::QuickBatch({value::Bytes(m)})));
      EXPECT_FALSE(err) << err.message();
    }
    ::close(w);
    reader.join();
    ::close(r);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
}

// A gathered batch holding a message whose structured value has no serialised form fails, rather
// than printing that message as nothing and reporting it delivered.
TEST(Stdout, AMessageThatCannotBeSerialisedFailsTheWrite) {
  // Gathered with others, and alone (the single-message road writes from the message's bytes).
  for (bool alone : {false, true}) {
    SCOPED_TRACE(alone ? "alone" : "gathered");
    Pipe p;
    Result<std::shared_ptr<stdoutWriter>> w =
        newStdoutWriterFromParsed(Conf(StdoutOutputSpec(), "{}"), p.w);
    ASSERT_TRUE(w.ok());
    message::Part bad;
    bad.SetStructured(value::Value::MakeObject(
        {{value::Bytes("v"), value::Value::Float(std::numeric_limits<double>::infinity())}}));
    std::vector<message::Part> parts;
    if (!alone) parts.emplace_back(value::Bytes("a"));
    parts.push_back(bad);
    if (!alone) parts.emplace_back(value::Bytes("c"));
    Error err = vt::core::RunSync(
        (*w)->WriteBatch(Context::Background(), message::Batch(std::move(parts))));
    EXPECT_EQ(err.message(), "write standard output: unsupported value: +Inf");
    EXPECT_EQ(p.Drain(), "");
  }
}

TEST(Stdout, AFailedWriteIsReturned) {
  Pipe p;
  ::close(p.r);
  p.r = -1;
  Result<std::shared_ptr<stdoutWriter>> w =
      newStdoutWriterFromParsed(Conf(StdoutOutputSpec(), "{}"), p.w);
  ASSERT_TRUE(w.ok());
  signal(SIGPIPE, SIG_IGN);
  Error err = vt::core::RunSync(
      (*w)->WriteBatch(Context::Background(), message::QuickBatch({value::Bytes("a")})));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("write standard output"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace morva::impl::io
