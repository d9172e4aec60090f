// The coalescing layer over the async writer and a scripted sink: what arrives while a write is
// busy goes out together, in order, and every transaction is answered only by its own write.

#include "morva/internal/impl/io/coalesce.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/batch/error.h"
#include "morva/internal/component/component.h"
#include "morva/internal/component/output/async_writer.h"
#include "morva/internal/component/output/test_util.h"

namespace morva::impl::io {
namespace {

using component::output::testing::AckRecorder;
using component::output::testing::Eventually;
using component::output::testing::Harness;
using component::output::testing::ScriptedSink;
using vt::core::Error;

class CoalescerTest : public ::testing::Test, public Harness {
 protected:
  std::shared_ptr<Coalescer> Start(size_t max = Coalescer::kDefaultMaxMessages) {
    auto c = Coalescer::New(component::output::NewAsyncWriter(
                                "scripted", 1, sink, obs, {component::output::AsyncWriterWithClock(clock)}),
                            max);
    EXPECT_FALSE(c->Consume(queue));
    return c;
  }
  component::TransactionQueuePtr queue = std::make_shared<component::TransactionQueue>(0);
  std::shared_ptr<ScriptedSink> sink = std::make_shared<ScriptedSink>();
  AckRecorder rec;
};

TEST_F(CoalescerTest, WhatArrivesDuringAWriteGoesOutTogetherInOrder) {
  sink->hold_writes = true;
  auto c = Start();
  EXPECT_TRUE(vt::core::Is(c->Consume(queue), component::ErrAlreadyStarted()));
  Send(queue, rec.Make("t1", {"a"}));
  ASSERT_TRUE(Eventually([&] { return sink->WriteCalls() == 1; }));
  Send(queue, rec.Make("t2", {"b", "c"}));
  Send(queue, rec.Make("t3", {"d"}));
  Send(queue, rec.Make("t4", {"e"}));
  // Nothing is answered before the write that carries it has completed.
  EXPECT_EQ(rec.Count(), 0u);
  EXPECT_EQ(sink->WriteCalls(), 1);
  sink->Release();
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 4; }));
  EXPECT_EQ(sink->Written(), (std::vector<std::string>{"a", "b,c,d,e"}));
  EXPECT_EQ(rec.Acks(), (std::vector<std::string>{"t1:ok", "t2:ok", "t3:ok", "t4:ok"}));
  // A lone transaction afterwards goes out at once, by itself.
  Send(queue, rec.Make("t5", {"f"}));
  queue->Close();
  EXPECT_FALSE(Wait(*c));
  EXPECT_EQ(sink->Written(), (std::vector<std::string>{"a", "b,c,d,e", "f"}));
  EXPECT_EQ(rec.Acks().back(), "t5:ok");
  EXPECT_EQ(Counter("output_sent"), 6);
  EXPECT_EQ(sink->Closes(), 1);
}

TEST_F(CoalescerTest, AFailedWriteFailsEveryTransactionItCarriedAndNoOther) {
  sink->hold_writes = true;
  sink->fail_message["c"] = Error("disk full");
  auto c = Start();
  Send(queue, rec.Make("t1", {"a"}));
  ASSERT_TRUE(Eventually([&] { return sink->WriteCalls() == 1; }));
  Send(queue, rec.Make("t2", {"b"}));
  Send(queue, rec.Make("t3", {"c"}));
  sink->Release();
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 3; }));
  Send(queue, rec.Make("t4", {"d"}));
  queue->Close();
  EXPECT_FALSE(Wait(*c));
  EXPECT_EQ(rec.Acks(), (std::vector<std::string>{"t1:ok", "t2:disk full", "t3:disk full",
                                                  "t4:ok"}));
  EXPECT_EQ(sink->Written(), (std::vector<std::string>{"a", "d"}));
}

