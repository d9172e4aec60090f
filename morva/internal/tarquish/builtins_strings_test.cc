// The string and escaping methods through mappings, the format engine, and the HTML
// character-reference decoder against Python's html.unescape.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "morva/internal/tarquish/builtins_testing.h"
#include "morva/internal/tarquish/query/builtin_bodies.h"

namespace morva::tarquish {
namespace {

using builtins_testing::Eval;
using builtins_testing::Map;
using builtins_testing::RunCases;
using value::Kind;
using value::Value;

// The suite shares one process-wide start-up, because Map and Eval parse against the global
// context and find the built-ins there. The FormatTemplateTest cases below use plain TEST instead,
// since they call the format engine directly and need nothing registered.
class BuiltinStringsTest : public ::testing::Test {
 protected:
  // StartOnce keeps its outcome in a function-local static, so a second suite that calls it in the
  // same process gets the first result and does not register again.
  static void SetUpTestSuite() { builtins_testing::StartOnce(); }
};

// index_of counts bytes: in "héllo" the é takes bytes 1 and 2, so the first l is at 3, not 2. The
// argument of trim is a set of characters, so "yx" strips x and y in whatever order they come,
// while trim_prefix and trim_suffix remove one copy of a whole string. Splitting "" on "," gives
// one empty element, but splitting it on "" gives none.
TEST_F(BuiltinStringsTest, SearchTrimSplitJoin) {
  RunCases({
      {"root = \"héllo\".index_of(\"l\")", "{}", "3"},
      {"root = \"\".index_of(\"\")", "{}", "0"},
      {"root = \"abc\".index_of(\"z\")", "{}", "-1"},
      {"root = [\"abc\".has_prefix(\"\"), \"ab\".has_prefix(\"abc\"), \"abc\".has_suffix(\"bc\")]",
       "{}", "[true,false,true]"},
      {"root = \" \\t\\n x y \\r\\n\".trim()", "{}", "\"x y\""},
      {"root = \" x \".trim(\"\")", "{}", "\" x \""},
      {"root = \"xxhixyx\".trim(\"yx\")", "{}", "\"hi\""},
      {"root = \"ééaé\".trim(\"é\")", "{}", "\"a\""},
      {"root = \"foofoobar\".trim_prefix(\"foo\")", "{}", "\"foobar\""},
      {"root = \"barfoofoo\".trim_suffix(\"foo\")", "{}", "\"barfoo\""},
      {"root = \"\".split(\",\")", "{}", "[\"\"]"},
      {"root = \"\".split(\"\")", "{}", "[]"},
      {"root = \"a,b,\".split(\",\")", "{}", "[\"a\",\"b\",\"\"]"},
      {"root = \"aé\".split(\"\")", "{}", "[\"a\",\"é\"]"},
      {"root = \"a--b\".split(\"--\")", "{}", "[\"a\",\"b\"]"},
      {"root = [\"a\", \"b\"].join()", "{}", "\"ab\""},
      {"root = [\"a\", \"b\"].join(\", \")", "{}", "\"a, b\""},
      {"root = [].join(\",\")", "{}", "\"\""},
      {"root = [\"a\", 5].join(\",\")", "{}",
       "Error(failed assignment (line 1): array literal: failed to join element 1: expected "
       "string value, got number (5))"},
      {"root = [\"a\", content()].join(\"-\")", "xy", "\"a-xy\""},
      {"root = this.join(\",\")", "{}",
       "Error(failed assignment (line 1): expected array value, got object from field `this`)"},
  });
}

// capitalize also lowers the rest of a word ("fOO" becomes "Foo") and does not take an apostrophe
// as a word break. Byte input keeps its kind through uppercase, and text reverses by code point,
// so é stays whole.
TEST_F(BuiltinStringsTest, CaseAndReverse) {
  RunCases({
      {"root = \"the fOO bar\".capitalize()", "{}", "\"The Foo Bar\""},
      {"root = \"don't stop\".capitalize()", "{}", "\"Don't Stop\""},
      {"root = \"élan über\".uppercase()", "{}", "\"ÉLAN ÜBER\""},
      {"root = \"ÀB\".lowercase()", "{}", "\"àb\""},
      {"root = content().uppercase().type()", "abc", "bytes"},
      {"root = content().uppercase().string()", "abc", "ABC"},
      {"root = \"héllo\".reverse()", "{}", "\"olléh\""},
      {"root = 5.uppercase()", "{}",
       "Error(failed assignment (line 1): expected string value, got number from number literal "
       "(5))"},
  });
  // Invalid UTF-8 in text with other non-ASCII content becomes U+FFFD; bytes reverse raw.
  auto rev = Eval("content().reverse()", {{"\xc3\xa9x"}});
  // The input bytes c3 a9 78 come back as 78 a9 c3, which is no longer valid UTF-8. That is why
  // this case goes through Eval and compares kind and raw bytes instead of using the table, whose
  // wanted texts are JSON or plain output.
  ASSERT_TRUE(rev.ok()) << rev.error().message();
  EXPECT_EQ(rev->kind(), Kind::kBytes);
  EXPECT_EQ(rev->str().view(), "x\xa9\xc3");
}

// An empty pattern matches before each code point and once at the end, so "abc" gains four dashes
// and é is not cut in two. Matches are taken from the left without overlap: "aaa" with "aa" to "b"
// gives "ba". The pairs of replace_all_many apply one after another, so "a" turns to "b" and then
// to "c".
TEST_F(BuiltinStringsTest, Replace) {
  RunCases({
      {"root = \"abc\".replace_all(\"\", \"-\")", "{}", "\"-a-b-c-\""},
      {"root = \"aé\".replace_all(\"\", \"-\")", "{}", "\"-a-é-\""},
      {"root = \"aaa\".replace_all(\"aa\", \"b\")", "{}", "\"ba\""},
      {"root = \"abc\".replace(\"b\", \"\")", "{}", "\"ac\""},
      {"root = content().replace_all(\"\", \"-\").type()", "ab", "bytes"},
      {"root = \"a\".replace_all_many([\"a\", \"b\", \"b\", \"c\"])", "{}", "\"c\""},
      {"root = \"ab\".replace_many([\"a\", \"1\"])", "{}", "\"1b\""},
  });
  // A literal list is checked while the mapping is parsed, so an odd count never reaches a
  // message.
  std::string odd = Map("root = \"a\".replace_all_many([\"a\", \"b\", \"c\"])");
  EXPECT_NE(odd.find("invalid arg, replacements should be in pairs and must therefore be even: "
                     "[\"a\",\"b\",\"c\"]"),
            std::string::npos)
      << odd;
  // rfind with position 0 is a starts-with test: the failure has to come from parsing, not from
  // running.
  EXPECT_EQ(odd.rfind("Parse(", 0), 0u) << odd;
  // Here the list comes from the message, so the same kind of check can happen only at run time
  // and gives an Error instead of a Parse result. Index 3 is the replacement half of the second
  // pair.
  std::string num =
      Map("root = \"a\".replace_all_many(this.v)", {{"{\"v\":[\"a\",\"b\",\"c\",5]}"}});
  EXPECT_EQ(num,
            "Error(failed assignment (line 1): invalid replacement value at index "
            "3: expected string value, got number (5))");
  // Output sizes that message data drives are checked before anything is built.
  std::string big = Map(
      "root = this.s.replace_all(\"\", this.r)",
      {{"{\"s\":\"" + std::string(70000, 'a') + "\",\"r\":\"" + std::string(1000, 'b') + "\"}"}});
  // 70,000 characters have 70,001 empty matches; at 1,000 bytes each that adds 70,001,000 bytes to
  // the 70,000 of the source, which makes the 70,071,000 in the message.
  EXPECT_NE(big.find("replace_all result of 70071000 bytes exceeds the limit of 67108864 bytes"),
            std::string::npos)
      << big.substr(0, 200);
}

// Joining cleans the path by its text alone: "a" and ".." cancel to ".", ".." above the root stays
// at "/", and leading ".." parts of a relative path are kept. Lists that are empty or hold only
// empty strings give "", not ".". filepath_split leaves the slash on the directory part, so the
// two parts put together give the input again.
TEST_F(BuiltinStringsTest, FilePathsAndConversions) {
  RunCases({
      {"root = [\"/foo/\", \"bar.txt\"].filepath_join()", "{}", "\"/foo/bar.txt\""},
      {"root = [\"a\", \"..\"].filepath_join()", "{}", "\".\""},
      {"root = [\"..\", \"a\", \"..\", \"..\", \"b\"].filepath_join()", "{}", "\"../../b\""},
      {"root = [\"/\", \"..\", \"x\"].filepath_join()", "{}", "\"/x\""},
      {"root = [].filepath_join()", "{}", "\"\""},
      {"root = [\"\", \"\"].filepath_join()", "{}", "\"\""},
      {"root = [\"a\", 1].filepath_join()", "{}",
       "Error(failed assignment (line 1): array literal: path element 1: expected string value, "
       "got number (1))"},
      {"root = \"baz.txt\".filepath_split()", "{}", "[\"\",\"baz.txt\"]"},
      {"root = \"/foo/\".filepath_split()", "{}", "[\"/foo/\",\"\"]"},
      {"root = \"/a/b.c\".filepath_split()", "{}", "[\"/a/\",\"b.c\"]"},
      {"root = null.string()", "{}", "\"null\""},
      {"root = [1000000.0.string(), 0.000015.string(), 5.string()]", "{}",
       "[\"1e+06\",\"1.5e-05\",\"5\"]"},
      {"root = {\"a\":[1]}.string()", "{}", "\"{\\\"a\\\":[1]}\""},
      {"root = content().bytes().type()", "x", "bytes"},
      {"root = 5.bytes().string()", "{}", "\"5\""},
  });
}

// Values are built by hand here so that the number kind is exact, as with INT64_MIN and
// UINT64_MAX. A sign counts towards a zero-padded width, so -42 under %05d is "-0042". A star
// takes its width from the argument before the value: 4, 1, 3, 2 fill "%*d|%-*d|" as "   1|2  |".
TEST(FormatTemplateTest, VerbsFlagsAndMarkers) {
  using query::FormatTemplate;
  struct F {
    std::string tmpl;
    std::vector<Value> args;
    std::string want;
  };
  const Value s = Value::String("bob");
  // The loop binds the temporary vector itself, which keeps it alive until the last case has run.
  for (const F& f : std::vector<F>{
           {"%s(%v): %v", {s, Value::Int(37), Value::Float(13)}, "bob(37): 13"},
           {"%d|%5d|%-5d|%05d|%+d|%x|%X|%#x|%o|%b",
            {Value::Int(42), Value::Int(42), Value::Int(42), Value::Int(-42), Value::Int(7),
             Value::Int(255), Value::Int(255), Value::Int(255), Value::Int(8), Value::Int(5)},
            "42|   42|42   |-0042|+7|ff|FF|0xff|10|101"},
           {"%d", {Value::Int(INT64_MIN)}, "-9223372036854775808"},
           {"%d", {Value::Uint(UINT64_MAX)}, "18446744073709551615"},
           {"%.2f|%8.3f|%e|%g|%g|%v",
            {Value::Float(3.14159), Value::Float(2.5), Value::Float(1234.5), Value::Float(1e6),
             Value::Float(0.5), Value::Float(1e21)},
            "3.14|   2.500|1.234500e+03|1e+06|0.5|1e+21"},
           {"%.1f", {Value::Int(2)}, "2.0"},
           {"%d", {Value::Float(4)}, "4"},
           {"%q|%t|%s|%.2s",
            {Value::String("a\"b\n"), Value::Bool(true), Value::MakeArray({Value::Int(1)}),
             Value::String("héllo")},
            "\"a\\\"b\\n\"|true|[1]|hé"},
           {"%x", {Value::String("hi")}, "6869"},
           {"%v %v", {Value(), Value::Bool(false)}, "null false"},
           {"100%%", {}, "100%"},
           {"%d %s", {Value::Int(1)}, "1 %!s(MISSING)"},
           {"%d", {Value::String("x")}, "%!d(string=x)"},
           {"%t", {Value::Int(1)}, "%!t(int64=1)"},
           {"%s", {s, Value::Int(2), Value::String("z")}, "bob%!(EXTRA int64=2, string=z)"},
           {"%[2]s %[1]s", {Value::String("a"), Value::String("b")}, "b a"},
           {"%[3]s", {Value::String("a")}, "%!s(BADINDEX)"},
           {"%*d|%-*d|", {Value::Int(4), Value::Int(1), Value::Int(3), Value::Int(2)}, "   1|2  |"},
           {"%z", {Value::Int(1)}, "%!z(int64=1)"},
           {"tail %", {}, "tail %!(NOVERB)"},
       }) {
    // Misuse of a template is not a failed Result: a missing argument, a wrong type, a bad index
    // or an unknown verb is written into the output as a "%!" marker, so ok() must hold for all
    // these rows.
    auto got = FormatTemplate(f.tmpl, f.args);
    ASSERT_TRUE(got.ok()) << f.tmpl;
    EXPECT_EQ(*got, f.want) << f.tmpl;
  }
}

TEST(FormatTemplateTest, WidthsArePrecisionsAreCapped) {
  using query::FormatTemplate;
  using query::kMaxFormatWidth;
  // The number 1 is padded to the cap instead of the width asked for, so the size equals
  // kMaxFormatWidth exactly.
  auto wide = FormatTemplate("%999999999d", {Value::Int(1)});
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->size(), static_cast<size_t>(kMaxFormatWidth));
  // A width taken from an argument must meet the same cap; INT64_MAX would also overflow a
  // narrower integer if it were converted before the check.
  auto star = FormatTemplate("%*d", {Value::Int(INT64_MAX), Value::Int(1)});
  ASSERT_TRUE(star.ok());
  EXPECT_EQ(star->size(), static_cast<size_t>(kMaxFormatWidth));
  auto prec = FormatTemplate("%.999999999f", {Value::Float(1.5)});
  ASSERT_TRUE(prec.ok());
  // The two extra characters are the "1." in front of the capped run of decimals.
  EXPECT_EQ(prec->size(), 2u + kMaxFormatWidth);
  // Many capped verbs together still cannot pass the byte limit.
  std::string many;
  std::vector<Value> args;
  // At 4,096 columns each, 20,000 verbs would ask for 81,920,000 bytes in total.
  for (int i = 0; i < 20000; ++i) {
    many += "%4096d";
    args.push_back(Value::Int(i));
  }
  auto huge = FormatTemplate(many, args);
  // Passing the total limit is an error, unlike a single large width, which is quietly cut to the
  // cap.
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().message().find("format result"), std::string::npos);
}

