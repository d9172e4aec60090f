/*
 * Runs the scanner, the schema compiler, the validator and the format predicates on literal
 * schemas and records, and pins verdicts, exact error texts, reference keys and resource limits.
 * The usual path is to compile a schema into a ValidatorCollection, optionally set limits on it,
 * and then validate records against it. A record has two kinds of failure: a plain false, and a
 * false that comes with a violation, such as an exceeded limit. The helper functions at the top
 * keep these apart, so a test that expects a violation calls Validate itself. Schemas that others
 * refer to by name have to be registered before the referring schema is compiled.
 */
#include "pkg/schemaregistry/jsonschemavalidator/json_schema.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pkg/schemaregistry/jsonschemavalidator/formats.h"
#include "pkg/schemaregistry/jsonschemavalidator/scanner.h"

namespace vt::schemaregistry::jsonschemavalidator {
namespace {

// An empty result means that the schema compiled, so tests compare with "" to assert success. The
// collection is new for each call, so a reference can only resolve inside the schema that is
// passed in.
std::string CompileError(std::string_view schema) {
  ValidatorCollection c;
  auto r = c.CompileSchema(schema);
  return r.ok() ? "" : r.error().message();
}

// Callable verdict on one compiled schema. A violation fails the test here, so a record that is
// merely invalid has to come back as false without one. The collection sits behind a unique_ptr,
// so a Judge can be returned by value while the collection stays at one address, and the const
// call operator can still reach it.
struct Judge {
  std::unique_ptr<ValidatorCollection> c = std::make_unique<ValidatorCollection>();
  bool operator()(std::string_view data) const {
    auto [ok, violation] = c->Validate(data);
    EXPECT_FALSE(violation) << violation.message();
    return ok;
  }
};

// Uses EXPECT because the fatal ASSERT macros need a function that returns void. The streamed
// r.error() is evaluated only when the expectation fails, so a successful result is never asked
// for its error.
Judge Compile(std::string_view schema) {
  Judge j;
  auto r = j.c->CompileSchema(schema);
  EXPECT_TRUE(r.ok()) << schema << ": " << r.error().message();
  return j;
}

struct VerdictCase {
  std::string schema, data;
  bool valid;
};

// Compiles each schema anew, so no case sees what an earlier one compiled. The trace cuts the
// record to 80 bytes to keep failure output readable.
void CheckVerdicts(const std::vector<VerdictCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema + " | " + c.data.substr(0, 80));
    EXPECT_EQ(Compile(c.schema)(c.data), c.valid);
  }
}

TEST(JsonScannerTest, KindsBytesAndWalks) {
  RawValue v;
  // The escaped quote does not end the string, so the first "]" is text inside it and only the
  // second closes the array. The whitespace around the document is not part of the bytes.
  ASSERT_TRUE(ScanDocument("  {\"a\": [1, \"x\\\"]\"]}\n", v));
  EXPECT_EQ(v.kind, Kind::kObject);
  EXPECT_EQ(v.bytes, "{\"a\": [1, \"x\\\"]\"]}");
  ASSERT_TRUE(ScanDocument("\"a\\u00e9\"", v));
  EXPECT_EQ(v.kind, Kind::kString);
  // For a string the bytes exclude the quotes and keep the escapes as written. Code that needs the
  // real characters has to call Unescape, as below.
  EXPECT_EQ(v.bytes, "a\\u00e9");
  std::string scratch;
  std::string_view text;
  ASSERT_TRUE(Unescape(v.bytes, scratch, text));
  EXPECT_EQ(text, "a\xC3\xA9");
  EXPECT_FALSE(Unescape("\\ud800", scratch, text));  // unpaired surrogate
  // The two halves make one code point: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, which is F0 9F
  // 98 80 in UTF-8.
  EXPECT_TRUE(Unescape("\\ud83d\\ude00", scratch, text));
  EXPECT_EQ(text, "\xF0\x9F\x98\x80");
  EXPECT_FALSE(Unescape("\\x", scratch, text));
  for (std::string bad :
       {"", "   ", "[1,]", "{\"a\"}", "[}", "{]", "[", "\"open", "tru", "{} x", "nul"}) {
    SCOPED_TRACE(bad);
    RawValue w;
    // ScanDocument may accept a container whose inside is malformed, so the test passes if either
    // the scan or the walk over the members refuses the text. The callbacks return true so that
    // they never cause the failure themselves.
    bool ok = ScanDocument(bad, w);
    if (ok && (w.kind == Kind::kArray || w.kind == Kind::kObject)) {
      ok = w.kind == Kind::kArray
               ? WalkArray(w.bytes, [](const RawValue&) { return true; })
               : WalkObject(w.bytes, [](std::string_view, const RawValue&) { return true; });
    }
    EXPECT_FALSE(ok);
  }
  double d;
  EXPECT_TRUE(ParseNumber("1e3", d));
  EXPECT_EQ(d, 1000);
  // Only JSON number syntax counts: spellings such as "-inf", which strtod would take, are
  // refused. "1e400" is well formed but beyond the largest double, about 1.8e308, and is an error
  // instead of infinity.
  EXPECT_FALSE(ParseNumber("-inf", d));
  EXPECT_FALSE(ParseNumber("1.2.3", d));
  EXPECT_FALSE(ParseNumber("1e400", d));
}

