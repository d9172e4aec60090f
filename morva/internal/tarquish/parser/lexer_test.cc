/*
 * Checks the character-level parsers and the token parsers by running each on short texts and
 * comparing what it returned, what it left and how it failed. Parsers that yield text go through
 * Apply, which flattens a result into an Outcome to be compared with one made by Ok, Soft or
 * Fatal. Parsers with other payloads are called directly, and their payload, expected names and
 * error position are examined one by one.
 */
#include "morva/internal/tarquish/parser/lexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include "morva/internal/tarquish/parser/tokens.h"

namespace morva::tarquish::parser {
namespace {

using text::Runes;
using Strs = std::vector<std::string>;

// What a text parser made of a text: its payload and what it left, or where (how many code
// points before the end) it failed, whether fatally, and why.
struct Outcome {
  // Decides how the next two fields are to be read.
  bool ok;
  std::string payload;  // the payload, or the failure's message without the got part
  std::string rest;     // what was left, or the failure's position as the text from there
  bool fatal = false;

  // Compares all four fields, so a failure with the right message but the wrong fatality still
  // fails the test.
  friend bool operator==(const Outcome&, const Outcome&) = default;
  // Lets a failed comparison print both outcomes in readable form instead of as raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << (o.ok      ? "ok "
                  : o.fatal ? "fatal "
                            : "fail ")
              << "[" << o.payload << "] rest [" << o.rest << "]";
  }
};

// Takes parser objects and plain functions alike, as it only needs p to be callable on the input.
template <class P>
Outcome Apply(const P& p, std::string_view text) {
  const Runes in = Runes::FromUTF8(text);
  Result<std::string> r = p(in);
  if (r.ok()) return {true, r.Payload, r.Remaining.ToUTF8()};
  // Checked for every failing case: even when the error lies further on, the result must hand back
  // the whole input.
  EXPECT_EQ(r.Remaining.size(), in.size()) << "a failure consumed input: " << text;
  // The rest is taken from the error's own input, which may start later than the text: an unclosed
  // quote is reported at the end, so its rest is empty.
  return {false, r.Err->errorMsg(false), r.Err->Input.ToUTF8(), r.Err->IsFatal()};
}

// The three helpers below name the expected outcomes; fatal stays false unless Fatal sets it.
Outcome Ok(std::string payload, std::string rest) {
  return {true, std::move(payload), std::move(rest)};
}
Outcome Soft(std::string msg, std::string at) { return {false, std::move(msg), std::move(at)}; }
Outcome Fatal(std::string msg, std::string at) {
  return {false, std::move(msg), std::move(at), true};
}

TEST(LexerTest, CharactersSetsRangesAndTerms) {
  EXPECT_EQ(Apply(Char('('), ""), Soft("expected (", ""));
  EXPECT_EQ(Apply(Char('('), "(("), Ok("(", "("));
  EXPECT_EQ(Apply(InSet(U" \t"), "  \tx"), Ok("  \t", "x"));
  EXPECT_EQ(Apply(InSet(U" \t"), "x"), Soft("expected chars( \t)", "x"));
  EXPECT_EQ(Apply(NotInSet(U"#"), "ab#c"), Ok("ab", "#c"));
  EXPECT_EQ(Apply(NotInSet(U"#"), "#c"), Soft("expected not chars(#)", "#c"));
  EXPECT_EQ(Apply(InRange('a', 'z'), "abcD1"), Ok("abc", "D1"));
  EXPECT_EQ(Apply(InRange('a', 'z'), "\xC3\xA9"), Soft("expected range(a - z)", "\xC3\xA9"));
  // A reversed range is accepted at construction and then matches nothing.
  EXPECT_EQ(Apply(InRange('z', 'a'), "m"), Soft("expected range(z - a)", "m"));
  EXPECT_EQ(Apply(NotChar('\n'), "abc"), Ok("abc", ""));
  EXPECT_EQ(Apply(NotChar('\n'), "\nabc"), Soft("expected not \n", "\nabc"));
  EXPECT_EQ(Apply(Term("null"), "nullable"), Ok("null", "able"));
  EXPECT_EQ(Apply(Term("null"), "nul"), Soft("expected null", "nul"));
  // The empty term succeeds without reading, unlike the set and range parsers, which need at least
  // one character.
  EXPECT_EQ(Apply(Term(""), "x"), Ok("", "x"));
  EXPECT_EQ(Apply(UntilTerm("}}"), "a}b}}c"), Ok("a}b", "}}c"));
  // Nothing before the term is still a success, and the term itself is left for the next parser.
  EXPECT_EQ(Apply(UntilTerm("}}"), "}}"), Ok("", "}}"));
  EXPECT_EQ(Apply(UntilTerm("}}"), "a}"), Soft("expected }}", "a}"));
}

