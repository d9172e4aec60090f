/*
 * Runs the output batcher between a test queue and a scripted sink, and checks both what the sink
 * was given and which answer each transaction received. Most tests send named transactions through
 * the recorder, close the queue, wait for the output to stop and only then compare, because
 * answers come from tasks that run beside the main loop. Timers run on the harness clock, so a
 * test decides when a period passes. The last test leaves the batcher out and covers the wrapping
 * of an output with pipelines.
 */
#include "morva/internal/component/output/batcher/batcher.h"

#include <map>
#include <random>
#include <set>

#include "morva/internal/batch/error.h"
#include "morva/internal/component/output/async_writer.h"
#include "morva/internal/component/output/not_batched.h"
#include "morva/internal/component/output/test_util.h"
#include "morva/internal/component/output/with_pipeline.h"
#include "morva/internal/tarquish/startup.h"

namespace morva::component::output::batcher {
namespace {

using testing::AckRecorder;
using testing::Eventually;
using testing::Harness;
using testing::ScriptedSink;
using vt::core::Error;
using vt::core::Result;
using Batches = std::vector<message::Batch>;

// A policy processor that fails, or drops every batch.
class Proc final : public processor::V1 {
 public:
  explicit Proc(bool fail) : fail_(fail) {}
  vt::core::Task<Error> Close(vt::core::Context) override { co_return Error(); }
  // Both outcomes leave the batcher nothing to send: the error makes the flush fail, and the empty
  // list makes it succeed without a batch. The loop handles these in separate branches, so one
  // class with a flag reaches both.
  vt::core::Task<Result<Batches>> ProcessBatch(vt::core::Context, message::Batch) override {
    if (fail_) co_return Error("archive failed");
    co_return Batches{};
  }

 private:
  bool fail_;
};

class BatcherTest : public ::testing::Test, public Harness {
 protected:
  void SetUp() override {
    // The static makes startup run once per process, while its stored result is still asserted
    // before each test.
    static const Error started = tarquish::Start(tarquish::DefaultSteps());
    ASSERT_FALSE(started) << started.message();
  }
  batch::policy::Deps Deps(std::vector<processor::V1Ptr> procs = {}) {
    batch::policy::Deps d;
    d.logger = obs->Logger();
    d.metrics = obs->Metrics();
    d.mapping_env = tarquish::Environment::GlobalEnvironment();
    d.processors = std::move(procs);
    // The period timer must run on the same clock that PassTimer moves; NewFromConfig also
    // dereferences this pointer for any policy that is not a no-op.
    d.clock = &clock;
    return d;
  }
  // A batcher over an async writer over the sink.
  StreamedPtr Start(batch::policy::Config conf, std::vector<processor::V1Ptr> procs = {},
                    int max_in_flight = 1) {
    writer = NewAsyncWriter("scripted", max_in_flight, sink, obs, {AsyncWriterWithClock(clock)});
    Result<StreamedPtr> b = NewFromConfig(conf, writer, Deps(std::move(procs)));
    EXPECT_TRUE(b.ok()) << b.error().message();
    // Holds only for a policy that does something. A no-op config would return the writer itself,
    // and the test would then pass without a batcher in the path.
    EXPECT_NE(b->get(), writer.get());
    EXPECT_FALSE((*b)->Consume(queue));
    return *b;
  }
  batch::policy::Config Count(int64_t n) {
    batch::policy::Config c;
    c.Count = n;
    return c;
  }

  std::shared_ptr<ScriptedSink> sink = std::make_shared<ScriptedSink>();
  std::shared_ptr<AsyncWriter> writer;
  TransactionQueuePtr queue = std::make_shared<TransactionQueue>(0);
  AckRecorder rec;
};

TEST_F(BatcherTest, NoopPoliciesAddNoLayerAndBadOnesAreRefused) {
  auto w = NewAsyncWriter("scripted", 1, sink, obs);
  // A count of 1 would change nothing, so the child comes back as the same pointer, not as an
  // equivalent wrapper.
  Result<StreamedPtr> same = NewFromConfig(Count(1), w, Deps());
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->get(), w.get());
  batch::policy::Config only_procs;
  // Processors alone keep the config from being a no-op, so it reaches the policy's constructor,
  // which refuses it for having no trigger.
  only_procs.Processors.push_back(value::Value::MakeObject({}));
  Result<StreamedPtr> bad = NewFromConfig(only_procs, w, Deps());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "failed to construct batch policy: batch policy must have at least one active trigger");
}

