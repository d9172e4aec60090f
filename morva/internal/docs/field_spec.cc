#include "morva/internal/docs/field_spec.h"

#include <cctype>

#include "absl/strings/ascii.h"
#include "pkg/core/sprintf.h"

namespace morva::docs {
namespace {

FieldSpec NewField(std::string name, FieldType type, std::string description,
                   std::vector<value::Value> examples) {
  FieldSpec f;
  f.Name = std::move(name);
  f.Type = type;
  f.Description = std::move(description);
  f.Examples = std::move(examples);
  return f;
}

void MakeAdvanced(FieldSpecs& fields) {
  for (FieldSpec& f : fields) {
    f.IsAdvanced = true;
    MakeAdvanced(f.Children);
  }
}

}  // namespace

FieldSpec FieldSpec::Array() const {
  FieldSpec f = *this;
  f.Kind = KindArray;
  return f;
}

FieldSpec FieldSpec::Map() const {
  FieldSpec f = *this;
  f.Kind = KindMap;
  return f;
}

FieldSpec FieldSpec::HasDefault(value::Value v) const {
  FieldSpec f = *this;
  f.Default = std::move(v);
  return f;
}

FieldSpec FieldSpec::HasOptions(std::vector<std::string> options) const {
  FieldSpec f = *this;
  f.Options = std::move(options);
  f.Linter = LintOptionsMapping(f.Options);
  return f;
}

FieldSpec FieldSpec::WithChildren(FieldSpecs children) const {
  FieldSpec f = *this;
  if (f.Type.empty()) f.Type = FieldTypeObject;
  if (f.IsAdvanced) MakeAdvanced(children);
  for (FieldSpec& c : children) f.Children.push_back(std::move(c));
  return f;
}

FieldSpec FieldString(std::string name, std::string description,
                      std::vector<value::Value> examples) {
  return NewField(std::move(name), FieldTypeString, std::move(description), std::move(examples));
}

FieldSpec FieldInt(std::string name, std::string description, std::vector<value::Value> examples) {
  return NewField(std::move(name), FieldTypeInt, std::move(description), std::move(examples));
}

FieldSpec FieldBool(std::string name, std::string description, std::vector<value::Value> examples) {
  return NewField(std::move(name), FieldTypeBool, std::move(description), std::move(examples));
}

FieldSpec FieldObject(std::string name, std::string description,
                      std::vector<value::Value> examples) {
  return NewField(std::move(name), FieldTypeObject, std::move(description), std::move(examples));
}

std::string LintOptionsMapping(const std::vector<std::string>& options) {
  std::string object = "{\n";
  for (const std::string& o : options)
    object += vt::core::Sprintf("  %q: true,\n", absl::AsciiStrToLower(o));
  object += "}\n";
  // Membership is tested on the keys, not with a path lookup, so that an option holding a dot
  // can match.
  return vt::core::Sprintf(
      "\nlet options = %v\nroot = if !$options.keys().contains(this.string()%v) {\n  {\"type\": "
      "3, \"what\": \"value %%v is not a valid option for this field\".format(this.string())}\n}"
      "\n",
      object, ".lowercase()");
}

}  // namespace morva::docs
