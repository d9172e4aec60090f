#include "morva/internal/docs/parsed_config.h"

#include <charconv>

#include "morva/internal/docs/conversion.h"
#include "morva/internal/value/coerce.h"
#include "morva/internal/value/type.h"
#include "morva/internal/yaml/value.h"
#include "pkg/core/sprintf.h"

namespace morva::docs {
namespace {

using value::Kind;
using value::Value;
using vt::core::Errorf;
using vt::core::Result;

// The integer converter of list and map elements: exact readings only.
Result<int64_t> ConvertInt(const Value& v) { return value::IToInt(v); }
Result<double> GetNumber(const Value& v) { return value::IGetNumber(v); }
Result<std::string> GetText(const Value& v) {
  if (!v.is(Kind::kString)) return vt::core::Error("not text");
  return v.str().str();
}

// The element index a path segment names, or none.
std::optional<size_t> Index(const std::string& seg, size_t len) {
  std::string_view s = seg;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  if (negative) n = -n;
  if (n < 0 || static_cast<uint64_t>(n) >= len) return std::nullopt;
  return static_cast<size_t>(n);
}

std::optional<Value> Step(const Value& v, const Path& path, size_t from) {
  const Value* cur = &v;
  for (size_t i = from; i < path.size(); ++i) {
    const std::string& seg = path[i];
    if (cur->is(Kind::kObject)) {
      auto it = cur->object().find(std::string_view(seg));
      if (it == cur->object().end()) return std::nullopt;
      cur = &it->second;
    } else if (cur->is(Kind::kArray)) {
      const value::Array& arr = cur->array();
      if (seg == "*") {
        if (i + 1 == path.size()) {
          if (arr.empty()) return std::nullopt;
          return *cur;
        }
        value::Array found;
        for (const Value& e : arr) {
          if (auto r = Step(e, path, i + 1)) found.push_back(std::move(*r));
        }
        if (found.empty()) return std::nullopt;
        return Value::MakeArray(std::move(found));
      }
      std::optional<size_t> idx = Index(seg, arr.size());
      if (!idx) return std::nullopt;
      cur = &arr[*idx];
    } else {
      return std::nullopt;
    }
  }
  return *cur;
}

}  // namespace

ParsedConfig::ParsedConfig(value::Value generic, std::optional<int> line)
    : generic_(std::make_shared<const Value>(std::move(generic))),
      line_(std::make_shared<const std::optional<int>>(line)) {}

std::optional<int> ParsedConfig::Line() const { return *line_; }

ParsedConfig ParsedConfig::Namespace(const Path& path) const {
  Path hidden = hidden_;
  hidden.insert(hidden.end(), path.begin(), path.end());
  return ParsedConfig(generic_, std::move(hidden), line_);
}

std::pair<value::Value, bool> ParsedConfig::Field(const Path& path) const {
  std::optional<Value> root = Step(*generic_, hidden_, 0);
  if (!root) {
    // A view whose prefix does not resolve still has a (null) root.
    if (path.empty()) return {Value(), true};
    return {Value(), false};
  }
  std::optional<Value> v = Step(*root, path, 0);
  if (!v) return {Value(), false};
  return {std::move(*v), true};
}

std::string ParsedConfig::FullDotPath(const Path& path) const {
  std::string out;
  auto add = [&out](const std::string& seg) {
    if (!out.empty()) out += '.';
    out += seg;
  };
  for (const std::string& s : hidden_) add(s);
  for (const std::string& s : path) add(s);
  return out;
}

vt::core::Result<value::Value> ParsedConfig::Find(const Path& path) const {
  auto [v, ok] = Field(path);
  if (!ok) return Errorf("field '%v' was not found in the config", FullDotPath(path));
  return std::move(v);
}

vt::core::Result<std::string> ParsedConfig::FieldString(const Path& path) const {
  VT_ASSIGN_OR_RETURN(Value v, Find(path));
  if (!v.is(Kind::kString)) {
    return Errorf("expected field '%v' to be a string, got %v", FullDotPath(path),
                  value::ValueTypeName(v));
  }
  return v.str().str();
}

vt::core::Result<bool> ParsedConfig::FieldBool(const Path& path) const {
  VT_ASSIGN_OR_RETURN(Value v, Find(path));
  if (!v.is(Kind::kBool)) {
    return Errorf("expected field '%v' to be a bool, got %v", FullDotPath(path),
                  value::ValueTypeName(v));
  }
  return v.bool_value();
}

vt::core::Result<int64_t> ParsedConfig::FieldInt(const Path& path) const {
  VT_ASSIGN_OR_RETURN(Value v, Find(path));
  vt::core::Result<int64_t> i = value::IGetInt(v);
  if (!i.ok()) {
    return Errorf("expected field '%v' to be an int, got %v", FullDotPath(path),
                  value::ValueTypeName(v));
  }
  return *i;
}

Result<value::Value> ParsedConfig::FieldAny(const Path& path) const { return Find(path); }

Result<double> ParsedConfig::FieldFloat(const Path& path) const {
  VT_ASSIGN_OR_RETURN(Value v, Find(path));
  Result<double> d = value::IGetNumber(v);
  if (!d.ok()) {
    return Errorf("expected field '%v' to be a float, got %v", FullDotPath(path),
                  value::ValueTypeName(v));
  }
  return *d;
}

Result<vt::core::Duration> ParsedConfig::FieldDuration(const Path& path) const {
  VT_ASSIGN_OR_RETURN(std::string s, FieldString(path));
  Result<vt::core::Duration> d = vt::core::ParseDuration(s);
  if (!d.ok()) return Errorf("failed to parse '%v' as a duration string: %w", s, d.error());
  return *d;
}

template <class T, class Conv>
Result<std::vector<T>> ParsedConfig::List(const Path& path, const char* what, Conv conv) const {
  VT_ASSIGN_OR_RETURN(Value v, Find(path));
  if (!v.is(Kind::kArray)) {
    return Errorf("expected field '%v' to be %v, got %v", FullDotPath(path), what,
                  value::ValueTypeName(v));
  }
  std::vector<T> out;
  out.reserve(v.array().size());
  for (const Value& e : v.array()) {
    Result<T> r = conv(e);
    if (!r.ok()) {
      return Errorf("expected field '%v' to be %v, found an element of type %v", FullDotPath(path),
                    what, value::ValueTypeName(e));
    }
    out.push_back(std::move(*r));
  }
  return out;
}

template <class T, class Conv>
Result<std::map<std::string, T>> ParsedConfig::Map(const Path& path, const char* what,
                                                   Conv conv) const {
  VT_ASSIGN_OR_RETURN(Value v, Find(path));
  if (!v.is(Kind::kObject)) {
    return Errorf("expected field '%v' to be %v, got %v", FullDotPath(path), what,
                  value::ValueTypeName(v));
  }
  std::map<std::string, T> out;
  for (const auto& [k, e] : v.object()) {
    Result<T> r = conv(e);
    if (!r.ok()) {
      return Errorf("expected field '%v' to be %v, found an element of type %v", FullDotPath(path),
                    what, value::ValueTypeName(e));
    }
    out.emplace(k.str(), std::move(*r));
  }
  return out;
}

Result<std::vector<std::string>> ParsedConfig::FieldStringList(const Path& path) const {
  return List<std::string>(path, "a string list", GetText);
}

Result<std::vector<std::vector<std::string>>> ParsedConfig::FieldStringListOfLists(
    const Path& path) const {
  VT_ASSIGN_OR_RETURN(Value v, Find(path));
  if (!v.is(Kind::kArray)) {
    return Errorf("expected field '%v' to be a list of string lists, got %v", FullDotPath(path),
                  value::ValueTypeName(v));
  }
  std::vector<std::vector<std::string>> out;
  for (const Value& e : v.array()) {
    std::vector<std::string> inner;
    if (e.is(Kind::kArray)) {
      for (const Value& item : e.array()) {
        if (!item.is(Kind::kString)) {
          return Errorf("expected field '%v' to be a string list, found an element of type %v",
                        FullDotPath(path), value::ValueTypeName(item));
        }
        inner.push_back(item.str().str());
      }
    }
    out.push_back(std::move(inner));
  }
  return out;
}

Result<std::map<std::string, std::string>> ParsedConfig::FieldStringMap(const Path& path) const {
  return Map<std::string>(path, "a string map", GetText);
}

Result<std::vector<int64_t>> ParsedConfig::FieldIntList(const Path& path) const {
  return List<int64_t>(path, "an integer list", ConvertInt);
}

Result<std::map<std::string, int64_t>> ParsedConfig::FieldIntMap(const Path& path) const {
  return Map<int64_t>(path, "an integer map", ConvertInt);
}

Result<std::vector<double>> ParsedConfig::FieldFloatList(const Path& path) const {
  return List<double>(path, "an float list", GetNumber);
}

Result<std::map<std::string, double>> ParsedConfig::FieldFloatMap(const Path& path) const {
  return Map<double>(path, "an float map", GetNumber);
}

Result<std::vector<ParsedConfig>> ParsedConfig::FieldAnyList(const Path& path) const {
  VT_ASSIGN_OR_RETURN(Value v, Find(path));
  if (!v.is(Kind::kArray)) {
    return Errorf("expected field '%v' to be a list, got %v", FullDotPath(path),
                  value::ValueTypeName(v));
  }
  std::vector<ParsedConfig> out;
  for (const Value& e : v.array()) out.emplace_back(e);
  return out;
}

Result<std::vector<ParsedConfig>> ParsedConfig::FieldObjectList(const Path& path) const {
  return FieldAnyList(path);
}

Result<std::vector<std::vector<ParsedConfig>>> ParsedConfig::FieldObjectListOfLists(
    const Path& path) const {
  VT_ASSIGN_OR_RETURN(Value v, Find(path));
  if (!v.is(Kind::kArray)) {
    return Errorf("expected field '%v' to be a list of object lists, got %v", FullDotPath(path),
                  value::ValueTypeName(v));
  }
  std::vector<std::vector<ParsedConfig>> out;
  for (const Value& e : v.array()) {
    std::vector<ParsedConfig> inner;
    if (e.is(Kind::kArray)) {
      for (const Value& item : e.array()) inner.emplace_back(item);
    }
    out.push_back(std::move(inner));
  }
  return out;
}

Result<std::map<std::string, ParsedConfig>> ParsedConfig::FieldAnyMap(const Path& path) const {
  VT_ASSIGN_OR_RETURN(Value v, Find(path));
  if (!v.is(Kind::kObject)) {
    return Errorf("expected field '%v' to be a string map, got %v", FullDotPath(path),
                  value::ValueTypeName(v));
  }
  std::map<std::string, ParsedConfig> out;
  for (const auto& [k, e] : v.object()) out.emplace(k.str(), ParsedConfig(e));
  return out;
}

Result<std::map<std::string, ParsedConfig>> ParsedConfig::FieldObjectMap(const Path& path) const {
  VT_ASSIGN_OR_RETURN(Value v, Find(path));
  if (!v.is(Kind::kObject)) {
    return Errorf("expected field '%v' to be a map, got %v", FullDotPath(path),
                  value::ValueTypeName(v));
  }
  std::map<std::string, ParsedConfig> out;
  for (const auto& [k, e] : v.object()) out.emplace(k.str(), ParsedConfig(e));
  return out;
}

std::pair<ParsedConfig, vt::core::Error> ParsedConfigFromAny(const FieldSpec& spec,
                                                             const Value& v) {
  if (yaml::NodePtr node = yaml::AsNode(v)) {
    Result<Value> r = YAMLToValue(spec, node);
    if (!r.ok()) return {ParsedConfig(Value(), node->line), r.error()};
    return {ParsedConfig(std::move(*r), node->line), {}};
  }
  Result<Value> r = AnyToValue(spec, v);
  if (!r.ok()) return {ParsedConfig(Value()), r.error()};
  return {ParsedConfig(std::move(*r)), {}};
}

Result<ParsedConfig> ParseComponentConfig(const FieldSpec& spec, const Value& v) {
  std::pair<ParsedConfig, vt::core::Error> c = ParsedConfigFromAny(spec, v);
  if (c.second) return c.second;
  return std::move(c.first);
}

std::pair<ParsedConfig, vt::core::Error> ParsedConfigFromAny(const FieldSpecs& specs,
                                                             const Value& v) {
  if (yaml::NodePtr node = yaml::AsNode(v)) {
    Result<Value> r = YAMLToMap(specs, node);
    if (!r.ok()) return {ParsedConfig(Value(), node->line), r.error()};
    return {ParsedConfig(std::move(*r), node->line), {}};
  }
  Result<Value> r = AnyToMap(specs, v);
  if (!r.ok()) return {ParsedConfig(Value()), r.error()};
  return {ParsedConfig(std::move(*r)), {}};
}

}  // namespace morva::docs
