// The built-in functions through mappings: message and metadata readers, json, var, throw,
// count, range, random_int, the clock functions on a stepped clock, and the identifiers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "morva/internal/tarquish/builtins_testing.h"
#include "morva/internal/tarquish/query/builtin_bodies.h"
#include "pkg/core/clock.h"

namespace morva::tarquish {
namespace {

using builtins_testing::Map;
using builtins_testing::Msg;
using builtins_testing::RunAll;
using builtins_testing::RunCases;
using value::Value;

// Checks the built-in functions by running mappings and comparing results, where a failure shows
// up as text starting with Parse( or Error(. The fixture starts the built-ins before its tests
// run, and ClockedTest adds a stepped clock for the functions that read time. Counters are shared
// by name across mappings, while a random_int site has a generator that lives with its parsed
// mapping, so it matters whether a test reuses a mapping or parses afresh. The CountersTest cases
// drive query::Counters directly.
class BuiltinFunctionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { builtins_testing::StartOnce(); }
};

// The middle message alone carries an error and has no metadata, so the cases can tell the message
// being mapped, index 0, from one reached through from().
const std::vector<Msg> kThree = {{"{\"n\":0}", {{"k", Value::String("zero")}}},
                                 {"{\"n\":1}", {}, "it broke"},
                                 {"{\"n\":2}", {{"k", Value::String("two")}}}};

TEST_F(BuiltinFunctionsTest, MessageReaders) {
  // Index 7 lies outside the batch: content, metadata and error readers answer with an empty value
  // there, such as empty bytes, {} or false, while json() fails. A negative index counts from the
  // end for json("n").from(-1), which is 2, but batch_index().from(-1) hands back -1 as given.
  RunCases(std::vector<builtins_testing::BatchCase>{
      {"root = batch_index().from(2)", kThree, "2"},
      {"root = batch_index().from(-1)", kThree, "-1"},
      {"root = batch_size()", kThree, "3"},
      {"root = json(\"n\").from(-1)", kThree, "2"},
      {"root = content().from(2)", kThree, "{\"n\":2}"},
      {"root = content().from(7).type()", kThree, "bytes"},
      {"root = [content().from(7).string()]", kThree, "[\"\"]"},
      {"root = meta().from(7)", kThree, "{}"},
      {"root = metadata().from(7)", kThree, "{}"},
      {"root = error().from(7)", kThree, "null"},
      {"root = errored().from(7)", kThree, "false"},
      {"root = json().from(7)", kThree,
       "Error(failed assignment (line 1): target message part does not exist)"},
      {"root = error().from(1)", kThree, "it broke"},
      {"root = errored().from(1)", kThree, "true"},
      {"root = [errored(), error()]", kThree, "[false,null]"},
      {"root = tracing_span()", kThree, "null"},
      {"root = tracing_id()", kThree, "00000000000000000000000000000000"},
  });
}

TEST_F(BuiltinFunctionsTest, MetadataReaders) {
  std::vector<Msg> batch = {
      {"{}",
       {{"empty", Value::String("")}, {"five", Value::Int(5)}, {"text", Value::String("t")}}}};
  // metadata() keeps the stored type, so five is a number, while meta() turns it into a string. A
  // named meta() or root_meta() also reports an empty string as null, yet meta() without a name
  // still lists that key with its empty text.
  RunCases(std::vector<builtins_testing::BatchCase>{
      {"root = metadata(\"empty\")", batch, "\"\""},
      {"root = meta(\"empty\")", batch, "null"},
      {"meta empty = \"\"\nroot = root_meta(\"empty\")", batch, "null"},
      {"root = metadata(\"five\")", batch, "5"},
      {"root = metadata(\"five\").type()", batch, "number"},
      {"root = meta(\"five\")", batch, "5"},
      {"root = meta(\"five\").type()", batch, "string"},
      {"root = metadata(\"absent\")", batch, "null"},
      {"root = meta(\"absent\")", batch, "null"},
      {"root = meta()", batch, "{\"empty\":\"\",\"five\":\"5\",\"text\":\"t\"}"},
      {"root = metadata()", batch, "{\"empty\":\"\",\"five\":5,\"text\":\"t\"}"},
      {"root = meta()", {{"{}"}}, "{}"},
      // root_meta sees the mapping's own metadata changes; meta still reads the input.
      {"meta text = \"changed\"\nroot = [root_meta(\"text\"), meta(\"text\")]", batch,
       "[\"changed\",\"t\"]"},
      {"meta = deleted()\nroot = root_meta()", batch, "{}"},
  });
}

TEST_F(BuiltinFunctionsTest, RootMetaWithoutMessageUnderConstruction) {
  // A query run on a bare value has no metadata under construction.
  parser::Result<mapping::ExecutorPtr> exec =
      parser::ParseMapping(parser::GlobalContext(), "root = root_meta(\"a\")");
  ASSERT_TRUE(exec.ok());
  query::FunctionContext ctx;
  Value v;
  auto r = exec.Payload->Exec(ctx.WithValue(v));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("root metadata cannot be queried in this context"),
            std::string::npos)
      << r.error().message();
}

