// The number, object and form, compression and counter plug-ins through mappings, as the
// program's start-up registers them.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "morva/internal/impl/pure/mapping_testing.h"
#include "morva/public/tarquish/environment.h"

namespace morva::impl::pure {
namespace {

using mapping_testing::Case;
using mapping_testing::ExpectCases;
using mapping_testing::Run;
using mapping_testing::RunSeq;

// Holds no state of its own: the tests work through the process-wide mapping environment that the
// suite set-up fills. Independence comes from parsing, because ExpectCases runs each row as a
// mapping of its own and RunSeq parses once per call, so a counter's progress lasts for one RunSeq
// call.
class MappingPluginsTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once, ahead of the suite's first test. The start-up result sits in a
  // function-local static inside StartOnce, so another suite in the same binary can call it too
  // without registering the plug-ins twice; it then checks the same stored result again.
  static void SetUpTestSuite() { mapping_testing::StartOnce(); }
};

// Three routes to an integer are kept apart here. Text honours base prefixes, so "0x1F" is 16 + 15
// = 31 and "017" is octal 8 + 7 = 15, while "09" fails because 9 is no octal digit. A JSON number
// is still its source text, so 12.0 is refused until number() turns it into a float. Typed values
// are checked by range, with rows on both sides of a limit such as 65535 and 65536;
// 9223372036854775808 is 2^63, one past the int64 maximum.
TEST_F(MappingPluginsTest, IntegerCasts) {
  ExpectCases({
      {"root = this.int64()", R"("0x1F")", "31"},
      {"root = this.int64()", R"("0b101")", "5"},
      {"root = this.int64()", R"("0o17")", "15"},
      {"root = this.int64()", R"("017")", "15"},
      {"root = this.int64()", R"("1_000")", "1000"},
      {"root = this.int64()", R"("-0x10")", "-16"},
      {"root = this.int64()", R"("09")", "Error~invalid syntax"},
      {"root = this.uint64()", R"("-12")", "Error~invalid syntax"},
      {"root = this.uint64()", R"("12")", "12"},
      // A JSON number kept as its text parses as a decimal integer only; a float does not.
      {"root = this.int64()", "12.0", "Error~invalid syntax"},
      {"root = this.number().int64()", "12.0", "12"},
      {"root = 12.34.int64()", "{}",
       "Error~float value contains decimals and therefore cannot be cast as a signed integer, if "
       "you intend to round the value then call `.round()` explicitly before this cast"},
      {"root = 12.34.round().int64()", "{}", "12"},
      {"root = this.uint8()", "-12",
       "Error~signed integer value is negative and cannot be cast as an unsigned integer"},
      {"root = this.number().uint8()", "-12.0",
       "Error~float value is negative and cannot be cast as an unsigned integer"},
      {"root = this.int8()", "300",
       "Error~value is too large to be cast as an 8-bit signed integer"},
      {"root = this.int8()", "-129",
       "Error~value is too small to be cast as an 8-bit signed integer"},
      {"root = [127.int8(), (-128).int8()]", "{}", "[127,-128]"},
      {"root = this.uint16()", "65536",
       "Error~value is too large to be cast as a 16-bit unsigned integer"},
      {"root = this.uint16()", "65535", "65535"},
      {"root = this.int32()", "2147483648",
       "Error~value is too large to be cast as a 32-bit signed integer"},
      {"root = this.uint32()", "4294967295", "4294967295"},
      {"root = this.uint64().int64()", R"("18446744073709551615")",
       "Error~unsigned integer value is too large to be cast as a signed integer"},
      {"root = true.int64()", "{}", "Error~expected number value, got bool (true)"},
      {"root = null.float64()", "{}", "Error~expected number value, got null"},
      {"root = this.number().int64()", "9223372036854775808",
       "Error~float value is too large to be cast as a signed integer"},
      {"root = this.number().uint64()", "18446744073709551616",
       "Error~float value is too large to be cast as an unsigned integer"},
  });
}

// Rounding to 32 bits explains the odd-looking numbers. Near 123456789 neighbouring float32 values
// are 8 apart, so the nearest is 123456792. The float32 nearest to 1e19 is 9999999980506447872,
// which fits uint64 but not int64, hence one success and one failure. 1e39 is beyond float32:
// parsed from text it is an error, converted from a number it becomes +Inf. The magnitude of the
// int64 minimum does not fit int64, so abs() is expected to give the maximum.
TEST_F(MappingPluginsTest, FloatCastsAndArithmetic) {
  ExpectCases({
      {"root = this.float64()", R"("6.674282313423543523453425345e-11")", "6.674282313423544e-11"},
      {"root = this.float32()", R"("6.674282313423543523453425345e-11")", "6.674283e-11"},
      {"root = this.float32()", R"("1e39")", "Error~value out of range"},
      {"root = this.number().float32().string()", "1e39", "+Inf"},
      // A whole 32-bit float casts to an integer by its exact value, whatever its size.
      {"root = this.float32().int64()", "100000000", "100000000"},
      {"root = this.float32().int64()", "123456789", "123456792"},
      {"root = this.float32().uint32()", R"("1e9")", "1000000000"},
      {"root = this.float32().int32()", R"("-1e9")", "-1000000000"},
      {"root = this.float32().uint64()", R"("1e19")", "9999999980506447872"},
      {"root = this.float32().int64()", R"("1e19")",
       "Error~float value is too large to be cast as a signed integer"},
      {"root = this.float32()", "100000000", "100000000"},
      {"root = this.float32() * 1000000000000", "100000000", "100000000000000000000"},
      {"root = this.abs()", "-4.56", "4.56"},
      {"root = this.abs()", "-18", "18"},
      {"root = this.abs()", "-9223372036854775808", "9223372036854775807"},
      {"root = this.uint64().abs()", R"("5")",
       "Error~expected number or integer value, got number (5)"},
      {"root = this.abs()", R"("-5")",
       "Error~expected number or integer value, got string (\"-5\")"},
      {"root = 2.pow(-2)", "{}", "0.25"},
      {"root = 10.pow(0.5)", "{}", "3.1622776601683795"},
      {"root = this.pow(2)", R"("2")", "Error~expected number value, got string"},
      {"root = this.v.pow(this.e)", R"({"v":2,"e":3})", "8"},
      {"root = (90 * pi() / 180).sin()", "{}", "1"},
      {"root = (180 * pi() / 180).cos()", "{}", "-1"},
      {"root = pi()", "{}", "3.141592653589793"},
  });
}

// Squash gathers values under a shared key into an array, merges objects key by key and passes
// over elements that are not objects. In paths given to with(), `~1` stands for a dot inside a key
// and `~0` for a tilde, so "a~1b" picks the key `a.b` and not the nested one; when both "a" and
// "a.b" are listed, the narrower path decides. The Parse rows have literal arguments that can be
// judged before a message arrives, while a length that clashes with the target, as in zip([4,5])
// on three elements, shows up at evaluation.
TEST_F(MappingPluginsTest, ObjectsAndArrays) {
  ExpectCases({
      {"root = this.squash()", "[]", "{}"},
      {"root = this.squash()", R"([1,"x",{"a":1}])", R"({"a":1})"},
      {"root = this.squash()", R"([{"a":1},{"a":2},{"a":3}])", R"({"a":[1,2,3]})"},
      {"root = this.squash()", R"([{"a":1},{"a":[2]}])", R"({"a":[1,2]})"},
      {"root = this.squash()", R"([{"a":[1]},{"a":[2,3]}])", R"({"a":[1,2,3]})"},
      // The arrays squashed into are the input's own: they are extended, not changed.
      {"root = {\"s\": this.squash(), \"in\": this}", R"([{"a":[1]},{"a":[2]},{"a":3}])",
       R"({"in":[{"a":[1]},{"a":[2]},{"a":3}],"s":{"a":[1,2,3]}})"},
      {"root = this.squash()", R"([{"a":{"b":1}},{"a":{"b":2,"c":3}}])",
       R"({"a":{"b":[1,2],"c":3}})"},
      {"root = this.squash()", R"([{"a":{"b":1}},{"a":5}])", R"({"a":[{"b":1},5]})"},
      // The target is left as it was.
      {"let s = this.squash()\nroot = this", R"([{"a":{"b":1}},{"a":{"b":2}}])",
       R"([{"a":{"b":1}},{"a":{"b":2}}])"},
      {"root = this.with()", R"({"a":1})", "{}"},
      {"root = this.with(\"a\")", "[1]", "Error~expected object value, got array"},
      {"root = this.with(5)", "{}", "Parse~argument 0: expected string value, got number (5)"},
      {"root = this.with(\"a~1b\")", R"({"a.b":1,"a":{"b":2}})", R"({"a.b":1})"},
      {"root = this.with(\"a~0b\")", R"({"a~b":1,"ab":2})", R"({"a~b":1})"},
      {"root = this.with(\"a\", \"a.b\")", R"({"a":{"b":1,"c":2}})", R"({"a":{"b":1}})"},
      {"root = this.with(\"a.x\")", R"({"a":{"b":1}})", R"({"a":{}})"},
      {"root = this.with(\"a.b\")", R"({"a":5})", R"({"a":5})"},
      {"root = this.concat()", "[1]", "[1]"},
      {"root = this.concat(\"x\")", "[1]", "Parse~expected array value, got string (\"x\")"},
      {"root = this.concat([1])", "{}", "Error~expected array value, got object"},
      {"root = this.a.concat(this.b, [3])", R"({"a":[1],"b":[2]})", "[1,2,3]"},
      {"root = this.zip([1,2], [3])", "[1,2]", "Parse~can't zip different length array values"},
      {"root = this.zip([4,5])", "[1,2,3]", "Error~can't zip different length array values"},
      {"root = this.zip()", "[1]", "Error~zip requires at least one argument"},
      {"root = this.zip([])", "[]", "[]"},
  });
}

// A key seen once gives a string and a repeated key gives an array in input order. Empty pairs
// between ampersands vanish, yet `k` without an equals sign is kept with an empty value. The two
// rows with two faults each fix which one is reported: the semicolon wins over an earlier bad
// escape, and of two bad escapes the first is named.
TEST_F(MappingPluginsTest, FormDecoding) {
  ExpectCases({
      {"root = this.parse_form_url_encoded()", R"("a=1&a=2&b=")", R"({"a":["1","2"],"b":""})"},
      {"root = this.parse_form_url_encoded()", R"("q=a+b%21")", R"({"q":"a b!"})"},
      {"root = this.parse_form_url_encoded()", R"("")", "{}"},
      {"root = this.parse_form_url_encoded()", R"("&&k&")", R"({"k":""})"},
      {"root = this.parse_form_url_encoded()", R"("x=%zz&a=1;b=2")",
       "Error~failed to parse value as url-encoded data: invalid semicolon separator in query"},
      {"root = this.parse_form_url_encoded()", R"("x=%zz&y=%4")",
       "Error~failed to parse value as url-encoded data: invalid URL escape \"%zz\""},
      {"root = this.parse_form_url_encoded()", "5", "Error~expected string value, got number"},
  });
}

// Where the failure arises matters as much as its text. bzip2 is unknown to compress() and fails
// at parse time, whereas decompress() accepts the name and fails on the data. A want of "Error~"
// with nothing after it accepts any error message, because searching for empty text succeeds at
// once. The last row takes the algorithm from the message, so the name cannot be settled while
// parsing.
TEST_F(MappingPluginsTest, Compression) {
  ExpectCases({
      {"root = this.compress(\"bzip2\")", R"("x")", "Parse~compression type not recognised: bzip2"},
      {"root = this.compress(\"nope\")", R"("x")", "Parse~compression type not recognised: nope"},
      // An unknown name reads as the compression table words it for either direction.
      {"root = this.decompress(\"nope\")", R"("x")", "Parse~compression type not recognised: nope"},
      {"root = this.decompress(\"bzip2\")", R"("x")", "Error~"},
      {"root = this.compress(\"gzip\").decompress(\"gzip\").string()", R"("abc")", "abc"},
      {"root = this.compress(\"zstd\", 9).decompress(\"zstd\").string()", R"("abc")", "abc"},
      {"root = this.compress(\"lz4\").decompress(\"lz4\").string()", R"("abc")", "abc"},
      {"root = this.compress(\"gzip\").type()", R"("abc")", "bytes"},
      {"root = this.decompress(\"gzip\")", R"("not gzip")", "Error~"},
      {"root = this.compress(\"gzip\")", "5", "Error~expected bytes value, got number (5)"},
      {"root = this.v.compress(this.alg).decompress(this.alg).string()",
       R"({"alg":"snappy","v":"abc"})", "abc"},
  });
}

// Every row is parsed once and then fed its messages in turn, so the wanted values trace one
// counter's life. With min 1 and max 3 the fourth message wraps back to 1. Bounds do not apply to
// a set value: with max 3, setting 10 gives 10, then 11, and only then 1. A deleted() set restarts
// the count, and 2.9 is cut to 2. Two counter() calls count separately, giving [1,1], but one call
// inside a map is shared by both applications, giving [1,2].
TEST_F(MappingPluginsTest, CounterSequences) {
  // Inputs and wanted outputs pair up by position. Whole vectors are compared, so a row whose
  // lists differ in length fails, as does a mapping that does not parse, for which RunSeq returns
  // a single entry.
  struct Seq {
    const char* mapping;
    std::vector<std::string> inputs;
    std::vector<std::string> want;
  };
  const std::string e = "{}";
  // In the `min: this.m` row the second message has no `m` and still gives 6, which shows that the
  // starting value is not needed again once the counter runs. On a counter that has not counted
  // yet, a null set gives 0 and leaves 1 as the next value.
  const Seq seqs[] = {
      {"root = counter()", {e, e, e}, {"1", "2", "3"}},
      {"root = counter(min: 0)", {e, e}, {"0", "1"}},
      {"root = counter(min: 1, max: 3)", {e, e, e, e, e}, {"1", "2", "3", "1", "2"}},
      {"root = counter(min: this.m)", {R"({"m":"5"})", e}, {"5", "6"}},
      {"root = counter(set: null)", {e, e}, {"0", "0"}},
      {"root = counter(set: if this.peek { null })", {R"({"peek":true})", e}, {"0", "1"}},
      {"root = counter(max: 3, set: if this.s != null { this.s })",
       {R"({"s":10})", e, e},
       {"10", "11", "1"}},
      {"root = counter(set: if this.s != null { this.s })", {R"({"s":2.9})", e}, {"2", "3"}},
      {"root = counter(set: if this.reset { deleted() })",
       {e, e, R"({"reset":true})", e},
       {"1", "2", "1", "2"}},
      {"root = [counter(), counter()]", {e, e}, {"[1,1]", "[2,2]"}},
      {"map c {\n  root = counter()\n}\nroot = [null.apply(\"c\"), null.apply(\"c\")]",
       {e, e},
       {"[1,2]", "[3,4]"}},
  };
  for (const Seq& s : seqs) EXPECT_EQ(RunSeq(s.mapping, s.inputs), s.want) << s.mapping;
}

// The messages are searched for as substrings, since the engine puts its own context in front of
// them. Indexing with [0] is valid even when the mapping fails to parse, because RunSeq then
// returns one entry holding the parse error.
TEST_F(MappingPluginsTest, CounterFailures) {
  EXPECT_EQ(RunSeq("root = counter(min: -1)", {"{}"})[0].find("min argument must be >0, got -1") !=
                std::string::npos,
            true);
  // Equal bounds are refused: max has to be strictly above min, so 5 and 5 fail although each
  // would be acceptable alone.
  const std::string max = RunSeq("root = counter(min: 5, max: 5)", {"{}"})[0];
  EXPECT_NE(max.find("max argument must be >0 and >min, got 5"), std::string::npos) << max;
  // A failed start leaves the counter unstarted: the next message starts it again.
  const std::vector<std::string> retry =
      RunSeq("root = counter(min: this.m.number())", {R"({"m":1.5})", R"({"m":7})"});
  EXPECT_NE(retry[0].find("failed to resolve min argument: float value contains decimals"),
            std::string::npos)
      << retry[0];
  // Getting 7 shows that the min query was evaluated afresh for the second message, and that the
  // failed first message used up no number.
  EXPECT_EQ(retry[1], "7");
  // Text is refused for set, unlike for min, where CounterSequences starts a counter from the
  // string "5".
  const std::string text = RunSeq("root = counter(set: \"2\")", {"{}"})[0];
  EXPECT_NE(text.find("failed to resolve set argument: expected number value, got string"),
            std::string::npos)
      << text;
  // A set query that reaches the very same counter fails instead of waiting on itself.
  const std::vector<std::string> reentered = RunSeq(
      "map c {\n  root = counter(set: if this.again { null.apply(\"c\") })\n}\n"
      "root = this.apply(\"c\")",
      {R"({"again":true})", "{}"});
  EXPECT_NE(reentered[0].find("counter cannot be resolved from within its own arguments"),
            std::string::npos)
      << reentered[0];
  // The second message lacks `again`, so the inner call is not made. A result of 1 shows that the
  // failed attempt neither advanced the counter nor left it blocked.
  EXPECT_EQ(reentered[1], "1");
}

// Many threads share one parsed counter: no value is given twice and none is skipped.
TEST_F(MappingPluginsTest, CounterUnderConcurrentEvaluations) {
  // Parsing happens once, outside the threads, because each parse would bring a counter of its own
  // and the threads would then all count from 1.
  auto exec = tarquish::parser::ParseMapping(tarquish::parser::GlobalContext(), "root = counter()");
  ASSERT_TRUE(exec.ok());
  message::Batch batch({message::Part(value::Bytes("{}"))});
  constexpr int kThreads = 4, kEach = 500;
  // Sized before any thread starts, so the outer vector does not move its elements. Each thread
  // appends to its own inner vector only, which is why the results need no lock.
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing it. The other captures are
    // references to locals and rely on the joins below happening before the test returns.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = exec.Payload->MapPart(0, batch);
        // Inside the lambda a failed assertion ends only this thread's work. The numbers it did
        // not collect then make the size check fail as well.
        ASSERT_TRUE(r.ok());
        got[t].push_back(std::stoll((*r)->AsBytes().str()));
      }
    });
  }
  // Joining comes before any reading of `got`: it ends the writes and makes them visible to this
  // thread.
  for (std::thread& th : threads) th.join();
  std::set<int64_t> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  // The three checks work together. With 2000 distinct integers, a smallest of 1 and a largest of
  // 2000, each number from 1 to 2000 must have been given out exactly once; a duplicate would
  // shrink the set.
  ASSERT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
}

}  // namespace
}  // namespace morva::impl::pure

