#include "pkg/config/advertise_hostname.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vt::config {
namespace {

TEST(AdvertiseHostnameTest, Strategies) {
  logging::Logger log = logging::NewNoopLogger();
  EXPECT_EQ(*GetAdvertiseHostname(log, "custom", "myhost"), "myhost");
  EXPECT_FALSE(GetAdvertiseHostname(log, "custom", "").ok());
  EXPECT_EQ(*GetAdvertiseHostname(log, "local", ""), "localhost");
  for (const char* bad : {"Auto-IP4", "", "auto"}) {
    auto r = GetAdvertiseHostname(log, bad, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              std::string("unhandled cluster node advertised hostname strategy: ") + bad);
  }
}

TEST(AdvertiseHostnameTest, PrivateAddressOverrideWins) {
  setenv("VELLUMTIDE_PRIVATE_IP_OVERRIDE", "10.9.8.7", 1);
  auto r = GetAdvertiseHostname(logging::NewNoopLogger(), "auto-ip4", "");
  unsetenv("VELLUMTIDE_PRIVATE_IP_OVERRIDE");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "10.9.8.7");
}

}  // namespace
}  // namespace vt::config
