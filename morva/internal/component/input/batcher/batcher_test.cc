/*
 * Drives the batching layer from both ends: a hand-fed child input sends transactions in, the test
 * takes the batches that come out, and the answers are read back where the senders get them. The
 * fixture builds an actual policy on a fake clock, so a period passes only when a test advances
 * the clock. Start must run before batches are taken or the close is awaited, since it creates the
 * batcher. Answers are looked up by the first text of the transaction they belong to. A last test
 * runs pipelines behind the same kind of child, without a batcher.
 */
#include "morva/internal/component/input/batcher/batcher.h"

#include <atomic>
#include <map>
#include <string>

#include "gtest/gtest.h"
#include "morva/internal/batch/error.h"
#include "morva/internal/component/input/with_pipeline.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/pipeline/processor.h"
#include "morva/internal/tarquish/startup.h"
#include "pkg/core/executor.h"

namespace morva::component::input::batcher {
namespace {

using testing::Eventually;
using testing::Text;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
using Batches = std::vector<message::Batch>;

// A policy processor: fails, or drops the first batch it sees and passes the rest.
class PolicyProc final : public processor::V1 {
 public:
  explicit PolicyProc(bool fail) : fail_(fail) {}
  Task<Error> Close(Context) override { co_return Error(); }
  Task<Result<Batches>> ProcessBatch(Context, message::Batch b) override {
    if (fail_) co_return Error("policy processor broke");
    Batches out;
    // The comparison uses the count before the increment: the first call sees 0 and returns an
    // empty list, which is a drop and not an error; the second sees 1 and passes its batch on.
    if (calls_++ > 0) out.push_back(b);
    co_return out;
  }

 private:
  bool fail_;
  int calls_ = 0;
};

class BatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A function-local static, so the startup steps run once per process, however many tests use
    // the fixture; the kept result is asserted again before each test.
    static const Error started = tarquish::Start(tarquish::DefaultSteps());
    ASSERT_FALSE(started) << started.message();
    log::ModularPtr l = testing::DebugLogger(out_);
    ASSERT_TRUE(l);
    logger_ = l;
  }
  // Puts a new batcher on the child held in child_ at this moment, so a test that wants a fresh
  // child must replace child_ before the call.
  void Start(batch::policy::Config c, std::vector<processor::V1Ptr> procs = {}) {
    batch::policy::Deps d;
    d.logger = logger_;
    d.metrics = metrics::NewNamespaced(local_);
    d.mapping_env = tarquish::Environment::GlobalEnvironment();
    d.processors = std::move(procs);
    // The policy and the batcher share this clock, so one Advance moves time for both.
    d.clock = &clock_;
    auto policy = batch::policy::Batcher::New(c, d);
    ASSERT_TRUE(policy.ok()) << policy.error().message();
    b_ = Impl::New(std::move(*policy), child_, logger_, clock_);
  }
  void Feed(const std::vector<std::string>& texts) {
    EXPECT_FALSE(vt::core::RunSync(child_->q->Send(Context(), up_.Make(texts))));
  }
  // A failed take is recorded and gives an empty transaction, so the calling test still has
  // something to inspect instead of reading a missing value.
  message::Transaction Take() {
    Result<message::Transaction> got = testing::Take(b_->TransactionChan());
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? std::move(*got) : message::NewTransaction(message::Batch(), nullptr);
  }
  // The expectation is about delivering the answer; e, the result being reported, may well be an
  // error.
  void Ack(const message::Transaction& t, Error e) { EXPECT_FALSE(testing::Ack(t, std::move(e))); }
  Error Wait() { return testing::WaitClosed(*b_); }
  batch::policy::Config Count(int64_t n) {
    batch::policy::Config c;
    c.Count = n;
    return c;
  }

