/*
 * Checks that UseNumber and the parsing of a JSON part agree on whether a number stays text or
 * becomes a float, with the expected answer taken from the environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "morva/internal/message/part.h"

namespace morva::message {
namespace {

// Run by CTest once per MORVA_USE_NUMBER setting (unset, "false", "False", "0").
TEST(UseNumberTest, OnlyExactlyFalseTurnsNumbersIntoFloats) {
  const char* expect = std::getenv("MORVA_EXPECT_NUMBER_TEXT");
  ASSERT_NE(expect, nullptr) << "run through CTest, which sets the expectation";
  // Text other than exactly 1 counts as expecting floats; only an unset variable stops the test.
  const bool number_text = std::string(expect) == "1";
  EXPECT_EQ(UseNumber(), number_text);

  Part p(Bytes(R"({"a":1})"));
  auto v = p.AsStructured();
  ASSERT_TRUE(v.ok()) << v.error().message();
  const Value& a = (*v)->object().find("a")->second;
  if (number_text) {
    ASSERT_TRUE(a.is(value::Kind::kNumber));
    EXPECT_EQ(a.number_text(), "1");
  } else {
    ASSERT_TRUE(a.is(value::Kind::kFloat));
    EXPECT_EQ(a.float_value(), 1.0);
  }
}

}  // namespace
}  // namespace morva::message
