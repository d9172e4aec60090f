#include "morva/internal/component/buffer/stream.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "gtest/gtest.h"
#include "morva/internal/component/test_util.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/xsync/wait.h"

namespace morva::component::buffer {
namespace {

using testing::Eventually;
using testing::Text;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

using testing::Memory;

class StreamTest : public ::testing::Test, public testing::Harness {
 protected:
  void SetUp() override {
    ASSERT_TRUE(obs);
    s_ = Stream::New("memory", mem_, obs, clock);
  }
  void Feed(const std::vector<std::string>& texts) {
    EXPECT_FALSE(vt::core::RunSync(in_->Send(Context(), up_.Make(texts))));
  }
  Result<message::Transaction> Take() { return testing::Take(s_->TransactionChan()); }
  void Ack(const message::Transaction& t, Error e) { EXPECT_FALSE(testing::Ack(t, std::move(e))); }
  Error Wait() { return testing::WaitClosed(*s_); }
  std::shared_ptr<Memory> mem_ = std::make_shared<Memory>();
  TransactionQueuePtr in_ = std::make_shared<TransactionQueue>(0);
  testing::Upstream up_;
  std::shared_ptr<Stream> s_;
};

TEST_F(StreamTest, DrainsTheBufferAfterTheUpstreamClosesAndPassesResultsBack) {
  ASSERT_FALSE(s_->Consume(in_));
  EXPECT_EQ(s_->Consume(in_).message(), "type has already been started");
  mem_->ack_twice = true;  // a second call of an upstream acknowledgement does nothing
  Feed({"a", "b"});
  Feed({"c"});
  in_->Close();
  Result<message::Transaction> t1 = Take();
  Result<message::Transaction> t2 = Take();
  ASSERT_TRUE(t1.ok() && t2.ok());
  EXPECT_EQ(Text(t2->Payload.At(0)), "c");
  EXPECT_EQ(Counter("buffer_received"), 3);
  EXPECT_EQ(Counter("buffer_batch_received"), 2);
  // Counted once the hand-over has returned to the buffer's loop, which may be just after the
  // take.
  EXPECT_TRUE(Eventually([&] { return Counter("buffer_sent") == 3; })) << Counter("buffer_sent");
  EXPECT_TRUE(Eventually([&] { return Counter("buffer_batch_sent") == 2; }));
  Ack(*t2, Error("rejected"));
  ASSERT_TRUE(Eventually([&] { return up_.Total() == 1; }));
  // Drained, but the queue stays open and the buffer unclosed until the last result is back.
  EXPECT_FALSE(s_->TransactionChan()->Closed());
  EXPECT_EQ(mem_->closes, 0);
  Ack(*t1, Error());
  EXPECT_FALSE(Wait());
  EXPECT_TRUE(s_->TransactionChan()->Closed());
  EXPECT_EQ(mem_->closes, 1);
  EXPECT_EQ(up_.Acks("a").size(), 1U);
  EXPECT_FALSE(up_.Acks("a").front());
  EXPECT_EQ(up_.Acks("c").front().message(), "rejected");
  EXPECT_EQ(mem_->second_ack_failures, 0);
}

TEST_F(StreamTest, AFailedWriteAnswersTheUpstreamWithItsError) {
  mem_->fail_writes = true;
  ASSERT_FALSE(s_->Consume(in_));
  Feed({"w"});
  ASSERT_TRUE(Eventually([&] { return up_.Total() == 1; }));
  EXPECT_EQ(up_.Acks("w").front().message(), "buffer full");
  EXPECT_EQ(Counter("buffer_received"), 0);
  in_->Close();
  EXPECT_FALSE(Wait());
}

TEST_F(StreamTest, ReadErrorsRetryThreeTimesAtOnceThenOncePerSecond) {
  {
    std::lock_guard lock(mem_->mu_);
    for (int i = 0; i < 5; ++i) mem_->read_errors.push_back(Error("disk"));
  }
  ASSERT_FALSE(s_->Consume(in_));
  for (int wait = 0; wait < 2; ++wait) {
    ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() > 0; }));
    EXPECT_EQ(*clock.NextDue() - clock.Now(), std::chrono::seconds(1));
    clock.Advance(std::chrono::seconds(1));
  }
  Feed({"r"});
  Result<message::Transaction> t = Take();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(Text(t->Payload.At(0)), "r");
  std::string log = out->Text();
  size_t n = 0;
  for (size_t at = log.find("Failed to read buffer: disk"); at != std::string::npos;
       at = log.find("Failed to read buffer: disk", at + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 5U);
  Ack(*t, Error());
  in_->Close();
  EXPECT_FALSE(Wait());
}

