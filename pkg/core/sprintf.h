#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace vt::core {

// One argument of Sprintf. Holds a view of its value; it must not outlive the call.
class FmtArg {
 public:
  enum class Type { kNil, kBool, kInt, kUint, kFloat, kString, kError, kDuration };

  FmtArg(std::nullptr_t) : type_(Type::kNil) {}
  FmtArg(bool v) : type_(Type::kBool), u_(v ? 1 : 0) {}
  template <std::signed_integral T>
  FmtArg(T v) : type_(Type::kInt), i_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v) : type_(Type::kUint), u_(static_cast<uint64_t>(v)) {}
  FmtArg(double v) : type_(Type::kFloat), f_(v) {}
  FmtArg(float v) : type_(Type::kFloat), f_(v) {}
  FmtArg(const char* v) : type_(Type::kString), s_(v == nullptr ? "<nil>" : v) {}
  FmtArg(std::string_view v) : type_(Type::kString), s_(v) {}
  FmtArg(const std::string& v) : type_(Type::kString), s_(v) {}
  FmtArg(const Error& e) : type_(Type::kError), err_(&e) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : type_(Type::kDuration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  // Enumerations print as their integer value.
  template <class T>
  requires std::is_enum_v<T> FmtArg(T v) : FmtArg(static_cast<std::underlying_type_t<T>>(v)) {}

  Type type() const { return type_; }
  bool b() const { return u_ != 0; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  std::string_view s() const { return s_; }
  const Error* err() const { return err_; }

 private:
  Type type_;
  union {
    int64_t i_;
    uint64_t u_;
    double f_;
  };
  std::string_view s_;
  const Error* err_ = nullptr;
};

// Formats like Go's fmt.Sprintf for the verbs %v %s %d %q %x %X %o %b %t %f %e %g %w %c %%, with
// the flags - + # 0 and blank, width and precision. %w formats an error like %v.
std::string SprintfArgs(std::string_view format, std::initializer_list<FmtArg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return SprintfArgs(format, {FmtArg(args)...});
}

// An error whose text is the formatted text and which wraps every Error argument given to %w.
Error ErrorfArgs(std::string_view format, std::initializer_list<FmtArg> args);

template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return ErrorfArgs(format, {FmtArg(args)...});
}

// Go's %v of a float64: shortest representation, exponent form below 1e-4 or from 1e21 on.
std::string FormatFloatV(double v);
// s as a double-quoted literal: a double quote and a backslash get a backslash before them;
// BEL, BS, FF, LF, CR, TAB and VT become \a \b \f \n \r \t \v; other non-printable ASCII and every
// byte that is not valid UTF-8 become \x and two hex digits; other non-printable characters
// become \u and four hex digits (below U+10000) or \U and eight; printable characters, non-ASCII
// ones included, stay as they are. %q uses it.
std::string Quote(std::string_view s);
// Quote, with every character outside ASCII escaped as \u or \U as well. %+q uses it.
std::string QuoteToASCII(std::string_view s);
// The text of a Go string literal: double-quoted with the escapes \a \b \f \n \r \t \v \\ \"
// \xHH \ooo \uHHHH \UHHHHHHHH (so that it reads back what Quote writes), back-quoted (raw, no
// carriage returns kept), or a single-quoted character. Anything else fails with "invalid syntax".
Result<std::string> Unquote(std::string_view s);

}  // namespace vt::core
