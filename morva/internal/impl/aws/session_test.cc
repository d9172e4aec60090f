/*
 * Checks which credentials a session ends up signing with, by running whole aws_s3 pipelines
 * against a capturing endpoint and reading the key ID out of the recorded requests. The fixture
 * replaces the AWS environment with known values and resets the process-wide identity rule around
 * each of its tests, so results do not depend on the host or on test order. Further cases cover
 * the identity rule's refusals at build time and the scrubbing of secrets in printed
 * configurations.
 */
#include "morva/internal/impl/aws/session.h"

#include <filesystem>
#include <fstream>

#include "gtest/gtest.h"
#include "morva/internal/docs/conversion.h"
#include "morva/internal/docs/sanitise.h"
#include "morva/internal/impl/aws/s3_output.h"
#include "morva/internal/impl/aws/test_util.h"
#include "morva/internal/yaml/yaml.h"
#include "morva/public/service/impl.h"
#include "pkg/blob/test_util.h"

namespace morva::impl::aws {
namespace {

using testing::BuildAndRun;
using testing::Captured;
using testing::CaptureEndpoint;
using testing::ScopedEnv;

// One message through aws_s3 to the capturing endpoint, with the given credentials block.
std::string Stream(const std::string& endpoint, const std::string& credentials) {
  // Both arguments are pasted into the YAML as text. The credentials block therefore has to bring
  // its own four-space indentation, which makes it a sibling of `endpoint`, and its closing
  // newline; an empty string leaves the field out.
  return "input:\n"
         "  test_lines:\n"
         "    lines: [hello]\n"
         "    record: session\n"
         "output:\n"
         "  aws_s3:\n"
         "    bucket: b\n"
         "    path: k\n"
         "    force_path_style_urls: true\n"
         "    region: eu-west-1\n"
         "    endpoint: '" +
         endpoint + "'\n" + credentials;
}

// Path-style addressing puts the bucket in the path, so bucket `b` and key `k` give "/b/k". The
// result points into the vector passed in, so callers keep that vector in a local variable for as
// long as they use the pointer.
const Captured* FindPut(const std::vector<Captured>& reqs) {
  for (const Captured& r : reqs) {
    if (r.method == "PUT" && r.target == "/b/k") return &r;
  }
  return nullptr;
}

class SessionTest : public ::testing::Test {
 protected:
  // The rule is global to the process, so it is reset on both sides: a test neither inherits a
  // tenant rule nor leaves one behind for tests outside this fixture.
  void SetUp() override { SetIdentityRule({}); }
  void TearDown() override { SetIdentityRule({}); }

