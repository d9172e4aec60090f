/*
 * Tests the parsing of topic lists and partition expressions by comparing text. Show and Join
 * print the two halves of a result, so a table row can state what it expects as plain strings.
 * Separate tests cover the switch for explicit offsets, the partial result left by a failure, and
 * the causes kept inside an error.
 */
#include "morva/internal/impl/kafka/topics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::impl::kafka {
namespace {

// The partitions as "topic:partition@offset ..." in key order, "-" when there is no map, and a
// topic without partitions as "topic:".
std::string Show(const std::optional<PartitionOffsets>& partitions) {
  // A missing map prints "-" and a map without topics prints an empty string, so the two can be
  // told apart.
  if (!partitions) return "-";
  std::string s;
  for (const auto& [topic, offsets] : *partitions) {
    // The inner loop prints nothing for a topic without partitions; this branch keeps it visible,
    // as "foo:" for the entry "foo:3-1".
    if (offsets.empty()) s += (s.empty() ? "" : " ") + topic + ":";
    for (const auto& [p, offset] : offsets) {
      s += (s.empty() ? "" : " ") + topic + ":" + std::to_string(p) + "@" + std::to_string(offset);
    }
  }
  return s;
}

std::string Join(const std::vector<std::string>& topics) {
  std::string s;
  for (const std::string& t : topics) s += (s.empty() ? "" : ",") + t;
  return s;
}

TEST(TopicsTest, ParseTopics) {
  struct Case {
    std::vector<std::string> list;
    bool allow_offsets;
    std::string topics;      // plain topics, comma-joined
    std::string partitions;  // Show() of the map
    // The exact message expected; empty means the list must parse.
    std::string error;
  };
  // The "@-1" offsets come from the default passed in the loop below. The map is sorted by topic,
  // so "foo:0,bar:1-3" prints bar before foo.
  const Case cases[] = {
      {{}, true, "", "-", ""},
      {{" , ,", ""}, true, "", "-", ""},
      {{"foo", "bar"}, true, "foo,bar", "-", ""},
      {{" foo , bar ,foo"}, true, "foo,bar,foo", "-", ""},
      {{"foo:0,bar:1-3"}, true, "", "bar:1@-1 bar:2@-1 bar:3@-1 foo:0@-1", ""},
      {{" foo :2", "baz"}, true, "baz", "foo:2@-1", ""},
      {{"foo:3-1"}, true, "", "foo:", ""},
      {{"foo:0:100", "foo:0"}, true, "", "foo:0@100", ""},
      {{"foo:0", "foo:0-1:100"}, true, "", "foo:0@100 foo:1@100", ""},
      {{"foo:0:5,foo:0:7"}, true, "", "foo:0@7", ""},
      {{"foo:0:-2"}, true, "", "foo:0@-2", ""},
      {{"foo:-3--1"},
       true,
       "",
       "-",
       "partition '-3--1' is invalid, only one range can be specified"},
      {{"foo: 0"},
       true,
       "",
       "-",
       "failed to parse partition number: parsing \" 0\" as an integer: invalid syntax"},
      {{"foo:-1"},
       true,
       "",
       "-",
       "failed to parse start of range: parsing \"\" as an integer: invalid syntax"},
      {{"foo:1-x"},
       true,
       "",
       "-",
       "failed to parse end of range: parsing \"x\" as an integer: invalid syntax"},
      {{"foo:2147483648"},
       true,
       "",
       "-",
       "failed to parse partition number: parsing \"2147483648\" as an integer: value out of "
       "range"},
      {{"foo:"}, true, "", "-", "empty partition expression"},
      {{"foo:1-2-3"},
       true,
       "",
       "-",
       "partition '1-2-3' is invalid, only one range can be specified"},
      {{"foo:0:x"}, true, "", "-", "parsing \"x\" as an integer: invalid syntax"},
      {{"foo:0:1:2"},
       true,
       "",
       "-",
       "topic 'foo:0:1:2' is invalid, only one partition and an optional offset should be "
       "specified"},
      {{"foo:0:5"},
       false,
       "",
       "-",
       "topic 'foo:0:5' is invalid, explicit offsets are not supported by this input"},
      {{"foo:0-2147483647"},
       true,
       "",
       "-",
       "partition '0-2147483647' is invalid, a range may name at most 1048576 partitions"},
  };
  for (const Case& c : cases) {
    // A new result for each row, so that an outcome cannot carry over to the next one.
    TopicList got;
    vt::core::Error err = parseTopics(c.list, -1, c.allow_offsets, &got);
    const std::string name = Join(c.list);
    EXPECT_EQ(err.message(), c.error) << name;
    // Rows that expect an error stop here, so their topics and partitions columns are not
    // compared.
    if (!c.error.empty()) continue;
    EXPECT_EQ(Join(got.topics), c.topics) << name;
    EXPECT_EQ(Show(got.partitions), c.partitions) << name;
  }
}

// With explicit offsets switched off, an entry without an offset still parses and takes the
// default. That default is -2 here, unlike the -1 of the table, which shows that it comes from the
// argument.
TEST(TopicsTest, ExplicitOffsetsAreAllowedOnlyWhereTheInputSaysSo) {
  TopicList got;
  // An Error tests true when it holds a failure, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(parseTopics({"foo:1"}, -2, false, &got));
  EXPECT_EQ(Show(got.partitions), "foo:1@-2");
  // What was read before a failing entry stays in the result.
  EXPECT_TRUE(parseTopics({"a,b:0", "c:0:9"}, -2, false, &got));
  // Both pieces of the first string were stored; "c:0:9" is refused before it reaches the map, so
  // c does not appear.
  EXPECT_EQ(Join(got.topics), "a");
  EXPECT_EQ(Show(got.partitions), "b:0@-2");
}

TEST(TopicsTest, ParsePartitionsCausesStayInspectable) {
  vt::core::Result<std::vector<int32_t>> r = parsePartitions("5-x");
  ASSERT_FALSE(r.ok());
  // The outer message tells which end of the range failed, and the number parser's own error stays
  // reachable as its one cause.
  ASSERT_EQ(r.error().causes().size(), 1u);
  EXPECT_EQ(r.error().causes()[0].message(), "parsing \"x\" as an integer: invalid syntax");
  // A single number takes the path without a range and gives a list of one.
  r = parsePartitions("7");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::vector<int32_t>{7});
}

}  // namespace
}  // namespace morva::impl::kafka
