#pragma once

#include <string>
#include <utility>

#include "morva/internal/docs/component.h"
#include "morva/internal/docs/field_spec.h"

namespace morva::impl::io {

// The spec of a stable connector of the "Network" category, its fields under one component.
inline docs::ComponentSpec NetworkSpec(std::string name, std::string type, std::string summary,
                                       std::string description, docs::FieldSpecs fields) {
  docs::ComponentSpec s;
  s.Name = std::move(name);
  s.Type = std::move(type);
  s.Status = std::string(docs::StatusStable);
  s.Plugin = true;
  s.Categories = {"Network"};
  s.Summary = std::move(summary);
  s.Description = std::move(description);
  s.Config = docs::FieldComponent().WithChildren(std::move(fields));
  return s;
}

}  // namespace morva::impl::io
