#include "morva/internal/template/template.h"

#include <gtest/gtest.h>

#include "morva/internal/bundle/environment.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/internal/value/json.h"

namespace morva::tmpl {
namespace {

using value::Value;

// The mapping language starts once for the whole test binary, as the program starts it.
class LanguageStartup : public ::testing::Environment {
 public:
  void SetUp() override {
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here and in
    // the registration tests.
    const vt::core::Error err = tarquish::Start(tarquish::DefaultSteps());
    ASSERT_FALSE(err) << err.message();
  }
};
// Registration happens during static initialisation, and GoogleTest takes ownership of the object.
// The variable exists only to run that call, hence maybe_unused.
[[maybe_unused]] ::testing::Environment* const kStartup =
    ::testing::AddGlobalTestEnvironment(new LanguageStartup);

// For literals written in the tests, which have to be valid JSON because the value is returned by
// dereferencing the result.
Value JSON(std::string_view text) {
  auto v = value::DecodeJSON(text);
  EXPECT_TRUE(v.ok()) << v.error().message();
  return *v;
}

// An encoding failure comes back as its message in angle brackets, so a comparison with expected
// JSON fails and shows the cause.
std::string Compact(const Value& v) {
  auto s = value::EncodeJSON(v);
  return s.ok() ? *s : "<" + s.error().message() + ">";
}

// On failure the expectation is recorded and an empty Config returned, so the calling test goes on
// without reading a failed result.
Config Read(std::string_view text) {
  auto r = ReadConfigYAML(text);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r->Conf : Config{};
}

// Returns null after a recorded failure; callers that go on to render assert the pointer first.
CompiledPtr Compile(std::string_view text) {
  auto c = compile(Read(text));
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? *c : nullptr;
}

TEST(FieldConfigTest, KindsAndTypes) {
  // An empty want_error marks a row that should succeed; want_kind is compared only for such rows.
  struct Case {
    std::optional<std::string> type, kind;
    const char* want_kind;
    const char* want_error;
  };
  const Case cases[] = {
      {"string", "list", "array", ""},
      {"int", "map", "map", ""},
      {"bool", std::nullopt, "scalar", ""},
      {"float", "scalar", "scalar", ""},
      // Only the document lint checks the type against its options.
      {"text", std::nullopt, "scalar", ""},
      {"string", "array", "", "unrecognised scalar type: array"},
      // Without a type the kind is never examined.
      {std::nullopt, "nonsense", "", "missing type field"},
  };
  for (const Case& c : cases) {
    FieldConfig f;
    f.Name = "x";
    f.Type = c.type;
    f.Kind = c.kind;
    auto got = f.FieldSpec();
    if (*c.want_error != '\0') {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Kind, c.want_kind);
    EXPECT_EQ(got->Type, *c.type);
    // No row sets a default, and the spec must keep that absence, since a present default would
    // make the field optional for instances.
    EXPECT_FALSE(got->Default.has_value());
  }
}

TEST(ConfigTest, ComponentSpecFromDocument) {
  // The document leaves out status and adds a key the decoder does not know: the first must come
  // out as "stable", the second must not cause an error.
  Config c = Read(R"(
name: foo
type: input
categories: [ A, B ]
summary: sum
fields:
  - name: a
    type: string
    default: x
    advanced: true
  - name: b
    type: int
    kind: list
mapping: root = this
unknown_key: ignored
)");
  auto spec = c.ComponentSpec();
  ASSERT_TRUE(spec.ok()) << spec.error().message();
  EXPECT_EQ(spec->Name, "foo");
  EXPECT_EQ(spec->Type, "input");
  EXPECT_EQ(spec->Status, "stable");
  EXPECT_TRUE(spec->Plugin);
  EXPECT_EQ(spec->Categories, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(spec->Config.Type, "object");
  EXPECT_EQ(spec->Config.Kind, "scalar");
  ASSERT_EQ(spec->Config.Children.size(), 2u);
  EXPECT_TRUE(spec->Config.Children[0].IsAdvanced);
  EXPECT_EQ(Compact(*spec->Config.Children[0].Default), R"("x")");
  EXPECT_EQ(spec->Config.Children[1].Kind, "array");

  // Changes the decoded config directly to reach two more cases: a status outside the listed
  // options is kept, and the docs word "array" is not accepted as a template kind. The index in
  // the message counts from zero, so 1 is the field named b.
  c.Status = "whatever";
  EXPECT_EQ(c.ComponentSpec()->Status, "whatever");
  c.Fields[1].Kind = "array";
  EXPECT_EQ(c.ComponentSpec().error().message(), "field 1: unrecognised scalar type: array");
}

TEST(ReadConfigYAMLTest, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"name: [a]\n", "yaml: line 1: cannot unmarshal !!seq into string"},
      {"- a\n", "yaml: line 1: cannot unmarshal !!seq into a template document"},
      {"fields: {a: 1}\n", "yaml: line 1: cannot unmarshal !!map into a list of template fields"},
      {"fields:\n  - advanced: maybe\n", "yaml: line 2: cannot unmarshal !!str into bool"},
  };
  for (const auto& [text, want] : cases) {
    auto r = ReadConfigYAML(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), want) << text;
  }
  // A linter given sees the document against the document schema.
  size_t fields_seen = 0;
  // The fake linter records the size of the schema it was given and returns one lint, which shows
  // both what goes in and what comes back.
  auto r = ReadConfigYAML("name: x\n", [&](const docs::FieldSpecs& spec, const yaml::Node&) {
    fields_seen = spec.size();
    docs::Lint l;
    l.Line = 1;
    l.Column = 1;
    l.What = "flagged";
    return std::vector<docs::Lint>{l};
  });
  // A reported lint does not turn the read into a failure.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(fields_seen, ConfigSpec().size());
  ASSERT_EQ(r->Lints.size(), 1u);
  EXPECT_EQ(r->Lints[0].Text(), "(1,1) flagged");
}

