// URL fields: parsing, lists of URLs and the scrubbing of passwords.

#include "morva/public/service/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "morva/internal/docs/mapping_language.h"
#include "morva/public/service/message_test_util.h"
#include "morva/public/service/test_util.h"

namespace morva::pub::service {
namespace {

using vt::core::Result;

class URLTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartMappingLanguageOnce(); }

  static ParsedConfig Conf(const std::string& json) {
    ConfigSpec spec;
    spec.Field(
        NewObjectField("out", {NewURLField("url").Optional(), NewURLListField("urls").Optional(),
                               NewAnyListField("anys").Optional()}));
    return ParsedJSON(spec, json).Namespace({"out"});
  }

  static std::vector<std::string> Texts(const std::vector<URL>& urls) {
    std::vector<std::string> out;
    for (const URL& u : urls) out.push_back(u.String());
    return out;
  }

  // What printing the configuration shows for the value.
  static std::string Printed(const ConfigField& f, const std::string& text) {
    Result<value::Value> v = docs::ScrubValue(f.impl()->f, value::Value::String(text));
    if (!v.ok()) return "error: " + v.error().message();
    return v->is(value::Kind::kString) ? v->str().str() : "not text";
  }
};

TEST_F(URLTest, OneURL) {
  Result<URL> u =
      FieldURL(Conf(R"({"out":{"url":"amqp://guest:pa%20ss@host:5672/v%2Fh?q=1#frag"}})"), {"url"});
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->Scheme, "amqp");
  EXPECT_EQ(u->User, "guest");
  EXPECT_TRUE(u->HasPassword);
  EXPECT_EQ(u->Password, "pa ss");
  EXPECT_EQ(u->Host, "host");
  EXPECT_EQ(u->Port, "5672");
  EXPECT_EQ(u->Path, "/v/h");
  EXPECT_EQ(u->RawQuery, "q=1");
  EXPECT_EQ(u->Fragment, "frag");
  EXPECT_EQ(u->String(), "amqp://guest:pa%20ss@host:5672/v%2Fh?q=1#frag");

  // The whole text is one URL: no splitting, no trimming; empty is an empty reference.
  Result<URL> empty = FieldURL(Conf(R"({"out":{"url":""}})"), {"url"});
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(empty->String(), "");

  struct Case {
    const char* json;
    const char* want;
  } failures[] = {
      {R"({"out":{}})", "field 'url' was not found in the config"},
      {R"({"out":{"url":"a","anys":[]}})", "expected field 'anys' to be a string, got array"},
      {R"({"out":{"url":"http://a b"}})", "failed to parse url field 'url': "},
      {R"({"out":{"url":"a,b"}})", ""},
  };
  for (const Case& c : failures) {
    bool any = std::string(c.json).find("anys") != std::string::npos;
    Result<URL> got = FieldURL(Conf(c.json), {any ? "anys" : "url"});
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(got.ok()) << c.json;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.json;
    EXPECT_THAT(got.error().message(), testing::StartsWith(c.want)) << c.json;
  }
}

TEST_F(URLTest, ListsOfURLs) {
  Result<std::vector<URL>> urls = FieldURLList(
      Conf(R"({"out":{"urls":["http://a:1, http://b:2", "", " , ,", "tcp://c:3"]}})"), {"urls"});
  ASSERT_TRUE(urls.ok()) << urls.error().message();
  EXPECT_THAT(Texts(*urls), testing::ElementsAre("http://a:1", "http://b:2", "tcp://c:3"));

  struct Case {
    const char* json;
    const char* want;
  } failures[] = {
      {R"({"out":{}})", "field 'nope' was not found in the config"},
      {R"({"out":{"anys":["http://a", 7]}})", "expected field 'anys.1' to be a string, got number"},
      {R"({"out":{"anys":[null]}})", "expected field 'anys.0' to be a string, got null"},
      {R"({"out":{"url":"http://a"}})", "expected field 'out.url' to be a string list, got string"},
      {R"({"out":{"urls":["http://ok", "http://a, http://b c"]}})",
       "failed to parse url field 'urls.1': "},
  };
  for (const Case& c : failures) {
    const std::string json = c.json;
    std::string key = json.find("anys") != std::string::npos      ? "anys"
                      : json.find("\"url\"") != std::string::npos ? "url"
                      : json.find("urls") != std::string::npos    ? "urls"
                                                                  : "nope";
    Result<std::vector<URL>> got = FieldURLList(Conf(c.json), {key});
    ASSERT_FALSE(got.ok()) << c.json;
    EXPECT_THAT(got.error().message(), testing::StartsWith(c.want)) << c.json;
  }
}

TEST_F(URLTest, PasswordsAreScrubbedWhenPrinted) {
  ConfigField one = NewURLField("url");
  ConfigField list = NewURLListField("urls");
  EXPECT_EQ(list.impl()->f.Kind, "array");
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"http://example.com/x", "http://example.com/x"},
      {"amqp://guest@localhost:5672/", "amqp://guest@localhost:5672/"},
      {"amqp://guest:guest@localhost:5672/", "!!!SECRET_SCRUBBED!!!"},
      {"amqp://guest:${PASS}@localhost:5672/", "amqp://guest:${PASS}@localhost:5672/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Printed(one, c.text), c.want) << c.text;
    EXPECT_EQ(Printed(list, c.text), c.want) << c.text;
  }
  EXPECT_EQ(Printed(list, ""), "");
  // An item of a list may hold several URLs: a password in any of them is hidden.
  EXPECT_EQ(Printed(list, "http://a:1, amqp://guest:secret@b:2"), "!!!SECRET_SCRUBBED!!!");
  EXPECT_EQ(Printed(list, "http://a:1, amqp://guest:${PASS}@b:2"),
            "http://a:1, amqp://guest:${PASS}@b:2");
}

}  // namespace
}  // namespace morva::pub::service