TEST_F(BuiltinStringsTest, FormatMethod) {
  RunCases({
      {"root = \"%s(%v): %v\".format(this.name, this.age, this.fingers)",
       "{\"age\":37,\"fingers\":13,\"name\":\"bob\"}", "\"bob(37): 13\""},
      {"root = \"%s and %s\".format(\"one\")", "{}", "\"one and %!s(MISSING)\""},
      {"root = \"%s\".format(\"a\", \"b\")", "{}", "\"a%!(EXTRA string=b)\""},
      {"root = \"%v\".format(1.5)", "{}", "\"1.5\""},
      // Widths count code points, as precisions do, and a precision with %v rounds a float as
      // %g does.
      {"root = \"%5s|%-5s|%5.2s|%3s|\".format(\"é\", \"日本\", \"ééé\", \"abcd\")", "{}",
       "\"    é|日本   |   éé|abcd|\""},
      {"root = \"%4v|%-3v|%5q|\".format(\"é\", this.s, \"ü\")", "{\"s\":\"ö\"}",
       "\"   é|ö  |  \\\"ü\\\"|\""},
      {"root = \"%.3v|%.2v|%8.3v|%.3v\".format(3.14159, 125.0, 2.71828, 7)", "{}",
       "\"3.14|1.2e+02|    2.72|007\""},
      {"root = 5.format()", "{}",
       "Error(failed assignment (line 1): expected string value, got number from number literal "
       "(5))"},
  });
}

