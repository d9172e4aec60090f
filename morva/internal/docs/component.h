#pragma once

// Component kinds, what one registered component declares about itself, the provider that
// looks those declarations up by name, and component labels.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/docs/field_spec.h"
#include "pkg/core/error.h"

namespace morva::docs {

// The kind of a component; its text is also the field type of fields holding one.
using Type = std::string_view;
inline constexpr Type TypeBuffer = "buffer";
inline constexpr Type TypeCache = "cache";
inline constexpr Type TypeInput = "input";
inline constexpr Type TypeMetrics = "metrics";
inline constexpr Type TypeOutput = "output";
inline constexpr Type TypeProcessor = "processor";
inline constexpr Type TypeRateLimit = "rate_limit";
inline constexpr Type TypeTracer = "tracer";
inline constexpr Type TypeScanner = "scanner";

// A component's maturity; empty counts as stable.
using Status = std::string_view;
inline constexpr Status StatusStable = "stable";
inline constexpr Status StatusBeta = "beta";
inline constexpr Status StatusExperimental = "experimental";
inline constexpr Status StatusDeprecated = "deprecated";

struct AnnotatedExample {
  std::string Title;
  std::string Summary;
  std::string Config;  // YAML
};

// What a registered component declares about itself.
struct ComponentSpec {
  std::string Name;  // what a configuration writes as its type
  std::string Type;
  std::string Status;
  bool Plugin = false;  // fields accepted under the key "plugin" too
  std::string Summary;
  std::string Description;
  std::vector<std::string> Categories;
  std::string Footnotes;
  std::vector<AnnotatedExample> Examples;
  FieldSpec Config;  // the root field; its children are the component's fields
  std::string Version;
};

// Looks component specs up by exact (case-sensitive) name and kind; an unknown name or kind
// gives none. Implementations answer concurrent look-ups.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::optional<ComponentSpec> GetDocs(std::string_view name, Type type) const = 0;
};

// "should match the regular expression /^[a-z0-9_]+$/ and must not start with an underscore"
const vt::core::Error& ErrBadLabel();
// No error for a label of lower-case ASCII letters, digits and underscores that does not start
// with an underscore; ErrBadLabel otherwise.
vt::core::Error ValidateLabel(std::string_view label);

// The optional `label` key of inputs, processors, outputs, caches and rate limits: default "",
// omitted beside a resource reference, linted for validity and for uniqueness within one run.
const FieldSpec& LabelField();

}  // namespace morva::docs
