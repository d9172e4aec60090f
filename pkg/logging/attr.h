#pragma once

// Log attributes: a key and a typed value. Shared by the logger, its handlers and the metric tag
// sets, which render the same values as text.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/timefmt.h"

namespace vt::logging {

enum class ValueKind : uint8_t {
  kAny,
  kBool,
  kDuration,
  kFloat64,
  kInt64,
  kString,
  kTime,
  kUint64,
  kGroup,
  kLogValuer,
};

struct Attr;
class Value;

// The time value written as the zero time of the calendar, "0001-01-01T00:00:00Z" (the build
// time of an executable that recorded none).
inline constexpr core::WallTime kZeroTime = core::WallTime::min();

// An arbitrary value that writes its own JSON form (a list, a record of named fields, ...).
class AnyValue {
 public:
  virtual ~AnyValue() = default;
  // Appends one complete JSON value.
  virtual void AppendJSON(std::string* out) const = 0;
  // The value as text, as tag sets and text handlers show it.
  virtual std::string Text() const = 0;
};

// A value resolved only when a line is actually written.
class LogValuer {
 public:
  virtual ~LogValuer() = default;
  virtual Value LogValue() const = 0;
};

// A typed attribute value. Default-constructed, it is the empty "any" value (JSON null).
class Value {
 public:
  Value() = default;

  static Value String(std::string s);
  static Value Int64(int64_t v);
  static Value Uint64(uint64_t v);
  static Value Float64(double v);
  static Value Bool(bool v);
  static Value Duration(core::Duration d);
  static Value Time(core::WallTime t);
  static Value Group(std::vector<Attr> attrs);
  static Value Any(std::shared_ptr<const AnyValue> v);
  static Value Lazy(std::shared_ptr<const LogValuer> v);
  // An error as an any value: written as its message text; no error gives the empty value.
  static Value Err(const core::Error& err);
  // A list of text as an any value: a JSON array of strings, or null when absent.
  static Value Strings(std::optional<std::vector<std::string>> list);

  ValueKind kind() const { return kind_; }
  bool IsEmpty() const { return kind_ == ValueKind::kAny && ptr_ == nullptr; }

  const std::string& str() const { return str_; }
  int64_t int64() const { return num_.i; }
  uint64_t uint64() const { return num_.u; }
  double float64() const { return num_.f; }
  bool boolean() const { return num_.b; }
  core::Duration duration() const { return core::Duration(num_.i); }
  core::WallTime time() const { return core::WallTime(core::Duration(num_.i)); }
  // Only for kGroup.
  const std::vector<Attr>& group() const;
  // Only for kAny; nullptr for the empty value.
  const AnyValue* any() const;
  // Only for kLogValuer.
  const LogValuer* log_valuer() const;

  // Follows lazy values to the value they produce (a bounded number of steps).
  Value Resolve() const;

  // Text form: text unchanged, booleans true/false, integers in decimal, durations as Go prints
  // them ("1.5s"), times in RFC 3339, other kinds in their JSON form.
  std::string Text() const;

  // Appends the JSON form of the value. Lazy values are resolved first; a group is written as an
  // object of its non-empty attributes.
  void AppendJSON(std::string* out) const;

  bool Equal(const Value& o) const;

 private:
  ValueKind kind_ = ValueKind::kAny;
  union {
    int64_t i;
    uint64_t u;
    double f;
    bool b;
  } num_{0};
  std::string str_;
  std::shared_ptr<const void> ptr_;  // group list, AnyValue or LogValuer
};

struct Attr {
  std::string key;
  Value value;

  Attr() = default;
  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}

  // An attribute with empty key and empty value, which lines leave out.
  bool IsEmpty() const { return key.empty() && value.IsEmpty(); }
  bool Equal(const Attr& o) const { return key == o.key && value.Equal(o.value); }
};

Attr StringAttr(std::string key, std::string v);
Attr Int64Attr(std::string key, int64_t v);
Attr IntAttr(std::string key, int64_t v);
Attr Uint64Attr(std::string key, uint64_t v);
Attr Float64Attr(std::string key, double v);
Attr BoolAttr(std::string key, bool v);
Attr DurationAttr(std::string key, core::Duration d);
Attr TimeAttr(std::string key, core::WallTime t);
Attr GroupAttr(std::string key, std::vector<Attr> attrs);
Attr AnyAttr(std::string key, std::shared_ptr<const AnyValue> v);

