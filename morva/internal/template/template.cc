/*
 * Reads a template document, compiles it and renders instance blocks through its mapping.
 * ReadConfigYAML decodes the text into a Config without applying defaults; compile turns that into
 * a component spec plus parsed mappings, held in an immutable compiled object. Both Render
 * overloads convert a block by the spec's field list and meet in RunMapping, which resolves
 * leftover YAML nodes, runs the mapping and parses a text result as JSON. RenderComponent adds the
 * instance's processors on top of that. Errors gain a prefix naming the stage that failed, and the
 * tests compare those texts.
 */
#include "morva/internal/template/template.h"

#include "morva/internal/docs/conversion.h"
#include "morva/internal/log/logger.h"
#include "morva/internal/value/json.h"
#include "morva/internal/yaml/value.h"
#include "morva/public/tarquish/environment.h"

namespace morva::tmpl {
namespace {

using docs::FieldSpec;
using docs::FieldSpecs;
using value::Value;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

Error WrongShape(const yaml::Node& n, std::string_view want) {
  return Errorf("yaml: line %v: cannot unmarshal %v into %v", n.line, yaml::ShortTag(n), want);
}

// The kind is tested as well as the tag, so only a scalar can count as null.
bool IsNull(const yaml::Node& n) {
  return n.kind == yaml::Kind::kScalar && yaml::ShortTag(n) == "!!null";
}

// Calls fn(key, value) for each pair of a mapping; a null node has none.
Error ForPairs(const yaml::Node& in, std::string_view want,
               const std::function<Error(const std::string&, const yaml::NodePtr&)>& fn) {
  // Kind and children are read from the unwrapped node; the null test must precede the kind test,
  // since a null is a scalar and would otherwise be reported as a wrong shape.
  const yaml::Node& n = yaml::Unwrap(in);
  if (IsNull(n)) return {};
  if (n.kind != yaml::Kind::kMapping) return WrongShape(n, want);
  // Children alternate key, value, hence the step of two and the i + 1 bound. The key is passed as
  // its unwrapped scalar text, but the value goes out as stored, so each callback has to unwrap it
  // before decoding. The first error ends the walk.
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    VT_RETURN_IF_ERROR(fn(yaml::Unwrap(*n.children[i]).value, n.children[i + 1]));
  }
  return {};
}

// The sequence counterpart of ForPairs, with the same null rule: "fields:" with nothing after it
// is an empty list, while "fields: {a: 1}" is a shape error.
Error ForItems(const yaml::Node& in, std::string_view want,
               const std::function<Error(const yaml::NodePtr&)>& fn) {
  const yaml::Node& n = yaml::Unwrap(in);
  if (IsNull(n)) return {};
  if (n.kind != yaml::Kind::kSequence) return WrongShape(n, want);
  for (const yaml::NodePtr& item : n.children) VT_RETURN_IF_ERROR(fn(item));
  return {};
}

// Unwraps before decoding, so callbacks can hand over the value node just as ForPairs or ForItems
// gave it to them.
Error ReadString(const yaml::NodePtr& n, std::string* out) {
  VT_ASSIGN_OR_RETURN(*out, yaml::DecodeString(yaml::Unwrap(*n)));
  return {};
}

// Fills one list entry in place. Unrecognised keys reach the final return and are ignored, so
// reporting them is left to a linter. A null entry leaves the defaults, and FieldSpec later
// refuses it for having no type.
Error DecodeField(const yaml::NodePtr& node, FieldConfig* f) {
  return ForPairs(*node, "a template field", [f](const std::string& key, const yaml::NodePtr& v) {
    if (key == "name") return ReadString(v, &f->Name);
    if (key == "description") return ReadString(v, &f->Description);
    // Both targets are optionals, so the text goes through a local string and is assigned only
    // after a successful read. A key that does not occur leaves its optional empty, which
    // FieldSpec relies on to tell a missing type from a given one.
    if (key == "type" || key == "kind") {
      std::string s;
      VT_RETURN_IF_ERROR(ReadString(v, &s));
      (key == "type" ? f->Type : f->Kind) = std::move(s);
      return Error();
    }
    // The default may have any YAML shape, so it is decoded to a generic value here and not
    // checked against the field's type.
    if (key == "default") {
      VT_ASSIGN_OR_RETURN(f->Default, yaml::DecodeValue(yaml::Unwrap(*v)));
      return Error();
    }
    if (key == "advanced") {
      VT_ASSIGN_OR_RETURN(f->Advanced, yaml::DecodeBool(yaml::Unwrap(*v)));
    }
    return Error();
  });
}

// Keeps the nodes of config and expected undecoded, so their source positions remain available;
// Expected stays a null pointer when the key does not occur.
Error DecodeTest(const yaml::NodePtr& node, TestConfig* t) {
  return ForPairs(*node, "a template test", [t](const std::string& key, const yaml::NodePtr& v) {
    if (key == "name") return ReadString(v, &t->Name);
    if (key == "config") t->Config = v;
    if (key == "expected") t->Expected = v;
    return Error();
  });
}

// Fills the config member by member, so a failure partway leaves it half written; ReadConfigYAML
// returns the error and drops it. A null root succeeds and leaves the defaults.
Error DecodeConfig(const yaml::NodePtr& root, Config* c) {
  return ForPairs(
      *root, "a template document", [c](const std::string& key, const yaml::NodePtr& v) {
        if (key == "name") return ReadString(v, &c->Name);
        if (key == "type") return ReadString(v, &c->Type);
        if (key == "status") return ReadString(v, &c->Status);
        if (key == "summary") return ReadString(v, &c->Summary);
        if (key == "description") return ReadString(v, &c->Description);
        if (key == "mapping") return ReadString(v, &c->Mapping);
        if (key == "metrics_mapping") return ReadString(v, &c->MetricsMapping);
        if (key == "categories") {
          return ForItems(*v, "a list of categories", [c](const yaml::NodePtr& item) {
            // The element is appended first so that the reader can write straight into it. The
            // pointer from back() is used only within this call, before another append could move
            // the elements; the field and test lists work the same way.
            c->Categories.emplace_back();
            return ReadString(item, &c->Categories.back());
          });
        }
        if (key == "fields") {
          return ForItems(*v, "a list of template fields", [c](const yaml::NodePtr& item) {
            c->Fields.emplace_back();
            return DecodeField(item, &c->Fields.back());
          });
        }
        if (key == "tests") {
          return ForItems(*v, "a list of template tests", [c](const yaml::NodePtr& item) {
            c->Tests.emplace_back();
            return DecodeTest(item, &c->Tests.back());
          });
        }
        return Error();
      });
}

// Lets a mapping yield its configuration as JSON text: the string {"stdout":{}} becomes an object,
// whereas "nope" fails as invalid config. Values of other kinds pass through unchanged. Parsing
// happens once, so JSON text that holds a string yields that string.
Result<Value> ToStructured(Value v) {
  if (v.is(value::Kind::kString) || v.is(value::Kind::kBytes)) {
    Result<Value> parsed = value::DecodeJSON(v.str().view());
    if (!parsed.ok()) {
      return Errorf("mapping for template component resulted in invalid config: %w",
                    parsed.error());
    }
    return *parsed;
  }
  return v;
}

// Fields the conversion keeps as references to their YAML nodes (types it has no reader for)
// become generic values, since the mapping reads only those; one budget serves the block.
Error ResolveNodes(Value* v, yaml::DecodeBudget* budget) {
  // A node is replaced by its decoded value and the walk stops there, without descending into the
  // result. Objects and arrays are walked in place, with the same budget pointer passed down, so
  // sibling entries draw on one allowance.
  if (yaml::NodePtr node = yaml::AsNode(*v)) {
    VT_ASSIGN_OR_RETURN(*v, yaml::DecodeValue(*node, budget));
    return {};
  }
  if (v->is(value::Kind::kObject)) {
    for (auto& entry : v->mutable_object()) VT_RETURN_IF_ERROR(ResolveNodes(&entry.second, budget));
  } else if (v->is(value::Kind::kArray)) {
    for (Value& item : v->mutable_array()) VT_RETURN_IF_ERROR(ResolveNodes(&item, budget));
  }
  return {};
}

// Takes the conversion's Result and not a plain value, so both Render overloads get the same error
// wrapping from one place.
Result<Value> RunMapping(const compiled& t, Result<Value> converted) {
  yaml::DecodeBudget budget;
  if (converted.ok()) {
    // A failed resolve is stored back into converted, so it gets the same "invalid config" prefix
    // as a failed conversion.
    if (Error err = ResolveNodes(&*converted, &budget)) converted = err;
  }
  if (!converted.ok()) {
    return Errorf("invalid config for template component: %w", converted.error());
  }
  // The root starts empty, as for a message mapped on its own: a mapping that never assigns it
  // renders the converted object itself.
  Result<Value> out = t.mapping->Query(*converted);
  if (!out.ok()) {
    // Root deletion arrives as an error from the query, so it has to be recognised before the
    // general wrapping below, which would report it as a failed mapping.
    if (vt::core::Is(out.error(), pub::tarquish::ErrRootDeleted())) {
      return Error(
          "mapping for template component deleted the root: the template produced no "
          "configuration");
    }
    return Errorf("mapping failed for template component: %w", out.error());
  }
  return ToStructured(std::move(*out));
}

}  // namespace

