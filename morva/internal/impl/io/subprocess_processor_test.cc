#include <signal.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/component.h"
#include "morva/internal/impl/io/subprocess.h"
#include "morva/internal/impl/io/subprocess_frames.h"
#include "morva/internal/impl/io/subprocess_test_util.h"
#include "morva/internal/log/logger.h"
#include "morva/internal/log/test_util.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/test_util.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::impl::io {
namespace {

namespace svc = pub::service;
using testing::Eventually;
using testing::Logs;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::RunSync;

TEST(SubprocessFrames, SplitTable) {
  const std::string prefixed3(
      "\x00\x00\x00\x03"
      "abcrest",
      10);
  struct Case {
    FrameCodec codec;
    std::string data;
    bool at_end;
    const char* frame;  // null: no frame
    size_t advance;
    const char* err;  // the error's text holds it; null: no error
  } cases[] = {
      {FrameCodec::kLines, "a\nb", false, "a", 2, nullptr},
      {FrameCodec::kLines, "a\r\nb", false, "a", 3, nullptr},
      {FrameCodec::kLines, "torn", false, nullptr, 0, nullptr},
      {FrameCodec::kLines, "last\r", true, "last", 5, nullptr},
      {FrameCodec::kLines, "", true, nullptr, 0, nullptr},
      {FrameCodec::kLines, "\n", false, "", 1, nullptr},
      {FrameCodec::kNetstring, "5:hello,", false, "hello", 8, nullptr},
      {FrameCodec::kNetstring, "0:,x", false, "", 3, nullptr},
      {FrameCodec::kNetstring, "5:hel", false, nullptr, 0, nullptr},
      {FrameCodec::kNetstring, "5:hello", false, nullptr, 0, nullptr},
      {FrameCodec::kNetstring, "12", false, nullptr, 0, nullptr},
      {FrameCodec::kNetstring, "5:hel", true, nullptr, 0, nullptr},
      {FrameCodec::kNetstring, ":hello,", false, nullptr, 0,
       "encountered invalid netstring: netstring starts with colon (':')"},
      {FrameCodec::kNetstring, "x:hello,", false, nullptr, 0,
       "encountered invalid netstring: unable to decode length 'x'"},
      {FrameCodec::kNetstring, "99999999999999999999:a,", false, nullptr, 0,
       "unable to decode length '99999999999999999999'"},
      {FrameCodec::kNetstring, "3:abcd", false, nullptr, 0,
       "encountered invalid netstring: trailing comma-character is missing"},
      {FrameCodec::kLengthPrefixedUint32BE, prefixed3, false, "abc", 7, nullptr},
      {FrameCodec::kLengthPrefixedUint32BE, std::string("\x00\x00\x00", 3), false, nullptr, 0,
       nullptr},
      {FrameCodec::kLengthPrefixedUint32BE,
       std::string("\x00\x00\x00\x03"
                   "ab",
                   6),
       false, nullptr, 0, nullptr},
      {FrameCodec::kLengthPrefixedUint32BE,
       std::string("\x00\x00\x00\x03"
                   "ab",
                   6),
       true, nullptr, 0, nullptr},
      {FrameCodec::kLengthPrefixedUint32BE, "\xFF\xFF\xFF\xFF", false, nullptr, 0,
       "exceeds the representable integer range"},
      {FrameCodec::kLengthPrefixedUint32BE, "\xFF\xFF\xFF\xFB", false, nullptr, 0, nullptr},
  };
  for (const Case& c : cases) {
    FrameStep s = SplitFrame(c.codec, c.data, c.at_end);
    SCOPED_TRACE(c.data);
    if (c.err) {
      ASSERT_TRUE(s.err);
      EXPECT_NE(s.err.message().find(c.err), std::string::npos) << s.err.message();
      continue;
    }
    EXPECT_FALSE(s.err) << s.err.message();
    ASSERT_EQ(s.frame.has_value(), c.frame != nullptr);
    if (c.frame) {
      EXPECT_EQ(*s.frame, c.frame);
      EXPECT_EQ(s.advance, c.advance);
    }
  }
  EXPECT_EQ(EncodeFrame(FrameCodec::kNetstring, "hello"), "5:hello,");
  EXPECT_EQ(EncodeFrame(FrameCodec::kLengthPrefixedUint32BE, "abc"), std::string("\0\0\0\3abc", 7));
  EXPECT_EQ(EncodeFrame(FrameCodec::kLines, "x"), "x\n");
}

class SubprocessProcessorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (proc) {
      auto closing = std::async(std::launch::async,
                                [&] { return RunSync(proc->Close(Context::Background())); });
      // A child that ignores SIGTERM is killed once the grace has passed on the clock.
      while (closing.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        clock.Advance(std::chrono::seconds(3));
      }
      EXPECT_FALSE(closing.get());
    }
  }
  Result<std::shared_ptr<svc::Processor>> Make(const std::string& json) {
    return newSubprocessFromParsed(svc::ParsedJSON(SubprocessProcessorSpec(), json), logs.logger,
                                   clock);
  }
  void Start(const std::string& json) {
    Result<std::shared_ptr<svc::Processor>> p = Make(json);
    ASSERT_TRUE(p.ok()) << p.error().message();
    proc = *p;
  }
  // The new content, or "error: " and the failure.
  std::string Send(std::string content) {
    Result<svc::MessageBatch> b =
        RunSync(proc->Process(Context::Background(), svc::Message(std::move(content))));
    if (!b.ok()) return "error: " + b.error().message();
    EXPECT_EQ(b->size(), 1u);
    return std::string((*b)[0].AsBytes());
  }

  vt::core::FakeClock clock;
  Logs logs;
  std::shared_ptr<svc::Processor> proc;
};

