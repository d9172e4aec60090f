/*
 * Runs a switch over two scripted case outputs and checks what each case took and how the upstream
 * batch was answered. A Rig holds the pieces: SendTo puts a batch on `in`, the switch routes it to
 * the two kids, and the answers gather in `up`. Answers come asynchronously, so the tests wait
 * with Eventually before they read them. The Rig's teardown closes the input and then expects the
 * switch and both kids to close too. The tests of the case count and of the lint need no Rig and
 * call New and the spec's lint function directly.
 */
#include "morva/internal/impl/pure/output_switch.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/batch/error.h"
#include "morva/internal/docs/mapping_language.h"
#include "morva/internal/impl/pure/compose_test_util.h"
#include "morva/internal/impl/pure/test_util.h"

namespace morva::impl::pure {
namespace {

using testing::Answers;
using testing::Eventually;
using testing::ScriptedOutput;
using testing::SendTo;

// Empty text gives a null check, which passes every message. Text that does not compile fails the
// test and gives null as well.
tarquish::mapping::ExecutorPtr Check(const std::string& text) {
  if (text.empty()) return nullptr;
  auto m = testing::Env().NewMapping(text);
  EXPECT_TRUE(m.ok()) << text;
  return m.ok() ? *m : nullptr;
}

// A switch over two scripted case outputs with the given checks.
struct Rig {
  // With pack0, case 0's output packs what it is given into one message first.
  Rig(const std::string& check0, bool continue0, const std::string& check1, bool strict = false,
      bool pack0 = false) {
    std::vector<SwitchCase> cases;
    // Even with the archive in front, kids[0] is the output at the end, so its Taken() shows the
    // packed message and not the messages that went into it.
    cases.push_back({pack0 ? testing::BehindArchive(kids[0]) : kids[0], Check(check0), continue0});
    cases.push_back({kids[1], Check(check1), false});
    auto made = switchOutput::New(std::move(cases), strict, h.obs->Logger());
    EXPECT_TRUE(made.ok());
    if (made.ok()) s = *made;
    // An Error tests true when it holds a failure, so EXPECT_FALSE here means that Consume
    // accepted the queue.
    EXPECT_FALSE(s->Consume(in));
  }
  // The input has to close first, because that is what ends the switch in these tests; WaitClosed
  // would otherwise wait on a running loop. The kids are checked last, once the switch reports
  // that it has stopped.
  ~Rig() {
    in->Close();
    EXPECT_FALSE(testing::WaitClosed(*s));
    for (auto& k : kids) EXPECT_TRUE(k->Closed());
  }
  component::testing::Harness h;
  // The member initialisers run before the constructor body, so the kids and `in` exist by the
  // time the body hands them to the switch.
  std::vector<std::shared_ptr<ScriptedOutput>> kids = {std::make_shared<ScriptedOutput>(),
                                                       std::make_shared<ScriptedOutput>()};
  std::shared_ptr<switchOutput> s;
  component::TransactionQueuePtr in = std::make_shared<component::TransactionQueue>(0);
  Answers up;
};

TEST(Switch, RoutesByChecksInCaseOrder) {
  const std::string x = R"(root = content().string().contains("x"))";
  struct Case {
    const char* name;
    std::string check0;
    bool continue0;
    std::string check1;
    bool strict;
    // One string per transaction, with its messages joined by commas; an empty list means the case
    // output received nothing.
    std::vector<std::string> taken0, taken1;
    std::string answer;
  };
  // Each row sends x1, y1, x2. With `continue`, x1 and x2 pass case 0 and go on to case 1, which
  // has no check and also takes y1, so it gets all three in upstream order. In strict mode y1
  // alone matches nothing, yet x1 and x2 are not delivered either. A batch that reaches no case is
  // still answered, with ok.
  const Case cases[] = {
      {"first match stops", x, false, "", false, {"x1,x2"}, {"y1"}, "a:ok"},
      {"continue tests the next case", x, true, "", false, {"x1,x2"}, {"x1,y1,x2"}, "a:ok"},
      {"unmatched dropped", x, false, R"(root = false)", false, {"x1,x2"}, {}, "a:ok"},
      {"unmatched fails the batch in strict mode",
       x,
       false,
       R"(root = false)",
       true,
       {},
       {},
       "a:no switch output conditions were met by message"},
      {"nothing routed", R"(root = false)", false, R"(root = false)", false, {}, {}, "a:ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Rig for each row keeps the recorded transactions and answers of one row out of the
    // next, and its destructor checks the shutdown each time.
    Rig r(c.check0, c.continue0, c.check1, c.strict);
    SendTo(r.in, r.up.Make("a", {"x1", "y1", "x2"}));
    ASSERT_TRUE(Eventually([&] { return r.up.Count() == 1; }));
    EXPECT_EQ(r.kids[0]->Taken(), c.taken0);
    EXPECT_EQ(r.kids[1]->Taken(), c.taken1);
    EXPECT_EQ(r.up.Acks(), std::vector<std::string>{c.answer});
  }
}

// The input is answered once, after the last case output that took messages answered.
TEST(Switch, OneAnswerAfterEveryCaseDelivered) {
  Rig r(R"(root = content().string().contains("x"))", true, "");
  // Holds back case 1's answer until Release, which leaves time to see that case 0's answer alone
  // does not answer the upstream batch.
  r.kids[1]->hold = true;
  SendTo(r.in, r.up.Make("a", {"x1", "y1"}));
  ASSERT_TRUE(Eventually([&] { return r.kids[1]->TakenCount() == 1; }));
  // Case 0 has answered once it waits for its next transaction.
  ASSERT_TRUE(Eventually([&] { return r.kids[0]->receives == 2; }));
  EXPECT_EQ(r.up.Count(), 0u) << "answered before the last case";
  r.kids[1]->Release();
  // Case 1 asking for its next transaction shows that it is done with the first one, so a single
  // entry in the answers covers both cases.
  ASSERT_TRUE(Eventually([&] { return r.kids[1]->receives == 2; }));
  EXPECT_EQ(r.kids[0]->Taken(), std::vector<std::string>{"x1"});
  EXPECT_EQ(r.kids[1]->Taken(), std::vector<std::string>{"x1,y1"});
  EXPECT_EQ(r.up.Acks(), std::vector<std::string>{"a:ok"});
}

// Case 0 receives m1 and m2 at its own positions 0 and 1. Its failure at position 1 has to come
// back as upstream position 2, since m0 went to case 1.
TEST(Switch, CaseFailuresMapBackToUpstreamPositions) {
  Rig r(R"(root = content().string() != "m0")", false, "");
  // Case 0 gets m1 and m2, case 1 gets m0; case 0 fails m2 alone.
  r.kids[0]->fail_message = {{"m2", vt::core::Error("m2 broke")}};
  SendTo(r.in, r.up.Make("a", {"m0", "m1", "m2"}));
  ASSERT_TRUE(Eventually([&] { return r.up.Count() == 1; }));
  EXPECT_EQ(r.kids[0]->Taken(), std::vector<std::string>{"m1,m2"});
  EXPECT_EQ(r.kids[1]->Taken(), std::vector<std::string>{"m0"});
  std::vector<vt::core::Error> errs = r.up.ErrorsOf("a");
  ASSERT_EQ(errs.size(), 1u);
  // As gives null when the error is not a batch error, which would mean that the per-message
  // detail was lost on the way up.
  const batch::Error* be = vt::core::As<batch::Error>(errs[0]);
  ASSERT_NE(be, nullptr) << errs[0].message();
  std::vector<std::string> per;
  // Returning true keeps the walk going, and an unset error marks a message that was delivered.
  be->WalkPartsNaively([&](size_t, message::Part&, const vt::core::Error& e) {
    per.push_back(e ? e.message() : "ok");
    return true;
  });
  EXPECT_EQ(per, (std::vector<std::string>{"ok", "ok", "m2 broke"}));
}

// A failure without per-message detail counts against everything that case was given, here m1,
// while m0, delivered by case 1, stays ok.
TEST(Switch, APlainCaseFailureFailsItsMessages) {
  Rig r(R"(root = content().string() != "m0")", false, "");
  r.kids[0]->fail_times = 1;
  SendTo(r.in, r.up.Make("a", {"m0", "m1"}));
  ASSERT_TRUE(Eventually([&] { return r.up.Count() == 1; }));
  const batch::Error* be = vt::core::As<batch::Error>(r.up.ErrorsOf("a")[0]);
  ASSERT_NE(be, nullptr);
  std::vector<std::string> per;
  be->WalkPartsNaively([&](size_t, message::Part&, const vt::core::Error& e) {
    per.push_back(e ? e.message() : "ok");
    return true;
  });
  EXPECT_EQ(per, (std::vector<std::string>{"ok", "scripted failure"}));
}

TEST(Switch, ACaseFailureOnAPackedMessageFailsEveryMessagePackedIntoIt) {
  Rig r(R"(root = content().string() != "m0")", false, "", false, true);
  // The failure is keyed by content, so it has to name the packed text: m1 and m2 joined by a
  // newline. The packed message traces back to m1 only, and without spreading the error m2 would
  // be reported as delivered.
  r.kids[0]->fail_message = {{"m1\nm2", vt::core::Error("archive refused")}};
  SendTo(r.in, r.up.Make("a", {"m0", "m1", "m2"}));
  ASSERT_TRUE(Eventually([&] { return r.up.Count() == 1; }));
  EXPECT_EQ(r.kids[0]->Taken(), std::vector<std::string>{"m1\nm2"});
  const batch::Error* be = vt::core::As<batch::Error>(r.up.ErrorsOf("a")[0]);
  ASSERT_NE(be, nullptr) << r.up.ErrorsOf("a")[0].message();
  std::vector<std::string> per;
  be->WalkPartsNaively([&](size_t, message::Part&, const vt::core::Error& e) {
    per.push_back(e ? e.message() : "ok");
    return true;
  });
  EXPECT_EQ(per, (std::vector<std::string>{"ok", "archive refused", "archive refused"}));
}

// The mapping yields the number 5, so the check counts as not passed: the failure is logged with
// the case's index and m0 moves on to case 1, which has no check.
TEST(Switch, ACheckThatIsNotABooleanDoesNotPass) {
  Rig r(R"(root = 5)", false, "");
  SendTo(r.in, r.up.Make("a", {"m0"}));
  ASSERT_TRUE(Eventually([&] { return r.up.Count() == 1; }));
  EXPECT_TRUE(r.kids[0]->Taken().empty());
  EXPECT_EQ(r.kids[1]->Taken(), std::vector<std::string>{"m0"});
  EXPECT_NE(r.h.out->Text().find("Failed to test case 0"), std::string::npos) << r.h.out->Text();
}

TEST(Switch, NeedsTwoCases) {
  std::vector<SwitchCase> one;
  one.push_back({std::make_shared<ScriptedOutput>(), nullptr, false});
  auto s = switchOutput::New(std::move(one), false, nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "attempting to create switch with fewer than 2 cases");
}

// The lint needs both an explicit `retry_until_success` of true and a reject case; leaving the
// field out gives no lint.
TEST(Switch, LintsRetryingARejectCase) {
  const std::string lint =
      "(1,1) a 'switch' output with a 'reject' case output must have the field "
      "'switch.retry_until_success' set to 'false', otherwise the 'reject' child output will "
      "result in infinite retries";
  struct Case {
    const char* name;
    std::string conf;
    std::vector<std::string> want;
  };
  const std::string drop = R"({"output":{"drop":{}}})";
  const Case cases[] = {
      {"reject by its field",
       R"({"retry_until_success":true,"cases":[)" + drop + R"(,{"output":{"reject":"no"}}]})",
       {lint}},
      {"reject by its type",
       R"({"retry_until_success":true,"cases":[)" + drop +
           R"(,{"output":{"type":"reject","reject":""}}]})",
       {lint}},
      {"not retried",
       R"({"retry_until_success":false,"cases":[)" + drop + R"(,{"output":{"reject":"no"}}]})",
       {}},
      {"retry left at its default",
       R"({"cases":[)" + drop + R"(,{"output":{"reject":"no"}}]})",
       {}},
      {"retried, no reject case",
       R"({"retry_until_success":true,"cases":[)" + drop + "," + drop + "]}",
       {}},
  };
  (void)testing::Env();
  std::shared_ptr<const docs::TarquishLanguage> lang = docs::TarquishLanguage::Deactivated();
  docs::LintContext ctx = docs::NewLintContext(docs::NewLintConfig(nullptr, lang));
  // The function is taken from the spec and run straight on the parsed JSON. The line and column
  // passed below, 1 and 1, are the "(1,1)" in the expected text.
  docs::LintFunc fn = SwitchOutputSpec().Config.GetLintFunc(lang.get());
  ASSERT_TRUE(fn);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const docs::Lint& l : fn(ctx, 1, 1, testing::JSON(c.conf))) got.push_back(l.Text());
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace morva::impl::pure
