#pragma once

// The public environment of the mapping language: parsing mappings and interpolated strings,
// deriving restricted environments, walking the documentation, and registering plug-in functions
// and methods.
//
// What a derived environment shares with its source (a registration on one is seen by every
// environment sharing the set it went into):
//
//   operation                   functions           methods             importer  limit
//   GlobalEnvironment           the global set      the global set      cwd files 0
//   Clone, NewEnvironment       new copy            new copy            shared    copied
//   WithoutFunctions            new, without names  shared              shared    copied
//   WithoutMethods              shared              new, without names  shared    copied
//   WithDisabledImports         shared              shared              disabled  copied
//   WithCustomImporter          shared              shared              custom    copied
//   WithMaxMapRecursion         shared              shared              shared    given
//   OnlyPure                    new, pure only      new, pure only      shared    copied
//   Deactivated                 same table, off     same table, off     shared    copied
//
// The global sets are sealed when start-up ends: registrations on the global environment (and on
// environments sharing its sets) belong to start-up; environments made by NewEnvironment own
// their copies.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/tarquish/environment.h"
#include "morva/public/tarquish/executor.h"
#include "morva/public/tarquish/spec.h"
#include "morva/public/tarquish/view.h"

namespace morva::pub::tarquish {

// Plug-in callables. (This Function is a plain callable, not a query node.)
using Function = std::function<Result<Value>()>;
using Method = std::function<Result<Value>(const Value& target)>;
using FunctionConstructor = std::function<Result<Function>(const std::vector<Value>& args)>;
using MethodConstructor = std::function<Result<Method>(const std::vector<Value>& args)>;
using FunctionConstructorV2 = std::function<Result<Function>(const ParsedParams& args)>;
using MethodConstructorV2 = std::function<Result<Method>(const ParsedParams& args)>;
using AdvancedFunction = std::function<Result<Value>(const ExecContext& ctx)>;
using AdvancedFunctionConstructor = std::function<Result<AdvancedFunction>(const ParsedParams&)>;
using AdvancedMethod =
    std::function<Result<Value>(const ExecContext& ctx, const ExecFunction& target)>;
using AdvancedMethodConstructor = std::function<Result<AdvancedMethod>(const ParsedParams&)>;

class Environment;
using EnvironmentPtr = std::shared_ptr<const Environment>;

class Environment {
 public:
  explicit Environment(internal::EnvironmentPtr env) : env_(std::move(env)) {}

  EnvironmentPtr Clone() const;
  EnvironmentPtr WithoutFunctions(const std::vector<std::string>& names) const;
  EnvironmentPtr WithoutMethods(const std::vector<std::string>& names) const;
  EnvironmentPtr WithDisabledImports() const;
  EnvironmentPtr WithCustomImporter(internal::parser::ReadFn fn) const;
  // Above 0, the nesting limit of every executor parsed here; 0 or less keeps 5000.
  EnvironmentPtr WithMaxMapRecursion(int64_t n) const;
  // The evaluation budget of every run of the executors parsed here: steps and bytes, each 0 or
  // less for its default (1,000,000 steps, 64 MiB).
  EnvironmentPtr WithEvalLimits(int64_t max_steps, int64_t max_bytes) const;
  EnvironmentPtr OnlyPure() const;
  EnvironmentPtr Deactivated() const;

  // A failed parse is a ParseError (core::As<ParseError>); other failures come back unchanged.
  Result<std::shared_ptr<Executor>> Parse(std::string_view mapping) const;
  // Checks an interpolated string; a failure is a ParseError.
  vt::core::Error CheckInterpolatedString(std::string_view text) const;

  // In name order.
  void WalkFunctions(const std::function<void(const std::string&, const FunctionView&)>& fn) const;
  void WalkMethods(const std::function<void(const std::string&, const MethodView&)>& fn) const;

  // An untyped value offering Unwrap(), which gives the internal environment.
  std::any XUnwrapper() const;

