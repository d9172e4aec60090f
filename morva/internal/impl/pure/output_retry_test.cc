/*
 * Drives the retry layer with a scripted child that fails a set number of transactions and a clock
 * that the tests move by hand, so waits are measured without real delay. SendTo feeds a batch in,
 * PassTimer lets the pending wait run out and returns its length, and `up` collects what the
 * sender is told. A pending timer shows that a failure has been handled and the batch is now
 * waiting, which is why several tests poll for one before they check or stop anything.
 */
#include "morva/internal/impl/pure/output_retry.h"

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/pure/compose_test_util.h"
#include "morva/internal/impl/pure/test_util.h"

namespace morva::impl::pure {
namespace {

using component::testing::Harness;
using testing::Answers;
using testing::Eventually;
using testing::ScriptedOutput;
using testing::SendTo;
using namespace std::chrono_literals;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Steps on by one character, so overlapping matches would count as well.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A retry layer over a scripted child that fails its first `fails` transactions, consuming.
struct Rig {
  explicit Rig(int fails) {
    child->fail_times = fails;
    r = newIndefiniteRetry(h.obs, child, h.clock);
    EXPECT_FALSE(r->Consume(in));
  }
  // Declared first and so destroyed last: the layer keeps a pointer to the harness's clock.
  Harness h;
  std::shared_ptr<ScriptedOutput> child = std::make_shared<ScriptedOutput>();
  std::shared_ptr<indefiniteRetry> r;
  component::TransactionQueuePtr in = std::make_shared<component::TransactionQueue>(0);
  Answers up;
};

TEST(IndefiniteRetry, WaitsGrowByHalfAndEndInOneSuccess) {
  Rig g(3);
  Harness& h = g.h;
  auto& child = g.child;
  auto& r = g.r;
  auto& in = g.in;
  Answers& up = g.up;
  EXPECT_TRUE(vt::core::Is(r->Consume(in), component::ErrAlreadyStarted()));
  SendTo(in, up.Make("a", {"a", "b"}));
  // Bases 500 ms, 750 ms and 1.125 s, each wait drawn within ±50 %.
  const double bases[] = {500, 750, 1125};
  for (double base : bases) {
    ASSERT_TRUE(Eventually([&] { return h.clock.PendingTimers() > 0; }));
    EXPECT_EQ(up.Count(), 0u) << "answered early";
    // The wait may be anywhere from half to one and a half times the base: for the first one that
    // is 250 to 750 ms.
    double ms = std::chrono::duration<double, std::milli>(h.PassTimer()).count();
    EXPECT_GE(ms, base * 0.5);
    EXPECT_LE(ms, base * 1.5);
  }
  ASSERT_TRUE(Eventually([&] { return up.Count() == 1; }));
  EXPECT_EQ(up.Acks(), std::vector<std::string>{"a:ok"});
  // The whole batch went again each time.
  EXPECT_EQ(child->Taken(), (std::vector<std::string>{"a,b", "a,b", "a,b", "a,b"}));
  // Three failures give three warnings and three counted retries; the fourth send succeeds.
  EXPECT_EQ(Count(h.out->Text(), "Failed to send message: scripted failure"), 3u);
  EXPECT_EQ(h.Counter("output_retries"), 3);
  in->Close();
  EXPECT_FALSE(testing::WaitClosed(*r));
  EXPECT_TRUE(child->Closed());
  // Closing must not answer the batch a second time.
  EXPECT_EQ(up.Count(), 1u);
}

TEST(IndefiniteRetry, NoNewTransactionWhileOneIsRetried) {
  Rig g(1);
  Harness& h = g.h;
  auto& child = g.child;
  auto& r = g.r;
  auto& in = g.in;
  Answers& up = g.up;
  SendTo(in, up.Make("first", {"first"}));
  ASSERT_TRUE(Eventually([&] { return h.clock.PendingTimers() > 0; }));
  // "first" now waits out its back-off. The loop may already have been receiving when its failure
  // came, so one transaction may slip through to the child; none after it is taken until "first"
  // is through.
  vt::core::Event all_taken;
  // The queue and both transactions are passed as arguments and not captured, since a coroutine
  // keeps its parameters but not the captures of a temporary lambda.
  vt::core::Spawn([](component::TransactionQueuePtr q, message::Transaction second,
                     message::Transaction third, vt::core::Event done) -> vt::core::Task<void> {
    (void)co_await q->Send(vt::core::Context(), std::move(second));
    (void)co_await q->Send(vt::core::Context(), std::move(third));
    done.Set();
  }(in, up.Make("second", {"second"}), up.Make("third", {"third"}), all_taken));
  EXPECT_LE(child->TakenCount(), 2u);
  EXPECT_FALSE(all_taken.IsSet());
  h.PassTimer();
  ASSERT_TRUE(Eventually([&] { return up.Count() == 3; }));
  // Four sends for three batches: "first" goes twice, and "second" lands before or after its retry
  // depending on whether it slipped through.
  std::vector<std::string> taken = child->Taken();
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_EQ(taken[0], "first");
  EXPECT_EQ(taken[3], "third");
  EXPECT_TRUE((taken[1] == "first" && taken[2] == "second") ||
              (taken[1] == "second" && taken[2] == "first"))
      << taken[1] << ", " << taken[2];
  std::vector<std::string> acks = up.Acks();
  EXPECT_EQ(std::count(acks.begin(), acks.end(), "first:ok"), 1);
  EXPECT_EQ(std::count(acks.begin(), acks.end(), "second:ok"), 1);
  EXPECT_EQ(acks.back(), "third:ok");
  in->Close();
  EXPECT_FALSE(testing::WaitClosed(*r));
}

TEST(IndefiniteRetry, LimitedRetriesEndInTheFailedSendError) {
  Harness h;
  auto child = std::make_shared<ScriptedOutput>();
  child->fail_times = 100;
  // The `drop` entry only fills the `output` field; the child that runs is the scripted one handed
  // in below.
  docs::ParsedConfig conf =
      testing::Conf(RetryOutputSpec(), R"({"max_retries": 2, "output": {"drop": {}}})");
  auto r = retryOutputFromConfig(conf, h.obs, child, h.clock);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto in = std::make_shared<component::TransactionQueue>(0);
  ASSERT_FALSE((*r)->Consume(in));
  Answers up;
  SendTo(in, up.Make("a", {"a"}));
  h.PassTimer();
  h.PassTimer();
  ASSERT_TRUE(Eventually([&] { return up.Count() == 1; }));
  // The sender gets the general error, not the child's own "scripted failure".
  EXPECT_EQ(up.Acks(), std::vector<std::string>{"a:message failed to reach a target destination"});
  // One first send plus two retries.
  EXPECT_EQ(child->TakenCount(), 3u);
  // Retries log warnings; the error level comes from giving up.
  EXPECT_NE(h.out->Text().find("level=error"), std::string::npos) << h.out->Text();
  in->Close();
  EXPECT_FALSE(testing::WaitClosed(**r));
}

TEST(IndefiniteRetry, ReachingTheLongestWaitIsReported) {
  Rig g(8);
  Harness& h = g.h;
  auto& r = g.r;
  auto& in = g.in;
  Answers& up = g.up;
  SendTo(in, up.Make("a", {"a"}));
  // Eight failures mean eight waits, and the ninth send succeeds.
  for (int i = 0; i < 8; ++i) h.PassTimer();
  ASSERT_TRUE(Eventually([&] { return up.Count() == 1; }));
  // Bases 500, 750, 1125, 1687.5, 2531.25, then 3000 from the sixth wait on: reported once.
  EXPECT_EQ(Count(h.out->Text(), "reached the longest back-off of 3s"), 1u) << h.out->Text();
  in->Close();
  EXPECT_FALSE(testing::WaitClosed(*r));
}

TEST(IndefiniteRetry, HardStopDuringAWaitFailsTheTransactionOnceAndCloses) {
  Rig g(100);
  Harness& h = g.h;
  auto& child = g.child;
  auto& r = g.r;
  auto& in = g.in;
  Answers& up = g.up;
  SendTo(in, up.Make("a", {"a"}));
  ASSERT_TRUE(Eventually([&] { return h.clock.PendingTimers() > 0; }));
  r->TriggerCloseNow();
  // `in` is still open, so the hard stop alone ends the layer.
  EXPECT_FALSE(testing::WaitClosed(*r));
  EXPECT_TRUE(child->Closed());
  // A single entry shows a single answer; its text comes from the loop's FailAll, as the wait was
  // cut short before another send.
  EXPECT_EQ(up.Acks(), std::vector<std::string>{"a:type was closed"});
}

}  // namespace
}  // namespace morva::impl::pure
