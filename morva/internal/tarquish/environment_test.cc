/*
 * Exercises environments end to end with a test language: nesting limits, which derivations share
 * the global sets, restrictions, parse errors, importers and walk order. Most checks run a mapping
 * through MapText, which turns each outcome into a string, or ask Knows whether a registration is
 * visible. Registrations made through a sharing environment land in the process-wide sets and
 * outlast their test, so names must not collide between tests.
 */
#include "morva/internal/tarquish/environment.h"

#include <gtest/gtest.h>

#include <atomic>

#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/parser/error.h"
#include "morva/internal/tarquish/testutil/builder.h"
#include "morva/internal/tarquish/testutil/startup.h"

namespace morva::tarquish {
namespace {

using message::Batch;
using message::Part;
using value::Bytes;
using value::Value;

// The map foo applies itself with no end condition, but the root assignment only reads a field
// named foo. The text therefore serves to inspect limits without running into them.
constexpr std::string_view kRecursive =
    "map foo {\n  root = this.apply(\"foo\")\n}\nroot = this.foo";

class EnvironmentTest : public ::testing::Test {
 protected:
  // An Error tests true when it holds a failure, so ASSERT_FALSE means success here and for the
  // registrations below.
  void SetUp() override { ASSERT_FALSE(testutil::StartTestLanguage()); }

  // A new function known by whoever shares the set it went into.
  static query::FunctionSpec Spec(const std::string& name) {
    return query::NewFunctionSpec(query::FunctionCategoryGeneral, name, "");
  }
  // The constructor ignores its parameters and yields the constant 1, since the tests ask only
  // whether a name is registered.
  static query::FunctionCtor Ctor() {
    return [](const query::ParsedParamsPtr&) -> vt::core::Result<query::FunctionPtr> {
      return testutil::Int(1);
    };
  }
  // The second member of the pair is the lookup error, so a name is known when that error is
  // empty.
  static bool Knows(const EnvironmentPtr& env, const std::string& name) {
    return !env->Context().Functions->Params(name).second;
  }
};

// Folds each outcome into one string: "parse: " for text that does not parse, "error: " for a
// failure at run time, "<deleted>" for a run that gives no value, and otherwise the bytes of the
// result. The prefix lets a test tell at which stage a mapping failed.
std::string MapText(const EnvironmentPtr& env, std::string_view mapping, std::string_view doc) {
  auto exec = env->NewMapping(mapping);
  if (!exec.ok()) return "parse: " + exec.error().message();
  Batch b({Part(Bytes(doc))});
  auto r = (*exec)->MapPart(0, b);
  if (!r.ok()) return "error: " + r.error().message();
  return r->has_value() ? (*r)->AsBytes().str() : "<deleted>";
}

TEST_F(EnvironmentTest, RecursionLimits) {
  const EnvironmentPtr global = Environment::GlobalEnvironment();
  // Neither value is above 0, so NewMapping leaves the limit alone and the executor's default of
  // 5000 shows.
  for (int64_t n : {0, -1}) {
    auto exec = global->WithMaxMapRecursion(n)->NewMapping(kRecursive);
    ASSERT_TRUE(exec.ok()) << exec.error().message();
    EXPECT_EQ((*exec)->MaxMapStacks(), 5000);
  }
  // Every executor of the text gets the limit, its named mappings included.
  auto exec = global->WithMaxMapRecursion(10)->NewMapping(kRecursive);
  ASSERT_TRUE(exec.ok());
  EXPECT_EQ((*exec)->MaxMapStacks(), 10);
  // The map is looked up through a more general type, so a cast is needed to read its limit; null
  // means that foo is missing or is not an executor.
  auto foo = std::dynamic_pointer_cast<const mapping::Executor>((*exec)->Maps().Get("foo"));
  ASSERT_NE(foo, nullptr);
  EXPECT_EQ(foo->MaxMapStacks(), 10);
  EXPECT_EQ(MapText(global->WithMaxMapRecursion(10),
                    "map foo {\n  root = this.apply(\"foo\")\n}\nroot = this.apply(\"foo\")", "{}"),
            "error: failed assignment (line 4): failed assignment (line 2): entering map foo "
            "exceeded maximum allowed stacks of 10, this could be due to unbounded recursion");
}

TEST_F(EnvironmentTest, WhichDerivationsShareTheSets) {
  const EnvironmentPtr global = Environment::GlobalEnvironment();
  struct Case {
    std::string name;
    EnvironmentPtr env;
    bool global_sees_it;
  };
  // Each case registers a name of its own. With a shared name, an earlier sharing case would
  // already have put it in the global set, and the cases expecting false would fail.
  const Case cases[] = {
      {"env_disabled_imports", global->WithDisabledImports(), true},
      {"env_max_recursion", global->WithMaxMapRecursion(3), true},
      {"env_custom_importer", global->WithCustomImporter([](std::string_view) {
         return vt::core::Result<std::string>(std::string());
       }),
       true},
      {"env_deactivated", global->Deactivated(), true},
      {"env_without_none", global->WithoutFunctions({}), false},
      {"env_only_pure", global->OnlyPure(), false},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.env->RegisterFunction(Spec(c.name), Ctor())) << c.name;
    EXPECT_TRUE(Knows(c.env, c.name)) << c.name;
    EXPECT_EQ(Knows(global, c.name), c.global_sees_it) << c.name;
    // A freshly made global environment must agree, as the registration lives in the process-wide
    // set and not in one Environment object.
    EXPECT_EQ(Knows(Environment::GlobalEnvironment(), c.name), c.global_sees_it) << c.name;
  }
  // Methods alike: WithoutMethods makes a copy, also for a name it does not hold.
  const EnvironmentPtr without = global->WithoutMethods({"not_a_method"});
  // Removing an absent name leaves the size unchanged, so only the table comparison below can show
  // that a copy was made.
  EXPECT_EQ(without->Context().Methods->Docs().size(), global->Context().Methods->Docs().size());
  EXPECT_FALSE(without->Context().Methods->SharesTableWith(*global->Context().Methods));
  EXPECT_TRUE(without->Context().Functions->SharesTableWith(*global->Context().Functions));

