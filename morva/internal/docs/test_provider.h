#pragma once

#include <set>
#include <string>
#include <utility>

#include "morva/internal/docs/component.h"

namespace morva::docs {

// A provider that knows a fixed set of (kind, name) pairs.
class TestProvider : public Provider {
 public:
  explicit TestProvider(std::set<std::pair<std::string, std::string>> known)
      : known_(std::move(known)) {}
  std::optional<ComponentSpec> GetDocs(std::string_view name, Type type) const override {
    if (known_.count({std::string(type), std::string(name)}) == 0) return std::nullopt;
    ComponentSpec s;
    s.Name = std::string(name);
    s.Type = std::string(type);
    return s;
  }

 private:
  std::set<std::pair<std::string, std::string>> known_;
};

}  // namespace morva::docs
