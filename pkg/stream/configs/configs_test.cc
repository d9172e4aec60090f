/*
 * Feeds hand-built configuration maps to the readers and checks the plain value that comes back,
 * together with the default flag or the error text. Make builds one map entry, a test stores it
 * under a key, and the reader is then called on the whole message. Most cases concern entries that
 * are present but not usable, because there the default has to win.
 */
#include "pkg/stream/configs/configs.h"

#include <gtest/gtest.h>

namespace vt::stream::configs {
namespace {

using Value = streampb::ConfigurationValue;

// Fills every payload field whatever the type is, so a test can pair a type with a payload that
// belongs to another one, such as STRING with a true bool_value.
Value Make(Value::ValueType t, int64_t i = 0, bool b = false, std::string s = "") {
  Value v;
  v.set_value_type(t);
  v.set_int_value(i);
  v.set_bool_value(b);
  v.set_string_value(s);
  return v;
}

TEST(ClusterSwitches, DefaultsAndValueTypes) {
  // With a null description the caller's own default comes back; passing true tells that apart
  // from a fixed false.
  EXPECT_TRUE(GetAreACLsEnabled(nullptr, true));
  streampb::DescribeClusterResponse d;
  EXPECT_FALSE(GetAllowEveryoneIfNoAclFound(&d, false));
  // m refers to the map inside d, so the assignments below change what the getters see.
  auto& m = *d.mutable_configuration()->mutable_configuration();
  m[streampb::ClusterConfiguration::ACLS_ENABLED] = Make(Value::STRING, 0, true);
  m[streampb::ClusterConfiguration::ALLOW_EVERYONE_IF_NO_ACL_FOUND] = Make(Value::NOT_SET, 0, true);
  EXPECT_TRUE(GetAreACLsEnabled(&d, false)) << "bool_value counts whatever type is set";
  EXPECT_FALSE(GetAllowEveryoneIfNoAclFound(&d, false)) << "NOT_SET gives the default";
}

TEST(SubjectNameStrategy, FromConfig) {
  struct Case {
    Value v;
    std::string name;
    bool is_default;
  };
  // 5 and 0 lie outside 1 to 3, and UINT 2 has a valid number under the wrong type. In the last
  // row 4294967298 is cut to its low 32 bits, which leaves 2.
  const Case cases[] = {
      {Make(Value::INT, 2), "RecordNameStrategy", false},
      {Make(Value::INT, 3), "TopicRecordNameStrategy", false},
      {Make(Value::INT, 5), "TopicNameStrategy", true},
      {Make(Value::INT, 0), "TopicNameStrategy", true},
      {Make(Value::UINT, 2), "TopicNameStrategy", true},
      {Make(Value::INT, (int64_t{1} << 32) + 2), "RecordNameStrategy", false},
  };
  for (const Case& c : cases) {
    streampb::StreamConfiguration cfg;
    (*cfg.mutable_configuration())[streampb::StreamConfiguration::KEY_SUBJECT_NAME_STRATEGY] = c.v;
    auto got = GetKeySubjectNameStrategyFromConfig(&cfg);
    EXPECT_EQ(got.first, c.name) << c.v.DebugString();
    EXPECT_EQ(got.second, c.is_default) << c.v.DebugString();
    EXPECT_EQ(GetValueSubjectNameStrategyFromConfig(&cfg).second, true) << "key 9 is unset";
  }
  EXPECT_EQ(GetValueSubjectNameStrategyFromConfig(nullptr).first, "TopicNameStrategy");
  EXPECT_EQ(DescribeSubjectNameStrategy(7).error().message(), "invalid subject name strategy 7");
}

TEST(CleanupPolicy, ParsingAndDefaults) {
  auto p = NewCleanupPolicy(" Compact , Delete ");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, (CleanupPolicy{"compact,delete", false}));
  // Empty text is an error here; only the readers that take a configuration turn it into the
  // default.
  EXPECT_EQ(NewCleanupPolicy("").error().message(), "invalid cleanup policy: ");

  streampb::DescribeStreamResponse d;
  EXPECT_EQ(GetCleanupPolicy(d), (CleanupPolicy{"delete", true}));
  auto& m = *d.mutable_configuration()->mutable_configuration();
  // Each part is a known policy, but the list as a whole is none of the four accepted texts, so it
  // fails and the default comes back beside the error.
  m[streampb::StreamConfiguration::CLEANUP_POLICY] =
      Make(Value::STRING, 0, false, "compact,delete,compact");
  auto bad = CleanupPolicyFromConfig(&d.configuration());
  EXPECT_EQ(bad.second.message(),
            "cannot create cleanup policy with configuration: invalid cleanup policy: "
            "compact,delete,compact");
  EXPECT_EQ(GetCleanupPolicy(d), (CleanupPolicy{"delete", true}));
  // A wrong value type counts as no entry, so unlike the unparsable text above it gives the
  // default without an error.
  m[streampb::StreamConfiguration::CLEANUP_POLICY] = Make(Value::INT, 1, false, "compact");
  auto ignored = CleanupPolicyFromConfig(&d.configuration());
  EXPECT_FALSE(ignored.second);
  EXPECT_EQ(ignored.first, (CleanupPolicy{"delete", true}));
  m[streampb::StreamConfiguration::CLEANUP_POLICY] = Make(Value::STRING, 0, false, "COMPACT");
  EXPECT_EQ(GetCleanupPolicy(d), (CleanupPolicy{"compact", false}));
}

}  // namespace
}  // namespace vt::stream::configs
