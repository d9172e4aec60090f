/*
 * Checks that the sets are read from the environment once; as they last for the whole process, a
 * second test in the same program could not load other values.
 */
#include "pkg/featureflags/featureflags.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vt::featureflags {
namespace {

constexpr const char* kVci = "vci_0b9f5c1e_4d2a_4c8e_9a55_1f2e3d4c5b6a";

TEST(FeatureFlagsTest, SetsComeFromTheEnvironmentOnce) {
  // The blanks around the ID have to be trimmed, or the lookup below would miss.
  setenv("VELLUMTIDE_CURRENT_VIRTUAL_CLUSTER_ID", (std::string(" ") + kVci + " ").c_str(), 1);
  unsetenv("VELLUMTIDE_CURRENT_SERVERLESS_VIRTUAL_CLUSTER_ID");
  InitFeatureFlags();
  EXPECT_TRUE(EnableL0Metadata(kVci));
  EXPECT_FALSE(EnableL0Metadata(""));
  std::string upper = kVci;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // IDs are compared byte for byte, so case matters.
  EXPECT_FALSE(vellumtideVCIs().Contains(upper));
  EXPECT_EQ(vellumtideVCIs().size(), 1u);  // the empty serverless ID adds nothing
  // Later changes of the environment have no effect.
  setenv("VELLUMTIDE_CURRENT_VIRTUAL_CLUSTER_ID", "vci_other", 1);
  EXPECT_TRUE(EnableL0Metadata(kVci));
  EXPECT_EQ(oldConsumerGroupVCIs().size(), 0u);
}

}  // namespace
}  // namespace vt::featureflags
