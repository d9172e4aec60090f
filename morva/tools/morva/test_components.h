#pragma once

// A registry of stand-in components for the tool's tests, so that fixtures lint and sanitise
// against realistic specs.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "morva/internal/docs/component.h"

namespace morva::tools {

class TestRegistry : public docs::Provider {
 public:
  TestRegistry();
  std::optional<docs::ComponentSpec> GetDocs(std::string_view name, docs::Type type) const override;

 private:
  void Add(docs::Type type, std::string name, docs::FieldSpec config, std::string status = "",
           bool plugin = false);
  std::map<std::pair<std::string, std::string>, docs::ComponentSpec, std::less<>> specs_;
};

}  // namespace morva::tools