TEST(LexerTest, QuotedStrings) {
  const std::string bad = "failed to unescape quoted string contents: invalid syntax";
  EXPECT_EQ(Apply(QuotedString, R"("a\"b")"), Ok("a\"b", ""));
  // The second backslash is escaped by the first, so the quote after it closes the literal.
  EXPECT_EQ(Apply(QuotedString, R"("a\\" tail)"), Ok("a\\", " tail"));
  EXPECT_EQ(Apply(QuotedString, R"("\u00e9")"), Ok("\xC3\xA9", ""));
  EXPECT_EQ(Apply(QuotedString, R"("\x41\101")"), Ok("AA", ""));
  // The payload is a single byte and not valid UTF-8, which is why it is compared as bytes.
  EXPECT_EQ(Apply(QuotedString, R"("\xe9")"), Ok("\xE9", ""));
  EXPECT_EQ(Apply(QuotedString, R"("\U0001F600\a\b\f\n\r\t\v")"),
            Ok("\xF0\x9F\x98\x80\a\b\f\n\r\t\v", ""));
  // A raw tab is allowed inside the quotes; of the control characters only a line feed is refused.
  EXPECT_EQ(Apply(QuotedString, "\"tab\there\""), Ok("tab\there", ""));
  // In turn: two unknown escapes, an octal value above 255, a hexadecimal escape one digit short,
  // a surrogate, and a value above 0x10FFFF. Each is reported at the start of the literal.
  for (const char* broken :
       {R"("\'")", R"("\q")", R"("\400")", R"("\x4")", R"("\uD800")", R"("\U00110000")"}) {
    EXPECT_EQ(Apply(QuotedString, broken), Fatal(bad, broken)) << broken;
  }
  EXPECT_EQ(Apply(QuotedString, "\"abc"), Fatal("required: expected end quote", ""));
  // A quote never closed on its line ends there.
  EXPECT_EQ(Apply(QuotedString, "\"abc\nx = \"y\""),
            Fatal("required: expected end quote", "\nx = \"y\""));
  EXPECT_EQ(Apply(QuotedString, "'abc'"), Soft("expected quoted string", "'abc'"));

  EXPECT_EQ(Apply(TripleQuoteString, R"("""""")"), Ok("", ""));
  EXPECT_EQ(Apply(TripleQuoteString, R"("""a"b""c""")"), Ok("a\"b\"\"c", ""));
  // The first three quotes after the text close the string, so the fourth is left over.
  EXPECT_EQ(Apply(TripleQuoteString, R"("""a"""")"), Ok("a", "\""));
  // Five characters are too few for a complete literal and fail softly; the next case has six, so
  // its missing end is fatal.
  EXPECT_EQ(Apply(TripleQuoteString, R"("""ab)"), Soft("expected quoted string", "\"\"\"ab"));
  EXPECT_EQ(Apply(TripleQuoteString, R"("""abc)"),
            Fatal("required: expected end triple-quote", ""));
  // No decoding takes place: the line feed is kept, and the backslash and n stay two characters.
  EXPECT_EQ(Apply(TripleQuoteString, "\"\"\"\nx\\n\"\"\""), Ok("\nx\\n", ""));
}

TEST(LexerTest, LineFeedsAndTheEnd) {
  const Runes feed = Runes::FromUTF8("\nabc");
  Result<std::any> r = EmptyLine(feed);
  EXPECT_TRUE(r.ok());
  // The line feed is only looked at, so the remaining input is as long as before.
  EXPECT_EQ(r.Remaining.size(), feed.size());
  EXPECT_EQ(EmptyLine(Runes::FromUTF8("\r\n")).Err->Expected, (Strs{"Empty line"}));
  EXPECT_TRUE(EndOfInput(Runes()).ok());
  EXPECT_EQ(EndOfInput(Runes::FromUTF8(" ")).Err->Expected, (Strs{"End of input"}));
}

