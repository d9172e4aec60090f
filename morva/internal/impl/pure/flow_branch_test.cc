// branch and workflow through the registry: mappings and scripted children, barriers that meet
// the branches of a tier, and resource branches held by a real manager.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/pure/flow_test_util.h"
#include "morva/internal/manager/type.h"
#include "pkg/xsync/wait.h"

namespace morva::impl::pure {
namespace {

using component::testing::Msgs;
using component::testing::Text;
using testing::Batches;
using testing::Build;
using testing::Errors;
using testing::Texts;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
using Texts2 = std::vector<std::vector<std::string>>;

// Builds branch and workflow processors from JSON and checks what comes out of them, message by
// message. A configuration goes through Build, a batch made by Msgs goes through Run, and Texts
// and Errors turn the result into strings that the tables compare. Child behaviour comes from
// scripts that configurations refer to by name: the shared ones are set once for the suite, those
// tied to a barrier or a cancel function inside their own test. A script has to be set before the
// batch that uses it runs. The mock manager is new for each test; the last test brings a real one.
class BranchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::RegisterOnce();
    // Children that reshape what they get.
    testing::SetScript("reverse", [](Context, message::Batch b) -> Task<Result<Batches>> {
      std::vector<message::Part> parts;
      // The counter runs from Len() down to 1 and reads i - 1, because an unsigned counter tested
      // with >= 0 would never end the loop.
      for (size_t i = b.Len(); i > 0; --i) {
        // Working on a copy of the incoming part, not on a new part made from the text, is what
        // keeps the tag. Without it the reordered results could not be led back to their origins.
        message::Part p = b.At(i - 1).ShallowCopy();
        p.SetBytes(value::Bytes(Text(p) + "!"));
        parts.push_back(std::move(p));
      }
      Batches out;
      out.emplace_back(std::move(parts));
      co_return out;
    });
    // Splits one batch in two: a, b, c leaves as {a} and {b, c}. It reads At(0) unconditionally,
    // so it needs at least one message, and a single message yields an empty second batch.
    testing::SetScript("one_then_rest", [](Context, message::Batch b) -> Task<Result<Batches>> {
      Batches out;
      std::vector<message::Part> first{b.At(0)};
      std::vector<message::Part> rest;
      for (size_t i = 1; i < b.Len(); ++i) rest.push_back(b.At(i));
      out.emplace_back(std::move(first));
      out.emplace_back(std::move(rest));
      co_return out;
    });
    testing::SetScript("flag_seen", [](Context, message::Batch b) -> Task<Result<Batches>> {
      for (size_t i = 0; i < b.Len(); ++i) {
        message::Part p = b.Get(static_cast<int64_t>(i));
        p.SetBytes(value::Bytes(p.ErrorGet() ? "flagged" : "clean"));
      }
      Batches out;
      out.push_back(std::move(b));
      co_return out;
    });
    // Fails the call as a whole instead of flagging single messages, so the parent has no results
    // to map back. The text "down" reappears behind the prefix "child processors failed: ".
    testing::SetScript("fail_all", [](Context, message::Batch) -> Task<Result<Batches>> {
      co_return Error("down");
    });
  }
  manager::mock::ManagerPtr mgr = manager::mock::NewManager();
};