Result<FieldSpec> FieldConfig::FieldSpec() const {
  // The docs:: qualifier is required: inside this member function the bare name FieldSpec finds
  // the function itself, not the type.
  docs::FieldSpec f;
  f.Name = Name;
  f.Description = Description;
  f.Type = std::string(docs::FieldTypeUnknown);
  f.IsAdvanced = Advanced;
  // Copied only when the document gave one. A field left without a default is required at render
  // time: a block {} for an int field n fails with "field 'n' is required".
  if (Default) f.Default = *Default;
  // The type is tested before the kind, so an entry with no type and a bad kind reports the
  // missing type. The type's text is not compared with the known names; "text" is accepted here.
  if (!Type) return Error("missing type field");
  f.Type = *Type;
  // An absent kind and an explicit "scalar" both leave the spec's initial kind in place. The
  // document's word "list" is translated to the docs kind for arrays, and "array" itself is
  // refused.
  if (Kind) {
    if (*Kind == "map") {
      f.Kind = std::string(docs::KindMap);
    } else if (*Kind == "list") {
      f.Kind = std::string(docs::KindArray);
    } else if (*Kind != "scalar") {
      return Errorf("unrecognised scalar type: %v", *Kind);
    }
  }
  return f;
}

// Stops at the first field that does not convert. Positions count from zero, so a fault in the
// second field reads "field 1: ...".
Result<docs::ComponentSpec> Config::ComponentSpec() const {
  FieldSpecs children;
  for (size_t i = 0; i < Fields.size(); ++i) {
    Result<docs::FieldSpec> f = Fields[i].FieldSpec();
    if (!f.ok()) return Errorf("field %v: %w", static_cast<uint64_t>(i), f.error());
    children.push_back(std::move(*f));
  }
  docs::ComponentSpec s;
  s.Name = Name;
  s.Type = Type;
  // Only an empty status is replaced; other text is kept as written, even if ConfigSpec does not
  // list it.
  s.Status = Status.empty() ? std::string(docs::StatusStable) : Status;
  s.Plugin = true;
  s.Summary = Summary;
  s.Description = Description;
  s.Categories = Categories;
  // These children are the field list that both Render overloads later convert an instance's block
  // by.
  s.Config = docs::FieldComponent().WithChildren(std::move(children));
  return s;
}

