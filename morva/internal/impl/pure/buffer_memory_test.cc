#include "morva/internal/impl/pure/buffer_memory.h"

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/buffer/stream.h"
#include "morva/internal/component/component.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/pure/buffer_test_util.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "pkg/core/executor.h"

namespace morva::impl::pure {
namespace {

using component::testing::Msgs;
using testing::Acks;
using testing::Conf;
using testing::Contents;
using vt::core::Context;
using vt::core::Error;

class MemoryBufferTest : public ::testing::Test {
 protected:
  component::buffer::ReaderWriterPtr Make(const std::string& json) {
    (void)testing::Env();
    auto b = NewMemoryBuffer(Conf(MemoryBufferSpec(), json), mgr);
    EXPECT_TRUE(b.ok()) << json << ": " << (b.ok() ? "" : b.error().message());
    return b.ok() ? *b : nullptr;
  }
  Error Write(component::buffer::ReaderWriter& b, std::vector<std::string> msgs,
              const std::string& name) {
    return vt::core::RunSync(b.Write(Context(), Msgs(msgs), acks.For(name)));
  }
  vt::core::Result<component::buffer::ReadResult> Read(component::buffer::ReaderWriter& b,
                                                       Context ctx = Context()) {
    return vt::core::RunSync(b.Read(ctx));
  }
  Error Ack(component::buffer::ReadResult& r, Error e = Error()) {
    return vt::core::RunSync(r.ack(Context(), e));
  }

  manager::mock::ManagerPtr mgr = manager::mock::NewManager();
  Acks acks;
};

const std::string k50(50, 'x'), k60(60, 'y');

TEST_F(MemoryBufferTest, LimitAndOversizedBatches) {
  auto b = Make(R"({"limit":100})");
  EXPECT_FALSE(Write(*b, {k50, k50}, "fits"));
  Error big = Write(*b, {std::string(101, 'z')}, "big");
  EXPECT_TRUE(big.SameAs(component::ErrMessageTooLarge())) << big.message();
  EXPECT_FALSE(Write(*b, {"", ""}, "empty"));  // empty contents count nothing
  EXPECT_EQ(acks.Got(), (std::vector<std::string>{"fits:ok", "empty:ok"}));
  auto r = Read(*b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->batch.Len(), 2u);
  // Room freed before a write starts is found by that write: a full-sized batch goes in at once.
  EXPECT_FALSE(Ack(*r));
  EXPECT_FALSE(Write(*b, {k50, k50}, "refill"));
  EXPECT_EQ(acks.Got(), (std::vector<std::string>{"fits:ok", "empty:ok", "refill:ok"}));
}

// A message holding only a structured value is measured by its JSON, which it keeps.
TEST_F(MemoryBufferTest, AStructuredMessageCountsItsJSON) {
  auto b = Make(R"({"limit":12})");
  auto structured = [](const std::string& s) {
    message::Part p;
    p.SetStructured(value::Value::String(s));
    return message::Batch(std::vector<message::Part>{p});
  };
  // "0123456789" is 12 bytes as JSON, "0123456789a" 13.
  Error over = vt::core::RunSync(b->Write(Context(), structured("0123456789a"), acks.For("over")));
  EXPECT_TRUE(over.SameAs(component::ErrMessageTooLarge())) << over.message();
  EXPECT_FALSE(vt::core::RunSync(b->Write(Context(), structured("0123456789"), acks.For("fits"))));
  EXPECT_EQ(acks.Got(), (std::vector<std::string>{"fits:ok"}));
  auto r = Read(*b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Contents(r->batch), "\"0123456789\"");
}

TEST_F(MemoryBufferTest, AWriteWaitsForRoomAndANackRequeuesAtTheHead) {
  auto b = Make(R"({"limit":100})");
  ASSERT_FALSE(Write(*b, {k60}, "first"));
  auto r = Read(*b);
  ASSERT_TRUE(r.ok());
  Error blocked_result = Error("not done");
  std::thread writer([&] { blocked_result = Write(*b, {k50}, "second"); });
  // The nack puts the 60-byte batch back; the write still has no room.
  EXPECT_FALSE(Ack(*r, Error("downstream failed")));
  auto again = Read(*b);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Contents(again->batch), k60);
  EXPECT_EQ(acks.Got(), (std::vector<std::string>{"first:ok"}));
  EXPECT_FALSE(Ack(*again));
  writer.join();
  EXPECT_FALSE(blocked_result);
  EXPECT_EQ(acks.Got(), (std::vector<std::string>{"first:ok", "second:ok"}));
  auto second = Read(*b);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(Contents(second->batch), k50);
}

TEST_F(MemoryBufferTest, AWriteBlockedAtCloseIsNacked) {
  auto b = Make(R"({"limit":100})");
  ASSERT_FALSE(Write(*b, {k60}, "stored"));
  Error result;
  std::thread writer([&] { result = Write(*b, {k50}, "blocked"); });
  EXPECT_FALSE(vt::core::RunSync(b->Close(Context())));
  writer.join();
  EXPECT_TRUE(result.SameAs(component::ErrTypeClosed())) << result.message();
  // Only the stored batch was ever acknowledged; the blocked one goes back with the error.
  EXPECT_EQ(acks.Got(), (std::vector<std::string>{"stored:ok"}));
  auto r = Read(*b);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().SameAs(component::ErrTypeClosed()));
}

