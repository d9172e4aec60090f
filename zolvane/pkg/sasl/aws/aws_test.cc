/*
 * Checks the AWS_MSK_IAM document against signatures made by the AWS SDK for JavaScript, then
 * against literal expectations. A fixed host and signing time let both signers work on the same
 * request, so their outputs can be compared value by value after one JSON reader has turned them
 * into maps of text. The other tests cover the document's layout, the region lookup and a whole
 * exchange through the mechanism.
 */
#include "zolvane/pkg/sasl/aws/aws.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <map>

#include "kafkaproto/testing/peer.h"
#include "pkg/core/test_temp_dir.h"

namespace zolvane::sasl::aws {
namespace {

using vt::core::Context;
using vt::core::Result;
using vt::core::RunSync;

// 2024-08-30T09:30:00Z
vt::core::WallTime FixedTime() { return vt::core::WallTime(std::chrono::seconds(1725010200)); }

// The port is here because challenge takes "host:port"; the document carries the host without it.
const char kHost[] = "b-1.demo.abc123.c2.kafka.us-east-1.amazonaws.com:9098";

// The document's values as texts.
std::map<std::string, std::string> Parse(const std::string& doc) {
  // as_object and as_string throw on another JSON kind, so a document with a bare number, such as
  // 300 in place of "300", fails the test here.
  std::map<std::string, std::string> out;
  boost::json::value v = boost::json::parse(doc);
  for (const auto& kv : v.as_object()) {
    out[std::string(kv.key())] = std::string(kv.value().as_string());
  }
  return out;
}

// The presigned query of @aws-sdk/signature-v4 for the same request.
const char kPresignScript[] = R"JS(
const crypto = require('crypto');
const { SignatureV4 } = require('@aws-sdk/signature-v4');
class Sha256 {
  constructor(secret) { this.h = secret ? crypto.createHmac('sha256', secret) : crypto.createHash('sha256'); }
  update(d) { this.h.update(Buffer.from(d)); }
  async digest() { return new Uint8Array(this.h.digest()); }
}
(async () => {
  const [ak, sk, token, host, region, seconds] = process.argv.slice(2);
  const signer = new SignatureV4({
    credentials: { accessKeyId: ak, secretAccessKey: sk, sessionToken: token || undefined },
    region, service: 'kafka-cluster', sha256: Sha256 });
  const req = { method: 'GET', protocol: 'https:', hostname: host, path: '/',
                query: { Action: 'kafka-cluster:Connect' }, headers: { host } };
  const r = await signer.presign(req, { signingDate: new Date(seconds * 1000), expiresIn: 300 });
  console.log(JSON.stringify(r.query));
})().catch(e => { console.error(e); process.exit(1); });
)JS";

// Runs once without and once with a session token. The token holds "/", "+" and "=", which must be
// percent-encoded in the signed query, so wrong encoding shows up as a different signature.
TEST(MskIam, SignatureMatchesTheAWSSDK) {
  const std::string node_modules = std::string(VT_SOURCE_DIR) + "/tests/peers/node_modules";
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/node")) << "node is required";
  ASSERT_TRUE(std::filesystem::exists(node_modules + "/@aws-sdk/signature-v4"))
      << "the npm test peers are required (scripts/setup)";
  const vt::core::testing::TempDir dir("msk_iam");
  const std::string script = dir.Write("msk_presign.js", kPresignScript);
  for (std::string token : {"", "session/token+with=chars"}) {
    SCOPED_TRACE(token);
    Auth auth{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", token, "my-agent"};
    Result<std::string> doc = challenge(auth, kHost, FixedTime());
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    std::string out, err;
    // The order of the arguments must match the destructuring in the script. The SDK gets the bare
    // host because the port is not part of what is signed, and the same second as FixedTime, which
    // the script turns into milliseconds.
    int rc = kafkaproto::testing::RunProgram(
        {"env", "NODE_PATH=" + node_modules, "/usr/bin/node", script, auth.AccessKey,
         auth.SecretKey, token, "b-1.demo.abc123.c2.kafka.us-east-1.amazonaws.com", "us-east-1",
         "1725010200"},
        "", 30000, &out, &err);
    ASSERT_EQ(rc, 0) << err;
    std::map<std::string, std::string> sdk = Parse(out);
    std::map<std::string, std::string> ours = Parse(*doc);
    // The SDK request has no user agent, so equal signatures also show that "my-agent" stays
    // outside the signed data.
    EXPECT_EQ(ours.at("x-amz-signature"), sdk.at("X-Amz-Signature"));
    EXPECT_EQ(ours.at("x-amz-credential"), sdk.at("X-Amz-Credential"));
    EXPECT_EQ(ours.at("x-amz-date"), sdk.at("X-Amz-Date"));
    EXPECT_EQ(ours.at("x-amz-signedheaders"), sdk.at("X-Amz-SignedHeaders"));
    EXPECT_EQ(ours.at("x-amz-expires"), "300");
    // The token adds one key, x-amz-security-token; without a token that key must be absent, not
    // empty.
    EXPECT_EQ(ours.size(), token.empty() ? 10u : 11u);
    if (!token.empty()) {
      EXPECT_EQ(ours.at("x-amz-security-token"), token);
    }
  }
}

TEST(MskIam, DocumentLayout) {
  Auth auth{"AK", "SK", "", ""};
  Result<std::string> doc = challenge(auth, kHost, FixedTime());
  ASSERT_TRUE(doc.ok());
  // Keys in ascending byte order, no white space.
  EXPECT_EQ(doc->rfind("{\"action\":\"kafka-cluster:Connect\",\"host\":\"b-1.demo.abc123.c2.kafka."
                       "us-east-1.amazonaws.com\",\"user-agent\":\"zolvane/",
                       0),
            0u)
      << *doc;
  std::map<std::string, std::string> o = Parse(*doc);
  EXPECT_EQ(o.at("version"), "2020_10_22");
  EXPECT_EQ(o.at("x-amz-credential"), "AK/20240830/us-east-1/kafka-cluster/aws4_request");
  EXPECT_EQ(o.at("x-amz-date"), "20240830T093000Z");
  EXPECT_EQ(o.at("x-amz-algorithm"), "AWS4-HMAC-SHA256");
  EXPECT_EQ(o.at("user-agent"), DefaultUserAgent());
  EXPECT_EQ(DefaultUserAgent().rfind("zolvane/", 0), 0u);
  // Two slashes mean that neither the compiler version nor the host name adds one of its own.
  EXPECT_EQ(std::count(DefaultUserAgent().begin(), DefaultUserAgent().end(), '/'), 2);
  // A later exchange signs anew.
  Result<std::string> later = challenge(auth, kHost, FixedTime() + std::chrono::seconds(1));
  // One second later x-amz-date ends in 093001Z while the credential scope keeps its day. The date
  // is signed, so the signature has to change.
  EXPECT_NE(Parse(*later).at("x-amz-signature"), o.at("x-amz-signature"));
}

TEST(MskIam, Regions) {
  struct {
    std::string host;
    std::string want;  // region, or the error text
    bool ok;
  } cases[] = {
      {"b-1.c.kafka.eu-west-2.amazonaws.com", "eu-west-2", true},
      {"b-2.c.kafka.cn-north-1.amazonaws.com.cn", "cn-north-1", true},
      {"b.c.kafka.us-iso-east-1.c2s.ic.gov", "us-iso-east-1", true},
      {"b.c.kafka.us-isob-east-1.sc2s.sgov.gov", "us-isob-east-1", true},
      {"us-east-1.amazonaws.com", "cannot determine the region in \"us-east-1.amazonaws.com\"",
       false},
      {"localhost", "cannot determine the region in \"localhost\"", false},
      {"br\xc3\xb6ker.example", "cannot determine the region in \"br\\u00f6ker.example\"", false},
  };
  for (const auto& c : cases) {
    Result<std::string> r = identifyRegion(c.host);
    if (c.ok) {
      EXPECT_EQ(r.value_or(""), c.want) << c.host;
    } else {
      EXPECT_EQ(r.error().message(), c.want) << c.host;
    }
  }
}

TEST(MskIam, Exchange) {
  auto mech = Auth{"AK", "SK", "", ""}.AsManagedStreamingIAMMechanism();
  EXPECT_EQ(mech->Name(), "AWS_MSK_IAM");
  Result<Start> no_port =
      RunSync(mech->Authenticate(Context::Background(), "b-1.x.kafka.us-east-1.amazonaws.com"));
  EXPECT_EQ(no_port.error().message(),
            "address b-1.x.kafka.us-east-1.amazonaws.com: missing port in address");
  Result<Start> start = RunSync(mech->Authenticate(Context::Background(), kHost));
  ASSERT_TRUE(start.ok()) << start.error().message();
  EXPECT_EQ(Parse(start->msg).at("x-amz-expires"), "300");
  // The same session takes both answers: the empty one is an error, and the JSON one after it
  // still completes the exchange.
  EXPECT_EQ(RunSync(start->session->Challenge("")).error().message(),
            "empty challenge response: failed");
  Result<Step> done = RunSync(start->session->Challenge("{\"version\":\"2020_10_22\"}"));
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->done);
  EXPECT_EQ((Auth{"AK", "SECRET", "TOKEN", ""}.String()), "AWS_MSK_IAM");
}

}  // namespace
}  // namespace zolvane::sasl::aws
