/*
 * Runs a log-forwarding handler against fakes and checks which records are forwarded, which are
 * written locally, how they are batched, and what is dropped or counted. Records go in through a
 * logger, or straight into Handle, and a background task gathers them and sends compressed batches
 * to the fake shipper, where Decode makes them readable again. The tests run beside that task, so
 * they poll with Eventually, and the fakes guard what they record with a mutex. Time is a fake
 * clock: a test normally calls WaitGathered before advancing it, so that the batch timer is
 * already armed.
 */
#include "pkg/logging/forwarder/forwarder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "pkg/compression/compression.h"
#include "pkg/logging/logger.h"

namespace vt::logging::forwarder {
namespace {

using core::Context;
using core::Error;
using instrumentation::BucketSet;
using instrumentation::types::TagSet;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Keeps IncCounter calls and discards the other kinds of metric, so an empty Calls() says nothing
// about gauges, latencies or distributions.
class FakeMetrics : public instrumentation::MetricsScope {
 public:
  void Distribution(std::string_view, const TagSet&, double, const BucketSet&) const override {}
  void DistributionLowCard(std::string_view, const TagSet&, double,
                           const BucketSet&) const override {}
  void DistributionRaw(std::string_view, const TagSet&, double, const BucketSet&) const override {}
  void IncCounter(std::string_view n, const TagSet& t, int64_t c) const override {
    std::lock_guard lock(mu_);
    // Name, tags in braces, then the amount: "logs_forwarder_error" with source:AGENT and 1
    // becomes "logs_forwarder_error{source:AGENT}1". The tests compare the whole text.
    calls_.push_back(std::string(n) + "{" + t.ConcatTags() + "}" + std::to_string(c));
  }
  void IncCounterLowCard(std::string_view, const TagSet&, int64_t) const override {}
  void IncCounterRaw(std::string_view, const TagSet&, int64_t) const override {}
  void Latency(std::string_view, const TagSet&, core::Duration, const BucketSet&) const override {}
  void LatencyLowCard(std::string_view, const TagSet&, core::Duration,
                      const BucketSet&) const override {}
  void LatencyRaw(std::string_view, const TagSet&, core::Duration,
                  const BucketSet&) const override {}
  void SetGauge(std::string_view, const TagSet&, double) const override {}
  void SetGaugeLowCard(std::string_view, const TagSet&, double) const override {}
  void SetGaugeRaw(std::string_view, const TagSet&, double) const override {}

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    // Returns a copy taken under the lock, so a test can inspect it while the task goes on
    // counting.
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  // Mutable because the interface declares IncCounter const.
  mutable std::vector<std::string> calls_;
};

// Stands in for the remote end: records each request and answers with a preset error. Hold makes
// later sends wait until Release sets the event.
class FakeShipper : public LogShipper {
 public:
  core::Task<Error> SendLogs(Context ctx, rsmpb::SendLogsRequest request) override {
    // Waits before taking the lock, so Count() stays usable during a hold and does not yet include
    // the held request.
    if (hold_) co_await core::WaitEvent(release_, ctx);
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
    // Sampled when the request is recorded, which lets the shutdown test see whether the last send
    // ran under a cancelled context.
    ctx_was_done_.push_back(ctx.IsDone());
    // The request is already stored at this point, so a failed send raises Count() too.
    co_return fail_;
  }

  void Hold() { hold_ = true; }
  void Release() { release_.Set(); }
  void FailWith(Error e) { fail_ = std::move(e); }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  rsmpb::SendLogsRequest Request(size_t i) const {
    std::lock_guard lock(mu_);
    return requests_.at(i);
  }
  bool CtxWasDone(size_t i) const {
    std::lock_guard lock(mu_);
    return ctx_was_done_.at(i);
  }

