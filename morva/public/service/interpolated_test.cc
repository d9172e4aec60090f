// Interpolated strings and mapping fields as a plug-in reads them.

#include "morva/public/service/interpolated.h"

#include <gtest/gtest.h>

#include <string>

#include "morva/internal/tarquish/startup.h"
#include "morva/internal/value/json.h"
#include "morva/public/service/test_util.h"
#include "morva/public/tarquish/executor.h"

namespace morva::pub::service {
namespace {

using vt::core::Result;

// Starts the mapping language before the suite's first test, as these tests parse and run queries.
// The static local runs the start once per process, so a repeated suite setup checks the first
// outcome again instead of starting twice.
class InterpolatedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const vt::core::Error started = morva::tarquish::Start(morva::tarquish::DefaultSteps());
    ASSERT_FALSE(started) << started.message();
  }
};

TEST_F(InterpolatedTest, StaticTextQueriesAndFailures) {
  Result<InterpolatedString> plain = NewInterpolatedString("just text");
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(plain->Static(), std::make_pair(std::string("just text"), true));

  Result<InterpolatedString> id = NewInterpolatedString("id-${! this.id }-of-${! batch_size() }");
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id->Static(), std::make_pair(std::string(), false));
  // The id is a number, yet it lands in the text as plain digits: 7 gives "id-7-of-1", with 1 the
  // size of the leased batch.
  Message m(R"({"id": 7})");
  Result<std::string> s = id->TryString(m);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // Batch functions see the message alone.
  EXPECT_EQ(*s, "id-7-of-1");
  EXPECT_EQ(id->Bytes(m), "id-7-of-1");

  // Parses well, since nothing is evaluated yet; the failure comes only with a message that has no
  // "missing" to convert. String then hides as empty text what TryString reports.
  Result<InterpolatedString> failing = NewInterpolatedString("${! this.missing.number() }");
  ASSERT_TRUE(failing.ok()) << failing.error().message();
  EXPECT_FALSE(failing->TryString(m).ok());
  EXPECT_EQ(failing->String(m), "");
  // The query is never closed, so this fails at parsing, before any message is involved.
  EXPECT_FALSE(NewInterpolatedString("${! this.id ").ok());
}

TEST_F(InterpolatedTest, FieldsCompileOrNameThePath) {
  ConfigSpec spec;
  spec.Field(NewObjectField("out", {NewInterpolatedStringField("path"), NewTarquishField("map")}));
  EXPECT_TRUE(spec.impl()->spec.Config.Children[0].Children[0].Interpolated);
  EXPECT_TRUE(spec.impl()->spec.Config.Children[0].Children[1].Tarquish);

  ParsedConfig good = ParsedJSON(
      spec, R"({"out": {"path": "${! this.id }.txt", "map": "root.doubled = this.id * 2"}})");
  Result<InterpolatedString> path = FieldInterpolatedString(good, {"out", "path"});
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(path->String(Message(R"({"id": "a"})")), "a.txt");
  Result<std::shared_ptr<pub::tarquish::Executor>> map = FieldTarquish(good, {"out", "map"});
  ASSERT_TRUE(map.ok()) << map.error().message();
  // Query takes a bare value with no message around it: 21 * 2 gives 42, and the result holds only
  // what the mapping assigned, so id is gone.
  Result<value::Value> in = value::DecodeJSON(R"({"id": 21})");
  ASSERT_TRUE(in.ok());
  Result<value::Value> mapped = (*map)->Query(*in);
  ASSERT_TRUE(mapped.ok()) << mapped.error().message();
  Result<std::string> text = value::EncodeJSON(*mapped);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"doubled":42})");

  // ParsedJSON accepts both broken texts; they are compiled only when the fields are read, which
  // is where the errors are expected.
  ParsedConfig bad =
      ParsedJSON(spec, R"({"out": {"path": "${! this.id ", "map": "root = this.("}})");
  Result<InterpolatedString> bad_path = FieldInterpolatedString(bad, {"out", "path"});
  ASSERT_FALSE(bad_path.ok());
  // rfind from position 0 can match only at the start, so this pins the prefix and leaves the
  // parser's own wording free.
  EXPECT_EQ(bad_path.error().message().rfind("failed to parse interpolated field 'out.path': ", 0),
            0u)
      << bad_path.error().message();
  Result<std::shared_ptr<pub::tarquish::Executor>> bad_map = FieldTarquish(bad, {"out", "map"});
  ASSERT_FALSE(bad_map.ok());
  EXPECT_EQ(bad_map.error().message().rfind("failed to parse tarquish mapping 'out.map': ", 0), 0u)
      << bad_map.error().message();
  // No such field: the lookup fails before there is a text to parse.
  EXPECT_FALSE(FieldInterpolatedString(good, {"out", "nope"}).ok());
}

TEST_F(InterpolatedTest, MapsAndListsCompileEachValue) {
  ConfigSpec spec;
  // keys is a plain string list without the interpolated flag, and its items are still compiled,
  // as the reader decides that and not the field.
  spec.Field(NewInterpolatedStringMapField("headers"))
      .Field(NewStringListField("keys"))
      .Field(NewInterpolatedStringEnumField("mode", {"a", "b"}));
  EXPECT_TRUE(spec.impl()->spec.Config.Children[0].Interpolated);
  EXPECT_TRUE(spec.impl()->spec.Config.Children[2].Interpolated);
  EXPECT_EQ(spec.impl()->spec.Config.Children[2].Options, (std::vector<std::string>{"a", "b"}));

  ParsedConfig good = ParsedJSON(
      spec, R"({"headers": {"x": "${! this.id }", "y": "static"}, "keys": ["k-${! this.id }", "z"],
                "mode": "a"})");
  Result<std::map<std::string, InterpolatedString>> headers =
      FieldInterpolatedStringMap(good, {"headers"});
  ASSERT_TRUE(headers.ok()) << headers.error().message();
  Message m(R"({"id": 3})");
  ASSERT_EQ(headers->size(), 2u);
  EXPECT_EQ(headers->at("x").String(m), "3");
  EXPECT_EQ(headers->at("y").Static(), std::make_pair(std::string("static"), true));
  Result<std::vector<InterpolatedString>> keys = FieldInterpolatedStringList(good, {"keys"});
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].String(m), "k-3");
  EXPECT_EQ((*keys)[1].String(m), "z");

  // In the list, "fine" compiles but the second item fails, and the whole list is given up with
  // it; no partial result is returned.
  ParsedConfig bad = ParsedJSON(
      spec, R"({"headers": {"x": "${! this.id "}, "keys": ["fine", "${! nope( "], "mode": "a"})");
  Result<std::map<std::string, InterpolatedString>> bad_map =
      FieldInterpolatedStringMap(bad, {"headers"});
  ASSERT_FALSE(bad_map.ok());
  // The map's path, not the key.
  EXPECT_EQ(bad_map.error().message().rfind("failed to parse interpolated field 'headers': ", 0),
            0u)
      << bad_map.error().message();
  Result<std::vector<InterpolatedString>> bad_list = FieldInterpolatedStringList(bad, {"keys"});
  ASSERT_FALSE(bad_list.ok());
  // The list wraps the sentinel, so its error can be matched with Is; the map's error is checked
  // by its message.
  EXPECT_TRUE(vt::core::Is(bad_list.error(), ErrInvalidInterpolation()))
      << bad_list.error().message();
  EXPECT_EQ(bad_list.error().message().rfind("failed to parse interpolated field 'keys': ", 0), 0u)
      << bad_list.error().message();
}

}  // namespace
}  // namespace morva::pub::service
