// The general, coercion and number methods through mappings.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "morva/internal/tarquish/builtins_testing.h"
#include "morva/internal/value/json.h"

namespace morva::tarquish {
namespace {

using builtins_testing::Eval;
using builtins_testing::Map;
using builtins_testing::Msg;
using builtins_testing::RunAll;
using builtins_testing::RunCases;
using value::Kind;
using value::Value;

// The value of expr run on a bare value as this.
vt::core::Result<Value> ExecOn(std::string_view expr, const Value& self) {
  // The expression is assigned to root.v so that its result can be taken out of the returned
  // object by that key. It has to yield a value: a skipped assignment would leave no v to find
  // below.
  parser::Result<mapping::ExecutorPtr> exec =
      parser::ParseMapping(parser::GlobalContext(), "root.v = " + std::string(expr));
  if (!exec.ok()) return vt::core::Error("parse failed");
  query::FunctionContext ctx;
  Value root;
  ctx.NewValue = &root;
  auto r = exec.Payload->Exec(ctx.WithValue(self));
  if (!r.ok()) return r.error();
  return r->object().find(std::string_view("v"))->second;
}

class BuiltinMethodsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { builtins_testing::StartOnce(); }
};

TEST_F(BuiltinMethodsTest, ApplyCatchOrNotNull) {
  // catch() acts on errors only, so null passes through it, while or() replaces errors, null and
  // deleted() alike. A map has its own variables: its $x = 2 leaves the outer $x at 1, and an
  // outer $x is undefined inside it. Nested errors carry line numbers of the whole text, the call
  // at 5 and the statement in the map at 2. In catch(this) the current value is the error text.
  RunCases({
      {"map m {\n  root.got = this\n}\nroot = this.missing.apply(\"m\")", "{}", "{\"got\":null}"},
      {"map m {\n  let x = 2\n  root = $x\n}\nlet x = 1\nroot = [this.apply(\"m\"), $x]", "{}",
       "[2,1]"},
      {"map m {\n  root = $x\n}\nlet x = 1\nroot = this.apply(\"m\")", "{}",
       "Error(failed assignment (line 5): failed assignment (line 2): variable 'x' undefined)"},
      {"map m {\n  root = 1\n}\nroot = this.apply(\"other\")", "{}",
       "Error(failed assignment (line 4): map other was not found)"},
      {"root = this.apply(\"m\")", "{}", "Error(failed assignment (line 1): no maps were found)"},
      {"root = this.a.catch(\"fell back\")", "{\"a\":null}", "null"},
      {"root = this.a.or(\"fell back\")", "{\"a\":null}", "\"fell back\""},
      {"root = deleted().or(\"fell back\")", "{}", "\"fell back\""},
      {"root = nothing().catch(\"x\").type()", "{}", "nothing"},
      {"root = this.a.not_null().catch(this)", "{}", "\"field `this.a`: value is null\""},
      // A named capture binds the error text; this is the value current before.
      {"root = this.a.not_null().catch(e -> [e, this.b])", "{\"b\":5}",
       "[\"field `this.a`: value is null\",5]"},
      {"root = throw(\"x\").or(throw(\"y\"))", "{}", "Error(failed assignment (line 1): y)"},
      {"root = this.a.not_null()", "{}",
       "Error(failed assignment (line 1): field `this.a`: value is null)"},
      {"root = deleted().not_null().type()", "{}", "delete"},
  });
}

TEST_F(BuiltinMethodsTest, FromAndFromAll) {
  std::vector<Msg> three = {{"{\"v\":\"a\"}"}, {"{\"v\":\"b\"}"}, {"{\"v\":\"c\"}"}};
  EXPECT_EQ(Map("root = json(\"v\").from(-1)", three), "c");
  EXPECT_EQ(Map("root = json(\"v\").from_all()", three), "[\"a\",\"b\",\"c\"]");
  EXPECT_EQ(Map("root = batch_index().from_all()", three), "[0,1,2]");
  // The current value stays the caller's.
  EXPECT_EQ(Map("root = this.v.from(2)", three), "a");
  // The middle message is not JSON. One failing message fails the whole from_all(), and the
  // absence of a bracket in the text shows that no partial array was returned.
  std::vector<Msg> bad = {{"{\"v\":1}"}, {"nope"}, {"{\"v\":3}"}};
  std::string got = Map("root = json(\"v\").from_all()", bad);
  EXPECT_EQ(got.rfind("Error(failed assignment (line 1): ", 0), 0u) << got;
  EXPECT_EQ(got.find('['), std::string::npos) << got;
}

TEST_F(BuiltinMethodsTest, ArrayBoolNumberType) {
  // array() wraps what is not an array, null included. The argument of bool() and number() is a
  // fallback for a value that cannot be converted, and for bool() also for a target that failed,
  // as in throw("x").bool(false). The number 0.5 counts as true, and the text "False" is read as a
  // bool while "yes" is not.
  RunCases({
      {"root = this.a.array()", "{}", "[null]"},
      {"root = this.a.array()", "{\"a\":[1,2]}", "[1,2]"},
      {"root = this.a.bool()", "{\"a\":\"yes\"}",
       "Error(failed assignment (line 1): expected bool value, got string from field `this.a` "
       "(\"yes\"))"},
      {"root = this.a.bool(true)", "{\"a\":\"yes\"}", "true"},
      {"root = this.a.bool()", "{\"a\":0.5}", "true"},
      {"root = this.a.bool()", "{\"a\":\"False\"}", "false"},
      {"root = throw(\"x\").bool(false)", "{}", "false"},
      {"root = throw(\"x\").bool()", "{}", "Error(failed assignment (line 1): x)"},
      {"root = this.a.number()", "{\"a\":true}",
       "Error(failed assignment (line 1): expected number value, got bool from field `this.a` "
       "(true))"},
      {"root = this.a.number(5)", "{\"a\":\"abc\"}", "5"},
      {"root = this.type()", "{}", "object"},
      {"root = content().type()", "{}", "bytes"},
      {"root = deleted().type()", "{}", "delete"},
      {"root = [this.a.type(), this.b.type(), this.c.type(), this.d.type(), this.e.type()]",
       "{\"a\":1,\"b\":\"s\",\"c\":[],\"d\":null,\"e\":true}",
       "[\"number\",\"string\",\"array\",\"null\",\"bool\"]"},
  });
  // The result is a float even where the input is the integer 3 or an integer text, so the kind is
  // checked and not only the value.
  for (const char* expr : {"this.a.number()", "this.b.number()", "this.c.number()"}) {
    auto v = Eval(expr, {{"{\"a\":\"12\",\"b\":3,\"c\":\"0x1p3\"}"}});
    ASSERT_TRUE(v.ok()) << expr << ": " << v.error().message();
    EXPECT_EQ(v->kind(), Kind::kFloat) << expr;
  }
  EXPECT_EQ(Eval("this.a.number()", {{"{\"a\":\"12\"}"}})->float_value(), 12.0);
  // Hexadecimal floating-point text is accepted: 0x1p3 is 1 * 2^3 = 8.
  EXPECT_EQ(Eval("this.c.number()", {{"{\"c\":\"0x1p3\"}"}})->float_value(), 8.0);
}

// The numbers below come from JSON with number texts kept, so that the adapter's text path is
// taken too.
struct NumCase {
  std::string expr;
  std::string input;
  Kind kind;
  double want;  // the value as a float (integers compared exactly through int_value below)
};

TEST_F(BuiltinMethodsTest, Rounding) {
  // A result that fits int64 becomes an integer and other floats stay floats. The limits are not
  // symmetric: 9223372036854775808.0 is one above the largest int64 and stays a float, while its
  // negative is the smallest int64 and converts. Halves round away from zero, so -2.5 gives -3 and
  // 0.5 gives 1. 1e308 * 10 overflows to infinity, which is passed through and is no error.
  std::vector<NumCase> cases = {
      {"this.x.ceil()", "{\"x\":5.3}", Kind::kInt, 6},
      {"this.x.ceil()", "{\"x\":-5.9}", Kind::kInt, -5},
      {"this.x.floor()", "{\"x\":5.7}", Kind::kInt, 5},
      {"this.x.round()", "{\"x\":5.3}", Kind::kInt, 5},
      {"this.x.round()", "{\"x\":5.9}", Kind::kInt, 6},
      {"this.x.round()", "{\"x\":-2.5}", Kind::kInt, -3},
      {"this.x.round()", "{\"x\":0.5}", Kind::kInt, 1},
      {"this.x.ceil()", "{\"x\":7}", Kind::kInt, 7},
      {"this.x.ceil()", "{\"x\":1e300}", Kind::kFloat, 1e300},
      {"this.x.floor()", "{\"x\":9223372036854775808.0}", Kind::kFloat, 9223372036854775808.0},
      {"this.x.floor()", "{\"x\":-9223372036854775808.0}", Kind::kInt, -9223372036854775808.0},
      {"(this.x * 10).ceil()", "{\"x\":1e308}", Kind::kFloat, HUGE_VAL},
  };
  for (const NumCase& c : cases) {
    auto v = Eval(c.expr, {{c.input}});
    ASSERT_TRUE(v.ok()) << c.expr << " " << c.input << ": " << v.error().message();
    EXPECT_EQ(v->kind(), c.kind) << c.expr << " " << c.input;
    // want is cast only for the integer cases, where each value is exact as a double and within
    // int64; casting 9223372036854775808.0 would be undefined.
    if (c.kind == Kind::kInt) {
      EXPECT_EQ(v->int_value(), static_cast<int64_t>(c.want)) << c.expr << " " << c.input;
    } else if (v->is(Kind::kFloat)) {
      EXPECT_EQ(v->float_value(), c.want) << c.expr << " " << c.input;
    }
  }
  // An unsigned integer stays unsigned.
  auto u = ExecOn("this.ceil()", Value::Uint(18446744073709551615u));
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->kind(), Kind::kUint);
  // This is the largest uint64; a detour through a double would round it up to 2^64.
  EXPECT_EQ(u->uint_value(), 18446744073709551615u);
  // NaN stays a float.
  auto nan = Eval("(-1).log().round()");
  ASSERT_TRUE(nan.ok()) << nan.error().message();
  ASSERT_EQ(nan->kind(), Kind::kFloat);
  EXPECT_TRUE(std::isnan(nan->float_value()));
}