// A type given as a string and one given as a list judge integers differently: "1.0" is an integer
// under "type":"integer" but not under "type":["integer"]. Lengths count code points, not bytes:
// the two-character sample takes 2 + 3 = 5 bytes and still fits maxLength 2. A pattern is searched
// for anywhere in the text, so "b+" accepts "abbc" and "^b+$" does not.
TEST(JsonSchemaValidatorTest, Verdicts) {
  // In the oneOf pair, 1 satisfies both branches and is refused, while -1 fails minimum 0,
  // satisfies just the integer branch and is accepted. Under draft_4 exclusiveMaximum is a flag
  // that makes maximum strict, so 3 fails against maximum 3; in the cases without "$schema" it is
  // a bound of its own. Malformed text such as "{} x" or "01" is a plain invalid verdict, not a
  // violation.
  CheckVerdicts({
      {"{}", "  {}  \n", true},
      {"{}", "{} x", false},
      {"{}", "", false},
      {"true", "[1,2]", true},
      {"false", "1", false},
      {R"({"type":"integer"})", "1.0", true},
      {R"({"type":"integer"})", "1.5", false},
      {R"({"type":"integer"})", "3e2", true},
      // Integers past 2^53 are compared exactly, not through the nearest double.
      {R"({"type":"integer","maximum":9007199254740992})", "9007199254740993", false},
      {R"({"type":"integer","maximum":9007199254740992})", "9007199254740992", true},
      {R"({"type":"integer","minimum":-9007199254740992})", "-9007199254740993", false},
      {R"({"type":"integer","exclusiveMaximum":9223372036854775807})", "9223372036854775806", true},
      {R"({"type":["integer"]})", "1.0", false},
      {R"({"type":["integer"]})", "1", true},
      {R"({"type":["integer"]})", "01", false},
      {R"({"type":["string","null"]})", "null", true},
      {R"({"type":"string","maxLength":2})", "\"\xC3\xA9\xE2\x82\xAC\"", true},
      {R"({"type":"string","maxLength":1})", "\"\xC3\xA9\xE2\x82\xAC\"", false},
      {R"({"type":"string","pattern":"b+"})", "\"abbc\"", true},
      {R"({"type":"string","pattern":"^b+$"})", "\"abbc\"", false},
      {R"({"pattern":"^b+$"})", "5", true},  // constraints apply to their own kind only
      {R"({"type":"string"})", "5", false},
      {R"({"oneOf":[{"type":"integer"},{"minimum":0}]})", "1", false},
      {R"({"oneOf":[{"type":"integer"},{"minimum":0}]})", "-1", true},
      {R"({"anyOf":[{"type":"string"},{"type":"null"}]})", "1", false},
      {R"({"not":{"type":"string"}})", "1", true},
      {R"({"properties":{"a":{"type":"integer"}}})", R"({"\u0061":"x"})", false},
      {R"({"properties":{"a":{"type":"integer"}}})", R"({"\u0061":1})", true},
      {R"({"enum":["a",1]})", R"("\u0061")", false},
      {R"({"enum":["a"]})", R"("\u0061")", true},
      {R"({"enum":[{"a":1}]})", R"({"b":null})", false},
      {R"({"enum":[{"a":1}]})", R"({"a":1,"b":2})", false},
      {R"({"enum":[{"a":1}]})", R"({"a":1.0})", true},
      // A repeated member name stands for one member, never for one the record lacks.
      {R"({"enum":[{"a":1,"b":2}]})", R"({"a":1,"a":1})", false},
      {R"({"enum":[{"a":1,"b":2}]})", R"({"b":2,"a":1})", true},
      {R"({"enum":[[1,2]]})", "[1,2,3]", false},
      {R"({"enum":[1]})", "1.2.3", false},
      {R"({"enum":[]})", "1", false},
      {R"({"items":{"type":"number"}})", R"([1,"s",2])", false},
      {R"({"items":[{"type":"string"}],"maxItems":2})", R"(["a",1,2])", false},
      {R"({"items":[{"type":"string"}],"additionalItems":false})", R"(["a"])", true},
      {R"({"items":[{"type":"string"}],"additionalItems":false})", R"(["a",1])", false},
      {R"({"required":["a","b"]})", R"({"a":1,"a":2})", false},
      {R"({"required":["a"],"maxProperties":1})", R"({"a":1})", true},
      {R"({"properties":{"a":true},"additionalProperties":false})", R"({"a":1,"b":2})", false},
      {R"({"additionalProperties":{"type":"string"}})", R"({"b":"x"})", true},
      {R"({"minProperties":1})", "[]", true},
      {R"({"type":"object"})", R"({"a":[}})", false},
      {R"({"type":"number","minimum":1,"exclusiveMaximum":3})", "3", false},
      {R"({"type":"number","minimum":1,"exclusiveMaximum":3})", "1", true},
      {R"({"$schema":"draft_4","type":"number","maximum":3,"exclusiveMaximum":true})", "3", false},
      {R"({"$schema":"draft_4","type":"integer","minimum":1,"exclusiveMinimum":true})", "2", true},
      {R"({"type":"boolean"})", "true", true},
      {R"({"type":"null"})", "false", false},
  });
}

