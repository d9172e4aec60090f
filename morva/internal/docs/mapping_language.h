#pragma once

// The mapping language behind the configuration model's rules written as mapping text: the
// parse checks of mapping and interpolated-string fields, lint mappings and scrubbers. Lint
// mappings and scrubbers run with the pure functions and methods of the global environment
// only; the parse checks use the environment they are given (linting uses a deactivated one, in
// which names are looked up but nothing is constructed or run).

#include <memory>

#include "morva/internal/docs/field_spec.h"
#include "morva/public/tarquish/environment.h"

namespace morva::docs {

class TarquishLanguage : public MappingLanguage {
 public:
  explicit TarquishLanguage(pub::tarquish::EnvironmentPtr env) : env_(std::move(env)) {}
  // Parse checks in a deactivated copy of the global environment, as a lint configuration
  // starts with.
  static std::shared_ptr<const TarquishLanguage> Deactivated();

  vt::core::Error ParseMapping(std::string_view text) const override;
  vt::core::Error ParseInterpolation(std::string_view text) const override;
  // The lint function runs the mapping with the value as `this` onto a null root: a deleted root
  // gives no lints, a failed run one lint with its text, and otherwise the lints the new root
  // names (lintsFromAny).
  vt::core::Result<LintFunc> CompileLintMapping(std::string_view text) const override;

 private:
  pub::tarquish::EnvironmentPtr env_;
};

// The value as the field's scrubber rewrites it: unchanged without a scrubber or when the
// scrubber assigns nothing, null when it deletes the root; "scrubber mapping failed to parse:
// %w" for a scrubber that does not parse. A failure of the mapping itself is told by the value's
// type alone, never with the value, which may be the secret.
vt::core::Result<value::Value> ScrubValue(const FieldSpec& f, const value::Value& v);

}  // namespace morva::docs
