// The bounds of json_schema, through mappings with the real catalogue: schemas whose references
// loop or fan out exponentially end with an error, uniqueItems on long arrays stays near linear
// and still finds equal items, the report of violations is bounded, and a schema given by the
// message is compiled once per text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/mapping/executor.h"
#include "morva/internal/tarquish/parser/context.h"
#include "morva/internal/tarquish/parser/mapping_parser.h"
#include "morva/internal/tarquish/query/json_schema.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/internal/value/json.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::query::jsonschema {
namespace {

using vt::core::Sprintf;

class JSONSchemaLimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const vt::core::Error* started = new vt::core::Error(Start(DefaultSteps()));
    ASSERT_FALSE(*started) << started->message();
  }

  // The mapping parsed once, to map several messages with.
  static mapping::ExecutorPtr Parse(std::string_view text) {
    parser::Result<mapping::ExecutorPtr> exec = parser::ParseMapping(parser::GlobalContext(), text);
    EXPECT_TRUE(exec.ok());
    return exec.ok() ? exec.Payload : nullptr;
  }

  // The message's new bytes, or "Error(<text>)".
  static std::string Map(const mapping::ExecutorPtr& exec, const std::string& input) {
    message::Batch batch({message::Part(value::Bytes(input))});
    vt::core::Result<std::optional<message::Part>> out = exec->MapPart(0, batch);
    if (!out.ok()) return "Error(" + out.error().message() + ")";
    if (!out->has_value()) return "<Message deleted>";
    return (*out)->AsBytesChecked().value().str();
  }

  // A message carrying a schema text in "s" and a document in "v".
  static std::string Message(const std::string& schema, const std::string& doc) {
    return R"({"s":)" + value::EncodeJSON(value::Value::String(schema)).value() + R"(,"v":)" + doc +
           "}";
  }
};

// Definitions d0 to dn, each dk applying dk+1 twice under allOf: 2^n paths to dn.
std::string Fan(int n) {
  std::string defs;
  for (int i = 0; i < n; ++i) {
    defs +=
        Sprintf(R"("d%v":{"allOf":[{"$ref":"#/definitions/d%v"},{"$ref":"#/definitions/d%v"}]},)",
                i, i + 1, i + 1);
  }
  defs += Sprintf(R"("d%v":{"type":"string"})", n);
  return R"({"$ref":"#/definitions/d0","definitions":{)" + defs + "}}";
}

// An array of n distinct items: numbers, texts and objects, then the extra items.
std::string Distinct(int n, const std::string& extra = "") {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    switch (i % 3) {
      case 0:
        out += std::to_string(i);
        break;
      case 1:
        out += "\"" + std::to_string(i) + "\"";
        break;
      default:
        out += Sprintf(R"({"i":%v,"l":[%v,"x"]})", i, i);
    }
  }
  return out + extra + "]";
}

TEST_F(JSONSchemaLimitsTest, HostileSchemasAndDocumentsEndWithAnError) {
  struct Case {
    std::string name;
    std::string schema;
    std::string doc;
    std::string want;  // a part of the error; empty when the document is valid
  };
  // 400 items against an enum of one 100 KiB text: 40 MB of descriptions.
  const std::string big_enum = R"({"items":{"enum":[")" + std::string(100 << 10, 'x') + R"("]}})";
  std::string zeros = "[0";
  for (int i = 1; i < 400; ++i) zeros += ",0";
  zeros += "]";
  const std::string report_bound =
      Sprintf("json schema validation reported more than %v bytes of violations", kMaxReportBytes);
  const std::vector<Case> cases = {
      {"a reference to itself under allOf", R"({"allOf":[{"$ref":"#"},{"$ref":"#"}]})",
       R"({"a":[1,2]})", "json schema reference \"#\" leads back to itself on the same value"},
      {"two definitions referring to each other",
       R"({"definitions":{"a":{"not":{"$ref":"#/definitions/b"}},"b":{"anyOf":[{"$ref":"#/definitions/a"}]}},"$ref":"#/definitions/a"})",
       "1", "json schema reference \"#/definitions/a\" leads back to itself on the same value"},
      {"2^40 paths of references", Fan(40), R"("text")",
       "json schema validation exceeded its step budget"},
      {"2^40 paths, each a violation", Fan(40), "5", report_bound},
      {"recursion that reaches deeper values each time",
       R"({"properties":{"a":{"$ref":"#"}},"required":["b"]})",
       R"({"a":{"a":{"b":1},"b":2},"b":3})", ""},
      {"a violation report past its byte bound", big_enum, zeros, report_bound},
      {"uniqueItems on 20,000 distinct items", R"({"uniqueItems":true})", Distinct(20000), ""},
      {"uniqueItems finds 6.0 after 6 among 20,000 items", R"({"uniqueItems":true})",
       Distinct(20000, ",6.0"), "array items[6,20000] must be unique"},
      {"uniqueItems: 1 and 1.0 are equal, \"1\" is not", R"({"uniqueItems":true})",
       R"([1,"1",1.0])", "array items[0,2] must be unique"},
      {"uniqueItems: objects equal whatever their key order", R"({"uniqueItems":true})",
       R"([{"a":1,"b":[2,{"c":null}]},{"b":[2.0,{"c":null}],"a":1}])",
       "array items[0,1] must be unique"},
      {"uniqueItems reports the first item that has an equal one", R"({"uniqueItems":true})",
       R"(["a","b","b","a"])", "array items[0,3] must be unique"},
      {"uniqueItems: texts that differ only past 64 bytes", R"({"uniqueItems":true})",
       "[\"" + std::string(100, 'y') + "a\",\"" + std::string(100, 'y') + "b\"]", ""},
  };
  mapping::ExecutorPtr exec = Parse("root = this.v.json_schema(this.s)");
  ASSERT_NE(exec, nullptr);
  for (const Case& c : cases) {
    const std::string got = Map(exec, Message(c.schema, c.doc));
    if (c.want.empty()) {
      EXPECT_EQ(got.rfind("Error(", 0), std::string::npos) << c.name << ": " << got.substr(0, 300);
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got.substr(0, 300);
      EXPECT_LT(got.size(), 1000u) << c.name;
    }
  }
}