  // Registrations. Names follow "^[a-z0-9]+(_[a-z0-9]+)*$"; a registered name is replaced.
  // Any number of positional arguments of any kind.
  vt::core::Error RegisterFunction(std::string name, FunctionConstructor ctor) const;
  vt::core::Error RegisterMethod(std::string name, MethodConstructor ctor) const;
  // Checked arguments; a static spec folds call sites with constant arguments into constants.
  vt::core::Error RegisterFunctionV2(std::string name, PluginSpecPtr spec,
                                     FunctionConstructorV2 ctor) const;
  vt::core::Error RegisterMethodV2(std::string name, PluginSpecPtr spec,
                                   MethodConstructorV2 ctor) const;
  // With the evaluation context; never folded.
  vt::core::Error RegisterAdvancedFunction(std::string name, PluginSpecPtr spec,
                                           AdvancedFunctionConstructor ctor) const;
  vt::core::Error RegisterAdvancedMethod(std::string name, PluginSpecPtr spec,
                                         AdvancedMethodConstructor ctor) const;

  const internal::EnvironmentPtr& internal_env() const { return env_; }

 private:
  internal::EnvironmentPtr env_;
};

// The global sets themselves and a file importer at the working directory.
EnvironmentPtr GlobalEnvironment();
// A copy of the global sets as they stand now.
EnvironmentPtr NewEnvironment();
EnvironmentPtr XWrapEnvironment(internal::EnvironmentPtr env);

struct environmentUnwrapper {
  internal::EnvironmentPtr child;
  internal::EnvironmentPtr Unwrap() const { return child; }
};

// Registrations on GlobalEnvironment, for plug-in packages at start-up.
vt::core::Error RegisterFunctionV2(std::string name, PluginSpecPtr spec,
                                   FunctionConstructorV2 ctor);
vt::core::Error RegisterMethodV2(std::string name, PluginSpecPtr spec, MethodConstructorV2 ctor);
vt::core::Error RegisterAdvancedFunction(std::string name, PluginSpecPtr spec,
                                         AdvancedFunctionConstructor ctor);

// Methods from typed callables: the target is read with the strict reader of that kind and a
// failure to read it is the reader's type error.
Method StringMethod(std::function<Result<Value>(std::string_view)> fn);
Method BytesMethod(std::function<Result<Value>(const value::Bytes&)> fn);
Method TimestampMethod(std::function<Result<Value>(const value::Timestamp&)> fn);
Method Float64Method(std::function<Result<Value>(double)> fn);
Method ArrayMethod(std::function<Result<Value>(const value::Array&)> fn);
Method ObjectMethod(std::function<Result<Value>(const value::Object&)> fn);

// The value model's readers, for plug-in authors.
Result<value::Bytes> ValueAsBytes(const Value& v);
Result<float> ValueAsFloat32(const Value& v);
Result<double> ValueAsFloat64(const Value& v);
Result<int64_t> ValueAsInt64(const Value& v);
Result<value::Timestamp> ValueAsTimestamp(const Value& v);
Value ValueSanitized(const Value& v);
std::string ValueToString(const Value& v);

// A small extractor of positional arguments.
enum class ValueKind {
  Int64,
  Uint64,
  Float64,
  String,
  Bool,
  List,       // bytes and arrays
  Map,        // objects
  Record,     // timestamps
  Reference,  // the delete and nothing markers, queries and other objects
  Null,
};
std::string_view KindName(ValueKind k);
ValueKind KindOf(const Value& v);

// "bad argument 0: expected int64 value, got string (x)".
class ArgError : public vt::core::ErrorPayload {
 public:
  int64_t Index = 0;
  ValueKind ExpectedKind = ValueKind::Int64;
  ValueKind ActualKind = ValueKind::Null;
  value::Value Value;
};

class ArgSpec;
using ArgSpecPtr = std::shared_ptr<ArgSpec>;

class ArgSpec {
 public:
  // The next position is read as an integer (IGetInt) into *v.
  ArgSpec& Int64Var(int64_t* v);
  // Fails with "expected %v arguments, received %v" for another count, else the first ArgError;
  // the variables of the validators that ran before it are set.
  vt::core::Error Extract(const std::vector<value::Value>& args) const;

 private:
  int64_t n_ = 0;
  std::vector<std::function<vt::core::Error(const std::vector<value::Value>&)>> validators_;
};

ArgSpecPtr NewArgSpec();

}  // namespace morva::pub::tarquish
