/*
 * Turns MessagePack bytes into values, values into MessagePack bytes, and plain JSON text straight
 * into MessagePack. Decode runs a recursive reader that moves one cursor through the input, and
 * the entries of nested maps share one per-thread vector as a stack. Encode walks a value
 * recursively and appends to the output through small Put helpers that pick the header form.
 * EncodePlainJSON scans text in a loop with its own per-thread stacks and calls the same helpers
 * for strings and numbers, so a change to a helper changes both encoders. It may give up at any
 * point, after which its output is cleared.
 */
#include "morva/internal/impl/msgpack/codec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "morva/internal/value/type.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::msgpack {
namespace {

using value::Kind;
using value::Value;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

// Compared after a cast to a signed byte, so 0xff on the wire matches; PutTimestamp writes that
// same byte.
constexpr int8_t kTimestampType = -1;

// Keeps begin_ <= p_ <= end_: each read checks the bytes left before it moves p_. The input is
// only pointed at, so it must outlive the reader.
class Reader {
 public:
  // members holds the entries of the maps being read; the caller keeps it between documents.
  Reader(std::string_view data, std::vector<value::Member>& members, bool json_floats)
      : begin_(reinterpret_cast<const uint8_t*>(data.data())),
        p_(begin_),
        end_(begin_ + data.size()),
        members_(members),
        json_floats_(json_floats) {}

  size_t used() const { return static_cast<size_t>(p_ - begin_); }

  // The first byte picks the form. The range tests depend on their order, as each relies on the
  // earlier ones having returned: 0x93 passes the map limit 0x8f, stops at 0x9f and is an array of
  // 0x93 & 0x0f = 3 elements. The offset is taken before that byte is consumed, so errors point at
  // the start of the value.
  Result<Value> Read(int depth) {
    const int64_t at = Offset();
    if (p_ == end_) return Truncated();
    const uint8_t c = *p_++;
    if (c <= 0x7f) return Value::NativeInt(c);
    // The byte is its own two's complement value: 0xff is -1 and 0xe0 is -32.
    if (c >= 0xe0) return Value::NativeInt(static_cast<int8_t>(c));
    if (c <= 0x8f) return ReadMap(c & 0x0f, depth, at);
    if (c <= 0x9f) return ReadArray(c & 0x0f, depth, at);
    if (c <= 0xbf) return ReadStr(c & 0x1f, at, false);
    switch (c) {
      case 0xc0:
        return Value::Null();
      case 0xc2:
        return Value::Bool(false);
      case 0xc3:
        return Value::Bool(true);
      case 0xc4:
      case 0xc5:
      case 0xc6: {
        uint64_t n = 0;
        // The distance from the first code of the family gives the width of the length: 0xc4 reads
        // 1 byte, 0xc5 reads 2 and 0xc6 reads 4. The other sized families below do the same.
        if (!Uint(size_t{1} << (c - 0xc4), &n)) return Truncated();
        return ReadStr(n, at, true);
      }
      case 0xc7:
      case 0xc8:
      case 0xc9: {
        uint64_t n = 0;
        if (!Uint(size_t{1} << (c - 0xc7), &n)) return Truncated();
        return ReadExt(n, at);
      }
      case 0xca: {
        uint64_t bits = 0;
        if (!Uint(4, &bits)) return Truncated();
        float f;
        const uint32_t b32 = static_cast<uint32_t>(bits);
        std::memcpy(&f, &b32, sizeof f);
        return FloatValue(f, at);
      }
      case 0xcb: {
        uint64_t bits = 0;
        if (!Uint(8, &bits)) return Truncated();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return FloatValue(d, at);
      }
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf: {
        uint64_t u = 0;
        if (!Uint(size_t{1} << (c - 0xcc), &u)) return Truncated();
        return Value::Uint(u);
      }
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3: {
        const size_t width = size_t{1} << (c - 0xd0);
        uint64_t u = 0;
        if (!Uint(width, &u)) return Truncated();
        // Returned as Int and not NativeInt, which lets Encode write it back as int 64 however
        // small it is.
        if (width == 8) return Value::Int(static_cast<int64_t>(u));
        // Sign-extend from the form's width.
        const unsigned shift = static_cast<unsigned>(64 - 8 * width);
        // Moves the form's sign bit to bit 63, then shifts back arithmetically. For int 16 bytes
        // ff 38 the shift is 48 and the result is -200; without it the value would read as 65336.
        return Value::NativeInt(static_cast<int64_t>(u << shift) >> shift);
      }
      case 0xd4:
      case 0xd5:
      case 0xd6:
      case 0xd7:
      case 0xd8:
        // Gives 1, 2, 4, 8 or 16 data bytes; of these only 4 (0xd6) and 8 (0xd7) can be a
        // timestamp in ReadExt.
        return ReadExt(uint64_t{1} << (c - 0xd4), at);
      case 0xd9:
      case 0xda:
      case 0xdb: {
        uint64_t n = 0;
        if (!Uint(size_t{1} << (c - 0xd9), &n)) return Truncated();
        return ReadStr(n, at, false);
      }
      case 0xdc:
      case 0xdd: {
        uint64_t n = 0;
        if (!Uint(c == 0xdc ? 2 : 4, &n)) return Truncated();
        return ReadArray(n, depth, at);
      }
      case 0xde:
      case 0xdf: {
        uint64_t n = 0;
        if (!Uint(c == 0xde ? 2 : 4, &n)) return Truncated();
        return ReadMap(n, depth, at);
      }
      // Only 0xc1 gets here, since the ranges and cases above cover every other byte.
      default:
        return Errorf("unknown MessagePack code 0x%s at offset %d", Hex(c), at);
    }
  }

