// The metadata filter blocks read from a parsed configuration and walked over a message.

#include "morva/public/service/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "morva/internal/value/json.h"
#include "morva/public/service/impl.h"

namespace morva::pub::service {
namespace {

using testing::HasSubstr;
using vt::core::Error;
using vt::core::Result;

// Builds a spec holding both filter blocks, decodes the JSON and parses it against that spec. Both
// fields are optional, so a test can configure one block, or pass "{}" and configure neither. The
// JSON handed in has to decode, since its value is used whatever the EXPECT finds.
ParsedConfig Parsed(const std::string& json) {
  ConfigSpec spec;
  spec.Field(NewMetadataFilterField("meta").Optional())
      .Field(NewMetadataExcludeFilterField("skip").Optional());
  Result<value::Value> v = value::DecodeJSON(json);
  EXPECT_TRUE(v.ok());
  std::pair<docs::ParsedConfig, Error> pc = docs::ParsedConfigFromAny(spec.impl()->spec.Config, *v);
  EXPECT_FALSE(pc.second) << pc.second.message();
  return WrapParsed(std::move(pc.first), nullptr);
}

// Collects each walked pair as "key=value" in a set, so a comparison does not depend on the order
// in which the walk visits the keys. The callback never fails, so an error here can only come from
// the walk itself.
std::set<std::string> Walked(const MetadataFilter& f, const Message& m) {
  std::set<std::string> keys;
  Error err = f.Walk(m, [&](std::string_view k, const std::string& v) {
    keys.insert(std::string(k) + "=" + v);
    return Error();
  });
  EXPECT_FALSE(err);
  return keys;
}

// Two of the four keys pass, each by a different rule: kafka_key by its prefix,
// created_timestamp_unix by the pattern. In timestamp_unix_ms nothing stands before "timestamp"
// and "_ms" follows "unix", so a pattern that wants a leading underscore and the end of the key
// finds nothing there.
TEST(MetadataFilters, IncludeByPrefixOrPattern) {
  Message m("x");
  m.MetaSet("kafka_key", "k");
  m.MetaSet("created_timestamp_unix", "1");
  m.MetaSet("timestamp_unix_ms", "2");
  m.MetaSet("other", "o");
  Result<MetadataFilter> f = FieldMetadataFilter(Parsed(R"({"meta": {"include_prefixes": ["kafka_"],
                          "include_patterns": ["_timestamp_unix$"]}})"),
                                                 {"meta"});
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_FALSE(f->IsEmpty());
  EXPECT_EQ(Walked(*f, m), (std::set<std::string>{"created_timestamp_unix=1", "kafka_key=k"}));
  // Unanchored, a pattern finds a key that merely contains it.
  Result<MetadataFilter> contains =
      FieldMetadataFilter(Parsed(R"({"meta": {"include_patterns": ["stamp"]}})"), {"meta"});
  ASSERT_TRUE(contains.ok());
  EXPECT_TRUE(contains->Match("timestamp_unix_ms"));

  // Configured but empty, and missing: nothing matches, nothing is walked.
  Result<MetadataFilter> empty = FieldMetadataFilter(Parsed(R"({"meta": {}})"), {"meta"});
  ASSERT_TRUE(empty.ok());
  // A block that is present but lists nothing still reads without error and reports itself empty,
  // just as a default-made filter does below.
  EXPECT_TRUE(empty->IsEmpty());
  EXPECT_TRUE(Walked(*empty, m).empty());
  MetadataFilter missing;
  EXPECT_TRUE(missing.IsEmpty());
  EXPECT_FALSE(missing.Match("kafka_key"));
  EXPECT_TRUE(Walked(missing, m).empty());

  // A walk ends at fn's first error.
  int calls = 0;
  // The filter matches two keys of this message, so a count of one shows that the second was not
  // visited after the error.
  Error stop = f->Walk(m, [&](std::string_view, const std::string&) {
    calls++;
    return Error("stop");
  });
  EXPECT_EQ(stop.message(), "stop");
  EXPECT_EQ(calls, 1);
}

