/*
 * Reads a metrics configuration from a parsed value or a YAML node: the type is inferred first,
 * then the type's own section and the mapping are picked out. Both readers start from NewConfig,
 * so what is not found keeps its default. When no type can be inferred, the error carries the
 * config read so far as its payload, and Partial gets it back out of the error.
 */
#include "morva/internal/component/metrics/config.h"

#include "morva/internal/docs/inference.h"
#include "morva/internal/docs/lint.h"
#include "morva/internal/value/type.h"
#include "morva/internal/yaml/yaml.h"
#include "pkg/core/sprintf.h"

namespace morva::component::metrics {
namespace {

using value::Kind;
using value::Value;

// A lint error that also carries what was read before the failure.
class PartialConfig final : public docs::Lint {
 public:
  // In the initialisers the conf in parentheses is the parameter, which hides the member of the
  // same name.
  PartialConfig(docs::Lint lint, Config conf)
      : docs::Lint(std::move(lint)), conf(std::move(conf)) {}
  Config conf;
};

vt::core::Error LintFailure(int line, docs::LintType type, const vt::core::Error& cause,
                            Config partial) {
  docs::Lint lint = docs::NewLintError(line, type, cause);
  // Taken before lint is moved into the payload, after which its text could no longer be relied
  // on.
  std::string text = lint.Text();
  return vt::core::Error::WithPayload(
      std::move(text), std::make_shared<const PartialConfig>(std::move(lint), std::move(partial)));
}

}  // namespace

Config NewConfig() {
  Config c;
  c.Type = "none";
  return c;
}

// The result points into err's payload and is valid only while that payload lives. It is null for
// errors without a partial config, such as the one for a value that is not an object.
const Config* Partial(const vt::core::Error& err) {
  const auto* p = vt::core::As<PartialConfig>(err);
  return p == nullptr ? nullptr : &p->conf;
}

vt::core::Result<Config> FromAny(const docs::Provider&, const Config& conf) { return conf; }

vt::core::Result<Config> FromAny(const docs::Provider& provider, const value::Value& v) {
  if (!v.is(Kind::kObject)) {
    return vt::core::Errorf("unexpected value, expected object, got %v", value::ValueTypeName(v));
  }
  Config conf = NewConfig();
  auto inferred = docs::GetInferenceCandidateFromMap(provider, docs::TypeMetrics, v);
  if (!inferred.ok()) {
    // Without this the partial config would show the default type "none" as though it had been
    // read.
    conf.Type.clear();
    return LintFailure(0, docs::LintComponentNotFound, inferred.error(), conf);
  }
  conf.Type = inferred->Name;
  const value::Object& o = v.object();
  // A section named after the type wins over "plugin" when both are present; with neither, Plugin
  // keeps its default.
  if (auto it = o.find(std::string_view(conf.Type)); it != o.end()) {
    conf.Plugin = it->second;
  } else if (auto p = o.find(std::string_view("plugin")); p != o.end()) {
    conf.Plugin = p->second;
  }
  // A mapping that is not a string is passed over without an error.
  if (auto m = o.find(std::string_view("mapping")); m != o.end() && m->second.is(Kind::kString)) {
    conf.Mapping = m->second.str().str();
  }
  return conf;
}

vt::core::Result<Config> FromAny(const docs::Provider& provider, const yaml::Node& in) {
  const yaml::Node& node = yaml::Unwrap(in);
  Config conf = NewConfig();
  auto inferred = docs::GetInferenceCandidateFromYAML(provider, docs::TypeMetrics, node);
  if (!inferred.ok()) {
    conf.Type.clear();
    return LintFailure(node.line, docs::LintComponentNotFound, inferred.error(), conf);
  }
  conf.Type = inferred->Name;
  // Children alternate between key and value. With 5 of them i takes 0 and 2, and the last key,
  // having no value, is left out.
  for (size_t i = 0; i + 1 < node.children.size(); i += 2) {
    const yaml::Node& key = yaml::Unwrap(*node.children[i]);
    if (key.kind != yaml::Kind::kScalar || key.value != "mapping") continue;
    const yaml::Node& v = yaml::Unwrap(*node.children[i + 1]);
    if (v.kind == yaml::Kind::kScalar) conf.Mapping = v.value;
    // The first mapping key decides, even when its value is not a scalar and was passed over.
    break;
  }
  // Reading the plugin node cannot fail, so no lint of type 1 arises here.
  conf.Plugin = docs::GetPluginConfigYAML(conf.Type, node);
  return conf;
}

}  // namespace morva::component::metrics
