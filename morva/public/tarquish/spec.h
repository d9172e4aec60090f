#pragma once

// Plug-in specs: how a function or method that a component adds to the mapping language
// documents itself, which parameters it takes, and whether a call site with constant arguments
// may be folded into a constant when the mapping is parsed.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morva/internal/tarquish/parser/context.h"
#include "morva/internal/tarquish/query/params.h"
#include "morva/internal/tarquish/query/registry.h"
#include "morva/public/tarquish/executor.h"

namespace morva::pub::tarquish {

// One parameter of a plug-in.
class ParamDefinition {
 public:
  explicit ParamDefinition(internal::query::ParamDefinition def) : def_(std::move(def)) {}

  ParamDefinition Description(std::string text) const;
  ParamDefinition Optional() const;
  // A default fills a missing argument; it does not make the parameter optional.
  ParamDefinition Default(Value v) const;

  const internal::query::ParamDefinition& def() const { return def_; }

 private:
  internal::query::ParamDefinition def_;
};

ParamDefinition NewStringParam(std::string name);
ParamDefinition NewInt64Param(std::string name);
ParamDefinition NewFloat64Param(std::string name);
ParamDefinition NewBoolParam(std::string name);
ParamDefinition NewTimestampParam(std::string name);
// allow_scalars: a plain value given for it becomes a literal query.
ParamDefinition NewQueryParam(std::string name, bool allow_scalars);

// The arguments handed to a plug-in's constructor and to its static test.
class ParsedParams {
 public:
  // importer is that of the environment the plug-in was registered on.
  ParsedParams(internal::query::ParsedParamsPtr par, internal::parser::ImporterPtr importer)
      : par_(std::move(par)), importer_(std::move(importer)) {}

  Result<Value> Get(std::string_view name) const;
  Result<std::string> GetString(std::string_view name) const;
  Result<std::optional<std::string>> GetOptionalString(std::string_view name) const;
  Result<int64_t> GetInt64(std::string_view name) const;
  Result<std::optional<int64_t>> GetOptionalInt64(std::string_view name) const;
  Result<double> GetFloat64(std::string_view name) const;
  Result<std::optional<double>> GetOptionalFloat64(std::string_view name) const;
  Result<bool> GetBool(std::string_view name) const;
  Result<std::optional<bool>> GetOptionalBool(std::string_view name) const;
  Result<value::Timestamp> GetTimestamp(std::string_view name) const;
  Result<std::optional<value::Timestamp>> GetOptionalTimestamp(std::string_view name) const;
  Result<ExecFunction> GetQuery(std::string_view name) const;
  Result<std::optional<ExecFunction>> GetOptionalQuery(std::string_view name) const;
  // Every argument in slot order.
  std::vector<Value> AsSlice() const;
  // A file read through the importer of the environment the plug-in was registered on.
  Result<std::string> ImportFile(std::string_view path) const;

  const internal::query::ParsedParamsPtr& par() const { return par_; }

 private:
  internal::query::ParsedParamsPtr par_;
  // Only the importer of the registering environment is kept, not the environment: the
  // environment holds the sets that hold this plug-in, which would make an ownership cycle.
  internal::parser::ImporterPtr importer_;
};

class PluginSpec;
using PluginSpecPtr = std::shared_ptr<PluginSpec>;

// Each builder changes this spec and returns it, so calls chain.
class PluginSpec {
 public:
  using StaticFn = std::function<bool(const ParsedParams&)>;
  struct pluginExample {
    std::string summary;
    std::string mapping;
    std::vector<std::pair<std::string, std::string>> inputOutputs;
    bool skipTesting = false;
  };

  PluginSpec& Experimental();
  PluginSpec& Beta();
  PluginSpec& Deprecated();
  PluginSpec& Category(std::string category);
  PluginSpec& Description(std::string description);
  PluginSpec& Version(std::string version);
  PluginSpec& Example(std::string summary, std::string mapping,
                      std::vector<std::pair<std::string, std::string>> input_outputs = {});
  PluginSpec& ExampleNotTested(std::string summary, std::string mapping,
                               std::vector<std::pair<std::string, std::string>> input_outputs = {});
  // Definitions already added stay; registration then refuses the list.
  PluginSpec& Variadic();
  PluginSpec& Param(const ParamDefinition& def);
  PluginSpec& Impure();
  // Call sites whose arguments are all constant are evaluated once, when the mapping is parsed.
  PluginSpec& Static();
  // The same, decided per call site by fn.
  PluginSpec& StaticWithFunc(StaticFn fn);
  // Loads the description and parameters from JSON ({"description": ..., "params": {"variadic":
  // ..., "named": [...]}}); a decoding error leaves everything as it was.
  vt::core::Error EncodeJSON(std::string_view bytes);

  const std::string& status() const { return status_; }
  const std::string& category() const { return category_; }
  const std::string& description() const { return description_; }
  bool impure() const { return impure_; }
  const StaticFn& isStaticFn() const { return isStaticFn_; }
  const internal::query::Params& params() const { return params_; }
  const std::vector<pluginExample>& examples() const { return examples_; }
  const std::string& version() const { return version_; }

 private:
  friend PluginSpecPtr NewPluginSpec();
  PluginSpec();

  std::string status_;
  std::string category_;
  std::string description_;
  bool impure_ = false;
  StaticFn isStaticFn_;
  internal::query::Params params_ = internal::query::Params::NewParams();
  std::vector<pluginExample> examples_;
  std::string version_;
};

PluginSpecPtr NewPluginSpec();

internal::query::FunctionSpec functionSpecFromPublic(std::string name, const PluginSpec& spec);
internal::query::MethodSpec methodSpecFromPublic(std::string name, const PluginSpec& spec);

}  // namespace morva::pub::tarquish
