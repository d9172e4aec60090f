#include "morva/internal/filepath/glob.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::filepath {
namespace {

using Paths = std::vector<std::string>;

TEST(MatchTest, ShellPatternsPerElement) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "ab/c", false},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^b-d]", "abc", false},
      {"ab[^e-g]", "abc", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"a?b", "a☺b", true},
      {"a[^a]b", "a/b", false},
      {"a?b", "a/b", false},
      {"a*b", "a/b", false},
      {"[\\]a]", "]", true},
      {"[\\-]", "-", true},
      {"[x\\-]", "z", false},
      {".*", ".hidden", true},
      {"*", ".hidden", true},
      {"", "", true},
      {"*x", "xxx", true},
      {"[α-ω]", "λ", true},
      {"[^α-ω]", "λ", false},
      {"*☺", "ab☺", true},
  };
  for (const Case& c : cases) {
    auto r = Match(c.pattern, c.name);
    ASSERT_TRUE(r.ok()) << c.pattern << ": " << r.error().message();
    EXPECT_EQ(*r, c.match) << c.pattern << " ~ " << c.name;
  }
  for (const char* bad :
       {"[]a]", "[-]", "[x-]", "[a-b-c]", "[", "[^", "[^bc", "a[", "\\", "a\\", "[\\"}) {
    auto r = Match(bad, "x");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "syntax error in pattern");
  }
}

class GlobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"d", "d/sub", "d/sub/deeper", "e"})
      ::mkdir((root_ + "/" + d).c_str(), 0755);
    for (const char* f : {"d/a.txt", "d/b.log", "d/sub/c.txt", "d/sub/deeper/e.txt", "e/f.txt"}) {
      std::ofstream(root_ + "/" + f) << f;
    }
  }

  Paths Run(const Paths& patterns) {
    Paths in;
    for (const auto& p : patterns) in.push_back(p.starts_with("**") ? p : root_ + "/" + p);
    auto r = Globs(ifs::OS(), in);
    EXPECT_TRUE(r.ok()) << r.error().message();
    Paths out;
    for (const auto& p : r.ok() ? *r : Paths{}) {
      out.push_back(p.starts_with(root_ + "/") ? p.substr(root_.size() + 1) : p);
    }
    return out;
  }

  vt::core::testing::TempDir tmp_{"vt-globs"};
  const std::string root_ = tmp_.path();
};

TEST_F(GlobsTest, PlainPathsPatternsAndDuplicates) {
  // A plain path that does not exist passes unchanged; a pattern matching nothing adds nothing.
  EXPECT_EQ(Run({"missing.txt"}), (Paths{"missing.txt"}));
  EXPECT_EQ(Run({"*.none"}), Paths{});
  // Lexical order within a directory; a file reached twice is listed once, at its first place.
  EXPECT_EQ(Run({"d/*.txt", "d/*", "e/f.txt"}), (Paths{"d/a.txt", "d/b.log", "d/sub", "e/f.txt"}));
  EXPECT_EQ(Run({"*/*.txt"}), (Paths{"d/a.txt", "e/f.txt"}));
  EXPECT_EQ(Run({"d/s?b/[a-c].txt"}), (Paths{"d/sub/c.txt"}));
  EXPECT_EQ(Run({"*/s*/*/*.txt", "?/*/c*"}), (Paths{"d/sub/deeper/e.txt", "d/sub/c.txt"}));
}

TEST_F(GlobsTest, APatternOfManyLevelsCostsNoMoreThanItsMatches) {
  // Each level is globbed in the matches of the one before; a long path from a configuration
  // must not cost stack or memory by its number of levels.
  std::string deep = root_ + "/";
  for (int i = 0; i < 200000; ++i) deep += "*/";
  auto r = Globs(ifs::OS(), {deep + "x", deep + "[x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "syntax error in pattern");
  r = Globs(ifs::OS(), {deep + "x"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, Paths{});
}

TEST_F(GlobsTest, DoubleStarCrossesDirectoryLevels) {
  // A trailing ** gives every file beneath, at any depth, and no directories.
  EXPECT_EQ(Run({"d/**"}), (Paths{"d/a.txt", "d/b.log", "d/sub/c.txt", "d/sub/deeper/e.txt"}));
  // A file pattern after ** matches directly in the directory and below it.
  EXPECT_EQ(Run({"d/**/*.txt"}), (Paths{"d/a.txt", "d/sub/c.txt", "d/sub/deeper/e.txt"}));
  // A plain name after ** keeps the two slashes of the concatenation directly in the directory,
  // so it is not merged with the same file written with one.
  EXPECT_EQ(Run({"d/**/a.txt", "d/a.txt"}), (Paths{"d//a.txt", "d/a.txt"}));
  // A leading ** globs the empty path first, which names nothing.
  EXPECT_EQ(Run({"**/*.txt"}), Paths{});
}

TEST_F(GlobsTest, AMalformedPatternFailsWithoutAPartialResult) {
  auto r = Globs(ifs::OS(), {root_ + "/d/*.txt", root_ + "/d/[x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "syntax error in pattern");
  // An escape or a class that spans a separator leaves a directory part malformed.
  for (const char* bad : {"/d/**/[x", "/d/*\\/x", "/d/[/]x", "/[/]", "/d/*[a/b]"}) {
    auto deep = Globs(ifs::OS(), {root_ + bad});
    ASSERT_FALSE(deep.ok()) << bad;
    EXPECT_EQ(deep.error().message(), "syntax error in pattern") << bad;
  }
}

}  // namespace
}  // namespace morva::filepath
