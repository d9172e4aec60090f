#include "morva/internal/impl/pure/input_broker.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/bundle/environment.h"
#include "morva/internal/impl/pure/compose_test_util.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/manager/mock/manager.h"

namespace morva::impl::pure {
namespace {

using namespace std::chrono_literals;
using component::testing::Harness;
using component::testing::ManualInput;
using component::testing::Take;
using testing::Answers;

// The child the tests feed by hand: the `test_feed` input hands out the one built last.
std::shared_ptr<ManualInput>& Fed() {
  static std::shared_ptr<ManualInput> fed;
  return fed;
}

void RegisterFeed() {
  static const vt::core::Error registered = [] {
    docs::ComponentSpec spec;
    spec.Name = "test_feed";
    spec.Type = std::string(docs::TypeInput);
    spec.Config = docs::FieldString("", "");
    return bundle::GlobalEnvironment()->inputs->Add(
        [](const component::input::Config&,
           bundle::NewManagementPtr) -> vt::core::Result<component::input::StreamedPtr> {
          Fed() = std::make_shared<ManualInput>();
          return component::input::StreamedPtr(Fed());
        },
        spec);
  }();
  ASSERT_FALSE(registered) << registered.message();
}

struct Rig {
  explicit Rig(const std::string& policy) {
    RegisterFeed();
    mgr->L = h.obs->Logger();
    mgr->M = h.obs->Metrics();
    made = newBatchedInputFromParsed(
        testing::Conf(BatchedInputSpec(), R"({"child":{"test_feed":""},"policy":)" + policy + "}"),
        mgr, h.clock);
  }
  Harness h;
  manager::mock::ManagerPtr mgr = manager::mock::NewManager();
  vt::core::Result<component::input::StreamedPtr> made = vt::core::Error("not built");
  Answers up;
};

TEST(Batched, RegroupsTheChildsTransactionsAndAnswersEachOnce) {
  Rig r(R"({"count":2})");
  ASSERT_TRUE(r.made.ok()) << r.made.error().message();
  component::input::StreamedPtr in = *r.made;
  std::vector<message::Transaction> ts;
  for (const char* m : {"a", "b", "c", "d", "e"}) ts.push_back(r.up.Make(m, {m}));
  // The child ends after its fifth message, leaving a batch that is not full.
  vt::core::Spawn([](component::TransactionQueuePtr q,
                     std::vector<message::Transaction> ts) -> vt::core::Task<void> {
    for (auto& t : ts) (void)co_await q->Send(vt::core::Context(), std::move(t));
    q->Close();
  }(Fed()->q, std::move(ts)));

  auto first = Take(in->TransactionChan());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(testing::Contents(first->Payload), "a,b");
  auto second = Take(in->TransactionChan());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(testing::Contents(second->Payload), "c,d");
  // Nothing is answered before the batch holding it is.
  EXPECT_EQ(r.up.Count(), 0u);
  EXPECT_FALSE(component::testing::Ack(*first, vt::core::Error()));
  EXPECT_FALSE(component::testing::Ack(*second, vt::core::Error("downstream failed")));
  ASSERT_TRUE(testing::Eventually([&] { return r.up.Count() == 4; }));
  EXPECT_EQ(r.up.Acks(), (std::vector<std::string>{"a:ok", "b:ok", "c:downstream failed",
                                                   "d:downstream failed"}));

  // What the ended child left in the batcher still leaves, then the input ends.
  auto last = Take(in->TransactionChan());
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(testing::Contents(last->Payload), "e");
  EXPECT_FALSE(component::testing::Ack(*last, vt::core::Error()));
  EXPECT_FALSE(testing::WaitClosed(*in));
  ASSERT_TRUE(testing::Eventually([&] { return r.up.Count() == 5; }));
  EXPECT_EQ(r.up.Acks().back(), "e:ok");
  EXPECT_FALSE(Take(in->TransactionChan()).ok());
}

// A reader that takes the end of the input for the end of new messages (the sequence's join)
// must see what the batch still held before the end is announced.
TEST(Batched, TheEndIsAnnouncedOnlyAfterTheHeldBatch) {
  Rig r(R"({"count":2})");
  ASSERT_TRUE(r.made.ok()) << r.made.error().message();
  component::input::StreamedPtr in = *r.made;
  std::vector<message::Transaction> ts;
  for (const char* m : {"a", "b"}) ts.push_back(r.up.Make(m, {m}));
  testing::SendLater(Fed()->q, std::move(ts));
  auto full = Take(in->TransactionChan());
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(testing::Contents(full->Payload), "a,b");
  testing::SendTo(Fed()->q, r.up.Make("c", {"c"}));  // taken into the next batch
  Fed()->q->AnnounceEnd();
  // "c" waits to be taken; until it is, the end is not announced.
  EXPECT_FALSE(in->TransactionChan()->InputEnded().IsSet());
  auto held = Take(in->TransactionChan());
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(testing::Contents(held->Payload), "c");
  ASSERT_TRUE(testing::Eventually([&] { return in->TransactionChan()->InputEnded().IsSet(); }));
  EXPECT_FALSE(component::testing::Ack(*full, vt::core::Error()));
  EXPECT_FALSE(component::testing::Ack(*held, vt::core::Error()));
  ASSERT_TRUE(testing::Eventually([&] { return r.up.Count() == 3; }));
  Fed()->q->Close();
  EXPECT_FALSE(testing::WaitClosed(*in));
}

TEST(Batched, APeriodFlushesAPartialBatchOnTheClock) {
  Rig r(R"({"period":"1s"})");
  ASSERT_TRUE(r.made.ok()) << r.made.error().message();
  component::input::StreamedPtr in = *r.made;
  testing::SendTo(Fed()->q, r.up.Make("a", {"a"}));
  EXPECT_EQ(r.h.PassTimer(), 1s);
  auto got = Take(in->TransactionChan());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(testing::Contents(got->Payload), "a");
  EXPECT_FALSE(component::testing::Ack(*got, vt::core::Error()));
  ASSERT_TRUE(testing::Eventually([&] { return r.up.Count() == 1; }));
  EXPECT_EQ(r.up.Acks(), std::vector<std::string>{"a:ok"});
  in->TriggerCloseNow();
  EXPECT_FALSE(testing::WaitClosed(*in));
}

TEST(Batched, APolicyWithoutATriggerIsRefused) {
  for (const char* policy : {"{}", R"({"count":0,"byte_size":0,"period":""})"}) {
    SCOPED_TRACE(policy);
    Rig r(policy);
    ASSERT_FALSE(r.made.ok());
    EXPECT_EQ(r.made.error().message(), "batch policy must have at least one active trigger");
  }
}

}  // namespace
}  // namespace morva::impl::pure
