// Topic settings through the Kafka wire: every setting a Kafka topic takes is accepted when a
// topic is created and when it is altered, stored, and described back; unknown names and values
// out of range are refused with INVALID_CONFIG and change nothing.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "kafkaproto/generated/alter_configs_request.h"
#include "kafkaproto/generated/alter_configs_response.h"
#include "kafkaproto/generated/create_topics_request.h"
#include "kafkaproto/generated/create_topics_response.h"
#include "kafkaproto/generated/describe_configs_request.h"
#include "kafkaproto/generated/describe_configs_response.h"
#include "kafkaproto/generated/incremental_alter_configs_request.h"
#include "kafkaproto/generated/incremental_alter_configs_response.h"
#include "tests/e2e/harness.h"

namespace vt::e2e {
namespace {

using namespace kafkaproto;

constexpr int16_t kInvalidConfig = 40;

// The code stays -1 when no answer came or it did not hold exactly one result. That matches
// neither 0 nor kInvalidConfig, so a lost answer fails a row whichever outcome the row expects.
struct Answer {
  int16_t code = -1;
  std::string message;
};

// Creates a one-partition topic with a single setting given at creation, the first of the three
// ways the test sets a value.
Answer CreateWith(KafkaConn& conn, const std::string& topic, const std::string& name,
                  const std::string& value) {
  CreateTopicsRequest req;
  req.SetVersion(5);
  CreateTopicsRequest::CreatableTopic t;
  t.Name = topic;
  t.NumPartitions = 1;
  t.ReplicationFactor = 1;
  CreateTopicsRequest::CreatableTopicConfig c;
  c.Name = name;
  c.Value = value;
  t.Configs = {c};
  req.Topics = {t};
  auto resp = conn.Call<CreateTopicsResponse>(req);
  if (!resp || resp->Topics.size() != 1) return {};
  return {resp->Topics[0].ErrorCode, resp->Topics[0].ErrorMessage.value_or("")};
}

// Sends `name` as the topic's complete set of settings, so whatever was set earlier and is not
// repeated here goes back to its default.
Answer AlterWith(KafkaConn& conn, const std::string& topic, const std::string& name,
                 const std::string& value) {
  AlterConfigsRequest req;
  req.SetVersion(1);
  AlterConfigsRequest::AlterConfigsResource r;
  // Resource type 2 is a topic in Kafka's protocol.
  r.ResourceType = 2;
  r.ResourceName = topic;
  AlterConfigsRequest::AlterableConfig c;
  c.Name = name;
  c.Value = value;
  r.Configs = {c};
  req.Resources = {r};
  auto resp = conn.Call<AlterConfigsResponse>(req);
  if (!resp || resp->Responses.size() != 1) return {};
  return {resp->Responses[0].ErrorCode, resp->Responses[0].ErrorMessage.value_or("")};
}

// Changes one setting and leaves the others alone, in contrast to AlterWith. The two are otherwise
// built alike, so that a difference in outcome comes from the kind of request.
Answer IncrementWith(KafkaConn& conn, const std::string& topic, const std::string& name,
                     const std::string& value) {
  IncrementalAlterConfigsRequest req;
  req.SetVersion(1);
  IncrementalAlterConfigsRequest::AlterConfigsResource r;
  r.ResourceType = 2;
  r.ResourceName = topic;
  IncrementalAlterConfigsRequest::AlterableConfig c;
  c.Name = name;
  c.ConfigOperation = 0;  // SET
  c.Value = value;
  r.Configs = {c};
  req.Resources = {r};
  auto resp = conn.Call<IncrementalAlterConfigsResponse>(req);
  if (!resp || resp->Responses.size() != 1) return {};
  return {resp->Responses[0].ErrorCode, resp->Responses[0].ErrorMessage.value_or("")};
}

// `is_default` tells a setting nobody set from one that was set to the same value as its default.
struct Described {
  std::string value;
  bool is_default = false;
};

// Every setting DescribeConfigs gives for the topic, by name.
std::map<std::string, Described> Describe(KafkaConn& conn, const std::string& topic) {
  DescribeConfigsRequest req;
  req.SetVersion(3);
  DescribeConfigsRequest::DescribeConfigsResource r;
  r.ResourceType = 2;
  r.ResourceName = topic;
  // A null list asks for all settings. The test needs that to see that defaults are listed and
  // that a refused name is absent.
  r.ConfigurationKeys = std::nullopt;
  req.Resources = {r};
  auto resp = conn.Call<DescribeConfigsResponse>(req);
  std::map<std::string, Described> out;
  // An empty map makes the callers' checks fail: a looked-up setting then has an empty value and
  // is not marked as default.
  if (!resp || resp->Results.size() != 1) return out;
  // EXPECT and not ASSERT, because GoogleTest's fatal checks can only be used in functions that
  // return void.
  EXPECT_EQ(resp->Results[0].ErrorCode, 0) << resp->Results[0].ErrorMessage.value_or("");
  for (const auto& c : resp->Results[0].Configs) {
    // "<null>" keeps a missing value apart from an empty one, which is the expected default of the
    // throttled replica lists.
    out[c.Name] = {c.Value.value_or("<null>"), c.ConfigSource == 5};  // DEFAULT_CONFIG
  }
  return out;
}

TEST(TopicConfigE2ETest, EveryKafkaTopicSettingIsKeptAndUnknownOnesAreRefused) {
  Cluster cluster("topic-config");
  cluster.StartAgent(0);
  // A fatal failure inside a helper ends only that helper, so the test has to ask for it and stop
  // here.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  KafkaConn conn(cluster.KafkaPort());
  ASSERT_TRUE(conn.ok());

  // A described topic lists every Kafka topic setting, at its default until set.
  ASSERT_EQ(CreateWith(conn, "plain", "cleanup.policy", "delete").code, 0);
  std::map<std::string, Described> plain = Describe(conn, "plain");
  // Compared as text, so the spelling counts: "0.50" would not pass for "0.5". Settings described
  // but not listed here are not checked.
  const std::map<std::string, std::string> defaults = {
      {"file.delete.delay.ms", "60000"},
      {"flush.messages", "9223372036854775807"},
      {"flush.ms", "9223372036854775807"},
      {"follower.replication.throttled.replicas", ""},
      {"index.interval.bytes", "4096"},
      {"leader.replication.throttled.replicas", ""},
      {"local.retention.bytes", "-2"},
      {"local.retention.ms", "-2"},
      {"max.compaction.lag.ms", "9223372036854775807"},
      {"message.downconversion.enable", "true"},
      {"message.format.version", "3.0-IV1"},
      {"message.timestamp.after.max.ms", "9223372036854775807"},
      {"message.timestamp.before.max.ms", "9223372036854775807"},
      {"message.timestamp.difference.max.ms", "9223372036854775807"},
      {"min.cleanable.dirty.ratio", "0.5"},
      {"min.compaction.lag.ms", "0"},
      {"preallocate", "false"},
      {"remote.storage.enable", "false"},
      {"segment.index.bytes", "10485760"},
      {"segment.jitter.ms", "0"},
      {"unclean.leader.election.enable", "false"},
  };
  for (const auto& [name, value] : defaults) {
    // Must come before the lookups, because `plain[name]` would insert an empty entry for a
    // missing name and report a wrong value instead of an absent setting.
    ASSERT_EQ(plain.count(name), 1u) << name;
    EXPECT_EQ(plain[name].value, value) << name;
    EXPECT_TRUE(plain[name].is_default) << name;
  }

  // Each row is tried in three ways, at creation, by AlterConfigs and by IncrementalAlterConfigs,
  // and must get the same code from all of them.
  struct Case {
    std::string name;
    std::string value;
    int16_t code;          // of every road
    bool unknown = false;  // a name no Kafka topic has
  } cases[] = {
      // Settings that change what the agent does.
      {"retention.ms", "3600000", 0},
      {"cleanup.policy", "compact", 0},
      // Settings that are kept and described but change nothing here.
      {"message.format.version", "2.8", 0},
      {"message.format.version", "0.10.2-IV0", 0},
      {"message.format.version", "0.10.0.0", 0},  // a release's four parts, as clients send
      {"flush.ms", "1000", 0},
      {"min.cleanable.dirty.ratio", "0.25", 0},
      {"unclean.leader.election.enable", "true", 0},
      {"leader.replication.throttled.replicas", "0:1,1:2", 0},
      {"follower.replication.throttled.replicas", "*", 0},
      {"local.retention.ms", "-2", 0},
      // Kafka's bounds and value checks.
      {"flush.ms", "-5", kInvalidConfig},
      {"segment.ms", "0", kInvalidConfig},
      {"min.cleanable.dirty.ratio", "1.5", kInvalidConfig},
      {"min.cleanable.dirty.ratio", "half", kInvalidConfig},
      {"message.format.version", "newest", kInvalidConfig},
      {"leader.replication.throttled.replicas", "0-1", kInvalidConfig},
      {"preallocate", "sometimes", kInvalidConfig},
      {"segment.index.bytes", "3000000000", kInvalidConfig},
      // Names no Kafka topic has.
      {"no.such.setting", "1", kInvalidConfig, true},
      {"log.retention.ms", "1", kInvalidConfig, true},
  };
  // Numbers the topics, since all rows share one cluster and several rows try the same setting.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    const std::string made = "made-" + std::to_string(n);
    const std::string altered = "altered-" + std::to_string(n);
    const std::string incremented = "incremented-" + std::to_string(n);
    // Counted up here because the branch for refused rows leaves the loop body early.
    ++n;
    const Answer created = CreateWith(conn, made, c.name, c.value);
    EXPECT_EQ(created.code, c.code) << created.message;
    // Gives the topic a known setting of its own before the change. Later checks read it to see
    // whether the change left it, dropped it or replaced it.
    ASSERT_EQ(CreateWith(conn, altered, "retention.ms", "1000").code, 0);
    const Answer alter = AlterWith(conn, altered, c.name, c.value);
    EXPECT_EQ(alter.code, c.code) << alter.message;
    ASSERT_EQ(CreateWith(conn, incremented, "retention.ms", "1000").code, 0);
    const Answer increment = IncrementWith(conn, incremented, c.name, c.value);
    EXPECT_EQ(increment.code, c.code) << increment.message;
    if (c.code != 0) {
      // The refusal has to name the setting at fault. Only the message from creation is checked,
      // while the codes are checked for all three ways.
      EXPECT_NE(created.message.find(c.name), std::string::npos) << created.message;
      if (c.unknown) {
        EXPECT_EQ(created.message, "Unknown topic config name: " + c.name);
        // An unknown name must not be stored either: it may not turn up in the description after
        // the refused change.
        EXPECT_EQ(Describe(conn, altered).count(c.name), 0u);
      }
      // A refused change leaves what was set before.
      EXPECT_EQ(Describe(conn, altered)["retention.ms"].value, "1000");
      EXPECT_EQ(Describe(conn, incremented)["retention.ms"].value, "1000");
      continue;
    }
    for (const std::string& topic : {made, altered, incremented}) {
      std::map<std::string, Described> got = Describe(conn, topic);
      EXPECT_EQ(got[c.name].value, c.value) << topic;
      // Also holds where the value equals the default: local.retention.ms is set to "-2", its
      // default, and must still be described as set.
      EXPECT_FALSE(got[c.name].is_default) << topic;
    }
    // AlterConfigs replaces the whole set; the incremental form keeps the other settings.
    if (c.name != "retention.ms") {
      // The retention.ms row is left out because its own change overwrites the 1000 with 3600000
      // on both topics. For flush.ms=1000, say, the altered topic loses its retention.ms while the
      // incremented one still has 1000.
      EXPECT_TRUE(Describe(conn, altered)["retention.ms"].is_default);
      EXPECT_EQ(Describe(conn, incremented)["retention.ms"].value, "1000");
    }
  }
}

}  // namespace
}  // namespace vt::e2e