TEST_F(JSONSchemaLimitsTest, ASchemaFromTheMessageIsCompiledOncePerText) {
  mapping::ExecutorPtr exec = Parse("root = this.v.json_schema(this.s)");
  ASSERT_NE(exec, nullptr);
  // A text no other test compiles.
  const std::string schema = R"({"type":"object","required":["once-per-text"]})";
  const SchemaCache::Stats before = SchemaCache::Shared().stats();
  EXPECT_EQ(Map(exec, Message(schema, R"({"once-per-text":1})")), R"({"once-per-text":1})");
  EXPECT_NE(Map(exec, Message(schema, "{}")).find("once-per-text is required"), std::string::npos);
  EXPECT_EQ(Map(exec, Message(schema, R"({"once-per-text":2})")), R"({"once-per-text":2})");
  const SchemaCache::Stats after = SchemaCache::Shared().stats();
  EXPECT_EQ(after.misses - before.misses, 1u);
  EXPECT_EQ(after.hits - before.hits, 2u);
  // Another text is compiled for itself, and a text that does not compile is an error each time.
  EXPECT_NE(Map(exec, Message(R"({"maximum":1})", "2")).find("must be less than or equal to 1"),
            std::string::npos);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(Map(exec, Message(R"({"type":)", "2")).find("failed to parse json schema definition"),
              std::string::npos);
  }
  EXPECT_EQ(SchemaCache::Shared().stats().misses - after.misses, 3u);
}

TEST(SchemaCache, KeepsTheMostRecentlyUsedWithinItsBounds) {
  SchemaCache cache(2, 64);
  const std::string a = R"({"minimum":1})", b = R"({"minimum":2})", c = R"({"minimum":3})";
  auto first = cache.Get(a);
  ASSERT_TRUE(first.ok());
  auto again = cache.Get(a);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(first->get(), again->get());
  ASSERT_TRUE(cache.Get(b).ok());
  ASSERT_TRUE(cache.Get(a).ok());  // a is now the most recent, so c evicts b
  ASSERT_TRUE(cache.Get(c).ok());
  EXPECT_EQ(cache.stats().entries, 2u);
  EXPECT_EQ(cache.stats().bytes, a.size() + c.size());
  SchemaCache::Stats s = cache.stats();
  EXPECT_EQ(cache.Get(a)->get(), first->get());
  EXPECT_EQ(cache.stats().hits, s.hits + 1);
  ASSERT_TRUE(cache.Get(b).ok());
  EXPECT_EQ(cache.stats().misses, s.misses + 1);

  // Past the byte bound the oldest go, and a text larger than the bound is never kept.
  const std::string wide = R"({"description":")" + std::string(40, 'w') + R"("})";
  ASSERT_TRUE(cache.Get(wide).ok());
  EXPECT_EQ(cache.stats().entries, 1u);
  EXPECT_EQ(cache.stats().bytes, wide.size());
  const std::string huge = R"({"description":")" + std::string(80, 'h') + R"("})";
  auto h1 = cache.Get(huge);
  auto h2 = cache.Get(huge);
  ASSERT_TRUE(h1.ok() && h2.ok());
  EXPECT_NE(h1->get(), h2->get());
  EXPECT_EQ(cache.stats().bytes, wide.size());
  EXPECT_FALSE(cache.Get("{").ok());
  EXPECT_EQ(cache.stats().entries, 1u);
}

}  // namespace
}  // namespace morva::tarquish::query::jsonschema
