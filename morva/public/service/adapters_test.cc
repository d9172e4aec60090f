// The forward adapters as the runtime's reader and writer see them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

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
  component::processor::V1Ptr proc = component::processor::NewAutoObservedBatchedProcessor(
      "marks", NewBatchProcessorAdapter(p), h.obs);
  message::Batch in =
      message::QuickBatch({value::Bytes("a"), value::Bytes("fail"), value::Bytes("c")});
  Result<std::vector<message::Batch>> r =
      vt::core::RunSync(proc->ProcessBatch(Context::Background(), in));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  message::Batch out = (*r)[0];
  ASSERT_EQ(out.Len(), 3u);
  EXPECT_FALSE(out.At(0).ErrorGet());
  EXPECT_EQ(out.At(1).ErrorGet().message(), "refused");
  EXPECT_FALSE(out.At(2).ErrorGet());
  EXPECT_EQ(h.Counter("processor_error"), 1);

  ASSERT_EQ(p->kept.size(), 3u);
  p->kept[2].SetError(Error("late"));
  EXPECT_EQ(out.At(2).ErrorGet().message(), "late");
  EXPECT_EQ(h.Counter("processor_error"), 1);

  // A kept message failed during a later call reports into neither call.
  for (int call = 0; call < 2; ++call) {
    r = vt::core::RunSync(proc->ProcessBatch(
        Context::Background(), message::QuickBatch({value::Bytes("late"), value::Bytes("x")})));
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_FALSE((*r)[0].At(0).ErrorGet());
    EXPECT_FALSE((*r)[0].At(1).ErrorGet());
  }
  EXPECT_EQ(out.At(0).ErrorGet().message(), "from before");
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
  component::processor::V1Ptr proc = component::processor::NewAutoObservedBatchedProcessor(
      "fails", NewBatchProcessorAdapter(std::make_shared<failsAll>()), h.obs);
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
  component::processor::V1Ptr proc = component::processor::NewAutoObservedBatchedProcessor(
      "holds", NewBatchProcessorAdapter(p), h.obs);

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
    Result<std::vector<message::Batch>> r = vt::core::RunSync(proc->ProcessBatch(
        Context::Background(), message::QuickBatch({value::Bytes("fail")})));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)[0].At(0).ErrorGet().message(), "refused");
    EXPECT_EQ(h.Counter("processor_error"), 3 + call);
  }
}

}  // namespace
}  // namespace morva::pub::service
