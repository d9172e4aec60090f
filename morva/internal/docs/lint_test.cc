#include "morva/internal/docs/lint.h"

#include <gtest/gtest.h>

#include "morva/internal/docs/field_spec.h"
#include "morva/internal/value/json.h"

namespace morva::docs {
namespace {

using value::Value;

std::vector<std::string> Texts(const std::vector<Lint>& lints) {
  std::vector<std::string> out;
  for (const Lint& l : lints) {
    out.push_back(l.Text() + " #" + std::to_string(l.Type) + (l.Level == LintWarning ? " w" : ""));
  }
  return out;
}

// Stands in for the mapping language: "FAIL@L:C rest" fails at line L, column C of the text;
// "FAIL" without a position fails plainly. Lint mappings compile unless they hold "unparsable",
// and report one lint naming their text.
class FakeLanguage : public MappingLanguage {
 public:
  vt::core::Error ParseMapping(std::string_view text) const override {
    return Check("mapping", text);
  }
  vt::core::Error ParseInterpolation(std::string_view text) const override {
    return Check("interpolation", text);
  }
  vt::core::Result<LintFunc> CompileLintMapping(std::string_view text) const override {
    if (text.find("unparsable") != std::string_view::npos) {
      return vt::core::Error("expected import, map, or assignment");
    }
    std::string what = "ran " + std::string(text);
    return LintFunc([what](LintContext&, int line, int, const Value&) {
      Lint l;
      l.Line = line;
      l.Column = 1;
      l.What = what;
      return std::vector<Lint>{l};
    });
  }

