#include "morva/internal/docs/inference.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "morva/internal/docs/test_provider.h"

namespace morva::docs {
namespace {

using value::Value;

const TestProvider& Known() {
  static const TestProvider p({{"input", "stdin"},
                               {"input", "generate"},
                               {"metrics", "prometheus"},
                               {"processor", "processors"},
                               {"cache", "mapping"}});
  return p;
}

struct Case {
  const char* kind;
  const char* yaml;
  const char* name;   // expected type name, or empty
  const char* error;  // expected error, or empty
};

TEST(InferenceTest, FromYAML) {
  const Case cases[] = {
      {"input", "stdin: {}", "stdin", ""},
      {"input", "label: a\nstdin: {}\nprocessors: []", "stdin", ""},
      {"input", "type: generate\nstdin: {}", "generate", ""},
      {"input", "label: a", "", "an explicit input type must be specified"},
      {"input", "{}", "", "an explicit input type must be specified"},
      {"input", "stdin: {}\ngenerate: {}", "",
       "unable to infer input type, multiple candidates 'generate' and 'stdin'"},
      {"input", "generate: {}\nstdin: {}", "",
       "unable to infer input type, multiple candidates 'generate' and 'stdin'"},
      {"input", "foo: 1\nbar: 2\nfoo2: 3", "",
       "unable to infer input type from candidates: [bar foo foo2]"},
      {"input", "type: ''\nstdin: {}", "", "input type '' was not recognised"},
      {"input", "type: nope", "", "input type 'nope' was not recognised"},
      {"processor", "processors: {}", "processors", ""},
      {"metrics", "mapping: x\nprometheus: {}", "prometheus", ""},
      {"cache", "mapping: {}", "mapping", ""},
      {"processor", "just text", "", "invalid type !!str, expected object"},
      {"processor", "[1]", "", "invalid type !!seq, expected object"},
      {"processor", "5", "", "invalid type !!int, expected object"},
  };
  for (const Case& c : cases) {
    auto r = GetInferenceCandidateFromYAML(Known(), c.kind, YAML::Load(c.yaml));
    if (*c.error != '\0') {
      ASSERT_FALSE(r.ok()) << c.yaml;
      EXPECT_EQ(r.error().message(), c.error) << c.yaml;
    } else {
      ASSERT_TRUE(r.ok()) << c.yaml << ": " << r.error().message();
      EXPECT_EQ(r->Name, c.name);
      EXPECT_EQ(r->Spec.Name, c.name);
    }
  }
}

TEST(InferenceTest, FromMap) {
  value::Object o;
  o.emplace(value::Bytes("type"), Value::Int(5));  // not text: ignored
  o.emplace(value::Bytes("stdin"), Value::MakeObject());
  auto r = GetInferenceCandidateFromMap(Known(), "input", Value::MakeObject(o));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Name, "stdin");

  o[value::Bytes("type")] = Value::String("missing");
  r = GetInferenceCandidateFromMap(Known(), "input", Value::MakeObject(o));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "input type 'missing' was not recognised");

  value::Object two;
  two.emplace(value::Bytes("zz"), Value());
  two.emplace(value::Bytes("aa"), Value());
  r = GetInferenceCandidateFromMap(Known(), "metrics", Value::MakeObject(two));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unable to infer metrics type from candidates: [aa zz]");
}

TEST(InferenceTest, PluginConfigYAML) {
  struct PluginCase {
    const char* yaml;
    const char* want;  // the result emitted as YAML
  };
  const PluginCase cases[] = {
      {"kafka: {a: 1}\nplugin: {b: 2}", "{a: 1}"},
      {"kafka: null\nplugin: {b: 2}", "{b: 2}"},
      {"kafka: !!null null\nplugin: {b: 2}", "{b: 2}"},
      {"plugin: {b: 2}", "{b: 2}"},
      {"plugin: null", "~"},
      {"other: 1", "~"},
      {"kafka: 'null'\nplugin: {b: 2}", "\"null\""},
  };
  for (const PluginCase& c : cases) {
    YAML::Node got = GetPluginConfigYAML("kafka", YAML::Load(c.yaml));
    YAML::Emitter e;
    e << YAML::Flow << got;
    EXPECT_EQ(std::string(e.c_str()), c.want) << c.yaml;
  }
  // The result shares the input's children.
  YAML::Node root = YAML::Load("kafka: {a: 1}");
  GetPluginConfigYAML("kafka", root)["a"] = 2;
  EXPECT_EQ(root["kafka"]["a"].as<int>(), 2);
}

}  // namespace
}  // namespace morva::docs