TEST(MetadataFilters, ErrorsAndExcludes) {
  // An unclosed group does not compile as a pattern, and the failure comes back when the field is
  // read, before there is a filter to match with.
  Result<MetadataFilter> bad =
      FieldMetadataFilter(Parsed(R"({"meta": {"include_patterns": ["("]}})"), {"meta"});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), HasSubstr("failed to compile regexp \"(\": "));
  // Reading a path that the configuration does not hold is an error, not a missing filter.
  EXPECT_EQ(FieldMetadataFilter(Parsed("{}"), {"nothing"}).error().message(),
            "field 'nothing' was not found in the config");

  Message m("x");
  m.MetaSet("a_1", "1");
  m.MetaSet("b_1", "2");
  Result<MetadataExcludeFilter> ex =
      FieldMetadataExcludeFilter(Parsed(R"({"skip": {"exclude_prefixes": ["a_"]}})"), {"skip"});
  ASSERT_TRUE(ex.ok());
  std::set<std::string> keys;
  Error err = ex->Walk(m, [&](std::string_view k, const std::string&) {
    keys.insert(std::string(k));
    return Error();
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(keys, (std::set<std::string>{"b_1"}));
  // The empty prefix excludes every key.
  Result<MetadataExcludeFilter> all =
      FieldMetadataExcludeFilter(Parsed(R"({"skip": {"exclude_prefixes": [""]}})"), {"skip"});
  ASSERT_TRUE(all.ok());
  // The set still holds b_1 from the walk before; left there, it would fail the check for
  // emptiness.
  keys.clear();
  err = all->Walk(m, [&](std::string_view k, const std::string&) {
    keys.insert(std::string(k));
    return Error();
  });
  EXPECT_TRUE(keys.empty());
}

// The mutable walks hand over the values as stored (a number stays a number) and select the
// keys their text walks select; a missing filter calls nothing; fn's first error ends them.
TEST(MetadataFilters, WalkMutKeepsStoredValues) {
  Message m("x");
  // One number, one array and one text value: a walk that turned values into text would fail the
  // type check on the first and the comparison on the second.
  m.MetaSetMut("kafka_offset", Value::Int(42));
  m.MetaSetMut("kafka_tags", Value::Array({Value::String("a")}));
  m.MetaSet("other", "o");
  // The two filters reach the same two keys from opposite sides, one by including "kafka_" and the
  // other by leaving out "other", so one set of checks serves both.
  Result<MetadataFilter> inc =
      FieldMetadataFilter(Parsed(R"({"meta": {"include_prefixes": ["kafka_"]}})"), {"meta"});
  Result<MetadataExcludeFilter> ex =
      FieldMetadataExcludeFilter(Parsed(R"({"skip": {"exclude_prefixes": ["other"]}})"), {"skip"});
  ASSERT_TRUE(inc.ok() && ex.ok());

  struct Case {
    const char* name;
    std::function<Error(const MetaWalkMutFn&)> walk;
  };
  // The lambdas hold references to the message and both filters, which therefore have to outlive
  // the table.
  const Case cases[] = {
      {"include", [&](const MetaWalkMutFn& fn) { return inc->WalkMut(m, fn); }},
      {"exclude", [&](const MetaWalkMutFn& fn) { return ex->WalkMut(m, fn); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, Value> seen;
    Error err = c.walk([&](std::string_view k, const Value& v) {
      seen.emplace(std::string(k), v);
      return Error();
    });
    EXPECT_FALSE(err);
    // This check stops the test on a wrong count, because the lookups below use operator[], which
    // would quietly add a default value for an absent key.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen["kafka_offset"].GetType(), Value::Type::kInt);
    EXPECT_EQ(seen["kafka_offset"].GetInt(), 42);
    EXPECT_EQ(seen["kafka_tags"], Value::Array({Value::String("a")}));

    int calls = 0;
    Error stop = c.walk([&](std::string_view, const Value&) {
      calls++;
      return Error("stop");
    });
    EXPECT_EQ(stop.message(), "stop");
    EXPECT_EQ(calls, 1);
  }

  int calls = 0;
  // Returns no error, so a count of zero means that the callback was not called, not that a walk
  // was cut short.
  auto count = [&](std::string_view, const Value&) {
    calls++;
    return Error();
  };
  EXPECT_FALSE(MetadataFilter().WalkMut(m, count));
  EXPECT_FALSE(MetadataExcludeFilter().WalkMut(m, count));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace morva::pub::service
