#pragma once

// Findings of configuration checks, and the state one linting run carries. A Lint is also an
// error value, so that a component reader can fail with one and the position survives until the
// linter reports it.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/value/value.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::docs {

class Provider;

enum LintLevel : int {
  LintError = 0,
  LintWarning = 1,
};

enum LintType : int {
  LintCustom = 0,
  LintFailedRead = 1,
  LintMissingEnvVar = 2,
  LintInvalidOption = 3,
  LintBadLabel = 4,
  LintMissingLabel = 5,
  LintDuplicateLabel = 6,
  LintBadTarquish = 7,
  LintShouldOmit = 8,
  LintComponentMissing = 9,
  LintComponentNotFound = 10,
  LintUnknown = 11,
  LintMissing = 12,
  LintExpectedArray = 13,
  LintExpectedObject = 14,
  LintExpectedScalar = 15,
  LintDeprecated = 16,
};

class Lint : public vt::core::ErrorPayload {
 public:
  int Line = 0;    // 1-based; 0 when there is no position
  int Column = 0;  // 1-based
  LintLevel Level = LintError;
  LintType Type = LintCustom;
  std::string What;

  // "(line,column) what".
  std::string Text() const;
  // An error whose text is Text() and which carries a copy of this lint (core::As<Lint>).
  vt::core::Error ToError() const;
};

// The lint that err is or wraps; otherwise an error lint at line, column 1, of the given type,
// with err's text.
Lint NewLintError(int line, LintType type, const vt::core::Error& err);
// A warning at line, column 1.
Lint NewLintWarning(int line, LintType type, std::string what);

// The payload of a mapping or interpolation parse failure that knows where in the text it
// failed (1-based line and column).
class MappingParseError : public vt::core::ErrorPayload {
 public:
  int Line = 0;
  int Column = 0;
  std::string Message;
};

struct LintContext;
// A field's lint function: the lints of a value found at (line, column).
using LintFunc =
    std::function<std::vector<Lint>(LintContext& ctx, int line, int column, const value::Value& v)>;

// What linting needs of the mapping language, which lives in a library above this one.
class MappingLanguage {
 public:
  virtual ~MappingLanguage() = default;
  // Parsing without running anything; a failure carries MappingParseError where it can.
  virtual vt::core::Error ParseMapping(std::string_view text) const = 0;
  virtual vt::core::Error ParseInterpolation(std::string_view text) const = 0;
  // A lint mapping as a lint function (compiled with the pure functions and methods only), or
  // its parse failure.
  virtual vt::core::Result<LintFunc> CompileLintMapping(std::string_view text) const = 0;
};

struct LintConfig {
  const Provider* DocsProvider = nullptr;
  // Where mapping and interpolation fields are parsed; none skips those checks.
  std::shared_ptr<const MappingLanguage> TarquishEnv;
  bool RejectDeprecated = false;
  bool RequireLabels = false;
};

// The state of one linting run, owned by one task.
struct LintContext {
  std::map<std::string, int> labelsToLine;  // label to the line where it was first seen
  // Lint mappings compiled in this run, by their text, so that each compiles once however many
  // values it checks.
  std::map<std::string, LintFunc> compiledLinters;
  LintConfig conf;
};

LintConfig NewLintConfig(const Provider* provider,
                         std::shared_ptr<const MappingLanguage> env = nullptr);
LintContext NewLintContext(LintConfig conf);

// The lints a lint mapping's result names, at line l: a text (unless empty), the elements of an
// array in order, or an object of "type" (an integer; else LintCustom) and "what".
std::vector<Lint> lintsFromAny(int line, const value::Value& v);

// A mapping or interpolated-string field must parse in the context's environment; a failure at
// (line, column) of the text is reported at (l + line - 1, c + column).
std::vector<Lint> LintTarquishMapping(LintContext& ctx, int line, int column,
                                      const value::Value& v);
std::vector<Lint> LintTarquishField(LintContext& ctx, int line, int column, const value::Value& v);

}  // namespace morva::docs
