#pragma once

#include <utility>

namespace vt::java::optional {

// A value that may be absent. The default value is the empty optional.
template <class T>
class Optional {
 public:
  Optional() = default;

  static Optional Of(T v) {
    Optional o;
    o.v_ = std::move(v);
    o.exists_ = true;
    return o;
  }
  static Optional Empty() { return Optional(); }

  // The value and whether it exists; the zero value of T and false when empty.
  std::pair<T, bool> Get() const { return {exists_ ? v_ : T{}, exists_}; }
  bool Exists() const { return exists_; }
  // Only meaningful when Exists().
  const T& Value() const { return v_; }

 private:
  T v_{};
  bool exists_ = false;
};

}  // namespace vt::java::optional