 private:
  int64_t Offset() const { return static_cast<int64_t>(p_ - begin_); }
  size_t Left() const { return static_cast<size_t>(end_ - p_); }

  static std::string Hex(uint8_t c) {
    static const char digits[] = "0123456789abcdef";
    return {digits[c >> 4], digits[c & 0x0f]};
  }

  // A float 32 argument widens to double without loss, so both widths share this check.
  Result<Value> FloatValue(double f, int64_t at) const {
    if (json_floats_ && !std::isfinite(f)) {
      return Errorf("MessagePack float at offset %d is %s, which has no JSON form", at,
                    std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf"));
    }
    return Value::Float(f);
  }

  // A failed Uint does not move the cursor, so the count covers the code byte but not the partial
  // number: input cd 01 reports 1 byte read.
  Error Truncated() const {
    return Errorf("MessagePack data ends early: %d bytes read", static_cast<int64_t>(used()));
  }

  // A big-endian unsigned integer of n bytes.
  bool Uint(size_t n, uint64_t* out) {
    // A short read changes neither p_ nor *out. The callers ask for at most 8 bytes, which is what
    // v can hold: 01 02 gives 1 * 256 + 2 = 258.
    if (Left() < n) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p_[i];
    p_ += n;
    *out = v;
    return true;
  }

  Result<Value> ReadStr(uint64_t n, int64_t at, bool bin) {
    // Compared before the length is used, so a header that claims gigabytes fails here without an
    // allocation or a read past end_.
    if (n > Left()) {
      return Errorf("MessagePack %s at offset %d declares %d bytes but %d remain",
                    bin ? "bin" : "str", at, static_cast<int64_t>(n), static_cast<int64_t>(Left()));
    }
    value::Bytes b(std::string_view(reinterpret_cast<const char*>(p_), n));
    p_ += n;
    return bin ? Value::ByteString(std::move(b)) : Value::String(std::move(b));
  }

  // Every element takes at least one byte, so a count beyond the bytes left cannot be honest.
  Error CheckCount(uint64_t n, uint64_t smallest, int64_t at, const char* what, int depth) const {
    // The outermost container has depth 0, so 1000 levels pass and the 1001st is refused. This
    // bounds the recursion of Read, and with it the stack used on hostile nesting.
    if (depth >= kMaxDepth) {
      return Errorf("MessagePack %s at offset %d nests deeper than %d levels", what, at,
                    static_cast<int64_t>(kMaxDepth));
    }
    // A map entry needs two bytes, one for the key and one for the value. The division rounds
    // down: 5 bytes left can hold 2 entries, so a map that declares 3 is refused.
    if (n > Left() / smallest) {
      return Errorf("MessagePack %s at offset %d declares %d entries but %d bytes remain", what, at,
                    static_cast<int64_t>(n), static_cast<int64_t>(Left()));
    }
    return Error();
  }

  Result<Value> ReadArray(uint64_t n, int depth, int64_t at) {
    VT_RETURN_IF_ERROR(CheckCount(n, 1, at, "array", depth));
    value::Array items;
    // Has to follow CheckCount, which has limited n to the bytes left; a count taken from the
    // header alone could ask for billions of elements.
    items.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      Result<Value> v = Read(depth + 1);
      if (!v.ok()) return v.error();
      items.push_back(std::move(*v));
    }
    return Value::MakeArray(std::move(items));
  }

