#pragma once

// Registration of the bodies of the built-ins by family, what the bodies share, and the clock the
// time functions read.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morva/internal/tarquish/query/catalogue.h"
#include "morva/internal/tarquish/query/registry.h"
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

// The data built-ins (encoding, parsing, regular expressions, object and array methods).
// Each adds the bodies of one family under their entry names.
void AddEncodingBodies(Bodies& b);   // encode, decode, encrypt_aes, decrypt_aes, hash
void AddParsingBodies(Bodies& b);    // parse_csv, parse_json, parse_yaml, format_*, parse_url
void AddURLBody(Bodies& b);          // parse_url
void AddRegexpBodies(Bodies& b);     // re_*
void AddStructureBodies(Bodies& b);  // inspection and transformation of objects and arrays
void AddSortingBodies(Bodies& b);    // sort, sort_by, merge, assign, unique
void AddJSONSchemaBody(Bodies& b);   // json_schema

// A stable merge sort by less that stays within items whatever less answers.
void MergeSortValues(value::Array& items,
                     const std::function<bool(const value::Value&, const value::Value&)>& less);

inline void AddSimpleMethod(Bodies& b, std::string name, simpleMethodConstructor ctor) {
  b.simpleMethods.emplace(std::move(name), SimpleBody(std::move(ctor)));
}

// "<prefix><cause>", keeping cause reachable.
inline Error WrapWith(std::string prefix, const Error& cause) {
  std::string text = prefix + cause.message();
  return Error::Wrap(std::move(text), cause);
}

}  // namespace morva::tarquish::query
