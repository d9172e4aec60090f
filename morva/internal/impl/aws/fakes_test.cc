// The recording fake of SQS and SNS, fed once by the AWS SDK: the SDK accepts its answers, the
// requests the SDK makes are shaped as the outputs' own, and our signer signs them as the SDK
// did.

#include <stdio.h>
#include <time.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/aws/test_util.h"
#include "pkg/blob/s3/sigv4.h"

#ifndef VT_SOURCE_DIR
#define VT_SOURCE_DIR "."
#endif

namespace morva::impl::aws {
namespace {

namespace json = boost::json;
using testing::Captured;
using testing::CaptureEndpoint;

// The first output line of the feeding script, and its exit status.
std::pair<std::string, int> RunFeed(const std::string& endpoint) {
  const std::string modules = std::string(VT_SOURCE_DIR) + "/tests/peers/node_modules";
  const std::string script =
      std::string(VT_SOURCE_DIR) + "/morva/internal/impl/aws/testdata/sdk_feed.js";
  testing::ScopedEnv path("NODE_PATH", modules.c_str());
  // Both paths and the endpoint are the test's own; nothing here comes from outside.
  const std::string cmd = "node '" + script + "' '" + endpoint + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {"", -1};
  std::string out;
  char buf[4096];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  int status = pclose(p);
  return {out.substr(0, out.find('\n')), status};
}

// The Authorization our signer gives the request the SDK signed, over the headers the SDK
// listed as signed, at the SDK's time.
std::string OurSignature(const Captured& r, const std::string& host, const std::string& service) {
  std::string auth = r.header.Get("Authorization");
  size_t at = auth.find("SignedHeaders=");
  std::string names = auth.substr(at + 14, auth.find(',', at) - at - 14);
  vt::blob::s3::SigningRequest sr;
  sr.method = r.method;
  sr.host = host;
  sr.escaped_path = r.target;
  for (size_t from = 0; from <= names.size();) {
    size_t end = std::min(names.find(';', from), names.size());
    std::string name = names.substr(from, end - from);
    if (name != "host" && name != "x-amz-date") sr.header.Set(name, r.header.Get(name));
    from = end + 1;
  }
  sr.payload_hash = vt::blob::s3::HexSHA256(r.body);
  std::tm tm{};
  strptime(r.header.Get("X-Amz-Date").c_str(), "%Y%m%dT%H%M%SZ", &tm);
  vt::core::WallTime when(std::chrono::seconds(timegm(&tm)));
  vt::blob::s3::Credentials c;
  c.access_key_id = "SDKKEY";
  c.secret_access_key = "s";
  vt::blob::s3::SignRequest(sr, c, "eu-west-1", service, when);
  return sr.header.Get("Authorization");
}

TEST(AWSFakes, TheSDKAcceptsTheFakesAndSpeaksAsTheOutputs) {
  CaptureEndpoint ep;
  std::pair<std::string, int> fed = RunFeed(ep.URL());
  ASSERT_EQ(fed.second, 0) << "node or the AWS SDK under tests/peers is missing, or it failed";
  json::object result = json::parse(fed.first).as_object();
  EXPECT_EQ(json::serialize(result.at("successful")), "[\"0\",\"1\"]");
  EXPECT_EQ(result.at("failed").as_int64(), 0);
  EXPECT_EQ(result.at("messageId").as_string(), "m");
  // The receive side: the queued entries came back with their attributes, MD5 and all.
  EXPECT_EQ(json::serialize(result.at("received")), "[\"m0\",\"m1\"]");
  EXPECT_EQ(result.at("attribute").as_string(), "kept");
  EXPECT_EQ(result.at("receiveCount").as_string(), "1");
  EXPECT_EQ(result.at("pushed").as_int64(), 1);
  EXPECT_EQ(result.at("deleted").as_int64(), 1);
  EXPECT_EQ(json::serialize(result.at("again")), "[\"m1\"]");
  EXPECT_TRUE(ep.Queue().empty());

  std::vector<Captured> reqs = ep.Requests();
  ASSERT_EQ(reqs.size(), 8u);
  // The SDK's receive names the attributes as the input's does.
  json::object receive = json::parse(reqs[2].body).as_object();
  EXPECT_EQ(reqs[2].header.Get("X-Amz-Target"), "AmazonSQS.ReceiveMessage");
  EXPECT_EQ(json::serialize(receive.at("MessageSystemAttributeNames")), "[\"All\"]");
  EXPECT_EQ(receive.at("MaxNumberOfMessages").as_int64(), 10);
  for (size_t i : {3, 4, 6, 7}) {
    EXPECT_EQ(OurSignature(reqs[i], ep.URL().substr(7), "sqs"), reqs[i].header.Get("Authorization"))
        << reqs[i].header.Get("X-Amz-Target");
  }
  // SQS: the JSON 1.0 call the aws_sqs output makes.
  EXPECT_EQ(reqs[0].header.Get("X-Amz-Target"), "AmazonSQS.SendMessageBatch");
  EXPECT_EQ(reqs[0].header.Get("Content-Type"), "application/x-amz-json-1.0");
  json::object sqs = json::parse(reqs[0].body).as_object();
  EXPECT_EQ(sqs.at("QueueUrl").as_string(), ep.URL() + "/000000000000/q");
  const json::object& e0 = sqs.at("Entries").as_array()[0].as_object();
  EXPECT_EQ(e0.at("Id").as_string(), "0");
  EXPECT_EQ(e0.at("MessageBody").as_string(), "m0");
  EXPECT_EQ(e0.at("DelaySeconds").as_int64(), 7);
  EXPECT_EQ(json::serialize(e0.at("MessageAttributes")),
            "{\"My_Key-1.b2\":{\"DataType\":\"String\",\"StringValue\":\"kept\"}}");
  // SNS: the Query form the aws_sns output sends.
  const std::string& form = reqs[1].body;
  for (const char* pair : {"Action=Publish", "Version=2010-03-31", "Message=hello",
                           "TopicArn=arn%3Aaws%3Asns%3Aeu-west-1%3A000000000000%3At",
                           "MessageAttributes.entry.1.Name=My_Key-1.b2",
                           "MessageAttributes.entry.1.Value.DataType=String",
                           "MessageAttributes.entry.1.Value.StringValue=kept"}) {
    EXPECT_NE(form.find(pair), std::string::npos) << pair << " in " << form;
  }
  // Our signer agrees with the SDK's for both protocols.
  const std::string host = ep.URL().substr(std::string("http://").size());
  EXPECT_EQ(OurSignature(reqs[0], host, "sqs"), reqs[0].header.Get("Authorization"));
  EXPECT_EQ(OurSignature(reqs[1], host, "sns"), reqs[1].header.Get("Authorization"));
  EXPECT_NE(reqs[1].header.Get("Authorization").find("/eu-west-1/sns/aws4_request"),
            std::string::npos);
}

}  // namespace
}  // namespace morva::impl::aws
