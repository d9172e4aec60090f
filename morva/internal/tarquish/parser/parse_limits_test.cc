#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/mapping/executor.h"
#include "morva/internal/tarquish/parser/mapping_parser.h"
#include "morva/internal/tarquish/parser/parse_state.h"
#include "morva/internal/tarquish/query/stack.h"
#include "morva/internal/tarquish/testutil/language.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::parser {
namespace {

// The smallest stack a parse runs on: the default thread stack of the platform.
constexpr size_t kSmallestStack = size_t{8} << 20;

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A construct nested n deep: open n times, the innermost text, close n times.
struct Nesting {
  const char* name;
  std::function<std::string(size_t)> text;
};

const std::vector<Nesting>& Nestings() {
  static const auto* all = new std::vector<Nesting>{
      {"brackets", [](size_t n) { return "root = " + Repeat("(", n) + "1" + Repeat(")", n); }},
      {"arrays", [](size_t n) { return "root = " + Repeat("[", n) + "1" + Repeat("]", n); }},
      {"objects", [](size_t n) { return "root = " + Repeat("{\"a\":", n) + "1" + Repeat("}", n); }},
      {"if expressions",
       [](size_t n) { return "root = " + Repeat("if true { ", n) + "1" + Repeat(" }", n); }},
      {"map expressions",
       [](size_t n) { return "root = " + Repeat("this.(", n) + "this" + Repeat(")", n); }},
      {"arguments",
       [](size_t n) { return "root = " + Repeat("throw(", n) + "\"x\"" + Repeat(")", n); }},
      {"lambdas",
       [](size_t n) {
         std::string s = "root = ";
         for (size_t i = 0; i < n; ++i) s += "this.(x" + std::to_string(i) + " -> ";
         return s + "1" + Repeat(")", n);
       }},
      {"matches",
       [](size_t n) { return "root = " + Repeat("match { ", n) + "true" + Repeat(" => 1 }", n); }},
      {"statement ifs",
       [](size_t n) { return Repeat("if true {\n", n) + "root = 1\n" + Repeat("}\n", n); }},
      // Tails that are no links of a chain: each stands on the one before.
      {"tails", [](size_t n) { return "root = this" + Repeat(".map_each(this)", n); }},
      {"negations",
       [](size_t n) { return "root = " + Repeat("-(", n) + "this.a" + Repeat(")", n); }},
  };
  return *all;
}

struct Outcome {
  bool ok = false;
  std::string error;  // ErrorAtPosition
  ParseStats stats;
};

// Parses on a thread with the smallest stack a parse may get.
Outcome ParseOnSmallStack(const std::string& text) {
  Outcome out;
  auto t = query::MappingThread::Start(
      [&] {
        Result<mapping::ExecutorPtr> r =
            ParseMapping(testutil::LanguageContext(), text, &out.stats);
        out.ok = r.ok();
        if (!r.ok()) out.error = r.Err->ErrorAtPosition(text::Runes::FromUTF8(text));
      },
      kSmallestStack);
  EXPECT_TRUE(t.ok());
  if (t.ok()) (*t)->Join();
  return out;
}

class ParseLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testutil::StartLanguage()) << testutil::StartLanguage().message();
  }
};

const std::string kDepthError =
    vt::core::Sprintf("maximum nesting depth of %v exceeded", kMaxParseDepth);

// Every construct nests up to the limit (some spend more than one level of it per opening) and
// fails one opening later, fatally and at the opening that went too deep. The deepest accepted
// text parses within a quarter of the smallest stack.
TEST_F(ParseLimitsTest, DeepestAcceptedNestingFitsTheStack) {
  for (const Nesting& n : Nestings()) {
    // The deepest accepted nesting: accepted at lo, refused at hi.
    size_t lo = 1, hi = kMaxParseDepth + 1;
    ASSERT_TRUE(ParseOnSmallStack(n.text(lo)).ok) << n.name;
    Outcome refused = ParseOnSmallStack(n.text(hi));
    ASSERT_FALSE(refused.ok) << n.name;
    while (hi - lo > 1) {
      const size_t mid = (lo + hi) / 2;
      (ParseOnSmallStack(n.text(mid)).ok ? lo : hi) = mid;
    }
    Outcome deepest = ParseOnSmallStack(n.text(lo));
    ASSERT_TRUE(deepest.ok) << n.name;
    EXPECT_GE(deepest.stats.peak, kMaxParseDepth - 3) << n.name;
    EXPECT_LE(deepest.stats.peak, kMaxParseDepth) << n.name;
    const size_t used =
        deepest.stats.least_stack == SIZE_MAX ? 0 : kSmallestStack - deepest.stats.least_stack;
    EXPECT_LT(used, kSmallestStack / 4) << n.name << " used " << used << " bytes at depth " << lo;
    std::printf("%-16s deepest %3zu, stack used %7zu bytes\n", n.name, lo, used);

    Outcome over = ParseOnSmallStack(n.text(lo + 1));
    EXPECT_FALSE(over.ok) << n.name;
    EXPECT_NE(over.error.find(kDepthError), std::string::npos) << n.name << ": " << over.error;
    EXPECT_LE(over.stats.steps, over.stats.budget) << n.name;
  }
}