 private:
  static vt::core::Error Check(const std::string& what, std::string_view text) {
    int line = 0, col = 0;
    if (std::sscanf(std::string(text).c_str(), "FAIL@%d:%d", &line, &col) == 2) {
      auto pe = std::make_shared<MappingParseError>();
      pe->Line = line;
      pe->Column = col;
      pe->Message = what + " failed";
      return vt::core::Error::WithPayload("positioned", pe);
    }
    if (text.rfind("FAIL", 0) == 0) return vt::core::Error(what + " broke");
    return {};
  }
};

TEST(LintTest, ErrorsAndWarnings) {
  Lint l = NewLintError(7, LintComponentNotFound, vt::core::Error("nope"));
  EXPECT_EQ(Texts({l}), (std::vector<std::string>{"(7,1) nope #10"}));
  EXPECT_EQ(l.ToError().message(), "(7,1) nope");
  EXPECT_EQ(Texts({NewLintWarning(3, LintDeprecated, "x")}),
            (std::vector<std::string>{"(3,1) x #16 w"}));

  // A wrapped lint comes back unchanged, not as a new one at the given line.
  Lint inner = NewLintWarning(3, LintDeprecated, "old");
  inner.Column = 9;
  vt::core::Error wrapped = vt::core::Error::Wrap("reading: (3,9) old", inner.ToError());
  EXPECT_EQ(Texts({NewLintError(1, LintFailedRead, wrapped)}),
            (std::vector<std::string>{"(3,9) old #16 w"}));
}

TEST(LintTest, LintsFromAMappingResult) {
  struct Case {
    const char* json;
    std::vector<std::string> want;
  } cases[] = {
      {"null", {}},
      {R"("")", {}},
      {R"("prefetch count must be greater than or equal to zero")",
       {"(12,1) prefetch count must be greater than or equal to zero #0"}},
      {R"(["a", "", ["b"]])", {"(12,1) a #0", "(12,1) b #0"}},
      {R"({"type": 12, "what": "x"})", {"(12,1) x #12"}},
      {R"({"what": "x"})", {"(12,1) x #0"}},
      {R"({"type": "3", "what": "x"})", {"(12,1) x #0"}},
      {R"({"type": 2.5, "what": "x"})", {"(12,1) x #0"}},
      {"5", {}},
      {"true", {}},
  };
  for (const Case& c : cases) {
    auto v = value::DecodeJSON(c.json);
    ASSERT_TRUE(v.ok()) << c.json;
    EXPECT_EQ(Texts(lintsFromAny(12, *v)), c.want) << c.json;
  }
}

TEST(LintTest, MappingAndInterpolationChecksArePositioned) {
  LintContext ctx = NewLintContext(NewLintConfig(nullptr, std::make_shared<FakeLanguage>()));
  struct Case {
    const char* text;
    bool interpolation;
    std::vector<std::string> want;
  } cases[] = {
      // Failing at line 2, column 4 of a value found at (10,9).
      {"FAIL@2:4", false, {"(11,13) mapping failed #7"}},
      {"FAIL@1:3", true, {"(10,12) interpolation failed #7"}},
      {"FAIL", false, {"(10,1) mapping broke #7"}},
      {"", true, {}},
      {"root = this", false, {}},
  };
  for (const Case& c : cases) {
    const Value v = Value::String(c.text);
    auto got =
        c.interpolation ? LintTarquishField(ctx, 10, 9, v) : LintTarquishMapping(ctx, 10, 9, v);
    EXPECT_EQ(Texts(got), c.want) << c.text;
  }
  EXPECT_TRUE(LintTarquishMapping(ctx, 10, 9, Value::Int(5)).empty());
  // Without an environment nothing is parsed.
  LintContext bare = NewLintContext(NewLintConfig(nullptr));
  EXPECT_TRUE(LintTarquishMapping(bare, 10, 9, Value::String("FAIL")).empty());
}

TEST(LintTest, GetLintFuncCombines) {
  const FakeLanguage lang;
  LintContext ctx = NewLintContext(NewLintConfig(nullptr, std::make_shared<FakeLanguage>()));
  auto run = [&](const FieldSpec& f, const char* value) {
    LintFunc fn = f.GetLintFunc(&lang);
    return fn ? Texts(fn(ctx, 4, 2, Value::String(value))) : std::vector<std::string>{"none"};
  };
  const LintFunc custom = [](LintContext&, int line, int, const Value&) {
    return std::vector<Lint>{NewLintWarning(line, LintCustom, "custom")};
  };
  EXPECT_EQ(run(FieldString("a", ""), "FAIL"), (std::vector<std::string>{"none"}));
  // Custom lints first, then the interpolation check, then the mapping check.
  EXPECT_EQ(run(FieldString("a", "").LinterFunc(custom).IsInterpolated().IsTarquish(), "FAIL"),
            (std::vector<std::string>{"(4,1) custom #0 w", "(4,1) interpolation broke #7",
                                      "(4,1) mapping broke #7"}));
  // A lint mapping is compiled when the function is asked for.
  EXPECT_EQ(run(FieldString("a", "").LinterTarqu("root = 1"), "x"),
            (std::vector<std::string>{"(4,1) ran root = 1 #0"}));
  EXPECT_EQ(run(FieldString("a", "").LinterTarqu("unparsable"), "x"),
            (std::vector<std::string>{"(4,1) field lint mapping itself failed to parse: expected "
                                      "import, map, or assignment #0"}));
  EXPECT_EQ(run(FieldString("a", "").LinterTarqu("root = 1").LinterTarqu(""), "x"),
            (std::vector<std::string>{"none"}));
  // Options attached after a linter keep the earlier function.
  const FieldSpec custom_then_options = FieldString("a", "").LinterFunc(custom).HasOptions({"x"});
  EXPECT_EQ(run(custom_then_options, "y"), (std::vector<std::string>{"(4,1) custom #0 w"}));
  const FieldSpec mapping_then_options =
      FieldString("a", "").LinterTarqu("root = 1").HasOptions({"x"});
  EXPECT_EQ(run(mapping_then_options, "y"), (std::vector<std::string>{"(4,1) ran root = 1 #0"}));
  // Options alone compile the options linter.
  EXPECT_EQ(run(FieldString("a", "").HasOptions({"x"}), "y")[0].rfind("(4,1) ran \nlet options", 0),
            0u);
  // Without a language lint mappings are skipped, the parse checks stay.
  EXPECT_FALSE(FieldString("a", "").HasOptions({"x"}).GetLintFunc(nullptr));
}

}  // namespace
}  // namespace morva::docs