// escape_html does not look for existing references, so "&amp;" becomes "&amp;amp;" and escaping
// twice changes the text. An unknown reference is left as it stands when unescaping. In queries a
// space is written as "+", both cases of hex digits are read, and the error quotes the broken
// escape, even one cut short by the end of the input.
TEST_F(BuiltinStringsTest, HTMLAndURLEscaping) {
  RunCases({
      {"root = \"&amp; <a href='x'>\\\"\".escape_html()", "{}",
       "\"&amp;amp; &lt;a href=&#39;x&#39;&gt;&#34;\""},
      {"root = [\"&aacute;\".unescape_html(), \"&#225;\".unescape_html(), "
       "\"&#xE1;\".unescape_html()]",
       "{}", "[\"á\",\"á\",\"á\"]"},
      {"root = \"&nosuch;\".unescape_html()", "{}", "\"&nosuch;\""},
      {"root = \"foo & bar\".escape_url_query()", "{}", "\"foo+%26+bar\""},
      {"root = \"a/b=c~d é\".escape_url_query()", "{}", "\"a%2Fb%3Dc~d+%C3%A9\""},
      {"root = \"a+b%2f%2F\".unescape_url_query()", "{}", "\"a b//\""},
      {"root = \"x%zz\".unescape_url_query()", "{}",
       "Error(failed assignment (line 1): string literal: invalid URL escape \"%zz\")"},
      {"root = \"x%4\".unescape_url_query()", "{}",
       "Error(failed assignment (line 1): string literal: invalid URL escape \"%4\")"},
      {"root = 5.escape_html()", "{}",
       "Error(failed assignment (line 1): expected string value, got number from number literal "
       "(5))"},
  });
}

