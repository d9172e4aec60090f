#include "morva/internal/impl/pure/buffer_system_window.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/component.h"
#include "morva/internal/component/metrics/local.h"
#include "morva/internal/component/metrics/namespaced.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/pure/buffer_test_util.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/log/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "pkg/core/executor.h"

namespace morva::impl::pure {
namespace {

using component::testing::Eventually;
using component::testing::Msgs;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::Acks;
using testing::Conf;
using testing::Contents;
using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;

using ReadResult = component::buffer::ReadResult;

// 2021-08-07T10:20:00Z.
const vt::core::WallTime kTenTwenty{seconds(1'628'331'600)};

// Stamps each message with the time its contents name.
const std::string kByContent = R"j("timestamp_mapping":"root = content().string()")j";

// The window end of every message of a batch, joined with commas.
std::string Ends(const message::Batch& b) {
  std::string out;
  for (size_t i = 0; i < b.Len(); ++i) {
    out += (i ? "," : "") + b.At(i).MetaGetStr("window_end_timestamp");
  }
  return out;
}

class SystemWindowTest : public ::testing::Test {
 protected:
  SystemWindowTest() {
    (void)testing::Env();
    mgr->M = component::metrics::NewNamespaced(local);
    mgr->L = component::testing::DebugLogger(log);
  }

  // A buffer on a fake clock starting at `start`.
  component::buffer::ReaderWriterPtr Make(const std::string& json,
                                          vt::core::WallTime start = kTenTwenty) {
    clock = std::make_unique<vt::core::FakeClock>(start);
    auto b = NewSystemWindowBuffer(Conf(SystemWindowBufferSpec(), json), mgr, *clock);
    EXPECT_TRUE(b.ok()) << json << ": " << (b.ok() ? "" : b.error().message());
    return b.ok() ? *b : nullptr;
  }
  Error Write(component::buffer::ReaderWriter& b, std::vector<std::string> msgs,
              const std::string& name) {
    return vt::core::RunSync(b.Write(Context(), Msgs(msgs), acks.For(name)));
  }
  // A read that must answer without waiting on the clock.
  Result<ReadResult> ReadNow(component::buffer::ReaderWriter& b) {
    return vt::core::RunSync(b.Read(Context()));
  }
  // A read that waits for its window: it arms one timer, due `wait` from now; the clock is
  // moved there, and the read answers.
  Result<ReadResult> ReadAfter(component::buffer::ReaderWriter& b, Duration wait) {
    std::future<Result<ReadResult>> read =
        std::async(std::launch::async, [&b] { return vt::core::RunSync(b.Read(Context())); });
    EXPECT_TRUE(Eventually([&] { return clock->PendingTimers() > 0; }));
    EXPECT_EQ(*clock->NextDue() - clock->Now(), wait);
    clock->Advance(wait);
    return read.get();
  }
  Error Ack(ReadResult& r, Error e = Error()) { return vt::core::RunSync(r.ack(Context(), e)); }
  int64_t Dropped() { return local->GetCounters()["system_window_dropped"]; }

  std::unique_ptr<vt::core::FakeClock> clock;
  std::shared_ptr<component::metrics::Local> local = component::metrics::NewLocal();
  std::shared_ptr<log::testing::CaptureOutput> log =
      std::make_shared<log::testing::CaptureOutput>();
  manager::mock::ManagerPtr mgr = manager::mock::NewManager();
  Acks acks;
};

TEST_F(SystemWindowTest, ConstructionRefusesBadDurationsAndMappings) {
  (void)testing::Env();
  const struct {
    std::string json, err;
  } rows[] = {
      {R"({"size":"1h","slide":"1h"})",
       "invalid window slide '1h0m0s' must be lower than the size '1h0m0s'"},
      {R"({"size":"1h","slide":"15m","offset":"20m"})",
       "invalid offset '20m0s' must be lower than the slide '15m0s'"},
      {R"({"size":"1h","offset":"1h"})",
       "invalid offset '1h0m0s' must be lower than the size '1h0m0s'"},
      {R"({"size":"10s","allowed_lateness":"10s"})",
       "invalid allowed_lateness '10s' must be lower than the size '10s'"},
      {R"({"size":"0s"})", "invalid window slide '0s' must be lower than the size '0s'"},
      {R"({"size":""})", "failed to parse field 'size' as duration: "},
      {R"({"size":"1h","slide":"soon"})", "failed to parse field 'slide' as duration: "},
      {R"({"size":"1h","timestamp_mapping":"root = "})",
       "failed to parse tarquish mapping 'timestamp_mapping': "},
      {R"({"size":"1h","limit":0})", "limit must be at least 1, got 0"},
  };
  for (const auto& row : rows) {
    auto b = NewSystemWindowBuffer(Conf(SystemWindowBufferSpec(), row.json), mgr);
    ASSERT_FALSE(b.ok()) << row.json;
    EXPECT_EQ(b.error().message().substr(0, row.err.size()), row.err) << b.error().message();
  }
  // An empty slide means tumbling windows; a negative one acts as none.
  for (const char* slide : {"", "-5m"}) {
    auto b = NewSystemWindowBuffer(
        Conf(SystemWindowBufferSpec(), R"({"size":"1h","slide":")" + std::string(slide) + "\"}"),
        mgr);
    EXPECT_TRUE(b.ok()) << slide;
  }
}

// Where windows end, by the wait of the first read and the end each message is delivered with.
TEST_F(SystemWindowTest, WindowEdges) {
  const struct {
    std::string settings;
    vt::core::WallTime start;
    Duration wait;
    std::string end;
  } rows[] = {
      {R"("size":"1h")", kTenTwenty, minutes(40), "2021-08-07T11:00:00Z"},
      {R"("size":"1h","offset":"15m")", kTenTwenty, minutes(55), "2021-08-07T11:15:00Z"},
      {R"("size":"1h","offset":"15m")", kTenTwenty - minutes(15), minutes(10),
       "2021-08-07T10:15:00Z"},
      {R"("size":"1h","slide":"15m")", kTenTwenty, minutes(10), "2021-08-07T10:30:00Z"},
      {R"("size":"1h","allowed_lateness":"10s")", kTenTwenty, minutes(40) + seconds(10),
       "2021-08-07T11:00:00Z"},
      {R"("size":"1h","offset":"-20m")", kTenTwenty, minutes(20), "2021-08-07T10:40:00Z"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.settings);
    auto b = Make("{" + row.settings + "," + kByContent + "}", row.start);
    ASSERT_TRUE(b);
    const std::string now = vt::core::FormatRFC3339Nano(row.start);
    ASSERT_FALSE(Write(*b, {now}, "now"));
    auto r = ReadAfter(*b, row.wait);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(Contents(r->batch), now);
    EXPECT_EQ(Ends(r->batch), row.end);
  }
}

// Size 1h at 10:20: the previous window's messages come at the first read; the window up to and
// including 11:00:00Z comes at 11:00; a write is acknowledged once every window holding a message
// of it is, with the last error.
TEST_F(SystemWindowTest, TumblingWindowsAndTheirAcknowledgements) {
  auto b = Make("{\"size\":\"1h\"," + kByContent + "}");
  ASSERT_FALSE(Write(*b, {"2021-08-07T09:30:00Z", "2021-08-07T10:25:00Z"}, "split"));
  ASSERT_FALSE(Write(
      *b, {"2021-08-07T10:59:59.5Z", "2021-08-07T11:00:00Z", "2021-08-07T11:00:00.000000001Z"},
      "edge"));
  ASSERT_FALSE(Write(*b, {"2021-08-07T10:00:00Z"}, "boundary"));
  auto prev = ReadNow(*b);
  ASSERT_TRUE(prev.ok()) << prev.error().message();
  EXPECT_EQ(Contents(prev->batch), "2021-08-07T09:30:00Z,2021-08-07T10:00:00Z");
  EXPECT_EQ(Ends(prev->batch), "2021-08-07T10:00:00Z,2021-08-07T10:00:00Z");
  EXPECT_FALSE(Ack(*prev));
  // "split" still has a message out.
  EXPECT_EQ(acks.Got(), (std::vector<std::string>{"boundary:ok"}));

  auto cur = ReadAfter(*b, minutes(40));
  ASSERT_TRUE(cur.ok()) << cur.error().message();
  EXPECT_EQ(Contents(cur->batch),
            "2021-08-07T10:25:00Z,2021-08-07T10:59:59.5Z,2021-08-07T11:00:00Z");
  EXPECT_EQ(Ends(cur->batch), "2021-08-07T11:00:00Z,2021-08-07T11:00:00Z,2021-08-07T11:00:00Z");
  EXPECT_EQ(acks.Got(), (std::vector<std::string>{"boundary:ok"}));
  EXPECT_FALSE(Ack(*cur, Error("downstream failed")));
  // "edge" waits for its message of the next window.
  EXPECT_EQ(acks.Got(), (std::vector<std::string>{"boundary:ok", "split:downstream failed"}));

  // Stamped in the window already flushed: acknowledged at once, never delivered, counted.
  ASSERT_FALSE(Write(*b, {"2021-08-07T10:59:00Z"}, "late"));
  ASSERT_FALSE(Write(*b, {"2021-08-07T10:30:00Z"}, "later"));
  EXPECT_EQ(Dropped(), 2);
  const std::string kLate = "Dropped late messages";
  size_t first = log->Text().find(kLate);
  ASSERT_NE(first, std::string::npos) << log->Text();
  EXPECT_EQ(log->Text().find(kLate, first + 1), std::string::npos) << "logged once per window";

  auto next = ReadAfter(*b, hours(1));
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(Contents(next->batch), "2021-08-07T11:00:00.000000001Z");
  EXPECT_EQ(Ends(next->batch), "2021-08-07T12:00:00Z");
  EXPECT_FALSE(Ack(*next));
  EXPECT_EQ(acks.Got(),
            (std::vector<std::string>{"boundary:ok", "split:downstream failed", "late:ok",
                                      "later:ok", "edge:downstream failed"}));
}

// Lateness lets a message into a window after its end until the window is flushed.
TEST_F(SystemWindowTest, AllowedLatenessAdmitsLateArrivals) {
  auto b = Make("{\"size\":\"1h\",\"allowed_lateness\":\"10s\"," + kByContent + "}");
  std::future<Result<ReadResult>> read =
      std::async(std::launch::async, [&] { return vt::core::RunSync(b->Read(Context())); });
  ASSERT_TRUE(Eventually([&] { return clock->PendingTimers() > 0; }));
  clock->Advance(minutes(40) + seconds(5));  // 11:00:05, still within the lateness
  ASSERT_FALSE(Write(*b, {"2021-08-07T10:59:00Z"}, "late"));
  clock->Advance(seconds(5));
  auto r = read.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Contents(r->batch), "2021-08-07T10:59:00Z");
  EXPECT_EQ(Ends(r->batch), "2021-08-07T11:00:00Z");
  EXPECT_EQ(Dropped(), 0);
}

// With a slide of 15m a message stamped 10:20 is in the four windows ending 10:30 to 11:15; the
// first delivery carries its acknowledgement.
TEST_F(SystemWindowTest, SlidingWindowsOverlap) {
  auto b = Make("{\"size\":\"1h\",\"slide\":\"15m\"," + kByContent + "}");
  ASSERT_FALSE(Write(*b, {"2021-08-07T10:20:00Z"}, "a"));
  ASSERT_FALSE(Write(*b, {"2021-08-07T10:40:00Z"}, "b"));
  const struct {
    Duration wait;
    std::string contents, end;
  } rows[] = {
      {minutes(10), "2021-08-07T10:20:00Z", "2021-08-07T10:30:00Z"},
      {minutes(15), "2021-08-07T10:20:00Z,2021-08-07T10:40:00Z", "2021-08-07T10:45:00Z"},
      {minutes(15), "2021-08-07T10:20:00Z,2021-08-07T10:40:00Z", "2021-08-07T11:00:00Z"},
      {minutes(15), "2021-08-07T10:20:00Z,2021-08-07T10:40:00Z", "2021-08-07T11:15:00Z"},
      {minutes(15), "2021-08-07T10:40:00Z", "2021-08-07T11:30:00Z"},
  };
  bool first = true;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.end);
    auto r = ReadAfter(*b, row.wait);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(Contents(r->batch), row.contents);
    EXPECT_EQ(r->batch.At(0).MetaGetStr("window_end_timestamp"), row.end);
    EXPECT_FALSE(Ack(*r, first ? Error("first failed") : Error()));
    first = false;
  }
  EXPECT_EQ(acks.Got(), (std::vector<std::string>{"a:first failed", "b:ok"}));
}

