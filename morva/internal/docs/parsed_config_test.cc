#include "morva/internal/docs/parsed_config.h"

#include <gtest/gtest.h>

#include "morva/internal/value/json.h"

namespace morva::docs {
namespace {

using value::Value;

ParsedConfig FromJSON(std::string_view json) {
  auto v = value::DecodeJSON(json, {.use_number = false});
  EXPECT_TRUE(v.ok()) << v.error().message();
  return ParsedConfig(*v, 4);
}

TEST(ParsedConfigTest, TypedAccessorsNameTheDottedPath) {
  ParsedConfig root = FromJSON(
      R"({"logger":{"level":"INFO","n":3.9,"t":true,"nil":null,"m":{"a":"b"},"bad":{"a":1},
          "file":{"path":"x"}}})");
  ParsedConfig conf = root.Namespace({"logger"});
  EXPECT_EQ(*conf.FieldString({"level"}), "INFO");
  EXPECT_EQ(*conf.FieldInt({"n"}), 3);
  EXPECT_EQ(*conf.FieldBool({"t"}), true);
  EXPECT_EQ((*conf.FieldStringMap({"m"})), (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_EQ(*conf.Namespace({"file"}).FieldString({"path"}), "x");
  EXPECT_EQ(conf.Line(), 4);
  EXPECT_EQ(conf.Namespace({"file"}).Line(), 4);

  struct Bad {
    vt::core::Error err;
    const char* want;
  };
  const Bad bad[] = {
      {conf.FieldString({"missing"}).error(), "field 'logger.missing' was not found in the config"},
      {conf.Namespace({"file"}).FieldBool({"rotate"}).error(),
       "field 'logger.file.rotate' was not found in the config"},
      {conf.FieldString({"n"}).error(), "expected field 'logger.n' to be a string, got float64"},
      {conf.FieldString({"nil"}).error(), "expected field 'logger.nil' to be a string, got null"},
      {conf.FieldBool({"level"}).error(), "expected field 'logger.level' to be a bool, got string"},
      {conf.FieldInt({"level"}).error(), "expected field 'logger.level' to be an int, got string"},
      {conf.FieldStringMap({"level"}).error(),
       "expected field 'logger.level' to be a string map, got string"},
      {conf.FieldStringMap({"bad"}).error(),
       "expected field 'logger.bad' to be a string map, found an element of type float64"},
  };
  for (const Bad& b : bad) EXPECT_EQ(b.err.message(), b.want);

  // A null value exists; the raw tree ignores the prefix.
  EXPECT_TRUE(conf.Contains({"nil"}));
  EXPECT_TRUE(conf.Raw().is(value::Kind::kObject));
  EXPECT_EQ(conf.Raw().object().count(std::string_view("logger")), 1u);
}

TEST(ParsedConfigTest, PathLookup) {
  ParsedConfig conf =
      FromJSON(R"({"inputs":[{"label":"a"},{"x":1},{"label":"c"}],"empty":[],"s":"t"})");
  auto [labels, ok] = conf.Field({"inputs", "*", "label"});
  ASSERT_TRUE(ok);
  ASSERT_EQ(labels.array().size(), 2u);
  EXPECT_EQ(labels.array()[1].str(), "c");
  EXPECT_FALSE(conf.Contains({"empty", "*"}));
  EXPECT_TRUE(conf.Contains({"inputs", "*"}));
  EXPECT_EQ(conf.Field({"inputs", "01", "x"}).first.float_value(), 1);
  for (const char* idx : {"-1", "x", "3"}) EXPECT_FALSE(conf.Contains({"inputs", idx})) << idx;
  EXPECT_FALSE(conf.Contains({"s", "t"}));

  ParsedConfig lost = conf.Namespace({"nowhere"});
  EXPECT_TRUE(lost.Field({}).second);
  EXPECT_TRUE(lost.Field({}).first.is_null());
  EXPECT_FALSE(lost.Contains({"s"}));
  EXPECT_EQ(lost.FullDotPath({"a", "b"}), "nowhere.a.b");
  EXPECT_EQ(conf.FullDotPath({}), "");
}

}  // namespace
}  // namespace morva::docs
