// The records of the string methods: bytes, capitalisation, encodings, encryption, escaping and
// file paths.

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
          "nonce. Available schemes are: `ctr`, `gcm`, `ofb`, `cbc`.",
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

}  // namespace

Error RegisterStringMethods(Registrar& r) {
  VT_RETURN_IF_ERROR(RegisterEncodingMethods(r));
  VT_RETURN_IF_ERROR(RegisterEscapingMethods(r));
  // Entries 55 to 87 (format to trim_suffix) are not written yet; they follow here.
  return {};
}

}  // namespace morva::tarquish::query::catalogue
