// The records of the built-in functions.

#include <cstdint>
#include <limits>

#include "morva/internal/tarquish/query/catalogue.h"
#include "morva/internal/tarquish/query/literal.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::query::catalogue {

using value::Value;

namespace {

// Kept in one place because the examples of metadata, meta and root_meta describe the call without
// a key in the same words. It is a view, so each use makes a std::string from it.
constexpr std::string_view kMetaSummary =
    "The key parameter is optional and if omitted the entire metadata contents are returned as "
    "an object.";

}  // namespace

// Adds the first five entries. The order of the statements is the registration order, and the
// first entry the sink refuses ends the function, leaving the later ones unregistered while those
// before it stay in the sink.
Error RegisterMessageFunctions(Registrar& r) {
  // SimpleFunction looks the body up in the simpleFunctions table under the name given here, so
  // renaming the record without the body's key turns it into an entry that is not implemented. In
  // the example, a message with index 0 is kept and those with index 1, 2 and so on are deleted.
  VT_RETURN_IF_ERROR(r.SimpleFunction(NewFunctionSpec(
      FunctionCategoryMessage, "batch_index",
      "Returns the index of the mapped message within a batch. This is useful for applying maps "
      "only on certain messages of a batch.",
      {NewExampleSpec("root = if batch_index() > 0 { deleted() }", "")})));
  VT_RETURN_IF_ERROR(r.SimpleFunction(NewFunctionSpec(
      FunctionCategoryMessage, "batch_size", "Returns the size of the message batch.",
      {NewExampleSpec("root.foo = batch_size()", "")})));
  // The last list of an example holds an input followed by its expected output. Here the message
  // text becomes a string inside a new JSON document, so its quotes are escaped once for JSON and
  // once more for the C++ literal. The call to string() matters: without it, as the description
  // says, the bytes would come out base64 encoded.
  VT_RETURN_IF_ERROR(r.SimpleFunction(NewFunctionSpec(
      FunctionCategoryMessage, "content",
      "Returns the full raw contents of the mapping target message as a byte array. When mapping "
      "to a JSON field the value should be encoded using the method [`encode`][methods.encode], "
      "or cast to a string directly using the method [`string`][methods.string], otherwise it "
      "will be base64 encoded by default.",
      {NewExampleSpec("root.doc = content().string()", "",
                      {"{\"foo\":\"bar\"}", "{\"doc\":\"{\\\"foo\\\":\\\"bar\\\"}\"}"})})));
  // Experimental() is applied to the finished spec, before the Registrar takes it. The example
  // reads one field, traceparent, out of the returned object, so it relies on the message having a
  // span; without one the description promises null.
  VT_RETURN_IF_ERROR(r.SimpleFunction(
      NewFunctionSpec(
          FunctionCategoryMessage, "tracing_span",
          "Provides the message tracing span (created by the tracer) as an object serialised "
          "via text map formatting. The returned value will be `null` if the message does not have "
          "a span.",
          {NewExampleSpec("root.headers.traceparent = tracing_span().traceparent", "",
                          {"{\"some_stuff\":\"just can't be explained by science\"}",
                           "{\"headers\":{\"traceparent\":\"00-4bf92f3577b34da6a3ce929d0e0e4736-"
                           "00f067aa0ba902b7-01\"}}"})})
          .Experimental()));
  // Differs from tracing_span in what it gives for a message without a span: a zeroed id, not
  // null. A mapping that tests for a missing span has to compare accordingly.
  VT_RETURN_IF_ERROR(r.SimpleFunction(
      NewFunctionSpec(FunctionCategoryMessage, "tracing_id",
                      "Provides the message trace id. The returned value will be zeroed if the "
                      "message does not contain a span.",
                      {NewExampleSpec("meta trace_id = tracing_id()", "")})
          .Experimental()));
  return {};
}

