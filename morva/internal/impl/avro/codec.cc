/*
 * Turns an Avro schema into a graph of nodes and uses it to move values between their in-memory
 * form, Avro binary, JSON text and the single-object encoding. Codec::Parse runs the steps in a
 * fixed order: compile the nodes, work out least sizes, encode field defaults, then write the
 * canonical schema and its fingerprint. After that the graph is just read: Decoder walks it to
 * pull a value out of a Reader, and Encoder walks it to append bytes to a string. Both textual
 * forms go through binary, so checks, defaults and union choices live in one place. Nodes point at
 * each other with raw pointers and are owned by the codec's nodes_, which lets a recursive schema
 * be a cyclic graph.
 */
#include "morva/internal/impl/avro/codec.h"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "morva/internal/value/json.h"
#include "pkg/core/sprintf.h"
#include "pkg/schemaregistry/avrotype/avro_type.h"

namespace morva::impl::avro {

using value::Value;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
namespace at = vt::schemaregistry::avrotype;

// Selects which members of a Node carry meaning. Decoder, Encoder, Canonical and MinOf each switch
// on it, so a new value needs a case in all of them; the default branches of Canonical and MinOf
// would otherwise treat it as a one-byte primitive.
enum class T : uint8_t {
  kNull,
  kBoolean,
  kInt,
  kLong,
  kFloat,
  kDouble,
  kBytes,
  kString,
  kRecord,
  kEnum,
  kArray,
  kMap,
  kUnion,
  kFixed,
};

// Set when the schema's annotation sits on a base type that supports it. It changes what the
// decoder produces, and then just when logical_types is on; the encoder ignores it and takes the
// plain number or bytes.
enum class Logical : uint8_t { kNone, kTimestampMillis, kTimestampMicros, kDate, kDecimal };

// One record field. Order within Node::fields is the wire order, since the binary form carries no
// field names or tags.
struct FieldNode {
  std::string name;
  const Node* type = nullptr;
  // Needed beside default_binary because an encoded default can be empty: a field of type null
  // with default null takes zero bytes.
  bool has_default = false;
  std::string default_binary;  // the default, encoded
};

// One compiled type. Pointers to other nodes do not own them and may lead back to this node, so
// any walk over the graph needs a depth limit or a record of visited nodes.
struct Node {
  T t = T::kNull;
  Logical logical = Logical::kNone;
  // Digits after the decimal point; read for kDecimal alone.
  int64_t scale = 0;
  std::string name;  // full name of a named type; the branch name of every other
  std::vector<FieldNode> fields;
  std::vector<std::string> symbols;
  const Node* items = nullptr;  // array items, map values
  std::vector<const Node*> branches;
  // Byte length of a kFixed value, never negative once compiled.
  int64_t size = 0;
  // A lower bound on the encoded size, filled in by MinSizes. The decoder uses it to refuse block
  // counts that the remaining input could not hold.
  int64_t min_bytes = 0;
};

namespace {

// Ceiling for the summed sizes of records and unions. A record holding an int and itself gains a
// byte each round, so without a ceiling its size has no fixed point.
constexpr int64_t kMinBytesCap = int64_t{1} << 20;

// The spelling is part of the canonical schema, so changing a name here changes fingerprints.
std::string_view TypeName(T t) {
  switch (t) {
    case T::kNull:
      return "null";
    case T::kBoolean:
      return "boolean";
    case T::kInt:
      return "int";
    case T::kLong:
      return "long";
    case T::kFloat:
      return "float";
    case T::kDouble:
      return "double";
    case T::kBytes:
      return "bytes";
    case T::kString:
      return "string";
    case T::kRecord:
      return "record";
    case T::kEnum:
      return "enum";
    case T::kArray:
      return "array";
    case T::kMap:
      return "map";
    case T::kUnion:
      return "union";
    case T::kFixed:
      return "fixed";
  }
  return "?";
}

// --- binary reading ---------------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}

  // Reads a variable-length zig-zag number: seven bits a byte, lowest group first, high bit set
  // while more follow. Even raw values are non-negative and odd ones negative: byte 03 gives v =
  // 3, then 1 ^ all-ones = -2.
  Error Long(int64_t* out) {
    uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (pos_ >= b_.size()) return Truncated();
      uint8_t c = static_cast<uint8_t>(b_[pos_++]);
      // The tenth byte has room for bit 63 alone, so any other payload bit would be shifted out
      // and lost. A continuation bit here ends the loop and reaches the same error.
      if (shift == 63 && (c & 0x7e) != 0) return Error("avro: long overflows 64 bits");
      v |= uint64_t(c & 0x7f) << shift;
      if ((c & 0x80) == 0) {
        *out = static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1));
        return Error();
      }
    }
    return Error("avro: long overflows 64 bits");
  }
  Error Int(int32_t* out) {
    uint32_t v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      if (pos_ >= b_.size()) return Truncated();
      uint8_t c = static_cast<uint8_t>(b_[pos_++]);
      // The fifth byte supplies bits 28 to 31; the three payload bits above them do not fit in 32.
      if (shift == 28 && (c & 0x70) != 0) return Error("avro: int overflows 32 bits");
      v |= uint32_t(c & 0x7f) << shift;
      if ((c & 0x80) == 0) {
        *out = static_cast<int32_t>((v >> 1) ^ (~(v & 1) + 1));
        return Error();
      }
    }
    return Error("avro: int overflows 32 bits");
  }
  Error Take(size_t n, std::string_view* out) {
    // Compares with what is left, not pos_ + n with the size, because that sum could wrap for a
    // huge n.
    if (n > Remaining()) return Truncated();
    *out = b_.substr(pos_, n);
    pos_ += n;
    return Error();
  }
  Error Length(std::string_view* out) {
    int64_t n = 0;
    VT_RETURN_IF_ERROR(Long(&n));
    if (n < 0) return Errorf("avro: negative length %d", n);
    // Checked in 64 bits before the narrowing to size_t, which could otherwise turn an oversized
    // length into a small one where size_t is narrower.
    if (static_cast<uint64_t>(n) > Remaining()) return Truncated();
    return Take(static_cast<size_t>(n), out);
  }
  size_t Remaining() const { return b_.size() - pos_; }
  size_t Pos() const { return pos_; }
  // Budget for items that take no bytes, such as nulls in an array. It sits in the reader so that
  // all arrays of one datum, nested ones too, draw on the same allowance.
  int64_t zero_items_left = kMaxZeroByteItems;

 private:
  static Error Truncated() { return Error("avro: unexpected end of data"); }
  std::string_view b_;
  size_t pos_ = 0;
};

