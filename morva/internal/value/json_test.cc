#include "morva/internal/value/json.h"
#include "morva/internal/value/json_bytes.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "morva/internal/value/coerce.h"
#include "morva/internal/value/type.h"

namespace morva::value {
namespace {

std::string RoundTrip(std::string_view in, const DecodeOptions& dopts = {},
                      const EncodeOptions& eopts = {}) {
  auto v = DecodeJSON(in, dopts);
  if (!v.ok()) return "decode error: " + v.error().message();
  auto out = EncodeJSON(*v, eopts);
  if (!out.ok()) return "encode error: " + out.error().message();
  return *out;
}

TEST(JSONTest, DecodesAndEncodesCompactlyWithSortedKeys) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"b":1,"a":[true,false,null],"c":{"z":"s","y":{}}})",
       R"({"a":[true,false,null],"b":1,"c":{"y":{},"z":"s"}})"},
      {" \n[ 1 , 2 ]\t", "[1,2]"},
      {R"({"a":1,"a":2,"b":3,"a":4})", R"({"a":4,"b":3})"},  // the last of a repeated key wins
      {R"("x")", R"("x")"},
      {"[]", "[]"},
      // Numbers exactly as written.
      {"228930314431312345", "228930314431312345"},
      {"1.0", "1.0"},
      {"-0", "-0"},
      {"1E400", "1E400"},
      {"[1e2,-0.0,0.10]", "[1e2,-0.0,0.10]"},
      {"18446744073709551616", "18446744073709551616"},
      // Strings: escapes read, and written back in their short form or as \u00XX.
      {R"("\u0041\n\t\"\\\/\b\f\r")", R"("A\n\t\"\\/\b\f\r")"},
      {"\"\\u0001\\u001f\\u007f\"", "\"\\u0001\\u001f\x7f\""},
      {R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\"\xe2\x80\xa8\"", R"("\u2028")"},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      // A surrogate that is not half of a pair becomes U+FFFD.
      {R"("\ud800")", "\"\xef\xbf\xbd\""},
      {R"("\ud800\u0041")",
       "\"\xef\xbf\xbd"
       "A\""},
      {R"("x\udc00y")", "\"x\xef\xbf\xbdy\""},
      {"\"caf\xc3\xa9 <&>\"", "\"caf\xc3\xa9 <&>\""},
      // Invalid UTF-8 in a string or a key becomes U+FFFD.
      {"\"a\xff"
       "b\"",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"{\"k\xc0\":1}", "{\"k\xef\xbf\xbd\":1}"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RoundTrip(in), want) << in;
}

TEST(JSONTest, ObjectsReadOneAfterAnotherEachKeepTheirOwnKeyOrder) {
  // Objects whose keys look alike to a reader that remembers the key order of objects it read
  // before: the same keys in other orders, keys alike in their first eight bytes, a repeated key
  // among them, more keys than fit its memory.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"b":1,"a":2,"c":3})", R"({"a":2,"b":1,"c":3})"},
      {R"({"c":1,"b":2,"a":3})", R"({"a":3,"b":2,"c":1})"},
      {R"({"b":1,"a":2,"c":3})", R"({"a":2,"b":1,"c":3})"},
      {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {R"({"prefix__b":1,"prefix__a":2})", R"({"prefix__a":2,"prefix__b":1})"},
      {R"({"prefix__a":1,"prefix__b":2})", R"({"prefix__a":1,"prefix__b":2})"},
      {R"({"prefix__b":1,"prefix__b":2})", R"({"prefix__b":2})"},
      {R"({"prefix__x":1,"prefix__c":2,"q":3})", R"({"prefix__c":2,"prefix__x":1,"q":3})"},
      {R"({"prefix__c":1,"prefix__x":2,"q":3})", R"({"prefix__c":1,"prefix__x":2,"q":3})"},
      {R"({"q":{"b":1,"a":2},"p":{"a":3,"b":4}})", R"({"p":{"a":3,"b":4},"q":{"a":2,"b":1}})"},
      {R"({"a":1,"":2})", R"({"":2,"a":1})"},
      {R"({"":1,"a":2})", R"({"":1,"a":2})"},
  };
  std::string wide_in = "{", wide_want = "{";
  for (int i = 19; i >= 0; --i) wide_in += (i == 19 ? "\"k" : ",\"k") + std::to_string(i) + "\":0";
  for (int i : {0, 1, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 2, 3, 4, 5, 6, 7, 8, 9}) {
    wide_want += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":0";
  }
  wide_in += "}";
  wide_want += "}";
  for (int round = 0; round < 2; ++round) {
    for (const auto& [in, want] : cases) {
      EXPECT_EQ(RoundTrip(in), want) << in;
      const std::string shared = R"({"pad":"a string longer than inline text","x":)" + in + "}";
      auto v = DecodeJSON(Bytes::Copy(shared));
      ASSERT_TRUE(v.ok()) << shared;
      EXPECT_EQ(*EncodeJSON(*v->Find("x")), want) << in;
    }
    EXPECT_EQ(RoundTrip(wide_in), wide_want);
  }
}

