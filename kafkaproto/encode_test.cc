// Encoding refuses what a version's wire form cannot carry, and then writes nothing: a caller
// gets an error, never a frame whose length fields disagree with its bytes.

#include <gtest/gtest.h>

#include <string>

#include "kafkaproto/generated/messages.h"
#include "kafkaproto/header.h"
#include "kafkaproto/testgen/messages.h"

namespace kafkaproto {
namespace {

// One byte past the largest int16 length, and exactly at it.
const std::string kTooLong(32768, 'x');
const std::string kLongest(32767, 'x');

// Builds a request with one topic and one config entry, so the topic name and the config value can
// each be made too long on their own.
CreateTopicsRequest TopicNamed(int16_t version, const std::string& name,
                               std::optional<std::string> config_value = "v") {
  CreateTopicsRequest q;
  q.SetVersion(version);
  auto& t = q.Topics.emplace_back();
  t.Name = name;
  auto& c = t.Configs.emplace_back();
  c.Name = "retention.ms";
  c.Value = std::move(config_value);
  return q;
}

TEST(Encoding, TextsBeyondTheirLengthFieldAreErrorsThatWriteNothing) {
  // The same long name fails in v4, where its length is an int16, and encodes in v5, where lengths
  // are compact varints.
  struct Case {
    const char* name;
    CreateTopicsRequest req;
    const char* field;  // named in the error; nullptr: encodes
  } cases[] = {
      {"topic name over int16 in v4", TopicNamed(4, kTooLong), "CreatableTopic.Name"},
      {"config value over int16 in v0", TopicNamed(0, "t", kTooLong), "CreatableTopicConfig.Value"},
      {"longest int16 text", TopicNamed(4, kLongest, kLongest), nullptr},
      {"compact lengths from v5", TopicNamed(5, kTooLong, kTooLong), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Existing content in the buffer shows whether a failed encode leaves it as it was, and
    // whether a successful one appends.
    std::string out = "kept";
    vt::core::Error err = c.req.AppendTo(out);
    if (c.field == nullptr) {
      ASSERT_FALSE(err) << err.message();
      CreateTopicsRequest back;
      back.SetVersion(c.req.GetVersion());
      // Skips the four bytes of "kept", since encoding appended after them.
      ASSERT_FALSE(back.ReadFrom(std::string_view(out).substr(4)));
      EXPECT_TRUE(back == c.req);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(out, "kept");
    // The error has to lead a caller to the cause: it names the field, the actual length and the
    // request.
    EXPECT_NE(err.message().find(c.field), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("32768"), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("CreateTopics request v"), std::string::npos) << err.message();
  }
}

TEST(Encoding, FieldsThatStayNonFlexibleInFlexibleVersions) {
  // Legacy keeps int16 lengths in every version, also where the record is flexible.
  testdata::CoverageData d;
  d.Legacy = kTooLong;
  std::string out;
  vt::core::Error err = d.AppendTo(out, 3);
  ASSERT_TRUE(err);
  EXPECT_TRUE(out.empty());
  EXPECT_NE(err.message().find("Legacy"), std::string::npos) << err.message();
  // With Legacy back within its limit, only Text can cause the failure at version 1 below.
  d.Legacy = kLongest;
  d.Text = kTooLong;  // compact in v2 and later
  EXPECT_FALSE(d.AppendTo(out, 3));
  // The successful encode left bytes in out; they must go before the emptiness check means
  // anything.
  out.clear();
  // The same data that encoded at version 3 fails here, because Text has an int16 length before
  // v2.
  EXPECT_TRUE(d.AppendTo(out, 1));
  EXPECT_TRUE(out.empty());
}

TEST(Encoding, VersionsOutsideTheRange) {
  // The values just outside both ends of the supported range.
  for (int16_t v : {int16_t{-1}, int16_t{CreateTopicsRequest::kMaxVersion + 1}}) {
    CreateTopicsRequest q;
    q.SetVersion(v);
    std::string out = "kept";
    vt::core::Error err = q.AppendTo(out);
    ASSERT_TRUE(err) << v;
    EXPECT_EQ(out, "kept");
    EXPECT_NE(err.message().find("unknown version"), std::string::npos) << err.message();
  }
  testdata::CoverageData d;
  std::string out;
  EXPECT_TRUE(d.AppendTo(out, testdata::CoverageData::kMaxVersion + 1));
  EXPECT_TRUE(out.empty());
}

TEST(Encoding, FramesAreWholeOrAbsent) {
  // The buffer already holds data, as when several frames are gathered for one write; a failure
  // must not disturb it.
  std::string frame = "earlier frames";
  const size_t before = frame.size();
  ApiVersionsRequest av;
  av.SetVersion(2);  // header version 1: an int16 client ID
  EXPECT_TRUE(AppendRequestFrame(frame, av, 1, kTooLong));
  EXPECT_EQ(frame.size(), before);
  EXPECT_FALSE(AppendRequestFrame(frame, av, 1, kLongest));
  // The length prefix takes 4, key 2, version 2, correlation ID 4 and client ID length 2, then the
  // text: 14 + 32767 = 32781 bytes. The v2 body adds nothing.
  EXPECT_EQ(frame.size(), before + 4 + 2 + 2 + 4 + 2 + kLongest.size());

  frame.resize(before);
  // Here the header fits and the body fails, so header bytes must not remain in the buffer either.
  EXPECT_TRUE(AppendRequestFrame(frame, TopicNamed(3, kTooLong), 2, "c"));
  EXPECT_EQ(frame.size(), before);

  MetadataResponse resp;
  resp.SetVersion(1);
  resp.Brokers.emplace_back().Host = kTooLong;
  EXPECT_TRUE(AppendResponseFrame(frame, resp, 3));
  EXPECT_EQ(frame.size(), before);
  resp.SetVersion(9);  // compact strings
  ASSERT_FALSE(AppendResponseFrame(frame, resp, 3));
  // Only a lower bound: the frame has to contain the whole host name.
  EXPECT_GT(frame.size(), before + kTooLong.size());
}

}  // namespace
}  // namespace kafkaproto