// The strings pass through three layers of escaping: the C++ literal, the mapping's own literal,
// and the JSON of the wanted output. Backquoted text is raw, so its backslash and n stay two
// characters.
TEST_F(BuiltinStringsTest, QuoteAndUnquote) {
  RunCases({
      {"root = \"a\\nb\".quote()", "{}", "\"\\\"a\\\\nb\\\"\""},
      {"root = content().quote()", "a\xff", "\"\\\"a\\\\xff\\\"\""},
      {"root = \"a\\u00a0b\".quote()", "{}", "\"\\\"a\\\\u00a0b\\\"\""},
      {"root = \"abc\".unquote()", "{}",
       "Error(failed assignment (line 1): string literal: invalid syntax)"},
      {"root = \"`a\\\\nb`\".unquote()", "{}", "\"a\\\\nb\""},
      {"root = \"'x'\".unquote()", "{}", "\"x\""},
      {"root = \"\\\"\\\\x41\\\\101\\\\u00e9\\\"\".unquote()", "{}", "\"AAé\""},
  });
  // The round trip holds for every kind of character the quoting distinguishes.
  for (const char* s : {"plain", "tab\there", "quote\"back\\slash", "bell\a", "del\x7f",
                        "é and ☃ and 😀", "nbsp\xc2\xa0", "\xff\xfe raw"}) {
    // The text arrives as message content rather than inside the mapping, so bytes such as 0xff
    // reach quote unchanged and need no escaping of their own.
    auto v = Eval("content().quote().unquote()", {{s}});
    ASSERT_TRUE(v.ok()) << s << ": " << v.error().message();
    EXPECT_EQ(v->str().view(), s);
  }
}