TEST_F(BatcherTest, TransactionsTravelWholeAndSecondConsumeIsRefused) {
  // With a limit of 10, t1 leaves 6 messages pending and t2 raises that to 12, which flushes. The
  // batch overshoots because t2 is not split, and t3 starts the next one.
  StreamedPtr b = Start(Count(10));
  // The refusal comes before the queue argument is looked at, so the first Consume keeps reading
  // the same queue undisturbed.
  EXPECT_TRUE(vt::core::Is(b->Consume(queue), ErrAlreadyStarted()));
  Send(queue, rec.Make("t1", {"a", "b", "c", "d", "e", "f"}));
  Send(queue, rec.Make("t2", {"g", "h", "i", "j", "k", "l"}));
  Send(queue, rec.Make("t3", {"m"}));
  queue->Close();
  EXPECT_FALSE(Wait(*b));
  // Twelve messages in the first batch; the rest flushed at the end of the input.
  EXPECT_EQ(sink->Written(), (std::vector<std::string>{"a,b,c,d,e,f,g,h,i,j,k,l", "m"}));
  EXPECT_EQ(rec.Acks(), (std::vector<std::string>{"t1:ok", "t2:ok", "t3:ok"}));
  EXPECT_EQ(sink->Closes(), 1);
}

TEST_F(BatcherTest, BatchResultsAreNarrowedToEachTransaction) {
  sink->write_fn = [](const message::Batch& b) -> Error {
    // Fails the message "d" alone, by its position in the written batch.
    for (size_t i = 0; i < b.Len(); ++i) {
      if (testing::Text(b.At(i)) == "d") {
        // The error covers the whole batch but marks a single index. For the batch a,b,c,d that is
        // index 3, which lies in t2's part (2 to 3), so t1 (0 to 1) is answered with success.
        batch::Error be = batch::NewError(b, Error("d failed"));
        be.Failed(static_cast<int64_t>(i), Error("d failed"));
        return be.ToError();
      }
    }
    return Error();
  };
  StreamedPtr b = Start(Count(4));
  Send(queue, rec.Make("t1", {"a", "b"}));
  Send(queue, rec.Make("t2", {"c", "d"}));
  queue->Close();
  EXPECT_FALSE(Wait(*b));
  EXPECT_EQ(rec.Acks(), (std::vector<std::string>{"t1:ok", "t2:d failed"}));
}

TEST_F(BatcherTest, PeriodFlushesAndTheEndOfInputWaitsForIt) {
  batch::policy::Config c;
  // No count is set, so three messages stay pending until the timer fires.
  c.Period = "1s";
  StreamedPtr b = Start(c);
  Send(queue, rec.Make("t1", {"a", "b", "c"}));
  EXPECT_EQ(PassTimer(), std::chrono::seconds(1));
  // The answer is passed on by a separately spawned task, so it has to be polled for.
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 1; }));
  EXPECT_EQ(sink->Written(), (std::vector<std::string>{"a,b,c"}));
  // The input ends with messages pending: they go once the period has passed, not before.
  Send(queue, rec.Make("t2", {"d", "e", "f"}));
  queue->Close();
  // The loop is waiting for the period to fire, so the short deadline must run out first. A
  // batcher that flushed at the end of input would stop here instead.
  EXPECT_TRUE(vt::core::Is(
      vt::core::RunSync(b->WaitForClose(
          vt::core::WithTimeout(vt::core::Context(), std::chrono::milliseconds(20)).first)),
      vt::core::ErrDeadlineExceeded()));
  EXPECT_EQ(sink->Written().size(), 1U);
  PassTimer();
  EXPECT_FALSE(Wait(*b));
  EXPECT_EQ(sink->Written(), (std::vector<std::string>{"a,b,c", "d,e,f"}));
  EXPECT_EQ(rec.Acks(), (std::vector<std::string>{"t1:ok", "t2:ok"}));
}

