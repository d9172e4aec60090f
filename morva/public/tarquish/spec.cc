/*
 * Collects a plug-in author's description of a function or method and converts it into the specs
 * the query engine works with. A PluginSpec is filled in place by chained calls, or partly from
 * JSON, and one of the two converters at the end then copies it into an engine spec, supplying
 * defaults for an unset status or category. Parameter definitions work the other way: their
 * builders return altered copies. At a call, ParsedParams gives the plug-in its arguments by name,
 * forwarding to the engine's parsed arguments.
 */
#include "morva/public/tarquish/spec.h"

#include <utility>

#include "morva/internal/value/json.h"
#include "morva/internal/value/type.h"
#include "pkg/core/sprintf.h"

namespace morva::pub::tarquish {

namespace q = ::morva::tarquish::query;
using value::Kind;
using vt::core::Error;
using vt::core::Errorf;

// Works on a copy, so a call whose result is dropped has no effect; the returned definition is the
// one to pass to Param.
ParamDefinition ParamDefinition::Description(std::string text) const {
  ParamDefinition p = *this;
  p.def_.Description = std::move(text);
  return p;
}

ParamDefinition ParamDefinition::Optional() const { return ParamDefinition(def_.Optional()); }

ParamDefinition ParamDefinition::Default(Value v) const {
  return ParamDefinition(def_.Default(std::move(v)));
}

ParamDefinition NewStringParam(std::string name) {
  return ParamDefinition(q::ParamString(std::move(name), ""));
}
ParamDefinition NewInt64Param(std::string name) {
  return ParamDefinition(q::ParamInt64(std::move(name), ""));
}
ParamDefinition NewFloat64Param(std::string name) {
  return ParamDefinition(q::ParamFloat(std::move(name), ""));
}
ParamDefinition NewBoolParam(std::string name) {
  return ParamDefinition(q::ParamBool(std::move(name), ""));
}
ParamDefinition NewTimestampParam(std::string name) {
  return ParamDefinition(q::ParamTimestamp(std::move(name), ""));
}
ParamDefinition NewQueryParam(std::string name, bool allow_scalars) {
  return ParamDefinition(q::ParamQuery(std::move(name), "", allow_scalars));
}

Result<Value> ParsedParams::Get(std::string_view name) const { return par_->Field(name); }
Result<std::string> ParsedParams::GetString(std::string_view name) const {
  return par_->FieldString(name);
}
Result<std::optional<std::string>> ParsedParams::GetOptionalString(std::string_view name) const {
  return par_->FieldOptionalString(name);
}
Result<int64_t> ParsedParams::GetInt64(std::string_view name) const {
  return par_->FieldInt64(name);
}
Result<std::optional<int64_t>> ParsedParams::GetOptionalInt64(std::string_view name) const {
  return par_->FieldOptionalInt64(name);
}
Result<double> ParsedParams::GetFloat64(std::string_view name) const {
  return par_->FieldFloat(name);
}
Result<std::optional<double>> ParsedParams::GetOptionalFloat64(std::string_view name) const {
  return par_->FieldOptionalFloat(name);
}
Result<bool> ParsedParams::GetBool(std::string_view name) const { return par_->FieldBool(name); }
Result<std::optional<bool>> ParsedParams::GetOptionalBool(std::string_view name) const {
  return par_->FieldOptionalBool(name);
}
Result<value::Timestamp> ParsedParams::GetTimestamp(std::string_view name) const {
  return par_->FieldTimestamp(name);
}
Result<std::optional<value::Timestamp>> ParsedParams::GetOptionalTimestamp(
    std::string_view name) const {
  return par_->FieldOptionalTimestamp(name);
}
Result<ExecFunction> ParsedParams::GetQuery(std::string_view name) const {
  Result<q::FunctionPtr> fn = par_->FieldQuery(name);
  if (!fn.ok()) return fn.error();
  return ExecFunction(std::move(fn).value());
}
Result<std::optional<ExecFunction>> ParsedParams::GetOptionalQuery(std::string_view name) const {
  Result<std::optional<q::FunctionPtr>> fn = par_->FieldOptionalQuery(name);
  if (!fn.ok()) return fn.error();
  // An absent query is a success holding an empty optional, kept apart from a failed lookup, which
  // returned its error above.
  if (!fn->has_value()) return std::optional<ExecFunction>();
  return std::optional<ExecFunction>(ExecFunction(**fn));
}
std::vector<Value> ParsedParams::AsSlice() const { return par_->Raw(); }
// Reads through importer_ rather than the parsed arguments, so the importer given to this object
// decides how the path is resolved.
Result<std::string> ParsedParams::ImportFile(std::string_view path) const {
  return importer_->Import(path);
}

// Starts with a predicate that answers false, so a plug-in is dynamic unless its author says
// otherwise and the member can be called without testing whether it is set.
PluginSpec::PluginSpec() : isStaticFn_([](const ParsedParams&) { return false; }) {}

PluginSpecPtr NewPluginSpec() { return PluginSpecPtr(new PluginSpec()); }

// The status is a single value, so of Experimental, Beta and Deprecated the last one called wins.
PluginSpec& PluginSpec::Experimental() {
  status_ = std::string(q::StatusExperimental);
  return *this;
}
PluginSpec& PluginSpec::Beta() {
  status_ = std::string(q::StatusBeta);
  return *this;
}
PluginSpec& PluginSpec::Deprecated() {
  status_ = std::string(q::StatusDeprecated);
  return *this;
}
PluginSpec& PluginSpec::Category(std::string category) {
  category_ = std::move(category);
  return *this;
}
PluginSpec& PluginSpec::Description(std::string description) {
  description_ = std::move(description);
  return *this;
}
PluginSpec& PluginSpec::Version(std::string version) {
  version_ = std::move(version);
  return *this;
}
PluginSpec& PluginSpec::Example(std::string summary, std::string mapping,
                                std::vector<std::pair<std::string, std::string>> input_outputs) {
  examples_.push_back({std::move(summary), std::move(mapping), std::move(input_outputs), false});
  return *this;
}
PluginSpec& PluginSpec::ExampleNotTested(
    std::string summary, std::string mapping,
    std::vector<std::pair<std::string, std::string>> input_outputs) {
  // The trailing true is the skipTesting flag; Example stores false in the same place.
  examples_.push_back({std::move(summary), std::move(mapping), std::move(input_outputs), true});
  return *this;
}
// Only sets the flag. Combining it with named parameters is not refused here, as a chained call
// has no way to return an error; registration reports it.
PluginSpec& PluginSpec::Variadic() {
  params_.Variadic = true;
  return *this;
}
PluginSpec& PluginSpec::Param(const ParamDefinition& def) {
  // Add returns a new parameter list, which replaces the old one. A repeated name is kept as a
  // second definition and refused at registration.
  params_ = params_.Add(def.def());
  return *this;
}
PluginSpec& PluginSpec::Impure() {
  impure_ = true;
  return *this;
}
// Writes the same member as StaticWithFunc, so whichever is called last decides.
PluginSpec& PluginSpec::Static() {
  isStaticFn_ = [](const ParsedParams&) { return true; };
  return *this;
}
// The predicate is given the arguments of a call, so one plug-in can be static for some calls and
// dynamic for others.
PluginSpec& PluginSpec::StaticWithFunc(StaticFn fn) {
  isStaticFn_ = std::move(fn);
  return *this;
}

namespace {

// The field is given with its path. For {"description":5} the message reads "cannot decode
// description: expected string, got number".
Error WrongField(std::string_view field, std::string_view want, const Value& got) {
  return Errorf("cannot decode %v: expected %v, got %v", field, want, value::ITypeOf(got));
}

// A field of a decoded object, or nullptr when it is absent.
const Value* FieldOf(const Value& obj, std::string_view key) {
  auto it = obj.object().find(key);
  return it == obj.object().end() ? nullptr : &it->second;
}

// An absent or null field is not an error and leaves *out untouched, so whatever the caller put
// there acts as the default. where is the path prefix used only in the error text.
Error ReadText(const Value& obj, std::string_view key, std::string_view where, std::string* out) {
  const Value* v = FieldOf(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is(Kind::kString)) return WrongField(std::string(where) + std::string(key), "string", *v);
  *out = v->str().str();
  return {};
}

Error ReadBool(const Value& obj, std::string_view key, std::string_view where, bool* out) {
  const Value* v = FieldOf(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is(Kind::kBool)) return WrongField(std::string(where) + std::string(key), "bool", *v);
  *out = v->bool_value();
  return {};
}

// Builds the parameter list from the "params" value. A null value gives an empty list, the first
// field of a wrong type ends the decoding with an error, and keys not read here are ignored.
Result<q::Params> DecodeParams(const Value& v) {
  q::Params params = q::Params::NewParams();
  if (v.is_null()) return params;
  if (!v.is(Kind::kObject)) return WrongField("params", "object", v);
  VT_RETURN_IF_ERROR(ReadBool(v, "variadic", "params.", &params.Variadic));
  const Value* named = FieldOf(v, "named");
  // Returns with the variadic flag already read, so a document may be variadic without listing
  // names.
  if (named == nullptr || named->is_null()) return params;
  if (!named->is(Kind::kArray)) return WrongField("params.named", "array", *named);
  for (const Value& entry : named->array()) {
    if (!entry.is(Kind::kObject)) return WrongField("params.named[]", "object", entry);
    // A fresh definition for each entry, so fields missing from one entry cannot pick up values
    // from the one before.
    q::ParamDefinition d;
    const std::string_view where = "params.named[].";
    VT_RETURN_IF_ERROR(ReadText(entry, "name", where, &d.Name));
    VT_RETURN_IF_ERROR(ReadText(entry, "description", where, &d.Description));
    VT_RETURN_IF_ERROR(ReadText(entry, "type", where, &d.ValueType));
    VT_RETURN_IF_ERROR(ReadBool(entry, "no_dynamic", where, &d.NoDynamic));
    VT_RETURN_IF_ERROR(ReadBool(entry, "scalars_to_literal", where, &d.ScalarsToLiteral));
    VT_RETURN_IF_ERROR(ReadBool(entry, "is_optional", where, &d.IsOptional));
    // A null default decodes as no default.
    if (const Value* def = FieldOf(entry, "default"); def != nullptr && !def->is_null()) {
      d.DefaultValue = *def;
    }
    params.Definitions.push_back(std::move(d));
  }
  // The definitions were pushed directly rather than through Add, so the name index has to be
  // filled here; lookups by name depend on it. For parameters a and b it becomes a to 0 and b to
  // 1.
  for (size_t i = 0; i < params.Definitions.size(); ++i) {
    params.nameToIndex[params.Definitions[i].Name] = i;
  }
  return params;
}

}  // namespace

// Reads a JSON document into this spec. Only the description and the parameters are replaced;
// status, category, version, examples and the static predicate stay. Both are replaced as a whole:
// a document without "description" clears the old text, and one without "params" drops parameters
// added earlier.
Error PluginSpec::EncodeJSON(std::string_view bytes) {
  Result<Value> doc = value::DecodeJSON(bytes, {.use_number = false});
  if (!doc.ok()) return doc.error();
  if (!doc->is(Kind::kObject)) return WrongField("plug-in spec", "object", *doc);
  // Decoded into locals and assigned only after the last check, so an error at any point leaves
  // the spec as it was.
  std::string description;
  VT_RETURN_IF_ERROR(ReadText(*doc, "description", "", &description));
  const Value* params_v = FieldOf(*doc, "params");
  Result<q::Params> params = DecodeParams(params_v == nullptr ? Value() : *params_v);
  if (!params.ok()) return params.error();
  description_ = std::move(description);
  params_ = std::move(params).value();
  return {};
}

namespace {

// Copies rather than moves, since the spec is still the author's and may be registered again under
// another name.
std::vector<q::ExampleSpec> ConvertExamples(const std::vector<PluginSpec::pluginExample>& in) {
  std::vector<q::ExampleSpec> out;
  out.reserve(in.size());
  for (const PluginSpec::pluginExample& e : in) {
    q::ExampleSpec x;
    x.Mapping = e.mapping;
    x.Summary = e.summary;
    x.Results = e.inputOutputs;
    x.SkipTesting = e.skipTesting;
    out.push_back(std::move(x));
  }
  return out;
}

}  // namespace

// The static predicate is not carried over, as nothing here copies it; whoever registers the
// plug-in has to take it from the spec itself.
q::FunctionSpec functionSpecFromPublic(std::string name, const PluginSpec& spec) {
  std::string category =
      spec.category().empty() ? std::string(q::FunctionCategoryPlugin) : spec.category();
  // Comes after the author's category has been chosen, so that deprecation overrides it: "Things"
  // on a deprecated plug-in becomes the deprecated category.
  if (spec.status() == q::StatusDeprecated) category = std::string(q::FunctionCategoryDeprecated);
  q::FunctionSpec f;
  f.Status = spec.status().empty() ? std::string(q::StatusStable) : spec.status();
  f.Category = std::move(category);
  f.Name = std::move(name);
  f.Description = spec.description();
  f.Params = spec.params();
  f.Examples = ConvertExamples(spec.examples());
  f.Impure = spec.impure();
  f.Version = spec.version();
  return f;
}

// Differs from the function form in shape: a method spec holds a list of categories, each with its
// own examples.
q::MethodSpec methodSpecFromPublic(std::string name, const PluginSpec& spec) {
  std::string category =
      spec.category().empty() ? std::string(q::MethodCategoryPlugin) : spec.category();
  if (spec.status() == q::StatusDeprecated) category = std::string(q::MethodCategoryDeprecated);
  q::MethodSpec m;
  m.Status = spec.status().empty() ? std::string(q::StatusStable) : spec.status();
  m.Name = std::move(name);
  m.Description = spec.description();
  m.Params = spec.params();
  // The only category entry takes the examples with it, so the method spec's own example list is
  // left empty.
  m.Categories.push_back(
      q::MethodCatSpec{std::move(category), "", ConvertExamples(spec.examples())});
  m.Impure = spec.impure();
  m.Version = spec.version();
  return m;
}

}  // namespace morva::pub::tarquish