  // Declared before local_, whose initialiser takes its address. Members are destroyed in reverse
  // order, so the clock is also still there when b_ is released.
  vt::core::FakeClock clock_;
  std::shared_ptr<metrics::Local> local_ = metrics::NewLocal(&clock_);
  std::shared_ptr<log::testing::CaptureOutput> out_ =
      std::make_shared<log::testing::CaptureOutput>();
  log::ModularPtr logger_;
  std::shared_ptr<testing::ManualInput> child_ = std::make_shared<testing::ManualInput>();
  testing::Upstream up_;
  std::shared_ptr<Impl> b_;
};

// The first transaction leaves 6 messages pending, under the count of 10; the second makes 12. All
// 12 go out together, because a transaction is not split to meet the count exactly.
TEST_F(BatcherTest, WholeTransactionsFormABatchAndEachGetsItsOwnPartOfTheResult) {
  Start(Count(10));
  Feed({"a0", "a1", "a2", "a3", "a4", "a5"});
  Feed({"b0", "b1", "b2", "b3", "b4", "b5"});
  message::Transaction t = Take();
  ASSERT_EQ(t.Payload.Len(), 12U);
  EXPECT_EQ(Text(t.Payload.At(6)), "b0");
  batch::Error be = batch::NewError(t.Payload, Error("b2 bad"));
  // Index 8 is b2: six messages of the first transaction, then b0 and b1. The first transaction
  // has no failed message and is answered without error, the second gets b2's error.
  be.Failed(8, Error("b2 bad"));
  Ack(t, be.ToError());
  ASSERT_TRUE(Eventually([&] { return up_.Total() == 2; }));
  EXPECT_FALSE(up_.Acks("a0").front());
  EXPECT_EQ(up_.Acks("b0").front().message(), "b2 bad");
  child_->q->Close();
  EXPECT_FALSE(Wait());
  EXPECT_EQ(child_->closed_now, 1);
  EXPECT_TRUE(b_->TransactionChan()->Closed());
  EXPECT_NE(out_->Text().find("Pending acks resolved."), std::string::npos);
}

TEST_F(BatcherTest, APeriodHandsOnWhatIsPendingOnceItHasPassed) {
  batch::policy::Config c;
  c.Period = "1s";
  Start(c);
  Feed({"p0", "p1", "p2"});
  // The timer must be armed before the clock moves. Armed after the advance, its deadline would
  // lie another second ahead and nothing would be handed on.
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() > 0; }));
  clock_.Advance(std::chrono::seconds(1));
  message::Transaction t = Take();
  EXPECT_EQ(t.Payload.Len(), 3U);
  Ack(t, Error());
  ASSERT_TRUE(Eventually([&] { return up_.Total() == 1; }));
  b_->TriggerCloseNow();
  EXPECT_FALSE(Wait());
}

// A batch made by its count leaves the period's timer running: what comes after it is handed on
// when that timer fires, not a whole period after the batch.
TEST_F(BatcherTest, ABatchByCountLeavesThePeriodsTimerRunning) {
  batch::policy::Config c = Count(2);
  c.Period = "1s";
  Start(c);
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() > 0; }));
  Feed({"a"});
  // The clock now stands at 600 ms and b completes the count of 2, while the timer set at 0 is
  // still due at 1000 ms. Had the batch restarted it, the deadline would be 1600 ms and the later
  // advance by 400 ms would release nothing.
  clock_.Advance(std::chrono::milliseconds(600));
  Feed({"b"});
  message::Transaction first = Take();
  ASSERT_EQ(first.Payload.Len(), 2U);
  Ack(first, Error());
  // The child's queue holds nothing: c has reached the loop when the send returns.
  Feed({"c"});
  clock_.Advance(std::chrono::milliseconds(400));  // the deadline the period set at the start
  message::Transaction second = Take();
  ASSERT_EQ(second.Payload.Len(), 1U);
  EXPECT_EQ(Text(second.Payload.At(0)), "c");
  Ack(second, Error());
  ASSERT_TRUE(Eventually([&] { return up_.Total() == 3; }));
  b_->TriggerCloseNow();
  EXPECT_FALSE(Wait());
}

