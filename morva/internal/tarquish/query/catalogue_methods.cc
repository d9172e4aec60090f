// The records of the general methods: running maps, fallbacks, the batch perspective, path
// access, negation and the type coercions.

#include "morva/internal/tarquish/query/catalogue.h"

namespace morva::tarquish::query::catalogue {

Error RegisterGeneralMethods(Registrar& r) {
  VT_RETURN_IF_ERROR(r.Method(
      NewMethodSpec(
          "apply", "Apply a declared mapping to a target value.",
          {NewExampleSpec(
               "map thing {\n  root.inner = this.first\n}\n\nroot.foo = "
               "this.doc.apply(\"thing\")",
               "",
               {"{\"doc\":{\"first\":\"hello world\"}}", "{\"foo\":{\"inner\":\"hello world\"}}"}),
           NewExampleSpec("map create_foo {\n  root.name = \"a foo\"\n  root.purpose = \"to be a "
                          "foo\"\n}\n\nroot = this\nroot.foo = null.apply(\"create_foo\")",
                          "",
                          {"{\"id\":\"1234\"}",
                           "{\"foo\":{\"name\":\"a foo\",\"purpose\":\"to be a foo\"},\"id\":"
                           "\"1234\"}"})})
          .Param(ParamString("mapping", "The mapping to apply."))));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      NewMethodSpec("array", "")
          .InCategory(
              MethodCategoryCoercion,
              "Return an array containing the target value. If the value is already an array it is "
              "unchanged.",
              {NewExampleSpec(
                  "root.my_array = this.name.array()", "",
                  {"{\"name\":\"foobar bazson\"}", "{\"my_array\":[\"foobar bazson\"]}"})})));
  VT_RETURN_IF_ERROR(r.Method(
      NewMethodSpec("bool", "")
          .InCategory(MethodCategoryCoercion,
                      "Attempt to parse a value into a boolean. An optional argument can be "
                      "provided, in which case if the value cannot be parsed the argument will "
                      "be returned instead. If the value is a number then any non-zero value "
                      "will resolve to `true`, if the value is a string then any of the "
                      "following values are considered valid: `1, t, T, TRUE, true, True, 0, f, "
                      "F, FALSE`.",
                      {NewExampleSpec("root.foo = this.thing.bool()\nroot.bar = "
                                      "this.thing.bool(true)",
                                      "")})
          .Param(ParamBool("default",
                           "An optional value to yield if the target cannot be "
                           "parsed as a boolean.")
                     .Optional())));
  VT_RETURN_IF_ERROR(r.Method(
      NewMethodSpec(
          "catch",
          "If the result of a target query fails (due to incorrect types, failed parsing, etc) "
          "the argument is returned instead.",
          {NewExampleSpec("root.doc.id = this.thing.id.string().catch(uuid_v4())", ""),
           NewExampleSpec(
               "root.url = this.url.parse_url().catch(err -> {\"error\":err,\"input\":this.url})",
               "The fallback argument can be a mapping, allowing you to capture the error string "
               "and yield structured data back.",
               {"{\"url\":\"invalid %&# url\"}",
                "{\"url\":{\"error\":\"field `this.url`: parse \\\"invalid %&\\\": invalid URL "
                "escape \\\"%&\\\"\",\"input\":\"invalid %&# url\"}}"}),
           NewExampleSpec("root = this.catch(deleted())",
                          "When the input document is not structured attempting to reference "
                          "structured fields with `this` will result in an error. Therefore, a "
                          "convenient way to delete non-structured data is with a catch.",
                          {"{\"doc\":{\"foo\":\"bar\"}}", "{\"doc\":{\"foo\":\"bar\"}}",
                           "not structured data", "<Message deleted>"})})
          .Param(ParamQuery("fallback",
                            "A value to yield, or query to execute, if the target query fails.",
                            true))));
  VT_RETURN_IF_ERROR(r.Method(
      NewMethodSpec("from",
                    "Modifies a target query such that certain functions are executed from the "
                    "perspective of another message in the batch. This allows you to mutate "
                    "events based on the contents of other messages. Functions that support "
                    "this behaviour are `content`, `json` and `meta`.",
                    {NewExampleSpec("root = this\nroot.foo = json(\"foo\").from(1)",
                                    "For example, the following map extracts the contents of "
                                    "the JSON field `foo` specifically from message index `1` of "
                                    "a batch, effectively overriding the field `foo` for all "
                                    "messages of a batch to that of message 1:")})
          .Param(ParamInt64("index", "The message index to use as a perspective."))));
  VT_RETURN_IF_ERROR(r.Method(NewMethodSpec(
      "from_all",
      "Modifies a target query such that certain functions are executed from the perspective "
      "of each message in the batch, and returns the set of results as an array. Functions that "
      "support this behaviour are `content`, `json` and `meta`.",
      {NewExampleSpec("root = this\nroot.foo_summed = json(\"foo\").from_all().sum()", "")})));
  VT_RETURN_IF_ERROR(r.Method(
      NewMethodSpec("get",
                    "Extract a field value, identified via a [dot path][field_paths], from an "
                    "object.")
          .InCategory(MethodCategoryObjectAndArray, "",
                      {NewExampleSpec("root.result = this.foo.get(this.target)", "",
                                      {"{\"foo\":{\"bar\":\"from bar\",\"baz\":\"from "
                                       "baz\"},\"target\":\"bar\"}",
                                       "{\"result\":\"from bar\"}",
                                       "{\"foo\":{\"bar\":\"from bar\",\"baz\":\"from "
                                       "baz\"},\"target\":\"baz\"}",
                                       "{\"result\":\"from baz\"}"})})
          .Param(ParamString("path", "A [dot path][field_paths] identifying a field to obtain."))));
  VT_RETURN_IF_ERROR(r.Method(NewHiddenMethodSpec("map").Param(
      ParamQuery("query", "A query to execute on the target.", false))));
  VT_RETURN_IF_ERROR(r.Method(NewHiddenMethodSpec("not")));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      NewMethodSpec("not_null", "")
          .InCategory(
              MethodCategoryCoercion,
              "Ensures that the given value is not `null`, and if so returns it, "
              "otherwise an error is returned.",
              {NewExampleSpec(
                  "root.a = this.a.not_null()", "",
                  {"{\"a\":\"foobar\",\"b\":\"barbaz\"}", "{\"a\":\"foobar\"}",
                   "{\"b\":\"barbaz\"}",
                   "Error(\"failed assignment (line 1): field `this.a`: value is null\")"})})));
  VT_RETURN_IF_ERROR(r.Method(
      NewMethodSpec("number", "")
          .InCategory(MethodCategoryCoercion,
                      "Attempt to parse a value into a number. An optional argument can be "
                      "provided, in which case if the value cannot be parsed into a number the "
                      "argument will be returned instead.",
                      {NewExampleSpec("root.foo = this.thing.number() + 10\nroot.bar = "
                                      "this.thing.number(5) * 10",
                                      "")})
          .Param(ParamFloat("default",
                            "An optional value to yield if the target cannot be "
                            "parsed as a number.")
                     .Optional())));
  VT_RETURN_IF_ERROR(r.Method(
      NewMethodSpec("or",
                    "If the result of the target query fails or resolves to `null`, returns the "
                    "argument instead. This is an explicit method alternative to the coalesce "
                    "pipe operator `|`.",
                    {NewExampleSpec("root.doc.id = this.thing.id.or(uuid_v4())", "")})
          .Param(ParamQuery("fallback",
                            "A value to yield, or query to execute, if the target query fails "
                            "or resolves to `null`.",
                            true))));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      NewMethodSpec("type", "")
          .InCategory(
              MethodCategoryCoercion,
              "Returns the type of a value as a string, providing one of the following values: "
              "`string`, `bytes`, `number`, `bool`, `timestamp`, `array`, `object` or `null`.",
              {NewExampleSpec("root.bar_type = this.bar.type()\nroot.foo_type = this.foo.type()",
                              "",
                              {"{\"bar\":10,\"foo\":\"is a string\"}",
                               "{\"bar_type\":\"number\",\"foo_type\":\"string\"}"}),
               NewExampleSpec(
                   "root.type = this.type()", "",
                   {"\"foobar\"", "{\"type\":\"string\"}", "666", "{\"type\":\"number\"}", "false",
                    "{\"type\":\"bool\"}", "[\"foo\", \"bar\"]", "{\"type\":\"array\"}",
                    "{\"foo\": \"bar\"}", "{\"type\":\"object\"}", "null", "{\"type\":\"null\"}"}),
               NewExampleSpec("root.type = content().type()", "",
                              {"foobar", "{\"type\":\"bytes\"}"}),
               NewExampleSpec("root.type = this.ts_parse(\"2006-01-02\").type()", "",
                              {"\"2022-06-06\"", "{\"type\":\"timestamp\"}"})})));
  return {};
}

}  // namespace morva::tarquish::query::catalogue
