#include "morva/internal/impl/aws/sqs_input.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/aws/test_util.h"
#include "morva/public/service/errors.h"
#include "tests/e2e/process.h"

namespace morva::impl::aws {
namespace {

namespace json = boost::json;
namespace svc = pub::service;
using namespace std::chrono_literals;
using testing::BuildAndRun;
using testing::CaptureEndpoint;
using testing::FakeSQSMessage;
using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;
using vt::core::RunSync;

std::string SessionJSON(const CaptureEndpoint& ep) {
  return R"("url":")" + ep.URL() + R"(/000000000000/q","region":"eu-west-1","endpoint":")" +
         ep.URL() + R"(","credentials":{"id":"SQSKEY","secret":"s"})";
}

std::vector<std::string> Written(const std::string& record) {
  auto rec = svc::testplugins::RecordFor(record);
  std::lock_guard<std::mutex> l(rec->mu);
  return rec->written;
}

// The receipt handles of the entries of every call of the action, call by call.
std::vector<std::vector<std::string>> Entries(CaptureEndpoint& ep, const std::string& action,
                                              std::vector<int64_t>* timeouts = nullptr) {
  std::vector<std::vector<std::string>> out;
  for (const json::object& call : ep.SQSCalls(action)) {
    std::vector<std::string> handles;
    for (const json::value& e : call.at("Entries").as_array()) {
      handles.push_back(std::string(e.as_object().at("ReceiptHandle").as_string()));
      if (timeouts) timeouts->push_back(e.as_object().at("VisibilityTimeout").as_int64());
    }
    out.push_back(std::move(handles));
  }
  return out;
}

// Through a stream built from YAML: each message arrives with its ID, receipt handle, receive
// count and string attributes (binary ones are left out), and once delivered it is deleted from
// the queue.
TEST(SQSInput, StreamReadsMessagesWithMetadataAndDeletesThemOnceDelivered) {
  svc::testplugins::ResetRecords();
  CaptureEndpoint ep;
  for (int i = 0; i < 3; ++i) {
    FakeSQSMessage m;
    m.body = "b" + std::to_string(i);
    m.attributes["trace"] = "t" + std::to_string(i);
    m.binaryAttributes["blob"] = "AAEC";
    ep.Enqueue(m);
  }
  Error err = BuildAndRun(
      "input:\n"
      "  read_until:\n"
      "    check: 'content().string() == \"b2\"'\n"
      "    input:\n"
      "      aws_sqs:\n"
      "        url: '" +
      ep.URL() +
      "/000000000000/q'\n"
      "        region: eu-west-1\n"
      "        endpoint: '" +
      ep.URL() +
      "'\n"
      "        credentials: {id: SQSKEY, secret: s}\n"
      "pipeline:\n  threads: 1\n  processors:\n    - mapping: 'root = [content().string(), "
      "meta(\"sqs_message_id\"), meta(\"sqs_receipt_handle\"), "
      "meta(\"sqs_approximate_receive_count\"), meta(\"trace\"), "
      "meta(\"blob\").or(\"none\")].join(\"|\")'\n"
      "output:\n  test_collect: {record: sqsi-stream}\n");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Written("sqsi-stream"), (std::vector<std::string>{
                                        "b0|msg-1|msg-1-r1|1|t0|none",
                                        "b1|msg-2|msg-2-r1|1|t1|none",
                                        "b2|msg-3|msg-3-r1|1|t2|none",
                                    }));
  EXPECT_TRUE(ep.Queue().empty());
  std::set<std::string> deleted;
  for (const auto& call : Entries(ep, "DeleteMessageBatch"))
    deleted.insert(call.begin(), call.end());
  EXPECT_EQ(deleted, (std::set<std::string>{"msg-1-r1", "msg-2-r1", "msg-3-r1"}));
  json::object receive = ep.SQSCalls("ReceiveMessage").at(0);
  EXPECT_EQ(receive.at("MaxNumberOfMessages").as_int64(), 10);
  EXPECT_EQ(receive.at("WaitTimeSeconds").as_int64(), 0);
  EXPECT_EQ(json::serialize(receive.at("MessageAttributeNames")), "[\"All\"]");
}