  // A registration the registry refuses changes nothing.
  EXPECT_EQ(global->RegisterFunction(Spec("Bad-Name"), Ctor()).message(),
            "function name 'Bad-Name' does not match the required regular expression "
            "/^[a-z0-9]+(_[a-z0-9]+)*$/");
  EXPECT_FALSE(Knows(global, "Bad-Name"));
}

TEST_F(EnvironmentTest, RestrictionsAndDeactivation) {
  const EnvironmentPtr global = Environment::GlobalEnvironment();
  // Only the six characters of "parse:" are compared: the point is that the function is
  // recognised, not what it returns.
  EXPECT_NE(MapText(global, "root = impure_now()", "{}").substr(0, 6), "parse:");
  EXPECT_EQ(MapText(global->OnlyPure(), "root = impure_now()", "{}"),
            "parse: unrecognised function 'impure_now'");
  EXPECT_EQ(MapText(global->WithoutFunctions({"deleted"}), "root = deleted()", "{}"),
            "parse: unrecognised function 'deleted'");
  EXPECT_EQ(MapText(global, "root = deleted()", "{}"), "<deleted>");
  // The disabled state must survive the copy into new tables. Names still resolve in a deactivated
  // environment, so the failures below carry "error: " from the run and not "parse: ".
  const EnvironmentPtr off = global->Deactivated()->OnlyPure();
  EXPECT_EQ(MapText(off, "root = deleted()", "{}"),
            "error: failed assignment (line 1): this function has been disabled");
  EXPECT_EQ(MapText(off, "root.foo = this.foo.uppercase()", R"({"foo":"a"})"),
            "error: failed assignment (line 1): this method has been disabled");
  // The receiver keeps its own sets and importer.
  EXPECT_EQ(global->Context().Functions, query::AllFunctions());
  EXPECT_EQ(global->Context().Methods, query::AllMethods());
  // Deactivating above must not have switched off the set the global environment still uses.
  EXPECT_FALSE(global->Context().Functions->disabled());
}

TEST_F(EnvironmentTest, ParseFailuresAreTheParserRecord) {
  const EnvironmentPtr global = Environment::GlobalEnvironment();
  auto exec = global->NewMapping("what is this");
  ASSERT_FALSE(exec.ok());
  // Matching text alone would not show that the parser's own record travels inside the Error; the
  // cast does, and gives access to its fields.
  const auto* record = dynamic_cast<const parser::Error*>(exec.error().payload());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(exec.error().message(), "expected test mapping, got: what ");
  EXPECT_EQ(record->Expected, std::vector<std::string>{"test mapping"});

  EXPECT_TRUE(global->NewField("plain text").ok());
  // The interpolation is opened but never closed, while the plain text above needs none to be
  // valid.
  auto field = global->NewField("${! this.foo");
  ASSERT_FALSE(field.ok());
  EXPECT_NE(dynamic_cast<const parser::Error*>(field.error().payload()), nullptr);
  EXPECT_EQ(field.error().message(),
            "required: expected end of interpolation, but reached end of input");
}

TEST_F(EnvironmentTest, ImportersReachTheReadingCode) {
  const EnvironmentPtr global = Environment::GlobalEnvironment();
  const EnvironmentPtr disabled = global->WithDisabledImports();
  EXPECT_EQ(disabled->ImportFile("any/file").error().message(),
            "imports are disabled in this context");
  EXPECT_EQ(MapText(disabled, "import \"lib.tq\"", "{}"),
            "parse: failed to read import: imports are disabled in this context");
  // Making an importer relative builds on the current one, so it does not bring disabled imports
  // back.
  EXPECT_EQ(disabled->WithImporterRelativeToFile("a/b")->ImportFile("c").error().message(),
            "imports are disabled in this context");

  // Held by shared pointer because the importer keeps a copy of the callback, and both must write
  // to the same list.
  auto seen = std::make_shared<std::vector<std::string>>();
  const EnvironmentPtr custom =
      global->WithCustomImporter([seen](std::string_view path) -> vt::core::Result<std::string> {
        seen->emplace_back(path);
        return std::string("from ") + std::string(path);
      });
  EXPECT_EQ(custom->ImportFile("a/b").value(), "from a/b");
  EXPECT_EQ(MapText(custom, "import \"lib.tq\"", "{}"), "from lib.tq");
  // The file name is dropped and its directory joined to the path, so "dir/file.tq" and "x" reach
  // the callback as "dir/x".
  EXPECT_EQ(custom->WithImporterRelativeToFile("dir/file.tq")->ImportFile("x").value(),
            "from dir/x");
  EXPECT_EQ(*seen, (std::vector<std::string>{"a/b", "lib.tq", "dir/x"}));
  // Deriving an importer leaves the receiver's.
  const parser::ImporterPtr before = global->Context().importer();
  EXPECT_NE(global->WithDisabledImports()->Context().importer(), before);
  EXPECT_EQ(global->Context().importer(), before);
}

TEST_F(EnvironmentTest, WalksInNameOrder) {
  // The empty list gives a private copy, keeping these two names out of the process-wide set. They
  // are registered in reverse order, so insertion order could not pass for name order.
  auto env = Environment::GlobalEnvironment()->WithoutFunctions({});
  ASSERT_FALSE(env->RegisterFunction(Spec("zz_last"), Ctor()));
  ASSERT_FALSE(env->RegisterFunction(Spec("aa_first"), Ctor()));
  std::vector<std::string> names;
  env->WalkFunctions([&](const std::string& name, const query::FunctionSpec& spec) {
    EXPECT_EQ(name, spec.Name);
    names.push_back(name);
  });
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names.front(), "aa_first");
  EXPECT_EQ(names.back(), "zz_last");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  std::vector<std::string> methods;
  env->WalkMethods(
      [&](const std::string& name, const query::MethodSpec&) { methods.push_back(name); });
  EXPECT_TRUE(std::is_sorted(methods.begin(), methods.end()));
  // An empty list also counts as sorted, so finding a known method shows that the walk visited
  // something.
  EXPECT_NE(std::find(methods.begin(), methods.end(), "tarquish"), methods.end());
}

}  // namespace
}  // namespace morva::tarquish