TEST_F(BranchTest, BranchTable) {
  struct Case {
    const char* name;
    std::string conf;  // the branch's fields
    std::vector<std::string> in;
    // Index of the input message that carries an error before the run; -1 leaves the whole batch
    // unflagged.
    int flag = -1;
    // Outer list by batch, inner list by message, so a result split over two batches would not
    // equal the single batch expected here.
    Texts2 out;
    // One entry per output message, in order; an empty string stands for a message without an
    // error.
    std::vector<std::string> errs;
  };
  // The j delimiter matters: mappings such as content().uppercase() are followed by a quote, and
  // that pair of characters would end a raw string without a delimiter.
  const std::string upper = R"j({"mapping":"root = content().uppercase()"})j";
  // Three requests go in and the child deletes b, so two come back. The branch cannot pair them
  // up, and the same text lands on all three origins.
  const std::string align_err =
      "message count from branch processors does not match request, started with 3 messages, "
      "finished with 2";
  // Where a message is dropped decides the outcome. If request_map deletes b, only a and c reach
  // the children, return as A and C, and b passes through unchanged and unflagged. If a child
  // deletes b, the counts are 3 against 2 and nothing is merged, not even the good results. A
  // message that a child merely flags still counts as a result, so in that case A and C are
  // written and only b keeps its text and gains an error.
  const Case cases[] = {
      {"both mappings empty keep the origin",
       R"j("processors":[{"mapping":"root = \"changed\""}])j",
       {"a", "b"},
       -1,
       {{"a", "b"}},
       {"", ""}},
      {"skipped requests are not result mapped",
       R"j("request_map":"root = if content() == \"b\" { deleted() } else { content() }",
           "processors":[)j" +
           upper + R"j(],"result_map":"root = content().string()")j",
       {"a", "b", "c"},
       -1,
       {{"A", "b", "C"}},
       {"", "", ""}},
      {"a dropped request fails every message",
       R"j("processors":[{"mapping":"root = if content() == \"b\" { deleted() } else { content() }"}],
           "result_map":"root = content().string()")j",
       {"a", "b", "c"},
       -1,
       {{"a", "b", "c"}},
       {align_err, align_err, align_err}},
      {"results in two batches are joined",
       R"j("processors":[{"test_script":"one_then_rest"},)j" + upper +
           R"j(],"result_map":"root = content().string()")j",
       {"a", "b", "c"},
       -1,
       {{"A", "B", "C"}},
       {"", "", ""}},
      {"a flagged result flags its origin only",
       R"j("processors":[{"mapping":"root = if content() == \"b\" { throw(\"nope\") } else { content().uppercase() }"}],
           "result_map":"root = content().string()")j",
       {"a", "b", "c"},
       -1,
       {{"A", "b", "C"}},
       {"", "processors failed: failed assignment (line 1): nope", ""}},
      {"result map writes below the origin",
       R"j("request_map":"root = {\"c\":2}","processors":[{"noop":{}}],"result_map":"root.a = this")j",
       {"{\"b\":1}"},
       -1,
       {{"{\"a\":{\"c\":2},\"b\":1}"}},
       {""}},
      {"a deleting result map keeps the origin",
       R"j("processors":[)j" + upper + R"j(],"result_map":"root = deleted()")j",
       {"a"},
       -1,
       {{"a"}},
       {""}},
      {"an origin flag never reaches the children",
       R"j("processors":[{"test_script":"flag_seen"}],"result_map":"meta seen = content().string()")j",
       {"a", "b"},
       0,
       {{"a", "b"}},
       {"before", ""}},
      {"a failing request map flags its message",
       R"j("request_map":"root = this.x","processors":[)j" + upper +
           R"j(],"result_map":"root = content().string()")j",
       {"{\"x\":\"a\"}", "nojson"},
       -1,
       {{"A", "nojson"}},
       {"",
        "request mapping failed: failed assignment (line 1): unable to reference message as "
        "structured (with 'this.x'): parse as json: invalid character 'o' in literal at offset "
        "1"}},
      {"failing children flag every message",
       R"j("processors":[{"test_script":"fail_all"}])j",
       {"a", "b"},
       -1,
       {{"a", "b"}},
       {"child processors failed: down", "child processors failed: down"}},
      // The child reverses the requests but keeps their tags: results go back to their own
      // messages.
      {"reordered results realign by tag",
       R"j("processors":[{"test_script":"reverse"}],"result_map":"root = content().string()")j",
       {"a", "b", "c"},
       -1,
       {{"a!", "b!", "c!"}},
       {"", "", ""}},
  };
  for (const Case& c : cases) {
    // The case supplies only the inside of the branch object, so its text must be a list of fields
    // without the outer braces.
    Result<component::processor::V1Ptr> p = Build(mgr, R"j({"branch":{)j" + c.conf + "}}");
    // A failed build ends the whole test here, because p is dereferenced below; the comparisons at
    // the end of the loop use EXPECT so that the remaining cases still run.
    ASSERT_TRUE(p.ok()) << c.name << ": " << p.error().message();
    message::Batch in = Msgs(c.in);
    // The error is set before the run, so the expected "before" shows that the branch leaves an
    // origin's earlier error in place.
    if (c.flag >= 0) in.Get(c.flag).ErrorSet(Error("before"));
    Result<Batches> out = testing::Run(*p, std::move(in));
    // The run succeeds in the failing cases too: a branch reports child and mapping failures on
    // the messages, not as the result of the batch.
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message();
    EXPECT_EQ(Texts(*out), c.out) << c.name;
    EXPECT_EQ(Errors(*out), c.errs) << c.name;
  }
}