TEST_F(SubprocessProcessorTest, LinesThroughCat) {
  Start(R"({"name":"cat"})");
  EXPECT_EQ(Send("a\nb"), "a\nb");
  EXPECT_EQ(Send("a\nb\n"), "a\nb\n");
  EXPECT_EQ(Send(""), "");
  EXPECT_EQ(logs.Count("Subprocess started"), 1u);
}

// Messages in flight at once are exchanged one at a time, each getting its own reply, also a
// reply longer than one read of the child's output.
TEST_F(SubprocessProcessorTest, MessagesInFlightEachGetTheirOwnReply) {
  Start(R"({"name":"cat","max_buffer":1048576})");
  constexpr int kSenders = 8, kEach = 25;
  struct Shared {
    std::shared_ptr<svc::Processor> proc;
    std::atomic<int> wrong{0}, running{kSenders};
    vt::core::Event done;
  };
  auto sh = std::make_shared<Shared>();
  sh->proc = proc;
  auto sender = [](std::shared_ptr<Shared> sh, int k) -> vt::core::Task<void> {
    const Context bg = Context::Background();
    for (int i = 0; i < kEach; ++i) {
      // Every tenth message is 200 KiB, more than one read of the pipe brings.
      std::string line = std::to_string(k) + "-" + std::to_string(i) + "-" +
                         std::string(i % 10 == 3 ? 200 * 1024 : k + i, 'x');
      vt::core::Task<Result<svc::MessageBatch>> pending = sh->proc->Process(bg, svc::Message(line));
      Result<svc::MessageBatch> b = co_await std::move(pending);
      if (!b.ok() || b->size() != 1 || (*b)[0].AsBytes() != line) ++sh->wrong;
    }
    if (sh->running.fetch_sub(1) == 1) sh->done.Set();
  };
  for (int k = 0; k < kSenders; ++k) vt::core::Spawn(sender(sh, k));
  ASSERT_FALSE(RunSync(vt::core::WaitEvent(sh->done, Context::Background())));
  EXPECT_EQ(sh->wrong.load(), 0);
  EXPECT_EQ(logs.Count("Subprocess started"), 1u);
}

// Messages wait for the child in the order they came: they start one after another on a strand,
// each queueing before the next starts, and the child numbers the requests as it reads them.
TEST_F(SubprocessProcessorTest, MessagesAreServedInArrivalOrder) {
  Start(R"({"name":"awk","args":["{ print NR \" \" $0; fflush() }"]})");
  constexpr int kMessages = 24;
  struct Shared {
    std::shared_ptr<svc::Processor> proc;
    std::vector<std::string> replies = std::vector<std::string>(kMessages);
    std::atomic<int> running{kMessages};
    vt::core::Event done;
  };
  auto sh = std::make_shared<Shared>();
  sh->proc = proc;
  auto sender = [](std::shared_ptr<Shared> sh, int i) -> vt::core::Task<void> {
    vt::core::Task<Result<svc::MessageBatch>> pending =
        sh->proc->Process(Context::Background(), svc::Message("m" + std::to_string(i)));
    Result<svc::MessageBatch> b = co_await std::move(pending);
    sh->replies[i] = b.ok() && b->size() == 1 ? std::string((*b)[0].AsBytes())
                                              : "failed: " + (b.ok() ? "" : b.error().message());
    if (sh->running.fetch_sub(1) == 1) sh->done.Set();
  };
  auto strand = boost::asio::make_strand(vt::core::Executor::Default().executor());
  for (int i = 0; i < kMessages; ++i) {
    boost::asio::co_spawn(strand, sender(sh, i), boost::asio::detached);
  }
  ASSERT_FALSE(RunSync(vt::core::WaitEvent(sh->done, Context::Background())));
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(sh->replies[i], std::to_string(i + 1) + " m" + std::to_string(i)) << i;
  }
}

