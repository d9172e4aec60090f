/*
 * Builds the specs of the functions and methods a query can call, registers them by name,
 * constructs them and writes their documentation as JSON. A spec and its constructor enter a set's
 * table through Add, which refuses them once the set is sealed, so registration has to come first.
 * Init finds the entry by name and hands its constructor to a wrapper, which runs it at once when
 * the arguments are static, or at every evaluation when some are dynamic. Derived sets hold either
 * a filtered copy of the table or, when deactivated, the same table with constructors switched
 * off.
 */
#include "morva/internal/tarquish/query/registry.h"

#include <algorithm>
#include <utility>

#include "morva/internal/tarquish/query/chain.h"
#include "morva/internal/tarquish/query/errors.h"
#include "morva/internal/tarquish/query/literal.h"
#include "morva/internal/value/json.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::query {

using value::Value;
using vt::core::Errorf;

// The strings in results are taken two by two: with four of them, i = 1 stores strings 0 and 1,
// and i = 3 stores strings 2 and 3. The loop runs on the index of the second string of a pair, so
// a list of none or one adds nothing and never reads past the end.
ExampleSpec NewExampleSpec(std::string mapping, std::string summary,
                           const std::vector<std::string>& results) {
  ExampleSpec e;
  e.Mapping = std::move(mapping);
  e.Summary = std::move(summary);
  for (size_t i = 1; i < results.size(); i += 2) e.Results.emplace_back(results[i - 1], results[i]);
  return e;
}

namespace {

// The builders of both kinds of spec: a copy with one change.
template <class S, class Change>
S Changed(const S& spec, Change change) {
  // The change is applied to a copy, so the spec a builder is called on stays as it was. A caller
  // has to use the returned spec, usually by chaining the next builder on it, or the change is
  // lost.
  S s = spec;
  change(s);
  return s;
}

}  // namespace

FunctionSpec FunctionSpec::Experimental() const {
  return Changed(*this, [](auto& s) { s.Status = std::string(StatusExperimental); });
}
FunctionSpec FunctionSpec::Beta() const {
  return Changed(*this, [](auto& s) { s.Status = std::string(StatusBeta); });
}
FunctionSpec FunctionSpec::AtVersion(std::string v) const {
  // The lambda runs once, inside Changed, before this call returns, so it may capture the by-value
  // parameter by reference and move out of it.
  return Changed(*this, [&](auto& s) { s.Version = std::move(v); });
}
FunctionSpec FunctionSpec::MarkImpure() const {
  return Changed(*this, [](auto& s) { s.Impure = true; });
}
FunctionSpec FunctionSpec::Param(ParamDefinition def) const {
  return Changed(*this, [&](auto& s) { s.Params = s.Params.Add(std::move(def)); });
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
  // A function has a single category, so deprecation sets both the category and the status here.
  // For methods, InCategory derives the category from the status.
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
  return Changed(*this, [](auto& s) { s.Status = std::string(StatusExperimental); });
}
MethodSpec MethodSpec::Beta() const {
  return Changed(*this, [](auto& s) { s.Status = std::string(StatusBeta); });
}
MethodSpec MethodSpec::AtVersion(std::string v) const {
  return Changed(*this, [&](auto& s) { s.Version = std::move(v); });
}
MethodSpec MethodSpec::MarkImpure() const {
  return Changed(*this, [](auto& s) { s.Impure = true; });
}
MethodSpec MethodSpec::Param(ParamDefinition def) const {
  return Changed(*this, [&](auto& s) { s.Params = s.Params.Add(std::move(def)); });
}
MethodSpec MethodSpec::VariadicParams() const {
  // Replaces the whole parameter set, so definitions added earlier with Param are dropped. The
  // type needs its query:: qualifier because the spec's own Params member hides the name inside
  // the class.
  return Changed(*this, [](auto& s) { s.Params = query::Params::VariadicParams(); });
}
// Adds one more category entry and keeps those already there, so a method can be listed under
// several, each with its own description and examples.
MethodSpec MethodSpec::InCategory(std::string_view category, std::string description,
                                  std::vector<ExampleSpec> examples) const {
  MethodSpec s = *this;
  std::vector<MethodCatSpec> cats = Categories;
  MethodCatSpec c;
  // The status is read at the time of this call: on a deprecated method the given category is
  // replaced, but a status set afterwards does not alter entries already added.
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

// Appends JSON text piece by piece without checking its structure: callers must pair Begin with
// End and follow each Key with one value. first_ says whether the next Key goes without a comma.
// Begin, Key a, Bool, Key b, Bool, End gives {"a":true,"b":true}, since the first Key finds first_
// true and clears it for the second.
class JSONWriter {
 public:
  void Begin() {
    out_ += '{';
    first_ = true;
  }
  void End() {
    out_ += '}';
    // The object just closed was itself a value, so a Key that follows in the enclosing object
    // needs a comma. Setting this here lets one flag serve nested objects without a stack.
    first_ = false;
  }
  void Key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    String(k);
    out_ += ':';
  }
  // Strings go through the same serializer as whole values, so quoting and escaping agree with
  // what Raw writes.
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

// The keys no_dynamic and scalars_to_literal are written for every parameter, while description,
// is_optional and default appear only when set. A reader must therefore take a missing is_optional
// as false.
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
    // A query default is written as its constant; only a literal query has one to write.
    const Literal* lit = d.DefaultValue->is(value::Kind::kQuery)
                             ? dynamic_cast<const Literal*>(d.DefaultValue->query().get())
                             : nullptr;
    // For a literal query this writes the constant it holds. Any other default, including a query
    // that is not a Literal, leaves lit null and goes to the serializer as it is; an error from
    // there ends the whole document.
    VT_RETURN_IF_ERROR(w->Raw(lit != nullptr ? lit->Value : *d.DefaultValue));
  }
  w->End();
  return {};
}

