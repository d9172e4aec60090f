/*
 * Checks the request helpers by calling them directly and comparing exact results: clamped
 * time-outs, tag sets rendered to text, log levels, and the stripped copy of a Produce request.
 */
#include "pkg/kafka/utils/requests.h"

#include <gtest/gtest.h>

#include "kafkaproto/generated/fetch_request.h"
#include "kafkaproto/generated/produce_request.h"
#include "pkg/core/sprintf.h"

namespace vt::kafka::utils {
namespace {

TEST(ClampTimeout, Bounds) {
  using namespace std::chrono_literals;
  struct Case {
    // -5s must land on the lower bound just as 0ms does, not pass through as a negative time-out.
    core::Duration in, want;
  } cases[] = {{0ms, 500ms}, {200ms, 500ms}, {10s, 10s}, {60s, 30s}, {-5s, 500ms}};
  for (const auto& c : cases) EXPECT_EQ(ClampTimeout(c.in), c.want);
}

TEST(GetKafkaKeyAndOutcomeTagSet, Outcomes) {
  auto text = [](const instrumentation::types::TagSet& t) {
    std::string s;
    // Tags are joined in the set's own order, so the expected strings fix the order of the tags
    // too.
    for (const auto& a : t.Tags()) s += a.key + "=" + a.value.Text() + ";";
    return s;
  };
  EXPECT_EQ(text(GetKafkaKeyAndOutcomeTagSet(0, {})), "kafka_key=Produce;outcome=success;");
  // The cancellation sits inside a wrapping error, so the outcome has to be found through the
  // chain.
  EXPECT_EQ(text(GetKafkaKeyAndOutcomeTagSet(0, core::Errorf("x: %w", core::ErrCanceled()))),
            "kafka_key=Produce;outcome=canceled;");
  EXPECT_EQ(text(GetKafkaKeyAndOutcomeTagSet(3, core::Error("boom"))),
            "kafka_key=Metadata;outcome=error;");
}

TEST(GetErrorLogLevel, Levels) {
  EXPECT_EQ(GetErrorLogLevel(types::ErrRebalanceInProgress), logging::LevelWarn);
  EXPECT_EQ(GetErrorLogLevel(types::ErrUnknownTopicOrPartition), logging::LevelError);
}

TEST(StripSensitiveFieldsFromRequest, ProduceLosesRecords) {
  auto p = std::make_shared<kafkaproto::ProduceRequest>();
  p->SetVersion(8);
  p->Acks = -1;
  for (const char* n : {"a", "b"}) {
    auto& t = p->TopicData.emplace_back();
    t.Name = n;
    for (int i = 0; i < 3; ++i) {
      auto& part = t.PartitionData.emplace_back();
      part.Index = i;
      part.Records = kafkaproto::Bytes(std::string("secret"));
    }
  }
  auto s = std::static_pointer_cast<const kafkaproto::ProduceRequest>(
      StripSensitiveFieldsFromRequest(p));
  ASSERT_NE(s.get(), p.get());
  EXPECT_EQ(s->GetVersion(), 8);
  // Acks was set to -1 above, yet the copy holds 0: the version is carried over, this field is
  // not.
  EXPECT_EQ(s->Acks, 0);
  int n = 0;
  for (const auto& t : s->TopicData)
    for (const auto& part : t.PartitionData) {
      EXPECT_EQ(part.Records->view(), "*");
      ++n;
    }
  // 2 topics with 3 partitions each give 6; without the count, a copy that lost its topics would
  // pass the loop unnoticed.
  EXPECT_EQ(n, 6);
  auto f = std::make_shared<kafkaproto::FetchRequest>();
  EXPECT_EQ(StripSensitiveFieldsFromRequest(f).get(), f.get());
}

}  // namespace
}  // namespace vt::kafka::utils
