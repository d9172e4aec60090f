#include "morva/internal/component/metrics/config.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "morva/internal/docs/lint.h"
#include "morva/internal/docs/test_provider.h"
#include "morva/internal/value/json.h"

namespace morva::component::metrics {
namespace {

using value::Value;

const docs::TestProvider& Provider() {
  static const docs::TestProvider p({{"metrics", "prometheus"}, {"metrics", "json_api"}});
  return p;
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

  auto y = FromAny(Provider(), YAML::Load("# metrics\n\nfoo: {}\nbar: 1\n"));
  ASSERT_FALSE(y.ok());
  lint = vt::core::As<docs::Lint>(y.error());
  ASSERT_NE(lint, nullptr);
  EXPECT_EQ(lint->Type, docs::LintComponentNotFound);
  EXPECT_EQ(lint->Line, 3);
  EXPECT_EQ(y.error().message(), "(3,1) unable to infer metrics type from candidates: [bar foo]");
}

TEST(MetricsConfigTest, FromYAML) {
  auto r =
      FromAny(Provider(), YAML::Load("mapping: root = this.replace(\"a\", \"b\")\nmapping: second\n"
                                     "prometheus:\n  push_url: x\n"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Type, "prometheus");
  EXPECT_EQ(r->Mapping, "root = this.replace(\"a\", \"b\")");
  EXPECT_EQ(std::any_cast<YAML::Node>(r->Plugin)["push_url"].as<std::string>(), "x");

  r = FromAny(Provider(), YAML::Load("type: prometheus\nplugin: {a: 1}"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Mapping, "");
  EXPECT_EQ(std::any_cast<YAML::Node>(r->Plugin)["a"].as<int>(), 1);

  auto bad = FromAny(Provider(), YAML::Load("type: nope"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "(1,1) metrics type 'nope' was not recognised");
}

}  // namespace
}  // namespace morva::component::metrics