TEST_F(BranchTest, BranchConstructionErrors) {
  struct Case {
    std::string conf;
    std::string err;
  };
  const Case cases[] = {
      {R"j({"branch":{"processors":[]}})j",
       "failed to init processor <no label>: the branch processor requires at least one child "
       "processor"},
      {R"j({"branch":{"request_map":"root = ","processors":[{"noop":{}}]}})j",
       "failed to init processor <no label>: failed to parse request mapping: "},
      {R"j({"branch":{"result_map":"root = ","processors":[{"noop":{}}]}})j",
       "failed to init processor <no label>: failed to parse result mapping: "},
      {R"j({"branch":{"processors":[{"nope":{}}]}})j",
       "failed to init processor <no label>: value 0: "},
      // The child's own failure, under its index.
      {R"j({"branch":{"processors":[{"branch":{"processors":[]}}]}})j",
       "processor 0: failed to init processor <no label>: the branch processor requires at least "
       "one child processor"},
  };
  for (const Case& c : cases) {
    Result<component::processor::V1Ptr> p = Build(mgr, c.conf);
    ASSERT_FALSE(p.ok()) << c.conf;
    // Only the start of the message is compared, since several expected texts stop where the
    // parser's own wording begins, as after "failed to parse request mapping: ". A message shorter
    // than the expected text simply compares unequal.
    EXPECT_EQ(p.error().message().substr(0, c.err.size()), c.err) << p.error().message();
  }
}

// A workflow whose branches foo and bar write root.foo and root.bar and baz reads both.
const char* kDiamond = R"j({"workflow":{%s"branches":{
  "foo":{"request_map":"root = \"\"","processors":[{"mapping":"root = {\"id\":\"f\"}"}],"result_map":"root.foo = this"},
  "bar":{"request_map":"root = \"\"","processors":[{"mapping":"root = {\"content\":\"b\"}"}],"result_map":"root.bar = this"},
  "baz":{"request_map":"root = this.foo.id + this.bar.content","processors":[{"mapping":"root = content().uppercase()"}],"result_map":"root.baz = content().string()"}}}})j";

// Puts extra directly in front of the "branches" key. A non-empty fragment therefore has to be
// complete fields ending in a comma, or the JSON no longer parses.
std::string Diamond(const std::string& extra) {
  std::string s = kDiamond;
  // The 2 is the length of the marker. The template must keep its %s: without it find returns npos
  // and replace throws std::out_of_range.
  return s.replace(s.find("%s"), 2, extra);
}

