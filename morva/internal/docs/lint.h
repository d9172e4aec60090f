#pragma once

// Findings of configuration checks. A Lint is also an error value, so that a component reader
// can fail with one and the position survives until the linter reports it.

#include <cstdint>
#include <string>

#include "pkg/core/error.h"

namespace morva::docs {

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

}  // namespace morva::docs
