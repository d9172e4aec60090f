#pragma once

// Environment references in the text of a stream configuration, replaced before it is parsed:
// "${NAME}" by the variable's value, "${NAME:default}" by the value or, when that is unset or
// empty, by the default taken literally, and the escaped "${{NAME}}" by the text "${NAME}". The
// text is treated as bytes with no knowledge of YAML, so references in comments and keys are
// replaced too. A line feed in a value is written as the two characters "\n".
//
// The function never reads the process environment: the caller says where names are looked up
// (the process environment for a local configuration, nothing or an allow-list for one authored
// elsewhere). Values are pasted as they are; a value holding YAML syntax changes the document.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::config {

// The value of a variable, or nothing when it is not set. Calls may come from several threads.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The failure of an interpolation in which references without a default named unset variables.
struct ErrMissingEnvVars final : vt::core::ErrorPayload {
  // Their names in the order of the references, once per reference.
  std::vector<std::string> Variables;
  // The whole interpolation with each of those references replaced by empty text.
  std::string BestAttempt;
};

// The missing-variables record of an error of ReplaceEnvVariables, or null for any other error.
const ErrMissingEnvVars* MissingEnvVars(const vt::core::Error& err);

struct EnvLimits {
  size_t max_input_bytes = size_t{16} << 20;   // the text given
  size_t max_output_bytes = size_t{16} << 20;  // the text with every reference replaced
};

// The text with its references replaced. Unset variables without default fail with
// "required environment variables were not set: [A B]" (the names in text order, repeats kept),
// an error that carries ErrMissingEnvVars; a text or result beyond its limit fails without one.
vt::core::Result<std::string> ReplaceEnvVariables(std::string_view input, const EnvLookup& lookup,
                                                  const EnvLimits& limits = {});

}  // namespace morva::config