TEST_F(MemoryBufferTest, ReadsWithoutBatchingAndTheEndOfInput) {
  auto b = Make("{}");
  ASSERT_FALSE(Write(*b, {"a"}, "1"));
  ASSERT_FALSE(Write(*b, {"b", "c", "d", "e", "f"}, "5"));
  ASSERT_FALSE(Write(*b, {"g", "h"}, "2"));
  b->EndOfInput();
  std::vector<component::buffer::ReadResult> reads;
  for (const char* want : {"a", "b,c,d,e,f", "g,h"}) {
    auto r = Read(*b);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(Contents(r->batch), want);
    reads.push_back(*r);
  }
  // The queue is empty but three reads are out: a read waits for them instead of ending the
  // buffer, and takes what a nack puts back (ended there, a batch nacked afterwards would stay
  // stored with nobody to read it, its source told it was delivered).
  std::future<vt::core::Result<component::buffer::ReadResult>> again =
      std::async(std::launch::async, [&] { return Read(*b); });
  EXPECT_FALSE(Ack(reads[1], Error("refused")));
  auto redelivered = again.get();
  ASSERT_TRUE(redelivered.ok()) << redelivered.error().message();
  EXPECT_EQ(Contents(redelivered->batch), "b,c,d,e,f");
  // Once every read is acknowledged the buffer closes itself and the reader hears its end.
  std::future<vt::core::Result<component::buffer::ReadResult>> end =
      std::async(std::launch::async, [&] { return Read(*b); });
  EXPECT_FALSE(Ack(reads[0]));
  EXPECT_FALSE(Ack(reads[2]));
  EXPECT_FALSE(Ack(*redelivered));
  auto ended = end.get();
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(ended.error().SameAs(component::ErrTypeClosed()));
  EXPECT_TRUE(Write(*b, {"late"}, "late").SameAs(component::ErrTypeClosed()));
}

// Reads n batches, acknowledging each, and gives their contents joined with ';'.
vt::core::Task<void> ReadAndAck(component::buffer::ReaderWriter* b, int n,
                                std::shared_ptr<std::promise<std::string>> out) {
  std::string got;
  for (int i = 0; i < n; ++i) {
    vt::core::Task<vt::core::Result<component::buffer::ReadResult>> reading = b->Read(Context());
    vt::core::Result<component::buffer::ReadResult> r = co_await std::move(reading);
    if (!r.ok()) {
      out->set_value(got + "error: " + r.error().message());
      co_return;
    }
    got += Contents(r->batch) + ";";
    vt::core::Task<Error> acked = r->ack(Context(), Error());
    (void)co_await std::move(acked);
  }
  out->set_value(got);
}

message::Batch Numbered(int i) { return Msgs({std::to_string(i)}); }

