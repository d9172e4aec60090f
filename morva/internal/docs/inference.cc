/*
 * Works out which component a configuration object names, then picks out the settings that belong
 * to it. The map and YAML entry points first look for a "type" key, which settles the name through
 * one provider lookup; without a usable one they gather the keys and hand them to a shared list
 * rule. That rule skips reserved keys before it asks the provider about the rest. Fetching the
 * settings is a separate step, which takes the name already found and does not consult the
 * provider.
 */
#include "morva/internal/docs/inference.h"

#include <algorithm>

#include "pkg/core/sprintf.h"

namespace morva::docs {
namespace {

using value::Value;
using vt::core::Errorf;

bool IsOneOf(Type kind, std::initializer_list<Type> kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// An unknown explicit name is an error, with no fallback to the keys: "type: nope" beside "stdin:
// {}" fails even when stdin is registered.
vt::core::Result<InferenceCandidate> Explicit(const Provider& provider, Type kind,
                                              std::string_view name) {
  std::optional<ComponentSpec> spec = provider.GetDocs(name, kind);
  if (!spec) return Errorf("%v type '%v' was not recognised", kind, name);
  // The name is copied because the view may point at a temporary string that ends with the
  // caller's statement.
  return InferenceCandidate{std::string(name), std::move(*spec)};
}

}  // namespace

// IsReservedField repeats these key sets without building specs, so a key added here must be added
// there too; otherwise inference would take it for a possible component name.
std::map<std::string, FieldSpec> ReservedFieldsByType(Type kind) {
  std::map<std::string, FieldSpec> out;
  out.emplace("type", FieldString("type", ""));
  out.emplace("plugin", FieldObject("plugin", ""));
  if (IsOneOf(kind, {TypeInput, TypeOutput})) {
    out.emplace("processors",
                FieldProcessor("processors", "").Array().OmitWhen([](const Value& v, const Value&) {
                  // The value must be an array before array() is read; a value of another kind
                  // leaves the field in place.
                  if (v.is(value::Kind::kArray) && v.array().empty()) {
                    return std::pair<std::string, bool>(
                        "field processors is empty and can be removed", true);
                  }
                  return std::pair<std::string, bool>("", false);
                }));
  }
  if (kind == TypeMetrics) out.emplace("mapping", MetricsMappingFieldSpec("mapping"));
  if (IsOneOf(kind, {TypeInput, TypeProcessor, TypeOutput, TypeCache, TypeRateLimit})) {
    out.emplace("label", LabelField());
  }
  return out;
}

// The answer depends on the kind: "processors" is reserved around an input, yet for a processor it
// is an ordinary key that can name a component.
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
    // Unknown keys do not stop the search, and once a single known name is found they are ignored.
    // They are remembered for the error message.
    std::optional<ComponentSpec> spec = provider.GetDocs(key, kind);
    if (!spec) continue;
    // A second hit fails at once, even when it repeats the first key, since hits are counted and
    // not distinct names.
    if (found) {
      std::string a = found->Name, b = key;
      // Ordering the two names makes the message independent of key order: stdin then generate
      // reads the same as generate then stdin.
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
    // When "type" is not text the keys decide, and the list rule drops "type" itself because it is
    // reserved for every kind.
    if (it != object.object().end() && it->second.is(value::Kind::kString)) {
      return Explicit(provider, kind, it->second.str().view());
    }
    for (const auto& [k, v] : object.object()) keys.emplace_back(k.view());
  }
  // A value that is not an object arrives here with no keys and so gets the "explicit type must be
  // specified" error.
  return GetInferenceCandidateFromList(provider, kind, keys);
}

vt::core::Result<InferenceCandidate> GetInferenceCandidateFromYAML(const Provider& provider,
                                                                   Type kind,
                                                                   const yaml::Node& node) {
  const yaml::Node& n = yaml::Unwrap(node);
  if (n.kind != yaml::Kind::kMapping) {
    return Errorf("invalid type %v, expected object", yaml::ShortTag(n));
  }
  std::vector<std::string> keys;
  // Children alternate key, value, so i is a key and i + 1 its value; the bound keeps a key
  // without a partner from being read past the end.
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    const std::string& key = yaml::Unwrap(*n.children[i]).value;
    if (key == "type") {
      const yaml::Node& v = yaml::Unwrap(*n.children[i + 1]);
      // A sequence or mapping under "type" is looked up as an empty name, unlike in the map
      // version, where the keys would decide.
      return Explicit(provider, kind, v.kind == yaml::Kind::kScalar ? v.value : "");
    }
    keys.push_back(key);
  }
  return GetInferenceCandidateFromList(provider, kind, keys);
}

yaml::NodePtr GetPluginConfigYAML(std::string_view name, const yaml::Node& node) {
  const yaml::Node& n = yaml::Unwrap(node);
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    if (yaml::Unwrap(*n.children[i]).value != name) continue;
    const yaml::Node& v = yaml::Unwrap(*n.children[i + 1]);
    // All three tests are needed: the kind rules out collections, the tag rules out the quoted
    // string 'null', and the text rules out ~ and an empty value, which count as settings.
    const bool word_null =
        v.kind == yaml::Kind::kScalar && yaml::ShortTag(v) == "!!null" && v.value == "null";
    if (!word_null) return std::make_shared<yaml::Node>(v);
    // The first key with this name decides; a later duplicate is not looked at before turning to
    // "plugin".
    break;
  }
  // A second pass lets "plugin" stand before or after the named key. Its value is returned even
  // when it is null.
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    if (yaml::Unwrap(*n.children[i]).value == "plugin") {
      return std::make_shared<yaml::Node>(yaml::Unwrap(*n.children[i + 1]));
    }
  }
  return yaml::Node::Scalar("null");
}

}  // namespace morva::docs
