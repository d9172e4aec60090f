#pragma once

// The built-in catalogue: every built-in function and method of the language with its record
// (status, categories, parameters, description, examples), registered by one explicit start-up
// call in a fixed order.
//
// Records and bodies are apart. The records are written in the catalogue files
// (catalogue_functions.cc, catalogue_methods*.cc); the bodies are looked up by entry name in a
// Bodies table, which is the one seam between the two. An entry whose body has not been written
// is still registered with its record, and every call site naming it fails to parse with
// "function <name> is not implemented yet" (or the method form).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "morva/internal/tarquish/query/registry.h"

namespace morva::tarquish::query {

// The bodies of the built-ins by entry name, one map per way of registering. A hidden twin
// (replace, replace_many, re_replace) has no body of its own: it is registered with the body of
// its stable twin.
struct Bodies {
  absl::flat_hash_map<std::string, SimpleFunction> simpleFunctions;
  absl::flat_hash_map<std::string, FunctionCtor> functions;
  absl::flat_hash_map<std::string, std::shared_ptr<const simpleMethodConstructor>> simpleMethods;
  absl::flat_hash_map<std::string, MethodCtor> methods;
};

// The bodies written so far (bodies.cc).
Bodies BuiltinBodies();

// The process-wide counters of the function count, made by the catalogue's start-up before count
// is registered and shared by every mapping. Each counter steps on its own; the table's lock is
// taken only to find a counter or add a new one. The table is bounded in names and in key bytes,
// since names may come from message data: a new name past either bound is refused.
class Counters {
 public:
  static constexpr size_t kMaxNames = 65536;
  static constexpr size_t kMaxNameBytes = size_t{4} << 20;

  // The counter of name after adding one to it (1 for a new name), or the refusal of a new name.
  Result<int64_t> Incr(std::string_view name);

 private:
  std::shared_mutex mu_;
  // Counters never move or go away once added, so a pointer to one outlives the lock.
  absl::flat_hash_map<std::string, std::unique_ptr<std::atomic<int64_t>>> counts_;  // mu_
  size_t name_bytes_ = 0;                                                           // mu_
};
// Null until the catalogue has run.
std::shared_ptr<Counters> GlobalCounters();

// Where a catalogue run sends its entries. step, when set, hears each step of the start-up
// sequence ("name rule", "function set", "counters", "method set") and each entry as
// "function <name>" or "method <name>", in order.
struct CatalogueSink {
  std::function<Error(FunctionSpec, FunctionCtor)> function;
  std::function<Error(MethodSpec, MethodCtor)> method;
  std::function<void(std::string_view)> step;
};

// Runs the start-up sequence of the catalogue into sink with the given bodies; the first refusal
// is returned.
Error RegisterCatalogue(const CatalogueSink& sink, const Bodies& bodies);
// The start-up's call: the catalogue with BuiltinBodies into AllFunctions and AllMethods.
Error RegisterCatalogueGlobally();

// The error of a call site naming an entry without a body.
Error ErrNotImplemented(std::string_view what, std::string_view name);

namespace catalogue {

// The registration of one entry; the catalogue files call these through a Registrar.
class Registrar {
 public:
  Registrar(const CatalogueSink& sink, const Bodies& bodies) : sink_(sink), bodies_(bodies) {}

  Error SimpleFunction(FunctionSpec spec);
  Error Function(FunctionSpec spec);
  Error SimpleMethod(MethodSpec spec);
  // A hidden twin: registered with the body of its stable twin (and the caller gives it the
  // same parameter list).
  Error SimpleMethodTwin(MethodSpec spec, std::string_view stable_twin);
  Error Method(MethodSpec spec);
  void Step(std::string_view step) const;

 private:
  Error AddFunction(FunctionSpec spec, FunctionCtor ctor);
  Error AddMethod(MethodSpec spec, MethodCtor ctor);

  const CatalogueSink& sink_;
  const Bodies& bodies_;
};

// The entries of each catalogue file, in registration order.
Error RegisterMessageFunctions(Registrar& r);   // entries 1 to 5
Error RegisterGeneralFunctions(Registrar& r);   // entries 6 to 21
Error RegisterGeneralMethods(Registrar& r);     // entries 22 to 34
Error RegisterNumberMethods(Registrar& r);      // entries 35 to 41
Error RegisterStringMethods(Registrar& r);      // entries 42 to 87
Error RegisterStructuredMethods(Registrar& r);  // entries 88 to 119
Error RegisterMetadataFunctions(Registrar& r);  // entries 120 to 124

}  // namespace catalogue

}  // namespace morva::tarquish::query