// Hostile input ends with a positioned failure or a success, within the step budget, on the
// smallest stack.
TEST_F(ParseLimitsTest, HostileInputEndsWithinItsBudget) {
  for (const Nesting& n : Nestings()) {
    Outcome o = ParseOnSmallStack(n.text(100000));
    EXPECT_FALSE(o.ok) << n.name;
    EXPECT_NE(o.error.find(kDepthError), std::string::npos) << n.name << ": " << o.error;
    EXPECT_LE(o.stats.steps, o.stats.budget) << n.name;
  }

  // A 10 MiB mapping on one line: a long string literal parses, and so does a long chain of
  // additions, which is no nesting.
  for (const std::string& text : {"root = \"" + std::string(size_t{10} << 20, 'x') + "\"",
                                  "root = 1" + Repeat(" +1", (size_t{10} << 20) / 3)}) {
    Outcome o = ParseOnSmallStack(text);
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_LE(o.stats.steps, o.stats.budget);
  }

  // Invalid UTF-8 reads as U+FFFD: inside a string it is kept as such, elsewhere it is an
  // unexpected character at its own position.
  {
    Outcome o = ParseOnSmallStack(
        "root = \"a\xff\xfe"
        "b\"");
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_EQ(testutil::RunMapping(testutil::LanguageContext(),
                                   "root = \"a\xff"
                                   "b\"",
                                   "{}"),
              "a\xef\xbf\xbd"
              "b");
    Outcome bad = ParseOnSmallStack("root = \xc3(\x80");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error.substr(0, 14), "line 1 char 8:");
  }
}

// A flat chain is no nesting: a run of operators of one precedence level, or of tails that each
// work on the value before (paths, methods without dynamic arguments), is one level however
// long. Such chains parse, run and are released on the smallest stack, and stand no higher than
// a few levels above their terms.
TEST_F(ParseLimitsTest, FlatChainsAreNoNesting) {
  auto chain = [](size_t n, std::string_view first, std::string_view link) {
    std::string s = "root = " + std::string(first);
    for (size_t i = 1; i < n; ++i) s += link;
    return s;
  };
  std::string deep_doc = Repeat("{\"a\":", 1000) + "7" + Repeat("}", 1000);
  struct Case {
    const char* name;
    std::string text, input, want;
  };
  const std::vector<Case> cases = {
      {"constants", chain(1000, "1", " + 1"), "{}", "1000"},
      {"additions", chain(1000, "this.n", " + this.n"), R"({"n":2})", "2000"},
      {"precedence levels", chain(1000, "this.n * 2", " - this.n * 3 + this.n % 2 * 2"),
       R"({"n":1})", "-997"},
      {"comparisons and booleans", chain(1000, "this.n > 0", " && this.n >= 1 || this.n == 9"),
       R"({"n":1})", "true"},
      {"coalesce", chain(1000, "this.x", " | this.x") + " | \"end\"", "{}", "end"},
      {"paths", "root = this" + Repeat(".a", 1000), deep_doc, "7"},
      {"methods", chain(1000, "this.s", ".uppercase()"), R"({"s":"ab"})", "AB"},
      {"paths and methods",
       "root = this" + Repeat(".a", 1000) + Repeat(".capitalize().uppercase()", 500),
       Repeat("{\"a\":", 1000) + "\"ab\"" + Repeat("}", 1000), "AB"},
  };
  for (const Case& c : cases) {
    std::string got;
    ParseStats stats;
    auto t = query::MappingThread::Start(
        [&] {
          Result<mapping::ExecutorPtr> r =
              ParseMapping(testutil::LanguageContext(), c.text, &stats);
          if (!r.ok()) {
            got = "parse: " + r.Err->ErrorAtPosition(text::Runes::FromUTF8(c.text));
            return;
          }
          message::Batch b({message::Part(value::Bytes(c.input))});
          auto out = r.Payload->MapPart(0, b);
          got = !out.ok() ? "error: " + out.error().message() : (*out)->AsBytes().str();
        },
        kSmallestStack);
    ASSERT_TRUE(t.ok());
    (*t)->Join();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(stats.peak, 8) << c.name;
  }

  // Far longer chains than any limit of nesting, on the smallest stack: parsed, run and released
  // without a frame per term.
  for (const auto& [text, want] : {std::pair{chain(100000, "this.s", ".uppercase()"), "X"},
                                   std::pair{chain(100000, "this.n", " + this.n"), "100000"}}) {
    std::string got;
    auto t = query::MappingThread::Start(
        [&] {
          Result<mapping::ExecutorPtr> r = ParseMapping(testutil::LanguageContext(), text);
          ASSERT_TRUE(r.ok()) << r.Err->ErrorAtPosition(text::Runes::FromUTF8(text));
          message::Batch b({message::Part(value::Bytes(R"({"s":"x","n":1})"))});
          auto out = r.Payload->MapPart(0, b);
          got = !out.ok() ? "error: " + out.error().message() : (*out)->AsBytes().str();
        },
        kSmallestStack);
    ASSERT_TRUE(t.ok());
    (*t)->Join();
    EXPECT_EQ(got, want) << text.substr(0, 40);
  }
}

// The budget ends a parse that keeps stepping without getting anywhere; the failure sticks to
// every later rule of that parse.
TEST(ParseStateTest, StepBudgetEndsTheParse) {
  const text::Runes text = text::Runes::FromUTF8("root = 1");
  ParseState st(text);
  EXPECT_EQ(st.budget(), kStepBase + kStepsPerRune * 8);
  ErrorPtr err;
  uint64_t taken = 0;
  while (err == nullptr && taken <= st.budget()) {
    err = st.Step(text);
    ++taken;
  }
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(taken, st.budget() + 1);
  EXPECT_TRUE(err->IsFatal());
  EXPECT_EQ(err->ErrorAtPosition(text), "line 1 char 1: mapping too complex to parse");
  ErrorPtr later = st.Enter(text.Tail(5));
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(later->ErrorAtPosition(text), "line 1 char 1: mapping too complex to parse");
}

}  // namespace
}  // namespace morva::tarquish::parser
