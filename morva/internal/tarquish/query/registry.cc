#include "morva/internal/tarquish/query/registry.h"

#include <algorithm>
#include <utility>

#include "morva/internal/tarquish/query/errors.h"
#include "morva/internal/value/json.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::query {

using value::Value;
using vt::core::Errorf;

ExampleSpec NewExampleSpec(std::string mapping, std::string summary,
                           const std::vector<std::string>& results) {
  ExampleSpec e;
  e.Mapping = std::move(mapping);
  e.Summary = std::move(summary);
  for (size_t i = 1; i < results.size(); i += 2) e.Results.emplace_back(results[i - 1], results[i]);
  return e;
}

FunctionSpec FunctionSpec::Experimental() const {
  FunctionSpec s = *this;
  s.Status = std::string(StatusExperimental);
  return s;
}
FunctionSpec FunctionSpec::Beta() const {
  FunctionSpec s = *this;
  s.Status = std::string(StatusBeta);
  return s;
}
FunctionSpec FunctionSpec::AtVersion(std::string v) const {
  FunctionSpec s = *this;
  s.Version = std::move(v);
  return s;
}
FunctionSpec FunctionSpec::MarkImpure() const {
  FunctionSpec s = *this;
  s.Impure = true;
  return s;
}
FunctionSpec FunctionSpec::Param(ParamDefinition def) const {
  FunctionSpec s = *this;
  s.Params = s.Params.Add(std::move(def));
  return s;
}

FunctionSpec NewFunctionSpec(std::string_view category, std::string name, std::string description,
                             std::vector<ExampleSpec> examples) {
  FunctionSpec s;
  s.Category = std::string(category);
  s.Name = std::move(name);
  s.Description = std::move(description);
  s.Examples = std::move(examples);
  return s;
}

FunctionSpec NewDeprecatedFunctionSpec(std::string name, std::string description,
                                       std::vector<ExampleSpec> examples) {
  FunctionSpec s = NewFunctionSpec(FunctionCategoryDeprecated, std::move(name),
                                   std::move(description), std::move(examples));
  s.Status = std::string(StatusDeprecated);
  return s;
}

FunctionSpec NewHiddenFunctionSpec(std::string name) {
  FunctionSpec s;
  s.Status = std::string(StatusHidden);
  s.Name = std::move(name);
  return s;
}

MethodSpec MethodSpec::Experimental() const {
  MethodSpec s = *this;
  s.Status = std::string(StatusExperimental);
  return s;
}
MethodSpec MethodSpec::Beta() const {
  MethodSpec s = *this;
  s.Status = std::string(StatusBeta);
  return s;
}
MethodSpec MethodSpec::AtVersion(std::string v) const {
  MethodSpec s = *this;
  s.Version = std::move(v);
  return s;
}
MethodSpec MethodSpec::MarkImpure() const {
  MethodSpec s = *this;
  s.Impure = true;
  return s;
}
MethodSpec MethodSpec::Param(ParamDefinition def) const {
  MethodSpec s = *this;
  s.Params = s.Params.Add(std::move(def));
  return s;
}
MethodSpec MethodSpec::VariadicParams() const {
  MethodSpec s = *this;
  s.Params = query::Params::VariadicParams();
  return s;
}
MethodSpec MethodSpec::InCategory(std::string_view category, std::string description,
                                  std::vector<ExampleSpec> examples) const {
  MethodSpec s = *this;
  std::vector<MethodCatSpec> cats = Categories;
  MethodCatSpec c;
  c.Category =
      Status == StatusDeprecated ? std::string(MethodCategoryDeprecated) : std::string(category);
  c.Description = std::move(description);
  c.Examples = std::move(examples);
  cats.push_back(std::move(c));
  s.Categories = std::move(cats);
  return s;
}

MethodSpec NewMethodSpec(std::string name, std::string description,
                         std::vector<ExampleSpec> examples) {
  MethodSpec s;
  s.Name = std::move(name);
  s.Description = std::move(description);
  s.Examples = std::move(examples);
  return s;
}