  // A map becomes an object listing its members in key order (the last of a repeated key kept);
  // the members wait on members_ until the map ends.
  Result<Value> ReadMap(uint64_t n, int depth, int64_t at) {
    VT_RETURN_IF_ERROR(CheckCount(n, 2, at, "map", depth));
    // An index and not a pointer, because reading the values may grow members_ and move its
    // storage. A nested map pushes its entries above this one's and removes them before it
    // returns, so everything from base on belongs to this map. A return on error leaves entries
    // behind, and Decode clears them.
    const size_t base = members_.size();
    bool ordered = true;
    for (uint64_t i = 0; i < n; ++i) {
      const int64_t key_at = Offset();
      Result<Value> k = Read(depth + 1);
      if (!k.ok()) return k.error();
      // A bin key is accepted like a str key, but only its bytes are kept as the member's name, so
      // Put writes it back as a str.
      if (!k->is(Kind::kString) && !k->is(Kind::kBytes)) {
        return Errorf("MessagePack map key at offset %d is of type %s, expected a string", key_at,
                      std::string(value::ValueTypeName(*k)));
      }
      Result<Value> v = Read(depth + 1);
      if (!v.ok()) return v.error();
      // The comparison is strict, so a repeated key clears the flag just as a key out of order
      // does. While ordered stays true the keys are therefore distinct, and the steps for
      // duplicates below can be skipped.
      if (ordered && members_.size() > base)
        ordered = members_.back().first.view() < k->str().view();
      members_.emplace_back(k->str(), std::move(*v));
    }
    // Taken only now that all entries are read, since any later push could move the storage.
    value::Member* first = members_.data() + base;
    const size_t count = members_.size() - base;
    if (!ordered) {
      // Equal keys stay in the order they came, so the last of each run is the one kept.
      std::stable_sort(first, first + count, [](const value::Member& a, const value::Member& b) {
        return a.first.view() < b.first.view();
      });
    }
    // Each key equal to the one before it lowers the count by one: sorted keys a, b, b give 3 - 1
    // = 2.
    size_t kept = count;
    if (!ordered) {
      for (size_t j = 1; j < count; ++j) kept -= first[j].first.view() == first[j - 1].first.view();
    }
    Value obj = Value::ListedObject(kept);
    for (size_t j = 0; j < count; ++j) {
      // Looks ahead and not back, because the entries already passed have been moved out. With
      // b=1, a=2, b=3 the sorted run is a=2, b=1, b=3, and b=1 is skipped in favour of b=3.
      if (!ordered && j + 1 < count && first[j + 1].first.view() == first[j].first.view()) continue;
      obj.AddListed(std::move(first[j].first), std::move(first[j].second));
    }
    // Drops the moved-out entries, so that back() is again the latest entry of the enclosing map.
    members_.resize(base);
    return obj;
  }

