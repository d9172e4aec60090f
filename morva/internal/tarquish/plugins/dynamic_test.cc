/*
 * Tests the dynamic mapping method through whole mappings and through a function node built by
 * hand. The fixture starts the test language, and its helpers turn each outcome, be it a parse
 * failure, a run failure, a deletion or a value, into one string that a test can compare. The
 * cases cover the documented examples, what sealed text may not reach, and when literal arguments
 * are parsed.
 */
#include "morva/internal/tarquish/plugins/dynamic.h"

#include <gtest/gtest.h>

#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/environment.h"
#include "morva/internal/tarquish/testutil/builder.h"
#include "morva/internal/tarquish/testutil/startup.h"

namespace morva::tarquish::plugins {
namespace {

using message::Batch;
using message::Part;
using value::Bytes;
using value::Value;

// Map prefixes failures with "parse: " or "error: ", so an expected string also pins the phase in
// which the calling mapping failed.
class DynamicTest : public ::testing::Test {
 protected:
  // An Error converts to true when it holds a failure, hence ASSERT_FALSE. This runs before each
  // test, so the start-up has to bear repeated calls in one process.
  void SetUp() override { ASSERT_FALSE(testutil::StartTestLanguage()); }

  // Maps doc with the calling mapping text, parsed in the global environment.
  static std::string Map(std::string_view mapping, std::string_view doc) {
    auto exec = Environment::GlobalEnvironment()->NewMapping(mapping);
    if (!exec.ok()) return "parse: " + exec.error().message();
    Batch b({Part(Bytes(doc))});
    // Gives the outer message a real topic, so that a failing @topic in dynamic text shows the
    // sealing and not just a missing key.
    b.Get(0).MetaSetMut("topic", Value::String("outer"));
    auto r = (*exec)->MapPart(0, b);
    if (!r.ok()) return "error: " + r.error().message();
    // An empty optional means that the mapping deleted the message.
    return r->has_value() ? (*r)->AsBytes().str() : "<deleted>";
  }

  // The result of running dynamic mapping text on {"v":1} through this.tarquish(this.mapping).
  static std::string Dynamic(std::string_view text) {
    Value doc = testutil::JSON(R"({"v":1})");
    // Inserting the text as a value avoids escaping it into JSON by hand. It also makes the text
    // part of the target, which is why "root = this" yields the mapping field next to v.
    doc.mutable_object().insert_or_assign(Bytes("mapping"), Value::String(text));
    return Map("root = this.tarquish(this.mapping)", testutil::ToJSON(doc));
  }
};

TEST_F(DynamicTest, TheDocumentedExamples) {
  auto [params, err] = query::AllMethods()->Params("tarquish");
  ASSERT_FALSE(err);
  ASSERT_EQ(params.Definitions.size(), 1u);
  EXPECT_EQ(params.Definitions[0].Name, "mapping");
  const std::vector<query::MethodSpec> docs = query::AllMethods()->Docs();
  auto it = std::find_if(docs.begin(), docs.end(),
                         [](const query::MethodSpec& s) { return s.Name == "tarquish"; });
  // Fatal, because the iterator is dereferenced right after.
  ASSERT_NE(it, docs.end());
  EXPECT_EQ(it->Status, "beta");
  ASSERT_EQ(it->Categories.size(), 1u);
  EXPECT_EQ(it->Categories[0].Category, "Parsing");
  const query::ExampleSpec& ex = it->Categories[0].Examples.at(0);
  ASSERT_EQ(ex.Results.size(), 2u);
  for (const auto& [input, output] : ex.Results) EXPECT_EQ(Map(ex.Mapping, input), output);
  // The loop above only shows that documentation and behaviour agree; these literals also catch
  // both changing together.
  EXPECT_EQ(ex.Results[0].second, R"({"body":{"foo":"HELLO WORLD"}})");
  EXPECT_EQ(ex.Results[1].second, R"({"body":{"foo":"Hello World 2"}})");
}

TEST_F(DynamicTest, SealedContext) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"root = content()", "error: failed assignment (line 1): unrecognised function 'content'"},
      {"root = impure_now()",
       "error: failed assignment (line 1): unrecognised function 'impure_now'"},
      {"root = this.tarquish(this.mapping)",
       "error: failed assignment (line 1): unrecognised method 'tarquish'"},
      {"import \"lib.tq\"",
       "error: failed assignment (line 1): failed to read import: imports are disabled in this "
       "context"},
      // Registered after the method took its snapshot.
      {"root = late_fn()", "error: failed assignment (line 1): unrecognised function 'late_fn'"},
      {"root = @topic",
       "error: failed assignment (line 1): failed assignment (line 1): metadata cannot be queried "
       "in this context"},
      {"meta topic = \"x\"",
       "error: failed assignment (line 1): failed assignment (line 1): unable to assign metadata "
       "in the current context"},
      {"not a mapping", "error: failed assignment (line 1): expected test mapping, got: not a"},
      {"root = this", R"({"mapping":"root = this","v":1})"},
      {"root = batch_size()", "0"},
      {"# nothing", R"({"mapping":"# nothing","v":1})"},
      {"root = deleted()", "<deleted>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Dynamic(c.text), c.want) << c.text;
  // Outside, the same names are known.
  EXPECT_EQ(Map("root = late_fn()", "{}"), "late");
  // The outer batch holds one part, whereas the same call in dynamic text gave 0 from its empty
  // batch.
  EXPECT_EQ(Map("root = batch_size()", "{}"), "1");
}

TEST_F(DynamicTest, LiteralArgumentsParseWithTheCallingMapping) {
  // A literal argument is parsed while the calling mapping is, so the failure carries "parse: "
  // where the same kind of bad text taken from a message gives "error: ".
  EXPECT_EQ(Map("root = this.tarquish(\"root = 1\")", "{}"),
            "parse: expected test mapping, got: root ");
  const parser::Context global = Environment::GlobalEnvironment()->Context();
  auto fn = testutil::CallMethod(global, testutil::This("body"), "tarquish",
                                 {testutil::Str("root.foo = this.foo.uppercase()")});
  ASSERT_TRUE(fn.ok()) << fn.error().message();
  EXPECT_EQ((*fn)->Annotation(), "method tarquish");
  EXPECT_EQ((*fn)->QueryTargets(query::TargetsContext()).paths,
            (std::vector<query::TargetPath>{
                // Targets are those of the method's target alone: the foo that the mapping text
                // reads is not reported.
                query::NewTargetPath(query::TargetType::TargetValue, {"body"})}));
  // The nesting count of a dynamic mapping starts again at 0.
  query::FunctionContext deep;
  // Were the count carried over, the dynamic mapping would start 5000 levels deep.
  for (int i = 0; i < 5000; ++i) deep = deep.IncrStackCount().first;
  const Value doc = testutil::JSON(R"({"body":{"foo":"x"}})");
  auto r = (*fn)->Exec(deep.WithValue(doc));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(testutil::ToJSON(*r), R"({"foo":"X"})");
}

}  // namespace
}  // namespace morva::tarquish::plugins