TEST_F(BranchTest, WorkflowTable) {
  struct Case {
    const char* name;
    std::string conf;
    std::vector<std::string> in;
    // Documents are compared as exact text, so the expected keys stand in sorted order (bar, baz,
    // foo, meta), not in the order in which the branches are configured or finish.
    Texts2 out;
    // A branch failure appears here only when no record could be written; with a usable meta path
    // it is found in the document under "failed" and this entry stays empty.
    std::vector<std::string> errs;
  };
  // In the diamond, baz reads what foo and bar write, so it has to run in a later tier: "f" + "b"
  // becomes "fb" and then "FB". When the incoming record already lists foo as succeeded, foo does
  // not run again, its stored id "x" is used, and baz gives "XB". The incoming record moves under
  // "previous" instead of being lost. With apply set to bar alone, baz and foo are listed as
  // skipped. In the meta path m~1x.w the ~1 stands for a dot within a key, giving the key "m.x"
  // with "w" below it.
  const Case cases[] = {
      {"automatic tiers",
       Diamond(""),
       {"{}"},
       {{R"({"bar":{"content":"b"},"baz":"FB","foo":{"id":"f"},"meta":{"workflow":{"succeeded":["bar","baz","foo"]}}})"}},
       {""}},
      {"a succeeded branch is skipped and the old record kept",
       Diamond(""),
       {R"({"foo":{"id":"x"},"meta":{"workflow":{"succeeded":["foo"]}}})"},
       {{R"({"bar":{"content":"b"},"baz":"XB","foo":{"id":"x"},"meta":{"workflow":{"previous":{"succeeded":["foo"]},"skipped":["foo"],"succeeded":["bar","baz"]}}})"}},
       {""}},
      {"apply runs only the named branches",
       Diamond(""),
       {R"({"meta":{"workflow":{"apply":["bar"]}}})"},
       {{R"({"bar":{"content":"b"},"meta":{"workflow":{"previous":{"apply":["bar"]},"skipped":["baz","foo"],"succeeded":["bar"]}}})"}},
       {""}},
      {"no branches writes an empty record",
       R"j({"workflow":{}})j",
       {"{}"},
       {{R"({"meta":{"workflow":{}}})"}},
       {""}},
      {"failures without a meta path flag the message",
       R"j({"workflow":{"meta_path":"","branches":{
           "b":{"processors":[{"test_script":"fail_all"}]},
           "a":{"processors":[{"test_script":"fail_all"}]}}}})j",
       {"{}"},
       {{"{}"}},
       {"workflow branches failed: [a b]"}},
      {"failures are recorded with a meta path",
       R"j({"workflow":{"meta_path":"m~1x.w","branches":{"a":{"processors":[{"test_script":"fail_all"}]}}}})j",
       {"{}"},
       {{R"({"m.x":{"w":{"failed":{"a":"child processors failed: down"}}}})"}},
       {""}},
      // The record has nowhere to go in a document that is a string: the failure flags it.
      {"a record that cannot be written flags failures",
       R"j({"workflow":{"branches":{"a":{"processors":[{"test_script":"fail_all"}]}}}})j",
       {"\"text\""},
       {{"\"text\""}},
       {"workflow branches failed: [a]"}},
      {"a string document without failures passes unflagged",
       R"j({"workflow":{"branches":{"a":{"processors":[{"noop":{}}]}}}})j",
       {"\"text\""},
       {{"\"text\""}},
       {""}},
      {"unstructured content is flagged at the end",
       R"j({"workflow":{"branches":{"a":{"processors":[{"noop":{}}]}}}})j",
       {"nojson"},
       {{"nojson"}},
       {"invalid character 'o' in literal at offset 1"}},
  };
  for (const Case& c : cases) {
    Result<component::processor::V1Ptr> p = Build(mgr, c.conf);
    ASSERT_TRUE(p.ok()) << c.name << ": " << p.error().message();
    Result<Batches> out = testing::Run(*p, Msgs(c.in));
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message();
    EXPECT_EQ(Texts(*out), c.out) << c.name;
    EXPECT_EQ(Errors(*out), c.errs) << c.name;
  }
}