// An allowed tag loses its attributes, and an "a" left with none is dropped while its text stays.
// Script content goes even when script is on the allowed list, whereas title content survives once
// title is allowed. Nested object elements are counted, so the inner end tag does not end the
// skipping and only "w" remains. A ">" inside a quoted attribute does not close the tag.
TEST_F(BuiltinStringsTest, StripHTML) {
  RunCases({
      {"root = \"<p>the <strong>old</strong> text</p>\".strip_html()", "{}", "\"the old text\""},
      {"root = \"<article class=\\\"x\\\">a</article>\".strip_html([\"article\"])", "{}",
       "\"<article>a</article>\""},
      {"root = \"<p>it's</p>\".strip_html()", "{}", "\"it&#39;s\""},
      {"root = \"a<script>alert(1) </p></script>b\".strip_html([\"script\"])", "{}", "\"ab\""},
      {"root = \"a<STYLE>p{}</style>b\".strip_html()", "{}", "\"ab\""},
      {"root = \"<a href=\\\"x\\\">link</a>\".strip_html([\"a\"])", "{}", "\"link\""},
      {"root = \"a<title>t</title>b\".strip_html()", "{}", "\"ab\""},
      {"root = \"a<title>t</title>b\".strip_html([\"title\"])", "{}", "\"a<title>t</title>b\""},
      {"root = \"<object><p>x</p><object>y</object>z</object>w\".strip_html()", "{}", "\"w\""},
      {"root = \"x<br/>y<BR>\".strip_html([\"BR\"])", "{}", "\"x<br/>y<br>\""},
      {"root = \"a<!-- c -->b<!DOCTYPE html>c\".strip_html()", "{}", "\"abc\""},
      {"root = \"1 < 2 &amp;&lt; 3\\r\\nx\\ry\".strip_html()", "{}",
       "\"1 &lt; 2 &amp;&lt; 3\\nx\\ny\""},
      {"root = \"<p title='a>b'>q</p>\".strip_html()", "{}", "\"q\""},
      {"root = \"<p\".strip_html()", "{}", "\"\""},
      {"root = content().strip_html().type()", "<b>x</b>", "bytes"},
      {"root = 5.strip_html()", "{}",
       "Error(failed assignment (line 1): expected string value, got number from number literal "
       "(5))"},
  });
  // A message of nothing but dropped markup is passed over piece by piece, never a call deeper
  // per piece (two million of them would overrun the stack).
  std::string dropped;
  for (int i = 0; i < 2'000'000; ++i) dropped += "</>";
  auto stripped = Eval("content().strip_html()", {{dropped + "end"}});
  ASSERT_TRUE(stripped.ok()) << stripped.error().message();
  EXPECT_EQ(stripped->str().view(), "end");
  // The list of allowed tags is a literal, so its element types are checked at parse time; index 1
  // is the number 5.
  std::string bad = Map("root = \"x\".strip_html([\"p\", 5])");
  EXPECT_EQ(bad.rfind("Parse(", 0), 0u) << bad;
  EXPECT_NE(bad.find("invalid arg at index 1: expected string value, got number (5)"),
            std::string::npos)
      << bad;
}

