#pragma once

// Filters that choose which metadata keys pass: to another system (as headers, attributes or
// properties) from an output, or into metadata from an input. Filters only read messages.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "morva/internal/docs/field_spec.h"
#include "morva/internal/message/part.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace re2 {
class RE2;
}

namespace morva::metadata {

using IterFn = absl::FunctionRef<vt::core::Error(std::string_view, const value::Value&)>;
using IterStrFn = absl::FunctionRef<vt::core::Error(std::string_view, const std::string&)>;

// Passes keys that start with one of the prefixes or in which one of the patterns finds a match;
// matches nothing when it has neither.
class IncludeFilter {
 public:
  bool IsSet() const { return !prefixes_.empty() || !patterns_.empty(); }
  // Prefixes compare bytes exactly; patterns (RE2) match anywhere unless they anchor themselves.
  bool Match(std::string_view key) const;
  // Calls fn for the entries whose keys match; the first error fn returns ends the walk.
  vt::core::Error Iter(const message::Part& p, IterFn fn) const;
  vt::core::Error IterStr(const message::Part& p, IterStrFn fn) const;

 private:
  friend struct IncludeFilterConfig;
  std::vector<std::string> prefixes_;
  std::vector<std::shared_ptr<const re2::RE2>> patterns_;
};

// Passes every key except those that start with one of the prefixes (an empty prefix passes
// nothing).
class ExcludeFilter {
 public:
  bool Match(std::string_view key) const;
  vt::core::Error Iter(const message::Part& p, IterFn fn) const;
  vt::core::Error IterStr(const message::Part& p, IterStrFn fn) const;

 private:
  friend struct ExcludeFilterConfig;
  std::vector<std::string> prefixes_;
};

// The configuration keys include_prefixes and include_patterns.
struct IncludeFilterConfig {
  std::vector<std::string> IncludePrefixes;
  std::vector<std::string> IncludePatterns;

  // Compiles the patterns in order; the first that does not compile fails the call with
  // "failed to compile regexp %q: %s".
  vt::core::Result<IncludeFilter> CreateFilter() const;
};

// The configuration key exclude_prefixes.
struct ExcludeFilterConfig {
  std::vector<std::string> ExcludePrefixes;

  vt::core::Result<ExcludeFilter> Filter() const;
};

// The configuration fields include_prefixes and include_patterns, in that order.
docs::FieldSpecs IncludeFilterDocs();
// The configuration field exclude_prefixes.
docs::FieldSpecs ExcludeFilterFields();

}  // namespace morva::metadata
