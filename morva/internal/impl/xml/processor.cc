/*
 * Offers the XML conversion to the rest of the program in two forms: a message processor that
 * replaces a part's content with the parsed document, and the mapping methods parse_xml and
 * format_xml. RegisterXML ties the processor's spec to a constructor that goes through
 * NewXMLProcessor, which checks the configuration before it builds an xmlProc. RegisterXMLMethods
 * sets up the two methods, whose parameters are read once and then captured by the function that
 * handles the values. Parsing ends in ParseXML on both routes, so they share its rules; writing
 * XML is open to mappings only.
 */
#include "morva/internal/impl/xml/processor.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/impl/xml/convert.h"
#include "morva/public/service/interop.h"
#include "morva/public/tarquish/environment.h"

namespace morva::impl::xml {

namespace {

namespace tq = ::morva::pub::tarquish;
using value::Value;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

// Shared by the processor's description and that of parse_xml, so an edit shows in both and must
// stay true of ParseXML. The last line ends with a newline; both users add another to get the
// blank line that closes the Markdown list.
constexpr const char* kRules =
    "- Element attributes take on a hyphen prefix (`-`).\n"
    "- Elements with attributes whose value is text get that text under the key `#text`.\n"
    "- Comments, directives and processing instructions are ignored.\n"
    "- When elements are repeated the resulting JSON value is an array.\n";

// Its two fields are set on construction and not reassigned afterwards, so one message leaves
// nothing behind that could affect the next.
class xmlProc final : public component::processor::AutoObserved {
 public:
  xmlProc(log::ModularPtr log, bool cast) : log_(std::move(log)), cast_(cast) {}

  // There is nothing to shut down, so this completes at once with an empty Error, which stands for
  // success.
  Task<Error> Close(vt::core::Context) override { co_return Error(); }

  // One part in, one part out. On a parse failure the error is logged at debug level and returned,
  // and the part's content is not replaced, since that step comes after the check.
  Task<Result<std::vector<message::Part>>> Process(vt::core::Context, message::Part part) override {
    // Kept in a named local because ParseXML works on a view of these bytes.
    value::Bytes raw = part.AsBytes();
    Result<Value> v = ParseXML(raw.view(), cast_);
    if (!v.ok()) {
      log_->Debug("Failed to parse part as XML: %v", v.error());
      co_return v.error();
    }
    part.SetStructuredMut(std::move(*v));
    co_return std::vector<message::Part>{std::move(part)};
  }

