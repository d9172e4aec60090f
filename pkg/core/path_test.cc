/*
 * Runs CleanPath over a table of inputs and wanted outputs: repeated and trailing slashes, "."
 * elements, and ".." that is resolved, dropped at the root or kept in front.
 */
#include "pkg/core/path.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vt::core {
namespace {

TEST(CleanPath, LexicalCleaning) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a//b/./c/", "/a/b/c"}, {"a/../b", "b"}, {"../a", "../a"},
      {"/../a", "/a"},          {"", "."},       {"./", "."},
      {"a/b/../..", "."},       {"//", "/"},     {"a/./../../b", "../b"},
      {"a/..", "."},            {"/", "/"},      {"../../x/../y", "../../y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace vt::core