TEST_F(BuiltinFunctionsTest, JSONPaths) {
  // The key x.y contains the path separator, so a path has to write its dot as ~1.
  std::vector<Msg> doc = {
      {R"({"a":[{"b":1},{"c":2},{"b":3}],"e":[],"x.y":"dotted","t":[7,8,9],"n":null})"}};
  // A * collects what the rest of the path finds in each element and skips elements without it, so
  // a.*.b gives [1,3] from three objects. When nothing is collected the result is null, not []. An
  // index out of range, negative or not numeric also gives null, though +1 is accepted as 1.
  RunCases(std::vector<builtins_testing::BatchCase>{
      {"root = json(\"a.*.b\")", doc, "[1,3]"},
      {"root = json(\"e.*\")", doc, "null"},
      {"root = json(\"t.*\")", doc, "[7,8,9]"},
      {"root = json(\"t.-1\")", doc, "null"},
      {"root = json(\"t.5\")", doc, "null"},
      {"root = json(\"t.+1\")", doc, "8"},
      {"root = json(\"t.x\")", doc, "null"},
      {"root = json(\"a.*.z\")", doc, "null"},
      {"root = json(\"x~1y\")", doc, "\"dotted\""},
      {"root = json(\"n\")", doc, "null"},
      {"root = json(\"t.0.deeper\")", doc, "null"},
      {"root = json(\"\").t", doc, "[7,8,9]"},
      {"root = json().e", doc, "[]"},
  });
  std::string bad = Map("root = json(\"a\")", {{"not json"}});
  EXPECT_EQ(bad.rfind("Error(failed assignment (line 1): ", 0), 0u) << bad;
  EXPECT_NE(bad, "Error(failed assignment (line 1): target message part does not exist)");
}

TEST_F(BuiltinFunctionsTest, VarThrowAndMarkers) {
  // throw("") still fails, with an empty message after the prefix. The two markers differ:
  // deleted() as root comes out as a deletion, while nothing() skips its assignment, so root.b
  // does not appear beside root.a.
  RunCases(std::vector<builtins_testing::BatchCase>{
      {"root = var(\"x\")", {{"{}"}}, "Error(failed assignment (line 1): variable 'x' undefined)"},
      {"let x = 4\nroot = var(\"x\")", {{"{}"}}, "4"},
      {"root = throw(\"\")", {{"{}"}}, "Error(failed assignment (line 1): )"},
      {"root = throw(\"no way\")", {{"{}"}}, "Error(failed assignment (line 1): no way)"},
      {"root = deleted()", {{"{}"}}, "<deleted>"},
      {"root = deleted().type()", {{"{}"}}, "delete"},
      {"root = nothing().type()", {{"{}"}}, "nothing"},
      {"root.a = 1\nroot.b = nothing()", {{"{}"}}, "{\"a\":1}"},
  });
}

TEST_F(BuiltinFunctionsTest, CountContinuesAcrossMappings) {
  // Two messages through one mapping count 1 and 2, and the separately parsed mapping below goes
  // on to 3. The numbers hold only if nothing else in the process has used these names.
  std::vector<std::string> first = RunAll("root = count(\"shared-a\")", {{"{}"}, {"{}"}});
  EXPECT_EQ(first, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(Map("root = count(\"shared-a\")"), "3");
  EXPECT_EQ(Map("root = count(\"shared-b\")"), "1");
}

TEST(CountersTest, ConcurrentIncrementsNeverRepeat) {
  query::Counters c;
  std::vector<std::vector<int64_t>> seen(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) seen[t].push_back(*c.Incr("n"));
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (const auto& s : seen) all.insert(s.begin(), s.end());
  // Together these checks prove the values are exactly 1 to 8000: 4 threads times 2000 calls, as
  // many distinct values, with the smallest 1 and the largest 8000. A lost update would shrink the
  // set.
  EXPECT_EQ(all.size(), 8000u);
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), 8000);
}