TEST_F(BatcherTest, FailedPolicyProcessorsFailThePendingTransactionsAtOnce) {
  Start(Count(2), {std::make_shared<PolicyProc>(true)});
  Feed({"x0", "x1"});
  ASSERT_TRUE(Eventually([&] { return up_.Total() == 1; }));
  EXPECT_EQ(up_.Acks("x0").front().message(), "policy processor broke");
  EXPECT_EQ(b_->TransactionChan()->Len(), 0U);
  child_->q->Close();
  EXPECT_FALSE(Wait());
  // Still one answer: stopping must not answer the failed transaction a second time.
  EXPECT_EQ(up_.Total(), 1U);
}

TEST_F(BatcherTest, ADroppedFlushIsAnsweredAtOnceAsDelivered) {
  Start(Count(2), {std::make_shared<PolicyProc>(false)});
  Feed({"d0", "d1"});  // dropped by the processor
  // Answered without waiting for another batch, which may never come.
  ASSERT_TRUE(Eventually([&] { return up_.Total() == 1; }));
  // No error here: to its sender a dropped transaction counts as delivered.
  EXPECT_FALSE(up_.Acks("d0").front());
  Feed({"e0", "e1"});
  message::Transaction t = Take();
  ASSERT_EQ(t.Payload.Len(), 2U);
  EXPECT_EQ(Text(t.Payload.At(0)), "e0");
  Ack(t, Error("down"));
  ASSERT_TRUE(Eventually([&] { return up_.Total() == 2; }));
  // The failure of the later batch must not reach d0, which keeps the single answer it already
  // had.
  EXPECT_EQ(up_.Acks("d0").size(), 1U);
  EXPECT_EQ(up_.Acks("e0").front().message(), "down");
  child_->q->Close();
  EXPECT_FALSE(Wait());
}

// A child transaction whose answer cannot be delivered (its waiter gave up and closed the
// queue it waits on, as a timed-out request does) leaves the other transactions of its batch
// to be answered all the same, whether the batch went out or its policy processors failed.
TEST_F(BatcherTest, AnAnswerThatCannotBeDeliveredLeavesTheOthersAnswered) {
  struct Case {
    bool fail;
    std::string ack;
  };
  for (const Case& c : {Case{false, "refused"}, Case{true, "policy processor broke"}}) {
    SCOPED_TRACE(c.fail);
    child_ = std::make_shared<testing::ManualInput>();
    testing::Upstream up;
    std::vector<processor::V1Ptr> procs;
    if (c.fail) procs.push_back(std::make_shared<PolicyProc>(true));
    Start(Count(2), std::move(procs));
    auto gone = std::make_shared<message::ResponseQueue>(1);
    // Closed before the transaction is sent, so no answer to g0 can be delivered in either case.
    gone->Close();
    EXPECT_FALSE(vt::core::RunSync(
        child_->q->Send(Context(), message::NewTransaction(testing::Msgs({"g0"}), gone))));
    EXPECT_FALSE(vt::core::RunSync(child_->q->Send(Context(), up.Make({"k0"}))));
    // With failing processors no batch comes out, so there is nothing to take. In the other case
    // Ack also expects that answering the batch reports no failure, although g0's share of the
    // answer goes nowhere.
    if (!c.fail) Ack(Take(), Error("refused"));
    child_->q->Close();
    EXPECT_FALSE(Wait());
    ASSERT_EQ(up.Acks("k0").size(), 1U);
    EXPECT_EQ(up.Acks("k0").front().message(), c.ack);
  }
}

// Three messages are under the count of 10 and no period is set. The child's queue stays open
// until the batch has been answered, so the flush is due to the stop request and not to the end of
// that queue.
TEST_F(BatcherTest, TheSoftStopFlushesWhatIsPending) {
  Start(Count(10));
  Feed({"s0", "s1", "s2"});
  b_->TriggerStopConsuming();
  EXPECT_EQ(child_->stop_consuming, 1);
  message::Transaction t = Take();
  EXPECT_EQ(t.Payload.Len(), 3U);
  Ack(t, Error());
  ASSERT_TRUE(Eventually([&] { return up_.Total() == 1; }));
  EXPECT_FALSE(up_.Acks("s0").front());
  child_->q->Close();
  EXPECT_FALSE(Wait());
}

