/*
 * Exercises configuration views from decoded text through typed reads to exact error wording. Four
 * of the five tests decode a JSON literal into a root view and read it directly or through
 * narrowed views, so one tree backs many lookups. Messages count as behaviour: they are compared
 * in full, with dotted path and type found, except where a parser's own detail follows. The last
 * test enters through ParsedConfigFromAny instead, where field specs supply defaults and
 * conversion can fail before any field is read.
 */
#include "morva/internal/docs/parsed_config.h"

#include <gtest/gtest.h>

#include "morva/internal/docs/conversion.h"
#include "morva/internal/value/json.h"
#include "morva/internal/yaml/value.h"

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
  // The fraction is cut off, not rounded: 3.9 gives 3, where rounding would give 4.
  EXPECT_EQ(*conf.FieldInt({"n"}), 3);
  EXPECT_EQ(*conf.FieldBool({"t"}), true);
  EXPECT_EQ((*conf.FieldStringMap({"m"})), (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_EQ(*conf.Namespace({"file"}).FieldString({"path"}), "x");
  EXPECT_EQ(conf.Line(), 4);
  // A narrowed view reports the line of the tree it came from, not one for the nested object.
  EXPECT_EQ(conf.Namespace({"file"}).Line(), 4);

  struct Bad {
    vt::core::Error err;
    const char* want;
  };
  // Each row's error is produced while the table is built and compared in the loop afterwards. The
  // rotate row shows that prefixes add up: logger, then file, then the missing key.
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
  // The wildcard collects label from the elements that have one. The middle element, {"x":1},
  // lacks it and is passed over without failing the lookup, so two values come back and index 1
  // holds c.
  auto [labels, ok] = conf.Field({"inputs", "*", "label"});
  ASSERT_TRUE(ok);
  ASSERT_EQ(labels.array().size(), 2u);
  EXPECT_EQ(labels.array()[1].str(), "c");
  // A wildcard over an empty array counts as not found, while the same wildcard over three
  // elements is found.
  EXPECT_FALSE(conf.Contains({"empty", "*"}));
  EXPECT_TRUE(conf.Contains({"inputs", "*"}));
  // Index text is read as a decimal number, so 01 selects element 1, the one holding x.
  EXPECT_EQ(conf.Field({"inputs", "01", "x"}).first.float_value(), 1);
  // Valid indexes are 0 to 2, so 3 is one past the end. A negative index and text that is no
  // number miss in the same way.
  for (const char* idx : {"-1", "x", "3"}) EXPECT_FALSE(conf.Contains({"inputs", idx})) << idx;
  // s holds text, and a path cannot descend into a scalar.
  EXPECT_FALSE(conf.Contains({"s", "t"}));

  // Narrowing to a path that does not exist succeeds and yields a view of null. The empty path
  // then finds that null itself, a key below it misses, and the dotted path still carries the
  // prefix for later messages.
  ParsedConfig lost = conf.Namespace({"nowhere"});
  EXPECT_TRUE(lost.Field({}).second);
  EXPECT_TRUE(lost.Field({}).first.is_null());
  EXPECT_FALSE(lost.Contains({"s"}));
  EXPECT_EQ(lost.FullDotPath({"a", "b"}), "nowhere.a.b");
  EXPECT_EQ(conf.FullDotPath({}), "");
}

// Folds a result into one string so that successes and failures share a table column. The calls
// spell out T because a lambda converts to the function pointer only when T is not deduced from
// it.
template <class T>
std::string Show(const vt::core::Result<T>& r, std::string (*fmt)(const T&)) {
  return r.ok() ? fmt(*r) : "error: " + r.error().message();
}

template <class C>
std::string Join(const C& c) {
  std::string out;
  for (const auto& e : c) out += (out.empty() ? "" : " ") + std::to_string(e);
  return out;
}

TEST(ParsedConfigTest, NumbersListsAndMaps) {
  ParsedConfig c = FromJSON(R"({"f":3.9,"nf":-3.9,"i":2,"s":"5","s15":"1.5",
      "ints":["5","0x10","010","1_000",7,2.0],"fracs":[1.5],"big":[18446744073709551615],
      "imap":{"a":"0b11","b":4},"flist":[1,"2"],"fmap":{"a":1},
      "lol":[["a"],5,[]],"lolbad":[["a",3]],"objs":[{"name":"x"},{}],"grid":[[{"a":1}],3],
      "m":{"k":{"v":1}}})");
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {Show<int64_t>(c.FieldInt({"f"}), [](const int64_t& i) { return std::to_string(i); }), "3"},
      {Show<int64_t>(c.FieldInt({"nf"}), [](const int64_t& i) { return std::to_string(i); }), "-3"},
      {Show<int64_t>(c.FieldInt({"s"}), [](const int64_t& i) { return std::to_string(i); }),
       "error: expected field 's' to be an int, got string"},
      {Show<double>(c.FieldFloat({"i"}), [](const double& d) { return std::to_string(d); }),
       "2.000000"},
      {Show<double>(c.FieldFloat({"s15"}), [](const double& d) { return std::to_string(d); }),
       "error: expected field 's15' to be a float, got string"},
      {Show<std::vector<int64_t>>(c.FieldIntList({"ints"}), Join), "5 16 8 1000 7 2"},
      {Show<std::vector<int64_t>>(c.FieldIntList({"fracs"}), Join),
       "error: expected field 'fracs' to be an integer list, found an element of type float64"},
      {Show<std::vector<int64_t>>(c.FieldIntList({"s"}), Join),
       "error: expected field 's' to be an integer list, got string"},
      {Show<std::map<std::string, int64_t>>(c.FieldIntMap({"imap"}),
                                            [](const std::map<std::string, int64_t>& m) {
                                              // Map values follow the same literal rules as list
                                              // elements: the text 0b11 is binary for 3, and the
                                              // JSON number 4 stays 4.
                                              return std::to_string(m.at("a")) + " " +
                                                     std::to_string(m.at("b"));
                                            }),
       "3 4"},
      {Show<std::vector<double>>(c.FieldFloatList({"flist"}), Join),
       "error: expected field 'flist' to be an float list, found an element of type string"},
      {Show<std::map<std::string, double>>(
           c.FieldFloatMap({"s"}),
           [](const std::map<std::string, double>&) { return std::string(); }),
       "error: expected field 's' to be an float map, got string"},
      {Show<std::vector<std::vector<std::string>>>(
           c.FieldStringListOfLists({"lol"}),
           [](const std::vector<std::vector<std::string>>& l) {
             // The outer elements are ["a"], 5 and []. The scalar 5 becomes an empty list instead
             // of failing, so the summary reads 3 rows, first entry a, 0 entries in the second
             // row.
             return std::to_string(l.size()) + ":" + l[0][0] + ":" + std::to_string(l[1].size());
           }),
       "3:a:0"},
      {Show<std::vector<std::vector<std::string>>>(
           c.FieldStringListOfLists({"lolbad"}),
           [](const std::vector<std::vector<std::string>>&) { return std::string(); }),
       "error: expected field 'lolbad' to be a string list, found an element of type float64"},
      {Show<std::vector<std::string>>(
           c.FieldStringList({"ints"}),
           [](const std::vector<std::string>&) { return std::string(); }),
       "error: expected field 'ints' to be a string list, found an element of type float64"},
  };
  for (const Case& k : cases) EXPECT_EQ(k.got, k.want);
  // An unsigned integer beyond the signed range is no integer element, while FieldInt takes it
  // bit for bit.
  value::Object big;
  // 1 << 63 is 9223372036854775808, one more than INT64_MAX. It is built with Value::Uint because
  // the JSON helper would decode it as a float.
  big.emplace(value::Bytes("big"), Value::MakeArray({Value::Uint(uint64_t{1} << 63)}));
  big.emplace(value::Bytes("one"), Value::Uint(uint64_t{1} << 63));
  ParsedConfig b(Value::MakeObject(big));
  EXPECT_EQ(b.FieldIntList({"big"}).error().message(),
            "expected field 'big' to be an integer list, found an element of type uint64");
  // Read as signed, the same 64 bits have only the sign bit set, which is INT64_MIN.
  EXPECT_EQ(*b.FieldInt({"one"}), INT64_MIN);

  // Children: no line, paths inside the element only.
  auto objs = c.FieldObjectList({"objs"});
  ASSERT_TRUE(objs.ok());
  ASSERT_EQ(objs->size(), 2u);
  EXPECT_FALSE((*objs)[0].Line().has_value());
  EXPECT_EQ(*(*objs)[0].FieldString({"name"}), "x");
  EXPECT_EQ((*objs)[1].FieldString({"name"}).error().message(),
            "field 'name' was not found in the config");
  auto grid = c.FieldObjectListOfLists({"grid"});
  ASSERT_TRUE(grid.ok());
  EXPECT_EQ((*grid)[0].size(), 1u);
  // The second row is the scalar 3, which gives an empty row, not an error.
  EXPECT_EQ((*grid)[1].size(), 0u);
  EXPECT_EQ(c.FieldAnyList({"s"}).error().message(), "expected field 's' to be a list, got string");
  EXPECT_EQ(c.FieldAnyMap({"objs"}).error().message(),
            "expected field 'objs' to be a string map, got array");
  EXPECT_EQ(c.FieldObjectMap({"objs"}).error().message(),
            "expected field 'objs' to be a map, got array");
  auto m = c.FieldObjectMap({"m"});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m->at("k").FieldInt({"v"}), 1);
  EXPECT_EQ(c.FieldObjectListOfLists({"s"}).error().message(),
            "expected field 's' to be a list of object lists, got string");
}

