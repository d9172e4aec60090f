#pragma once

// The configuration-schema record of one field: what conversion, linting, sanitising,
// documentation and defaults work from. Field specs are built once, through constructors and
// chained builders that each return a changed copy, and are only read afterwards.
//
// Rules written in the mapping language (a lint mapping, the options linter, a scrubber) are
// kept here as mapping text; the library that runs mappings compiles them where they are used.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morva/internal/docs/lint.h"
#include "morva/internal/value/value.h"
#include "pkg/core/result.h"

namespace morva::docs {

// The type of a field's values; the last nine are the component kinds.
using FieldType = std::string_view;
inline constexpr FieldType FieldTypeString = "string";
inline constexpr FieldType FieldTypeInt = "int";
inline constexpr FieldType FieldTypeFloat = "float";
inline constexpr FieldType FieldTypeBool = "bool";
inline constexpr FieldType FieldTypeObject = "object";
inline constexpr FieldType FieldTypeUnknown = "unknown";
inline constexpr FieldType FieldTypeInput = "input";
inline constexpr FieldType FieldTypeBuffer = "buffer";
inline constexpr FieldType FieldTypeCache = "cache";
inline constexpr FieldType FieldTypeProcessor = "processor";
inline constexpr FieldType FieldTypeRateLimit = "rate_limit";
inline constexpr FieldType FieldTypeOutput = "output";
inline constexpr FieldType FieldTypeMetrics = "metrics";
inline constexpr FieldType FieldTypeTracer = "tracer";
inline constexpr FieldType FieldTypeScanner = "scanner";

// The component kind a field type holds, tested in the order input, buffer, cache, processor,
// rate_limit, output, tracer, metrics, scanner; none for the other types.
std::optional<std::string_view> IsCoreComponent(std::string_view type);

// Whether a field holds one value, a list of them, a list of lists or a map of them.
using FieldKind = std::string_view;
inline constexpr FieldKind KindScalar = "scalar";
inline constexpr FieldKind KindArray = "array";
inline constexpr FieldKind Kind2DArray = "2darray";
inline constexpr FieldKind KindMap = "map";

// The marker a scrubber leaves in place of a secret.
inline constexpr std::string_view kSecretScrubbed = "!!!SECRET_SCRUBBED!!!";
// One reference to an environment variable, "${NAME}" or "${NAME:default}"; secret and URL
// scrubbers leave a value that is wholly one such reference.
inline constexpr std::string_view kEnvVarReferencePattern =
    R"(\${[0-9A-Za-z_.]+(:((\${[^}]+})|[^}])*)?})";

struct FieldSpec;
using FieldSpecs = std::vector<FieldSpec>;

// Given a field's value and its parent object: (reason, true) when the field should not be
// written in that parent.
using OmitRule = std::function<std::pair<std::string, bool>(const value::Value& field,
                                                            const value::Value& parent)>;

struct FieldSpec {
  std::string Name;
  std::string Type;
  std::string Kind = std::string(KindScalar);
  std::string Description;
  bool IsAdvanced = false;
  bool IsDeprecated = false;
  bool IsOptional = false;
  bool IsSecret = false;
  std::optional<value::Value> Default;  // a present null differs from none
  bool Interpolated = false;
  bool Tarquish = false;
  std::vector<value::Value> Examples;
  std::vector<std::pair<std::string, std::string>> AnnotatedOptions;  // value, summary
  std::vector<std::string> Options;
  FieldSpecs Children;
  std::string Version;
  std::string Linter;    // a lint mapping
  std::string Scrubber;  // a mapping that replaces the value before it is shown
  OmitRule omitWhenFn;
  LintFunc customLintFn;
  // The text given to LinterTarqu, compiled by GetLintFunc; options attached later replace
  // `Linter` but not this.
  std::string lintMapping;

  FieldSpec HasType(FieldType t) const;
  FieldSpec Array() const;
  FieldSpec ArrayOfArrays() const;
  FieldSpec Map() const;
  FieldSpec Scalar() const;
  FieldSpec IsInterpolated() const;
  FieldSpec IsTarquish() const;
  FieldSpec Optional() const;
  // These two flag every descendant as well.
  FieldSpec Advanced() const;
  FieldSpec Deprecated() const;
  // Flags the field secret and attaches the secret scrubber.
  FieldSpec Secret() const;
  // A present default, null included.
  FieldSpec HasDefault(value::Value v) const;
  FieldSpec AtVersion(std::string v) const;
  // Replace the accepted values and attach the options linter. Mixing the plain and the annotated
  // form, or an option without its summary, is a programming error that stops the process.
  FieldSpec HasOptions(std::vector<std::string> options) const;
  FieldSpec HasAnnotatedOptions(const std::vector<std::string>& value_summary_pairs) const;
  // Appends child fields, making the field an object unless it has a type; an advanced field
  // makes the new children (and their descendants) advanced too.
  FieldSpec WithChildren(FieldSpecs children) const;
  FieldSpec OmitWhen(OmitRule rule) const;
  // A compiled lint function; clears the lint mapping text.
  FieldSpec LinterFunc(LintFunc fn) const;
  // A lint mapping; the empty text removes it.
  FieldSpec LinterTarqu(std::string mapping) const;