TEST(CompileTest, Errors) {
  // The position counts within the mapping text, not the document: "root.x = ]" is the mapping's
  // second line although the document's fifth, and the bracket is its tenth character once YAML
  // has stripped the indent.
  auto c = compile(Read("name: foo\ntype: input\nmapping: |\n  root = this\n  root.x = ]\n"));
  ASSERT_FALSE(c.ok());
  // rfind with position 0 can match only at the start, so comparing it with 0 is a prefix test. It
  // leaves the parser's own wording after the prefix open.
  EXPECT_EQ(c.error().message().rfind("parse mapping: line 2 char 10: ", 0), 0u)
      << c.error().message();
  EXPECT_NE(c.error().message().find("root.x = ]\n"), std::string::npos) << c.error().message();
  EXPECT_NE(c.error().message().find("^"), std::string::npos) << c.error().message();

  // The main mapping is valid here, so the failure has to come from the metrics mapping and carry
  // its prefix.
  c = compile(Read("name: foo\ntype: input\nmapping: root = this\nmetrics_mapping: root = ]\n"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message().rfind("parse metrics mapping: ", 0), 0u) << c.error().message();

  c = compile(Read("name: foo\ntype: input\nfields: [{name: a}]\nmapping: root = this\n"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "field 0: missing type field");
}

TEST(RenderTest, Table) {
  struct Case {
    const char* name;
    const char* fields;  // YAML list
    const char* mapping;
    const char* block;  // JSON
    const char* want;   // JSON, or the error text
    bool ok;
  };
  // Rows whose mapping is only "let unused = 1" never assign the root, so the converted block
  // itself comes out: with a defaulting to "d", the block {} gives {"a":"d"}. Once a mapping
  // assigns something, the root starts empty and unmentioned fields vanish, as in {"extra":5}.
  const Case cases[] = {
      {"no fields keeps what it is given", "[]", "let unused = 1", R"({"a":1,"b":"x"})",
       R"({"a":1,"b":"x"})", true},
      {"assignments start from an empty root",
       "[{name: a, type: string, default: d}, {name: n, type: int}]", "root.extra = this.n",
       R"({"n":5})", R"({"extra":5})", true},
      {"mapping that assigns nothing", "[{name: a, type: string, default: d}]", "let unused = 1",
       R"({})", R"({"a":"d"})", true},
      {"json text result", "[]", R"(root = "{\"stdout\":{\"codec\":\"lines\"}}")", "{}",
       R"({"stdout":{"codec":"lines"}})", true},
      {"text that is not json", "[]", R"(root = "nope")", "{}",
       "mapping for template component resulted in invalid config: ", false},
      {"required field missing", "[{name: n, type: int}]", "root = this", "{}",
       "invalid config for template component: field 'n' is required and was not present in "
       "the config",
       false},
      {"mapping fails", "[]", R"(root = throw("boom"))", "{}",
       "mapping failed for template component: ", false},
      {"mapping deletes the root", "[]", "root = deleted()", "{}",
       "mapping for template component deleted the root: the template produced no "
       "configuration",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mapping is placed in a single-quoted YAML scalar, where backslashes and double quotes
    // stand for themselves, so the escapes reach the mapping parser intact. A single quote would
    // end the scalar early, which the check below rules out.
    std::string doc = std::string("name: foo\ntype: output\nfields: ") + c.fields + "\nmapping: '" +
                      std::string(c.mapping) + "'\n";
    // Single quotes in YAML double themselves.
    if (std::string_view(c.mapping).find('\'') != std::string_view::npos) FAIL();
    CompiledPtr t = Compile(doc);
    ASSERT_TRUE(t);
    // A parsed JSON value selects the Value overload; the YAML node overload has its own test.
    auto got = Render(*t, JSON(c.block));
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(Compact(*got), c.want);
    } else {
      ASSERT_FALSE(got.ok()) << Compact(*got);
      // Only the start of the message is compared, so rows can give just the prefix this code adds
      // and leave the wrapped cause open.
      EXPECT_EQ(got.error().message().rfind(c.want, 0), 0u) << got.error().message();
    }
  }
}

TEST(RenderTest, YAMLBlocks) {
  struct Case {
    const char* fields;
    const char* block;
    const char* want;
  };
  // The mapping assigns nothing, so the output is the converted block. The first row also shows
  // that a map field without a default may be left out and becomes an empty object.
  const Case cases[] = {
      {"[{name: n, type: int}, {name: tags, type: string, kind: map}]", "n: 41\n",
       R"({"n":41,"tags":{}})"},
      // Types the conversion has no reader for still reach the mapping as values.
      {"[{name: inner, type: unknown}, {name: t, type: text}]", "inner: {a: [1, x]}\nt: hello\n",
       R"({"inner":{"a":[1,"x"]},"t":"hello"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    CompiledPtr t = Compile(std::string("name: foo\ntype: input\nfields: ") + c.fields +
                            "\nmapping: 'let unused = 1'\n");
    ASSERT_TRUE(t);
    auto block = yaml::Parse(c.block);
    ASSERT_TRUE(block.ok());
    // Passing the node selects the overload that converts from YAML, the path where unread types
    // stay nodes until ResolveNodes decodes them.
    auto got = Render(*t, *block);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(Compact(*got), c.want);
  }
}

TEST(RenderComponentTest, ProcessorOrder) {
  // One mapping is shared by three templates that differ only in type, so a difference in the
  // results can come only from the type.
  const char* mapping = "mapping: 'root = {\"generate\": {}, \"processors\": [\"A\"]}'\n";
  CompiledPtr in = Compile(std::string("name: foo\ntype: input\n") + mapping);
  CompiledPtr out = Compile(std::string("name: foo\ntype: output\n") + mapping);
  CompiledPtr proc = Compile(std::string("name: foo\ntype: processor\n") + mapping);
  ASSERT_TRUE(in && out && proc);
  Instance inst;
  inst.Plugin = Value::MakeObject();
  inst.Processors = {Value::String("B")};
  EXPECT_EQ(Compact(*RenderComponent(*in, inst)), R"({"generate":{},"processors":["A","B"]})");
  EXPECT_EQ(Compact(*RenderComponent(*out, inst)), R"({"generate":{},"processors":["B","A"]})");
  // For a processor template the instance's "B" is dropped from the result: only inputs and
  // outputs merge.
  EXPECT_EQ(Compact(*RenderComponent(*proc, inst)), R"({"generate":{},"processors":["A"]})");
  // An instance without processors of its own leaves the rendered ones alone; a rendered
  // configuration without any takes the instance's.
  inst.Processors.clear();
  EXPECT_EQ(Compact(*RenderComponent(*out, inst)), R"({"generate":{},"processors":["A"]})");
  CompiledPtr bare = Compile("name: foo\ntype: input\nmapping: 'root = {\"generate\": {}}'\n");
  inst.Processors = {Value::String("B")};
  EXPECT_EQ(Compact(*RenderComponent(*bare, inst)), R"({"generate":{},"processors":["B"]})");
}

TEST(CompiledTest, MetricsMappingSeesTheLabel) {
  // The metrics mapping returns $label as the new path, so the mapped path equals the label
  // whatever metric name goes in.
  CompiledPtr t =
      Compile("name: foo\ntype: input\nmapping: root = this\nmetrics_mapping: root = $label\n");
  ASSERT_TRUE(t);
  auto m = t->MetricsMappingFor("x");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->MapPath("input_received", {}, {}).path, "x");
  // A template without a metrics mapping gives null and not an empty mapping, and callers can test
  // for that.
  EXPECT_EQ(Compile("name: foo\ntype: input\nmapping: root = this\n")->MetricsMappingFor("x"),
            nullptr);
}

// A registry as the runtime will fill it: records carry the type, label, block and processors;
// components here are the rendered configuration as JSON text.
struct Conf {
  std::string Type;
  std::string Label;
  Value Plugin;
  value::Array Processors;
};
using Component = std::shared_ptr<std::string>;
using Set = bundle::ComponentSet<Conf, Component>;
using OutSet = bundle::ComponentSet<Conf, Component, std::vector<std::string>>;
using Env = bundle::BasicEnvironment<Set, Set, Set, OutSet, Set, Set, Set, Set, Set>;

// The fixed label and path reappear in the registry's construction error, "failed to init output
// 'lbl' path root.output".
class Mgr : public bundle::ComponentScope {
 public:
  std::string Label() const override { return "lbl"; }
  std::vector<std::string> Path() const override { return {"output"}; }
};

struct Hooks {
  // The braces fill Instance by position, so the order must stay label, block, processors.
  static Instance to_instance(const Conf& c) { return {c.Label, c.Plugin, c.Processors}; }
};
// This build takes the rendered value first and has no parameters for the template or the
// instance, so AddTemplateTo picks its simpler call form.
struct PlainHooks : Hooks {
  vt::core::Result<Component> build(const Value& rendered, const bundle::ComponentScope&) const {
    return std::make_shared<std::string>(Compact(rendered));
  }
};
// The extra pipes argument matches the additional constructor parameter of OutSet. Putting its
// size in the text shows that AddTemplateTo forwards it.
struct OutputHooks : Hooks {
  vt::core::Result<Component> build(const Value& rendered, const bundle::ComponentScope&,
                                    std::vector<std::string> pipes) const {
    return std::make_shared<std::string>(Compact(rendered) +
                                         " pipes=" + std::to_string(pipes.size()));
  }
};
// The member names are fixed by registerTemplate, which looks up the hooks for each type under
// exactly these names.
struct Kinds {
  PlainHooks cache, input, processor, rate_limit;
  OutputHooks output;
};

// The field n has a default of 1, so an empty block still converts and a test need give n only
// when its value matters.
std::string Doc(std::string_view name, std::string_view type, std::string_view mapping) {
  return "name: " + std::string(name) + "\ntype: " + std::string(type) +
         "\nfields:\n  - {name: n, type: int, default: 1}\nmapping: '" + std::string(mapping) +
         "'\n";
}

TEST(RegisterTemplateYAMLTest, RegistersAndBuilds) {
  auto env = Env::New();
  Kinds kinds;
  ASSERT_FALSE(RegisterTemplateYAML(
      *env,
      Doc("tmpl_out", "output", "root = {\"drop\": {\"n\": this.n}, \"processors\": [\"A\"]}"),
      kinds));
  auto spec = env->GetDocs("tmpl_out", docs::TypeOutput);
  ASSERT_TRUE(spec.has_value());
  EXPECT_TRUE(spec->Plugin);
  EXPECT_EQ(spec->Config.Children.at(0).Name, "n");

  // The values follow the order of Conf's members: type, label, block, processors. The type is the
  // template's registered name, by which the registry finds the constructor.
  Conf conf{"tmpl_out", "x", JSON(R"({"n":7})"), {Value::String("B")}};
  auto built = env->OutputInit(conf, Mgr(), std::vector<std::string>{"p1", "p2"});
  ASSERT_TRUE(built.ok()) << built.error().message();
  // The instance's 7 replaces the default 1, "B" precedes the template's own "A" because this is
  // an output, and both pipes arrive.
  EXPECT_EQ(**built, R"({"drop":{"n":7},"processors":["B","A"]} pipes=2)");

  // A block that does not convert fails at construction, annotated by the registry.
  conf.Plugin = JSON(R"({"n":"seven"})");
  built = env->OutputInit(conf, Mgr(), std::vector<std::string>{});
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message().rfind(
                "failed to init output 'lbl' path root.output: invalid config for template "
                "component: ",
                0),
            0u)
      << built.error().message();

  // A second template of the same name replaces the first.
  ASSERT_FALSE(
      RegisterTemplateYAML(*env, Doc("tmpl_out", "output", "root = {\"second\": {}}"), kinds));
  // The block still holds the string "seven" from the failing case, and the processors hold "B";
  // both are reset so the result shows the new template alone.
  conf.Plugin = Value::MakeObject();
  conf.Processors.clear();
  built = env->OutputInit(conf, Mgr(), std::vector<std::string>{});
  ASSERT_TRUE(built.ok()) << built.error().message();
  EXPECT_EQ(**built, R"({"second":{}} pipes=0)");

  // The same name is registered under four types without a clash, because each type goes to its
  // own set. Output was covered above.
  for (const char* kind : {"cache", "input", "processor", "rate_limit"}) {
    ASSERT_FALSE(RegisterTemplateYAML(
        *env, Doc("tmpl_x", kind, "root.k = \"" + std::string(kind) + "\""), kinds))
        << kind;
    EXPECT_TRUE(env->GetDocs("tmpl_x", kind).has_value()) << kind;
  }
  Conf in{"tmpl_x", "", Value::MakeObject(), {}};
  auto input = env->InputInit(in, Mgr());
  ASSERT_TRUE(input.ok()) << input.error().message();
  // Of the four templates named tmpl_x, the input's mapping must be the one that runs.
  EXPECT_EQ(**input, R"({"k":"input"})");
}

