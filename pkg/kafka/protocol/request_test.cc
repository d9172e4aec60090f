/*
 * Tests DecodeRequest by encoding requests with the codec and decoding them again, with and
 * without the header's tagged fields, then checks its errors and the lifetime of the views it
 * returns. A last test covers NewKafkaClientRequest and the timestamp rule of Validate.
 */
#include "pkg/kafka/protocol/request.h"

#include <gtest/gtest.h>

#include "kafkaproto/generated/messages.h"
#include "pkg/core/clock.h"

namespace vt::kafka::protocol {
namespace {

std::string EncodeBody(const kafkaproto::Request& r) {
  std::string out;
  EXPECT_FALSE(r.AppendTo(out));
  return out;
}

TEST(DecodeRequest, SkipsHeaderTaggedFieldsOfFlexibleVersions) {
  kafkaproto::MetadataRequest m;
  m.SetVersion(9);
  m.Topics.emplace();
  m.Topics->emplace_back().Name = "orders";
  std::string body = EncodeBody(m);
  // No header tags, and one tag (tag 5, two bytes "xy").
  std::string plain = std::string(1, '\0') + body;
  // The five bytes are a count of 1, tag 5, size 2 and "xy". The plain form is one zero byte, a
  // count of 0, which must be skipped as well.
  std::string tagged = std::string("\x01\x05\x02xy", 5) + body;
  for (const std::string& enc : {plain, tagged}) {
    auto got = DecodeRequest(3, 9, enc);
    ASSERT_TRUE(got.ok()) << got.error().message();
    auto& md = static_cast<kafkaproto::MetadataRequest&>(**got);
    ASSERT_TRUE(md.Topics.has_value());
    ASSERT_EQ(md.Topics->size(), 1u);
    EXPECT_EQ(md.Topics->at(0).Name, "orders");
  }
}

// At version 4 the body starts at once; skipping tagged fields here would consume the start of the
// topic list.
TEST(DecodeRequest, NonFlexibleVersionIsNotSkipped) {
  kafkaproto::MetadataRequest m;
  m.SetVersion(4);
  m.Topics.emplace();
  m.Topics->emplace_back().Name = "a";
  auto got = DecodeRequest(3, 4, EncodeBody(m));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(static_cast<kafkaproto::MetadataRequest&>(**got).Topics->at(0).Name, "a");
}

TEST(DecodeRequest, Failures) {
  // The message shows both layers, the context added by DecodeRequest and the cause from
  // RequestForKey.
  auto unknown = DecodeRequest(999, 0, "");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(),
            "error getting request for key: 999, err: RequestForKey: unhandled key: 999");
  kafkaproto::MetadataRequest m;
  m.SetVersion(4);
  m.Topics.emplace();
  m.Topics->emplace_back().Name = "abcdef";
  std::string body = EncodeBody(m);
  // Three bytes short, the body ends before its fields do; rfind from position 0 then tests for
  // the prefix alone.
  auto truncated = DecodeRequest(3, 4, body.substr(0, body.size() - 3));
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().message().rfind("error parsing request: ", 0), 0u);
}

TEST(DecodeRequest, ProduceRecordsAliasTheEncodedBytes) {
  kafkaproto::ProduceRequest p;
  p.SetVersion(7);
  p.Acks = -1;
  auto& t = p.TopicData.emplace_back();
  t.Name = "t";
  t.PartitionData.emplace_back().Records = kafkaproto::Bytes(std::string("RECORDS"));
  std::string body = EncodeBody(p);
  auto got = DecodeRequest(0, 7, body);
  ASSERT_TRUE(got.ok());
  auto& dp = static_cast<kafkaproto::ProduceRequest&>(**got);
  EXPECT_EQ(dp.TopicData[0].PartitionData[0].Records->view(), "RECORDS");
  // Overwrites one byte in place, so the string's storage does not move and the view stays valid.
  // Seeing the change through the decoded request proves that the records were not copied, and
  // that body must outlive them.
  body[body.find("RECORDS")] = 'X';
  EXPECT_EQ(dp.TopicData[0].PartitionData[0].Records->view(), "XECORDS");
}

TEST(KafkaClientRequest, ValidateAndFeatures) {
  auto req = std::make_shared<kafkaproto::FetchRequest>();
  // Features are parsed from the client ID even though the zero timestamp makes Validate fail.
  auto zero = NewKafkaClientRequest(req, core::WallTime{}, 1, "app,vl_az=z1", 2, "r", "u", "", {},
                                    "User:u");
  EXPECT_EQ(zero.Validate().message(), "timestamp cannot be empty");
  EXPECT_EQ(zero.ClientFeatures.AvailabilityZone, "z1");
  auto ok = NewKafkaClientRequest(req, core::SystemClock().WallNow(), 1, "app", 2, "r", "u", "", {},
                                  "User:u");
  // An Error converts to true when it holds a failure, so false here means the request is valid.
  EXPECT_FALSE(ok.Validate());
}

}  // namespace
}  // namespace vt::kafka::protocol