MethodSpec NewHiddenMethodSpec(std::string name) {
  MethodSpec s;
  s.Status = std::string(StatusHidden);
  s.Name = std::move(name);
  return s;
}

// Documentation JSON. Keys follow the fields' order, which is why this writes text directly
// rather than through a value (whose objects keep their keys sorted).
namespace {

class JSONWriter {
 public:
  void Begin() {
    out_ += '{';
    first_ = true;
  }
  void End() {
    out_ += '}';
    first_ = false;
  }
  void Key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    String(k);
    out_ += ':';
  }
  void String(std::string_view s) { value::AppendJSON(&out_, Value::String(s)).ok(); }
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  Error Raw(const Value& v) { return value::AppendJSON(&out_, v); }
  void Text(std::string_view t) { out_ += t; }
  // Starts a nested element after a key or a comma.
  void Element(bool first) {
    if (!first) out_ += ',';
    first_ = true;
  }
  std::string& out() { return out_; }

 private:
  std::string out_;
  bool first_ = true;
};

Error WriteParam(JSONWriter* w, const ParamDefinition& d) {
  w->Begin();
  w->Key("name");
  w->String(d.Name);
  if (!d.Description.empty()) {
    w->Key("description");
    w->String(d.Description);
  }
  w->Key("type");
  w->String(d.ValueType);
  w->Key("no_dynamic");
  w->Bool(d.NoDynamic);
  w->Key("scalars_to_literal");
  w->Bool(d.ScalarsToLiteral);
  if (d.IsOptional) {
    w->Key("is_optional");
    w->Bool(true);
  }
  if (d.DefaultValue.has_value()) {
    w->Key("default");
    VT_RETURN_IF_ERROR(w->Raw(*d.DefaultValue));
  }
  w->End();
  return {};
}

Error WriteParams(JSONWriter* w, const Params& p) {
  w->Begin();
  if (p.Variadic) {
    w->Key("variadic");
    w->Bool(true);
  }
  if (!p.Definitions.empty()) {
    w->Key("named");
    w->Text("[");
    for (size_t i = 0; i < p.Definitions.size(); ++i) {
      w->Element(i == 0);
      VT_RETURN_IF_ERROR(WriteParam(w, p.Definitions[i]));
    }
    w->Text("]");
  }
  w->End();
  return {};
}

void WriteExamples(JSONWriter* w, const std::vector<ExampleSpec>& examples) {
  w->Text("[");
  for (size_t i = 0; i < examples.size(); ++i) {
    const ExampleSpec& e = examples[i];
    w->Element(i == 0);
    w->Begin();
    w->Key("mapping");
    w->String(e.Mapping);
    w->Key("summary");
    w->String(e.Summary);
    w->Key("results");
    w->Text("[");
    for (size_t j = 0; j < e.Results.size(); ++j) {
      if (j > 0) w->Text(",");
      w->Text("[");
      w->String(e.Results[j].first);
      w->Text(",");
      w->String(e.Results[j].second);
      w->Text("]");
    }
    w->Text("]");
    w->Key("skip_testing");
    w->Bool(e.SkipTesting);
    w->End();
  }
  w->Text("]");
}

}  // namespace

Result<std::string> ParamsJSON(const Params& params) {
  JSONWriter w;
  VT_RETURN_IF_ERROR(WriteParams(&w, params));
  return std::move(w.out());
}

Result<std::string> SpecJSON(const FunctionSpec& spec) {
  JSONWriter w;
  w.Begin();
  w.Key("status");
  w.String(spec.Status);
  w.Key("category");
  w.String(spec.Category);
  w.Key("name");
  w.String(spec.Name);
  if (!spec.Description.empty()) {
    w.Key("description");
    w.String(spec.Description);
  }
  w.Key("params");
  VT_RETURN_IF_ERROR(WriteParams(&w, spec.Params));
  if (!spec.Examples.empty()) {
    w.Key("examples");
    WriteExamples(&w, spec.Examples);
  }
  w.Key("impure");
  w.Bool(spec.Impure);
  if (!spec.Version.empty()) {
    w.Key("version");
    w.String(spec.Version);
  }
  w.End();
  return std::move(w.out());
}

