#include "pkg/java/optional/optional.h"

#include <gtest/gtest.h>

#include <string>

namespace vt::java::optional {
namespace {

TEST(OptionalTest, EmptyAndPresent) {
  Optional<std::string> empty;
  auto [v, ok] = empty.Get();
  EXPECT_EQ(v, "");
  EXPECT_FALSE(ok);
  EXPECT_FALSE(Optional<int>::Empty().Exists());

  auto some = Optional<std::string>::Of("x");
  auto [v2, ok2] = some.Get();
  EXPECT_EQ(v2, "x");
  EXPECT_TRUE(ok2);
  // Present with the zero value is still present.
  EXPECT_TRUE(Optional<int>::Of(0).Get().second);
}

}  // namespace
}  // namespace vt::java::optional