// Starts a reader, which parks on the empty buffer, then writes n batches in one turn of this
// thread.
vt::core::Task<Error> WriteBesideAParkedReader(component::buffer::ReaderWriter* b, int n,
                                               Acks* acks,
                                               std::shared_ptr<std::promise<std::string>> out) {
  vt::core::Spawn(ReadAndAck(b, n, std::move(out)));
  for (int i = 0; i < n; ++i) {
    vt::core::Task<Error> writing = b->Write(Context(), Numbered(i), acks->For("w"));
    Error err = co_await std::move(writing);
    if (err) co_return err;
  }
  co_return Error();
}

// A reader parked on the empty buffer gets what is written after it parked: one batch, handed
// over once the writing turn ends, or many written in one turn, which it takes in runs while the
// writer goes on. Every batch arrives once, in order, and every write is acknowledged.
TEST_F(MemoryBufferTest, AParkedReaderGetsEveryWriteOnceInOrder) {
  for (int n : {1, 1500}) {
    SCOPED_TRACE(n);
    Acks written;
    auto b = Make(R"({"limit":100000})");
    auto out = std::make_shared<std::promise<std::string>>();
    std::future<std::string> got = out->get_future();
    ASSERT_FALSE(vt::core::RunSync(WriteBesideAParkedReader(b.get(), n, &written, out)));
    ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    std::string want;
    for (int i = 0; i < n; ++i) want += std::to_string(i) + ";";
    EXPECT_EQ(got.get(), want);
    EXPECT_EQ(written.Got(), std::vector<std::string>(n, "w:ok"));
  }
}

// What the pipeline changes in a read's messages never reaches the stored batch: every nack
// redelivers the messages as they were written, in the order they were written, however often
// the batch was read and changed before (and through handles kept from earlier reads), and so
// does the reader after the writer changes its own batch.
TEST_F(MemoryBufferTest, ANackRedeliversTheMessagesAsWritten) {
  const std::vector<std::string> confs = {"{}", R"({"batch_policy":{"enabled":true,"count":2}})"};
  for (size_t c = 0; c < confs.size(); ++c) {
    SCOPED_TRACE(confs[c]);
    auto b = Make(confs[c]);
    // One short message and one long enough to be read without a copy of its bytes.
    const std::string long_one(2000, 'b');
    message::Batch written = Msgs({"a", long_one});
    ASSERT_FALSE(vt::core::RunSync(b->Write(Context(), written, acks.For("w"))));
    written.Get(0).SetBytes(value::Bytes("writer changed"));
    std::vector<message::Batch> earlier;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      for (message::Batch& e : earlier) e.Get(0).SetBytes(value::Bytes("kept handle changed"));
      auto r = Read(*b);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(Contents(r->batch), "a," + long_one);
      EXPECT_EQ(r->batch.Get(1).MetaGet("touched"), nullptr);
      r->batch.Get(1).SetBytes(value::Bytes("pipeline changed"));
      r->batch.Get(1).MetaSetMut("touched", value::Value::String("yes"));
      earlier.push_back(r->batch);
      EXPECT_FALSE(Ack(*r, round < 2 ? Error("output failed") : Error()));
    }
    EXPECT_EQ(acks.Got(), std::vector<std::string>(c + 1, "w:ok"));
  }
}

