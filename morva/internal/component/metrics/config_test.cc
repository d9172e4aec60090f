/*
 * Tests how the metrics section is read from a generic value, a ready Config and a YAML node. JSON
 * and YAML turn literal text into inputs, and Provider supplies the two component names that type
 * inference can match. Plugin then holds a value::Value or a yaml::NodePtr depending on the
 * source, so the generic cases cast and encode it while the YAML cases look inside it with
 * PluginField.
 */
#include "morva/internal/component/metrics/config.h"

#include <gtest/gtest.h>

#include "morva/internal/docs/lint.h"
#include "morva/internal/docs/test_provider.h"
#include "morva/internal/value/json.h"
#include "morva/internal/yaml/yaml.h"

namespace morva::component::metrics {
namespace {

using value::Value;

const docs::TestProvider& Provider() {
  static const docs::TestProvider p({{"metrics", "prometheus"}, {"metrics", "json_api"}});
  return p;
}

yaml::NodePtr YAML(std::string_view text) {
  auto n = yaml::Parse(text);
  EXPECT_TRUE(n.ok()) << n.error().message();
  // A parse failure is recorded without stopping the test, so an empty scalar stands in and
  // callers can still dereference the result.
  return n.ok() ? *n : yaml::Node::Scalar("");
}

// The text of the scalar under key in the plugin node, or "<none>".
std::string PluginField(const Config& c, std::string_view key) {
  // The pointer form of any_cast gives null, rather than throwing, when Plugin is empty or holds
  // another type.
  const auto* node = std::any_cast<yaml::NodePtr>(&c.Plugin);
  if (node == nullptr || !*node) return "<none>";
  const yaml::Node& m = yaml::Unwrap(**node);
  // A mapping's children alternate between key and value, so the key at i pairs with i + 1. The
  // bound also ends the loop at once when there are no children.
  for (size_t i = 0; i + 1 < m.children.size(); i += 2) {
    if (m.children[i]->value == key) return yaml::Unwrap(*m.children[i + 1]).value;
  }
  return "<none>";
}

Value JSON(std::string_view text) {
  auto v = value::DecodeJSON(text);
  EXPECT_TRUE(v.ok());
  return *v;
}

TEST(MetricsConfigTest, FromGenericValues) {
  EXPECT_EQ(NewConfig().Type, "none");
  EXPECT_TRUE(NewConfig().Mapping.empty());
  EXPECT_FALSE(NewConfig().Plugin.has_value());

  for (auto [v, want] : {std::pair{Value::Int(5), "got int64"},
                         {Value::Float(1), "got float64"},
                         {Value::String("x"), "got string"},
                         {Value::MakeArray(), "got array"}}) {
    auto r = FromAny(Provider(), v);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), std::string("unexpected value, expected object, ") + want);
  }

  auto r = FromAny(Provider(), JSON(R"({"prometheus":{"push_url":"x"},"mapping":"root = this"})"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Type, "prometheus");
  EXPECT_EQ(r->Mapping, "root = this");
  EXPECT_EQ(*value::EncodeJSON(std::any_cast<Value>(r->Plugin)), R"({"push_url":"x"})");

  r = FromAny(Provider(), JSON(R"({"type":"json_api","plugin":{"a":1},"mapping":5})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Type, "json_api");
  EXPECT_EQ(r->Mapping, "");
  EXPECT_EQ(*value::EncodeJSON(std::any_cast<Value>(r->Plugin)), R"({"a":1})");

  // A null under the type's name still counts as settings: Plugin holds a null Value and is not
  // empty, or the any_cast would throw.
  r = FromAny(Provider(), JSON(R"({"prometheus":null})"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::any_cast<Value>(r->Plugin).is_null());

  Config given;
  given.Type = "anything";
  EXPECT_EQ(FromAny(Provider(), given)->Type, "anything");
}

TEST(MetricsConfigTest, UnknownTypeIsALintOfTypeTen) {
  auto r = FromAny(Provider(), JSON(R"({"foo":{}})"));
  ASSERT_FALSE(r.ok());
  const docs::Lint* lint = vt::core::As<docs::Lint>(r.error());
  ASSERT_NE(lint, nullptr);
  EXPECT_EQ(lint->Type, docs::LintComponentNotFound);
  EXPECT_EQ(lint->Line, 0);
  EXPECT_EQ(r.error().message(), "(0,1) unable to infer metrics type from candidates: [foo]");
  ASSERT_NE(Partial(r.error()), nullptr);
  EXPECT_EQ(Partial(r.error())->Type, "");

  auto y = FromAny(Provider(), *YAML("# metrics\n\nfoo: {}\nbar: 1\n"));
  ASSERT_FALSE(y.ok());
  lint = vt::core::As<docs::Lint>(y.error());
  ASSERT_NE(lint, nullptr);
  EXPECT_EQ(lint->Type, docs::LintComponentNotFound);
  EXPECT_EQ(lint->Line, 3);
  EXPECT_EQ(y.error().message(), "(3,1) unable to infer metrics type from candidates: [bar foo]");
}

TEST(MetricsConfigTest, FromYAML) {
  auto r = FromAny(Provider(), *YAML("mapping: root = this.replace(\"a\", \"b\")\nmapping: second\n"
                                     "prometheus:\n  push_url: x\n"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Type, "prometheus");
  EXPECT_EQ(r->Mapping, "root = this.replace(\"a\", \"b\")");
  EXPECT_EQ(PluginField(*r, "push_url"), "x");

  // The a: 2 case shows a YAML null under the type's name giving way to "plugin", and the a: 3
  // case a non-null entry there winning over it. A mapping that is not text, such as [x], reads as
  // empty.
  struct Case {
    std::string yaml, type, mapping, plugin_a;
  } cases[] = {
      {"type: prometheus\nplugin: {a: 1}", "prometheus", "", "1"},
      {"prometheus: null\nplugin: {a: 2}", "prometheus", "", "2"},
      {"json_api: {a: 3}\nplugin: {a: 4}", "json_api", "", "3"},
      {"mapping: [x]\nprometheus: {}", "prometheus", "", "<none>"},
      // The section may be an alias of an anchored mapping.
      {"s: &m {type: json_api, mapping: m, plugin: {a: 5}}\nmetrics: *m", "json_api", "m", "5"},
  };
  for (const Case& c : cases) {
    yaml::NodePtr doc = YAML(c.yaml);
    const yaml::Node* section = doc.get();
    // The children are s, its mapping, metrics and the alias, so index 3 is the alias node itself.
    // section points into the tree that doc owns, so doc has to outlive the call.
    if (c.yaml.rfind("s: ", 0) == 0) section = doc->children[3].get();
    auto got = FromAny(Provider(), *section);
    ASSERT_TRUE(got.ok()) << c.yaml << ": " << got.error().message();
    EXPECT_EQ(got->Type, c.type) << c.yaml;
    EXPECT_EQ(got->Mapping, c.mapping) << c.yaml;
    EXPECT_EQ(PluginField(*got, "a"), c.plugin_a) << c.yaml;
  }

  auto bad = FromAny(Provider(), *YAML("type: nope"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "(1,1) metrics type 'nope' was not recognised");
  auto seq = FromAny(Provider(), *YAML("\n- prometheus"));
  ASSERT_FALSE(seq.ok());
  EXPECT_EQ(seq.error().message(), "(2,1) invalid type !!seq, expected object");
}

}  // namespace
}  // namespace morva::component::metrics