TEST(ParsedConfigTest, Durations) {
  // 90 appears both as text and as a number. The text fails for want of a unit, while the number
  // is refused for not being a string, before any duration parsing.
  ParsedConfig c = FromJSON(R"({"a":"1m30s","b":"90","c":90,"d":"-1.5h","e":"0"})");
  EXPECT_EQ(*c.FieldDuration({"a"}), std::chrono::seconds(90));
  // The sign covers the whole text: 1.5 hours is 90 minutes, then negated.
  EXPECT_EQ(*c.FieldDuration({"d"}), -std::chrono::minutes(90));
  EXPECT_EQ(*c.FieldDuration({"e"}), std::chrono::seconds(0));
  vt::core::Error b = c.FieldDuration({"b"}).error();
  // rfind with position 0 can match only at the very start, which makes this a prefix test. The
  // parser's detail comes after it, so that is searched for separately, and the underlying error
  // must also be kept as a cause.
  EXPECT_EQ(b.message().rfind("failed to parse '90' as a duration string: ", 0), 0u) << b.message();
  EXPECT_NE(b.message().find("missing unit"), std::string::npos) << b.message();
  EXPECT_EQ(b.causes().size(), 1u);
  EXPECT_EQ(c.FieldDuration({"c"}).error().message(),
            "expected field 'c' to be a string, got float64");
}

