/*
 * Feeds hand-driven children to the read_until input and to the fan-in broker, and checks what
 * comes out and what the children get back. Rig builds one read_until on the harness clock, and
 * its constructor function records each child as it is made. A test sends transactions into a
 * child's queue, takes them from the input's own queue and answers them. The Answers object then
 * shows how each answer reached the child's side. Tests that wait on time use PassTimer, so the
 * idle and back-off waits are checked by their length.
 */
#include "morva/internal/impl/pure/input_read_until.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/pure/compose_test_util.h"
#include "morva/internal/impl/pure/input_broker.h"
#include "morva/internal/impl/pure/test_util.h"

namespace morva::impl::pure {
namespace {

using namespace std::chrono_literals;
using component::testing::Harness;
using component::testing::ManualInput;
using component::testing::Take;
using testing::Answers;
using testing::Eventually;
using testing::SendLater;
using testing::SendTo;

// A read_until over children the test feeds by hand; each (re)start makes a new one.
struct Rig {
  Rig(const std::string& check, vt::core::Duration idle, bool restart = false) {
    tarquish::mapping::ExecutorPtr exec;
    // An empty check leaves exec null, which New takes as no check, so such a Rig has to be given
    // an idle time.
    if (!check.empty()) exec = *testing::Env().NewMapping(check);
    auto made = readUntilInput::New(
        [this]() -> vt::core::Result<component::input::StreamedPtr> {
          // Runs inside New for the first child, and later from the input's own task when it
          // restarts. That is why children is guarded by mu and why the Rig has to outlive the
          // input's reading.
          auto c = std::make_shared<ManualInput>();
          std::lock_guard lock(mu);
          children.push_back(c);
          return component::input::StreamedPtr(c);
        },
        exec, idle, restart, h.obs->Logger(), h.clock);
    EXPECT_TRUE(made.ok());
    if (made.ok()) r = *made;
  }
  // Gives null while the child at that position has not been built yet, so a test waits for
  // Children() to reach the count before it uses a restarted child.
  std::shared_ptr<ManualInput> Child(size_t i) {
    std::lock_guard lock(mu);
    return i < children.size() ? children[i] : nullptr;
  }
  size_t Children() {
    std::lock_guard lock(mu);
    return children.size();
  }
  Harness h;
  std::mutex mu;
  std::vector<std::shared_ptr<ManualInput>> children;
  // Declared after h, mu and children, so this reference is dropped before the members that the
  // constructor function and the input use are destroyed.
  std::shared_ptr<readUntilInput> r;
  Answers up;
};

TEST(ReadUntil, TheMessagePassingTheCheckIsDeliveredLastMarkedFinal) {
  // A negative idle time counts as not set, so here the check alone can end the input.
  Rig g(R"(root = content().string() == "3")", vt::core::Duration(-1));
  std::vector<message::Transaction> ts;
  for (const char* m : {"1", "2", "3"}) ts.push_back(g.up.Make(m, {m}));
  SendLater(g.Child(0)->q, std::move(ts));
  for (const char* m : {"1", "2", "3"}) {
    auto got = Take(g.r->TransactionChan());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(testing::Contents(got->Payload), m);
    EXPECT_EQ(got->Payload.At(0).MetaGetStr("morva_read_until"),
              m == std::string("3") ? "final" : "");
    EXPECT_FALSE(component::testing::Ack(*got, vt::core::Error()));
  }
  // No stop has been triggered at this point: the input closes because "3" passed the check and
  // its delivery was acknowledged.
  EXPECT_FALSE(testing::WaitClosed(*g.r));
  EXPECT_EQ(g.up.Acks(), (std::vector<std::string>{"1:ok", "2:ok", "3:ok"}));
  EXPECT_GE(g.Child(0)->closed_now.load(), 1);
  EXPECT_FALSE(Take(g.r->TransactionChan()).ok());  // the queue is closed
}

TEST(ReadUntil, ARejectedFinalMessageKeepsReading) {
  Rig g(R"(root = content().string().has_prefix("end"))", vt::core::Duration(-1));
  SendLater(g.Child(0)->q, g.up.Make("end1", {"end1"}));
  auto first = Take(g.r->TransactionChan());
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(component::testing::Ack(*first, vt::core::Error("rejected")));
  // Waits until the rejection has reached the child's side before the next message is sent, so the
  // order of the recorded answers is certain.
  ASSERT_TRUE(Eventually([&] { return g.up.Count() == 1; }));
  SendLater(g.Child(0)->q, g.up.Make("end2", {"end2"}));
  auto second = Take(g.r->TransactionChan());
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(component::testing::Ack(*second, vt::core::Error()));
  EXPECT_FALSE(testing::WaitClosed(*g.r));
  EXPECT_EQ(g.up.Acks(), (std::vector<std::string>{"end1:rejected", "end2:ok"}));
}

TEST(ReadUntil, IdleTimeoutEndsTheInput) {
  Rig g("", 5s);
  EXPECT_EQ(g.h.PassTimer(), 5s);
  EXPECT_FALSE(testing::WaitClosed(*g.r));
  EXPECT_NE(g.h.out->Text().find("Idle timeout reached"), std::string::npos);
}

TEST(ReadUntil, AChildThatEndsIsRestartedAfterABackOff) {
  // This check passes on no message, so neither "x" nor its acknowledgement ends the input, and
  // the test has to stop it itself.
  Rig g("root = false", vt::core::Duration(-1), true);
  g.Child(0)->q->Close();
  // About 1 ms, ±50 %, before the second child is built.
  vt::core::Duration waited = g.h.PassTimer();
  EXPECT_GE(waited, 500us);
  EXPECT_LE(waited, 1500us);
  ASSERT_TRUE(Eventually([&] { return g.Children() == 2; }));
  SendLater(g.Child(1)->q, g.up.Make("x", {"x"}));
  auto got = Take(g.r->TransactionChan());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(testing::Contents(got->Payload), "x");
  EXPECT_FALSE(component::testing::Ack(*got, vt::core::Error()));
  g.r->TriggerStopConsuming();
  EXPECT_FALSE(testing::WaitClosed(*g.r));
}

TEST(ReadUntil, NeedsACheckOrAnIdleTimeout) {
  auto made = readUntilInput::New(
      [] {
        return vt::core::Result<component::input::StreamedPtr>(
            component::input::StreamedPtr(std::make_shared<ManualInput>()));
      },
      nullptr, vt::core::Duration(-1), false, nullptr, vt::core::SystemClock());
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), "it is required to set either check or idle_timeout");
}