TEST_F(BatcherTest, FailedFlushesFailAtOnceAndDroppedOnesCountAsDelivered) {
  struct Case {
    bool fail;
    std::string ack;
  };
  // Either way the transactions are answered at once, before the input ends: an input that
  // waits for their answers before it closes would otherwise never close.
  for (const Case& c : {Case{true, ":archive failed"}, Case{false, ":ok"}}) {
    Harness h;
    AckRecorder r;
    auto s = std::make_shared<ScriptedSink>();
    auto w = NewAsyncWriter("scripted", 1, s, h.obs, {AsyncWriterWithClock(h.clock)});
    batch::policy::Deps d = Deps({std::make_shared<Proc>(c.fail)});
    Result<StreamedPtr> b = NewFromConfig(Count(2), w, std::move(d));
    ASSERT_TRUE(b.ok());
    auto q = std::make_shared<TransactionQueue>(0);
    ASSERT_FALSE((*b)->Consume(q));
    h.Send(q, r.Make("t1", {"a"}));
    h.Send(q, r.Make("t2", {"b"}));
    // Checked before the queue is closed, so the answers cannot be owed to the end of the input.
    ASSERT_TRUE(Eventually([&] { return r.Count() == 2; }));
    q->Close();
    EXPECT_FALSE(h.Wait(**b));
    EXPECT_EQ(r.Acks(), (std::vector<std::string>{"t1" + c.ack, "t2" + c.ack}));
    EXPECT_TRUE(s->Written().empty());
  }
}

TEST_F(BatcherTest, ForcedStopNeverAnswersTwiceOrFalsely) {
  sink->hold_writes = true;
  batch::policy::Config c = Count(2);
  // Long enough that the period plays no part: t2's single message stays below the count of 2 and
  // is still pending when the stop comes.
  c.Period = "1h";
  StreamedPtr b = Start(c);
  Send(queue, rec.Make("t1", {"a", "b"}));  // flushed and held in the sink
  // Without this wait the stop could overtake the first batch, and t1 would not be in flight as
  // the test needs.
  ASSERT_TRUE(Eventually([&] { return sink->WriteCalls() == 1; }));
  Send(queue, rec.Make("t2", {"c"}));  // pending in the policy
  b->TriggerCloseNow();
  EXPECT_FALSE(Wait(*b));
  // t2 must be answered, since the loop fails whatever is still pending before it stops. t1 may
  // stay unanswered, because the task waiting for its result gives up at the stop.
  EXPECT_TRUE(Eventually([&] { return !rec.ErrorsOf("t2").empty(); }));
  for (const auto& name : {"t1", "t2"}) {
    std::vector<Error> errs = rec.ErrorsOf(name);
    EXPECT_LE(errs.size(), 1U) << name;
    // Nothing was written, so an answer without an error would be false.
    for (const Error& e : errs) EXPECT_TRUE(e) << name;
  }
  EXPECT_TRUE(sink->Written().empty());
}

TEST_F(BatcherTest, ThroughEveryLayerEachTransactionIsAnsweredOnceAndTruthfully) {
  // Batches of whole transactions, broken into single messages written three at a time; the
  // sink refuses every message holding an "x". A transaction succeeds exactly when the sink
  // wrote all of its messages.
  sink->fail_message["x"] = Error("refused");
  writer = NewAsyncWriter("scripted", 3, sink, obs, {AsyncWriterWithClock(clock)});
  // Up to 4 messages can be pending without a flush, and the next transaction adds at most 4, so
  // batches hold up to 8 messages and often span several transactions.
  batch::policy::Config c = Count(5);
  Result<StreamedPtr> b = NewFromConfig(c, OnlySinglePayloads(writer), Deps());
  ASSERT_TRUE(b.ok());
  ASSERT_FALSE((*b)->Consume(queue));
  // A fixed seed gives the same transactions on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::map<std::string, std::vector<std::string>> sent;
  for (int i = 0; i < 40; ++i) {
    std::vector<std::string> msgs;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int j = 0; j < n; ++j) {
      // The "i.j" prefix makes each text unique, as in "12.0x", so finding it in the written set
      // identifies one message of one transaction.
      msgs.push_back(std::to_string(i) + "." + std::to_string(j) + (rng() % 7 == 0 ? "x" : ""));
    }
    const std::string name = "t" + std::to_string(i);
    sent[name] = msgs;
    Send(queue, rec.Make(name, msgs));
  }
  queue->Close();
  EXPECT_FALSE(Wait(**b));
  std::set<std::string> written;
  for (const std::string& w : sink->Written()) written.insert(w);
  // Together with the check of one answer per name below, this rules out lost and doubled answers.
  EXPECT_EQ(rec.Count(), sent.size());
  for (const auto& [name, msgs] : sent) {
    std::vector<Error> errs = rec.ErrorsOf(name);
    ASSERT_EQ(errs.size(), 1U) << name;
    bool all_written = true;
    for (const std::string& m : msgs) all_written = all_written && written.count(m) == 1;
    // Checks both directions: no success with a message missing, and no failure when everything
    // was written.
    EXPECT_EQ(!errs[0], all_written) << name;
    if (errs[0]) {
      EXPECT_EQ(errs[0].message(), "refused") << name;
    }
  }
}

