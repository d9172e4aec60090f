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
      {"tails", [](size_t n) { return "root = this" + Repeat(".length()", n); }},
      {"operators", [](size_t n) { return "root = this.a" + Repeat(" + this.a", n); }},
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

  // A 10 MiB mapping on one line: a long string literal parses, a long chain of additions is
  // refused by the tree height.
  {
    std::string text = "root = \"" + std::string(size_t{10} << 20, 'x') + "\"";
    Outcome o = ParseOnSmallStack(text);
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_LE(o.stats.steps, o.stats.budget);
  }
  {
    std::string text = "root = 1" + Repeat(" +1", (size_t{10} << 20) / 3);
    Outcome o = ParseOnSmallStack(text);
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.error.find(kDepthError), std::string::npos) << o.error.substr(0, 200);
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