// What a timestamp mapping may give, at 09:49:35.9 with windows of 1s: the instant 09:49:35
// is the end of the previous window; half a second later is in the current one.
TEST_F(SystemWindowTest, TimestampsFromTheMapping) {
  const vt::core::WallTime start =
      vt::core::WallTime(seconds(1'628'329'775)) + milliseconds(900);  // 09:49:35.9
  const struct {
    std::string content, mapping, end;
  } rows[] = {
      {"2021-08-07T09:49:35Z", "root = content().string()", "2021-08-07T09:49:35Z"},
      {"2021-08-07T09:49:35Z", "root = content()", "2021-08-07T09:49:35Z"},
      {"1628329775", "root = this", "2021-08-07T09:49:35Z"},
      {"1628329775.5", "root = this", "2021-08-07T09:49:36Z"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.content + " " + row.mapping);
    auto b = Make(R"({"size":"1s","timestamp_mapping":")" + row.mapping + "\"}", start);
    ASSERT_TRUE(b);
    ASSERT_FALSE(Write(*b, {row.content}, "w"));
    auto r = row.end == "2021-08-07T09:49:35Z" ? ReadNow(*b) : ReadAfter(*b, milliseconds(100));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(Ends(r->batch), row.end);
  }
}

// A batch whose timestamps cannot all be read is refused whole: nothing of it stays pending and
// its acknowledgement is left to the caller, who reports the error.
TEST_F(SystemWindowTest, AFailedTimestampRefusesTheWholeBatch) {
  const struct {
    std::string mapping, err;
  } rows[] = {
      {"root = true", "unable to parse result of timestamp mapping as timestamp: "},
      {"root = content().string()", "unable to parse result of timestamp mapping as timestamp: "},
      {R"(root = if content() == \"bad\" { throw(\"no time\") } else { content().string() })",
       "timestamp mapping failed: "},
      {R"(root = if content() == \"bad\" { deleted() } else { content().string() })",
       "timestamp mapping failed: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mapping);
    log->Clear();
    auto b = Make(R"({"size":"1h","timestamp_mapping":")" + row.mapping + "\"}");
    ASSERT_TRUE(b);
    Error e = Write(*b, {"2021-08-07T10:21:00Z", "bad"}, "w");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message().substr(0, row.err.size()), row.err) << e.message();
    EXPECT_NE(log->Text().find("Timestamp mapping failed for message: "), std::string::npos);
    b->EndOfInput();
    auto r = ReadNow(*b);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().SameAs(component::ErrTypeClosed())) << r.error().message();
    EXPECT_TRUE(acks.Got().empty());
  }
}

