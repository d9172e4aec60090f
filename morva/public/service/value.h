#pragma once

// The structured content of a message (Message::AsStructured and friends), of a mapping's result
// and of metadata values stored as they are: null, a bool, a number, text, bytes, a timestamp,
// an array or an object with text keys.
//
// A Value is a value of its own: copies are independent (copying is cheap; containers are
// copied on their first change). The one exception is what Message::AsStructuredMut returns: a
// view of that message's content, whose changes (Set, Delete, Append, SetAt) change the message
// itself and whose reads see its current content; copies of such a view are views too.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::pub::service {

class Value {
 public:
  enum class Type {
    kNull,
    kBool,
    kInt,
    kFloat,
    kString,
    kBytes,
    kTimestamp,
    kArray,
    kObject,
    kOther
  };

  // Null.
  Value();
  Value(const Value& o);
  Value& operator=(const Value& o);
  Value(Value&& o) noexcept;
  Value& operator=(Value&& o) noexcept;
  ~Value();

  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Float(double f);
  static Value String(std::string s);
  static Value Bytes(std::string b);
  static Value Array(std::vector<Value> items = {});
  static Value Object(std::map<std::string, Value> members = {});
  // One JSON document; numbers keep their text.
  static vt::core::Result<Value> FromJSON(std::string_view json);

  // Compact JSON, object keys in byte order; bytes as base64.
  vt::core::Result<std::string> ToJSON() const;

  // kInt for whole numbers (also kept as JSON number text), kFloat for the other numbers.
  Type GetType() const;
  bool IsNull() const { return GetType() == Type::kNull; }
  std::optional<bool> GetBool() const;
  // A whole number within the signed 64-bit range.
  std::optional<int64_t> GetInt() const;
  // Any number.
  std::optional<double> GetFloat() const;
  // Text or bytes.
  std::optional<std::string> GetString() const;

  // Objects: the member (a value of its own), the keys in byte order.
  std::optional<Value> Get(std::string_view key) const;
  std::vector<std::string> Keys() const;
  // Fails with "expected an object, got <type>" unless this is an object (a null becomes one).
  vt::core::Error Set(std::string_view key, Value v);
  // Whether a member was removed.
  bool Delete(std::string_view key);

  // Arrays: the number of items (of members for an object; 0 otherwise) and the item.
  size_t Len() const;
  std::optional<Value> At(size_t i) const;
  // Fail with "expected an array, got <type>" unless this is an array (a null becomes one for
  // Append); SetAt fails too for an index not below Len.
  vt::core::Error Append(Value v);
  vt::core::Error SetAt(size_t i, Value v);

  // Same type and same content (objects member by member, numbers by their value).
  bool operator==(const Value& o) const;
  bool operator!=(const Value& o) const { return !(*this == o); }

  struct Impl;
  explicit Value(std::unique_ptr<Impl> impl);
  // None for a null made by Value() or left by a move.
  const Impl* impl() const { return impl_.get(); }
  Impl& MutableImpl();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace morva::pub::service
