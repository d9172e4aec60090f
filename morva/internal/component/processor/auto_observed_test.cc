/*
 * Tests the wrappers that turn a per-message or a whole-batch processor into a V1, checking the
 * returned batches, the error marks and the counters together. PerMessage and WholeBatch give
 * known results, which Show turns into strings such as "a!first bad" for comparison. The fixtures
 * hand both to the harness's observer, so counts add up over the runs of one test. The
 * parameterised fixture repeats its tests over three ways of starting the same processor. MarkErr
 * and Unwrap are tested at the end without a fixture.
 */
#include "morva/internal/component/processor/auto_observed.h"

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/test_util.h"
#include "pkg/core/executor.h"

namespace morva::component::processor {
namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
using Batches = std::vector<message::Batch>;
using testing::Msgs;

// Each batch as "text[!error]" per message.
std::vector<std::vector<std::string>> Show(Batches& bs) {
  std::vector<std::vector<std::string>> out;
  for (message::Batch& b : bs) {
    std::vector<std::string> one;
    for (size_t i = 0; i < b.Len(); ++i) {
      message::Part p = b.Get(static_cast<int64_t>(i));
      std::string s(p.AsBytes().view());
      if (p.ErrorGet()) s += "!" + p.ErrorGet().message();
      one.push_back(s);
    }
    out.push_back(one);
  }
  return out;
}

// Per message: "drop" gives nothing, "fail" fails, anything else gives itself twice.
class PerMessage final : public AutoObserved {
 public:
  Task<Error> Close(Context) override {
    closed++;
    co_return Error();
  }
  Task<Result<std::vector<message::Part>>> Process(Context, message::Part p) override {
    std::string s(p.AsBytes().view());
    // The error carries no message of its own: the wrapper has to put it on the incoming message,
    // which then shows as "fail!bad fail" between its neighbours' results.
    if (s == "fail") co_return Error("bad " + s);
    std::vector<message::Part> out;
    if (s != "drop") {
      out.emplace_back(value::Bytes(s + "1"));
      out.emplace_back(value::Bytes(s + "2"));
    }
    co_return out;
  }
  // Lets the test see that closing the wrapper reaches the inner processor, and does so once.
  int closed = 0;
};

// Returns its batches, and fails after marking message 0 through the context when asked; with
// `now`, it does so at once through ProcessBatchNow too.
class WholeBatch final : public AutoObservedBatched {
 public:
  explicit WholeBatch(bool fail, bool now = false) : fail_(fail), now_(now) {}
  Task<Error> Close(Context) override { co_return Error(); }
  Task<Result<Batches>> ProcessBatch(BatchProcContext& ctx, message::Batch b) override {
    co_return Process(ctx, b);
  }
  std::optional<Result<Batches>> ProcessBatchNow(BatchProcContext& ctx,
                                                 message::Batch& b) override {
    // Declining must leave b as it was, since the same batch then goes to ProcessBatch.
    if (!now_) return std::nullopt;
    return Process(ctx, b);
  }

 private:
  Result<Batches> Process(BatchProcContext& ctx, const message::Batch& b) const {
    // The index just past the last message, such as 2 for a batch of two, must give no span.
    EXPECT_FALSE(ctx.Span(static_cast<int64_t>(b.Len())));
    ctx.OnError(Error("outside"), 99, nullptr);  // counts, marks nothing
    // Comes after the first OnError, so a failing run counts that error as well as one for each
    // message flagged.
    if (fail_) return Error("batch broke");
    ctx.OnError(Error("first bad"), 0, nullptr);
    Batches out;
    // Copied after message 0 was marked, and the mark is expected on the returned message: "a"
    // comes back as "a!first bad".
    out.push_back(b);
    out.push_back(Msgs({"extra"}));
    return out;
  }