// Adds entries 6 to 21. It has to run after the counters are stored, since count is its first
// entry. The category in a record does not decide the place: error and errored are message
// functions, yet are registered here.
Error RegisterGeneralFunctions(Registrar& r) {
  // Marked impure because each call changes a counter shared by the whole process, so the same
  // argument gives a different result each time. The example shows two messages through one
  // mapping: the first call for the name gives 1, the second gives 2. The four strings are two
  // pairs of input and output.
  VT_RETURN_IF_ERROR(r.Function(
      NewDeprecatedFunctionSpec(
          "count",
          "The `count` function is a counter starting at 1 which increments after each time it "
          "is called. Count takes an argument which is an identifier for the counter, allowing "
          "you to specify multiple unique counters in your configuration.",
          {NewExampleSpec("root = this\nroot.id = count(\"tarquish_function_example\")", "",
                          {"{\"message\":\"foo\"}", "{\"id\":1,\"message\":\"foo\"}",
                           "{\"message\":\"bar\"}", "{\"id\":2,\"message\":\"bar\"}"})})
          .Param(ParamString("name", "An identifier for the counter."))
          .MarkImpure()));
  // Takes no parameters, yet goes through Function, so its body must sit in the functions table;
  // one put in simpleFunctions would not be found. In the second example, 3 and 4 are below 10 and
  // are dropped, while 11 and 17 become 1 and 7, which gives [1,7].
  VT_RETURN_IF_ERROR(r.Function(NewFunctionSpec(
      FunctionCategoryGeneral, "deleted",
      "A function that returns a result indicating that the mapping target should be deleted. "
      "Deleting, also known as dropping, messages will result in them being acknowledged as "
      "successfully processed to inputs in a pipeline. For more information about error "
      "handling patterns read the [error handling documentation][error_handling].",
      {NewExampleSpec("root = this\nroot.bar = deleted()", "",
                      {"{\"bar\":\"bar_value\",\"baz\":\"baz_value\",\"foo\":\"foo value\"}",
                       "{\"baz\":\"baz_value\",\"foo\":\"foo value\"}"}),
       NewExampleSpec("root.new_nums = this.nums.map_each(num -> if num < 10 { deleted() } else "
                      "{ num - 10 })",
                      "Since the result is a value it can be used to do things like remove "
                      "elements of an array within `map_each`.",
                      {"{\"nums\":[3,11,4,17]}", "{\"new_nums\":[1,7]}"})})));
  // Gives the cause as a string or null, so the example writes a null field for a message that has
  // not failed. Use errored, the next entry, where only a yes or no is wanted.
  VT_RETURN_IF_ERROR(r.SimpleFunction(NewFunctionSpec(
      FunctionCategoryMessage, "error",
      "If an error has occurred during the processing of a message this function returns the "
      "reported cause of the error as a string, otherwise `null`. For more information about "
      "error handling patterns read the [error handling documentation][error_handling].",
      {NewExampleSpec("root.doc.error = error()", "")})));
  VT_RETURN_IF_ERROR(r.SimpleFunction(NewFunctionSpec(
      FunctionCategoryMessage, "errored",
      "Returns a boolean value indicating whether an error has occurred during the processing "
      "of a message. For more information about error handling patterns read the [error "
      "handling documentation][error_handling].",
      {NewExampleSpec("root.doc.status = if errored() { 400 } else { 200 }", "")})));
  // The stop value is left out of the result. With max at 10, range(0, 10) ends at 9, the step of
  // 2 gives 0, 2, 4, 6, 8, and range(0, -10, -2) ends at -8. Only step has a default, so start and
  // stop must be given. The parameters accept queries such as this.max, which means message data
  // can decide the size of the array.
  VT_RETURN_IF_ERROR(r.Function(
      NewFunctionSpec(
          FunctionCategoryGeneral, "range",
          "The `range` function creates an array of integers following a range between a "
          "start, stop and optional step integer argument. If the step argument is omitted "
          "then it defaults to 1. A negative step can be provided as long as stop < start.",
          {NewExampleSpec("root.a = range(0, 10)\nroot.b = range(start: 0, stop: this.max, step: "
                          "2) # Using named params\nroot.c = range(0, -this.max, -2)",
                          "",
                          {"{\"max\":10}",
                           "{\"a\":[0,1,2,3,4,5,6,7,8,9],\"b\":[0,2,4,6,8],\"c\":[0,-2,-4,-6,-"
                           "8]}"})})
          .Param(ParamInt64("start", "The start value."))
          .Param(ParamInt64("stop", "The stop value."))
          .Param(ParamInt64("step", "The step value.").Default(Value::Int(1)))));
  // A hidden record consists of the name alone here, with no description or examples. It still
  // needs a body in the functions table like any other entry.
  VT_RETURN_IF_ERROR(r.Function(NewHiddenFunctionSpec("nothing")));
  // Used for both the printed description and the actual default below, so the two cannot drift
  // apart. The value is 9223372036854775806. Counting the integers from 0 up to it gives
  // 9223372036854775807, which still fits in int64_t; a default one higher would push that count
  // past the range.
  const int64_t max_default = std::numeric_limits<int64_t>::max() - 1;
  // The order of the parameters is part of the language: positional arguments bind to seed, then
  // min, then max. So random_int(1) sets the seed, and random_int(timestamp_unix_nano(), 5, 20)
  // gives a range from 5 to 20, while setting max alone needs the named form. The seed is a query
  // parameter, which is why its default is a literal function wrapping 0 and not a plain 0.
  // DisableDynamic on min and max backs the statement that they must be literals. For a range
  // known only at run time, random_int() % 10 + 5 yields 5 to 14.
  VT_RETURN_IF_ERROR(r.Function(
      NewFunctionSpec(
          FunctionCategoryGeneral, "random_int",
          "Generates a non-negative pseudo-random 64-bit integer. An optional integer argument "
          "can be provided in order to seed the random number generator. Optional `min` and "
          "`max` arguments can be provided to make the generated numbers within a range. "
          "Dynamic argument can be provided for the seed, but `min` and `max` must be literals; "
          "to make a dynamic range use the modulo operator instead, as in `random_int() % a + "
          "b`.",
          {NewExampleSpec("root.first = random_int()\nroot.second = random_int(1)\nroot.third = "
                          "random_int(max:20)\nroot.fourth = random_int(min:10, max:20)\nroot."
                          "fifth = random_int(timestamp_unix_nano(), 5, 20)\nroot.sixth = "
                          "random_int(seed:timestamp_unix_nano(), max:20)\n",
                          ""),
           NewExampleSpec("root.first = random_int(timestamp_unix_nano())",
                          "It is possible to specify a dynamic seed argument, in which case the "
                          "argument will only be resolved once during the lifetime of the "
                          "mapping.")})
          .Param(ParamQuery("seed",
                            "A seed to use, if a query is provided it will only be resolved once "
                            "during the lifetime of the mapping.",
                            true)
                     .Default(Value::FromQuery(NewLiteralFunction("", Value::Int(0)))))
          .Param(ParamInt64("min",
                            "The minimum value the random generated number will have. The "
                            "default value is 0.")
                     .Default(Value::Int(0))
                     .DisableDynamic())
          .Param(ParamInt64(
                     "max",
                     vt::core::Sprintf(
                         "The maximum value the random generated number will have. "
                         "The default value is %d (the largest signed 64-bit integer minus one).",
                         max_default))
                     .Default(Value::Int(max_default))
                     .DisableDynamic())));
  // Like deleted, it has no parameters but is registered through Function, so its body belongs in
  // the functions table. The result is a string, and the second example passes it straight to
  // ts_format to change both layout and timezone.
  VT_RETURN_IF_ERROR(r.Function(NewFunctionSpec(
      FunctionCategoryEnvironment, "now",
      "Returns the current timestamp as a string in RFC 3339 format with the local timezone. "
      "Use the method `ts_format` in order to change the format and timezone.",
      {NewExampleSpec("root.received_at = now()", ""),
       NewExampleSpec(
           "root.received_at = now().ts_format(\"Mon Jan 2 15:04:05 -0700 MST 2006\", \"UTC\")",
           "")})));
  // This entry and the next three differ only in unit: an instant 5 seconds after the epoch reads
  // 5 here, 5000 in milliseconds, 5000000 in microseconds and 5000000000 in nanoseconds. Each name
  // has its own body in simpleFunctions.
  VT_RETURN_IF_ERROR(r.SimpleFunction(
      NewFunctionSpec(FunctionCategoryEnvironment, "timestamp_unix",
                      "Returns the current unix timestamp in seconds.",
                      {NewExampleSpec("root.received_at = timestamp_unix()", "")})));
  VT_RETURN_IF_ERROR(r.SimpleFunction(
      NewFunctionSpec(FunctionCategoryEnvironment, "timestamp_unix_milli",
                      "Returns the current unix timestamp in milliseconds.",
                      {NewExampleSpec("root.received_at = timestamp_unix_milli()", "")})));
  VT_RETURN_IF_ERROR(r.SimpleFunction(
      NewFunctionSpec(FunctionCategoryEnvironment, "timestamp_unix_micro",
                      "Returns the current unix timestamp in microseconds.",
                      {NewExampleSpec("root.received_at = timestamp_unix_micro()", "")})));
  VT_RETURN_IF_ERROR(r.SimpleFunction(
      NewFunctionSpec(FunctionCategoryEnvironment, "timestamp_unix_nano",
                      "Returns the current unix timestamp in nanoseconds.",
                      {NewExampleSpec("root.received_at = timestamp_unix_nano()", "")})));
  VT_RETURN_IF_ERROR(r.Function(
      NewFunctionSpec(
          FunctionCategoryGeneral, "throw",
          "Throws an error similar to a regular mapping error. This is useful for abandoning a "
          "mapping entirely given certain conditions.",
          {NewExampleSpec("root.doc.type = match {\n  this.exists(\"header.id\") => \"foo\"\n  "
                          "this.exists(\"body.data\") => \"bar\"\n  _ => throw(\"unknown "
                          "type\")\n}\nroot.doc.contents = (this.body.content | this.thing.body)",
                          "",
                          {"{\"header\":{\"id\":\"first\"},\"thing\":{\"body\":\"hello world\"}}",
                           "{\"doc\":{\"contents\":\"hello world\",\"type\":\"foo\"}}",
                           "{\"nothing\":\"matches\"}",
                           "Error(\"failed assignment (line 1): unknown type\")"})})
          .Param(ParamString("why",
                             "A string explanation for why an error was thrown, this will be "
                             "added to the resulting error message."))));
  // The result differs on each call, so the example has no input and output pair to compare
  // against; the same holds for nanoid and ksuid below.
  VT_RETURN_IF_ERROR(r.SimpleFunction(NewFunctionSpec(
      FunctionCategoryGeneral, "uuid_v4", "Generates a new RFC-4122 UUID each time it is invoked.",
      {NewExampleSpec("root.id = uuid_v4()", "")})));
  // Both parameters are Optional and have no default value. Length comes first, so a positional
  // alphabet can only follow a length, as in nanoid(54, "abcde"). The parameter list marks the two
  // separately; that alphabet needs length is said in its description.
  VT_RETURN_IF_ERROR(r.Function(
      NewFunctionSpec(
          FunctionCategoryGeneral, "nanoid",
          "Generates a new nanoid each time it is invoked and prints a string representation.",
          {NewExampleSpec("root.id = nanoid()", ""),
           NewExampleSpec("root.id = nanoid(54)",
                          "It is possible to specify an optional length parameter."),
           NewExampleSpec("root.id = nanoid(54, \"abcde\")",
                          "It is also possible to specify an optional custom alphabet after the "
                          "length parameter.")})
          .Param(ParamInt64("length", "An optional length.").Optional())
          .Param(ParamString("alphabet",
                             "An optional custom alphabet to use for generating IDs. When "
                             "specified the field `length` must also be present.")
                     .Optional())));
  // The last of the general functions. Its body reads the same replaceable clock as the time
  // functions, so setting that clock affects these ids too.
  VT_RETURN_IF_ERROR(r.SimpleFunction(NewFunctionSpec(
      FunctionCategoryGeneral, "ksuid",
      "Generates a new ksuid each time it is invoked and prints a string representation.",
      {NewExampleSpec("root.id = ksuid()", "")})));
  return {};
}