Result<std::string> SpecJSON(const MethodSpec& spec) {
  JSONWriter w;
  w.Begin();
  w.Key("status");
  w.String(spec.Status);
  w.Key("name");
  w.String(spec.Name);
  if (!spec.Description.empty()) {
    w.Key("description");
    w.String(spec.Description);
  }
  w.Key("params");
  VT_RETURN_IF_ERROR(WriteParams(&w, spec.Params));
  if (!spec.Examples.empty()) {
    w.Key("examples");
    WriteExamples(&w, spec.Examples);
  }
  if (!spec.Categories.empty()) {
    w.Key("categories");
    w.Text("[");
    for (size_t i = 0; i < spec.Categories.size(); ++i) {
      const MethodCatSpec& c = spec.Categories[i];
      w.Element(i == 0);
      w.Begin();
      w.Key("Category");
      w.String(c.Category);
      w.Key("Description");
      w.String(c.Description);
      w.Key("Examples");
      WriteExamples(&w, c.Examples);
      w.End();
    }
    w.Text("]");
  }
  w.Key("impure");
  w.Bool(spec.Impure);
  if (!spec.Version.empty()) {
    w.Key("version");
    w.String(spec.Version);
  }
  w.End();
  return std::move(w.out());
}

// Sets.

Error ErrSetSealed(std::string_view what) {
  return Errorf("the %v set is sealed: %vs are registered during start-up", what, what);
}

