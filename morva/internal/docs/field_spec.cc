/*
 * Implements the chained builders, the default rules and the generated mapping texts of a field
 * spec. A builder copies the whole record, children included, changes the copy and returns it, so
 * a shared base spec can be extended in several ways. Call order matters where a builder reads
 * earlier state: WithChildren looks at IsAdvanced, and the two options builders each refuse a spec
 * that already holds the other form. Readers then walk the finished tree: getDefault and
 * CheckRequired recurse through Children, while GetLintFunc joins lint text, compiled functions
 * and flags into one callable.
 */
#include "morva/internal/docs/field_spec.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "absl/strings/ascii.h"
#include "pkg/core/sprintf.h"

namespace morva::docs {
namespace {

using value::Kind;
using value::Value;

// Builder misuse happens while specs are built at start-up, before anything runs.
[[noreturn]] void Misuse(const char* what) {
  // Stopping here, with no error result, lets the builders return a plain FieldSpec and stay
  // chainable.
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Kind keeps its in-class value, scalar, and no default, linter or scrubber is set; constructors
// that need one add it to the returned spec.
FieldSpec NewField(std::string name, FieldType type, std::string description,
                   std::vector<Value> examples) {
  FieldSpec f;
  f.Name = std::move(name);
  f.Type = std::string(type);
  f.Description = std::move(description);
  f.Examples = std::move(examples);
  return f;
}

// Visits depth first, each field before its children. Callers pass a spec's Children, so the spec
// itself is not visited and must be flagged separately.
template <class Fn>
void ForDescendants(FieldSpecs& fields, const Fn& fn) {
  for (FieldSpec& f : fields) {
    fn(f);
    ForDescendants(f.Children, fn);
  }
}

// An object value's deep copy: containers are copy-on-write, so a copy is as good as a clone.
Value Clone(const Value& v) { return v; }

}  // namespace

// The view returned is the matching constant, not the argument, so it stays valid after the
// caller's string is gone. The match is exact and case-sensitive.
std::optional<std::string_view> IsCoreComponent(std::string_view type) {
  for (FieldType t :
       {FieldTypeInput, FieldTypeBuffer, FieldTypeCache, FieldTypeProcessor, FieldTypeRateLimit,
        FieldTypeOutput, FieldTypeTracer, FieldTypeMetrics, FieldTypeScanner}) {
    if (type == t) return t;
  }
  return std::nullopt;
}

FieldSpec FieldSpec::HasType(FieldType t) const {
  FieldSpec f = *this;
  f.Type = std::string(t);
  return f;
}

// The four kind builders overwrite one another, so the last call wins: Array().Map() gives a map,
// not a map of arrays.
FieldSpec FieldSpec::Array() const {
  FieldSpec f = *this;
  f.Kind = std::string(KindArray);
  return f;
}

FieldSpec FieldSpec::ArrayOfArrays() const {
  FieldSpec f = *this;
  f.Kind = std::string(Kind2DArray);
  return f;
}

FieldSpec FieldSpec::Map() const {
  FieldSpec f = *this;
  f.Kind = std::string(KindMap);
  return f;
}

FieldSpec FieldSpec::Scalar() const {
  FieldSpec f = *this;
  f.Kind = std::string(KindScalar);
  return f;
}

FieldSpec FieldSpec::IsInterpolated() const {
  FieldSpec f = *this;
  f.Interpolated = true;
  return f;
}

FieldSpec FieldSpec::IsTarquish() const {
  FieldSpec f = *this;
  f.Tarquish = true;
  return f;
}

FieldSpec FieldSpec::Optional() const {
  FieldSpec f = *this;
  f.IsOptional = true;
  return f;
}

FieldSpec FieldSpec::Advanced() const {
  FieldSpec f = *this;
  f.IsAdvanced = true;
  // Reaches only the children present now; those attached later get the flag from WithChildren.
  ForDescendants(f.Children, [](FieldSpec& c) { c.IsAdvanced = true; });
  return f;
}

FieldSpec FieldSpec::Deprecated() const {
  FieldSpec f = *this;
  f.IsDeprecated = true;
  // WithChildren does not pass this flag on, so children attached after this call stay unflagged.
  // Attach them first when they should be deprecated too.
  ForDescendants(f.Children, [](FieldSpec& c) { c.IsDeprecated = true; });
  return f;
}

// Only this field is flagged, not its children. A scrubber set earlier, such as the one from
// FieldURL, is replaced.
FieldSpec FieldSpec::Secret() const {
  FieldSpec f = *this;
  f.IsSecret = true;
  f.Scrubber = SecretScrubberMapping();
  return f;
}

FieldSpec FieldSpec::HasDefault(Value v) const {
  FieldSpec f = *this;
  f.Default = std::move(v);
  return f;
}

FieldSpec FieldSpec::AtVersion(std::string v) const {
  FieldSpec f = *this;
  f.Version = std::move(v);
  return f;
}

FieldSpec FieldSpec::HasOptions(std::vector<std::string> options) const {
  if (!AnnotatedOptions.empty()) {
    Misuse("cannot combine annotated and non-annotated options for a field");
  }
  FieldSpec f = *this;
  f.Options = std::move(options);
  // The text is generated from the copy, because only the copy holds the new options. It is
  // compiled only if the spec has neither a custom function nor a lintMapping, which GetLintFunc
  // prefers.
  f.Linter = LintOptionsMapping(f);
  return f;
}

FieldSpec FieldSpec::HasAnnotatedOptions(const std::vector<std::string>& pairs) const {
  if (!Options.empty()) Misuse("cannot combine annotated and non-annotated options for a field");
  // The loop below reads pairs[i + 1], so an even count is what keeps it in range: {"a", "x", "b"}
  // stops here, before "b" is read without a summary.
  if (pairs.size() % 2 != 0) Misuse("annotated field options must each have a summary");
  FieldSpec f = *this;
  for (size_t i = 0; i < pairs.size(); i += 2)
    f.AnnotatedOptions.emplace_back(pairs[i], pairs[i + 1]);
  f.Linter = LintOptionsMapping(f);
  return f;
}

FieldSpec FieldSpec::WithChildren(FieldSpecs children) const {
  FieldSpec f = *this;
  // A type set earlier is kept, so FieldInt with children is still "int"; only a spec with no
  // type, such as FieldComponent(), becomes an object.
  if (f.Type.empty()) f.Type = std::string(FieldTypeObject);
  // Runs on the incoming list before it is appended, so children already attached are left as they
  // are.
  if (f.IsAdvanced) ForDescendants(children, [](FieldSpec& c) { c.IsAdvanced = true; });
  for (FieldSpec& c : children) f.Children.push_back(std::move(c));
  return f;
}

FieldSpec FieldSpec::OmitWhen(OmitRule rule) const {
  FieldSpec f = *this;
  f.omitWhenFn = std::move(rule);
  return f;
}

FieldSpec FieldSpec::LinterFunc(LintFunc fn) const {
  FieldSpec f = *this;
  f.customLintFn = std::move(fn);
  // Both texts go, so an empty fn leaves the field without a lint of its own until options or a
  // mapping are attached again.
  f.Linter.clear();
  f.lintMapping.clear();
  return f;
}

FieldSpec FieldSpec::LinterTarqu(std::string mapping) const {
  FieldSpec f = *this;
  // Copied before the move on the next line, which may leave the parameter empty. The custom
  // function is then dropped because GetLintFunc would prefer it to the text.
  f.Linter = mapping;
  f.lintMapping = std::move(mapping);
  f.customLintFn = nullptr;
  return f;
}

LintFunc FieldSpec::GetLintFunc(const MappingLanguage* lang) const {
  LintFunc fn = customLintFn;
  // LinterTarqu(m).HasOptions({"a"}) leaves the options text in Linter and m in lintMapping, and m
  // is the one compiled. With options alone, lintMapping is empty and Linter is used.
  const std::string& text = !lintMapping.empty() ? lintMapping : Linter;
  if (!fn && !text.empty() && lang != nullptr) {
    vt::core::Result<LintFunc> compiled = lang->CompileLintMapping(text);
    if (compiled.ok()) {
      fn = std::move(*compiled);
    } else {
      // A mapping that does not compile is not returned as an error. The function built here
      // reports the parse failure as a lint on the line of each value it is given, and holds its
      // own copy of the message because the compile result ends with this block.
      const std::string what = vt::core::Sprintf("field lint mapping itself failed to parse: %v",
                                                 compiled.error().message());
      fn = [what](LintContext&, int line, int, const Value&) {
        Lint l;
        l.Line = line;
        l.Column = 1;
        l.What = what;
        return std::vector<Lint>{l};
      };
    }
  }
  // Joins two lint functions so that both run and the first one's lints come first; an empty first
  // yields the second alone. Captures are by value, so the result does not refer back to this
  // spec.
  auto chain = [](LintFunc first, LintFunc second) -> LintFunc {
    if (!first) return second;
    return [first, second](LintContext& ctx, int line, int col, const Value& v) {
      std::vector<Lint> out = first(ctx, line, col, v);
      std::vector<Lint> more = second(ctx, line, col, v);
      out.insert(out.end(), more.begin(), more.end());
      return out;
    };
  };
  if (Interpolated) fn = chain(std::move(fn), LintTarquishField);
  if (Tarquish) fn = chain(std::move(fn), LintTarquishMapping);
  return fn;
}

// An object with children a (default 1) and b (no default) is required because of b; give b a
// default and it no longer is. Kind and deprecation play no part, so a plain array with no default
// counts as required.
bool FieldSpec::CheckRequired() const {
  if (IsOptional || Default.has_value()) return false;
  if (Children.empty()) return true;
  for (const FieldSpec& c : Children) {
    if (c.CheckRequired()) return true;
  }
  return false;
}

bool FieldSpec::needsDefault() const { return !IsOptional && !IsDeprecated; }

FieldSpec FieldSpec::DefaultAndTypeFrom(const FieldSpec& other) const {
  FieldSpec f = *this;
  // Tests presence, not value: a null default of its own is kept and not filled from other.
  if (!f.Default && other.Default) f.Default = other.Default;
  if (f.Type.empty() && !other.Type.empty()) f.Type = other.Type;
  // The qualifier is needed because the member of the same name hides the list function. The two
  // call each other, one level of children per round; children found only in other are not added.
  f.Children = docs::DefaultAndTypeFrom(f.Children, other.Children);
  return f;
}

vt::core::Result<Value> getDefault(const std::string& path, const FieldSpec& f) {
  // Children of an array or map field describe its elements, so only a scalar-kind field is built
  // or completed from them.
  const bool object_like = !f.Children.empty() && f.Kind == KindScalar;
  if (f.Default) {
    // A default of another shape, such as a list or null, is returned as declared.
    if (!object_like || !f.Default->is(Kind::kObject)) return *f.Default;
    Value copy = Clone(*f.Default);
    for (const FieldSpec& c : f.Children) {
      // A key already in the default is kept untouched, even if it holds a nested object that
      // lacks some of its own children.
      if (copy.object().contains(std::string_view(c.Name))) continue;
      vt::core::Result<Value> d = getDefault(path + "." + c.Name, c);
      if (!d.ok()) {
        // An optional or deprecated child with no default is simply left out. For any other child
        // the error goes up with its full path, such as 'p.b'.
        if (c.IsOptional || c.IsDeprecated) continue;
        return d.error();
      }
      copy.mutable_object().insert_or_assign(value::Bytes(c.Name), std::move(*d));
    }
    return copy;
  }
  // A collection with no declared default is empty and never an error here, whatever its children
  // require.
  if (f.Kind == KindArray || f.Kind == Kind2DArray) return Value::MakeArray();
  if (f.Kind == KindMap) return Value::MakeObject();
  if (object_like) {
    value::Object obj;
    for (const FieldSpec& c : f.Children) {
      vt::core::Result<Value> d = getDefault(path + "." + c.Name, c);
      if (!d.ok()) {
        if (c.IsOptional || c.IsDeprecated) continue;
        return d.error();
      }
      obj.insert_or_assign(value::Bytes(c.Name), std::move(*d));
    }
    return Value::MakeObject(std::move(obj));
  }
  // Reached by a scalar field with neither default nor children. The field's own optional and
  // deprecated flags are not consulted; the caller has to check them, as the loops above do for
  // children.
  return vt::core::Errorf("field '%v' is required and was not present in the config", path);
}

// Fields with the same name are not combined; both stay in the list, those of a first.
FieldSpecs Merge(FieldSpecs a, const FieldSpecs& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

FieldSpecs Add(FieldSpecs a, const FieldSpecs& more) { return Merge(std::move(a), more); }

void SetDefault(FieldSpecs& fields, const Value& v, const std::vector<std::string>& path) {
  // Also guards the next line, where begin() + 1 would be invalid on an empty path.
  if (path.empty()) return;
  const std::vector<std::string> rest(path.begin() + 1, path.end());
  for (FieldSpec& f : fields) {
    // There is no early exit, so every namesake is updated. For {"http", "enabled"} the recursion
    // enters each "http" field and sets the default on its "enabled" children, leaving the default
    // of "http" alone.
    if (f.Name != path[0]) continue;
    if (rest.empty()) {
      f.Default = v;
    } else {
      SetDefault(f.Children, v, rest);
    }
  }
}

FieldSpecs DefaultAndTypeFrom(const FieldSpecs& fields, const FieldSpecs& from) {
  std::map<std::string_view, const FieldSpec*> by_name;
  // Plain assignment lets a later namesake replace an earlier one. Keys and pointers refer into
  // from, which must stay unchanged while the map is in use.
  for (const FieldSpec& g : from) by_name[g.Name] = &g;
  FieldSpecs out;
  out.reserve(fields.size());
  for (const FieldSpec& f : fields) {
    auto it = by_name.find(f.Name);
    // The result keeps the order and length of fields; an entry found only in from is dropped.
    out.push_back(it == by_name.end() ? f : f.DefaultAndTypeFrom(*it->second));
  }
  return out;
}

#define VT_FIELD_CTOR(Fn, type)                                                          \
  FieldSpec Fn(std::string name, std::string description, std::vector<Value> examples) { \
    return NewField(std::move(name), type, std::move(description), std::move(examples)); \
  }
VT_FIELD_CTOR(FieldString, FieldTypeString)
VT_FIELD_CTOR(FieldInt, FieldTypeInt)
VT_FIELD_CTOR(FieldFloat, FieldTypeFloat)
VT_FIELD_CTOR(FieldBool, FieldTypeBool)
VT_FIELD_CTOR(FieldObject, FieldTypeObject)
VT_FIELD_CTOR(FieldAnything, FieldTypeUnknown)
VT_FIELD_CTOR(FieldInput, FieldTypeInput)
VT_FIELD_CTOR(FieldBuffer, FieldTypeBuffer)
VT_FIELD_CTOR(FieldCache, FieldTypeCache)
VT_FIELD_CTOR(FieldProcessor, FieldTypeProcessor)
VT_FIELD_CTOR(FieldRateLimit, FieldTypeRateLimit)
VT_FIELD_CTOR(FieldOutput, FieldTypeOutput)
VT_FIELD_CTOR(FieldMetrics, FieldTypeMetrics)
VT_FIELD_CTOR(FieldTracer, FieldTypeTracer)
VT_FIELD_CTOR(FieldScanner, FieldTypeScanner)
#undef VT_FIELD_CTOR

FieldSpec FieldTarquish(std::string name, std::string description, std::vector<Value> examples) {
  FieldSpec f =
      NewField(std::move(name), FieldTypeString, std::move(description), std::move(examples));
  // This flag is what makes GetLintFunc add the mapping check; the type alone is an ordinary
  // string.
  f.Tarquish = true;
  return f;
}

// The type is left empty, so the first WithChildren call turns it into an object.
FieldSpec FieldComponent() { return FieldSpec(); }

FieldSpec FieldURL(std::string name, std::string description, std::vector<Value> examples) {
  FieldSpec f = FieldString(std::move(name), std::move(description), std::move(examples));
  // The scrubber is attached without IsSecret, so code that tests the flag does not see this field
  // as secret.
  f.Scrubber = URLScrubberMapping();
  return f;
}

FieldSpec MetricsMappingFieldSpec(std::string name) {
  FieldSpec f = FieldTarquish(
      std::move(name),
      "An optional [Tarquish mapping](/docs/guides/tarquish/about) that allows you to rename or "
      "prevent certain metrics paths from being exported. For more information check out the "
      "[metrics documentation](/docs/components/metrics/about#metric-mapping). When metric paths "
      "are created, renamed and dropped a trace log is written, enabling TRACE level logging is "
      "therefore a good way to diagnose path mappings.",
      {Value::String("this.replace(\"input\", \"source\").replace(\"output\", \"sink\")"),
       Value::String("root = if ![\n  \"input_received\",\n  \"input_latency\",\n  "
                     "\"output_sent\"\n].contains(this) { deleted() }")});
  // A present default means CheckRequired does not demand the field.
  f.Default = Value::String("");
  return f;
}

// Builds an object whose keys are the lower-cased options, then a mapping that tests the
// lower-cased value against them, so the option "JSON" accepts "json" and "Json". %q quotes and
// escapes each key, so q"x becomes "q\"x". The doubled %%v in the format leaves a literal %v,
// which the mapping's own format call fills with the value.
std::string LintOptionsMapping(const FieldSpec& f) {
  std::string object = "{\n";
  auto add = [&object](const std::string& o) {
    object += vt::core::Sprintf("  %q: true,\n", absl::AsciiStrToLower(o));
  };
  for (const std::string& o : f.Options) add(o);
  for (const auto& [value, summary] : f.AnnotatedOptions) add(value);
  object += "}\n";
  // Membership is a test on the keys: a path lookup would split an option holding a dot, which
  // then never matched.
  return vt::core::Sprintf(
      "\nlet options = %v\nroot = if !$options.keys().contains(this.string()%v) {\n  {\"type\": "
      "3, \"what\": \"value %%v is not a valid option for this field\".format(this.string())}\n}"
      "\n",
      object, ".lowercase()");
}

// The pattern is anchored at both ends after trimming, so "${PASS}" is left readable while
// "x${PASS}" is replaced. Null becomes an empty string. The marker is spelled out in the text, so
// a change to kSecretScrubbed must be repeated here.
std::string SecretScrubberMapping() {
  return vt::core::Sprintf(
      "root = if this != null && this != \"\" && !this.trim().re_match(\"\"\"^%v$\"\"\") {\n  "
      "\"!!!SECRET_SCRUBBED!!!\"\n} else if this == null { \"\" }",
      kEnvVarReferencePattern);
}

// Only the password decides, but the marker replaces the whole value and not just that part. A URL
// with no password, or whose password is wholly one reference such as "${PASS}", does not meet the
// condition.
std::string URLScrubberMapping() {
  return vt::core::Sprintf(
      "\nlet pass = this.parse_url().user.password.or(\"\")\nroot = if $pass != \"\" && "
      "!$pass.trim().re_match(\"\"\"^%v$\"\"\") {\n  \"!!!SECRET_SCRUBBED!!!\"\n}\n",
      kEnvVarReferencePattern);
}

}  // namespace morva::docs
