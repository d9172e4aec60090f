#include "morva/internal/docs/inference.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>

#include "pkg/core/sprintf.h"

namespace morva::docs {
namespace {

using vt::core::Errorf;

bool IsOneOf(Type kind, std::initializer_list<Type> kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

vt::core::Result<InferenceCandidate> Explicit(const Provider& provider, Type kind,
                                              std::string_view name) {
  std::optional<ComponentSpec> spec = provider.GetDocs(name, kind);
  if (!spec) return Errorf("%v type '%v' was not recognised", kind, name);
  return InferenceCandidate{std::string(name), std::move(*spec)};
}

bool IsPlainInt(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c < (base == 8 ? '8' : ':'));
    if (!ok) return false;
  }
  return true;
}

bool IsPlainFloat(std::string_view s) {
  static const char* kSpecial[] = {".inf", "+.inf", "-.inf", ".Inf", "+.Inf", "-.Inf",
                                   ".INF", "+.INF", "-.INF", ".nan", ".NaN",  ".NAN"};
  for (const char* k : kSpecial) {
    if (s == k) return true;
  }
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool digits = false, dot = false, exp = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !dot && !exp) {
      dot = true;
    } else if ((c == 'e' || c == 'E') && digits && !exp) {
      exp = true;
      digits = false;
      if (i + 1 < s.size() && (s[i + 1] == '-' || s[i + 1] == '+')) ++i;
    } else {
      return false;
    }
  }
  return digits;
}

}  // namespace

bool IsReservedField(Type kind, std::string_view key) {
  if (key == "type" || key == "plugin") return true;
  if (key == "processors") return IsOneOf(kind, {TypeInput, TypeOutput});
  if (key == "mapping") return kind == TypeMetrics;
  if (key == "label") {
    return IsOneOf(kind, {TypeInput, TypeProcessor, TypeOutput, TypeCache, TypeRateLimit});
  }
  return false;
}

vt::core::Result<InferenceCandidate> GetInferenceCandidateFromList(
    const Provider& provider, Type kind, const std::vector<std::string>& keys) {
  std::vector<std::string> candidates;
  std::optional<InferenceCandidate> found;
  for (const std::string& key : keys) {
    if (IsReservedField(kind, key)) continue;
    candidates.push_back(key);
    std::optional<ComponentSpec> spec = provider.GetDocs(key, kind);
    if (!spec) continue;
    if (found) {
      std::string a = found->Name, b = key;
      if (b < a) std::swap(a, b);
      return Errorf("unable to infer %v type, multiple candidates '%v' and '%v'", kind, a, b);
    }
    found = InferenceCandidate{key, std::move(*spec)};
  }
  if (found) return std::move(*found);
  if (!candidates.empty()) {
    std::sort(candidates.begin(), candidates.end());
    std::string list = "[";
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (i > 0) list += ' ';
      list += candidates[i];
    }
    list += ']';
    return Errorf("unable to infer %v type from candidates: %v", kind, list);
  }
  return Errorf("an explicit %v type must be specified", kind);
}

vt::core::Result<InferenceCandidate> GetInferenceCandidateFromMap(const Provider& provider,
                                                                  Type kind,
                                                                  const value::Value& object) {
  std::vector<std::string> keys;
  if (object.is(value::Kind::kObject)) {
    auto it = object.object().find(std::string_view("type"));
    if (it != object.object().end() && it->second.is(value::Kind::kString)) {
      return Explicit(provider, kind, it->second.str().view());
    }
    for (const auto& [k, v] : object.object()) keys.emplace_back(k.view());
  }
  return GetInferenceCandidateFromList(provider, kind, keys);
}

vt::core::Result<InferenceCandidate> GetInferenceCandidateFromYAML(const Provider& provider,
                                                                   Type kind,
                                                                   const YAML::Node& node) {
  if (!node.IsMap()) return Errorf("invalid type %v, expected object", YAMLShortTag(node));
  std::vector<std::string> keys;
  for (const auto& kv : node) {
    std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "";
    if (key == "type")
      return Explicit(provider, kind, kv.second.IsScalar() ? kv.second.Scalar() : "");
    keys.push_back(std::move(key));
  }
  return GetInferenceCandidateFromList(provider, kind, keys);
}

YAML::Node GetPluginConfigYAML(std::string_view name, const YAML::Node& node) {
  if (node.IsMap()) {
    for (const auto& kv : node) {
      if (!kv.first.IsScalar() || kv.first.Scalar() != name) continue;
      const YAML::Node& v = kv.second;
      bool is_null = !v.IsDefined() || v.IsNull() ||
                     (v.IsScalar() && v.Tag() == "tag:yaml.org,2002:null" && v.Scalar() == "null");
      if (!is_null) return v;
      break;
    }
    for (const auto& kv : node) {
      if (kv.first.IsScalar() && kv.first.Scalar() == "plugin") return kv.second;
    }
  }
  return YAML::Node(YAML::NodeType::Null);
}

std::string YAMLShortTag(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  constexpr std::string_view kStd = "tag:yaml.org,2002:";
  if (tag.rfind(kStd, 0) == 0) return "!!" + tag.substr(kStd.size());
  if (!tag.empty() && tag != "?" && tag != "!") return tag;
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return "!!null";
    case YAML::NodeType::Scalar:
      break;
  }
  if (tag == "!") return "!!str";  // quoted scalars are text
  const std::string& s = node.Scalar();
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return "!!bool";
  }
  if (IsPlainInt(s)) return "!!int";
  if (IsPlainFloat(s)) return "!!float";
  return "!!str";
}

}  // namespace morva::docs
