// The forward adapters as the runtime's reader and writer see them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "morva/internal/component/component.h"
#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/component/test_util.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/impl.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"

namespace morva::pub::service {
namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// Fails every call with the error it is given.
class Failing final : public Input, public Output {
 public:
  explicit Failing(Error e) : err(std::move(e)) {}
  Error err;
  int closes = 0;
  bool closeCtxDone = false;
  std::vector<std::string> written;

  Task<Error> Connect(Context) override { co_return err; }
  Task<Result<ReadResult>> Read(Context) override { co_return err; }
  Task<Error> Write(Context, Message m) override {
    written.emplace_back(m.AsBytes());
    co_return err;
  }
  Task<Error> Close(Context ctx) override {
    closes++;
    closeCtxDone = ctx.IsDone();
    co_return Error();
  }
};

TEST(Adapters, ErrorsCrossTranslatedBothWays) {
  struct Case {
    Error plugin;
    std::string want;
  };
  const Case cases[] = {
      {ErrEndOfInput(), "type was closed"},
      {vt::core::Errorf("reading: %w", ErrEndOfInput()), "type was closed"},
      {ErrNotConnected(), "not connected to target source or sink"},
  };
  for (const Case& c : cases) {
    auto p = std::make_shared<Failing>(c.plugin);
    component::input::AsyncPtr reader = NewReaderAdapter(p);
    Result<component::input::ReadResult> r =
        vt::core::RunSync(reader->ReadBatch(Context::Background()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A back-off request from Connect keeps its wait on both sides.
  auto p = std::make_shared<Failing>(NewErrBackOff(Error("busy"), std::chrono::seconds(7)));
  for (Error err : {vt::core::RunSync(NewReaderAdapter(p)->Connect(Context::Background())),
                    vt::core::RunSync(NewWriterAdapter(p)->Connect(Context::Background()))}) {
    const component::BackOff* b = component::AsBackOff(err);
    ASSERT_NE(b, nullptr) << err.message();
    EXPECT_EQ(b->Wait, std::chrono::seconds(7));
  }
}

TEST(Adapters, ASingleMessageOutputWritesTheFirstOnly) {
  auto p = std::make_shared<Failing>(Error());
  component::output::AsyncSinkPtr w = NewWriterAdapter(p);
  message::Batch b = message::QuickBatch({value::Bytes("a"), value::Bytes("b"), value::Bytes("c")});
  EXPECT_FALSE(vt::core::RunSync(w->WriteBatch(Context::Background(), b)));
  EXPECT_THAT(p->written, testing::ElementsAre("a"));
}

// Runs the batches through proc one after another in one task: every call runs on the same
// thread, so each finds whatever the call before it left there for the next.
Task<std::vector<Result<std::vector<message::Batch>>>> InTurn(component::processor::V1Ptr proc,
                                                              std::vector<message::Batch> in) {
  std::vector<Result<std::vector<message::Batch>>> out;
  for (message::Batch& b : in) {
    out.push_back(co_await proc->ProcessBatch(Context::Background(), std::move(b)));
  }
  co_return out;
}

// The batches each call's result shape reaches the runtime as, call after call on one adapter
// (a call reuses room and a hook a finished one left), and a failed call's batch flagged whole
// with its messages as they came.
TEST(Adapters, BatchProcessorResultsReachTheRuntimeInTheirShape) {
  using Shape = std::function<Result<std::vector<MessageBatch>>(MessageBatch)>;
  struct Case {
    std::string name;
    Shape shape;
    std::vector<std::vector<std::string>> want;  // none: the call fails
  };
  auto bytesOf = [](const message::Batch& b) {
    std::vector<std::string> out;
    for (size_t i = 0; i < b.Len(); i++) out.emplace_back(b.At(i).AsBytes().view());
    return out;
  };
  MessageBatch held;
  const Case cases[] = {
      {"in place, reversed",
       [](MessageBatch b) -> Result<std::vector<MessageBatch>> {
         std::reverse(b.begin(), b.end());
         std::vector<MessageBatch> out;
         out.push_back(std::move(b));
         return out;
       },
       {{"c", "b", "a"}}},
      {"new messages, one dropped",
       [](MessageBatch b) -> Result<std::vector<MessageBatch>> {
         MessageBatch kept;
         for (const Message& m : b) {
           if (m.AsBytes() != "b") kept.push_back(NewMessage(std::string(m.AsBytes()) + "!"));
         }
         std::vector<MessageBatch> out;
         out.push_back(std::move(kept));
         return out;
       },
       {{"a!", "c!"}}},
      {"split in two",
       [](MessageBatch b) -> Result<std::vector<MessageBatch>> {
         std::vector<MessageBatch> out(2);
         out[0].push_back(b[0]);
         out[1].assign(b.begin() + 1, b.end());
         return out;
       },
       {{"a"}, {"b", "c"}}},
      {"kept by the caller too",
       [&held](MessageBatch b) -> Result<std::vector<MessageBatch>> {
         held = b;
         std::vector<MessageBatch> out;
         out.push_back(std::move(b));
         return out;
       },
       {{"a", "b", "c"}}},
      {"nothing",
       [](MessageBatch) -> Result<std::vector<MessageBatch>> {
         return std::vector<MessageBatch>();
       },
       {}},
      {"failed",
       [](MessageBatch) -> Result<std::vector<MessageBatch>> { return Error("down"); },
       {{"a", "b", "c"}}},
  };
  // Each call takes the next case's shape.
  class shaped final : public BatchProcessor {
   public:
    std::vector<const Shape*> shapes;
    size_t calls = 0;
    Task<Result<std::vector<MessageBatch>>> ProcessBatch(Context, MessageBatch b) override {
      const Shape& shape = *shapes[calls++ % shapes.size()];
      co_return shape(std::move(b));
    }
    Task<Error> Close(Context) override { co_return Error(); }
  };
  component::testing::Harness h;
  auto p = std::make_shared<shaped>();
  for (const Case& c : cases) p->shapes.push_back(&c.shape);
  component::processor::V1Ptr proc = NewBatchProcessorAdapter("shaped", p, h.obs);
  // Every case twice, in one task.
  std::vector<message::Batch> ins;
  for (size_t i = 0; i < 2 * std::size(cases); i++) {
    ins.push_back(message::QuickBatch({value::Bytes("a"), value::Bytes("b"), value::Bytes("c")}));
  }
  const std::vector<message::Batch> sent = ins;
  std::vector<Result<std::vector<message::Batch>>> rs = vt::core::RunSync(InTurn(proc, ins));
  ASSERT_EQ(rs.size(), sent.size());
  for (size_t call = 0; call < rs.size(); ++call) {
    const Case& c = cases[call % std::size(cases)];
    SCOPED_TRACE(c.name);
    const Result<std::vector<message::Batch>>& r = rs[call];
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<std::vector<std::string>> got;
    for (const message::Batch& b : *r) got.push_back(bytesOf(b));
    EXPECT_EQ(got, c.want);
    // The caller's batch still holds its messages, unflagged unless the call failed.
    EXPECT_THAT(bytesOf(sent[call]), testing::ElementsAre("a", "b", "c"));
    for (const message::Batch& b : *r) {
      for (size_t i = 0; i < b.Len(); i++) {
        EXPECT_EQ(b.At(i).ErrorGet().message(), c.name == "failed" ? "down" : "");
      }
    }
  }
  // The standard processor metrics count what went in and what came back, a failed call's
  // messages as errors and as sent on.
  int64_t sentMessages = 0, sentBatches = 0;
  for (const Case& c : cases) {
    sentBatches += static_cast<int64_t>(c.want.size());
    for (const std::vector<std::string>& b : c.want) sentMessages += static_cast<int64_t>(b.size());
  }
  EXPECT_EQ(h.Counter("processor_received"), 3 * static_cast<int64_t>(rs.size()));
  EXPECT_EQ(h.Counter("processor_batch_received"), static_cast<int64_t>(rs.size()));
  EXPECT_EQ(h.Counter("processor_sent"), 2 * sentMessages);
  EXPECT_EQ(h.Counter("processor_batch_sent"), 2 * sentBatches);
  EXPECT_EQ(h.Counter("processor_error"), 2 * 3);
}

// Fails the messages reading "fail" through SetError and keeps every handle it was given; a
// message reading "late" fails the first kept one instead.
class MarksFailures final : public BatchProcessor {
 public:
  Task<Result<std::vector<MessageBatch>>> ProcessBatch(Context, MessageBatch b) override {
    for (Message& m : b) {
      if (m.AsBytes() == "fail") m.SetError(Error("refused"));
      if (m.AsBytes() == "late") kept.front().SetError(Error("from before"));
      kept.push_back(m);
    }
    std::vector<MessageBatch> out;
    out.push_back(std::move(b));
    co_return out;
  }
  Task<Error> Close(Context) override { co_return Error(); }
  std::vector<Message> kept;
};

// A failure marked during the call counts and flags that message in the runtime; one marked on a
// kept handle after the call flags the message and reaches no finished call.
TEST(Adapters, BatchProcessorFailuresReportIntoTheirOwnCallOnly) {
  component::testing::Harness h;
  auto p = std::make_shared<MarksFailures>();
  component::processor::V1Ptr proc = NewBatchProcessorAdapter("marks", p, h.obs);
  message::Batch in =
      message::QuickBatch({value::Bytes("a"), value::Bytes("fail"), value::Bytes("c")});
  // The later calls fail a message kept from the first, on the thread the first ran on.
  std::vector<Result<std::vector<message::Batch>>> rs = vt::core::RunSync(
      InTurn(proc, {in, message::QuickBatch({value::Bytes("late"), value::Bytes("x")}),
                    message::QuickBatch({value::Bytes("late"), value::Bytes("x")})}));
  ASSERT_EQ(rs.size(), 3u);
  ASSERT_TRUE(rs[0].ok()) << rs[0].error().message();
  ASSERT_EQ(rs[0]->size(), 1u);
  message::Batch out = (*rs[0])[0];
  ASSERT_EQ(out.Len(), 3u);
  EXPECT_EQ(out.At(1).ErrorGet().message(), "refused");
  EXPECT_FALSE(out.At(2).ErrorGet());

  // A kept message failed during a later call reports into neither call.
  for (size_t call = 1; call < rs.size(); ++call) {
    ASSERT_TRUE(rs[call].ok()) << rs[call].error().message();
    ASSERT_EQ(rs[call]->size(), 1u);
    EXPECT_FALSE((*rs[call])[0].At(0).ErrorGet());
    EXPECT_FALSE((*rs[call])[0].At(1).ErrorGet());
  }
  EXPECT_EQ(out.At(0).ErrorGet().message(), "from before");
  EXPECT_EQ(h.Counter("processor_error"), 1);

  // One failed on a kept handle after the calls flags the message and reaches no call.
  ASSERT_EQ(p->kept.size(), 7u);
  p->kept[2].SetError(Error("late"));
  EXPECT_EQ(out.At(2).ErrorGet().message(), "late");
  EXPECT_EQ(h.Counter("processor_error"), 1);
}

// A plug-in that keeps nothing: each call's failures still count in that call alone.
TEST(Adapters, BatchProcessorCallsInTurnCountTheirOwnFailures) {
  component::testing::Harness h;
  class failsAll final : public BatchProcessor {
   public:
    Task<Result<std::vector<MessageBatch>>> ProcessBatch(Context, MessageBatch b) override {
      for (Message& m : b) m.SetError(Error("no"));
      std::vector<MessageBatch> out;
      out.push_back(std::move(b));
      co_return out;
    }
    Task<Error> Close(Context) override { co_return Error(); }
  };
  component::processor::V1Ptr proc =
      NewBatchProcessorAdapter("fails", std::make_shared<failsAll>(), h.obs);
  for (int call = 1; call <= 3; ++call) {
    Result<std::vector<message::Batch>> r = vt::core::RunSync(
        proc->ProcessBatch(Context::Background(), message::QuickBatch({value::Bytes("a")})));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)[0].At(0).ErrorGet().message(), "no");
    EXPECT_EQ(h.Counter("processor_error"), call);
  }
}

// Runs one call and keeps its result, then fires done.
Task<void> ProcessInto(component::processor::V1Ptr proc, message::Batch b,
                       std::optional<Result<std::vector<message::Batch>>>* out,
                       vt::core::Event done) {
  *out = co_await proc->ProcessBatch(Context::Background(), std::move(b));
  done.Set();
}

// Two calls in flight at once: the first waits inside the plug-in while the second runs whole;
// each call's failures, one marked before and one after the other call ran, count in that call
// and flag its own messages only.
TEST(Adapters, BatchProcessorCallsInFlightTogetherKeepTheirOwnFailures) {
  component::testing::Harness h;
  class holdsFirst final : public BatchProcessor {
   public:
    vt::core::Event entered, release;
    Task<Result<std::vector<MessageBatch>>> ProcessBatch(Context, MessageBatch b) override {
      for (Message& m : b) {
        if (m.AsBytes() == "fail") m.SetError(Error("refused"));
      }
      if (b[0].AsBytes() == "wait") {
        entered.Set();
        if (Error e = co_await vt::core::WaitEvent(release)) co_return e;
        b[1].SetError(Error("after"));
      }
      std::vector<MessageBatch> out;
      out.push_back(std::move(b));
      co_return out;
    }
    Task<Error> Close(Context) override { co_return Error(); }
  };
  auto p = std::make_shared<holdsFirst>();
  component::processor::V1Ptr proc = NewBatchProcessorAdapter("holds", p, h.obs);

  std::optional<Result<std::vector<message::Batch>>> first;
  vt::core::Event firstDone;
  vt::core::Spawn(ProcessInto(
      proc, message::QuickBatch({value::Bytes("wait"), value::Bytes("x"), value::Bytes("fail")}),
      &first, firstDone));
  p->entered.WaitBlocking();
  EXPECT_EQ(h.Counter("processor_error"), 1);

  Result<std::vector<message::Batch>> second = vt::core::RunSync(proc->ProcessBatch(
      Context::Background(), message::QuickBatch({value::Bytes("fail"), value::Bytes("y")})));
  ASSERT_TRUE(second.ok()) << second.error().message();
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].At(0).ErrorGet().message(), "refused");
  EXPECT_FALSE((*second)[0].At(1).ErrorGet());
  EXPECT_EQ(h.Counter("processor_error"), 2);

  p->release.Set();
  firstDone.WaitBlocking();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->ok()) << first->error().message();
  ASSERT_EQ((*first)->size(), 1u);
  const message::Batch& firstOut = (**first)[0];
  ASSERT_EQ(firstOut.Len(), 3u);
  EXPECT_FALSE(firstOut.At(0).ErrorGet());
  EXPECT_EQ(firstOut.At(1).ErrorGet().message(), "after");
  EXPECT_EQ(firstOut.At(2).ErrorGet().message(), "refused");
  EXPECT_EQ(h.Counter("processor_error"), 3);
  EXPECT_FALSE((*second)[0].At(1).ErrorGet());

  // Both calls left what they had for the next ones, which still count their own.
  for (int call = 1; call <= 2; ++call) {
    Result<std::vector<message::Batch>> r = vt::core::RunSync(
        proc->ProcessBatch(Context::Background(), message::QuickBatch({value::Bytes("fail")})));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)[0].At(0).ErrorGet().message(), "refused");
    EXPECT_EQ(h.Counter("processor_error"), 3 + call);
  }
}

}  // namespace
}  // namespace morva::pub::service
