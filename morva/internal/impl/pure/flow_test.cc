// Switch and the sequential control-flow processors through the registry, with mappings and
// scripted processors as children.

#include <string>
#include <vector>

#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/pure/flow_test_util.h"

namespace morva::impl::pure {
namespace {

using component::testing::Msgs;
using testing::Build;
using testing::Errors;
using testing::Run;
using testing::Texts;
using vt::core::Error;
using vt::core::Result;
using Texts2 = std::vector<std::vector<std::string>>;

class FlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::RegisterOnce(); }
  manager::mock::ManagerPtr mgr = manager::mock::NewManager();

  // Builds the processor and runs the texts through it as one batch.
  Result<testing::Batches> RunConf(const std::string& json, const std::vector<std::string>& in) {
    // Returns early with the build error, so the tests see one result for building and running.
    VT_ASSIGN_OR_RETURN(component::processor::V1Ptr p, Build(mgr, json));
    return testing::Run(p, Msgs(in));
  }
};

TEST_F(FlowTest, SwitchRoutesInInputOrder) {
  struct Case {
    const char* name;
    std::string conf;
    std::vector<std::string> in;
    Texts2 out;
  };
  // The index case: "a" is taken by the first case, so the second case sees "b" at index 0 and "c"
  // at index 1, and only "b" becomes "first". In the fallthrough case "a" gets its "1" and then
  // the "2" of a case whose own check it would fail, giving "a12", while "b" reaches that case by
  // its check and gives "b2". With no case after it, a fallthrough simply lets the message out as
  // "a1".
  const Case cases[] = {
      {"no cases pass everything", R"j({"switch":[]})j", {"a", "b"}, {{"a", "b"}}},
      {"empty batch gives nothing", R"j({"switch":[]})j", {}, {}},
      {"unmatched pass unchanged",
       R"j({"switch":[{"check":"content() == \"b\"","processors":[{"mapping":"root = \"B\""}]}]})j",
       {"a", "b", "c"},
       {{"a", "B", "c"}}},
      {"first passing case takes the message",
       R"j({"switch":[{"check":"content() != \"a\"","processors":[{"mapping":"root = content() + \"1\""}]},
                     {"processors":[{"mapping":"root = content() + \"2\""}]}]})j",
       {"a", "b"},
       {{"a2", "b1"}}},
      {"fallthrough runs the next case unconditionally",
       R"j({"switch":[{"check":"content() == \"a\"","fallthrough":true,"processors":[{"mapping":"root = content() + \"1\""}]},
                     {"check":"content() == \"b\"","processors":[{"mapping":"root = content() + \"2\""}]}]})j",
       {"a", "b", "c"},
       {{"a12", "b2", "c"}}},
      {"fallthrough past the last case keeps the messages",
       R"j({"switch":[{"check":"content() == \"a\"","fallthrough":true,"processors":[{"mapping":"root = content() + \"1\""}]}]})j",
       {"a", "b"},
       {{"a1", "b"}}},
      {"batch index counts only remaining messages",
       R"j({"switch":[{"check":"content() == \"a\"","processors":[{"mapping":"root = \"A\""}]},
                     {"check":"batch_index() == 0","processors":[{"mapping":"root = \"first\""}]}]})j",
       {"a", "b", "c"},
       {{"A", "first", "c"}}},
      {"deleted messages disappear",
       R"j({"switch":[{"check":"content() == \"b\"","processors":[{"mapping":"root = deleted()"}]}]})j",
       {"a", "b", "c"},
       {{"a", "c"}}},
      {"a split lands at its message's position",
       R"j({"switch":[{"check":"content() == \"b\"","processors":[{"test_script":"triple"}]}]})j",
       {"a", "b", "c"},
       {{"a", "b", "b", "b", "c"}}},
  };
  // The script is looked up when a batch is processed, so it has to be in place before the loop
  // below runs the cases.
  testing::SetScript(
      "triple",
      [](vt::core::Context, message::Batch b) -> vt::core::Task<Result<testing::Batches>> {
        std::vector<message::Part> out;
        for (size_t i = 0; i < b.Len(); ++i) {
          // Three separate copies of each message, so one input leaves the child as three outputs
          // in a single batch.
          for (int k = 0; k < 3; ++k) out.push_back(b.At(i).ShallowCopy());
        }
        testing::Batches bs;
        bs.emplace_back(std::move(out));
        co_return bs;
      });
  for (const Case& c : cases) {
    Result<testing::Batches> out = RunConf(c.conf, c.in);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message();
    EXPECT_EQ(Texts(*out), c.out) << c.name;
  }
}