// The end of input rejects what is pending and ends the reads; a close rejects what is held.
TEST_F(SystemWindowTest, EndOfInputAndCloseRejectWhatIsPending) {
  {
    auto b = Make("{\"size\":\"1h\"," + kByContent + "}");
    ASSERT_FALSE(Write(*b, {"2021-08-07T10:21:00Z", "2021-08-07T10:22:00Z"}, "pending"));
    std::future<Result<ReadResult>> read =
        std::async(std::launch::async, [&] { return vt::core::RunSync(b->Read(Context())); });
    ASSERT_TRUE(Eventually([&] { return clock->PendingTimers() > 0; }));
    b->EndOfInput();
    auto r = read.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().SameAs(component::ErrTypeClosed())) << r.error().message();
    EXPECT_EQ(acks.Got(),
              (std::vector<std::string>{"pending:message rejected as window did not complete"}));
    // Writes are still taken; every later read ends at once.
    ASSERT_FALSE(Write(*b, {"2021-08-07T10:23:00Z"}, "after"));
    auto again = ReadNow(*b);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(acks.Got().back(), "after:message rejected as window did not complete");
  }

  auto c = Make("{\"size\":\"1h\"," + kByContent + "}");
  ASSERT_FALSE(Write(*c, {"2021-08-07T10:21:00Z"}, "held"));
  EXPECT_FALSE(vt::core::RunSync(c->Close(Context())));
  EXPECT_EQ(acks.Got().back(), "held:type was closed");
  EXPECT_TRUE(Write(*c, {"2021-08-07T10:21:00Z"}, "closed").SameAs(component::ErrTypeClosed()));
  EXPECT_TRUE(ReadNow(*c).error().SameAs(component::ErrTypeClosed()));
}

