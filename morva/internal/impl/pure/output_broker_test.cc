#include "morva/internal/impl/pure/output_broker.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/bundle/environment.h"
#include "morva/internal/impl/pure/compose_test_util.h"
#include "morva/internal/impl/pure/output_retry.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/manager/mock/manager.h"

namespace morva::impl::pure {
namespace {

using component::output::StreamedPtr;
using testing::Answers;
using testing::Eventually;
using testing::ScriptedOutput;
using testing::SendTo;

std::vector<std::shared_ptr<ScriptedOutput>> Children(int n) {
  std::vector<std::shared_ptr<ScriptedOutput>> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_shared<ScriptedOutput>(std::to_string(i)));
  return out;
}

std::vector<StreamedPtr> AsOutputs(const std::vector<std::shared_ptr<ScriptedOutput>>& c) {
  return std::vector<StreamedPtr>(c.begin(), c.end());
}

template <class B>
component::TransactionQueuePtr Started(B& b) {
  auto in = std::make_shared<component::TransactionQueue>(0);
  EXPECT_FALSE(b.Consume(in));
  return in;
}

// Children behind retry layers on the harness's clock.
std::vector<StreamedPtr> Retried(component::testing::Harness& h,
                                 const std::vector<std::shared_ptr<ScriptedOutput>>& kids) {
  std::vector<StreamedPtr> wrapped;
  for (auto& k : kids) wrapped.push_back(newIndefiniteRetry(h.obs, k, h.clock));
  return wrapped;
}

// The outputs the `test_scripted` output type built, in order; configured "fail", one fails its
// first transaction.
std::vector<std::shared_ptr<ScriptedOutput>>& Built() {
  static std::vector<std::shared_ptr<ScriptedOutput>> built;
  return built;
}

void RegisterScripted() {
  static const vt::core::Error registered = [] {
    docs::ComponentSpec spec;
    spec.Name = "test_scripted";
    spec.Type = std::string(docs::TypeOutput);
    spec.Config = docs::FieldString("", "");
    return bundle::GlobalEnvironment()->outputs->Add(
        [](const component::output::Config& conf, bundle::NewManagementPtr,
           bundle::PipelineConstructors) -> vt::core::Result<StreamedPtr> {
          auto o = std::make_shared<ScriptedOutput>(std::to_string(Built().size()));
          if (conf.Plugin.is(value::Kind::kString) && conf.Plugin.str().view() == "fail") {
            o->fail_times = 1;
          }
          Built().push_back(o);
          return StreamedPtr(o);
        },
        spec);
  }();
  ASSERT_FALSE(registered) << registered.message();
}

// A broker built from its configuration: the pattern picks the broker and whether failing
// children are retried, and `copies` builds the list that many times.
TEST(BrokerConfig, PatternAndCopiesReachTheBroker) {
  RegisterScripted();
  struct Case {
    std::string pattern;
    int copies;
    std::vector<size_t> taken;  // per built output
    std::string answer;
  };
  const Case cases[] = {
      {"fan_out", 1, {2, 1}, "a:ok"},
      {"fan_out_fail_fast", 1, {1, 1}, "a:scripted failure"},
      {"fan_out_sequential", 1, {2, 1}, "a:ok"},
      {"fan_out_sequential_fail_fast", 1, {1, 0}, "a:scripted failure"},
      {"round_robin", 1, {1, 0}, "a:scripted failure"},
      {"fan_out", 2, {2, 1, 2, 1}, "a:ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " x" + std::to_string(c.copies));
    Built().clear();
    component::testing::Harness h;
    auto made = brokerOutputFromParsed(
        testing::Conf(BrokerOutputSpec(),
                      R"({"pattern":")" + c.pattern + R"(","copies":)" + std::to_string(c.copies) +
                          R"(,"outputs":[{"test_scripted":"fail"},{"test_scripted":""}]})"),
        manager::mock::NewManager(), h.clock);
    ASSERT_TRUE(made.ok()) << made.error().message();
    ASSERT_EQ(Built().size(), c.taken.size());
    auto in = Started(**made);
    Answers up;
    SendTo(in, up.Make("a", {"a"}));
    // Each retried child waits out its back-off on the harness's clock.
    if (c.answer == "a:ok") {
      for (int i = 0; i < c.copies; ++i) h.PassTimer();
    }
    ASSERT_TRUE(Eventually([&] { return up.Count() == 1; }));
    EXPECT_EQ(up.Acks(), std::vector<std::string>{c.answer});
    // A fail-fast broker answers at the first failure, while the other children may still be
    // taking the batch; what each took is read once they all have.
    EXPECT_TRUE(Eventually([&] {
      for (size_t i = 0; i < c.taken.size(); ++i)
        if (Built()[i]->TakenCount() < c.taken[i]) return false;
      return true;
    }));
    for (size_t i = 0; i < c.taken.size(); ++i)
      EXPECT_EQ(Built()[i]->TakenCount(), c.taken[i]) << i;
    in->Close();
    EXPECT_FALSE(testing::WaitClosed(**made));
  }
}

// The messages of `tagged` that an answer leaves undelivered, read as an input that replays only
// the failed messages of a batch error reads it: a message the error names, or one it leaves
// out, failed; one it covers without an error was delivered.
std::string UndeliveredOf(const message::SortGroup& group, message::Batch tagged,
                          const vt::core::Error& err) {
  std::vector<bool> failed(tagged.Len(), static_cast<bool>(err));
  if (const batch::Error* be = vt::core::As<batch::Error>(err)) {
    std::vector<bool> covered(tagged.Len(), false);
    failed.assign(tagged.Len(), false);
    be->WalkPartsBySource(group, tagged, [&](size_t i, message::Part&, const vt::core::Error& e) {
      covered[i] = true;
      if (e) failed[i] = true;
      return true;
    });
    for (size_t i = 0; i < tagged.Len(); ++i) failed[i] = failed[i] || !covered[i];
  }
  std::string out;
  for (size_t i = 0; i < tagged.Len(); ++i) {
    if (!failed[i]) continue;
    out += (out.empty() ? "" : ",") + testing::Text(tagged.At(i));
  }
  return out;
}

// A fail-fast broker that passes on one child's per-message failure unchanged tells the input
// that the other messages were delivered, which holds only once every other child has delivered
// them: otherwise the input would never deliver them again to the children that had not (in a
// sequence, to the children that never received them).
TEST(BrokerConfig, OneChildFailingSomeMessagesFailsThemAllUnlessTheOthersDelivered) {
  RegisterScripted();
  struct Case {
    std::string pattern;
    size_t failing;  // fails message "b" with a batch error
    int holding;     // takes the batch but answers only once the other child has answered
    std::string undelivered;
  };
  const Case cases[] = {
      {"fan_out_fail_fast", 0, 1, "a,b,c"},
      {"fan_out_fail_fast", 0, 0, "b"},
      {"fan_out_sequential_fail_fast", 0, -1, "a,b,c"},
      {"fan_out_sequential_fail_fast", 1, -1, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " failing " + std::to_string(c.failing));
    Built().clear();
    component::testing::Harness h;
    auto made = brokerOutputFromParsed(
        testing::Conf(BrokerOutputSpec(),
                      R"({"pattern":")" + c.pattern +
                          R"(","outputs":[{"test_scripted":""},{"test_scripted":""}]})"),
        manager::mock::NewManager(), h.clock);
    ASSERT_TRUE(made.ok()) << made.error().message();
    ASSERT_EQ(Built().size(), 2u);
    Built()[c.failing]->fail_message["b"] = vt::core::Error("b refused");
    if (c.holding >= 0) Built()[c.holding]->hold = true;
    auto in = Started(**made);
    Answers up;
    message::Transaction t = up.Make("t", {"a", "b", "c"});
    std::pair<message::SortGroup, message::Batch> tagged = message::NewSortGroup(t.Payload);
    t.Payload = tagged.second;
    SendTo(in, std::move(t));
    if (c.holding == 0) {
      // The other child has answered once it waits for its next transaction.
      ASSERT_TRUE(Eventually([&] { return Built()[1]->receives == 2; }));
      Built()[0]->Release();
    }
    ASSERT_TRUE(Eventually([&] { return up.Count() == 1; }));
    EXPECT_EQ(UndeliveredOf(tagged.first, tagged.second, up.ErrorsOf("t").front()), c.undelivered);
    EXPECT_EQ(up.ErrorsOf("t").front().message(), "b refused");
    for (auto& o : Built()) o->Release();
    in->Close();
    EXPECT_FALSE(testing::WaitClosed(**made));
    EXPECT_EQ(up.Count(), 1u);
  }
}

