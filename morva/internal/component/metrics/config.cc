#include "morva/internal/component/metrics/config.h"

#include <yaml-cpp/yaml.h>

#include "morva/internal/docs/inference.h"
#include "morva/internal/docs/lint.h"
#include "morva/internal/value/type.h"
#include "pkg/core/sprintf.h"

namespace morva::component::metrics {
namespace {

using value::Kind;
using value::Value;

// A lint error that also carries what was read before the failure.
class PartialConfig final : public docs::Lint {
 public:
  PartialConfig(docs::Lint lint, Config conf)
      : docs::Lint(std::move(lint)), conf(std::move(conf)) {}
  Config conf;
};

vt::core::Error LintFailure(int line, docs::LintType type, const vt::core::Error& cause,
                            Config partial) {
  docs::Lint lint = docs::NewLintError(line, type, cause);
  std::string text = lint.Text();
  return vt::core::Error::WithPayload(
      std::move(text), std::make_shared<const PartialConfig>(std::move(lint), std::move(partial)));
}

// Until this reader moves onto our YAML tree, yaml-cpp's nodes are copied into one for the
// inference rules.
yaml::NodePtr ToTree(const YAML::Node& n) {
  yaml::NodePtr out;
  if (n.IsMap()) {
    out = yaml::Node::Mapping();
    for (const auto& kv : n) {
      out->children.push_back(ToTree(kv.first));
      out->children.push_back(ToTree(kv.second));
    }
  } else if (n.IsSequence()) {
    out = yaml::Node::Sequence();
    for (const auto& c : n) out->children.push_back(ToTree(c));
  } else if (n.IsScalar()) {
    out = yaml::Node::Scalar(n.Scalar(),
                             n.Tag() == "!" ? yaml::Style::kDoubleQuoted : yaml::Style::kPlain);
  } else {
    out = yaml::Node::Scalar("null");
  }
  out->line = n.Mark().line + 1;
  return out;
}

YAML::Node PluginNode(std::string_view name, const YAML::Node& node) {
  if (!node.IsMap()) return YAML::Node(YAML::NodeType::Null);
  for (const auto& kv : node) {
    if (!kv.first.IsScalar() || kv.first.Scalar() != name) continue;
    if (!kv.second.IsNull()) return kv.second;
    break;
  }
  for (const auto& kv : node) {
    if (kv.first.IsScalar() && kv.first.Scalar() == "plugin") return kv.second;
  }
  return YAML::Node(YAML::NodeType::Null);
}

}  // namespace

Config NewConfig() {
  Config c;
  c.Type = "none";
  return c;
}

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
    conf.Type.clear();
    return LintFailure(0, docs::LintComponentNotFound, inferred.error(), conf);
  }
  conf.Type = inferred->Name;
  const value::Object& o = v.object();
  if (auto it = o.find(std::string_view(conf.Type)); it != o.end()) {
    conf.Plugin = it->second;
  } else if (auto p = o.find(std::string_view("plugin")); p != o.end()) {
    conf.Plugin = p->second;
  }
  if (auto m = o.find(std::string_view("mapping")); m != o.end() && m->second.is(Kind::kString)) {
    conf.Mapping = m->second.str().str();
  }
  return conf;
}

vt::core::Result<Config> FromAny(const docs::Provider& provider, const YAML::Node& node) {
  Config conf = NewConfig();
  const int line = node.Mark().line + 1;
  auto inferred = docs::GetInferenceCandidateFromYAML(provider, docs::TypeMetrics, *ToTree(node));
  if (!inferred.ok()) {
    conf.Type.clear();
    return LintFailure(line, docs::LintComponentNotFound, inferred.error(), conf);
  }
  conf.Type = inferred->Name;
  for (const auto& kv : node) {
    if (kv.first.IsScalar() && kv.first.Scalar() == "mapping") {
      if (kv.second.IsScalar()) conf.Mapping = kv.second.Scalar();
      break;
    }
  }
  // Reading the plugin node cannot fail, so no lint of type 1 arises here.
  conf.Plugin = PluginNode(conf.Type, node);
  return conf;
}

}  // namespace morva::component::metrics