// A write that fails some messages only (a batch error) fails the transactions they came from,
// each with an error naming its own messages; the others of the same write succeed.
TEST_F(CoalescerTest, APartlyFailedWriteFailsOnlyTheTransactionsOfItsFailedMessages) {
  sink->hold_writes = true;
  sink->write_fn = [](const message::Batch& b) -> Error {
    if (b.Len() < 2) return Error();
    batch::Error be(b, Error("some refused"));
    for (size_t i = 0; i < b.Len(); ++i) {
      std::string text(b.At(i).AsBytes().view());
      if (text == "c" || text == "e") be.Failed(static_cast<int64_t>(i), Error(text + " refused"));
    }
    return be.ToError();
  };
  auto c = Start();
  Send(queue, rec.Make("t1", {"a"}));
  ASSERT_TRUE(Eventually([&] { return sink->WriteCalls() == 1; }));
  Send(queue, rec.Make("t2", {"b", "c"}));
  Send(queue, rec.Make("t3", {"d"}));
  Send(queue, rec.Make("t4", {"e"}));
  sink->Release();
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 4; }));
  queue->Close();
  EXPECT_FALSE(Wait(*c));
  EXPECT_EQ(rec.Acks(), (std::vector<std::string>{"t1:ok", "t2:some refused", "t3:ok",
                                                  "t4:e refused"}));
  const batch::Error* be = vt::core::As<batch::Error>(rec.ErrorsOf("t2").at(0));
  ASSERT_NE(be, nullptr);
  std::vector<std::string> walked;
  be->WalkPartsNaively([&](size_t i, message::Part& p, const Error& err) {
    walked.push_back(std::to_string(i) + std::string(p.AsBytes().view()) + ":" +
                     (err ? err.message() : "ok"));
    return true;
  });
  EXPECT_EQ(walked, (std::vector<std::string>{"0b:ok", "1c:c refused"}));
}

// The limit counts messages, not transactions: the upstream is held once the transactions taken
// (written, waiting, or the last lacking room for the rest of its messages) fill it. Batches of
// four against a limit of ten hold it at the third batch (four written, four waiting, the third
// lacking room for its rest). The larger limits take room a run at a time, and a batch takes
// part of its room from what the run left.
TEST_F(CoalescerTest, TheUpstreamWaitsOnceTheLimitIsGathered) {
  struct Case {
    size_t limit;
    size_t batch;  // messages per transaction
  };
  for (const Case& tc : {Case{2, 1}, Case{10, 4}, Case{64, 1}, Case{64, 5}, Case{100, 7}}) {
    SCOPED_TRACE(::testing::Message() << "limit " << tc.limit << ", batches of " << tc.batch);
    // Each case on an output of its own.
    auto sink = std::make_shared<ScriptedSink>();
    auto queue = std::make_shared<component::TransactionQueue>(0);
    AckRecorder rec;
    sink->hold_writes = true;
    auto c = Coalescer::New(
        component::output::NewAsyncWriter("scripted", 1, sink, obs,
                                          {component::output::AsyncWriterWithClock(clock)}),
        tc.limit);
    ASSERT_FALSE(c->Consume(queue));
    const size_t taken = (tc.limit + tc.batch - 1) / tc.batch;
    std::vector<std::string> acks, messages;
    auto make = [&](size_t k) {
      std::vector<std::string> parts;
      for (size_t i = 0; i < tc.batch; ++i) parts.push_back("m" + std::to_string(k * tc.batch + i));
      messages.insert(messages.end(), parts.begin(), parts.end());
      acks.push_back("t" + std::to_string(k) + ":ok");
      return rec.Make("t" + std::to_string(k), parts);
    };
    for (size_t k = 0; k < taken; ++k) {
      Send(queue, make(k));
      if (k == 0) ASSERT_TRUE(Eventually([&] { return sink->WriteCalls() == 1; }));
    }
    // Nobody takes one more while the limit is gathered.
    message::Transaction more = rec.Make("refused", {"x"});
    EXPECT_TRUE(vt::core::Is(queue->TrySend(std::move(more)), vt::xsync::ErrChannelFull()));
    EXPECT_EQ(rec.Count(), 0u);
    sink->Release();
    Send(queue, make(taken));
    queue->Close();
    EXPECT_FALSE(Wait(*c));
    EXPECT_EQ(rec.Acks(), acks);
    std::vector<std::string> written;
    for (const std::string& w : sink->Written()) {
      for (size_t from = 0; from <= w.size();) {
        size_t comma = std::min(w.find(',', from), w.size());
        written.push_back(w.substr(from, comma - from));
        from = comma + 1;
      }
    }
    EXPECT_EQ(written, messages);
  }
}

TEST_F(CoalescerTest, AHardStopFailsWhatItCutsShort) {
  sink->hold_writes = true;
  auto c = Start();
  Send(queue, rec.Make("t1", {"a"}));
  ASSERT_TRUE(Eventually([&] { return sink->WriteCalls() == 1; }));
  Send(queue, rec.Make("t2", {"b"}));
  c->TriggerCloseNow();
  EXPECT_FALSE(Wait(*c));
  // Neither was written, so neither is reported delivered.
  EXPECT_TRUE(sink->Written().empty());
  ASSERT_EQ(rec.Count(), 2u);
  for (const std::string& a : rec.Acks()) EXPECT_NE(a.substr(a.find(':')), ":ok") << a;
}

}  // namespace
}  // namespace morva::impl::io
