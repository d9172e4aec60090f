#include "morva/internal/docs/field_spec.h"

namespace morva::docs {

FieldSpec FieldSpec::Array() const {
  FieldSpec f = *this;
  f.Kind = KindArray;
  return f;
}

FieldSpec FieldSpec::HasDefault(value::Value v) const {
  FieldSpec f = *this;
  f.Default = std::move(v);
  return f;
}

FieldSpec FieldString(std::string name, std::string description,
                      std::vector<value::Value> examples) {
  FieldSpec f;
  f.Name = std::move(name);
  f.Type = FieldTypeString;
  f.Description = std::move(description);
  f.Examples = std::move(examples);
  return f;
}

}  // namespace morva::docs