// Describes one entry of "fields" for linting and documentation. The defaults stated here are not
// applied by DecodeField; FieldSpec has to produce the matching behaviour itself. Annotated
// options are a flat list in which each value is followed by its description.
FieldSpecs FieldConfigSpec() {
  return {
      docs::FieldString("name", "The name of the field."),
      docs::FieldString("description", "A description of the field.").HasDefault(Value::String("")),
      docs::FieldString("type", "The scalar type of the field.")
          .HasAnnotatedOptions({"string", "standard string type", "int", "standard integer type",
                                "float", "standard float type", "bool", "a boolean true/false",
                                "unknown",
                                "allows for nesting arbitrary configuration inside of a field"}),
      docs::FieldString("kind", "The kind of the field.")
          .HasOptions({"scalar", "map", "list"})
          .HasDefault(Value::String("scalar")),
      docs::FieldAnything("default",
                          "An optional default value for the field. If a default value is not "
                          "specified then a configuration without the field is considered "
                          "incorrect.")
          .Optional(),
      docs::FieldBool("advanced", "Whether this field is considered advanced.")
          .HasDefault(Value::Bool(false)),
  };
}

FieldSpecs ConfigSpec() {
  // Starts from the shared metrics mapping schema and extends this copy's description with the
  // note on $label, the variable MetricsMappingFor sets.
  docs::FieldSpec metrics = docs::MetricsMappingFieldSpec("metrics_mapping");
  metrics.Description +=
      "\n\nInvocations of this mapping are able to reference a variable $label in order to "
      "obtain the value of the label provided to the template config. This allows you to match "
      "labels with the root of the config.";
  return {
      docs::FieldString("name", "The name of the component this template will create."),
      docs::FieldString("type", "The type of the component this template will create.")
          .HasOptions({"cache", "input", "output", "processor", "rate_limit"}),
      docs::FieldString("status",
                        "The stability of the template describing the likelihood that the "
                        "configuration spec of the template, or it's behaviour, will change.")
          .HasAnnotatedOptions(
              {"stable",
               "This template is stable and will therefore not change in a breaking way outside "
               "of major version releases.",
               "beta",
               "This template is beta and will therefore not change in a breaking way unless a "
               "major problem is found.",
               "experimental",
               "This template is experimental and therefore subject to breaking changes outside "
               "of major version releases."})
          .HasDefault(Value::String("stable")),
      docs::FieldString("categories",
                        "An optional list of tags, which are used for arbitrarily grouping "
                        "components in documentation.")
          .Array()
          .HasDefault(Value::MakeArray()),
      docs::FieldString("summary", "A short summary of the component.")
          .HasDefault(Value::String("")),
      docs::FieldString("description",
                        "A longer form description of the component and how to use it.")
          .HasDefault(Value::String("")),
      docs::FieldObject("fields",
                        "The configuration fields of the template, fields specified here will be "
                        "parsed from a Morva config and will be accessible from the template "
                        "mapping.")
          .Array()
          .WithChildren(FieldConfigSpec()),
      docs::FieldTarquish("mapping",
                          "A [Tarquish](/docs/guides/tarquish/about) mapping that translates the "
                          "fields of the template into a valid Morva configuration for the "
                          "target component type."),
      metrics,
      docs::FieldObject("tests",
                        "Optional unit test definitions for the template that verify certain "
                        "configurations produce valid configs. These tests are executed with the "
                        "command `morva template lint`.")
          .Array()
          .WithChildren({
              docs::FieldString("name", "A name to identify the test."),
              docs::FieldObject("config",
                                "A configuration to run this test with, the config resulting "
                                "from applying the template with this config will be linted."),
              docs::FieldObject("expected",
                                "An optional configuration describing the expected result of "
                                "applying the template, when specified the result will be "
                                "diffed and any mismatching fields will be reported as a test "
                                "error.")
                  .Optional(),
          })
          .HasDefault(Value::MakeArray()),
  };
}

