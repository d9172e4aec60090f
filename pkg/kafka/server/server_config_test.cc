/*
 * Checks the listener's settings without starting a server: defaults and the validation that
 * follows them, TLS files read from a temporary directory, and the choice among certificate name
 * patterns. Errors are compared by message text, so rewording one in the implementation breaks
 * these tests.
 */
#include "pkg/kafka/server/server_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/core/test_temp_dir.h"

namespace vt::kafka::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ServerConfigTest, DefaultsThenValidation) {
  ServerConfig c;
  c.SetDefaults(2);
  // 16384 per CPU, times two.
  EXPECT_EQ(c.MaxConcurrentRequests, 32768);
  EXPECT_EQ(c.LoadBalancingInterval, std::chrono::hours(8760));
  EXPECT_EQ(c.InterzoneLoadBalancingInterval, seconds(60));
  EXPECT_EQ(c.InterzoneLoadBalancingIntervalMaxJitterMs, 10000);
  EXPECT_EQ(c.LoadBalancingDrainingTime, milliseconds(100));
  EXPECT_EQ(c.MaxMessageSizeBytes, 134217728);
  // 64 MiB per CPU, but never below one frame of the largest size.
  EXPECT_EQ(c.MaxInflightRequestBodyBytes, 134217728);
  ServerConfig wide;
  wide.SetDefaults(4);
  EXPECT_EQ(wide.MaxInflightRequestBodyBytes, int64_t{256} << 20);
  EXPECT_EQ(c.CloseIdeConnAfter(nullptr), std::chrono::minutes(10));
  // An Error tests true when it holds a failure, so EXPECT_TRUE here means the settings were
  // refused.
  EXPECT_TRUE(c.Validate());  // port and refresh interval have no default
  c.ServerPort = 9092;
  c.MetadataRefreshInterval = seconds(60);
  EXPECT_FALSE(c.Validate());
  c.LoadBalancingInterval = milliseconds(500);
  EXPECT_EQ(c.Validate().message(), "LoadBalancingInterval is too low, must be >= 1s");
  c.LoadBalancingInterval = seconds(2);
  EXPECT_FALSE(c.Validate());
  // One byte under the largest message is enough to be refused; equality passed just above.
  c.MaxInflightRequestBodyBytes = c.MaxMessageSizeBytes - 1;
  EXPECT_EQ(c.Validate().message(),
            "MaxInflightRequestBodyBytes must be at least MaxMessageSizeBytes");
}

TEST(TLSStateTest, ReadsNamedFilesOnlyWhenEnabled) {
  // The paths do not exist, so success shows that no file is opened while TLS is disabled.
  auto none = MaybeParseTLSState(false, "/nonexistent/a", "/nonexistent/b", "", true);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  const core::testing::TempDir dir("vt_tls");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read back.
  std::ofstream(dir / "cert.pem") << "CERT";
  std::ofstream(dir / "key.pem") << "KEY";
  auto st =
      MaybeParseTLSState(true, (dir / "cert.pem").string(), (dir / "key.pem").string(), "", true);
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->has_value());
  EXPECT_EQ((*st)->PublicPEM, "CERT");
  EXPECT_EQ((*st)->PrivatePEM, "KEY");
  EXPECT_FALSE((*st)->CertAuthorityPEM.has_value());
  EXPECT_TRUE((*st)->VerifyClientCert);

  // Key and CA are both missing; the error naming the key shows that it is read before the CA.
  auto bad = MaybeParseTLSState(true, (dir / "cert.pem").string(), "/nonexistent/key.pem",
                                "/nonexistent/ca.pem", false);
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 returns 0 only for a prefix, leaving the system's own error text
  // unchecked.
  EXPECT_EQ(
      bad.error().message().rfind("error reading private key file '/nonexistent/key.pem': ", 0),
      0u);
}

TEST(TLSMappingRulesTest, FirstMatchWithGroupWins) {
  // All three patterns match the name below. The first has no group and is skipped, so the second
  // supplies eng before the third can give alice.
  auto rules = NewTLSMappingRules({"CN=", "OU=([^,]+)", "CN=([^,]+)"});
  ASSERT_TRUE(rules.ok());
  EXPECT_EQ(rules->Match("CN=alice,OU=eng,O=Example,C=US"), "eng");
  auto cn = NewTLSMappingRules({"CN=([^,]+)"});
  EXPECT_EQ(cn->Match("CN=alice,OU=eng,O=Example,C=US"), "alice");
  EXPECT_EQ(cn->Match("OU=eng"), std::nullopt);
  // The unclosed bracket makes the pattern fail to compile.
  EXPECT_FALSE(NewTLSMappingRules({"CN=(["}).ok());
}

}  // namespace
}  // namespace vt::kafka::server
