/*
 * Pairs the record of each built-in with a body found by name and sends both to a sink in one
 * fixed order. A Registrar carries the sink and the body table through the registration functions,
 * and a name without a body gets a constructor that reports the gap when it is called. The
 * process-wide counters are made partway through the same sequence, before the entry that counts
 * with them. The global form points the sink at the shared function and method sets.
 */
#include "morva/internal/tarquish/query/catalogue.h"

#include <atomic>
#include <utility>

#include "pkg/core/sprintf.h"

namespace morva::tarquish::query {

namespace {

// Allocated once and never deleted, so the slot stays usable even while static objects are
// destroyed at exit. The atomic lets a load take its own reference while a store swaps the table.
std::atomic<std::shared_ptr<Counters>>& CountersSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<Counters>>();
  return *slot;
}

// Registration itself succeeds; the error comes from calling the constructor, so one absent body
// doesn't stop start-up.
FunctionCtor MissingFunction(std::string name) {
  return [name = std::move(name)](const ParsedParamsPtr&) -> Result<FunctionPtr> {
    return ErrNotImplemented("function", name);
  };
}

MethodCtor MissingMethod(std::string name) {
  return
      [name = std::move(name)](const FunctionPtr&, const ParsedParamsPtr&) -> Result<FunctionPtr> {
        return ErrNotImplemented("method", name);
      };
}

// A simple method's constructor that calls the shared body, so that twins registered with one
// body hold the same object.
MethodCtor SharedSimpleMethod(std::string name,
                              std::shared_ptr<const simpleMethodConstructor> body) {
  // The lambda holds a shared reference, which keeps the body alive after the Bodies table is
  // gone.
  return SimpleMethodCtor(std::move(name),
                          [body](const ParsedParamsPtr& args) { return (*body)(args); });
}

}  // namespace

Error ErrNotImplemented(std::string_view what, std::string_view name) {
  return vt::core::Errorf("%s %s is not implemented yet", what, name);
}

std::shared_ptr<Counters> GlobalCounters() { return CountersSlot().load(); }

namespace catalogue {

void Registrar::Step(std::string_view step) const {
  // Calling an empty std::function throws, hence the test for a sink that doesn't listen.
  if (sink_.step) sink_.step(step);
}

Error Registrar::AddFunction(FunctionSpec spec, FunctionCtor ctor) {
  // The name is read before the spec is moved from on the next line.
  Step("function " + spec.Name);
  return sink_.function(std::move(spec), std::move(ctor));
}

Error Registrar::AddMethod(MethodSpec spec, MethodCtor ctor) {
  Step("method " + spec.Name);
  return sink_.method(std::move(spec), std::move(ctor));
}

Error Registrar::SimpleFunction(FunctionSpec spec) {
  auto it = bodies_.simpleFunctions.find(spec.Name);
  FunctionCtor ctor = it == bodies_.simpleFunctions.end()
                          ? MissingFunction(spec.Name)
                          : SimpleFunctionCtor(spec.Name, it->second);
  return AddFunction(std::move(spec), std::move(ctor));
}

Error Registrar::Function(FunctionSpec spec) {
  auto it = bodies_.functions.find(spec.Name);
  FunctionCtor ctor = it == bodies_.functions.end() ? MissingFunction(spec.Name) : it->second;
  return AddFunction(std::move(spec), std::move(ctor));
}

Error Registrar::SimpleMethod(MethodSpec spec) {
  // A copy, because the view passed as stable_twin must stay valid after spec is moved.
  const std::string name = spec.Name;
  return SimpleMethodTwin(std::move(spec), name);
}

Error Registrar::SimpleMethodTwin(MethodSpec spec, std::string_view stable_twin) {
  auto it = bodies_.simpleMethods.find(std::string(stable_twin));
  // The body is found under the twin's name, but errors carry the entry's own; a null body counts
  // as absent.
  MethodCtor ctor = it == bodies_.simpleMethods.end() || it->second == nullptr
                        ? MissingMethod(spec.Name)
                        : SharedSimpleMethod(spec.Name, it->second);
  return AddMethod(std::move(spec), std::move(ctor));
}

Error Registrar::Method(MethodSpec spec) {
  auto it = bodies_.methods.find(spec.Name);
  MethodCtor ctor = it == bodies_.methods.end() ? MissingMethod(spec.Name) : it->second;
  return AddMethod(std::move(spec), std::move(ctor));
}

}  // namespace catalogue

Error RegisterCatalogue(const CatalogueSink& sink, const Bodies& bodies) {
  catalogue::Registrar r(sink, bodies);
  // The name rule is a fixed matcher (MatchesNameRule) with nothing to compile; the step stays
  // in the trace so that the order reads as the start-up sequence.
  r.Step("name rule");
  r.Step("function set");
  VT_RETURN_IF_ERROR(catalogue::RegisterMessageFunctions(r));
  r.Step("counters");
  // Each run installs a fresh table, so counts restart at 1, while holders of the earlier one keep
  // it.
  CountersSlot().store(std::make_shared<Counters>());
  VT_RETURN_IF_ERROR(catalogue::RegisterGeneralFunctions(r));
  r.Step("method set");
  VT_RETURN_IF_ERROR(catalogue::RegisterGeneralMethods(r));
  VT_RETURN_IF_ERROR(catalogue::RegisterNumberMethods(r));
  VT_RETURN_IF_ERROR(catalogue::RegisterStringMethods(r));
  VT_RETURN_IF_ERROR(catalogue::RegisterStructuredMethods(r));
  VT_RETURN_IF_ERROR(catalogue::RegisterMetadataFunctions(r));
  return {};
}

Error RegisterCatalogueGlobally() {
  CatalogueSink sink;
  sink.function = [](FunctionSpec spec, FunctionCtor ctor) {
    return AllFunctions()->Add(std::move(spec), std::move(ctor));
  };
  sink.method = [](MethodSpec spec, MethodCtor ctor) {
    return AllMethods()->Add(std::move(spec), std::move(ctor));
  };
  // The temporary Bodies lives until this call returns, which covers the Registrar's reference to
  // it.
  return RegisterCatalogue(sink, BuiltinBodies());
}

}  // namespace morva::tarquish::query