  bool fail_;
  bool now_;
};

class AutoObservedTest : public ::testing::Test, public testing::Harness {
 protected:
  // A fatal failure here keeps the test body from running without an observer.
  void SetUp() override { ASSERT_TRUE(obs); }
  Batches Run(const V1Ptr& p, message::Batch b) {
    Result<Batches> r = vt::core::RunSync(p->ProcessBatch(Context(), std::move(b)));
    EXPECT_TRUE(r.ok());
    // A failed run is reported above and becomes an empty list, so the caller's comparisons fail
    // instead of reading a value that is not there.
    return r.ok() ? *r : Batches{};
  }
};

TEST_F(AutoObservedTest, SingleMessageResultsFailuresAndDropsWithTheirCounts) {
  auto inner = std::make_shared<PerMessage>();
  V1Ptr p = NewAutoObservedProcessor("per", inner, obs);
  Batches all_dropped = Run(p, Msgs({"drop", "drop"}));
  // Dropping both messages must give no batch at all, not one empty batch, which is why the batch
  // count below stays at 0.
  EXPECT_TRUE(all_dropped.empty());
  EXPECT_EQ(Counter("processor_received"), 2);
  EXPECT_EQ(Counter("processor_batch_received"), 1);
  EXPECT_EQ(Counter("processor_sent"), 0);
  EXPECT_EQ(Counter("processor_batch_sent"), 0);

  Batches got = Run(p, Msgs({"a", "fail", "c"}));
  EXPECT_EQ(Show(got),
            (std::vector<std::vector<std::string>>{{"a1", "a2", "fail!bad fail", "c1", "c2"}}));
  EXPECT_EQ(Counter("processor_error"), 1);
  // Two for "a", one for the failed message and two for "c"; the earlier run sent nothing. A
  // failed message still counts as sent.
  EXPECT_EQ(Counter("processor_sent"), 5);
  EXPECT_EQ(Counter("processor_batch_sent"), 1);
  EXPECT_NE(out->Text().find("Processor failed: bad fail"), std::string::npos);
  // The run that dropped everything is timed too.
  EXPECT_EQ(local->GetTimings()["processor_latency_ns"].Count(), 2);  // a duration per batch
  EXPECT_FALSE(vt::core::RunSync(p->Close(Context())));
  EXPECT_EQ(inner->closed, 1);
}

// A batch processor run through its task, or started on the caller's thread by one that
// finishes at once or by one that must be awaited: the same results, counts and marks.
enum class How { kTask, kStartedNow, kStartedAwaited };

class AutoObservedBatchedTest : public AutoObservedTest, public ::testing::WithParamInterface<How> {
 protected:
  V1Ptr New(bool fail) {
    return NewAutoObservedBatchedProcessor(
        "whole", std::make_shared<WholeBatch>(fail, GetParam() == How::kStartedNow), obs);
  }
  // Hides the base fixture's Run, so the parameterised tests calling Run by name take the path
  // their parameter selects.
  Batches Run(const V1Ptr& p, message::Batch b) {
    if (GetParam() == How::kTask) return AutoObservedTest::Run(p, std::move(b));
    BatchStart started = p->StartBatch(Context(), std::move(b));
    // WholeBatch answers at once just for kStartedNow; for kStartedAwaited its nullopt must
    // surface as an empty done and a task to await.
    EXPECT_EQ(started.done.has_value(), GetParam() == How::kStartedNow);
    Result<Batches> r =
        started.done ? std::move(*started.done) : vt::core::RunSync(std::move(started.task));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : Batches{};
  }
};

INSTANTIATE_TEST_SUITE_P(TaskAndStarted, AutoObservedBatchedTest,
                         ::testing::Values(How::kTask, How::kStartedNow, How::kStartedAwaited));

TEST_P(AutoObservedBatchedTest, BatchFailuresFlagTheWholeIncomingBatchAfterWhatWasReturned) {
  V1Ptr ok = New(false);
  Batches got = Run(ok, Msgs({"a", "b"}));
  EXPECT_EQ(Show(got), (std::vector<std::vector<std::string>>{{"a!first bad", "b"}, {"extra"}}));
  // One for the mark on message 0 and one for index 99, which has no message to mark.
  EXPECT_EQ(Counter("processor_error"), 2);  // the index outside the batch counts too
  EXPECT_EQ(Counter("processor_sent"), 3);
  EXPECT_EQ(Counter("processor_batch_sent"), 2);

  // A second processor on the same observer, so its counts continue from those above.
  V1Ptr bad = New(true);
  got = Run(bad, Msgs({"x", "y", "z"}));
  EXPECT_EQ(
      Show(got),
      (std::vector<std::vector<std::string>>{{"x!batch broke", "y!batch broke", "z!batch broke"}}));
  // The first run's 2, then 1 for index 99, then 1 for each of the three messages flagged by the
  // batch failure.
  EXPECT_EQ(Counter("processor_error"), 2 + 1 + 3);
  EXPECT_EQ(Counter("processor_received"), 5);
  EXPECT_EQ(local->GetTimings()["processor_latency_ns"].Count(), 2);
}

// The context keeps a batch of one as its message alone: marking it by index and flagging it on
// a failure reach the same message as for a batch of several.
TEST_P(AutoObservedBatchedTest, ABatchOfOneIsMarkedAndFlaggedAsABatchOfSeveralIs) {
  V1Ptr ok = New(false);
  Batches got = Run(ok, Msgs({"a"}));
  EXPECT_EQ(Show(got), (std::vector<std::vector<std::string>>{{"a!first bad"}, {"extra"}}));

  V1Ptr bad = New(true);
  got = Run(bad, Msgs({"x"}));
  EXPECT_EQ(Show(got), (std::vector<std::vector<std::string>>{{"x!batch broke"}}));
  // The failing run adds 1 for index 99 and 1 for its single message.
  EXPECT_EQ(Counter("processor_error"), 2 + 1 + 1);
  EXPECT_EQ(Counter("processor_sent"), 2 + 1);
}

TEST(MarkErrTest, NoErrorChangesNothingAndAnErrorStaysThroughCopies) {
  message::Part p(value::Bytes("m"));
  MarkErr(&p, tracing::Span(), Error());
  EXPECT_FALSE(p.ErrorGet());
  // A null part with a real error must be tolerated.
  MarkErr(nullptr, tracing::Span(), Error("x"));
  MarkErr(&p, tracing::Span(), Error("x"));
  EXPECT_EQ(p.ShallowCopy().ErrorGet().message(), "x");
}

// A wrapper that exposes its inner processor through UnwrapProc. Its ProcessBatch gives nothing,
// as the test asks just for the unwrapping.
class Wrapping final : public V1, public Unwrapper {
 public:
  explicit Wrapping(V1Ptr inner) : inner_(std::move(inner)) {}
  Task<Error> Close(Context) override { co_return Error(); }
  Task<Result<Batches>> ProcessBatch(Context, message::Batch) override {
    Batches none;
    co_return none;
  }
  V1Ptr UnwrapProc() override { return inner_; }

 private:
  V1Ptr inner_;
};

TEST(UnwrapTest, StripsEveryWrapper) {
  V1Ptr base = NewAutoObservedProcessor("per", std::make_shared<PerMessage>(), nullptr);
  // With nothing to strip, the same pointer comes back; below, two nested wrappers are both
  // removed.
  EXPECT_EQ(Unwrap(base), base);
  EXPECT_EQ(Unwrap(std::make_shared<Wrapping>(std::make_shared<Wrapping>(base))), base);
}

}  // namespace
}  // namespace morva::component::processor
