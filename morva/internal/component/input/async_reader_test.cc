#include "morva/internal/component/input/async_reader.h"

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/metrics/local.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/log/config.h"
#include "morva/internal/log/logger.h"
#include "morva/internal/log/test_util.h"
#include "morva/internal/tracing/tracing.h"
#include "pkg/core/executor.h"
#include "pkg/instrumentation/trace/trace.h"
#include "pkg/xsync/wait.h"

namespace morva::component::input {
namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
using testing::Eventually;

// What the connector does on each call, in order; once the script is used up, reads wait until
// their context ends.
struct Step {
  Error connect;                   // for a Connect
  std::vector<std::string> batch;  // for a ReadBatch (empty with no error: an empty batch)
  Error read;
  bool is_connect = false;
};

Step ConnectFails(Error e) {
  Step s;
  s.connect = std::move(e);
  s.is_connect = true;
  return s;
}
Step Read(std::vector<std::string> msgs) {
  Step s;
  s.batch = std::move(msgs);
  return s;
}
Step ReadFails(Error e) {
  Step s;
  s.read = std::move(e);
  return s;
}

class Scripted final : public Async {
 public:
  explicit Scripted(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  Task<Error> Connect(Context) override {
    std::lock_guard lock(mu_);
    ++connects;
    if (!steps_.empty() && steps_.front().is_connect) {
      Error e = steps_.front().connect;
      steps_.pop_front();
      co_return e;
    }
    co_return Error();
  }

  Task<Result<ReadResult>> ReadBatch(Context ctx) override {
    std::optional<Step> s;
    {
      std::lock_guard lock(mu_);
      if (!steps_.empty() && !steps_.front().is_connect) {
        s = steps_.front();
        steps_.pop_front();
      }
    }
    if (!s) {
      Error e = co_await vt::xsync::AwaitEvent(ctx.Done(), Context());
      (void)e;
      co_return ctx.Err();
    }
    if (s->read) co_return s->read;
    std::vector<message::Part> parts;
    for (const auto& m : s->batch) parts.emplace_back(value::Bytes(m));
    ReadResult r;
    r.batch = message::Batch(std::move(parts));
    if (noop_acks) {
      r.ack = message::NoopAck;
      co_return r;
    }
    std::string first = s->batch.empty() ? "" : s->batch.front();
    r.ack = [this, first](Context, Error result) -> Task<Error> {
      std::lock_guard lock(mu_);
      acks.push_back(first + (result ? ":" + result.message() : ":ok"));
      co_return Error();
    };
    co_return r;
  }

  Task<Error> Close(Context) override {
    std::lock_guard lock(mu_);
    ++closes;
    co_return Error();
  }

  std::vector<std::string> Acks() {
    std::lock_guard lock(mu_);
    return acks;
  }

  std::mutex mu_;
  std::deque<Step> steps_;
  bool noop_acks = false;  // answers every batch with NoopAck: nothing to pass a result to
  int connects = 0, closes = 0;
  std::vector<std::string> acks;
};

class AsyncReaderTest : public ::testing::Test, public testing::Harness {
 protected:
  AsyncReaderTest() : testing::Harness("DEBUG", "in", {"input"}) {}
  std::shared_ptr<AsyncReader> Start(std::shared_ptr<Scripted> s,
                                     std::vector<AsyncReaderOption> opts = {}) {
    opts.push_back(AsyncReaderWithClock(clock));
    return AsyncReader::New("scripted", s, obs, std::move(opts));
  }
  message::Transaction Take(AsyncReader& r) {
    auto got = testing::Take(r.TransactionChan());
    EXPECT_TRUE(got.ok());
    return std::move(*got);
  }
  void Ack(message::Transaction& t, Error e) { EXPECT_FALSE(testing::Ack(t, e)); }
  // Whether the reader is still open 20 ms on.
  static bool StillOpen(AsyncReader& r) {
    return vt::core::Is(
        vt::core::RunSync(
            r.WaitForClose(vt::core::WithTimeout(Context(), std::chrono::milliseconds(20)).first),
            vt::core::Executor::Default()),
        vt::core::ErrDeadlineExceeded());
  }
};

TEST_F(AsyncReaderTest, ReadsAcknowledgesAndDrainsBeforeClosingAtTheSoftStop) {
  auto s = std::make_shared<Scripted>(std::vector<Step>{Read({"a", "b"}), Read({"c"})});
  auto r = Start(s);
  message::Transaction t1 = Take(*r);
  message::Transaction t2 = Take(*r);
  EXPECT_EQ(t1.Payload.Len(), 2U);
  EXPECT_TRUE(r->ConnectionStatus().AllActive());
  EXPECT_EQ(Counter("input_received"), 3);
  EXPECT_EQ(Counter("input_connection_up"), 1);
  // Results go back to the connector as they arrive, not in read order; each transaction's time
  // from its read to its result is timed.
  clock.Advance(std::chrono::milliseconds(7));
  Ack(t2, Error());
  ASSERT_TRUE(Eventually([&] { return s->Acks().size() == 1; }));
  // Only the first result of a transaction reaches the connector.
  Ack(t2, Error("again"));
  r->TriggerStopConsuming();
  // The queue stays open and the connector open until the outstanding result is passed on.
  EXPECT_TRUE(StillOpen(*r));
  EXPECT_EQ(s->closes, 0);
  Ack(t1, Error("nope"));
  EXPECT_FALSE(Wait(*r));
  EXPECT_EQ(s->Acks(), (std::vector<std::string>{"c:ok", "a:nope"}));
  EXPECT_EQ(s->closes, 1);
  EXPECT_TRUE(r->TransactionChan()->Closed());
  EXPECT_FALSE(r->ConnectionStatus().AllActive());
  metrics::TimerSnapshot lat = local->GetTimings()["input_latency_ns"];
  EXPECT_EQ(lat.Count(), 2);
  EXPECT_EQ(lat.Min(), 7'000'000);
  EXPECT_EQ(lat.Max(), 7'000'000);
}

// A connector with nothing to answer is done with in the answer's call: the drain at the soft
// stop still waits for every transaction, counts each once however often it is answered, and
// times each once.
TEST_F(AsyncReaderTest, AnswersWithNothingToPassOnAreCountedOnceAndHoldTheDrain) {
  auto s = std::make_shared<Scripted>(std::vector<Step>{Read({"a"}), Read({"b"})});
  s->noop_acks = true;
  auto r = Start(s);
  message::Transaction t1 = Take(*r);
  message::Transaction t2 = Take(*r);
  clock.Advance(std::chrono::milliseconds(3));
  Ack(t2, Error());
  Ack(t2, Error("again"));
  Ack(t2, Error());
  r->TriggerStopConsuming();
  EXPECT_TRUE(StillOpen(*r));
  EXPECT_EQ(s->closes, 0);
  Ack(t1, Error("nope"));
  EXPECT_FALSE(Wait(*r));
  EXPECT_EQ(s->closes, 1);
  metrics::TimerSnapshot lat = local->GetTimings()["input_latency_ns"];
  EXPECT_EQ(lat.Count(), 2);
  EXPECT_EQ(lat.Min(), 3'000'000);
  // Answers after the close pass nothing on and count nothing.
  Ack(t1, Error());
  EXPECT_EQ(local->GetTimings()["input_latency_ns"].Count(), 2);
}

TEST_F(AsyncReaderTest, HardStopAbandonsOutstandingResults) {
  auto s = std::make_shared<Scripted>(std::vector<Step>{Read({"a"})});
  auto r = Start(s);
  message::Transaction t = Take(*r);
  r->TriggerCloseNow();
  EXPECT_FALSE(Wait(*r));
  // A result that comes after the hard stop is not passed on either.
  Ack(t, Error());
  EXPECT_TRUE(s->Acks().empty());
  EXPECT_EQ(s->closes, 1);
}

TEST_F(AsyncReaderTest, ConnectionFailuresBackOffAndAreLimitedByMaxRetries) {
  // An ErrBackOff sets the wait; a plain failure waits the connection back-off (50–150 ms first).
  auto s = std::make_shared<Scripted>(
      std::vector<Step>{ConnectFails(ErrBackOff(Error("busy"), std::chrono::seconds(5))),
                        ConnectFails(Error("down")), Read({"x"})});
  auto r = Start(s);
  EXPECT_EQ(PassTimer(), std::chrono::seconds(5));
  vt::core::Duration second = PassTimer();
  EXPECT_GE(second, std::chrono::milliseconds(50));
  EXPECT_LE(second, std::chrono::milliseconds(150));
  message::Transaction t = Take(*r);
  EXPECT_EQ(Counter("input_connection_failed"), 2);
  EXPECT_NE(out->Text().find("Failed to connect to scripted: down"), std::string::npos);
  Ack(t, Error());
  r->TriggerStopConsuming();
  EXPECT_FALSE(Wait(*r));

  // max_retries 0: the first failure ends the input.
  auto parsed = docs::ParsedConfig(value::Value::MakeObject(
      {{value::Bytes("connection"),
        value::Value::MakeObject({{value::Bytes("max_retries"), value::Value::Int(0)}})}}));
  auto opts = AsyncOptsFromParsed(parsed);
  ASSERT_TRUE(opts.ok());
  ASSERT_EQ(opts->size(), 1U);
  auto z = std::make_shared<Scripted>(std::vector<Step>{ConnectFails(Error("down"))});
  auto q = Start(z, *opts);
  EXPECT_FALSE(Wait(*q));
  EXPECT_NE(out->Text().find("Maximum number of connection attempt retries has been met, "
                             "gracefully terminating input scripted"),
            std::string::npos);
  EXPECT_TRUE(q->TransactionChan()->Closed());
  EXPECT_EQ(AsyncOptsFromParsed(docs::ParsedConfig(value::Value::MakeObject({})))->size(), 0U);
}

TEST_F(AsyncReaderTest, LostConnectionsReconnectAndEmptyReadsBackOff) {
  auto s = std::make_shared<Scripted>(std::vector<Step>{ReadFails(ErrNotConnected()), Read({}),
                                                        ReadFails(Error("flaky")), Read({"y"})});
  auto r = Start(s);
  // The lost connection reconnects at once; the empty read and the failure each wait.
  vt::core::Duration w1 = PassTimer();
  vt::core::Duration w2 = PassTimer();
  EXPECT_GE(w1, std::chrono::milliseconds(50));
  EXPECT_LE(w1, std::chrono::milliseconds(150));
  EXPECT_GE(w2, std::chrono::milliseconds(75));
  EXPECT_LE(w2, std::chrono::milliseconds(225));
  message::Transaction t = Take(*r);
  EXPECT_EQ(Counter("input_connection_lost"), 1);
  EXPECT_EQ(Counter("input_connection_up"), 2);
  EXPECT_EQ(s->connects, 2);
  EXPECT_NE(out->Text().find("Failed to read message: flaky"), std::string::npos);
  EXPECT_EQ(out->Text().find("Failed to read message: not connected"), std::string::npos);
  Ack(t, Error());
  r->TriggerStopConsuming();
  EXPECT_FALSE(Wait(*r));
}

// The harness's handle with a recording tracer.
class TracedObs final : public Observability {
 public:
  TracedObs(ObservabilityPtr inner, tracing::ProviderPtr tracer)
      : inner_(std::move(inner)), tracer_(std::move(tracer)) {}
  std::string Label() const override { return inner_->Label(); }
  log::ModularPtr Logger() const override { return inner_->Logger(); }
  metrics::NamespacedPtr Metrics() const override { return inner_->Metrics(); }
  std::vector<std::string> Path() const override { return inner_->Path(); }
  tracing::ProviderPtr Tracer() const override { return tracer_; }

