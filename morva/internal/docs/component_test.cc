/*
 * Checks the label field in three ways: its linter run over a fixture tree, the bare validity
 * test, and the rule that omits it beside a resource reference. The linter test passes one
 * LintContext through the whole tree, because that is where labels already met are remembered, so
 * the order of visits decides which label counts as the first.
 */
#include "morva/internal/docs/component.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "morva/internal/value/json.h"
#include "morva/internal/yaml/value.h"

namespace morva::docs {
namespace {

using value::Value;

// A file that cannot be opened reads as empty text, so a wrong fixture directory shows up in the
// caller's expectations rather than here.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(DOCS_FIXTURES_DIR) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the label field's linter on every `label` value of the tree, in document order, the way
// the configuration linter meets them.
void LintLabels(LintContext& ctx, const yaml::Node& node, std::vector<std::string>& out) {
  const yaml::Node& n = yaml::Unwrap(node);
  for (size_t i = 0; i < n.children.size(); ++i) {
    // A mapping's children alternate key and value, so its keys sit at even positions; without
    // this test a value spelled `label` would be taken for a key.
    const bool is_label = n.kind == yaml::Kind::kMapping && i % 2 == 0 &&
                          yaml::Unwrap(*n.children[i]).value == "label";
    if (is_label) {
      const yaml::Node& v = *n.children[i + 1];
      auto decoded = yaml::DecodeValue(v);
      // ASSERT_TRUE returns from the function it stands in, which has to be void for that; the
      // lints therefore leave through `out`.
      ASSERT_TRUE(decoded.ok());
      for (const Lint& l : LabelField().customLintFn(ctx, v.line, v.column, *decoded)) {
        out.push_back(l.Text() + " #" + std::to_string(l.Type));
      }
    }
    LintLabels(ctx, *n.children[i], out);
  }
}

TEST(LabelTest, LintsOfAFixture) {
  auto doc = yaml::Parse(ReadFixture("labels.yaml"));
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  LintContext ctx = NewLintContext(NewLintConfig(nullptr));
  std::vector<std::string> got;
  LintLabels(ctx, **doc, got);
  const std::string bad =
      "invalid label 'Foo': should match the regular expression /^[a-z0-9_]+$/ and must not "
      "start with an underscore #4";
  EXPECT_EQ(got, (std::vector<std::string>{
                     "(7,1) " + bad,
                     "(9,1) label 'a' collides with a previously defined label at line 3 #6",
                     "(12,1) label 'a' collides with a previously defined label at line 3 #6",
                     "(19,1) " + bad,
                 }));
  EXPECT_EQ(ctx.labelsToLine, (std::map<std::string, int>{{"a", 3}}));
}

TEST(LabelTest, Validity) {
  for (const char* ok : {"a", "foo_bar", "x1", "x_"}) EXPECT_FALSE(ValidateLabel(ok)) << ok;
  // The last entry guards against a match that takes the position before a trailing newline for
  // the end of the text.
  for (const char* bad : {"", "_foo", "Foo", "foo-bar", "foo bar", "foo\n"}) {
    vt::core::Error err = ValidateLabel(bad);
    EXPECT_TRUE(err.SameAs(ErrBadLabel())) << bad;
  }
  EXPECT_EQ(ErrBadLabel().message(),
            "should match the regular expression /^[a-z0-9_]+$/ and must not start with an "
            "underscore");
}

TEST(LabelTest, FieldAndResourceRule) {
  const FieldSpec& f = LabelField();
  EXPECT_EQ(f.Name, "label");
  EXPECT_EQ(f.Type, "string");
  EXPECT_EQ(f.Default->str(), "");
  EXPECT_EQ(f.Version, "1.0.0");
  EXPECT_TRUE(f.Linter.empty());
  EXPECT_EQ(f.Description,
            "An optional label to use as an identifier for observability data such as metrics and "
            "logging.");
  // An empty or non-string `resource` is no reference, and a parent that is not an object must get
  // an answer too.
  struct Case {
    const char* parent;
    bool omit;
  } cases[] = {
      {R"({"type":"resource","label":"a"})", true},
      {R"({"resource":"r","label":"a"})", true},
      {R"({"resource":"","label":"a"})", false},
      {R"({"type":"stdin","label":"a"})", false},
      {R"({"resource":5})", false},
      {R"("resource")", false},
  };
  for (const Case& c : cases) {
    auto parent = value::DecodeJSON(c.parent);
    ASSERT_TRUE(parent.ok());
    auto [reason, omit] = f.omitWhenFn(Value::String("a"), *parent);
    EXPECT_EQ(omit, c.omit) << c.parent;
    EXPECT_EQ(reason, c.omit ? "label field should be omitted when pointing to a resource" : "")
        << c.parent;
  }
}

}  // namespace
}  // namespace morva::docs
