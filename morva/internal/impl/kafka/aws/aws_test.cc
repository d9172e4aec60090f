#include "morva/internal/impl/kafka/aws/aws.h"

#include <string>

#include "gtest/gtest.h"
#include "morva/internal/impl/aws/session.h"
#include "morva/internal/impl/aws/test_util.h"
#include "morva/internal/impl/kafka/sasl.h"

namespace morva::impl::kafka::aws {
namespace {

namespace svc = pub::service;
using impl::aws::testing::CaptureEndpoint;
using vt::core::Context;
using vt::core::Result;
using vt::core::RunSync;

constexpr const char* kBroker = "b-1.c.kafka.eu-west-1.amazonaws.com:9098";

class MSKIAM : public ::testing::Test {
 protected:
  void SetUp() override { RegisterMSKIAM(); }
  void TearDown() override {
    AWSSASLFromConfigFn = notImportedAWSFn;
    impl::aws::SetIdentityRule(impl::aws::IdentityRule());
  }

  // The mechanisms of a component's `sasl` list holding one AWS_MSK_IAM entry.
  Result<Mechanisms> Build(const std::string& aws) {
    svc::ConfigSpec spec = svc::NewConfigSpec().Field(saslField());
    auto p = build_.Parse(spec, R"({"sasl":[{"mechanism":"AWS_MSK_IAM","aws":)" + aws + "}]}");
    return saslMechanismsFromConfig(p.first);
  }

  // The first message of an exchange with the broker.
  std::string FirstMessage(const Mechanisms& m) {
    EXPECT_EQ(m.size(), 1u);
    if (m.empty()) return "";
    EXPECT_EQ(m[0]->Name(), "AWS_MSK_IAM");
    Result<zolvane::sasl::Start> s = RunSync(m[0]->Authenticate(Context::Background(), kBroker));
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? s->msg : "";
  }

  impl::aws::testing::DirectBuild build_;
};

// Static keys sign the broker's document, the session token included.
TEST_F(MSKIAM, StaticKeysSignTheDocument) {
  Result<Mechanisms> m =
      Build(R"({"region":"eu-west-1","credentials":{"id":"AKIDMSK","secret":"s","token":"TOK"}})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  const std::string msg = FirstMessage(*m);
  EXPECT_NE(msg.find("AKIDMSK/"), std::string::npos) << msg;
  EXPECT_NE(msg.find("/eu-west-1/kafka-cluster/aws4_request"), std::string::npos) << msg;
  EXPECT_NE(msg.find("TOK"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("\"s\""), std::string::npos) << "the secret is never sent";
}

// A role is assumed when a connection authenticates, not when the configuration is read, and its
// keys sign the document.
TEST_F(MSKIAM, RoleCredentialsAreFetchedAtAuthentication) {
  CaptureEndpoint sts;
  Result<Mechanisms> m = Build(R"({"region":"eu-west-1","endpoint":")" + sts.URL() +
                               R"(","credentials":{"id":"BASE","secret":"s",)"
                               R"("role":"arn:aws:iam::000000000000:role/msk"}})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_TRUE(sts.Requests().empty());
  const std::string msg = FirstMessage(*m);
  EXPECT_NE(msg.find("ROLEKEY/"), std::string::npos) << msg;
  EXPECT_NE(msg.find("ROLETOKEN"), std::string::npos) << msg;
  ASSERT_EQ(sts.Requests().size(), 1u);
  EXPECT_NE(sts.Requests()[0].body.find("Action=AssumeRole"), std::string::npos);
}

// In a process that runs others' configurations, an entry without credentials of its own would
// act as the agent and is refused.
TEST_F(MSKIAM, TenantEntriesMayNotUseTheAgentsIdentity) {
  impl::aws::IdentityRule rule;
  rule.tenant_configurations = true;
  impl::aws::SetIdentityRule(rule);
  Result<Mechanisms> m = Build(R"({"region":"eu-west-1"})");
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().message().find("would act as this agent's own identity"), std::string::npos)
      << m.error().message();
}

}  // namespace
}  // namespace morva::impl::kafka::aws
