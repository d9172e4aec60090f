#include "morva/internal/docs/lint.h"

#include <memory>

#include "pkg/core/sprintf.h"

namespace morva::docs {

std::string Lint::Text() const { return vt::core::Sprintf("(%v,%v) %v", Line, Column, What); }

vt::core::Error Lint::ToError() const {
  return vt::core::Error::WithPayload(Text(), std::make_shared<const Lint>(*this));
}

Lint NewLintError(int line, LintType type, const vt::core::Error& err) {
  if (const Lint* l = vt::core::As<Lint>(err)) return *l;
  Lint l;
  l.Line = line;
  l.Column = 1;
  l.Level = LintError;
  l.Type = type;
  l.What = err.message();
  return l;
}

}  // namespace morva::docs
