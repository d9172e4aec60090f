/*
 * Checks if, match and lambda nodes both by running them and by listing the paths their analysis
 * reports. Trees are put together with the testutil builders instead of parsed from mapping text,
 * so a failing subexpression or a missing subject can be placed exactly where a case needs it.
 * Eval turns a run into one string, and the table tests compare that string with the expected one.
 * Error texts are compared in full, which makes their wording and their numbering part of what is
 * tested.
 */
#include "morva/internal/tarquish/query/expression.h"

#include <gtest/gtest.h>

#include "morva/internal/tarquish/query/methods.h"
#include "morva/internal/tarquish/testutil/builder.h"
#include "morva/internal/value/coerce.h"

namespace morva::tarquish::query {
namespace {

using testutil::Bool;
using testutil::Fail;
using testutil::Int;
using testutil::JSON;
using testutil::Lambda;
using testutil::Lit;
using testutil::Named;
using testutil::Null;
using testutil::Str;
using testutil::This;
using testutil::ToJSON;
using value::Value;

// Results come back as JSON, so the text value nothing would appear in quotes and cannot be
// confused with the bare word for an absent value. That kind is tested before the JSON conversion.
std::string Eval(const FunctionPtr& fn, const FunctionContext& ctx) {
  Result<Value> v = fn->Exec(ctx);
  if (!v.ok()) return "error: " + v.error().message();
  if (v->is(value::Kind::kNothing)) return "nothing";
  return ToJSON(*v);
}

// Runs fn with doc as the current value, the one that This("a") reads its field from.
std::string Eval(const FunctionPtr& fn, const Value& doc) {
  return Eval(fn, FunctionContext().WithValue(doc));
}

// A constant pattern of a match case, as the grammar builds it.
FunctionPtr Pattern(Value c) {
  // The closure holds its own copy of the constant. It compares the whole current value, which
  // inside a match is the subject, and yields false when there is none.
  return ClosureFunction("case statement", [c](const FunctionContext& ctx) -> Result<Value> {
    const Value* v = ctx.Value();
    return Value::Bool(v != nullptr && value::ICompare(*v, c));
  });
}

// Covers the three outcomes of a condition (true, false or null, anything else) for the leading
// condition and for else-if branches.
TEST(IfTest, BranchesAndTheirErrors) {
  const Value doc = JSON(R"({"t":true,"f":false,"n":null,"s":"true"})");
  struct Case {
    std::string name;
    FunctionPtr fn;
    std::string want;
  };
  // In the null row, n is null, f is false and n is null again, so control passes three conditions
  // and ends at the else with "d". The row whose second else-if fails expects "condition 2", as
  // else-if branches count from 1. An error from the result taken arrives without any added
  // prefix.
  const Case cases[] = {
      {"true", NewIfFunction(This("t"), Str("a"), {}, Str("b")), "\"a\""},
      {"null goes on like false",
       NewIfFunction(This("n"), Str("a"), {{This("f"), Str("b")}, {This("n"), Str("c")}}, Str("d")),
       "\"d\""},
      {"else-if taken", NewIfFunction(This("f"), Str("a"), {{This("t"), Str("b")}}, nullptr),
       "\"b\""},
      {"nothing without else", NewIfFunction(This("f"), Str("a"), {{This("n"), Str("b")}}, nullptr),
       "nothing"},
      {"text true is not a boolean", NewIfFunction(This("s"), Str("a"), {}, nullptr),
       "error: field `this.s` resolved to a non-boolean value true (string)"},
      {"1 is not a boolean", NewIfFunction(Int(1), Str("a"), {}, nullptr),
       "error: number literal resolved to a non-boolean value 1 (int64)"},
      {"first condition fails", NewIfFunction(Fail("boom"), Str("a"), {}, nullptr),
       "error: failed to check if condition: boom"},
      {"second else-if fails",
       NewIfFunction(This("f"), Str("a"), {{This("f"), Str("b")}, {Fail("boom"), Str("c")}},
                     nullptr),
       "error: failed to check if condition 2: boom"},
      {"else-if non-boolean", NewIfFunction(This("f"), Str("a"), {{Str("x"), Str("b")}}, nullptr),
       "error: string literal resolved to a non-boolean value x (string)"},
      {"taken result fails", NewIfFunction(This("t"), Fail("result"), {}, nullptr),
       "error: result"},
  };
  // The row name is printed on a mismatch, since the expected text alone may not tell which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(Eval(c.fn, doc), c.want) << c.name;
  EXPECT_EQ(NewIfFunction(This("t"), Str("a"), {}, nullptr)->Annotation(), "if expression");
}

TEST(IfTest, AnalysisOrder) {
  const FunctionPtr fn = NewIfFunction(This("c"), This("r"), {{This("c2"), This("r2")}}, This("e"));
  std::vector<std::string> got;
  for (const TargetPath& p : fn->QueryTargets(TargetsContext()).paths) got.push_back(p.Path[0]);
  // The else path e comes before c2 and r2, because the else is gathered together with the leading
  // condition and its result.
  EXPECT_EQ(got, (std::vector<std::string>{"c", "r", "e", "c2", "r2"}));
}

// Covers how cases are chosen, which value they see as this, and what the errors say.
TEST(MatchTest, CasesAndTheirErrors) {
  const Value doc = JSON(R"({"x":"b","outer":"o"})");
  struct Case {
    std::string name;
    FunctionPtr fn;
    std::string want;
  };
  // The failing third case expects "match case 2", as cases count from 0. In the row about the
  // value before, x gives "b", which is pushed over the document; the lambda pops it as s, so
  // this.outer is read from the document again and gives "o".
  const Case cases[] = {
      {"no cases", NewMatchFunction(This("x"), {}), "nothing"},
      {"no case taken", NewMatchFunction(This("x"), {{Pattern(Value::String("a")), Int(1)}}),
       "nothing"},
      {"constant pattern",
       NewMatchFunction(This("x"), {{Pattern(Value::String("a")), Int(1)},
                                    {Pattern(Value::String("b")), Int(2)}}),
       "2"},
      {"non-boolean checks are skipped",
       NewMatchFunction(This("x"), {{Str("yes"), Int(1)}, {Null(), Int(2)}, {Bool(true), Int(3)}}),
       "3"},
      {"third case fails",
       NewMatchFunction(This("x"),
                        {{Bool(false), Int(1)}, {Bool(false), Int(2)}, {Fail("boom"), Int(3)}}),
       "error: failed to check match case 2: boom"},
      {"subject fails", NewMatchFunction(Fail("subject"), {{Bool(true), Int(1)}}),
       "error: subject"},
      {"this is the subject", NewMatchFunction(This("x"), {{Bool(true), This()}}), "\"b\""},
      {"the value before is one level below",
       NewMatchFunction(This("x"), {{Bool(true), Lambda("s", This("outer"))}}), "\"o\""},
      {"without subject this is tested",
       NewMatchFunction(nullptr, {{Pattern(JSON(R"({"x":"b","outer":"o"})")), Str("whole")}}),
       "\"whole\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.fn, doc), c.want) << c.name;

  // With no current value at all the subject is null, which a constant null matches.
  EXPECT_EQ(Eval(NewMatchFunction(nullptr, {{Pattern(Value()), Str("null")}}), FunctionContext()),
            "\"null\"");
  EXPECT_EQ(NewMatchFunction(nullptr, {})->Annotation(), "match expression");
}

// Case paths are listed ahead of the subject's own path, and they are prefixed with it.
TEST(MatchTest, AnalysisPaths) {
  auto names = [](const TargetsResult& r) {
    std::vector<std::string> out;
    for (const TargetPath& p : r.paths) out.push_back(SliceToDotPath(p.Path));
    return out;
  };
  const FunctionPtr with_subject = NewMatchFunction(This("x"), {{This("a"), This("b")}});
  EXPECT_EQ(names(with_subject->QueryTargets(TargetsContext())),
            (std::vector<std::string>{"x.a", "x.b", "x"}));
  // Without a subject nothing is prefixed and no path is added for it, so a and b stand alone.
  const FunctionPtr without = NewMatchFunction(nullptr, {{This("a"), This("b")}});
  EXPECT_EQ(names(without->QueryTargets(TargetsContext())), (std::vector<std::string>{"a", "b"}));
}

TEST(MatchTest, AnalysisStopsAtItsBudget) {
  // Each match reads its cases from every path of its subject, so nesting matches as subjects
  // multiplies the paths level by level: 7^12 of them here without a budget.
  FunctionPtr fn = This("s");
  // Three cases with two reads make six paths for every subject path, and the subject's own are
  // kept too, which gives the factor of 7 a level.
  for (int i = 0; i < 12; ++i) {
    fn = NewMatchFunction(fn,
                          {{This("a"), This("b")}, {This("c"), This("d")}, {This("e"), This("f")}});
  }
  const TargetsResult deep = fn->QueryTargets(TargetsContext());
  // The context returned is a copy of the caller's, yet it shows the exhaustion, because copies
  // share one budget.
  EXPECT_TRUE(deep.ctx.Exhausted());
  EXPECT_LE(deep.paths.size(), static_cast<size_t>(8 * TargetsContext::kMaxPaths));
  // Three levels stay well inside it, every path there.
  FunctionPtr shallow = This("s");
  for (int i = 0; i < 3; ++i) shallow = NewMatchFunction(shallow, {{This("a"), This("b")}});
  const TargetsResult r = shallow->QueryTargets(TargetsContext());
  // A fresh TargetsContext brings a new budget, so the exhausted one above does not affect this
  // run.
  EXPECT_FALSE(r.ctx.Exhausted());
  EXPECT_EQ(r.paths.size(), 27u);  // 3 a level: the subject's paths, and a case's two reads of each
}

// The mapped number is pushed over the document; the lambda takes it off again, so this inside the
// body is the document and not the number.
TEST(LambdaTest, BindsThePoppedValue) {
  const Value doc = JSON(R"({"a":"below"})");
  EXPECT_EQ(Eval(NewMapMethod(Int(5), Lambda("x", Named("x"))).value(), doc), "5");
  EXPECT_EQ(Eval(NewMapMethod(Int(5), Lambda("x", This("a"))).value(), doc), "\"below\"");
  EXPECT_EQ(Eval(NewMapMethod(Int(5), Lambda("_", This("a"))).value(), doc), "\"below\"");
  // The name _ pops the value without binding it, so looking it up afterwards fails like any
  // unbound name.
  EXPECT_EQ(Eval(NewMapMethod(Int(5), Lambda("_", Named("_"))).value(), doc),
            "error: named context _ was not found");
  // An inner lambda of the same name shadows the outer one for its body only.
  const FunctionPtr nested =
      NewMapMethod(Int(1), Lambda("x", NewMapMethod(Int(2), Lambda("x", Named("x"))).value()))
          .value();
  // The lookup finds the most recent binding first, so x is 2 and not the outer 1.
  EXPECT_EQ(Eval(nested, doc), "2");

  // An empty context has no value to pop. The message names the lambda's variable, while the
  // wrapped error has no field to name.
  Error err = Lambda("x", Named("x"))->Exec(FunctionContext()).error();
  EXPECT_EQ(err.message(), "failed to capture context x: context was undefined");

  const FunctionPtr fn = Lambda("v", This("k"));
  // The cast confirms that the builder produces the lambda node itself. Its annotation is that of
  // the body, so messages quote the field and do not mention the variable.
  const auto* lambda = dynamic_cast<const NamedContextFunction*>(fn.get());
  ASSERT_NE(lambda, nullptr);
  EXPECT_EQ(lambda->Name(), "v");
  EXPECT_EQ(lambda->Annotation(), "field `this.k`");
}

TEST(LambdaTest, AnalysisBindsTheTargetToTheName) {
  // this.x.(v -> v.y): the name stands for x's paths, so v.y reads x.y.
  const FunctionPtr fn = NewMapMethod(This("x"), Lambda("v", Named("v", "y"))).value();
  std::vector<std::string> got;
  for (const TargetPath& p : fn->QueryTargets(TargetsContext()).paths) {
    got.push_back(SliceToDotPath(p.Path));
  }
  // The plain x comes from the map's target, and x.y from the body read through the name.
  EXPECT_EQ(got, (std::vector<std::string>{"x", "x.y"}));
}

}  // namespace
}  // namespace morva::tarquish::query