TEST_F(SubprocessProcessorTest, ReplyCarriageReturnIsDropped) {
  Start(R"({"name":"sed","args":["-u","s/$/\r/"]})");
  EXPECT_EQ(Send("x"), "x");
}

TEST_F(SubprocessProcessorTest, FramedCodecsThroughCat) {
  for (const char* codec : {"netstring", "length_prefixed_uint32_be"}) {
    Logs fresh;
    Result<std::shared_ptr<svc::Processor>> p =
        newSubprocessFromParsed(svc::ParsedJSON(SubprocessProcessorSpec(),
                                                std::string(R"({"name":"cat","codec_send":")") +
                                                    codec + R"(","codec_recv":")" + codec + "\"}"),
                                fresh.logger, clock);
    ASSERT_TRUE(p.ok()) << p.error().message();
    for (std::string content :
         {std::string("with\nline feeds,:"), std::string(), std::string("z")}) {
      Result<svc::MessageBatch> b =
          RunSync((*p)->Process(Context::Background(), svc::Message(content)));
      ASSERT_TRUE(b.ok()) << codec << ": " << b.error().message();
      EXPECT_EQ((*b)[0].AsBytes(), content) << codec;
    }
    EXPECT_FALSE(RunSync((*p)->Close(Context::Background())));
  }
}

TEST_F(SubprocessProcessorTest, StandardErrorFailsTheMessageAfterTheWindow) {
  Start(R"({"name":"sh","args":["-c",)"
        R"("while read l; do if [ \"$l\" = bad ]; then echo \"oops $l\" >&2; echo again >&2;)"
        R"( else echo \"ok $l\"; fi; done"]})");
  auto failing = std::async(std::launch::async, [&] { return Send("bad"); });
  // The window's timer is armed once the first standard-error line has arrived.
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; }));
  EXPECT_EQ(failing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(1));
  std::string got = failing.get();
  // Both lines, if the second came within the window; at least the first.
  EXPECT_EQ(got.rfind("error: oops bad", 0), 0u) << got;
  EXPECT_EQ(Send("fine"), "ok fine");
  EXPECT_GE(logs.Count("Failed to send message to subprocess: oops bad"), 1u);
}

TEST_F(SubprocessProcessorTest, ChildExitingAfterEveryReplyIsRestarted) {
  for (const char* script : {
           "read l; echo \\\"r $l\\\"",
           // What the child leaves running holds its output open; the child's exit still counts.
           "sleep 1000 & read l; echo \\\"r $l\\\"",
       }) {
    SCOPED_TRACE(script);
    Logs fresh;
    Result<std::shared_ptr<svc::Processor>> p = newSubprocessFromParsed(
        svc::ParsedJSON(SubprocessProcessorSpec(),
                        std::string(R"({"name":"sh","args":["-c",")") + script + "\"]}"),
        fresh.logger, clock);
    ASSERT_TRUE(p.ok()) << p.error().message();
    // Many rounds: the child's exit races the asking side for its reply, and a child that did
    // reply must be restarted at once (the clock here never reaches a back-off).
    for (int i = 0; i < 20; ++i) {
      std::string want = "r " + std::to_string(i);
      // Between an exit and the restart a message fails as closed or on the write.
      ASSERT_TRUE(Eventually([&] {
        Result<svc::MessageBatch> b =
            RunSync((*p)->Process(Context::Background(), svc::Message(std::to_string(i))));
        return b.ok() && (*b)[0].AsBytes() == want;
      })) << i;
    }
    EXPECT_TRUE(Eventually([&] { return fresh.Count("Subprocess exited") >= 2; }));
    EXPECT_GE(fresh.Count("Subprocess started"), 3u);
    EXPECT_FALSE(RunSync((*p)->Close(Context::Background())));
  }
}

