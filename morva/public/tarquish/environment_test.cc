/*
 * Exercises the public environment API end to end against the test language that the fixture
 * starts before each test. Most tests take an environment from NewEnvironment, whose function and
 * method sets are its own copies, derive or register on it, parse mapping text into an executor,
 * then compare results as JSON text and failures as exact messages. Line and column numbers, JSON
 * key order and error wording are therefore part of what is checked. One test also registers on
 * the global environment, to show which environments see the new name.
 */
#include "morva/public/tarquish/environment.h"

#include <gtest/gtest.h>

#include "morva/internal/tarquish/testutil/builder.h"
#include "morva/internal/tarquish/testutil/startup.h"

namespace morva::pub::tarquish {
namespace {

using value::Value;
using vt::core::Error;

class PublicEnvironmentTest : public ::testing::Test {
 protected:
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here and
  // throughout. A fatal failure in SetUp keeps the test body from running.
  void SetUp() override { ASSERT_FALSE(::morva::tarquish::testutil::StartTestLanguage()); }
};

Value JSON(std::string_view s) { return ::morva::tarquish::testutil::JSON(s); }
std::string ToJSON(const Value& v) { return ::morva::tarquish::testutil::ToJSON(v); }

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed parse gives
// null, and callers dereference the result at once, so pass only text that must parse; tests of
// parse failures call Parse directly.
std::shared_ptr<Executor> MustParse(const EnvironmentPtr& env, std::string_view text) {
  Result<std::shared_ptr<Executor>> e = env->Parse(text);
  EXPECT_TRUE(e.ok()) << e.error().message();
  return e.ok() ? *e : nullptr;
}

// Folds both outcomes into one string, so a single comparison covers value and failure. The
// "error: " prefix keeps a failure apart from a JSON result.
std::string Query(const Executor& e, const Value& v) {
  Result<Value> r = e.Query(v);
  return r.ok() ? ToJSON(*r) : "error: " + r.error().message();
}

TEST_F(PublicEnvironmentTest, QueryMarkers) {
  const EnvironmentPtr env = NewEnvironment();
  const Value in = JSON(R"({"foo":"a"})");
  // A mapping that assigns nothing hands the input back.
  EXPECT_EQ(Query(*MustParse(env, "# nothing"), in), R"({"foo":"a"})");
  Result<Value> deleted = MustParse(env, "root = deleted()")->Query(in);
  EXPECT_TRUE(vt::core::Is(deleted.error(), ErrRootDeleted()));
  EXPECT_EQ(deleted.error().message(), "root was deleted");
  EXPECT_EQ(Query(*MustParse(env, "root.foo = this.foo.uppercase()"), in), R"({"foo":"A"})");
  // Variables never carry over from one call to the next.
  const auto vars = MustParse(env, "root = $x | \"unset\"\nlet x = \"set\"");
  // The first statement reads $x before the second sets it, so the right side of | is used. The
  // same executor runs twice: a variable surviving the first run would turn the second result into
  // "set".
  EXPECT_EQ(Query(*vars, in), "\"unset\"");
  EXPECT_EQ(Query(*vars, in), "\"unset\"");
  // A run on a bare value has no message and no metadata.
  EXPECT_EQ(Query(*MustParse(env, "root = batch_size()"), in), "0");
  EXPECT_EQ(Query(*MustParse(env, "root = @topic"), in),
            "error: failed assignment (line 1): metadata cannot be queried in this context");
}

TEST_F(PublicEnvironmentTest, OverlayIsAllOrNothing) {
  const EnvironmentPtr env = NewEnvironment();
  const Value in = JSON(R"({"foo":"a"})");
  Value onto = JSON(R"({"keep":1})");
  ASSERT_FALSE(MustParse(env, "root.foo = this.foo.uppercase()")->Overlay(in, &onto));
  EXPECT_EQ(ToJSON(onto), R"({"foo":"A","keep":1})");

  // With no assignment to apply, a cell holding the nothing marker ends up null rather than
  // keeping the marker.
  Value nothing = Value::Nothing();
  ASSERT_FALSE(MustParse(env, "# nothing")->Overlay(in, &nothing));
  EXPECT_TRUE(nothing.is_null());

  // A failing second statement leaves the cell as it was, the first statement's write included.
  Value untouched = JSON(R"({"keep":1})");
  // Here foo is 5, so uppercase fails in statement 2 after root.a = 1 has already succeeded; the
  // absence of "a" below shows that its write was not kept.
  Error err = MustParse(env, "root.a = 1\nroot.foo = this.foo.uppercase()")
                  ->Overlay(JSON(R"({"foo":5})"), &untouched);
  EXPECT_EQ(err.message(),
            "failed assignment (line 2): expected string value, got number from field `this.foo` "
            "(5)");
  EXPECT_EQ(ToJSON(untouched), R"({"keep":1})");

  Value gone = JSON("{}");
  EXPECT_TRUE(
      vt::core::Is(MustParse(env, "root = deleted()")->Overlay(in, &gone), ErrRootDeleted()));
  // Unlike the failing statement above, a deleted root does change the cell: the error is returned
  // and the cell holds the delete marker.
  EXPECT_TRUE(gone.is(value::Kind::kDelete));
}

TEST_F(PublicEnvironmentTest, ParseErrorsCarryTheirPosition) {
  const EnvironmentPtr env = NewEnvironment();
  Result<std::shared_ptr<Executor>> r = env->Parse("root.a = 1\nroot.b = 2\nroot.c = )");
  ASSERT_FALSE(r.ok());
  const auto* pe = vt::core::As<ParseError>(r.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Line, 3);
  // Columns count from 1: "root.c = " takes nine characters, so the parenthesis is at 10, and the
  // caret in the multi-line form stands beneath it.
  EXPECT_EQ(pe->Column, 10);
  EXPECT_EQ(r.error().message(), "expected query, got: )");
  EXPECT_EQ(pe->Text(), "expected query, got: )");
  EXPECT_EQ(pe->ErrorMultiline(),
            "line 3 char 10: expected query\n  |\n3 | root.c = )\n  |          ^---");

  EXPECT_FALSE(env->CheckInterpolatedString("plain text"));
  Error unclosed = env->CheckInterpolatedString("a ${! this.foo");
  ASSERT_NE(vt::core::As<ParseError>(unclosed), nullptr);
  // The text has 14 characters, so the missing closing brace is reported one past the end.
  EXPECT_EQ(vt::core::As<ParseError>(unclosed)->Column, 15);

  Result<std::shared_ptr<Executor>> removed =
      env->WithoutFunctions({"deleted"})->Parse("root = deleted()");
  // A removed name already fails at parse time, whereas a deactivated one parses and fails when
  // run.
  EXPECT_EQ(removed.error().message(), "unrecognised function 'deleted'");
}

TEST_F(PublicEnvironmentTest, SharingBetweenEnvironments) {
  auto spec = [] { return NewPluginSpec(); };
  auto ctor = [](const ParsedParams&) -> Result<Function> {
    return Function([]() -> Result<Value> { return Value::String("new"); });
  };
  // A global registration reaches environments made afterwards, not those made before.
  const EnvironmentPtr before = NewEnvironment();
  ASSERT_FALSE(GlobalEnvironment()->RegisterFunctionV2("pub_late", spec(), ctor));
  const EnvironmentPtr after = NewEnvironment();
  auto known = [](const EnvironmentPtr& env, const std::string& name) {
    bool found = false;
    env->WalkFunctions([&](const std::string& n, const FunctionView&) { found |= n == name; });
    return found;
  };
  EXPECT_FALSE(known(before, "pub_late"));
  EXPECT_TRUE(known(after, "pub_late"));

  const EnvironmentPtr a = NewEnvironment();
  // The recursion limit is set on a derived environment that still shares its sets with a, so the
  // registration shows up in a. Clone copies the sets, so via_clone stays out.
  ASSERT_FALSE(a->WithMaxMapRecursion(4)->RegisterFunctionV2("via_recursion", spec(), ctor));
  EXPECT_TRUE(known(a, "via_recursion"));
  ASSERT_FALSE(a->Clone()->RegisterFunctionV2("via_clone", spec(), ctor));
  EXPECT_FALSE(known(a, "via_clone"));
  // Excluding an unknown name is accepted and leaves the other functions in place.
  EXPECT_TRUE(known(a->WithoutFunctions({"not_there"}), "via_recursion"));

  // The limit reaches every executor of the text. Run on a bare value, the top-level run hands on
  // the failure of the innermost statement as it is.
  Result<Value> deep =
      MustParse(a->WithMaxMapRecursion(10),
                "map foo {\n  root = this.apply(\"foo\")\n}\nroot = this.apply(\"foo\")")
          ->Query(JSON("{}"));
  EXPECT_EQ(deep.error().message(),
            "failed assignment (line 2): entering map foo exceeded maximum allowed stacks of 10, "
            "this could be due to unbounded recursion");

  const EnvironmentPtr off = a->Deactivated();
  EXPECT_EQ(Query(*MustParse(off, "root = deleted()"), JSON("{}")),
            "error: failed assignment (line 1): this function has been disabled");
  // Filtering a deactivated environment must not switch its functions back on.
  EXPECT_EQ(MustParse(off->OnlyPure(), "root = deleted()")->Query(JSON("{}")).error().message(),
            "failed assignment (line 1): this function has been disabled");
  EXPECT_EQ(a->OnlyPure()->Parse("root = impure_now()").error().message(),
            "unrecognised function 'impure_now'");
  EXPECT_EQ(a->WithDisabledImports()->Parse("import \"lib.tq\"").error().message(),
            "failed to read import: imports are disabled in this context");
  EXPECT_EQ(Query(*MustParse(a->WithCustomImporter([](std::string_view p) -> Result<std::string> {
              return "read " + std::string(p);
            }),
                             "import \"lib.tq\""),
                  JSON("{}")),
            "\"read lib.tq\"");

  std::any unwrapped = a->XUnwrapper();
  // any_cast needs the exact type and throws otherwise, so the type is asserted first.
  ASSERT_TRUE(unwrapped.type() == typeid(environmentUnwrapper));
  EXPECT_EQ(std::any_cast<environmentUnwrapper>(unwrapped).Unwrap(), a->internal_env());
  std::any exec = MustParse(a, "root = 5")->XUnwrapper();
  EXPECT_NE(std::any_cast<executorUnwrapper>(exec).Unwrap(), nullptr);
}

TEST_F(PublicEnvironmentTest, DocumentationViews) {
  const EnvironmentPtr env = NewEnvironment();
  auto spec = NewPluginSpec();
  spec->Description("Pads.")
      .Param(NewStringParam("fill").Default(Value::String("a")))
      .Param(NewInt64Param("width").Description("How wide."));
  ASSERT_FALSE(env->RegisterMethodV2("pad", spec, [](const ParsedParams&) -> Result<Method> {
    return Method([](const Value& v) -> Result<Value> { return v; });
  }));
  std::vector<std::string> names;
  bool saw = false;
  env->WalkMethods([&](const std::string& name, const MethodView& view) {
    names.push_back(name);
    // The walk visits every method; names are all collected for the order check, but only "pad" is
    // inspected. An ASSERT in this lambda leaves just the lambda, and saw proves that the checks
    // were reached.
    if (name != "pad") return;
    saw = true;
    EXPECT_EQ(view.Description(), "Pads.");
    const TemplateMethodData d = view.TemplateData();
    ASSERT_EQ(d.Params.Definitions.size(), 2u);
    // Defaults are held as JSON text, hence the inner quotes; a parameter without one has an empty
    // string, and its "default" key is missing from the JSON below.
    EXPECT_EQ(d.Params.Definitions[0].DefaultMarshalled, "\"a\"");
    EXPECT_EQ(d.Params.Definitions[1].DefaultMarshalled, "");
    EXPECT_EQ(d.Params.Definitions[1].Description, "How wide.");
    ASSERT_EQ(d.Categories.size(), 1u);
    EXPECT_EQ(d.Categories[0].Category, "Plugin");
    EXPECT_EQ(view.FormatJSON().value(),
              R"({"status":"stable","name":"pad","description":"Pads.","params":{"named":[)"
              R"({"name":"fill","type":"string","no_dynamic":false,"scalars_to_literal":false,)"
              R"("default":"a"},{"name":"width","description":"How wide.","type":"integer",)"
              R"("no_dynamic":false,"scalars_to_literal":false}]},"categories":[{"Category":)"
              R"("Plugin","Description":"","Examples":[]}],"impure":false})");
  });
  EXPECT_TRUE(saw);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  std::vector<std::string> functions;
  env->WalkFunctions([&](const std::string& n, const FunctionView& v) {
    functions.push_back(n);
    if (n == "deleted") {
      EXPECT_EQ(v.TemplateData().Category, "General");
    }
  });
  EXPECT_TRUE(std::is_sorted(functions.begin(), functions.end()));
}

TEST_F(PublicEnvironmentTest, ExecContextMarkersAndIntegers) {
  const EnvironmentPtr env = NewEnvironment();
  auto spec = NewPluginSpec();
  spec->Param(NewQueryParam("q", false));
  // Shared ownership lets the registered callables and the test append to and read one list.
  auto seen = std::make_shared<std::vector<std::string>>();
  ASSERT_FALSE(env->RegisterAdvancedFunction(
      "inspect", spec, [seen](const ParsedParams& p) -> Result<AdvancedFunction> {
        Result<ExecFunction> q = p.GetQuery("q");
        if (!q.ok()) return q.error();
        return AdvancedFunction([seen, q = *q](const ExecContext& ctx) -> Result<Value> {
          Result<Value> v = ctx.Exec(q);
          if (!v.ok()) return v.error();
          if (IsExecResultDelete(*v)) seen->push_back("delete");
          if (IsExecResultNothing(*v)) seen->push_back("nothing");
          // Evaluates the query a second time, now as an integer. Markers are ordinary successful
          // values for Exec but type errors here.
          Result<int64_t> i = ctx.ExecToInt64(q);
          seen->push_back(i.ok() ? std::to_string(*i) : i.error().message());
          return Value::Int(0);
        });
      }));
  const ::morva::tarquish::parser::Context ctx = env->internal_env()->Context();
  for (const Value& v :
       {Value::Delete(), Value::Nothing(), Value::String("0x10"), Value::Float(2.5)}) {
    auto fn = ::morva::tarquish::testutil::CallFunction(ctx, "inspect",
                                                        {::morva::tarquish::testutil::Lit(v)});
    ASSERT_TRUE(fn.ok()) << fn.error().message();
    ASSERT_TRUE((*fn)->Exec(::morva::tarquish::query::FunctionContext()).ok());
  }
  // Delete and nothing add two entries each, the marker and the failed integer read. "0x10" adds
  // only 16, being read as hexadecimal, and 2.5 only its error, which makes six.
  EXPECT_EQ(*seen, (std::vector<std::string>{
                       "delete", "expected number value, got delete", "nothing",
                       "expected number value, got nothing", "16",
                       "float value contains decimals and therefore cannot be cast as a signed "
                       "integer, if you intend to round the value then call `.round()` explicitly "
                       "before this cast"}));
}

}  // namespace
}  // namespace morva::pub::tarquish