// A set that is neither variadic nor has definitions comes out as {}. The two keys are
// independent, so a set with both flags and definitions writes both.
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
    // Each result becomes a two-item array, as in [["x","y"],["z","w"]]. These arrays hold no
    // objects, so their commas are written by hand and first_ keeps the false that Key("results")
    // left, which gives skip_testing its comma.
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
  // out() returns a reference to the writer's own string, so the move hands over the buffer
  // without a copy; the writer is not used again.
  return std::move(w.out());
}

namespace {

// The keys a function's record and a method's share, from "name" to "examples".
Error WriteNamedEntry(JSONWriter* w, const std::string& name, const std::string& description,
                      const Params& params, const std::vector<ExampleSpec>& examples) {
  w->Key("name");
  w->String(name);
  if (!description.empty()) {
    w->Key("description");
    w->String(description);
  }
  w->Key("params");
  VT_RETURN_IF_ERROR(WriteParams(w, params));
  if (!examples.empty()) {
    w->Key("examples");
    WriteExamples(w, examples);
  }
  return Error();
}

// The keys that close both kinds of record.
void WriteImpureAndVersion(JSONWriter* w, bool impure, const std::string& version) {
  w->Key("impure");
  w->Bool(impure);
  if (!version.empty()) {
    w->Key("version");
    w->String(version);
  }
}

}  // namespace

// Status, category, name, params and impure are present in every function record, even when empty;
// description, examples and version are left out when empty. On an error the partly written text
// is dropped with the local writer.
Result<std::string> SpecJSON(const FunctionSpec& spec) {
  JSONWriter w;
  w.Begin();
  w.Key("status");
  w.String(spec.Status);
  w.Key("category");
  w.String(spec.Category);
  VT_RETURN_IF_ERROR(WriteNamedEntry(&w, spec.Name, spec.Description, spec.Params, spec.Examples));
  WriteImpureAndVersion(&w, spec.Impure, spec.Version);
  w.End();
  return std::move(w.out());
}

Result<std::string> SpecJSON(const MethodSpec& spec) {
  JSONWriter w;
  w.Begin();
  w.Key("status");
  w.String(spec.Status);
  VT_RETURN_IF_ERROR(WriteNamedEntry(&w, spec.Name, spec.Description, spec.Params, spec.Examples));
  // A method has no single category key as a function does, but an array of entries, left out when
  // there are none. Within an entry the keys are capitalised and all three are written, so an
  // entry without examples has "Examples":[].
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
  WriteImpureAndVersion(&w, spec.Impure, spec.Version);
  w.End();
  return std::move(w.out());
}

// Sets.

Error ErrSetSealed(std::string_view what) {
  // The %vs is the placeholder followed by a plural s: for "method" the text reads "the method set
  // is sealed: methods are registered during start-up".
  return Errorf("the %v set is sealed: %vs are registered during start-up", what, what);
}