TEST_F(StreamTest, AGoodReadAfterErrorsLetsTheNextErrorsRetryAtOnceAgain) {
  auto failures = [&] {
    std::string log = out->Text();
    size_t n = 0;
    for (size_t at = log.find("Failed to read buffer: disk"); at != std::string::npos;
         at = log.find("Failed to read buffer: disk", at + 1)) {
      ++n;
    }
    return n;
  };
  auto fail_next_reads = [&](int n) {
    std::lock_guard lock(mem_->mu_);
    for (int i = 0; i < n; ++i) mem_->read_errors.push_back(Error("disk"));
  };
  fail_next_reads(4);
  ASSERT_FALSE(s_->Consume(in_));
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() > 0; }));
  EXPECT_EQ(failures(), 4U);
  clock.Advance(std::chrono::seconds(1));
  Feed({"r"});
  Result<message::Transaction> r = Take();
  ASSERT_TRUE(r.ok());
  // The second good read is held in the hand-over until it is taken; the errors queued meanwhile
  // come after two good reads in a row.
  Feed({"s"});
  ASSERT_TRUE(Eventually([&] { return mem_->reads == 2; }));
  fail_next_reads(4);
  Result<message::Transaction> s = Take();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(Text(s->Payload.At(0)), "s");
  // Three retries at once again, and the fourth waits: the pacing began anew.
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() > 0; }));
  EXPECT_EQ(failures(), 8U);
  EXPECT_EQ(*clock.NextDue() - clock.Now(), std::chrono::seconds(1));
  clock.Advance(std::chrono::seconds(1));
  Ack(*r, Error());
  Ack(*s, Error());
  in_->Close();
  EXPECT_FALSE(Wait());
}

TEST_F(StreamTest, AHardStopDropsTheBatchWaitingForTheDownstream) {
  ASSERT_FALSE(s_->Consume(in_));
  Feed({"h"});
  ASSERT_TRUE(Eventually([&] { return mem_->reads == 1; }));
  s_->TriggerCloseNow();
  EXPECT_FALSE(Wait());
  EXPECT_TRUE(s_->TransactionChan()->Closed());
  EXPECT_EQ(up_.Total(), 0U);
  EXPECT_EQ(mem_->closes, 1);
}

TEST_F(StreamTest, OnlyTheFirstDownstreamAnswerReachesTheBuffer) {
  ASSERT_FALSE(s_->Consume(in_));
  Feed({"once"});
  Result<message::Transaction> t = Take();
  ASSERT_TRUE(t.ok());
  Ack(*t, Error("first"));
  Ack(*t, Error());  // a second answer, of another result, changes nothing
  in_->Close();
  EXPECT_FALSE(Wait());
  ASSERT_EQ(up_.Acks("once").size(), 1U);
  EXPECT_EQ(up_.Acks("once").front().message(), "first");
  EXPECT_EQ(mem_->closes, 1);
}

TEST_F(StreamTest, AnAnswerAfterAHardStopIsDroppedAndTheLayerStillCloses) {
  ASSERT_FALSE(s_->Consume(in_));
  Feed({"late"});
  Result<message::Transaction> t = Take();
  ASSERT_TRUE(t.ok());
  // Held downstream at the hard stop: the layer closes without its answer.
  s_->TriggerCloseNow();
  EXPECT_FALSE(Wait());
  EXPECT_EQ(mem_->closes, 1);
  Ack(*t, Error());
  EXPECT_EQ(up_.Total(), 0U);
}