TEST(SQSInput, OutOfRangeSettingsAreRefused) {
  struct Case {
    std::string fields, error;
  };
  const Case cases[] = {
      {R"("max_number_of_messages":11)", "max_number_of_messages must be between 1 and 10, got 11"},
      {R"("max_number_of_messages":0)", "max_number_of_messages must be between 1 and 10, got 0"},
      {R"("wait_time_seconds":21)", "wait_time_seconds must be between 0 and 20, got 21"},
  };
  CaptureEndpoint ep;
  for (const Case& c : cases) {
    testing::DirectBuild b;
    auto p = b.Parse(sqsInputSpec(), "{" + SessionJSON(ep) + "," + c.fields + "}");
    Result<std::shared_ptr<svc::Input>> in = NewSQSReaderFromParsed(p.first, p.second);
    ASSERT_FALSE(in.ok()) << c.fields;
    EXPECT_EQ(in.error().message(), c.error);
  }
}

class SQSInputClock : public ::testing::Test {
 protected:
  std::shared_ptr<svc::Input> Start(const std::string& fields) {
    auto p = build_.Parse(sqsInputSpec(), "{" + SessionJSON(ep_) + fields + "}");
    Result<std::shared_ptr<svc::Input>> in = NewSQSReaderFromParsed(p.first, p.second, clock_);
    EXPECT_TRUE(in.ok()) << in.error().message();
    if (!in.ok()) return nullptr;
    EXPECT_FALSE(RunSync((*in)->Connect(Context::Background())));
    in_ = *in;
    return *in;
  }

  void TearDown() override {
    if (!in_) return;
    std::pair<Context, vt::core::CancelFunc> ctx =
        vt::core::WithTimeout(Context::Background(), 20s);
    EXPECT_FALSE(RunSync(in_->Close(ctx.first)));
    ctx.second();
  }

  svc::ReadResult Read() {
    std::pair<Context, vt::core::CancelFunc> ctx =
        vt::core::WithTimeout(Context::Background(), 20s);
    Result<svc::ReadResult> r = RunSync(in_->Read(ctx.first));
    ctx.second();
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (r.ok()) return std::move(*r);
    return svc::ReadResult{svc::Message(""), nullptr};
  }

  size_t Count(const std::string& action) { return ep_.SQSCalls(action).size(); }

  // Moves the clock to its next timer.
  void Step() {
    ASSERT_TRUE(vt::e2e::WaitUntil([&] { return clock_.NextDue().has_value(); }, 20s));
    clock_.Advance(*clock_.NextDue() - clock_.Now());
  }

  // Moves the clock a second on, firing every timer due by then in order.
  void Tick() { clock_.Advance(1s); }

  testing::DirectBuild build_;
  CaptureEndpoint ep_;
  vt::core::FakeClock clock_;
  std::shared_ptr<svc::Input> in_;
};

// With short polling every empty receive lengthens the next wait by 1.5 (each wait drawn within
// half of its interval either way), from 500 ms up to 60 s; the first message received starts
// the waits over from 10 ms.
TEST_F(SQSInputClock, EmptyReceivesBackOffUntilAMessageArrives) {
  Start("");
  // Steady state between receives: the acknowledgement task's next tick and the back-off.
  auto settled = [&](size_t receives) {
    return vt::e2e::WaitUntil(
        [&] { return Count("ReceiveMessage") >= receives && clock_.PendingTimers() == 2; }, 20s);
  };
  ASSERT_TRUE(settled(1));
  double interval = 0.5;
  for (size_t k = 1; k <= 14; ++k) {
    const vt::core::TimePoint from = clock_.Now();
    while (Count("ReceiveMessage") == k) {
      Step();
      ASSERT_TRUE(settled(k));
    }
    ASSERT_EQ(Count("ReceiveMessage"), k + 1);
    const double waited = std::chrono::duration<double>(clock_.Now() - from).count();
    EXPECT_GE(waited, interval * 0.5 - 1e-6) << "wait " << k;
    EXPECT_LE(waited, interval * 1.5 + 1e-6) << "wait " << k;
    interval = std::min(interval * 1.5, 60.0);
  }
  // A message resets the waits: the next empty receive comes within 15 ms.
  ep_.Enqueue("hello");
  const size_t before = Count("ReceiveMessage");
  while (Count("ReceiveMessage") == before) {
    Step();
    ASSERT_TRUE(vt::e2e::WaitUntil(
        [&] { return Count("ReceiveMessage") > before || clock_.PendingTimers() == 2; }, 20s));
  }
  svc::ReadResult r = Read();
  EXPECT_EQ(r.msg.AsBytes(), "hello");
  ASSERT_TRUE(settled(before + 2));
  const vt::core::TimePoint from = clock_.Now();
  while (Count("ReceiveMessage") == before + 2) {
    Step();
    ASSERT_TRUE(settled(before + 2));
  }
  EXPECT_LE(clock_.Now() - from, Duration(15ms));
  EXPECT_FALSE(RunSync(r.ack(Context::Background(), Error())));
}