namespace {

// Construction succeeds and the error comes only when the result is executed, so a query naming a
// disabled function can still be built. The text is moved into the closure, which then owns it.
FunctionPtr DisabledStub(std::string annotation, std::string text) {
  return ClosureFunction(
      std::move(annotation),
      [text = std::move(text)](const FunctionContext&) -> Result<Value> { return Error(text); });
}

Error BadName(std::string_view what, std::string_view name) {
  // The message quotes nameRegexpRaw while Add decides with MatchesNameRule, so it is accurate
  // only as long as both describe the same rule.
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

namespace detail {

template <class Spec, class Ctor, class Self>
Error SpecSet<Spec, Ctor, Self>::Add(Spec spec, Ctor ctor) {
  // All checks come before the table is touched, so a refused spec leaves the set unchanged.
  if (sealed()) return ErrSetSealed(Self::kWhat);
  if (!MatchesNameRule(spec.Name)) return BadName(Self::kWhat, spec.Name);
  VT_RETURN_IF_ERROR(spec.Params.validate());
  if (!ctor) return Errorf("%v %v has no constructor", Self::kWhat, spec.Name);
  // The name is copied out first because spec is moved into the entry in the same call, and the
  // order in which arguments are evaluated is not fixed; reading spec.Name there could find it
  // already emptied. Adding a name that exists replaces its entry rather than failing.
  std::string name = spec.Name;
  table_->entries.insert_or_assign(std::move(name),
                                   typename TableType::Entry{std::move(ctor), std::move(spec)});
  return {};
}

template <class Spec, class Ctor, class Self>
std::vector<Spec> SpecSet<Spec, Ctor, Self>::Docs() const {
  std::vector<Spec> docs;
  // Going through the sorted names makes the output order independent of the map's iteration
  // order.
  for (const std::string& name : SortedNames(table_->entries)) {
    docs.push_back(table_->entries.at(name).spec);
  }
  return docs;
}

// Returns a pointer into the table, not a copy, or null for an unknown name. It should be used at
// once and not kept, as a later Add of the same name overwrites the entry it points to.
template <class Spec, class Ctor, class Self>
const typename Table<Spec, Ctor>::Entry* SpecSet<Spec, Ctor, Self>::Find(
    std::string_view name) const {
  auto it = table_->entries.find(absl::string_view(name.data(), name.size()));
  return it == table_->entries.end() ? nullptr : &it->second;
}

template <class Spec, class Ctor, class Self>
std::pair<Params, Error> SpecSet<Spec, Ctor, Self>::Params(std::string_view name) const {
  const auto* e = Find(name);
  // An unknown name still yields usable parameters, a variadic set, so callers have to look at the
  // error to tell it from a method or function that really is variadic.
  if (e == nullptr) return {query::Params::VariadicParams(), Self::Unknown(std::string(name))};
  return {e->spec.Params, Error()};
}

template <class Spec, class Ctor, class Self>
template <class Drop>
std::shared_ptr<Self> SpecSet<Spec, Ctor, Self>::Filter(Drop drop) const {
  // Kept entries are copied into a new table, so the result is a snapshot: later additions to this
  // set do not reach it. The disabled flag is carried over, so filtering a deactivated set gives a
  // deactivated set.
  auto table = std::make_shared<TableType>();
  for (const auto& [name, e] : table_->entries) {
    if (!drop(name, e.spec)) table->entries.emplace(name, e);
  }
  return std::make_shared<Self>(disableCtors_, std::move(table));
}

template <class Spec, class Ctor, class Self>
std::shared_ptr<Self> SpecSet<Spec, Ctor, Self>::Without(
    const std::vector<std::string>& names) const {
  // Names that are not in the set are ignored without an error.
  return Filter([&](const std::string& name, const Spec&) { return Contains(names, name); });
}

template <class Spec, class Ctor, class Self>
std::shared_ptr<Self> SpecSet<Spec, Ctor, Self>::OnlyPure() const {
  // Purity is only what the spec declares: an entry stays unless it was marked with MarkImpure.
  return Filter([](const std::string&, const Spec& spec) { return spec.Impure; });
}

template <class Spec, class Ctor, class Self>
std::shared_ptr<Self> SpecSet<Spec, Ctor, Self>::Deactivated() const {
  // Shares the table instead of copying it, so Docs, Params and lookups answer as before and later
  // additions show up in both sets. Only Init behaves differently.
  return std::make_shared<Self>(true, table_);
}

// The member definitions above are in a source file, so other files can link only against the sets
// instantiated here. Filter is a template of its own and is not covered by these lines, which is
// why it can be called with a new predicate only from this file.
template class SpecSet<FunctionSpec, FunctionCtor, FunctionSet>;
template class SpecSet<MethodSpec, MethodCtor, MethodSet>;

}  // namespace detail

Error FunctionSet::Unknown(std::string name) { return NewBadFunctionErr(std::move(name)); }
Error MethodSet::Unknown(std::string name) { return NewBadMethodErr(std::move(name)); }

std::shared_ptr<FunctionSet> FunctionSet::New() {
  return std::make_shared<FunctionSet>(false, std::make_shared<TableType>());
}

std::shared_ptr<MethodSet> MethodSet::New() {
  return std::make_shared<MethodSet>(false, std::make_shared<TableType>());
}

Result<FunctionPtr> FunctionSet::Init(std::string_view name, const ParsedParamsPtr& args) const {
  const auto* e = Find(name);
  // The lookup comes before the disabled check, so a misspelt name is reported as unknown even in
  // a deactivated set.
  if (e == nullptr) return Unknown(std::string(name));
  if (disableCtors_) {
    return DisabledStub("function " + std::string(name), "this function has been disabled");
  }
  return wrapCtorWithDynamicArgs(name, args, e->ctor);
}

std::shared_ptr<FunctionSet> FunctionSet::NoMessage() const {
  return Filter([](const std::string&, const FunctionSpec& spec) {
    return spec.Category == FunctionCategoryMessage;
  });
}

Result<FunctionPtr> MethodSet::Init(std::string_view name, const FunctionPtr& target,
                                    const ParsedParamsPtr& args) const {
  const auto* e = Find(name);
  if (e == nullptr) return Unknown(std::string(name));
  if (disableCtors_) {
    return DisabledStub("method " + std::string(name), "this method has been disabled");
  }
  return wrapMethodCtorWithDynamicArgs(name, target, args, e->ctor);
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

// The arguments are ignored: every construction wraps a copy of the same fn.
FunctionCtor SimpleFunctionCtor(std::string name, SimpleFunction fn) {
  return
      [name = std::move(name), fn = std::move(fn)](const ParsedParamsPtr&) -> Result<FunctionPtr> {
        return ClosureFunction("function " + name, fn);
      };
}

namespace {

// A method whose per-value work was built for its call site: a link of its target's chain.
class simpleMethodNode final : public ChainLink {
 public:
  simpleMethodNode(std::string annotation, FunctionPtr target, simpleMethod m)
      : ChainLink(std::move(target)), annotation_(std::move(annotation)), m_(std::move(m)) {}
  std::string Annotation() const override { return annotation_; }

 protected:
  Result<Value> Apply(const Value& v, const FunctionContext& ctx) const override {
    Result<Value> r = m_(v, ctx);
    // The failure is passed on together with the target, so the error can be tied to where the
    // value came from.
    if (!r.ok()) return ErrFrom(r.error(), target());
    return r;
  }

 private:
  std::string annotation_;
  simpleMethod m_;
};

}  // namespace

MethodCtor SimpleMethodCtor(std::string name, simpleMethodConstructor ctor) {
  return [name = std::move(name), ctor = std::move(ctor)](
             const FunctionPtr& target, const ParsedParamsPtr& args) -> Result<FunctionPtr> {
    // The arguments are read here, once per construction, and the returned simpleMethod then
    // handles each value. Bad arguments thus fail before any value is seen, unless they are
    // dynamic, in which case construction itself happens during evaluation.
    Result<simpleMethod> m = ctor(args);
    if (!m.ok()) return m.error();
    return FunctionPtr(
        std::make_shared<simpleMethodNode>("method " + name, target, std::move(m).value()));
  };
}

Error registerFunction(FunctionSpec spec, FunctionCtor ctor) {
  return AllFunctions()->Add(std::move(spec), std::move(ctor));
}

Error registerSimpleFunction(FunctionSpec spec, SimpleFunction fn) {
  // The constructor is built first because it copies spec.Name, which the next line moves away
  // together with the spec. registerSimpleMethod keeps the same order.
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
  // Returning a reference needs an object that outlives the call: either the caller's pointer or
  // this one, which is created on first use and never destroyed.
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
  // Without dynamic arguments the constructor runs now, so its errors appear while the query is
  // being built.
  if (DynamicArgs(args).empty()) return ctor(args);
  std::string n(name);
  return ForwardingClosure(
      "function " + n,
      [n, args, ctor](const FunctionContext& ctx) -> Result<Value> {
        Result<ParsedParamsPtr> resolved = args->ResolveDynamic(ctx);
        if (!resolved.ok()) return Errorf("function '%s': %w", n, resolved.error());
        // Has to be a named local: an unnamed temporary would be destroyed before ctor runs. Its
        // scope covers both the construction and the execution below.
        const ConstructionBudget paying(ctx.Budget);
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
  // As for functions, static arguments construct the method immediately. With dynamic ones the
  // target is captured too, and each execution builds a new method on that same target.
  if (DynamicArgs(args).empty()) return ctor(target, args);
  std::string n(name);
  return ForwardingClosure(
      "method " + n,
      [n, target, args, ctor](const FunctionContext& ctx) -> Result<Value> {
        Result<ParsedParamsPtr> resolved = args->ResolveDynamic(ctx);
        if (!resolved.ok()) return Errorf("method '%s': %w", n, resolved.error());
        const ConstructionBudget paying(ctx.Budget);
        Result<FunctionPtr> fn = ctor(target, *resolved);
        if (!fn.ok()) return fn.error();
        return (*fn)->Exec(ctx);
      },
      aggregateTargetPaths(DynamicFns(args)));
}

}  // namespace morva::tarquish::query