TEST(JSONTest, NumberTextKeepsItsReading) {
  auto v = DecodeJSON(R"([228930314431312345, 1.0, -0, 1E400, 0.1])");
  ASSERT_TRUE(v.ok());
  const Array& a = v->array();
  EXPECT_EQ(a[0].number_form(), NumberForm::kInteger);
  EXPECT_EQ(a[0].number_int(), 228930314431312345);
  EXPECT_EQ(a[1].number_form(), NumberForm::kFloat);
  EXPECT_EQ(a[2].number_int(), 0);
  EXPECT_EQ(a[3].number_form(), NumberForm::kOutOfRange);
  // Read again from the text: the nearest float, which the parser's own reading may miss.
  EXPECT_EQ(a[4].number_float(), 0.1);
}

TEST(JSONTest, FloatsWhenNumbersAreNotKept) {
  DecodeOptions floats;
  floats.use_number = false;
  auto v = DecodeJSON(R"({"a":1,"b":2.50,"c":18446744073709551615,"d":1e-400,"e":-0})", floats);
  ASSERT_TRUE(v.ok()) << v.error().message();
  for (const auto& [k, x] : v->object()) EXPECT_TRUE(x.is(Kind::kFloat)) << k.view();
  EXPECT_EQ(v->object().find("a")->second.float_value(), 1.0);
  EXPECT_EQ(*EncodeJSON(*v), R"({"a":1,"b":2.5,"c":18446744073709552000,"d":0,"e":-0})");
  auto big = DecodeJSON("[1E400]", floats);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "number 1E400 does not fit in a 64-bit float");
}

TEST(JSONTest, NumbersReadAsTheNearestFloat) {
  // Short decimals take a quicker road than long ones and those with exponents; every one must
  // still be the float nearest its text, as the C library reads it, and integers exact.
  const char* texts[] = {"0.1",
                         "0.3",
                         "2.675",
                         "-123.456",
                         "-0.0",
                         "0.000001",
                         "12345678901234.5",
                         "123456789012345.6",
                         "999999999999999.9",
                         "0.0000000000000000000001",
                         "0.00000000000000000000001",
                         "1.7976931348623157",
                         "9007199254740993.0",
                         "4.35",
                         "1e5",
                         "-2.5E-3",
                         "0",
                         "-0",
                         "999999999999999999",
                         "-999999999999999999",
                         "9223372036854775807",
                         "-9223372036854775808",
                         "9223372036854775808",
                         "00"};
  for (const char* text : texts) {
    auto kept = DecodeJSON(std::string("[") + text + "]");
    if (std::string_view(text) == "00") {
      EXPECT_FALSE(kept.ok());
      continue;
    }
    ASSERT_TRUE(kept.ok()) << text << ": " << kept.error().message();
    const Value& n = kept->array()[0];
    ASSERT_EQ(n.number_text(), text);
    const double want = std::strtod(text, nullptr);
    auto as_float = DecodeJSON(std::string("[") + text + "]", {.use_number = false});
    ASSERT_TRUE(as_float.ok()) << text;
    const double got = as_float->array()[0].float_value();
    EXPECT_EQ(std::memcmp(&got, &want, sizeof(double)), 0) << text << " read as " << got;
    if (n.number_form() == NumberForm::kInteger) {
      EXPECT_EQ(n.number_int(), std::strtoll(text, nullptr, 10)) << text;
    } else {
      EXPECT_EQ(n.number_form(), NumberForm::kFloat) << text;
      const double reading = n.number_float();
      EXPECT_EQ(std::memcmp(&reading, &want, sizeof(double)), 0) << text;
    }
  }
}

