/*
 * Runs assignments and statements against in-memory targets and compares the resulting cell,
 * metadata or variable table, or the exact error text. The pointers in an AssignmentContext decide
 * what can be written, and a null one is how the tests reach the errors for an unavailable target.
 * An Error converts to true when it holds a failure, so ASSERT_FALSE around Apply or Run demands
 * success.
 */
#include "morva/internal/tarquish/mapping/statement.h"

#include <gtest/gtest.h>

#include "morva/internal/message/part.h"
#include "morva/internal/tarquish/testutil/builder.h"

namespace morva::tarquish::mapping {
namespace {

using testutil::Bool;
using testutil::Fail;
using testutil::Int;
using testutil::JSON;
using testutil::Lit;
using testutil::Str;
using testutil::ToJSON;
using value::Value;

// The cell after assigning v at path onto start ("nothing", "delete" or JSON), or the error.
std::string AssignAt(const std::string& start, std::vector<std::string> path, Value v) {
  // These two words give cells that JSON text cannot express; a start of null is a real null
  // value.
  Value cell = start == "nothing"  ? Value::Nothing()
               : start == "delete" ? Value::Delete()
                                   : JSON(start);
  query::VarTable vars;
  const AssignmentContext ctx{&vars, nullptr, &cell};
  Error err = NewJSONAssignment(std::move(path))->Apply(std::move(v), ctx);
  if (err) return "error: " + err.message();
  return ToJSON(cell);
}

TEST(JSONAssignmentTest, SettingAndDeletingAtPaths) {
  struct Case {
    std::string start;
    // Segments are raw keys: a * deletes the key of that name, and a dot inside one is written ~1
    // in messages.
    std::vector<std::string> path;
    Value v;
    std::string want;
  };
  // Nothing, a null root or field, and missing steps give way to new objects, but other scalars
  // and the delete marker refuse a deeper path. In an array - appends, while a number must name an
  // existing element: with [1,2], index 1 is replaced and index 2 fails. Errors count segments
  // from 0, so the 2 of a.2 is segment '1'. An index delete works on a nested array but leaves a
  // root array unchanged.
  const Case cases[] = {
      {"nothing", {"a", "b"}, Value::Int(1), R"({"a":{"b":1}})"},
      {"nothing", {"a"}, Value::Delete(), "{}"},
      {"null", {"a"}, Value::Int(1), R"({"a":1})"},
      {"5",
       {"a"},
       Value::Int(1),
       "error: unable to set target path a as the value of the root was a non-object type "
       "(number)"},
      {"delete",
       {"a"},
       Value::Int(1),
       "error: unable to set target path a as the value of the root was a non-object type "
       "(delete)"},
      {R"({"a":"x"})",
       {"a", "b"},
       Value::Int(1),
       "error: unable to set target path a.b as the value of a was a non-object type (string)"},
      {R"({"a":{"b":null}})", {"a", "b", "c"}, Value::Int(1), R"({"a":{"b":{"c":1}}})"},
      {R"({"a":[1,2]})", {"a", "-"}, Value::Int(3), R"({"a":[1,2,3]})"},
      {R"({"a":[1,2]})", {"a", "-", "x"}, Value::Int(3), R"({"a":[1,2,{"x":3}]})"},
      {R"({"a":[1,2]})", {"a", "1"}, Value::Int(9), R"({"a":[1,9]})"},
      {R"({"a":[1,2]})",
       {"a", "2"},
       Value::Int(9),
       "error: unable to set target path a.2: failed to resolve path segment '1': found array but "
       "index '2' exceeded target array size of '2'"},
      {R"({"a":[1,2]})",
       {"a", "x"},
       Value::Int(9),
       "error: unable to set target path a.x: failed to resolve path segment '1': found array but "
       "segment value 'x' could not be parsed into array index: parsing \"x\" as an integer: "
       "invalid syntax"},
      {R"({"a":[1,2]})",
       {"a", "-1"},
       Value::Int(9),
       "error: unable to set target path a.-1: failed to resolve path segment '1': found array "
       "but index '-1' is invalid"},
      {R"({"a":[null]})",
       {"a", "0", "b"},
       Value::Int(9),
       "error: unable to set target path a.0.b: failed to resolve path segment '1': field '0' was "
       "not found"},
      {R"({"a":["t"]})",
       {"a", "0", "b"},
       Value::Int(9),
       "error: unable to set target path a.0.b as the value of a was a non-object type (array)"},
      {"[1,2]", {"-"}, Value::Int(3), "[1,2,3]"},
      {"[1,2]", {"-", "x"}, Value::Int(3), R"([1,2,{"x":3}])"},
      {"[1,2]", {"0"}, Value::Delete(), "[1,2]"},
      {R"({"a":[1,2,3]})", {"a", "1"}, Value::Delete(), R"({"a":[1,3]})"},
      {R"({"a":[1,2,3]})", {"a", "5"}, Value::Delete(), R"({"a":[1,2,3]})"},
      {R"({"a":[1,2,3]})", {"nope", "x"}, Value::Delete(), R"({"a":[1,2,3]})"},
      {R"({"a":{"*":1,"k":2}})", {"a", "*"}, Value::Delete(), R"({"a":{"k":2}})"},
      {"5",
       {"a.b", "c"},
       Value::Int(1),
       "error: unable to set target path a~1b.c as the value of the root was a non-object type "
       "(number)"},
      {R"({"x":1})", {}, Value::String("whole"), "\"whole\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AssignAt(c.start, c.path, c.v), c.want)
        << c.start << " " << query::SliceToDotPath(c.path);
  }
  // The delete marker at the root marks the message for dropping.
  Value cell = JSON(R"({"x":1})");
  ASSERT_FALSE(NewJSONAssignment()->Apply(Value::Delete(), {nullptr, nullptr, &cell}));
  EXPECT_TRUE(cell.is(value::Kind::kDelete));
}

TEST(JSONAssignmentTest, AssignedValuesAreCopies) {
  const Value source = JSON(R"({"a":{"b":1}})");
  Value cell = Value::Nothing();
  const AssignmentContext ctx{nullptr, nullptr, &cell};
  ASSERT_FALSE(NewJSONAssignment()->Apply(source, ctx));
  // If the cell still shared its nested object with source, this write would show up there as 2.
  ASSERT_FALSE(NewJSONAssignment({"a", "b"})->Apply(Value::Int(2), ctx));
  EXPECT_EQ(ToJSON(cell), R"({"a":{"b":2}})");
  EXPECT_EQ(ToJSON(source), R"({"a":{"b":1}})");
}

TEST(MetaAssignmentTest, KeysAndTheWholeMetadata) {
  message::Part part;
  PartMeta meta(&part);
  const AssignmentContext ctx{nullptr, &meta, nullptr};
  // Written on the part directly, which leaves touched alone.
  part.MetaSetMut("b", Value::String("old"));

  // The object replaces the metadata instead of merging into it, so b must be gone.
  ASSERT_FALSE(NewMetaAssignment(std::nullopt)->Apply(JSON(R"({"a":1})"), ctx));
  EXPECT_EQ(part.MetaGet("b"), nullptr);
  EXPECT_EQ(ToJSON(*part.MetaGet("a")), "1");
  EXPECT_TRUE(meta.touched());

  EXPECT_EQ(NewMetaAssignment(std::nullopt)->Apply(Value::String("t"), ctx).message(),
            "setting root meta object requires object value, received: string");
  // The refused string must not have cleared the old metadata.
  EXPECT_NE(part.MetaGet("a"), nullptr);

  ASSERT_FALSE(NewMetaAssignment("obj")->Apply(JSON(R"({"n":[1]})"), ctx));
  EXPECT_EQ(ToJSON(*part.MetaGet("obj")), R"({"n":[1]})");
  ASSERT_FALSE(NewMetaAssignment("missing")->Apply(Value::Delete(), ctx));
  ASSERT_FALSE(NewMetaAssignment("obj")->Apply(Value::Delete(), ctx));
  EXPECT_EQ(part.MetaGet("obj"), nullptr);
  ASSERT_FALSE(NewMetaAssignment(std::nullopt)->Apply(Value::Delete(), ctx));
  EXPECT_EQ(part.MetaGet("a"), nullptr);

  const AssignmentContext none{nullptr, nullptr, nullptr};
  EXPECT_EQ(NewMetaAssignment("k")->Apply(Value::Int(1), none).message(),
            "unable to assign metadata in the current context");
  // No key means all metadata and gives an empty path; an empty string is a key of its own and
  // gives one empty segment.
  EXPECT_EQ(NewMetaAssignment(std::nullopt)->Target().Path.size(), 0u);
  EXPECT_EQ(NewMetaAssignment("")->Target().Path, std::vector<std::string>{""});
}

TEST(VarAssignmentTest, StoreAndDelete) {
  query::VarTable vars;
  const AssignmentContext ctx{&vars, nullptr, nullptr};
  ASSERT_FALSE(NewVarAssignment("x")->Apply(Value::Int(1), ctx));
  EXPECT_EQ(ToJSON(vars.at("x")), "1");
  // The marker erases the entry instead of being stored, so the later read through the same table
  // fails as undefined.
  ASSERT_FALSE(NewVarAssignment("x")->Apply(Value::Delete(), ctx));
  EXPECT_FALSE(vars.contains("x"));
  query::FunctionContext fctx;
  fctx.Vars = &vars;
  EXPECT_EQ(query::NewVarFunction("x")->Exec(fctx).error().message(), "variable 'x' undefined");
  // Erasing a name that is not set succeeds.
  ASSERT_FALSE(NewVarAssignment("gone")->Apply(Value::Delete(), ctx));
  const AssignmentContext none{nullptr, nullptr, nullptr};
  EXPECT_EQ(NewVarAssignment("x")->Apply(Value::Int(1), none).message(),
            "unable to assign variables in the current context");
}

// Points ctx_ at its own cell and variables and leaves Meta null. GoogleTest builds a new fixture
// for each test, but runs within one test share the cell.
class StatementTest : public ::testing::Test {
 protected:
  Error Run(const Statement& s) { return s.Execute(query::FunctionContext(), ctx_); }
  Value cell_ = Value::Nothing();
  query::VarTable vars_;
  AssignmentContext ctx_{&vars_, nullptr, &cell_};
};

TEST_F(StatementTest, NothingAssignsNothing) {
  cell_ = Value::Int(4);
  ASSERT_FALSE(Run(*NewSingleStatement({}, NewJSONAssignment(), Lit(Value::Nothing()))));
  EXPECT_EQ(ToJSON(cell_), "4");
  // The query's own message comes back without a prefix.
  EXPECT_EQ(Run(*NewSingleStatement({}, NewJSONAssignment(), Fail("q"))).message(), "q");
}

TEST_F(StatementTest, RootLevelIf) {
  auto set = [](std::string path, int64_t v) {
    return NewSingleStatement({}, NewJSONAssignment({std::move(path)}), Int(v));
  };
  auto chain = NewRootLevelIfStatement({});
  // Conditions are numbered from 1: the first is false, so the failure of the second is reported
  // as condition 2.
  chain->Add(Bool(false), {set("a", 1)}).Add(Fail("boom"), {set("b", 2)});
  EXPECT_EQ(Run(*chain).message(), "failed to check if condition 2: boom");

  auto text = NewRootLevelIfStatement({});
  // Text is not converted: the string true is refused as a condition.
  text->Add(Str("true"), {set("a", 1)});
  EXPECT_EQ(Run(*text).message(), "string literal resolved to a non-boolean value true (string)");
  auto null_cond = NewRootLevelIfStatement({});
  // A null literal is evaluated and refused, unlike a null query pointer, which marks the else.
  null_cond->Add(Lit(Value()), {set("a", 1)});
  EXPECT_EQ(Run(*null_cond).message(), "null literal resolved to a non-boolean value null (null)");

  auto all_false = NewRootLevelIfStatement({});
  all_false->Add(Bool(false), {set("a", 1)});
  EXPECT_FALSE(Run(*all_false));
  // Also shows that none of the failed runs above wrote to the shared cell.
  EXPECT_TRUE(cell_.is(value::Kind::kNothing));

  // There is no rollback: b is written, the second statement fails and c is not reached.
  auto taken = NewRootLevelIfStatement({});
  taken->Add(Bool(false), {set("a", 1)})
      .Add(nullptr,
           {set("b", 2), NewSingleStatement({}, NewJSONAssignment(), Fail("stop")), set("c", 3)});
  EXPECT_EQ(Run(*taken).message(), "stop");
  EXPECT_EQ(ToJSON(cell_), R"({"b":2})");

  std::vector<TargetPath> targets = taken->AssignmentTargets();
  // Targets come from all branches, run or not, in order of adding: a, b, the root with its empty
  // path, then c.
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(targets[0].Path, std::vector<std::string>{"a"});
  EXPECT_EQ(targets[3].Path, std::vector<std::string>{"c"});
}

}  // namespace
}  // namespace morva::tarquish::mapping
