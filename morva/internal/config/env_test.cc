/*
 * Checks the interpolation of environment references by comparing exact output bytes, the names
 * asked for, the error texts and the best attempt. The two table-driven tests give each case its
 * own Table, whose lookup answers from a map and logs its calls, so a case can prove that a
 * reference was never looked up. The remaining tests cover isolation from the process environment
 * and the two size limits.
 */
#include "morva/internal/config/env.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace morva::config {
namespace {

// A lookup over a fixed table that records every name asked for.
struct Table {
  std::map<std::string, std::string> vars;
  std::vector<std::string> asked;

  // The returned function holds a pointer to this table, so the table must outlive it. It appends
  // to asked without a lock and therefore suits one thread at a time.
  EnvLookup Lookup() {
    return [this](std::string_view name) -> std::optional<std::string> {
      // Recorded before the search, so names that turn out to be unset appear in asked too.
      asked.emplace_back(name);
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

// Each case pairs an input with its exact result and the lookups it causes, in order. In
// "${FOO:a:b}" the first colon ends the name, which leaves "a:b" as the default. In "${FOO:x}}"
// the first closing brace ends the reference, so the second is copied as plain text.
TEST(ReplaceEnvVariables, ExactTexts) {
  struct Case {
    std::string input;
    std::map<std::string, std::string> vars;
    std::string want;
    std::vector<std::string> asked;
  } cases[] = {
      {"${FOO}", {{"FOO", "hello"}}, "hello", {"FOO"}},
      {"${FOO}", {{"FOO", ""}}, "", {"FOO"}},
      {"${FOO:bar}", {{"FOO", ""}}, "bar", {"FOO"}},
      {"${FOO:bar}", {}, "bar", {"FOO"}},
      {"${FOO:bar}", {{"FOO", "v"}}, "v", {"FOO"}},
      {"${FOO:}", {}, "", {"FOO"}},
      {"${FOO:a:b}", {}, "a:b", {"FOO"}},
      // A reference in a default stays as it is, unlooked-up.
      {"${FOO:${BAR}}", {{"BAR", "x"}}, "${BAR}", {"FOO"}},
      {"${{FOO}}", {{"FOO", "x"}}, "${FOO}", {}},
      {"${{FOO:bar}}", {}, "${FOO:bar}", {}},
      // The reference pass replaces the inner reference, then one brace pair goes.
      {"${{A:${B}}}", {{"B", "x"}}, "${A:x}", {"B"}},
      {"${a.b_1}", {{"a.b_1", "v"}}, "v", {"a.b_1"}},
      {"${a-b} ${} ${FOO", {{"FOO", "x"}}, "${a-b} ${} ${FOO", {}},
      {"a: ${V}\n", {{"V", "one\ntwo"}}, "a: one\\ntwo\n", {"V"}},
      {"${D:x\ny}", {}, "x\\ny", {"D"}},
      // Values are not interpolated again.
      {"${V}", {{"V", "}${X}"}}, "}${X}", {"V"}},
      {"${FOO:x}}", {}, "x}", {"FOO"}},
      {"${FOO:x}}", {{"FOO", "v"}}, "v}", {"FOO"}},
      {"$${FOO}", {{"FOO", "v"}}, "$v", {"FOO"}},
      // Bytes, not YAML: comments and keys too.
      {"${K}: 1 # ${C}\n", {{"K", "key"}, {"C", "note"}}, "key: 1 # note\n", {"K", "C"}},
      {"\xff${A}\xfe", {{"A", "\x01"}}, "\xff\x01\xfe", {"A"}},
      {"${D:\xff\xc3}", {}, "\xff\xc3", {"D"}},
      {"${D:\xc3\xa9}", {}, "\xc3\xa9", {"D"}},
      {"", {}, "", {}},
  };
  for (const Case& c : cases) {
    Table t{c.vars, {}};
    auto got = ReplaceEnvVariables(c.input, t.Lookup());
    // The assertion leaves the test on failure, which keeps the dereference below from touching a
    // failed result.
    ASSERT_TRUE(got.ok()) << c.input << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.input;
    EXPECT_EQ(t.asked, c.asked) << c.input;
  }
}

// In the last case A and D are unset and have no default, so both are reported; B falls back to
// "d", C is set, and the escaped E is never looked up. The best attempt keeps the text around each
// gap.
TEST(ReplaceEnvVariables, MissingVariablesAreAllReported) {
  struct Case {
    std::string input;
    std::map<std::string, std::string> vars;
    std::string error;
    std::vector<std::string> names;
    std::string best;
  } cases[] = {
      {"${FOO}", {}, "required environment variables were not set: [FOO]", {"FOO"}, ""},
      {"${FOO} ${FOO}",
       {},
       "required environment variables were not set: [FOO FOO]",
       {"FOO", "FOO"},
       " "},
      {"a: ${A}\nb: ${B:d}\nc: ${C}\nd: ${D}\ne: ${{E}}\n",
       {{"C", "c"}},
       "required environment variables were not set: [A D]",
       {"A", "D"},
       "a: \nb: d\nc: c\nd: \ne: ${E}\n"},
  };
  for (const Case& c : cases) {
    Table t{c.vars, {}};
    auto got = ReplaceEnvVariables(c.input, t.Lookup());
    ASSERT_FALSE(got.ok()) << c.input;
    EXPECT_EQ(got.error().message(), c.error);
    // The record belongs to the error inside got, so m is used only while got is alive.
    const ErrMissingEnvVars* m = MissingEnvVars(got.error());
    ASSERT_NE(m, nullptr) << c.input;
    EXPECT_EQ(m->Variables, c.names);
    EXPECT_EQ(m->BestAttempt, c.best);
  }
}

// Nothing is read from the process environment: a variable set there is unset for a lookup
// that knows nothing.
TEST(ReplaceEnvVariables, OnlyTheGivenLookupIsAsked) {
  ASSERT_EQ(::setenv("VT_ENV_TEST_SECRET", "s3cret", 1), 0);
  auto got = ReplaceEnvVariables("p: ${VT_ENV_TEST_SECRET}",
                                 [](std::string_view) -> std::optional<std::string> { return {}; });
  ::unsetenv("VT_ENV_TEST_SECRET");
  // Asserted only after unsetenv, so a failure here cannot leave the variable set for later tests.
  ASSERT_FALSE(got.ok());
  ASSERT_NE(MissingEnvVars(got.error()), nullptr);
  EXPECT_EQ(MissingEnvVars(got.error())->BestAttempt, "p: ");
}

TEST(ReplaceEnvVariables, TextAndResultAreBounded) {
  EnvLimits small;
  small.max_input_bytes = 8;
  small.max_output_bytes = 16;
  Table t{{{"BIG", std::string(17, 'x')}, {"OK", std::string(16, 'x')}}, {}};

  // Nine bytes against a limit of eight fail before any lookup happens.
  auto long_text = ReplaceEnvVariables("123456789", t.Lookup(), small);
  ASSERT_FALSE(long_text.ok());
  EXPECT_EQ(long_text.error().message(),
            "environment interpolation: the text of 9 bytes exceeds the limit of 8 bytes");
  EXPECT_EQ(MissingEnvVars(long_text.error()), nullptr);

  // The six bytes of "${BIG}" pass the input limit, but their 17-byte replacement does not fit
  // into 16.
  auto big = ReplaceEnvVariables("${BIG}", t.Lookup(), small);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(),
            "environment interpolation: the result exceeds the limit of 16 bytes");

  // A result of exactly 16 bytes is accepted, since only a larger one is refused.
  auto exact = ReplaceEnvVariables("${OK}", t.Lookup(), small);
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(exact->size(), 16u);

  // A line feed becomes two bytes, charged as such.
  Table nl{{{"N", std::string(9, '\n')}}, {}};
  // Nine line feeds would fit as they are, but escaped they take 18 bytes.
  auto grown = ReplaceEnvVariables("${N}", nl.Lookup(), small);
  ASSERT_FALSE(grown.ok());
  EXPECT_EQ(grown.error().message(),
            "environment interpolation: the result exceeds the limit of 16 bytes");
}

}  // namespace
}  // namespace morva::config