TEST(ParsedConfigTest, FromAnyConverts) {
  // name has neither a default nor an optional mark, so it is required; n falls back to 7 when
  // absent.
  const FieldSpecs specs = {FieldString("name", ""), FieldInt("n", "").HasDefault(Value::Int(7))};
  auto doc = UnmarshalYAML("\n\nname: x\n");
  ASSERT_TRUE(doc.ok());
  auto [conf, err] = ParsedConfigFromAny(specs, yaml::NodeValue(*doc));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(conf.Line(), 3);
  EXPECT_EQ(*conf.FieldInt({"n"}), 7);

  auto v = value::DecodeJSON(R"({"name":"y","n":2.5})", {.use_number = false});
  auto [from_any, err2] = ParsedConfigFromAny(specs, *v);
  ASSERT_FALSE(err2) << err2.message();
  // A plain decoded value has no source node to take a line from.
  EXPECT_FALSE(from_any.Line().has_value());
  EXPECT_EQ(*from_any.FieldInt({"n"}), 2);

  auto missing = ParsedConfigFromAny(specs, Value::MakeObject());
  EXPECT_EQ(missing.second.message(), "field 'name' is required and was not present in the config");
  auto one = ParsedConfigFromAny(FieldInt("n", ""), yaml::NodeValue(yaml::Node::Scalar("x")));
  EXPECT_EQ(one.second.message(), "yaml: line 0: cannot unmarshal !!str into int64");
}

}  // namespace
}  // namespace morva::docs
