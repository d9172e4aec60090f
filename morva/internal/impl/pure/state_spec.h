#pragma once

// The start of the documentation of every one of this package's in-memory state components.

#include <string>
#include <utility>
#include <vector>

#include "morva/internal/docs/component.h"

namespace morva::impl::pure {

// A stable plug-in component of the type, named, in the categories.
inline docs::ComponentSpec StablePluginSpec(std::string name, docs::Type type,
                                            std::vector<std::string> categories = {}) {
  docs::ComponentSpec s;
  s.Name = std::move(name);
  s.Type = std::string(type);
  s.Status = std::string(docs::StatusStable);
  s.Plugin = true;
  s.Categories = std::move(categories);
  return s;
}

}  // namespace morva::impl::pure
