// The recording fake of SQS and SNS, fed once by the AWS SDK: the SDK accepts its answers, and
// the requests the SDK makes are shaped as the outputs' own.

#include <stdio.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/aws/test_util.h"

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

TEST(AWSFakes, TheSDKAcceptsTheFakesAndSpeaksAsTheOutputs) {
  CaptureEndpoint ep;
  std::pair<std::string, int> fed = RunFeed(ep.URL());
  ASSERT_EQ(fed.second, 0) << "node or the AWS SDK under tests/peers is missing, or it failed";
  json::object result = json::parse(fed.first).as_object();
  EXPECT_EQ(json::serialize(result.at("successful")), "[\"0\",\"1\"]");
  EXPECT_EQ(result.at("failed").as_int64(), 0);
  EXPECT_EQ(result.at("messageId").as_string(), "m");

  std::vector<Captured> reqs = ep.Requests();
  ASSERT_EQ(reqs.size(), 2u);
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
  EXPECT_NE(reqs[1].header.Get("Authorization").find("/eu-west-1/sns/aws4_request"),
            std::string::npos);
}

}  // namespace
}  // namespace morva::impl::aws
