/*
 * Pins down the names given to each kind of value and the exact wording of type errors. One table
 * compares the short type name with the finer format name for the same value, another compares
 * whole messages, and the last part reads the record back out of an error and builds a new error
 * from a changed record.
 */
#include "morva/internal/value/type.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace morva::value {
namespace {

// A minimal query that can be constructed, needed to get a value of the query kind; neither naming
// function asks for its annotation.
class FakeQuery : public Query {
 public:
  std::string Annotation() const override { return "field x"; }
};

TEST(TypeTest, TypeNames) {
  struct Case {
    Value v;
    Type type;
    std::string_view format_name;
  };
  // Int and NativeInt hold the same number and differ only in width, which the second name shows
  // and the first does not. The query row is the other place where the two names differ outside
  // the numeric kinds.
  const Case cases[] = {
      {Value(), "null", "null"},
      {Value::Bool(true), "bool", "bool"},
      {Value::Int(1), "number", "int64"},
      {Value::NativeInt(1), "number", "int"},
      {Value::Uint(1), "number", "uint64"},
      {Value::Float(1.5), "number", "float64"},
      {Value::Number("1.0"), "number", "number"},
      {Value::String("s"), "string", "string"},
      {Value::ByteString(Bytes("b")), "bytes", "bytes"},
      {Value::Time(Timestamp()), "timestamp", "timestamp"},
      {Value::MakeArray(), "array", "array"},
      {Value::MakeObject(), "object", "object"},
      {Value::Delete(), "delete", "delete"},
      {Value::Nothing(), "nothing", "nothing"},
      {Value::FromQuery(std::make_shared<FakeQuery>()), "query expression", "query"},
      {Value::FromOpaque(std::make_shared<Opaque>()), "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ITypeOf(c.v), c.type);
    EXPECT_EQ(ValueTypeName(c.v), c.format_name);
  }
  EXPECT_TRUE(IIsNull(Value()));
  EXPECT_TRUE(IIsNull(Value::Delete()));
  EXPECT_TRUE(IIsNull(Value::Nothing()));
  // Zero is a value like any other number, not a null.
  EXPECT_FALSE(IIsNull(Value::Int(0)));
}

TEST(TypeTest, ErrorTexts) {
  struct Case {
    vt::core::Error err;
    std::string text;
  };
  // Lists of two, three and four names cover both separators, " or " before the last and commas
  // before that. The unsigned case is the largest 64-bit value, 2^64 - 1, which would come out
  // wrong if it passed through a signed integer.
  const Case cases[] = {
      {NewTypeError(Value::String("hi"), {TNumber}), "expected number value, got string (\"hi\")"},
      {NewTypeError(Value::MakeArray(), {TNumber}), "expected number value, got array"},
      {NewTypeError(Value(), {TNumber}), "expected number value, got null"},
      {NewTypeError(Value::Bool(true), {TNumber, TString}),
       "expected number or string value, got bool (true)"},
      {NewTypeError(Value::Int(5), {TNumber, TString, TBool}),
       "expected number, string or bool value, got number (5)"},
      {NewTypeError(Value::Int(5), {TNumber, TString, TBool, TNull}),
       "expected number, string, bool or null value, got number (5)"},
      {NewTypeErrorFrom("field x", Value::Bool(true)),
       "unexpected value, got bool from field x (true)"},
      {NewTypeError(Value::Float(1000000)), "unexpected value, got number (1e+06)"},
      {NewTypeError(Value::Number("1.50")), "unexpected value, got number (1.50)"},
      {NewTypeError(Value::Uint(18446744073709551615u)),
       "unexpected value, got number (18446744073709551615)"},
      // Strings go between plain quotes, nothing escaped; bytes are not shown.
      {NewTypeError(Value::String("a\"b\n")), "unexpected value, got string (\"a\"b\n\")"},
      {NewTypeError(Value::ByteString(Bytes("raw"))), "unexpected value, got bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.message(), c.text);

  const vt::core::Error e = NewTypeErrorFrom("mapping", Value::Int(5), {TBool});
  const TypeError* te = vt::core::As<TypeError>(e);
  // Asserted, not expected, so that the test stops before a null pointer is dereferenced below;
  // the size check before Expected[0] has the same purpose.
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->From, "mapping");
  EXPECT_EQ(te->Actual, TNumber);
  EXPECT_EQ(te->Value, "5");
  ASSERT_EQ(te->Expected.size(), 1u);
  EXPECT_EQ(te->Expected[0], TBool);
  // A caller that learns the source later makes the error again from the record.
  TypeError named = MakeTypeError("", Value::Int(5), {TBool});
  // ToError renders the text when it is called, so a source set after MakeTypeError still appears
  // in the message.
  named.From = "this.n";
  EXPECT_EQ(named.ToError().message(), "expected bool value, got number from this.n (5)");
}

}  // namespace
}  // namespace morva::value