  // Declared before home_env_, whose initialiser reads its path; members are constructed in
  // declaration order.
  vt::blob::testing::TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().c_str()};
  ScopedEnv creds_file_{"AWS_SHARED_CREDENTIALS_FILE", nullptr};
  ScopedEnv config_file_{"AWS_CONFIG_FILE", nullptr};
  ScopedEnv profile_{"AWS_PROFILE", nullptr};
  // With these two set, the default chain has a recognisable answer: an upload signed by ENVKEY
  // can only have used the environment.
  ScopedEnv key_{"AWS_ACCESS_KEY_ID", "ENVKEY"};
  ScopedEnv secret_{"AWS_SECRET_ACCESS_KEY", "envsecret"};
  ScopedEnv token_{"AWS_SESSION_TOKEN", nullptr};
  ScopedEnv relative_{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", nullptr};
  ScopedEnv full_{"AWS_CONTAINER_CREDENTIALS_FULL_URI", nullptr};
  ScopedEnv imds_{"AWS_EC2_METADATA_SERVICE_ENDPOINT", nullptr};
  // Keeps the default chain away from the metadata service of the machine running the tests. The
  // instance role case lifts this for its own scope.
  ScopedEnv imds_off_{"AWS_EC2_METADATA_DISABLED", "true"};
};

// Each credential source signs the upload with its own key, the stronger source winning where
// several are set.
TEST_F(SessionTest, PrecedenceOfCredentialSources) {
  std::filesystem::create_directories(home_.path() + "/.aws");
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before any case reads it.
  std::ofstream(home_.path() + "/.aws/credentials")
      << "[default]\naws_access_key_id = DEFAULTKEY\naws_secret_access_key = s\n"
      << "[tenant]\naws_access_key_id = PROFKEY\naws_secret_access_key = s\n";
  struct Case {
    const char* name;
    std::string credentials;
    std::string key;
    std::string token;
  };
  // The environment case also shows ENVKEY winning over the file's [default] entry, DEFAULTKEY. An
  // empty key means that no upload is expected.
  const Case cases[] = {
      {"environment", "", "ENVKEY", ""},
      {"profile over static", "    credentials: {profile: tenant, id: STATICKEY, secret: s}\n",
       "PROFKEY", ""},
      {"static", "    credentials: {id: STATICKEY, secret: s, token: tok}\n", "STATICKEY", "tok"},
      {"static with empty secret", "    credentials: {id: STATICKEY}\n", "", ""},
      {"external id without role is ignored",
       "    credentials: {id: STATICKEY, secret: s, role_external_id: x}\n", "STATICKEY", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureEndpoint ep;
    // A refusal to sign is not reported here: the case with an empty secret passes this assertion
    // too and shows only as a missing PUT.
    vt::core::Error err = BuildAndRun(Stream(ep.URL(), c.credentials));
    ASSERT_FALSE(err) << err.message();
    std::vector<Captured> reqs = ep.Requests();
    const Captured* put = FindPut(reqs);
    if (c.key.empty()) {
      // Static credentials without a secret are installed, and refuse to sign.
      EXPECT_EQ(put, nullptr);
      continue;
    }
    ASSERT_NE(put, nullptr);
    EXPECT_EQ(put->KeyID(), c.key);
    EXPECT_EQ(put->header.Get("X-Amz-Security-Token"), c.token);
    // The credential scope names the region and service the signature was made for, so this proves
    // that the configured region reached the signer.
    EXPECT_NE(put->header.Get("Authorization").find("/eu-west-1/s3/aws4_request"),
              std::string::npos);
  }
}

// A role is assumed through STS at the custom endpoint with the static keys and the external ID;
// the upload is signed with the role's credentials. from_ec2_role wins over the role.
TEST_F(SessionTest, RoleWithExternalIDAndInstanceRole) {
  {
    CaptureEndpoint ep;
    vt::core::Error err =
        BuildAndRun(Stream(ep.URL(),
                           "    credentials: {id: STATICKEY, secret: s, role: "
                           "'arn:aws:iam::1:role/r', role_external_id: 'ext 1'}\n"));
    ASSERT_FALSE(err) << err.message();
    std::vector<Captured> reqs = ep.Requests();
    // The STS call has to come first, since the upload cannot be signed before the role's
    // credentials exist; hence reqs[0] is the POST and the PUT is searched for. The count is a
    // lower bound, leaving room for further requests.
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].KeyID(), "STATICKEY");
    EXPECT_NE(reqs[0].header.Get("Authorization").find("/eu-west-1/sts/aws4_request"),
              std::string::npos);
    // Values are percent-encoded in the form: ':' becomes %3A, '/' becomes %2F, and the space in
    // 'ext 1' below becomes %20 rather than '+'.
    EXPECT_NE(reqs[0].body.find("RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fr"), std::string::npos)
        << reqs[0].body;
    EXPECT_NE(reqs[0].body.find("&ExternalId=ext%201"), std::string::npos) << reqs[0].body;
    const Captured* put = FindPut(reqs);
    ASSERT_NE(put, nullptr);
    EXPECT_EQ(put->KeyID(), "ROLEKEY");
    EXPECT_EQ(put->header.Get("X-Amz-Security-Token"), "ROLETOKEN");
  }
  {
    CaptureEndpoint ep;
    // One capturing endpoint plays both the metadata service and S3 here. The two overrides must
    // be in place before the pipeline is built and run, and they shadow the fixture's values only
    // within this block.
    ScopedEnv imds("AWS_EC2_METADATA_SERVICE_ENDPOINT", ep.URL().c_str());
    ScopedEnv on("AWS_EC2_METADATA_DISABLED", nullptr);
    vt::core::Error err = BuildAndRun(Stream(
        ep.URL(), "    credentials: {from_ec2_role: true, role: 'arn:aws:iam::1:role/r'}\n"));
    ASSERT_FALSE(err) << err.message();
    std::vector<Captured> reqs = ep.Requests();
    // GetSession sets up the role provider before the instance role replaces it; this shows that
    // the replaced provider never sent a request.
    for (const Captured& r : reqs) EXPECT_EQ(r.body.find("AssumeRole"), std::string::npos);
    const Captured* put = FindPut(reqs);
    ASSERT_NE(put, nullptr);
    EXPECT_EQ(put->KeyID(), "IMDSKEY");
    EXPECT_EQ(put->header.Get("X-Amz-Security-Token"), "IMDSTOKEN");
  }
}

// In a process that runs others' configurations, the agent's own identity (default chain,
// profile, instance role, or a role assumed with one of them) is refused at build time unless
// the operator allows it; a custom endpoint needs its own permission.
TEST_F(SessionTest, TenantConfigurationsMayNotUseTheAgentIdentity) {
  struct Case {
    const char* name;
    IdentityRule rule;
    std::string credentials;
    bool custom_endpoint;
    std::string refusal;  // empty: built and written
  };
  // The flags are, in order: tenant configurations, agent identity allowed, agent identity allowed
  // on a custom endpoint.
  const IdentityRule tenant{true, false, false};
  const IdentityRule allowed{true, true, false};
  const IdentityRule everywhere{true, true, true};
  // Static keys pass under the strictest rule even with a custom endpoint, because they are not
  // the agent's identity and neither check applies. With `allowed`, the first check passes and the
  // endpoint check refuses.
  const Case cases[] = {
      {"no credentials", tenant, "", false, "the default credentials chain"},
      {"profile", tenant, "    credentials: {profile: default}\n", false, "profile \"default\""},
      {"instance role", tenant, "    credentials: {from_ec2_role: true}\n", false,
       "the EC2 instance role"},
      {"role over the default chain", tenant, "    credentials: {role: r}\n", false,
       "the role \"r\" assumed with the default credentials chain"},
      {"static keys", tenant, "    credentials: {id: STATICKEY, secret: s}\n", true, ""},
      {"allowed but custom endpoint", allowed, "", true, "may not sign requests to the custom"},
      {"allowed everywhere", everywhere, "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GetSession reads the rule while the pipeline is being built, so it has to be set before
    // BuildAndRun.
    SetIdentityRule(c.rule);
    CaptureEndpoint ep;
    std::string yaml = Stream(ep.URL(), c.credentials);
    // Refused configurations name no endpoint: nothing is dialled before the refusal.
    if (!c.custom_endpoint) yaml = Stream("", c.credentials);
    vt::core::Error err = BuildAndRun(yaml);
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << err.message();
      if (c.custom_endpoint) {
        std::vector<Captured> reqs = ep.Requests();
        EXPECT_NE(FindPut(reqs), nullptr);
      }
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.refusal), std::string::npos) << err.message();
    // Both refusal messages contain these words, so this holds whichever of the two checks
    // refused.
    EXPECT_NE(err.message().find("own identity"), std::string::npos);
    // This says most for the custom endpoint case, the one refused configuration that names `ep`:
    // the refusal came before any request was sent.
    EXPECT_TRUE(ep.Requests().empty());
  }
}