TEST(RegisterTemplateYAMLTest, Failures) {
  auto env = Env::New();
  Kinds kinds;
  // An empty expected text means that some error must occur but its wording is left open, as for
  // the malformed YAML. The badly named template reads and compiles; it is refused only when it is
  // added to the set.
  const std::pair<std::string, std::string> cases[] = {
      {Doc("a", "buffer", "root = this"), "unable to register template for component type buffer"},
      {Doc("a", "metrics", "root = this"),
       "unable to register template for component type metrics"},
      {Doc("Bad-Name", "input", "root = this"),
       "component name 'Bad-Name' does not match the required regular expression "
       "/^[a-z0-9]+(_[a-z0-9]+)*$/"},
      {"name: [\n", ""},
  };
  for (const auto& [doc, want] : cases) {
    vt::core::Error err = RegisterTemplateYAML(*env, doc, kinds);
    ASSERT_TRUE(err) << doc;
    if (!want.empty()) {
      EXPECT_EQ(err.message(), want);
    }
  }
  // The name failure above was for an input, so an empty list shows that a refused template leaves
  // nothing behind.
  EXPECT_TRUE(env->InputDocs().empty());
  // Freezing comes last because it blocks later additions to this environment. The late template
  // is valid in itself, so the error can only come from the frozen set.
  env->Freeze();
  EXPECT_EQ(RegisterTemplateYAML(*env, Doc("late", "input", "root = this"), kinds).message(),
            bundle::ErrSetFrozen(docs::TypeInput).message());
}

