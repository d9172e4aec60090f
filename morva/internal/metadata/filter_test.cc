/*
 * Exercises both metadata filters and the field descriptions that document them. The filter tests
 * build a filter from its configuration struct, run it over a small message part and compare the
 * keys that came through. They also cover the ends of the range: no rules, an empty prefix, an
 * early stop by the callback and patterns that do not compile.
 */
#include "morva/internal/metadata/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morva/internal/value/coerce.h"

namespace morva::metadata {
namespace {

using value::Value;

// Lists what passes as key=value, in the order of the walk. The callback never fails, so an error
// from IterStr would have to come from the walk itself.
std::vector<std::string> Passed(const IncludeFilter& f, const message::Part& p) {
  std::vector<std::string> keys;
  EXPECT_FALSE(f.IterStr(p, [&](std::string_view k, const std::string& v) {
    keys.push_back(std::string(k) + "=" + v);
    return vt::core::Error();
  }));
  return keys;
}

// Each key gets the same value, so results differ by key alone.
message::Part WithKeys(std::initializer_list<std::string_view> keys) {
  message::Part p;
  for (std::string_view k : keys) p.MetaSetMut(k, Value::String("v"));
  return p;
}

TEST(MetadataFilterTest, Include) {
  auto empty = IncludeFilterConfig{}.CreateFilter();
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->IsSet());
  EXPECT_TRUE(Passed(*empty, WithKeys({"a", "b"})).empty());

  auto prefix = IncludeFilterConfig{{"kafka_"}, {}}.CreateFilter();
  ASSERT_TRUE(prefix.ok());
  EXPECT_TRUE(prefix->IsSet());
  // Kafka_key fails on case, and kafka is one character shorter than the prefix.
  EXPECT_EQ(Passed(*prefix, WithKeys({"kafka_key", "Kafka_key", "kafka"})),
            std::vector<std::string>{"kafka_key=v"});

  auto pattern = IncludeFilterConfig{{}, {"_timestamp_unix$"}}.CreateFilter();
  ASSERT_TRUE(pattern.ok());
  EXPECT_TRUE(pattern->Match("kafka_timestamp_unix"));
  // The $ ties the pattern to the end of the key, so the _ms suffix prevents a match.
  EXPECT_FALSE(pattern->Match("kafka_timestamp_unix_ms"));
  auto unanchored = IncludeFilterConfig{{}, {"time"}}.CreateFilter();
  EXPECT_TRUE(unanchored->Match("kafka_timestamp"));

  message::Part p;
  p.MetaSetMut("x_big", Value::Float(1e21));
  p.MetaSetMut("x_int", Value::Int(3));
  p.MetaSetMut("y", Value::Int(4));
  auto both = IncludeFilterConfig{{"x_"}, {"^y$"}}.CreateFilter();
  // The first two keys pass by prefix and y only by pattern; the float 1e21 arrives as the text
  // 1e+21.
  EXPECT_EQ(Passed(*both, p), (std::vector<std::string>{"x_big=1e+21", "x_int=3", "y=4"}));

  int calls = 0;
  EXPECT_EQ(both->Iter(p,
                       [&](std::string_view, const Value&) {
                         ++calls;
                         return vt::core::Error("stop");
                       })
                .message(),
            "stop");
  // Three keys would match, but the error from the first call ends the walk.
  EXPECT_EQ(calls, 1);
}

TEST(MetadataFilterTest, PatternsThatDoNotCompile) {
  // The first pattern compiles and the second does not, so the message names the second and the
  // third is never reached.
  auto bad = IncludeFilterConfig{{}, {"ok", "(", "[also bad"}}.CreateFilter();
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("failed to compile regexp \"(\": "))
      << bad.error().message();
  // The pattern holds a real tab, which %q writes as a backslash and t in the message.
  auto quoted = IncludeFilterConfig{{}, {"a\t("}}.CreateFilter();
  ASSERT_FALSE(quoted.ok());
  EXPECT_TRUE(quoted.error().message().starts_with("failed to compile regexp \"a\\t(\": "));
}

TEST(MetadataFilterTest, Exclude) {
  auto f = ExcludeFilterConfig{{"x_", "y_"}}.Filter();
  ASSERT_TRUE(f.ok());
  std::vector<std::string> keys;
  EXPECT_FALSE(f->Iter(WithKeys({"x_1", "y_2", "z_3", "x"}), [&](std::string_view k, const Value&) {
    keys.emplace_back(k);
    return vt::core::Error();
  }));
  // The key x is shorter than x_, so it passes. It was set after z_3 yet comes first, so the walk
  // follows key order, not insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "z_3"}));
  auto everything = ExcludeFilterConfig{{""}}.Filter();
  EXPECT_FALSE(everything->Match("anything"));
  EXPECT_TRUE(ExcludeFilterConfig{}.Filter()->Match("anything"));
}

TEST(MetadataFilterTest, FieldSpecs) {
  const docs::FieldSpecs include = IncludeFilterDocs();
  ASSERT_EQ(include.size(), 2u);
  EXPECT_EQ(include[0].Name, "include_prefixes");
  EXPECT_EQ(include[0].Description,
            "Provide a list of explicit metadata key prefixes to match against.");
  EXPECT_EQ(include[1].Name, "include_patterns");
  EXPECT_EQ(include[1].Description,
            "Provide a list of explicit metadata key regular expression (re2) patterns to match "
            "against.");
  const docs::FieldSpecs exclude = ExcludeFilterFields();
  ASSERT_EQ(exclude.size(), 1u);
  EXPECT_EQ(exclude[0].Name, "exclude_prefixes");
  EXPECT_EQ(exclude[0].Description,
            "Provide a list of explicit metadata key prefixes to be excluded when adding metadata "
            "to sent messages.");
  EXPECT_TRUE(exclude[0].Examples.empty());
  std::vector<std::string> examples;
  for (const auto& e : include[0].Examples) examples.push_back(value::IToString(e));
  EXPECT_EQ(examples,
            (std::vector<std::string>{R"(["foo_","bar_"])", R"(["kafka_"])", R"(["content-"])"}));
  EXPECT_EQ(value::IToString(include[1].Examples[1]), R"(["_timestamp_unix$"])");
  for (const auto& f : {include[0], include[1], exclude[0]}) {
    EXPECT_EQ(f.Type, "string");
    EXPECT_EQ(f.Kind, "array");
    ASSERT_TRUE(f.Default.has_value());
    EXPECT_EQ(value::IToString(*f.Default), "[]");
  }
  // A string field is scalar by default, so the array kind above comes from the Array() call in
  // the specs.
  EXPECT_EQ(docs::FieldString("f", "d").Kind, "scalar");
}

}  // namespace
}  // namespace morva::metadata