TEST(FanOutBroker, OneUpstreamAnswerAfterEveryChildDelivered) {
  auto kids = Children(3);
  kids[2]->hold = true;
  auto b = fanOutOutputBroker::New(AsOutputs(kids));
  ASSERT_TRUE(b.ok());
  auto in = Started(**b);
  EXPECT_TRUE(vt::core::Is((*b)->Consume(in), component::ErrAlreadyStarted()));
  Answers up;
  SendTo(in, up.Make("a", {"a", "b"}));
  ASSERT_TRUE(Eventually([&] { return kids[2]->TakenCount() == 1; }));
  // Children 0 and 1 have answered once they wait for their next transaction.
  ASSERT_TRUE(Eventually([&] { return kids[0]->receives == 2 && kids[1]->receives == 2; }));
  EXPECT_EQ(up.Count(), 0u) << "answered before the last child";
  kids[2]->Release();
  ASSERT_TRUE(Eventually([&] { return up.Count() == 1; }));
  for (auto& k : kids) EXPECT_EQ(k->Taken(), std::vector<std::string>{"a,b"});
  in->Close();
  EXPECT_FALSE(testing::WaitClosed(**b));
  for (auto& k : kids) EXPECT_TRUE(k->Closed());
  EXPECT_EQ(up.Acks(), std::vector<std::string>{"a:ok"});
}