TEST(ConfigSpecTest, DocumentSchema) {
  docs::FieldSpecs spec = ConfigSpec();
  std::vector<std::string> names;
  for (const auto& f : spec) names.push_back(f.Name);
  // The checks below pick entries by position, so this order is pinned first: 2 is status, 6
  // fields, 7 mapping, 8 metrics_mapping and 9 tests.
  EXPECT_EQ(names, (std::vector<std::string>{"name", "type", "status", "categories", "summary",
                                             "description", "fields", "mapping", "metrics_mapping",
                                             "tests"}));
  EXPECT_TRUE(spec[0].CheckRequired());
  EXPECT_TRUE(spec[7].CheckRequired());
  EXPECT_TRUE(spec[7].Tarquish);
  // Status has a default in the schema, which is what makes it not required, while name and
  // mapping have none.
  EXPECT_FALSE(spec[2].CheckRequired());
  EXPECT_NE(spec[8].Description.find("\n\nInvocations of this mapping are able to reference a "
                                     "variable $label"),
            std::string::npos);
  // The entries under "fields" must carry the same number of members as the schema for a single
  // field.
  EXPECT_EQ(spec[6].Children.size(), FieldConfigSpec().size());
  EXPECT_EQ(spec[9].Children.size(), 3u);
  EXPECT_TRUE(spec[9].Children[2].IsOptional);
}

}  // namespace
}  // namespace morva::tmpl
