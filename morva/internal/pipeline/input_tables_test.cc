// The input layers' behaviour as tables: how the `connection.max_retries` setting ends or keeps
// an async reader whose connections fail, that a nack preserver under the reader serves
// re-deliveries, in the order the nacks came, before the batches read after them, and that
// batching by count alone hands on its last, partial batch when the input ends.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/batch/error.h"
#include "morva/internal/batch/policy/policy.h"
#include "morva/internal/component/buffer/stream.h"
#include "morva/internal/component/input/async_preserver.h"
#include "morva/internal/component/input/async_reader.h"
#include "morva/internal/component/input/batcher/batcher.h"
#include "morva/internal/component/output/async_writer.h"
#include "morva/internal/component/output/batcher/batcher.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/tarquish/environment.h"
#include "pkg/xsync/wait.h"

namespace morva::pipeline {
namespace {

namespace testing = component::testing;
using component::input::ReadResult;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

std::string Contents(const message::Batch& b) {
  std::string out;
  for (size_t i = 0; i < b.Len(); ++i) out += (i ? "," : "") + testing::Text(b.At(i));
  return out;
}

// A connector answering Connect from its script (then success) and handing out its batches;
// past them, and from the read given by gate_at on until Open, a read waits.
class Scripted final : public component::input::Async {
 public:
  Scripted(std::vector<Error> connects, std::vector<std::vector<std::string>> batches,
           Error after = Error(), int gate_at = -1)
      : connects_(connects.begin(), connects.end()),
        batches_(batches.begin(), batches.end()),
        after_(std::move(after)),
        gate_at_(gate_at) {}

  Task<Error> Connect(Context) override {
    std::lock_guard lock(mu_);
    ++connect_calls_;
    if (connects_.empty()) co_return Error();
    Error e = connects_.front();
    connects_.pop_front();
    co_return e;
  }

  Task<Result<ReadResult>> ReadBatch(Context ctx) override {
    vt::core::Event gate;
    bool gated = false;
    {
      std::lock_guard lock(mu_);
      gated = gate_at_ >= 0 && reads_ >= gate_at_;
      ++reads_;
      gate = gate_;
    }
    if (gated) {
      Error opened = co_await vt::xsync::AwaitEvent(gate, ctx);
      if (opened) co_return opened;
    }
    std::unique_lock lock(mu_);
    if (batches_.empty()) {
      lock.unlock();
      if (after_) co_return after_;
      (void)co_await vt::xsync::AwaitEvent(ctx.Done(), Context());
      co_return ctx.Err();
    }
    ReadResult r;
    r.batch = testing::Msgs(batches_.front());
    batches_.pop_front();
    ++returned_;
    r.ack = [](Context, Error) { return NoAck(); };
    co_return r;
  }

  Task<Error> Close(Context) override { co_return Error(); }

  void Open() { gate_.Set(); }
  int ConnectCalls() {
    std::lock_guard lock(mu_);
    return connect_calls_;
  }
  int Returned() {
    std::lock_guard lock(mu_);
    return returned_;
  }

 private:
  static Task<Error> NoAck() { co_return Error(); }

