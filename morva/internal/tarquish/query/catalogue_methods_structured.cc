// The records of the object and array methods.

#include "morva/internal/tarquish/query/catalogue.h"

namespace morva::tarquish::query::catalogue {

namespace {

// Description on the entry, examples on its one category with an empty description.
MethodSpec ExamplesInCategory(std::string name, std::string description,
                              std::vector<ExampleSpec> examples) {
  return NewMethodSpec(std::move(name), std::move(description))
      .InCategory(MethodCategoryObjectAndArray, "", std::move(examples));
}

// Description and examples on the entry's one category.
MethodSpec AllInCategory(std::string name, std::string description,
                         std::vector<ExampleSpec> examples) {
  return NewMethodSpec(std::move(name), "")
      .InCategory(MethodCategoryObjectAndArray, std::move(description), std::move(examples));
}

const char* const kPatrons18and23 =
    "{\"patrons\":[{\"id\":\"1\",\"age\":18},{\"id\":\"2\",\"age\":23}]}";

Error RegisterSearchingMethods(Registrar& r) {
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      ExamplesInCategory(
          "all",
          "Checks each element of an array against a query and returns true if all elements "
          "passed. An error occurs if the target is not an array, or if any element results in "
          "the provided query returning a non-boolean result. Returns false if the target array "
          "is empty.",
          {NewExampleSpec("root.all_over_21 = this.patrons.all(patron -> patron.age >= 21)", "",
                          {kPatrons18and23, "{\"all_over_21\":false}",
                           "{\"patrons\":[{\"id\":\"1\",\"age\":45},{\"id\":\"2\",\"age\":23}]}",
                           "{\"all_over_21\":true}"})})
          .Param(ParamQuery("test", "A test query to apply to each element.", false))));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      ExamplesInCategory(
          "any",
          "Checks the elements of an array against a query and returns true if any element "
          "passes. An error occurs if the target is not an array, or if an element results in "
          "the provided query returning a non-boolean result. Returns false if the target array "
          "is empty.",
          {NewExampleSpec("root.any_over_21 = this.patrons.any(patron -> patron.age >= 21)", "",
                          {kPatrons18and23, "{\"any_over_21\":true}",
                           "{\"patrons\":[{\"id\":\"1\",\"age\":10},{\"id\":\"2\",\"age\":12}]}",
                           "{\"any_over_21\":false}"})})
          .Param(ParamQuery("test", "A test query to apply to each element.", false))));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      ExamplesInCategory("append", "Returns an array with new elements appended to the end.",
                         {NewExampleSpec("root.foo = this.foo.append(\"and\", \"this\")", "",
                                         {"{\"foo\":[\"bar\",\"baz\"]}",
                                          "{\"foo\":[\"bar\",\"baz\",\"and\",\"this\"]}"})})
          .VariadicParams()));
  const char* collapse_input =
      "{\"foo\":[{\"bar\":\"1\"},{\"bar\":{}},{\"bar\":\"2\"},{\"bar\":[]}]}";
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      AllInCategory(
          "collapse",
          "Collapse an array or object into an object of key/value pairs for each field, where "
          "the key is the full path of the structured field in dot path notation. Empty arrays "
          "and objects are ignored by default.",
          {NewExampleSpec(
               "root.result = this.collapse()", "",
               {collapse_input, "{\"result\":{\"foo.0.bar\":\"1\",\"foo.2.bar\":\"2\"}}"}),
           NewExampleSpec("root.result = this.collapse(include_empty: true)",
                          "An optional boolean parameter can be set to true in order to include "
                          "empty objects and arrays.",
                          {collapse_input,
                           "{\"result\":{\"foo.0.bar\":\"1\",\"foo.1.bar\":{},\"foo.2.bar\":\"2\","
                           "\"foo.3.bar\":[]}}"})})
          .Param(ParamBool("include_empty",
                           "Whether to include empty objects and arrays in the "
                           "resulting object.")
                     .Default(value::Value::Bool(false)))));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      NewMethodSpec("contains", "")
          .InCategory(
              MethodCategoryObjectAndArray,
              "Checks whether an array contains an element matching the argument, or an object "
              "contains a value matching the argument, and returns a boolean result. Numerical "
              "comparisons are made irrespective of the representation type (float versus "
              "integer).",
              {NewExampleSpec("root.has_foo = this.thing.contains(\"foo\")", "",
                              {"{\"thing\":[\"this\",\"foo\",\"that\"]}", "{\"has_foo\":true}",
                               "{\"thing\":[\"this\",\"bar\",\"that\"]}", "{\"has_foo\":false}"}),
               NewExampleSpec("root.has_bar = this.thing.contains(20)", "",
                              {"{\"thing\":[10.3,20.0,\"huh\",3]}", "{\"has_bar\":true}",
                               "{\"thing\":[2,3,40,67]}", "{\"has_bar\":false}"})})
          .InCategory(MethodCategoryStrings,
                      "Checks whether a string contains a substring and returns a boolean result.",
                      {NewExampleSpec("root.has_foo = this.thing.contains(\"foo\")", "",
                                      {"{\"thing\":\"this foo that\"}", "{\"has_foo\":true}",
                                       "{\"thing\":\"this bar that\"}", "{\"has_foo\":false}"})})
          .Param(ParamAny("value", "A value to test against elements of the target."))));
  VT_RETURN_IF_ERROR(r.SimpleMethod(ExamplesInCategory(
      "enumerated",
      "Converts an array into a new array of objects, where each object has a field index "
      "containing the `index` of the element and a field `value` containing the original value "
      "of the element.",
      {NewExampleSpec("root.foo = this.foo.enumerated()", "",
                      {"{\"foo\":[\"bar\",\"baz\"]}",
                       "{\"foo\":[{\"index\":0,\"value\":\"bar\"},{\"index\":1,\"value\":\"baz\"}"
                       "]}"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      NewMethodSpec("exists",
                    "Checks that a field, identified via a [dot path][field_paths], exists in an "
                    "object.",
                    {NewExampleSpec("root.result = this.foo.exists(\"bar.baz\")", "",
                                    {"{\"foo\":{\"bar\":{\"baz\":\"yep, I exist\"}}}",
                                     "{\"result\":true}", "{\"foo\":{\"bar\":{}}}",
                                     "{\"result\":false}", "{\"foo\":{}}", "{\"result\":false}"})})
          .Param(ParamString("path", "A [dot path][field_paths] to a field."))));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      AllInCategory(
          "explode", "Explodes an array or object at a [field path][field_paths].",
          {NewExampleSpec("root = this.explode(\"value\")",
                          "##### On arrays\n\nExploding arrays results in an array containing "
                          "elements matching the original document, where the target field of "
                          "each element is an element of the exploded array:",
                          {"{\"id\":1,\"value\":[\"foo\",\"bar\",\"baz\"]}",
                           "[{\"id\":1,\"value\":\"foo\"},{\"id\":1,\"value\":\"bar\"},{\"id\":1,"
                           "\"value\":\"baz\"}]"}),
           NewExampleSpec("root = this.explode(\"value\")",
                          "##### On objects\n\nExploding objects results in an object where the "
                          "keys match the target object, and the values match the original "
                          "document but with the target field replaced by the exploded value:",
                          {"{\"id\":1,\"value\":{\"foo\":2,\"bar\":[3,4],\"baz\":{\"bev\":5}}}",
                           "{\"bar\":{\"id\":1,\"value\":[3,4]},\"baz\":{\"id\":1,\"value\":{"
                           "\"bev\":5}},\"foo\":{\"id\":1,\"value\":2}}"})})
          .Param(ParamString("path", "A [dot path][field_paths] to a field to explode."))));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      AllInCategory(
          "filter",
          "Executes a mapping query argument for each element of an array or key/value pair of "
          "an object. If the query returns `false` the item is removed from the resulting array "
          "or object. The item will also be removed if the query returns any non-boolean value.",
          {NewExampleSpec("root.new_nums = this.nums.filter(num -> num > 10)", "",
                          {"{\"nums\":[3,11,4,17]}", "{\"new_nums\":[11,17]}"}),
           NewExampleSpec("root.new_dict = this.dict.filter(item -> item.value.contains(\"foo\"))",
                          "##### On objects\n\nWhen filtering objects the mapping query argument "
                          "is provided a context with a field `key` containing the value key, and "
                          "a field `value` containing the value.",
                          {"{\"dict\":{\"first\":\"hello foo\",\"second\":\"world\",\"third\":"
                           "\"this foo is great\"}}",
                           "{\"new_dict\":{\"first\":\"hello foo\",\"third\":\"this foo is "
                           "great\"}}"})})
          .Param(ParamQuery("test",
                            "A query to apply to each element, if this query resolves "
                            "to any value other than a boolean `true` the element will "
                            "be removed from the result.",
                            false))));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      ExamplesInCategory(
          "find",
          "Returns the index of the first occurrence of a value in an array. `-1` is returned "
          "if there are no matches. Numerical comparisons are made irrespective of the "
          "representation type (float versus integer).",
          {NewExampleSpec("root.index = this.find(\"bar\")", "",
                          {"[\"foo\", \"bar\", \"baz\"]", "{\"index\":1}"}),
           NewExampleSpec(
               "root.index = this.things.find(this.goal)", "",
               {"{\"goal\":\"bar\",\"things\":[\"foo\", \"bar\", \"baz\"]}", "{\"index\":1}"})})
          .Param(ParamAny("value", "A value to find."))
          .Beta()));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      ExamplesInCategory(
          "find_all",
          "Returns an array containing the indexes of all occurrences of a value in an array. "
          "An empty array is returned if there are no matches. Numerical comparisons are made "
          "irrespective of the representation type (float versus integer).",
          {NewExampleSpec("root.index = this.find_all(\"bar\")", "",
                          {"[\"foo\", \"bar\", \"baz\", \"bar\"]", "{\"index\":[1,3]}"}),
           NewExampleSpec("root.indexes = this.things.find_all(this.goal)", "",
                          {"{\"goal\":\"bar\",\"things\":[\"foo\", \"bar\", \"baz\", \"bar\", "
                           "\"buz\"]}",
                           "{\"indexes\":[1,3]}"})})
          .Param(ParamAny("value", "A value to find."))
          .Beta()));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      ExamplesInCategory(
          "find_by",
          "Returns the index of the first occurrence of an array item where the query resolves "
          "to true. `-1` is returned if there are no matches.",
          {NewExampleSpec("root.index = this.find_by(v -> v != \"bar\")", "",
                          {"[\"foo\", \"bar\", \"baz\"]", "{\"index\":0}"})})
          .Param(ParamQuery("query", "A query to execute for each element.", false))
          .Beta()));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      ExamplesInCategory(
          "find_all_by",
          "Returns an array containing the indexes of all occurrences of array items where the "
          "query resolves to true. An empty array is returned if there are no matches.",
          {NewExampleSpec("root.index = this.find_all_by(v -> v != \"bar\")", "",
                          {"[\"foo\", \"bar\", \"baz\"]", "{\"index\":[0,2]}"})})
          .Param(ParamQuery("query", "A query to execute for each element.", false))
          .Beta()));
  return {};
}

