// The bodies of the built-ins, by entry name. An entry of the catalogue without a body here is
// registered without one and refuses its call sites.

#include "morva/internal/tarquish/query/builtin_bodies.h"
#include "morva/internal/tarquish/query/catalogue.h"
#include "morva/internal/tarquish/query/methods.h"

namespace morva::tarquish::query {

Bodies BuiltinBodies() {
  Bodies b;
  b.methods.emplace("get", getMethodCtor);
  b.methods.emplace("map", mapMethod);
  b.methods.emplace("not", notMethodCtor);
  AddFunctionBodies(b);
  AddGeneralBodies(b);
  AddNumberBodies(b);
  AddStringBodies(b);
  AddEscapingBodies(b);
  AddEncodingBodies(b);
  AddParsingBodies(b);
  AddRegexpBodies(b);
  AddStructureBodies(b);
  AddSortingBodies(b);
  AddJSONSchemaBody(b);
  return b;
}

}  // namespace morva::tarquish::query
