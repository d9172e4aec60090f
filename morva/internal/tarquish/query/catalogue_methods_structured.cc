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

}  // namespace

Error RegisterStructuredMethods(Registrar& r) {
  VT_RETURN_IF_ERROR(RegisterSearchingMethods(r));
  // Entries 101 to 119 (flatten to without) are not written yet; they follow here.
  return {};
}

}  // namespace morva::tarquish::query::catalogue
