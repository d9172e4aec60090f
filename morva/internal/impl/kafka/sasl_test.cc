/*
 * Checks the `sasl` list from JSON configuration through to the mechanisms built from it: their
 * order, their errors, the first message each sends, and the scrubbing of secrets when a
 * configuration is printed. The fixture's helpers reduce a result to one string, so that most
 * checks are plain comparisons. The AWS builder is global state shared by the tests, and the
 * fixture puts the default back after each one.
 */
#include "morva/internal/impl/kafka/sasl.h"

#include <gtest/gtest.h>

#include <string>

#include "morva/internal/docs/conversion.h"
#include "morva/internal/docs/sanitise.h"
#include "morva/internal/yaml/yaml.h"
#include "morva/public/service/message_test_util.h"
#include "morva/public/service/test_util.h"
#include "zolvane/pkg/sasl/aws/aws.h"

namespace morva::impl::kafka {
namespace {

using pub::service::ParsedConfig;
using vt::core::Context;
using vt::core::Result;
using vt::core::RunSync;
using zolvane::sasl::Start;

class SASLTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pub::service::StartMappingLanguageOnce(); }
  // Without this reset, the builder installed by AWSBuilderIsReplaceable would stay in place, and
  // the cases that expect the "does not include the AWS components" error would depend on test
  // order.
  void TearDown() override { AWSSASLFromConfigFn = notImportedAWSFn; }

  static ParsedConfig Conf(const std::string& json) {
    pub::service::ConfigSpec spec;
    spec.Field(saslField());
    return pub::service::ParsedJSON(spec, json);
  }

  // The names of the mechanisms, comma-joined, or "error: <text>".
  static std::string Names(const std::string& json) {
    Result<Mechanisms> got = saslMechanismsFromConfig(Conf(json));
    if (!got.ok()) return "error: " + got.error().message();
    std::string s;
    // Dereferences without a null check, relying on saslMechanismsFromConfig leaving "none"
    // entries out.
    for (const auto& m : *got) s += (s.empty() ? "" : ",") + m->Name();
    return s;
  }

  // The first message the client sends with the only mechanism of the list.
  static std::string FirstMessage(const std::string& json) {
    Result<Mechanisms> got = saslMechanismsFromConfig(Conf(json));
    // A configuration error and a list of several mechanisms give the same text, so use Names to
    // look into a configuration failure.
    if (!got.ok() || got->size() != 1) return "no single mechanism";
    // Authenticate is a coroutine; RunSync drives it to its end so the test can compare the result
    // directly. No broker is contacted for this first message.
    Result<Start> start = RunSync((*got)[0]->Authenticate(Context::Background(), "h:9092"));
    if (!start.ok()) return "error: " + start.error().message();
    return start->msg;
  }
};

TEST_F(SASLTest, MechanismsInListOrder) {
  struct Case {
    const char* json;
    const char* want;
  };
  // An empty want means success with no mechanisms, since a failure would start with "error: ".
  // The "KERBEROS" and "plain" cases show that parsing lets unlisted names through, so
  // EntryMechanism has to refuse them. Single-entry lists give the bare error, longer ones the
  // indexed form.
  const Case cases[] = {
      {R"({})", ""},
      {R"({"sasl":[]})", ""},
      {R"({"sasl":[{"mechanism":"none"},{"mechanism":"none"}]})", ""},
      {R"({"sasl":[{"mechanism":""}]})", ""},
      {R"({"sasl":[{"mechanism":"PLAIN"}]})", "PLAIN"},
      {R"({"sasl":[{"mechanism":"SCRAM-SHA-512","username":"u","password":"p"},
                   {"mechanism":"none"},
                   {"mechanism":"SCRAM-SHA-256","username":"u","password":"p"},
                   {"mechanism":"OAUTHBEARER","token":"t"},
                   {"mechanism":"PLAIN","username":"u","password":"p"}]})",
       "SCRAM-SHA-512,SCRAM-SHA-256,OAUTHBEARER,PLAIN"},
      {R"({"sasl":[{"mechanism":"PLAIN"},{"mechanism":"KERBEROS"}]})",
       "error: mechanism 1: unknown mechanism: KERBEROS"},
      {R"({"sasl":[{"mechanism":"plain"}]})", "error: unknown mechanism: plain"},
      {R"({"sasl":[{"mechanism":"AWS_MSK_IAM"}]})",
       "error: unable to configure AWS SASL as this binary does not include the AWS components"},
      {R"({"sasl":[{"mechanism":"none"},{"mechanism":"AWS_MSK_IAM"}]})",
       "error: mechanism 1: unable to configure AWS SASL as this binary does not include the AWS "
       "components"},
  };
  for (const Case& c : cases) EXPECT_EQ(Names(c.json), c.want) << c.json;
}

