/*
 * Checks ParseKafkaClientID on whole client IDs: first the defaults that remain when no feature is
 * given, then a table of IDs that each carry their own check. The table concentrates on repeated
 * keys, unusable values, case folding and malformed parts.
 */
#include "pkg/kafka/common/client_id_features.h"

#include <gtest/gtest.h>

namespace vt::kafka::common {
namespace {

// "my-app" has no "=", so it forms no pair and leaves the defaults in place; the empty ID does the
// same.
TEST(ClientIDFeaturesTest, Defaults) {
  auto f = ParseKafkaClientID("my-app");
  EXPECT_EQ(f.ProxyTargetValue.value, "proxy-all");
  EXPECT_EQ(f.PartitionAssignmentStrategy, "single_agent");
  EXPECT_TRUE(f.AvailabilityZone.empty());
  EXPECT_FALSE(f.ForcefulInterzoneLoadBalancing);
  EXPECT_FALSE(f.AgentGroup.has_value());
  EXPECT_FALSE(f.FakeBrokers.has_value());
  EXPECT_EQ(ParseKafkaClientID("").ProxyTargetValue.ProxyRoleTag(), "proxy-role:proxy-all");
}

// Repeated keys show how the features differ on a bad second value: "vl_il=1,vl_il=yes" stays true
// and "equal_spread" survives "other", but "vl_pt=proxy-consume,vl_pt=x" falls back to
// "proxy-all". In "app, vl_az=z" the space belongs to the key, which is then unknown.
TEST(ClientIDFeaturesTest, Table) {
  struct Case {
    const char* id;
    std::function<void(const KafkaClientIDFeatures&)> check;
  } cases[] = {
      {"my-app,vl_az=us-east-1a,vl_il=true",
       [](auto& f) {
         EXPECT_EQ(f.AvailabilityZone, "us-east-1a");
         EXPECT_TRUE(f.ForcefulInterzoneLoadBalancing);
       }},
      {"vellumtide_az=a,vl_az=b", [](auto& f) { EXPECT_EQ(f.AvailabilityZone, "b"); }},
      {"vl_il=yes", [](auto& f) { EXPECT_FALSE(f.ForcefulInterzoneLoadBalancing); }},
      {"vl_il=1,vl_il=yes", [](auto& f) { EXPECT_TRUE(f.ForcefulInterzoneLoadBalancing); }},
      {"vl_pt=PROXY-CONSUME", [](auto& f) { EXPECT_EQ(f.ProxyTargetValue.value, "proxy-all"); }},
      {"vl_pt=proxy-consume",
       [](auto& f) { EXPECT_EQ(f.ProxyTargetValue.ProxyRoleTag(), "proxy-role:proxy-consume"); }},
      {"vl_pt=proxy-consume,vl_pt=x",
       [](auto& f) { EXPECT_EQ(f.ProxyTargetValue.value, "proxy-all"); }},
      {"vl_pas=Range_Spread",
       [](auto& f) { EXPECT_EQ(f.PartitionAssignmentStrategy, "range_spread"); }},
      {"vl_pas=equal_spread,vl_pas=other",
       [](auto& f) { EXPECT_EQ(f.PartitionAssignmentStrategy, "equal_spread"); }},
      // Simple case folding: the long s (U+017F) is an s, the dotless i (U+0131) is no i.
      {"vl_pas=EQUAL_\xC5\xBFPREAD",
       [](auto& f) { EXPECT_EQ(f.PartitionAssignmentStrategy, "equal_spread"); }},
      {"vl_pas=range_spread,vl_pas=\xC5\xBFingle_agent",
       [](auto& f) { EXPECT_EQ(f.PartitionAssignmentStrategy, "single_agent"); }},
      {"vl_pas=range_spread,vl_pas=s\xC4\xB1ngle_agent",
       [](auto& f) { EXPECT_EQ(f.PartitionAssignmentStrategy, "range_spread"); }},
      {"vl_pas=range_spread,vl_pas=single_agent\xC5",
       [](auto& f) { EXPECT_EQ(f.PartitionAssignmentStrategy, "range_spread"); }},
      {"vl_ag=", [](auto& f) { EXPECT_EQ(f.AgentGroup, std::optional<std::string>("")); }},
      {"vl_az=a=b", [](auto& f) { EXPECT_TRUE(f.AvailabilityZone.empty()); }},
      {"vl_az=x,,vl_si=s",
       [](auto& f) {
         // The empty part between the two commas is dropped without ending the scan, so the
         // session ID after it is still read.
         EXPECT_EQ(f.AvailabilityZone, "x");
         EXPECT_EQ(f.SessionID, "s");
       }},
      {"vellumtide_ioskh=h", [](auto& f) { EXPECT_EQ(f.HostnameOverride, "h"); }},
      {"vl_ho=h", [](auto& f) { EXPECT_EQ(f.HostnameOverride, "h"); }},
      {"app, vl_az=z", [](auto& f) { EXPECT_TRUE(f.AvailabilityZone.empty()); }},
      {"vl_kt=T,vl_fb=,vl_cl=kafkajs",
       [](auto& f) {
         EXPECT_TRUE(f.ForceKeepTrace);
         // An empty value is kept as present, which is distinct from the nullopt seen in Defaults.
         EXPECT_EQ(f.FakeBrokers, std::optional<std::string>(""));
         EXPECT_EQ(f.ClientLibrary, "kafkajs");
       }},
  };
  for (const auto& c : cases) {
    // Names the client ID in a failure, since the checks run inside shared lambdas.
    SCOPED_TRACE(c.id);
    c.check(ParseKafkaClientID(c.id));
  }
}

}  // namespace
}  // namespace vt::kafka::common