TEST(JSONTest, OneDocumentOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"{}{}", "decode error: message contains multiple valid documents"},
      {"{} {} x", "decode error: message contains multiple valid documents"},
      {"1 2", "decode error: message contains multiple valid documents"},
      {"{}x", "decode error: invalid character 'x' looking for beginning of value at offset 2"},
      {"{} [1,", "decode error: unexpected end of JSON input"},
      {"{}   \n ", "{}"},
      {"", "decode error: unexpected end of JSON input"},
      {"   ", "decode error: unexpected end of JSON input"},
      {"[1,2", "decode error: unexpected end of JSON input"},
      {"{'a':1}", "decode error: invalid character ''' looking for an object key at offset 1"},
      {"[1,]", "decode error: invalid character ']' looking for beginning of value at offset 3"},
      {"[1 2]", "decode error: invalid character '2' after array element at offset 3"},
      {"{\"a\" 1}", "decode error: invalid character '1' after object key at offset 5"},
      {"{\"a\":1 \"b\":2}", "decode error: invalid character '\"' after object member at offset 7"},
      {"[01]", "decode error: invalid character '1' after array element at offset 2"},
      {"[-]", "decode error: invalid character ']' in numeric literal at offset 2"},
      {"[1.]",
       "decode error: invalid character ']' after decimal point in numeric literal at offset 3"},
      {"[1e+]", "decode error: invalid character ']' in exponent of numeric literal at offset 4"},
      {"\"a\\qb\"", "decode error: invalid character 'q' in string escape code at offset 3"},
      {"\"\\u12g4\"",
       "decode error: invalid character 'g' in \\u hexadecimal character escape at offset 5"},
      {"\"a\nb\"", "decode error: invalid character '\\x0a' in string literal at offset 2"},
      {"\"abc", "decode error: unexpected end of JSON input"},
      {"nul", "decode error: unexpected end of JSON input"},
      {"nulx", "decode error: invalid character 'x' in literal at offset 3"},
      {"01", "decode error: message contains multiple valid documents"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RoundTrip(in), want) << in;
}

TEST(JSONTest, DepthIsCappedWithAClearError) {
  const int kDepth = static_cast<int>(kMaxJSONDepth);
  const std::string ok = std::string(kDepth - 1, '[') + "{\"k\":1}" + std::string(kDepth - 1, ']');
  auto v = DecodeJSON(ok);
  ASSERT_TRUE(v.ok()) << v.error().message();
  Value clone = IClone(*v);
  EXPECT_TRUE(ICompare(*v, clone));
  auto out = EncodeJSON(clone);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, ok);

  const std::string deep = std::string(kDepth + 1, '[') + std::string(kDepth + 1, ']');
  auto err = DecodeJSON(deep);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "JSON document nested deeper than 10000 levels");
}

