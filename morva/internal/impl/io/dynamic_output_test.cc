// The dynamic output's broker over children whose copies the test answers by hand: how the
// answers of the copies become the one answer of the upstream transaction, and how changes meet
// a transaction waiting for a child.

#include "morva/internal/impl/io/dynamic_output.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/component.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/log/logger.h"
#include "tests/e2e/process.h"

namespace morva::impl::io {
namespace {

using component::testing::Ack;
using component::testing::Take;
using component::testing::Upstream;
using vt::core::Context;
using vt::core::Error;
using vt::core::Task;

// A child that hands every copy it is given to the test, and has closed once its queue has.
class Capture final : public component::output::Streamed {
 public:
  component::ConnectionStatuses ConnectionStatus() const override { return {}; }
  Error Consume(component::TransactionQueuePtr q) override {
    queue = std::move(q);
    return Error();
  }
  void TriggerCloseNow() override {}
  Task<Error> WaitForClose(Context ctx) override {
    while (!queue->Closed()) {
      Error err = co_await vt::core::Sleep(ctx, std::chrono::milliseconds(1));
      if (err) co_return err;
    }
    co_return Error();
  }
  component::TransactionQueuePtr queue;
};

struct Broker {
  std::shared_ptr<dynamicFanOutOutputBroker> broker;
  component::TransactionQueuePtr upstream = std::make_shared<component::TransactionQueue>(0);

  explicit Broker(std::map<std::string, component::output::StreamedPtr> children) {
    auto made = dynamicFanOutOutputBroker::New(std::move(children), log::Noop(), nullptr, nullptr);
    EXPECT_TRUE(made.ok()) << made.error().message();
    broker = *made;
    EXPECT_FALSE(broker->Consume(upstream));
  }
  void Send(message::Transaction t) {
    auto ctx = vt::core::WithTimeout(Context(), std::chrono::seconds(20));
    EXPECT_FALSE(vt::core::RunSync(upstream->Send(ctx.first, std::move(t))));
    ctx.second();
  }
  void Stop() {
    upstream->Close();
    EXPECT_FALSE(component::testing::WaitClosed(*broker));
  }
};

const Error kRejected("rejected by the child");

// The upstream transaction is answered once: after the last success, or at the first failure,
// whatever the other copy answers later.
TEST(DynamicOutputBroker, UpstreamIsAnsweredExactlyOnce) {
  struct Case {
    std::string name;
    Error a, b;             // the answers of the two copies, a first
    bool answered_after_a;  // upstream answered once a has answered
    Error want;
  };
  const Case cases[] = {
      {"both succeed", Error(), Error(), false, Error()},
      {"first fails", kRejected, Error(), true, kRejected},
      {"second fails", Error(), kRejected, false, kRejected},
      {"both fail", kRejected, Error("second failure"), true, kRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = std::make_shared<Capture>();
    auto b = std::make_shared<Capture>();
    Broker br({{"a", a}, {"b", b}});
    Upstream up;
    br.Send(up.Make({"m"}));
    auto copyA = Take(a->queue);
    auto copyB = Take(b->queue);
    ASSERT_TRUE(copyA.ok() && copyB.ok());
    EXPECT_EQ(component::testing::Text(copyB->Payload.At(0)), "m");
    EXPECT_FALSE(Ack(*copyA, c.a));
    EXPECT_EQ(up.Acks("m").size(), c.answered_after_a ? 1u : 0u);
    EXPECT_FALSE(Ack(*copyB, c.b));
    std::vector<Error> acks = up.Acks("m");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].message(), c.want.message());
    br.Stop();
    EXPECT_EQ(up.Total(), 1u);
  }
}

// With no child a transaction waits, holding the upstream back, until one is added; removing a
// label that has none succeeds; a second Consume is refused.
TEST(DynamicOutputBroker, TransactionWaitsForAChildAndChangesApply) {
  Broker br({});
  EXPECT_EQ(br.broker->Consume(br.upstream).message(), "type has already been started");
  Upstream up;
  br.Send(up.Make({"first"}));
  auto a = std::make_shared<Capture>();
  auto ctx = vt::core::WithTimeout(Context(), std::chrono::seconds(20));
  EXPECT_FALSE(vt::core::RunSync(br.broker->SetOutput(ctx.first, "a", a)));
  auto copy = Take(a->queue);
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(component::testing::Text(copy->Payload.At(0)), "first");
  EXPECT_FALSE(Ack(*copy, Error()));
  EXPECT_EQ(up.Acks("first").size(), 1u);
  EXPECT_FALSE(vt::core::RunSync(br.broker->SetOutput(ctx.first, "none", nullptr)));
  // Removing a closes its queue, once it has answered what it held.
  EXPECT_FALSE(vt::core::RunSync(br.broker->SetOutput(ctx.first, "a", nullptr)));
  EXPECT_TRUE(a->queue->Closed());
  ctx.second();
  br.Stop();
  // After the stop a change waits for its context and then times out.
  auto brief = vt::core::WithTimeout(Context(), std::chrono::milliseconds(50));
  EXPECT_EQ(vt::core::RunSync(br.broker->SetOutput(brief.first, "b", std::make_shared<Capture>()))
                .message(),
            "action timed out");
  brief.second();
}

// A child that takes nothing holds the transaction being handed out; removing or replacing it
// is still applied, and the transaction goes to the children there are afterwards: a removed
// child is no longer waited for, a replacement gets the copy its predecessor never took.
TEST(DynamicOutputBroker, ChangeOfAChildThatTakesNothingIsApplied) {
  struct Case {
    std::string name;
    bool replace;  // otherwise b is removed
  };
  const Case cases[] = {{"removed", false}, {"replaced", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = std::make_shared<Capture>();
    auto b = std::make_shared<Capture>();
    Broker br({{"a", a}, {"b", b}});
    Upstream up;
    br.Send(up.Make({"m"}));
    // a takes its copy; the hand-out now waits for b, which takes nothing.
    auto copyA = Take(a->queue);
    ASSERT_TRUE(copyA.ok());
    auto fresh = std::make_shared<Capture>();
    auto ctx = vt::core::WithTimeout(Context(), std::chrono::seconds(20));
    Error changed = vt::core::RunSync(
        br.broker->SetOutput(ctx.first, "b", c.replace ? fresh : component::output::StreamedPtr()));
    ctx.second();
    EXPECT_FALSE(changed) << changed.message();
    EXPECT_TRUE(b->queue->Closed());
    EXPECT_FALSE(Ack(*copyA, Error()));
    if (c.replace) {
      auto copyB = Take(fresh->queue);
      ASSERT_TRUE(copyB.ok());
      EXPECT_EQ(component::testing::Text(copyB->Payload.At(0)), "m");
      EXPECT_EQ(up.Acks("m").size(), 0u);
      EXPECT_FALSE(Ack(*copyB, Error()));
    }
    // The hand-out answers for a removed child once it runs again after the change.
    ASSERT_TRUE(
        vt::e2e::WaitUntil([&] { return !up.Acks("m").empty(); }, std::chrono::seconds(20)));
    std::vector<Error> acks = up.Acks("m");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_FALSE(acks[0]) << acks[0].message();
    br.Stop();
    EXPECT_EQ(up.Total(), 1u);
  }
}

}  // namespace
}  // namespace morva::impl::io
