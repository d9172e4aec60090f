/*
 * Checks component inference from YAML and from generic values, the extraction of a component's
 * settings, and the reserved key tables. A small fixed provider stands behind the inference tests,
 * so each outcome follows from the keys in the case and the names registered there. Most checks
 * are tables of input and expected result, with error messages compared in full. The tests share
 * no changing state and can run in any order.
 */
#include "morva/internal/docs/inference.h"

#include <gtest/gtest.h>

#include "morva/internal/docs/test_provider.h"

namespace morva::docs {
namespace {

using value::Value;

// Two names are chosen to collide with reserved keys: a processor called "processors" and a cache
// called "mapping". They show that a key reserved for one kind can still name a component of
// another. The provider is built on the first call and then shared.
const TestProvider& Known() {
  static const TestProvider p({{"input", "stdin"},
                               {"input", "generate"},
                               {"metrics", "prometheus"},
                               {"processor", "processors"},
                               {"cache", "mapping"}});
  return p;
}

// A row with error text expects failure and its name is not checked; a row without it expects
// success under the given name.
struct Case {
  const char* kind;
  const char* yaml;
  const char* name;   // expected type name, or empty
  const char* error;  // expected error, or empty
};

TEST(InferenceTest, FromYAML) {
  // Rows with the same keys in a different order expect the same message, which pins the sorting
  // of names. The row with bar between generate and stdin shows that an unknown key does not hide
  // the conflict, and the repeated foo shows that duplicates stay in the candidate list.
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
      {"processor", "~", "", "invalid type !!null, expected object"},
      {"input", "generate: {}\nbar: 1\nstdin: {}", "",
       "unable to infer input type, multiple candidates 'generate' and 'stdin'"},
      {"input", "foo: 1\nfoo: 2", "", "unable to infer input type from candidates: [foo foo]"},
      {"input", "type: [stdin]\nstdin: {}", "", "input type '' was not recognised"},
  };
  for (const Case& c : cases) {
    auto doc = yaml::Parse(c.yaml);
    // A fatal assertion is needed here because the parsed document is dereferenced right after it.
    ASSERT_TRUE(doc.ok()) << c.yaml;
    auto r = GetInferenceCandidateFromYAML(Known(), c.kind, **doc);
    if (*c.error != '\0') {
      ASSERT_FALSE(r.ok()) << c.yaml;
      EXPECT_EQ(r.error().message(), c.error) << c.yaml;
    } else {
      ASSERT_TRUE(r.ok()) << c.yaml << ": " << r.error().message();
      // The two names come by different routes: Name is the text found in the configuration, while
      // Spec.Name is what the provider returned for it.
      EXPECT_EQ(r->Name, c.name);
      EXPECT_EQ(r->Spec.Name, c.name);
    }
  }
}

TEST(InferenceTest, FromMap) {
  value::Object o;
  o.emplace(value::Bytes("type"), Value::Int(5));  // not text: ignored
  o.emplace(value::Bytes("stdin"), Value::MakeObject());
  // The object is passed as an lvalue, so o keeps its entries and can be changed and used again
  // below.
  auto r = GetInferenceCandidateFromMap(Known(), "input", Value::MakeObject(o));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Name, "stdin");

  // Replaces the number 5 with text, so the same object that was inferred as stdin now fails:
  // explicit text wins over a known key.
  o[value::Bytes("type")] = Value::String("missing");
  r = GetInferenceCandidateFromMap(Known(), "input", Value::MakeObject(o));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "input type 'missing' was not recognised");

  value::Object two;
  // The keys go in as zz, aa and are expected as [aa zz]. Neither is registered for metrics, so
  // the message lists both.
  two.emplace(value::Bytes("zz"), Value());
  two.emplace(value::Bytes("aa"), Value());
  r = GetInferenceCandidateFromMap(Known(), "metrics", Value::MakeObject(two));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unable to infer metrics type from candidates: [aa zz]");
}

