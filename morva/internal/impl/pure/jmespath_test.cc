/*
 * Checks JMESPath evaluation at two levels: through the processor, whose message outcomes are
 * compared as text, and through Expression directly, where the step, byte and nesting bounds are
 * driven past their limits. The agreement test hands its whole query list to one Python process
 * and pairs the output with the queries by position, so each query must produce one line of
 * output. It needs python3 with the jmespath package at the path it runs.
 */
#include "morva/internal/impl/pure/jmespath/jmespath.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/pure/parse_test_peers.h"
#include "morva/internal/impl/pure/processor_jmespath.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/value/json.h"

namespace morva::impl::pure {
namespace {

using testing::Conf;

class JMESPathTest : public ::testing::Test {
 protected:
  // The query goes through the JSON encoder instead of being pasted into config text, so its
  // quotes, backslashes and backticks reach the processor unchanged. A query that does not compile
  // comes back as a failed result, which ProcessorEdges relies on.
  vt::core::Result<component::processor::V1Ptr> Make(const std::string& query) {
    value::Object o;
    o.emplace(value::Bytes("query"), value::Value::String(query));
    return NewJMESPathProcessor(
        Conf(JMESPathProcessorSpec(), *value::EncodeJSON(value::Value::MakeObject(std::move(o)))),
        mgr);
  }
  // Held by the fixture, so it outlives the processors a test body makes as locals; gtest builds a
  // new fixture, and so a new manager, for each test.
  manager::mock::ManagerPtr mgr = manager::mock::NewManager();
};

// The agreement test skips the first seven characters, {"a":1, and puts {"a":1.0, in their place
// for Python, so a must stay the first member with a one-digit value. The people differ in shape
// (cyd has no tags, dee has a null age), so that filters and projections meet missing and null
// fields.
const char* const kDoc =
    R"({"a":1,"b":{"c":[1,2,3,4,5],"d":"text","e":null},"big":12345678901234567890,)"
    R"("people":[{"age":30,"name":"ann","tags":["x","y"]},{"age":25,"name":"bob","tags":[]},)"
    R"({"age":35,"name":"cyd"},{"name":"dee","age":null}],"nested":[[1,[2]],[3],4],)"
    R"("locations":[{"name":"Seattle","state":"WA"},{"name":"New York","state":"NY"},)"
    R"({"name":"Bellevue","state":"WA"},{"name":"Olympia","state":"WA"}],"str":"héllo",)"
    R"("f":1.5,"objs":{"x":{"v":1},"y":{"v":2},"z":{"w":3}},"t":true,"empty":[],"zero":0})";

// Each query on kDoc, here and in the jmespath Python library, which prints its result with
// keys sorted and integral floats as integers (the documents' numbers are floats here).
TEST_F(JMESPathTest, AgreesWithPythonJMESPath) {
  // Several entries sit on edges. b.c[5:0:-2] starts past the end, is clamped to index 4 and gives
  // [5,3]; b.c[:-2:-1] stops before index 3 and gives [5]; b.c[1::9223372036854775807] has a step
  // that would overflow if added to the index, and gives [2]. zero || 'z' gives 0, since JMESPath
  // treats null, false and empty strings, arrays and objects as false, but not the number zero.
  const std::vector<std::string> queries = {
      "a",
      "b.c",
      "b.c[0]",
      "b.c[-1]",
      "b.c[10]",
      "b.c[1:3]",
      "b.c[::2]",
      "b.c[::-1]",
      "b.c[-2:]",
      "b.c[:-2:-1]",
      "b.c[5:0:-2]",
      "b.c[1::9223372036854775807]",
      "missing",
      "missing.deeper",
      "b.d.x",
      "people[*].name",
      "people[].age",
      "people[?age > `28`].name",
      "people[?age].name",
      "people[?!age].name",
      "people[?tags].name",
      "people[?name == 'bob'] | [0].age",
      "people[*].tags[]",
      "nested[]",
      "nested[][]",
      "objs.*.v",
      "*.c",
      "objs.*",
      "{first: people[0].name, n: length(people)}",
      "[a, b.d, missing]",
      "people[0].[name, age]",
      "people[0].{n: name}",
      "a || b",
      "missing || 'dflt'",
      "t && a",
      "empty && a",
      "!t",
      "!empty",
      "a == `1`",
      "a != `1`",
      "b.c == `[1,2,3,4,5]`",
      "a < `2`",
      "zero || 'z'",
      "locations[?state == 'WA'].name | sort(@) | {Cities: join(', ', @)}",
      "abs(`-3`)",
      "avg(b.c)",
      "avg(empty)",
      "ceil(f)",
      "floor(f)",
      "contains(b.c, `3`)",
      "contains(b.d, 'ex')",
      "ends_with(b.d, 'xt')",
      "starts_with(b.d, 'te')",
      "join('-', people[*].name)",
      "keys(objs)",
      "values(objs.x)",
      "length(str)",
      "length(b.c)",
      "length(objs)",
      "map(&age, people)",
      "max(b.c)",
      "min(people[*].name)",
      "max(empty)",
      "max_by(people[?age], &age).name",
      "min_by(people[?age], &age).name",
      "sort_by(people[?age], &age)[*].name",
      "merge(objs.x, objs.z, `{\"v\": 9}`)",
      "not_null(missing, b.e, a)",
      "reverse(b.c)",
      "reverse(str)",
      "sort(people[*].name)",
      "sum(b.c)",
      "sum(empty)",
      "to_array(a)",
      "to_array(b.c)",
      "to_string(b.c)",
      "to_string(b.d)",
      "to_number('12.5')",
      "to_number('x')",
      "to_number(f)",
      "type(a)",
      "type(b)",
      "type(b.e)",
      "type(t)",
      "type(empty)",
      "type(str)",
      "`\"lit\"`",
      "'raw \\' str'",
      "\"a\"",
      "@.a",
      "people[?contains(tags, 'x')].name",
      "b.c[?@ > `2`]",
      "people[:2].name",
      "people[*].[name, age][]",
      "length(people[?age >= `30`])",
      "big",
      // errors
      "abs(b.d)",
      "length(a)",
      "sort(people)",
      "unknown_fn(a)",
      "join(',', b.c)",
      "b.c[::0]",
      "keys(a, b)",
  };
  // Any exception prints the word error, so a failing query still takes up its line and later
  // answers stay aligned. norm turns 5.0 into 5 at every depth, and the compact separators, sorted
  // keys and unescaped non-ASCII text make the output comparable byte for byte with the
  // processor's.
  std::string script =
      "import json, sys, jmespath\n"
      "doc = json.loads(sys.argv[1])\n"
      "def norm(v):\n"
      "    if isinstance(v, float) and v.is_integer() and abs(v) < 1e15: return int(v)\n"
      "    if isinstance(v, list): return [norm(x) for x in v]\n"
      "    if isinstance(v, dict): return {k: norm(x) for k, x in v.items()}\n"
      "    return v\n"
      "for q in json.loads(sys.stdin.read()):\n"
      "    try:\n"
      "        print(json.dumps(norm(jmespath.search(q, doc)), sort_keys=True, "
      "separators=(',', ':'), ensure_ascii=False))\n"
      "    except Exception:\n"
      "        print('error')\n";
  value::Array qs;
  for (const std::string& q : queries) qs.push_back(value::Value::String(q));
  // The oracle reads the document's numbers as floats, as the processor does.
  testing::RunResult py =
      testing::Run({"/usr/bin/python3", "-c", script, std::string(R"({"a":1.0,)") + (kDoc + 7)},
                   *value::EncodeJSON(value::Value::MakeArray(std::move(qs))));
  ASSERT_EQ(py.status, 0) << "python3 with jmespath is missing or failed: " << py.err;
  std::vector<std::string> want;
  // Splitting on newlines is sound because json.dumps escapes those inside strings, and print ends
  // each answer with one.
  for (size_t at = 0, nl; (nl = py.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    want.push_back(py.out.substr(at, nl - at));
  }
  // A count that is off would pair answers with the wrong queries, so the test stops here instead
  // of reporting misleading differences.
  ASSERT_EQ(want.size(), queries.size());
  for (size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i]);
    auto p = Make(queries[i]);
    // The queries expected to fail must compile too: unknown_fn(a) and keys(a, b) are errors of
    // evaluation, not of syntax.
    ASSERT_TRUE(p.ok()) << p.error().message();
    std::vector<std::string> got = testing::Outcome(*p, {kDoc});
    ASSERT_EQ(got.size(), 1u);
    if (want[i] == "error") {
      // Only the presence of the error flag is compared, as the two implementations word their
      // errors differently.
      EXPECT_NE(got[0].find(" !"), std::string::npos) << got[0];
      continue;
    }
    // big: 12345678901234567890 as a float, which Python writes with its own digits
    if (queries[i] == "big") {
      // The float64 is written with seventeen significant digits and then zeros, so the last
      // digits of the integer in kDoc are lost.
      EXPECT_EQ(got[0], "12345678901234567000");
      continue;
    }
    EXPECT_EQ(got[0], want[i]);
  }
}

TEST_F(JMESPathTest, ProcessorEdges) {
  // A missing field makes the message null; a failure leaves the document with its numbers as
  // floats; a message that is not JSON passes on flagged.
  auto field = Make("a");
  ASSERT_TRUE(field.ok());
  EXPECT_EQ(testing::Outcome(*field, {R"({"b":1})", R"({"a":1})", "not json", "7"}),
            (std::vector<std::string>{
                "null", "1", "not json !invalid character 'o' in literal at offset 1", "null"}));
  // An ordering comparison of values that are not both numbers is null (the Python library
  // raises an error for a string beside a number instead).
  auto order = Make("[b < `2`, b <= 'x', `2` > `1`]");
  ASSERT_TRUE(order.ok());
  EXPECT_EQ(testing::Outcome(*order, {R"({"b":"a"})"}),
            (std::vector<std::string>{"[null,null,true]"}));
  // Compiles, since the argument's type is known only at evaluation. The number n is 2^53 + 1,
  // which float64 cannot hold, so the flagged document shows it as 9007199254740992.
  auto bad = Make("abs(a)");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(
      testing::Outcome(*bad, {R"({"a":"x","n":9007199254740993})"}),
      (std::vector<std::string>{
          R"({"a":"x","n":9007199254740992} !invalid-type: abs() got an argument of type string)"}));
  // Besides unfinished input, the list covers a quoted function name, a literal that is not JSON,
  // and a slice with four parts where three are the most allowed.
  for (const char* q : {"a.", "[1", "a ==", "foo(", "\"f\"(a)", "`{bad`", "a[1:2:3:4]"}) {
    auto p = Make(q);
    ASSERT_FALSE(p.ok()) << q;
    EXPECT_EQ(p.error().message().rfind("failed to compile JMESPath query: syntax error: ", 0), 0u)
        << p.error().message();
  }
}

TEST_F(JMESPathTest, EvaluationIsBounded) {
  value::Array zeros(100000, value::Value::Float(0));
  const value::Value doc = value::Value::MakeArray(std::move(zeros));
  // Many steps per element.
  std::string cond = "@ == @";
  // Each @ == @ is true, so no && stops early. The 51 comparisons apply @ 102 times per element,
  // which over 100000 elements is 10.2 million steps before the operators themselves are counted.
  for (int i = 0; i < 50; ++i) cond += " && @ == @";
  auto steps = jmespath::Expression::Compile("[?" + cond + "]");
  ASSERT_TRUE(steps.ok()) << steps.error().message();
  auto r = (*steps)->Search(doc);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "jmespath: evaluation took more than 10000000 steps");
  // Each stage makes ten times the elements.
  std::string grow = "[@,@,@,@,@,@,@,@,@,@][]";
  // The pipes end each flatten's projection, so the next stage receives the whole array. One stage
  // gives a million elements and the second would give ten million, over the byte limit even at
  // eight bytes a slot.
  auto bytes = jmespath::Expression::Compile(grow + " | " + grow + " | " + grow + " | " + grow);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  auto b = (*bytes)->Search(doc);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "jmespath: evaluation built more than 67108864 bytes");
  // Each stage doubles the document without copying it; comparing the result walks all of it.
  std::string twice = "@";
  // Building this takes 24 arrays of two slots, far below both limits, yet it stands for 2^24 =
  // 16777216 leaves. The comparison must therefore count the elements it visits, not just the
  // nodes applied.
  for (int i = 0; i < 24; ++i) twice += " | [@, @]";
  auto shared = jmespath::Expression::Compile(twice + " | @ == @");
  ASSERT_TRUE(shared.ok()) << shared.error().message();
  auto eq = (*shared)->Search(value::Value::MakeArray({value::Value::Float(0)}));
  ASSERT_FALSE(eq.ok());
  EXPECT_EQ(eq.error().message(), "jmespath: evaluation took more than 10000000 steps");
  std::string chain = "a";
  // No brackets are nested here: the chain's tree alone, about 5000 deep, passes the tree limit of
  // 4 * 256 = 1024.
  for (int i = 0; i < 5000; ++i) chain += ".a";
  auto long_chain = jmespath::Expression::Compile(chain);
  ASSERT_FALSE(long_chain.ok());
  EXPECT_NE(long_chain.error().message().find("nested too deeply"), std::string::npos);
  // 300 parentheses pass the limit of 256 on nesting in the expression itself.
  std::string deep(300, '(');
  deep += "a" + std::string(300, ')');
  auto d = jmespath::Expression::Compile(deep);
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().message().find("nested too deeply"), std::string::npos);
}

}  // namespace
}  // namespace morva::impl::pure
