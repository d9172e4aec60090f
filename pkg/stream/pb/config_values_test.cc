#include "pkg/stream/pb/config_values.h"

#include <gtest/gtest.h>

#include "pkg/stream/pb/shard_offsets.h"
#include "pkg/stream/pb/wire.h"

namespace vt::stream::pb {
namespace {

using streampb::ConfigurationValue;
using Key = streampb::StreamConfiguration;
using ClusterKey = streampb::ClusterConfiguration;

ConfigurationValue Val(ConfigurationValue::ValueType t) {
  ConfigurationValue v;
  v.set_value_type(t);
  return v;
}

TEST(ConfigValuesTest, BoolKeysNeedTheirValueType) {
  streampb::StreamConfiguration cfg;
  EXPECT_TRUE(SchemaValidationWarningOnly(&cfg));
  EXPECT_TRUE(SchemaValidationWarningOnly(nullptr));
  EXPECT_FALSE(KeySchemaValidation(nullptr));

  // BOOL false is only field 6 on the wire, and still reads as false, not as the default.
  ConfigurationValue f = Val(ConfigurationValue::BOOL);
  EXPECT_EQ(MarshalVT(&f).value(), std::string("\x30\x03", 2));
  (*cfg.mutable_configuration())[Key::SCHEMA_VALIDATION_WARNING_ONLY] = f;
  EXPECT_FALSE(SchemaValidationWarningOnly(&cfg));

  // INT 1 under a BOOL key counts as absent.
  ConfigurationValue i = Val(ConfigurationValue::INT);
  i.set_int_value(1);
  (*cfg.mutable_configuration())[Key::KEY_SCHEMA_VALIDATION] = i;
  EXPECT_FALSE(KeySchemaValidation(&cfg));
  ConfigurationValue t = Val(ConfigurationValue::BOOL);
  t.set_bool_value(true);
  (*cfg.mutable_configuration())[Key::VALUE_SCHEMA_VALIDATION] = t;
  EXPECT_TRUE(ValueSchemaValidation(&cfg));
}

TEST(ConfigValuesTest, SubjectNameStrategies) {
  struct Case {
    ConfigurationValue::ValueType type;
    int64_t number;
    const char* want;
  };
  const Case cases[] = {
      {ConfigurationValue::INT, 1, "TopicNameStrategy"},
      {ConfigurationValue::INT, 2, "RecordNameStrategy"},
      {ConfigurationValue::INT, 3, "TopicRecordNameStrategy"},
      {ConfigurationValue::INT, 4, "TopicNameStrategy"},
      {ConfigurationValue::INT, 0, "TopicNameStrategy"},
      {ConfigurationValue::STRING, 2, "TopicNameStrategy"},
      {ConfigurationValue::UINT, 2, "TopicNameStrategy"},
  };
  for (const Case& c : cases) {
    streampb::StreamConfiguration cfg;
    ConfigurationValue v = Val(c.type);
    v.set_int_value(c.number);
    (*cfg.mutable_configuration())[Key::KEY_SUBJECT_NAME_STRATEGY] = v;
    (*cfg.mutable_configuration())[Key::VALUE_SUBJECT_NAME_STRATEGY] = v;
    EXPECT_EQ(KeySubjectNameStrategy(&cfg), c.want) << c.number;
    EXPECT_EQ(ValueSubjectNameStrategy(&cfg), c.want) << c.number;
  }
  EXPECT_EQ(KeySubjectNameStrategy(nullptr), "TopicNameStrategy");
}

TEST(ConfigValuesTest, CleanupPolicy) {
  struct Case {
    const char* text;
    ConfigurationValue::ValueType type;
    const char* policy;
    bool compacted;
  };
  const Case cases[] = {
      {" COMPACT , Delete ", ConfigurationValue::STRING, "compact,delete", true},
      {"compact", ConfigurationValue::STRING, "compact", true},
      {"delete,compact", ConfigurationValue::STRING, "delete,compact", true},
      {"compact;delete", ConfigurationValue::STRING, "delete", false},
      {"\tdelete\n", ConfigurationValue::STRING, "delete", false},
      {"compact", ConfigurationValue::INT, "delete", false},
  };
  for (const Case& c : cases) {
    streampb::StreamConfiguration cfg;
    ConfigurationValue v = Val(c.type);
    v.set_string_value(c.text);
    (*cfg.mutable_configuration())[Key::CLEANUP_POLICY] = v;
    EXPECT_EQ(CleanupPolicy(&cfg), c.policy) << c.text;
    EXPECT_EQ(IsCompactedTopic(&cfg), c.compacted) << c.text;
  }
  EXPECT_EQ(CleanupPolicy(nullptr), "delete");
}

TEST(ConfigValuesTest, TimestampTypeTakesAnySetType) {
  streampb::DescribeStreamResponse d;
  d.set_timestamp_type(streampb::CREATE_TIME);
  EXPECT_EQ(EffectiveTimestampType(d), streampb::CREATE_TIME);
  ConfigurationValue u = Val(ConfigurationValue::UINT);
  u.set_int_value(1);
  (*d.mutable_configuration()->mutable_configuration())[Key::TIMESTAMP_TYPE] = u;
  EXPECT_EQ(EffectiveTimestampType(d), streampb::LOG_APPEND_TIME);
  ConfigurationValue unset = Val(ConfigurationValue::NOT_SET);
  unset.set_int_value(1);
  (*d.mutable_configuration()->mutable_configuration())[Key::TIMESTAMP_TYPE] = unset;
  EXPECT_EQ(EffectiveTimestampType(d), streampb::CREATE_TIME);
}

TEST(ConfigValuesTest, ClusterACLKeys) {
  streampb::DescribeClusterResponse d;
  EXPECT_FALSE(ACLsEnabledForPipelines(d));
  d.mutable_configuration();
  EXPECT_FALSE(ACLsEnabledForPipelines(d));
  EXPECT_FALSE(ACLsEnabled(&d.configuration()));

  // Present without a value type: off for the authorizer, on for the pipelines.
  ConfigurationValue v = Val(ConfigurationValue::NOT_SET);
  v.set_bool_value(true);
  (*d.mutable_configuration()->mutable_configuration())[ClusterKey::ACLS_ENABLED] = v;
  EXPECT_FALSE(ACLsEnabled(&d.configuration()));
  EXPECT_TRUE(ACLsEnabledForPipelines(d));

  // Any set type counts for the authorizer, read from bool_value.
  ConfigurationValue s = Val(ConfigurationValue::STRING);
  s.set_bool_value(true);
  (*d.mutable_configuration()->mutable_configuration())[ClusterKey::ACLS_ENABLED] = s;
  (*d.mutable_configuration()
        ->mutable_configuration())[ClusterKey::ALLOW_EVERYONE_IF_NO_ACL_FOUND] = s;
  EXPECT_TRUE(ACLsEnabled(&d.configuration()));
  EXPECT_TRUE(AllowEveryoneIfNoACLFound(&d.configuration()));
  EXPECT_FALSE(AllowEveryoneIfNoACLFound(nullptr));

  // A map entry that arrives without a value reads as a NOT_SET value: absent for every key.
  streampb::ClusterConfiguration c;
  ASSERT_FALSE(UnmarshalVT(std::string("\x0a\x02\x08\x02", 4), &c));
  EXPECT_FALSE(AllowEveryoneIfNoACLFound(&c));
}

TEST(ShardOffsetsTest, FromShardInfo) {
  struct Case {
    const char* name;
    uint64_t first, last;
    bool empty, never_written;
    uint64_t log_start, hw;
  };
  const Case cases[] = {
      {"non_empty", 5, 9, false, false, 5, 10},
      {"never_written", 0, 0, true, true, 0, 0},
      {"emptied_by_retention", 3, 9, true, false, 10, 10},
      {"empty_last_zero_written", 0, 0, true, false, 1, 1},
      {"single_record", 0, 0, false, false, 0, 1},
  };
  for (const Case& c : cases) {
    streampb::ShardOffsetInfo info;
    info.set_first_offset(c.first);
    info.set_last_offset(c.last);
    info.set_is_empty(c.empty);
    info.set_last_offset_never_written(c.never_written);
    PartitionOffsets o = OffsetsFromShardInfo(info);
    EXPECT_EQ(o.log_start_offset, c.log_start) << c.name;
    EXPECT_EQ(o.high_watermark, c.hw) << c.name;
    EXPECT_EQ(o.last_stable_offset, c.hw) << c.name;
  }
}

}  // namespace
}  // namespace vt::stream::pb