TEST_F(BatcherTest, AtAHardStopWhatWasNeverHandedOnIsFailedAsClosed) {
  // Still in the policy, or flushed and offered with nobody taking it (then the last flush at
  // the stop finds nothing, which must not pass for a dropped flush).
  for (int64_t count : {10, 1}) {
    SCOPED_TRACE(count);
    child_ = std::make_shared<testing::ManualInput>();
    testing::Upstream up;
    // The transaction's two messages stay pending under a count of 10, but exceed a count of 1 and
    // are flushed at once, which gives the two situations described above.
    Start(Count(count));
    EXPECT_FALSE(vt::core::RunSync(child_->q->Send(Context(), up.Make({"h0", "h1"}))));
    b_->TriggerCloseNow();
    EXPECT_FALSE(Wait());
    // Exactly one answer: a hard stop may neither leave the sender waiting nor answer it twice.
    ASSERT_EQ(up.Acks("h0").size(), 1U);
    EXPECT_EQ(up.Acks("h0").front().message(), "type was closed");
    EXPECT_EQ(child_->closed_now, 1);
  }
}

// Passes batches on with a suffix on every message.
class Suffix final : public processor::V1 {
 public:
  explicit Suffix(std::string s) : s_(std::move(s)) {}
  Task<Error> Close(Context) override { co_return Error(); }
  Task<Result<Batches>> ProcessBatch(Context, message::Batch b) override {
    message::Batch out;
    // Builds new messages from the text alone; nothing else of the incoming message is carried
    // over.
    for (size_t i = 0; i < b.Len(); ++i)
      out.Append(message::Part(value::Bytes(Text(b.At(i)) + s_)));
    Batches r;
    r.push_back(std::move(out));
    co_return r;
  }

 private:
  std::string s_;
};

TEST(WithPipelineTest, PipelinesRunInTheirOrderAndCloseNowReachesBoth) {
  auto child = std::make_shared<testing::ManualInput>();
  auto ctor = [](std::string s) -> processor::PipelineConstructorFunc {
    // s is captured by value because the returned constructor runs later, inside
    // WrapWithPipelines, when the outer call's parameter is gone.
    return [s]() -> Result<processor::PipelinePtr> {
      return processor::PipelinePtr(pipeline::NewProcessor({std::make_shared<Suffix>(s)}));
    };
  };
  EXPECT_EQ(WrapWithPipelines(child, {}).value(), child);
  Result<StreamedPtr> in = WrapWithPipelines(child, {ctor("A"), ctor("B")});
  ASSERT_TRUE(in.ok());
  testing::Upstream up;
  EXPECT_FALSE(vt::core::RunSync(child->q->Send(Context(), up.Make({"I"}))));
  auto got = vt::core::RunSync((*in)->TransactionChan()->Receive(Context()));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Text(got->Payload.At(0)), "IAB");
  EXPECT_FALSE(vt::core::RunSync(got->Ack(Context(), Error())));
  ASSERT_TRUE(Eventually([&] { return up.Total() == 1; }));
  (*in)->TriggerCloseNow();
  // Read before the wait, so the close must have passed through both wrappers within the trigger
  // call itself.
  EXPECT_EQ(child->closed_now, 1);
  EXPECT_FALSE(vt::core::RunSync((*in)->WaitForClose(Context())));

  // The constructor fails before Consume is reached, so the child is not attached a second time.
  Result<StreamedPtr> failed = WrapWithPipelines(
      child, {[]() -> Result<processor::PipelinePtr> { return Error("cannot build"); }});
  EXPECT_EQ(failed.error().message(), "cannot build");
}

}  // namespace
}  // namespace morva::component::input::batcher