TEST(BrokerInput, MergesChildrenUntilTheLastEnds) {
  auto a = std::make_shared<ManualInput>();
  auto b = std::make_shared<ManualInput>();
  auto made = fanInInputBroker::New({a, b});
  ASSERT_TRUE(made.ok());
  auto merged = *made;
  Answers up;
  SendLater(a->q, up.Make("a1", {"a1"}));
  auto got = Take(merged->TransactionChan());
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(component::testing::Ack(*got, vt::core::Error()));
  // The merged queue must not announce its end yet: InputEnded is checked below while b is still
  // open, and the closing is expected once b ends too.
  a->q->Close();  // one child ends early; the other goes on
  SendLater(b->q, up.Make("b1", {"b1"}));
  got = Take(merged->TransactionChan());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(testing::Contents(got->Payload), "b1");
  EXPECT_FALSE(component::testing::Ack(*got, vt::core::Error()));
  EXPECT_EQ(up.Acks(), (std::vector<std::string>{"a1:ok", "b1:ok"}));
  EXPECT_FALSE(merged->TransactionChan()->InputEnded().IsSet());
  b->q->Close();
  EXPECT_FALSE(testing::WaitClosed(*merged));
  EXPECT_FALSE(Take(merged->TransactionChan()).ok());
  EXPECT_TRUE(fanInInputBroker::New({}).error().message() ==
              "fan in broker requires at least one input");
}

}  // namespace
}  // namespace morva::impl::pure