TEST(TokensTest, Numbers) {
  struct Case {
    const char* text;
    // The alternative held here also states the type the parser must produce.
    std::variant<int64_t, double> want;
    const char* rest;
  };
  // A point counts only with a digit after it, so "1." is the integer 1 with "." left. Exponents
  // and hexadecimal prefixes are not read, and leading zeros do not mean octal.
  const Case cases[] = {
      {"42", int64_t{42}, ""},
      {"-7", int64_t{-7}, ""},
      {"007", int64_t{7}, ""},
      {"1.5", 1.5, ""},
      {"1.", int64_t{1}, "."},
      {"5.x", int64_t{5}, ".x"},
      {"1e5", int64_t{1}, "e5"},
      {"0x10", int64_t{0}, "x10"},
      {"9223372036854775807", int64_t{9223372036854775807}, ""},
  };
  for (const Case& c : cases) {
    Result<std::any> r = Number(Runes::FromUTF8(c.text));
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r.Remaining.ToUTF8(), c.rest) << c.text;
    // any_cast throws on a different type, so these casts check the type as well as the value.
    if (const auto* i = std::get_if<int64_t>(&c.want)) {
      EXPECT_EQ(std::any_cast<int64_t>(r.Payload), *i) << c.text;
    } else {
      EXPECT_EQ(std::any_cast<double>(r.Payload), std::get<double>(c.want)) << c.text;
    }
  }
  // -0.0 == 0.0 holds, so only the sign bit can show that the minus was kept.
  Result<std::any> neg_zero = Number(Runes::FromUTF8("-0.0"));
  EXPECT_TRUE(std::signbit(std::any_cast<double>(neg_zero.Payload)));

  // A plus sign is no part of a number, so the error lies at the start with both characters left;
  // after a lone minus it lies behind the sign, with none left.
  Result<std::any> plus = Number(Runes::FromUTF8("+5"));
  EXPECT_EQ(plus.Err->Expected, (Strs{"number"}));
  EXPECT_EQ(plus.Err->Input.size(), 2u);
  Result<std::any> minus = Number(Runes::FromUTF8("-"));
  EXPECT_EQ(minus.Err->Input.size(), 0u);
  // The digits are one above the largest int64_t. Both errors lie at the start of the text, sign
  // included, while the message quotes the digits alone.
  for (const char* big : {"9223372036854775808", "-9223372036854775808"}) {
    Result<std::any> r = Number(Runes::FromUTF8(big));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.Err->IsFatal());
    EXPECT_EQ(r.Err->Input.size(), std::string_view(big).size());
    EXPECT_EQ(r.Err->Err.message(),
              "failed to parse '9223372036854775808' as integer: value out of range");
  }
  // 400 nines are far beyond the largest double, about 1.8e308, and the ".5" makes the text a
  // float rather than an integer.
  const std::string huge = std::string(400, '9') + ".5";
  EXPECT_EQ(Number(Runes::FromUTF8(huge)).Err->Err.message(),
            "failed to parse '" + huge + "' as float: value out of range");
}

TEST(TokensTest, WordsNamesAndBlankSpace) {
  Result<bool> f = Boolean(Runes::FromUTF8("false"));
  EXPECT_FALSE(f.Payload);
  // No word boundary is required: "true" is read and "ish" is left.
  Result<bool> t = Boolean(Runes::FromUTF8("trueish"));
  EXPECT_TRUE(t.Payload);
  EXPECT_EQ(t.Remaining.ToUTF8(), "ish");
  EXPECT_EQ(Boolean(Runes::FromUTF8("True")).Err->Expected, (Strs{"boolean"}));
  EXPECT_TRUE(Null(Runes::FromUTF8("null")).ok());
  // The payload of null is an empty any, so only ok() tells it from a failure.
  EXPECT_FALSE(Null(Runes::FromUTF8("null")).Payload.has_value());
  EXPECT_EQ(Null(Runes::FromUTF8("Null")).Err->Expected, (Strs{"null"}));

  EXPECT_EQ(Apply(SnakeCase, "to_upper2X"), Ok("to_upper2", "X"));
  EXPECT_EQ(Apply(SnakeCase, "Foo"), Soft("expected snake-case", "Foo"));
  EXPECT_EQ(Apply(varNameParser, "9lives"), Ok("9lives", ""));
  EXPECT_EQ(Apply(varNameParser, "-x"),
            Soft("expected range(a - z), range(A - Z), range(0 - 9), or _", "-x"));
  EXPECT_EQ(Apply(varNameParser, "\xC3\xA9mile").ok, false);
  // The same text as for varNameParser above, but reported under one name instead of the list of
  // alternatives.
  EXPECT_EQ(Apply(contextNameParser, "-x"), Soft("expected context name", "-x"));

  EXPECT_EQ(Apply(Newline, "\r\nx"), Ok("\r\n", "x"));
  // The error lies after the carriage return, where the line feed was missing.
  EXPECT_EQ(Apply(Newline, "\rx"), Soft("expected line break", "x"));
  EXPECT_EQ(Apply(Comment, "# hi\r\nx"), Ok("# hi\r\n", "x"));
  EXPECT_EQ(Apply(Comment, "# hi"), Soft("expected line break", ""));
  EXPECT_EQ(Apply(Comment, "x"), Soft("expected #", "x"));
  EXPECT_EQ(Apply(NewlineAllowComment, "# hi"), Soft("expected line break", ""));
  EXPECT_EQ(Apply(NewlineAllowComment, "x"), Soft("expected line break", "x"));
  EXPECT_EQ(Apply(DiscardedWhitespaceNewlineComments, "  \n# c\nx"), Ok("", "x"));
  // A comment needs its line break to be read, so a last line without one is left whole, not
  // partly consumed.
  EXPECT_EQ(Apply(DiscardedWhitespaceNewlineComments, "# last"), Ok("", "# last"));
  EXPECT_EQ(Apply(DiscardedWhitespaceNewlineComments, " \rx"), Ok("", "\rx"));
}