TEST_F(BranchTest, WorkflowConstructionErrors) {
  const std::string a = R"j("a":{"processors":[{"noop":{}}]})j";
  const std::string b = R"j("b":{"processors":[{"noop":{}}]})j";
  // About 740 bytes of request_map whose read paths multiply sevenfold a level (nested match
  // subjects): ordering by them would ask for billions of paths.
  std::string nested = "this.a";
  // Starting from the one path this.a, sevenfold growth passes the limit of 16384 at the fifth
  // level (7^5 = 16807) and would reach about 13.8 billion at the twelfth. The build has to give
  // up while counting, not after collecting.
  for (int i = 0; i < 12; ++i) {
    nested = "match " + nested + " { this.b => this.c, this.d => this.e, this.f => this.g }";
  }
  struct Case {
    std::string conf;
    std::string err;
  };
  // The cycle is only between a and b, yet the message names c as well, because it lists the
  // branches of the workflow. Tiers are counted from zero, so the empty second tier is '1'. A name
  // in order that has no explicit branch, such as x, is taken for a resource and fails at that
  // lookup.
  const Case cases[] = {
      {R"j({"workflow":{"branches":{
          "a":{"request_map":"root = this.b","processors":[{"noop":{}}],"result_map":"root.a = this"},
          "b":{"request_map":"root = this.a","processors":[{"noop":{}}],"result_map":"root.b = this"},
          "c":{"processors":[{"noop":{}}]}}}})j",
       "failed to automatically resolve DAG, circular dependencies detected for branches: [a b c]"},
      {R"j({"workflow":{"order":[["a"],[]],"branches":{)j" + a + "}}}",
       "explicit order tier '1' was empty"},
      {R"j({"workflow":{"order":[["a"],["a"]],"branches":{)j" + a + "}}}",
       "branch specified in order listed multiple times: a"},
      {R"j({"workflow":{"order":[["a"]],"branches":{)j" + a + "," + b + "}}}",
       "the following branches were missing from order: [b]"},
      {R"j({"workflow":{"order":[["a","x"]],"branches":{)j" + a + "}}}",
       "processor resource 'x' was not found"},
      {R"j({"workflow":{"branches":{"foo.bar":{"processors":[{"noop":{}}]}}}})j",
       "workflow branch name 'foo.bar' contains invalid characters"},
      {R"j({"workflow":{"branch_resources":["a"],"branches":{)j" + a + "}}}",
       "branch resource name 'a' collides with an explicit branch"},
      {R"j({"workflow":{"branches":{"a":{"request_map":"root = )j" + nested +
           R"j(","processors":[{"noop":{}}],"result_map":"root.a = this"}}}})j",
       "failed to automatically resolve DAG for branch a: request_map reads more than 16384 "
       "paths, too many to order by"},
  };
  for (const Case& c : cases) {
    Result<component::processor::V1Ptr> p = Build(mgr, c.conf);
    ASSERT_FALSE(p.ok()) << c.conf;
    // Unlike the branch errors above, these are compared in full, so any change of wording shows
    // up here.
    EXPECT_EQ(p.error().message(), "failed to init processor <no label>: " + c.err);
  }
  // The counterpart to the refused name foo.bar: letters of both cases, digits, a hyphen and an
  // underscore are accepted.
  Result<component::processor::V1Ptr> ok =
      Build(mgr, R"j({"workflow":{"branches":{"a-Z_9":{"processors":[{"noop":{}}]}}}})j");
  EXPECT_TRUE(ok.ok()) << ok.error().message();
}

TEST_F(BranchTest, BranchesOfATierMeet) {
  // Both branches of the one tier wait inside their children until both are there.
  auto barrier = std::make_shared<testing::Barrier>(2);
  // Running x and y one after the other would leave the first waiting for a partner that has not
  // been started. The result maps write a constant, so the children's content plays no part.
  testing::SetBarrierScript("tier_barrier", barrier, "");
  Result<component::processor::V1Ptr> p = Build(mgr, R"j({"workflow":{"branches":{
      "x":{"processors":[{"test_script":"tier_barrier"}],"result_map":"root.x = true"},
      "y":{"processors":[{"test_script":"tier_barrier"}],"result_map":"root.y = true"}}}})j");
  ASSERT_TRUE(p.ok()) << p.error().message();
  Result<Batches> out = testing::Run(*p, Msgs({"{}"}));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(Texts(*out),
            (Texts2{{R"({"meta":{"workflow":{"succeeded":["x","y"]}},"x":true,"y":true})"}}));
  EXPECT_EQ(barrier->Peak(), 2);
}

