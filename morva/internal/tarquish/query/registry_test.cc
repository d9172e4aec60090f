#include "morva/internal/tarquish/query/registry.h"

#include <gtest/gtest.h>

#include <atomic>

#include "morva/internal/tarquish/query/errors.h"
#include "morva/internal/tarquish/query/methods.h"
#include "morva/internal/tarquish/testutil/builder.h"
#include "morva/internal/tarquish/testutil/standins.h"

namespace morva::tarquish::query {
namespace {

using testutil::CallFunction;
using testutil::CallMethod;
using testutil::Fail;
using testutil::Int;
using testutil::JSON;
using testutil::Str;
using testutil::This;
using testutil::ToJSON;
using value::Value;

FunctionCtor Constant(int64_t v) {
  return [v](const ParsedParamsPtr&) -> Result<FunctionPtr> { return Int(v); };
}

parser::Context ContextOf(std::shared_ptr<FunctionSet> f, std::shared_ptr<MethodSet> m) {
  return parser::Context(std::move(f), std::move(m), parser::NewDisabledImporter());
}

std::string Eval(const Result<FunctionPtr>& fn, const Value& doc = Value()) {
  if (!fn.ok()) return "parse error: " + fn.error().message();
  Result<Value> v = (*fn)->Exec(FunctionContext().WithValue(doc));
  return v.ok() ? ToJSON(*v) : "error: " + v.error().message();
}

TEST(RegistryTest, NamesAndReplacement) {
  auto set = FunctionSet::New();
  EXPECT_EQ(set->Add(NewFunctionSpec(FunctionCategoryGeneral, "Upper", ""), Constant(1)).message(),
            "function name 'Upper' does not match the required regular expression "
            "/^[a-z0-9]+(_[a-z0-9]+)*$/");
  EXPECT_EQ(MethodSet::New()->Add(NewMethodSpec("to-upper", ""), nullptr).message(),
            "method name 'to-upper' does not match the required regular expression "
            "/^[a-z0-9]+(_[a-z0-9]+)*$/");
  EXPECT_EQ(set->Add(NewFunctionSpec(FunctionCategoryGeneral, "dup", "")
                         .Param(ParamString("a", ""))
                         .Param(ParamString("a", "")),
                     Constant(1))
                .message(),
            "duplicate parameter name: a");

  ASSERT_FALSE(set->Add(NewFunctionSpec(FunctionCategoryGeneral, "f", "first"), Constant(1)));
  ASSERT_FALSE(set->Add(NewFunctionSpec(FunctionCategoryGeneral, "f", "second"), Constant(2)));
  const parser::Context ctx = ContextOf(set, MethodSet::New());
  EXPECT_EQ(Eval(CallFunction(ctx, "f")), "2");
  EXPECT_EQ(set->Docs().size(), 1u);

  auto [params, err] = set->Params("nope");
  EXPECT_TRUE(params.Variadic);
  EXPECT_EQ(err.message(), "unrecognised function 'nope'");
  EXPECT_NE(vt::core::As<badFunctionErr>(err), nullptr);
  EXPECT_EQ(set->Init("nope", nullptr).error().message(), "unrecognised function 'nope'");
  EXPECT_EQ(MethodSet::New()->Init("nope", This(), nullptr).error().message(),
            "unrecognised method 'nope'");
  // A call built without arguments hands the constructor an empty list to read.
  EXPECT_EQ(testutil::StandInContext().Methods->Init("get", This(), nullptr).error().message(),
            "parameter path not found");
}

TEST(RegistryTest, DynamicArgumentsRebuildPerExecution) {
  auto set = FunctionSet::New();
  auto builds = std::make_shared<std::atomic<int>>(0);
  ASSERT_FALSE(
      set->Add(NewFunctionSpec(FunctionCategoryGeneral, "echo", "").Param(ParamInt64("x", "")),
               [builds](const ParsedParamsPtr& args) -> Result<FunctionPtr> {
                 builds->fetch_add(1);
                 Result<int64_t> x = args->FieldInt64("x");
                 if (!x.ok()) return x.error();
                 if (*x < 0) return Error("negative");
                 return Int(*x * 10);
               }));
  const parser::Context ctx = ContextOf(set, MethodSet::New());

  Result<FunctionPtr> constant = CallFunction(ctx, "echo", {Int(2)});
  EXPECT_EQ(builds->load(), 1);
  EXPECT_EQ(Eval(constant), "20");
  EXPECT_EQ(Eval(constant), "20");
  EXPECT_EQ(builds->load(), 1);
  EXPECT_EQ(Eval(CallFunction(ctx, "echo", {Int(-1)})), "parse error: negative");

  Result<FunctionPtr> dynamic = CallFunction(ctx, "echo", {This("n")});
  ASSERT_TRUE(dynamic.ok());
  EXPECT_EQ((*dynamic)->Annotation(), "function echo");
  const int before = builds->load();
  EXPECT_EQ(Eval(dynamic, JSON(R"({"n":3})")), "30");
  EXPECT_EQ(Eval(dynamic, JSON(R"({"n":4})")), "40");
  EXPECT_EQ(builds->load(), before + 2);
  // A constructor error of a dynamic call surfaces per message.
  EXPECT_EQ(Eval(dynamic, JSON(R"({"n":-5})")), "error: negative");
  EXPECT_EQ(Eval(CallFunction(ctx, "echo", {Fail("boom")})),
            "error: function 'echo': failed to extract input arg 'x': boom");
  std::vector<TargetPath> paths = (*dynamic)->QueryTargets(TargetsContext()).paths;
  EXPECT_EQ(paths, (std::vector<TargetPath>{NewTargetPath(TargetType::TargetValue, {"n"})}));
}

TEST(RegistryTest, DeactivatedSetsParseButDoNotRun) {
  const parser::Context live = testutil::StandInContext();
  const parser::Context off = live.Deactivated();
  EXPECT_FALSE(live.Functions->disabled());
  EXPECT_TRUE(off.Functions->SharesTableWith(*live.Functions));
  EXPECT_EQ(Eval(CallFunction(off, "deleted", {Int(1)})),
            "parse error: wrong number of arguments, expected 0, got 1");
  EXPECT_EQ(Eval(CallFunction(off, "deleted")), "error: this function has been disabled");
  EXPECT_EQ(Eval(CallMethod(off, This(), "uppercase")), "error: this method has been disabled");
  EXPECT_EQ((*CallFunction(off, "deleted"))->Annotation(), "function deleted");
  // Registering through the deactivated set reaches the source.
  ASSERT_FALSE(
      off.Functions->Add(NewFunctionSpec(FunctionCategoryGeneral, "later", ""), Constant(7)));
  EXPECT_EQ(Eval(CallFunction(live, "later")), "7");
  EXPECT_TRUE(off.Functions->OnlyPure()->disabled());
}

TEST(RegistryTest, DerivedSetsAreSnapshots) {
  const parser::Context ctx = testutil::StandInContext();
  auto names = [](const std::vector<FunctionSpec>& docs) {
    std::vector<std::string> out;
    for (const FunctionSpec& s : docs) out.push_back(s.Name);
    return out;
  };
  EXPECT_EQ(names(ctx.Functions->Docs()),
            (std::vector<std::string>{"batch_size", "content", "deleted", "impure_now"}));
  EXPECT_EQ(names(ctx.Functions->OnlyPure()->Docs()),
            (std::vector<std::string>{"batch_size", "content", "deleted"}));
  EXPECT_EQ(names(ctx.Functions->OnlyPure()->NoMessage()->Docs()),
            (std::vector<std::string>{"batch_size", "deleted"}));
  auto copy = ctx.Functions->Without({"not_there"});
  EXPECT_EQ(names(copy->Docs()), names(ctx.Functions->Docs()));
  ASSERT_FALSE(
      ctx.Functions->Add(NewFunctionSpec(FunctionCategoryGeneral, "added", ""), Constant(1)));
  EXPECT_EQ(copy->Docs().size(), 4u);

  auto mset = MethodSet::New();
  for (const char* n : {"zeta", "alpha", "mid"}) {
    ASSERT_FALSE(mset->Add(NewMethodSpec(n, ""), notMethodCtor));
  }
  EXPECT_EQ(mset->Add(NewMethodSpec("empty", ""), nullptr).message(),
            "method empty has no constructor");
  std::vector<std::string> order;
  for (const MethodSpec& s : mset->Docs()) order.push_back(s.Name);
  EXPECT_EQ(order, (std::vector<std::string>{"alpha", "mid", "zeta"}));
}

TEST(RegistryTest, SealedTablesRefuseRegistrations) {
  auto set = FunctionSet::New();
  auto off = set->Deactivated();
  set->Seal();
  EXPECT_EQ(set->Add(NewFunctionSpec(FunctionCategoryGeneral, "late", ""), Constant(1)).message(),
            "the function set is sealed: functions are registered during start-up");
  EXPECT_TRUE(off->sealed());
  EXPECT_TRUE(off->Add(NewFunctionSpec(FunctionCategoryGeneral, "late", ""), Constant(1)));
  // A set derived from a sealed one has a table of its own and accepts registrations.
  EXPECT_FALSE(
      set->Without({})->Add(NewFunctionSpec(FunctionCategoryGeneral, "late", ""), Constant(1)));
  auto methods = MethodSet::New();
  methods->Seal();
  EXPECT_EQ(methods->Add(NewMethodSpec("late", ""), nullptr).message(),
            "the method set is sealed: methods are registered during start-up");
}

TEST(RegistryTest, SpecsAndBuilders) {
  MethodSpec deprecated = NewMethodSpec("m", "");
  deprecated.Status = std::string(StatusDeprecated);
  EXPECT_EQ(deprecated.InCategory(MethodCategoryStrings, "d").Categories[0].Category, "Deprecated");
  const MethodSpec base = NewMethodSpec("m", "").InCategory(MethodCategoryStrings, "one");
  const MethodSpec more = base.InCategory(MethodCategoryNumbers, "two");
  EXPECT_EQ(base.Categories.size(), 1u);
  EXPECT_EQ(more.Categories.size(), 2u);
  EXPECT_EQ(more.Beta().Categories[1].Category, "Number Manipulation");

  const ExampleSpec ex = NewExampleSpec("root = this", "s", {"a", "b", "c"});
  ASSERT_EQ(ex.Results.size(), 1u);
  EXPECT_EQ(ex.Results[0], (std::pair<std::string, std::string>("a", "b")));

  EXPECT_EQ(NewDeprecatedFunctionSpec("old", "").Category, "Deprecated");
  EXPECT_EQ(NewHiddenFunctionSpec("h").Status, "hidden");
  EXPECT_EQ(
      NewFunctionSpec(FunctionCategoryGeneral, "f", "").Experimental().AtVersion("4.2").Version,
      "4.2");

  const FunctionSpec spec =
      NewFunctionSpec(FunctionCategoryGeneral, "f", "Does f.",
                      {NewExampleSpec("root = f()", "", {"{}", "1"})})
          .Param(ParamString("s", "Some text.").Optional().Default(Value::String("x")))
          .MarkImpure();
  EXPECT_EQ(
      SpecJSON(spec).value(),
      R"j({"status":"stable","category":"General","name":"f","description":"Does f.",)j"
      R"j("params":{"named":[{"name":"s","description":"Some text.","type":"string",)j"
      R"j("no_dynamic":false,"scalars_to_literal":false,"is_optional":true,"default":"x"}]},)j"
      R"j("examples":[{"mapping":"root = f()","summary":"","results":[["{}","1"]],)j"
      R"j("skip_testing":false}],"impure":true})j");
  EXPECT_EQ(SpecJSON(NewMethodSpec("m", "").VariadicParams().InCategory(MethodCategoryPlugin, ""))
                .value(),
            R"({"status":"stable","name":"m","params":{"variadic":true},"categories":)"
            R"([{"Category":"Plugin","Description":"","Examples":[]}],"impure":false})");
}

TEST(RegistryTest, SimpleFunctionsAndMethods) {
  const parser::Context ctx = testutil::StandInContext();
  Result<FunctionPtr> upper = CallMethod(ctx, This("s"), "uppercase");
  EXPECT_EQ(Eval(upper, JSON(R"({"s":"abc"})")), "\"ABC\"");
  EXPECT_EQ((*upper)->Annotation(), "method uppercase");
  EXPECT_EQ((*upper)->QueryTargets(TargetsContext()).paths,
            (std::vector<TargetPath>{NewTargetPath(TargetType::TargetValue, {"s"})}));
  // The method's own failure names its target; the target's failure passes as it is.
  EXPECT_EQ(Eval(upper, JSON(R"({"s":5})")),
            "error: expected string value, got number from field `this.s` (5)");
  EXPECT_EQ(Eval(CallMethod(ctx, Fail("target"), "uppercase")), "error: target");

  Result<FunctionPtr> deleted = CallFunction(ctx, "deleted");
  EXPECT_EQ((*deleted)->Annotation(), "function deleted");
  EXPECT_TRUE((*deleted)->QueryTargets(TargetsContext()).paths.empty());
  EXPECT_TRUE((*deleted)->Exec(FunctionContext())->is(value::Kind::kDelete));
}

}  // namespace
}  // namespace morva::tarquish::query