TEST_F(StreamTest, WritesLeftInTheBufferAfterAHardStopDoNotKeepTheLayerAlive) {
  ASSERT_FALSE(s_->Consume(in_));
  Feed({"read"});  // read back out, then dropped at the hard stop
  ASSERT_TRUE(Eventually([&] { return mem_->reads == 1; }));
  Feed({"kept"});  // never read: the buffer keeps it with its acknowledgement
  s_->TriggerCloseNow();
  EXPECT_FALSE(Wait());
  std::weak_ptr<Stream> layer = s_;
  std::weak_ptr<Memory> buffer = mem_;
  s_.reset();
  mem_.reset();
  // The layer's tasks end on their own after the stop; then nothing is left holding either.
  EXPECT_TRUE(Eventually([&] { return layer.expired() && buffer.expired(); }));
  EXPECT_EQ(up_.Total(), 0U);
}

// A buffer that has stored what it was given by the time Write returns (StoresOnWrite): a write
// can be held open until the test lets it go, or refused.
class Storing final : public ReaderWriter {
 public:
  Task<Error> Close(Context) override { co_return Error(); }
  void EndOfInput() override { q_.Close(); }
  Task<Result<ReadResult>> Read(Context ctx) override {
    vt::xsync::Received<message::Batch> got = co_await q_.Receive(ctx);
    if (!got.ok()) co_return ErrTypeClosed();
    ReadResult r;
    r.batch = std::move(*got);
    r.ack = message::NoopAck;
    co_return r;
  }
  Task<Error> Write(Context ctx, message::Batch b, AckFunc ack) override {
    if (ack) given_a_function = true;
    writing = true;
    (void)co_await vt::xsync::AwaitEvent(release, ctx);
    writing = false;
    if (refuse) co_return Error("no room");
    stored++;
    co_return q_.TrySend(std::move(b));
  }
  bool StoresOnWrite() const override { return true; }

  vt::core::Event release;
  std::atomic<bool> writing{false}, refuse{false}, given_a_function{false};
  std::atomic<int> stored{0};

 private:
  vt::xsync::Channel<message::Batch> q_{8};
};

// With such a buffer the layer answers each upstream transaction itself: once, and only after
// the write has stored it; a refused write is answered with its error, and nothing is counted.
TEST_F(StreamTest, ABufferThatStoresOnWriteHasItsWritesAnsweredOnceTheyReturn) {
  auto storing = std::make_shared<Storing>();
  std::shared_ptr<Stream> s = Stream::New("memory", storing, obs, clock);
  ASSERT_FALSE(s->Consume(in_));
  Feed({"a"});
  ASSERT_TRUE(Eventually([&] { return storing->writing.load(); }));
  // Not stored yet: not answered yet.
  EXPECT_EQ(up_.Total(), 0U);
  storing->release.Set();
  ASSERT_TRUE(Eventually([&] { return up_.Total() == 1; }));
  EXPECT_EQ(storing->stored, 1);
  ASSERT_EQ(up_.Acks("a").size(), 1U);
  EXPECT_FALSE(up_.Acks("a").front());
  // Counted once the answer has returned to the layer's loop, which may be just after it reached
  // the upstream.
  EXPECT_TRUE(Eventually([&] { return Counter("buffer_received") == 1; }))
      << Counter("buffer_received");
  EXPECT_TRUE(Eventually([&] { return Counter("buffer_batch_received") == 1; }));
  storing->refuse = true;
  Feed({"r", "s"});
  ASSERT_TRUE(Eventually([&] { return up_.Total() == 2; }));
  ASSERT_EQ(up_.Acks("r").size(), 1U);
  EXPECT_EQ(up_.Acks("r").front().message(), "no room");
  EXPECT_EQ(Counter("buffer_received"), 1);
  EXPECT_FALSE(storing->given_a_function);
  in_->Close();
  Result<message::Transaction> t = testing::Take(s->TransactionChan());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(Text(t->Payload.At(0)), "a");
  Ack(*t, Error());
  EXPECT_FALSE(testing::WaitClosed(*s));
  EXPECT_EQ(up_.Total(), 2U);
}

TEST_F(StreamTest, WaitingOnALayerThatNeverConsumedEndsWithTheContext) {
  auto [ctx, cancel] = vt::core::WithCancel(Context());
  cancel();
  EXPECT_TRUE(vt::core::Is(vt::core::RunSync(s_->WaitForClose(ctx)), vt::core::ErrCanceled()));
}

}  // namespace
}  // namespace morva::component::buffer