TEST(JSONTest, EncodesEveryKind) {
  Object o;
  o.insert_or_assign(Bytes("bytes"), Value::ByteString(Bytes(std::string("\x00\xff\x10", 3))));
  o.insert_or_assign(Bytes("float"), Value::Float(7.0));
  o.insert_or_assign(Bytes("tiny"), Value::Float(1e-7));
  o.insert_or_assign(Bytes("huge"), Value::Float(1e21));
  o.insert_or_assign(Bytes("int"), Value::Int(-3));
  o.insert_or_assign(Bytes("uint"), Value::Uint(18446744073709551615u));
  o.insert_or_assign(Bytes("time"),
                     Value::Time(Timestamp::FromUnix(1714557600, 120, Zone::Fixed(7200))));
  o.insert_or_assign(Bytes("text"), Value::String(std::string("<a>&\x01\x7f\xff", 7)));
  const Value v = Value::MakeObject(std::move(o));
  EXPECT_EQ(*EncodeJSON(v),
            "{\"bytes\":\"AP8Q\",\"float\":7,\"huge\":1e+21,\"int\":-3,\"text\":\"<a>&\\u0001\x7f"
            "\xef\xbf\xbd\",\"time\":\"2024-05-01T12:00:00.00000012+02:00\",\"tiny\":1e-7,"
            "\"uint\":18446744073709551615}");
  EncodeOptions html;
  html.escape_html = true;
  EXPECT_EQ(*EncodeJSON(Value::String("<a>&"), html), R"("\u003ca\u003e\u0026")");
  EXPECT_EQ(*EncodeJSON(Value::ByteString(Bytes(""))), R"("")");
  EXPECT_EQ(*EncodeJSON(Value::ByteString(Bytes("ab"))), R"("YWI=")");
}

TEST(JSONTest, Indentation) {
  auto v = DecodeJSON(R"({"b":[1,{}],"a":[]})");
  ASSERT_TRUE(v.ok());
  EncodeOptions pretty;
  pretty.indent = "  ";
  EXPECT_EQ(*EncodeJSON(*v, pretty), "{\n  \"a\": [],\n  \"b\": [\n    1,\n    {}\n  ]\n}");
  pretty.prefix = ">";
  EXPECT_EQ(*EncodeJSON(Value::MakeArray({Value::Int(1)}), pretty), "[\n>  1\n>]");
}

TEST(JSONTest, WhatJSONCannotHoldFails) {
  const std::pair<Value, std::string> cases[] = {
      {Value::Float(std::nan("")), "unsupported value: NaN"},
      {Value::MakeArray({Value::Float(std::numeric_limits<double>::infinity())}),
       "unsupported value: +Inf"},
      {Value::MakeArray({Value::Delete()}), "unsupported type: delete"},
      {Value::Nothing(), "unsupported type: nothing"},
      {Value::FromOpaque(std::make_shared<Opaque>()), "unsupported type: unknown"},
      {Value::Time(Timestamp::FromUnix(253402300800, 0)),
       "timestamp year outside of range [0,9999]"},
  };
  for (const auto& [v, want] : cases) {
    auto out = EncodeJSON(v);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), want);
    auto bytes = EncodeJSONBytes(v);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error().message(), want);
  }
}

// The bytes form gives the same text short (inline), mid-sized (copied out of the working
// string) and long (adopted), and a failed encoding leaves nothing behind for the next.
TEST(JSONTest, EncodedBytesAreTheText) {
  const std::vector<Value> values = {
      Value::MakeArray({Value::Int(1), Value::String("a")}),
      Value::MakeObject(Object{{Bytes("name"), Value::String(std::string(100, 'n'))}}),
      Value::MakeArray({Value::String(std::string(5000, 'x')), Value::Float(0.5)}),
      Value::MakeArray({Value::Int(2)}),
  };
  for (const Value& v : values) {
    auto text = EncodeJSON(v);
    auto bytes = EncodeJSONBytes(v);
    ASSERT_TRUE(text.ok() && bytes.ok());
    EXPECT_EQ(bytes->view(), *text);
    ASSERT_FALSE(
        EncodeJSONBytes(Value::MakeArray({Value::Int(7), Value::Float(std::nan(""))})).ok());
  }
  EXPECT_EQ(EncodeJSONBytes(Value::MakeArray({Value::Int(3)}))->view(), "[3]");
}