  std::mutex mu_;
  std::deque<Error> connects_;
  std::deque<std::vector<std::string>> batches_;
  Error after_;
  int gate_at_;
  vt::core::Event gate_;
  int connect_calls_ = 0, reads_ = 0, returned_ = 0;
};

std::shared_ptr<component::input::AsyncReader> Reader(
    testing::Harness& h, component::input::AsyncPtr a,
    std::vector<component::input::AsyncReaderOption> opts = {}) {
  opts.push_back(component::input::AsyncReaderWithClock(h.clock));
  return component::input::AsyncReader::New("scripted", std::move(a), h.obs, std::move(opts));
}

TEST(InputTablesTest, MaxRetriesEndsOrKeepsAReaderWhoseConnectionsFail) {
  const std::string kGaveUp =
      "Maximum number of connection attempt retries has been met, gracefully terminating input "
      "scripted";
  struct Case {
    std::string name;
    std::optional<int64_t> max_retries;  // none: no connection field at all
    std::vector<Error> connects;
    std::vector<std::vector<std::string>> batches;  // the first read reports a lost connection
    int waits;                                      // connection waits before it settles
    bool gives_up;
    int connect_calls;
    int64_t failed;  // "input_connection_failed"
  };
  const Error down("down");
  const std::vector<Case> cases = {
      {"0: the first failure ends the input", 0, {down}, {}, 0, true, 1, 1},
      // Two waits, then the third failure in a row ends it; the success between resets the count.
      {"2: the third failure in a row ends the input",
       2,
       {down, down, Error(), down, down, down},
       {},
       4,
       true,
       6,
       5},
      {"-1: never gives up", -1, std::vector<Error>(6, down), {{"x"}}, 6, false, 7, 6},
      {"absent: never gives up",
       std::nullopt,
       std::vector<Error>(6, down),
       {{"x"}},
       6,
       false,
       7,
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Harness h;
    std::vector<component::input::AsyncReaderOption> opts;
    if (c.max_retries) {
      auto parsed = docs::ParsedConfig(value::Value::MakeObject(
          {{value::Bytes("connection"),
            value::Value::MakeObject(
                {{value::Bytes("max_retries"), value::Value::Int(*c.max_retries)}})}}));
      auto got = component::input::AsyncOptsFromParsed(parsed);
      ASSERT_TRUE(got.ok()) << got.error().message();
      opts = std::move(*got);
    }
    // Where the reader gives up, every read reports a lost connection, so a success between
    // failures is followed by more connecting.
    auto src = std::make_shared<Scripted>(c.connects, c.batches,
                                          c.gives_up ? component::ErrNotConnected() : Error());
    auto r = Reader(h, src, opts);
    for (int i = 0; i < c.waits; ++i) {
      EXPECT_GT(h.PassTimer(), vt::core::Duration(0)) << "wait " << i;
    }
    if (c.gives_up) {
      EXPECT_FALSE(h.Wait(*r));
      EXPECT_TRUE(r->TransactionChan()->Closed());
      EXPECT_FALSE(r->ConnectionStatus().AllActive());
      EXPECT_NE(h.out->Text().find(kGaveUp), std::string::npos);
    } else {
      Result<message::Transaction> t = testing::Take(r->TransactionChan());
      ASSERT_TRUE(t.ok()) << t.error().message();
      EXPECT_EQ(Contents(t->Payload), "x");
      EXPECT_FALSE(testing::Ack(*t, Error()));
      EXPECT_TRUE(r->ConnectionStatus().AllActive());
      EXPECT_EQ(h.out->Text().find(kGaveUp), std::string::npos);
      r->TriggerStopConsuming();
      EXPECT_FALSE(h.Wait(*r));
    }
    EXPECT_EQ(src->ConnectCalls(), c.connect_calls);
    EXPECT_EQ(h.Counter("input_connection_failed"), c.failed);
    EXPECT_NE(h.out->Text().find("Failed to connect to scripted: down"), std::string::npos);
  }
}

TEST(InputTablesTest, ReplaysComeBeforeNewReadsInTheOrderOfTheNacks) {
  // Batches "a1,a2" and "b1,b2" are taken and nacked, each naming one message; "c1" is read
  // meanwhile. A nack has reached the preserver once the bytes it holds shrink.
  struct Case {
    std::string name;
    std::vector<int> nacks;  // batches by position, in the order they are nacked
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"b then a", {1, 0}, {"b2", "a1", "c1"}},
      {"a then b", {0, 1}, {"a1", "b2", "c1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Harness h;
    auto src = std::make_shared<Scripted>(
        std::vector<Error>{},
        std::vector<std::vector<std::string>>{{"a1", "a2"}, {"b1", "b2"}, {"c1"}}, Error(),
        /*gate_at=*/2);
    auto preserver = component::input::AsyncPreserver::New(
        src, component::metrics::NewNamespaced(h.local), h.clock);
    auto r = Reader(h, preserver);
    std::vector<message::Transaction> taken;
    for (int i = 0; i < 2; ++i) {
      Result<message::Transaction> t = testing::Take(r->TransactionChan());
      ASSERT_TRUE(t.ok()) << t.error().message();
      taken.push_back(std::move(*t));
    }
    ASSERT_EQ(Contents(taken[0].Payload) + "|" + Contents(taken[1].Payload), "a1,a2|b1,b2");
    int64_t held = 8;
    for (int which : c.nacks) {
      // "a" fails its first message, "b" its second.
      batch::Error be = batch::NewError(taken[which].Payload, Error("nope"));
      be.Failed(which == 0 ? 0 : 1, Error("nope"));
      EXPECT_FALSE(testing::Ack(taken[which], be.ToError()));
      held -= 2;
      ASSERT_TRUE(
          testing::Eventually([&] { return h.local->GetCounters()["retry_list_bytes"] == held; }));
    }
    src->Open();
    ASSERT_TRUE(testing::Eventually([&] { return src->Returned() == 3; }));
    std::vector<std::string> got;
    for (size_t i = 0; i < c.want.size(); ++i) {
      Result<message::Transaction> t = testing::Take(r->TransactionChan());
      ASSERT_TRUE(t.ok()) << t.error().message();
      got.push_back(Contents(t->Payload));
      EXPECT_FALSE(testing::Ack(*t, Error()));
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(h.Counter("retry_list_replayed"), 2);
    r->TriggerStopConsuming();
    EXPECT_FALSE(h.Wait(*r));
  }
}

// Records what it is given to write: the messages, and the size of each write.
class RecordingSink final : public component::output::AsyncSink {
 public:
  Task<Error> Connect(Context) override { co_return Error(); }
  Task<Error> WriteBatch(Context, message::Batch b) override {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < b.Len(); ++i) texts_.push_back(testing::Text(b.At(i)));
    sizes_.push_back(static_cast<int>(b.Len()));
    co_return Error();
  }
  Task<Error> Close(Context) override { co_return Error(); }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  std::vector<int> Sizes() {
    std::lock_guard lock(mu_);
    return sizes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
  std::vector<int> sizes_;
};

std::unique_ptr<batch::policy::Batcher> CountOnly(testing::Harness& h, int64_t count) {
  batch::policy::Config pc;
  pc.Count = count;
  batch::policy::Deps deps;
  deps.logger = h.obs->Logger();
  deps.metrics = component::metrics::NewNamespaced(h.local);
  deps.mapping_env = tarquish::Environment::GlobalEnvironment();
  deps.clock = &h.clock;
  auto p = batch::policy::Batcher::New(pc, deps);
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? std::move(*p) : nullptr;
}

TEST(InputTablesTest, CountOnlyBatchingHandsOnItsLastBatchWhenTheInputEnds) {
  // Seven one-message reads, then the end of the input; nothing steps the clock and nothing
  // asks the layers to stop, so every layer has to end by itself.
  struct Case {
    std::string name;
    bool preserve;
    int64_t in_count;         // 0: no input batching
    bool buffer;              // a memory buffer between input and output
    int64_t out_count;        // 0: no output batching
    std::vector<int> writes;  // empty: not fixed
  };
  const std::vector<Case> cases = {
      {"input count 3, replaying", true, 3, false, 0, {3, 3, 1}},
      {"input count 3, not replaying", false, 3, false, 0, {3, 3, 1}},
      {"output count 3, replaying", true, 0, false, 3, {3, 3, 1}},
      {"input count 3, output count 5", true, 3, false, 5, {6, 1}},
      {"input count 3, a buffer, output count 5", true, 3, true, 5, {}},
  };
  std::vector<std::vector<std::string>> reads;
  std::vector<std::string> want;
  for (int i = 0; i < 7; ++i) {
    reads.push_back({"m" + std::to_string(i)});
    want.push_back("m" + std::to_string(i));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Harness h;
    const vt::core::TimePoint start = h.clock.Now();
    auto src = std::make_shared<Scripted>(std::vector<Error>{}, reads, component::ErrTypeClosed());
    component::input::AsyncPtr async = src;
    if (c.preserve) async = component::input::AsyncPreserver::New(async, nullptr, h.clock);
    component::input::StreamedPtr in = Reader(h, async);
    if (c.in_count > 0) {
      in = component::input::batcher::Impl::New(CountOnly(h, c.in_count), in, h.obs->Logger(),
                                                h.clock);
    }
    component::TransactionQueuePtr q = in->TransactionChan();
    std::shared_ptr<component::buffer::Stream> buf;
    if (c.buffer) {
      buf = component::buffer::Stream::New("memory", std::make_shared<testing::Memory>(), h.obs,
                                           h.clock);
      ASSERT_FALSE(buf->Consume(q));
      q = buf->TransactionChan();
    }
    auto sink = std::make_shared<RecordingSink>();
    component::output::StreamedPtr out = component::output::AsyncWriter::New(
        "recording", 1, sink, h.obs, {component::output::AsyncWriterWithClock(h.clock)});
    if (c.out_count > 0) {
      out = component::output::batcher::Impl::New(CountOnly(h, c.out_count), out, h.clock);
    }
    ASSERT_FALSE(out->Consume(q));

    EXPECT_FALSE(h.Wait(*out));
    EXPECT_FALSE(h.Wait(*in));
    if (buf) {
      EXPECT_FALSE(h.Wait(*buf));
    }
    EXPECT_EQ(sink->Texts(), want);
    if (!c.writes.empty()) {
      EXPECT_EQ(sink->Sizes(), c.writes);
    }
    EXPECT_EQ(h.clock.Now(), start);
  }
}

}  // namespace
}  // namespace morva::pipeline
