/*
 * Runs short queries through the parser and compares the outcome, as text, with rows of expected
 * strings. One fixture helper wraps a query in an assignment to root and runs it on an input, so
 * it pins values and run-time errors. The other reads the query alone, so it pins how far a
 * reading goes, and where and how hard it fails. Both use the shared test language, which set-up
 * starts before each test body. The test of unsigned numbers has a runner of its own, because its
 * document is built from typed values.
 */
#include "morva/internal/tarquish/parser/query_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/mapping/executor.h"
#include "morva/internal/tarquish/parser/mapping_parser.h"
#include "morva/internal/tarquish/testutil/language.h"
#include "morva/internal/value/value.h"

namespace morva::tarquish::parser {
namespace {

class QueryParserTest : public ::testing::Test {
 protected:
  // gtest calls this before each test, so StartLanguage has to bear being called again. A failed
  // ASSERT here also keeps the test body from running without a language.
  void SetUp() override {
    ASSERT_FALSE(testutil::StartLanguage()) << testutil::StartLanguage().message();
  }

  // The value of `root = <query>` on input (as mapped message bytes), or the failure.
  static std::string Eval(std::string_view query, std::string_view input = "{}") {
    // The prefix is seven characters long and counts in parse positions: `nope()` fails at char 7
    // when read alone and at char 14 as part of a mapping.
    return testutil::RunMapping(testutil::LanguageContext(), "root = " + std::string(query), input);
  }