// Adds entries 120 to 124 after all the method families, which keeps them at the end of the
// catalogue and apart from the other functions. Merging them into an earlier group would change
// the registration order.
Error RegisterMetadataFunctions(Registrar& r) {
  // Reads the input message, so an assignment to metadata earlier in the same mapping does not
  // show here; the @ operator is the way to see it. The key has a default, which is what lets
  // metadata() be written without an argument.
  VT_RETURN_IF_ERROR(r.Function(
      NewFunctionSpec(
          FunctionCategoryMessage, "metadata",
          "Returns the value of a metadata key from the input message, or `null` if the key "
          "does not exist. Since values are extracted from the read-only input message they do "
          "NOT reflect changes made from within the map, in order to query metadata mutations "
          "made within a mapping use the `@` operator. "
          "This function supports extracting metadata from other messages of a batch with the "
          "`from` method.",
          {NewExampleSpec("root.topic = metadata(\"kafka_topic\")", ""),
           NewExampleSpec("root.all_metadata = metadata()", std::string(kMetaSummary))})
          .Param(ParamString("key", "An optional key of a metadata value to obtain.")
                     .Default(Value::String("")))));
  // The deprecated constructor takes no category, so the name is its first argument. Compared with
  // metadata, the record promises the value as a string, and it points to root_meta for changes
  // made within the mapping.
  VT_RETURN_IF_ERROR(r.Function(
      NewDeprecatedFunctionSpec(
          "meta",
          "Returns the value of a metadata key from the input message as a string, or `null` if "
          "the key does not exist. Since values are extracted from the read-only input message "
          "they do NOT reflect changes made from within the map. In order to query metadata "
          "mutations made within a mapping use the [`root_meta` function](#root_meta). This "
          "function supports extracting metadata from other messages of a batch with the "
          "`from` method.",
          {NewExampleSpec("root.topic = meta(\"kafka_topic\")", ""),
           NewExampleSpec("root.all_metadata = meta()", std::string(kMetaSummary))})
          .Param(ParamString("key", "An optional key of a metadata value to obtain.")
                     .Default(Value::String("")))));
  // Reads the message being built, not the input. If the input has topic set to a and the mapping
  // has since set it to b, root_meta("topic") gives b while meta("topic") still gives a.
  VT_RETURN_IF_ERROR(r.Function(
      NewDeprecatedFunctionSpec(
          "root_meta",
          "Returns the value of a metadata key from the new message being created as a string, "
          "or `null` if the key does not exist. Changes made to metadata during a mapping will "
          "be reflected by this function.",
          {NewExampleSpec("root.topic = root_meta(\"kafka_topic\")", ""),
           NewExampleSpec("root.all_metadata = root_meta()", std::string(kMetaSummary))})
          .Param(ParamString("key", "An optional key of a metadata value to obtain.")
                     .Default(Value::String("")))));
  // The path is always resolved from the root of the source document. Within a map_each, where
  // this is the current element, json("foo.bar") still reaches the outer field. In the first
  // example the path goes through foo to bar and yields hello world; the second leaves the path
  // out and gets the whole document.
  VT_RETURN_IF_ERROR(r.Function(
      NewFunctionSpec(
          FunctionCategoryMessage, "json",
          "Returns the value of a field within a JSON message located by a [dot "
          "path][field_paths] argument. This function always targets the entire source JSON "
          "document regardless of the mapping context.",
          {NewExampleSpec("root.mapped = json(\"foo.bar\")", "",
                          {"{\"foo\":{\"bar\":\"hello world\"}}", "{\"mapped\":\"hello world\"}"}),
           NewExampleSpec(
               "root.doc = json()",
               "The path argument is optional and if omitted the entire JSON payload is returned.",
               {"{\"foo\":{\"bar\":\"hello world\"}}",
                "{\"doc\":{\"foo\":{\"bar\":\"hello world\"}}}"})})
          .Param(ParamString("path",
                             "An optional [dot path][field_paths] identifying a field to obtain.")
                     .Default(Value::String("")))));
  // Hidden, but unlike nothing it declares a parameter, and without a default the name must be
  // given.
  VT_RETURN_IF_ERROR(r.Function(
      NewHiddenFunctionSpec("var").Param(ParamString("name", "The name of the target variable."))));
  // Reached only when the sink has accepted all five entries; an empty Error means success.
  return {};
}

}  // namespace morva::tarquish::query::catalogue