TEST(CountersTest, NewNamesPastTheBoundsAreRefused) {
  query::Counters names;
  for (size_t i = 0; i < query::Counters::kMaxNames; ++i) {
    ASSERT_TRUE(names.Incr(std::to_string(i)).ok()) << i;
  }
  auto refused = names.Incr("one more");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("too many counters"), std::string::npos);
  EXPECT_EQ(*names.Incr("7"), 2);  // known names keep counting

  query::Counters bytes;
  // One such name fits, two do not. With a limit of 1000 bytes, for example, big would be 501 long
  // and big + "y" 502, together 1003.
  const std::string big(query::Counters::kMaxNameBytes / 2 + 1, 'x');
  ASSERT_TRUE(bytes.Incr(big).ok());
  EXPECT_FALSE(bytes.Incr(big + "y").ok());
  EXPECT_EQ(*bytes.Incr(big), 2);
}

TEST_F(BuiltinFunctionsTest, Range) {
  // The number of elements is the distance divided by the step, rounded down: range(0, 10, 3) has
  // 10 / 3 = 3 elements and ends at 6, although 9 is below the stop. With a negative step stop may
  // equal start, giving [], whereas a positive step needs start < stop.
  RunCases(std::vector<builtins_testing::BatchCase>{
      {"root = range(0, 10)", {{"{}"}}, "[0,1,2,3,4,5,6,7,8,9]"},
      {"root = range(0, 10, 3)", {{"{}"}}, "[0,3,6]"},
      {"root = range(0, 10, 2)", {{"{}"}}, "[0,2,4,6,8]"},
      {"root = range(0, -10, -2)", {{"{}"}}, "[0,-2,-4,-6,-8]"},
      {"root = range(5, 5, -1)", {{"{}"}}, "[]"},
      {"root = range(this.lo, -9223372036854775806)",
       {{"{\"lo\":-9223372036854775808}"}},
       "[-9223372036854775808,-9223372036854775807]"},
      {"root = range(9223372036854775807, 9223372036854775805, -1)",
       {{"{}"}},
       "[9223372036854775807,9223372036854775806]"},
      // Dynamic arguments: construction errors come at evaluation.
      {"root = range(0, this.n)", {{"{\"n\":3}"}}, "[0,1,2]"},
      {"root = range(0, this.n)",
       {{"{\"n\":0}"}},
       "Error(failed assignment (line 1): with positive step arg start (0) must be < stop (0))"},
      {"root = range(0, this.n)",
       {{"{\"n\":2000000}"}},
       "Error(failed assignment (line 1): range of 2000000 elements exceeds the limit of "
       "1048576)"},
  });
  // Literal arguments fail when the mapping is parsed.
  struct Bad {
    std::string mapping, text;
  };
  // The last two distances do not fit a signed 64-bit integer: from -9223372036854775807 to
  // 9223372036854775807 is 18446744073709551614, and a step of 3 divides that to
  // 6148914691236517204. The count in the message therefore cannot come from a signed subtraction.
  for (const Bad& b : std::vector<Bad>{
           {"root = range(5, 5)", "with positive step arg start (5) must be < stop (5)"},
           {"root = range(0, 0, 0)", "step must be greater than or less than 0"},
           {"root = range(0, 5, -1)", "with negative step arg stop (5) must be <= start (0)"},
           {"root = range(-9223372036854775807, 9223372036854775807)",
            "range of 18446744073709551614 elements exceeds the limit of 1048576"},
           {"root = range(9223372036854775807, -9223372036854775807, -3)",
            "range of 6148914691236517204 elements exceeds the limit of 1048576"},
       }) {
    std::string got = Map(b.mapping);
    EXPECT_EQ(got.rfind("Parse(", 0), 0u) << b.mapping << ": " << got;
    EXPECT_NE(got.find(b.text), std::string::npos) << b.mapping << ": " << got;
  }
}

TEST_F(BuiltinFunctionsTest, RandomIntIsReproduciblePerSeed) {
  std::vector<Msg> five(5, Msg{"{}"});
  // Without a seed argument the generator still starts from a fixed state, so two separate parses
  // give the same five draws. Within one mapping the generator moves on from message to message.
  std::vector<std::string> a = RunAll("root = random_int()", five);
  std::vector<std::string> b = RunAll("root = random_int()", five);
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::set<std::string>(a.begin(), a.end()).size(), 5u);
  std::vector<std::string> s1 = RunAll("root = random_int(seed: 42, max: 1000)", five);
  EXPECT_EQ(s1, RunAll("root = random_int(42, 0, 1000)", five));
  EXPECT_NE(s1, RunAll("root = random_int(seed: 43, max: 1000)", five));
  for (const std::string& v : s1) {
    EXPECT_GE(std::stoll(v), 0);
    EXPECT_LE(std::stoll(v), 1000);
  }
  EXPECT_EQ(RunAll("root = random_int(min: 10, max: 10)", five), std::vector<std::string>(5, "10"));
  // Two sites of one mapping have their own generators.
  std::string two = Map("root = [random_int(), random_int()]");
  // Equal first draws show that the sites do not share one generator. For "[12,12]" the comma is
  // at 3: the parts are substr(1, 2) and substr(4, 7 - 3 - 2), without the brackets.
  EXPECT_EQ(two.substr(1, two.find(',') - 1),
            two.substr(two.find(',') + 1, two.size() - two.find(',') - 2));
}