// The last group goes past the signed range: up to 18446744073709551615 the value stays an exact
// integer, while 18446744073709551616 fits no 64-bit integer and comes out with the precision of a
// float, as 18446744073709552000.
TEST_F(BuiltinMethodsTest, NumberTextTargets) {
  // Number texts: an integer text goes to the operation as an integer, others as floats.
  auto doc = value::DecodeJSON(R"({"a":2.5,"b":12,"c":1e999})", {.use_number = true});
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  // ExecOn hands the decoded document over as it is, so the methods meet the kept number texts
  // directly.
  auto run = [&](std::string_view expr) { return ExecOn(expr, *doc); };
  auto a = run("this.a.round()");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->kind(), Kind::kInt);
  EXPECT_EQ(a->int_value(), 3);
  auto b = run("this.b.round()");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->kind(), Kind::kInt);
  EXPECT_EQ(b->int_value(), 12);
  auto c = run("this.c.ceil()");
  // 1e999 is valid JSON but too large for a double, and the error shows up when the text is
  // converted, not when the document is decoded.
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("failed to parse number: "), std::string::npos)
      << c.error().message();
  // An integer of a message beyond the signed range is still an integer, and rounds to itself.
  RunCases({
      {"root = this.d.round()", R"({"d":18446744073709551615})", "18446744073709551615"},
      {"root = this.d.floor()", R"({"d":9223372036854775809})", "9223372036854775809"},
      {"root = this.d.ceil()", R"({"d":9223372036854775808})", "9223372036854775808"},
      {"root = this.d.round()", R"({"d":18446744073709551616})", "18446744073709552000"},
  });
}

