#pragma once

// The logging interface that every morva component, resource and stream receives.

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "morva/internal/value/value.h"
#include "pkg/core/error.h"
#include "pkg/core/sprintf.h"

namespace morva::log {

enum class Level : uint8_t { kTrace, kDebug, kInfo, kWarn, kError, kFatal };

class Modular;
using ModularPtr = std::shared_ptr<Modular>;

// A field value given to With: text, numbers, booleans, errors (kept as their text) and any
// morva value.
template <class T>
value::Value ToFieldValue(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, value::Value>) {
    return v;
  } else if constexpr (std::is_same_v<D, bool>) {
    return value::Value::Bool(v);
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return value::Value();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return value::Value::String(std::string_view(v));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return value::Value::Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<D>) {
    return value::Value::Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    return value::Value::Float(static_cast<double>(v));
  } else if constexpr (std::is_same_v<D, vt::core::Error>) {
    return value::Value::String(v.message());
  } else {
    static_assert(sizeof(D) == 0, "no log field form for this type");
  }
}

// Lines are printf-style: the format is filled with the arguments (Go verbs, see sprintf.h).
// A derived logger (With, WithFields) never changes the one it came from. Safe for use by any
// number of tasks at once.
class Modular {
 public:
  virtual ~Modular() = default;

  template <class... A>
  void Trace(std::string_view format, const A&... args) const {
    Logf(Level::kTrace, format, {vt::core::FmtArg(args)...});
  }
  template <class... A>
  void Debug(std::string_view format, const A&... args) const {
    Logf(Level::kDebug, format, {vt::core::FmtArg(args)...});
  }
  template <class... A>
  void Info(std::string_view format, const A&... args) const {
    Logf(Level::kInfo, format, {vt::core::FmtArg(args)...});
  }
  template <class... A>
  void Warn(std::string_view format, const A&... args) const {
    Logf(Level::kWarn, format, {vt::core::FmtArg(args)...});
  }
  template <class... A>
  void Error(std::string_view format, const A&... args) const {
    Logf(Level::kError, format, {vt::core::FmtArg(args)...});
  }
  // Logs at fatal level (when the level lets it through), then ends the process with status 1.
  template <class... A>
  [[noreturn]] void Fatal(std::string_view format, const A&... args) const {
    Fatalf(format, {vt::core::FmtArg(args)...});
    std::abort();  // Fatalf does not return
  }

  // A logger adding fields given as alternating keys and values: a pair whose key is not text is
  // skipped, and an odd last argument is ignored.
  template <class... A>
  ModularPtr With(const A&... args) const {
    return WithArgs({ToFieldValue(args)...});
  }
  virtual ModularPtr WithArgs(std::vector<value::Value> args) const = 0;
  // A logger adding one text field per entry.
  virtual ModularPtr WithFields(const std::map<std::string, std::string>& fields) const = 0;

  virtual void Logf(Level level, std::string_view format,
                    std::initializer_list<vt::core::FmtArg> args) const = 0;
  [[noreturn]] virtual void Fatalf(std::string_view format,
                                   std::initializer_list<vt::core::FmtArg> args) const = 0;
};

}  // namespace morva::log
