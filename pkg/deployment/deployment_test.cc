/*
 * Checks how name, region and development mode combine into an environment, and that the
 * production table keeps its regions in order. The development mode test changes process-wide
 * environment variables, so it clears them before use and again afterwards.
 */
#include "pkg/deployment/deployment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace vt::deployment {
namespace {

TEST(EnvironmentTest, LocalInDevMode) {
  // The empty name selects the local environment, so the region text must not show up in the
  // result. The padded capitals check that the flag is trimmed and lowered.
  auto env = TryNewEnvironment("", "ignored", "  TRUE ");
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->Name, "local");
  EXPECT_TRUE(env->IsLocal);
  EXPECT_TRUE(env->IsDevMode);
  EXPECT_EQ(env->Region, (Region{"local", CloudProvider("bare_metal")}));
}

TEST(EnvironmentTest, NamedEnvironment) {
  auto env = TryNewEnvironment("prod_z", "us-east-1", "false");
  ASSERT_TRUE(env.ok());
  EXPECT_FALSE(env->IsLocal);
  EXPECT_FALSE(env->IsDevMode);
  EXPECT_EQ(env->Region.Name, "us-east-1");
  EXPECT_EQ(env->Region.CloudProvider.String(), "aws");
}

TEST(EnvironmentTest, DevModeOutsideLocalNeedsTestKey) {
  // Cleared first, so that keys set in the shell running the tests cannot turn the refusal into a
  // success.
  unsetenv("VELLUMTIDE_TEST_ONLY_BILLING_API_KEY");
  unsetenv("VELLUMTIDE_TEST_ONLY_METERING_API_KEY");
  auto refused = TryNewEnvironment("prod_z", "us-east-1", "true");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "DEV_MODE is not allowed unless you are running things locally");
  // NewEnvironment ends the process, so the macro runs it in a child process and matches the text
  // against the child's stderr.
  EXPECT_EXIT(NewEnvironment("prod_z", "us-east-1", "true"), ::testing::ExitedWithCode(2),
              "DEV_MODE is not allowed");

  // Only one of the two keys is set, which shows that one suffices; its value merely has to be
  // non-empty.
  setenv("VELLUMTIDE_TEST_ONLY_METERING_API_KEY", "k", 1);
  auto allowed = TryNewEnvironment("prod_z", "us-east-1", "true");
  // Unset before the assertion, because a failing ASSERT returns from the test at once and would
  // leave the variable set for later tests.
  unsetenv("VELLUMTIDE_TEST_ONLY_METERING_API_KEY");
  ASSERT_TRUE(allowed.ok());
  // The key only prevents the error; a named environment still does not enter development mode.
  EXPECT_FALSE(allowed->IsDevMode);
}

TEST(CloudProviderTest, Validate) {
  EXPECT_EQ(CloudProvider("").Validate().message(), "cannot be empty");
  // An error converts to true, so false here means that the name was accepted.
  EXPECT_FALSE(CloudProvider("aws").Validate());
}

TEST(DeploymentTest, ProductionRegionsInOrder) {
  Deployment d = ProductionDeployment();
  EXPECT_EQ(SupportedRegions(d),
            (std::vector<std::string>{"us-east-1", "ap-southeast-1", "us-west-2", "eu-central-1"}));
  EXPECT_EQ(d.Env.Name, "prod_z");
  EXPECT_TRUE(d.HasServerless && d.HasBenchmark && d.HasAgents);
  // ASSERT rather than EXPECT, since the lines below index into the vector.
  ASSERT_EQ(d.SubRegions.size(), 3u);
  EXPECT_EQ(d.SubRegions[0].Env.Name, "prod_y");
  EXPECT_TRUE(d.SubRegions[0].HasServerless);
  EXPECT_FALSE(d.SubRegions[1].HasServerless);
  for (const auto& sub : d.SubRegions) {
    EXPECT_EQ(sub.MainEnvName, "prod_z");
    // A sub-region refers to its main deployment by name only and has no sub-regions of its own.
    EXPECT_TRUE(sub.SubRegions.empty());
    EXPECT_FALSE(sub.Env.IsLocal || sub.Env.IsDevMode);
    EXPECT_EQ(sub.ZonalServices.size(), 4u);
  }
}

}  // namespace
}  // namespace vt::deployment
