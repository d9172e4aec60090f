/*
 * Checks which map entries count as set for each reader and what is returned when they do not. Val
 * makes an entry with nothing but a type, the tests add a payload and store it under a key, and
 * the readers are called on the result. Many cases keep the payload and vary only the type, so the
 * type alone explains the outcome. A few compare or parse raw wire bytes to pin down how unset
 * fields travel.
 */
#include "pkg/stream/pb/config_values.h"

#include <gtest/gtest.h>

#include "pkg/stream/pb/wire.h"

namespace vt::stream::pb {
namespace {

using streampb::ConfigurationValue;
using Key = streampb::StreamConfiguration;
using ClusterKey = streampb::ClusterConfiguration;

// Leaves every payload field at its protobuf default, so Val(BOOL) stands for a stored false.
ConfigurationValue Val(ConfigurationValue::ValueType t) {
  ConfigurationValue v;
  v.set_value_type(t);
  return v;
}

TEST(ConfigValuesTest, BoolKeysNeedTheirValueType) {
  streampb::StreamConfiguration cfg;
  // An empty map and a null pointer must give the same default, which is true for this key.
  EXPECT_TRUE(SchemaValidationWarningOnly(&cfg));
  EXPECT_TRUE(SchemaValidationWarningOnly(nullptr));
  EXPECT_FALSE(KeySchemaValidation(nullptr));

  // BOOL false is only field 6 on the wire, and still reads as false, not as the default.
  ConfigurationValue f = Val(ConfigurationValue::BOOL);
  // 0x30 is field 6 as a varint (6 * 8 + 0) and 0x03 is the number of BOOL. The false bool_value
  // is left out, as proto3 does with default values.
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
  // 4 and 0 name no strategy, and the last two rows carry a valid 2 under types that are not
  // accepted.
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
    // Both keys hold the same entry, so the two readers must agree in every row.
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
  // Only blanks are removed, so the semicolon in "compact;delete" stays and the text matches no
  // policy. Tab and newline count as blanks. The last row has a valid text, but its INT type makes
  // the entry count as absent.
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
  // Without a configuration the description's own field decides.
  EXPECT_EQ(EffectiveTimestampType(d), streampb::CREATE_TIME);
  ConfigurationValue u = Val(ConfigurationValue::UINT);
  // The number is read from int_value although the type is UINT, and it overrides the CREATE_TIME
  // set above.
  u.set_int_value(1);
  (*d.mutable_configuration()->mutable_configuration())[Key::TIMESTAMP_TYPE] = u;
  EXPECT_EQ(EffectiveTimestampType(d), streampb::LOG_APPEND_TIME);
  ConfigurationValue unset = Val(ConfigurationValue::NOT_SET);
  // The same 1 as before, now without a type: falling back to CREATE_TIME shows that the type
  // decides whether the entry counts.
  unset.set_int_value(1);
  (*d.mutable_configuration()->mutable_configuration())[Key::TIMESTAMP_TYPE] = unset;
  EXPECT_EQ(EffectiveTimestampType(d), streampb::CREATE_TIME);
}

TEST(ConfigValuesTest, ClusterACLKeys) {
  streampb::DescribeClusterResponse d;
  EXPECT_FALSE(ACLsEnabledForPipelines(d));
  // Calling the mutable accessor makes the configuration present but leaves it empty, a separate
  // case from the absent one above.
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
  // The string payload stays empty; the true bool_value alone must switch both settings on.
  s.set_bool_value(true);
  (*d.mutable_configuration()->mutable_configuration())[ClusterKey::ACLS_ENABLED] = s;
  (*d.mutable_configuration()
        ->mutable_configuration())[ClusterKey::ALLOW_EVERYONE_IF_NO_ACL_FOUND] = s;
  EXPECT_TRUE(ACLsEnabled(&d.configuration()));
  EXPECT_TRUE(AllowEveryoneIfNoACLFound(&d.configuration()));
  EXPECT_FALSE(AllowEveryoneIfNoACLFound(nullptr));

  // A map entry that arrives without a value reads as a NOT_SET value: absent for every key.
  streampb::ClusterConfiguration c;
  // 0x0a 0x02 opens a map entry (field 1) of two bytes, and 0x08 0x02 is its key, 2. The value,
  // which would be field 2 of the entry, never comes. A false result from UnmarshalVT means no
  // error, so the entry is accepted.
  ASSERT_FALSE(UnmarshalVT(std::string("\x0a\x02\x08\x02", 4), &c));
  EXPECT_FALSE(AllowEveryoneIfNoACLFound(&c));
}

}  // namespace
}  // namespace vt::stream::pb
