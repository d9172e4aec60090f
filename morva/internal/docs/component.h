#pragma once

// Component kinds, what one registered component declares about itself, and the provider that
// looks those declarations up by name.

#include <optional>
#include <string>
#include <string_view>

#include "morva/internal/docs/field_spec.h"

namespace morva::docs {

// The kind of a component; its text is also the field type of fields holding one.
using Type = std::string_view;
inline constexpr Type TypeInput = "input";
inline constexpr Type TypeBuffer = "buffer";
inline constexpr Type TypeCache = "cache";
inline constexpr Type TypeProcessor = "processor";
inline constexpr Type TypeRateLimit = "rate_limit";
inline constexpr Type TypeOutput = "output";
inline constexpr Type TypeTracer = "tracer";
inline constexpr Type TypeMetrics = "metrics";
inline constexpr Type TypeScanner = "scanner";

// What a registered component declares about itself.
struct ComponentSpec {
  std::string Name;
  std::string Type;
  std::string Summary;
  FieldSpec Config;
};

// Looks component specs up by exact (case-sensitive) name and kind. Implementations
// answer concurrent look-ups.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::optional<ComponentSpec> GetDocs(std::string_view name, Type type) const = 0;
};

}  // namespace morva::docs