  // n counts the data only; the type byte comes before it and is read separately. A length that
  // overruns the input is reported before an unknown type.
  Result<Value> ReadExt(uint64_t n, int64_t at) {
    if (Left() < 1) return Truncated();
    const int8_t type = static_cast<int8_t>(*p_++);
    if (n > Left()) {
      return Errorf("MessagePack ext at offset %d declares %d bytes but %d remain", at,
                    static_cast<int64_t>(n), static_cast<int64_t>(Left()));
    }
    if (type != kTimestampType) {
      return Errorf("unknown MessagePack extension id %d at offset %d", static_cast<int64_t>(type),
                    at);
    }
    uint64_t sec = 0;
    uint64_t nsec = 0;
    int64_t seconds = 0;
    switch (n) {
      case 4:
        // The results of Uint can be ignored in this switch: n bytes are known to be left, and
        // each case reads exactly n.
        Uint(4, &sec);
        seconds = static_cast<int64_t>(sec);
        break;
      case 8: {
        uint64_t data = 0;
        Uint(8, &data);
        // The upper 30 bits are nanoseconds and the lower 34 are seconds.
        nsec = data >> 34;
        seconds = static_cast<int64_t>(data & 0x3ffffffffULL);
        break;
      }
      case 12:
        // Here the nanoseconds come first. The seconds are a signed 64-bit number, so the cast
        // below turns eight 0xff bytes into -1, one second before 1970.
        Uint(4, &nsec);
        Uint(8, &sec);
        seconds = static_cast<int64_t>(sec);
        break;
      default:
        return Errorf("MessagePack timestamp at offset %d has %d bytes, expected 4, 8 or 12", at,
                      static_cast<int64_t>(n));
    }
    // Needed for both longer forms: even the 30-bit field can hold 1,073,741,823, which is more
    // than a second.
    if (nsec > 999'999'999) {
      return Errorf("MessagePack timestamp at offset %d has %d nanoseconds", at,
                    static_cast<int64_t>(nsec));
    }
    return Value::Time(value::Timestamp::FromUnix(seconds, static_cast<int64_t>(nsec)));
  }

  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
  std::vector<value::Member>& members_;  // of the maps still being read, innermost last
  bool json_floats_;
};

// Most significant byte first; bits above n bytes are dropped, so callers pick an n that holds v.
// The loop tests i before lowering it, which lets the unsigned index stop at 0.
void PutBE(uint64_t v, size_t n, std::string* out) {
  for (size_t i = n; i-- > 0;) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void PutTagged(uint8_t tag, uint64_t v, size_t n, std::string* out) {
  out->push_back(static_cast<char>(tag));
  PutBE(v, n, out);
}

// The smallest form of a non-negative integer: positive fixint, uint 8 … uint 64.
void PutSmallestUint(uint64_t u, std::string* out) {
  // The value is its own code here: 127 is the single byte 7f, while 128 needs cc 80.
  if (u < 128) {
    out->push_back(static_cast<char>(u));
  } else if (u <= 0xff) {
    PutTagged(0xcc, u, 1, out);
  } else if (u <= 0xffff) {
    PutTagged(0xcd, u, 2, out);
  } else if (u <= 0xffffffffULL) {
    PutTagged(0xce, u, 4, out);
  } else {
    PutTagged(0xcf, u, 8, out);
  }
}

// The smallest form of any integer: the unsigned forms for non-negative ones, negative fixint
// down to -32, then int 8 … int 64.
void PutSmallestInt(int64_t i, std::string* out) {
  if (i >= 0) {
    PutSmallestUint(static_cast<uint64_t>(i), out);
  } else if (i >= -32) {
    out->push_back(static_cast<char>(static_cast<int8_t>(i)));
  } else if (i >= INT8_MIN) {
    // The cast keeps the two's complement low byte: -33 is written as d0 df.
    PutTagged(0xd0, static_cast<uint8_t>(i), 1, out);
  } else if (i >= INT16_MIN) {
    PutTagged(0xd1, static_cast<uint16_t>(i), 2, out);
  } else if (i >= INT32_MIN) {
    PutTagged(0xd2, static_cast<uint32_t>(i), 4, out);
  } else {
    PutTagged(0xd3, static_cast<uint64_t>(i), 8, out);
  }
}

// An integer of the native kind: the smallest signed sized form, never a fixint.
void PutSizedInt(int64_t i, std::string* out) {
  // 5 becomes d0 05 and not the fixint 05. The ranges are signed, so 200 does not fit int 8 and
  // takes int 16 as d1 00 c8.
  if (i >= INT8_MIN && i <= INT8_MAX) {
    PutTagged(0xd0, static_cast<uint8_t>(i), 1, out);
  } else if (i >= INT16_MIN && i <= INT16_MAX) {
    PutTagged(0xd1, static_cast<uint16_t>(i), 2, out);
  } else if (i >= INT32_MIN && i <= INT32_MAX) {
    PutTagged(0xd2, static_cast<uint32_t>(i), 4, out);
  } else {
    PutTagged(0xd3, static_cast<uint64_t>(i), 8, out);
  }
}

// Writes the bit pattern as it stands, so the sign of a negative zero survives.
void PutFloat64(double d, std::string* out) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  PutTagged(0xcb, bits, 8, out);
}

// Tries the narrowest reading first: signed integer, then unsigned 64-bit, then float. An error
// means that none of the three applied.
Error PutNumberText(const Value& v, std::string* out) {
  if (v.number_form() == value::NumberForm::kInteger) {
    PutSmallestInt(v.number_int(), out);
    return Error();
  }
  const std::string_view text = v.number_text();
  uint64_t u = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), u, 10);
  // Requiring the whole text to be consumed keeps 1.5 from being written as 1. The unsigned
  // reading serves integers past the signed range: 9223372036854775808 is written as uint 64.
  if (ec == std::errc() && end == text.data() + text.size()) {
    PutSmallestUint(u, out);
    return Error();
  }
  if (v.number_form() == value::NumberForm::kFloat) {
    PutFloat64(v.number_float(), out);
    return Error();
  }
  return Errorf("unable to parse %s neither as int nor as float", std::string(text));
}

