/*
 * Exercises plug-ins the way a parsed mapping would: register one on an environment, build a call
 * site with constant or dynamic arguments, then evaluate the result on a document. The fixture
 * starts the test language and makes a new environment for each of its tests; one test also
 * registers at package level to see what later environments inherit. Counters shared with the
 * plug-in bodies show when a body ran, which tells folding at construction from evaluation per
 * document. The closing tests need no environment and call the typed adapters and the argument
 * extractor directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "morva/internal/tarquish/query/literal.h"
#include "morva/internal/tarquish/testutil/builder.h"
#include "morva/internal/tarquish/testutil/startup.h"
#include "morva/internal/value/coerce.h"
#include "morva/public/tarquish/environment.h"
#include "morva/public/tarquish/spec.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::pub::tarquish {
namespace {

namespace q = ::morva::tarquish::query;
namespace tu = ::morva::tarquish::testutil;
using value::Value;
using vt::core::Error;

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An Error converts to true when it holds a failure, so ASSERT_FALSE on an Error, here and at
    // the registrations below, means success.
    ASSERT_FALSE(tu::StartTestLanguage());
    env_ = NewEnvironment();
  }
  const ::morva::tarquish::parser::Context& ctx() const { return env_->internal_env()->Context(); }

  // Builds a call site as the grammar would and evaluates it on doc.
  std::string Call(std::string_view name, std::vector<q::FunctionPtr> args, const Value& doc = {}) {
    Result<q::FunctionPtr> fn = tu::CallFunction(ctx(), name, std::move(args));
    // The prefix names the stage that failed: "parse: " while the call site was built, "error: "
    // while the finished function was evaluated. Tests rely on it to tell the two apart.
    if (!fn.ok()) return "parse: " + fn.error().message();
    Result<Value> v = (*fn)->Exec(q::FunctionContext().WithValue(doc));
    return v.ok() ? tu::ToJSON(*v) : "error: " + v.error().message();
  }

  EnvironmentPtr env_;
};

// Makes a constructor for a function that upper-cases its parameter s. The counter goes up when
// the body runs, not when the constructor does, and it is held by shared pointer because both
// closures keep using it. The text "fail" constructs normally and fails only when evaluated, which
// lets a test see where an evaluation error surfaces.
FunctionConstructorV2 Upper(std::shared_ptr<std::atomic<int>> runs) {
  return [runs](const ParsedParams& p) -> Result<Function> {
    Result<std::string> s = p.GetString("s");
    if (!s.ok()) return s.error();
    return Function([runs, s = *s]() -> Result<Value> {
      runs->fetch_add(1);
      if (s == "fail") return Error("cannot upper fail");
      std::string out = s;
      // toupper is undefined for negative arguments other than EOF, and char may be signed, hence
      // the cast to unsigned char first.
      for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return Value::String(out);
    });
  };
}

TEST_F(PluginTest, SpecConversion) {
  auto plain = NewPluginSpec();
  q::FunctionSpec f = functionSpecFromPublic("f", *plain);
  // Nothing was set on this spec, so both values are the converter's defaults.
  EXPECT_EQ(f.Status, "stable");
  EXPECT_EQ(f.Category, "Plugin");
  auto deprecated = NewPluginSpec();
  deprecated->Category("Things").Deprecated().Version("1.2").Impure();
  f = functionSpecFromPublic("f", *deprecated);
  EXPECT_EQ(f.Status, "deprecated");
  // Deprecation overrides the explicit category: "Things" was set on the spec and is dropped.
  EXPECT_EQ(f.Category, "Deprecated");
  EXPECT_EQ(f.Version, "1.2");
  EXPECT_TRUE(f.Impure);

  auto documented = NewPluginSpec();
  documented->Beta().Example("s", "root = x()", {{"in", "out"}}).ExampleNotTested("t", "m");
  q::MethodSpec m = methodSpecFromPublic("m", *documented);
  EXPECT_EQ(m.Status, "beta");
  // A method's examples live in its category entry, not on the method spec itself, so this list
  // stays empty while the entry below holds both.
  EXPECT_TRUE(m.Examples.empty());
  ASSERT_EQ(m.Categories.size(), 1u);
  EXPECT_EQ(m.Categories[0].Category, "Plugin");
  ASSERT_EQ(m.Categories[0].Examples.size(), 2u);
  EXPECT_EQ(m.Categories[0].Examples[0].Results[0].second, "out");
  // Examples keep their order, so index 0 is the tested one and index 1 the one added by
  // ExampleNotTested.
  EXPECT_FALSE(m.Categories[0].Examples[0].SkipTesting);
  EXPECT_TRUE(m.Categories[0].Examples[1].SkipTesting);
}

TEST_F(PluginTest, RegistrationRefusals) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  // The capital U breaks the pattern, and the message quotes both the name and the pattern.
  EXPECT_EQ(env_->RegisterFunctionV2("Upper", NewPluginSpec(), Upper(runs)).message(),
            "function name 'Upper' does not match the required regular expression "
            "/^[a-z0-9]+(_[a-z0-9]+)*$/");
  // Accepted because each part between underscores, "up", "2" and "x", is a non-empty run of
  // lower-case letters or digits; a part may start with a digit.
  EXPECT_FALSE(env_->RegisterFunctionV2("up_2_x", NewPluginSpec(), Upper(runs)));
  auto variadic = NewPluginSpec();
  variadic->Variadic().Param(NewStringParam("s"));
  // The builder calls above cannot report an error because they return the spec for chaining, so
  // the conflict comes out only at registration.
  EXPECT_EQ(env_->RegisterFunctionV2("v", variadic, Upper(runs)).message(),
            "cannot add named parameters to a variadic parameter definition");
  auto dup = NewPluginSpec();
  dup->Param(NewStringParam("s")).Param(NewInt64Param("s"));
  // Param has kept both definitions of s; the clash is reported when the spec is registered below.
  EXPECT_EQ(dup->params().Definitions.size(), 2u);
  auto identity = [](const ParsedParams&) -> Result<Method> {
    return Method([](const Value& v) -> Result<Value> { return v; });
  };
  EXPECT_EQ(env_->RegisterMethodV2("d", dup, identity).message(), "duplicate parameter name: s");
  // A null constructor and a null spec are both turned into errors at registration, so neither can
  // wait to fail at a call site.
  EXPECT_EQ(env_->RegisterMethodV2("d", NewPluginSpec(), nullptr).message(),
            "plug-in d has no constructor");
  EXPECT_EQ(env_->RegisterMethodV2("d", nullptr, identity).message(), "plug-in d has no spec");

  // A second registration of a name replaces the first.
  ASSERT_FALSE(env_->RegisterFunction("twice", [](const std::vector<Value>&) -> Result<Function> {
    return Function([]() -> Result<Value> { return Value::Int(1); });
  }));
  ASSERT_FALSE(env_->RegisterFunction("twice", [](const std::vector<Value>&) -> Result<Function> {
    return Function([]() -> Result<Value> { return Value::Int(2); });
  }));
  EXPECT_EQ(Call("twice", {}), "2");
  // RegisterFunction takes a plain list of values and declares no parameter names, so there is
  // nothing to match a named argument against.
  EXPECT_EQ(tu::CallFunctionNamed(ctx(), "twice", {{"a", tu::Int(1)}}).error().message(),
            "named arguments are not supported");
}

TEST_F(PluginTest, StaticFolding) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto spec = NewPluginSpec();
  spec->Static().Param(NewStringParam("s"));
  ASSERT_FALSE(env_->RegisterFunctionV2("upper", spec, Upper(runs)));

  // Constant arguments: evaluated once, when the call site is built.
  Result<q::FunctionPtr> folded = tu::CallFunction(ctx(), "upper", {tu::Str("abc")});
  ASSERT_TRUE(folded.ok());
  // One run although nothing has called Exec: building the call site evaluated the body.
  EXPECT_EQ(runs->load(), 1);
  const q::Literal* lit = q::AsLiteral(folded->get());
  ASSERT_NE(lit, nullptr);
  // The literal keeps the annotation of the function it replaced, so messages can still name the
  // plug-in.
  EXPECT_EQ(lit->Annotation(), "function upper");
  EXPECT_EQ(tu::ToJSON(lit->Value), "\"ABC\"");
  // The error comes from the body, not the constructor, yet carries the "parse: " prefix because
  // folding runs the body while the call site is being built.
  EXPECT_EQ(Call("upper", {tu::Str("fail")}), "parse: cannot upper fail");

  // A dynamic argument: rebuilt and evaluated at each evaluation.
  Result<q::FunctionPtr> dynamic = tu::CallFunction(ctx(), "upper", {tu::This("s")});
  ASSERT_TRUE(dynamic.ok());
  EXPECT_EQ(q::AsLiteral(dynamic->get()), nullptr);
  // The count already includes the two folds above, since the body counts before it checks for
  // "fail". Only the difference from here on matters.
  const int before = runs->load();
  for (const char* s : {"x", "y"}) {
    Value doc = tu::JSON("{}");
    doc.mutable_object().insert_or_assign(value::Bytes("s"), Value::String(s));
    ASSERT_TRUE((*dynamic)->Exec(q::FunctionContext().WithValue(doc)).ok());
  }
  EXPECT_EQ(runs->load(), before + 2);

  // The constructor runs first and its failure shows even when static.
  EXPECT_EQ(Call("upper", {tu::Int(5)}),
            "parse: field s: wrong argument type, expected string, got number");
  auto failing = NewPluginSpec();
  failing->Static();
  // This constructor never yields a method, so the error seen below can only come from building
  // the call site.
  ASSERT_FALSE(env_->RegisterMethodV2("broken", failing, [](const ParsedParams&) -> Result<Method> {
    return Error("constructor failed");
  }));
  EXPECT_EQ(tu::CallMethod(ctx(), tu::Str("x"), "broken").error().message(), "constructor failed");
}

TEST_F(PluginTest, StaticMethodsFoldOnLiteralTargets) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto spec = NewPluginSpec();
  // Static unless off is given as true. With off absent the optional is empty, value_or gives
  // false and the result is true; with off set to true the result is false. A failed read of off
  // also counts as static.
  spec->StaticWithFunc([](const ParsedParams& p) {
    Result<std::optional<bool>> off = p.GetOptionalBool("off");
    return !(off.ok() && off->value_or(false));
  });
  // Declared after the predicate that reads it, which works because the predicate runs only once a
  // call site has its arguments.
  spec->Param(NewBoolParam("off").Optional());
  ASSERT_FALSE(env_->RegisterMethodV2("twice", spec, [runs](const ParsedParams&) -> Result<Method> {
    return StringMethod([runs](std::string_view s) -> Result<Value> {
      runs->fetch_add(1);
      return Value::String(std::string(s) + std::string(s));
    });
  }));
  // A method folds only when its target is constant too; here both the target "ab" and the empty
  // argument list are.
  Result<q::FunctionPtr> on_literal = tu::CallMethod(ctx(), tu::Str("ab"), "twice");
  ASSERT_TRUE(on_literal.ok());
  ASSERT_NE(q::AsLiteral(on_literal->get()), nullptr);
  EXPECT_EQ((*on_literal)->Annotation(), "method twice");
  // The single run is the fold itself; reading the annotation evaluates nothing.
  EXPECT_EQ(runs->load(), 1);

  // The spec is just as static here, but the target depends on the document, so the call must stay
  // dynamic.
  Result<q::FunctionPtr> on_field = tu::CallMethod(ctx(), tu::This("s"), "twice");
  EXPECT_EQ(q::AsLiteral(on_field->get()), nullptr);
  const Value doc = tu::JSON(R"({"s":"c"})");
  EXPECT_EQ(tu::ToJSON(*(*on_field)->Exec(q::FunctionContext().WithValue(doc))), "\"cc\"");
  // The wrapped method still reports the field its target reads, so working out which paths a
  // mapping needs sees through the plug-in.
  EXPECT_EQ((*on_field)->QueryTargets(q::TargetsContext()).paths,
            (std::vector<q::TargetPath>{q::NewTargetPath(q::TargetType::TargetValue, {"s"})}));

  // The target is a literal again, but off is true, so the predicate alone prevents the fold.
  Result<q::FunctionPtr> switched_off =
      tu::CallMethod(ctx(), tu::Str("ab"), "twice", {tu::Bool(true)});
  EXPECT_EQ(q::AsLiteral(switched_off->get()), nullptr);
}

TEST_F(PluginTest, ArgumentsAndImports) {
  auto spec = NewPluginSpec();
  spec->Param(NewQueryParam("q", false).Optional())
      .Param(NewFloat64Param("n").Default(Value::Int(2)));
  // Having a default is not the same as being optional: the flag stays false, although the call
  // below may still leave n out.
  EXPECT_FALSE(spec->params().Definitions[1].IsOptional);
  auto got = std::make_shared<std::vector<std::string>>();
  const EnvironmentPtr registering = env_->WithCustomImporter(
      [](std::string_view p) -> Result<std::string> { return "registered:" + std::string(p); });
  ASSERT_FALSE(registering->RegisterFunctionV2(
      "args", spec, [got](const ParsedParams& p) -> Result<Function> {
        Result<std::optional<ExecFunction>> q = p.GetOptionalQuery("q");
        // Records "no query" only when the lookup succeeds and finds nothing. A failed lookup
        // records "query" and so fails the comparison below.
        got->push_back(q.ok() && !q->has_value() ? "no query" : "query");
        got->push_back(std::to_string(p.GetFloat64("n").value_or(-1)));
        got->push_back(p.ImportFile("f").value_or("?"));
        got->push_back(std::to_string(p.AsSlice().size()));
        return Function([]() -> Result<Value> { return Value(); });
      }));
  // Parsed through an environment with another importer: the plug-in still reads through the
  // environment it was registered on.
  const EnvironmentPtr parsing = registering->WithCustomImporter(
      [](std::string_view p) -> Result<std::string> { return "parsing:" + std::string(p); });
  // The function is built but never evaluated: the constructor fills got while the call site is
  // being made.
  ASSERT_TRUE(tu::CallFunction(parsing->internal_env()->Context(), "args", {}).ok());
  // No arguments were passed. q is absent, n takes its integer default 2 read as a float, which
  // to_string prints with six decimals, and the slice still has one entry for each of the two
  // declared parameters.
  EXPECT_EQ(*got, (std::vector<std::string>{"no query", "2.000000", "registered:f", "2"}));

  // Parameters loaded from JSON are found by name.
  auto loaded = NewPluginSpec();
  ASSERT_FALSE(loaded->EncodeJSON(
      R"({"description":"from json","params":{"named":[{"name":"a","type":"string"},)"
      R"({"name":"b","type":"integer","is_optional":true,"default":3}]}})"));
  EXPECT_EQ(loaded->description(), "from json");
  ASSERT_FALSE(
      env_->RegisterFunctionV2("loaded", loaded, [](const ParsedParams& p) -> Result<Function> {
        Result<std::string> a = p.GetString("a");
        Result<int64_t> b = p.GetInt64("b");
        if (!a.ok()) return a.error();
        if (!b.ok()) return b.error();
        return Function(
            [a = *a, b = *b]() -> Result<Value> { return Value::String(a + std::to_string(b)); });
      }));
  // Only a is passed; b takes the default 3 from the document, giving "x" followed by "3".
  EXPECT_EQ(Call("loaded", {tu::Str("x")}), "\"x3\"");
  // A malformed document changes nothing.
  EXPECT_TRUE(loaded->EncodeJSON("{not json"));
  // Well-formed JSON with a field of the wrong type is refused just like text that does not parse.
  EXPECT_TRUE(loaded->EncodeJSON(R"({"description":5})"));
  EXPECT_EQ(loaded->description(), "from json");
  EXPECT_EQ(loaded->params().Definitions.size(), 2u);

  // A query parameter that takes scalars wraps a plain value into a literal.
  auto scalars = NewPluginSpec();
  scalars->Param(NewQueryParam("q", true).Default(Value::Int(7)));
  ASSERT_FALSE(env_->RegisterAdvancedFunction(
      "scalar", scalars, [](const ParsedParams& p) -> Result<AdvancedFunction> {
        Result<ExecFunction> q = p.GetQuery("q");
        if (!q.ok()) return q.error();
        // The query is copied into the closure at construction, while the context arrives anew
        // with each evaluation, so the context must not be kept.
        return AdvancedFunction([q = *q](const ExecContext& ctx) { return ctx.Exec(q); });
      }));
  EXPECT_EQ(Call("scalar", {}), "7");
}

TEST_F(PluginTest, PackageLevelPluginsReadFromTheWorkingDirectoryOfRegistration) {
  namespace fs = std::filesystem;
  // The working directory belongs to the whole process, so it is saved here to be put back for the
  // tests that follow.
  const fs::path start = fs::current_path();
  const vt::core::testing::TempDir base("tarquish_cwd");
  for (const char* dir : {"a", "b"}) {
    fs::create_directories(base / dir);
    std::ofstream(base / dir / "data.txt") << "from " << dir;
  }
  fs::current_path(base / "a");
  // Registered at package level rather than on env_, while the process stands in a. The
  // environment made further down picks it up.
  ASSERT_FALSE(RegisterFunctionV2(
      "read_data", NewPluginSpec(), [](const ParsedParams& p) -> Result<Function> {
        Result<std::string> data = p.ImportFile("data.txt");
        if (!data.ok()) return data.error();
        return Function([d = *data]() -> Result<Value> { return Value::String(d); });
      }));
  // The constructor, and with it the import, runs when the call site is built below, by which time
  // the process stands in b. Reading "from a" therefore shows that the directory was fixed at
  // registration.
  fs::current_path(base / "b");
  const EnvironmentPtr later = NewEnvironment();
  Result<q::FunctionPtr> fn = tu::CallFunction(later->internal_env()->Context(), "read_data");
  // Put back before the checks that follow, because a failing ASSERT returns from the test at once
  // and would leave the process in b.
  fs::current_path(start);
  ASSERT_TRUE(fn.ok()) << fn.error().message();
  EXPECT_EQ(tu::ToJSON(*(*fn)->Exec(q::FunctionContext())), "\"from a\"");
  // The environment's own importer was rooted where it was made.
  EXPECT_EQ(later->internal_env()->ImportFile("data.txt").value(), "from b");
}

TEST_F(PluginTest, AdvancedPluginsSeeTheEvaluation) {
  auto spec = NewPluginSpec();
  ASSERT_FALSE(env_->RegisterAdvancedMethod(
      "doubled", spec, [](const ParsedParams&) -> Result<AdvancedMethod> {
        // An advanced method receives its target as an unevaluated query and decides itself when
        // to run it in the given context.
        return AdvancedMethod(
            [](const ExecContext& ctx, const ExecFunction& target) -> Result<Value> {
              Result<int64_t> v = ctx.ExecToInt64(target);
              if (!v.ok()) return v.error();
              return Value::Int(*v * 2);
            });
      }));
  Result<q::FunctionPtr> fn = tu::CallMethod(ctx(), tu::This("n"), "doubled");
  ASSERT_TRUE(fn.ok());
  const Value n21 = tu::JSON(R"({"n":21})");
  EXPECT_EQ(tu::ToJSON(*(*fn)->Exec(q::FunctionContext().WithValue(n21))), "42");
  // Without a document the target cannot be resolved, and its error comes through the plug-in
  // unchanged.
  EXPECT_EQ((*fn)->Exec(q::FunctionContext()).error().message(),
            "context was undefined, unable to reference `n`");
  // Targets are still reported for an advanced method: the one path is the field n.
  EXPECT_EQ((*fn)->QueryTargets(q::TargetsContext()).paths.size(), 1u);

  ASSERT_FALSE(env_->RegisterMethod("legacy", [](const std::vector<Value>& args) -> Result<Method> {
    // Counts the call's arguments without the target, so a value of 3 called with two arguments
    // gives "3/2" below.
    const size_t n = args.size();
    return Method([n](const Value& v) -> Result<Value> {
      return Value::String(value::IToString(v) + "/" + std::to_string(n));
    });
  }));
  Result<q::FunctionPtr> legacy =
      tu::CallMethod(ctx(), tu::This("n"), "legacy", {tu::Int(1), tu::Int(2)});
  const Value n3 = tu::JSON(R"({"n":3})");
  EXPECT_EQ(tu::ToJSON(*(*legacy)->Exec(q::FunctionContext().WithValue(n3))), "\"3/2\"");
  EXPECT_EQ((*legacy)->Annotation(), "method legacy");
}

TEST(AdaptersTest, TargetsReadStrictly) {
  auto echo = [](std::string_view s) -> Result<Value> { return Value::String(s); };
  // Bytes are accepted where text is wanted, while the number on the next line is refused rather
  // than converted.
  EXPECT_EQ(StringMethod(echo)(Value::ByteString(value::Bytes("raw"))).value().str(), "raw");
  EXPECT_EQ(StringMethod(echo)(Value::Int(5)).error().message(),
            "expected string value, got number (5)");
  // Starts at 99 seconds so that the zero expected below must have been written by the adapter.
  value::Timestamp seen = value::Timestamp::FromUnix(99, 0);
  ASSERT_TRUE(TimestampMethod([&seen](const value::Timestamp& t) -> Result<Value> {
                seen = t;
                return Value();
              })(Value::Int(0))
                  .ok());
  EXPECT_EQ(seen.unix_seconds(), 0);
  EXPECT_EQ(seen.nanos(), 0);
  // An integer is taken as Unix seconds, and the resulting timestamp is in the local zone.
  EXPECT_EQ(seen.zone().kind(), value::Zone::Kind::kLocal);
  EXPECT_EQ(
      ArrayMethod([](const value::Array&) -> Result<Value> { return Value(); })(tu::JSON("{}"))
          .error()
          .message(),
      "expected array value, got object");
  EXPECT_EQ(ObjectMethod([](const value::Object& o) -> Result<Value> {
              return Value::Int(static_cast<int64_t>(o.size()));
            })(tu::JSON(R"({"a":1})"))
                ->int_value(),
            1);
  // An integer target is widened to a double before the body sees it, so 3 halves to 1.5 rather
  // than 1.
  EXPECT_EQ(
      Float64Method([](double f) -> Result<Value> { return Value::Float(f / 2); })(Value::Int(3))
          ->float_value(),
      1.5);
  // The reverse of the first case: text is accepted where bytes are wanted.
  EXPECT_EQ(BytesMethod([](const value::Bytes& b) -> Result<Value> {
              return Value::Int(static_cast<int64_t>(b.size()));
            })(Value::String("abc"))
                ->int_value(),
            3);
}

TEST(ArgSpecTest, Extract) {
  // A sentinel that no call here passes, so an unwanted write by a failed extraction would show.
  int64_t a = -1;
  ArgSpecPtr spec = NewArgSpec();
  spec->Int64Var(&a);
  // The argument count is checked before anything is stored, so a stays at -1.
  EXPECT_EQ(spec->Extract({Value::Int(1), Value::Int(2)}).message(),
            "expected 1 arguments, received 2");
  EXPECT_EQ(a, -1);
  Error err = spec->Extract({Value::String("x")});
  EXPECT_EQ(err.message(), "bad argument 0: expected int64 value, got string (x)");
  // The message is for people; code finds the position, counted from 0, and the actual kind in the
  // ArgError payload.
  const auto* ae = vt::core::As<ArgError>(err);
  ASSERT_NE(ae, nullptr);
  EXPECT_EQ(ae->Index, 0);
  EXPECT_EQ(ae->ActualKind, ValueKind::String);
  // Null is refused rather than read as zero.
  EXPECT_EQ(spec->Extract({Value()}).message(),
            "bad argument 0: expected int64 value, got null (null)");
  ASSERT_FALSE(spec->Extract({Value::Float(7.9)}));
  // A float is cut towards zero, not rounded: 7.9 gives 7.
  EXPECT_EQ(a, 7);

  int64_t b = 0, c = 0;
  ArgSpecPtr two = NewArgSpec();
  two->Int64Var(&b).Int64Var(&c);
  EXPECT_TRUE(two->Extract({Value::Int(4), Value::Bool(true)}));
  // Extraction is not all or nothing: arguments are stored in order, so the 4 is already in b when
  // the bool meant for c is refused. Callers must not use the variables after an error.
  EXPECT_EQ(b, 4);
}

}  // namespace
}  // namespace morva::pub::tarquish