 private:
  mutable std::mutex mu_;
  std::vector<rsmpb::SendLogsRequest> requests_;
  std::vector<bool> ctx_was_done_;
  std::atomic<bool> hold_{false};
  core::Event release_;
  Error fail_;
};

// Collects the lines of the local JSON handler in place of a real output.
class CaptureWriter : public LineWriter {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return lines.size();
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    // Leaves the list empty, so the next Take returns just the lines written since.
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Polls cond for up to 10 s.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 10000; ++i) {
    if (cond()) return true;
    // Sleeps in real time, because the task makes progress on its own and not through the fake
    // clock.
    std::this_thread::sleep_for(milliseconds(1));
  }
  // One more check, for a condition that became true during the last sleep.
  return cond();
}

// Undoes the batch encoding: decompress, then parse. ASSERT macros need a void function, so
// failures are recorded with EXPECT and the caller still gets a buffer, which may be empty.
rsmpb::LogBuffer Decode(const rsmpb::SendLogsRequest& req) {
  std::string raw;
  Error err = compression::Zstd().Decompress(raw, req.compressed_batch(), 64 << 20);
  EXPECT_FALSE(err) << err.message();
  rsmpb::LogBuffer buf;
  EXPECT_TRUE(buf.ParseFromString(raw));
  return buf;
}

// Builds a new logger, forwarder, shipper and clock for each test and checks in TearDown that the
// task ends.
class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPanicOnInvariantForTesting(false);
    auto [ctx, cancel] = core::WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    provider_ = std::make_shared<ClientProvider>();
    provider_->SetClient(shipper_);
    ForwarderOptions opts;
    // A fixed zone, so that ConvertsAttributes can expect an exact attribute.
    opts.zone_loader = [] { return std::string("us-east-1a"); };
    // An explicit minimum keeps local output independent of the process default level, which the
    // environment can change.
    opts.local = NewJSONHandler(local_, JSONHandlerOptions{LevelInfo});
    // The logger below gets the same clock, so record times and batch timers share one time line.
    opts.clock = &clock_;
    handler_ = NewForwarderHandler(ctx_, {StringAttr("agent_id", "ag1")}, provider_,
                                   rsmpb::SendLogsRequest::AGENT, metrics_, opts);
    log_ = Logger(std::make_shared<StructuredLogger>(handler_, &clock_));
  }
  void TearDown() override {
    // Release comes first: a send still held by a test would keep the task from finishing.
    shipper_->Release();
    // ShutdownSendsTheLastBatch has already cancelled by now, so this can be the second call.
    cancel_();
    auto [bound, stop] = core::WithTimeout(Context::Background(), seconds(10));
    EXPECT_FALSE(handler_->Stopped().WaitCtx(bound).second);
    stop();
  }

  // Waits until the task has taken n records and armed its next batch timer.
  void WaitGathered(uint64_t n) {
    // The count alone could be reached before the timer is armed, and a clock advanced in between
    // would not expire that timer. A failed ASSERT leaves just this helper; the calling test goes
    // on.
    ASSERT_TRUE(Eventually(
        [&] { return handler_->RecordsGathered() == n && clock_.PendingTimers() == 1; }));
  }

  // Handed to the handler as a raw pointer. Members are destroyed in reverse order, so declaring
  // the clock first makes it outlive handler_ and log_.
  core::FakeClock clock_;
  Context ctx_;
  core::CancelFunc cancel_;
  std::shared_ptr<FakeShipper> shipper_ = std::make_shared<FakeShipper>();
  std::shared_ptr<FakeMetrics> metrics_ = std::make_shared<FakeMetrics>();
  std::shared_ptr<CaptureWriter> local_ = std::make_shared<CaptureWriter>();
  std::shared_ptr<ClientProvider> provider_;
  std::shared_ptr<ForwarderHandler> handler_;
  Logger log_;
};

TEST_F(ForwarderTest, ChoosesWhatToForwardAndWhatToWrite) {
  Context bg;
  log_.Info(bg, "important and silent", ForwardFromAgentToTavix(), "__vl_silent", true);
  // Forwarding does not depend on the local minimum level: this record is sent although the local
  // handler drops it.
  log_.Debug(bg, "important debug", ForwardFromAgentToTavix());
  log_.Info(bg, "plain info");
  // An attribute bound through With does not select a record for forwarding, and neither does
  // __vl_important set to false. Of the five records, two are gathered.
  log_.With(ForwardFromAgentToTavix()).Info(bg, "bound important");
  log_.Warn(bg, "important is false", "__vl_important", false);
  WaitGathered(2);

  // Locally: only the plain and the bound info lines, and the warn (debug is below info).
  auto lines = local_->Take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\"plain info\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"bound important\",\"__vl_important\":true"), std::string::npos);
  EXPECT_NE(lines[2].find("\"important is false\""), std::string::npos);

  clock_.Advance(kBatchWait);
  ASSERT_TRUE(Eventually([&] { return shipper_->Count() == 1; }));
  rsmpb::SendLogsRequest req = shipper_->Request(0);
  EXPECT_EQ(req.source(), rsmpb::SendLogsRequest::AGENT);
  rsmpb::LogBuffer buf = Decode(req);
  ASSERT_EQ(buf.records_size(), 2);
  EXPECT_EQ(buf.records(0).message(), "important and silent");
  EXPECT_EQ(buf.records(0).level(), 0u);
  EXPECT_EQ(buf.records(1).message(), "important debug");
  // The level is carried as an unsigned 32-bit number: debug is -4, and 4294967296 - 4 =
  // 4294967292.
  EXPECT_EQ(buf.records(1).level(), 4294967292u);
}