// One site drawn from by several threads at once gives the draws it gives one thread, in some
// order: each draw is taken under the site's lock.
TEST_F(BuiltinFunctionsTest, RandomIntSiteSharedByThreads) {
  constexpr int kThreads = 4, kDraws = 500;
  auto parse = [] {
    auto r = parser::ParseMapping(parser::GlobalContext(), "root = random_int(seed: 9)");
    EXPECT_TRUE(r.ok());
    return r.Payload;
  };
  auto draw = [](const mapping::ExecutorPtr& exec, std::vector<std::string>* out, int n) {
    for (int i = 0; i < n; ++i) {
      message::Batch b({message::Part(value::Bytes("{}"))});
      auto r = exec->MapPart(0, b);
      out->push_back(r.ok() && r->has_value() ? (*r)->AsBytes().str() : "failed");
    }
  };
  std::vector<std::string> alone;
  // The reference run parses its own mapping, since drawing from the shared one would advance its
  // generator. It takes 4 * 500 = 2000 draws, as many as the threads take together.
  draw(parse(), &alone, kThreads * kDraws);
  const mapping::ExecutorPtr shared = parse();
  std::vector<std::vector<std::string>> each(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(draw, shared, &each[t], kDraws);
  for (auto& th : threads) th.join();
  std::multiset<std::string> together;
  for (const auto& e : each) together.insert(e.begin(), e.end());
  // Multisets ignore which thread got which draw but still count repeats, so a value handed out
  // twice or lost makes them differ.
  EXPECT_EQ(together, std::multiset<std::string>(alone.begin(), alone.end()));
}

TEST_F(BuiltinFunctionsTest, RandomIntConstructionAndSeeding) {
  for (const auto& [mapping, text] : std::vector<std::pair<std::string, std::string>>{
           {"root = random_int(max: 9223372036854775807)",
            "max must be smaller than the max allowed for an int64 (9223372036854775807)"},
           {"root = random_int(min: -1)", "min (-1) must be a positive number"},
           {"root = random_int(min: 5, max: 4)", "min (5) must be smaller or equal than max (4)"},
       }) {
    std::string got = Map(mapping);
    EXPECT_NE(got.find(text), std::string::npos) << mapping << ": " << got;
    EXPECT_EQ(got.rfind("Parse(", 0), 0u) << got;
  }
  // The seed query fails on the first message and works on the second: seeded from the second.
  std::vector<std::string> got = RunAll(
      "root = random_int(seed: this.seed.not_null(), max: 1000000)", {{"{}"}, {"{\"seed\":7}"}});
  // One mapping handles both messages, so the first failure must not be remembered: seeding is
  // tried again on the next message.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rfind("Error(failed assignment (line 1): failed to seed random number "
                         "generator: ",
                         0),
            0u)
      << got[0];
  // Equal to the first draw of a fresh generator with seed 7, so the failed attempt used up no
  // draw.
  EXPECT_EQ(got[1], Map("root = random_int(seed: 7, max: 1000000)"));
  EXPECT_NE(Map("root = random_int(this.s)", {{"{\"s\":\"x\"}"}}).find("failed to seed"),
            std::string::npos);
}