namespace {

FunctionPtr DisabledStub(std::string annotation, std::string text) {
  return ClosureFunction(
      std::move(annotation),
      [text = std::move(text)](const FunctionContext&) -> Result<Value> { return Error(text); });
}

Error BadName(std::string_view what, std::string_view name) {
  return Errorf("%v name '%v' does not match the required regular expression /%v/", what, name,
                nameRegexpRaw);
}

template <class Map>
std::vector<std::string> SortedNames(const Map& m) {
  std::vector<std::string> names;
  names.reserve(m.size());
  for (const auto& [name, d] : m) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::shared_ptr<FunctionSet> FunctionSet::New() {
  return std::shared_ptr<FunctionSet>(new FunctionSet(false, std::make_shared<Table>()));
}

Error FunctionSet::Add(FunctionSpec spec, FunctionCtor ctor) {
  if (sealed()) return ErrSetSealed("function");
  if (!MatchesNameRule(spec.Name)) return BadName("function", spec.Name);
  VT_RETURN_IF_ERROR(spec.Params.validate());
  std::string name = spec.Name;
  table_->functions.insert_or_assign(std::move(name),
                                     functionDetails{std::move(ctor), std::move(spec)});
  return {};
}

std::vector<FunctionSpec> FunctionSet::Docs() const {
  std::vector<FunctionSpec> docs;
  for (const std::string& name : SortedNames(table_->functions)) {
    docs.push_back(table_->functions.at(name).spec);
  }
  return docs;
}

std::pair<Params, Error> FunctionSet::Params(std::string_view name) const {
  auto it = table_->functions.find(absl::string_view(name.data(), name.size()));
  if (it == table_->functions.end()) {
    return {query::Params::VariadicParams(), NewBadFunctionErr(std::string(name))};
  }
  return {it->second.spec.Params, Error()};
}

Result<FunctionPtr> FunctionSet::Init(std::string_view name, const ParsedParamsPtr& args) const {
  auto it = table_->functions.find(absl::string_view(name.data(), name.size()));
  if (it == table_->functions.end()) return NewBadFunctionErr(std::string(name));
  if (disableCtors_) {
    return DisabledStub("function " + std::string(name), "this function has been disabled");
  }
  return wrapCtorWithDynamicArgs(name, args, it->second.ctor);
}

std::shared_ptr<FunctionSet> FunctionSet::Without(const std::vector<std::string>& names) const {
  auto table = std::make_shared<Table>();
  for (const auto& [name, d] : table_->functions) {
    if (!Contains(names, name)) table->functions.emplace(name, d);
  }
  return std::shared_ptr<FunctionSet>(new FunctionSet(disableCtors_, std::move(table)));
}

std::shared_ptr<FunctionSet> FunctionSet::OnlyPure() const {
  std::vector<std::string> impure;
  for (const auto& [name, d] : table_->functions) {
    if (d.spec.Impure) impure.push_back(name);
  }
  return Without(impure);
}

std::shared_ptr<FunctionSet> FunctionSet::NoMessage() const {
  std::vector<std::string> message;
  for (const auto& [name, d] : table_->functions) {
    if (d.spec.Category == FunctionCategoryMessage) message.push_back(name);
  }
  return Without(message);
}

std::shared_ptr<FunctionSet> FunctionSet::Deactivated() const {
  return std::shared_ptr<FunctionSet>(new FunctionSet(true, table_));
}

std::shared_ptr<MethodSet> MethodSet::New() {
  return std::shared_ptr<MethodSet>(new MethodSet(false, std::make_shared<Table>()));
}

Error MethodSet::Add(MethodSpec spec, MethodCtor ctor) {
  if (sealed()) return ErrSetSealed("method");
  if (!MatchesNameRule(spec.Name)) return BadName("method", spec.Name);
  VT_RETURN_IF_ERROR(spec.Params.validate());
  std::string name = spec.Name;
  table_->methods.insert_or_assign(std::move(name),
                                   methodDetails{std::move(ctor), std::move(spec)});
  return {};
}

std::vector<MethodSpec> MethodSet::Docs() const {
  std::vector<MethodSpec> docs;
  for (const std::string& name : SortedNames(table_->methods)) {
    docs.push_back(table_->methods.at(name).spec);
  }
  return docs;
}

std::pair<Params, Error> MethodSet::Params(std::string_view name) const {
  auto it = table_->methods.find(absl::string_view(name.data(), name.size()));
  if (it == table_->methods.end()) {
    return {query::Params::VariadicParams(), NewBadMethodErr(std::string(name))};
  }
  return {it->second.spec.Params, Error()};
}

Result<FunctionPtr> MethodSet::Init(std::string_view name, const FunctionPtr& target,
                                    const ParsedParamsPtr& args) const {
  auto it = table_->methods.find(absl::string_view(name.data(), name.size()));
  if (it == table_->methods.end()) return NewBadMethodErr(std::string(name));
  if (disableCtors_) {
    return DisabledStub("method " + std::string(name), "this method has been disabled");
  }
  return wrapMethodCtorWithDynamicArgs(name, target, args, it->second.ctor);
}

std::shared_ptr<MethodSet> MethodSet::Without(const std::vector<std::string>& names) const {
  auto table = std::make_shared<Table>();
  for (const auto& [name, d] : table_->methods) {
    if (!Contains(names, name)) table->methods.emplace(name, d);
  }
  return std::shared_ptr<MethodSet>(new MethodSet(disableCtors_, std::move(table)));
}

std::shared_ptr<MethodSet> MethodSet::OnlyPure() const {
  std::vector<std::string> impure;
  for (const auto& [name, d] : table_->methods) {
    if (d.spec.Impure) impure.push_back(name);
  }
  return Without(impure);
}

std::shared_ptr<MethodSet> MethodSet::Deactivated() const {
  return std::shared_ptr<MethodSet>(new MethodSet(true, table_));
}

// The process-wide sets live as long as the process: threads still evaluating at exit may use
// them after static destructors would have run.
const std::shared_ptr<FunctionSet>& AllFunctions() {
  static const auto* set = new std::shared_ptr<FunctionSet>(FunctionSet::New());
  return *set;
}

const std::shared_ptr<MethodSet>& AllMethods() {
  static const auto* set = new std::shared_ptr<MethodSet>(MethodSet::New());
  return *set;
}

FunctionCtor SimpleFunctionCtor(std::string name, SimpleFunction fn) {
  return
      [name = std::move(name), fn = std::move(fn)](const ParsedParamsPtr&) -> Result<FunctionPtr> {
        return ClosureFunction("function " + name, fn);
      };
}

MethodCtor SimpleMethodCtor(std::string name, simpleMethodConstructor ctor) {
  return [name = std::move(name), ctor = std::move(ctor)](
             const FunctionPtr& target, const ParsedParamsPtr& args) -> Result<FunctionPtr> {
    Result<simpleMethod> m = ctor(args);
    if (!m.ok()) return m.error();
    return ClosureFunction(
        "method " + name,
        [target, m = std::move(m).value()](const FunctionContext& ctx) -> Result<Value> {
          Result<Value> v = target->Exec(ctx);
          if (!v.ok()) return v.error();
          Result<Value> r = m(*v, ctx);
          if (!r.ok()) return ErrFrom(r.error(), target);
          return r;
        },
        [target](const TargetsContext& ctx) { return target->QueryTargets(ctx); });
  };
}

Error registerFunction(FunctionSpec spec, FunctionCtor ctor) {
  return AllFunctions()->Add(std::move(spec), std::move(ctor));
}

Error registerSimpleFunction(FunctionSpec spec, SimpleFunction fn) {
  FunctionCtor ctor = SimpleFunctionCtor(spec.Name, std::move(fn));
  return AllFunctions()->Add(std::move(spec), std::move(ctor));
}

Error registerMethod(MethodSpec spec, MethodCtor ctor) {
  return AllMethods()->Add(std::move(spec), std::move(ctor));
}

Error registerSimpleMethod(MethodSpec spec, simpleMethodConstructor ctor) {
  MethodCtor mctor = SimpleMethodCtor(spec.Name, std::move(ctor));
  return AllMethods()->Add(std::move(spec), std::move(mctor));
}

namespace {

// Constructors always get arguments to read: absent ones are an empty positional list.
const ParsedParamsPtr& OrEmpty(const ParsedParamsPtr& args) {
  static const auto* empty = new ParsedParamsPtr(std::make_shared<const ParsedParams>(
      std::make_shared<const query::Params>(), std::vector<ParsedParams::dynamicArgIndex>(),
      std::vector<Value>()));
  return args != nullptr ? args : *empty;
}

std::vector<FunctionPtr> DynamicFns(const ParsedParamsPtr& args) {
  std::vector<FunctionPtr> fns;
  for (const ParsedParams::dynamicArgIndex& d : DynamicArgs(args)) fns.push_back(d.fn);
  return fns;
}

}  // namespace

Result<FunctionPtr> wrapCtorWithDynamicArgs(std::string_view name, const ParsedParamsPtr& given,
                                            const FunctionCtor& ctor) {
  const ParsedParamsPtr& args = OrEmpty(given);
  if (DynamicArgs(args).empty()) return ctor(args);
  std::string n(name);
  return ClosureFunction(
      "function " + n,
      [n, args, ctor](const FunctionContext& ctx) -> Result<Value> {
        Result<ParsedParamsPtr> resolved = args->ResolveDynamic(ctx);
        if (!resolved.ok()) return Errorf("function '%s': %w", n, resolved.error());
        Result<FunctionPtr> fn = ctor(*resolved);
        if (!fn.ok()) return fn.error();
        return (*fn)->Exec(ctx);
      },
      aggregateTargetPaths(DynamicFns(args)));
}

Result<FunctionPtr> wrapMethodCtorWithDynamicArgs(std::string_view name, const FunctionPtr& target,
                                                  const ParsedParamsPtr& given,
                                                  const MethodCtor& ctor) {
  const ParsedParamsPtr& args = OrEmpty(given);
  if (DynamicArgs(args).empty()) return ctor(target, args);
  std::string n(name);
  return ClosureFunction(
      "method " + n,
      [n, target, args, ctor](const FunctionContext& ctx) -> Result<Value> {
        Result<ParsedParamsPtr> resolved = args->ResolveDynamic(ctx);
        if (!resolved.ok()) return Errorf("method '%s': %w", n, resolved.error());
        Result<FunctionPtr> fn = ctor(target, *resolved);
        if (!fn.ok()) return fn.error();
        return (*fn)->Exec(ctx);
      },
      aggregateTargetPaths(DynamicFns(args)));
}

}  // namespace morva::tarquish::query