TEST_F(ForwarderTest, ErrorRecordsAreRateLimited) {
  Context bg;
  // The fake clock stands still during the loop, so no tokens come back: 20 of the 25 records pass
  // and 5 are held back from forwarding.
  for (int i = 0; i < 25; ++i) log_.Error(bg, "failure", "i", i, ForwardFromAgentToTavix());
  WaitGathered(20);
  // The limit applies to forwarding alone; local output has all 25 lines.
  EXPECT_EQ(local_->Take().size(), 25u);
  clock_.Advance(seconds(1));
  // These carry no forwarding attribute: error level is enough.
  for (int i = 0; i < 6; ++i) log_.Error(bg, "later");
  // 5 tokens came back in one second; the sixth record is not forwarded.
  WaitGathered(25);
  ASSERT_TRUE(Eventually([&] { return shipper_->Count() == 2; }));
  // The first 20 records filled two batches of ten, which left without waiting for the timer.
  EXPECT_EQ(Decode(shipper_->Request(0)).records_size(), 10);
  EXPECT_EQ(Decode(shipper_->Request(1)).records_size(), 10);
  clock_.Advance(kBatchWait);
  ASSERT_TRUE(Eventually([&] { return shipper_->Count() == 3; }));
  rsmpb::LogBuffer last = Decode(shipper_->Request(2));
  ASSERT_EQ(last.records_size(), 5);
  EXPECT_EQ(last.records(4).message(), "later");
  EXPECT_EQ(last.records(4).level(), 8u);
}