Result<ReadConfig> ReadConfigYAML(std::string_view text, const FieldsLinter& linter) {
  VT_ASSIGN_OR_RETURN(yaml::NodePtr root, docs::UnmarshalYAML(text));
  ReadConfig out;
  // Decoding comes before linting, so a document with a wrongly shaped value returns an error and
  // no lints. Lints on their own do not make the call fail; the caller gets them beside the
  // config.
  VT_RETURN_IF_ERROR(DecodeConfig(root, &out.Conf));
  if (linter) out.Lints = linter(ConfigSpec(), *root);
  return out;
}

// With label "x", a metrics mapping of "root = $label" maps a metric's path to "x".
component::metrics::MappingPtr compiled::MetricsMappingFor(const std::string& label) const {
  if (!metricsMapping) return nullptr;
  return metricsMapping->WithStaticVars({{"label", Value::String(label)}});
}

// Works in the order spec, mapping, metrics mapping, and the first failure is the one reported.
// The component type is not checked here; a type such as "buffer" compiles and is refused at
// registration.
Result<CompiledPtr> compile(const Config& conf) {
  VT_ASSIGN_OR_RETURN(docs::ComponentSpec spec, conf.ComponentSpec());
  Result<std::shared_ptr<pub::tarquish::Executor>> exec =
      pub::tarquish::GlobalEnvironment()->Parse(conf.Mapping);
  if (!exec.ok()) {
    // A parse error is formatted as multi-line text that points at the position in the mapping;
    // other errors are wrapped as they are.
    if (const auto* perr = vt::core::As<pub::tarquish::ParseError>(exec.error())) {
      return Errorf("parse mapping: %v", perr->ErrorMultiline());
    }
    return Errorf("parse mapping: %w", exec.error());
  }
  auto out = std::make_shared<compiled>();
  out->spec = std::move(spec);
  out->mapping = std::move(*exec);
  // An empty text means the template has no metrics mapping; the pointer then stays null, which
  // MetricsMappingFor tests for.
  if (!conf.MetricsMapping.empty()) {
    Result<component::metrics::MappingPtr> m =
        component::metrics::NewMapping(conf.MetricsMapping, log::Noop());
    if (!m.ok()) return Errorf("parse metrics mapping: %w", m.error());
    out->metricsMapping = std::move(*m);
  }
  // The object is filled through a non-const pointer and handed out as pointer to const, so
  // components sharing it cannot change it through theirs.
  return CompiledPtr(std::move(out));
}

