#pragma once

// The common start of the documentation of the processors that rewrite message bytes
// (compress, decompress, archive, unarchive): stable plug-in processors.

#include <string>
#include <vector>

#include "morva/internal/docs/component.h"

namespace morva::impl::pure {

inline docs::ComponentSpec StableProcessorSpec(std::string name,
                                               std::vector<std::string> categories,
                                               std::string summary) {
  docs::ComponentSpec s;
  s.Name = std::move(name);
  s.Type = std::string(docs::TypeProcessor);
  s.Status = std::string(docs::StatusStable);
  s.Plugin = true;
  s.Categories = std::move(categories);
  s.Summary = std::move(summary);
  return s;
}

}  // namespace morva::impl::pure
