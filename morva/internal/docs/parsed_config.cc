#include "morva/internal/docs/parsed_config.h"

#include <charconv>

#include "morva/internal/value/coerce.h"
#include "morva/internal/value/type.h"
#include "pkg/core/sprintf.h"

namespace morva::docs {
namespace {

using value::Kind;
using value::Value;
using vt::core::Errorf;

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

vt::core::Result<std::map<std::string, std::string>> ParsedConfig::FieldStringMap(
    const Path& path) const {
  VT_ASSIGN_OR_RETURN(Value v, Find(path));
  if (!v.is(Kind::kObject)) {
    return Errorf("expected field '%v' to be a string map, got %v", FullDotPath(path),
                  value::ValueTypeName(v));
  }
  std::map<std::string, std::string> out;
  for (const auto& [k, e] : v.object()) {
    if (!e.is(Kind::kString)) {
      return Errorf("expected field '%v' to be a string map, found an element of type %v",
                    FullDotPath(path), value::ValueTypeName(e));
    }
    out.emplace(k.str(), e.str().str());
  }
  return out;
}

}  // namespace morva::docs