TEST_F(FlowTest, SwitchCheckErrorFlagsAndSkipsLaterCases) {
  // One message for each outcome of the first check: x of 2 passes and gives "one", "notjson"
  // makes the check fail with an error, and x of 0 fails it and moves on to the second case. That
  // case has no check and would take anything, so "notjson" coming out unchanged shows that an
  // error ends the routing for that message.
  Result<testing::Batches> out = RunConf(
      R"j({"switch":[{"check":"this.x > 1","processors":[{"mapping":"root = \"one\""}]},
                    {"processors":[{"mapping":"root = \"two\""}]}]})j",
      {"{\"x\":2}", "notjson", "{\"x\":0}"});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(Texts(*out), (Texts2{{"one", "notjson", "two"}}));
  std::vector<std::string> errs = Errors(*out);
  EXPECT_EQ(errs[0], "");
  EXPECT_NE(errs[1], "");
  // The flag carries the query's error without this wording around it.
  EXPECT_EQ(errs[1].find("failed to test case"), std::string::npos) << errs[1];
  EXPECT_EQ(errs[2], "");
}

TEST_F(FlowTest, SwitchConstructionErrors) {
  struct Case {
    std::string conf;
    std::string err;
  };
  // A case with a check but no processors is refused instead of being read as "do nothing". The
  // second configuration has a valid case in front, which shows that the index in the error points
  // at the faulty one.
  const Case cases[] = {
      {R"j({"switch":[{"check":"true"}]})j",
       "failed to init processor <no label>: case '0' parse error: case has no processors, in "
       "order to have a no-op case use a "
       "`noop` processor"},
      {R"j({"switch":[{"processors":[{"noop":{}}]},{"check":"this.","processors":[{"noop":{}}]}]})j",
       "failed to init processor <no label>: case '1' parse error: required: expected method or "
       "field path, but reached end of input"},
  };
  for (const Case& c : cases) {
    Result<component::processor::V1Ptr> p = Build(mgr, c.conf);
    ASSERT_FALSE(p.ok()) << c.conf;
    EXPECT_EQ(p.error().message(), c.err);
  }
}

