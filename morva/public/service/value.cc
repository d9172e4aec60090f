#include "morva/public/service/value.h"

#include <limits>
#include <utility>

#include "morva/internal/value/coerce.h"
#include "morva/internal/value/json.h"
#include "morva/internal/value/type.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/value_impl.h"
#include "pkg/core/sprintf.h"

namespace morva::pub::service {

using value::Kind;
using vt::core::Error;
using vt::core::Result;

namespace {

const value::Value& NullValue() {
  static const auto* v = new value::Value();
  return *v;
}

// Where a change goes: the value itself, or the content of the message it views.
Result<value::Value*> Target(Value& v) {
  Value::Impl& impl = v.MutableImpl();
  if (!impl.msg) return &impl.v;
  return impl.msg->part.AsStructuredMut();
}

Error Expected(std::string_view what, const value::Value& v) {
  return vt::core::Errorf("expected %v, got %v", what, value::ITypeOf(v));
}

}  // namespace

const value::Value& ValueOf(const Value& v) {
  const Value::Impl* impl = v.impl();
  if (impl == nullptr) return NullValue();
  if (!impl->msg) return impl->v;
  Result<const value::Value*> content = impl->msg->part.AsStructured();
  return content.ok() ? **content : NullValue();
}

Value::Value() = default;
Value::Value(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Value::Value(const Value& o) {
  if (o.impl_) impl_ = std::make_unique<Impl>(*o.impl_);
}
Value& Value::operator=(const Value& o) {
  if (this == &o) return *this;
  impl_ = o.impl_ ? std::make_unique<Impl>(*o.impl_) : nullptr;
  return *this;
}
// A moved-from value is null again.
Value::Value(Value&& o) noexcept = default;
Value& Value::operator=(Value&& o) noexcept = default;

Value::Impl& Value::MutableImpl() {
  if (!impl_) impl_ = std::make_unique<Impl>();
  return *impl_;
}
Value::~Value() = default;

Value Value::Bool(bool b) { return WrapValue(value::Value::Bool(b)); }
Value Value::Int(int64_t i) { return WrapValue(value::Value::Int(i)); }
Value Value::Float(double f) { return WrapValue(value::Value::Float(f)); }
Value Value::String(std::string s) { return WrapValue(value::Value::String(std::move(s))); }
Value Value::Bytes(std::string b) {
  return WrapValue(value::Value::ByteString(value::Bytes::Adopt(std::move(b))));
}

Value Value::Array(std::vector<Value> items) {
  value::Array out;
  out.reserve(items.size());
  for (const Value& v : items) out.push_back(ValueOf(v));
  return WrapValue(value::Value::MakeArray(std::move(out)));
}

Value Value::Object(std::map<std::string, Value> members) {
  value::Object out;
  for (auto& m : members) out.emplace(value::Bytes::Adopt(std::string(m.first)), ValueOf(m.second));
  return WrapValue(value::Value::MakeObject(std::move(out)));
}

Result<Value> Value::FromJSON(std::string_view json) {
  VT_ASSIGN_OR_RETURN(value::Value v, value::DecodeJSON(json));
  return WrapValue(std::move(v));
}

Result<std::string> Value::ToJSON() const { return value::EncodeJSON(ValueOf(*this)); }

Value::Type Value::GetType() const {
  const value::Value& v = ValueOf(*this);
  switch (v.kind()) {
    case Kind::kNull:
      return Type::kNull;
    case Kind::kBool:
      return Type::kBool;
    case Kind::kInt:
    case Kind::kUint:
      return Type::kInt;
    case Kind::kFloat:
      return Type::kFloat;
    case Kind::kNumber:
      if (v.number_form() == value::NumberForm::kInteger) return Type::kInt;
      if (v.number_form() == value::NumberForm::kInvalid) return Type::kOther;
      return Type::kFloat;
    case Kind::kString:
      return Type::kString;
    case Kind::kBytes:
      return Type::kBytes;
    case Kind::kTimestamp:
      return Type::kTimestamp;
    case Kind::kArray:
      return Type::kArray;
    case Kind::kObject:
      return Type::kObject;
    default:
      return Type::kOther;
  }
}

std::optional<bool> Value::GetBool() const {
  const value::Value& v = ValueOf(*this);
  if (!v.is(Kind::kBool)) return std::nullopt;
  return v.bool_value();
}

std::optional<int64_t> Value::GetInt() const {
  const value::Value& v = ValueOf(*this);
  switch (v.kind()) {
    case Kind::kInt:
      return v.int_value();
    case Kind::kUint:
      if (v.uint_value() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) break;
      return static_cast<int64_t>(v.uint_value());
    case Kind::kNumber:
      if (v.number_form() == value::NumberForm::kInteger) return v.number_int();
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::optional<double> Value::GetFloat() const {
  const value::Value& v = ValueOf(*this);
  if (GetType() != Type::kInt && GetType() != Type::kFloat) return std::nullopt;
  Result<double> n = value::IGetNumber(v);
  if (!n.ok()) return std::nullopt;
  return *n;
}

std::optional<std::string> Value::GetString() const {
  const value::Value& v = ValueOf(*this);
  if (!v.is(Kind::kString) && !v.is(Kind::kBytes)) return std::nullopt;
  return v.str().str();
}

std::optional<Value> Value::Get(std::string_view key) const {
  const value::Value& v = ValueOf(*this);
  if (!v.is(Kind::kObject)) return std::nullopt;
  const value::Value* m = v.Find(key);
  if (m == nullptr) return std::nullopt;
  return WrapValue(*m);
}

std::vector<std::string> Value::Keys() const {
  const value::Value& v = ValueOf(*this);
  std::vector<std::string> out;
  if (!v.is(Kind::kObject)) return out;
  for (const auto& m : v.object()) out.push_back(m.first.str());
  return out;
}

Error Value::Set(std::string_view key, Value member) {
  value::Value m = ValueOf(member);
  VT_ASSIGN_OR_RETURN(value::Value * t, Target(*this));
  if (t->is_null()) *t = value::Value::MakeObject();
  if (!t->is(Kind::kObject)) return Expected("an object", *t);
  t->mutable_object().insert_or_assign(value::Bytes(key), std::move(m));
  return {};
}

bool Value::Delete(std::string_view key) {
  if (!ValueOf(*this).is(Kind::kObject) || ValueOf(*this).Find(key) == nullptr) return false;
  Result<value::Value*> t = Target(*this);
  if (!t.ok()) return false;
  value::Object& o = (*t)->mutable_object();
  auto it = o.find(key);
  if (it == o.end()) return false;
  o.erase(it);
  return true;
}

size_t Value::Len() const {
  const value::Value& v = ValueOf(*this);
  if (v.is(Kind::kArray)) return v.array().size();
  if (v.is(Kind::kObject)) return v.object().size();
  return 0;
}

std::optional<Value> Value::At(size_t i) const {
  const value::Value& v = ValueOf(*this);
  if (!v.is(Kind::kArray) || i >= v.array().size()) return std::nullopt;
  return WrapValue(v.array()[i]);
}

Error Value::Append(Value item) {
  value::Value it = ValueOf(item);
  VT_ASSIGN_OR_RETURN(value::Value * t, Target(*this));
  if (t->is_null()) *t = value::Value::MakeArray();
  if (!t->is(Kind::kArray)) return Expected("an array", *t);
  t->mutable_array().push_back(std::move(it));
  return {};
}

Error Value::SetAt(size_t i, Value item) {
  value::Value it = ValueOf(item);
  if (!ValueOf(*this).is(Kind::kArray)) return Expected("an array", ValueOf(*this));
  if (i >= ValueOf(*this).array().size()) {
    return vt::core::Errorf("index %v is outside an array of %v items", i,
                            ValueOf(*this).array().size());
  }
  VT_ASSIGN_OR_RETURN(value::Value * t, Target(*this));
  t->mutable_array()[i] = std::move(it);
  return {};
}

bool Value::operator==(const Value& o) const {
  return GetType() == o.GetType() && value::ICompare(ValueOf(*this), ValueOf(o));
}

}  // namespace morva::pub::service