// A held message's visibility is set to 30 s every second from its first second on; once
// acknowledged it is deleted at the next tick, once rejected it is made visible at once, and
// neither is refreshed any more. The tenth pending deletion flushes at once.
TEST_F(SQSInputClock, HeldMessagesAreRefreshedUntilSettledInBatches) {
  // Long polls keep the receive task off the clock while the queue is empty.
  ep_.Enqueue("kept");
  ep_.Enqueue("refused");
  Start(R"(,"wait_time_seconds":20)");
  svc::ReadResult kept = Read();
  svc::ReadResult refused = Read();
  // The receive task is in its next long poll, the acknowledgement task waits for its tick.
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] { return Count("ReceiveMessage") == 2 && clock_.PendingTimers() == 1; }, 20s));
  for (size_t t = 1; t <= 3; ++t) {
    Tick();
    ASSERT_TRUE(vt::e2e::WaitUntil(
        [&] { return Count("ChangeMessageVisibilityBatch") == t && clock_.PendingTimers() == 1; },
        20s));
  }
  std::vector<int64_t> timeouts;
  std::vector<std::vector<std::string>> refreshed =
      Entries(ep_, "ChangeMessageVisibilityBatch", &timeouts);
  for (const auto& call : refreshed) {
    EXPECT_EQ(std::set<std::string>(call.begin(), call.end()),
              (std::set<std::string>{"msg-1-r1", "msg-2-r1"}));
  }
  EXPECT_EQ(timeouts, std::vector<int64_t>(6, 30));

  EXPECT_FALSE(RunSync(kept.ack(Context::Background(), Error())));
  EXPECT_FALSE(RunSync(refused.ack(Context::Background(), Error("nope"))));
  EXPECT_EQ(Count("DeleteMessageBatch"), 0u);
  Tick();
  // The rejected message comes straight back, to the long poll that was waiting.
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return Count("ChangeMessageVisibilityBatch") == 4; }, 20s));
  EXPECT_EQ(Entries(ep_, "DeleteMessageBatch"),
            (std::vector<std::vector<std::string>>{{"msg-1-r1"}}));
  timeouts.clear();
  refreshed = Entries(ep_, "ChangeMessageVisibilityBatch", &timeouts);
  EXPECT_EQ(refreshed.back(), std::vector<std::string>{"msg-2-r1"});
  EXPECT_EQ(timeouts.back(), 0);
  svc::ReadResult again = Read();
  EXPECT_EQ(again.msg.AsBytes(), "refused");
  EXPECT_EQ(again.msg.MetaGet("sqs_approximate_receive_count").first, "2");
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] { return Count("ReceiveMessage") == 3 && clock_.PendingTimers() == 1; }, 20s));
  EXPECT_EQ(Count("ChangeMessageVisibilityBatch"), 4u);
  EXPECT_FALSE(RunSync(again.ack(Context::Background(), Error())));

  // Ten acknowledgements delete at once, without waiting for the tick.
  for (int i = 0; i < 9; ++i) ep_.Enqueue("m" + std::to_string(i));
  std::vector<svc::ReadResult> held;
  for (int i = 0; i < 9; ++i) held.push_back(Read());
  for (svc::ReadResult& r : held) EXPECT_FALSE(RunSync(r.ack(Context::Background(), Error())));
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return Count("DeleteMessageBatch") == 2; }, 20s));
  EXPECT_EQ(Entries(ep_, "DeleteMessageBatch").back().size(), 10u);
  EXPECT_EQ(ep_.Queue().size(), 0u);
}

