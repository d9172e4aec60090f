#pragma once

// Registration of the bodies of the built-in functions (message, environment, counters, time and
// identifiers) and of the general, number, string and escaping methods, and the clock the time
// functions read.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morva/internal/tarquish/query/catalogue.h"
#include "pkg/core/clock.h"

namespace morva::tarquish::query {

// The body of a simple method that takes no arguments.
inline std::shared_ptr<const simpleMethodConstructor> SimpleBody(simpleMethod m) {
  return std::make_shared<const simpleMethodConstructor>(
      [m = std::move(m)](const ParsedParamsPtr&) -> Result<simpleMethod> { return m; });
}
// The body of a simple method whose constructor reads its arguments.
inline std::shared_ptr<const simpleMethodConstructor> SimpleBody(simpleMethodConstructor c) {
  return std::make_shared<const simpleMethodConstructor>(std::move(c));
}

void AddFunctionBodies(Bodies& b);  // bodies_functions.cc
void AddGeneralBodies(Bodies& b);   // bodies_general.cc
void AddNumberBodies(Bodies& b);    // bodies_numbers.cc
void AddStringBodies(Bodies& b);    // bodies_strings.cc
void AddEscapingBodies(Bodies& b);  // bodies_escaping.cc

// The printf-style template filled with args, as the format method does: the verbs %v %s %d %f
// %e %g %x %X %q %t and %%, the flags - + # 0 and blank, widths and precisions (capped at
// kMaxFormatWidth, also when given by *) and explicit argument indexes ([n]). An argument of the
// wrong kind, a missing one or a surplus one writes a marker in place ("%!d(string=a)",
// "%!d(MISSING)", "%!(EXTRA int64=1)"). Fails only when the result would pass
// kMaxDataDrivenBytes.
inline constexpr int kMaxFormatWidth = 4096;
Result<std::string> FormatTemplate(std::string_view tmpl, const std::vector<value::Value>& args);

// The clock that now, the Unix-time functions and ksuid read: the system clock unless a test has
// set another. The clock set must outlive every evaluation; nullptr restores the system clock.
vt::core::Clock& BuiltinClock();
void SetBuiltinClock(vt::core::Clock* clock);

}  // namespace morva::tarquish::query