// A str or bin header: fixstr, then the 8-, 16- and 32-bit length forms.
Error PutRaw(std::string_view b, bool bin, std::string* out) {
  const uint64_t n = b.size();
  // Checked before anything is appended, since the largest form has a 32-bit length.
  if (n > 0xffffffffULL) {
    return Errorf("a %s of %d bytes is too long for MessagePack", bin ? "byte array" : "string",
                  static_cast<int64_t>(n));
  }
  // bin has no short form: three bytes of text get the header a3, while three raw bytes get c4 03.
  if (!bin && n < 32) {
    out->push_back(static_cast<char>(0xa0 | n));
  } else if (n <= 0xff) {
    PutTagged(bin ? 0xc4 : 0xd9, n, 1, out);
  } else if (n <= 0xffff) {
    PutTagged(bin ? 0xc5 : 0xda, n, 2, out);
  } else {
    PutTagged(bin ? 0xc6 : 0xdb, n, 4, out);
  }
  out->append(b);
  return Error();
}

void PutTimestamp(const value::Timestamp& t, std::string* out) {
  const int64_t sec = t.unix_seconds();
  const uint64_t nsec = static_cast<uint64_t>(t.nanos());
  // Picks the shortest form that fits. Whole seconds up to 4294967295 take 4 bytes of data. A
  // fraction, or seconds that need up to 34 bits, takes 8. Negative or larger seconds take 12, so
  // one second before 1970 uses the long form.
  if (sec >= 0 && (static_cast<uint64_t>(sec) >> 34) == 0) {
    if (nsec == 0 && sec <= 0xffffffffLL) {
      out->append("\xd6\xff", 2);
      PutBE(static_cast<uint64_t>(sec), 4, out);
    } else {
      out->append("\xd7\xff", 2);
      // Nanoseconds stay below 2^30, so shifted by 34 they fill the top bits without touching the
      // seconds.
      PutBE((nsec << 34) | static_cast<uint64_t>(sec), 8, out);
    }
    return;
  }
  out->append("\xc7\x0c\xff", 3);
  PutBE(nsec, 4, out);
  PutBE(static_cast<uint64_t>(sec), 8, out);
}

// For a map, n counts pairs, not keys and values apart. 15 entries fit the one-byte header; 16
// make it de 00 10 for a map and dc 00 10 for an array. PlainJSON::Close builds the same headers
// and has to stay in step.
Error PutContainerHeader(uint64_t n, bool map, std::string* out) {
  if (n > 0xffffffffULL) {
    return Errorf("a %s of %d entries is too large for MessagePack", map ? "map" : "array",
                  static_cast<int64_t>(n));
  }
  if (n < 16) {
    out->push_back(static_cast<char>((map ? 0x80 : 0x90) | n));
  } else if (n <= 0xffff) {
    PutTagged(map ? 0xde : 0xdc, n, 2, out);
  } else {
    PutTagged(map ? 0xdf : 0xdd, n, 4, out);
  }
  return Error();
}

// Counts depth as Reader does, from 0 at the outermost value, so nothing written here nests too
// deeply for Decode. Errors from nested values return at once and leave what was already appended.
Error Put(const Value& v, int depth, std::string* out) {
  switch (v.kind()) {
    case Kind::kNull:
      out->push_back(static_cast<char>(0xc0));
      return Error();
    case Kind::kBool:
      out->push_back(static_cast<char>(v.bool_value() ? 0xc3 : 0xc2));
      return Error();
    case Kind::kInt:
      // The recorded width decides, not the size of the number: 5 of native width is d0 05, and
      // otherwise it is d3 followed by eight bytes.
      if (v.int_width() == value::IntWidth::kNative) {
        PutSizedInt(v.int_value(), out);
      } else {
        PutTagged(0xd3, static_cast<uint64_t>(v.int_value()), 8, out);
      }
      return Error();
    case Kind::kUint:
      PutTagged(0xcf, v.uint_value(), 8, out);
      return Error();
    case Kind::kFloat:
      PutFloat64(v.float_value(), out);
      return Error();
    case Kind::kNumber:
      return PutNumberText(v, out);
    case Kind::kString:
      return PutRaw(v.str().view(), false, out);
    case Kind::kBytes:
      return PutRaw(v.str().view(), true, out);
    case Kind::kTimestamp:
      PutTimestamp(v.timestamp(), out);
      return Error();
    case Kind::kArray: {
      if (depth >= kMaxDepth) {
        return Errorf("a value nested deeper than %d levels", static_cast<int64_t>(kMaxDepth));
      }
      const value::Array& items = v.array();
      VT_RETURN_IF_ERROR(PutContainerHeader(items.size(), false, out));
      for (const Value& item : items) VT_RETURN_IF_ERROR(Put(item, depth + 1, out));
      return Error();
    }
    case Kind::kObject: {
      if (depth >= kMaxDepth) {
        return Errorf("a value nested deeper than %d levels", static_cast<int64_t>(kMaxDepth));
      }
      // An object may be held as a member list or in the other container; members() is null for
      // the latter. Both branches must produce the same layout: a count, then each key as str
      // followed by its value.
      if (const value::Members* members = v.members()) {
        VT_RETURN_IF_ERROR(PutContainerHeader(members->size(), true, out));
        for (const value::Member& m : *members) {
          VT_RETURN_IF_ERROR(PutRaw(m.first.view(), false, out));
          VT_RETURN_IF_ERROR(Put(m.second, depth + 1, out));
        }
        return Error();
      }
      const value::Object& entries = v.object();
      VT_RETURN_IF_ERROR(PutContainerHeader(entries.size(), true, out));
      for (const auto& entry : entries) {
        VT_RETURN_IF_ERROR(PutRaw(entry.first.view(), false, out));
        VT_RETURN_IF_ERROR(Put(entry.second, depth + 1, out));
      }
      return Error();
    }
    default:
      return Errorf("cannot encode a value of type %s as MessagePack",
                    std::string(value::ValueTypeName(v)));
  }
}

