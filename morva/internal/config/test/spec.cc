#include "morva/internal/config/test/spec.h"

#include <utility>

#include "morva/internal/value/value.h"

namespace morva::config::test {
namespace {

using docs::FieldAnything;
using docs::FieldObject;
using docs::FieldSpec;
using docs::FieldSpecs;
using docs::FieldString;
using value::Value;

Value Obj(std::initializer_list<std::pair<std::string_view, Value>> entries) {
  value::Object o;
  for (const auto& e : entries) o.insert_or_assign(value::Bytes(e.first), e.second);
  return Value::MakeObject(std::move(o));
}

Value MockExample(std::string_view key) {
  return Obj(
      {{key,
        Obj({{"mapping",
              Value::String(R"(root = content().string() + " this is some mock content")")}})}});
}

}  // namespace

FieldSpecs inputFields() {
  return {
      FieldString("content", "The raw content of the input message.").Optional(),
      FieldAnything("json_content",
                    "Sets the raw content of the message to a JSON document matching the "
                    "structure of the value.",
                    {Obj({{"foo", Value::String("foo value")},
                          {"bar", Value::MakeArray({Value::String("element1"), Value::Int(10)})}})})
          .Optional(),
      FieldString("file_content",
                  "Sets the raw content of the message by reading a file. The path of the file "
                  "should be relative to the path of the test file.",
                  {Value::String("./foo/bar.txt")})
          .Optional(),
      FieldAnything("metadata", "A map of metadata key/values to add to the input message.")
          .Map()
          .Optional(),
  };
}

FieldSpecs outputFields() {
  return {
      FieldString("tarquish",
                  "Executes a Tarquish mapping on the output message, if the result is anything "
                  "other than a boolean equalling `true` the test fails.",
                  {Value::String("this.age > 10 && @foo.length() > 0")})
          .IsTarquish()
          .Optional(),
      FieldString("content_equals", "Checks the full raw contents of a message against a value.")
          .Optional(),
      FieldString("content_matches",
                  "Checks whether the full raw contents of a message matches a regular "
                  "expression (re2).",
                  {Value::String("^foo [a-z]+ bar$")})
          .Optional(),
      FieldAnything("metadata_equals",
                    "Checks a map of metadata keys to values against the metadata stored in the "
                    "message. If there is a value mismatch between a key of the condition versus "
                    "the message metadata this condition will fail.",
                    {Obj({{"example_key", Value::String("example metadata value")}})})
          .Map()
          .Optional(),
      FieldString("file_equals",
                  "Checks that the contents of a message matches the contents of a file. The path "
                  "of the file should be relative to the path of the test file.",
                  {Value::String("./foo/bar.txt")})
          .Optional(),
      FieldString("file_json_equals",
                  "Checks that both the message and the file contents are valid JSON documents, "
                  "and that they are structurally equivalent. Will ignore formatting and ordering "
                  "differences. The path of the file should be relative to the path of the test "
                  "file.",
                  {Value::String("./foo/bar.json")})
          .Optional(),
      FieldAnything("json_equals",
                    "Checks that both the message and the condition are valid JSON documents, and "
                    "that they are structurally equivalent. Will ignore formatting and ordering "
                    "differences.",
                    {Obj({{"key", Value::String("value")}})})
          .Optional(),
      FieldAnything("json_contains",
                    "Checks that both the message and the condition are valid JSON documents, and "
                    "that the message is a superset of the condition.",
                    {Obj({{"key", Value::String("value")}})})
          .Optional(),
      FieldString("file_json_contains",
                  "Checks that both the message and the file contents are valid JSON documents, "
                  "and that the message is a superset of the condition. Will ignore formatting "
                  "and ordering differences. The path of the file should be relative to the path "
                  "of the test file.",
                  {Value::String("./foo/bar.json")})
          .Optional(),
  };
}

FieldSpecs caseFields() {
  const Value target = Value::String("target.yaml#/pipeline/processors");
  return {
      FieldString("name",
                  "The name of the test, this should be unique and give a rough indication of "
                  "what behaviour is being tested."),
      FieldString("environment",
                  "An optional map of environment variables to set for the duration of the test.")
          .Map()
          .Optional(),
      FieldString(
          "target_processors",
          "\nA [JSON Pointer][json-pointer] that identifies the specific processors which "
          "should be executed by the test. The target can either be a single processor or "
          "an array of processors. Alternatively a resource label can be used to identify "
          "a processor.\n\nIt is also possible to target processors in a separate file by "
          "prefixing the target with a path relative to the test file followed by a # "
          "symbol.\n",
          {Value::String("foo_processor"), Value::String("/pipeline/processors/0"), target, target})
          .HasDefault(Value::String("/pipeline/processors")),
      FieldString("target_mapping",
                  "A file path relative to the test definition path of a Tarquish file to execute "
                  "as an alternative to testing processors with the `target_processors` field. "
                  "This allows you to define unit tests for Tarquish mappings directly.")
          .HasDefault(Value::String("")),
      FieldAnything("mocks",
                    "An optional map of processors to mock. Keys should contain either a label or "
                    "a JSON pointer of a processor that should be mocked. Values should contain a "
                    "processor definition, which will replace the mocked processor. Most of the "
                    "time you'll want to use a [`mapping` processor][processors.mapping] here, "
                    "and use it to create a result that emulates the target processor.",
                    {MockExample("get_foobar_api"), MockExample("/pipeline/processors/1")})
          .Map()
          .Optional(),
      FieldObject("input_batch",
                  "Define a batch of messages to feed into your test, specify either an "
                  "`input_batch` or a series of `input_batches`.")
          .Array()
          .WithChildren(inputFields())
          .Optional(),
      FieldObject("input_batches",
                  "Define a series of batches of messages to feed into your test, specify either "
                  "an `input_batch` or a series of `input_batches`.")
          .ArrayOfArrays()
          .WithChildren(inputFields())
          .Optional(),
      FieldObject("output_batches", "List of output batches.")
          .ArrayOfArrays()
          .WithChildren(outputFields())
          .Optional(),
  };
}

FieldSpec ConfigSpec() {
  return FieldObject("tests", "A list of one or more unit tests to execute.")
      .Array()
      .WithChildren(caseFields())
      .Optional();
}

}  // namespace morva::config::test
