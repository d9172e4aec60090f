/*
 * Checks the parse failure record by building failures by hand, without running the grammar, and
 * comparing each rendering with its exact text. Positions are given as the number of code points
 * left, which the At helper turns into a tail of the text; line, column and char offset then
 * follow from the lengths of the strings. The later cases nest one failure inside another through
 * an import cause, then check the conversion to an error value and the merging of two records.
 */
#include "morva/internal/tarquish/parser/error.h"

#include <gtest/gtest.h>

namespace morva::tarquish::parser {
namespace {

using text::Runes;

// A failure whose remaining input is the last `remaining` code points of text.
ErrorPtr At(const Runes& text, size_t remaining, std::vector<std::string> expected = {},
            vt::core::Error cause = {}) {
  // Tail takes the count to skip, so remaining must not exceed text.size(): the subtraction is
  // unsigned and would wrap. With 13 code points and remaining 5 it skips 8.
  ErrorPtr e = NewError(text.Tail(text.size() - remaining), std::move(expected));
  // The default empty cause leaves the failure non-fatal; a set one makes IsFatal() true.
  e->Err = std::move(cause);
  return e;
}

TEST(ParseErrorTest, Messages) {
  struct Case {
    std::string input;
    vt::core::Error cause;
    std::vector<std::string> expected;
    bool got;
    std::string want;
  };
  // The rows fix these rules: "got" shows at most five code points ("123456" gives "12345");
  // repeated names are listed once, at their first place; three or more names are joined with
  // commas and a final "or"; a cause comes first, and stands alone when there are neither names
  // nor input. The accented row is seven bytes but five code points, so a cut by bytes would lose
  // its end.
  const Case cases[] = {
      {"bar = baz", {}, {"line break"}, true, "expected line break, got: bar ="},
      {"",
       vt::core::Error("required"),
       {"end quote"},
       true,
       "required: expected end quote, but reached end of input"},
      {"}", {}, {}, true, "encountered unexpected input: }"},
      {"", {}, {}, true, "encountered unexpected end of input"},
      {"", {}, {}, false, "encountered unexpected end of input"},
      {"xyz",
       {},
       {"whitespace", "line break", "whitespace", "comment"},
       true,
       "expected whitespace, line break, or comment, got: xyz"},
      {"xyz", {}, {"a", "b"}, false, "expected a or b"},
      {"xyz", {}, {"a", "a"}, false, "expected a"},
      {"xyz", {}, {"a", "b", "a"}, false, "expected a or b"},
      {"", vt::core::Error("bad escape"), {}, true, "bad escape"},
      {"12345", {}, {"x"}, true, "expected x, got: 12345"},
      {"123456", {}, {"x"}, true, "expected x, got: 12345"},
      {"\xC3\xA9t\xC3\xA9s!", {}, {"x"}, true, "expected x, got: \xC3\xA9t\xC3\xA9s!"},
  };
  for (const Case& c : cases) {
    Error e;
    e.Input = Runes::FromUTF8(c.input);
    e.Err = c.cause;
    e.Expected = c.expected;
    EXPECT_EQ(c.got ? e.Text() : e.errorMsg(false), c.want) << c.input;
  }
}

TEST(ParseErrorTest, Positions) {
  const Runes text = Runes::FromUTF8("foo\nbar = baz");
  ErrorPtr e = At(text, 5, {"line break"});
  const text::LineCol lc = LineAndColOf(text, e->Input);
  EXPECT_EQ(lc.line, 2);
  EXPECT_EQ(lc.column, 5);
  EXPECT_EQ(e->ErrorAtPosition(text), "line 2 char 5: expected line break");
  EXPECT_EQ(e->ErrorAtChar(text), "char 9: expected line break");
  EXPECT_EQ(e->ErrorAtPositionStructured("", text),
            "line 2 char 5: expected line break\n  |\n2 | bar = baz\n  |     ^---");
  EXPECT_EQ(e->ErrorAtPositionStructured("f.tq", text),
            "f.tq: line 2 char 5: expected line break\n  |\n2 | bar = baz\n  |     ^---");

  // Columns count code points; line 10 widens the gutter.
  const Runes wide = Runes::FromUTF8("\xC3\xA9=1\nx");
  // Position renderings leave out the "got" part, so a record without names or cause ends at
  // "unexpected input" although an "x" remains.
  EXPECT_EQ(At(wide, 1)->ErrorAtPosition(wide), "line 2 char 1: encountered unexpected input");
  std::string ten;
  for (int i = 1; i < 10; ++i) ten += "l\n";
  ten += "abc";
  const Runes tens = Runes::FromUTF8(ten);
  EXPECT_EQ(At(tens, 1, {"x"})->ErrorAtPositionStructured("", tens),
            "line 10 char 3: expected x\n   |\n10 | abc\n   |   ^---");
  // A long line is cut 60 code points after the failure.
  const Runes longer = Runes::FromUTF8("ab" + std::string(100, 'z'));
  // The failure is at offset 1, the "b". The excerpt keeps what precedes it and 60 code points
  // from there on: "a", "b" and 59 of the 100 "z".
  EXPECT_EQ(At(longer, 101)->ErrorAtPositionStructured("", longer),
            "line 1 char 2: encountered unexpected input\n  |\n1 | ab" + std::string(59, 'z') +
                "\n  |  ^---");
  const Runes feed = Runes::FromUTF8("ab\n");
  EXPECT_EQ(LineAndColOf(feed, feed.Tail(2)).column, 3);
  EXPECT_EQ(LineAndColOf(feed, feed.Tail(3)).line, 2);
}

TEST(ParseErrorTest, ImportFailures) {
  const Runes lib = Runes::FromUTF8("root = this\nroot = 5 5");
  std::shared_ptr<const Error> inner = At(lib, 1, {"line break"});
  const Runes main = Runes::FromUTF8("root = this\nimport \"lib/common\"");
  ErrorPtr outer = At(main, 19, {}, NewImportError("lib/common", lib, inner));
  EXPECT_EQ(outer->ErrorAtPosition(main),
            "line 2 char 1: failed to parse import 'lib/common': line 2 char 10: expected line "
            "break");
  // The plain message has no positions. "got: 5" comes from the inner failure, whose text is the
  // cause here, and "impor" is the outer record's own remaining input.
  EXPECT_EQ(outer->Text(), "expected line break, got: 5: impor");
  // Here the inner message is not repeated on the first line; the imported file gets an excerpt of
  // its own after a blank line, prefixed with its path.
  EXPECT_EQ(outer->ErrorAtPositionStructured("", main),
            "line 2 char 1: failed to parse import 'lib/common'\n  |\n2 | import \"lib/common\"\n"
            "  | ^---\n\nlib/common: line 2 char 10: expected line break\n  |\n2 | root = 5 5\n"
            "  |          ^---");
  EXPECT_EQ(outer->ErrorAtChar(main),
            "char 13: failed to parse import 'lib/common': char 22: expected line break");

  // As an error value the record keeps its cause reachable.
  vt::core::Error err = ToError(outer);
  EXPECT_EQ(err.message(), outer->Text());
  EXPECT_NE(vt::core::As<ImportError>(err), nullptr);
  // Pointer equality shows that the payload is the very record passed in, not a copy.
  EXPECT_EQ(vt::core::As<Error>(err), outer.get());

  // Add merges names and takes a cause only when it has none.
  ErrorPtr a = NewError(main, {"a"});
  // The record starts without a cause, so it takes "why" and becomes fatal. The second Add finds a
  // cause already set and must leave it alone.
  a->Add(*NewFatalError(main, vt::core::Error("why"), {"b"}));
  EXPECT_EQ(a->Expected, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(a->IsFatal());
  a->Add(*NewFatalError(main, vt::core::Error("other"), {}));
  EXPECT_EQ(a->Err.message(), "why");
}

}  // namespace
}  // namespace morva::tarquish::parser