TEST_F(BuiltinMethodsTest, LogarithmsAndExtremes) {
  struct F {
    std::string expr;
    double want;
  };
  // The logarithms, max() and min() return floats even for whole results, so max() of these
  // integers gives 7 as a float. The logarithm of 0 is negative infinity, not an error.
  for (const F& f : std::vector<F>{{"1.log()", 0},
                                   {"100.log10()", 2},
                                   {"1000.log10()", 3},
                                   {"0.log()", -HUGE_VAL},
                                   {"[0, 3, 2.5, 7, 5].max()", 7},
                                   {"[0, 3, -2.5, 7, 5].min()", -2.5},
                                   {"[4].max()", 4}}) {
    auto v = Eval(f.expr);
    ASSERT_TRUE(v.ok()) << f.expr << ": " << v.error().message();
    ASSERT_EQ(v->kind(), Kind::kFloat) << f.expr;
    EXPECT_EQ(v->float_value(), f.want) << f.expr;
  }
  auto nan = Eval("(-1).log()");
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(nan->float_value()));
  // These methods do not convert text: ceil() refuses "5", although number() takes such strings,
  // and one string in an array makes max() fail with its index. An empty array has no maximum and
  // is an error too.
  RunCases({
      {"root = this.a.ceil()", "{\"a\":\"5\"}",
       "Error(failed assignment (line 1): expected number value, got string from field `this.a` "
       "(\"5\"))"},
      {"root = this.a.log()", "{}",
       "Error(failed assignment (line 1): expected number value, got null from field `this.a`)"},
      {"root = this.a.max()", "{\"a\":[]}",
       "Error(failed assignment (line 1): field `this.a`: the array was empty)"},
      {"root = this.a.max()", "{\"a\":[1,\"3\"]}",
       "Error(failed assignment (line 1): field `this.a`: index 1 of array: expected number "
       "value, got string (\"3\"))"},
      {"root = this.a.max()", "{\"a\":{}}",
       "Error(failed assignment (line 1): expected array value, got object from field `this.a`)"},
  });
}

}  // namespace
}  // namespace morva::tarquish