// Every named reference, and the numeric ones the standard treats specially, decode as Python's
// html.unescape decodes them (the corpus is generated by query/gen_html_tables.py).
TEST_F(BuiltinStringsTest, UnescapeHTMLAgreesWithPython) {
  // The include expands inside the braces, so the generated file must hold nothing but
  // initialisers for pairs of input and wanted text.
  static const std::pair<const char*, const char*> kCorpus[] = {
#include "morva/internal/tarquish/query/unescape_html_corpus.inc"
  };
  // A truncated or empty corpus would let the loop pass without testing much, so the size is
  // checked first.
  ASSERT_GT(std::size(kCorpus), 4000u);
  size_t failures = 0;
  for (const auto& [in, want] : kCorpus) {
    auto got = Eval("content().unescape_html()", {{in}});
    ASSERT_TRUE(got.ok()) << in;
    // want is a C string, so the comparison covers its bytes up to the terminating zero.
    if (got->str().view() != want) {
      ADD_FAILURE() << "unescape_html of " << in << ": got " << got->str().view() << ", want "
                    << want;
      // Mismatches do not stop the test at once, so one run shows several; the loop ends after the
      // 21st to keep the log readable.
      if (++failures > 20) break;
    }
  }
}

}  // namespace
}  // namespace morva::tarquish
