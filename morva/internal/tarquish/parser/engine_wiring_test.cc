// The grammar behind the engine's seams: the public environment's Parse and
// CheckInterpolatedString, the importer each environment offers, and the dynamic method.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "morva/internal/tarquish/parser/mapping_parser.h"
#include "morva/internal/tarquish/plugins/dynamic.h"
#include "morva/internal/tarquish/testutil/language.h"
#include "morva/internal/value/json.h"
#include "morva/public/tarquish/environment.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::tarquish::parser {
namespace {

namespace fs = std::filesystem;
namespace pub = morva::pub::tarquish;

class EngineWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testutil::StartLanguage()) << testutil::StartLanguage().message();
  }
  // Runs a parsed mapping on a JSON document: the new root as JSON, or the error text.
  static std::string Query(const pub::EnvironmentPtr& env, std::string_view mapping,
                           std::string_view input) {
    auto exec = env->Parse(mapping);
    if (!exec.ok()) return "parse: " + exec.error().message();
    auto doc = value::DecodeJSON(input);
    if (!doc.ok()) return "input: " + doc.error().message();
    auto out = (*exec)->Query(*doc);
    if (!out.ok()) return "error: " + out.error().message();
    auto text = value::EncodeJSON(*out);
    return text.ok() ? *text : "encode: " + text.error().message();
  }
};

TEST_F(EngineWiringTest, PublicParseErrorsArePositioned) {
  const pub::EnvironmentPtr env = pub::NewEnvironment();
  auto r = env->Parse("root.a = 1\nroot.b = 2\nroot.c = nope()\n");
  ASSERT_FALSE(r.ok());
  const auto* pe = vt::core::As<pub::ParseError>(r.error());
  ASSERT_NE(pe, nullptr) << r.error().message();
  EXPECT_EQ(pe->Line, 3);
  EXPECT_EQ(pe->Column, 16);
  EXPECT_EQ(pe->ErrorMultiline(),
            "line 3 char 16: unrecognised function 'nope'\n  |\n"
            "3 | root.c = nope()\n  |                ^---");

  EXPECT_FALSE(env->CheckInterpolatedString("a ${! this.b } c"));
  vt::core::Error unclosed = env->CheckInterpolatedString("a ${! this.b");
  ASSERT_NE(vt::core::As<pub::ParseError>(unclosed), nullptr);
  EXPECT_EQ(vt::core::As<pub::ParseError>(unclosed)->Line, 1);
  EXPECT_EQ(vt::core::As<pub::ParseError>(unclosed)->Column, 13);

  EXPECT_EQ(Query(env, "root.b = this.a.uppercase()", R"({"a":"x"})"), R"({"b":"X"})");
}

// Every importer an environment offers reaches the reading code.
TEST_F(EngineWiringTest, EachEnvironmentReadsImportsItsOwnWay) {
  const vt::core::testing::TempDir tmp("vt_wiring");
  const fs::path root = tmp.path();
  std::ofstream(root / "lib.tq") << "map inc {\n  root = this + 1\n}\n";
  std::ofstream(root / "whole.tq") << "root.n = this.n * 10\n";
  const fs::path cwd = fs::current_path();
  fs::current_path(root);

  // The global environment reads from the working directory.
  const pub::EnvironmentPtr global = pub::GlobalEnvironment();
  EXPECT_EQ(Query(global, "import \"lib.tq\"\nroot = this.n.apply(\"inc\")", R"({"n":1})"), "2");
  EXPECT_EQ(Query(global, "from \"./whole.tq\"", R"({"n":2})"), R"({"n":20})");

  // A custom importer is asked for the path as written.
  std::string asked;
  const pub::EnvironmentPtr custom =
      global->WithCustomImporter([&asked](std::string_view p) -> vt::core::Result<std::string> {
        asked = std::string(p);
        return std::string("root = \"custom\"\n");
      });
  EXPECT_EQ(Query(custom, "from \"anything.tq\"", "{}"), R"("custom")");
  EXPECT_EQ(asked, "anything.tq");

  // Disabled imports stay disabled, also for a root import and once re-rooted at a file.
  const pub::EnvironmentPtr disabled = global->WithDisabledImports();
  EXPECT_THAT(
      Query(disabled, "import \"lib.tq\"", "{}"),
      ::testing::StartsWith("parse: failed to read import: imports are disabled in this context"));
  EXPECT_THAT(
      Query(disabled, "from \"x\"", "{}"),
      ::testing::StartsWith("parse: failed to read import: imports are disabled in this context"));
  const Context rerooted =
      testutil::LanguageContext().WithImporterRelativeToFile((root / "sub" / "main.tq").string());
  auto from = ParseMapping(rerooted, "from \"x\"");
  ASSERT_FALSE(from.ok());
  EXPECT_EQ(from.Err->ErrorAtPosition(text::Runes::FromUTF8("from \"x\"")),
            "line 1 char 1: failed to read import: imports are disabled in this context");

  // Derived environments keep the importer of their source.
  EXPECT_EQ(Query(global->OnlyPure(), "from \"whole.tq\"", R"({"n":3})"), R"({"n":30})");

  fs::current_path(cwd);
  fs::remove_all(root);
}

TEST_F(EngineWiringTest, DynamicMethodParsesThroughTheGrammar) {
  const pub::EnvironmentPtr env = pub::NewEnvironment();
  EXPECT_EQ(Query(env, "root = this.tarquish(\"root = this.a + 1\")", R"({"a":1})"), "2");
  EXPECT_EQ(Query(env, "root = this.tarquish(\"root = \")", R"({"a":1})").substr(0, 7), "parse: ");

  // The inner mapping, quoted as a string literal of the outer one: one byte over the limit.
  const std::string inner_quoted =
      "root = \\\"" + std::string(plugins::kMaxDynamicMappingBytes - 8, 'x') + "\\\"";
  const std::string refused = Query(env, "root = this.tarquish(\"" + inner_quoted + "\")", "{}");
  EXPECT_NE(refused.find("mapping of 262145 bytes exceeds the 262144 bytes a dynamic mapping may "
                         "hold"),
            std::string::npos)
      << refused.substr(0, 200);
}

}  // namespace
}  // namespace morva::tarquish::parser