// Resource branches under a real manager: held for the length of a batch, released on every
// path, so the resource can be replaced after a batch that was cancelled in mid-tier.
TEST_F(BranchTest, ResourceBranchIsReleasedAfterACancelledTier) {
  // RunSync drives the coroutine to its end on behalf of this ordinary function. A real manager is
  // needed because the test is about the access it grants to a stored resource.
  Result<manager::TypePtr> m = vt::core::RunSync(
      manager::New({}, {manager::OptSetEnvironment(bundle::GlobalEnvironment())}));
  ASSERT_TRUE(m.ok()) << m.error().message();
  bundle::NewManagementPtr real = *m;
  // Stores a branch around the named script as "res", replacing an earlier one of that name. The
  // returned Error is true on failure, hence the ASSERT_FALSE around the calls.
  auto store = [&](const std::string& script) {
    Result<component::processor::Config> conf = component::processor::FromAny(
        *bundle::GlobalEnvironment(),
        testing::JSON(R"j({"branch":{"processors":[{"test_script":")j" + script +
                      R"j("}],"result_map":"root.r = content().string()"}})j"));
    // ASSERT_TRUE would not compile here: it expands to a plain return, while this lambda returns
    // an Error.
    EXPECT_TRUE(conf.ok());
    return vt::core::RunSync(real->StoreProcessor(Context(), "res", *conf));
  };
  ASSERT_FALSE(store("hang"));

  auto [ctx, cancel] = vt::core::WithCancel(Context());
  // The count is the number of children expected to be waiting: one, as the single tier has one
  // branch and the batch one message.
  testing::SetCancelScript("hang", 1, cancel);
  testing::SetScript("answer", [](Context, message::Batch b) -> Task<Result<Batches>> {
    b.Get(0).SetBytes(value::Bytes("v2"));
    Batches out;
    out.push_back(std::move(b));
    co_return out;
  });
  // The workflow has no branches of its own, so "res" refers to the stored resource. This one
  // processor serves all three runs below, which shows that the resource is looked up per batch
  // and not fixed at build time.
  Result<component::processor::V1Ptr> p = Build(real, R"j({"workflow":{"order":[["res"]]}})j");
  ASSERT_TRUE(p.ok()) << p.error().message();
  Result<Batches> out = vt::core::RunSync((*p)->ProcessBatch(ctx, Msgs({"{}"})));
  // Cancellation fails the batch itself; it is not written to the workflow record as a failed
  // branch.
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), vt::core::ErrCanceled().message());

  // The replacement needs exclusive access: it completes only once the batch let go.
  ASSERT_FALSE(store("answer"));
  out = testing::Run(*p, Msgs({"{}"}));
  ASSERT_TRUE(out.ok()) << out.error().message();
  // The new script sets the content to v2 and the stored result map copies it to root.r, so
  // "r":"v2" proves that the replacement ran.
  EXPECT_EQ(Texts(*out), (Texts2{{R"({"meta":{"workflow":{"succeeded":["res"]}},"r":"v2"})"}}));

  // A removed resource fails every message at the lock.
  ASSERT_FALSE(vt::core::RunSync(real->RemoveProcessor(Context(), "res")));
  // Two messages, to show that the failed lookup flags the entire batch and not just its first
  // message, while the run still returns a result.
  out = testing::Run(*p, Msgs({"{}", "{}"}));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(Errors(*out), (std::vector<std::string>{"missing branch resource: res",
                                                    "missing branch resource: res"}));
}

}  // namespace
}  // namespace morva::impl::pure