 private:
  ObservabilityPtr inner_;
  tracing::ProviderPtr tracer_;
};

TEST_F(AsyncReaderTest, ATracedReadsSpansEndWithItsAnswer) {
  namespace trace = vt::instrumentation::trace;
  auto provider = std::make_shared<trace::RecordingTracerProvider>(trace::RecordingTracerConfig{});
  auto s = std::make_shared<Scripted>(std::vector<Step>{Read({"a", "b"})});
  auto r = AsyncReader::New("scripted", s, std::make_shared<TracedObs>(obs, provider),
                            {AsyncReaderWithClock(clock)});
  message::Transaction t = Take(*r);
  ASSERT_EQ(t.Payload.Len(), 2U);
  std::vector<std::shared_ptr<trace::RecordedSpan>> spans;
  for (size_t i = 0; i < t.Payload.Len(); ++i) {
    tracing::Span span = tracing::GetActiveSpan(t.Payload.At(i));
    auto recorded = std::dynamic_pointer_cast<trace::RecordedSpan>(span.Otel());
    ASSERT_NE(recorded, nullptr) << "message " << i;
    EXPECT_EQ(recorded->Data().name, "input_scripted");
    EXPECT_FALSE(recorded->Data().ended) << "message " << i;
    spans.push_back(std::move(recorded));
  }
  Ack(t, Error());
  ASSERT_TRUE(Eventually([&] { return s->Acks().size() == 1; }));
  for (size_t i = 0; i < spans.size(); ++i) {
    EXPECT_TRUE(spans[i]->Data().ended) << "message " << i;
  }
  r->TriggerStopConsuming();
  EXPECT_FALSE(Wait(*r));
}

}  // namespace
}  // namespace morva::component::input
