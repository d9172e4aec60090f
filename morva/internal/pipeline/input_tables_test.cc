// The input layers' behaviour as tables: how the `connection.max_retries` setting ends or keeps
// an async reader whose connections fail, and that a nack preserver under the reader serves
// re-deliveries, in the order the nacks came, before the batches read after them.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/batch/error.h"
#include "morva/internal/component/input/async_preserver.h"
#include "morva/internal/component/input/async_reader.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/docs/parsed_config.h"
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

}  // namespace
}  // namespace morva::pipeline