  // What one query reading leaves unread, or its failure with (fatal) marked.
  static std::string Rest(std::string_view query) {
    // The error is turned into a line and column against this same text, so it has to outlive the
    // reading.
    const text::Runes in = text::Runes::FromUTF8(query);
    Result<query::FunctionPtr> r = queryParser(testutil::LanguageContext())(in);
    if (r.ok()) return "left [" + r.Remaining.ToUTF8() + "]";
    // A plain failure lets a list of alternatives go on to the next one, while a fatal one ends
    // the whole parse. The mark makes a change from one to the other show up as a failed row.
    return r.Err->ErrorAtPosition(in) + (r.Err->IsFatal() ? " (fatal)" : "");
  }
};

// One row of a table: the query runs on input, which is JSON text and may be a bare value such as
// 9.
struct EvalCase {
  const char* query;
  const char* input;
  // String results appear as bare bytes without quotes, and run-time failures in the form
  // Error(...).
  const char* want;
};

TEST_F(QueryParserTest, OperatorsAndTails) {
  // The rows fix some ranks that are easy to get wrong. With a true and b and c false, `this.a ||
  // this.b && this.c` gives false, so it groups from the left as (a || b) && c; were && to bind
  // tighter, it would give true. A minus applies after the tails, so `-this.a.length()` negates
  // the length 3. A named lambda leaves `this` alone, which is why `x -> this.n` still finds n in
  // the document.
  const EvalCase cases[] = {
      {"a-b", R"({"a":5,"b":2})", "3"},
      {"1 + 2 * 3", "{}", "7"},
      {"(1 + 2) * 3", "{}", "9"},
      {"this.a || this.b && this.c", R"({"a":true,"b":false,"c":false})", "false"},
      {"1 - 2 - 3", "{}", "-4"},
      {"-5", "{}", "-5"},
      {"- 5", "{}", "-5"},
      {"--5", "{}", "5"},
      {"a--x", R"({"a":5,"x":2})", "7"},
      {"-this.a.length()", R"({"a":"abc"})", "-3"},
      {"this.a +\n# note\n 1", R"({"a":1})", "2"},
      {"this.a.\n  b", R"({"a":{"b":3}})", "3"},
      {"!(!this.a)", R"({"a":true})", "true"},
      {"!this.a && this.b", R"({"a":false,"b":true})", "true"},
      {"this", R"({"a":1})", R"({"a":1})"},
      {"this.root", R"({"root":4})", "4"},
      {"this.0", R"({"0":"zero"})", "zero"},
      {R"(this."a.b".c)", R"({"a.b":{"c":6}})", "6"},
      {R"(this."a~b")", R"({"a~b":7})", "7"},
      {"this.a | 5", R"({"a":null})", "5"},
      {"this.a || true", R"({"a":false})", "true"},
      {"this.a >= 5", R"({"a":5})", "true"},
      {"this.a.(x -> x.b + 1)", R"({"a":{"b":1}})", "2"},
      {"this.(a + b)", R"({"a":1,"b":2})", "3"},
      {"this.a.length().(n -> n * 2)", R"({"a":"xyz"})", "6"},
      {"(this.a + 1).(n -> n * 10)", R"({"a":1})", "20"},
      {"this.items.map_each(x -> x.foo)", R"({"items":[{"foo":1},{"foo":2}]})", "[1,2]"},
      {"this.items.map_each(_ -> 5)", R"({"items":[1,2]})", "[5,5]"},
      {"this.items.map_each(x -> this.n)", R"({"items":[1],"n":3})", "[3]"},
  };
  // EXPECT goes on after a mismatch, and the query is printed to tell which row it was.
  for (const EvalCase& c : cases) EXPECT_EQ(Eval(c.query, c.input), c.want) << c.query;

  // An operator may have spaces and tabs before it but no line break, so the query ends at the
  // newline, although a break after the operator is accepted.
  EXPECT_EQ(Rest("this.a\n+ 1"), "left [\n+ 1]");
  // A tail's dot must touch the term before it; blank space is skipped after the dot alone.
  EXPECT_EQ(Rest("this.a .b"), "left [ .b]");
  // Once a dot is read a tail is required, so the failure is fatal and placed just past the seven
  // characters.
  EXPECT_EQ(Rest("this.a."), "line 1 char 8: required: expected method or field path (fatal)");
  EXPECT_EQ(Rest("this.a.(b"), "line 1 char 10: required: expected ) (fatal)");
  // The second minus can only begin a number literal, so `--5` reads as minus -5 and gives 5,
  // while x at char 3 is no digit.
  EXPECT_EQ(Rest("--x"), "line 1 char 3: expected query");
  // One "!" is taken before a term, and the next has to be inside brackets, as in `!(!this.a)`.
  EXPECT_EQ(Rest("!!this.a"), "line 1 char 2: expected query");
  EXPECT_EQ(Rest("this.a > = 5"), "line 1 char 10: expected query");
  // Literals are tried before field references and do not check what follows the word, so a bare
  // name that begins with null or true is cut in two.
  EXPECT_EQ(Rest("nullable"), "left [able]");
  EXPECT_EQ(Rest("trueish"), "left [ish]");
  // The bracket of a call must touch the name; with a space between them foo is read as a field.
  EXPECT_EQ(Rest("foo (1)"), "left [ (1)]");
  EXPECT_EQ(Rest("   "), "line 1 char 4: expected query");
  EXPECT_EQ(Rest(""), "line 1 char 1: expected query");
  // A keyword that is the start of a longer name fails softly, and the later field reference takes
  // the whole name.
  EXPECT_EQ(Rest("ifx"), "left []");
  EXPECT_EQ(Rest("matches"), "left []");
  // Constants fold at parse time, and so do their failures.
  EXPECT_EQ(Rest("-\"a\""),
            "line 1 char 1: cannot subtract types number (from number literal) "
            "and string (from string literal) (fatal)");
}

// Decoders (MessagePack, Parquet, SQL rows) and metadata give documents uint64 numbers, which
// may lie above the int64 range. Mixed with int64 such a number keeps its value wherever the
// result can be held, rather than being read as a negative int64.
TEST_F(QueryParserTest, UnsignedOperandsAboveTheSignedRange) {
  // Read as int64 this number would be -9223372036854775803, so `this.u % 10` would give -3
  // instead of 3 and the comparison with the int64 maximum would turn false.
  constexpr uint64_t kBig = (uint64_t{1} << 63) + 5;  // 9223372036854775813
  value::Object doc;
  doc.insert_or_assign(value::Bytes("u"), value::Value::Uint(kBig));
  doc.insert_or_assign(value::Bytes("max"),
                       value::Value::Uint(std::numeric_limits<uint64_t>::max()));
  doc.insert_or_assign(value::Bytes("small"), value::Value::Uint(7));
  // The document is handed over as a value, not as JSON text, so its numbers arrive with the
  // uint64 type they are given here.
  const value::Value content = value::Value::MakeObject(std::move(doc));
  auto eval = [&](std::string_view query) -> std::string {
    const std::string text = "root = " + std::string(query);
    Result<mapping::ExecutorPtr> exec = ParseMapping(testutil::LanguageContext(), text);
    // Failures are marked in the same two forms that RunMapping shows, Parse(...) and Error(...),
    // so a broken row prints its cause instead of a bare mismatch.
    if (!exec.ok()) return "Parse(" + exec.Err->ErrorAtPosition(text::Runes::FromUTF8(text)) + ")";
    message::Part part;
    part.SetStructuredMut(content);
    message::Batch batch({std::move(part)});
    auto out = exec.Payload->MapPart(0, batch);
    if (!out.ok()) return "Error(" + out.error().message() + ")";
    return (*out)->AsBytes().str();
  };
  // The wrapping row can be checked by hand: twice 2^63 + 5 is 2^64 + 10, which leaves 10 modulo
  // 2^64. The remainder of max by u is (2^64 - 1) - (2^63 + 5) = 2^63 - 6, above the int64 range
  // once more only in its operands, not in its result.
  const struct {
    const char* query;
    const char* want;
  } cases[] = {
      {"this.u + 1", "9223372036854775814"},
      {"1 + this.u", "9223372036854775814"},
      {"this.u - 10", "9223372036854775803"},
      {"this.u - 9223372036854775807", "6"},
      {"this.u * 1", "9223372036854775813"},
      {"this.max + -1", "18446744073709551614"},
      {"this.u > 9223372036854775807", "true"},
      {"this.u % 10", "3"},
      {"this.max % 1000", "615"},
      {"-7 % this.u", "-7"},
      {"this.max % this.u", "9223372036854775802"},
      // Results outside both ranges wrap as int64 arithmetic does.
      {"this.u * 2", "10"},
      // Within the int64 range nothing changes.
      {"this.small - 10", "-3"},
      {"this.small % 4", "3"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.query), c.want) << c.query;
}

// Covers how calls are written, how their arguments are checked, and references to variables and
// metadata.
TEST_F(QueryParserTest, CallsAndReferences) {
  const EvalCase cases[] = {
      {"uuid_v4( ).length() > 0", "{}", "true"},
      {"uuid_v4(\n).length() > 0", "{}", "true"},
      {"this.a.uppercase()", R"({"a":"abc"})", "ABC"},
      {"throw(why: \"named\")", "{}", "Error(failed assignment (line 1): named)"},
      {"throw(why:\"tight\")", "{}", "Error(failed assignment (line 1): tight)"},
      {"[1].map_each(x -> x,)", "{}", "[1]"},
      {"$x", "{}", "Error(failed assignment (line 1): variable 'x' undefined)"},
  };
  for (const EvalCase& c : cases) EXPECT_EQ(Eval(c.query, c.input), c.want) << c.query;

  struct FailCase {
    const char* query;
    const char* want;
  };
  // Syntax is settled before names and arguments are checked: `nope(1 2)` complains of the missing
  // comma at char 8, not of the unknown name. Failures of the second kind are placed just past the
  // call, so `throw("a", why: "b")`, 20 characters long, fails at char 21. In the row with why
  // given twice and a nameless 2 between, the duplicate is what gets reported.
  const FailCase failures[] = {
      {"uuid_v4 ()", "left [ ()]"},
      {"throw(,)", "line 1 char 7: required: expected function argument (fatal)"},
      {"throw(\"a\"\n, \"b\")",
       "line 1 char 10: required: expected comma or closing bracket (fatal)"},
      {"throw(why : \"a\")", "line 1 char 11: required: expected comma or closing bracket (fatal)"},
      {"throw(why:)", "line 1 char 11: required: expected argument value (fatal)"},
      {"throw(\"a\", why: \"b\")",
       "line 1 char 21: cannot mix named and nameless arguments (fatal)"},
      {"throw(why: \"a\", 2, why: \"b\")", "line 1 char 29: duplicate named arg: why (fatal)"},
      {"throw()", "line 1 char 8: missing parameter: why (fatal)"},
      {"nope()", "line 1 char 7: unrecognised function 'nope' (fatal)"},
      {"nope(1 2)", "line 1 char 8: required: expected comma or closing bracket (fatal)"},
      {"this.nope()", "line 1 char 12: unrecognised method 'nope' (fatal)"},
      {"this.Uppercase()", "left [()]"},
      {"$", "line 1 char 2: expected query"},
      {"$-x", "line 1 char 2: expected query"},
      {"if(this.a) {1}", "line 1 char 11: unrecognised function 'if' (fatal)"},
  };
  for (const FailCase& c : failures) EXPECT_EQ(Rest(c.query), c.want) << c.query;

  // Metadata of the message being built: all of it, one key, a quoted key with a dot.
  EXPECT_EQ(testutil::RunMapping(
                testutil::LanguageContext(),
                "meta topic = \"t\"\nmeta \"a.b\" = 1\nroot = [@topic, @\"a.b\", @]", "{}"),
            R"(["t",1,{"a.b":1,"topic":"t"}])");

  // A deactivated context checks calls as usual and fails them when they run.
  Context off = testutil::LanguageContext().Deactivated();
  // The call parses and fails when it runs, hence Error and not Parse.
  EXPECT_EQ(testutil::RunMapping(off, "root = uuid_v4()", "{}"),
            "Error(failed assignment (line 1): this function has been disabled)");
  // An unknown name is still caught at parse time in a deactivated context.
  EXPECT_EQ(testutil::RunMapping(off, "root = nope()", "{}"),
            "Parse(line 1 char 14: unrecognised function 'nope')");
}

// Covers the forms of literals and the point where a reading of one stops. Rows also show that the
// last of two equal object keys wins, and that array items which are deleted or yield nothing are
// left out.
TEST_F(QueryParserTest, Literals) {
  const EvalCase cases[] = {
      {"007", "{}", "7"},
      {"1.50", "{}", "1.5"},
      {"5.foo", "{}", "null"},
      {"9223372036854775807", "{}", "9223372036854775807"},
      {"\"\"\"\nx\"\"\"", "{}", "\nx"},
      {"\"\"\"\"\"\"", "{}", ""},
      {"[]", "{}", "[]"},
      {"{}", "{}", "{}"},
      {"[1,]", "{}", "[1]"},
      {R"({"a": 1, "a": 2})", "{}", R"({"a":2})"},
      {R"({("a" + "b"): 1})", "{}", R"({"ab":1})"},
      {"{this.k: this.v}", R"({"k":"key","v":3})", R"({"key":3})"},
      {"[\n  1, # one\n  2\n]", "{}", "[1,2]"},
      {"[1 + 1, \"a\", true, null, [this.a]]", R"({"a":4})", R"([2,"a",true,null,[4]])"},
      {R"({"a": {"b": [this.c]}})", R"({"c":false})", R"({"a":{"b":[false]}})"},
      {"[deleted(), 1, if false { 2 }]", "{}", "[1]"},
  };
  for (const EvalCase& c : cases) EXPECT_EQ(Eval(c.query, c.input), c.want) << c.query;

  // One above the int64 maximum is a fatal error; the digits are not read as a float instead.
  EXPECT_EQ(Rest("9223372036854775808"),
            "line 1 char 1: failed to parse '9223372036854775808' as integer: value out of range "
            "(fatal)");
  // Numbers have no exponent form, so the reading stops after the 1.
  EXPECT_EQ(Rest("1e3"), "left [e3]");
  // The input is five quotes. As a triple-quoted string it has no end, so the plain string is
  // tried next, takes two quotes as an empty string and leaves three.
  EXPECT_EQ(Rest(R"(""""")"), "left [\"\"\"]");
  EXPECT_EQ(Rest("[1 2]"), "line 1 char 4: expected query");
  // Between items a line break may follow the comma but not come before it.
  EXPECT_EQ(Rest("[1\n, 2]"), "line 1 char 3: expected query");
  // A key that begins with a quote is read as a quoted string and nothing more, so a colon is
  // looked for where the + stands. In brackets the sum works as a key, since it then goes through
  // the query branch.
  EXPECT_EQ(Rest(R"({"a" + "b": 1})"), "line 1 char 6: expected query");
  // The key's type is checked when the object is built, after all pairs are read, so the position
  // is the opening brace.
  EXPECT_EQ(Rest("{5: 1}"), "line 1 char 1: object keys must be strings, received: int64 (fatal)");
  EXPECT_EQ(Rest("[nope()]"), "line 1 char 8: unrecognised function 'nope' (fatal)");
  EXPECT_EQ(Rest(R"("a\qb")"),
            "line 1 char 1: failed to unescape quoted string contents: invalid syntax (fatal)");
}

TEST_F(QueryParserTest, ConditionsMatchesAndLambdas) {
  // A null condition counts as false, while a string is an error. An if or match that selects
  // nothing gives no value, and the document then comes out unchanged. Match cases are more
  // lenient: a case query that gives "yes" is simply no match. A name such as `_foo` is a field,
  // not the catch-all `_`.
  const EvalCase cases[] = {
      {"((this.a))", R"({"a":1})", "1"},
      {"if this.a { 1 } else { 2 }", R"({"a":true})", "1"},
      {"if this.a { 1 }\nelse { 2 }", R"({"a":false})", "2"},
      {"if this.a { 1 } else if this.b { 2 } else if this.c { 3 }", R"({"c":true})", "3"},
      {"if this.a {1}", R"({"a":null})", R"({"a":null})"},
      {"if this.a { 1 }", R"({"a":"yes"})",
       "Error(failed assignment (line 1): field `this.a` resolved to a non-boolean value yes "
       "(string))"},
      {"match this.a { \"x\" => 1, _ => 2 }", R"({"a":"x"})", "1"},
      {"match this.a {\n  \"x\" => 1\n  _ => 2\n}", R"({"a":"y"})", "2"},
      {"match { this > 5 => \"big\", _ => \"small\" }", "9", "big"},
      {"match this.a {}", R"({"a":1})", R"({"a":1})"},
      {"match this.n { 5 => \"five\", 2 * 3 => \"six\", -1 => \"minus\" }", R"({"n":6})", "six"},
      {"match this.n { 5 => \"five\", -1 => \"minus\" }", R"({"n":-1})", "minus"},
      {"match this { this.b => 1, _ => 2 }", R"({"b":true})", "1"},
      {"match this { this.b => 1, _ => 2 }", R"({"b":"yes"})", "2"},
      {"match { _foo => 1, _ => 2 }", R"({"_foo":true})", "1"},
      {"match this.a { true => \"t\", _ => \"other\" }", R"({"a":1})", "other"},
      {"match { # why\n  this.a => 1, # because\n  _ => 2,\n}", R"({"a":false})", "2"},
      {"match {\n  match { this.x => true, _ => false } => \"inner\"\n  _ => \"outer\"\n}",
       R"({"x":true})", "inner"},
      {"this.(x -> x + 1)", "1", "2"},
      {"[1, 2].map_each(x -> [1].map_each(y -> x + y))", "{}", "[[2],[3]]"},
  };
  for (const EvalCase& c : cases) EXPECT_EQ(Eval(c.query, c.input), c.want) << c.query;

  struct FailCase {
    const char* query;
    const char* want;
  };
  // `match {}` takes the braces as the matched value, an empty object, and so misses its block at
  // char 9. "else if" is read with exactly one space; with two, the else branch is taken and wants
  // a brace at char 23. `x->x` is no lambda but x minus something, and > at char 3 begins no term.
  const FailCase failures[] = {
      {"(this.a", "line 1 char 8: required: expected closing bracket (fatal)"},
      {"if this.a { 1 } elseif this.b { 2 }", "line 1 char 21: required: expected { (fatal)"},
      {"if this.a { 1 } else  if this.b { 2 }", "line 1 char 23: required: expected { (fatal)"},
      {"if this.a { }", "line 1 char 13: required: expected query (fatal)"},
      {"if this.a 1", "line 1 char 11: required: expected { (fatal)"},
      {"match {}", "line 1 char 9: required: expected { (fatal)"},
      {"match this.a { \"x\" }", "line 1 char 20: required: expected => (fatal)"},
      {"match this.a { \"x\" => }", "line 1 char 23: required: expected query (fatal)"},
      {"match this.a { \"x\" => 1 \"y\" => 2 }",
       "line 1 char 25: required: expected ,, line break, or } (fatal)"},
      {"match this.a { => 1 }", "line 1 char 16: required: expected match case (fatal)"},
      {"x->x", "line 1 char 3: expected query"},
      {"x -> ", "line 1 char 6: required: expected query (fatal)"},
      {"if -> 1", "line 1 char 5: required: expected query (fatal)"},
      {"match -> 1", "line 1 char 7: required: expected { (fatal)"},
  };
  for (const FailCase& c : failures) EXPECT_EQ(Rest(c.query), c.want) << c.query;

  // Sibling lambdas may reuse a label; a label is not seen outside its body.
  EXPECT_EQ(Rest(R"({"a": x -> x, "b": x -> x.a})"), "left []");
  // In the lambda x stands for the whole document, so x.a is 1; after it x is a plain field again
  // and gives 2.
  EXPECT_EQ(Eval("[this.(x -> x.a), x]", R"({"a":1,"x":2})"), "[1,2]");
}

}  // namespace
}  // namespace morva::tarquish::parser