 private:
  log::ModularPtr log_;
  bool cast_;
};

}  // namespace

// Describes the processor for the documentation and declares its configuration fields.
// NewXMLProcessor looks the fields up by the same names, "operator" and "cast", so a rename has to
// be made in both places.
docs::ComponentSpec XMLProcessorSpec() {
  docs::ComponentSpec s;
  s.Name = "xml";
  s.Type = std::string(docs::TypeProcessor);
  s.Status = std::string(docs::StatusBeta);
  s.Plugin = true;
  s.Categories = {"Parsing"};
  s.Summary =
      "Parses messages as an XML document, performs a mutation on the data, and then overwrites "
      "the previous contents with the new value.";
  // The std::string around the first literal is needed: kRules is a plain pointer, and two of
  // those cannot be joined with +. In the example, "foo3" stays a bare string because its element
  // has no attributes, while its siblings become objects; with cast the ids change from "1" to 1.
  // The limits in the last paragraph are plain text, not taken from constants, so they must be
  // kept in step with the tokenizer by hand.
  s.Description = std::string(
                      "## Operators\n\n"
                      "### `to_json`\n\n"
                      "Converts an XML document into a JSON structure, where elements appear as "
                      "keys of an object according to the following rules:\n\n") +
                  kRules +
                  "\nFor example, the following XML document:\n\n"
                  "```xml\n"
                  "<root>\n"
                  "  <title>This is a title</title>\n"
                  "  <description tone=\"boring\">This is a description</description>\n"
                  "  <elements id=\"1\">foo1</elements>\n"
                  "  <elements id=\"2\">foo2</elements>\n"
                  "  <elements>foo3</elements>\n"
                  "</root>\n"
                  "```\n\n"
                  "Becomes the following JSON structure:\n\n"
                  "```json\n"
                  "{\"root\":{\"description\":{\"#text\":\"This is a description\","
                  "\"-tone\":\"boring\"},\"elements\":[{\"#text\":\"foo1\",\"-id\":\"1\"},"
                  "{\"#text\":\"foo2\",\"-id\":\"2\"},\"foo3\"],\"title\":\"This is a title\"}}\n"
                  "```\n\n"
                  "With cast set to true, the resulting JSON structure would look like this:\n\n"
                  "```json\n"
                  "{\"root\":{\"description\":{\"#text\":\"This is a description\","
                  "\"-tone\":\"boring\"},\"elements\":[{\"#text\":\"foo1\",\"-id\":1},"
                  "{\"#text\":\"foo2\",\"-id\":2},\"foo3\"],\"title\":\"This is a title\"}}\n"
                  "```\n\n"
                  "Document type declarations are skipped unread and no entity beyond the five "
                  "predefined ones and character references is expanded; elements may nest "
                  "1000 deep and carry 10000 attributes.";
  // The options listed for the operator must agree with the comparison in NewXMLProcessor, which
  // does its own check and returns its own error.
  s.Config = docs::FieldObject("", "").WithChildren({
      docs::FieldString("operator", "An XML [operation](#operators) to apply to messages.")
          .HasOptions({"to_json"})
          .HasDefault(Value::String("")),
      docs::FieldBool("cast",
                      "Whether to try to cast values that are numbers and booleans to the right "
                      "type. Default: all values are strings.")
          .HasDefault(Value::Bool(false)),
  });
  return s;
}

// Turns a parsed configuration into a ready processor. An unknown operator or an unreadable field
// fails here, before any message is handled.
Result<component::processor::V1Ptr> NewXMLProcessor(const docs::ParsedConfig& conf,
                                                    const bundle::NewManagementPtr& mgr) {
  VT_ASSIGN_OR_RETURN(std::string op, conf.FieldString({"operator"}));
  // The comparison is exact, so "TO_JSON" is refused. It also comes before cast is read, so a
  // configuration with both fields wrong reports the operator.
  if (op != "to_json") return Errorf("operator not recognised: %v", op);
  VT_ASSIGN_OR_RETURN(bool cast, conf.FieldBool({"cast"}));
  // xmlProc covers only the conversion and is handed over as a shared pointer, together with the
  // manager that also supplied its logger.
  return component::processor::NewAutoObservedProcessor(
      "xml", std::make_shared<xmlProc>(mgr->Logger(), cast), mgr);
}

Error RegisterXML(bundle::Environment& env) {
  // The registration call belongs to the public service API, so the internal environment is put
  // behind that interface first.
  pub::service::Environment plugins = pub::service::EnvironmentOver(env);
  docs::ComponentSpec proc = XMLProcessorSpec();
  // The callback captures nothing: the configuration and resources it needs arrive as arguments,
  // so it does not depend on proc or env still being alive when it runs.
  return plugins.RegisterBatchProcessor(
      proc.Name, pub::service::SpecOf(proc),
      [](const pub::service::ParsedConfig& conf,
         pub::service::Resources res) -> Result<std::shared_ptr<pub::service::BatchProcessor>> {
        // The public arguments are converted to their internal counterparts for NewXMLProcessor,
        // and the finished processor is converted back below. A configuration error leaves through
        // the macro as the callback's own result.
        VT_ASSIGN_OR_RETURN(component::processor::V1Ptr p,
                            NewXMLProcessor(pub::service::InternalConfig(conf),
                                            pub::service::InternalManagement(res)));
        return pub::service::UnwrapInternalBatchProcessor(std::move(p));
      });
}

// Registers parse_xml and then format_xml. If the first registration fails, its error is returned
// and format_xml is not registered.
Error RegisterXMLMethods() {
  // The examples double as a statement of the expected output: with cast, "True" becomes true and
  // "123" becomes 123, and without it both stay strings. They write id=99 without quotes, so the
  // tokenizer has to accept that form.
  auto parse = tq::NewPluginSpec();
  parse->Category("Parsing")
      .Description(std::string("Attempts to parse a string as an XML document and returns a "
                               "structured result, where elements appear as keys of an object "
                               "according to the following rules:\n\n") +
                   kRules +
                   "\nIf cast is true, values are cast to numbers and booleans where they read "
                   "as such instead of being returned as strings.")
      .Param(tq::NewBoolParam("cast")
                 .Description("whether to try to cast values that are numbers and booleans to "
                              "the right type.")
                 .Optional()
                 .Default(Value::Bool(false)))
      .Example(
          "", "root.doc = this.doc.parse_xml()",
          {{R"({"doc":"<root><title>This is a title</title><content>This is some content</content></root>"})",
            R"({"doc":{"root":{"content":"This is some content","title":"This is a title"}}})"}})
      .Example(
          "", "root.doc = this.doc.parse_xml(cast: false)",
          {{R"({"doc":"<root><title>This is a title</title><number id=99>123</number><bool>True</bool></root>"})",
            R"({"doc":{"root":{"bool":"True","number":{"#text":"123","-id":"99"},"title":"This is a title"}}})"}})
      .Example(
          "", "root.doc = this.doc.parse_xml(cast: true)",
          {{R"({"doc":"<root><title>This is a title</title><number id=99>123</number><bool>True</bool></root>"})",
            R"({"doc":{"root":{"bool":true,"number":{"#text":123,"-id":99},"title":"This is a title"}}})"}});
  // Works in two stages: the outer function reads the parameters and reports a bad one, and the
  // function it returns does the parsing for each value.
  VT_RETURN_IF_ERROR(
      tq::RegisterMethodV2("parse_xml", parse, [](const tq::ParsedParams& p) -> Result<tq::Method> {
        Result<std::optional<bool>> cast = p.GetOptionalBool("cast");
        if (!cast.ok()) return cast.error();
        // An absent cast counts as false, the same as the declared default. The plain bool is
        // copied into the inner function, which therefore does not refer to p.
        const bool c = cast->value_or(false);
        return tq::BytesMethod([c](const value::Bytes& b) -> Result<Value> {
          Result<Value> v = ParseXML(b.view(), c);
          if (!v.ok())
            return Error::Wrap("failed to parse value as XML: " + v.error().message(), v.error());
          return std::move(*v);
        });
      }));

  // Both parameters have defaults, so a bare format_xml() indents by four spaces. The examples
  // pass indent by position and no_indent by name.
  auto format = tq::NewPluginSpec();
  format->Category("Parsing")
      .Description("Serializes a target value into an XML byte array.")
      .Param(tq::NewStringParam("indent")
                 .Description("Indentation string. Each element in an XML object or array will "
                              "begin on a new, indented line followed by one or more copies of "
                              "indent according to the indentation nesting.")
                 .Default(Value::String("    ")))
      .Param(tq::NewBoolParam("no_indent")
                 .Description("Disable indentation.")
                 .Default(Value::Bool(false)))
      .Example(
          "Serializes a target value into a pretty-printed XML byte array (with 4 space "
          "indentation by default).",
          "root = this.format_xml()",
          {{R"({"foo":{"bar":{"baz":"foo bar baz"}}})",
            "<foo>\n    <bar>\n        <baz>foo bar baz</baz>\n    </bar>\n</foo>"}})
      .Example("Pass a string to the `indent` parameter in order to customise the indentation.",
               "root = this.format_xml(\"  \")",
               {{R"({"foo":{"bar":{"baz":"foo bar baz"}}})",
                 "<foo>\n  <bar>\n    <baz>foo bar baz</baz>\n  </bar>\n</foo>"}})
      .Example("Use the `.string()` method in order to coerce the result into a string.",
               "root.doc = this.format_xml(\"\").string()",
               {{R"({"foo":{"bar":{"baz":"foo bar baz"}}})",
                 R"({"doc":"<foo>\n<bar>\n<baz>foo bar baz</baz>\n</bar>\n</foo>"})"}})
      .Example(
          "Set the `no_indent` parameter to true to disable indentation. The result is "
          "equivalent to calling `bytes()`.",
          "root = this.format_xml(no_indent: true)",
          {{R"({"foo":{"bar":{"baz":"foo bar baz"}}})",
            "<foo><bar><baz>foo bar baz</baz></bar></foo>"}});
  return tq::RegisterMethodV2(
      "format_xml", format, [](const tq::ParsedParams& p) -> Result<tq::Method> {
        // A parameter that cannot be read fails here, before a method exists, and not on the first
        // value.
        Result<std::string> indent = p.GetString("indent");
        if (!indent.ok()) return indent.error();
        Result<bool> no_indent = p.GetBool("no_indent");
        if (!no_indent.ok()) return no_indent.error();
        // Both settings are captured by value, as the method may be used after p is gone.
        // FormatXML takes the opposite flag, hence the negation; with no_indent set the indent
        // string has no effect. An empty indent is not the same as no_indent, because line breaks
        // are still written.
        return [indent = *indent, compact = *no_indent](const Value& v) -> Result<Value> {
          Result<std::string> out = FormatXML(v, !compact, indent);
          if (!out.ok()) return out.error();
          // The text is moved into the byte value instead of being copied. The result is bytes,
          // not a string, which is why an example adds .string() to place it in a JSON field.
          return Value::ByteString(value::Bytes::Adopt(std::move(*out)));
        };
      });
}

}  // namespace morva::impl::xml
