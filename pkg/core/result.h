#pragma once

#include <cassert>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>

#include "pkg/core/error.h"

namespace vt::core {

// The result of a fallible call: a value or an error, never both.
template <class T>
class [[nodiscard]] Result {
 public:
  // An empty result holding an error; exists so that results can travel through machinery that
  // default-constructs its values (coroutine operators, futures).
  Result() : err_(Error("empty Result", Kind::kInternal)) {}
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT: implicit by design
    if (!err_) err_ = Error("Result constructed from an empty error", Kind::kInternal);
  }
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : value_(T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & { return Check(), *value_; }
  const T& value() const& { return Check(), *value_; }
  T&& value() && { return Check(), std::move(*value_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  void Check() const {
    if (!value_) {
      assert(false && "value() of a failed Result");
      std::abort();
    }
  }
  std::optional<T> value_;
  Error err_;
};

}  // namespace vt::core

#define VT_CONCAT_INNER_(a, b) a##b
#define VT_CONCAT_(a, b) VT_CONCAT_INNER_(a, b)

// Returns the error of an expression yielding an Error, when there is one.
#define VT_RETURN_IF_ERROR(expr)                          \
  do {                                                    \
    if (::vt::core::Error vt_err_ = (expr); vt_err_) {    \
      return vt_err_;                                     \
    }                                                     \
  } while (0)

// `VT_ASSIGN_OR_RETURN(auto x, Call());` declares x from a Result or returns its error.
#define VT_ASSIGN_OR_RETURN(lhs, expr) \
  VT_ASSIGN_OR_RETURN_IMPL_(VT_CONCAT_(vt_result_, __LINE__), lhs, expr, return)
// The same inside a coroutine.
#define VT_CO_ASSIGN_OR_RETURN(lhs, expr) \
  VT_ASSIGN_OR_RETURN_IMPL_(VT_CONCAT_(vt_result_, __LINE__), lhs, expr, co_return)
#define VT_CO_RETURN_IF_ERROR(expr)                       \
  do {                                                    \
    if (::vt::core::Error vt_err_ = (expr); vt_err_) {    \
      co_return vt_err_;                                  \
    }                                                     \
  } while (0)

#define VT_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr, ret) \
  auto tmp = (expr);                                   \
  if (!tmp.ok()) ret tmp.error();                      \
  lhs = std::move(tmp).value()