// What the writer changes through a handle it kept on a written message (another handle on the
// same message, not a copy of the batch) never reaches the stored batch; every message is
// stored with its content, metadata and error mark, and is redelivered so after a nack.
TEST_F(MemoryBufferTest, AKeptHandleNeverReachesTheStoredBatch) {
  const std::vector<std::string> confs = {"{}", R"({"batch_policy":{"enabled":true,"count":3}})"};
  for (size_t c = 0; c < confs.size(); ++c) {
    SCOPED_TRACE(confs[c]);
    auto b = Make(confs[c]);
    message::Part held(value::Bytes("held"));
    message::Part kept = held.WithContext(Context());
    message::Part structured;
    structured.SetStructuredMut(value::Value::String("stored"));
    structured.MetaSetMut("k", value::Value::String("v"));
    message::Part marked(value::Bytes("marked"));
    marked.ErrorSet(Error("failed upstream"));
    message::Batch written(
        std::vector<message::Part>{std::move(held), std::move(structured), std::move(marked)});
    ASSERT_FALSE(vt::core::RunSync(b->Write(Context(), std::move(written), acks.For("w"))));
    kept.SetBytes(value::Bytes("writer changed"));
    kept.MetaSetMut("touched", value::Value::String("yes"));
    kept.ErrorSet(Error("writer failed"));
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      auto r = Read(*b);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(Contents(r->batch), "held,\"stored\",marked");
      EXPECT_EQ(r->batch.Get(0).MetaGet("touched"), nullptr);
      EXPECT_FALSE(r->batch.Get(0).ErrorGet());
      EXPECT_EQ(r->batch.Get(1).MetaGetStr("k"), "v");
      EXPECT_EQ(r->batch.Get(2).ErrorGet().message(), "failed upstream");
      r->batch.Get(1).MetaSetMut("k", value::Value::String("pipeline changed"));
      EXPECT_FALSE(Ack(*r, round == 0 ? Error("output failed") : Error()));
    }
    EXPECT_EQ(acks.Got(), std::vector<std::string>(c + 1, "w:ok"));
  }
}

// The reader takes what is stored in runs; a nack still puts its batch back ahead of every batch
// not yet handed out, those the run took and those written since, and nothing is lost or given
// twice.
TEST_F(MemoryBufferTest, ANackGoesAheadOfBatchesStoredBeforeAndAfterIt) {
  auto b = Make("{}");
  for (const char* m : {"1", "2", "3"}) ASSERT_FALSE(Write(*b, {m}, m));
  auto first = Read(*b);
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = Read(*b);
  ASSERT_TRUE(second.ok()) << second.error().message();
  ASSERT_FALSE(Write(*b, {"4"}, "4"));
  // Answered out of order: each goes back to the head as it comes.
  EXPECT_FALSE(Ack(*second, Error("downstream failed")));
  EXPECT_FALSE(Ack(*first, Error("downstream failed")));
  b->EndOfInput();
  std::string got;
  for (;;) {
    auto r = Read(*b);
    if (!r.ok()) {
      EXPECT_TRUE(r.error().SameAs(component::ErrTypeClosed())) << r.error().message();
      break;
    }
    got += Contents(r->batch) + ";";
    EXPECT_FALSE(Ack(*r));
  }
  EXPECT_EQ(got, "1;2;3;4;");
}

TEST_F(MemoryBufferTest, BatchingAndACancelledRead) {
  auto b = Make(R"({"batch_policy":{"enabled":true,"count":10}})");
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Write(*b, {"1", "2", "3", "4"}, "w"));
  auto r = Read(*b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->batch.Len(), 12u);  // stored batches are never split
  // A read whose context has ended takes nothing away.
  ASSERT_FALSE(Write(*b, {"x"}, "x"));
  auto [ctx, cancel] = vt::core::WithCancel(Context());
  cancel();
  auto cut = Read(*b, ctx);
  ASSERT_FALSE(cut.ok());
  b->EndOfInput();
  auto rest = Read(*b);
  ASSERT_TRUE(rest.ok()) << rest.error().message();
  EXPECT_EQ(Contents(rest->batch), "x");
  auto bad = NewMemoryBuffer(Conf(MemoryBufferSpec(), R"({"batch_policy":{"enabled":true}})"), mgr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "batch policy must have at least one active trigger");
}

