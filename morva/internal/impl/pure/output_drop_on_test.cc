/*
 * Runs the drop_on writer between a scripted child and an upstream that records the answers it
 * gets. Rig builds the writer on the harness's clock and logger, so time limits pass without real
 * waiting, and its destructor checks on each run that closing the writer also closes the child.
 * The tests cover which errors are dropped, which configs are refused, and how back pressure
 * affects the current message and the one after it.
 */
#include "morva/internal/impl/pure/output_drop_on.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/pure/compose_test_util.h"
#include "morva/internal/impl/pure/test_util.h"

namespace morva::impl::pure {
namespace {

using namespace std::chrono_literals;
using testing::Answers;
using testing::Eventually;
using testing::ScriptedOutput;
using testing::SendTo;

// The stop that the destructor waits for is signalled by the loop that Consume spawns, so a Rig
// whose writer was built needs Start before it goes out of scope. The harness is declared before
// the writer and therefore destroyed after it, which keeps the clock valid for the writer's whole
// life.
struct Rig {
  explicit Rig(const std::string& json) {
    auto made =
        newDropOnWriter(testing::Conf(DropOnOutputSpec(), json), child, h.obs->Logger(), h.clock);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message());
    if (made.ok()) d = *made;
  }
  void Start() { EXPECT_FALSE(d->Consume(in)); }
  ~Rig() {
    if (!d) return;
    d->TriggerCloseNow();
    EXPECT_FALSE(testing::WaitClosed(*d));
    EXPECT_TRUE(child->Closed());
  }
  component::testing::Harness h;
  std::shared_ptr<ScriptedOutput> child = std::make_shared<ScriptedOutput>();
  std::shared_ptr<dropOnWriter> d;
  component::TransactionQueuePtr in = std::make_shared<component::TransactionQueue>(0);
  Answers up;
};

TEST(DropOn, ErrorsDroppedByRule) {
  struct Case {
    const char* name;
    std::string conf;
    std::string answer;
    std::string log;
  };
  // The text "it broke badly" matches both patterns of the second case, and the expected log names
  // pattern 0, so that case also fixes the order of the search. An empty `log` skips the log
  // check.
  const Case cases[] = {
      {"any error", R"({"error": true, "output": {"drop": {}}})", "a:ok",
       "Message dropped due to: it broke badly"},
      {"first matching pattern",
       R"({"error_patterns": ["broke", "badly$"], "output": {"drop": {}}})", "a:ok",
       "Message dropped due to error matching pattern 0: it broke badly"},
      {"no pattern matches", R"({"error_patterns": ["^nope"], "output": {"drop": {}}})",
       "a:it broke badly", ""},
      {"no rule", R"({"output": {"drop": {}}})", "a:it broke badly", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.conf);
    r.child->fail_times = 1;
    r.child->failure = vt::core::Error("it broke badly");
    r.Start();
    SendTo(r.in, r.up.Make("a", {"a"}));
    ASSERT_TRUE(Eventually([&] { return r.up.Count() == 1; }));
    EXPECT_EQ(r.up.Acks(), std::vector<std::string>{c.answer});
    if (!c.log.empty()) {
      EXPECT_NE(r.h.out->Text().find(c.log), std::string::npos) << r.h.out->Text();
    }
  }
}

TEST(DropOn, ConstructionErrors) {
  struct Case {
    std::string conf;
    std::string error;
  };
  const Case cases[] = {
      {R"({"error": true, "error_patterns": ["x"], "output": {"drop": {}}})",
       "field 'error_patterns' is ineffective when 'error' is set to `true`"},
      {R"({"error_patterns": ["ok", "(unclosed"], "output": {"drop": {}}})",
       "error pattern 1 failed to compile: "},
      {R"({"back_pressure": "soon", "output": {"drop": {}}})",
       "failed to parse back_pressure duration: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    auto made = newDropOnWriter(testing::Conf(DropOnOutputSpec(), c.conf),
                                std::make_shared<ScriptedOutput>(), nullptr);
    ASSERT_FALSE(made.ok());
    // rfind with position 0 tests for a prefix. The rest of the message is the regex library's or
    // the duration parser's own wording, which the test leaves open.
    EXPECT_EQ(made.error().message().rfind(c.error, 0), 0u) << made.error().message();
  }
}

// A message dropped for back pressure fails upstream unless `error` or a pattern drops that
// failure too.
TEST(DropOn, BackPressureDropsAfterTheLimitThenAtOnce) {
  struct Case {
    const char* name;
    std::string rule;
    std::string answer;
  };
  const Case cases[] = {
      {"no rule", "", "experienced back pressure beyond: 10s"},
      {"any error", R"("error": true, )", "ok"},
      {"matching pattern", R"("error_patterns": ["back pressure"], )", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r("{" + c.rule + R"("back_pressure": "10s", "output": {"drop": {}}})");
    // The child never takes a message, so the limit runs out in the hand-over and not in the wait
    // for an answer.
    r.child->take_nothing = true;
    r.Start();
    SendTo(r.in, r.up.Make("a", {"a"}));
    EXPECT_EQ(r.h.PassTimer(), 10s);
    ASSERT_TRUE(Eventually([&] { return r.up.Count() == 1; }));
    EXPECT_EQ(r.up.Acks(), std::vector<std::string>{"a:" + c.answer});
    // The next one is dropped without waiting.
    SendTo(r.in, r.up.Make("b", {"b"}));
    ASSERT_TRUE(Eventually([&] { return r.up.Count() == 2; }));
    EXPECT_EQ(r.up.Acks()[1], "b:" + c.answer);
    // The log line is expected under each of the three rules, because Deliver writes it before any
    // rule is applied.
    EXPECT_NE(r.h.out->Text().find("Message dropped due to back pressure."), std::string::npos);
  }
}

TEST(DropOn, ALateAnswerIsDroppedAndDoesNotReachTheNextMessage) {
  Rig r(R"({"back_pressure": "1m", "output": {"drop": {}}})");
  // The child takes "a" but holds back its answer, so this time the limit runs out after the
  // hand-over.
  r.child->hold = true;
  r.child->fail_times = 1;
  r.Start();
  SendTo(r.in, r.up.Make("a", {"a"}));
  // Waiting for the child to take "a" before time moves on makes sure that the timeout strikes in
  // the wait for the answer.
  ASSERT_TRUE(Eventually([&] { return r.child->TakenCount() == 1; }));
  EXPECT_EQ(r.h.PassTimer(), 60s);
  ASSERT_TRUE(Eventually([&] { return r.up.Count() == 1; }));
  // The limit is printed from the parsed duration and not from the configured text, hence "1m0s"
  // for "1m".
  EXPECT_EQ(r.up.Acks(), std::vector<std::string>{"a:experienced back pressure beyond: 1m0s"});
  // The late failure of "a" goes nowhere; once the child reads again, "b" is taken at once and
  // gets the child's own answer.
  r.child->hold = false;
  r.child->Release();
  // The writer still counts as back pressured, so it will offer "b" without waiting. The inner
  // queue has no buffer; if "b" were sent before the child was receiving again, it would be
  // dropped and the test would depend on timing.
  ASSERT_TRUE(Eventually([&] { return r.child->receives.load() == 2; }));
  SendTo(r.in, r.up.Make("b", {"b"}));
  ASSERT_TRUE(Eventually([&] { return r.up.Count() == 2; }));
  // Each message has an answer queue of its own, so the failure meant for "a" cannot be read as
  // the answer to "b".
  EXPECT_EQ(r.up.Acks()[1], "b:ok");
  EXPECT_EQ(r.child->Taken(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace morva::impl::pure