// now() writes the process's local time: these run in UTC.
class ClockedTest : public BuiltinFunctionsTest {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    query::SetBuiltinClock(&clock_);
  }
  // The built-ins were given a pointer to clock_, which dies with the fixture, so it is withdrawn
  // before then.
  void TearDown() override { query::SetBuiltinClock(nullptr); }
  vt::core::FakeClock clock_{vt::core::WallTime(std::chrono::seconds(1'700'000'000))};
};

TEST_F(ClockedTest, TimeFunctionsReadTheInjectedClock) {
  EXPECT_EQ(Map("root = now()"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(Map("root = timestamp_unix()"), "1700000000");
  // Now 1.500000123 s past the start. The unix functions cut off what is below their unit and do
  // not round: seconds give 1700000001 and milliseconds 1700000001500.
  clock_.Advance(std::chrono::nanoseconds(1'500'000'123));
  EXPECT_EQ(Map("root = now()"), "2023-11-14T22:13:21.500000123Z");
  EXPECT_EQ(Map("root = timestamp_unix()"), "1700000001");
  EXPECT_EQ(Map("root = timestamp_unix_milli()"), "1700000001500");
  EXPECT_EQ(Map("root = timestamp_unix_micro()"), "1700000001500000");
  EXPECT_EQ(Map("root = timestamp_unix_nano()"), "1700000001500000123");
  // 1500000123 + 499999877 is exactly 2 s, and a whole second is printed without a fraction.
  clock_.Advance(std::chrono::nanoseconds(499'999'877));
  EXPECT_EQ(Map("root = now()"), "2023-11-14T22:13:22Z");
}

// A KSUID's text sorts by its time: one made a second later sorts after, and every one is 27
// characters of base62.
TEST_F(ClockedTest, KSUIDFollowsTheClock) {
  std::string early = Map("root = ksuid()");
  clock_.Advance(std::chrono::seconds(1));
  std::string late = Map("root = ksuid()");
  for (const std::string& k : {early, late}) {
    ASSERT_EQ(k.size(), 27u) << k;
    for (char c : k) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << k;
  }
  // Plain string comparison follows the numeric order because the length is fixed and the base62
  // digits are in ASCII order.
  EXPECT_LT(early, late);
  // 1700000000 - 1400000000 = 300000000 seconds in the first four bytes: the texts of that
  // second with the 16 random bytes all zero and all ones bound the first one.
  EXPECT_GE(early, "2YBXZHqCHEdmhp5sdLmoTEW73NQ");
  EXPECT_LE(early, "2YBXZPdGJRu8nIleNVZxG7dMkzX");
  // The upper bound of the first second plus one: the lowest text of the next second follows it
  // directly, X to Y in the last digit.
  EXPECT_GE(late, "2YBXZPdGJRu8nIleNVZxG7dMkzY");
}

TEST_F(BuiltinFunctionsTest, UUIDv4FormAndVariant) {
  std::set<std::string> seen;
  std::vector<std::string> ids = RunAll("root = uuid_v4()", std::vector<Msg>(500, Msg{"{}"}));
  for (const std::string& id : ids) {
    ASSERT_EQ(id.size(), 36u) << id;
    // Position 14 holds the version digit and position 19 the variant, whose top two bits are 10,
    // leaving 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-') << id;
    for (char c : id) EXPECT_TRUE(c == '-' || (std::isxdigit(c) && !std::isupper(c))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), ids.size());
}

TEST_F(BuiltinFunctionsTest, Nanoid) {
  EXPECT_EQ(Map("root = nanoid(0)"), "");
  std::string def = Map("root = nanoid()");
  EXPECT_EQ(def.size(), 21u);
  for (char c : def)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
  std::string five = Map("root = nanoid(5, \"abcde\")");
  ASSERT_EQ(five.size(), 5u);
  for (char c : five) EXPECT_TRUE(c >= 'a' && c <= 'e') << five;
  std::string runes = Map("root = nanoid(4, \"éü\")");
  // The length counts characters, not bytes: four characters of two UTF-8 bytes each make 8.
  EXPECT_EQ(runes.size(), 8u) << runes;
  EXPECT_EQ(Map("root = nanoid(3, \"z\")"), "zzz");
  struct Bad {
    std::string mapping, text;
  };
  // nanoid(0, "") breaks both rules and reports the alphabet, so that is checked before the
  // length. The length this.n is known only at evaluation, so the loop compares the text alone and
  // not whether the failure came from parsing.
  for (const Bad& b : std::vector<Bad>{
           {"root = nanoid(alphabet: \"abc\")",
            "field length must be specified when an alphabet is specified"},
           {"root = nanoid(-1)", "negative id length"},
           {"root = nanoid(0, \"abc\")", "size must be positive integer"},
           {"root = nanoid(0, \"\")",
            "alphabet must not be empty and contain no more than 255 chars"},
           {"root = nanoid(3, \"" + std::string(256, 'a') + "\")",
            "alphabet must not be empty and contain no more than 255 chars"},
           {"root = nanoid(this.n)", "nanoid length of 100000000 bytes exceeds the limit"},
       }) {
    std::string got = Map(b.mapping, {{"{\"n\":100000000}"}});
    EXPECT_NE(got.find(b.text), std::string::npos) << b.mapping << ": " << got;
  }
}

}  // namespace
}  // namespace morva::tarquish
