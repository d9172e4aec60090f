#include "morva/internal/docs/yaml_lint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morva/internal/docs/conversion.h"
#include "morva/internal/docs/test_provider.h"
#include "morva/internal/value/json.h"

namespace morva::docs {
namespace {

// A parse failure is recorded as a failed expectation and an empty mapping is returned, so the
// test goes on without reading a missing result.
yaml::NodePtr Parse(std::string_view text) {
  auto n = UnmarshalYAML(text);
  EXPECT_TRUE(n.ok()) << n.error().message();
  return n.ok() ? *n : yaml::Node::Mapping();
}

std::vector<std::string> Texts(const std::vector<Lint>& lints) {
  std::vector<std::string> out;
  for (const auto& l : lints) out.push_back(l.Text());
  return out;
}

// A linter that records what it is given.
FieldSpec Recording(FieldSpec f, std::vector<value::Value>* seen) {
  // The lambda keeps the raw pointer, so `seen` must outlive every use of the field. Returning no
  // lints leaves only the built-in findings in the result.
  return f.LinterFunc([seen](LintContext&, int, int, const value::Value& v) {
    seen->push_back(v);
    return std::vector<Lint>{};
  });
}

TEST(LintYAML, CustomLintersSeeWrongShapesAndComponentsAsPlainValues) {
  TestProvider provider(std::set<std::pair<std::string, std::string>>{{"input", "stdin"}});
  LintContext ctx = NewLintContext(NewLintConfig(&provider));
  std::vector<value::Value> list_seen, input_seen;
  FieldSpecs fs = {
      Recording(FieldString("tags", "").Array(), &list_seen),
      Recording(FieldInput("in", ""), &input_seen),
  };
  // `tags` gets a scalar where a list is expected, which gives the one lint; `in` holds a valid
  // component and adds none.
  auto lints = LintYAML(fs, ctx, Parse("tags: x\nin:\n  stdin: {}\n"));
  EXPECT_EQ(Texts(lints), std::vector<std::string>{"(1,1) expected array value"});
  // A list field given a scalar still reaches its linter (the conversion is passive).
  ASSERT_EQ(list_seen.size(), 1u);
  // A component field reaches it as the generic object, not as a reference to its node.
  ASSERT_EQ(input_seen.size(), 1u);
  EXPECT_EQ(value::EncodeJSON(input_seen[0]).value(), R"({"stdin":{}})");
}

TEST(LintYAML, ComponentEdgeCases) {
  TestProvider provider(
      std::set<std::pair<std::string, std::string>>{{"input", "stdin"}, {"buffer", "memory"}});
  struct Case {
    Type kind;
    std::string yaml;
    bool labels;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {TypeInput, "{}", false, {}},
      {TypeInput, "label: a\n", false, {"(1,1) unable to infer component type"}},
      // An empty type written first is not passed over for a registered name after it.
      {TypeInput, "type: \"\"\nstdin: {}\n", false, {"(1,1) unable to infer component type"}},
      {TypeBuffer, "memory: {}\n", true, {}},
      {TypeInput, "stdin: {}\n", true, {"(1,1) label is required for stdin"}},
      {TypeInput,
       "stdin: {}\nprocessors: []\n",
       false,
       {"(2,1) field processors is empty and can be removed"}},
  };
  for (const auto& c : cases) {
    // Each case gets its own configuration and context, so a label setting cannot carry over to
    // the next.
    LintConfig conf = NewLintConfig(&provider);
    conf.RequireLabels = c.labels;
    LintContext ctx = NewLintContext(conf);
    EXPECT_EQ(Texts(LintYAML(ctx, c.kind, Parse(c.yaml))), c.want) << c.yaml;
  }
}

TEST(LintYAML, FieldShapesAndRequiredFields) {
  // No provider is needed, as none of these fields is a component.
  LintContext ctx = NewLintContext(NewLintConfig(nullptr));
  FieldSpecs fs = {
      FieldObject("obj", "").WithChildren({FieldString("a", "")}),
      FieldInt("n", "").HasDefault(value::Value::Int(1)),
      FieldString("need", ""),
      FieldString("m", "").Map().Optional(),
  };
  auto lints = LintYAML(fs, ctx, Parse("obj: x\nn: [1]\nm: [1]\n"));
  EXPECT_EQ(Texts(lints), (std::vector<std::string>{
                              "(1,1) expected object value, got !!str",
                              "(2,1) expected int value",
                              "(3,1) expected object value, got !!seq",
                              "(1,1) field need is required",
                          }));
  // A sequence at the top ends the walk at once, so `need` is not reported as well.
  EXPECT_EQ(Texts(LintYAML(fs, ctx, Parse("- a\n"))),
            std::vector<std::string>{"(1,1) expected object value, got !!seq"});
}

// Counts compilations; every compiled linter reports the value's line.
class CountingLanguage : public MappingLanguage {
 public:
  // Mutable because CompileLintMapping is const and still has to count its calls.
  mutable int compiled = 0;
  vt::core::Error ParseMapping(std::string_view) const override { return {}; }
  vt::core::Error ParseInterpolation(std::string_view) const override { return {}; }
  vt::core::Result<LintFunc> CompileLintMapping(std::string_view) const override {
    compiled++;
    return LintFunc([](LintContext&, int line, int, const value::Value&) {
      return std::vector<Lint>{NewLintWarning(line, LintCustom, "seen")};
    });
  }
};

TEST(LintYAML, EachLintMappingCompilesOncePerRun) {
  auto lang = std::make_shared<CountingLanguage>();
  // The language must be set for the cache to be used; without one, LintFuncOf asks the field
  // directly.
  LintContext ctx = NewLintContext(NewLintConfig(nullptr, lang));
  FieldSpecs fs = {FieldString("a", "").LinterTarqu("root = 1").Optional(),
                   FieldString("b", "").LinterTarqu("root = 1").Optional()};
  // `a` and `b` have the same mapping text and flags, hence one cache key. The repeated `a` is
  // linted again, so three values are reported from a single compilation.
  auto lints = LintYAML(fs, ctx, Parse("a: x\nb: y\na: z\n"));
  EXPECT_EQ(Texts(lints), (std::vector<std::string>{"(1,1) seen", "(2,1) seen", "(3,1) seen"}));
  EXPECT_EQ(lang->compiled, 1);
}

}  // namespace
}  // namespace morva::docs