// Each row asks for the settings of "kafka" and compares the emitted YAML, which also shows
// whether the scalar's spelling, its quotes and its anchor survive the copy.
TEST(InferenceTest, PluginConfigYAML) {
  struct PluginCase {
    const char* yaml;
    const char* want;  // the result emitted as YAML
  };
  // The first three rows tell the precedence: a named mapping beats "plugin", while the plain word
  // null gives way to it, tagged or not. In the last row the alias is followed to the anchored
  // mapping.
  const PluginCase cases[] = {
      {"kafka: {a: 1}\nplugin: {b: 2}", "{a: 1}\n"},
      {"kafka: null\nplugin: {b: 2}", "{b: 2}\n"},
      {"kafka: !!null null\nplugin: {b: 2}", "{b: 2}\n"},
      // Only the word null is passed over.
      {"kafka: ~\nplugin: {b: 2}", "~\n"},
      {"kafka:\nplugin: {b: 2}", "\n"},
      {"plugin: {b: 2}", "{b: 2}\n"},
      {"plugin: null", "null\n"},
      {"other: 1", "null\n"},
      {"kafka: 'null'\nplugin: {b: 2}", "'null'\n"},
      {"p: &p {c: 3}\nkafka: *p", "&p {c: 3}\n"},
  };
  for (const PluginCase& c : cases) {
    auto doc = yaml::Parse(c.yaml);
    ASSERT_TRUE(doc.ok()) << c.yaml;
    EXPECT_EQ(yaml::Emit(*GetPluginConfigYAML("kafka", **doc)), c.want) << c.yaml;
  }
  // A shallow copy: the children are the input's.
  auto doc = yaml::Parse("kafka: {a: 1}");
  ASSERT_TRUE(doc.ok());
  yaml::NodePtr got = GetPluginConfigYAML("kafka", **doc);
  // children[1] is the value of the first pair, here the mapping under kafka. The returned node
  // must be a different object, while the next check finds the value of "a" at the same address in
  // both, so changing that child through the result would change the input too.
  EXPECT_NE(got, (*doc)->children[1]);
  EXPECT_EQ(got->children[1], (*doc)->children[1]->children[1]);
}

// The expected keys are written in alphabetical order because the table is a std::map and is
// walked in sorted order.
TEST(InferenceTest, ReservedFields) {
  struct Case {
    Type kind;
    std::vector<std::string> keys;
  } cases[] = {
      {TypeInput, {"label", "plugin", "processors", "type"}},
      {TypeOutput, {"label", "plugin", "processors", "type"}},
      {TypeProcessor, {"label", "plugin", "type"}},
      {TypeCache, {"label", "plugin", "type"}},
      {TypeRateLimit, {"label", "plugin", "type"}},
      {TypeMetrics, {"mapping", "plugin", "type"}},
      {TypeBuffer, {"plugin", "type"}},
      {TypeTracer, {"plugin", "type"}},
      {TypeScanner, {"plugin", "type"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> keys;
    for (const auto& [k, spec] : ReservedFieldsByType(c.kind)) {
      keys.push_back(k);
      EXPECT_EQ(spec.Name, k);
      // Ties the table to the predicate: a key added to ReservedFieldsByType without a matching
      // branch in IsReservedField fails here.
      EXPECT_EQ(IsReservedField(c.kind, k), true);
    }
    EXPECT_EQ(keys, c.keys) << c.kind;
  }
  // The table is held in a variable because the checks below read from it repeatedly.
  const auto input = ReservedFieldsByType(TypeInput);
  EXPECT_EQ(input.at("processors").Type, "processor");
  EXPECT_EQ(input.at("processors").Kind, "array");
  EXPECT_EQ(input.at("plugin").Type, "object");
  EXPECT_EQ(input.at("label").Description, LabelField().Description);
  // The spec is copied, since at() returns a reference into a temporary table that is gone when
  // this statement ends.
  const FieldSpec mapping = ReservedFieldsByType(TypeMetrics).at("mapping");
  EXPECT_TRUE(mapping.Tarquish);
  EXPECT_EQ(mapping.Default->str(), "");
  // The processors rule looks at the value only.
  auto [reason, omit] = input.at("processors").omitWhenFn(Value::MakeArray(), Value());
  EXPECT_TRUE(omit);
  EXPECT_EQ(reason, "field processors is empty and can be removed");
  // A default-made value is not an empty array, so the rule keeps the field.
  EXPECT_FALSE(input.at("processors").omitWhenFn(Value(), Value()).second);
}

}  // namespace
}  // namespace morva::docs
