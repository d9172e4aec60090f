/*
 * Reads components through the input and buffer entry points, with a test provider that knows only
 * a few names. Inputs are JSON text decoded to generic values, or YAML text kept as a node
 * reference, so both reading paths are covered. The checks compare the resulting records, the
 * exact error texts and the lenient edge cases.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "morva/internal/component/buffer/config.h"
#include "morva/internal/component/input/config.h"
#include "morva/internal/docs/conversion.h"
#include "morva/internal/docs/test_provider.h"
#include "morva/internal/value/json.h"
#include "morva/internal/yaml/value.h"

namespace morva::component {
namespace {

using Known = std::set<std::pair<std::string, std::string>>;

// The complete set of known components: "yy" and "zz" in the error cases are absent, so inference
// has no match for them.
const docs::TestProvider& Provider() {
  static const auto* p = new docs::TestProvider(
      Known{{"input", "a_in"}, {"input", "b_in"}, {"processor", "noop"}, {"buffer", "memory"}});
  return *p;
}

value::Value JSON(std::string_view text) { return value::DecodeJSON(text).value(); }

// The node is wrapped, not decoded, which sends the value down the YAML path and keeps line
// numbers for errors.
value::Value YAML(std::string_view text) {
  return yaml::NodeValue(docs::UnmarshalYAML(text).value());
}

TEST(ComponentConfig, MapAndNodeFormsReadTheSameRecord) {
  for (const value::Value& v : {JSON(R"({"label":"l","a_in":{"x":1},"processors":[{"noop":{}}]})"),
                                YAML("label: l\na_in:\n  x: 1\nprocessors:\n  - noop: {}\n")}) {
    auto c = input::FromAny(Provider(), v);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->Label, "l");
    EXPECT_EQ(c->Type, "a_in");
    ASSERT_EQ(c->Processors.size(), 1u);
    EXPECT_EQ(c->Processors[0].Type, "noop");
    value::Value plugin = c->Plugin;
    // From YAML the plugin is still a node reference, so it is decoded before both forms are
    // compared as the same JSON.
    if (auto n = yaml::AsNode(plugin)) plugin = yaml::DecodeValue(*n).value();
    EXPECT_EQ(value::EncodeJSON(plugin).value(), R"({"x":1})");
  }
}

TEST(ComponentConfig, Errors) {
  struct Case {
    value::Value v;
    std::string want;
  };
  const std::vector<Case> cases = {
      {JSON(R"({"label":"x"})"), "(0,1) an explicit input type must be specified"},
      {JSON(R"({"b_in":{},"a_in":{}})"),
       "(0,1) unable to infer input type, multiple candidates 'a_in' and 'b_in'"},
      {JSON(R"({"zz":1,"yy":2})"), "(0,1) unable to infer input type from candidates: [yy zz]"},
      {JSON(R"({"a_in":{},"processors":{}})"),
       "processors: unexpected value, expected array got object"},
      {JSON(R"({"a_in":{},"processors":[{"noop":{}},{}]})"),
       "1: (0,1) an explicit processor type must be specified"},
      {JSON(R"("a_in")"), "unexpected value, expected object, got string"},
      {YAML("\n\nlabel: x\n"), "(3,1) an explicit input type must be specified"},
  };
  for (const auto& c : cases) {
    auto r = input::FromAny(Provider(), c.v);
    // Stops here on an unexpected success, since error() is meaningful only for a failed read.
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(ComponentConfig, EdgeCases) {
  // A numeric label is no label; a scalar processor list in a node is an empty list.
  auto a = input::FromAny(Provider(), JSON(R"({"label":5,"a_in":{}})"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Label, "");
  auto b = input::FromAny(Provider(), YAML("a_in: {}\nprocessors: x\n"));
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->Processors.empty());
  // A buffer's "label" is an ordinary key, not a label and not an error.
  auto buf = buffer::FromAny(Provider(), JSON(R"({"label":"x","memory":{}})"));
  ASSERT_TRUE(buf.ok()) << buf.error().message();
  EXPECT_EQ(buf->Type, "memory");
  // The type is given explicitly and no key bears its name, so the configuration comes from
  // "plugin".
  auto plug = input::FromAny(Provider(), JSON(R"({"type":"a_in","plugin":{"y":2}})"));
  ASSERT_TRUE(plug.ok());
  EXPECT_EQ(value::EncodeJSON(plug->Plugin).value(), R"({"y":2})");
}

}  // namespace
}  // namespace morva::component
