/*
 * Checks how object and array literals, field references, metadata reads and variable reads are
 * built, evaluated and analysed. A literal whose parts are constants folds to a plain value when
 * it is built, while one with a query among its parts becomes a function to run against a
 * document. The table-driven evaluations go through Eval, which turns a result or an error into
 * one text to compare. The tests of missing contexts and of metadata fill a FunctionContext by
 * hand, because what is absent from it decides which error a read gives.
 */
#include "morva/internal/tarquish/query/literal.h"

#include <gtest/gtest.h>

#include "morva/internal/message/part.h"
#include "morva/internal/tarquish/query/errors.h"
#include "morva/internal/tarquish/query/methods.h"
#include "morva/internal/tarquish/testutil/builder.h"

namespace morva::tarquish::query {
namespace {

using testutil::Fail;
using testutil::Int;
using testutil::JSON;
using testutil::Lit;
using testutil::Str;
using testutil::This;
using testutil::ToJSON;
using value::Value;
using Op = ArithmeticOperator;

// Evaluates fn with doc as this.
Result<Value> On(const FunctionPtr& fn, const Value& doc) {
  // Only the current value is set here; metadata, variables and the new root stay unset, so a
  // function that needs one of them has to be run with its own context.
  return fn->Exec(FunctionContext().WithValue(doc));
}

// Failures come back with the prefix "error: ", so a table can hold expected values and expected
// errors in the same string column.
std::string Eval(const FunctionPtr& fn, const Value& doc) {
  Result<Value> v = On(fn, doc);
  return v.ok() ? ToJSON(*v) : "error: " + v.error().message();
}

// A later pair replaces an earlier one, so "a" ends as 2. A marker leaves its pair out and does
// not erase what came before: "d" is set to 4, the later Nothing is skipped, and 4 stays.
TEST(MapLiteralTest, ConstantPairsFoldWithMarkersAndDuplicates) {
  Result<LiteralOrFunction> r = NewMapLiteral({
      {std::string("a"), Int(1)},
      {std::string("b"), Lit(Value::Delete())},
      {Str("c"), Lit(Value::Nothing())},
      {std::string("a"), Int(2)},
      {std::string("d"), Int(4)},
      {std::string("d"), Lit(Value::Nothing())},
  });
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The variant must hold a Value, which shows that the folding happened at construction and that
  // no function is left to run.
  ASSERT_TRUE(std::holds_alternative<Value>(*r));
  EXPECT_EQ(ToJSON(std::get<Value>(*r)), R"({"a":2,"d":4})");
}

// One query among the pairs is enough to keep the literal a function, even though "k" is constant.
// The expected text has its keys in sorted order, not in the order of the pairs.
TEST(MapLiteralTest, DynamicPairsEvaluatePerMessage) {
  Result<LiteralOrFunction> r = NewMapLiteral({
      {std::string("k"), Int(1)},
      {std::string("gone"), This("missing_marker")},
      {std::string("n"), This("n")},
      {This("key"), This("v")},
      {This("bytes_key"), Int(3)},
  });
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(std::holds_alternative<FunctionPtr>(*r));
  const FunctionPtr fn = std::get<FunctionPtr>(*r);
  EXPECT_EQ(fn->Annotation(), "object literal");
  Value doc = JSON(R"({"key":"dyn","v":true,"n":null})");
  // The byte string and the delete marker have no JSON spelling, so they are put into the document
  // by hand. The byte string shows that a key query may give bytes as well as text, and the marker
  // shows that its pair is left out, while the null in "n" is kept.
  doc.mutable_object().insert_or_assign(value::Bytes("bytes_key"),
                                        Value::ByteString(value::Bytes("raw")));
  doc.mutable_object().insert_or_assign(value::Bytes("missing_marker"), Value::Delete());
  EXPECT_EQ(Eval(fn, doc), R"({"dyn":true,"k":1,"n":null,"raw":3})");
}

// With an empty document x is null, so each pipe falls through to its marker and the key
// disappears. The plain null of "z" stays, which separates a null result from a marker.
TEST(MapLiteralTest, MarkersFromQueriesLeaveTheirKeysOut) {
  Result<LiteralOrFunction> r = NewMapLiteral({
      {std::string("d"), testutil::Arith({This("x"), Lit(Value::Delete())}, {Op::ArithmeticPipe})},
      {std::string("n"), testutil::Arith({This("x"), Lit(Value::Nothing())}, {Op::ArithmeticPipe})},
      {std::string("z"), This("x")},
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Eval(std::get<FunctionPtr>(*r), JSON("{}")), R"({"z":null})");
}

TEST(MapLiteralTest, KeyAndValueFailures) {
  // A constant key of the wrong type is refused when the literal is built, before there is any
  // document.
  Result<LiteralOrFunction> constant_key = NewMapLiteral({{Int(5), Int(1)}});
  ASSERT_FALSE(constant_key.ok());
  EXPECT_EQ(constant_key.error().message(), "object keys must be strings, received: int64");

  // These keys and values are known only during evaluation, so building succeeds in each case and
  // the error appears in Eval.
  struct Case {
    std::vector<std::pair<MapKey, FunctionPtr>> pairs;
    std::string error;
  };
  std::vector<Case> cases;
  // JSON numbers keep their text, whose kind is "number".
  cases.push_back({{{This("num"), Int(1)}}, "mapping returned invalid key type: number"});
  cases.push_back({{{This("nope"), Int(1)}}, "mapping returned invalid key type: null"});
  cases.push_back({{{Fail("no key"), Int(1)}}, "failed to resolve key: no key"});
  cases.push_back(
      {{{std::string("k"), Fail("no value")}}, "failed to resolve 'k' value: no value"});
  // The loop variable is a mutable reference because the pairs are moved out of the case; the
  // error text is still intact for the comparison after it.
  for (Case& c : cases) {
    Result<LiteralOrFunction> r = NewMapLiteral(std::move(c.pairs));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Eval(std::get<FunctionPtr>(*r), JSON(R"({"num":5})")), "error: " + c.error);
  }
}

TEST(ArrayLiteralTest, FoldsConstantsAndDropsMarkers) {
  LiteralOrFunction folded = NewArrayLiteral({Int(1), Lit(Value::Nothing()), Int(3)});
  ASSERT_TRUE(std::holds_alternative<Value>(folded));
  EXPECT_EQ(ToJSON(std::get<Value>(folded)), "[1,3]");

  // A null element keeps its place and a marker does not: of the four elements 1, null, deleted
  // and "x", three remain.
  LiteralOrFunction dynamic = NewArrayLiteral(
      {Int(1), This("n"), testutil::Arith({This("x"), Lit(Value::Delete())}, {Op::ArithmeticPipe}),
       This("s")});
  ASSERT_TRUE(std::holds_alternative<FunctionPtr>(dynamic));
  const FunctionPtr fn = std::get<FunctionPtr>(dynamic);
  EXPECT_EQ(fn->Annotation(), "array literal");
  EXPECT_EQ(Eval(fn, JSON(R"({"n":null,"s":"x"})")), R"([1,null,"x"])");
  // An element's error comes back as it is.
  const FunctionPtr failing = std::get<FunctionPtr>(NewArrayLiteral({Fail("bad element")}));
  EXPECT_EQ(Eval(failing, JSON("{}")), "error: bad element");
}

TEST(FieldTest, PathResolution) {
  const Value doc = JSON(R"({"a":[{"b":1},{"c":2},{"b":3}],"e":[],"a.b":"dotted","s":"text",
                              "n":{"x":{"y":[10,20]}}})");
  // Both columns are text: the path as a query would write it, and the JSON of the value it should
  // find.
  struct Case {
    std::string path;
    std::string want;
  };
  // A path that leads nowhere gives null and not an error, whether by a missing key, an index out
  // of range, a negative index or a step into text. A wildcard collects only the elements where
  // the rest of the path resolves, so "a.*.b" skips the middle element and gives [1,3]; if none
  // resolves, or the array is empty, the result is null and not []. In a segment "~1" stands for a
  // dot, so "a~1b" reads the single key "a.b".
  const Case cases[] = {
      {"a.*.b", "[1,3]"},
      {"e.*", "null"},
      {"a.-1", "null"},
      {"a.x", "null"},
      {"a.9", "null"},
      {"a.1.c", "2"},
      {"a~1b", "\"dotted\""},
      {"s.x", "null"},
      {"n.x.y.1", "20"},
      {"a.*.nope", "null"},
      {"a.+1.c", "2"},
      {"", ToJSON(doc)},
      {"a.*", ToJSON(doc.object().find(std::string_view("a"))->second)},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(NewFieldFunction(c.path), doc), c.want) << c.path;
  // Nested wildcards give nested arrays.
  EXPECT_EQ(Eval(NewFieldFunction("m.*.*.v"), JSON(R"({"m":[[{"v":1},{"v":2}],[{"v":3}]]})")),
            "[[1,2],[3]]");
}

TEST(FieldTest, Annotations) {
  struct Case {
    FunctionPtr fn;
    std::string annotation;
  };
  // Annotations end up in error texts, so their exact wording matters. The escaped "a~1b" is
  // written back escaped, and a literal built with a name of its own shows that name instead of
  // its type.
  const Case cases[] = {
      {NewFieldFunction(""), "field `this`"},
      {NewFieldFunction("a~1b"), "field `this.a~1b`"},
      {NewRootFieldFunction("x.y"), "field `root.x.y`"},
      {NewRootFieldFunction(""), "field `root`"},
      {NewNamedContextFieldFunction("item", "z"), "field `item.z`"},
      {NewMetaFunction("topic"), "meta field topic"},
      {NewMetaFunction(""), "meta object"},
      {NewVarFunction("v"), "variable v"},
      {Lit(Value::Int(1)), "number literal"},
      {Lit(Value::MakeObject()), "object literal"},
      {Lit(Value()), "null literal"},
      {NewLiteralFunction("method x", Value()), "method x"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fn->Annotation(), c.annotation);
}

TEST(FieldTest, MissingContexts) {
  // The empty path and a longer path have different messages, as only the second has something to
  // name.
  EXPECT_EQ(NewFieldFunction("")->Exec(FunctionContext()).error().message(),
            "context was undefined");
  Error err = NewFieldFunction("a.b")->Exec(FunctionContext()).error();
  EXPECT_EQ(err.message(), "context was undefined, unable to reference `a.b`");
  // The error's type is checked besides its text, so that code can recognise a missing context
  // without comparing messages.
  EXPECT_NE(vt::core::As<ErrNoContext>(err), nullptr);
  EXPECT_EQ(NewRootFieldFunction("a")->Exec(FunctionContext()).error().message(),
            "unable to reference `root` from this context");
  EXPECT_EQ(NewNamedContextFieldFunction("x", "")->Exec(FunctionContext()).error().message(),
            "named context x was not found");

  // A fresh mapping's root is nothing; a path into it is null.
  Value cell = Value::Nothing();
  FunctionContext ctx;
  // The context holds only a pointer to the cell, so the cell must outlive each evaluation that
  // uses it.
  ctx.NewValue = &cell;
  EXPECT_TRUE(NewRootFieldFunction("")->Exec(ctx)->is(value::Kind::kNothing));
  EXPECT_TRUE(NewRootFieldFunction("a")->Exec(ctx)->is_null());
}

TEST(FieldTest, Analysis) {
  const TargetsContext ctx;
  TargetsResult plain = NewFieldFunction("a.b")->QueryTargets(ctx);
  EXPECT_EQ(plain.paths,
            (std::vector<TargetPath>{NewTargetPath(TargetType::TargetValue, {"a", "b"})}));
  // The paths a field reports are also the values its resulting context carries, which is what
  // lets a following access extend them.
  EXPECT_EQ(plain.ctx.Value(), plain.paths);

  // Inside the argument of a map-on-value, a field extends the target's paths.
  Result<FunctionPtr> mapped = NewMapMethod(NewFieldFunction("x"), NewFieldFunction("y"));
  // The target's own path comes first, then the query's path, which starts from the target: "y"
  // under "x" is reported as x.y.
  EXPECT_EQ(mapped.value()->QueryTargets(ctx).paths,
            (std::vector<TargetPath>{NewTargetPath(TargetType::TargetValue, {"x"}),
                                     NewTargetPath(TargetType::TargetValue, {"x", "y"})}));

  // A context name that the analysis does not know gives no paths and no failure.
  EXPECT_TRUE(NewNamedContextFieldFunction("unknown", "a")->QueryTargets(ctx).paths.empty());
  EXPECT_EQ(NewMetaFunction("k")->QueryTargets(ctx).paths,
            (std::vector<TargetPath>{NewTargetPath(TargetType::TargetMetadata, {"k"})}));
  EXPECT_EQ(NewVarFunction("v")->QueryTargets(ctx).paths,
            (std::vector<TargetPath>{NewTargetPath(TargetType::TargetVariable, {"v"})}));
}

TEST(MetaAndVarTest, ReadsAndFailures) {
  message::Part part;
  FunctionContext ctx;
  // Without a message the read fails for a single key and for the whole object alike.
  EXPECT_EQ(NewMetaFunction("a")->Exec(ctx).error().message(),
            "metadata cannot be queried in this context");
  EXPECT_EQ(NewMetaFunction("")->Exec(ctx).error().message(),
            "metadata cannot be queried in this context");
  // From here on a missing key is null and no longer an error. The context points at the part, so
  // the metadata set below is seen without attaching it again.
  ctx.NewMeta = &part;
  EXPECT_EQ(ToJSON(*NewMetaFunction("")->Exec(ctx)), "{}");
  EXPECT_TRUE(NewMetaFunction("a")->Exec(ctx)->is_null());
  part.MetaSetMut("a", Value::Int(7));
  part.MetaSetMut("b", Value::String("x"));
  EXPECT_EQ(ToJSON(*NewMetaFunction("a")->Exec(ctx)), "7");
  EXPECT_EQ(ToJSON(*NewMetaFunction("")->Exec(ctx)), R"({"a":7,"b":"x"})");

  // A missing table and a missing name in a present table are separate errors. Unlike metadata, an
  // unknown variable does not read as null; only a variable that stores null does.
  EXPECT_EQ(NewVarFunction("x")->Exec(ctx).error().message(), "variables were undefined");
  VarTable vars;
  vars["n"] = Value();
  ctx.Vars = &vars;
  EXPECT_EQ(NewVarFunction("x")->Exec(ctx).error().message(), "variable 'x' undefined");
  EXPECT_TRUE(NewVarFunction("n")->Exec(ctx)->is_null());
}

}  // namespace
}  // namespace morva::tarquish::query