TEST(JSONTest, OutputIsValidForAStrictParser) {
  const std::string in =
      "{\"s\":\"\xff\xfe bad \xc0\xaf utf-8 \xed\xa0\x80\",\"k\\u0000\":\"\\u0000\",\"n\":1E300,"
      "\"m\":-0,\"e\":\"\xe2\x80\xa8\"}";
  auto v = DecodeJSON(in);
  ASSERT_TRUE(v.ok()) << v.error().message();
  auto out = EncodeJSON(*v);
  ASSERT_TRUE(out.ok());
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  EXPECT_EQ(parser.parse(*out).get(doc), simdjson::SUCCESS) << *out;
}

// What reading `in` gives, as its encoding or its error.
std::string Outcome(const vt::core::Result<Value>& v) {
  if (!v.ok()) return "decode error: " + v.error().message();
  auto out = EncodeJSON(*v);
  return out.ok() ? *out : "encode error: " + out.error().message();
}

// Builds every container of v that waits on its text.
void BuildAll(const Value& v) {
  if (v.is(Kind::kArray)) {
    for (const Value& e : v.array()) BuildAll(e);
  } else if (v.is(Kind::kObject)) {
    for (const auto& [k, e] : v.object()) BuildAll(e);
  }
}

// Outcome once every container is built.
std::string BuiltOutcome(const vt::core::Result<Value>& v) {
  if (v.ok()) BuildAll(*v);
  return Outcome(v);
}

