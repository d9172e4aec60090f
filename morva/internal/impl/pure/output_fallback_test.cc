#include "morva/internal/impl/pure/output_fallback.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/pure/compose_test_util.h"

namespace morva::impl::pure {
namespace {

using component::output::StreamedPtr;
using testing::Answers;
using testing::Eventually;
using testing::ScriptedOutput;
using testing::SendTo;

std::vector<std::string> FallbackErrors(const message::Batch& b) {
  std::vector<std::string> out;
  for (size_t i = 0; i < b.Len(); ++i) out.push_back(b.At(i).MetaGetStr("fallback_error"));
  return out;
}

struct Tiers {
  Tiers() {
    for (int i = 0; i < 3; ++i) kids.push_back(std::make_shared<ScriptedOutput>());
  }
  void Start() {
    auto made = fallbackBroker::New(std::vector<StreamedPtr>(kids.begin(), kids.end()));
    ASSERT_TRUE(made.ok());
    f = *made;
    ASSERT_FALSE(f->Consume(in));
  }
  void Close() {
    in->Close();
    EXPECT_FALSE(testing::WaitClosed(*f));
    for (auto& k : kids) EXPECT_TRUE(k->Closed());
  }
  std::vector<std::shared_ptr<ScriptedOutput>> kids;
  std::shared_ptr<fallbackBroker> f;
  component::TransactionQueuePtr in = std::make_shared<component::TransactionQueue>(0);
  Answers up;
};

TEST(Fallback, TiersInOrderUntilOneDelivers) {
  struct Case {
    const char* name;
    int failing_tiers;
    std::vector<size_t> taken;  // per tier
    std::string answer;
  };
  const Case cases[] = {
      {"first delivers", 0, {1, 0, 0}, "a:ok"},
      {"second delivers", 1, {1, 1, 0}, "a:ok"},
      {"all fail", 3, {1, 1, 1}, "a:tier 2 failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tiers t;
    for (int i = 0; i < c.failing_tiers; ++i) {
      t.kids[i]->fail_times = 1;
      t.kids[i]->failure = vt::core::Error("tier " + std::to_string(i) + " failed");
    }
    t.Start();
    SendTo(t.in, t.up.Make("a", {"a", "b", "c"}));
    ASSERT_TRUE(Eventually([&] { return t.up.Count() == 1; }));
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(t.kids[i]->TakenCount(), c.taken[i]) << i;
    EXPECT_EQ(t.up.Acks(), std::vector<std::string>{c.answer});
    if (c.failing_tiers >= 1) {
      // A plain error sends the whole batch on, each message with the error's text.
      EXPECT_EQ(t.kids[1]->Taken(), std::vector<std::string>{"a,b,c"});
      EXPECT_EQ(FallbackErrors(t.kids[1]->Batches()[0]),
                (std::vector<std::string>{"tier 0 failed", "tier 0 failed", "tier 0 failed"}));
    }
    if (c.failing_tiers == 3) {
      EXPECT_EQ(FallbackErrors(t.kids[2]->Batches()[0])[0], "tier 1 failed");
    }
    t.Close();
    EXPECT_EQ(t.up.Count(), 1u);
  }
}

TEST(Fallback, BatchErrorsNarrowTheBatchTierByTier) {
  Tiers t;
  t.kids[0]->fail_message = {{"b", vt::core::Error("b broke")}, {"c", vt::core::Error("c broke")}};
  t.kids[1]->fail_message = {{"c", vt::core::Error("c broke again")}};
  t.Start();
  SendTo(t.in, t.up.Make("a", {"a", "b", "c", "d"}));
  ASSERT_TRUE(Eventually([&] { return t.up.Count() == 1; }));
  EXPECT_EQ(t.kids[1]->Taken(), std::vector<std::string>{"b,c"});
  EXPECT_EQ(FallbackErrors(t.kids[1]->Batches()[0]),
            (std::vector<std::string>{"b broke", "c broke"}));
  EXPECT_EQ(t.kids[2]->Taken(), std::vector<std::string>{"c"});
  EXPECT_EQ(FallbackErrors(t.kids[2]->Batches()[0]), std::vector<std::string>{"c broke again"});
  EXPECT_EQ(t.up.Acks(), std::vector<std::string>{"a:ok"});
  t.Close();
}

TEST(Fallback, OneMessageBatchErrorIsNotNarrowed) {
  Tiers t;
  t.kids[0]->fail_message = {{"a", vt::core::Error("a broke")}};
  t.Start();
  SendTo(t.in, t.up.Make("a", {"a"}));
  ASSERT_TRUE(Eventually([&] { return t.up.Count() == 1; }));
  EXPECT_EQ(t.kids[1]->Taken(), std::vector<std::string>{"a"});
  EXPECT_EQ(FallbackErrors(t.kids[1]->Batches()[0]), std::vector<std::string>{"a broke"});
  t.Close();
}

// A tier whose own processors pack the batch into one message: a batch error naming that
// message names every message packed into it, so the whole batch goes on.
TEST(Fallback, BatchErrorOnAPackedMessageSendsEveryPackedMessageOn) {
  Tiers t;
  t.kids[0]->fail_message = {{"a\nb\nc", vt::core::Error("archive refused")}};
  auto made = fallbackBroker::New({testing::BehindArchive(t.kids[0]), t.kids[1], t.kids[2]});
  ASSERT_TRUE(made.ok());
  t.f = *made;
  ASSERT_FALSE(t.f->Consume(t.in));
  SendTo(t.in, t.up.Make("a", {"a", "b", "c"}));
  ASSERT_TRUE(Eventually([&] { return t.up.Count() == 1; }));
  EXPECT_EQ(t.kids[0]->Taken(), std::vector<std::string>{"a\nb\nc"});
  EXPECT_EQ(t.kids[1]->Taken(), std::vector<std::string>{"a,b,c"});
  EXPECT_EQ(t.up.Acks(), std::vector<std::string>{"a:ok"});
  t.Close();
}

TEST(Fallback, ClosedUpstreamLetsTiersFinishAndHardStopFailsOnce) {
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard);
    Tiers t;
    t.kids[0]->hold = true;
    t.Start();
    SendTo(t.in, t.up.Make("a", {"a"}));
    ASSERT_TRUE(Eventually([&] { return t.kids[0]->TakenCount() == 1; }));
    if (hard) {
      t.f->TriggerCloseNow();
      EXPECT_FALSE(testing::WaitClosed(*t.f));
      EXPECT_EQ(t.up.Acks(), std::vector<std::string>{"a:type was closed"});
      continue;
    }
    t.in->Close();
    EXPECT_EQ(t.up.Count(), 0u);
    t.kids[0]->Release();
    EXPECT_FALSE(testing::WaitClosed(*t.f));
    EXPECT_EQ(t.up.Acks(), std::vector<std::string>{"a:ok"});
  }
}

TEST(Fallback, EmptyListIsRefused) {
  auto f = fallbackBroker::New({});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "attempting to create broker output type with no outputs");
}

}  // namespace
}  // namespace morva::impl::pure