// Positions are kept as offsets, as the output string may move its storage while it grows.
struct PlainOpen {
  bool object;
  size_t head;          // where the header byte is
  size_t first_member;  // the object's first entry in the members
  uint64_t count;       // entries so far
};
// The key views the JSON text and not the output, so it stays valid while the output is rewritten.
// begin and end enclose key and value together, which lets SortMembers move an entry as one block.
struct PlainMember {
  std::string_view key;
  size_t begin;  // where the key's encoding starts
  size_t end;    // where the value's ends
};
// What a thread keeps between documents, so that most documents allocate only their output.
struct PlainStacks {
  std::vector<PlainOpen> open;
  std::vector<PlainMember> members;
  std::vector<size_t> order;
  std::string scratch;

  // Emptied after each document; what a large one grew is given back.
  void Clear() {
    // 65536 bytes for each buffer. open needs no such check, because the depth limit keeps it to
    // 64 entries.
    static constexpr size_t kKeepBytes = 64 << 10;
    open.clear();
    members.clear();
    order.clear();
    scratch.clear();
    // clear() keeps the capacity; swapping with an empty vector is what releases the memory.
    if (members.capacity() * sizeof(PlainMember) > kKeepBytes)
      std::vector<PlainMember>().swap(members);
    if (order.capacity() * sizeof(size_t) > kKeepBytes) std::vector<size_t>().swap(order);
    if (scratch.capacity() > kKeepBytes) std::string().swap(scratch);
  }
};

// The plain JSON documents EncodePlainJSON takes, written as Encode writes the reader's value of
// them. Containers are written as they come, each behind a one-byte header that their close fills
// in (widened when they hold 16 entries or more); an object whose keys did not come in order is
// rewritten in order at its close, keeping the last of a repeated key.
class PlainJSON {
 public:
  // The stacks must arrive empty: Run takes whatever is on open_ for containers of this document.
  PlainJSON(std::string_view in, std::string* out, PlainStacks& stacks)
      : in_(in),
        out_(*out),
        open_(stacks.open),
        members_(stacks.members),
        order_(stacks.order),
        scratch_(stacks.scratch) {}

  // After each ValueStart a value has just ended, so inside a container only a comma or the
  // matching bracket may follow. A trailing comma fails by itself: in [1,] the value after the
  // comma starts with a bracket, which Number rejects. A scalar document leaves open_ empty and
  // skips the loop.
  bool Run() {
    // A first guess only, as the output can be longer than the text: 1.5 is three characters and
    // nine bytes.
    out_.reserve(in_.size() + 16);
    SkipSpace();
    if (!ValueStart()) return false;
    while (!open_.empty()) {
      SkipSpace();
      if (AtEnd()) return false;
      const char c = in_[pos_];
      // This reference dies once open_ changes, so top must not be used after ValueStart or Close.
      Open& top = open_.back();
      if (c == ',') {
        ++pos_;
        SkipSpace();
        ++top.count;
        if (top.object) {
          // The end of a value is known only when the next comma or the closing brace is met. Any
          // nested object has removed its own members by then, so back() is this object's latest
          // entry.
          members_.back().end = out_.size();
          if (!Key()) return false;
        }
        if (!ValueStart()) return false;
      } else if (c == (top.object ? '}' : ']')) {
        ++pos_;
        // Must come before Close, which may copy entries by their begin and end.
        if (top.object) members_.back().end = out_.size();
        if (!Close()) return false;
      } else {
        return false;
      }
    }
    SkipSpace();
    return AtEnd();
  }

 private:
  // Deeper documents go the general way, which also bounds them.
  static constexpr size_t kMaxPlainDepth = 64;

  using Open = PlainOpen;
  using Member = PlainMember;

  bool AtEnd() const { return pos_ >= in_.size(); }