TEST_F(ForwarderTest, BatchesLeaveAtTenOrAfterQuiet) {
  Context bg;
  for (int i = 0; i < 10; ++i) log_.Info(bg, "r" + std::to_string(i), ForwardFromAgentToTavix());
  ASSERT_TRUE(Eventually([&] { return shipper_->Count() == 1; }));
  rsmpb::LogBuffer first = Decode(shipper_->Request(0));
  ASSERT_EQ(first.records_size(), 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(first.records(i).message(), "r" + std::to_string(i));

  for (int i = 0; i < 9; ++i) log_.Info(bg, "q", ForwardFromAgentToTavix());
  // 10 sent earlier plus 9 now. Nine do not fill a batch, so just the timer can send them.
  WaitGathered(19);
  EXPECT_EQ(shipper_->Count(), 1u);
  // Stops one millisecond short of the wait, to show that the batch does not leave early.
  clock_.Advance(kBatchWait - milliseconds(1));
  EXPECT_EQ(shipper_->Count(), 1u);
  clock_.Advance(milliseconds(1));
  ASSERT_TRUE(Eventually([&] { return shipper_->Count() == 2; }));
  EXPECT_EQ(Decode(shipper_->Request(1)).records_size(), 9);
  // An empty batch sends nothing.
  WaitGathered(19);
  clock_.Advance(kBatchWait);
  // No record was added, so this waits for the next timer to be armed, by which time the expiry
  // with nothing gathered has been handled.
  WaitGathered(19);
  EXPECT_EQ(shipper_->Count(), 2u);
  EXPECT_TRUE(metrics_->Calls().empty());
}

// A value that is computed on request. The forwarded record contains neither this attribute nor
// the one placed after it.
struct Lazy : LogValuer {
  Value LogValue() const override { return Value::Int64(1); }
};

TEST_F(ForwarderTest, ConvertsAttributes) {
  // 1700000000 s plus 1234 ms gives 1700000001234 ms, the value expected below.
  const core::WallTime t = core::WallTime(seconds(1700000000)) + milliseconds(1234);
  // Built by hand and passed straight to Handle, so the test controls the time and the exact
  // attribute list.
  Record r;
  r.time = t;
  r.message = "conv\xff";
  r.level = LevelWarn;
  // Three of these leave no trace in the expected list: the error attribute made from an empty
  // Error, the lazy value, and the string after it.
  r.attrs = {
      ForwardFromAgentToTavix(),
      GroupAttr("g", {GroupAttr("h", {IntAttr("k", 1)})}),
      DurationAttr("d", std::chrono::microseconds(1999)),
      TimeAttr("before", core::WallTime(milliseconds(-1500))),
      TimeAttr("zero", kZeroTime),
      logging::Error(Error("disk full")),
      logging::Error(Error()),
      Uint64Attr("u", 18446744073709551615ULL),
      Float64Attr("f", 0.25),
      StringAttr("s", "bad \xc3"),
      Attr("l", Value::Strings(std::vector<std::string>{"a", "b"})),
      GroupAttr("", {BoolAttr("b", true)}),
      Attr("lazy", Value::Lazy(std::make_shared<Lazy>())),
      StringAttr("after_lazy", "left out"),
  };
  ASSERT_FALSE(handler_->Handle(Context(), r));
  WaitGathered(1);
  clock_.Advance(kBatchWait);
  ASSERT_TRUE(Eventually([&] { return shipper_->Count() == 1; }));
  rsmpb::LogBuffer buf = Decode(shipper_->Request(0));
  ASSERT_EQ(buf.records_size(), 1);
  const rsmpb::LogRecord& lr = buf.records(0);
  EXPECT_EQ(lr.time_epoch_ms(), 1700000001234u);
  // The invalid byte 0xff is replaced by U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(lr.message(), "conv\xef\xbf\xbd");
  EXPECT_EQ(lr.level(), 4u);

  std::vector<std::string> got;
  for (const auto& a : lr.attrs()) {
    std::string v;
    // The prefix records which variant was set, so a number sent as the wrong type fails the
    // comparison even when its digits match.
    switch (a.value_case()) {
      case rsmpb::LogRecord::Attr::kStrValue:
        v = "s:" + a.str_value();
        break;
      case rsmpb::LogRecord::Attr::kBoolValue:
        v = a.bool_value() ? "b:true" : "b:false";
        break;
      case rsmpb::LogRecord::Attr::kDurationValueMs:
        v = "d:" + std::to_string(a.duration_value_ms());
        break;
      case rsmpb::LogRecord::Attr::kTimeValueUnixMs:
        v = "t:" + std::to_string(a.time_value_unix_ms());
        break;
      case rsmpb::LogRecord::Attr::kInt64Value:
        v = "i:" + std::to_string(a.int64_value());
        break;
      case rsmpb::LogRecord::Attr::kUint64Value:
        v = "u:" + std::to_string(a.uint64_value());
        break;
      case rsmpb::LogRecord::Attr::kDoubleValue:
        v = "f:" + std::to_string(a.double_value());
        break;
      default:
        v = "none";
    }
    // "(h)" marks hydrated attributes; here these are the agent id and the zone, not those of the
    // record.
    got.push_back(a.key() + "=" + v + (a.is_hydrated() ? " (h)" : ""));
  }
  // Group names are joined with dots, so an empty group name leaves ".b". 1999 microseconds are
  // cut to 1 ms, a time before 1970 stays negative, and the zero time is the start of year 1.
  const std::vector<std::string> want = {
      "agent_id=s:ag1 (h)",
      "agent_availability_zone=s:us-east-1a (h)",
      "__vl_important=b:true",
      "g.h.k=i:1",
      "d=d:1",
      "before=t:-1500",
      "zero=t:-62135596800000",
      "error.message=s:disk full",
      "u=u:18446744073709551615",
      "f=f:0.250000",
      "s=s:bad \xef\xbf\xbd",
      "l=s:[a b]",
      ".b=b:true",
  };
  EXPECT_EQ(got, want);
}

TEST_F(ForwarderTest, FailuresDropBatchesAndCount) {
  Context bg;
  // No client: dropped without a count.
  provider_->SetClient(nullptr);
  for (int i = 0; i < 10; ++i) log_.Info(bg, "dropped", ForwardFromAgentToTavix());
  // With no client neither the shipper nor the metrics change, so the flush count is the one sign
  // that the batch was handled.
  ASSERT_TRUE(Eventually([&] { return handler_->BatchesFlushed() == 1; }));
  EXPECT_EQ(shipper_->Count(), 0u);
  EXPECT_TRUE(metrics_->Calls().empty());

  // A failed send is counted and not retried.
  provider_->SetClient(shipper_);
  shipper_->FailWith(Error("control plane down"));
  for (int i = 0; i < 10; ++i) log_.Info(bg, "fails", ForwardFromAgentToTavix());
  ASSERT_TRUE(Eventually([&] { return metrics_->Calls().size() == 1; }));
  EXPECT_EQ(metrics_->Calls()[0], "logs_forwarder_error{source:AGENT}1");
  EXPECT_EQ(shipper_->Count(), 1u);

  // A batch that compresses to more than 2 MiB is dropped and counted. Texts are cut to their
  // bound, keys are not, so only keys can make a batch that large.
  shipper_->FailWith(Error());
  // A fixed seed gives the same keys on each run.
  std::mt19937 rng(7);
  const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 10; ++i) {
    std::string noise(400000, ' ');
    // 64 symbols carry 6 bits each, so ten keys of 400000 characters hold about 3000000 bytes of
    // noise, which Zstd cannot bring under 2097152. The modulus also leaves out the array's
    // closing NUL.
    for (char& c : noise) c = alphabet[rng() % 64];
    log_.Info(bg, "big", ForwardFromAgentToTavix(), noise, 1);
  }
  ASSERT_TRUE(Eventually([&] { return metrics_->Calls().size() == 2; }));
  EXPECT_EQ(metrics_->Calls()[1], "logs_payload_too_large{source:AGENT}1");
  // Three batches of ten were taken: one without a client, one failed, one too large. Just the
  // failed one reached the shipper.
  WaitGathered(30);
  EXPECT_EQ(shipper_->Count(), 1u);
}