// Description and examples on one category of the given name.
MethodSpec InCategoryOnly(std::string name, std::string_view category, std::string description,
                          std::vector<ExampleSpec> examples) {
  return NewMethodSpec(std::move(name), "")
      .InCategory(category, std::move(description), std::move(examples));
}

Error RegisterMappingMethods(Registrar& r) {
  VT_RETURN_IF_ERROR(r.SimpleMethod(ExamplesInCategory(
      "flatten",
      "Iterates an array and any element that is itself an array is removed and has its "
      "elements inserted directly in the resulting array.",
      {NewExampleSpec("root.result = this.flatten()", "",
                      {"[\"foo\",[\"bar\",\"baz\"],\"buz\"]",
                       "{\"result\":[\"foo\",\"bar\",\"baz\",\"buz\"]}"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      ExamplesInCategory(
          "fold",
          "Takes two arguments: an initial value, and a mapping query. For each element of an "
          "array the mapping context is an object with two fields `tally` and `value`, where "
          "`tally` contains the current accumulated value and `value` is the value of the "
          "current element. The mapping must return the additional value to be combined with "
          "the existing tally.",
          {NewExampleSpec("root.sum = this.foo.fold(0, item -> item.tally + item.value)", "",
                          {"{\"foo\":[3,8,11]}", "{\"sum\":22}"}),
           NewExampleSpec("root.result = this.foo.fold(\"\", item -> \"%v%v\".format(item.tally, "
                          "item.value))",
                          "",
                          {"{\"foo\":[\"hello \", \"world\"]}", "{\"result\":\"hello world\"}"}),
           NewExampleSpec("root.smoothie = this.fruits.fold({}, item -> "
                          "item.tally.merge(item.value))",
                          "You can use fold to merge an array of objects together:",
                          {"{\"fruits\":[{\"apple\":5},{\"banana\":3},{\"orange\":8}]}",
                           "{\"smoothie\":{\"apple\":5,\"banana\":3,\"orange\":8}}"})})
          .Param(ParamAny("initial",
                          "The initial value to start the fold with. For example, an "
                          "empty object `{}`, a zero count `0`, or an empty string "
                          "`\"\"`."))
          .Param(ParamQuery("query",
                            "A query to apply for each element. The query is provided "
                            "an object with two fields: `tally` containing the current "
                            "tally, and `value` containing the value of the current "
                            "element. The query should result in a new tally to be "
                            "passed to the next element query.",
                            false))));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      ExamplesInCategory(
          "index",
          "Extract an element from an array by an index. The index can be negative, and if so "
          "the element will be selected from the end counting backwards starting from -1. E.g. "
          "an index of -1 returns the last element, an index of -2 returns the element before "
          "the last, and so on.",
          {NewExampleSpec("root.last_name = this.names.index(-1)", "",
                          {"{\"names\":[\"rachel\",\"stevens\"]}", "{\"last_name\":\"stevens\"}"}),
           NewExampleSpec("root.last_byte = this.name.bytes().index(-1)",
                          "It is also possible to use this method on byte arrays, in which case "
                          "the selected element will be returned as an integer.",
                          {"{\"name\":\"foobar bazson\"}", "{\"last_byte\":110}"})})
          .Param(ParamInt64("index", "The index to obtain from an array."))));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      ExamplesInCategory(
          "json_schema",
          "Checks a [JSON schema](https://json-schema.org/) against a value and returns the "
          "value if it matches or throws an error if it does not.",
          {NewExampleSpec("root = this.json_schema(\"\"\"{\n  \"type\":\"object\",\n  "
                          "\"properties\":{\n    \"foo\":{\n      \"type\":\"string\"\n    }\n  "
                          "}\n}\"\"\")",
                          "",
                          {"{\"foo\":\"bar\"}", "{\"foo\":\"bar\"}", "{\"foo\":5}",
                           "Error(\"failed assignment (line 1): field `this`: foo invalid type. "
                           "expected: string, given: integer\")"}),
           NewExampleSpec("root = "
                          "this.json_schema(file(env(\"MORVA_TEST_TARQUISH_SCHEMA_FILE\")))",
                          "In order to load a schema from a file use the `file` function.")})
          .Param(ParamString("schema", "The schema to check values against."))
          .Beta()));
  VT_RETURN_IF_ERROR(r.SimpleMethod(ExamplesInCategory(
      "keys", "Returns the keys of an object as an array.",
      {NewExampleSpec("root.foo_keys = this.foo.keys()", "",
                      {"{\"foo\":{\"bar\":1,\"baz\":2}}", "{\"foo_keys\":[\"bar\",\"baz\"]}"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(ExamplesInCategory(
      "key_values",
      "Returns the key/value pairs of an object as an array, where each element is an object "
      "with a `key` field and a `value` field. The order of the resulting array will be random.",
      {NewExampleSpec("root.foo_key_values = this.foo.key_values().sort_by(pair -> pair.key)", "",
                      {"{\"foo\":{\"bar\":1,\"baz\":2}}",
                       "{\"foo_key_values\":[{\"key\":\"bar\",\"value\":1},{\"key\":\"baz\","
                       "\"value\":2}]}"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      NewMethodSpec("length", "")
          .InCategory(MethodCategoryStrings, "Returns the length of a string.",
                      {NewExampleSpec("root.foo_len = this.foo.length()", "",
                                      {"{\"foo\":\"hello world\"}", "{\"foo_len\":11}"})})
          .InCategory(MethodCategoryObjectAndArray,
                      "Returns the length of an array or object (number of keys).",
                      {NewExampleSpec("root.foo_len = this.foo.length()", "",
                                      {"{\"foo\":[\"first\",\"second\"]}", "{\"foo_len\":2}",
                                       "{\"foo\":{\"first\":\"bar\",\"second\":\"baz\"}}",
                                       "{\"foo_len\":2}"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      AllInCategory(
          "map_each", "",
          {NewExampleSpec("root.new_nums = this.nums.map_each(num -> if num < 10 {\n  "
                          "deleted()\n} else {\n  num - 10\n})",
                          "##### On arrays\n\nApply a mapping to each element of an array and "
                          "replace the element with the result. Within the argument mapping the "
                          "context is the value of the element being mapped.",
                          {"{\"nums\":[3,11,4,17]}", "{\"new_nums\":[1,7]}"}),
           NewExampleSpec("root.new_dict = this.dict.map_each(item -> item.value.uppercase())",
                          "##### On objects\n\nApply a mapping to each value of an object and "
                          "replace the value with the result. Within the argument mapping the "
                          "context is an object with a field `key` containing the value key, and "
                          "a field `value`.",
                          {"{\"dict\":{\"foo\":\"hello\",\"bar\":\"world\"}}",
                           "{\"new_dict\":{\"bar\":\"WORLD\",\"foo\":\"HELLO\"}}"})})
          .Param(ParamQuery("query", "A query that will be used to map each element.", false))));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      AllInCategory(
          "map_each_key",
          "Apply a mapping to each key of an object, and replace the key with the result, which "
          "must be a string.",
          {NewExampleSpec("root.new_dict = this.dict.map_each_key(key -> key.uppercase())", "",
                          {"{\"dict\":{\"keya\":\"hello\",\"keyb\":\"world\"}}",
                           "{\"new_dict\":{\"KEYA\":\"hello\",\"KEYB\":\"world\"}}"}),
           NewExampleSpec("root = this.map_each_key(key -> if key.contains(\"kafka\") { \"_\" + "
                          "key })",
                          "",
                          {"{\"amqp_key\":\"foo\",\"kafka_key\":\"bar\",\"kafka_topic\":\"baz\"}",
                           "{\"_kafka_key\":\"bar\",\"_kafka_topic\":\"baz\",\"amqp_key\":\"foo\""
                           "}"})})
          .Param(ParamQuery("query", "A query that will be used to map each key.", false))));
  return {};
}

Error RegisterMergingMethods(Registrar& r) {
  const char* const people =
      "{\"foo\":{\"first_name\":\"fooer\",\"likes\":\"bars\"},\"bar\":{\"second_name\":\"barer\","
      "\"likes\":\"foos\"}}";
  VT_RETURN_IF_ERROR(r.Method(
      ExamplesInCategory(
          "merge",
          "Merge a source object into an existing destination object. When a collision is found "
          "within the merged structures (both a source and destination object contain the same "
          "non-object keys) the result will be an array containing both values, where values "
          "that are already arrays will be expanded into the resulting array. In order to "
          "simply override destination fields on collision use the `assign` method.",
          {NewExampleSpec("root = this.foo.merge(this.bar)", "",
                          {people,
                           "{\"first_name\":\"fooer\",\"likes\":[\"bars\",\"foos\"],"
                           "\"second_name\":\"barer\"}"})})
          .Param(ParamAny("with", "A value to merge the target value with."))));
  VT_RETURN_IF_ERROR(r.Method(
      ExamplesInCategory(
          "assign",
          "Merge a source object into an existing destination object. When a collision is found "
          "within the merged structures (both a source and destination object contain the same "
          "non-object keys) the value in the destination object will be overwritten by that of "
          "source object. In order to preserve both values on collision use the `merge` method.",
          {NewExampleSpec("root = this.foo.assign(this.bar)", "",
                          {people,
                           "{\"first_name\":\"fooer\",\"likes\":\"foos\",\"second_name\":"
                           "\"barer\"}"})})
          .Param(ParamAny("with", "A value to merge the target value with."))));
  VT_RETURN_IF_ERROR(r.SimpleMethod(InCategoryOnly(
      "not_empty", MethodCategoryCoercion,
      "Ensures that the given string, array or object value is not empty, and if so returns it, "
      "otherwise an error is returned.",
      {NewExampleSpec(
          "root.a = this.a.not_empty()", "",
          {"{\"a\":\"foo\"}", "{\"a\":\"foo\"}", "{\"a\":\"\"}",
           "Error(\"failed assignment (line 1): field `this.a`: string value is empty\")",
           "{\"a\":[\"foo\",\"bar\"]}", "{\"a\":[\"foo\",\"bar\"]}", "{\"a\":[]}",
           "Error(\"failed assignment (line 1): field `this.a`: array value is empty\")",
           "{\"a\":{\"b\":\"foo\",\"c\":\"bar\"}}", "{\"a\":{\"b\":\"foo\",\"c\":\"bar\"}}",
           "{\"a\":{}}",
           "Error(\"failed assignment (line 1): field `this.a`: object value is empty\")"})})));
  VT_RETURN_IF_ERROR(r.Method(
      AllInCategory(
          "sort",
          "Attempts to sort the values of an array in increasing order. The type of all values "
          "must match in order for the ordering to succeed. Supports string and number values.",
          {NewExampleSpec(
               "root.sorted = this.foo.sort()", "",
               {"{\"foo\":[\"bbb\",\"ccc\",\"aaa\"]}", "{\"sorted\":[\"aaa\",\"bbb\",\"ccc\"]}"}),
           NewExampleSpec("root.sorted = this.foo.sort(item -> item.left.v < item.right.v)",
                          "It's also possible to specify a mapping argument, which is provided "
                          "an object context with fields `left` and `right`, the mapping must "
                          "return a boolean indicating whether the `left` value is less than "
                          "`right`. This allows you to sort arrays containing non-string or "
                          "non-number values.",
                          {"{\"foo\":[{\"id\":\"foo\",\"v\":\"bbb\"},{\"id\":\"bar\",\"v\":"
                           "\"ccc\"},{\"id\":\"baz\",\"v\":\"aaa\"}]}",
                           "{\"sorted\":[{\"id\":\"baz\",\"v\":\"aaa\"},{\"id\":\"foo\",\"v\":"
                           "\"bbb\"},{\"id\":\"bar\",\"v\":\"ccc\"}]}"})})
          .Param(ParamQuery("compare",
                            "An optional query that should explicitly compare "
                            "elements `left` and `right` and provide a boolean "
                            "result.",
                            false)
                     .Optional())));
  VT_RETURN_IF_ERROR(r.Method(
      AllInCategory(
          "sort_by",
          "Attempts to sort the elements of an array, in increasing order, by a value emitted "
          "by an argument query applied to each element. The type of all values must match in "
          "order for the ordering to succeed. Supports string and number values.",
          {NewExampleSpec("root.sorted = this.foo.sort_by(ele -> ele.id)", "",
                          {"{\"foo\":[{\"id\":\"bbb\",\"message\":\"bar\"},{\"id\":\"aaa\","
                           "\"message\":\"foo\"},{\"id\":\"ccc\",\"message\":\"baz\"}]}",
                           "{\"sorted\":[{\"id\":\"aaa\",\"message\":\"foo\"},{\"id\":\"bbb\","
                           "\"message\":\"bar\"},{\"id\":\"ccc\",\"message\":\"baz\"}]}"})})
          .Param(ParamQuery("query",
                            "A query to apply to each element that yields a value "
                            "used for sorting.",
                            false))));
  const char* const five = "{\"value\":[\"foo\",\"bar\",\"baz\",\"buz\",\"bev\"]}";
  const char* const negative_low =
      "A negative low index can be used, indicating an offset from the end of the sequence. "
      "If the low index is greater than the length of the sequence then an empty result is "
      "returned.";
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      NewMethodSpec("slice", "")
          .InCategory(
              MethodCategoryStrings,
              "Extract a slice from a string by specifying two indices, a low and high "
              "bound, which selects a half-open range that includes the first character, "
              "but excludes the last one. If the second index is omitted then it "
              "defaults to the length of the input sequence.",
              {NewExampleSpec(
                   "root.beginning = this.value.slice(0, 2)\nroot.end = "
                   "this.value.slice(4)",
                   "", {"{\"value\":\"foo bar\"}", "{\"beginning\":\"fo\",\"end\":\"bar\"}"}),
               NewExampleSpec(
                   "root.last_chunk = this.value.slice(-4)\nroot.the_rest = "
                   "this.value.slice(0, -4)",
                   negative_low,
                   {"{\"value\":\"foo bar\"}", "{\"last_chunk\":\" bar\",\"the_rest\":\"foo\"}"})})
          .InCategory(
              MethodCategoryObjectAndArray,
              "Extract a slice from an array by specifying two indices, a low and high "
              "bound, which selects a half-open range that includes the first element, "
              "but excludes the last one. If the second index is omitted then it "
              "defaults to the length of the input sequence.",
              {NewExampleSpec("root.beginning = this.value.slice(0, 2)\nroot.end = "
                              "this.value.slice(4)",
                              "", {five, "{\"beginning\":[\"foo\",\"bar\"],\"end\":[\"bev\"]}"}),
               NewExampleSpec("root.last_chunk = this.value.slice(-2)\nroot.the_rest = "
                              "this.value.slice(0, -2)",
                              negative_low,
                              {five,
                               "{\"last_chunk\":[\"buz\",\"bev\"],\"the_rest\":[\"foo\","
                               "\"bar\",\"baz\"]}"})})
          .Param(ParamInt64("low", "The low bound, which is the first element of the selection."))
          .Param(ParamInt64("high", "An optional high bound.").Optional())));
  VT_RETURN_IF_ERROR(r.Method(AllInCategory(
      "sum", "Sum the numerical values of an array.",
      {NewExampleSpec("root.sum = this.foo.sum()", "", {"{\"foo\":[3,8,4]}", "{\"sum\":15}"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      AllInCategory("unique",
                    "Attempts to remove duplicate values from an array. The array may contain "
                    "any number of types, but only strings and numbers are compared; strings "
                    "and numbers are compared in separate sets.",
                    {NewExampleSpec("root.uniques = this.foo.unique()", "",
                                    {"{\"foo\":[\"a\",\"b\",\"a\",\"c\"]}",
                                     "{\"uniques\":[\"a\",\"b\",\"c\"]}"})})
          .Param(ParamQuery("emit",
                            "An optional query that can be used in order to yield a "
                            "value for each element to determine uniqueness.",
                            false)
                     .Optional())));
  VT_RETURN_IF_ERROR(r.SimpleMethod(AllInCategory(
      "values",
      "Returns the values of an object as an array. The order of the resulting array "
      "will be random.",
      {NewExampleSpec("root.foo_vals = this.foo.values().sort()", "",
                      {"{\"foo\":{\"bar\":1,\"baz\":2}}", "{\"foo_vals\":[1,2]}"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      AllInCategory(
          "without",
          "Returns an object where one or more [field path][field_paths] arguments are removed. "
          "Each path specifies a specific field to be deleted from the input object. Note that "
          "deleting a field inside a nested object only works where every intermediate field "
          "holds an object.",
          {NewExampleSpec("root = this.without(\"inner.a\",\"inner.c\",\"d\")", "",
                          {"{\"inner\":{\"a\":\"first\",\"b\":\"second\",\"c\":\"third\"},\"d\":"
                           "\"fourth\",\"e\":\"fifth\"}",
                           "{\"e\":\"fifth\",\"inner\":{\"b\":\"second\"}}"})})
          .VariadicParams()));
  return {};
}

}  // namespace

Error RegisterStructuredMethods(Registrar& r) {
  VT_RETURN_IF_ERROR(RegisterSearchingMethods(r));
  VT_RETURN_IF_ERROR(RegisterMappingMethods(r));
  return RegisterMergingMethods(r);
}

}  // namespace morva::tarquish::query::catalogue