TEST(JsonSchemaCompilerTest, CompileErrors) {
  // An empty err accepts whatever message comes back, as long as there is one. A filled err is
  // compared in full, including the prefix an outer schema adds to an inner error, as in
  // "subSchema for key a is invalid: " followed by the message about "type".
  struct Case {
    std::string schema, err;
  };
  const Case cases[] = {
      {"[]", "JSON schema document must be a JSON object or a boolean value"},
      {"", "schema is an empty byte array"},
      {R"({"$schema":"draft_3"})", "Unsupported draft version"},
      {R"({"$schema":5})", "$schema needs to be a string."},
      {R"({"default":1})", "Unsupported: default"},
      {R"({"uniqueItems":false})", "Unsupported: uniqueItems"},
      {R"({"type":"number","multipleOf":2})", "Unsupported: multipleOf"},
      {R"({"multipleOf":2})", "Unsupported: multipleOf"},
      {R"({"patternProperties":{}})", "Unsupported: patternProperties"},
      {R"({"dependencies":{}})", "Unsupported: dependencies"},
      {R"({"maxLength":2.5})",
       "value is a float, needs to be an integer. maxLength must be an integer"},
      {R"({"maxLength":-1})", "maxLength must be a non-negative integer"},
      {R"({"minLength":"1"})", "minLength invalid type"},
      {R"({"enum":null})", "enum needs to be an array"},
      {R"({"type":null})", "type needs to be a string or array"},
      {R"({"type":"text"})", "invalid schema type"},
      {R"({"type":["string","string"]})", "string schemas in types must be unique"},
      {R"({"type":["string",1]})", "type in array must be a string"},
      {R"({"type":["text"]})", "not a valid primitive type: text"},
      {R"({"allOf":[]})", "non-empty list of schemas"},
      {R"({"anyOf":{}})", "anyOf needs to be a list"},
      {R"x({"pattern":"(?=a)"})x", ""},
      {R"({"format":"ipv4"})", "Unsupported: ipv4 format not supported"},
      {R"({"format":"hostname"})", "Unsupported: hostname format not supported"},
      {R"({"format":"color"})", "Unsupported: format color"},
      {R"({"format":5})", "format needs to be a string"},
      {R"({"$schema":"draft_4","exclusiveMinimum":true})",
       "minimum must be present when exclusiveMinimum is present"},
      {R"({"$schema":"draft_4","type":"integer","exclusiveMinimum":true})",
       "minimum must be present when exclusiveMinimum is present"},
      {R"({"$schema":"draft_6","type":"integer","exclusiveMaximum":true})",
       "exclusiveMaximum must be a number"},
      {R"({"title":5})", "title needs to be a string"},
      {R"({"properties":{"a":{"type":5}}})",
       "subSchema for key a is invalid: type needs to be a string or array"},
      {R"({"additionalProperties":"no"})",
       "additionalProperties must be a boolean or an object, not no"},
      {R"({"required":["a","a"]})", "found duplicate key a in required field"},
      {R"({"items":[]})", "array items needs at least one schema"},
      {R"({"items":5})", "items must be an object or an array"},
      {R"({"maxItems":-1})", "maxItems cannot be negative"},
      {R"({"$ref":5})", "$ref must be a string"},
      {R"({"$id":5})", "invalid $id: $id must be a string"},
      {R"({"definitions":[]})", "definitions must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    std::string err = CompileError(c.schema);
    EXPECT_FALSE(err.empty());
    if (!c.err.empty()) {
      EXPECT_EQ(err, c.err);
    }
  }
  // Searching backwards from position 0 can only match at the start, so this checks a prefix and
  // leaves the regex library's own detail open. The raw string needs its x delimiter because the
  // schema contains a parenthesis followed by a quote, which would end a plain one.
  EXPECT_EQ(
      CompileError(R"x({"pattern":"(?=a)"})x").rfind("failed to compile pattern regex. Error: ", 0),
      0u);
  // Integer schemas do not enforce multipleOf; a maxLength of 2.0 is 2.
  EXPECT_EQ(CompileError(R"({"type":"integer","multipleOf":2})"), "");
  EXPECT_TRUE(Compile(R"({"maxLength":2.0})")("\"ab\""));
  EXPECT_FALSE(Compile(R"({"maxLength":2.0})")("\"abc\""));
}

TEST(JsonSchemaCompilerTest, TitlesAndDrafts) {
  ValidatorCollection titled;
  auto r = titled.CompileSchema(R"({"title":"com.acme.Order","type":"object"})");
  ASSERT_TRUE(r.ok());
  // A successful compile yields an optional title, so a schema without one can be told from a
  // failure and from an empty title.
  EXPECT_EQ(r->value_or(""), "com.acme.Order");
  ValidatorCollection untitled;
  auto u = untitled.CompileSchema(R"({"type":"object"})");
  ASSERT_TRUE(u.ok());
  EXPECT_FALSE(u->has_value());

  // Up to draft 7 "$ref" replaces its siblings; in 2019-09 both apply.
  EXPECT_TRUE(Compile(
      R"({"definitions":{"n":{"type":"number"}},"properties":{"a":{"$ref":"#/definitions/n","type":"string"}}})")(
      R"({"a":1})"));
  // The value 1 satisfies the referenced number schema but not the sibling "type":"string". It
  // passes above, where the sibling is ignored, and fails here, where both have to hold.
  EXPECT_FALSE(Compile(
      R"({"$schema":"draft_2019_09","$defs":{"n":{"type":"number"}},"properties":{"a":{"$ref":"#/$defs/n","type":"string"}}})")(
      R"({"a":1})"));
  // Each draft reads its own definitions keyword.
  EXPECT_NE(CompileError(R"({"$defs":{"n":{}},"properties":{"a":{"$ref":"#/$defs/n"}}})"), "");
  EXPECT_NE(
      CompileError(
          R"({"$schema":"draft_2019_09","definitions":{"n":{}},"properties":{"a":{"$ref":"#/definitions/n"}}})"),
      "");
  // Definitions beside a draft-7 "$ref" are never compiled.
  EXPECT_EQ(CompileError(R"({"$ref":"#/definitions/n","definitions":{"n":{}}})"),
            "cannot find validator for baseUrl: , ref: #/definitions/n");
  // In this draft a root "$ref" does not suppress its siblings, so "$defs" is compiled and the
  // target exists. The draft 7 schema just above has the same shape and finds no target.
  EXPECT_EQ(CompileError(R"({"$schema":"draft_2019_09","$ref":"#/$defs/n","$defs":{"n":{}}})"), "");
  // In 2019-09 a bare name is a "$defs" member.
  EXPECT_TRUE(Compile(
      R"({"$schema":"draft_2019_09","$defs":{"x":{"type":"string"}},"properties":{"a":{"$ref":"x"}}})")(
      R"({"a":"s"})"));
}

TEST(JsonSchemaReferenceTest, KeysAndResolution) {
  // "#" is the whole schema; a recursive schema validates nested records.
  Judge tree =
      Compile(R"({"type":"object","properties":{"child":{"$ref":"#"},"n":{"type":"integer"}}})");
  // The inner object is two references deep, so this verdict shows that "#" leads back to the root
  // at each level and not just once.
  EXPECT_TRUE(tree(R"({"child":{"child":{"n":1}}})"));
  EXPECT_FALSE(tree(R"({"child":{"child":{"n":"x"}}})"));

  Judge j;
  // RegisterSchema returns an error that tests true on failure, the reverse of ok() on a compile
  // result, hence ASSERT_FALSE. The reference inside "y" is resolved against other.json, where "x"
  // is an integer, and not against the document that is compiled later.
  ASSERT_FALSE(j.c->RegisterSchema(
      "other.json",
      R"({"type":"string","definitions":{"x":{"type":"integer"},"y":{"$ref":"#/definitions/x"}}})"));
  ASSERT_TRUE(
      j.c->CompileSchema(
             R"({"properties":{"a":{"$ref":"other.json"},"b":{"$ref":"other.json#/definitions/x"},"c":{"$ref":"other.json#/definitions/y"}}})")
          .ok());
  EXPECT_TRUE(j(R"({"a":"s","b":1,"c":2})"));
  // The root of other.json is a string schema, so 1 is refused for "a" although the same document
  // also defines an integer under "x".
  EXPECT_FALSE(j(R"({"a":1})"));
  EXPECT_FALSE(j(R"({"b":"s"})"));
  EXPECT_FALSE(j(R"({"c":"s"})"));

  // An http root identifier: sub-schemas under "#..." and under "B/root.json#...".
  ValidatorCollection c;
  ASSERT_TRUE(
      c.CompileSchema(
           R"({"$id":"http://example.com/root.json","properties":{"item":{"$id":"item.json","type":"string"}}})")
          .ok());
  EXPECT_NE(c.Find("#/properties/item"), nullptr);
  EXPECT_NE(c.Find("http://example.com/root.json#/properties/item"), nullptr);
  EXPECT_NE(c.Find("item.json#"), nullptr);
  EXPECT_NE(c.Find("http://example.com/item.json#"), nullptr);

  EXPECT_EQ(CompileError(R"({"$ref":"urn:x:y"})"), "Unsupported: schema: urn");
  EXPECT_EQ(CompileError(R"({"properties":{"a":{"$ref":""}}})"), "ref cannot be empty");
  EXPECT_EQ(CompileError(R"({"properties":{"a":{"$ref":"#/definitions/missing"}}})"),
            "cannot find validator for baseUrl: , ref: #/definitions/missing");
  // A relative reference keeps the identifier's first path segment.
  ValidatorCollection rel;
  ASSERT_FALSE(rel.RegisterSchema("http://h/a/other.json", R"({"type":"integer"})"));
  ASSERT_TRUE(
      rel.CompileSchema(R"({"$id":"http://h/a/b/c.json","properties":{"x":{"$ref":"other.json"}}})")
          .ok());
  EXPECT_FALSE(rel.Validate(R"({"x":"s"})").first);
  EXPECT_TRUE(rel.Validate(R"({"x":1})").first);
  // A key is the base and the path segments joined by "/", then "#", then each fragment segment
  // behind a "/". With no base and no path the key starts at "#", which is how the sub-schemas of
  // a document without an identifier are named.
  EXPECT_EQ(referenceKey("B", {"a", "b"}, {}), "B/a/b#");
  EXPECT_EQ(referenceKey("", {}, {"definitions", "a"}), "#/definitions/a");
}

// A sub-schema that a later document records under a key an earlier reference resolved to is
// what that reference names from then on: its own references are resolved (or refused) like every
// other, and never left for a record to find unresolved.
TEST(JsonSchemaReferenceTest, AKeyTakenOverByALaterDocumentLeavesNoReferenceUnresolved) {
  struct Case {
    std::string inner_ref;
    std::string error;  // empty: compiles
  } cases[] = {
      {"#/definitions/s", ""},
      {"#/definitions/missing", "cannot find validator for baseUrl: , ref: #/definitions/missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inner_ref);
    ValidatorCollection col;
    ASSERT_FALSE(col.RegisterSchema("B", R"({"definitions":{"x":{"type":"string"}}})"));
    ASSERT_FALSE(col.RegisterSchema("A", R"({"$ref":"B#/definitions/x"})"));
    // The nested schema with "$id":"B" records its own definitions/x under the key that A already
    // refers to. Judging a record then goes from allOf to A, to B#/definitions/x, to this nested
    // schema and on to inner_ref.
    auto compiled = col.CompileSchema(
        R"({"definitions":{"s":{"type":"integer"},"y":{"$id":"B","definitions":{"x":{"$ref":")" +
        c.inner_ref + R"("}}}},"allOf":[{"$ref":"A"}]})");
    if (!c.error.empty()) {
      ASSERT_FALSE(compiled.ok());
      EXPECT_EQ(compiled.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(compiled.ok()) << compiled.error().message();
    // Under the registered B these verdicts would be the other way round, since its "x" is a
    // string. An integer passing and a string failing shows that A now follows the nested schema
    // to definitions/s.
    for (auto [data, want] : {std::pair{"1", true}, std::pair{R"("s")", false}}) {
      auto [ok, violation] = col.Validate(data);
      EXPECT_FALSE(violation) << data << ": " << violation.message();
      EXPECT_EQ(ok, want) << data;
    }
  }
}

// Each refused schema comes back to itself without stepping into a member or an element, so
// judging it would apply the same schema to the same value without end. The compiler has to find
// such a loop through "$ref", "allOf", "anyOf", "oneOf" and "not", because no record could reveal
// it in finite time.
TEST(JsonSchemaReferenceTest, LoopsWithoutANestedValueAreRefused) {
  EXPECT_NE(CompileError(R"({"$ref":"#"})"), "");
  EXPECT_NE(
      CompileError(
          R"({"definitions":{"a":{"$ref":"#/definitions/b"},"b":{"allOf":[{"$ref":"#/definitions/a"}]}},"properties":{"x":{"$ref":"#/definitions/a"}}})"),
      "");
  EXPECT_NE(CompileError(R"({"not":{"$ref":"#"}})"), "");
  EXPECT_NE(CompileError(R"({"allOf":[{"$ref":"#"},{"$ref":"#"}]})"), "");
  // The string branch does not break the loop: a value that is not a string still goes through
  // oneOf back to the root.
  EXPECT_NE(CompileError(R"({"anyOf":[{"type":"string"},{"oneOf":[{"$ref":"#"}]}]})"), "");
  // Through a nested value a loop is a recursive schema.
  EXPECT_EQ(CompileError(R"({"items":{"$ref":"#"}})"), "");
}

TEST(JsonSchemaHostileInputTest, AnswersPromptlyAndBounded) {
  // Deep data against a recursive schema: invalid past the depth bound, no stack exhaustion.
  Judge tree = Compile(R"({"type":"object","properties":{"c":{"$ref":"#"}}})");
  // Builds 100000 nested objects by repetition, which gives balanced and well-formed text. The
  // refusal can therefore only come from the nesting, and since it goes through Judge it has to be
  // a plain false and not a violation.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "{\"c\":";
  deep += "{}";
  deep += std::string(100000, '}');
  EXPECT_FALSE(tree(deep));
  std::string ok = "{}";
  for (int i = 0; i < 100; ++i) ok = "{\"c\":" + ok + "}";
  EXPECT_TRUE(tree(ok));
  // 1 MiB of "[" against an untyped schema; and balanced deep arrays.
  Judge any = Compile("{}");
  EXPECT_FALSE(any(std::string(1 << 20, '[')));
  EXPECT_FALSE(any(std::string(200000, '[') + std::string(200000, ']')));
  // Together with the line above, this places the bound for nested arrays from 400 up to below
  // 200000 without fixing its value. Lowering it under 400 breaks this expectation.
  EXPECT_TRUE(any(std::string(400, '[') + std::string(400, ']')));
}

// A chain of n definitions under `keyword` in which each level names the next one twice, so that
// 2^n paths lead from the root to the last definition, a string schema. The root applies the first
// definition to the value itself or, with `to_items`, to each element.
std::string SharedReferenceChain(DraftVersion draft, const std::string& keyword, int n,
                                 bool to_items = false) {
  // A reference resolves only through the definitions keyword of its own draft, so the container
  // and the paths built below have to use the same word.
  const std::string defs = draft == DraftVersion::draft2019 ? "$defs" : "definitions";
  auto ref = [&](int i) { return R"({"$ref":"#/)" + defs + "/d" + std::to_string(i) + R"("})"; };
  std::string s = R"({")" + defs + R"(":{)";
  // With n = 2 and allOf, d0 is allOf of d1 and d1, d1 is allOf of d2 and d2, and d2 is the string
  // schema, so 2 * 2 = 4 paths reach d2. The text grows linearly with n while the paths double at
  // each level.
  for (int i = 0; i < n; ++i) {
    // Under oneOf a schema and its negation: exactly one of them holds for every value.
    std::string second = keyword == "oneOf" ? R"({"not":)" + ref(i + 1) + "}" : ref(i + 1);
    s += R"("d)" + std::to_string(i) + R"(":{")" + keyword + R"(":[)" + ref(i + 1) + "," + second +
         "]},";
  }
  s += R"("d)" + std::to_string(n) + R"(":{"type":"string"}},)";
  // The root refers to d0 from inside allOf or items and not by a "$ref" of its own. Up to draft 7
  // a root "$ref" would replace its siblings, the definitions would not be compiled and the
  // reference would fail.
  return s + (to_items ? R"("items":)" + ref(0) + "}" : R"("allOf":[)" + ref(0) + "]}");
}

TEST(JsonSchemaLimitsTest, SharedReferencesAreJudgedOncePerValue) {
  // number_valid also serves for the array record, since neither a number nor an array is a
  // string. Under oneOf both flags are true: each level pairs a schema with its negation, so
  // exactly one branch holds whatever the value is.
  struct Case {
    std::string keyword;
    bool string_valid, number_valid;
  } cases[] = {{"allOf", true, false}, {"anyOf", true, false}, {"oneOf", true, true}};
  // Far fewer steps than the 2^40 paths of each chain: every verdict must come from the memo.
  ValidationLimits tight;
  tight.maxSteps = 5000;
  for (DraftVersion draft : {DraftVersion::draft4, DraftVersion::draft6, DraftVersion::draft7,
                             DraftVersion::draft2019}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.keyword + " in draft " + std::to_string(static_cast<int>(draft)));
      ValidatorCollection col;
      auto compiled =
          col.CompileSchemaWithDraftVersion(SharedReferenceChain(draft, c.keyword, 40), draft);
      ASSERT_TRUE(compiled.ok()) << compiled.error().message();
      // Limits are set on the collection after it has compiled and apply to the Validate calls
      // that follow. Tight steps therefore do not affect the compilation of the chain.
      col.SetLimits(tight);
      for (auto [data, want] :
           {std::pair{R"("text")", c.string_valid}, std::pair{"12", c.number_valid},
            std::pair{R"(["a","b"])", c.number_valid}}) {
        auto [ok, err] = col.Validate(data);
        EXPECT_FALSE(err) << data << ": " << err.message();
        EXPECT_EQ(ok, want) << data;
      }
    }
  }
  // The memo is per value: elements of an array are judged each on their own.
  ValidatorCollection items;
  ASSERT_TRUE(
      items.CompileSchema(SharedReferenceChain(DraftVersion::draft7, "allOf", 40, true)).ok());
  items.SetLimits(tight);
  EXPECT_TRUE(items.Validate(R"(["a","b","c"])").first);
  // The verdict remembered for "a" must not be reused for 2, or this array would pass. The missing
  // error shows that the refusal is a real verdict and not a step limit that was reached.
  auto [ok, err] = items.Validate(R"(["a",2,"c"])");
  EXPECT_FALSE(ok);
  EXPECT_FALSE(err) << err.message();
}

TEST(JsonSchemaLimitsTest, AJudgementPastALimitIsInvalidWithTheLimitAsReason) {
  // Returns the verdict and the error together, because a limit shows up as an error and Judge
  // would fail the test on it.
  auto limited = [](std::string_view schema, std::string_view data, ValidationLimits limits) {
    ValidatorCollection c;
    auto compiled = c.CompileSchema(schema);
    EXPECT_TRUE(compiled.ok()) << compiled.error().message();
    c.SetLimits(limits);
    return c.Validate(data);
  };
  ValidationLimits steps;
  steps.maxSteps = 1000;
  std::string many = "[";
  // The 2000 elements need at least a step each, twice what maxSteps of 1000 allows. The same
  // record passes under the default limits, so only the limit decides.
  for (int i = 0; i < 2000; ++i) many += i ? R"(,"x")" : R"("x")";
  many += "]";
  std::string chain = R"({"definitions":{)";
  // Each definition is just a reference to the next, so judging the single value "x" nests a
  // validator per level: 5000 of them against a limit of 4000.
  for (int i = 0; i < 5000; ++i) {
    chain += R"("d)" + std::to_string(i) + R"(":{"$ref":"#/definitions/d)" + std::to_string(i + 1) +
             R"("},)";
  }
  chain += R"("d5000":{"type":"string"}},"allOf":[{"$ref":"#/definitions/d0"}]})";
  // A pattern whose matching automaton outgrows the regex library's memory is matched in time
  // proportional to the text times the pattern's program: a kilobyte of pattern and 20 kB of text
  // keep a thread for a second, 200 kB for half a minute.
  std::string wide_pattern = "[ab]*a";
  // The case below appends a "c" to this pattern, and the text holds only "a" and "b". No match
  // can end the search early, so the work covers the whole text.
  for (int i = 0; i < 100; ++i) wide_pattern += "[ab]{999}";
  std::string ab;
  for (int i = 0; i < 20000; ++i) ab += i % 3 == 0 ? 'a' : 'b';
  // Every enum value is compared with the whole of a long number literal.
  std::string numbers = "[null";
  // With null and 0 to 999 the enum has 1001 values. None of them equals 0.5, so "not" makes each
  // element valid, which the short-literal case needs for its plain verdict.
  for (int i = 0; i < 1000; ++i) numbers += "," + std::to_string(i);
  numbers += "]";
  // Ten elements against 1001 values are 10010 comparisons, which fit into 100000 steps when the
  // literal is "0.5". With 6400 zeros appended each literal has 6403 bytes, and the same number of
  // comparisons goes past the limit.
  auto literals = [](const std::string& literal) {
    std::string out = "[";
    for (int i = 0; i < 10; ++i) out += (i ? "," : "") + literal;
    return out + "]";
  };
  ValidationLimits enum_steps;
  enum_steps.maxSteps = 100000;
  // A chain as long as a large registry answer compiles without recursing along it.
  std::string long_chain = R"({"definitions":{)";
  // The limit on nested validators applies to judging and not to compiling: this schema has to
  // compile, and only the record is then refused.
  for (int i = 0; i < 100000; ++i) {
    long_chain += R"("d)" + std::to_string(i) + R"(":{"$ref":"#/definitions/d)" +
                  std::to_string(i + 1) + R"("},)";
  }
  long_chain += R"("d100000":{"type":"string"}},"allOf":[{"$ref":"#/definitions/d0"}]})";
  // Empty limits stand for the defaults, which the expected messages show to be 10000000 steps and
  // 4000 nested validators. Changing a default means changing those messages too.
  struct Case {
    std::string name, schema, data;
    ValidationLimits limits;
    std::string reason;  // empty: a plain verdict, valid
  } cases[] = {
      {"steps: an element each", R"({"items":{"type":"string"}})", many, steps,
       "the record needs more than 1000 steps"},
      {"steps: within the default", R"({"items":{"type":"string"}})", many, {}, ""},
      {"bytes read", R"({"type":"string"})", "\"" + std::string(1 << 20, 'a') + "\"", steps,
       "the record needs more than 1000 steps"},
      {"frames", chain, R"("x")", {}, "validators nest deeper than 4000"},
      {"frames of a long chain", long_chain, R"("x")", {}, "validators nest deeper than 4000"},
      {"a match of a wide pattern",
       R"({"type":"string","pattern":")" + wide_pattern + R"(c"})",
       "\"" + ab + "\"",
       {},
       "the record needs more than 10000000 steps"},
      {"a match of a narrow pattern",
       R"({"type":"string","pattern":"^[ab]+$"})",
       "\"" + std::string(1 << 20, 'a') + "\"",
       {},
       ""},
      {"enum values against long literals", R"({"items":{"not":{"enum":)" + numbers + "}}}",
       literals("0.5" + std::string(6400, '0')), enum_steps,
       "the record needs more than 100000 steps"},
      {"enum values against short literals", R"({"items":{"not":{"enum":)" + numbers + "}}}",
       literals("0.5"), enum_steps, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ok, err] = limited(c.schema, c.data, c.limits);
    if (c.reason.empty()) {
      EXPECT_TRUE(ok);
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    EXPECT_FALSE(ok);
    // The error kind is what lets a caller tell a record that was too costly to judge from one
    // that breaks the schema, since both return false. The message is searched and not compared,
    // so text around the reason may change.
    EXPECT_TRUE(core::Is(err, ErrValidationLimit())) << err.message();
    EXPECT_NE(err.message().find(c.reason), std::string::npos) << err.message();
  }
}

TEST(JsonSchemaFormatTest, Predicates) {
  // Predicates are called directly with plain text, without a schema and without JSON quoting or
  // escapes.
  struct Case {
    FormatPredicate f;
    std::string text;
    bool valid;
  };
  // Dates follow the calendar, so 29 February passes in 2024 and fails in 2023. Times accept a
  // one-digit hour, a comma before the fraction and an offset of 24:60, but not second 60. An
  // e-mail text has to yield exactly one address: a group with one member passes, while an empty
  // group or two addresses fail. In a URI a bad percent escape is refused in the path but accepted
  // in the query, and "%41" is accepted in the user part but not in the host name.
  const Case cases[] = {
      {isValidDateTime, "2024-02-29T07:05:00z", true},
      {isValidDateTime, "2023-02-29T07:05:00Z", false},
      {isValidDateTime, "2024-01-01T24:00:00Z", false},
      {isValidDateTime, "2024-01-01T10:00:60Z", false},
      {isValidDateTime, "2024-01-01 10:00:00Z", false},
      {isValidDateTime, "2024-01-01T7:05:00.123456789+05:30", true},
      {isValidDateTime, "2024-01-01T07:05:00,5-24:60", true},
      {isValidDateTime, "2024-01-01T07:05:00Zx", false},
      {isValidDate, "2024-12-31", true},
      {isValidDate, "2024-13-01", false},
      {isValidDate, "2024-12-31T00:00:00Z", false},
      {isValidUUID, "123E4567-E89B-12D3-A456-426614174000", true},
      {isValidUUID, "{123e4567-e89b-12d3-a456-426614174000}", false},
      {isValidEmail, "joe@example.com", true},
      {isValidEmail, "Joe Q. Public <joe@example.com>", true},
      {isValidEmail, "joe@example.com (Joe)", true},
      {isValidEmail, "a@b.c, d@e.f", false},
      {isValidEmail, "joe.example.com", false},
      {isValidEmail, "joe.@example.com", false},
      {isValidEmail, "team:;", false},
      {isValidEmail, "team: joe@example.com;", true},
      {isValidEmail, "team: a@b.c, d@e.f;", false},
      {isValidEmail, "joe@[192.168.0.1]", true},
      {isValidEmail, "joe@[not-an-ip]", false},
      {isValidEmail, "\"quoted name\"@example.com", true},
      {isValidEmail, "\"\"@example.com", false},
      {isValidEmail, "=?koi8-r?q?abc?= <joe@example.com>", false},
      {isValidEmail, "=?utf-8?q?J=C3=B6e?= <joe@example.com>", true},
      {isValidEmail, "=?utf-8?x?abc?= <joe@example.com>", true},  // not decodable: a plain word
      {isValidEmail, "j\xC3\xB6@example.com", true},
      {isValidEmail, "j\xFF@example.com", false},
      {isValidURI, "no-colon", false},
      {isValidURI, "urn:example:a", true},
      {isValidURI, "mailto:someone", true},
      {isValidURI, "/a:b", true},
      {isValidURI, "http://host:8x/", false},
      {isValidURI, "http://host:80/p%zz", false},
      {isValidURI, "http://host/a\x01#f", false},
      {isValidURI, "http://u%41@host/x?q=%zz#frag", true},
      {isValidURI, "http://[::1%25eth0]:80/", true},
      {isValidURI, "http://ho%41st/", false},
      {isValidURI, ":x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.f(c.text), c.valid);
  }
}

TEST(JsonSchemaValidatorTest, ConcurrentUseOfOneCollection) {
  // Compilation ends before the first thread starts. From then on the threads share the collection
  // without a lock and only call Validate, so that call has to be free of unsynchronised writes to
  // shared state.
  Judge j = Compile(
      R"({"type":"object","required":["a"],"properties":{"a":{"type":"string","format":"date"}}})");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        // Adding t makes neighbouring threads expect opposite verdicts at the same i, so state
        // leaking from one call into another shows up as a wrong answer. The day 32 is what makes
        // the second record fail its date format.
        bool want = (i + t) % 2 == 0;
        if (j.c->Validate(want ? R"({"a":"2024-01-02"})" : R"({"a":"2024-01-32"})").first != want) {
          wrong++;
        }
      }
    });
  }
  // Joining comes before the counter is read and before the collection goes out of scope, since
  // the threads use both by reference.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Without a compiled schema there is nothing to judge by, so false comes with a violation and
// callers can tell a setup mistake from an invalid record.
TEST(JsonSchemaValidatorTest, UncompiledCollectionReportsAViolation) {
  ValidatorCollection c;
  auto [ok, violation] = c.Validate("{}");
  EXPECT_FALSE(ok);
  EXPECT_NE(violation.message().find("no compiled validator"), std::string::npos);
}

// Locations and reference keys grow with the depth of a sub-schema; documents of a few kilobytes
// must not make the compiler build gigabytes of them.
TEST(JsonSchemaCompileBudgetTest, DocumentsThatExpandPastTheirBudgetAreRefused) {
  // Every level has an identifier: each sub-schema gets a key per identifier above it, as long
  // as its path below that identifier (the cube of the depth in all).
  std::string identified = "true";
  // The levels share one identifier, yet each counts: 160 levels make 160 * 161 / 2 = 12880 pairs
  // of a sub-schema and an identifier at or above it. The 40 letters of padding lengthen each path
  // segment, and with it the keys.
  for (int i = 0; i < 160; ++i) {
    identified = R"({"$id":"x","definitions":{"d)" + std::to_string(i) + std::string(40, 'p') +
                 R"(":)" + identified + "}}";
  }
  // A long path, then many references at its end: each copies the path.
  std::string long_path = "{\"properties\":{";
  for (int i = 0; i < 400; ++i) {
    long_path += (i ? "," : "") + std::string("\"r") + std::to_string(i) + "\":{\"$ref\":\"#\"}";
  }
  long_path += "}}";
  // Wraps the references in 40 names of 1000 letters each. If each of the 400 references copies
  // that path, the copies take at least 400 * 40 * 1000 = 16 million bytes, from a document of
  // about 50 kB.
  for (int i = 0; i < 40; ++i) {
    long_path = "{\"properties\":{\"" + std::string(1000, 'a' + i % 26) + "\":" + long_path + "}}";
  }
  for (const std::string& schema : {identified, long_path}) {
    // Guards the premise of the test: both documents are small, so the refusal has to come from
    // the work they cause in relation to their size and not from their size alone.
    ASSERT_LT(schema.size(), size_t{64} << 10);
    EXPECT_NE(CompileError(schema).find("needs more work than its size allows"), std::string::npos)
        << schema.substr(0, 80);
  }
  // An honest deep document stays well inside its budget.
  std::string deep = R"({"type":"string"})";
  // Has 400 levels like the nested arrays that are accepted elsewhere, so neither the compile
  // budget nor the depth bound for records may stop it. The record is built to the same depth,
  // which takes validation down to the innermost string schema.
  for (int i = 0; i < 400; ++i) deep = R"({"properties":{"field":)" + deep + "}}";
  Judge j = Compile(deep);
  std::string record = R"("x")";
  for (int i = 0; i < 400; ++i) record = R"({"field":)" + record + "}";
  EXPECT_TRUE(j(record));
}

}  // namespace
}  // namespace vt::schemaregistry::jsonschemavalidator