// Appends a tag to every message and passes the result back to the upstream transaction.
class TagPipeline final : public processor::Pipeline {
 public:
  explicit TagPipeline(std::string tag) : tag_(std::move(tag)) {}
  Error Consume(TransactionQueuePtr q) override {
    // Run gets copies of the queues, the tag and the event, so the task does not depend on this
    // object staying alive.
    vt::core::Executor::Default().Spawn(Run(q, out_, tag_, stopped_));
    return Error();
  }
  TransactionQueuePtr TransactionChan() override { return out_; }
  void TriggerCloseNow() override {}
  vt::core::Task<Error> WaitForClose(vt::core::Context ctx) override {
    co_return co_await vt::xsync::AwaitEvent(stopped_, ctx);
  }

 private:
  // Takes the transaction by value so that the coroutine's own frame holds it while the answer is
  // awaited, whatever happens to the callback that started it.
  static vt::core::Task<Error> Pass(message::Transaction t, vt::core::Context c, Error e) {
    co_return co_await t.Ack(c, e);
  }
  static vt::core::Task<void> Run(TransactionQueuePtr in, TransactionQueuePtr out, std::string tag,
                                  vt::core::Event stopped) {
    for (;;) {
      vt::xsync::Received<message::Transaction> got = co_await in->Receive(vt::core::Context());
      if (!got.ok()) break;
      message::Transaction t = std::move(*got);
      std::vector<std::string> msgs;
      for (size_t i = 0; i < t.Payload.Len(); ++i)
        msgs.push_back(testing::Text(t.Payload.At(i)) + tag);
      // Links the new transaction to the one it replaces: the answer given downstream goes back
      // unchanged to the upstream transaction.
      message::AckFunc ack = [t](vt::core::Context c, Error e) { return Pass(t, c, e); };
      message::Transaction next = message::NewTransactionFunc(testing::MakeBatch(msgs), ack);
      (void)co_await out->Send(vt::core::Context(), std::move(next));
    }
    // Closing the output passes the end of input on to the next stage, and the stop is reported
    // only after that.
    out->Close();
    stopped.Set();
  }
  std::string tag_;
  TransactionQueuePtr out_ = std::make_shared<TransactionQueue>(0);
  vt::core::Event stopped_;
};

TEST_F(BatcherTest, PipelinesRunInFrontOfTheOutputInTheirOrder) {
  auto w = NewAsyncWriter("scripted", 1, sink, obs, {AsyncWriterWithClock(clock)});
  auto ctor = [](std::string tag) -> processor::PipelineConstructorFunc {
    return [tag]() -> Result<processor::PipelinePtr> {
      return processor::PipelinePtr(std::make_shared<TagPipeline>(tag));
    };
  };
  // The first constructor's pipeline sees the message first: "m" becomes "m+A", then "m+A+B". The
  // answer travels back the other way.
  Result<StreamedPtr> out = WrapWithPipelines(w, {ctor("+A"), ctor("+B")});
  ASSERT_TRUE(out.ok());
  ASSERT_FALSE((*out)->Consume(queue));
  Send(queue, rec.Make("t", {"m"}));
  queue->Close();
  EXPECT_FALSE(Wait(**out));
  EXPECT_EQ(sink->Written(), (std::vector<std::string>{"m+A+B"}));
  EXPECT_EQ(rec.Acks(), (std::vector<std::string>{"t:ok"}));

  // The first pipeline is built without trouble, yet the second one's error fails the whole call
  // and comes back with its message unchanged.
  auto failing = []() -> Result<processor::PipelinePtr> { return Error("no pipeline"); };
  Result<StreamedPtr> bad =
      WrapWithPipelines(NewAsyncWriter("scripted", 1, sink, obs), {ctor("+A"), failing});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "no pipeline");
}

}  // namespace
}  // namespace morva::component::output::batcher
