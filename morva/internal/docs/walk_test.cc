/*
 * Tests the walker, the path setter, the documentation lookup and the label index against one
 * small set of component specs. SpecProvider supplies the components and StreamFields the
 * top-level fields, and the tests pass both to the function under test. Trees come from a fixture
 * file or from inline text, and the setter's result is compared as emitted YAML. The tests share
 * no state, so their order does not matter.
 */
#include "morva/internal/docs/walk.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "morva/internal/docs/component.h"

namespace morva::docs {
namespace {

// Knows a small stream: a broker input over child inputs, inputs with list fields, a log
// processor and a drop output.
class SpecProvider : public Provider {
 public:
  // The list of inputs inside broker lets it nest to any depth, which the alias test relies on.
  // The groups field of kafka is the two-level list used by the path tests.
  SpecProvider() {
    Add(TypeInput, "broker", {FieldInput("inputs", "").Array()});
    Add(TypeInput, "kafka",
        {FieldString("addresses", "").Array(), FieldString("groups", "").ArrayOfArrays()});
    Add(TypeInput, "generate", {FieldString("mapping", "")});
    Add(TypeProcessor, "log", {FieldString("message", "")});
    Add(TypeOutput, "drop", {});
  }
  // The kind is part of the key, so log asked for as an input is not found.
  std::optional<ComponentSpec> GetDocs(std::string_view name, Type type) const override {
    auto it = specs_.find({std::string(type), std::string(name)});
    if (it == specs_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void Add(Type type, std::string name, FieldSpecs fields) {
    ComponentSpec s;
    s.Name = name;
    s.Type = std::string(type);
    s.Config = FieldComponent().WithChildren(std::move(fields));
    specs_[{std::string(type), name}] = s;
  }
  std::map<std::pair<std::string, std::string>, ComponentSpec> specs_;
};

// The order counts: the walk visits top-level fields in spec order, so input comes before pipeline
// and output wherever they stand in the document. The meta field is there for the map cases.
FieldSpecs StreamFields() {
  return {FieldInput("input", ""),
          FieldObject("pipeline", "").WithChildren({FieldProcessor("processors", "").Array()}),
          FieldOutput("output", ""), FieldString("meta", "").Map()};
}

yaml::NodePtr Load(const std::string& text) {
  auto n = yaml::Parse(text);
  EXPECT_TRUE(n.ok()) << n.error().message();
  return *n;
}

// DOCS_FIXTURES_DIR has to be defined by the build as a string naming the directory of the YAML
// file.
yaml::NodePtr Fixture() {
  std::ifstream in(std::string(DOCS_FIXTURES_DIR) + "/walk_stream.yaml");
  std::stringstream ss;
  ss << in.rdbuf();
  return Load(ss.str());
}

// Splits at "/" and not at dots: "input/kafka/addresses/-1" gives four segments. An empty text
// gives none.
std::vector<std::string> Split(const std::string& dotted) {
  std::vector<std::string> out;
  std::stringstream ss(dotted);
  std::string seg;
  while (std::getline(ss, seg, '/')) out.push_back(seg);
  return out;
}

TEST(WalkYAMLTest, VisitsComponentsBeforeTheirChildrenInDocumentOrder) {
  SpecProvider provider;
  std::vector<std::string> seen;
  vt::core::Error err = WalkYAML(StreamFields(), Fixture(), provider,
                                 [&](const WalkedYAMLComponent& c) -> vt::core::Error {
                                   // An entry reads kind:name:label, so an unlabelled component
                                   // ends in a bare colon.
                                   seen.push_back(c.ComponentType + ":" + c.Name + ":" + c.Label);
                                   return {};
                                 });
  ASSERT_FALSE(err) << err.message();
  // The plugin-configured kafka input is reported but the processors inside its plugin block
  // are not walked.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "input:broker:in_top", "input:kafka:", "processor:log:", "input:generate:bar",
                      "processor:log:", "input:kafka:", "processor:log:", "processor:log:foo",
                      "processor:log:foo", "output:drop:"}));
}

TEST(WalkYAMLTest, FirstErrorEndsTheWalk) {
  SpecProvider provider;
  std::vector<std::string> seen;
  auto record = [&](const WalkedYAMLComponent& c) -> vt::core::Error {
    seen.push_back(c.Name);
    return {};
  };
  // A scalar processor item fails inference and is never handed to the callback.
  vt::core::Error err =
      WalkYAML(StreamFields(), Load("pipeline:\n  processors:\n    - log: {}\n    - nope\n"),
               provider, record);
  // The first item, log, was recorded before the second failed, since items are handled one by one
  // in order.
  EXPECT_EQ(err.message(), "invalid type !!str, expected object");
  EXPECT_EQ(seen, std::vector<std::string>{"log"});

  seen.clear();
  err = WalkYAML(StreamFields(), Fixture(), provider,
                 [&](const WalkedYAMLComponent& c) -> vt::core::Error {
                   seen.push_back(c.Name);
                   // The name is recorded before the error is returned, so generate is the last
                   // entry expected below and nothing after it is visited.
                   if (c.Name == "generate") return vt::core::Error("stop here");
                   return {};
                 });
  EXPECT_EQ(err.message(), "stop here");
  EXPECT_EQ(seen, (std::vector<std::string>{"broker", "kafka", "log", "generate"}));
}

TEST(WalkYAMLTest, AliasBombIsRefusedByTheBudget) {
  SpecProvider provider;
  // Each broker holds its predecessor twice: 2^24 components from a few hundred bytes.
  std::string text = "a0: &a0 {generate: {}}\n";
  // The first round writes a1: &a1 {broker: {inputs: [*a0, *a0]}}. Each further round doubles the
  // a0 nodes reached, two from a1 and four from a2, while the text grows by one line.
  for (int i = 1; i <= 24; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {broker: {inputs: [" + prev +
            ", " + prev + "]}}\n";
  }
  // The keys a0 to a24 have no spec and are ignored, so only input leads the walk into them.
  text += "input: *a24\n";
  FieldSpecs fields = StreamFields();
  size_t calls = 0;
  vt::core::Error err =
      WalkYAML(fields, Load(text), provider, [&](const WalkedYAMLComponent&) -> vt::core::Error {
        ++calls;
        return {};
      });
  // 1048576 is 2^20, the value of kMaxWalkNodes, so this text has to change with that constant.
  EXPECT_EQ(err.message(), "component walk exceeded 1048576 nodes");
  // The callback runs less often than the budget is charged, because the fields inside a component
  // cost too.
  EXPECT_LE(calls, kMaxWalkNodes);
}

// One row of the setter table. An empty want_error means success and an empty want skips the check
// of the document; a row may fill in both.
struct SetCase {
  const char* name;
  const char* base;
  const char* path;   // segments separated by "/"
  const char* value;  // YAML, or null to delete
  const char* want_error;
  const char* want;  // the whole document afterwards, when no error is expected
};

TEST(SetYAMLPathTest, Table) {
  // Two error rows also give the document. For input/nosuch/x the key nosuch stays behind, as it
  // is created before the lookup; for nope/x nothing changes, as the first segment is checked
  // beforehand. In input/kafka/groups/-/- the first "-" appends a row and the second an item in
  // it, so [[a]] becomes [[a], [b]].
  const SetCase cases[] = {
      {"append processor", "pipeline:\n  processors:\n    - log: {}\n", "pipeline/processors/-",
       "log:\n  message: x\n", "",
       "pipeline:\n  processors:\n    - log: {}\n    - log:\n        message: x\n"},
      {"single mapping becomes a list", "pipeline: {}\n", "pipeline/processors",
       "log:\n  message: x\n", "", "pipeline:\n  processors:\n    - log:\n        message: x\n"},
      {"sequence value is taken as is", "pipeline: {}\n", "pipeline/processors",
       "- log: {}\n- log: {}\n", "", "pipeline:\n  processors:\n    - log: {}\n    - log: {}\n"},
      {"delete label", "input:\n  label: a\n  kafka: {}\n", "input/label", nullptr, "",
       "input:\n  kafka: {}\n"},
      {"delete second child",
       "input:\n  broker:\n    inputs:\n      - kafka: {}\n      - generate: {}\n      - kafka: "
       "{}\n",
       "input/broker/inputs/1", nullptr, "",
       "input:\n  broker:\n    inputs:\n      - kafka: {}\n      - kafka: {}\n"},
      {"delete past the end",
       "input:\n  broker:\n    inputs:\n      - kafka: {}\n      - kafka: {}\n      - kafka: {}\n",
       "input/broker/inputs/5", nullptr, "input.broker.inputs.invalid delete index: 5, length: 3",
       ""},
      {"delete at a negative index is refused", "input:\n  kafka:\n    addresses: [a, b]\n",
       "input/kafka/addresses/-1", nullptr,
       "input.kafka.addresses.invalid delete index: -1, length: 2", ""},
      {"delete with a bad index", "input:\n  kafka:\n    addresses: [a]\n",
       "input/kafka/addresses/x", nullptr, "input.kafka.addresses.parsing \"x\": invalid syntax",
       ""},
      {"unknown component", "input: {}\n", "input/nosuch/x", "1",
       "input.nosuch: field not recognised", "input:\n  nosuch:\n"},
      {"unknown top-level field", "input: {}\n", "nope/x", "1", "nope: field not recognised",
       "input: {}\n"},
      {"bad array index", "input:\n  kafka:\n    addresses: [a]\n", "input/kafka/addresses/x/y",
       "1",
       "input.kafka.addresses.x: failed to parse path segment as array index: parsing \"x\": "
       "invalid syntax",
       ""},
      {"index 01 is the second item", "input:\n  kafka:\n    addresses:\n      - a\n      - b\n",
       "input/kafka/addresses/01", "c", "",
       "input:\n  kafka:\n    addresses:\n      - a\n      - c\n"},
      {"index equal to length", "input:\n  kafka:\n    addresses:\n      - a\n",
       "input/kafka/addresses/1", "c",
       "input.kafka.addresses.1: target index greater than array length", ""},
      {"append in the middle of a path", "input:\n  kafka:\n    groups:\n      - - a\n",
       "input/kafka/groups/-/-", "b", "",
       "input:\n  kafka:\n    groups:\n      - - a\n      - - b\n"},
      {"2darray from a scalar", "input:\n  kafka: {}\n", "input/kafka/groups", "a", "",
       "input:\n  kafka:\n    groups:\n      - - a\n"},
      {"map as a whole", "meta: {}\n", "meta", "a: b\n", "meta.cannot set map directly", ""},
      {"map key created", "input: {}\n", "meta/k", "v", "", "input: {}\nmeta:\n  k: v\n"},
      {"scalar with no children", "input:\n  generate:\n    mapping: x\n",
       "input/generate/mapping/deeper", "v", "input.generate.mapping.deeper: field not recognised",
       ""},
      {"reserved key set", "input:\n  kafka: {}\n", "input/label", "foo", "",
       "input:\n  kafka: {}\n  label: foo\n"},
  };
  SpecProvider provider;
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.name);
    yaml::NodePtr root = Load(c.base);
    // A null pointer, not a parsed YAML value, asks the setter to delete.
    yaml::NodePtr value = c.value ? Load(c.value) : nullptr;
    vt::core::Error err = SetYAMLPath(StreamFields(), provider, root, value, Split(c.path));
    EXPECT_EQ(err.message(), c.want_error);
    if (*c.want != '\0') {
      // The expected text goes through the same parser and emitter, so two emitted texts are
      // compared and not the literal itself.
      EXPECT_EQ(yaml::Emit(*root), yaml::Emit(*Load(c.want)));
    }
  }
}

TEST(GetDocsForPathTest, Table) {
  struct Case {
    const char* path;
    const char* want_error;
    const char* name;
    const char* kind;
  };
  // The lookup never sees a document, so index 7 needs no seventh item. Each index takes off one
  // level: groups/0 is still an array and groups/0/3 a scalar. In the error rows name and kind are
  // not compared.
  const Case cases[] = {
      {"input/broker/inputs/0/label", "", "label", "scalar"},
      {"input/broker/inputs", "", "inputs", "array"},
      {"input/broker/inputs/7", "", "inputs", "scalar"},
      {"input/kafka/groups/0", "", "groups", "array"},
      {"input/kafka/groups/0/3", "", "groups", "scalar"},
      {"meta/anything", "", "meta", "scalar"},
      {"pipeline/processors/0/log/message", "", "message", "scalar"},
      {"input/nosuch", "nosuch: field not recognised", "", "scalar"},
      {"nope", "nope: field not recognised", "", "scalar"},
      {"input/generate/mapping/x", "x: field not recognised", "", "scalar"},
  };
  SpecProvider provider;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    vt::core::Result<FieldSpec> got = GetDocsForPath(StreamFields(), provider, Split(c.path));
    if (*c.want_error != '\0') {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Name, c.name);
    EXPECT_EQ(got->Kind, c.kind);
  }
  // An ordinary field could also be named label, so the description is compared to show that the
  // reserved one was found.
  vt::core::Result<FieldSpec> label =
      GetDocsForPath(StreamFields(), provider, Split("input/broker/inputs/0/label"));
  ASSERT_TRUE(label.ok());
  EXPECT_EQ(label->Description, LabelField().Description);
}

TEST(YAMLLabelsToPathsTest, LabelsMapToTheirComponents) {
  SpecProvider provider;
  LabelPaths index;
  YAMLLabelsToPaths(StreamFields(), provider, Fixture(), index, {});
  // The whole map is compared, so a component without a label must leave no entry. The label bar
  // belongs to the broker's second input, hence index 1, and the path stops short of the label
  // key.
  const LabelPaths want = {
      {"in_top", {"input"}},
      {"bar", {"input", "broker", "inputs", "1"}},
      // Two processors labelled foo: the later one wins.
      {"foo", {"pipeline", "processors", "1"}},
  };
  EXPECT_EQ(index, want);
}

}  // namespace
}  // namespace morva::docs
