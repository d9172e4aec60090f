/*
 * Converts between the stream's values and the cell bytes of CQL types, in both directions.
 * Writing usually starts at genericValue::MarshalCQL, which first coerces loosely typed input and
 * then hands it to the stricter Marshal; elements of collections go back through MarshalCQL, so
 * they get the same coercions. Reading goes from Unmarshal into a recursive decoder that checks
 * the size of fixed-width cells and limits the nesting depth. One reading overload also draws on a
 * budget of values that the caller owns. Integers are big-endian throughout, and a null is an
 * empty BoundValue, which is not the same as a cell of zero bytes.
 */
#include "morva/internal/impl/cassandra/values.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "morva/internal/value/coerce.h"
#include "morva/internal/value/type.h"
#include "pkg/core/sprintf.h"
#include "pkg/ids/uuid.h"

namespace morva::impl::cassandra {

using value::Kind;
using value::Value;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

namespace {

constexpr int64_t kDateEpoch = int64_t{1} << 31;  // day 2^31 is 1970-01-01
// Decoding a type nested deeper than this returns an error, which bounds the recursion of
// unmarshal.
constexpr int kMaxDepth = 32;

// Writes the low n bytes of v, most significant first, and silently drops the higher ones, so
// range checks belong to the caller. A negative number cast to uint64_t keeps its two's-complement
// form: -2 in two bytes is FF FE.
std::string be(uint64_t v, int n) {
  std::string out(static_cast<size_t>(n), '\0');
  for (int i = n - 1; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

// Does not extend the sign; signExtend does that. Above eight bytes the leading ones would be
// shifted out.
uint64_t readBE(std::string_view b) {
  uint64_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

// The shortest two's-complement form of an integer.
std::string varintBytes(int64_t v) {
  std::string full = be(static_cast<uint64_t>(v), 8);
  size_t i = 0;
  // Stops at 7 so that one byte is left even for 0 and -1.
  while (i < 7) {
    uint8_t b = static_cast<uint8_t>(full[i]);
    uint8_t next = static_cast<uint8_t>(full[i + 1]);
    // A leading byte may go only if the next one still carries the same sign bit. So 127 becomes
    // 7F, but 128 stays 00 80, since 80 alone would read as -128; likewise -129 stays FF 7F.
    if ((b == 0x00 && !(next & 0x80)) || (b == 0xFF && (next & 0x80))) {
      ++i;
    } else {
      break;
    }
  }
  return full.substr(i);
}

// A two's-complement integer of any width in decimal.
std::string varintText(std::string_view b) {
  if (b.empty()) return "0";
  std::vector<uint8_t> mag(b.begin(), b.end());
  bool neg = (mag[0] & 0x80) != 0;
  // Negates in place by inverting the bytes and adding one from the right, carrying on only while
  // a byte wraps to zero. FF 00 becomes 00 FF and then 01 00, a magnitude of 256. The lowest value
  // fits too, because mag is read as unsigned: 80 turns into 80, which is 128.
  if (neg) {
    for (uint8_t& x : mag) x = static_cast<uint8_t>(~x);
    for (size_t i = mag.size(); i-- > 0;) {
      if (++mag[i] != 0) break;
    }
  }
  std::string digits;
  bool zero = false;
  // Each pass is a long division of the whole magnitude by ten, and its remainder is the next
  // digit from the right. For 01 00 the passes give 6, 5 and 2, reversed at the end to 256. The
  // loop ends after the pass that leaves only zero bytes, so a zero still yields one digit.
  while (!zero) {
    uint32_t rem = 0;
    zero = true;
    for (uint8_t& x : mag) {
      uint32_t cur = (rem << 8) | x;
      x = static_cast<uint8_t>(cur / 10);
      rem = cur % 10;
      if (x) zero = false;
    }
    digits.push_back(static_cast<char>('0' + rem));
  }
  if (neg) digits.push_back('-');
  return std::string(digits.rbegin(), digits.rend());
}

// The text of a varint takes a pass over its magnitude per digit.
Error tooWide(const TypeInfo& t, size_t bytes) {
  return Errorf("cql: %s of %d bytes is too wide (at most %d)", TypeName(t),
                static_cast<int64_t>(bytes), static_cast<int64_t>(kMaxVarintBytes));
}

Error cannotMarshal(const Value& v, const TypeInfo& t) {
  return Errorf("can not marshal %s into %s", value::ValueTypeName(v), TypeName(t));
}

// Gives the integer behind a value for the integer column types. Floats and non-integer numbers
// are refused here, not rounded, and strings are parsed.
Result<int64_t> intOf(const Value& v, const TypeInfo& t) {
  switch (v.kind()) {
    case Kind::kInt:
      return v.int_value();
    case Kind::kUint:
      // The cast below would turn a larger unsigned value into a negative one, so it ends in the
      // error after the switch.
      if (v.uint_value() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) break;
      return static_cast<int64_t>(v.uint_value());
    case Kind::kNumber:
      if (v.number_form() == value::NumberForm::kInteger) return v.number_int();
      break;
    case Kind::kString:
      return value::IToInt(v);
    default:
      break;
  }
  return cannotMarshal(v, t);
}

Result<std::string> fixedInt(const Value& v, const TypeInfo& t, int bytes) {
  VT_ASSIGN_OR_RETURN(int64_t i, intOf(v, t));
  // For two bytes lim is 32768, which admits -32768 to 32767. Eight bytes need no check, as any
  // int64_t fits, and the shift by 63 would leave no usable positive limit.
  if (bytes < 8) {
    int64_t lim = int64_t{1} << (bytes * 8 - 1);
    if (i < -lim || i >= lim) return Errorf("marshal %s: value %d out of range", TypeName(t), i);
  }
  return be(static_cast<uint64_t>(i), bytes);
}

Result<std::string> uuidBytes(const Value& v, const TypeInfo& t) {
  if (!v.is(Kind::kString) && !v.is(Kind::kBytes)) return cannotMarshal(v, t);
  std::string_view s = v.str().view();
  // Only a byte string of length 16 counts as a raw UUID. A text string of 16 characters is still
  // parsed as text, as are byte strings of other lengths.
  if (v.is(Kind::kBytes) && s.size() == 16) return std::string(s);
  VT_ASSIGN_OR_RETURN(vt::ids::UUID u, vt::ids::ParseUUID(s));
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

// Copies 16 bytes without looking at the length, so the caller must have checked it, as unmarshal
// does.
std::string uuidText(std::string_view b) {
  vt::ids::UUID u;
  std::memcpy(u.data(), b.data(), u.size());
  return vt::ids::FormatUUID(u);
}

// The length of the result, 4 or 16 bytes, is what tells the address family when the cell is read
// back.
Result<std::string> inetBytes(const Value& v, const TypeInfo& t) {
  if (!v.is(Kind::kString)) return cannotMarshal(v, t);
  std::string s(v.str().view());
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  return Errorf("invalid IP address %q", s);
}

// Encodes a decimal as a four-byte scale followed by the unscaled integer as a varint. The text
// -12.50 gives the digits -1250 and scale 2, hence 00 00 00 02 FB 1E. Trailing zeros count towards
// the scale, so 12.50 and 12.5 are written differently.
Result<std::string> decimalBytes(const Value& v, const TypeInfo& t) {
  std::string text;
  if (v.is(Kind::kNumber)) {
    text = std::string(v.number_text());
  } else if (v.is(Kind::kString)) {
    text = std::string(v.str().view());
  } else if (v.is(Kind::kInt)) {
    text = std::to_string(v.int_value());
  } else {
    return cannotMarshal(v, t);
  }
  std::string digits;
  int32_t scale = 0;
  bool point = false;
  size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    if (text[i] == '-') digits.push_back('-');
    ++i;
  }
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      digits.push_back(c);
      if (point) ++scale;
    } else {
      // A second point, an exponent such as the one in 1e5, or a space ends up here.
      return Errorf("can not marshal %q into decimal", text);
    }
  }
  Value unscaled = Value::String(digits);
  // The unscaled part has to fit an int64_t, which is narrower than what unmarshal can read back
  // from a decimal cell.
  Result<int64_t> u = value::IToInt(unscaled);
  if (!u.ok()) return Errorf("can not marshal %q into decimal: too many digits", text);
  return be(static_cast<uint32_t>(scale), 4) + varintBytes(*u);
}

Result<std::string> collection(const TypeInfo& t, const Value& v, int depth);

Result<BoundValue> marshal(const TypeInfo& t, const Value& v, int depth) {
  if (depth > kMaxDepth) return Error("cql: value nested too deeply");
  // Tested before the type is looked at, so null is accepted for every column type and never
  // reaches a conversion.
  if (v.is_null()) return BoundValue();
  switch (t.id) {
    case TypeID::kAscii:
    case TypeID::kVarchar:
      if (v.is(Kind::kString) || v.is(Kind::kBytes)) return BoundValue(std::string(v.str().view()));
      return cannotMarshal(v, t);
    case TypeID::kBlob:
      if (v.is(Kind::kString) || v.is(Kind::kBytes)) return BoundValue(std::string(v.str().view()));
      return cannotMarshal(v, t);
    case TypeID::kBoolean:
      if (v.is(Kind::kBool)) return BoundValue(std::string(1, v.bool_value() ? '\1' : '\0'));
      return cannotMarshal(v, t);
    case TypeID::kBigint:
    case TypeID::kCounter:
    case TypeID::kTime: {
      VT_ASSIGN_OR_RETURN(std::string b, fixedInt(v, t, 8));
      return BoundValue(std::move(b));
    }
    case TypeID::kInt: {
      VT_ASSIGN_OR_RETURN(std::string b, fixedInt(v, t, 4));
      return BoundValue(std::move(b));
    }
    case TypeID::kSmallint: {
      VT_ASSIGN_OR_RETURN(std::string b, fixedInt(v, t, 2));
      return BoundValue(std::move(b));
    }
    case TypeID::kTinyint: {
      VT_ASSIGN_OR_RETURN(std::string b, fixedInt(v, t, 1));
      return BoundValue(std::move(b));
    }
    case TypeID::kVarint: {
      VT_ASSIGN_OR_RETURN(int64_t i, intOf(v, t));
      return BoundValue(varintBytes(i));
    }
    case TypeID::kDouble: {
      if (v.is(Kind::kFloat)) {
        double d = v.float_value();
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        return BoundValue(be(bits, 8));
      }
      VT_ASSIGN_OR_RETURN(double d, value::IGetNumber(v));
      // The second call takes the branch above because the value is now a float, so this recurses
      // only once.
      return marshal(t, Value::Float(d), depth);
    }
    case TypeID::kFloat: {
      VT_ASSIGN_OR_RETURN(float f, value::IGetFloat32(v));
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      return BoundValue(be(bits, 4));
    }
    case TypeID::kTimestamp: {
      if (v.is(Kind::kTimestamp)) {
        const value::Timestamp& ts = v.timestamp();
        // Anything finer than a millisecond is dropped.
        int64_t ms = ts.unix_seconds() * 1000 + ts.nanos() / 1'000'000;
        return BoundValue(be(static_cast<uint64_t>(ms), 8));
      }
      // A plain integer is taken as milliseconds already. MarshalCQL never gets here with one,
      // because it turns its input into a timestamp first.
      if (v.is(Kind::kInt)) return BoundValue(be(static_cast<uint64_t>(v.int_value()), 8));
      return cannotMarshal(v, t);
    }
    case TypeID::kDate: {
      Result<value::Timestamp> ts = value::IGetTimestamp(v);
      // A bare date such as 2024-05-01 is not a full RFC 3339 time, so a string that failed to
      // convert is tried again as midnight UTC of that day.
      if (!ts.ok() && v.is(Kind::kString)) {
        ts = value::Timestamp::ParseRFC3339(std::string(v.str().view()) + "T00:00:00Z");
      }
      if (!ts.ok()) return cannotMarshal(v, t);
      int64_t secs = ts->unix_seconds();
      // Rounds down instead of towards zero, so times before 1970 fall on the right day: -1 second
      // gives day -1, where plain division would give day 0.
      int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
      return BoundValue(be(static_cast<uint64_t>(days + kDateEpoch), 4));
    }
    case TypeID::kUUID:
    case TypeID::kTimeUUID: {
      VT_ASSIGN_OR_RETURN(std::string b, uuidBytes(v, t));
      return BoundValue(std::move(b));
    }
    case TypeID::kInet: {
      VT_ASSIGN_OR_RETURN(std::string b, inetBytes(v, t));
      return BoundValue(std::move(b));
    }
    case TypeID::kDecimal: {
      VT_ASSIGN_OR_RETURN(std::string b, decimalBytes(v, t));
      return BoundValue(std::move(b));
    }
    case TypeID::kList:
    case TypeID::kSet:
    case TypeID::kMap:
    case TypeID::kTuple:
    case TypeID::kUDT: {
      VT_ASSIGN_OR_RETURN(std::string b, collection(t, v, depth));
      return BoundValue(std::move(b));
    }
    // These two have no encoding here and end in the error below, although unmarshal returns their
    // cells as raw bytes.
    case TypeID::kCustom:
    case TypeID::kDuration:
      break;
  }
  return cannotMarshal(v, t);
}

// Writes a length and then the bytes, with length -1 and no bytes for null. An empty string has
// length 0, so the two stay distinct.
void appendBytes(std::string& out, const BoundValue& b) {
  if (!b) {
    out += be(0xFFFFFFFFu, 4);
    return;
  }
  out += be(b->size(), 4);
  out += *b;
}

// Elements of collections go through the same conversions as bound values.
Result<BoundValue> element(const TypeInfo& t, const Value& v, int depth) {
  // Calling marshal directly would skip the coercions: a number in a list of varchar would be
  // refused instead of being written as text.
  genericValue g{v};
  if (depth > kMaxDepth) return Error("cql: value nested too deeply");
  return g.MarshalCQL(t);
}

// Builds the body of a collection cell. Lists, sets and maps start with a count, while tuples and
// user types do not, since their type fixes the number of items. The int list [1, null] becomes 00
// 00 00 02, 00 00 00 04, 00 00 00 01, FF FF FF FF. Set items are written in array order with
// duplicates kept.
Result<std::string> collection(const TypeInfo& t, const Value& v, int depth) {
  std::string out;
  if (t.id == TypeID::kList || t.id == TypeID::kSet || t.id == TypeID::kTuple) {
    if (!v.is(Kind::kArray)) return cannotMarshal(v, t);
    const value::Array& a = v.array();
    if (t.id != TypeID::kTuple) out += be(a.size(), 4);
    if (t.id == TypeID::kTuple && a.size() != t.elems.size()) {
      return Errorf("cannot marshal %d values into %s", a.size(), TypeName(t));
    }
    for (size_t i = 0; i < a.size(); ++i) {
      const TypeInfo& et = t.id == TypeID::kTuple ? t.elems[i] : t.elems.at(0);
      VT_ASSIGN_OR_RETURN(BoundValue b, element(et, a[i], depth + 1));
      appendBytes(out, b);
    }
    return out;
  }
  if (!v.is(Kind::kObject)) return cannotMarshal(v, t);
  const value::Object& o = v.object();
  if (t.id == TypeID::kMap) {
    out += be(o.size(), 4);
    for (const auto& kv : o) {
      // Object keys are strings, so a key for another type has to be convertible from text: "5"
      // works for an int key, while a boolean key is refused.
      VT_ASSIGN_OR_RETURN(BoundValue k, element(t.elems.at(0), Value::String(kv.first), depth + 1));
      VT_ASSIGN_OR_RETURN(BoundValue b, element(t.elems.at(1), kv.second, depth + 1));
      appendBytes(out, k);
      appendBytes(out, b);
    }
    return out;
  }
  for (size_t i = 0; i < t.fields.size(); ++i) {
    const Value* f = v.Find(t.fields[i]);
    // A field the object lacks is written as null, and object keys that name no field are ignored.
    // The lists fields and elems run in parallel.
    VT_ASSIGN_OR_RETURN(BoundValue b, element(t.elems[i], f ? *f : Value(), depth + 1));
    appendBytes(out, b);
  }
  return out;
}

Result<Value> unmarshal(const TypeInfo& t, std::string_view b, int depth, size_t* budget);

// Takes n values from the budget, when there is one.
Error charge(size_t* budget, size_t n) {
  if (!budget) return Error();
  // Compared before subtracting because size_t would wrap round. On failure the budget is left as
  // it was.
  if (n > *budget) return Error("cql: rows decode to more values than their bytes can hold");
  *budget -= n;
  return Error();
}

Result<Value> unmarshalItems(const TypeInfo& t, std::string_view b, int depth, size_t* budget) {
  Reader r(b);
  if (t.id == TypeID::kList || t.id == TypeID::kSet) {
    VT_ASSIGN_OR_RETURN(int32_t n, r.Int());
    // Each item needs at least its four-byte length, so a larger count cannot be true. With 40
    // bytes left at most 10 items pass, which keeps a forged count from causing a huge reserve.
    if (n < 0 || static_cast<size_t>(n) > r.left() / 4) return Error("cql: malformed collection");
    VT_RETURN_IF_ERROR(charge(budget, static_cast<size_t>(n)));
    value::Array a;
    a.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      VT_ASSIGN_OR_RETURN(std::optional<std::string_view> e, r.Bytes());
      if (!e) {
        a.push_back(Value());
        continue;
      }
      VT_ASSIGN_OR_RETURN(Value ev, unmarshal(t.elems.at(0), *e, depth + 1, budget));
      a.push_back(std::move(ev));
    }
    return Value::MakeArray(std::move(a));
  }
  if (t.id == TypeID::kMap) {
    VT_ASSIGN_OR_RETURN(int32_t n, r.Int());
    // An entry is two length-prefixed items, hence at least eight bytes.
    if (n < 0 || static_cast<size_t>(n) > r.left() / 8) return Error("cql: malformed map");
    VT_RETURN_IF_ERROR(charge(budget, 2 * static_cast<size_t>(n)));
    value::Object o;
    for (int32_t i = 0; i < n; ++i) {
      VT_ASSIGN_OR_RETURN(std::optional<std::string_view> k, r.Bytes());
      VT_ASSIGN_OR_RETURN(std::optional<std::string_view> e, r.Bytes());
      Value kv, ev;
      if (k) {
        VT_ASSIGN_OR_RETURN(kv, unmarshal(t.elems.at(0), *k, depth + 1, budget));
      }
      if (e) {
        VT_ASSIGN_OR_RETURN(ev, unmarshal(t.elems.at(1), *e, depth + 1, budget));
      }
      // Keys become text whatever their type, a null key included. If two keys give the same text,
      // the later entry replaces the earlier one.
      o.insert_or_assign(value::Bytes(value::IToString(kv)), std::move(ev));
    }
    return Value::MakeObject(std::move(o));
  }
  // Tuples and user types: one value per element, possibly fewer for a type grown since.
  VT_RETURN_IF_ERROR(charge(budget, t.elems.size()));
  // The charge above covers every element of the type, even those absent from the cell, because
  // each still produces a null. An empty cell can therefore cost as much as a full one.
  value::Array a;
  value::Object o;
  for (size_t i = 0; i < t.elems.size(); ++i) {
    Value ev;
    if (r.left() > 0) {
      VT_ASSIGN_OR_RETURN(std::optional<std::string_view> e, r.Bytes());
      if (e) {
        VT_ASSIGN_OR_RETURN(ev, unmarshal(t.elems[i], *e, depth + 1, budget));
      }
    }
    if (t.id == TypeID::kTuple) {
      a.push_back(std::move(ev));
    } else {
      o.insert_or_assign(value::Bytes(t.fields.at(i)), std::move(ev));
    }
  }
  if (t.id == TypeID::kTuple) return Value::MakeArray(std::move(a));
  return Value::MakeObject(std::move(o));
}

Error badSize(const TypeInfo& t, size_t n) {
  return Errorf("cql: %s value of %d bytes", TypeName(t), n);
}

int64_t signExtend(std::string_view b) {
  uint64_t v = readBE(b);
  size_t bits = b.size() * 8;
  // Fills the bits above the cell's own width with its sign bit, so the two bytes FF 7F give -129.
  // Eight bytes skip this, as shifting by 64 is undefined. The cell must not be empty, or bits - 1
  // would wrap.
  if (bits < 64 && (v >> (bits - 1)) & 1) v |= ~uint64_t{0} << bits;
  return static_cast<int64_t>(v);
}

// Decodes one non-null cell; nulls inside collections are handled by unmarshalItems before it
// calls here. The same budget pointer travels down the whole recursion, so nested collections all
// draw on one count.
Result<Value> unmarshal(const TypeInfo& t, std::string_view b, int depth, size_t* budget) {
  if (depth > kMaxDepth) return Error("cql: value nested too deeply");
  // Must run before a fixed-width cell is read. It also turns an empty cell into an error for
  // those types.
  auto fixed = [&](size_t n) -> Error { return b.size() == n ? Error() : badSize(t, b.size()); };
  switch (t.id) {
    case TypeID::kAscii:
    case TypeID::kVarchar:
      return Value::String(b);
    case TypeID::kBlob:
    case TypeID::kCustom:
    case TypeID::kDuration:
      return Value::ByteString(value::Bytes(b));
    case TypeID::kBoolean:
      VT_RETURN_IF_ERROR(fixed(1));
      return Value::Bool(b[0] != 0);
    case TypeID::kBigint:
    case TypeID::kCounter:
    case TypeID::kTime:
      VT_RETURN_IF_ERROR(fixed(8));
      return Value::Int(signExtend(b));
    case TypeID::kInt:
      VT_RETURN_IF_ERROR(fixed(4));
      return Value::Int(signExtend(b));
    case TypeID::kSmallint:
      VT_RETURN_IF_ERROR(fixed(2));
      return Value::Int(signExtend(b));
    case TypeID::kTinyint:
      VT_RETURN_IF_ERROR(fixed(1));
      return Value::Int(signExtend(b));
    case TypeID::kVarint:
      // Up to eight bytes fit an Int. Wider cells become number text, such as 9223372036854775808
      // from the nine bytes 00 80 and seven zeros, and an empty cell reads as 0.
      if (b.size() <= 8 && !b.empty()) return Value::Int(signExtend(b));
      if (b.size() > kMaxVarintBytes) return tooWide(t, b.size());
      return Value::Number(varintText(b));
    case TypeID::kDecimal: {
      if (b.size() < 4) return badSize(t, b.size());
      if (b.size() - 4 > kMaxVarintBytes) return tooWide(t, b.size() - 4);
      int32_t scale = static_cast<int32_t>(readBE(b.substr(0, 4)));
      std::string digits = varintText(b.substr(4));
      bool neg = !digits.empty() && digits[0] == '-';
      // The sign is taken off so that padding zeros go between it and the digits, and is put back
      // at the end.
      if (neg) digits.erase(0, 1);
      if (scale > 0) {
        // The scale comes from the cell and sets how many zeros are added, so without a limit a
        // few bytes could ask for gigabytes of text.
        if (scale > 4096) return Error("cql: decimal scale out of range");
        if (digits.size() <= static_cast<size_t>(scale)) {
          // Pads until one digit stands before the point. An unscaled -5 with scale 3 gives 0005,
          // then 0.005, and finally -0.005.
          digits.insert(0, static_cast<size_t>(scale) - digits.size() + 1, '0');
        }
        digits.insert(digits.size() - static_cast<size_t>(scale), ".");
      } else if (scale < 0) {
        // The limit also keeps the negation below from overflowing on the lowest int32_t.
        if (scale < -4096) return Error("cql: decimal scale out of range");
        digits.append(static_cast<size_t>(-scale), '0');
      }
      return Value::Number((neg ? "-" : "") + digits);
    }
    case TypeID::kDouble: {
      VT_RETURN_IF_ERROR(fixed(8));
      uint64_t bits = readBE(b);
      double d;
      std::memcpy(&d, &bits, 8);
      return Value::Float(d);
    }
    case TypeID::kFloat: {
      VT_RETURN_IF_ERROR(fixed(4));
      uint32_t bits = static_cast<uint32_t>(readBE(b));
      float f;
      std::memcpy(&f, &bits, 4);
      return Value::Float(f);
    }
    case TypeID::kTimestamp: {
      VT_RETURN_IF_ERROR(fixed(8));
      int64_t ms = signExtend(b);
      // Rounds seconds down so that the nanoseconds are never negative: -1 ms becomes second -1
      // plus 999,000,000 ns.
      int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
      return Value::Time(value::Timestamp::FromUnix(secs, (ms - secs * 1000) * 1'000'000));
    }
    case TypeID::kDate: {
      VT_RETURN_IF_ERROR(fixed(4));
      // The day number is unsigned, so it is read without sign extension. 80 00 00 00 gives day 0
      // and 7F FF FF FF the day before.
      int64_t days = static_cast<int64_t>(readBE(b)) - kDateEpoch;
      return Value::Time(value::Timestamp::FromUnix(days * 86400, 0));
    }
    case TypeID::kUUID:
    case TypeID::kTimeUUID:
      VT_RETURN_IF_ERROR(fixed(16));
      return Value::String(uuidText(b));
    case TypeID::kInet: {
      char buf[INET6_ADDRSTRLEN];
      if (b.size() == 4 && inet_ntop(AF_INET, b.data(), buf, sizeof(buf)))
        return Value::String(buf);
      if (b.size() == 16 && inet_ntop(AF_INET6, b.data(), buf, sizeof(buf))) {
        return Value::String(buf);
      }
      return badSize(t, b.size());
    }
    case TypeID::kList:
    case TypeID::kSet:
    case TypeID::kMap:
    case TypeID::kTuple:
    case TypeID::kUDT:
      return unmarshalItems(t, b, depth, budget);
  }
  return Errorf("cql: cannot decode %s", TypeName(t));
}

}  // namespace

// Coerces the value to suit the column before Marshal encodes it. Any non-null value can go into a
// varchar as text, but ascii falls to the default case, where only strings and byte strings are
// accepted.
Result<BoundValue> genericValue::MarshalCQL(const TypeInfo& info) const {
  switch (info.id) {
    case TypeID::kDouble: {
      if (v.is_null()) return BoundValue();
      VT_ASSIGN_OR_RETURN(double d, value::IGetNumber(v));
      return Marshal(info, Value::Float(d));
    }
    case TypeID::kFloat: {
      if (v.is_null()) return BoundValue();
      VT_ASSIGN_OR_RETURN(float f, value::IGetFloat32(v));
      return Marshal(info, Value::Float(f));
    }
    case TypeID::kTimestamp: {
      if (v.is_null()) return BoundValue();
      VT_ASSIGN_OR_RETURN(value::Timestamp ts, value::IGetTimestamp(v));
      return Marshal(info, Value::Time(ts));
    }
    case TypeID::kVarchar:
      // Without this test null would be written as text instead of as a null cell.
      if (v.is_null()) return BoundValue();
      return Marshal(info, Value::String(value::IToString(v)));
    default:
      // A decimal takes number text as it stands: read as an integer it would lose its fraction.
      if (v.is(Kind::kNumber) && info.id != TypeID::kDecimal) {
        VT_ASSIGN_OR_RETURN(int64_t i, value::IGetInt(v));
        return Marshal(info, Value::Int(i));
      }
      return Marshal(info, v);
  }
}

Result<BoundValue> Marshal(const TypeInfo& info, const Value& v) { return marshal(info, v, 0); }

// Sets no limit on the number of decoded values; the nesting and size checks still hold.
Result<Value> Unmarshal(const TypeInfo& info, std::string_view cell) {
  return unmarshal(info, cell, 0, nullptr);
}

// Charges one value for the cell itself, and its collections charge for their items as they are
// decoded. The budget is reduced in place, so passing the same variable for many cells limits
// their total. What was charged before an error is not given back.
Result<Value> Unmarshal(const TypeInfo& info, std::string_view cell, size_t& budget) {
  VT_RETURN_IF_ERROR(charge(&budget, 1));
  return unmarshal(info, cell, 0, &budget);
}

}  // namespace morva::impl::cassandra
