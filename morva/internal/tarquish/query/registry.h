#pragma once

// The registry of functions and methods: specs with their parameters and the
// constructors that build a call site's query function from checked arguments.
//
// AllFunctions and AllMethods are the process-wide sets. Start-up fills them in a fixed order
// (the built-in catalogue, then the dynamic mapping method, then plug-in packages) and then seals
// them: the sets have no locks, so once mappings may be parsed on several threads a registration
// into them fails instead of racing with the readers. Sets derived from them (Without, OnlyPure,
// NoMessage) are new tables; a Deactivated set shares its source's table, seal included.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "morva/internal/tarquish/query/function.h"
#include "morva/internal/tarquish/query/params.h"

namespace morva::tarquish::query {

using Status = std::string;
inline constexpr std::string_view StatusStable = "stable";
inline constexpr std::string_view StatusBeta = "beta";
inline constexpr std::string_view StatusExperimental = "experimental";
inline constexpr std::string_view StatusDeprecated = "deprecated";
inline constexpr std::string_view StatusHidden = "hidden";

inline constexpr std::string_view FunctionCategoryGeneral = "General";
inline constexpr std::string_view FunctionCategoryMessage = "Message Info";
inline constexpr std::string_view FunctionCategoryEnvironment = "Environment";
inline constexpr std::string_view FunctionCategoryDeprecated = "Deprecated";
inline constexpr std::string_view FunctionCategoryPlugin = "Plugin";

inline constexpr std::string_view MethodCategoryStrings = "String Manipulation";
inline constexpr std::string_view MethodCategoryNumbers = "Number Manipulation";
inline constexpr std::string_view MethodCategoryRegexp = "Regular Expressions";
inline constexpr std::string_view MethodCategoryEncoding = "Encoding and Encryption";
inline constexpr std::string_view MethodCategoryCoercion = "Type Coercion";
inline constexpr std::string_view MethodCategoryParsing = "Parsing";
inline constexpr std::string_view MethodCategoryObjectAndArray = "Object & Array Manipulation";
inline constexpr std::string_view MethodCategoryTime = "Timestamp Manipulation";
inline constexpr std::string_view MethodCategoryDeprecated = "Deprecated";
inline constexpr std::string_view MethodCategoryPlugin = "Plugin";

struct ExampleSpec {
  std::string Mapping;
  std::string Summary;
  std::vector<std::pair<std::string, std::string>> Results;  // (input, expected output)
  bool SkipTesting = false;
};
// An example from texts read in pairs; an unpaired last text is dropped.
ExampleSpec NewExampleSpec(std::string mapping, std::string summary,
                           const std::vector<std::string>& results = {});

struct FunctionSpec {
  query::Status Status = std::string(StatusStable);
  std::string Category;
  std::string Name;
  std::string Description;
  query::Params Params = query::Params::NewParams();
  std::vector<ExampleSpec> Examples;
  bool Impure = false;
  std::string Version;

  FunctionSpec Experimental() const;
  FunctionSpec Beta() const;
  FunctionSpec AtVersion(std::string v) const;
  FunctionSpec MarkImpure() const;
  FunctionSpec Param(ParamDefinition def) const;
};

FunctionSpec NewFunctionSpec(std::string_view category, std::string name, std::string description,
                             std::vector<ExampleSpec> examples = {});
FunctionSpec NewDeprecatedFunctionSpec(std::string name, std::string description,
                                       std::vector<ExampleSpec> examples = {});
FunctionSpec NewHiddenFunctionSpec(std::string name);

struct MethodCatSpec {
  std::string Category;
  std::string Description;
  std::vector<ExampleSpec> Examples;
};

struct MethodSpec {
  query::Status Status = std::string(StatusStable);
  std::string Name;
  std::string Description;
  query::Params Params = query::Params::NewParams();
  std::vector<ExampleSpec> Examples;
  std::vector<MethodCatSpec> Categories;
  bool Impure = false;
  std::string Version;

  MethodSpec Experimental() const;
  MethodSpec Beta() const;
  MethodSpec AtVersion(std::string v) const;
  MethodSpec MarkImpure() const;
  MethodSpec Param(ParamDefinition def) const;
  MethodSpec VariadicParams() const;
  // Appends a category entry; a deprecated spec records "Deprecated" whatever is asked.
  MethodSpec InCategory(std::string_view category, std::string description,
                        std::vector<ExampleSpec> examples = {}) const;
};

MethodSpec NewMethodSpec(std::string name, std::string description,
                         std::vector<ExampleSpec> examples = {});
MethodSpec NewHiddenMethodSpec(std::string name);

// The documentation form of a spec: JSON with the keys of its fields, in field order.
Result<std::string> SpecJSON(const FunctionSpec& spec);
Result<std::string> SpecJSON(const MethodSpec& spec);
Result<std::string> ParamsJSON(const Params& params);

using FunctionCtor = std::function<Result<FunctionPtr>(const ParsedParamsPtr& args)>;
using MethodCtor =
    std::function<Result<FunctionPtr>(const FunctionPtr& target, const ParsedParamsPtr& args)>;
using simpleMethod =
    std::function<Result<value::Value>(const value::Value& v, const FunctionContext& ctx)>;
using simpleMethodConstructor = std::function<Result<simpleMethod>(const ParsedParamsPtr& args)>;
using SimpleFunction = std::function<Result<value::Value>(const FunctionContext& ctx)>;

namespace detail {

// The entries of a function or method set, shared by a set and its deactivated form.
template <class Spec, class Ctor>
struct Table {
  struct Entry {
    Ctor ctor;
    Spec spec;
  };
  absl::flat_hash_map<std::string, Entry> entries;
  std::atomic<bool> sealed{false};
};

// What function and method sets have in common; Self names the set ("function" or "method")
// and its unknown-name error.
template <class Spec, class Ctor, class Self>
class SpecSet {
 public:
  // Stores the entry (the last registration of a name wins), or the name-rule or parameter
  // error; a sealed table refuses every registration.
  Error Add(Spec spec, Ctor ctor);
  // Every spec, by name in byte order.
  std::vector<Spec> Docs() const;
  // The parameters of a name; the variadic form with the unknown-name error for another.
  std::pair<query::Params, Error> Params(std::string_view name) const;