  // The one lint function for the field's values: the compiled function (or else the lint
  // mapping, compiled now with `lang`), then the interpolation check when Interpolated, then the
  // mapping check when Tarquish; none when nothing applies. Without `lang`, lint mappings are
  // skipped.
  LintFunc GetLintFunc(const MappingLanguage* lang) const;

  // Whether the field must be written: not optional, no default, and either no children or a
  // required child.
  bool CheckRequired() const;
  // Neither optional nor deprecated: a default that cannot be made is then an error.
  bool needsDefault() const;
  // A missing default and type taken from other; children filled by name from other's.
  FieldSpec DefaultAndTypeFrom(const FieldSpec& other) const;
};

// The default of a field missing from its object, at the dotted path: the declared default
// (an object's missing children filled from theirs), else an empty array or object for the
// collection kinds, an object of the children's defaults, or "field '%v' is required and was
// not present in the config".
vt::core::Result<value::Value> getDefault(const std::string& path, const FieldSpec& f);

// Operations on a field list.
FieldSpecs Merge(FieldSpecs a, const FieldSpecs& b);
FieldSpecs Add(FieldSpecs a, const FieldSpecs& more);
// Sets the default of every field along the path of names, in place; a name that matches nothing
// changes nothing.
void SetDefault(FieldSpecs& fields, const value::Value& v, const std::vector<std::string>& path);
// Each field of `fields` filled from its namesake in `from` (the later of two namesakes wins).
FieldSpecs DefaultAndTypeFrom(const FieldSpecs& fields, const FieldSpecs& from);

FieldSpec FieldString(std::string name, std::string description,
                      std::vector<value::Value> examples = {});
FieldSpec FieldInt(std::string name, std::string description,
                   std::vector<value::Value> examples = {});
FieldSpec FieldFloat(std::string name, std::string description,
                     std::vector<value::Value> examples = {});
FieldSpec FieldBool(std::string name, std::string description,
                    std::vector<value::Value> examples = {});
FieldSpec FieldObject(std::string name, std::string description,
                      std::vector<value::Value> examples = {});
FieldSpec FieldAnything(std::string name, std::string description,
                        std::vector<value::Value> examples = {});
FieldSpec FieldTarquish(std::string name, std::string description,
                        std::vector<value::Value> examples = {});
FieldSpec FieldInput(std::string name, std::string description,
                     std::vector<value::Value> examples = {});
FieldSpec FieldBuffer(std::string name, std::string description,
                      std::vector<value::Value> examples = {});
FieldSpec FieldCache(std::string name, std::string description,
                     std::vector<value::Value> examples = {});
FieldSpec FieldProcessor(std::string name, std::string description,
                         std::vector<value::Value> examples = {});
FieldSpec FieldRateLimit(std::string name, std::string description,
                         std::vector<value::Value> examples = {});
FieldSpec FieldOutput(std::string name, std::string description,
                      std::vector<value::Value> examples = {});
FieldSpec FieldMetrics(std::string name, std::string description,
                       std::vector<value::Value> examples = {});
FieldSpec FieldTracer(std::string name, std::string description,
                      std::vector<value::Value> examples = {});
FieldSpec FieldScanner(std::string name, std::string description,
                       std::vector<value::Value> examples = {});
// The empty root field of a component's configuration.
FieldSpec FieldComponent();
// A text field whose value is a URL; its scrubber hides a password given in the URL.
FieldSpec FieldURL(std::string name, std::string description,
                   std::vector<value::Value> examples = {});
// The metric-path mapping of a metrics exporter, default "".
FieldSpec MetricsMappingFieldSpec(std::string name);

// The options linter's mapping: the value, as text and lower-cased, must be one of the options;
// otherwise one lint of type 3 "value %v is not a valid option for this field".
std::string LintOptionsMapping(const FieldSpec& f);
// The scrubbers' mappings.
std::string SecretScrubberMapping();
std::string URLScrubberMapping();

}  // namespace morva::docs
