#include "morva/internal/pipeline/processor.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/batch/error.h"
#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/message/sort_group.h"
#include "morva/internal/pipeline/pool.h"
#include "morva/internal/tarquish/parser/mapping_parser.h"
#include "morva/internal/tarquish/startup.h"
#include "pkg/core/executor.h"
#include "pkg/runtime/cpu.h"
#include "pkg/xsync/wait.h"

namespace morva::pipeline {
namespace {

using component::processor::BatchStart;
using component::processor::V1;
using component::processor::V1Ptr;
using component::testing::Eventually;
using component::testing::Text;
using component::testing::Upstream;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
using Batches = std::vector<message::Batch>;

// What the processors do with a batch.
enum class Shape { kPass, kDrop, kFail, kSplitTwo, kSplitTwoUntagged, kTwice, kTwiceUntagged };

// With `now`, it finishes each batch as it is started, as a processor that never waits does.
class Scripted final : public V1 {
 public:
  explicit Scripted(Shape s, bool now = false) : shape_(s), now_(now) {}
  Task<Error> Close(Context) override {
    closes++;
    co_return Error();
  }
  Task<Result<Batches>> ProcessBatch(Context, message::Batch b) override { co_return Apply(b); }
  BatchStart StartBatch(const Context& ctx, message::Batch b) override {
    if (!now_) return V1::StartBatch(ctx, std::move(b));
    finished_now++;
    return BatchStart{Apply(b), {}};
  }
  std::atomic<int> calls{0}, closes{0}, finished_now{0};

 private:
  Result<Batches> Apply(message::Batch& b) {
    calls++;
    Batches out;
    switch (shape_) {
      case Shape::kPass:
        out.push_back(b);
        break;
      case Shape::kDrop:
        break;
      case Shape::kFail:
        return Error("processor broke");
      case Shape::kSplitTwo:
      case Shape::kSplitTwoUntagged:
        for (size_t i = 0; i < b.Len(); i += 2) {
          message::Batch half;
          for (size_t j = i; j < i + 2 && j < b.Len(); ++j) {
            message::Part p = b.Get(static_cast<int64_t>(j));
            // A new message without its source's context carries no tag.
            if (shape_ == Shape::kSplitTwoUntagged) p = message::Part(p.AsBytes());
            half.Append(p);
          }
          out.push_back(std::move(half));
        }
        break;
      case Shape::kTwice:
      case Shape::kTwiceUntagged:
        // Each batch twice, as two batches; the second copy is new when untagged.
        out.push_back(b);
        out.push_back(shape_ == Shape::kTwice ? b
                                              : message::Batch(std::vector<message::Part>(
                                                    1, message::Part(b.Get(0).AsBytes()))));
        break;
    }
    return out;
  }

  Shape shape_;
  bool now_;
};

// The source positions a batch error marks as failed, with their texts.
std::map<int64_t, std::string> Failed(const Error& err) {
  std::map<int64_t, std::string> out;
  const batch::Error* be = vt::core::As<batch::Error>(err);
  if (be == nullptr) return out;
  be->WalkPartsNaively([&](size_t i, message::Part&, const Error& e) {
    if (e) out[static_cast<int64_t>(i)] = e.message();
    return true;
  });
  return out;
}

class PipelineTest : public ::testing::Test {
 protected:
  void Start(std::shared_ptr<component::processor::Pipeline> p) {
    pipe_ = std::move(p);
    ASSERT_FALSE(pipe_->Consume(in_));
  }
  void Send(message::Transaction t) {
    EXPECT_FALSE(vt::core::RunSync(in_->Send(Context(), std::move(t))));
  }
  message::Transaction Take() {
    Result<message::Transaction> got = component::testing::Take(pipe_->TransactionChan());
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? std::move(*got) : message::NewTransaction(message::Batch(), nullptr);
  }
  void Ack(const message::Transaction& t, Error e) {
    EXPECT_FALSE(component::testing::Ack(t, std::move(e)));
  }
  Error Wait() { return component::testing::WaitClosed(*pipe_); }
  void Stop() {
    in_->Close();
    EXPECT_FALSE(Wait());
    EXPECT_TRUE(pipe_->TransactionChan()->Closed());
  }