  // New tables: later additions to either set do not reach the other.
  std::shared_ptr<Self> Without(const std::vector<std::string>& names) const;
  std::shared_ptr<Self> OnlyPure() const;
  // A set sharing this table whose calls fail when executed.
  std::shared_ptr<Self> Deactivated() const;

  bool disabled() const { return disableCtors_; }
  // No registration is accepted into this table from now on, through any set that shares it.
  void Seal() { table_->sealed.store(true, std::memory_order_release); }
  bool sealed() const { return table_->sealed.load(std::memory_order_acquire); }
  bool SharesTableWith(const SpecSet& o) const { return table_ == o.table_; }

 protected:
  using TableType = Table<Spec, Ctor>;
  SpecSet(bool disable, std::shared_ptr<TableType> table)
      : disableCtors_(disable), table_(std::move(table)) {}
  const typename TableType::Entry* Find(std::string_view name) const;
  // A new set keeping this one's deactivation, without the entries drop selects.
  template <class Drop>
  std::shared_ptr<Self> Filter(Drop drop) const;

  bool disableCtors_;
  std::shared_ptr<TableType> table_;
};

}  // namespace detail

class FunctionSet final : public detail::SpecSet<FunctionSpec, FunctionCtor, FunctionSet> {
 public:
  static constexpr std::string_view kWhat = "function";
  static Error Unknown(std::string name);

  // A new active set with an empty table.
  static std::shared_ptr<FunctionSet> New();
  // The query function of one call site.
  Result<FunctionPtr> Init(std::string_view name, const ParsedParamsPtr& args) const;
  // Without the functions of category "Message Info".
  std::shared_ptr<FunctionSet> NoMessage() const;

  FunctionSet(bool disable, std::shared_ptr<TableType> table)
      : SpecSet(disable, std::move(table)) {}
};

class MethodSet final : public detail::SpecSet<MethodSpec, MethodCtor, MethodSet> {
 public:
  static constexpr std::string_view kWhat = "method";
  static Error Unknown(std::string name);

  static std::shared_ptr<MethodSet> New();
  Result<FunctionPtr> Init(std::string_view name, const FunctionPtr& target,
                           const ParsedParamsPtr& args) const;

  MethodSet(bool disable, std::shared_ptr<TableType> table) : SpecSet(disable, std::move(table)) {}
};

// The refusal of a sealed table: "the function set is sealed: functions are registered during
// start-up" (or the method form).
Error ErrSetSealed(std::string_view what);

// The process-wide sets, made empty on first use and never replaced.
const std::shared_ptr<FunctionSet>& AllFunctions();
const std::shared_ptr<MethodSet>& AllMethods();

// Registration into the process-wide sets, for the built-in catalogue at start-up. Each returns
// Add's error, which the start-up routine turns into a failed start.
Error registerFunction(FunctionSpec spec, FunctionCtor ctor);
// A function that takes no arguments: the evaluation becomes a node "function <name>".
Error registerSimpleFunction(FunctionSpec spec, SimpleFunction fn);
Error registerMethod(MethodSpec spec, MethodCtor ctor);
// A method whose per-value work is built once per call site; its failures name the target.
Error registerSimpleMethod(MethodSpec spec, simpleMethodConstructor ctor);

// The constructors that registerSimpleFunction and registerSimpleMethod store.
FunctionCtor SimpleFunctionCtor(std::string name, SimpleFunction fn);
MethodCtor SimpleMethodCtor(std::string name, simpleMethodConstructor ctor);

// A call site's query function: built now when no argument is dynamic, else rebuilt with the
// resolved arguments at every execution.
Result<FunctionPtr> wrapCtorWithDynamicArgs(std::string_view name, const ParsedParamsPtr& args,
                                            const FunctionCtor& ctor);
Result<FunctionPtr> wrapMethodCtorWithDynamicArgs(std::string_view name, const FunctionPtr& target,
                                                  const ParsedParamsPtr& args,
                                                  const MethodCtor& ctor);

}  // namespace morva::tarquish::query