// Appends s as a JSON string: quotes, backslashes and control characters escaped, invalid UTF-8
// replaced by U+FFFD.
void AppendJSONString(std::string* out, std::string_view s);
// s with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// Appends `"key":value` of a non-empty attribute, preceded by a comma when *need_comma is set.
// Groups without attributes are left out and groups with an empty key are written in place.
void AppendAttrJSON(std::string* out, const Attr& attr, bool* need_comma);
// Appends a double as JSON writes it (shortest form; exponent form below 1e-6 and from 1e21).
// NaN and infinities, which JSON cannot hold, are written as the strings "NaN", "+Inf", "-Inf".
void AppendJSONFloat(std::string* out, double v);
// RFC 3339 with up to nine fraction digits (trailing zeros dropped) in the process's local zone.
void AppendLocalRFC3339Nano(std::string* out, core::WallTime t);

// Converts one argument of a "key, value" pair to a Value.
template <class T>
Value ToValue(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Value>) {
    return std::forward<T>(v);
  } else if constexpr (std::is_same_v<D, bool>) {
    return Value::Bool(v);
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return Value::String(std::string(std::string_view(v)));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Value::Int64(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<D>) {
    return Value::Uint64(static_cast<uint64_t>(v));
  } else if constexpr (std::is_enum_v<D>) {
    return Value::Int64(static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    return Value::Float64(static_cast<double>(v));
  } else if constexpr (std::is_same_v<D, core::Error>) {
    return Value::Err(v);
  } else if constexpr (std::is_same_v<D, std::vector<std::string>>) {
    return Value::Strings(std::forward<T>(v));
  } else if constexpr (std::is_same_v<D, std::vector<Attr>>) {
    return Value::Group(std::forward<T>(v));
  } else if constexpr (requires { std::chrono::duration_cast<core::Duration>(v); }) {
    return Value::Duration(std::chrono::duration_cast<core::Duration>(v));
  } else if constexpr (requires {
                         std::chrono::time_point_cast<core::Duration>(v).time_since_epoch();
                         requires std::is_same_v<typename D::clock, std::chrono::system_clock>;
                       }) {
    return Value::Time(std::chrono::time_point_cast<core::Duration>(v));
  } else if constexpr (requires { std::shared_ptr<const AnyValue>(v); }) {
    return Value::Any(std::shared_ptr<const AnyValue>(std::forward<T>(v)));
  } else if constexpr (requires { std::shared_ptr<const LogValuer>(v); }) {
    return Value::Lazy(std::shared_ptr<const LogValuer>(std::forward<T>(v)));
  } else {
    static_assert(sizeof(D) == 0, "no log value form for this type");
  }
}

namespace internal {

inline void AppendArgs(std::vector<Attr>&) {}

template <class K, class V, class... Rest>
void AppendKeyValue(std::vector<Attr>& out, K&& k, V&& v, Rest&&... rest);

template <class A, class... Rest>
void AppendArgs(std::vector<Attr>& out, A&& a, Rest&&... rest) {
  if constexpr (std::is_same_v<std::remove_cvref_t<A>, Attr>) {
    out.push_back(std::forward<A>(a));
    AppendArgs(out, std::forward<Rest>(rest)...);
  } else {
    static_assert(std::is_convertible_v<A, std::string_view>,
                  "a log argument is an Attr or a key text followed by its value");
    if constexpr (sizeof...(Rest) == 0) {
      static_assert(sizeof...(Rest) != 0, "a log key must be followed by its value");
    } else {
      AppendKeyValue(out, std::forward<A>(a), std::forward<Rest>(rest)...);
    }
  }
}

template <class K, class V, class... Rest>
void AppendKeyValue(std::vector<Attr>& out, K&& k, V&& v, Rest&&... rest) {
  out.emplace_back(std::string(std::string_view(k)), ToValue(std::forward<V>(v)));
  AppendArgs(out, std::forward<Rest>(rest)...);
}

}  // namespace internal

// Builds an attribute list from arguments, each an Attr or a key text followed by its value:
//   Args("topic", topic, Error(err), "n", 3)
template <class... A>
std::vector<Attr> Args(A&&... args) {
  std::vector<Attr> out;
  out.reserve(sizeof...(A) + 2);
  internal::AppendArgs(out, std::forward<A>(args)...);
  return out;
}

}  // namespace vt::logging