Result<Value> Render(const compiled& t, const yaml::NodePtr& block) {
  return RunMapping(t, docs::YAMLToMap(t.spec.Config.Children, block, {}));
}

Result<Value> Render(const compiled& t, Value block) {
  return RunMapping(t, docs::AnyToMap(t.spec.Config.Children, std::move(block), {}));
}

Result<Value> RenderComponent(const compiled& t, const Instance& instance) {
  // A block read from YAML arrives as its node, which the conversion takes as YAML.
  yaml::NodePtr node = yaml::AsNode(instance.Plugin);
  VT_ASSIGN_OR_RETURN(Value rendered, node ? Render(t, node) : Render(t, instance.Plugin));
  const bool input = t.spec.Type == docs::TypeInput;
  // Only inputs and outputs merge processors here. With none on the instance, the rendered value
  // is returned untouched and no "processors" key is added.
  if ((!input && t.spec.Type != docs::TypeOutput) || instance.Processors.empty()) {
    return rendered;
  }
  if (!rendered.is(value::Kind::kObject)) return rendered;  // the reader rejects it
  value::Object& obj = rendered.mutable_object();
  value::Array merged;
  auto it = obj.find(std::string_view("processors"));
  // Stays empty when the rendered object has no "processors" key, so the merged list is then just
  // the instance's.
  value::Array own;
  if (it != obj.end() && it->second.is(value::Kind::kArray)) own = it->second.array();
  // With rendered ["A"] and instance ["B"], an input gets ["A","B"] and an output ["B","A"]. The
  // rendered list was copied into own beforehand, so replacing the key below does not disturb what
  // is being merged.
  const value::Array& first = input ? own : instance.Processors;
  const value::Array& second = input ? instance.Processors : own;
  merged.insert(merged.end(), first.begin(), first.end());
  merged.insert(merged.end(), second.begin(), second.end());
  obj.insert_or_assign(value::Bytes("processors"), Value::MakeArray(std::move(merged)));
  return rendered;
}

// What registerTemplate returns once the type has matched none of the five kinds it knows.
Error ErrUnsupportedKind(std::string_view type) {
  return Errorf("unable to register template for component type %v", type);
}

}  // namespace morva::tmpl