// A printed configuration shows `secret` and `token` scrubbed, unless they are environment
// references; the key ID stays.
TEST(SessionFields, SecretsAreScrubbedWhenPrinted) {
  (void)testing::NewEnv();  // the mapping grammar the scrubber runs on
  vt::core::Result<yaml::NodePtr> node = docs::UnmarshalYAML(R"(bucket: b
credentials:
  id: AKID
  secret: s3cret
  token: sessiontok
  role_external_id: ext
)");
  ASSERT_TRUE(node.ok()) << node.error().message();
  vt::core::Error err = docs::SanitiseYAML(s3OutputSpec().impl()->spec.Config, *node, {});
  ASSERT_FALSE(err) << err.message();
  std::string shown = yaml::Emit(**node);
  // Searching the whole output catches the raw value wherever it might be printed, not just under
  // its own key.
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("sessiontok"), std::string::npos) << shown;
  EXPECT_NE(shown.find("id: AKID"), std::string::npos) << shown;
  EXPECT_NE(shown.find("secret: \"!!!SECRET_SCRUBBED!!!\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("token: \"!!!SECRET_SCRUBBED!!!\""), std::string::npos) << shown;

  // A reference such as ${AWS_SECRET} names a variable without revealing its value, so it is
  // expected to survive scrubbing.
  node = docs::UnmarshalYAML("bucket: b\ncredentials:\n  secret: ${AWS_SECRET}\n");
  ASSERT_TRUE(node.ok());
  ASSERT_FALSE(docs::SanitiseYAML(s3OutputSpec().impl()->spec.Config, *node, {}));
  shown = yaml::Emit(**node);
  EXPECT_NE(shown.find("${AWS_SECRET}"), std::string::npos) << shown;
}

}  // namespace
}  // namespace morva::impl::aws