// Pending contents are held up to the limit: a larger batch is refused, a write without room
// waits until a flush makes it, and one still waiting at close gets "type was closed".
TEST_F(SystemWindowTest, TheByteLimitHoldsWritesBack) {
  auto b = Make("{\"size\":\"1h\",\"limit\":30," + kByContent + "}");
  const std::string a = "2021-08-07T10:21:00Z";  // 20 bytes each
  ASSERT_FALSE(Write(*b, {a}, "first"));
  Error big = Write(*b, {a, a}, "big");
  EXPECT_TRUE(big.SameAs(component::ErrMessageTooLarge())) << big.message();
  std::future<Error> blocked =
      std::async(std::launch::async, [&] { return Write(*b, {"2021-08-07T11:21:00Z"}, "second"); });
  // The blocked write looks again when the current window ends (11:00:00.000000001Z).
  ASSERT_TRUE(Eventually([&] { return clock->PendingTimers() == 1; }));
  EXPECT_EQ(*clock->NextDue() - clock->Now(), minutes(40) + Duration(1));
  EXPECT_EQ(blocked.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  std::future<Result<ReadResult>> read =
      std::async(std::launch::async, [&] { return vt::core::RunSync(b->Read(Context())); });
  ASSERT_TRUE(Eventually([&] { return clock->PendingTimers() == 2; }));
  clock->Advance(minutes(40));
  auto r = read.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Contents(r->batch), a);
  EXPECT_FALSE(blocked.get());  // the flush made room
  EXPECT_FALSE(Ack(*r));
  EXPECT_EQ(acks.Got(), (std::vector<std::string>{"first:ok"}));

  std::future<Error> waiting =
      std::async(std::launch::async, [&] { return Write(*b, {"2021-08-07T11:22:00Z"}, "third"); });
  ASSERT_TRUE(Eventually([&] { return clock->PendingTimers() > 0; }));
  EXPECT_FALSE(vt::core::RunSync(b->Close(Context())));
  EXPECT_TRUE(waiting.get().SameAs(component::ErrTypeClosed()));
  EXPECT_EQ(acks.Got(), (std::vector<std::string>{"first:ok", "second:type was closed"}));
}

// Reads that fall more than a window behind: a write drops what is older than the previous
// window, acknowledged with success, counted and logged.
TEST_F(SystemWindowTest, WindowsLeftBehindArePurgedOnWrite) {
  auto b = Make("{\"size\":\"1h\"," + kByContent + "}");
  ASSERT_FALSE(Write(*b, {"2021-08-07T10:21:00Z"}, "old"));
  clock->Advance(hours(2));  // 12:20: the previous window starts after 11:00
  ASSERT_FALSE(Write(*b, {"2021-08-07T11:30:00Z"}, "kept"));
  EXPECT_EQ(acks.Got(), (std::vector<std::string>{"old:ok"}));
  EXPECT_EQ(Dropped(), 1);
  EXPECT_NE(log->Text().find("that were not read in time"), std::string::npos) << log->Text();
  auto r = ReadNow(*b);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Contents(r->batch), "2021-08-07T11:30:00Z");
  EXPECT_EQ(Ends(r->batch), "2021-08-07T12:00:00Z");
}

}  // namespace
}  // namespace morva::impl::pure
