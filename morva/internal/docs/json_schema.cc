/*
 * Turns field specs into JSON Schema values by recursion. A field's kind is peeled off layer by
 * layer until a scalar remains, whose type then selects a plain type, a nested object or a
 * reference to a component definition. Object schemas call back into the field conversion for
 * their children, so nesting follows the spec tree. The complete document joins the root object's
 * schema with a definition for each component kind, which is where the references lead. Nothing is
 * kept between calls.
 */
#include "morva/internal/docs/json_schema.h"

#include <array>
#include <string_view>
#include <utility>

#include "morva/internal/docs/inference.h"

namespace morva::docs {
namespace {

using value::Array;
using value::Object;
using value::Value;

Value Str(std::string_view s) { return Value::String(s); }

Value TypeSchema(std::string_view type) {
  Object o;
  o.insert_or_assign(value::Bytes("type"), Str(type));
  return Value::MakeObject(std::move(o));
}

// Unlike JSONSchema over a list, which gives a bare table of names, this wraps that table as
// "properties" and adds the rules of an object. With an optional a and a plain c, both are listed
// as properties but "required" is ["c"].
Value ObjectSchema(const FieldSpecs& children) {
  Object o;
  o.insert_or_assign(value::Bytes("type"), Str("object"));
  o.insert_or_assign(value::Bytes("properties"), JSONSchema(children));
  Array required;
  for (const FieldSpec& c : children) {
    if (jSchemaIsRequired(c)) required.push_back(Str(c.Name));
  }
  // The key is left out altogether when no child is required, instead of holding an empty list.
  if (!required.empty()) o.insert_or_assign(value::Bytes("required"), Value::MakeArray(required));
  o.insert_or_assign(value::Bytes("additionalProperties"), Value::Bool(false));
  return Value::MakeObject(std::move(o));
}

// Works on a copy so that the caller's spec stays as it was; type and children carry over, which
// lets one layer of nesting be removed at a time.
FieldSpec WithKind(const FieldSpec& f, FieldKind kind) {
  FieldSpec out = f;
  out.Kind = std::string(kind);
  return out;
}

// Looks at the type alone, so the caller must have dealt with arrays and maps first. A type that
// matches no branch ends as an empty schema, which accepts any value.
Value ScalarSchema(const FieldSpec& f) {
  if (f.Type == FieldTypeBool) return TypeSchema("boolean");
  if (f.Type == FieldTypeString) return TypeSchema("string");
  if (f.Type == FieldTypeInt || f.Type == FieldTypeFloat) return TypeSchema("number");
  if (f.Type == FieldTypeObject) return ObjectSchema(f.Children);
  // Component fields are referenced and not expanded in place. An input may hold processors, and
  // these may hold further components, so expansion might not end.
  if (std::optional<std::string_view> kind = IsCoreComponent(f.Type)) {
    Object o;
    o.insert_or_assign(value::Bytes("$ref"), Str("#/definitions/" + std::string(*kind)));
    return Value::MakeObject(std::move(o));
  }
  return Value::MakeObject();
}

// The order here does not show in the result, because objects list their keys sorted: scanner
// comes out before tracer.
constexpr std::array<Type, 9> kKinds = {TypeBuffer,    TypeCache,  TypeInput,
                                        TypeMetrics,   TypeOutput, TypeProcessor,
                                        TypeRateLimit, TypeTracer, TypeScanner};

// One kind's definition: the registered names' configurations beside the reserved keys, no
// other key, and a component named by "type" or by exactly one registered name.
Value KindDefinition(Type kind, const std::vector<ComponentSpec>& specs) {
  Object props;
  Array names;
  Array name_alternatives;
  // Each component adds a property for its configuration, an entry for the "type" enum and a
  // "required" alternative, so the three stay in step.
  for (const ComponentSpec& s : specs) {
    props.insert_or_assign(value::Bytes(s.Name), JSONSchema(s.Config));
    names.push_back(Str(s.Name));
    Object req;
    req.insert_or_assign(value::Bytes("required"), Value::MakeArray({Str(s.Name)}));
    name_alternatives.push_back(Value::MakeObject(std::move(req)));
  }
  // Runs after the component names, so a reserved key replaces the property of a component with
  // the same name. This agrees with inference, where a reserved key never names a component.
  for (const auto& [key, spec] : ReservedFieldsByType(kind)) {
    // The plug-in key holds the configuration of whichever plug-in is named.
    props.insert_or_assign(value::Bytes(key),
                           key == "plugin" ? Value::MakeObject() : JSONSchema(spec));
  }
  Object type_prop;
  type_prop.insert_or_assign(value::Bytes("type"), Str("string"));
  type_prop.insert_or_assign(value::Bytes("enum"), Value::MakeArray(names));
  // Must follow the loop above, which has already entered "type" as a plain string; this replaces
  // it with the list of registered names.
  props.insert_or_assign(value::Bytes("type"), Value::MakeObject(std::move(type_prop)));

  Object by_type;
  by_type.insert_or_assign(value::Bytes("required"), Value::MakeArray({Str("type")}));
  // oneOf demands exactly one match. With stdin and generate registered, an object holding both
  // matches two alternatives and fails here, but passes through the other branch of anyOf if it
  // also has a "type".
  Object one_name;
  one_name.insert_or_assign(value::Bytes("oneOf"), Value::MakeArray(std::move(name_alternatives)));
  Array named = {Value::MakeObject(std::move(by_type))};
  // JSON Schema does not allow an empty oneOf, so a kind without components gets the "type" branch
  // alone.
  if (!specs.empty()) named.push_back(Value::MakeObject(std::move(one_name)));

  Object o;
  o.insert_or_assign(value::Bytes("type"), Str("object"));
  o.insert_or_assign(value::Bytes("properties"), Value::MakeObject(std::move(props)));
  o.insert_or_assign(value::Bytes("additionalProperties"), Value::Bool(false));
  o.insert_or_assign(value::Bytes("anyOf"), Value::MakeArray(std::move(named)));
  return Value::MakeObject(std::move(o));
}

}  // namespace

Value JSONSchema(const FieldSpec& f) {
  if (f.Kind == Kind2DArray) {
    Object o;
    o.insert_or_assign(value::Bytes("type"), Str("array"));
    // A two-dimensional array of strings comes back here as an array, then as a scalar, giving an
    // array whose items are arrays of strings.
    o.insert_or_assign(value::Bytes("items"), JSONSchema(WithKind(f, KindArray)));
    return Value::MakeObject(std::move(o));
  }
  if (f.Kind == KindArray) {
    Object o;
    o.insert_or_assign(value::Bytes("type"), Str("array"));
    o.insert_or_assign(value::Bytes("items"), JSONSchema(WithKind(f, KindScalar)));
    return Value::MakeObject(std::move(o));
  }
  if (f.Kind == KindMap) {
    Object pattern;
    // Patterns are not anchored, so "." matches any key with at least one character, and each such
    // value must fit the element schema.
    pattern.insert_or_assign(value::Bytes("."), JSONSchema(WithKind(f, KindScalar)));
    Object o;
    o.insert_or_assign(value::Bytes("type"), Str("object"));
    o.insert_or_assign(value::Bytes("patternProperties"), Value::MakeObject(std::move(pattern)));
    return Value::MakeObject(std::move(o));
  }
  return ScalarSchema(f);
}

Value JSONSchema(const FieldSpecs& fs) {
  Object o;
  for (const FieldSpec& f : fs) o.insert_or_assign(value::Bytes(f.Name), JSONSchema(f));
  return Value::MakeObject(std::move(o));
}

// An object whose children can all be left out can be left out itself, so the answer comes from
// the leaves: one required field at any depth makes its ancestors required, unless one on the way
// is optional or has a default.
bool jSchemaIsRequired(const FieldSpec& c) {
  // A default counts by being set, whatever its value.
  if (c.IsOptional || c.Default) return false;
  if (c.Children.empty()) return true;
  for (const FieldSpec& g : c.Children) {
    if (jSchemaIsRequired(g)) return true;
  }
  return false;
}

Value SchemaDocument(const FieldSpecs& root, const std::vector<KindDocs>& kinds) {
  Object defs;
  for (Type kind : kKinds) {
    const std::vector<ComponentSpec>* specs = nullptr;
    // The search runs to the end, so if a kind is listed twice the last entry is used. The pointer
    // refers into the caller's list, which outlives this call.
    for (const KindDocs& k : kinds) {
      if (k.Kind == kind) specs = &k.Specs;
    }
    // A kind without an entry still gets a definition, built from an empty list, so that a
    // reference to it resolves.
    defs.insert_or_assign(value::Bytes(kind),
                          KindDefinition(kind, specs ? *specs : std::vector<ComponentSpec>{}));
  }
  Value doc = ObjectSchema(root);
  // These keys sit beside "properties", so a root field called "definitions" would not collide
  // with them.
  doc.mutable_object().insert_or_assign(value::Bytes("$schema"),
                                        Str("http://json-schema.org/draft-07/schema#"));
  doc.mutable_object().insert_or_assign(value::Bytes("definitions"),
                                        Value::MakeObject(std::move(defs)));
  return doc;
}

}  // namespace morva::docs
