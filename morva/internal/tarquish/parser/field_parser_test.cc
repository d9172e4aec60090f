/*
 * Parses interpolated strings with the test language and checks what they resolve to and where
 * broken ones fail. The fixture builds the same three-part batch before each test, and resolution
 * goes through a helper that evaluates the expression both as a string and as bytes. That helper
 * folds values and errors into one string, so both kinds of outcome fit in one table.
 */
#include <gtest/gtest.h>

#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/parser/mapping_parser.h"
#include "morva/internal/tarquish/testutil/language.h"

namespace morva::tarquish::parser {
namespace {

class FieldParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before each test, and once more to fetch the message on failure, so StartLanguage has
    // to tolerate repeated calls.
    ASSERT_FALSE(testutil::StartLanguage()) << testutil::StartLanguage().message();
    message::Part a(value::Bytes(R"({"id":"a1","n":1,"doc":{"k":[1,2]}})"));
    a.MetaSetMut("topic", value::Value::String("orders"));
    message::Part b(value::Bytes(R"({"id":"b2","n":2.5,"doc":null})"));
    // The middle part is not JSON and is reached as index 1 or -2. Only the first part carries
    // metadata.
    batch_ = message::Batch({a, message::Part(value::Bytes("not json")), b});
  }

  // Returns nullptr after recording the failure, so the test goes on; a caller that dereferences
  // the result directly relies on its text being valid.
  static field::ExpressionPtr Parse(std::string_view text) {
    Result<field::ExpressionPtr> r = ParseField(testutil::LanguageContext(), text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.Err->Text());
    return r.ok() ? r.Payload : nullptr;
  }
  std::string At(std::string_view text, int64_t index) {
    field::ExpressionPtr e = Parse(text);
    if (e == nullptr) return "<no expression>";
    // The two renderings must agree: both succeed with the same bytes or both fail with the same
    // message.
    vt::core::Result<std::string> s = e->String(index, &batch_);
    vt::core::Result<value::Bytes> b = e->Bytes(index, &batch_);
    EXPECT_EQ(s.ok(), b.ok());
    if (!s.ok()) {
      EXPECT_EQ(s.error().message(), b.error().message());
      return "Error(" + s.error().message() + ")";
    }
    EXPECT_EQ(*s, b->view());
    return *s;
  }

  message::Batch batch_;
};

TEST_F(FieldParserTest, ResolvesAgainstTheBatch) {
  struct Case {
    const char* text;
    int64_t index;
    const char* want;
  };
  // Negative indexes count from the end, so -1 is "b2". Index 7 lies past the batch: content() is
  // empty and metadata is {} or null, but `this` is an error. One failing query replaces the whole
  // result, static text included.
  const Case cases[] = {
      {"", 0, ""},
      {"price: $5", 0, "price: $5"},
      {"${foo}", 0, "${foo}"},
      {"${!this.id}", 0, "a1"},
      {"${! this.id }", 2, "b2"},
      {"id-${! this.id }-${! this.n }", 2, "id-b2-2.5"},
      {"${! this.doc }", 0, R"({"k":[1,2]})"},
      {"${! this.doc }", 2, "null"},
      {"${! @topic } ${! @ }", 0, R"(orders {"topic":"orders"})"},
      {"${! this.id }", -1, "b2"},
      {"${! content() }", -2, "not json"},
      {"[${! content() }]", 7, "[]"},
      {"${! @ } ${! @topic }", 7, "{} null"},
      {"${! this.id }", 7, "Error(context was undefined, unable to reference `id`)"},
      {"${{! this.id }}", 0, "${! this.id }"},
      {"${{!}}", 0, "${!}"},
      {"$${{!x}}$", 0, "$${!x}$"},
      {"${! this.id.uppercase() } of ${! batch_size() }", 0, "A1 of 3"},
      {"${! throw(\"foo\") }", 0, "Error(foo)"},
      {"static ${! throw(\"foo\") } text", 0, "Error(foo)"},
  };
  for (const Case& c : cases) EXPECT_EQ(At(c.text, c.index), c.want) << c.text << " @" << c.index;

  // Only queries count as dynamic: the pieces "id-" and "-" do not, nor does an escaped block.
  EXPECT_EQ(Parse("id-${! this.id }-${! this.n }")->NumDynamicExpressions(), 2);
  EXPECT_EQ(Parse("${{! this.id }} and text")->NumDynamicExpressions(), 0);
  // Without a batch the queries see an empty one.
  vt::core::Result<std::string> none = Parse("[${! batch_size() }]")->String(0, nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "[0]");
}

TEST_F(FieldParserTest, UnclosedInterpolationsFail) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The first text has 11 code points, so its failure at char 12 is the end of input. A missing
  // escaped end is reported at char 5, right after the opening, not where the text runs out. The
  // unknown function is reported at char 11, just after its argument list.
  const Case cases[] = {
      {"${! this.id", "line 1 char 12: required: expected end of expression"},
      {"a ${!}", "line 1 char 6: required: expected query"},
      {"${{! x", "line 1 char 5: required: expected end of escaped expression"},
      {"${! this.id\n}", "line 1 char 12: required: expected end of expression"},
      {"${! nope() }", "line 1 char 11: unrecognised function 'nope'"},
  };
  for (const Case& c : cases) {
    const text::Runes in = text::Runes::FromUTF8(c.text);
    Result<field::ExpressionPtr> r = ParseField(testutil::LanguageContext(), c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // A non-fatal failure would let the parser fall back to plain text and accept the "$"
    // literally.
    EXPECT_TRUE(r.Err->IsFatal()) << c.text;
    EXPECT_EQ(r.Err->ErrorAtPosition(in), c.want) << c.text;
  }
}

}  // namespace
}  // namespace morva::tarquish::parser