// Bytes as the code points 0-255 of a string.
std::string Latin1(std::string_view b) {
  // The result is UTF-8: bytes below 0x80 stay as they are and the others become two. Byte E9
  // turns into C3 A9, as E9 >> 6 is 3 and its low six bits are 29 hex.
  std::string s;
  s.reserve(b.size());
  for (unsigned char c : b) {
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else {
      s.push_back(static_cast<char>(0xc0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return s;
}

// The inverse of Latin1. Code points 80 to FF have lead byte C2 or C3, so C3 A9 gives (3 << 6) |
// 29 hex = E9. Any other lead byte, a stray continuation byte or a cut-off pair is an error.
Result<std::string> FromLatin1(std::string_view s) {
  std::string b;
  b.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      b.push_back(static_cast<char>(c));
    } else if ((c == 0xc2 || c == 0xc3) && i + 1 < s.size() &&
               (static_cast<unsigned char>(s[i + 1]) & 0xc0) == 0x80) {
      b.push_back(static_cast<char>(((c & 0x03) << 6) | (s[i + 1] & 0x3f)));
      ++i;
    } else {
      return Error("avro: bytes text holds a code point above U+00FF");
    }
  }
  return b;
}

// Days since 1970-01-01 as a civil date.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Moves day zero to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths follow one formula. Day 0 becomes 719468: era 4, day 135080 of the era, year 369 in
  // it, day 306 of the year, month index 10, which is January 1 of 1970.
  z += 719468;
  // Division truncates toward zero, so negative days are shifted first to get the floor. An era is
  // 400 years, or 146097 days, after which the calendar repeats.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

std::string DateText(int64_t days) {
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  return vt::core::Sprintf("%04d-%02d-%02d", y, m, d);
}

// Units since the epoch, per_second of them in a second, as RFC 3339 text in UTC.
std::string TimestampText(int64_t units, int64_t per_second) {
  int64_t secs = units / per_second;
  int64_t frac = units % per_second;
  // Brings the fraction to zero or above by borrowing a second, and below the time of day by
  // borrowing a day. With -1 millisecond, frac becomes 999, secs -1, rem 86399 and days -1:
  // 1969-12-31T23:59:59.999Z.
  if (frac < 0) {
    frac += per_second;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::string s =
      DateText(days) + vt::core::Sprintf("T%02d:%02d:%02d", rem / 3600, (rem / 60) % 60, rem % 60);
  // The fraction is padded to full width before its trailing zeros go, so 50 ms gives "050" and
  // then ".05". Whole seconds get no fraction at all.
  if (frac != 0) {
    std::string f =
        per_second == 1000 ? vt::core::Sprintf("%03d", frac) : vt::core::Sprintf("%06d", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + "Z";
}

// A two's-complement big-endian integer scaled down by `scale` digits, as number text.
Value DecimalValue(std::string_view b, int64_t scale) {
  // More than 16 bytes would not fit the 128-bit accumulator, so such values, and those with a
  // scale outside 0 to 38, come back as byte text instead of a number.
  if (b.size() > 16 || scale < 0 || scale > 38) return Value::String(Latin1(b));
  bool neg = !b.empty() && (static_cast<unsigned char>(b[0]) & 0x80);
  // Starting from all ones sign-extends a short negative number. Bytes FF 38 then read as -200;
  // negating in unsigned arithmetic gives the magnitude 200, and it also works for the most
  // negative value, which has no positive signed counterpart.
  unsigned __int128 mag = neg ? ~(unsigned __int128)0 : 0;
  for (unsigned char c : b) mag = (mag << 8) | c;
  if (neg) mag = ~mag + 1;
  // Digits are collected lowest first, then padded so that at least one stands before the point.
  // Byte 05 with scale 2 gives "5", padded to "500", reversed to "005" and printed as 0.05. The do
  // loop makes zero yield a digit, also for empty input.
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(mag % 10)));
    mag /= 10;
  } while (mag != 0);
  while (digits.size() <= static_cast<size_t>(scale)) digits.push_back('0');
  std::reverse(digits.begin(), digits.end());
  if (scale > 0) digits.insert(digits.size() - static_cast<size_t>(scale), ".");
  if (neg) digits.insert(digits.begin(), '-');
  return Value::Number(digits);
}

// Recursive walk over a node and the input together. It keeps references to the reader and the
// options, so both must outlive it; out is assigned once the value at that level is complete.
class Decoder {
 public:
  Decoder(Reader& r, const DecodeOptions& o) : r_(r), o_(o) {}

  Error Decode(const Node* n, int depth, Value* out) {
    // Input length alone does not bound the recursion: a record whose sole field is itself
    // consumes no bytes per level. Unions count as a level too.
    if (depth > kMaxDepth) return Errorf("avro: nesting deeper than %d", kMaxDepth);
    switch (n->t) {
      case T::kNull:
        *out = Value();
        return Error();
      case T::kBoolean: {
        std::string_view b;
        VT_RETURN_IF_ERROR(r_.Take(1, &b));
        if (b[0] != 0 && b[0] != 1) return Errorf("avro: invalid boolean byte %d", int(b[0]));
        *out = Value::Bool(b[0] == 1);
        return Error();
      }
      case T::kInt: {
        int32_t i = 0;
        VT_RETURN_IF_ERROR(r_.Int(&i));
        *out = o_.logical_types && n->logical == Logical::kDate ? Value::String(DateText(i))
                                                                : Value::NativeInt(i);
        return Error();
      }
      case T::kLong: {
        int64_t i = 0;
        VT_RETURN_IF_ERROR(r_.Long(&i));
        if (o_.logical_types && n->logical == Logical::kTimestampMillis) {
          *out = Value::String(TimestampText(i, 1000));
        } else if (o_.logical_types && n->logical == Logical::kTimestampMicros) {
          *out = Value::String(TimestampText(i, 1000000));
        } else {
          *out = Value::Int(i);
        }
        return Error();
      }
      case T::kFloat: {
        std::string_view b;
        VT_RETURN_IF_ERROR(r_.Take(4, &b));
        float f;
        std::memcpy(&f, b.data(), 4);  // little-endian host
        // JSON has no NaN or infinity, so with json_floats they fail here and not later when the
        // value is written out.
        if (o_.json_floats && !std::isfinite(f)) return NoJSONForm("float", f);
        *out = Value::Float(f);
        return Error();
      }
      case T::kDouble: {
        std::string_view b;
        VT_RETURN_IF_ERROR(r_.Take(8, &b));
        double f;
        std::memcpy(&f, b.data(), 8);
        if (o_.json_floats && !std::isfinite(f)) return NoJSONForm("double", f);
        *out = Value::Float(f);
        return Error();
      }
      case T::kBytes:
      case T::kFixed: {
        std::string_view b;
        if (n->t == T::kBytes) {
          VT_RETURN_IF_ERROR(r_.Length(&b));
        } else {
          VT_RETURN_IF_ERROR(r_.Take(static_cast<size_t>(n->size), &b));
        }
        *out = o_.logical_types && n->logical == Logical::kDecimal ? DecimalValue(b, n->scale)
                                                                   : Value::String(Latin1(b));
        return Error();
      }
      case T::kString: {
        std::string_view b;
        VT_RETURN_IF_ERROR(r_.Length(&b));
        *out = Value::String(b);
        return Error();
      }
      case T::kEnum: {
        int32_t i = 0;
        VT_RETURN_IF_ERROR(r_.Int(&i));
        if (i < 0 || static_cast<size_t>(i) >= n->symbols.size()) {
          return Errorf("avro: enum index %d out of range for %s", i, n->name);
        }
        *out = Value::String(n->symbols[static_cast<size_t>(i)]);
        return Error();
      }
      case T::kRecord: {
        value::Object o;
        // Fields follow one another in schema order with nothing between them, so one wrongly
        // sized read would shift all that come after it.
        for (const FieldNode& f : n->fields) {
          Value v;
          VT_RETURN_IF_ERROR(Decode(f.type, depth + 1, &v));
          o.insert_or_assign(value::Bytes(f.name), std::move(v));
        }
        *out = Value::MakeObject(std::move(o));
        return Error();
      }
      case T::kUnion: {
        int64_t i = 0;
        VT_RETURN_IF_ERROR(r_.Long(&i));
        if (i < 0 || static_cast<size_t>(i) >= n->branches.size()) {
          return Errorf("avro: union branch %d out of range", i);
        }
        const Node* b = n->branches[static_cast<size_t>(i)];
        Value v;
        VT_RETURN_IF_ERROR(Decode(b, depth + 1, &v));
        // Outside the standard style a non-null branch is wrapped in an object keyed by the branch
        // name, so a string "a" becomes {"string": "a"}. Null stays bare in either style.
        if (o_.unions == UnionStyle::kStandard || b->t == T::kNull) {
          *out = std::move(v);
        } else {
          value::Object o;
          o.emplace(value::Bytes(b->name), std::move(v));
          *out = Value::MakeObject(std::move(o));
        }
        return Error();
      }
      case T::kArray:
      case T::kMap: {
        const bool is_map = n->t == T::kMap;
        // A map entry adds at least the one-byte length of its key, so for maps this is never
        // zero.
        const int64_t item_min = n->items->min_bytes + (is_map ? 1 : 0);
        value::Array a;
        value::Object o;
        // Items arrive in blocks, each led by its count, until a count of zero. An empty array or
        // map is just that zero.
        for (;;) {
          int64_t count = 0;
          VT_RETURN_IF_ERROR(r_.Long(&count));
          if (count == 0) break;
          // A negative count means its absolute value, followed by the block's length in bytes. So
          // -3 announces three items and a size; the size is checked for its sign and otherwise
          // unused, as items are decoded one by one.
          if (count < 0) {
            // The smallest 64-bit integer has no positive counterpart, so negating it would be
            // undefined behavior.
            if (count == std::numeric_limits<int64_t>::min()) {
              return Error("avro: invalid block count");
            }
            count = -count;
            int64_t size = 0;
            VT_RETURN_IF_ERROR(r_.Long(&size));
            if (size < 0) return Errorf("avro: negative block size %d", size);
          }
          if (item_min > 0) {
            // Refuses an impossible count before looping over it. Dividing avoids the overflow
            // that count * item_min could cause. With 100 bytes left and 8-byte doubles, 100 / 8
            // allows 12 items and a count of 13 fails.
            if (count > static_cast<int64_t>(r_.Remaining()) / item_min) {
              return Errorf("avro: block of %d items is longer than the %d bytes left", count,
                            static_cast<int64_t>(r_.Remaining()));
            }
          } else {
            // Input length says nothing about items that may take no bytes, so a few bytes could
            // ask for billions of them. The shared budget bounds the total.
            if (count > r_.zero_items_left) {
              return Errorf("avro: more than %d items without content in one datum",
                            kMaxZeroByteItems);
            }
            r_.zero_items_left -= count;
          }
          for (int64_t k = 0; k < count; ++k) {
            if (is_map) {
              std::string_view key;
              VT_RETURN_IF_ERROR(r_.Length(&key));
              Value v;
              VT_RETURN_IF_ERROR(Decode(n->items, depth + 1, &v));
              // A repeated key keeps the last value read.
              o.insert_or_assign(value::Bytes(key), std::move(v));
            } else {
              Value v;
              VT_RETURN_IF_ERROR(Decode(n->items, depth + 1, &v));
              a.push_back(std::move(v));
            }
          }
        }
        *out = is_map ? Value::MakeObject(std::move(o)) : Value::MakeArray(std::move(a));
        return Error();
      }
    }
    return Error("avro: unknown type");
  }

 private:
  static Error NoJSONForm(std::string_view type, double f) {
    return Errorf("avro: %s %s has no JSON form", type,
                  std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf"));
  }

  Reader& r_;
  const DecodeOptions& o_;
};

// --- binary writing ---------------------------------------------------------------------------

void PutLong(int64_t v, std::string* out) {
  uint64_t z = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  while (z >= 0x80) {
    out->push_back(static_cast<char>((z & 0x7f) | 0x80));
    z >>= 7;
  }
  out->push_back(static_cast<char>(z));
}

void PutBytes(std::string_view b, std::string* out) {
  PutLong(static_cast<int64_t>(b.size()), out);
  out->append(b);
}

// Accepts a value as an integer if nothing is lost: 3.0 passes, 3.5 does not. On false, out is
// left untouched.
bool AsInteger(const Value& v, int64_t* out) {
  switch (v.kind()) {
    case value::Kind::kInt:
      *out = v.int_value();
      return true;
    case value::Kind::kUint:
      if (v.uint_value() > static_cast<uint64_t>(INT64_MAX)) return false;
      *out = static_cast<int64_t>(v.uint_value());
      return true;
    case value::Kind::kNumber:
      if (v.number_form() == value::NumberForm::kInteger) {
        *out = v.number_int();
        return true;
      }
      if (v.number_form() != value::NumberForm::kFloat) return false;
      [[fallthrough]];
    case value::Kind::kFloat: {
      double f = v.is(value::Kind::kFloat) ? v.float_value() : v.number_float();
      // The upper bound is exclusive because 2^63 is one above the largest int64, while -2^63 fits
      // exactly. Casting a double outside this range is undefined behavior.
      if (!std::isfinite(f) || std::trunc(f) != f || f < -9.2233720368547758e18 ||
          f >= 9.2233720368547758e18) {
        return false;
      }
      *out = static_cast<int64_t>(f);
      return true;
    }
    default:
      return false;
  }
}

// Unlike AsInteger this may round: integers beyond 2^53 take the nearest double.
bool AsDouble(const Value& v, double* out) {
  switch (v.kind()) {
    case value::Kind::kInt:
      *out = static_cast<double>(v.int_value());
      return true;
    case value::Kind::kUint:
      *out = static_cast<double>(v.uint_value());
      return true;
    case value::Kind::kFloat:
      *out = v.float_value();
      return true;
    case value::Kind::kNumber:
      if (v.number_form() == value::NumberForm::kInteger) {
        *out = static_cast<double>(v.number_int());
        return true;
      }
      if (v.number_form() == value::NumberForm::kInvalid) return false;
      *out = v.number_float();
      return true;
    default:
      return false;
  }
}

Error Mismatch(const Node* n, const Value& v) {
  return Errorf("avro: cannot encode a value of kind %d as %s", static_cast<int>(v.kind()),
                n->name.empty() ? std::string(TypeName(n->t)) : n->name);
}

// Appends straight to the output, so a failed Encode can leave part of a value behind. Whoever
// calls it from outside must cut the string back or throw it away, as EncodeBinary and Defaults
// do.
class Encoder {
 public:
  explicit Encoder(std::string* out) : out_(out) {}

  Error Encode(const Node* n, const Value& v, int depth) {
    if (depth > kMaxDepth) return Errorf("avro: nesting deeper than %d", kMaxDepth);
    switch (n->t) {
      case T::kNull:
        if (!v.is_null()) return Mismatch(n, v);
        return Error();
      case T::kBoolean:
        if (!v.is(value::Kind::kBool)) return Mismatch(n, v);
        out_->push_back(v.bool_value() ? 1 : 0);
        return Error();
      case T::kInt:
      case T::kLong: {
        int64_t i = 0;
        if (!AsInteger(v, &i)) return Mismatch(n, v);
        if (n->t == T::kInt && (i < INT32_MIN || i > INT32_MAX)) {
          return Errorf("avro: %d is out of range for int", i);
        }
        PutLong(i, out_);
        return Error();
      }
      case T::kFloat:
      case T::kDouble: {
        double f = 0;
        if (!AsDouble(v, &f)) return Mismatch(n, v);
        // Infinities and NaN pass as they are, since a float can hold them. Just finite doubles
        // that would turn into an infinity are refused.
        if (n->t == T::kFloat) {
          // From half a unit above the largest float on, the nearest float is an infinity.
          if (std::isfinite(f) && std::fabs(f) >= 0x1.ffffffp+127) {
            return Errorf("avro: %v is out of range for float", f);
          }
          float g = static_cast<float>(f);
          out_->append(reinterpret_cast<const char*>(&g), 4);
        } else {
          out_->append(reinterpret_cast<const char*>(&f), 8);
        }
        return Error();
      }
      case T::kString:
        if (!v.is(value::Kind::kString) && !v.is(value::Kind::kBytes)) return Mismatch(n, v);
        PutBytes(v.str().view(), out_);
        return Error();
      case T::kBytes:
      case T::kFixed: {
        std::string raw;
        if (v.is(value::Kind::kBytes)) {
          raw = std::string(v.str().view());
        } else if (v.is(value::Kind::kString)) {
          // Text stands for bytes one code point each, as Latin1 writes them, so the size check
          // below counts the converted bytes: a two-byte UTF-8 "é" fills a fixed of size 1.
          VT_ASSIGN_OR_RETURN(raw, FromLatin1(v.str().view()));
        } else {
          return Mismatch(n, v);
        }
        if (n->t == T::kFixed) {
          if (static_cast<int64_t>(raw.size()) != n->size) {
            return Errorf("avro: fixed %s takes %d bytes, got %d", n->name, n->size,
                          static_cast<int64_t>(raw.size()));
          }
          out_->append(raw);
        } else {
          PutBytes(raw, out_);
        }
        return Error();
      }
      case T::kEnum: {
        if (!v.is(value::Kind::kString)) return Mismatch(n, v);
        auto it = std::find(n->symbols.begin(), n->symbols.end(), v.str().view());
        if (it == n->symbols.end()) {
          return Errorf("avro: %q is not a symbol of %s", std::string(v.str().view()), n->name);
        }
        // The wire value is the symbol's position, so the order of symbols in the schema matters.
        PutLong(it - n->symbols.begin(), out_);
        return Error();
      }
      case T::kRecord: {
        if (!v.is(value::Kind::kObject)) return Mismatch(n, v);
        // Driven by the schema, not the object: fields go out in schema order whatever the order
        // of members, and members that match no field are ignored.
        for (const FieldNode& f : n->fields) {
          const Value* m = v.Find(f.name);
          // A default covers an absent member. One that is present but null is encoded as null and
          // must fit the field's type.
          if (m == nullptr) {
            if (!f.has_default) {
              return Errorf("avro: record %s is missing field %q", n->name, f.name);
            }
            out_->append(f.default_binary);
            continue;
          }
          Error e = Encode(f.type, *m, depth + 1);
          if (e) return Errorf("avro: field %q: %v", f.name, e.message());
        }
        return Error();
      }
      case T::kUnion:
        return EncodeUnion(n, v, depth);
      case T::kArray: {
        if (!v.is(value::Kind::kArray)) return Mismatch(n, v);
        const value::Array& a = v.array();
        // All items go in a single block. An empty array skips it, since a count of zero is
        // already the end marker and writing it twice would leave a stray byte.
        if (!a.empty()) {
          PutLong(static_cast<int64_t>(a.size()), out_);
          for (const Value& item : a) VT_RETURN_IF_ERROR(Encode(n->items, item, depth + 1));
        }
        PutLong(0, out_);
        return Error();
      }
      case T::kMap: {
        if (!v.is(value::Kind::kObject)) return Mismatch(n, v);
        const value::Object& o = v.object();
        if (!o.empty()) {
          PutLong(static_cast<int64_t>(o.size()), out_);
          for (const auto& m : o) {
            PutBytes(m.first.view(), out_);
            VT_RETURN_IF_ERROR(Encode(n->items, m.second, depth + 1));
          }
        }
        PutLong(0, out_);
        return Error();
      }
    }
    return Error("avro: unknown type");
  }

 private:
  // Accepts both JSON styles. The tagged form is tried first and is final: once the lone key names
  // a branch, a failure inside it is returned without trying other branches.
  Error EncodeUnion(const Node* n, const Value& v, int depth) {
    // Avro JSON: an object naming its branch.
    if (v.is(value::Kind::kObject) && v.object().size() == 1) {
      const auto& m = *v.object().begin();
      for (size_t i = 0; i < n->branches.size(); ++i) {
        if (n->branches[i]->name == m.first.view()) {
          PutLong(static_cast<int64_t>(i), out_);
          return Encode(n->branches[i], m.second, depth + 1);
        }
      }
    }
    // Standard JSON: the first branch the value fits.
    const size_t mark = out_->size();
    Error first;
    // Branch order decides. For [int, long] the value 5 goes to int, while 3000000000 fails there
    // and goes to long. Each failed try is cut back to mark, which removes its branch index and
    // any partial bytes.
    for (size_t i = 0; i < n->branches.size(); ++i) {
      PutLong(static_cast<int64_t>(i), out_);
      Error e = Encode(n->branches[i], v, depth + 1);
      if (!e) return Error();
      // The error of the first branch is the one reported; later ones are dropped.
      if (!first) first = e;
      out_->resize(mark);
    }
    if (n->branches.empty()) return Error("avro: empty union");
    return Errorf("avro: value fits no branch of the union: %v", first.message());
  }

  std::string* out_;
};

// --- schema compilation -----------------------------------------------------------------------

void AppendJSONString(std::string_view s, std::string* out) {
  Value v = Value::String(s);
  (void)value::AppendJSON(out, v);
}

// Writes a normalized schema with fixed key order and no whitespace. Defaults and logical types
// are left out, so schemas that differ in those alone share a fingerprint.
void Canonical(const Node* n, absl::flat_hash_map<const Node*, bool>& seen, std::string* out) {
  switch (n->t) {
    case T::kRecord:
    case T::kEnum:
    case T::kFixed:
      if (seen.contains(n)) {
        AppendJSONString(n->name, out);
        return;
      }
      // Marked before the fields are visited. A record that refers to itself then finds its own
      // entry and writes just its name, where it would otherwise recurse without end.
      seen[n] = true;
      out->append("{\"name\":");
      AppendJSONString(n->name, out);
      out->append(",\"type\":\"");
      out->append(TypeName(n->t));
      out->append("\"");
      if (n->t == T::kRecord) {
        out->append(",\"fields\":[");
        for (size_t i = 0; i < n->fields.size(); ++i) {
          if (i) out->push_back(',');
          out->append("{\"name\":");
          AppendJSONString(n->fields[i].name, out);
          out->append(",\"type\":");
          Canonical(n->fields[i].type, seen, out);
          out->push_back('}');
        }
        out->push_back(']');
      } else if (n->t == T::kEnum) {
        out->append(",\"symbols\":[");
        for (size_t i = 0; i < n->symbols.size(); ++i) {
          if (i) out->push_back(',');
          AppendJSONString(n->symbols[i], out);
        }
        out->push_back(']');
      } else {
        out->append(",\"size\":" + std::to_string(n->size));
      }
      out->push_back('}');
      return;
    case T::kArray:
      out->append("{\"type\":\"array\",\"items\":");
      Canonical(n->items, seen, out);
      out->push_back('}');
      return;
    case T::kMap:
      out->append("{\"type\":\"map\",\"values\":");
      Canonical(n->items, seen, out);
      out->push_back('}');
      return;
    case T::kUnion:
      out->push_back('[');
      for (size_t i = 0; i < n->branches.size(); ++i) {
        if (i) out->push_back(',');
        Canonical(n->branches[i], seen, out);
      }
      out->push_back(']');
      return;
    default:
      out->push_back('"');
      out->append(TypeName(n->t));
      out->push_back('"');
      return;
  }
}

// One step of the size computation, reading the children's current min_bytes. Variable-length
// types count as one byte, for a lone number, length or end marker.
int64_t MinOf(const Node* n) {
  switch (n->t) {
    case T::kNull:
      return 0;
    case T::kFloat:
      return 4;
    case T::kDouble:
      return 8;
    case T::kFixed:
      return n->size;
    case T::kRecord: {
      int64_t s = 0;
      for (const FieldNode& f : n->fields) s = std::min(kMinBytesCap, s + f.type->min_bytes);
      return s;
    }
    case T::kUnion: {
      // The branch index takes at least one byte, plus the smallest branch. For ["null", "double"]
      // that is 1 + min(0, 8) = 1.
      int64_t best = kMinBytesCap;
      for (const Node* b : n->branches) best = std::min(best, b->min_bytes);
      return std::min(kMinBytesCap, 1 + best);
    }
    default:
      return 1;
  }
}

}  // namespace

// Working state for one Parse call. It keeps raw pointers into the parsed schema tree, which must
// therefore stay alive until Defaults has run; the nodes themselves copy the names and symbols
// they need.
struct Compiler {
  Codec& c;
  absl::flat_hash_map<const at::AvroSchema*, Node*> done;

  // Nodes are held by unique_ptr, so their addresses survive growth of the vector and other nodes
  // can point at them.
  Node* New() {
    c.nodes_.push_back(std::make_unique<Node>());
    return c.nodes_.back().get();
  }

  Result<const Node*> Compile(const at::AvroSchema* s, int depth) {
    if (depth > kMaxDepth) return Errorf("schema nesting deeper than %d", kMaxDepth);
    if (auto* r = dynamic_cast<const at::RefSchema*>(s)) {
      if (r->Schema == nullptr) return Errorf("unresolved name %s", r->Name.FullyQualifiedName());
      return Compile(r->Schema, depth + 1);
    }
    if (auto it = done.find(s); it != done.end()) return it->second;
    Node* n = New();
    // Registered before the children are compiled. A reference back to an enclosing record then
    // finds this node, still half filled, and closes the cycle.
    done[s] = n;
    if (auto* p = dynamic_cast<const at::PrimitiveSchema*>(s)) {
      static const std::pair<std::string_view, T> kPrims[] = {
          {"null", T::kNull},   {"boolean", T::kBoolean}, {"int", T::kInt},
          {"long", T::kLong},   {"float", T::kFloat},     {"double", T::kDouble},
          {"bytes", T::kBytes}, {"string", T::kString},
      };
      bool found = false;
      for (const auto& e : kPrims) {
        if (e.first == p->AvroType) {
          n->t = e.second;
          found = true;
        }
      }
      if (!found) return Errorf("unknown type %q", p->AvroType);
      n->name = p->AvroType;
      SetLogical(n, p->LogicalType, p->RawMapValue.get());
      return n;
    }
    if (auto* r = dynamic_cast<const at::RecordSchema*>(s)) {
      // Type and name are set before the fields because a union further down may refer back to
      // this record and reads both for its nesting and duplicate checks.
      n->t = T::kRecord;
      n->name = r->FullName();
      for (const at::Field& f : r->Fields) {
        FieldNode fn;
        fn.name = f.Name;
        VT_ASSIGN_OR_RETURN(fn.type, Compile(f.Schema.get(), depth + 1));
        n->fields.push_back(std::move(fn));
      }
      // Added after the fields, so nested records come earlier in the list than the ones around
      // them. Defaults relies on this: an outer default may leave out inner fields that have
      // defaults of their own.
      records.push_back({n, r});
      return n;
    }
    if (auto* e = dynamic_cast<const at::EnumSchema*>(s)) {
      n->t = T::kEnum;
      n->name = e->FullName();
      n->symbols = e->Symbols;
      return n;
    }
    if (auto* f = dynamic_cast<const at::FixedSchema*>(s)) {
      n->t = T::kFixed;
      n->name = f->FullName();
      if (f->Size < 0) return Errorf("fixed %s has a negative size", n->name);
      n->size = f->Size;
      if (f->LogicalType == "decimal") {
        n->logical = Logical::kDecimal;
        n->scale = f->Scale;
      }
      return n;
    }
    if (auto* a = dynamic_cast<const at::ArraySchema*>(s)) {
      n->t = T::kArray;
      n->name = "array";
      VT_ASSIGN_OR_RETURN(n->items, Compile(a->Items.get(), depth + 1));
      return n;
    }
    if (auto* m = dynamic_cast<const at::MapSchema*>(s)) {
      n->t = T::kMap;
      n->name = "map";
      VT_ASSIGN_OR_RETURN(n->items, Compile(m->Schema.get(), depth + 1));
      return n;
    }
    if (auto* u = dynamic_cast<const at::UnionSchema*>(s)) {
      n->t = T::kUnion;
      n->name = "union";
      for (const at::SchemaPtr& b : u->Schemas) {
        VT_ASSIGN_OR_RETURN(const Node* bn, Compile(b.get(), depth + 1));
        if (bn->t == T::kUnion) return Error("union may not immediately contain other unions");
        // Unnamed types carry their type name, so two arrays or two ints clash, while two records
        // with different names do not. Unique names let a tagged value pick its branch without
        // doubt.
        for (const Node* other : n->branches) {
          if (other->name == bn->name) return Errorf("duplicate type %s in union", bn->name);
        }
        n->branches.push_back(bn);
      }
      return n;
    }
    return Errorf("unsupported schema node %s", std::string(s->Type()));
  }

  // An annotation on another base type is ignored and the value stays plain: "date" on a long
  // decodes as a number. For bytes the scale comes from the raw schema object and stays 0 when it
  // is absent or not an integer.
  static void SetLogical(Node* n, const std::string& logical, const boost::json::object* raw) {
    if (logical == "timestamp-millis" && n->t == T::kLong) n->logical = Logical::kTimestampMillis;
    if (logical == "timestamp-micros" && n->t == T::kLong) n->logical = Logical::kTimestampMicros;
    if (logical == "date" && n->t == T::kInt) n->logical = Logical::kDate;
    if (logical == "decimal" && n->t == T::kBytes) {
      n->logical = Logical::kDecimal;
      if (raw) {
        if (const boost::json::value* sc = raw->if_contains("scale"); sc && sc->is_int64()) {
          n->scale = sc->as_int64();
        }
      }
    }
  }

  // Defaults, once every node is known: a union's default is its first branch's, bare.
  Error Defaults() {
    for (const auto& rec : records) {
      for (size_t i = 0; i < rec.second->Fields.size(); ++i) {
        const at::Field& f = rec.second->Fields[i];
        if (!f.RawValue) continue;
        const boost::json::value* d = f.RawValue->if_contains("default");
        if (d == nullptr) continue;
        // Compile added one FieldNode per schema field in the same order, so the index matches on
        // both sides.
        FieldNode& fn = rec.first->fields[i];
        Result<Value> v = value::DecodeJSON(boost::json::serialize(*d));
        if (!v.ok()) continue;
        const Node* t = fn.type;
        std::string out;
        Encoder enc(&out);
        // The index 0 is written here and the first branch encoded directly, which keeps
        // EncodeUnion from choosing another branch or reading the default as a tagged object. For
        // ["null", "string"] with default null the result is the single byte 00.
        if (t->t == T::kUnion) {
          if (t->branches.empty()) continue;
          PutLong(0, &out);
          t = t->branches[0];
        }
        // Encoding now makes a default that does not fit its type fail the parse, and lets the
        // encoder copy ready bytes later.
        Error e = enc.Encode(t, *v, 0);
        if (e) {
          return Errorf("invalid default for field %q of %s: %v", fn.name, rec.first->name,
                        e.message());
        }
        fn.has_default = true;
        fn.default_binary = std::move(out);
      }
    }
    return Error();
  }

  // Least sizes by iteration to a fixed point, as records may refer to themselves.
  void MinSizes() {
    // Sizes start at zero and can only grow toward the true least size, so stopping after 64
    // rounds still leaves valid lower bounds. A node is created before those below it, so a round
    // often carries a size up just one level.
    for (int round = 0; round < 64; ++round) {
      bool changed = false;
      for (auto& n : c.nodes_) {
        int64_t m = MinOf(n.get());
        if (m != n->min_bytes) {
          n->min_bytes = m;
          changed = true;
        }
      }
      if (!changed) return;
    }
  }

  std::vector<std::pair<Node*, const at::RecordSchema*>> records;
};

// Any failing step drops the half-built codec, so a caller gets a complete one or an error.
Result<CodecPtr> Codec::Parse(std::string_view schema) {
  at::SchemaCollection collection;
  VT_ASSIGN_OR_RETURN(at::SchemaPtr root, at::ParseSchemaBytes(schema, collection));
  std::shared_ptr<Codec> c(new Codec());
  Compiler comp{*c, {}, {}};
  VT_ASSIGN_OR_RETURN(c->root_, comp.Compile(root.get(), 0));
  comp.MinSizes();
  VT_RETURN_IF_ERROR(comp.Defaults());
  absl::flat_hash_map<const Node*, bool> seen;
  Canonical(c->root_, seen, &c->canonical_);
  c->fingerprint_ = Crc64Avro(c->canonical_);
  return CodecPtr(std::move(c));
}

// Defined here because destroying the unique_ptr nodes needs the complete Node type.
Codec::~Codec() = default;

int64_t Codec::MinBytes() const { return root_->min_bytes; }

// Bytes after the value are not an error; used, when given, receives the number of bytes read and
// is left alone on failure.
Result<Value> Codec::DecodeBinary(std::string_view bytes, const DecodeOptions& opts,
                                  size_t* used) const {
  Reader r(bytes);
  Decoder d(r, opts);
  Value v;
  VT_RETURN_IF_ERROR(d.Decode(root_, 0, &v));
  if (used) *used = r.Pos();
  return v;
}

Error Codec::EncodeBinary(const Value& v, std::string* out) const {
  // Output is appended, so on failure just the bytes added by this call are removed.
  const size_t mark = out->size();
  Encoder e(out);
  Error err = e.Encode(root_, v, 0);
  if (err) out->resize(mark);
  return err;
}

// Encoding the parsed JSON first checks it against the schema, fills in defaults and accepts both
// union styles; decoding then shapes the result as opts asks.
Result<Value> Codec::DecodeTextual(std::string_view text, const DecodeOptions& opts) const {
  VT_ASSIGN_OR_RETURN(Value doc, value::DecodeJSON(text));
  std::string bin;
  VT_RETURN_IF_ERROR(EncodeBinary(doc, &bin));
  return DecodeBinary(bin, opts);
}

// The round trip through binary normalizes the value, so the text shows filled-in defaults and the
// union branches actually chosen.
Result<std::string> Codec::EncodeTextual(const Value& v) const {
  std::string bin;
  VT_RETURN_IF_ERROR(EncodeBinary(v, &bin));
  VT_ASSIGN_OR_RETURN(Value norm, DecodeBinary(bin, DecodeOptions{}));
  return value::EncodeJSON(norm);
}

Result<Value> Codec::DecodeSingle(std::string_view bytes, const DecodeOptions& opts) const {
  // Layout: two marker bytes, eight bytes of fingerprint, then the datum from byte 10 on.
  if (bytes.size() < 10 || static_cast<unsigned char>(bytes[0]) != 0xc3 ||
      static_cast<unsigned char>(bytes[1]) != 0x01) {
    return Error("avro: not a single-object encoding (no C3 01 marker)");
  }
  uint64_t fp = 0;
  // The fingerprint is little-endian, so the loop starts at byte 9, the most significant, and
  // works down to byte 2.
  for (int i = 7; i >= 0; --i) fp = (fp << 8) | static_cast<unsigned char>(bytes[2 + i]);
  if (fp != fingerprint_) {
    return Errorf("avro: single-object fingerprint %016x does not match the schema's %016x", fp,
                  fingerprint_);
  }
  return DecodeBinary(bytes.substr(10), opts);
}

Error Codec::EncodeSingle(const Value& v, std::string* out) const {
  // Built in a local string so that out stays unchanged if the value does not encode.
  std::string b("\xc3\x01", 2);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((fingerprint_ >> (8 * i)) & 0xff));
  VT_RETURN_IF_ERROR(EncodeBinary(v, &b));
  out->append(b);
  return Error();
}

// The 64-bit Rabin fingerprint of the Avro specification. The same constant serves as the
// polynomial and as the starting value, so empty input returns it unchanged.
uint64_t Crc64Avro(std::string_view bytes) {
  static constexpr uint64_t kEmpty = 0xc15d213aa4d7a795ULL;
  // Built once, on the first call, and never freed; initialization of a static local is
  // thread-safe. Entry i is the effect of shifting byte i out bit by bit.
  static const auto* const table = [] {
    auto* t = new uint64_t[256];
    for (uint64_t i = 0; i < 256; ++i) {
      uint64_t fp = i;
      // ~(fp & 1) + 1 is all ones when the low bit is set and zero otherwise, so the polynomial is
      // mixed in without a branch.
      for (int j = 0; j < 8; ++j) fp = (fp >> 1) ^ (kEmpty & (~(fp & 1) + 1));
      t[i] = fp;
    }
    return t;
  }();
  uint64_t fp = kEmpty;
  for (unsigned char b : bytes) fp = (fp >> 8) ^ table[(fp ^ b) & 0xff];
  return fp;
}

}  // namespace morva::impl::avro