namespace morva::impl::pure {
namespace {

// A registration entry as one line: kind, status, category, version, impure, then each
// parameter as name:type with "?" when optional and "=default".
std::map<std::string, std::string> Records() {
  // Functions and methods share this map under their bare names, and methods are written last, so
  // a method would replace a function of the same name.
  std::map<std::string, std::string> out;
  // Each parameter brings its own leading space. An entry without a version therefore shows two
  // spaces before its first parameter, as in `Number Manipulation  exponent:float`, and one
  // trailing space when it has no parameters.
  auto params = [](const pub::tarquish::TemplateParamsData& p) {
    std::string s = p.Variadic ? " variadic" : "";
    for (const auto& d : p.Definitions) {
      s += " " + d.Name + ":" + d.ValueType + (d.IsOptional ? "?" : "");
      // An empty-string default still appears, because its marshalled form is a pair of quotes:
      // `function:string=""`.
      if (!d.DefaultMarshalled.empty()) s += "=" + d.DefaultMarshalled;
    }
    return s;
  };
  auto env = pub::tarquish::GlobalEnvironment();
  // Purity is worked out by comparison: a function found in the full environment but not in this
  // reduced one is marked impure. Methods get no such mark.
  auto pure = env->OnlyPure();
  std::set<std::string> pure_names;
  pure->WalkFunctions(
      [&](const std::string& n, const pub::tarquish::FunctionView&) { pure_names.insert(n); });
  env->WalkFunctions([&](const std::string& n, const pub::tarquish::FunctionView& v) {
    const auto d = v.TemplateData();
    out[n] = "function " + d.Status + " " + d.Category + " " + d.Version +
             (pure_names.count(n) ? "" : " impure") + params(d.Params);
  });
  env->WalkMethods([&](const std::string& n, const pub::tarquish::MethodView& v) {
    const auto d = v.TemplateData();
    // Only the first category is recorded, and a method without categories gets an empty one
    // instead of an out-of-range read.
    out[n] = "method " + d.Status + " " + (d.Categories.empty() ? "" : d.Categories[0].Category) +
             " " + d.Version + params(d.Params);
  });
  return out;
}

// The registration entries as the plug-ins' documentation fixes them.
TEST_F(MappingPluginsTest, RegistrationRecords) {
  // A changed status, category, version, parameter or default shows up as a text difference. The
  // check runs in one direction: an entry registered but not listed here does not fail the test.
  const std::pair<const char*, const char*> want[] = {
      {"int64", "method stable Number Manipulation "},
      {"int32", "method stable Number Manipulation "},
      {"int16", "method stable Number Manipulation "},
      {"int8", "method stable Number Manipulation "},
      {"uint64", "method stable Number Manipulation "},
      {"uint32", "method stable Number Manipulation "},
      {"uint16", "method stable Number Manipulation "},
      {"uint8", "method stable Number Manipulation "},
      {"float64", "method stable Number Manipulation "},
      {"float32", "method stable Number Manipulation "},
      {"abs", "method stable Number Manipulation "},
      {"pow", "method stable Number Manipulation  exponent:float"},
      {"sin", "method stable Number Manipulation "},
      {"cos", "method stable Number Manipulation "},
      {"tan", "method stable Number Manipulation "},
      {"pi", "function stable General "},
      {"squash", "method stable Object & Array Manipulation "},
      {"with", "method stable Object & Array Manipulation  variadic"},
      {"concat", "method stable Object & Array Manipulation  variadic"},
      {"zip", "method stable Object & Array Manipulation  variadic"},
      {"parse_form_url_encoded", "method stable Parsing "},
      {"ts_round", "method beta Timestamp Manipulation 1.0.0 duration:integer"},
      {"ts_tz", "method beta Timestamp Manipulation 1.0.0 tz:string"},
      {"ts_add_iso8601", "method beta Timestamp Manipulation  duration:string"},
      {"ts_sub_iso8601", "method beta Timestamp Manipulation  duration:string"},
      {"parse_duration", "method beta Timestamp Manipulation "},
      {"parse_duration_iso8601", "method beta Timestamp Manipulation "},
      {"ts_parse", "method beta Timestamp Manipulation  format:string"},
      {"parse_timestamp", "method deprecated Deprecated  format:string"},
      {"ts_strptime", "method beta Timestamp Manipulation  format:string"},
      {"parse_timestamp_strptime", "method deprecated Deprecated  format:string"},
      {"ts_format",
       "method beta Timestamp Manipulation  format:string=\"2006-01-02T15:04:05.999999999Z07:00\" "
       "tz:string?"},
      {"format_timestamp",
       "method deprecated Deprecated  format:string=\"2006-01-02T15:04:05.999999999Z07:00\" "
       "tz:string?"},
      {"ts_strftime", "method beta Timestamp Manipulation  format:string tz:string?"},
      {"format_timestamp_strftime", "method deprecated Deprecated  format:string tz:string?"},
      {"ts_unix", "method beta Timestamp Manipulation "},
      {"format_timestamp_unix", "method deprecated Deprecated "},
      {"ts_unix_milli", "method beta Timestamp Manipulation "},
      {"format_timestamp_unix_milli", "method deprecated Deprecated "},
      {"ts_unix_micro", "method beta Timestamp Manipulation "},
      {"format_timestamp_unix_micro", "method deprecated Deprecated "},
      {"ts_unix_nano", "method beta Timestamp Manipulation "},
      {"format_timestamp_unix_nano", "method deprecated Deprecated "},
      {"ts_sub", "method beta Timestamp Manipulation 1.0.0 t2:timestamp"},
      {"compress", "method stable Encoding and Encryption  algorithm:string level:integer=-1"},
      {"decompress", "method stable Encoding and Encryption  algorithm:string"},
      {"counter",
       "function experimental General  min:query expression=1 max:query "
       "expression=9223372036854775807 set:query expression?"},
      {"hostname", "function stable Environment  impure"},
      {"env", "function stable Environment  impure name:string no_cache:bool=false"},
      {"file", "function stable Environment  impure path:string no_cache:bool=false"},
      {"file_rel", "function stable Environment  impure path:string no_cache:bool=false"},
      {"slug", "method beta String Manipulation 1.0.0 lang:string?=\"en\""},
      {"fake", "function beta Fake Data Generation  function:string=\"\""},
      {"snowflake_id", "function stable General  node_id:integer=1"},
      {"ulid",
       "function experimental General  encoding:string=\"crockford\" "
       "random_source:string=\"secure_random\""},
      {"json_path", "method experimental Object & Array Manipulation  expression:string"},
  };
  const std::map<std::string, std::string> got = Records();
  for (const auto& [name, record] : want) {
    auto it = got.find(name);
    // This has to stop the test, since the next line would otherwise dereference the end iterator.
    // A record that merely differs is reported and the loop goes on.
    ASSERT_NE(it, got.end()) << name;
    EXPECT_EQ(it->second, record) << name;
  }
}

}  // namespace
}  // namespace morva::impl::pure