TEST(JSONTest, ReadingASharedBufferGivesWhatReadingTextGives) {
  // Each piece is read at the top level and inside it, where a shared buffer defers it.
  const std::string pieces[] = {
      R"({"b":1,"a":[true,false,null],"c":{"z":"s","y":{}}})",
      R"([{"k":"a long string that is not inline","n":[1.50,-0,1E400]},[],{}])",
      R"({"a":1,"a":2,"b":{"a":3,"a":4}})",
      R"(["\u0041\n\t\"\\\/\b\f\r","\ud83d\ude00","\ud800\u0041","x\udc00y"])",
      "[\"a\xff"
      "b\",{\"k\xc0\":1}]",
      "[18446744073709551616,1e-400,228930314431312345]",
      // Brackets and quotes inside strings, in containers deferred again when built.
      R"({"y":{"s":"a ] } \" [ {","t":[1,{"u":"]\\"}]},"z":[{"w":"}"}],"v":"{["})",
      // Errors inside what would be deferred: the same message at the same offset.
      "[1,]",
      "[1 2]",
      "{\"a\" 1}",
      "{\"a\":1 \"b\":2}",
      "[01]",
      "[-]",
      "[1.]",
      "[1e+]",
      "[\"a\\qb\"]",
      "[\"\\u12g4\"]",
      "[\"\\ud800\\u12g4\"]",
      "[\"a\nb\"]",
      "[\"abc",
      "[nul",
      "[nulx]",
      "{'a':1}",
      "[[[[[1]]]]]",
      " [ [ ] , { } , [ { \"k\" : [ ] } ] , \"\\u00e9\" , -0.5e+3 , true ] ",
      // Ill-formed in ways a quick pass over kept text could miss.
      "[1}",
      "{\"a\":1]",
      "{\"a\":1,}",
      "{\"a\"}",
      "{,}",
      "[,1]",
      "[{]}",
      "[tru]",
      "[nulll]",
      "[\"\\u00\"]",
      "[\"\\\"]",
      "[-01]",
      "[1.e5]",
      "[1e]",
      "[\"a\x01b\"]",
      "{\"a\":[1,{\"b\":}]}",
      // Nested deeper than a quick check of deferred text follows on its own, valid or not.
      std::string(70, '[') + std::string(70, ']'),
      std::string(70, '[') + "1," + std::string(70, ']'),
      std::string(70, '[') + "{\"k\":[tru]}" + std::string(70, ']'),
  };
  // Containers longer than the blocks of 64 bytes that kept text is skipped by when a deferred
  // container is built, with strings, escaped quotes and runs of backslashes across the blocks'
  // edges, and brackets inside strings.
  std::vector<std::string> long_pieces;
  for (size_t pad = 50; pad < 80; ++pad) {
    const std::string text(pad, 'x');
    for (const char* tail : {"\\\"]}", "\\\\\\\"[", "\\\\", "\\\\\\\\\\\"{}\\\\", "\\u005d]"}) {
      long_pieces.push_back(R"({"a":{"b":")" + text + tail + R"(","c":[{"d":")" + text +
                            R"(]"}],"e":1},"f":2})");
    }
    // Unterminated inside the kept text: the error, as reading the text gives it.
    long_pieces.push_back(R"({"a":{"b":")" + text + "\\\"}}");
  }
  // More values open at once than the reader's stacks first hold, slices and numbers among
  // them, with keys repeated far apart.
  std::string wide = "{";
  for (int i = 0; i < 300; ++i) {
    wide += "\"key number " + std::to_string(i % 250) + "\":[\"a string longer than inline text " +
            std::to_string(i) + "\"," + std::to_string(i) + ".5,{\"n\":" + std::to_string(i) +
            "}],";
  }
  wide += "\"end\":null}";
  std::vector<std::string> all(std::begin(pieces), std::end(pieces));
  all.insert(all.end(), long_pieces.begin(), long_pieces.end());
  all.push_back(wide);
  for (const std::string& piece : all) {
    for (const std::string& in :
         {piece, "{\"pad\":\"a string longer than inline text\",\"x\":" + piece + "}",
          "[\"a string longer than inline text\"," + piece + ",7]", "{\"x\":" + piece + "} {}"}) {
      for (bool use_number : {true, false}) {
        for (size_t depth : {kMaxJSONDepth, size_t{4}}) {
          DecodeOptions opts{.use_number = use_number, .max_depth = depth};
          EXPECT_EQ(Outcome(DecodeJSON(Bytes::Copy(in), opts)), Outcome(DecodeJSON(in, opts)))
              << in << " use_number=" << use_number << " max_depth=" << depth;
          EXPECT_EQ(BuiltOutcome(DecodeJSON(Bytes::Copy(in), opts)), Outcome(DecodeJSON(in, opts)))
              << in << " use_number=" << use_number << " max_depth=" << depth << " (built)";
        }
      }
    }
  }
}