TEST_F(SASLTest, EntriesCarryTheirCredentials) {
  // The expected text contains zero bytes, so its length is given: 1 + 5 + 1 + 2 = 9. Built
  // without it, the string would end at the first zero byte and be empty.
  EXPECT_EQ(FirstMessage(R"({"sasl":[{"mechanism":"PLAIN","username":"alice","password":"pw"}]})"),
            std::string("\0alice\0pw", 9));
  // No credentials is no configuration error; the broker exchange refuses them.
  EXPECT_EQ(FirstMessage(R"({"sasl":[{"mechanism":"PLAIN"}]})"),
            "error: PLAIN user and pass must be non-empty");
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
  // and the "a" of "auth" is one.
  EXPECT_EQ(FirstMessage(R"({"sasl":[{"mechanism":"OAUTHBEARER","token":"tok"}]})"),
            "n,,\x01"
            "auth=Bearer tok\x01\x01");
  // The extensions are given as b, a but sent as a, b, because they are held in a std::map, which
  // iterates in key order.
  EXPECT_EQ(FirstMessage(R"({"sasl":[{"mechanism":"OAUTHBEARER","token":"tok",
                                      "extensions":{"b":"2","a":"1"}}]})"),
            "n,,\x01"
            "auth=Bearer tok\x01"
            "a=1\x01"
            "b=2\x01\x01");
  for (const char* name : {"SCRAM-SHA-256", "SCRAM-SHA-512"}) {
    const std::string msg = FirstMessage(std::string(R"({"sasl":[{"mechanism":")") + name +
                                         R"(","username":"bob","password":"pw"}]})");
    // The nonce after "r=" is generated for each exchange, so only the fixed start is compared;
    // rfind with position 0 matches at the very beginning or not at all.
    EXPECT_EQ(msg.rfind("n,,n=bob,r=", 0), 0u) << name << ": " << msg;
  }
}

TEST_F(SASLTest, AWSBuilderIsReplaceable) {
  // The lambda captures nothing, which is what lets it convert to the plain function pointer type.
  AWSSASLFromConfigFn =
      [](const ParsedConfig& entry) -> Result<std::shared_ptr<const zolvane::sasl::Mechanism>> {
    Result<std::string> region = entry.FieldString({"aws", "region"});
    if (!region.ok()) return region.error();
    if (region->empty()) return vt::core::Error("no region");
    zolvane::sasl::aws::Auth auth;
    return auth.AsManagedStreamingIAMMechanism();
  };
  EXPECT_EQ(Names(R"({"sasl":[{"mechanism":"AWS_MSK_IAM","aws":{"region":"eu-west-1"}}]})"),
            "AWS_MSK_IAM");
  // With no `aws` object the region reads as an empty string and not as an error, so the builder's
  // own check produces the message.
  EXPECT_EQ(Names(R"({"sasl":[{"mechanism":"AWS_MSK_IAM"}]})"), "error: no region");
}

TEST_F(SASLTest, SecretsAreScrubbedWhenPrinted) {
  Result<yaml::NodePtr> node = docs::UnmarshalYAML(R"(sasl:
  - mechanism: PLAIN
    username: alice
    password: hunter2
    aws:
      credentials:
        id: AKID
        secret: s3cret
        token: st
  - mechanism: OAUTHBEARER
    token: bearer-xyz
  - mechanism: SCRAM-SHA-256
    username: bob
    password: ${PASSWORD}
)");
  ASSERT_TRUE(node.ok()) << node.error().message();
  vt::core::Error err = docs::SanitiseYAML(docs::FieldSpecs{saslField().impl()->f}, *node, {});
  ASSERT_FALSE(err) << err.message();
  const std::string shown = yaml::Emit(**node);
  // "st" alone is too short to search for reliably, so the key and line end are included.
  for (const char* secret : {"hunter2", "s3cret", "token: st\n", "bearer-xyz"}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
  }
  // An environment variable reference in a secret field is kept, as it names the secret without
  // revealing it.
  for (const char* kept : {"username: alice", "id: AKID", "password: ${PASSWORD}"}) {
    EXPECT_NE(shown.find(kept), std::string::npos) << kept << " not in " << shown;
  }
  size_t scrubbed = 0;
  // Moving at forward by one after each hit keeps find from returning the same match forever.
  for (size_t at = 0; (at = shown.find("!!!SECRET_SCRUBBED!!!", at)) != std::string::npos; ++at) {
    ++scrubbed;
  }
  // The four are hunter2, s3cret, st and bearer-xyz; the third password is a reference and does
  // not count.
  EXPECT_EQ(scrubbed, 4u) << shown;
}

}  // namespace
}  // namespace morva::impl::kafka
