/*
 * Tests path access, map-on-value and negation, first through the builders and then partly through
 * the registered constructors. Computed supplies a target that is not a field reference, so the
 * access stays a node of its own where a plain field would absorb it. Results and errors are
 * compared as text through Eval, while annotations and reported paths show what shape the built
 * tree has.
 */
#include "morva/internal/tarquish/query/methods.h"

#include <gtest/gtest.h>

#include "morva/internal/tarquish/query/arithmetic.h"
#include "morva/internal/tarquish/testutil/builder.h"
#include "morva/internal/tarquish/testutil/standins.h"

namespace morva::tarquish::query {
namespace {

using testutil::Bool;
using testutil::Fail;
using testutil::Int;
using testutil::JSON;
using testutil::Lit;
using testutil::Str;
using testutil::This;
using testutil::ToJSON;
using value::Value;

std::string Eval(const FunctionPtr& fn, const Value& doc) {
  Result<Value> v = fn->Exec(FunctionContext().WithValue(doc));
  return v.ok() ? ToJSON(*v) : "error: " + v.error().message();
}

// A query whose result is not a stored path: this.<path> mapped through itself.
FunctionPtr Computed(std::string_view path) { return NewMapMethod(This(path), This()).value(); }

TEST(GetTest, MergesIntoFieldsAndPathAccesses) {
  // The access on a field leaves one longer field reference, which the annotation shows: it reads
  // "field" and not "path".
  const FunctionPtr on_field = NewGetMethod(This("x"), "a.b").value();
  EXPECT_EQ(on_field->Annotation(), "field `this.x.a.b`");
  EXPECT_EQ(Eval(on_field, JSON(R"({"x":{"a":{"b":7}}})")), "7");

  const FunctionPtr twice = NewGetMethod(NewGetMethod(Computed("x"), "a").value(), "b").value();
  EXPECT_EQ(twice->Annotation(), "path `a.b`");
  EXPECT_EQ(Eval(twice, JSON(R"({"x":{"a":{"b":8}}})")), "8");
  std::vector<std::string> paths;
  for (const TargetPath& p : twice->QueryTargets(TargetsContext()).paths) {
    paths.push_back(SliceToDotPath(p.Path));
  }
  // The target (x mapped through this) reads x twice; the access extends what it stands for.
  EXPECT_EQ(paths, (std::vector<std::string>{"x", "x", "x.a.b"}));
}

TEST(GetTest, Paths) {
  const Value doc =
      JSON(R"({"a.b":1,"":"empty","arr":[{"b":1},{"c":2},{"b":3}],"s":"t","n":null})");
  struct Case {
    std::string target;
    std::string path;
    std::string want;
  };
  // These cases give the same answers as a field path would: null for an index out of range or a
  // step into text or null, and a wildcard that skips elements without the key. In the last one
  // the empty path looks for the key "" in {"b":1} and finds nothing.
  const Case cases[] = {
      {"", "a~1b", "1"},
      {"arr", "1", R"({"c":2})"},
      {"arr", "-1", "null"},
      {"arr", "9", "null"},
      {"arr", "*", R"([{"b":1},{"c":2},{"b":3}])"},
      {"arr", "*.b", "[1,3]"},
      {"s", "x", "null"},
      {"n", "x", "null"},
      {"arr.0", "", "null"},
  };
  for (const Case& c : cases) {
    // Computed keeps the target from being merged with the path, so the lookup goes through the
    // path access node.
    EXPECT_EQ(Eval(NewGetMethod(Computed(c.target), c.path).value(), doc), c.want)
        << c.target << " / " << c.path;
  }
  // The empty path is the key "".
  EXPECT_EQ(Eval(NewGetMethod(Computed(""), "").value(), doc), "\"empty\"");
  EXPECT_EQ(Eval(NewGetMethod(Lit(Value::Time(value::Timestamp())), "a").value(), doc), "null");
  // An error of the target passes through unchanged and does not turn into null.
  EXPECT_EQ(Eval(NewGetMethod(Fail("target"), "a").value(), doc), "error: target");
}

TEST(GetTest, ThroughTheRegistry) {
  const parser::Context ctx = testutil::StandInContext();
  const Value doc = JSON(R"({"o":{"k1":"v1","k2":"v2"},"p":"k2"})");
  // A path given as a query is resolved per execution.
  Result<FunctionPtr> dynamic = testutil::CallMethod(ctx, This("o"), "get", {This("p")});
  ASSERT_TRUE(dynamic.ok()) << dynamic.error().message();
  EXPECT_EQ(Eval(*dynamic, doc), "\"v2\"");
  // A literal argument is known at build time, so the result is already the merged field
  // reference, unlike the dynamic case above.
  Result<FunctionPtr> literal = testutil::CallMethod(ctx, This("o"), "get", {Str("k1")});
  EXPECT_EQ((*literal)->Annotation(), "field `this.o.k1`");
  // The wrong type is caught while the arguments are converted, so the message starts with the
  // parameter's name.
  EXPECT_EQ(testutil::CallMethod(ctx, This("o"), "get", {Int(5)}).error().message(),
            "field path: wrong argument type, expected string, got number");

  // The constructors read their arguments strictly.
  std::vector<Value> five{FunctionValue(Int(5))};
  // Parameters of any type let the number through conversion, so the checks inside the
  // constructors are the ones under test. The omitted optional "query" leaves a null slot, hence
  // "got null" below.
  Params any = Params::NewParams().Add(ParamAny("path", "")).Add(ParamAny("query", "").Optional());
  ParsedParamsPtr args = any.PopulateNameless(five).value();
  EXPECT_EQ(getMethodCtor(This(), args).error().message(), "expected string value, got number (5)");
  EXPECT_EQ(mapMethod(This(), args).error().message(), "expected query expression value, got null");
}

TEST(MapMethodTest, RunsTheQueryOnTheTarget) {
  const FunctionPtr sum =
      testutil::Arith({This("a"), This("b")}, {ArithmeticOperator::ArithmeticAdd});
  const FunctionPtr fn = NewMapMethod(This("o"), sum).value();
  EXPECT_EQ(Eval(fn, JSON(R"({"o":{"a":2,"b":3}})")), "5");
  // The map takes the annotation of its query, and the sum's annotation is that of its last
  // operand.
  EXPECT_EQ(fn->Annotation(), "field `this.b`");
  // Both sides would fail; the target's error shows that the target runs first and the query is
  // not reached.
  EXPECT_EQ(Eval(NewMapMethod(Fail("target"), Fail("query")).value(), JSON("{}")), "error: target");
}

TEST(NotTest, NegatesBooleansOnly) {
  const Value doc = JSON(R"({"t":true,"n":null})");
  EXPECT_EQ(Eval(NewNotMethod(This("t")), doc), "false");
  EXPECT_EQ(Eval(NewNotMethod(This("n")), doc),
            "error: expected bool value, got null from field `this.n`");
  EXPECT_EQ(Eval(NewNotMethod(Int(1)), doc),
            "error: expected bool value, got number from number literal (1)");
  EXPECT_EQ(Eval(NewNotMethod(Fail("inner")), doc), "error: inner");
  EXPECT_EQ(NewNotMethod(This("t"))->Annotation(), "not field `this.t`");
  // Negation reads nothing by itself, so it reports just its target's paths.
  EXPECT_EQ(NewNotMethod(This("t"))->QueryTargets(TargetsContext()).paths,
            (std::vector<TargetPath>{NewTargetPath(TargetType::TargetValue, {"t"})}));
  // The registered constructor ignores its arguments.
  EXPECT_EQ(Eval(notMethodCtor(Bool(false), nullptr).value(), doc), "true");
}

}  // namespace
}  // namespace morva::tarquish::query