// Acknowledges with `ack` again and again until `stop` is raised.
vt::core::Task<void> AckUntil(svc::AckFunc ack, std::shared_ptr<std::atomic<bool>> stop) {
  while (!*stop) (void)co_await ack(Context::Background(), Error());
}

// Acknowledgements that keep coming hold no tick back: once its second is up, the held message
// is refreshed while they go on (each deleted at once, one message per batch).
TEST_F(SQSInputClock, AcknowledgementsThatKeepComingDoNotHoldTheRefreshBack) {
  ep_.Enqueue("acked");
  ep_.Enqueue("held");
  Start(R"(,"wait_time_seconds":20,"max_number_of_messages":1)");
  svc::ReadResult acked = Read();
  svc::ReadResult held = Read();
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] { return Count("ReceiveMessage") == 3 && clock_.PendingTimers() == 1; }, 20s));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::future<void>> flood;
  for (int i = 0; i < 8; ++i) {
    flood.push_back(boost::asio::co_spawn(vt::core::Executor::Default().executor(),
                                          AckUntil(acked.ack, stop), boost::asio::use_future));
  }
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return Count("DeleteMessageBatch") >= 10; }, 20s));
  Tick();
  const size_t deletes = Count("DeleteMessageBatch");
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] {
        return Count("ChangeMessageVisibilityBatch") > 0 ||
               Count("DeleteMessageBatch") >= deletes + 200;
      },
      20s));
  const size_t refreshes = Count("ChangeMessageVisibilityBatch");
  *stop = true;
  for (std::future<void>& f : flood) ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  ASSERT_GE(refreshes, 1u) << "no refresh within 200 deletions after the tick was due";
  EXPECT_EQ(Entries(ep_, "ChangeMessageVisibilityBatch").front(),
            std::vector<std::string>{"msg-2-r1"});
  EXPECT_FALSE(RunSync(held.ack(Context::Background(), Error())));
}

// Without reset_visibility a rejected message is left to its time-out, and without
// delete_message an acknowledged one stays in the queue; neither is refreshed afterwards.
TEST_F(SQSInputClock, SettingsOffMakeNoCalls) {
  ep_.Enqueue("acked");
  ep_.Enqueue("refused");
  Start(R"(,"wait_time_seconds":20,"reset_visibility":false,"delete_message":false)");
  svc::ReadResult acked = Read();
  svc::ReadResult refused = Read();
  EXPECT_FALSE(RunSync(acked.ack(Context::Background(), Error())));
  EXPECT_FALSE(RunSync(refused.ack(Context::Background(), Error("nope"))));
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] { return Count("ReceiveMessage") == 2 && clock_.PendingTimers() == 1; }, 20s));
  for (int t = 0; t < 3; ++t) {
    Tick();
    ASSERT_TRUE(vt::e2e::WaitUntil([&] { return clock_.PendingTimers() == 1; }, 20s));
  }
  EXPECT_EQ(Count("ChangeMessageVisibilityBatch"), 0u);
  EXPECT_EQ(Count("DeleteMessageBatch"), 0u);
  EXPECT_EQ(ep_.Queue().size(), 2u);
}

