/*
 * Checks the port parser's accepted values and exact error texts, and the exit status of `Fatal`.
 */
#include "pkg/xflags/env_util.h"

#include <gtest/gtest.h>

namespace vt::xflags {
namespace {

TEST(EnvUtilTest, KafkaPortOverride) {
  EXPECT_EQ(*ParseDiscoveryKafkaPortOverride(""), 0);
  EXPECT_EQ(*ParseDiscoveryKafkaPortOverride(" 9093 "), 9093);
  EXPECT_EQ(*ParseDiscoveryKafkaPortOverride("-1"), -1);
  // One above the int32 maximum of 2147483647, so it parses but is refused as too large.
  EXPECT_EQ(ParseDiscoveryKafkaPortOverride("2147483648").error().message(),
            "illegal value for: VELLUMTIDE_DISCOVERY_KAFKA_PORT_OVERRIDE, value: 2147483648 "
            "overflows math.MaxInt32");
  EXPECT_EQ(ParseDiscoveryKafkaPortOverride("0x10").error().message(),
            "illegal value for: VELLUMTIDE_DISCOVERY_KAFKA_PORT_OVERRIDE, value: 0x10 cannot be "
            "parsed as int, err: strconv.ParseInt: parsing \"0x10\": invalid syntax");
}

// `Fatal` ends its process, so the macro runs it in a child.
TEST(EnvUtilTest, FatalExitsWithStatusTwo) {
  EXPECT_EXIT(Fatal("stop here"), ::testing::ExitedWithCode(2), "stop here");
}

}  // namespace
}  // namespace vt::xflags
