// The memoising backtracker against RE2, the engine whose results it must give: every match and
// group of the successive searches of a text, for a table of patterns and for random ones.

#include "morva/internal/tarquish/query/regexp_backtrack.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "morva/internal/tarquish/query/regexp_backtrack_testing.h"

namespace morva::tarquish::query {
namespace {

void ExpectSame(const std::string& pattern, const std::string& text) {
  SCOPED_TRACE("pattern " + pattern + " on \"" + text + "\"");
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  re2::RE2 re(pattern, opts);
  ASSERT_TRUE(re.ok()) << re.error();
  std::unique_ptr<const Backtracker> b = Backtracker::Compile(pattern);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->groups(), static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  EXPECT_EQ(WithBacktracker(*b, text), WithRE2(re, text));
}

TEST(BacktrackerTest, MatchesAndGroupsAreRE2s) {
  const std::vector<std::string> texts = {
      "",
      "a",
      "aaab aab ab b",
      "foo bar_baz 42 foo.bar\nqux\tquux",
      "x=1, y=22; z=333",
      "Zürich Kraków → ☃ 😀 end",
      "abcabcabc",
      "aaaaaaaaaaaaaaaaaaaaac",
  };
  const std::vector<std::string> patterns = {
      "a+b|a",
      "a*?b",
      "(a|ab)(c|bcd)(d*)",
      "(a+)(b)?",
      "(?P<key>[a-z])=(?P<val>\\d+)",
      "\\bfoo\\b",
      "\\Bo+",
      "^foo",
      "\\Afoo|qux$",
      "(?:ab|a)(?:bc|c)?",
      "[^a-z ]+",
      "[\\d\\s]+",
      "\\w+",
      "\\W",
      "\\S+\\s",
      ".",
      ".+?",
      "[a-]+",
      "ü|ó|☃|😀",
      "[À-ž]+",
      "\\x41|\\x{263A}|\\.",
      "a{2}",
      "a{2,}",
      "a{1,3}?",
      "(a{1,2}){2}",
      "(abc)+",
      "(a|b|c)+c",
      "x|",
      "()",
      "c$",
      "\\z",
      "[\\n\\t]",
      "z*",
      "(b)?a",
  };
  for (const std::string& p : patterns) {
    for (const std::string& t : texts) ExpectSame(p, t);
  }
}

// Random patterns over a small alphabet, where alternatives and repetitions overlap most.
TEST(BacktrackerTest, RandomPatternsMatchAsRE2) {
  std::mt19937 rng(50);
  const std::vector<std::string> atoms = {"a", "b", "c", ".", "[ab]", "[^a]", "\\b", "^", "$"};
  const std::vector<std::string> ops = {"", "", "*", "+", "?", "*?", "+?", "??", "{1,2}", "{2}"};
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    std::string out;
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) {
      std::string atom;
      if (depth < 3 && rng() % 4 == 0) {
        atom = (rng() % 2 ? "(" : "(?:") + gen(depth + 1) + "|" + gen(depth + 1) + ")";
      } else {
        atom = atoms[rng() % atoms.size()];
      }
      out += atom + ops[rng() % ops.size()];
    }
    return out;
  };
  int compared = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string pattern = gen(0);
    std::string text;
    for (size_t k = 0, n = rng() % 12; k < n; ++k) text += "abc "[rng() % 4];
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    re2::RE2 re(pattern, opts);
    if (!re.ok()) continue;
    std::unique_ptr<const Backtracker> b = Backtracker::Compile(pattern);
    if (b == nullptr) continue;  // repeats of what can match nothing stay on RE2
    ++compared;
    SCOPED_TRACE("pattern " + pattern + " on \"" + text + "\"");
    EXPECT_EQ(WithBacktracker(*b, text), WithRE2(re, text));
  }
  EXPECT_GT(compared, 1000);
}

// What it leaves to RE2: flags, Unicode and POSIX classes, a repetition of what can match nothing,
// a second repetition operator, back-references and patterns that are not valid.
TEST(BacktrackerTest, LeavesTheRestToRE2) {
  for (const char* p : {"(?i)a", "\\pL", "\\p{Greek}", "[[:alpha:]]", "(a*)*", "(a|)+", "^*", "a**",
                        "\\1", "\\Qa\\E", "(a", "a{2,1}", "[]a]", "\\C", "a{0,03}", "a{01}"}) {
    EXPECT_EQ(Backtracker::Compile(p), nullptr) << p;
  }
}

// A look-ahead to the end of the text: each (instruction, position) pair is walked a bounded
// number of times over all the searches, where RE2 reads the rest of the text for each match.
TEST(BacktrackerTest, LookAheadsAreLinear) {
  for (const char* p : {"a+b|a", "(a*)c|a", "(?:a|aa)+b|a"}) {
    SCOPED_TRACE(p);
    std::unique_ptr<const Backtracker> b = Backtracker::Compile(p);
    ASSERT_NE(b, nullptr);
    for (size_t n : {size_t{1000}, size_t{64000}}) {
      const std::string text(n, 'a');
      uint64_t visits = 0;
      const Matches m = WithBacktracker(*b, text, &visits);
      ASSERT_EQ(m.size(), n);
      EXPECT_EQ(m.back()[0], static_cast<int64_t>(n - 1));
      EXPECT_LT(visits, 16 * n);
    }
  }
}

}  // namespace
}  // namespace morva::tarquish::query