TEST(JSONTest, UnbuiltContainersAreWrittenFromTheirTextAsBuildingWouldWriteThem) {
  std::string many = "{";  // more members than are put in order one by one, with repeats
  for (int i = 40; i > 0; --i)
    many += "\"k" + std::to_string(i % 25) + "\":" + std::to_string(i) + ",";
  many += "\"a\":[]}";
  std::string deep_objects;
  for (int i = 0; i < 200; ++i) deep_objects += "{\"b\":0,\"a\":";
  deep_objects += "\"end\"" + std::string(200, '}');
  const std::string texts[] = {
      // Already compact and in order: the text is the output.
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
      R"([1,"two",{"x":[]},[]])",
      // Keys out of order, at every level, and repeated (the last stays).
      R"({"b":1,"a":2})",
      R"({"z":{"y":{"x":[{"b":1,"a":2},[],{}]}},"a":[[[]]]})",
      R"({"a":1,"b":2,"a":3})",
      R"({"a":{"x":1},"b":0,"a":[2,{"d":1,"c":2}]})",
      R"({"a":1,"\u0061":2,"b":3})",  // the same key once read
      R"({"\u00e9":1,"z":2,"\"":3,"b\\":4,"b":5,"":6})",
      "{\"k\xc0\":1,\"k\xef\xbf\xbd\":2,\"k\":3}",
      many,
      deep_objects,
      std::string(70, '[') + R"({"b":1,"a":[2]})" + std::string(70, ']'),
      // White space anywhere.
      " { \"b\" : [ 1 , 2 ] ,\n\t\"a\" : { } , \"c\" : { \"e\" : null , \"d\" : \"x\" } } ",
      "[ [ ] , { } ]",
      // Strings: every escape, kept or rewritten, short and past sixteen bytes.
      R"(["\u0041\n\t\"\\\/\b\f\r","\"\\\b\f\n\r\t"])",
      R"(["\u0001\u001f\u0008\u0009\u000a\u000c\u000d","\u001F","\u007f","\u0000"])",
      "[\"\\u2028\\u2029\",\"\xe2\x80\xa8 \xe2\x80\xa9\",\"\\u2028x\\u2029\",\"\\u202A\"]",
      R"(["\ud83d\ude00","\ud800","\ud800\u0041","x\udc00y","\udc00\ud800","\uD83D\uDE00"])",
      R"(["<&>","\u003c\u003e\u0026","\u003C","a long string past sixteen bytes with <b> & more"])",
      "[\"caf\xc3\xa9\",\"a\xff"
      "b\",\"\xe2\x82\",\"\xc3\",\"a long string past sixteen bytes, caf\xc3\xa9, and "
      "\xf0\x9f\x98\x80\"]",
      R"(["a long string past sixteen bytes with \"quotes\" and a \\ and \u00e9 in it","plain text longer than sixteen bytes"])",
      // Numbers exactly as written, in every form.
      "[0,-0,1.0,1e2,1E+2,-0.0e-0,0.10,228930314431312345,-9223372036854775809,"
      "18446744073709551616,1E400,-1e-400,123456789012345678901234567890.5e-3]",
      // Brackets and quotes inside strings.
      R"({"y":{"s":"a ] } \" [ {","t":[1,{"u":"]\\"}]},"z":[{"w":"}"}],"v":"{["})",
      R"({"x":"}","w":{"}":"{","]":["]"]}})",
  };
  for (const std::string& text : texts) {
    auto built = DecodeJSON(text);
    ASSERT_TRUE(built.ok()) << text << ": " << built.error().message();
    const bool object = text.find_first_not_of(" \t\n") != std::string::npos &&
                        text[text.find_first_not_of(" \t\n")] == '{';
    for (bool html : {false, true}) {
      EncodeOptions opts;
      opts.escape_html = html;
      const Value unbuilt = Value::DeferredJSON(object, Bytes::Copy(text), true, kMaxJSONDepth, 3);
      auto got = EncodeJSON(unbuilt, opts);
      ASSERT_TRUE(got.ok()) << text << ": " << got.error().message();
      EXPECT_EQ(*got, *EncodeJSON(*built, opts)) << text << " html=" << html;
      // Written from its text: still unbuilt.
      Bytes still;
      EXPECT_TRUE(unbuilt.UnbuiltJSON(&still)) << text;
      // Inside a document read from a shared buffer, where it is deferred.
      const std::string doc = "{\"pad\":\"a string longer than inline text\",\"x\":" + text + "}";
      auto from_buffer = DecodeJSON(Bytes::Copy(doc));
      ASSERT_TRUE(from_buffer.ok());
      EXPECT_TRUE(from_buffer->Find("x")->UnbuiltJSON(&still)) << text;
      EXPECT_EQ(*EncodeJSON(*from_buffer, opts), *EncodeJSON(*DecodeJSON(doc), opts)) << doc;
    }
  }
  // Once built, or with numbers read as floats, a container is written from its values.
  Value used =
      Value::DeferredJSON(true, Bytes::Copy(R"({"b":1.50,"a":2})"), true, kMaxJSONDepth, 3);
  EXPECT_NE(used.Find("a"), nullptr);
  Bytes text;
  EXPECT_FALSE(used.UnbuiltJSON(&text));
  EXPECT_EQ(*EncodeJSON(used), R"({"a":2,"b":1.50})");
  const Value floats =
      Value::DeferredJSON(true, Bytes::Copy(R"({"b":1.50,"a":2})"), false, kMaxJSONDepth, 3);
  EXPECT_FALSE(floats.UnbuiltJSON(&text));
  EXPECT_EQ(*EncodeJSON(floats), R"({"a":2,"b":1.5})");
}

