// The bodies of the built-ins, by entry name. Only the engine's own methods are written so far;
// every other entry of the catalogue is registered without a body and refuses its call sites.

#include "morva/internal/tarquish/query/bodies_support.h"
#include "morva/internal/tarquish/query/catalogue.h"
#include "morva/internal/tarquish/query/methods.h"

namespace morva::tarquish::query {

Bodies BuiltinBodies() {
  Bodies b;
  b.methods.emplace("get", getMethodCtor);
  b.methods.emplace("map", mapMethod);
  b.methods.emplace("not", notMethodCtor);
  AddEncodingBodies(b);
  AddParsingBodies(b);
  AddRegexpBodies(b);
  AddStructureBodies(b);
  AddSortingBodies(b);
  AddJSONSchemaBody(b);
  return b;
}

}  // namespace morva::tarquish::query
