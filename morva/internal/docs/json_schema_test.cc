/*
 * Pins the generated schemas as exact compact JSON, from single fields up to a whole document.
 * Specs are built with the field helpers, converted, encoded and compared as text, so an extra or
 * missing key fails as surely as a wrong value. The rule for required fields is tested both
 * directly and through the list it produces in a parent. The document test registers a single
 * input component and leaves the other kinds empty, to cover both forms of a definition.
 */
#include "morva/internal/docs/json_schema.h"

#include <gtest/gtest.h>

#include "morva/internal/value/json.h"

namespace morva::docs {
namespace {

using value::Value;

// Object keys come out sorted, so expected texts must list them alphabetically,
// "additionalProperties" before "properties". A failed encoding is reported here and yields an
// empty string, which lets the remaining rows run.
std::string Compact(const Value& v) {
  auto s = value::EncodeJSON(v);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : "";
}

TEST(JSONSchema, FieldsByKindAndType) {
  // The what text is printed when a row fails, as the JSON alone would not tell which rule was
  // broken.
  struct Case {
    const char* what;
    FieldSpec field;
    const char* want;
  };
  // The rows go from plain types through kinds to objects. In the row with a, b and c, the first
  // is optional and the second has a default, so "required" names c alone though all three are
  // properties. In the namesake row the later number replaces the earlier string. The last row
  // shows the element's own rules staying inside "items".
  const Case cases[] = {
      {"int is a number, not an integer", FieldInt("a", ""), R"({"type":"number"})"},
      {"float", FieldFloat("a", ""), R"({"type":"number"})"},
      {"bool", FieldBool("a", ""), R"({"type":"boolean"})"},
      {"string", FieldString("a", ""), R"({"type":"string"})"},
      {"unknown accepts anything", FieldAnything("a", ""), "{}"},
      {"an unset type accepts anything", FieldComponent(), "{}"},
      {"array of inputs", FieldInput("a", "").Array(),
       R"({"items":{"$ref":"#/definitions/input"},"type":"array"})"},
      {"2darray of strings", FieldString("a", "").ArrayOfArrays(),
       R"({"items":{"items":{"type":"string"},"type":"array"},"type":"array"})"},
      {"map of strings has no additionalProperties", FieldString("a", "").Map(),
       R"({"patternProperties":{".":{"type":"string"}},"type":"object"})"},
      {"rate limit", FieldRateLimit("a", ""), R"({"$ref":"#/definitions/rate_limit"})"},
      {"scanner", FieldScanner("a", ""), R"({"$ref":"#/definitions/scanner"})"},
      {"metrics", FieldMetrics("a", ""), R"({"$ref":"#/definitions/metrics"})"},
      {"only the required child is listed",
       FieldObject("o", "").WithChildren({FieldString("a", "").Optional(),
                                          FieldInt("b", "").HasDefault(Value::Int(1)),
                                          FieldBool("c", "")}),
       R"({"additionalProperties":false,"properties":{"a":{"type":"string"},)"
       R"("b":{"type":"number"},"c":{"type":"boolean"}},"required":["c"],"type":"object"})"},
      {"no required list when nothing is required",
       FieldObject("o", "").WithChildren({FieldString("a", "").Optional()}),
       R"({"additionalProperties":false,"properties":{"a":{"type":"string"}},"type":"object"})"},
      {"a later namesake replaces the earlier one",
       FieldObject("o", "").WithChildren(
           {FieldString("a", "").Optional(), FieldInt("a", "").Optional()}),
       R"({"additionalProperties":false,"properties":{"a":{"type":"number"}},"type":"object"})"},
      {"an array of objects", FieldObject("o", "").WithChildren({FieldString("u", "")}).Array(),
       R"({"items":{"additionalProperties":false,"properties":{"u":{"type":"string"}},)"
       R"("required":["u"],"type":"object"},"type":"array"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Compact(JSONSchema(c.field)), c.want) << c.what;
}

TEST(JSONSchema, RequiredRuleLooksThroughChildren) {
  // Its one child is optional, so the object may be absent although it is not marked optional
  // itself.
  const FieldSpec all_optional =
      FieldObject("loose", "").WithChildren({FieldString("x", "").Optional()});
  // The required field lies two levels down: y makes deep required, and deep makes strict
  // required, although x is optional.
  const FieldSpec one_required =
      FieldObject("strict", "")
          .WithChildren({FieldString("x", "").Optional(),
                         FieldObject("deep", "").WithChildren({FieldInt("y", "")})});
  EXPECT_FALSE(jSchemaIsRequired(all_optional));
  EXPECT_TRUE(jSchemaIsRequired(one_required));
  // The kind does not matter: an array field without default or optional flag is required.
  EXPECT_TRUE(jSchemaIsRequired(FieldString("list", "").Array()));
  const FieldSpec parent = FieldObject("p", "").WithChildren({all_optional, one_required});
  // Checks the same rule from the parent's side: of the two children just strict is listed. The
  // temporary schema lives until the end of the statement, so the found entry can still be read.
  EXPECT_EQ(Compact(JSONSchema(parent).object().find("required")->second), R"(["strict"])");
}

// Both fields called a are required by the rule, yet the result is a bare table of names without a
// "required" key. The boolean stands because it comes after the string.
TEST(JSONSchema, FieldListHasNoRequiredList) {
  const FieldSpecs fs = {FieldString("a", ""), FieldString("b", "").Optional(), FieldBool("a", "")};
  EXPECT_EQ(Compact(JSONSchema(fs)), R"({"a":{"type":"boolean"},"b":{"type":"string"}})");
}

TEST(JSONSchema, DocumentDefinesEveryKind) {
  // One component with one required setting is enough to fill each part of the input definition.
  ComponentSpec in;
  in.Name = "feed";
  in.Config = FieldComponent().WithChildren({FieldString("path", "")});
  const Value doc = SchemaDocument({FieldInput("input", "")}, {{"input", {in}}});
  // This and defs below are references into doc, which must therefore stay alive and unchanged
  // through the checks.
  const value::Object& o = doc.object();
  EXPECT_EQ(Compact(o.find("$schema")->second), R"("http://json-schema.org/draft-07/schema#")");
  // The root field has neither a default nor an optional mark, so the document demands it.
  EXPECT_EQ(Compact(o.find("required")->second), R"(["input"])");
  const value::Object& defs = o.find("definitions")->second.object();
  std::string kinds;
  // Each name is followed by a space, hence the one at the end of the expected text. All nine
  // kinds appear though just input was passed in.
  for (const auto& [k, v] : defs) kinds += std::string(k.view()) + " ";
  EXPECT_EQ(kinds, "buffer cache input metrics output processor rate_limit scanner tracer ");
  // "feed" shows up in three places: as a property with its configuration's schema, as the sole
  // oneOf alternative and in the "type" enum. The keys reserved for an input stand beside it, with
  // "plugin" left open to any value and "label" and "processors" described by their specs.
  EXPECT_EQ(
      Compact(defs.find("input")->second),
      R"({"additionalProperties":false,"anyOf":[{"required":["type"]},{"oneOf":[{"required":["feed"]}]}],)"
      R"("properties":{"feed":{"additionalProperties":false,"properties":{"path":{"type":"string"}},)"
      R"("required":["path"],"type":"object"},"label":{"type":"string"},"plugin":{},)"
      R"("processors":{"items":{"$ref":"#/definitions/processor"},"type":"array"},)"
      R"("type":{"enum":["feed"],"type":"string"}},"type":"object"})");
  // A kind without components can only be named by a type, and no type is accepted.
  EXPECT_EQ(Compact(defs.find("tracer")->second),
            R"({"additionalProperties":false,"anyOf":[{"required":["type"]}],)"
            R"("properties":{"plugin":{},"type":{"enum":[],"type":"string"}},"type":"object"})");
}

}  // namespace
}  // namespace morva::docs
