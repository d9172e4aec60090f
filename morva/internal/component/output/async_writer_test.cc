#include "morva/internal/component/output/async_writer.h"

#include <atomic>
#include <future>
#include <stdexcept>

#include "morva/internal/batch/error.h"
#include "morva/internal/component/output/not_batched.h"
#include "morva/internal/component/output/test_util.h"

namespace morva::component::output {
namespace {

using testing::AckRecorder;
using testing::Eventually;
using testing::Harness;
using testing::MakeBatch;
using testing::ScriptedSink;
using vt::core::Error;

class AsyncWriterTest : public ::testing::Test, public Harness {
 protected:
  std::shared_ptr<AsyncWriter> Start(std::shared_ptr<ScriptedSink> sink, int max = 1,
                                     const std::string& type = "scripted") {
    auto w = NewAsyncWriter(type, max, sink, obs, {AsyncWriterWithClock(clock)});
    EXPECT_FALSE(w->Consume(queue));
    return w;
  }
  TransactionQueuePtr queue = std::make_shared<TransactionQueue>(0);
  AckRecorder rec;
};

TEST_F(AsyncWriterTest, WritesAcknowledgesCountsAndDrainsAtTheEndOfInput) {
  auto sink = std::make_shared<ScriptedSink>();
  auto w = Start(sink);
  EXPECT_TRUE(vt::core::Is(w->Consume(queue), ErrAlreadyStarted()));
  EXPECT_EQ(w->Consume(queue).message(), "type has already been started");
  Send(queue, rec.Make("t1", {"a", "b"}));
  Send(queue, rec.Make("t2", {"c"}));
  queue->Close();
  EXPECT_FALSE(Wait(*w));
  EXPECT_EQ(rec.Acks(), (std::vector<std::string>{"t1:ok", "t2:ok"}));
  EXPECT_EQ(sink->Written(), (std::vector<std::string>{"a,b", "c"}));
  EXPECT_EQ(Counter("output_sent"), 3);
  EXPECT_EQ(Counter("output_batch_sent"), 2);
  EXPECT_EQ(Counter("output_error"), 0);
  EXPECT_EQ(Counter("output_connection_up"), 1);
  // The fake clock stands still, so every write measured 0: recorded as 1 ns.
  metrics::TimerSnapshot lat = local->GetTimings()["output_latency_ns"];
  EXPECT_EQ(lat.Count(), 2);
  EXPECT_EQ(lat.Min(), 1);
  EXPECT_EQ(sink->Closes(), 1);
  EXPECT_FALSE(w->ConnectionStatus().AllActive());
}

TEST_F(AsyncWriterTest, ConnectionFailuresWaitTheBackOffOrTheGivenWait) {
  struct Case {
    std::vector<Error> failures;
    // Allowed range of each wait, in ms.
    std::vector<std::pair<int, int>> waits;
  };
  const Case cases[] = {
      {{Error("down 1"), Error("down 2"), Error("down 3")}, {{250, 750}, {375, 1125}, {500, 1500}}},
      {{ErrBackOff(Error("busy"), std::chrono::seconds(5)), Error("down")},
       {{5000, 5000}, {250, 750}}},
  };
  for (const Case& c : cases) {
    Harness h;
    auto sink = std::make_shared<ScriptedSink>();
    sink->connects.assign(c.failures.begin(), c.failures.end());
    auto w = NewAsyncWriter("scripted", 1, sink, h.obs, {AsyncWriterWithClock(h.clock)});
    auto q = std::make_shared<TransactionQueue>(0);
    ASSERT_FALSE(w->Consume(q));
    for (size_t i = 0; i < c.waits.size(); ++i) {
      ASSERT_TRUE(Eventually([&] { return h.clock.PendingTimers() > 0; }));
      ConnectionStatuses st = w->ConnectionStatus();
      EXPECT_FALSE(st.AllActive());
      EXPECT_EQ(st[0]->Err.message(), c.failures[i].message());
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(h.PassTimer()).count();
      EXPECT_GE(ms, c.waits[i].first);
      EXPECT_LE(ms, c.waits[i].second);
    }
    ASSERT_TRUE(Eventually([&] { return w->ConnectionStatus().AllActive(); }));
    EXPECT_EQ(h.Counter("output_connection_failed"), static_cast<int64_t>(c.failures.size()));
    EXPECT_EQ(h.Counter("output_connection_up"), 1);
    EXPECT_NE(h.out->Text().find("Failed to connect to scripted: " + c.failures[0].message()),
              std::string::npos);
    q->Close();
    EXPECT_FALSE(h.Wait(*w));
  }
}

TEST_F(AsyncWriterTest, LostConnectionReconnectsAndWritesTheSameBatchAgain) {
  auto sink = std::make_shared<ScriptedSink>();
  sink->writes = {ErrNotConnected(), ErrNotConnected()};
  auto w = Start(sink);
  Send(queue, rec.Make("t", {"a"}));
  queue->Close();
  EXPECT_FALSE(Wait(*w));
  // The upstream never sees the lost connection.
  EXPECT_EQ(rec.Acks(), (std::vector<std::string>{"t:ok"}));
  EXPECT_EQ(sink->Written(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(sink->connect_calls, 3);
  EXPECT_EQ(Counter("output_connection_lost"), 1);
  EXPECT_EQ(Counter("output_connection_up"), 2);
  // Only the second not-connected write, made inside the reconnection, counts as an error.
  EXPECT_EQ(Counter("output_error"), 1);
}

TEST_F(AsyncWriterTest, FailedWritesAreAcknowledgedWithTheirErrorAndLoggedByType) {
  struct Case {
    std::string type;
    bool logged;
  };
  for (const Case& c : {Case{"scripted", true}, Case{"reject", false}}) {
    Harness h("INFO");
    AckRecorder r;
    auto sink = std::make_shared<ScriptedSink>();
    sink->writes = {Error("boom")};
    auto w = NewAsyncWriter(c.type, 1, sink, h.obs, {AsyncWriterWithClock(h.clock)});
    auto q = std::make_shared<TransactionQueue>(0);
    ASSERT_FALSE(w->Consume(q));
    h.Send(q, r.Make("t", {"a"}));
    q->Close();
    EXPECT_FALSE(h.Wait(*w));
    EXPECT_EQ(r.Acks(), (std::vector<std::string>{"t:boom"})) << c.type;
    EXPECT_EQ(h.Counter("output_error"), 1);
    EXPECT_EQ(h.Counter("output_batch_sent"), 0);
    // "reject" logs its failures at debug level, below this log's level.
    EXPECT_EQ(
        h.out->Text().find("Failed to send message to " + c.type + ": boom") != std::string::npos,
        c.logged)
        << h.out->Text();
  }
}

TEST_F(AsyncWriterTest, WritesMadeAtOnceTakeTheAwaitedWritesPaths) {
  // A sink that writes at once answers the same way as one whose writes are tasks: delivered,
  // failed, reconnected and written again, closed; and a held write still waits as a task.
  struct Case {
    std::vector<Error> writes;
    std::vector<std::string> acks;
    std::vector<std::string> written;
    int connects;
    int immediate;  // writes made at once; those of a reconnection are tasks
  };
  const Case cases[] = {
      {{}, {"t1:ok", "t2:ok"}, {"a", "b"}, 1, 2},
      {{Error("boom")}, {"t1:boom", "t2:ok"}, {"b"}, 1, 2},
      {{ErrNotConnected(), ErrNotConnected()}, {"t1:ok", "t2:ok"}, {"a", "b"}, 3, 2},
      {{ErrTypeClosed()}, {"t1:type was closed"}, {}, 1, 1},
  };
  for (const Case& c : cases) {
    Harness h;
    AckRecorder r;
    auto sink = std::make_shared<ScriptedSink>();
    sink->immediate = true;
    sink->writes.assign(c.writes.begin(), c.writes.end());
    auto w = NewAsyncWriter("scripted", 1, sink, h.obs, {AsyncWriterWithClock(h.clock)});
    auto q = std::make_shared<TransactionQueue>(0);
    ASSERT_FALSE(w->Consume(q));
    h.Send(q, r.Make("t1", {"a"}));
    // A closed sink ends the writer: the second transaction finds nobody to take it.
    if (c.acks.size() > 1) h.Send(q, r.Make("t2", {"b"}));
    q->Close();
    EXPECT_FALSE(h.Wait(*w));
    EXPECT_EQ(r.Acks(), c.acks);
    EXPECT_EQ(sink->Written(), c.written);
    EXPECT_EQ(sink->connect_calls, c.connects);
    EXPECT_EQ(sink->immediate_calls, c.immediate);
    EXPECT_EQ(h.Counter("output_batch_sent"), static_cast<int64_t>(c.written.size()));
  }

  Harness h;
  AckRecorder r;
  auto sink = std::make_shared<ScriptedSink>();
  sink->immediate = true;
  sink->hold_writes = true;
  auto w = NewAsyncWriter("scripted", 1, sink, h.obs, {AsyncWriterWithClock(h.clock)});
  auto q = std::make_shared<TransactionQueue>(0);
  ASSERT_FALSE(w->Consume(q));
  h.Send(q, r.Make("t", {"a"}));
  ASSERT_TRUE(Eventually([&] { return sink->WriteCalls() == 1; }));
  EXPECT_EQ(r.Count(), 0u);
  sink->Release();
  ASSERT_TRUE(Eventually([&] { return r.Count() == 1; }));
  EXPECT_EQ(r.Acks(), (std::vector<std::string>{"t:ok"}));
  EXPECT_EQ(sink->immediate_calls, 0);
  q->Close();
  EXPECT_FALSE(h.Wait(*w));
}

TEST_F(AsyncWriterTest, ClosedSinkFailsTheTransactionInHandOnce) {
  // A sink that reports itself closed, and a reconnection cut short by the forced stop: both
  // end the write task, and the transaction is failed, never left unanswered.
  auto sink = std::make_shared<ScriptedSink>();
  sink->writes = {ErrTypeClosed()};
  auto w = Start(sink);
  Send(queue, rec.Make("t1", {"a"}));
  EXPECT_FALSE(Wait(*w));
  EXPECT_EQ(rec.Acks(), (std::vector<std::string>{"t1:type was closed"}));
  EXPECT_EQ(sink->Closes(), 1);

  Harness h;
  AckRecorder r;
  auto s2 = std::make_shared<ScriptedSink>();
  s2->writes = {ErrNotConnected()};
  s2->connects = {Error(), Error("down")};  // the first connection, then the reconnection fails
  auto w2 = NewAsyncWriter("scripted", 1, s2, h.obs, {AsyncWriterWithClock(h.clock)});
  auto q2 = std::make_shared<TransactionQueue>(0);
  ASSERT_FALSE(w2->Consume(q2));
  h.Send(q2, r.Make("t2", {"b"}));
  ASSERT_TRUE(Eventually([&] { return h.clock.PendingTimers() > 0; }));  // the back-off wait
  w2->TriggerCloseNow();
  EXPECT_FALSE(h.Wait(*w2));
  EXPECT_EQ(r.Acks(), (std::vector<std::string>{"t2:type was closed"}));
  EXPECT_TRUE(s2->Written().empty());
}

TEST_F(AsyncWriterTest, ForcedStopCutsWritesShortAndAnswersEachTransactionOnce) {
  auto sink = std::make_shared<ScriptedSink>();
  sink->hold_writes = true;
  auto w = Start(sink, 2);
  Send(queue, rec.Make("t1", {"a"}));
  Send(queue, rec.Make("t2", {"b"}));
  ASSERT_TRUE(Eventually([&] { return sink->WriteCalls() == 2; }));
  w->TriggerCloseNow();
  EXPECT_FALSE(Wait(*w));
  // Both writes were cancelled: failures, never successes, one each.
  EXPECT_EQ(rec.Count(), 2U);
  for (const auto& name : {"t1", "t2"}) {
    std::vector<Error> errs = rec.ErrorsOf(name);
    ASSERT_EQ(errs.size(), 1U);
    EXPECT_TRUE(errs[0]);
  }
  EXPECT_TRUE(sink->Written().empty());
}

// Write tasks start as transactions need them, never more than max_in_flight at once: with every
// write held, a further transaction finds nobody to take it until a write ends.
TEST_F(AsyncWriterTest, WritesInFlightGrowToTheMaximumAndNoFurther) {
  auto sink = std::make_shared<ScriptedSink>();
  sink->hold_writes = true;
  auto w = Start(sink, 3);
  for (const char* name : {"t1", "t2", "t3"}) Send(queue, rec.Make(name, {name}));
  ASSERT_TRUE(Eventually([&] { return sink->WriteCalls() == 3; }));
  message::Transaction fourth = rec.Make("t4", {"t4"});
  EXPECT_TRUE(vt::core::Is(queue->TrySend(std::move(fourth)), vt::xsync::ErrChannelFull()));
  EXPECT_EQ(sink->WriteCalls(), 3);
  sink->Release();
  Send(queue, rec.Make("t5", {"t5"}));
  queue->Close();
  EXPECT_FALSE(Wait(*w));
  EXPECT_EQ(rec.Count(), 4U);
  for (const char* name : {"t1", "t2", "t3", "t5"}) {
    std::vector<Error> errs = rec.ErrorsOf(name);
    ASSERT_EQ(errs.size(), 1U) << name;
    EXPECT_FALSE(errs[0]) << name;
  }
  EXPECT_EQ(sink->Written().size(), 4U);
}

// A sink whose writes throw.
class ThrowingSink final : public AsyncSink {
 public:
  vt::core::Task<Error> Connect(vt::core::Context) override { co_return Error(); }
  vt::core::Task<Error> Close(vt::core::Context) override { co_return Error(); }
  vt::core::Task<Error> WriteBatch(vt::core::Context, message::Batch) override {
    throw std::runtime_error("the sink broke");
    co_return Error();
  }
};

// Nothing beneath a write task would catch an exception from the sink: it stops the process with
// its message, as an escaping exception does in any task, rather than ending the task silently and
// leaving its transaction unanswered.
// Hands t to a write task, in this call when the task waits for it (the sender's call then makes
// the write and its acknowledgement), else through a send that waits; `inside` is true during
// the hand-over's call.
vt::core::Task<void> HandOver(TransactionQueuePtr q, message::Transaction t,
                              std::atomic<bool>* inside, std::promise<void>* done) {
  inside->store(true);
  const bool handed = q->TryHandOver(vt::core::Context(), t);
  inside->store(false);
  if (!handed) (void)co_await q->Send(vt::core::Context(), std::move(t));
  done->set_value();
}

// An acknowledgement answered at once that stops the writer, counting its answers.
struct StoppingAck {
  message::AckStart Start(const vt::core::Context&, Error err) const {
    answers->fetch_add(1);
    if (inside->load() && !stopped->exchange(true)) writer->TriggerCloseNow();
    return message::AckStart{std::move(err), {}};
  }
  std::atomic<int>* answers;
  std::atomic<bool>* inside;
  std::atomic<bool>* stopped;
  AsyncWriter* writer;
};

// A transaction handed to a waiting write task is written and answered in the sender's call; a
// stop that comes with that answer ends the task, with nothing of the transaction left to do.
TEST_F(AsyncWriterTest, AStopWithAnAnswerMadeInTheSendersCallEndsTheTask) {
  auto sink = std::make_shared<ScriptedSink>();
  sink->immediate = true;
  std::atomic<int> answers{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> stopped{false};
  std::shared_ptr<AsyncWriter> w = Start(sink);
  int sent = 0;
  // The hand-over makes the write in its call only once the task has parked in its wait.
  for (; sent < 1000 && !stopped.load(); ++sent) {
    std::promise<void> done;
    message::Transaction t = message::NewTransactionFunc(
        MakeBatch({"m" + std::to_string(sent)}),
        message::AckFunc(
            message::ForwardingAck(StoppingAck{&answers, &inside, &stopped, w.get()})));
    vt::core::Spawn(HandOver(queue, std::move(t), &inside, &done));
    done.get_future().wait();
  }
  ASSERT_TRUE(stopped.load());
  EXPECT_FALSE(Wait(*w));
  EXPECT_EQ(answers.load(), sent);
  EXPECT_EQ(static_cast<int>(sink->Written().size()), sent);
}

TEST(AsyncWriterDeathTest, AnExceptionEscapingAWriteStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto queue = std::make_shared<TransactionQueue>(0);
        auto w = NewAsyncWriter("throwing", 2, std::make_shared<ThrowingSink>(), nullptr);
        AckRecorder rec;
        if (!w->Consume(queue)) {
          (void)vt::core::RunSync(queue->Send(vt::core::Context(), rec.Make("t1", {"a"})));
          (void)vt::core::RunSync(w->WaitForClose(vt::core::Context()));
        }
      },
      "fatal: unhandled exception in task: the sink broke");
}

class SinglePayloadsTest : public AsyncWriterTest {
 protected:
  StreamedPtr StartSingle(std::shared_ptr<ScriptedSink> sink, int max) {
    auto w = NewAsyncWriter("scripted", max, sink, obs, {AsyncWriterWithClock(clock)});
    StreamedPtr s = OnlySinglePayloads(w);
    EXPECT_FALSE(s->Consume(queue));
    EXPECT_TRUE(vt::core::Is(s->Consume(queue), ErrAlreadyStarted()));
    return s;
  }
};

TEST_F(SinglePayloadsTest, BreaksBatchesUpAndNamesTheFailedMessages) {
  auto sink = std::make_shared<ScriptedSink>();
  sink->fail_message["b"] = Error("b failed");
  StreamedPtr s = StartSingle(sink, 2);
  Send(queue, rec.Make("three", {"a", "b", "c"}));
  Send(queue, rec.Make("empty", {}));
  Send(queue, rec.Make("one", {"d"}));
  queue->Close();
  EXPECT_FALSE(Wait(*s));
  std::vector<Error> three = rec.ErrorsOf("three");
  ASSERT_EQ(three.size(), 1U);
  EXPECT_EQ(three[0].message(), "b failed");
  const batch::Error* be = vt::core::As<batch::Error>(three[0]);
  ASSERT_NE(be, nullptr);
  EXPECT_EQ(be->IndexedErrors(), 1U);
  std::vector<std::string> failed;
  be->WalkPartsNaively([&](size_t i, message::Part&, const Error& e) {
    if (e) failed.push_back(std::to_string(i) + ":" + e.message());
    return true;
  });
  EXPECT_EQ(failed, (std::vector<std::string>{"1:b failed"}));
  EXPECT_EQ(rec.ErrorsOf("empty").size(), 1U);
  EXPECT_FALSE(rec.ErrorsOf("empty")[0]);
  // One message: the transaction itself reached the writer, whose answer went straight back.
  EXPECT_EQ(rec.ErrorsOf("one").size(), 1U);
  EXPECT_FALSE(rec.ErrorsOf("one")[0]);
  std::vector<std::string> written = sink->Written();
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(rec.Count(), 3U);
}

TEST_F(SinglePayloadsTest, ForcedStopFailsWhatWasNotWritten) {
  auto sink = std::make_shared<ScriptedSink>();
  sink->hold_writes = true;
  StreamedPtr s = StartSingle(sink, 1);
  Send(queue, rec.Make("two", {"a", "b"}));
  ASSERT_TRUE(Eventually([&] { return sink->WriteCalls() == 1; }));
  s->TriggerCloseNow();
  EXPECT_FALSE(Wait(*s));
  std::vector<Error> two = rec.ErrorsOf("two");
  ASSERT_EQ(two.size(), 1U);
  EXPECT_TRUE(two[0]);
  EXPECT_TRUE(sink->Written().empty());
  EXPECT_EQ(sink->Closes(), 1);
}

}  // namespace
}  // namespace morva::component::output