  void SkipSpace() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }

  // A value from pos_: a scalar is written whole, a container opened (and its first entry
  // started, unless it is empty).
  bool ValueStart() {
    // Each pass opens one container and goes on to its first entry, so [[1 opens two arrays and
    // writes the 1 without recursion.
    for (;;) {
      if (AtEnd()) return false;
      const char c = in_[pos_];
      if (c != '{' && c != '[') return Scalar();
      if (open_.size() >= kMaxPlainDepth) return false;
      const bool object = c == '{';
      // The head offset has to be taken before the placeholder byte is pushed.
      open_.push_back(Open{object, out_.size(), members_.size(), 0});
      out_.push_back('\0');
      ++pos_;
      SkipSpace();
      if (AtEnd()) return false;
      if (in_[pos_] == (object ? '}' : ']')) {
        ++pos_;
        return Close();
      }
      // Counts the first entry; Run adds one for each comma. An empty container has already closed
      // with 0.
      open_.back().count = 1;
      if (object && !Key()) return false;
    }
  }

  // The string whose opening quote is at pos_, when it is plain; pos_ ends after it.
  bool PlainString(std::string_view* s) {
    const size_t start = ++pos_;
    const char* p = in_.data() + pos_;
    const char* end = in_.data() + in_.size();
    for (; p != end; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        *s = std::string_view(in_.data() + start, static_cast<size_t>(p - (in_.data() + start)));
        pos_ = static_cast<size_t>(p - in_.data()) + 1;
        // Keeping within the 32-bit length means PutRaw cannot fail, which is why its callers drop
        // the result.
        return s->size() <= 0xffffffffULL;
      }
      // Without escapes, control characters or non-ASCII bytes the text between the quotes is the
      // string itself, so it can be copied undecoded.
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    }
    return false;
  }

  bool Key() {
    if (AtEnd() || in_[pos_] != '"') return false;
    std::string_view key;
    if (!PlainString(&key)) return false;
    SkipSpace();
    if (AtEnd() || in_[pos_] != ':') return false;
    ++pos_;
    SkipSpace();
    // Recorded before the key is written, so that the entry's range includes it. The 0 stands
    // until Run sets the end.
    members_.push_back(Member{key, out_.size(), 0});
    (void)PutRaw(key, false, &out_);
    return true;
  }

  bool Literal(std::string_view word) {
    // Near the end of the input substr returns a shorter view, which simply compares unequal.
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool Scalar() {
    switch (in_[pos_]) {
      case '"': {
        std::string_view s;
        if (!PlainString(&s)) return false;
        (void)PutRaw(s, false, &out_);
        return true;
      }
      case 't':
        // Written before the word is checked; on a mismatch the stray byte goes when
        // EncodePlainJSON clears the output.
        out_.push_back(static_cast<char>(0xc3));
        return Literal("true");
      case 'f':
        out_.push_back(static_cast<char>(0xc2));
        return Literal("false");
      case 'n':
        out_.push_back(static_cast<char>(0xc0));
        return Literal("null");
      default:
        return Number();
    }
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Moves past a run of digits; false when there is none.
  bool Digits() {
    const size_t start = pos_;
    while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
    return pos_ != start;
  }

  // A number: integers within int64 in their smallest form, larger ones within uint64 in theirs,
  // every other number as float 64 of its correctly rounded reading (as the reader's).
  bool Number() {
    const size_t start = pos_;
    if (in_[pos_] == '-') ++pos_;
    const size_t lead = pos_;
    // Refuses 01 and -01 but takes 0 and 0.5, as JSON does. The sign is skipped first, so lead is
    // the first digit.
    if (!Digits() || (in_[lead] == '0' && pos_ - lead > 1)) return false;
    bool integer = true;
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!Digits()) return false;
      integer = false;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!Digits()) return false;
      integer = false;
    }
    const char* first = in_.data() + start;
    const char* last = in_.data() + pos_;
    // A fraction or an exponent makes a number a float even when its value is whole: 100 becomes
    // the byte 64, while 1e2 takes nine bytes.
    if (integer) {
      int64_t i = 0;
      if (std::from_chars(first, last, i).ec == std::errc()) {
        PutSmallestInt(i, &out_);
        return true;
      }
      // Reached past the signed range. from_chars accepts no minus sign for an unsigned type, so a
      // large negative integer falls through to the float reading, as does 18446744073709551616.
      uint64_t u = 0;
      if (std::from_chars(first, last, u).ec == std::errc()) {
        PutSmallestUint(u, &out_);
        return true;
      }
    }
    double f = 0;
    // Beyond a float 64's range either way: the general way says so.
    if (std::from_chars(first, last, f).ec != std::errc()) return false;
    PutFloat64(f, &out_);
    return true;
  }

  bool Close() {
    // Copied, because pop_back destroys the element.
    const Open o = open_.back();
    open_.pop_back();
    uint64_t n = o.count;
    if (o.object) {
      // The count after sorting replaces the one from the commas, as repeated keys may have been
      // dropped.
      n = SortMembers(o.first_member);
      members_.resize(o.first_member);
    }
    if (n > 0xffffffffULL) return false;
    const uint8_t fix = o.object ? 0x80 : 0x90;
    if (n < 16) {
      out_[o.head] = static_cast<char>(fix | n);
      return true;
    }
    const size_t width = n <= 0xffff ? 2 : 4;
    out_[o.head] =
        static_cast<char>(o.object ? (width == 2 ? 0xde : 0xdf) : (width == 2 ? 0xdc : 0xdd));
    char count[4];
    for (size_t i = 0; i < width; ++i) count[i] = static_cast<char>(n >> (8 * (width - 1 - i)));
    // Shifts the contents by 2 or 4 bytes. No stored offset goes stale: this object's members are
    // already gone, and the entries and heads of the enclosing containers lie at or before o.head.
    // Sorting must therefore come first, while the offsets still hold.
    out_.insert(o.head + 1, count, width);
    return true;
  }

  // Puts the object's entries from members_[first] on in key order, the last of a repeated key
  // kept; the number of entries it then holds.
  uint64_t SortMembers(size_t first) {
    const size_t n = members_.size() - first;
    const Member* m = members_.data() + first;
    bool ordered = true;
    // Strict, so repeated keys also count as out of order. Past the return below there are at
    // least two entries, which makes m[0] valid.
    for (size_t i = 1; i < n && ordered; ++i) ordered = m[i - 1].key < m[i].key;
    if (ordered) return n;
    order_.resize(n);
    for (size_t i = 0; i < n; ++i) order_[i] = i;
    // Equal keys stay in document order, so the last of each run is the one kept.
    std::sort(order_.begin(), order_.end(), [m](size_t a, size_t b) {
      const int c = m[a].key.compare(m[b].key);
      // std::sort promises nothing for equal elements; comparing the indexes settles ties by
      // position.
      return c < 0 || (c == 0 && a < b);
    });
    const size_t base = m[0].begin;
    // Entries are copied back from here, as writing them in place would overwrite ones not yet
    // moved. For {"b":1,"a":2} base is 1 and the entries lie at 1 to 4 and 4 to 7; the second is
    // appended first.
    scratch_.assign(out_, base, std::string::npos);
    out_.resize(base);
    uint64_t kept = 0;
    for (size_t j = 0; j < n; ++j) {
      const Member& e = m[order_[j]];
      if (j + 1 < n && m[order_[j + 1]].key == e.key) continue;
      out_.append(scratch_, e.begin - base, e.end - e.begin);
      ++kept;
    }
    return kept;
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::string& out_;
  std::vector<Open>& open_;
  std::vector<Member>& members_;
  std::vector<size_t>& order_;
  std::string& scratch_;
};

}  // namespace