// A read whose context ends while it waits for its batch to fill, after it took stored batches
// into the batcher: they go back to the head of the queue, and the next read hands them out
// once, ahead of what was written since, and answers for them.
TEST_F(MemoryBufferTest, AReadCutShortPutsWhatItTookBackAtTheHead) {
  (void)testing::Env();
  vt::core::FakeClock clock;
  auto made = NewMemoryBuffer(
      Conf(MemoryBufferSpec(), R"({"batch_policy":{"enabled":true,"count":10,"period":"1s"}})"),
      mgr, clock);
  ASSERT_TRUE(made.ok()) << made.error().message();
  component::buffer::ReaderWriter& b = **made;
  ASSERT_FALSE(Write(b, {"1", "2"}, "a"));
  ASSERT_FALSE(Write(b, {"3", "4"}, "b"));
  auto [ctx, cancel] = vt::core::WithCancel(Context());
  std::future<vt::core::Result<component::buffer::ReadResult>> cut =
      std::async(std::launch::async, [&, c = ctx] { return Read(b, c); });
  // Waiting on the period: both batches are in the batcher by now.
  ASSERT_TRUE(component::testing::Eventually([&] { return clock.PendingTimers() > 0; }));
  cancel();
  auto res = cut.get();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(vt::core::Is(res.error(), vt::core::ErrCanceled())) << res.error().message();
  ASSERT_FALSE(Write(b, {"5"}, "c"));
  b.EndOfInput();
  auto r = Read(b);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Contents(r->batch), "1,2,3,4,5");
  // The read owns all three stored batches: a nack brings every one of them back.
  EXPECT_FALSE(Ack(*r, Error("downstream failed")));
  auto again = Read(b);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(Contents(again->batch), "1,2,3,4,5");
  EXPECT_FALSE(Ack(*again));
  auto end = Read(b);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().SameAs(component::ErrTypeClosed()));
}

// Through the buffer layer of a stream, with room for a few dozen messages and a downstream that
// nacks some: each message first reaches the downstream in the order written, a nacked one comes
// again within the next few (the layer reads one batch ahead while its last waits to be taken),
// each is taken with success once, and each upstream transaction is answered once, with success.
TEST_F(MemoryBufferTest, ThroughTheBufferLayerEachMessageArrivesInOrderAndIsAnsweredOnce) {
  component::testing::Harness h("NONE");
  ASSERT_TRUE(h.obs);
  std::shared_ptr<component::buffer::Stream> s =
      component::buffer::Stream::New("memory", Make(R"({"limit":300})"), h.obs);
  auto in = std::make_shared<component::TransactionQueue>(0);
  ASSERT_FALSE(s->Consume(in));
  component::testing::Upstream up;
  constexpr int kMessages = 2000;
  auto name = [](int i) { return "m" + std::to_string(10000 + i); };
  std::future<void> feeding = std::async(std::launch::async, [&] {
    for (int i = 0; i < kMessages; ++i) {
      EXPECT_FALSE(vt::core::RunSync(in->Send(Context(), up.Make({name(i)}))));
    }
    in->Close();
  });
  std::vector<std::string> first_seen;
  std::map<std::string, int> delivered;   // taken with success
  std::map<std::string, int> refused_at;  // the take that nacked it
  for (int taken = 0; static_cast<int>(delivered.size()) < kMessages; ++taken) {
    vt::core::Result<message::Transaction> t = component::testing::Take(s->TransactionChan());
    ASSERT_TRUE(t.ok()) << t.error().message();
    ASSERT_EQ(t->Payload.Len(), 1U);
    const std::string text(t->Payload.At(0).AsBytes().view());
    const bool again = refused_at.count(text) != 0;
    if (again) {
      EXPECT_LE(taken - refused_at[text], 3) << text << " came again late";
    } else {
      first_seen.push_back(text);
    }
    // Every 97th message is refused once.
    const bool refuse = !again && first_seen.size() % 97 == 0;
    if (refuse) {
      refused_at[text] = taken;
    } else {
      ++delivered[text];
    }
    EXPECT_FALSE(component::testing::Ack(*t, refuse ? Error("refused") : Error()));
  }
  feeding.get();
  EXPECT_EQ(refused_at.size(), static_cast<size_t>(kMessages / 97));
  ASSERT_EQ(first_seen.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(first_seen[static_cast<size_t>(i)], name(i));
    EXPECT_EQ(delivered[name(i)], 1) << name(i);
    std::vector<Error> answers = up.Acks(name(i));
    ASSERT_EQ(answers.size(), 1U) << name(i);
    EXPECT_FALSE(answers.front()) << name(i) << ": " << answers.front().message();
  }
  EXPECT_FALSE(component::testing::WaitClosed(*s));
  EXPECT_EQ(h.Counter("buffer_received"), kMessages);
}

}  // namespace
}  // namespace morva::impl::pure