TEST(FanOutBroker, FailFastGivesTheFirstErrorOnce) {
  auto kids = Children(3);
  kids[0]->fail_times = 1;
  kids[0]->failure = vt::core::Error("zero failed");
  kids[1]->hold = true;
  kids[1]->fail_times = 1;
  auto b = fanOutOutputBroker::New(AsOutputs(kids));
  ASSERT_TRUE(b.ok());
  auto in = Started(**b);
  Answers up;
  SendTo(in, up.Make("a", {"a"}));
  ASSERT_TRUE(Eventually([&] { return up.Count() == 1; }));
  kids[1]->Release();
  in->Close();
  EXPECT_FALSE(testing::WaitClosed(**b));
  EXPECT_EQ(up.Acks(), std::vector<std::string>{"a:zero failed"});
}

// With the retry layer in front of each child, a failing child is retried in place and the
// input sees one success.
TEST(FanOutBroker, RetriedChildrenGiveOneSuccess) {
  component::testing::Harness h;
  auto kids = Children(2);
  kids[1]->fail_times = 2;
  auto b = fanOutOutputBroker::New(Retried(h, kids));
  ASSERT_TRUE(b.ok());
  auto in = Started(**b);
  Answers up;
  SendTo(in, up.Make("a", {"a"}));
  h.PassTimer();
  h.PassTimer();
  ASSERT_TRUE(Eventually([&] { return up.Count() == 1; }));
  EXPECT_EQ(up.Acks(), std::vector<std::string>{"a:ok"});
  EXPECT_EQ(kids[0]->TakenCount(), 1u);
  EXPECT_EQ(kids[1]->TakenCount(), 3u);
  in->Close();
  EXPECT_FALSE(testing::WaitClosed(**b));
}

// A child that changes the messages it took changes them for itself alone: the other children,
// and its own retries, see them as the input sent them, whether each child got a copy from the
// broker or makes one in its retry layer.
TEST(FanOutBroker, AChildChangingItsMessagesChangesThemForItselfAlone) {
  for (bool retried : {false, true}) {
    SCOPED_TRACE(retried);
    component::testing::Harness h;
    auto kids = Children(3);
    kids[1]->scribble = true;
    if (retried) kids[1]->fail_times = 1;
    auto b = retried ? fanOutOutputBroker::New(Retried(h, kids), /*children_copy=*/true)
                     : fanOutOutputBroker::New(AsOutputs(kids));
    ASSERT_TRUE(b.ok());
    auto in = Started(**b);
    Answers up;
    message::Transaction t = up.Make("a", {"a", "b"});
    message::Batch sent = t.Payload;
    SendTo(in, std::move(t));
    if (retried) h.PassTimer();
    ASSERT_TRUE(Eventually([&] { return up.Count() == 1; }));
    EXPECT_EQ(up.Acks(), std::vector<std::string>{"a:ok"});
    EXPECT_EQ(kids[0]->Taken(), std::vector<std::string>{"a,b"});
    EXPECT_EQ(kids[2]->Taken(), std::vector<std::string>{"a,b"});
    const std::vector<std::string> tries(retried ? 2 : 1, "a,b");
    EXPECT_EQ(kids[1]->Taken(), tries);
    EXPECT_EQ(testing::Contents(sent), "a,b") << "the input's own batch changed";
    in->Close();
    EXPECT_FALSE(testing::WaitClosed(**b));
  }
}