bool EncodePlainJSON(std::string_view json, std::string* out) {
  out->clear();
  bool done = false;
  thread_local PlainStacks stacks;
  try {
    done = PlainJSON(json, out, stacks).Run();
  } catch (const std::bad_alloc&) {
    // The general way reports it.
  }
  // Runs after failures too, when containers may still be open. It also drops the key views, which
  // must not outlive json.
  stacks.Clear();
  if (!done) out->clear();
  return done;
}

Result<Value> Decode(std::string_view data, size_t* used, bool json_floats) {
  thread_local std::vector<value::Member> members;
  // A destructor empties the vector on every way out, including errors and exceptions that leave
  // the entries of unfinished maps behind.
  struct Emptied {
    std::vector<value::Member>& m;
    // What a large document grew is given back.
    ~Emptied() {
      m.clear();
      if (m.capacity() > 1024) std::vector<value::Member>().swap(m);
    }
  } emptied{members};
  try {
    Reader r(data, members, json_floats);
    Result<Value> v = r.Read(0);
    // *used is left untouched when decoding fails.
    if (v.ok() && used != nullptr) *used = r.used();
    return v;
  } catch (const std::bad_alloc&) {
    return Error("out of memory decoding MessagePack data");
  }
}

Error Encode(const Value& v, std::string* out) {
  try {
    return Put(v, 0, out);
  } catch (const std::bad_alloc&) {
    return Error("out of memory encoding MessagePack data");
  }
}

}  // namespace morva::impl::msgpack
