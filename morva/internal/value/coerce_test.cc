/*
 * Drives the value readers, converters, text forms, sanitising and comparison through tables of
 * inputs and expected outcomes. Results of different types are first turned into text by one
 * helper, so a single table can mix integers, strings, timestamps and errors, and error wording is
 * checked as strictly as values. Where text would hide a property, such as buffer sharing, a zone
 * or pointer identity, a separate expectation checks it directly. The tests share only constants
 * and helpers, so they can run in any order.
 */
#include "morva/internal/value/coerce.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "morva/internal/value/type.h"

namespace morva::value {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");
// 2^63 is exactly representable as a double, while the largest int64, 2^63 - 1, is not and would
// round up to this same value. It is therefore the first double above the int64 range, and its
// negative is the lowest value inside it.
constexpr double kTwo63 = 9223372036854775808.0;
// 2^64, likewise exact, is the first double above the uint64 range.
constexpr double kTwo64 = 18446744073709551616.0;

// Flattens a result into text, choosing the form at compile time from T. A failure gets the prefix
// "error: ", so a row expecting a value also fails when the reader returns an error, and the
// reverse.
template <class T>
std::string Show(const Result<T>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  // This branch has to come before the unsigned one: bool counts as an unsigned type in C++, so it
  // would otherwise print as 1 or 0 instead of true or false.
  if constexpr (std::is_same_v<T, bool>) {
    return *r ? "true" : "false";
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return r->str();
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    // Moving to UTC makes the text independent of the machine's local zone. It also hides the zone
    // a reader chose, so zones need their own expectations.
    return r->In(Zone::UTC()).FormatRFC3339Nano();
  } else if constexpr (std::is_floating_point_v<T>) {
    // std::to_string prints six decimals, so 2.5 appears as 2.500000 and a difference beyond the
    // sixth decimal goes unnoticed.
    return std::to_string(*r);
  } else if constexpr (std::is_unsigned_v<T>) {
    return std::to_string(static_cast<uint64_t>(*r));
  } else {
    return std::to_string(static_cast<int64_t>(*r));
  }
}

// Builds an object value from key and value pairs. If a key is repeated, the later entry replaces
// the earlier one.
Value Obj(std::initializer_list<std::pair<std::string_view, Value>> entries) {
  Object o;
  for (const auto& [k, v] : entries) o.insert_or_assign(Bytes(k), v);
  return Value::MakeObject(std::move(o));
}

// Expected from both IToInt and IToInt32 for 1.5: the narrower reader reports the fraction in the
// same words and does not name its own width.
const char kDecimals[] =
    "float value contains decimals and therefore cannot be cast as a signed integer, if you "
    "intend to round the value then call `.round()` explicitly before this cast";
const char kUDecimals[] =
    "float value contains decimals and therefore cannot be cast as an unsigned integer, if you "
    "intend to round the value then call `.round()` explicitly before this cast";

TEST(CoerceTest, StrictReaders) {
  struct Case {
    std::string got;
    std::string want;
  };
  // The less obvious rows are the number texts. 18446744073709551616 is 2^64, too big for an
  // integer parse, so it is read as a float and clamped to 9223372036854775807. 1E400 fits neither
  // reading, and IGetInt reports it as a malformed integer while IGetNumber reports a float out of
  // range. "0.0" and "-0" count as true because their text is not exactly "0".
  const Case cases[] = {
      {Show(IGetString(Value::Int(5))), "error: expected string value, got number (5)"},
      {Show(IGetString(Value::ByteString(Bytes("raw")))), "raw"},
      {Show(IGetString(Value::Time(Timestamp::FromUnix(0, 5)))), "1970-01-01T00:00:00.000000005Z"},
      {Show(IGetString(Value())), "error: expected string value, got null"},
      {Show(IGetNumber(Value::MakeArray())), "error: expected number value, got array"},
      {Show(IGetNumber(Value())), "error: expected number value, got null"},
      {Show(IGetNumber(Value::String("1"))), "error: expected number value, got string (\"1\")"},
      {Show(IGetNumber(Value::Number("2.5"))), "2.500000"},
      {Show(IGetNumber(Value::Number("1E400"))),
       "error: parsing \"1E400\" as a float: value out of range"},
      {Show(IGetInt(Value::Uint(uint64_t{1} << 63))), "-9223372036854775808"},
      {Show(IGetInt(Value::Float(-2.9))), "-2"},
      {Show(IGetInt(Value::Number("12.9"))), "12"},
      {Show(IGetInt(Value::Number("18446744073709551616"))), "9223372036854775807"},
      {Show(IGetInt(Value::Number("1E400"))),
       "error: parsing \"1E400\" as an integer: invalid syntax"},
      {Show(IGetInt(Value::String("1"))), "error: expected number value, got string (\"1\")"},
      {Show(IGetUInt(Value::Int(3))), "3"},
      {Show(IGetUInt(Value::String("3"))), "error: expected number value, got string (\"3\")"},
      {Show(IGetBool(Value::String("true"))), "error: expected bool value, got string (\"true\")"},
      {Show(IGetBool(Value::Number("0"))), "false"},
      {Show(IGetBool(Value::Number("0.0"))), "true"},
      {Show(IGetBool(Value::Number("-0"))), "true"},
      {Show(IGetBool(Value::Float(kNaN))), "true"},
      {Show(IGetBool(Value::Uint(0))), "false"},
      {Show(IGetBytes(Value::String("text"))), "text"},
      {Show(IGetBytes(Value::Int(1))), "error: expected bytes value, got number (1)"},
      {Show(IGetFloat32(Value::Number("0.1"))), std::to_string(0.1f)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);

  // Bytes and strings come back as the very buffer the value holds.
  const Value big = Value::ByteString(Bytes(std::string(64, 'b')));
  // Compares buffers, not contents: a reader that copied the 64 bytes would return equal text and
  // still fail here.
  EXPECT_TRUE(IGetBytes(big)->SharesBufferWith(big.str()));
  EXPECT_TRUE(IGetString(big)->SharesBufferWith(big.str()));
  EXPECT_TRUE(IToBytes(big).SharesBufferWith(big.str()));
}

TEST(CoerceTest, Timestamps) {
  auto got = IGetTimestamp(Value::Float(1.5));
  // Stops the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->unix_seconds(), 1);
  EXPECT_EQ(got->nanos(), 500'000'000);
  EXPECT_EQ(got->zone(), Zone::Local());
  auto neg = IGetTimestamp(Value::Float(-1.5));
  ASSERT_TRUE(neg.ok());
  // The seconds are rounded down, not toward zero, so that the nanoseconds stay positive: -1.5 is
  // -2 seconds plus 500,000,000 nanoseconds.
  EXPECT_EQ(neg->unix_seconds(), -2);
  EXPECT_EQ(neg->nanos(), 500'000'000);

  // The number text 1E400 does not fit a float64, and the error that comes back is the RFC 3339
  // one, not that of the number parser. The +02:00 row shows as 10:00 because the helper prints in
  // UTC.
  const std::pair<Value, std::string> cases[] = {
      {Value::Bool(true), "error: expected number or string value, got bool (true)"},
      {Value::Number("1700000000"), "2023-11-14T22:13:20Z"},
      {Value::Int(1700000000), "2023-11-14T22:13:20Z"},
      {Value::String("2024-05-01T12:00:00+02:00"), "2024-05-01T10:00:00Z"},
      {Value::String("nope"), "error: parsing time \"nope\" as RFC 3339: invalid format"},
      {Value::Number("1E400"), "error: parsing time \"1E400\" as RFC 3339: invalid format"},
      {Value::MakeObject(), "error: expected number or string value, got object"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(Show(IGetTimestamp(v)), want);
  // A value that already is a timestamp keeps its own zone, here one hour east of UTC, where a
  // number would get the local one.
  const Timestamp t = Timestamp::FromUnix(5, 0, Zone::Fixed(3600));
  EXPECT_EQ(IGetTimestamp(Value::Time(t))->zone(), Zone::Fixed(3600));
}

TEST(CoerceTest, ConvertingReaders) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Order of checks decides several rows. -0.5 is both negative and fractional, and the sign is
  // reported. Number text for IToUint goes through a signed parse, so "-3" fails as negative and
  // 9223372036854775808 (2^63) as out of range although a uint64 could hold it; the string "-1" is
  // instead a syntax error. -2147483649.0 is whole and fits an int64, so it fails only when
  // narrowed to 32 bits. 1e39 fits a float64 but not a float32.
  const Case cases[] = {
      {Show(IToInt(Value::Float(kTwo63))),
       "error: float value is too large to be cast as a signed integer"},
      {Show(IToInt(Value::Float(-kTwo63))), "-9223372036854775808"},
      {Show(IToInt(Value::Float(1.5))), std::string("error: ") + kDecimals},
      {Show(IToInt(Value::String("0x1F"))), "31"},
      {Show(IToInt(Value::String("010"))), "8"},
      {Show(IToInt(Value::String("1_000"))), "1000"},
      {Show(IToInt(Value::ByteString(Bytes("-0b11")))), "-3"},
      {Show(IToInt(Value::Number("1.0"))), "error: parsing \"1.0\" as an integer: invalid syntax"},
      {Show(IToInt(Value::Number("0x1F"))),
       "error: parsing \"0x1F\" as an integer: invalid syntax"},
      {Show(IToInt(Value::Uint(uint64_t{1} << 63))),
       "error: unsigned integer value is too large to be cast as a signed integer"},
      {Show(IToInt(Value::Bool(true))), "error: expected number value, got bool (true)"},
      {Show(IToUint(Value::Int(-1))),
       "error: signed integer value is negative and cannot be cast as an unsigned integer"},
      {Show(IToUint(Value::Float(-0.5))),
       "error: float value is negative and cannot be cast as an unsigned integer"},
      {Show(IToUint(Value::Float(kTwo64))),
       "error: float value is too large to be cast as an unsigned integer"},
      {Show(IToUint(Value::Float(0.5))), std::string("error: ") + kUDecimals},
      {Show(IToUint(Value::String("-1"))), "error: parsing \"-1\" as an integer: invalid syntax"},
      {Show(IToUint(Value::Number("-3"))),
       "error: signed integer value is negative and cannot be cast as an unsigned integer"},
      {Show(IToUint(Value::Number("9223372036854775808"))),
       "error: parsing \"9223372036854775808\" as an integer: value out of range"},
      {Show(IToInt8(Value::Int(128))),
       "error: value is too large to be cast as an 8-bit signed integer"},
      {Show(IToInt8(Value::Int(-129))),
       "error: value is too small to be cast as an 8-bit signed integer"},
      {Show(IToInt8(Value::Int(-128))), "-128"},
      {Show(IToInt16(Value::Int(32768))),
       "error: value is too large to be cast as a 16-bit signed integer"},
      {Show(IToInt32(Value::Float(-2147483649.0))),
       "error: value is too small to be cast as a 32-bit signed integer"},
      {Show(IToInt32(Value::Float(1.5))), std::string("error: ") + kDecimals},
      {Show(IToUint8(Value::Int(256))),
       "error: value is too large to be cast as an 8-bit unsigned integer"},
      {Show(IToUint16(Value::Int(65536))),
       "error: value is too large to be cast as a 16-bit unsigned integer"},
      {Show(IToUint32(Value::Uint(uint64_t{1} << 32))),
       "error: value is too large to be cast as a 32-bit unsigned integer"},
      {Show(IToUint32(Value::Uint(4294967295u))), "4294967295"},
      {Show(IToFloat64(Value::String("0x1p-2"))), "0.250000"},
      {Show(IToFloat64(Value::String("nope"))),
       "error: parsing \"nope\" as a float: invalid syntax"},
      {Show(IToFloat64(Value())), "error: expected number value, got null"},
      {Show(IToFloat32(Value::String("1e39"))),
       "error: parsing \"1e39\" as a float: value out of range"},
      {Show(IToBool(Value::String("yes"))), "error: expected bool value, got string (\"yes\")"},
      {Show(IToBool(Value::String("True"))), "true"},
      {Show(IToBool(Value::ByteString(Bytes("F")))), "false"},
      {Show(IToBool(Value::Number("0.0"))), "true"},
      {Show(IToBool(Value::Int(0))), "false"},
      {Show(IToBool(Value::MakeArray())), "error: expected bool value, got array"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Every float-to-integer path checks NaN and range before converting: converting an
// out-of-range float is undefined, which the sanitizer build stops on.
TEST(CoerceTest, FloatEdgesConvertCleanly) {
  // One float and the text expected from each of four readers, so their different treatment of the
  // same edge can be read along a row.
  struct Case {
    double f;
    std::string get_int, to_int, to_uint, timestamp;
  };
  // One text serves both infinities in the signed reader. The unsigned reader checks the sign
  // first, so negative infinity is reported there as a negative value.
  const std::string kInfI = "error: cannot convert +/-INF to an integer";
  const std::string kBig = "error: float value is too large to be cast as a signed integer";
  const std::string kSmall = "error: float value is too small to be cast as a signed integer";
  const std::string kNegU =
      "error: float value is negative and cannot be cast as an unsigned integer";
  const std::string kBigU = "error: float value is too large to be cast as an unsigned integer";
  const std::string kTsRange = "error: float value is out of range for a timestamp";
  // 2^63 separates the readers: IGetInt clamps it to 9223372036854775807, IToInt rejects it, and
  // IToUint returns it exactly. -2^63 is accepted by IToInt because it is the lowest int64. Its
  // timestamp text is computed from the same number of seconds, so that row checks the seconds
  // reached, not how such a date is written. -0.0 does not compare below zero, so IToUint gives 0
  // and no sign error.
  const Case cases[] = {
      {kInf, "9223372036854775807", kInfI, "error: cannot convert +/-INF to an unsigned integer",
       kTsRange},
      {-kInf, "-9223372036854775808", kInfI, kNegU, kTsRange},
      {kNaN, "0", "error: cannot convert NAN to an integer",
       "error: cannot convert NAN to an unsigned integer",
       "error: cannot convert NAN to a timestamp"},
      {kTwo63, "9223372036854775807", kBig, "9223372036854775808", kTsRange},
      {-kTwo63, "-9223372036854775808", "-9223372036854775808", kNegU,
       Show(Result<Timestamp>(Timestamp::FromUnix(INT64_MIN, 0)))},
      {kTwo64, "9223372036854775807", kBig, kBigU, kTsRange},
      {1e300, "9223372036854775807", kBig, kBigU, kTsRange},
      {-1e300, "-9223372036854775808", kSmall, kNegU, kTsRange},
      {-0.0, "0", "0", "0", "1970-01-01T00:00:00Z"},
  };
  // The float is added to each failure message, since the texts alone do not tell which row
  // failed.
  for (const Case& c : cases) {
    const Value v = Value::Float(c.f);
    EXPECT_EQ(Show(IGetInt(v)), c.get_int) << c.f;
    EXPECT_EQ(Show(IToInt(v)), c.to_int) << c.f;
    EXPECT_EQ(Show(IToUint(v)), c.to_uint) << c.f;
    EXPECT_EQ(Show(IGetTimestamp(v)), c.timestamp) << c.f;
  }
}

TEST(CoerceTest, TextForms) {
  // Strings and bytes are plain only at the top level: inside an array bytes become base64, and
  // inside an object '<', '&' and '>' are escaped. The object is given b before a and expected
  // with a first, so keys come out sorted. Number text keeps its trailing zero, 1.50. A NaN inside
  // an array turns the whole text into null, not into [null].
  const std::pair<Value, std::string> cases[] = {
      {Value(), "null"},
      {Value::Int(5), "5"},
      {Value::Uint(18446744073709551615u), "18446744073709551615"},
      {Value::Float(1000000), "1e+06"},
      {Value::Float(0.00001), "1e-05"},
      {Value::Float(123456), "123456"},
      {Value::Number("1.50"), "1.50"},
      {Value::Bool(false), "false"},
      {Value::String("plain <text>"), "plain <text>"},
      {Value::Time(Timestamp::FromUnix(0, 120'000'000)), "1970-01-01T00:00:00.12Z"},
      {Obj({{"b", Value::Int(1)}, {"a", Value::String("<&>")}}),
       "{\"a\":\"\\u003c\\u0026\\u003e\",\"b\":1}"},
      {Value::MakeArray({Value::Float(1e21), Value::ByteString(Bytes("hi"))}), "[1e+21,\"aGk=\"]"},
      {Value::Delete(), "null"},
      {Value::MakeArray({Value::Float(kNaN)}), "null"},
  };
  // Both functions are held to the same text, so a change to one alone is caught.
  for (const auto& [v, want] : cases) {
    EXPECT_EQ(IToString(v), want);
    EXPECT_EQ(IToBytes(v).view(), want);
  }
}

TEST(CoerceTest, Sanitize) {
  // The least that makes a query value possible. Its annotation appears in no expected text,
  // because sanitising turns the query into null.
  struct FakeQuery : Query {
    std::string Annotation() const override { return "q"; }
  };
  // "-0" reads as a decimal integer and so loses its sign, while 1E400 is neither an integer nor a
  // float64 and stays text. The timestamp is written in its own zone, so the epoch appears as
  // 01:00 with +01:00.
  const std::pair<Value, std::string> cases[] = {
      {Value::Number("12"), "int 12"},
      {Value::Number("-0"), "int 0"},
      {Value::Number("1.5"), "float 1.5"},
      {Value::Number("1E400"), "string 1E400"},
      {Value::Time(Timestamp::FromUnix(0, 0, Zone::Fixed(3600))),
       "string 1970-01-01T01:00:00+01:00"},
      {Value::FromQuery(std::make_shared<FakeQuery>()), "null"},
      {Value::FromOpaque(std::make_shared<Opaque>()), "null"},
      {Value::Nothing(), "nothing"},
  };
  for (const auto& [v, want] : cases) {
    const Value s = ISanitize(v);
    std::string got;
    // The kind is put in front of the text, so an int 12, a float 12 and a string "12" cannot pass
    // for one another.
    switch (s.kind()) {
      case Kind::kInt:
        got = "int " + std::to_string(s.int_value());
        break;
      case Kind::kFloat:
        // Uses the shortest form, 1.5, where std::to_string would give 1.500000.
        got = "float " + IToString(s);
        break;
      case Kind::kString:
        got = "string " + s.str().str();
        break;
      default:
        got = std::string(ITypeOf(s));
    }
    EXPECT_EQ(got, want);
  }
  const Value bytes = RestrictForComparison(Value::ByteString(Bytes("b")));
  EXPECT_TRUE(bytes.is(Kind::kString));
  EXPECT_TRUE(RestrictForComparison(Value::Uint(3)).is(Kind::kFloat));
  const Value opaque = Value::FromOpaque(std::make_shared<Opaque>());
  // The clone holds the same opaque object, compared by address: cloning does not duplicate what
  // the value points to.
  EXPECT_EQ(IClone(opaque).opaque().get(), opaque.opaque().get());
}

TEST(CoerceTest, Compare) {
  const Timestamp t = Timestamp::FromUnix(1700000000, 0);
  struct Case {
    Value left, right;
    bool equal;
  };
  // -1 and 18446744073709551615 have the same 64 bits, so integers of different signedness must
  // not be compared by a plain cast. With a float on the left, 2^53 + 1 is rounded to 2^53 and
  // counts as equal. The objects with a null under a and a 1 under b have equal sizes, so a
  // missing key must not be taken for a null one. The one-element array is a prefix of the longer
  // one, which catches a comparison that stops at the shorter length.
  const Case cases[] = {
      {Value(), Value(), true},
      {Value(), Value::Int(0), false},
      {Value::Int(1), Value::Float(1.0), true},
      {Value::Float(1.0), Value::Int(1), true},
      {Value::Number("1"), Value::Float(1.0), true},
      {Value::String("1"), Value::Int(1), false},
      {Value::Int(1), Value::String("1"), false},
      {Value::Bool(true), Value::Int(1), true},                             // 1 reads as true
      {Value::Int(1), Value::Bool(true), false},                            // but true is no number
      {Value::Int(9007199254740993), Value::Int(9007199254740992), false},  // 2^53 + 1, 2^53
      {Value::Uint(9007199254740993), Value::Number("9007199254740992"), false},
      {Value::Number("9007199254740993"), Value::Uint(9007199254740993), true},
      {Value::Int(-1), Value::Uint(18446744073709551615u), false},
      {Value::Float(9007199254740992.0), Value::Int(9007199254740993), true},  // float: as floats
      {Value::Float(kNaN), Value::Float(kNaN), false},
      {Obj({{"a", Value()}}), Obj({{"b", Value::Int(1)}}), false},
      {Obj({{"a", Value::Int(1)}}), Obj({{"a", Value::Float(1)}}), true},
      {Obj({{"a", Value::Int(1)}}), Obj({{"a", Value::Int(1)}, {"b", Value::Int(2)}}), false},
      {Value::MakeArray({Value::Int(1), Value::Int(2)}),
       Value::MakeArray({Value::Int(1), Value::Int(2)}), true},
      {Value::MakeArray({Value::Int(1), Value::Int(2)}),
       Value::MakeArray({Value::Int(2), Value::Int(1)}), false},
      {Value::MakeArray({Value::Int(1)}), Value::MakeArray({Value::Int(1), Value::Int(1)}), false},
      {Value::Time(t), Value::Time(t), true},
      {Value::Time(t), Value::Time(t.In(Zone::Fixed(3600))), false},  // compared by their text
      {Value::String("2023-11-14T22:13:20Z"), Value::Time(t), true},
      {Value::ByteString(Bytes("x")), Value::String("x"), true},
      {Value::Delete(), Value::Delete(), false},
      {Value::Nothing(), Value(), false},
  };
  // The index is printed because a mismatch would otherwise show only true against false.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ICompare(cases[i].left, cases[i].right), cases[i].equal) << "case " << i;
  }
}

}  // namespace
}  // namespace morva::value
