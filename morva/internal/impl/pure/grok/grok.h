#pragma once

// Grok expressions: regular expressions (RE2 syntax, so matching takes linear time) with
// references to named patterns, `%{NAME}`, `%{NAME:field}` and `%{NAME:field:type}` (type one of
// int, float and string), expanded from a library of patterns before the expression compiles.
// A group that the text names itself, `(?P<field>...)`, captures under that name as a string.
//
// The library is the default set (unless skipped) and then the caller's definitions, a
// definition never replacing a default of the same name. References may appear in any order;
// one to a missing pattern, or a chain of references that comes back to a pattern it started
// from, fails the compilation. Each compiled expression has its own RE2 memory budget, an
// expansion may not grow past kMaxExpandedBytes, and references nest at most kMaxReferenceDepth
// deep.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morva/internal/value/value.h"
#include "pkg/core/result.h"

namespace re2 {
class RE2;
}

namespace morva::impl::pure::grok {

// The longest text an expression may expand to.
inline constexpr size_t kMaxExpandedBytes = size_t{1} << 20;
// The longest chain of references inside one another.
inline constexpr size_t kMaxReferenceDepth = 1000;
// The memory RE2 may use for one compiled expression.
inline constexpr int64_t kRegexMemoryBudget = int64_t{32} << 20;

// The default library, in the order it is documented: (name, definition).
const std::vector<std::pair<std::string_view, std::string_view>>& DefaultPatterns();

struct Options {
  bool named_captures_only = true;
  bool skip_default_patterns = false;
  bool remove_empty_values = true;
  std::map<std::string, std::string> patterns;
};

// One named capture of a compiled expression.
struct Capture {
  std::string field;  // as written in the reference
  std::string type;   // "", "int", "float", "string" or any other text (fails at match time)
  int group = 0;      // the RE2 group
};

class Expression {
 public:
  ~Expression();
  Expression(std::string expanded, std::unique_ptr<re2::RE2> re, std::vector<Capture> caps,
             bool remove_empty);

  // Field name → value of every kept capture (a later capture of a name replaces an earlier
  // one); empty when the text does not match. A capture that does not convert to its type fails.
  vt::core::Result<std::vector<std::pair<std::string, value::Value>>> Parse(
      std::string_view text) const;

  const std::string& expanded() const { return expanded_; }

 private:
  std::string expanded_;
  std::unique_ptr<re2::RE2> re_;
  std::vector<Capture> caps_;
  bool remove_empty_;
};

class Compiler {
 public:
  // Fails when a definition of the library cannot be used (a malformed pattern name).
  static vt::core::Result<std::shared_ptr<const Compiler>> New(Options opts);

  // Expands and compiles one expression: "no pattern found for %{NAME}" for a missing reference,
  // "pattern reference cycle: A -> B -> A" for a cycle, or RE2's error.
  vt::core::Result<std::shared_ptr<const Expression>> Compile(std::string_view expr) const;

 private:
  explicit Compiler(Options opts) : opts_(std::move(opts)) {}
  Options opts_;
  std::map<std::string, std::string, std::less<>> library_;
};

}  // namespace morva::impl::pure::grok
