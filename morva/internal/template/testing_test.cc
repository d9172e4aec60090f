/*
 * Runs small template documents through RunTemplateTests with a stand-alone linter, and checks
 * diffYAMLNodesAsJSON directly on pairs of YAML texts. The template tests share one header, to
 * which each appends its own list of test entries, and the linter counts its calls so that a test
 * can tell how far a run got.
 */
#include "morva/internal/template/testing.h"

#include <gtest/gtest.h>

#include "morva/internal/yaml/value.h"

namespace morva::tmpl {
namespace {

// The text ends with the `tests:` key, so appended entries must be indented by two spaces. A
// config of {n: 2} renders the label BAD, which the linter flags; other numbers render ok.
constexpr const char* kHeader =
    "name: foo\n"
    "type: output\n"
    "fields:\n"
    "  - {name: n, type: int}\n"
    "mapping: |\n"
    "  root = {\"drop\": {\"n\": this.n}}\n"
    "  root.label = if this.n == 2 { \"BAD\" } else { \"ok\" }\n"
    "tests:\n";

// Flags a label "BAD" at its position, as the real linter would.
struct CountingLinter {
  int calls = 0;
  // The returned function captures this object, which must outlive it.
  ComponentLinter fn() {
    return [this](docs::Type kind, const yaml::Node& node) {
      ++calls;
      std::vector<docs::Lint> out;
      EXPECT_EQ(kind, "output");
      // A mapping node holds keys and values alternately, so the loop steps by two, and the bound
      // keeps i + 1 within range.
      for (size_t i = 0; i + 1 < node.children.size(); i += 2) {
        if (node.children[i]->value == "label" && node.children[i + 1]->value == "BAD") {
          docs::Lint l;
          // The fixed position shows up as (3,4) in the failure text.
          l.Line = 3;
          l.Column = 4;
          l.What = "invalid label";
          out.push_back(l);
        }
      }
      return out;
    };
  }
};

vt::core::Result<std::vector<std::string>> RunTests(const std::string& tests, CountingLinter& l,
                                                    TestOptions opts = {}) {
  return RunTemplateTests(kHeader + tests, l.fn(), opts);
}

// The second entry has a lint finding and an empty expectation, which is not compared. The third
// lists its members in another order than the mapping and still matches.
TEST(TemplateTestTest, LintsAndComparisons) {
  CountingLinter l;
  auto got = RunTests(
      "  - name: one\n    config: {n: 1}\n"
      "  - name: two\n    config: {n: 2}\n    expected: {}\n"
      "  - name: three\n    config: {n: 3}\n"
      "    expected: {label: ok, drop: {n: 3}}\n",
      l);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, std::vector<std::string>{
                      "test 'two': lint error in resulting config: (3,4) invalid label"});
  // Three calls show that the finding in the second entry did not stop the run.
  EXPECT_EQ(l.calls, 3);
}

TEST(TemplateTestTest, MismatchEndsTheRun) {
  CountingLinter l;
  auto got = RunTests(
      "  - name: one\n    config: {n: 2}\n"
      "  - name: two\n    config: {n: 1}\n    expected: {drop: {n: 5}, label: ok}\n"
      "  - name: three\n    config: {n: 3}\n",
      l);
  ASSERT_FALSE(got.ok());
  // The lint finding of the first entry is absent, because the mismatch replaces the failures
  // gathered so far.
  EXPECT_EQ(got.error().message(),
            "test 'two': mismatch between expected and actual resulting config: {\n"
            "    \"drop\": {\n"
            "        \"n\": \x1b[0;33m5 => 1\x1b[0m\n"
            "    },\n"
            "    \"label\": \"ok\"\n"
            "}");
  // The third entry is never linted, as the run ended at the second.
  EXPECT_EQ(l.calls, 2);

  TestOptions colour;
  colour.Colour = true;
  // The label is missing from the expectation, so it counts as a difference and is printed in
  // green, inside the outer resets.
  got = RunTests("  - name: one\n    config: {n: 1}\n    expected: {drop: {n: 1}}\n", l, colour);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "test 'one': mismatch between expected and actual resulting config: \x1b[0m{\n"
            "    \"drop\": {\n"
            "        \"n\": 1\n"
            "    },\n"
            "    \x1b[0;32m\"label\": \"ok\"\x1b[0m\n"
            "}\x1b[0m");
}

TEST(TemplateTestTest, RunErrors) {
  CountingLinter l;
  // The field n has no default, so an empty config fails to render.
  auto got = RunTests("  - name: one\n    config: {}\n", l);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "test 'one': invalid config for template component: field 'n' is required and was "
            "not present in the config");

  // A template that does not compile fails even without tests.
  got = RunTemplateTests("name: foo\ntype: output\nmapping: 'root = ]'\n", l.fn());
  ASSERT_FALSE(got.ok());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(got.error().message().rfind("parse mapping: ", 0), 0u);

  got = RunTemplateTests("name: foo\ntype: output\nmapping: root = this\n", l.fn());
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

TEST(DiffYAMLNodesAsJSONTest, Table) {
  struct Case {
    const char* expected;
    const char* actual;  // YAML too, decoded for the comparison
    const char* want;
  };
  // The rows cover a match despite order and number form, an added member, a removed nested
  // member, arrays of unequal length, and a change of kind.
  const Case cases[] = {
      {"{a: 1, b: [x, y]}", "{b: [x, y], a: 1.0}", ""},
      {"{a: 1}", "{a: 1, b: 2}", "{\n    \"a\": 1,\n    \x1b[0;32m\"b\": 2\x1b[0m\n}"},
      {"{a: 1, b: {c: 2}}", "{a: 1}",
       "{\n    \"a\": 1,\n    \x1b[0;31m\"b\": {\n        \"c\": 2\n    }\x1b[0m\n}"},
      {"[1, 2]", "[1, 3, 4]", "[\n    1,\n    \x1b[0;33m2 => 3\x1b[0m,\n    \x1b[0;32m4\x1b[0m\n]"},
      {"{a: x}", "{a: [x]}", "{\n    \"a\": \x1b[0;33m\"x\" => [\"x\"]\x1b[0m\n}"},
  };
  for (const Case& c : cases) {
    // Names the failing row by its expected text.
    SCOPED_TRACE(c.expected);
    auto e = yaml::Parse(c.expected);
    auto a = yaml::Parse(c.actual);
    ASSERT_TRUE(e.ok() && a.ok());
    auto actual = yaml::DecodeValue(**a);
    ASSERT_TRUE(actual.ok());
    auto got = diffYAMLNodesAsJSON(*e, *actual);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace morva::tmpl