TEST(BatchSizeTest, LimitIsInclusive) {
  // 2 * 1024 * 1024 = 2097152 still fits; one byte more does not.
  EXPECT_TRUE(BatchFits(2097152));
  EXPECT_FALSE(BatchFits(2097153));
  EXPECT_TRUE(BatchFits(0));
}

TEST_F(ForwarderTest, FullQueueDropsAndCounts) {
  Context bg;
  shipper_->Hold();
  // The first batch is held in flight; the second waits for it, so the task stops taking.
  for (int i = 0; i < 20; ++i) log_.Info(bg, "held", ForwardFromAgentToTavix());
  // Polls the count alone: WaitGathered also asks for an armed batch timer, which a task waiting
  // on the held send need not have.
  ASSERT_TRUE(Eventually([&] { return handler_->RecordsGathered() == 20; }));
  // One record more than the queue holds, so exactly one is dropped.
  for (int i = 0; i < static_cast<int>(kChannelSize) + 1; ++i) {
    log_.Info(bg, "queued", ForwardFromAgentToTavix());
  }
  EXPECT_EQ(metrics_->Calls(), std::vector<std::string>{"logs_forwarder_channel_full{}1"});
  shipper_->Release();
  // The 20 held records plus the 1000 queued ones; in tens that makes 102 requests.
  ASSERT_TRUE(Eventually([&] { return handler_->RecordsGathered() == 1020; }));
  ASSERT_TRUE(Eventually([&] { return shipper_->Count() == 102; }));
}

TEST_F(ForwarderTest, ShutdownSendsTheLastBatch) {
  Context bg;
  for (int i = 0; i < 3; ++i) log_.Error(bg, "last words");
  WaitGathered(3);
  // The clock has not moved, so it is the cancellation that pushes out the three gathered records.
  cancel_();
  auto [bound, stop] = core::WithTimeout(Context::Background(), seconds(10));
  EXPECT_FALSE(handler_->Stopped().WaitCtx(bound).second);
  stop();
  ASSERT_EQ(shipper_->Count(), 1u);
  EXPECT_EQ(Decode(shipper_->Request(0)).records_size(), 3);
  // The handler's own context is cancelled by now, yet the last send must run under one that is
  // not done.
  EXPECT_FALSE(shipper_->CtxWasDone(0));
  // Queued after the end: written locally, never taken.
  log_.Error(bg, "too late");
  EXPECT_EQ(handler_->RecordsGathered(), 3u);
}

}  // namespace
}  // namespace vt::logging::forwarder