TEST_F(SubprocessProcessorTest, ReplyOverMaxBufferRestartsTheChildAfterABackOff) {
  Start(R"({"name":"cat","max_buffer":8})");
  EXPECT_EQ(Send("short"), "short");
  EXPECT_EQ(Send("0123456789abcdef"), "error: type was closed");
  EXPECT_TRUE(Eventually(
      [&] { return logs.Count("Failed to read subprocess output: frame too long") == 1; }));
  // That child served a reply before, so it restarts at once.
  EXPECT_TRUE(Eventually([&] { return Send("again") == "again"; }));
  EXPECT_EQ(logs.Count("Subprocess started"), 2u);
  // A child that serves nothing is restarted only after a back-off, on the clock.
  EXPECT_EQ(Send("0123456789abcdef"), "error: type was closed");
  EXPECT_TRUE(Eventually([&] { return logs.Count("Subprocess started") == 3; }));
  EXPECT_EQ(Send("0123456789abcdef"), "error: type was closed");
  // The back-off's timer; the stopped child's kill timer (due after its grace) is not it.
  ASSERT_TRUE(Eventually([&] {
    return clock.PendingTimers() == 1 &&
           clock.NextDue() == clock.Now() + std::chrono::milliseconds(500);
  }));
  EXPECT_EQ(logs.Count("Subprocess started"), 3u);
  clock.Advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(Eventually([&] { return logs.Count("Subprocess started") == 4; }));
  EXPECT_EQ(Send("back"), "back");
}

TEST_F(SubprocessProcessorTest, CloseStopsAChildThatIgnoresTerm) {
  Start(R"({"name":"sh","args":["-c","trap '' TERM; echo ready; cat"]})");
  // The first reply is the stray "ready": it is drained, not taken as the reply.
  EXPECT_TRUE(Eventually([&] { return Send("x") == "x"; }));
  auto closing =
      std::async(std::launch::async, [&] { return RunSync(proc->Close(Context::Background())); });
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; }));
  clock.Advance(std::chrono::seconds(2));
  EXPECT_FALSE(closing.get());
  EXPECT_EQ(Send("y"), "error: type was closed");
}

// The child the processor started has gone on SIGTERM, but a process it left behind in its group
// ignores SIGTERM and holds the pipes: the escalation to SIGKILL must still reach it, or Close
// waits for readers that never see the end of the child's output.
TEST_F(SubprocessProcessorTest, CloseStopsADescendantThatIgnoresTerm) {
  vt::core::testing::TempDir dir("h41_desc");
  const std::string pid_file = dir.File("pid");
  Start(
      R"({"name":"sh","args":["-c","exec 3<&0; (trap '' TERM; exec cat <&3 3<&-) & echo $! > \"$0\"; wait",")" +
      pid_file + "\"]}");
  EXPECT_TRUE(Eventually([&] { return Send("x") == "x"; }));
  pid_t cat = 0;
  ASSERT_TRUE(Eventually([&] {
    std::ifstream in(pid_file);
    return static_cast<bool>(in >> cat) && cat > 0;
  }));
  auto closing = std::async(std::launch::async, [&] {
    auto bounded = vt::core::WithTimeout(Context::Background(), std::chrono::seconds(20));
    return RunSync(proc->Close(bounded.first));
  });
  while (closing.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    clock.Advance(std::chrono::seconds(3));
  }
  Error closed = closing.get();
  EXPECT_FALSE(closed) << closed.message();
  if (closed) {
    ::kill(cat, SIGKILL);  // so that the supervisor can end
    EXPECT_FALSE(RunSync(proc->Close(Context::Background())));
  }
  proc = nullptr;
}

TEST_F(SubprocessProcessorTest, ConstructionErrors) {
  struct Case {
    const char* json;
    const char* err;
  } cases[] = {
      {R"({"name":"cat","codec_recv":"nope"})", "invalid codec_recv option: nope"},
      {R"({"name":"cat","codec_send":"nope"})", "unrecognized codec_send value: nope"},
      {R"({"name":"no-such-program-h63"})", "no-such-program-h63"},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<svc::Processor>> p = Make(c.json);
    ASSERT_FALSE(p.ok()) << c.json;
    EXPECT_NE(p.error().message().find(c.err), std::string::npos) << p.error().message();
  }
  // A bad codec starts nothing.
  EXPECT_EQ(logs.Count("Subprocess started"), 0u);
}

}  // namespace
}  // namespace morva::impl::io
