/*
 * Turns plug-in declarations into the documentation model's field and component specs, and gives
 * plug-ins typed access to the parsed result. Field constructors create a small spec that the
 * chained builders edit in place; ConfigSpec then copies finished fields under its root field, so
 * later edits to a field do not reach it. On the reading side, a parsed configuration is paired
 * with a manager, and accessors forward to the former while the latter follows namespaces. Lints
 * travel as a payload inside an ordinary error, so callers can get them back from it.
 */
#include "morva/public/service/config.h"

#include <algorithm>
#include <string>
#include <utility>

#include "morva/internal/docs/lint.h"
#include "morva/internal/value/json.h"
#include "morva/public/service/impl.h"
#include "pkg/core/sprintf.h"

namespace morva::pub::service {

using vt::core::Error;
using vt::core::Result;

// Joins the segments with dots, {"a", "b"} giving "a.b" and an empty path an empty string. Dots
// inside a segment are not escaped, so {"a.b"} gives the same text.
std::string DotPath(const ParsedConfig::Path& path) {
  std::string out;
  for (const std::string& p : path) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

// Shared by the field constructors: sets only the name, type and kind, and leaves the rest of the
// spec at its defaults for the builders to fill in.
ConfigField MakeField(std::string name, docs::FieldType type, docs::FieldKind kind) {
  docs::FieldSpec f;
  f.Name = std::move(name);
  f.Type = std::string(type);
  f.Kind = std::string(kind);
  return ConfigField(std::make_shared<ConfigField::Impl>(ConfigField::Impl{std::move(f)}));
}

namespace {

// Copies the specs out, in order, so the parent's children are independent of the ConfigField
// objects they came from.
docs::FieldSpecs Specs(const std::vector<ConfigField>& fields) {
  docs::FieldSpecs out;
  out.reserve(fields.size());
  for (const ConfigField& f : fields) out.push_back(f.impl()->f);
  return out;
}

}  // namespace

// Copies the Impl itself, not the pointer to it. Builders write through impl_, so two fields
// sharing one Impl would change together. The source must not have been moved from, as its impl_
// is then null.
ConfigField::ConfigField(const ConfigField& o) : impl_(std::make_shared<Impl>(*o.impl_)) {}
ConfigField& ConfigField::operator=(const ConfigField& o) {
  // A fresh Impl replaces the old one, so a pointer taken earlier through impl() keeps the former
  // spec and no longer follows this field.
  if (this != &o) impl_ = std::make_shared<Impl>(*o.impl_);
  return *this;
}

ConfigField& ConfigField::Description(std::string text) {
  impl_->f.Description = std::move(text);
  return *this;
}
ConfigField& ConfigField::DefaultJSON(std::string_view json) {
  // The text 5 becomes a number and "x" in quotes a string, while a bare x does not decode and is
  // stored as the string x.
  Result<value::Value> v = value::DecodeJSON(json);
  // A default that is not JSON is the plug-in's programming error; keep it as text.
  impl_->f.Default = v.ok() ? std::move(*v) : value::Value::String(json);
  return *this;
}
ConfigField& ConfigField::Default(std::string v) {
  impl_->f.Default = value::Value::String(std::move(v));
  return *this;
}
ConfigField& ConfigField::Default(int64_t v) {
  // Each overload stores its own value kind, so Default(5) and Default(5.0) record an integer and
  // a float. A later default of any kind replaces an earlier one.
  impl_->f.Default = value::Value::Int(v);
  return *this;
}
ConfigField& ConfigField::Default(double v) {
  impl_->f.Default = value::Value::Float(v);
  return *this;
}
ConfigField& ConfigField::Default(bool v) {
  impl_->f.Default = value::Value::Bool(v);
  return *this;
}
ConfigField& ConfigField::Optional() {
  impl_->f.IsOptional = true;
  return *this;
}
ConfigField& ConfigField::Advanced() {
  // The spec's own modifiers return the changed spec instead of editing it, so the result has to
  // be assigned back.
  impl_->f = impl_->f.Advanced();
  return *this;
}
ConfigField& ConfigField::Deprecated() {
  impl_->f = impl_->f.Deprecated();
  return *this;
}
ConfigField& ConfigField::Secret() {
  impl_->f = impl_->f.Secret();
  return *this;
}
ConfigField& ConfigField::Version(std::string v) {
  impl_->f.Version = std::move(v);
  return *this;
}
ConfigField& ConfigField::LintRule(std::string mapping) {
  // An empty mapping leaves the rule already set, if there is one, as it was.
  if (mapping.empty()) return *this;
  impl_->f = impl_->f.LinterTarqu(std::move(mapping));
  return *this;
}

ConfigField NewStringField(std::string name) {
  return MakeField(std::move(name), docs::FieldTypeString, docs::KindScalar);
}
// Declared exactly as a string field; the text is read as a duration only when the plug-in asks
// for it with FieldDuration.
ConfigField NewDurationField(std::string name) {
  return MakeField(std::move(name), docs::FieldTypeString, docs::KindScalar);
}
ConfigField NewIntField(std::string name) {
  return MakeField(std::move(name), docs::FieldTypeInt, docs::KindScalar);
}
ConfigField NewFloatField(std::string name) {
  return MakeField(std::move(name), docs::FieldTypeFloat, docs::KindScalar);
}
ConfigField NewBoolField(std::string name) {
  return MakeField(std::move(name), docs::FieldTypeBool, docs::KindScalar);
}
ConfigField NewStringListField(std::string name) {
  return MakeField(std::move(name), docs::FieldTypeString, docs::KindArray);
}
ConfigField NewStringListOfListsField(std::string name) {
  return MakeField(std::move(name), docs::FieldTypeString, docs::Kind2DArray);
}
ConfigField NewStringMapField(std::string name) {
  return MakeField(std::move(name), docs::FieldTypeString, docs::KindMap);
}
ConfigField NewIntListField(std::string name) {
  return MakeField(std::move(name), docs::FieldTypeInt, docs::KindArray);
}
ConfigField NewIntMapField(std::string name) {
  return MakeField(std::move(name), docs::FieldTypeInt, docs::KindMap);
}
ConfigField NewFloatListField(std::string name) {
  return MakeField(std::move(name), docs::FieldTypeFloat, docs::KindArray);
}
// The element type is left unknown, so the list may mix kinds; FieldAnyList hands back each
// element as a configuration of its own.
ConfigField NewAnyListField(std::string name) {
  return MakeField(std::move(name), docs::FieldTypeUnknown, docs::KindArray);
}
ConfigField NewAnyMapField(std::string name) {
  return MakeField(std::move(name), docs::FieldTypeUnknown, docs::KindMap);
}
ConfigField NewStringEnumField(std::string name, std::vector<std::string> options) {
  ConfigField f = MakeField(std::move(name), docs::FieldTypeString, docs::KindScalar);
  f.impl()->f = f.impl()->f.HasOptions(std::move(options));
  return f;
}
ConfigField NewStringAnnotatedEnumField(std::string name,
                                        const std::map<std::string, std::string>& options) {
  ConfigField f = MakeField(std::move(name), docs::FieldTypeString, docs::KindScalar);
  // Options and summaries alternate in one flat list: {"a": "first", "b": "second"} becomes "a",
  // "first", "b", "second". Each option must be followed by its summary, or the later pairs shift.
  std::vector<std::string> pairs;
  for (const auto& [opt, summary] : options) {  // a map: already sorted by option
    pairs.push_back(opt);
    pairs.push_back(summary);
  }
  f.impl()->f = f.impl()->f.HasAnnotatedOptions(pairs);
  return f;
}
ConfigField NewObjectField(std::string name, std::vector<ConfigField> fields) {
  ConfigField f = MakeField(std::move(name), docs::FieldTypeObject, docs::KindScalar);
  f.impl()->f.Children = Specs(fields);
  return f;
}
ConfigField NewObjectListField(std::string name, std::vector<ConfigField> fields) {
  ConfigField f = NewObjectField(std::move(name), std::move(fields));
  // Only the kind differs from a single object, so the children describe one element and not the
  // list.
  f.impl()->f.Kind = std::string(docs::KindArray);
  return f;
}
ConfigField NewObjectMapField(std::string name, std::vector<ConfigField> fields) {
  ConfigField f = NewObjectField(std::move(name), std::move(fields));
  f.impl()->f.Kind = std::string(docs::KindMap);
  return f;
}

// The root starts as a scalar with no type set; the first named field given to Field makes it an
// object. Stable, Beta and Deprecated overwrite the same status, so the last one called holds.
ConfigSpec::ConfigSpec() : impl_(std::make_shared<Impl>()) {
  impl_->spec.Status = std::string(docs::StatusExperimental);
  impl_->spec.Plugin = true;
  impl_->spec.Config.Kind = std::string(docs::KindScalar);
}

// A deep copy for the same reason as in ConfigField: the builders write through impl_.
ConfigSpec::ConfigSpec(const ConfigSpec& o) : impl_(std::make_shared<Impl>(*o.impl_)) {}
ConfigSpec& ConfigSpec::operator=(const ConfigSpec& o) {
  if (this != &o) impl_ = std::make_shared<Impl>(*o.impl_);
  return *this;
}

ConfigSpec& ConfigSpec::Stable() {
  impl_->spec.Status = std::string(docs::StatusStable);
  return *this;
}
ConfigSpec& ConfigSpec::Beta() {
  impl_->spec.Status = std::string(docs::StatusBeta);
  return *this;
}
ConfigSpec& ConfigSpec::Deprecated() {
  impl_->spec.Status = std::string(docs::StatusDeprecated);
  return *this;
}
ConfigSpec& ConfigSpec::Categories(std::vector<std::string> names) {
  // Replaces the whole list, whereas Example adds to what is there.
  impl_->spec.Categories = std::move(names);
  return *this;
}
ConfigSpec& ConfigSpec::Summary(std::string text) {
  impl_->spec.Summary = std::move(text);
  return *this;
}
ConfigSpec& ConfigSpec::Description(std::string text) {
  impl_->spec.Description = std::move(text);
  return *this;
}
ConfigSpec& ConfigSpec::Footnotes(std::string text) {
  impl_->spec.Footnotes = std::move(text);
  return *this;
}
ConfigSpec& ConfigSpec::Version(std::string v) {
  impl_->spec.Version = std::move(v);
  return *this;
}
ConfigSpec& ConfigSpec::Example(std::string title, std::string summary, std::string config) {
  docs::AnnotatedExample ex;
  ex.Title = std::move(title);
  ex.Summary = std::move(summary);
  ex.Config = std::move(config);
  impl_->spec.Examples.push_back(std::move(ex));
  return *this;
}
ConfigSpec& ConfigSpec::LintRule(std::string mapping) {
  // The rule sits on the root field, so a later unnamed field passed to Field replaces it along
  // with the root. Set it after such a field.
  impl_->spec.Config = impl_->spec.Config.LinterTarqu(std::move(mapping));
  return *this;
}
ConfigSpec& ConfigSpec::Field(const ConfigField& f) {
  docs::FieldSpec& root = impl_->spec.Config;
  const docs::FieldSpec& add = f.impl()->f;
  // An unnamed field stands for the component's whole configuration, for one that is a plain value
  // or list rather than an object. It discards the fields added before it.
  if (add.Name.empty()) {
    root = add;
    return *this;
  }
  // Set on each named field, since an unnamed one before it may have given the root another type.
  root.Type = std::string(docs::FieldTypeObject);
  for (docs::FieldSpec& child : root.Children) {
    if (child.Name == add.Name) {
      // Replacing in place keeps the documented order: adding a, b and then a new a leaves a, b
      // with the new a first. It also keeps names unique among the children added here.
      child = add;
      return *this;
    }
  }
  root.Children.push_back(add);
  return *this;
}
ConfigSpec& ConfigSpec::Fields(const std::vector<ConfigField>& fs) {
  // Applied in order through Field, so of two fields with the same name the later one wins, and an
  // unnamed one drops those before it.
  for (const ConfigField& f : fs) Field(f);
  return *this;
}

// The Impl is shared and const, so copies of a ParsedConfig are cheap and see the same data. mgr
// may be null; the methods that call it check first.
ParsedConfig WrapParsed(docs::ParsedConfig pc, bundle::NewManagementPtr mgr) {
  return ParsedConfig(std::make_shared<const ParsedConfig::Impl>(
      ParsedConfig::Impl{std::move(pc), std::move(mgr)}));
}

std::string ParsedConfig::EngineVersion() const {
  return impl_->mgr ? impl_->mgr->EngineVersion() : std::string();
}

ParsedConfig ParsedConfig::Namespace(const Path& path) const {
  // Both halves must move by the same path. With only the values moved, whatever is built from the
  // view would still be placed at the parent's path.
  bundle::NewManagementPtr mgr = impl_->mgr ? impl_->mgr->IntoPath(path) : nullptr;
  return WrapParsed(impl_->pc.Namespace(path), std::move(mgr));
}

bool ParsedConfig::Contains(const Path& path) const { return impl_->pc.Contains(path); }

// This and the typed accessors below pass the path on unchanged and return the model's result or
// error as it is.
Result<std::string> ParsedConfig::FieldString(const Path& path) const {
  return impl_->pc.FieldString(path);
}
Result<vt::core::Duration> ParsedConfig::FieldDuration(const Path& path) const {
  return impl_->pc.FieldDuration(path);
}
Result<int64_t> ParsedConfig::FieldInt(const Path& path) const { return impl_->pc.FieldInt(path); }
Result<double> ParsedConfig::FieldFloat(const Path& path) const {
  return impl_->pc.FieldFloat(path);
}
Result<bool> ParsedConfig::FieldBool(const Path& path) const { return impl_->pc.FieldBool(path); }
Result<std::vector<std::string>> ParsedConfig::FieldStringList(const Path& path) const {
  return impl_->pc.FieldStringList(path);
}
Result<std::vector<std::vector<std::string>>> ParsedConfig::FieldStringListOfLists(
    const Path& path) const {
  return impl_->pc.FieldStringListOfLists(path);
}
Result<std::map<std::string, std::string>> ParsedConfig::FieldStringMap(const Path& path) const {
  return impl_->pc.FieldStringMap(path);
}
Result<std::vector<int64_t>> ParsedConfig::FieldIntList(const Path& path) const {
  return impl_->pc.FieldIntList(path);
}
Result<std::map<std::string, int64_t>> ParsedConfig::FieldIntMap(const Path& path) const {
  return impl_->pc.FieldIntMap(path);
}
Result<std::vector<double>> ParsedConfig::FieldFloatList(const Path& path) const {
  return impl_->pc.FieldFloatList(path);
}
Result<std::map<std::string, double>> ParsedConfig::FieldFloatMap(const Path& path) const {
  return impl_->pc.FieldFloatMap(path);
}
Result<std::string> ParsedConfig::FieldAnyJSON(const Path& path) const {
  // A failed lookup returns its error here. Otherwise the text is encoded from the parsed value
  // and need not match the layout of the source.
  VT_ASSIGN_OR_RETURN(value::Value v, impl_->pc.FieldAny(path));
  return value::EncodeJSON(v);
}

namespace {

// Each element takes the parent's manager as it is; unlike Namespace, this does not move it into
// the element's path.
std::vector<ParsedConfig> WrapList(std::vector<docs::ParsedConfig> in,
                                   const bundle::NewManagementPtr& mgr) {
  std::vector<ParsedConfig> out;
  out.reserve(in.size());
  for (docs::ParsedConfig& pc : in) out.push_back(WrapParsed(std::move(pc), mgr));
  return out;
}

// Keeps the keys and wraps each value as WrapList does.
std::map<std::string, ParsedConfig> WrapMap(std::map<std::string, docs::ParsedConfig> in,
                                            const bundle::NewManagementPtr& mgr) {
  std::map<std::string, ParsedConfig> out;
  for (auto& [k, pc] : in) out.emplace(k, WrapParsed(std::move(pc), mgr));
  return out;
}

}  // namespace

Result<std::vector<ParsedConfig>> ParsedConfig::FieldAnyList(const Path& path) const {
  VT_ASSIGN_OR_RETURN(std::vector<docs::ParsedConfig> l, impl_->pc.FieldAnyList(path));
  return WrapList(std::move(l), impl_->mgr);
}
Result<std::vector<ParsedConfig>> ParsedConfig::FieldObjectList(const Path& path) const {
  VT_ASSIGN_OR_RETURN(std::vector<docs::ParsedConfig> l, impl_->pc.FieldObjectList(path));
  return WrapList(std::move(l), impl_->mgr);
}
Result<std::map<std::string, ParsedConfig>> ParsedConfig::FieldAnyMap(const Path& path) const {
  VT_ASSIGN_OR_RETURN(auto m, impl_->pc.FieldAnyMap(path));
  return WrapMap(std::move(m), impl_->mgr);
}
Result<std::map<std::string, ParsedConfig>> ParsedConfig::FieldObjectMap(const Path& path) const {
  VT_ASSIGN_OR_RETURN(auto m, impl_->pc.FieldObjectMap(path));
  return WrapMap(std::move(m), impl_->mgr);
}

std::string Lint::Error() const { return vt::core::Sprintf("(%v,%v) %v", Line, Column, What); }

namespace {

// Private to these functions: NewLintError attaches it and AsLintError looks for this exact type,
// so an error with similar text but no payload is not taken for a lint error.
struct LintErrorPayload : vt::core::ErrorPayload {
  std::vector<Lint> lints;
};

}  // namespace

vt::core::Error NewLintError(std::vector<Lint> lints) {
  // No lints means no failure, so callers can pass on whatever they collected without checking it
  // first.
  if (lints.empty()) return vt::core::Error();
  std::string text = "lint errors: ";
  for (size_t i = 0; i < lints.size(); i++) {
    // The separator goes between lints only, so two give "lint errors: (1,2) a", a line break and
    // "(3,4) b", with none at the end.
    if (i > 0) text += "\n";
    text += lints[i].Error();
  }
  auto p = std::make_shared<LintErrorPayload>();
  // Moved only after the text is built, since the loop above still reads the lints.
  p->lints = std::move(lints);
  return vt::core::Error::WithPayload(std::move(text), std::move(p));
}

std::optional<std::vector<Lint>> AsLintError(const vt::core::Error& err) {
  const auto* p = vt::core::As<LintErrorPayload>(err);
  if (p == nullptr) return std::nullopt;
  // Returns a copy, leaving the error intact. The list has at least one lint, because NewLintError
  // attaches no payload for an empty one.
  return p->lints;
}

}  // namespace morva::pub::service