TEST(FanOutBroker, HardStopWhileAChildIsFailingEndsAtOnce) {
  component::testing::Harness h;
  auto kids = Children(2);
  kids[1]->fail_times = 1000;
  auto b = fanOutOutputBroker::New(Retried(h, kids));
  ASSERT_TRUE(b.ok());
  auto in = Started(**b);
  Answers up;
  SendTo(in, up.Make("a", {"a"}));
  ASSERT_TRUE(Eventually([&] { return h.clock.PendingTimers() > 0; }));
  (*b)->TriggerCloseNow();
  EXPECT_FALSE(testing::WaitClosed(**b));
  for (auto& k : kids) EXPECT_TRUE(k->Closed());
  // Answered once, as a failure, so that the source delivers it again.
  EXPECT_EQ(up.Acks(), std::vector<std::string>{"a:type was closed"});
}

TEST(SequentialBroker, EachChildGetsTheBatchAfterThePreviousDelivered) {
  for (bool fail_first : {false, true}) {
    SCOPED_TRACE(fail_first);
    auto kids = Children(2);
    kids[0]->hold = true;
    if (fail_first) kids[0]->fail_times = 1;
    auto b = fanOutSequentialOutputBroker::New(AsOutputs(kids));
    ASSERT_TRUE(b.ok());
    auto in = std::make_shared<component::TransactionQueue>(0);
    ASSERT_FALSE((*b)->Consume(in));
    Answers up;
    SendTo(in, up.Make("a", {"a"}));
    ASSERT_TRUE(Eventually([&] { return kids[0]->TakenCount() == 1; }));
    EXPECT_EQ(kids[1]->TakenCount(), 0u);
    kids[0]->Release();
    ASSERT_TRUE(Eventually([&] { return up.Count() == 1; }));
    EXPECT_EQ(kids[1]->TakenCount(), fail_first ? 0u : 1u);
    EXPECT_EQ(up.Acks(), std::vector<std::string>{fail_first ? "a:scripted failure" : "a:ok"});
    in->Close();
    EXPECT_FALSE(testing::WaitClosed(**b));
  }
}

TEST(RoundRobinBroker, ChildrenTakeTurns) {
  auto kids = Children(3);
  auto b = roundRobinOutputBroker::New(AsOutputs(kids));
  ASSERT_TRUE(b.ok());
  auto in = Started(**b);
  Answers up;
  for (const char* m : {"1", "2", "3", "4"}) SendTo(in, up.Make(m, {m}));
  ASSERT_TRUE(Eventually([&] { return up.Count() == 4; }));
  EXPECT_EQ(kids[0]->Taken(), (std::vector<std::string>{"1", "4"}));
  EXPECT_EQ(kids[1]->Taken(), (std::vector<std::string>{"2"}));
  EXPECT_EQ(kids[2]->Taken(), (std::vector<std::string>{"3"}));
  in->Close();
  EXPECT_FALSE(testing::WaitClosed(**b));
}

TEST(GreedyBroker, ABlockedChildLeavesEverythingToTheOthers) {
  auto kids = Children(2);
  kids[0]->take_nothing = true;
  auto b = std::make_shared<greedyOutputBroker>(AsOutputs(kids));
  auto in = std::make_shared<component::TransactionQueue>(0);
  ASSERT_FALSE(b->Consume(in));
  Answers up;
  for (const char* m : {"1", "2", "3"}) SendTo(in, up.Make(m, {m}));
  ASSERT_TRUE(Eventually([&] { return up.Count() == 3; }));
  EXPECT_EQ(kids[1]->Taken(), (std::vector<std::string>{"1", "2", "3"}));
  b->TriggerCloseNow();
  EXPECT_FALSE(testing::WaitClosed(*b));
}

TEST(Broker, HardStopWhileAChildTakesNothing) {
  auto kids = Children(2);
  kids[1]->take_nothing = true;
  auto b = fanOutOutputBroker::New(AsOutputs(kids));
  ASSERT_TRUE(b.ok());
  auto in = Started(**b);
  Answers up;
  SendTo(in, up.Make("a", {"a"}));
  ASSERT_TRUE(Eventually([&] { return kids[0]->TakenCount() == 1; }));
  EXPECT_EQ(up.Count(), 0u);
  (*b)->TriggerCloseNow();
  EXPECT_FALSE(testing::WaitClosed(**b));
  EXPECT_EQ(up.Acks(), std::vector<std::string>{"a:type was closed"});
}

}  // namespace
}  // namespace morva::impl::pure
