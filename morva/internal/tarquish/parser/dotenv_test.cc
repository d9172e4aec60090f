/*
 * Pins down the environment file format through tables of small inputs. The first two tests call
 * dotEnvParser, where leftover text is still a success and is compared as rest. The last one calls
 * ParseEnvFile, where the same leftovers must become positioned errors.
 */
#include "morva/internal/tarquish/parser/dotenv.h"

#include <gtest/gtest.h>

namespace morva::tarquish::parser {
namespace {

using text::Runes;

struct Parsed {
  EnvMap vars;
  std::string rest;
};

Parsed Env(std::string_view text) {
  Result<EnvMap> r = dotEnvParser(Runes::FromUTF8(text));
  // EXPECT is used because ASSERT macros cannot return from a function that yields a value. The
  // error is read only on failure, as a successful result has no error record.
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.Err->Text());
  return {r.Payload, r.Remaining.ToUTF8()};
}

TEST(DotEnvTest, AssignmentsCommentsAndBlanks) {
  const char* example = "#settings\nA=1\nB = \"two words\"  # note\n\nC=\nA=3";
  // Runs with and without a final line break, which must make no difference. A is assigned twice
  // and ends as 3.
  for (std::string text : {std::string(example), std::string(example) + "\n"}) {
    Parsed p = Env(text);
    EXPECT_EQ(p.vars, (EnvMap{{"A", "3"}, {"B", "two words"}, {"C", ""}})) << text;
    EXPECT_EQ(p.rest, "") << text;
  }
  struct Case {
    const char* text;
    EnvMap vars;
    const char* rest;
  };
  // Bare values end only at a space, "#" or line feed, so tabs, carriage returns, quotes and
  // further "=" signs stay in them. A comment after a value is consumed only if a line break
  // follows; otherwise it is left in rest.
  const Case cases[] = {
      {"", {}, ""},
      {"  FOO=bar", {}, "FOO=bar"},
      {"KEY= # c\n", {{"KEY", ""}}, ""},
      {"A=1 B=2", {{"A", "1"}}, "B=2"},
      {"A=1#note\n", {{"A", "1"}}, ""},
      {"A=x=y\"'\t", {{"A", "x=y\"'\t"}}, ""},
      {"A=1\r\nB=\"2\"\r\n", {{"A", "1\r"}, {"B", "2"}}, ""},
      {"K\tX=1", {{"K\tX", "1"}}, ""},
      {"\"K\"=1", {{"\"K\"", "1"}}, ""},
      {"A=\"\"\"multi\nline\"\"\"\n", {{"A", "multi\nline"}}, ""},
      {"\n  \n# c\nA=1\n\n# d\n", {{"A", "1"}}, ""},
      {"A=1 # note", {{"A", "1"}}, "# note"},
      {"A=1\n# own line", {{"A", "1"}}, ""},
      {"A=1\nA=2", {{"A", "2"}}, ""},
  };
  for (const Case& c : cases) {
    Parsed p = Env(c.text);
    EXPECT_EQ(p.vars, c.vars) << c.text;
    EXPECT_EQ(p.rest, c.rest) << c.text;
  }
}

TEST(DotEnvTest, FailuresArePositioned) {
  struct Case {
    const char* text;
    const char* want;
  };
  // In the first case "export" is read as a key and the space is skipped, so the failure lies at F
  // where "=" was needed. An unclosed quote fails outright and is not reread as a bare value.
  const Case cases[] = {
      {"export FOO=bar", "expected Environment variable assignment, got: FOO=b"},
      {"=1", "expected Environment variable assignment, got: =1"},
      {"A=1\n=2", "expected Environment variable assignment, got: =2"},
      {"A=\"open\n", "required: expected end quote, got: \n"},
  };
  for (const Case& c : cases) {
    Result<EnvMap> r = dotEnvParser(Runes::FromUTF8(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.Err->Text(), c.want) << c.text;
    EXPECT_TRUE(r.Payload.empty());
  }
  const Runes exported = Runes::FromUTF8("export FOO=bar");
  EXPECT_EQ(dotEnvParser(exported).Err->ErrorAtPosition(exported),
            "line 1 char 8: expected Environment variable assignment");
}

TEST(DotEnvTest, WholeFilesLeaveNothingUnread) {
  vt::core::Result<EnvMap> ok = ParseEnvFile("A=1\nB=\"x y\"\n");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, (EnvMap{{"A", "1"}, {"B", "x y"}}));
  struct Case {
    const char* text;
    const char* want;
  };
  // The first three are leftovers that dotEnvParser accepts; the last fails inside dotEnvParser
  // itself.
  const Case cases[] = {
      {"  FOO=bar", "line 1 char 3: expected line break"},
      {"A=1 B=2", "line 1 char 5: expected line break"},
      {"A=1\nB=2 # trailing", "line 2 char 5: expected line break"},
      {"A=1\nexport FOO=bar", "line 2 char 8: expected Environment variable assignment"},
  };
  for (const Case& c : cases) {
    vt::core::Result<EnvMap> r = ParseEnvFile(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
    EXPECT_NE(vt::core::As<Error>(r.error()), nullptr);
  }
}

}  // namespace
}  // namespace morva::tarquish::parser