TEST(JSONTest, DeferredContainersKeepTheirTextAndBehaveAsValues) {
  auto buffer =
      Bytes::Adopt(std::string(R"({"a":{"b":[1,2,{"c":"some text, not inline"}]},"d":[3]})"));
  auto v = DecodeJSON(buffer, {});
  ASSERT_TRUE(v.ok());
  buffer = Bytes();  // the deferred containers hold the text now
  Value copy = *v;
  // A change through one holder builds the container and is not seen by the other.
  copy.mutable_object().find("d")->second.mutable_array().push_back(Value::Int(4));
  EXPECT_EQ(*EncodeJSON(copy), R"({"a":{"b":[1,2,{"c":"some text, not inline"}]},"d":[3,4]})");
  EXPECT_EQ(*EncodeJSON(*v), R"({"a":{"b":[1,2,{"c":"some text, not inline"}]},"d":[3]})");
  const Value& a = v->object().find("a")->second;
  EXPECT_EQ(a.object().find("b")->second.array().size(), 3u);
  EXPECT_TRUE(ICompare(*v, *DecodeJSON(*EncodeJSON(*v))));
}

TEST(JSONTest, ObjectsReadFromABufferAreLookedUpAsListsAndBecomeTreesWhenUsed) {
  auto v =
      DecodeJSON(Bytes::Copy(R"({"b":{"y":2,"x":1,"x":3},"a":"first, and long enough","c":[]})"));
  ASSERT_TRUE(v.ok());
  ASSERT_NE(v->members(), nullptr);
  EXPECT_EQ(v->members()->size(), 3u);
  const Value* b = v->Find("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(v->Find("z"), nullptr);
  EXPECT_EQ(b->Find("x")->number_int(), 3);  // the last of a repeated key
  EXPECT_EQ(b->Find("w"), nullptr);
  // Using it as an Object builds the tree; lookups then go there.
  EXPECT_EQ(b->object().size(), 2u);
  EXPECT_EQ(b->members(), nullptr);
  EXPECT_EQ(b->Find("y")->number_int(), 2);
  // A change to a copy leaves the original as it was, list or tree.
  Value copy = *v;
  copy.mutable_object().erase("a");
  copy.mutable_object().find("b")->second.mutable_object().emplace(Bytes("w"), Value::Int(0));
  EXPECT_EQ(*EncodeJSON(copy), R"({"b":{"w":0,"x":3,"y":2},"c":[]})");
  EXPECT_EQ(*EncodeJSON(*v), R"({"a":"first, and long enough","b":{"x":3,"y":2},"c":[]})");
  EXPECT_EQ(v->Find("b")->Find("w"), nullptr);
  // Changing a value held once moves its list into the tree.
  Value alone = *DecodeJSON(Bytes::Copy(R"({"k":"a string that is not inline","j":1})"));
  alone.mutable_object().emplace(Bytes("i"), Value::Bool(true));
  EXPECT_EQ(alone.members(), nullptr);
  EXPECT_EQ(*EncodeJSON(alone), R"({"i":true,"j":1,"k":"a string that is not inline"})");
}

}  // namespace
}  // namespace morva::value