// The tracker of held messages is bounded: beyond kMaxTrackedMessages the longest held message
// is no longer refreshed.
TEST_F(SQSInputClock, TrackerKeepsAtMostItsBound) {
  const size_t n = kMaxTrackedMessages + 1;
  for (size_t i = 0; i < n; ++i) ep_.Enqueue("m" + std::to_string(i));
  Start(R"(,"wait_time_seconds":20)");
  std::vector<svc::ReadResult> held;
  for (size_t i = 0; i < n; ++i) held.push_back(Read());
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return clock_.PendingTimers() == 1; }, 20s));
  Tick();
  const size_t calls = kMaxTrackedMessages / 10;
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] { return Count("ChangeMessageVisibilityBatch") == calls && clock_.PendingTimers() == 1; },
      20s));
  std::set<std::string> refreshed;
  for (const auto& call : Entries(ep_, "ChangeMessageVisibilityBatch")) {
    EXPECT_EQ(call.size(), 10u);
    refreshed.insert(call.begin(), call.end());
  }
  EXPECT_EQ(refreshed.size(), kMaxTrackedMessages);
  EXPECT_EQ(refreshed.count("msg-1-r1"), 0u);
  EXPECT_EQ(refreshed.count("msg-" + std::to_string(n) + "-r1"), 1u);
  for (svc::ReadResult& r : held) EXPECT_FALSE(RunSync(r.ack(Context::Background(), Error())));
}

// Close gives the tasks until a second before its deadline to finish, then abandons their work:
// with 10 s left it waits 9 s on the clock, with 500 ms left not at all.
TEST_F(SQSInputClock, CloseAbandonsWorkASecondBeforeItsDeadline) {
  struct Case {
    Duration deadline, grace;
  };
  const Case cases[] = {{10s, 9s}, {500ms, Duration(0)}};
  ep_.StallSQS("DeleteMessageBatch");
  // Both messages come with the first receive; the first input hands the second back as it stops.
  ep_.Enqueue("m0");
  ep_.Enqueue("m1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deadline.count());
    const size_t deletes = Count("DeleteMessageBatch");
    Start(R"(,"wait_time_seconds":20)");
    svc::ReadResult r = Read();
    ASSERT_TRUE(r.ack);
    EXPECT_FALSE(RunSync(r.ack(Context::Background(), Error())));
    // The deletion is flushed as the acknowledgement task stops, and gets no answer.
    std::pair<Context, vt::core::CancelFunc> ctx =
        vt::core::WithTimeout(Context::Background(), c.deadline, clock_);
    auto close = [](std::shared_ptr<svc::Input> in, Context cctx) -> vt::core::Task<Error> {
      co_return co_await in->Close(cctx);
    };
    std::future<Error> closed = boost::asio::co_spawn(
        vt::core::Executor::Default().executor(), close(in_, ctx.first), boost::asio::use_future);
    if (c.grace > Duration(0)) {
      ASSERT_TRUE(vt::e2e::WaitUntil(
          [&] {
            return Count("DeleteMessageBatch") == deletes + 1 && clock_.NextDue().has_value() &&
                   *clock_.NextDue() - clock_.Now() == c.grace;
          },
          20s));
      EXPECT_EQ(closed.wait_for(0ms), std::future_status::timeout);
      clock_.Advance(c.grace);
    }
    ASSERT_EQ(closed.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(closed.get());
    ctx.second();
    // Raised at once, the hard stop may abandon the flush before its call goes out.
    EXPECT_LE(Count("DeleteMessageBatch"), deletes + 1);
  }
}

// Close raises the soft stop: Read ends the input, and an acknowledgement from then on deletes
// its message with a call of its own.
TEST_F(SQSInputClock, AcknowledgementsAfterCloseActDirectly) {
  ep_.Enqueue("late");
  Start(R"(,"wait_time_seconds":20)");
  svc::ReadResult late = Read();
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return Count("ReceiveMessage") == 2; }, 20s));
  EXPECT_FALSE(RunSync(in_->Close(Context::Background())));
  Result<svc::ReadResult> after = RunSync(in_->Read(Context::Background()));
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(vt::core::Is(after.error(), svc::ErrEndOfInput()));
  EXPECT_FALSE(RunSync(late.ack(Context::Background(), Error())));
  EXPECT_EQ(Entries(ep_, "DeleteMessageBatch"),
            (std::vector<std::vector<std::string>>{{"msg-1-r1"}}));
  EXPECT_TRUE(ep_.Queue().empty());
}

}  // namespace
}  // namespace morva::impl::aws