  component::TransactionQueuePtr in_ = std::make_shared<component::TransactionQueue>(0);
  std::shared_ptr<component::processor::Pipeline> pipe_;
  Upstream up_;
};

TEST_F(PipelineTest, DropsAndFailuresAnswerTheUpstreamAtOnceWithoutSendingAnything) {
  struct Case {
    Shape shape;
    std::string want;  // the upstream's result
  };
  for (const Case& c : {Case{Shape::kDrop, ""}, Case{Shape::kFail, "processor broke"}})
    for (bool now : {false, true}) {
      SCOPED_TRACE(c.want + (now ? ", finished as started" : ", awaited"));
      in_ = std::make_shared<component::TransactionQueue>(0);
      Upstream up;
      auto proc = std::make_shared<Scripted>(c.shape, now);
      Start(NewProcessor({proc}));
      Send(up.Make({"a", "b"}));
      ASSERT_TRUE(Eventually([&] { return up.Total() == 1; }));
      EXPECT_EQ(up.Acks("a").front().message(), c.want);
      EXPECT_EQ(pipe_->TransactionChan()->Len(), 0U);
      Stop();
      EXPECT_EQ(proc->closes, 1);
    }
}

TEST_F(PipelineTest, OneResultHandsTheDownstreamResultThroughUnchanged) {
  for (bool now : {false, true}) {
    SCOPED_TRACE(now ? "finished as started" : "awaited");
    in_ = std::make_shared<component::TransactionQueue>(0);
    Upstream up;
    auto proc = std::make_shared<Scripted>(Shape::kPass, now);
    Start(NewProcessor({proc}));
    Send(up.Make({"a", "b"}));
    message::Transaction t = Take();
    // The layer starts its processor where it runs, and one that finishes then is not awaited.
    EXPECT_EQ(proc->finished_now, now ? 1 : 0);
    EXPECT_EQ(proc->calls, 1);
    ASSERT_EQ(t.Payload.Len(), 2U);
    batch::Error be = batch::NewError(t.Payload, Error("write failed"));
    be.Failed(1, Error("write failed"));
    Error downstream = be.ToError();
    Ack(t, downstream);
    ASSERT_TRUE(Eventually([&] { return up.Total() == 1; }));
    Error got = up.Acks("a").front();
    EXPECT_TRUE(got.SameAs(downstream));
    EXPECT_EQ(Failed(got), (std::map<int64_t, std::string>{{1, "write failed"}}));
    Stop();
  }
}

TEST_F(PipelineTest, SplitResultsMergeIntoOneBatchErrorOfTheIncomingBatch) {
  // A transaction of four messages split into two batches of two; the downstream answers each.
  struct Case {
    std::string name;
    Shape shape;
    std::function<Error(const message::Transaction&)> second;  // the second batch's result
    std::string want_text;
    std::map<int64_t, std::string> want_failed;
  };
  const std::vector<Case> cases = {
      {"plain failure of the second batch",
       Shape::kSplitTwo,
       [](const message::Transaction&) { return Error("nope"); },
       "nope",
       {{2, "nope"}, {3, "nope"}}},
      {"batch error naming one message",
       Shape::kSplitTwo,
       [](const message::Transaction& t) {
         batch::Error be = batch::NewError(t.Payload, Error("one bad"));
         be.Failed(1, Error("one bad"));
         return be.ToError();
       },
       "one bad",
       {{2, "one bad"}, {3, "one bad"}}},
      {"untagged messages",
       Shape::kSplitTwoUntagged,
       [](const message::Transaction&) { return Error("lost"); },
       "lost",
       {}},
  };
  for (const Case& c : cases)
    for (bool now : {false, true}) {
      SCOPED_TRACE(c.name + (now ? ", finished as started" : ", awaited"));
      in_ = std::make_shared<component::TransactionQueue>(0);
      Upstream up;
      Start(NewProcessor({std::make_shared<Scripted>(c.shape, now)}));
      Send(up.Make({"m0", "m1", "m2", "m3"}));
      message::Transaction first = Take();
      message::Transaction second = Take();
      EXPECT_EQ(Text(first.Payload.At(0)), "m0");
      EXPECT_EQ(Text(second.Payload.At(1)), "m3");
      Ack(second, c.second(second));
      EXPECT_EQ(up.Total(), 0U);
      Ack(first, Error());
      ASSERT_TRUE(Eventually([&] { return up.Total() == 1; }));
      Error got = up.Acks("m0").front();
      EXPECT_EQ(got.message(), c.want_text);
      EXPECT_EQ(Failed(got), c.want_failed);
      EXPECT_EQ(vt::core::As<batch::Error>(got) != nullptr, !c.want_failed.empty());
      Stop();
    }
}

// A transaction of one message carries no tags through the layer: every result of its split
// comes from that message, so a failed result names it, whether or not the result kept its
// source's context.
TEST_F(PipelineTest, ASplitOfOneMessageFailsThatMessage) {
  for (Shape shape : {Shape::kTwice, Shape::kTwiceUntagged}) {
    SCOPED_TRACE(shape == Shape::kTwice ? "copies" : "a new message");
    in_ = std::make_shared<component::TransactionQueue>(0);
    Upstream up;
    Start(NewProcessor({std::make_shared<Scripted>(shape)}));
    Send(up.Make({"m0"}));
    message::Transaction first = Take();
    message::Transaction second = Take();
    Ack(first, Error());
    EXPECT_EQ(up.Total(), 0U);
    Ack(second, Error("nope"));
    ASSERT_TRUE(Eventually([&] { return up.Total() == 1; }));
    Error got = up.Acks("m0").front();
    EXPECT_EQ(got.message(), "nope");
    EXPECT_EQ(Failed(got), (std::map<int64_t, std::string>{{0, "nope"}}));
    Stop();
  }
}

TEST_F(PipelineTest, ASecondAnswerOfADerivedTransactionDoesNotCountTwice) {
  Start(NewProcessor({std::make_shared<Scripted>(Shape::kSplitTwo)}));
  Send(up_.Make({"m0", "m1", "m2", "m3"}));
  message::Transaction first = Take();
  message::Transaction second = Take();
  Ack(first, Error());
  Ack(first, Error());
  // Counted twice, the upstream would already have its answer, a success without the second
  // batch's failure.
  Ack(second, Error("late"));
  ASSERT_TRUE(Eventually([&] { return up_.Total() == 1; }));
  EXPECT_EQ(Failed(up_.Acks("m0").front()),
            (std::map<int64_t, std::string>{{2, "late"}, {3, "late"}}));
  Stop();
  EXPECT_EQ(up_.Total(), 1U);
}

TEST_F(PipelineTest, TheHardStopEndsTheWaitForSplitResultsWithoutAnswering) {
  auto proc = std::make_shared<Scripted>(Shape::kSplitTwo);
  Start(NewProcessor({proc}));
  Send(up_.Make({"m0", "m1", "m2", "m3"}));
  message::Transaction first = Take();
  message::Transaction second = Take();
  Ack(first, Error());
  pipe_->TriggerCloseNow();
  EXPECT_FALSE(Wait());
  EXPECT_EQ(up_.Total(), 0U);
  EXPECT_EQ(proc->closes, 1);
  EXPECT_TRUE(pipe_->TransactionChan()->Closed());
  // A late answer changes nothing.
  Ack(second, Error());
  EXPECT_EQ(up_.Total(), 0U);
}

TEST_F(PipelineTest, ASecondConsumeFailsAndLeavesTheFirstRunning) {
  for (std::shared_ptr<component::processor::Pipeline> p :
       {std::shared_ptr<component::processor::Pipeline>(
            NewProcessor({std::make_shared<Scripted>(Shape::kPass)})),
        std::shared_ptr<component::processor::Pipeline>(
            NewPool(2, nullptr, {std::make_shared<Scripted>(Shape::kPass)}))}) {
    in_ = std::make_shared<component::TransactionQueue>(0);
    Upstream up;
    Start(p);
    EXPECT_EQ(pipe_->Consume(in_).message(), "type has already been started");
    Send(up.Make({"a"}));
    Ack(Take(), Error());
    ASSERT_TRUE(Eventually([&] { return up.Total() == 1; }));
    Stop();
  }
}

TEST_F(PipelineTest, APoolAnswersEveryTransactionOnceAndStopsAfterItsInput) {
  EXPECT_EQ(NewPool(0, nullptr, {})->Workers(), static_cast<size_t>(vt::runtime::NumVCPU()));
  EXPECT_EQ(NewPool(-1, nullptr, {})->Workers(), static_cast<size_t>(vt::runtime::NumVCPU()));
  auto proc = std::make_shared<Scripted>(Shape::kSplitTwo);
  Start(NewPool(3, nullptr, {proc}));
  constexpr int kN = 60;
  std::thread sender([&] {
    for (int i = 0; i < kN; ++i) {
      const std::string k = std::to_string(i);
      Send(up_.Make({k, k + "b", k + "c"}));
    }
    in_->Close();
  });
  std::set<std::string> seen;
  for (;;) {
    auto [ctx, cancel] = vt::core::WithTimeout(Context(), std::chrono::seconds(20));
    auto got = vt::core::RunSync(pipe_->TransactionChan()->Receive(ctx));
    cancel();
    if (!got.ok()) {
      EXPECT_TRUE(vt::core::Is(got.error(), vt::xsync::ErrChannelClosed()));
      break;
    }
    seen.insert(Text(got->Payload.At(0)));
    Ack(*got, Text(got->Payload.At(0)) == "7c" ? Error("bad") : Error());
  }
  sender.join();
  EXPECT_FALSE(Wait());
  EXPECT_EQ(seen.size(), static_cast<size_t>(2 * kN));
  ASSERT_TRUE(Eventually([&] { return up_.Total() == kN; }));
  for (int i = 0; i < kN; ++i) {
    std::vector<Error> acks = up_.Acks(std::to_string(i));
    ASSERT_EQ(acks.size(), 1U) << i;
    EXPECT_EQ(acks.front().message(), i == 7 ? "bad" : "") << i;
  }
  EXPECT_EQ(Failed(up_.Acks("7").front()), (std::map<int64_t, std::string>{{2, "bad"}}));
  // One set of processor instances, closed once, after the last thread stopped using it.
  EXPECT_EQ(proc->closes, 1);
}

// Passes each batch on once the test opens the gate, and notes every close that came while a
// call was still working.
class SharedGated final : public V1 {
 public:
  Task<Error> Close(Context) override {
    if (inside.load() > 0) closed_in_use++;
    closes++;
    co_return Error();
  }
  Task<Result<Batches>> ProcessBatch(Context ctx, message::Batch b) override {
    inside++;
    entered.Set();
    vt::core::Event open = gate;
    (void)co_await vt::xsync::AwaitEvent(open, ctx);
    inside--;
    Batches out;
    out.push_back(std::move(b));
    co_return out;
  }
  vt::core::Event entered, gate;
  std::atomic<int> inside{0}, closes{0}, closed_in_use{0};
};

// The threads of a pool share their processors: a thread that runs out of input while another
// is still working closes nothing under it, and the processors are closed once.
TEST_F(PipelineTest, APoolClosesItsSharedProcessorsOnceNoneIsInUse) {
  auto proc = std::make_shared<SharedGated>();
  Start(NewPool(3, nullptr, {proc}));
  Send(up_.Make({"a"}));
  ASSERT_FALSE(vt::core::RunSync(vt::core::WaitEvent(proc->entered, Context())));
  in_->Close();  // the idle threads end now, the busy one after its transaction
  proc->gate.Set();
  message::Transaction t = Take();
  Ack(t, Error());
  EXPECT_FALSE(Wait());
  EXPECT_EQ(proc->closed_in_use.load(), 0);
  EXPECT_EQ(proc->closes.load(), 1);
  ASSERT_TRUE(Eventually([&] { return up_.Total() == 1; }));
}

// Works on each batch on its CPU, until another call is working beside it or 20 ms have passed,
// and counts the most calls that worked at once.
class Busy final : public V1 {
 public:
  Task<Error> Close(Context) override { co_return Error(); }
  Task<Result<Batches>> ProcessBatch(Context, message::Batch b) override {
    const int now = ++inside;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (inside.load() < 2 && std::chrono::steady_clock::now() < until) {
    }
    --inside;
    Batches out;
    out.push_back(std::move(b));
    co_return out;
  }
  std::atomic<int> inside{0}, most{0};
};

// `threads` is what lets processors that work on what they get run side by side: a pool's
// threads take transactions at once instead of one after the other on the thread that handed
// them over.
TEST_F(PipelineTest, APoolsThreadsWorkSideBySide) {
  auto proc = std::make_shared<Busy>();
  Start(NewPool(4, nullptr, {proc}));
  constexpr int kN = 40;
  std::thread sender([&] {
    for (int i = 0; i < kN; ++i) Send(up_.Make({std::to_string(i)}));
    in_->Close();
  });
  int taken = 0;
  for (;;) {
    auto [ctx, cancel] = vt::core::WithTimeout(Context(), std::chrono::seconds(20));
    auto got = vt::core::RunSync(pipe_->TransactionChan()->Receive(ctx));
    cancel();
    if (!got.ok()) break;
    ++taken;
    Ack(*got, Error());
  }
  sender.join();
  EXPECT_FALSE(Wait());
  EXPECT_EQ(taken, kN);
  EXPECT_GE(proc->most.load(), 2);
}

// Passes batches on, each only once the test opens the gate; `entered` is set on the first call.
class Gated final : public V1 {
 public:
  Task<Error> Close(Context) override { co_return Error(); }
  Task<Result<Batches>> ProcessBatch(Context ctx, message::Batch b) override {
    entered.Set();
    vt::core::Event open = gate;
    (void)co_await vt::xsync::AwaitEvent(open, ctx);
    Batches out;
    out.push_back(std::move(b));
    co_return out;
  }
  vt::core::Event entered, gate;
};

// A reader downstream may take the end of the input for the end of new messages (the sequence's
// join does), so the end announced while a transaction is being processed is passed on only
// after that transaction.
TEST_F(PipelineTest, TheEndFollowsTheTransactionBeingProcessed) {
  for (int threads : {0, 1, 3}) {  // 0: a single processing pipeline, else a pool
    SCOPED_TRACE(threads);
    in_ = std::make_shared<component::TransactionQueue>(0);
    Upstream up;
    auto proc = std::make_shared<Gated>();
    if (threads == 0) {
      Start(NewProcessor({proc}));
    } else {
      Start(NewPool(threads, nullptr, {proc}));
    }
    Send(up.Make({"a"}));
    ASSERT_FALSE(vt::core::RunSync(vt::core::WaitEvent(proc->entered, Context())));
    in_->AnnounceEnd();
    EXPECT_FALSE(pipe_->TransactionChan()->InputEnded().IsSet());
    proc->gate.Set();
    message::Transaction t = Take();
    EXPECT_EQ(Text(t.Payload.At(0)), "a");
    ASSERT_TRUE(Eventually([&] { return pipe_->TransactionChan()->InputEnded().IsSet(); }));
    Ack(t, Error());
    ASSERT_TRUE(Eventually([&] { return up.Total() == 1; }));
    Stop();
  }
}

// A mapping as a single-message processor.
class MappingProc final : public component::processor::AutoObserved {
 public:
  explicit MappingProc(tarquish::mapping::ExecutorPtr e) : exec_(std::move(e)) {}
  Task<Error> Close(Context) override { co_return Error(); }
  Task<Result<std::vector<message::Part>>> Process(Context, message::Part p) override {
    message::Batch one;
    one.Append(p);
    auto out = exec_->MapPart(0, one);
    if (!out.ok()) co_return out.error();
    std::vector<message::Part> res;
    if (out->has_value()) res.push_back(**out);
    co_return res;
  }

 private:
  tarquish::mapping::ExecutorPtr exec_;
};

TEST_F(PipelineTest, ARecursiveNamedMapFailsAtEntry5001WithItsOwnText) {
  static const Error started = tarquish::Start(tarquish::DefaultSteps());
  ASSERT_FALSE(started) << started.message();
  auto exec = tarquish::parser::ParseMapping(
      tarquish::parser::GlobalContext(),
      "map foo {\n  root = this.apply(\"foo\")\n}\nroot = this.apply(\"foo\")");
  ASSERT_TRUE(exec.ok());
  V1Ptr proc = component::processor::NewAutoObservedProcessor(
      "mapping", std::make_shared<MappingProc>(exec.Payload), nullptr);
  Start(NewPool(2, nullptr, {proc}));
  Send(up_.Make({"{}"}));
  message::Transaction t = Take();
  ASSERT_EQ(t.Payload.Len(), 1U);
  EXPECT_EQ(t.Payload.At(0).ErrorGet().message(),
            "failed assignment (line 4): failed assignment (line 2): entering map foo exceeded "
            "maximum allowed stacks of 5000, this could be due to unbounded recursion");
  Ack(t, Error());
  Stop();
}

}  // namespace
}  // namespace morva::pipeline
