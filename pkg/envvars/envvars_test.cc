/*
 * Checks how the environment readers trim, parse, fall back and fail, by setting real process
 * variables and reading them back. The fixture's tests share one variable, removed after each of
 * them, so every one starts with it unset; the other tests set the names the readers look up and
 * clear them themselves. The environment is state of the whole process, so these tests must not
 * run on parallel threads.
 */
#include "pkg/envvars/envvars.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

namespace vt::envvars {
namespace {

using namespace std::chrono_literals;
constexpr const char* kVar = "VT_ENVVARS_TEST_VALUE";

class EnvFixture : public ::testing::Test {
 protected:
  // Runs even after a failed expectation, so no value leaks into the next test.
  void TearDown() override { unsetenv(kVar); }
  // The final 1 makes setenv overwrite, so one test can step through several values.
  void Set(const char* v) { setenv(kVar, v, 1); }
};

TEST_F(EnvFixture, Strings) {
  EXPECT_EQ(DefaultStringOrEnv("d", kVar), "d");
  Set("");
  EXPECT_EQ(DefaultStringOrEnv("d", kVar), "d");
  Set(" g1 ");
  EXPECT_EQ(DefaultStringOrEnv("d", kVar), " g1 ");  // kept with its blanks
}

TEST_F(EnvFixture, Bools) {
  // Unset gives the default, true; the default stays true below, so the false read from "  FALSE "
  // can only come from parsing.
  EXPECT_TRUE(*TryDefaultBoolOrEnv(true, kVar));
  Set("  FALSE ");
  EXPECT_FALSE(*TryDefaultBoolOrEnv(true, kVar));
  // A digit is refused, not read as false.
  Set("0");
  EXPECT_EQ(TryDefaultBoolOrEnv(true, kVar).error().message(),
            "unable to parse environment variable VT_ENVVARS_TEST_VALUE value: 0 as bool");
}

TEST_F(EnvFixture, Integers) {
  Set(" 19092 ");
  EXPECT_EQ(*TryDefaultIntOrEnv(9092, kVar), 19092);
  Set("-3");
  EXPECT_EQ(*TryDefaultIntOrEnv(9092, kVar), -3);
  Set("+7");
  EXPECT_EQ(*TryDefaultIntOrEnv(9092, kVar), 7);
  // One sign at most: a second one is no integer, whichever comes first.
  for (const char* twice : {"+-5", "-+5", "--5", "++5"}) {
    Set(twice);
    EXPECT_EQ(TryDefaultIntOrEnv(9092, kVar).error().message(),
              std::string("unable to parse environment variable VT_ENVVARS_TEST_VALUE value: ") +
                  twice + " as integer");
  }
  // 0x2384 is 9092, the same as the default, so a hexadecimal parse and a silent fallback would
  // both return 9092; only the error shows that the text was refused.
  Set("0x2384");
  EXPECT_EQ(TryDefaultIntOrEnv(9092, kVar).error().message(),
            "unable to parse environment variable VT_ENVVARS_TEST_VALUE value: 0x2384 as integer");
}

TEST_F(EnvFixture, Durations) {
  // Lower-casing comes before parsing, so "100MS" is read as "100ms".
  Set("100MS");
  EXPECT_EQ(*TryDefaultDurationOrEnv(1s, kVar), 100ms);
  // A number without a unit is an error, not a count of some default unit.
  Set("100");
  EXPECT_EQ(TryDefaultDurationOrEnv(1s, kVar).error().message(),
            "unable to parse environment variable VT_ENVVARS_TEST_VALUE value: 100 as duration");
  // Blanks alone trim to nothing, which counts as unset.
  Set("   ");
  EXPECT_EQ(*TryDefaultDurationOrEnv(1s, kVar), 1s);
}

TEST_F(EnvFixture, BadValueStopsTheProcess) {
  Set("yes");
  // The call runs in a child process, so its exit does not end the test run; "as bool" is searched
  // for in what the child wrote to standard error.
  EXPECT_EXIT(DefaultBoolOrEnv(false, kVar), ::testing::ExitedWithCode(2), "as bool");
}

TEST(DiscoveryOverridesTest, KafkaPortOverride) {
  const char* name = "VELLUMTIDE_DISCOVERY_KAFKA_PORT_OVERRIDE";
  unsetenv(name);
  EXPECT_EQ(*TryVellumtideDiscoveryKafkaPortOverride(), 0);
  setenv(name, " 19092 ", 1);
  EXPECT_EQ(*TryVellumtideDiscoveryKafkaPortOverride(), 19092);
  setenv(name, "19093 ", 1);  // a trailing blank is trimmed, not refused
  EXPECT_EQ(*TryVellumtideDiscoveryKafkaPortOverride(), 19093);
  setenv(name, "-1", 1);
  EXPECT_EQ(*TryVellumtideDiscoveryKafkaPortOverride(), -1);  // only the upper bound is checked
  // One above 2147483647, the largest value accepted.
  setenv(name, "2147483648", 1);
  EXPECT_EQ(TryVellumtideDiscoveryKafkaPortOverride().error().message(),
            "illegal value for: VELLUMTIDE_DISCOVERY_KAFKA_PORT_OVERRIDE, value: 2147483648 "
            "overflows math.MaxInt32");
  setenv(name, "0x10", 1);
  EXPECT_EQ(TryVellumtideDiscoveryKafkaPortOverride().error().message(),
            "illegal value for: VELLUMTIDE_DISCOVERY_KAFKA_PORT_OVERRIDE, value: 0x10 cannot be "
            "parsed as int, err: strconv.ParseInt: parsing \"0x10\": invalid syntax");
  setenv(name, "+-1", 1);
  EXPECT_EQ(TryVellumtideDiscoveryKafkaPortOverride().error().message(),
            "illegal value for: VELLUMTIDE_DISCOVERY_KAFKA_PORT_OVERRIDE, value: +-1 cannot be "
            "parsed as int, err: strconv.ParseInt: parsing \"+-1\": invalid syntax");
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this text; what follows "err: " is left open.
  setenv(name, "x1", 1);
  EXPECT_EQ(TryVellumtideDiscoveryKafkaPortOverride().error().message().rfind(
                "illegal value for: VELLUMTIDE_DISCOVERY_KAFKA_PORT_OVERRIDE, value: x1 cannot be "
                "parsed as int, err: ",
                0),
            0u);
  unsetenv(name);
  setenv("VELLUMTIDE_DISCOVERY_HOSTNAME_OVERRIDE", "  host.local ", 1);
  EXPECT_EQ(VellumtideDiscoveryHostnameOverride(), "host.local");
  unsetenv("VELLUMTIDE_DISCOVERY_HOSTNAME_OVERRIDE");
}

TEST(CurrentIDsTest, Trimmed) {
  setenv("VELLUMTIDE_CURRENT_VIRTUAL_CLUSTER_ID", " vci_x ", 1);
  EXPECT_EQ(VellumtideCurrentVCI(), "vci_x");
  unsetenv("VELLUMTIDE_CURRENT_VIRTUAL_CLUSTER_ID");
  EXPECT_EQ(VellumtideCurrentVCI(), "");  // a public build logs nothing about it
}

TEST(GetEnvironmentTest, FromVariables) {
  setenv("ENVIRONMENT", "prod_z", 1);
  setenv("AWS_REGION", "us-east-1", 1);
  unsetenv("DEV_MODE");
  auto env = GetEnvironment();
  EXPECT_EQ(env.Name, "prod_z");
  EXPECT_EQ(env.Region.Name, "us-east-1");
  unsetenv("ENVIRONMENT");
  unsetenv("AWS_REGION");
  // The environment is built anew at each call, so this one sees that both variables are gone and
  // reports a local one.
  EXPECT_TRUE(GetEnvironment().IsLocal);
}

}  // namespace
}  // namespace vt::envvars
