// The records of the string methods: bytes, capitalisation, encodings, encryption, escaping, file
// paths, formatting, hashing, parsing, quoting, replacement, regular expressions and trimming.

#include <filesystem>

#include "morva/internal/tarquish/query/catalogue.h"

namespace morva::tarquish::query::catalogue {

namespace {

// A string method with its text and examples in its one category.
MethodSpec InOneCategory(std::string name, std::string_view category, std::string description,
                         std::vector<ExampleSpec> examples) {
  return NewMethodSpec(std::move(name), "")
      .InCategory(category, std::move(description), std::move(examples));
}

// text with every '/' replaced by the separator of this system's file paths.
std::string WithPathSeparator(std::string text) {
  const char sep = static_cast<char>(std::filesystem::path::preferred_separator);
  for (char& c : text) {
    if (c == '/') c = sep;
  }
  return text;
}

constexpr std::string_view kSchemes =
    "Available schemes are: `base64`, `base64url` [(RFC 4648 with padding characters)], "
    "`base64rawurl` [(RFC 4648 without padding characters)], `hex`, `ascii85`.";

constexpr std::string_view kAESKey = "9d4c0e7a61f3b8522ce9a047d6b31f85";
constexpr std::string_view kAESVector = "3a8e5c1d7b9f2e4a6c0d8b1e3f5a7c9d";
// AES-128-CTR of "hello world!" under kAESKey and kAESVector, in hexadecimal.
constexpr std::string_view kAESCiphertext = "ad3a47c48c1c08e1d9d4f1d6";

std::string AESPrelude() {
  return "let key = \"" + std::string(kAESKey) + "\".decode(\"hex\")\nlet vector = \"" +
         std::string(kAESVector) + "\".decode(\"hex\")\n";
}

MethodSpec AESParams(MethodSpec spec, std::string_view key_text) {
  return spec
      .Param(ParamString("scheme",
                         "The scheme to use for encryption, one of `ctr`, `gcm`, `ofb`, "
                         "`cbc`."))
      .Param(ParamString("key", std::string(key_text)))
      .Param(ParamString("iv", "The initialization vector / nonce."));
}

Error RegisterEncodingMethods(Registrar& r) {
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      InOneCategory("bytes", MethodCategoryCoercion,
                    "Marshal a value into a byte array. If the value is already "
                    "a byte array it is unchanged.",
                    {NewExampleSpec("root.first_byte = this.name.bytes().index(0)", "",
                                    {"{\"name\":\"foobar bazson\"}", "{\"first_byte\":102}"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(InOneCategory(
      "capitalize", MethodCategoryStrings,
      "Takes a string value and returns a copy with all Unicode letters that begin words mapped "
      "to their Unicode title case.",
      {NewExampleSpec("root.title = this.title.capitalize()", "",
                      {"{\"title\":\"the foo bar\"}", "{\"title\":\"The Foo Bar\"}"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      InOneCategory("encode", MethodCategoryEncoding,
                    "Encodes a string or byte array target according to a chosen scheme and "
                    "returns a string result. " +
                        std::string(kSchemes),
                    {NewExampleSpec("root.encoded = this.value.encode(\"hex\")", "",
                                    {"{\"value\":\"hello world\"}",
                                     "{\"encoded\":\"68656c6c6f20776f726c64\"}"}),
                     NewExampleSpec("root.encoded = content().encode(\"ascii85\")", "",
                                    {"this is totally unstructured data",
                                     "{\"encoded\":\"FD,B0+DGm>FDl80Ci\\\"A>F`)8BEckl6F`M&(+Cno&@/"
                                     "\"}"})})
          .Param(ParamString("scheme", "The encoding scheme to use."))));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      InOneCategory(
          "decode", MethodCategoryEncoding,
          "Decodes an encoded string target according to a chosen scheme and returns the result "
          "as a byte array. When mapping the result to a JSON field the value should be cast to "
          "a string using the method [`string`][methods.string], or encoded using the method "
          "[`encode`][methods.encode], otherwise it will be base64 encoded by default. " +
              std::string(kSchemes),
          {NewExampleSpec(
               "root.decoded = this.value.decode(\"hex\").string()", "",
               {"{\"value\":\"68656c6c6f20776f726c64\"}", "{\"decoded\":\"hello world\"}"}),
           NewExampleSpec("root = this.encoded.decode(\"ascii85\")", "",
                          {"{\"encoded\":\"FD,B0+DGm>FDl80Ci\\\"A>F`)8BEckl6F`M&(+Cno&@/\"}",
                           "this is totally unstructured data"})})
          .Param(ParamString("scheme", "The decoding scheme to use."))));
  return {};
}

Error RegisterEscapingMethods(Registrar& r) {
  VT_RETURN_IF_ERROR(r.SimpleMethod(AESParams(
      InOneCategory(
          "encrypt_aes", MethodCategoryEncoding,
          "Encrypts a string or byte array target according to a chosen AES encryption method and "
          "returns a string result. The algorithms require a key and an initialization vector / "
          "nonce. Available schemes are: `ctr`, `gcm`, `ofb`, `cbc`. Every message is encrypted "
          "with the same key and vector, which `ctr`, `ofb` and `gcm` are not made for: two "
          "messages encrypted alike reveal how they differ, and `gcm` loses its authenticity. "
          "Keys written into the mapping are stored with the configuration in clear.",
          {NewExampleSpec(AESPrelude() + "root.encrypted = this.value.encrypt_aes(\"ctr\", $key, "
                                         "$vector).encode(\"hex\")",
                          "",
                          {"{\"value\":\"hello world!\"}",
                           "{\"encrypted\":\"" + std::string(kAESCiphertext) + "\"}"})}),
      "The key to use for encryption.")));
  VT_RETURN_IF_ERROR(r.SimpleMethod(AESParams(
      InOneCategory(
          "decrypt_aes", MethodCategoryEncoding,
          "Decrypts an encrypted string or byte array target according to a chosen AES "
          "encryption method and returns the result as a byte array. The algorithms require a "
          "key and an initialization vector / nonce. Available schemes are: `ctr`, `gcm`, `ofb`, "
          "`cbc`.",
          {NewExampleSpec(AESPrelude() + "root.decrypted = this.value.decode(\"hex\").decrypt_aes("
                                         "\"ctr\", $key, $vector).string()",
                          "",
                          {"{\"value\":\"" + std::string(kAESCiphertext) + "\"}",
                           "{\"decrypted\":\"hello world!\"}"})}),
      "The key to use for decryption.")));
  VT_RETURN_IF_ERROR(r.SimpleMethod(InOneCategory(
      "escape_html", MethodCategoryStrings,
      "Escapes a string so that special characters like `<` to become `&lt;`. It escapes only "
      "five such characters: `<`, `>`, `&`, `'` and `\"` so that it can be safely placed within "
      "an HTML entity.",
      {NewExampleSpec("root.escaped = this.value.escape_html()", "",
                      {"{\"value\":\"foo & bar\"}", "{\"escaped\":\"foo &amp; bar\"}"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      InOneCategory("index_of", MethodCategoryStrings,
                    "Returns the starting index of the argument substring in a string target, or "
                    "`-1` if the target doesn't contain the argument.",
                    {NewExampleSpec("root.index = this.thing.index_of(\"bar\")", "",
                                    {"{\"thing\":\"foobar\"}", "{\"index\":3}"}),
                     NewExampleSpec("root.index = content().index_of(\"meow\")", "",
                                    {"the cat meowed, the dog woofed", "{\"index\":8}"})})
          .Param(ParamString("value", "A string to search for."))));
  VT_RETURN_IF_ERROR(r.SimpleMethod(InOneCategory(
      "unescape_html", MethodCategoryStrings,
      "Unescapes a string so that entities like `&lt;` become `<`. It unescapes a larger range "
      "of entities than `escape_html` escapes. For example, `&aacute;` unescapes to `á`, as does "
      "`&#225;` and `&xE1;`.",
      {NewExampleSpec("root.unescaped = this.value.unescape_html()", "",
                      {"{\"value\":\"foo &amp; bar\"}", "{\"unescaped\":\"foo & bar\"}"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(InOneCategory(
      "escape_url_query", MethodCategoryStrings,
      "Escapes a string so that it can be safely placed within a URL query.",
      {NewExampleSpec("root.escaped = this.value.escape_url_query()", "",
                      {"{\"value\":\"foo & bar\"}", "{\"escaped\":\"foo+%26+bar\"}"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(InOneCategory(
      "unescape_url_query", MethodCategoryStrings,
      "Expands escape sequences from a URL query string.",
      {NewExampleSpec("root.unescaped = this.value.unescape_url_query()", "",
                      {"{\"value\":\"foo+%26+bar\"}", "{\"unescaped\":\"foo & bar\"}"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(InOneCategory(
      "filepath_join", MethodCategoryStrings,
      "Joins an array of path elements into a single file path. The separator depends on the "
      "operating system of the machine.",
      {NewExampleSpec("root.path = this.path_elements.filepath_join()", "",
                      {WithPathSeparator("{\"path_elements\":[\"/foo/\",\"bar.txt\"]}"),
                       WithPathSeparator("{\"path\":\"/foo/bar.txt\"}")})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(InOneCategory(
      "filepath_split", MethodCategoryStrings,
      "Splits a file path immediately following the final Separator, separating it into a "
      "directory and file name component returned as a two element array of strings. If there "
      "is no Separator in the path, the first element will be empty and the second will contain "
      "the path. The separator depends on the operating system of the machine.",
      {NewExampleSpec("root.path_sep = this.path.filepath_split()", "",
                      {WithPathSeparator("{\"path\":\"/foo/bar.txt\"}"),
                       WithPathSeparator("{\"path_sep\":[\"/foo/\",\"bar.txt\"]}"),
                       "{\"path\":\"baz.txt\"}", "{\"path_sep\":[\"\",\"baz.txt\"]}"})})));
  return {};
}

Error RegisterFormattingMethods(Registrar& r) {
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      InOneCategory(
          "format", MethodCategoryStrings,
          "Use a value string as a format specifier in order to produce a new string, "
          "using any number of provided arguments. For a list of valid format verbs "
          "see the printf-style formatting of this system.",
          {NewExampleSpec(
              "root.foo = \"%s(%v): %v\".format(this.name, this.age, "
              "this.fingers)",
              "", {"{\"age\":37,\"fingers\":13,\"name\":\"bob\"}", "{\"foo\":\"bob(37): 13\"}"})})
          .VariadicParams()));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      InOneCategory(
          "has_prefix", MethodCategoryStrings,
          "Checks whether a string has a prefix argument and returns a bool.",
          {NewExampleSpec("root.t1 = this.v1.has_prefix(\"foo\")\nroot.t2 = "
                          "this.v2.has_prefix(\"foo\")",
                          "",
                          {"{\"v1\":\"foobar\",\"v2\":\"barfoo\"}", "{\"t1\":true,\"t2\":false}"})})
          .Param(ParamString("value", "The string to test."))));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      InOneCategory(
          "has_suffix", MethodCategoryStrings,
          "Checks whether a string has a suffix argument and returns a bool.",
          {NewExampleSpec("root.t1 = this.v1.has_suffix(\"foo\")\nroot.t2 = "
                          "this.v2.has_suffix(\"foo\")",
                          "",
                          {"{\"v1\":\"foobar\",\"v2\":\"barfoo\"}", "{\"t1\":false,\"t2\":true}"})})
          .Param(ParamString("value", "The string to test."))));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      InOneCategory(
          "hash", MethodCategoryEncoding,
          "Hashes a string or byte array according to a chosen algorithm and returns the result "
          "as a byte array. When mapping the result to a JSON field the value should be cast to "
          "a string using the method [`string`][methods.string], or encoded using the method "
          "[`encode`][methods.encode], otherwise it will be base64 encoded by default.\n\n"
          "Available algorithms are: `hmac_sha1`, `hmac_sha256`, `hmac_sha512`, `md5`, `sha1`, "
          "`sha256`, `sha512`, `xxhash64`, `crc32`, `fnv32`.\n\nThe following algorithms "
          "require a key, which is specified as a second argument: `hmac_sha1`, `hmac_sha256`, "
          "`hmac_sha512`.",
          {NewExampleSpec("root.h1 = this.value.hash(\"sha1\").encode(\"hex\")\nroot.h2 = "
                          "this.value.hash(\"hmac_sha1\",\"plumb-gate\").encode(\"hex\")",
                          "",
                          {"{\"value\":\"hello world\"}",
                           "{\"h1\":\"2aae6c35c94fcfb415dbe95f408b9ce91ee846ed\",\"h2\":"
                           "\"592e51632cde95ae553e82f2b8b6fd8fa39b78a8\"}"}),
           NewExampleSpec(
               "root.h1 = this.value.hash(algorithm: \"crc32\", polynomial: "
               "\"Castagnoli\").encode(\"hex\")\nroot.h2 = this.value.hash(algorithm: "
               "\"crc32\", polynomial: \"Koopman\").encode(\"hex\")",
               "The `crc32` algorithm supports options for the polynomial.",
               {"{\"value\":\"hello world\"}", "{\"h1\":\"c99465aa\",\"h2\":\"df373d3c\"}"})})
          .Param(ParamString("algorithm", "The hashing algorithm to use."))
          .Param(ParamString("key", "An optional key to use.").Optional())
          .Param(ParamString("polynomial",
                             "An optional polynomial key to use when selecting the `crc32` "
                             "algorithm, otherwise ignored. Options are `IEEE` (default), "
                             "`Castagnoli` and `Koopman`")
                     .Default(value::Value::String("IEEE")))));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      InOneCategory("join", MethodCategoryObjectAndArray,
                    "Join an array of strings with an optional delimiter into a single string.",
                    {NewExampleSpec("root.joined_words = this.words.join()\nroot.joined_numbers = "
                                    "this.numbers.map_each(this.string()).join(\",\")",
                                    "",
                                    {"{\"words\":[\"hello\",\"world\"],\"numbers\":[3,8,11]}",
                                     "{\"joined_numbers\":\"3,8,11\",\"joined_words\":"
                                     "\"helloworld\"}"})})
          .Param(ParamString("delimiter", "An optional delimiter to add between each string.")
                     .Optional())));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      InOneCategory("uppercase", MethodCategoryStrings, "Convert a string value into uppercase.",
                    {NewExampleSpec("root.foo = this.foo.uppercase()", "",
                                    {"{\"foo\":\"hello world\"}", "{\"foo\":\"HELLO WORLD\"}"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      InOneCategory("lowercase", MethodCategoryStrings, "Convert a string value into lowercase.",
                    {NewExampleSpec("root.foo = this.foo.lowercase()", "",
                                    {"{\"foo\":\"HELLO WORLD\"}", "{\"foo\":\"hello world\"}"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      InOneCategory(
          "parse_csv", MethodCategoryParsing,
          "Attempts to parse a string into an array of objects by following the CSV format "
          "described in RFC 4180.",
          {NewExampleSpec("root.orders = this.orders.parse_csv()",
                          "Parses CSV data with a header row",
                          {"{\"orders\":\"foo,bar\\nfoo 1,bar 1\\nfoo 2,bar 2\"}",
                           "{\"orders\":[{\"bar\":\"bar 1\",\"foo\":\"foo 1\"},{\"bar\":\"bar "
                           "2\",\"foo\":\"foo 2\"}]}"}),
           NewExampleSpec("root.orders = this.orders.parse_csv(false)",
                          "Parses CSV data without a header row",
                          {"{\"orders\":\"foo 1,bar 1\\nfoo 2,bar 2\"}",
                           "{\"orders\":[[\"foo 1\",\"bar 1\"],[\"foo 2\",\"bar 2\"]]}"}),
           NewExampleSpec("root.orders = this.orders.parse_csv(delimiter:\".\")",
                          "Parses CSV data delimited by dots",
                          {"{\"orders\":\"foo.bar\\nfoo 1.bar 1\\nfoo 2.bar 2\"}",
                           "{\"orders\":[{\"bar\":\"bar 1\",\"foo\":\"foo 1\"},{\"bar\":\"bar "
                           "2\",\"foo\":\"foo 2\"}]}"}),
           NewExampleSpec("root.orders = this.orders.parse_csv(lazy_quotes:true)",
                          "Parses CSV data containing a quote in an unquoted field",
                          {"{\"orders\":\"foo,bar\\nfoo 1,bar 1\\nfoo\\\" \\\"2,bar\\\" \\\"2\"}",
                           "{\"orders\":[{\"bar\":\"bar 1\",\"foo\":\"foo 1\"},{\"bar\":\"bar\\\" "
                           "\\\"2\",\"foo\":\"foo\\\" \\\"2\"}]}"})})
          .Param(ParamBool("parse_header_row",
                           "Whether to reference the first row as a header row. If set to true "
                           "the output structure for messages will be an object where field keys "
                           "are determined by the header row. Otherwise, the output will be an "
                           "array of row arrays.")
                     .Default(value::Value::Bool(true)))
          .Param(ParamString("delimiter",
                             "The delimiter to use for splitting values in each record. It must "
                             "be a single character.")
                     .Default(value::Value::String(",")))
          .Param(ParamBool("lazy_quotes",
                           "If set to `true`, a quote may appear in an unquoted field and a "
                           "non-doubled quote may appear in a quoted field.")
                     .Default(value::Value::Bool(false)))));
  return {};
}

Error RegisterParsingMethods(Registrar& r) {
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      InOneCategory("parse_json", MethodCategoryParsing,
                    "Attempts to parse a string as a JSON document and returns the result.",
                    {NewExampleSpec("root.doc = this.doc.parse_json()", "",
                                    {"{\"doc\":\"{\\\"foo\\\":\\\"bar\\\"}\"}",
                                     "{\"doc\":{\"foo\":\"bar\"}}"}),
                     NewExampleSpec(
                         "root.doc = this.doc.parse_json(use_number: true)", "",
                         {"{\"doc\":\"{\\\"foo\\\":\\\"11380878173205700000000000000000000000000000"
                          "000\\\"}\"}",
                          "{\"doc\":{\"foo\":\"11380878173205700000000000000000000000000000000\"}"
                          "}"})})
          .Param(ParamBool("use_number",
                           "An optional flag that when set parses numbers as exact JSON numbers "
                           "instead of 64-bit floating point values.")
                     .Optional())));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      InOneCategory("parse_yaml", MethodCategoryParsing,
                    "Attempts to parse a string as a single YAML document and returns the result.",
                    {NewExampleSpec("root.doc = this.doc.parse_yaml()", "",
                                    {"{\"doc\":\"foo: bar\"}", "{\"doc\":{\"foo\":\"bar\"}}"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(InOneCategory(
      "format_yaml", MethodCategoryParsing, "Serializes a target value into a YAML byte array.",
      {NewExampleSpec("root = this.doc.format_yaml()", "",
                      {"{\"doc\":{\"foo\":\"bar\"}}", "foo: bar\n"}),
       NewExampleSpec("root.doc = this.doc.format_yaml().string()",
                      "Use the `.string()` method in order to coerce the result into a string.",
                      {"{\"doc\":{\"foo\":\"bar\"}}", "{\"doc\":\"foo: bar\\n\"}"})})));
  const std::string html_input =
      "{\"doc\":{\"email\":\"bob&alice@example.com\",\"name\":\"foo>bar\"}}";
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      InOneCategory(
          "format_json", MethodCategoryParsing,
          "Serializes a target value into a pretty-printed JSON byte array (with 4 space "
          "indentation by default).",
          {NewExampleSpec("root = this.doc.format_json()", "",
                          {"{\"doc\":{\"foo\":\"bar\"}}", "{\n    \"foo\": \"bar\"\n}"}),
           NewExampleSpec(
               "root = this.format_json(\"  \")",
               "Pass a string to the `indent` parameter in order to customise the indentation.",
               {"{\"doc\":{\"foo\":\"bar\"}}", "{\n  \"doc\": {\n    \"foo\": \"bar\"\n  }\n}"}),
           NewExampleSpec("root.doc = this.doc.format_json().string()",
                          "Use the `.string()` method in order to coerce the result into a string.",
                          {"{\"doc\":{\"foo\":\"bar\"}}",
                           "{\"doc\":\"{\\n    \\\"foo\\\": \\\"bar\\\"\\n}\"}"}),
           NewExampleSpec("root = this.doc.format_json(no_indent: true)",
                          "Set the `no_indent` parameter to true to disable indentation. The "
                          "result is equivalent to calling `bytes()`.",
                          {"{\"doc\":{\"foo\":\"bar\"}}", "{\"foo\":\"bar\"}"}),
           NewExampleSpec("root = this.doc.format_json()", "Escapes problematic HTML characters.",
                          {html_input,
                           "{\n    \"email\": \"bob\\u0026alice@example.com\",\n    \"name\": "
                           "\"foo\\u003ebar\"\n}"}),
           NewExampleSpec("root = this.doc.format_json(escape_html: false)",
                          "Set the `escape_html` parameter to false to disable escaping of "
                          "problematic HTML characters.",
                          {html_input,
                           "{\n    \"email\": \"bob&alice@example.com\",\n    \"name\": "
                           "\"foo>bar\"\n}"})})
          .Param(ParamString("indent",
                             "Indentation string. Each element in a JSON object or array will "
                             "begin on a new, indented line followed by one or more copies of "
                             "indent according to the indentation nesting.")
                     .Default(value::Value::String(std::string(4, ' '))))
          .Param(ParamBool("no_indent", "Disable indentation.").Default(value::Value::Bool(false)))
          .Param(ParamBool("escape_html", "Escape problematic HTML characters.")
                     .Default(value::Value::Bool(true)))
          .Beta()));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      NewMethodSpec("parse_url",
                    "Attempts to parse a URL from a string value, returning a structured result "
                    "that describes the various facets of the URL. The fields returned within "
                    "the structured result roughly follow the components of a parsed URL, "
                    "although more fields may be added in future in order to better represent "
                    "the general URL format.")
          .InCategory(
              MethodCategoryParsing, "",
              {NewExampleSpec(
                   "root.foo_url = this.foo_url.parse_url()", "",
                   {"{\"foo_url\":\"https://docs.vellumtide.example/docs/guides/tarquish/"
                    "parse_url\"}",
                    "{\"foo_url\":{\"fragment\":\"\",\"host\":\"docs.vellumtide.example\","
                    "\"opaque\":\"\",\"path\":\"/docs/guides/tarquish/parse_url\",\"raw_"
                    "fragment\":\"\",\"raw_path\":\"\",\"raw_query\":\"\",\"scheme\":\"https\"}"
                    "}"}),
               NewExampleSpec(
                   "root.username = this.url.parse_url().user.name | \"unknown\"", "",
                   {"{\"url\":\"amqp://foo:bar@127.0.0.1:5672/\"}", "{\"username\":\"foo\"}",
                    "{\"url\":\"redis://localhost:6379\"}", "{\"username\":\"unknown\"}"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      InOneCategory("reverse", MethodCategoryStrings, "Returns the target string in reverse order.",
                    {NewExampleSpec("root.reversed = this.thing.reverse()", "",
                                    {"{\"thing\":\"backwards\"}", "{\"reversed\":\"sdrawkcab\"}"}),
                     NewExampleSpec("root = content().reverse()", "",
                                    {"{\"thing\":\"backwards\"}", "}\"sdrawkcab\":\"gniht\"{"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(InOneCategory(
      "quote", MethodCategoryStrings,
      "Quotes a target string using escape sequences (`\\t`, `\\n`, `\\xFF`, `\\u0100`) for "
      "control characters and non-printable characters.",
      {NewExampleSpec("root.quoted = this.thing.quote()", "",
                      {"{\"thing\":\"foo\\nbar\"}", "{\"quoted\":\"\\\"foo\\\\nbar\\\"\"}"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(InOneCategory(
      "unquote", MethodCategoryStrings,
      "Unquotes a target string, expanding any escape sequences that were originally used to "
      "quote the string.",
      {NewExampleSpec("root.unquoted = this.thing.unquote()", "",
                      {"{\"thing\":\"\\\"foo\\\\nbar\\\"\"}", "{\"unquoted\":\"foo\\nbar\"}"})})));
  return {};
}

// A hidden twin registered just before its stable twin, with the same parameters and body.
Error RegisterTwins(Registrar& r, std::string hidden, MethodSpec stable) {
  MethodSpec twin = NewHiddenMethodSpec(std::move(hidden));
  twin.Params = stable.Params;
  const std::string stable_name = stable.Name;
  VT_RETURN_IF_ERROR(r.SimpleMethodTwin(std::move(twin), stable_name));
  return r.SimpleMethod(std::move(stable));
}

constexpr std::string_view kPattern = "The pattern to match against.";

MethodSpec RegexpMethod(std::string name, std::string description,
                        std::vector<ExampleSpec> examples) {
  return InOneCategory(std::move(name), MethodCategoryRegexp, std::move(description),
                       std::move(examples))
      .Param(ParamString("pattern", std::string(kPattern)));
}

constexpr std::string_view kObjectKeys =
    " The key of each match value is the name of the group when specified, otherwise it is the "
    "index of the matching group, starting with the expression as a whole at 0.";

Error RegisterReplacementMethods(Registrar& r) {
  VT_RETURN_IF_ERROR(RegisterTwins(
      r, "replace",
      InOneCategory("replace_all", MethodCategoryStrings,
                    "Replaces all occurrences of the first argument in a target string with the "
                    "second argument.",
                    {NewExampleSpec("root.new_value = this.value.replace_all(\"foo\",\"dog\")", "",
                                    {"{\"value\":\"The foo ate my homework\"}",
                                     "{\"new_value\":\"The dog ate my homework\"}"})})
          .Param(ParamString("old", "A string to match against."))
          .Param(ParamString("new", "A string to replace with."))));
  VT_RETURN_IF_ERROR(RegisterTwins(
      r, "replace_many",
      InOneCategory(
          "replace_all_many", MethodCategoryStrings,
          "For each pair of strings in an argument array, replaces all occurrences of the first "
          "item of the pair with the second. This is a more compact way of chaining a series of "
          "`replace_all` methods.",
          {NewExampleSpec("root.new_value = this.value.replace_all_many([\n  \"<b>\", "
                          "\"&lt;b&gt;\",\n  \"</b>\", \"&lt;/b&gt;\",\n  \"<i>\", "
                          "\"&lt;i&gt;\",\n  \"</i>\", \"&lt;/i&gt;\",\n])",
                          "",
                          {"{\"value\":\"<i>Hello</i> <b>World</b>\"}",
                           "{\"new_value\":\"&lt;i&gt;Hello&lt;/i&gt; &lt;b&gt;World&lt;/"
                           "b&gt;\"}"})})
          .Param(ParamArray("values",
                            "An array of values, each even value will be replaced with "
                            "the following odd value."))));
  VT_RETURN_IF_ERROR(r.SimpleMethod(RegexpMethod(
      "re_find_all",
      "Returns an array containing all successive matches of a regular expression in a string.",
      {NewExampleSpec("root.matches = this.value.re_find_all(\"a.\")", "",
                      {"{\"value\":\"paranormal\"}", "{\"matches\":[\"ar\",\"an\",\"al\"]}"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(RegexpMethod(
      "re_find_all_submatch",
      "Returns an array of arrays containing all successive matches of the regular expression "
      "in a string and the matches, if any, of its subexpressions.",
      {NewExampleSpec(
          "root.matches = this.value.re_find_all_submatch(\"a(x*)b\")", "",
          {"{\"value\":\"-axxb-ab-\"}", "{\"matches\":[[\"axxb\",\"xx\"],[\"ab\",\"\"]]}"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(RegexpMethod(
      "re_find_object",
      "Returns an object containing the first match of the regular expression and the matches "
      "of its subexpressions." +
          std::string(kObjectKeys),
      {NewExampleSpec(
           "root.matches = this.value.re_find_object(\"a(?P<foo>x*)b\")", "",
           {"{\"value\":\"-axxb-ab-\"}", "{\"matches\":{\"0\":\"axxb\",\"foo\":\"xx\"}}"}),
       NewExampleSpec("root.matches = this.value.re_find_object(\"(?P<key>\\\\w+):\\\\s+(?P<value>"
                      "\\\\w+)\")",
                      "",
                      {"{\"value\":\"option1: value1\"}",
                       "{\"matches\":{\"0\":\"option1: value1\",\"key\":\"option1\",\"value\":"
                       "\"value1\"}}"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(RegexpMethod(
      "re_find_all_object",
      "Returns an array of objects containing all matches of the regular expression and the "
      "matches of its subexpressions." +
          std::string(kObjectKeys),
      {NewExampleSpec("root.matches = this.value.re_find_all_object(\"a(?P<foo>x*)b\")", "",
                      {"{\"value\":\"-axxb-ab-\"}",
                       "{\"matches\":[{\"0\":\"axxb\",\"foo\":\"xx\"},{\"0\":\"ab\",\"foo\":\"\"}]"
                       "}"}),
       NewExampleSpec("root.matches = this.value.re_find_all_object(\"(?m)(?P<key>\\\\w+):\\\\s+(?"
                      "P<value>\\\\w+)$\")",
                      "",
                      {"{\"value\":\"option1: value1\\noption2: value2\\noption3: value3\"}",
                       "{\"matches\":[{\"0\":\"option1: value1\",\"key\":\"option1\",\"value\":"
                       "\"value1\"},{\"0\":\"option2: value2\",\"key\":\"option2\",\"value\":"
                       "\"value2\"},{\"0\":\"option3: value3\",\"key\":\"option3\",\"value\":"
                       "\"value3\"}]}"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(RegexpMethod(
      "re_match",
      "Checks whether a regular expression matches against any part of a string and "
      "returns a boolean.",
      {NewExampleSpec("root.matches = this.value.re_match(\"[0-9]\")", "",
                      {"{\"value\":\"there are 10 puppies\"}", "{\"matches\":true}",
                       "{\"value\":\"there are ten puppies\"}", "{\"matches\":false}"})})));
  VT_RETURN_IF_ERROR(RegisterTwins(
      r, "re_replace",
      RegexpMethod(
          "re_replace_all",
          "Replaces all occurrences of the argument regular expression in a string with "
          "a value. Inside the value $ signs are interpreted as submatch expansions, "
          "e.g. `$1` represents the text of the first submatch.",
          {NewExampleSpec("root.new_value = this.value.re_replace_all(\"ADD "
                          "([0-9]+)\",\"+($1)\")",
                          "", {"{\"value\":\"foo ADD 70\"}", "{\"new_value\":\"foo +(70)\"}"})})
          .Param(ParamString("value", "The value to replace with."))));
  return {};
}

Error RegisterTrimmingMethods(Registrar& r) {
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      InOneCategory("split", MethodCategoryStrings,
                    "Split a string value into an array of strings by splitting it on a string "
                    "separator.",
                    {NewExampleSpec("root.new_value = this.value.split(\",\")", "",
                                    {"{\"value\":\"foo,bar,baz\"}",
                                     "{\"new_value\":[\"foo\",\"bar\",\"baz\"]}"})})
          .Param(ParamString("delimiter", "The delimiter to split with."))));
  VT_RETURN_IF_ERROR(r.SimpleMethod(InOneCategory(
      "string", MethodCategoryCoercion,
      "Marshal a value into a string. If the value is already a string it is unchanged.",
      {NewExampleSpec("root.nested_json = this.string()", "",
                      {"{\"foo\":\"bar\"}", "{\"nested_json\":\"{\\\"foo\\\":\\\"bar\\\"}\"}"}),
       NewExampleSpec("root.id = this.id.string()", "",
                      {"{\"id\":228930314431312345}", "{\"id\":\"228930314431312345\"}"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      InOneCategory(
          "strip_html", MethodCategoryStrings,
          "Attempts to remove all HTML tags from a target string.",
          {NewExampleSpec("root.stripped = this.value.strip_html()", "",
                          {"{\"value\":\"<p>the plain <strong>old text</strong></p>\"}",
                           "{\"stripped\":\"the plain old text\"}"}),
           NewExampleSpec("root.stripped = this.value.strip_html([\"article\"])",
                          "It's also possible to provide an explicit list of element types to "
                          "preserve in the output.",
                          {"{\"value\":\"<article><p>the plain <strong>old "
                           "text</strong></p></article>\"}",
                           "{\"stripped\":\"<article>the plain old text</article>\"}"})})
          .Param(ParamArray("preserve",
                            "An optional array of HTML elements to preserve in the "
                            "output.")
                     .Optional())));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      InOneCategory("trim", MethodCategoryStrings,
                    "Remove all leading and trailing characters from a string that are contained "
                    "within an argument cutset. If no arguments are provided then whitespace is "
                    "removed.",
                    {NewExampleSpec("root.title = this.title.trim(\"!?\")\nroot.description = "
                                    "this.description.trim()",
                                    "",
                                    {"{\"description\":\"  something happened and its amazing! "
                                     "\",\"title\":\"!!!watch out!?\"}",
                                     "{\"description\":\"something happened and its "
                                     "amazing!\",\"title\":\"watch out\"}"})})
          .Param(ParamString("cutset",
                             "An optional string of characters to trim from the "
                             "target value.")
                     .Optional())));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      InOneCategory("trim_prefix", MethodCategoryStrings,
                    "Remove the provided leading prefix substring from a string. If the string "
                    "does not have the prefix substring, it is returned unchanged.",
                    {NewExampleSpec("root.name = this.name.trim_prefix(\"foobar_\")\nroot."
                                    "description = this.description.trim_prefix(\"foobar_\")",
                                    "",
                                    {"{\"description\":\"unchanged\",\"name\":\"foobar_blobton\"}",
                                     "{\"description\":\"unchanged\",\"name\":\"blobton\"}"})})
          .Param(ParamString("prefix", "The leading prefix substring to trim from the string."))
          .AtVersion("1.0.0")));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      InOneCategory("trim_suffix", MethodCategoryStrings,
                    "Remove the provided trailing suffix substring from a string. If the string "
                    "does not have the suffix substring, it is returned unchanged.",
                    {NewExampleSpec("root.name = this.name.trim_suffix(\"_foobar\")\nroot."
                                    "description = this.description.trim_suffix(\"_foobar\")",
                                    "",
                                    {"{\"description\":\"unchanged\",\"name\":\"blobton_foobar\"}",
                                     "{\"description\":\"unchanged\",\"name\":\"blobton\"}"})})
          .Param(ParamString("suffix", "The trailing suffix substring to trim from the string."))
          .AtVersion("1.0.0")));
  return {};
}

}  // namespace

Error RegisterStringMethods(Registrar& r) {
  VT_RETURN_IF_ERROR(RegisterEncodingMethods(r));
  VT_RETURN_IF_ERROR(RegisterEscapingMethods(r));
  VT_RETURN_IF_ERROR(RegisterFormattingMethods(r));
  VT_RETURN_IF_ERROR(RegisterParsingMethods(r));
  VT_RETURN_IF_ERROR(RegisterReplacementMethods(r));
  return RegisterTrimmingMethods(r);
}

}  // namespace morva::tarquish::query::catalogue
