#pragma once

// The start-up of the mapping language with its real grammar, for the grammar's tests: the
// stand-in catalogue, the dynamic method, then these test plug-ins:
//   throw(text)        fails with the text
//   uuid_v4()          impure: "uuid-<n>"
//   map_each(query)    runs the query (a lambda, for one) on each element of an array target
//   length()           the number of elements, keys or bytes of its target
// The global sets stay open, so tests can register more as start-up code would.

#include <string_view>

#include "morva/internal/tarquish/parser/context.h"
#include "morva/internal/value/value.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::tarquish::testutil {

// Runs once per process; the same outcome at every call.
const vt::core::Error& StartLanguage();

// The global sets with imports disabled (start-up included).
parser::Context LanguageContext();

// Parses mapping with ctx and maps a message of the bytes of input with it, giving the new
// message's bytes (a document as compact JSON, text as it is), "<Message deleted>" or
// "Error(<text>)"; a parse failure gives "Parse(<ErrorAtPosition>)".
std::string RunMapping(const parser::Context& ctx, std::string_view mapping,
                       std::string_view input);

}  // namespace morva::tarquish::testutil