TEST_F(FlowTest, SequentialMembers) {
  struct Case {
    const char* name;
    std::string conf;
    std::vector<std::string> in;
    int flag = -1;  // index of the input message flagged before the run
    Texts2 out;
    // One entry for each output message, empty where it carries no flag; a case that drops
    // everything expects an empty list.
    std::vector<std::string> errs;
  };
  // In the try case "A" fails in the first mapping, keeps its content and misses the other two,
  // while "B" collects "2" and "3". The counting while loop takes n from 0 through 1 and 2 to 3,
  // where `this.n < 3` stops it. In the check error case the first iteration runs regardless and
  // leaves "nojson"; the check then cannot be evaluated, which ends the loop without flagging the
  // message.
  const Case cases[] = {
      {"processors empty list", R"j({"processors":[]})j", {"a", "b"}, -1, {{"a", "b"}}, {"", ""}},
      {"processors empty batch", R"j({"processors":[{"mapping":"root = 1"}]})j", {}, -1, {}, {}},
      {"try skips after a failure",
       R"j({"try":[{"mapping":"root = if content() == \"A\" { throw(\"bad\") } else { content() }"},
                  {"mapping":"root = content() + \"2\""},{"mapping":"root = content() + \"3\""}]})j",
       {"A", "B"},
       -1,
       {{"A", "B23"}},
       {"failed assignment (line 1): bad", ""}},
      {"try leaves a failed message alone",
       R"j({"try":[{"mapping":"root = \"x\""}]})j",
       {"a", "b"},
       0,
       {{"a", "x"}},
       {"before", ""}},
      {"catch treats only failed messages and clears flags",
       R"j({"catch":[{"mapping":"root = \"fixed\""}]})j",
       {"a", "b"},
       1,
       {{"a", "fixed"}},
       {"", ""}},
      {"catch with an empty list clears flags", R"j({"catch":[]})j", {"a"}, 0, {{"a"}}, {""}},
      {"for_each sees one message at a time",
       R"j({"for_each":[{"mapping":"root = batch_size()"}]})j",
       {"a", "b"},
       -1,
       {{"1", "1"}},
       {"", ""}},
      {"for_each drop gives nothing",
       R"j({"for_each":[{"mapping":"root = deleted()"}]})j",
       {"a"},
       -1,
       {},
       {}},
      {"while false leaves the batch",
       R"j({"while":{"check":"false","processors":[{"mapping":"root = \"x\""}]}})j",
       {"a"},
       -1,
       {{"a"}},
       {""}},
      {"while loops until the check fails",
       R"j({"while":{"check":"this.n < 3","processors":[{"mapping":"root.n = this.n + 1"}]}})j",
       {"{\"n\":0}"},
       -1,
       {{"{\"n\":3}"}},
       {""}},
      {"while at least once with one loop",
       R"j({"while":{"check":"true","at_least_once":true,"max_loops":1,"processors":[{"mapping":"root = content() + \"x\""}]}})j",
       {"a"},
       -1,
       {{"ax"}},
       {""}},
      {"while check error stops after the iteration",
       R"j({"while":{"check":"this.n > 0","at_least_once":true,"processors":[{"mapping":"root = \"nojson\""}]}})j",
       {"{\"n\":1}"},
       -1,
       {{"nojson"}},
       {""}},
      {"while drop returns nothing",
       R"j({"while":{"check":"true","processors":[{"mapping":"root = deleted()"}]}})j",
       {"a"},
       -1,
       {},
       {}},
  };
  for (const Case& c : cases) {
    // Building and running are kept apart here instead of going through RunConf, which takes plain
    // texts and has no way to flag an input message.
    Result<component::processor::V1Ptr> p = Build(mgr, c.conf);
    ASSERT_TRUE(p.ok()) << c.name << ": " << p.error().message();
    message::Batch in = Msgs(c.in);
    if (c.flag >= 0) in.Get(c.flag).ErrorSet(Error("before"));
    Result<testing::Batches> out = testing::Run(*p, std::move(in));
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message();
    EXPECT_EQ(Texts(*out), c.out) << c.name;
    EXPECT_EQ(Errors(*out), c.errs) << c.name;
  }
}

// Closes the processor from inside its own loop at the third iteration.
vt::core::Task<Result<testing::Batches>> CloseOnThird(component::processor::V1Ptr proc,
                                                      std::atomic<int>* loops, message::Batch b) {
  // Testing for exactly 3 calls Close once, even if the loop were to go on.
  if (++*loops == 3) {
    // The processor being closed is still inside its ProcessBatch, waiting for this very step. A
    // Close that waited for the loop to end would never return.
    Error err = co_await proc->Close(vt::core::Context());
    if (err) co_return err;
  }
  testing::Batches bs;
  // The batch goes back as it came and is never empty, so the loop has no reason of its own to
  // stop.
  bs.push_back(std::move(b));
  co_return bs;
}

TEST_F(FlowTest, WhileConstructionAndClose) {
  Result<component::processor::V1Ptr> p = Build(mgr, R"j({"while":{"processors":[{"noop":{}}]}})j");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "failed to init processor <no label>: a check query is required");

  // A loop that never ends by itself returns "type was closed" once the processor is closed:
  // the child closes it from inside the loop.
  p = Build(mgr, R"j({"while":{"check":"true","processors":[{"test_script":"close_while"}]}})j");
  ASSERT_TRUE(p.ok()) << p.error().message();
  component::processor::V1Ptr proc = *p;
  std::atomic<int> loops{0};
  testing::SetScript("close_while", [proc, &loops](vt::core::Context, message::Batch b) {
    return CloseOnThird(proc, &loops, std::move(b));
  });
  Result<testing::Batches> out = testing::Run(proc, Msgs({"a"}));
  // Closing takes effect at the next turn of the loop: the third iteration completes and there is
  // no fourth.
  EXPECT_EQ(loops.load(), 3);
  // The wrapper flags the input with the error and passes it on.
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(Errors(*out), std::vector<std::string>{"type was closed"});
  // The script holds the processor and a reference to the local `loops`. Clearing it lets go of
  // both before the counter goes out of scope.
  testing::SetScript("close_while", nullptr);
}

}  // namespace
}  // namespace morva::impl::pure
