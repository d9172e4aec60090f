#include "morva/internal/config/test/spec.h"

#include <gtest/gtest.h>

#include "morva/internal/docs/conversion.h"
#include "morva/internal/docs/json_schema.h"
#include "morva/internal/value/json.h"

namespace morva::config::test {
namespace {

std::string Shape(const docs::FieldSpecs& fs) {
  std::string out;
  for (const docs::FieldSpec& f : fs) {
    out += f.Name + ":" + f.Type + "/" + f.Kind;
    if (f.IsOptional) out += "?";
    if (f.Default) out += "=" + *value::EncodeJSON(*f.Default);
    if (f.Tarquish) out += " (mapping)";
    out += "\n";
  }
  return out;
}

TEST(TestsSection, FieldsInOrder) {
  EXPECT_EQ(Shape(caseFields()),
            "name:string/scalar\n"
            "environment:string/map?\n"
            "target_processors:string/scalar=\"/pipeline/processors\"\n"
            "target_mapping:string/scalar=\"\"\n"
            "mocks:unknown/map?\n"
            "input_batch:object/array?\n"
            "input_batches:object/2darray?\n"
            "output_batches:object/2darray?\n");
  EXPECT_EQ(Shape(inputFields()),
            "content:string/scalar?\njson_content:unknown/scalar?\n"
            "file_content:string/scalar?\nmetadata:unknown/map?\n");
  EXPECT_EQ(Shape(outputFields()),
            "tarquish:string/scalar? (mapping)\ncontent_equals:string/scalar?\n"
            "content_matches:string/scalar?\nmetadata_equals:unknown/map?\n"
            "file_equals:string/scalar?\nfile_json_equals:string/scalar?\n"
            "json_equals:unknown/scalar?\njson_contains:unknown/scalar?\n"
            "file_json_contains:string/scalar?\n");
  const docs::FieldSpec spec = ConfigSpec();
  EXPECT_EQ(Shape({spec}), "tests:object/array?\n");
  EXPECT_EQ(Shape(spec.Children), Shape(caseFields()));
  EXPECT_EQ(Shape(spec.Children[5].Children), Shape(inputFields()));
  EXPECT_EQ(Shape(spec.Children[6].Children), Shape(inputFields()));
  EXPECT_EQ(Shape(spec.Children[7].Children), Shape(outputFields()));
}

TEST(TestsSection, DocumentationTexts) {
  const docs::FieldSpecs fs = caseFields();
  const docs::FieldSpec& target = fs[2];
  ASSERT_EQ(target.Examples.size(), 4u);
  std::string examples;
  for (const value::Value& e : target.Examples) examples += *value::EncodeJSON(e) + " ";
  EXPECT_EQ(examples,
            R"("foo_processor" "/pipeline/processors/0" "target.yaml#/pipeline/processors" )"
            R"("target.yaml#/pipeline/processors" )");
  EXPECT_EQ(target.Description.front(), '\n');
  EXPECT_NE(target.Description.find(" symbol.\n"), std::string::npos);
  EXPECT_NE(target.Description.find("processor.\n\nIt is also"), std::string::npos);
  std::string mocks;
  for (const value::Value& e : fs[4].Examples) mocks += *value::EncodeJSON(e) + "\n";
  EXPECT_EQ(mocks,
            R"({"get_foobar_api":{"mapping":"root = content().string() + \" this is some mock )"
            R"(content\""}})"
            "\n"
            R"({"/pipeline/processors/1":{"mapping":"root = content().string() + \" this is )"
            R"(some mock content\""}})"
            "\n");
  EXPECT_EQ(*value::EncodeJSON(inputFields()[1].Examples.at(0)),
            R"({"bar":["element1",10],"foo":"foo value"})");
  EXPECT_EQ(ConfigSpec().Description, "A list of one or more unit tests to execute.");
}

// Only the name of a test is required; everything else is optional or defaulted (collections
// to empty ones).
TEST(TestsSection, OnlyTheNameIsRequired) {
  EXPECT_EQ(*value::EncodeJSON(docs::JSONSchema(ConfigSpec())
                                   .object()
                                   .find("items")
                                   ->second.object()
                                   .find("required")
                                   ->second),
            R"(["name"])");
  EXPECT_FALSE(ConfigSpec().CheckRequired());

  auto node =
      docs::UnmarshalYAML("- name: a\n  input_batch:\n    - content: x\n- input_batch: []\n");
  ASSERT_TRUE(node.ok());
  auto converted = docs::YAMLToValue(ConfigSpec(), *node);
  ASSERT_FALSE(converted.ok());
  EXPECT_EQ(converted.error().message(),
            "field 'name' is required and was not present in the config");
  auto good = docs::UnmarshalYAML("- name: a\n");
  ASSERT_TRUE(good.ok());
  auto filled = docs::YAMLToValue(ConfigSpec(), *good);
  ASSERT_TRUE(filled.ok()) << filled.error().message();
  EXPECT_EQ(
      *value::EncodeJSON(*filled),
      R"([{"environment":{},"input_batch":[],"input_batches":[],"mocks":{},"name":"a",)"
      R"("output_batches":[],"target_mapping":"","target_processors":"/pipeline/processors"}])");
}

}  // namespace
}  // namespace morva::config::test