TEST(TokensTest, ImportsPathsOperatorsAndReferences) {
  EXPECT_EQ(Apply(importParserComb, R"(import "lib/a")"), Ok("lib/a", ""));
  EXPECT_EQ(Apply(importParserComb, R"(import"lib/a")"), Soft("expected whitespace", "\"lib/a\""));
  // Once the keyword and the space are read a path must follow, so this failure is fatal, unlike
  // the two around it.
  EXPECT_EQ(Apply(importParserComb, "import foo"), Fatal("required: expected filepath", "foo"));
  EXPECT_EQ(Apply(importParserComb, "imports"), Soft("expected whitespace", "s"));

  // Flattens a path to one string: the first segment, then the further ones each after a bar, the
  // number of delimiters between those further ones, and the text left. "foo.bar.baz" has two
  // further segments and so one delimiter.
  auto path = [](std::string_view text) {
    Result<std::vector<std::any>> r = pathParserPattern(Runes::FromUTF8(text));
    if (!r.ok()) return "fail: " + r.Err->errorMsg(false);
    std::string out = std::any_cast<std::string>(r.Payload[0]);
    const auto& more = std::any_cast<const PathSegments&>(r.Payload[1]);
    for (const std::string& s : more.Primary) out += "|" + s;
    out += " dots " + std::to_string(more.Delimiter.size()) + " rest " + r.Remaining.ToUTF8();
    return out;
  };
  EXPECT_EQ(path("foo"), "foo dots 0 rest ");
  EXPECT_EQ(path("foo.bar.baz"), "foo|bar|baz dots 1 rest ");
  // The dot inside the quotes becomes ~1, which keeps it from being taken for a separator.
  EXPECT_EQ(path(R"(foo."a.b")"), "foo|a~1b dots 0 rest ");
  // A trailing dot gives up all further segments, not just the last, so ".bar." is left.
  EXPECT_EQ(path("foo.bar."), "foo dots 0 rest .bar.");
  EXPECT_EQ(path("-x"), "fail: expected assignment");
  EXPECT_EQ(Apply(quotedPathSegmentParser, R"("a~b.c")"), Ok("a~0b~1c", ""));

  // The longer operator must win: ">=" is not read as ">" with "=" left.
  EXPECT_EQ(Apply(arithmeticOpPattern, ">=5"), Ok(">=", "5"));
  EXPECT_EQ(Apply(arithmeticOpPattern, "||x"), Ok("||", "x"));
  EXPECT_EQ(Apply(arithmeticOpPattern, "|x"), Ok("|", "x"));
  EXPECT_EQ(Apply(arithmeticOpPattern, "=>"),
            Soft("expected +, -, /, *, %, &&, ||, ==, !=, >=, <=, >, <, or |", "=>"));

  Result<Strs> var = variableReferencePattern(Runes::FromUTF8("$foo"));
  EXPECT_EQ(var.Payload, (Strs{"$", "foo"}));
  Result<Strs> lone = variableReferencePattern(Runes::FromUTF8("$"));
  EXPECT_EQ(lone.Err->Expected, (Strs{"variable path"}));
  EXPECT_EQ(lone.Err->Input.size(), 0u);

  // Unlike "$", "@" may stand alone; its name is then the empty string.
  Result<Strs> meta = metadataReferencePattern(Runes::FromUTF8("@ x"));
  EXPECT_EQ(meta.Payload, (Strs{"@", ""}));
  EXPECT_EQ(meta.Remaining.ToUTF8(), " x");
  EXPECT_EQ(metadataReferencePattern(Runes::FromUTF8(R"(@"a b")")).Payload, (Strs{"@", "a b"}));
  // The fatal error of the unclosed quote must come through, not be taken as a bare "@" with text
  // after it.
  Result<Strs> open = metadataReferencePattern(Runes::FromUTF8(R"(@"a)"));
  EXPECT_TRUE(open.Err->IsFatal());
  EXPECT_EQ(open.Err->Expected, (Strs{"end quote"}));

  EXPECT_EQ(Apply(fieldReferencePattern, "-"), Soft("expected field path", "-"));
  EXPECT_EQ(Apply(fieldReferenceRootPattern, "a-b"), Ok("a", "-b"));
}

}  // namespace
}  // namespace morva::tarquish::parser
