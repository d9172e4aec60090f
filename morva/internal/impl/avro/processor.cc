/*
 * Builds and registers the processor and the scanner from their configuration. NewAvroProcessor
 * settles everything that can fail early, the schema text, its compiled codec, the operator and
 * the encoding, so that avroProc only picks a codec call for each message. The scanner side holds
 * a single flag and leaves the reading to the container stream it creates for each source. Both
 * specs double as documentation and as the field definitions, with defaults, that the
 * configuration is parsed by. RegisterAvro ties specs and constructors together in an environment.
 */
#include "morva/internal/impl/avro/processor.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/filepath/ifs/fs.h"
#include "morva/internal/impl/avro/codec.h"
#include "morva/internal/impl/avro/stream.h"
#include "morva/internal/impl/pure/read_regular_file.h"
#include "morva/internal/impl/scanner/streams.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/interop.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/isolated_runner.h"
#include "pkg/core/sprintf.h"
#include "pkg/xhttp/client.h"
#include "pkg/xhttp/url.h"

namespace morva::impl::avro {

namespace {

using value::Value;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

// Schemas load on a runner of their own: a constructing thread of the default executor then
// waits on none of the work, and the blocking file read does not hold one of its threads.
vt::core::IsolatedRunner& SchemaLoader() {
  static vt::core::IsolatedRunner runner;
  return runner;
}

// Takes both arguments by value so that the coroutine's frame owns them while the runner's thread
// executes it.
Task<Result<std::string>> ReadFileTask(std::shared_ptr<ifs::FS> fs, std::string path) {
  co_return pure::ReadRegularFile(*fs, path);
}

// A file URL names the file by its path; a host part ("path" in file://path/to/x) is not part of
// the name.
Result<std::string> LoadSchema(const std::string& url, const bundle::NewManagementPtr& mgr) {
  if (url.rfind("file://", 0) != 0) {
    return SchemaLoader().Run(vt::xhttp::GuardedGetBody(
        url, pub::service::ClientAddressGuard(pub::service::WrapResources(mgr)),
        kSchemaFetchTimeout, kMaxSchemaBytes));
  }
  std::string rest = url.substr(7);
  size_t slash = rest.find('/');
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  // The query and fragment are cut off before percent-decoding, so an escaped %3F or %23 stays in
  // the file name as a literal ? or #.
  if (size_t q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  std::shared_ptr<ifs::FS> fs = mgr->FS();
  if (!fs) return Error("no file system");
  return SchemaLoader().Run(ReadFileTask(std::move(fs), vt::xhttp::PercentDecode(path)));
}

enum class Encoding { kTextual, kBinary, kSingle };

// Holds only what was fixed at construction; Process changes none of it, and the codec is shared
// and read-only. Close therefore has nothing to release.
class avroProc final : public component::processor::AutoObserved {
 public:
  avroProc(CodecPtr codec, bool to_json, Encoding enc, log::ModularPtr log)
      : codec_(std::move(codec)), to_json_(to_json), enc_(enc), log_(std::move(log)) {}

  Task<Error> Close(vt::core::Context) override { co_return Error(); }

  // The part was moved in and is converted in place. ToJSON and FromJSON set its new content only
  // as their last step, so after an error no half-converted result has been stored in it.
  Task<Result<std::vector<message::Part>>> Process(vt::core::Context, message::Part part) override {
    Error err = to_json_ ? ToJSON(part) : FromJSON(part);
    if (err) {
      log_->Debug("Operator failed: %v\n", err);
      co_return err;
    }
    co_return std::vector<message::Part>{std::move(part)};
  }

 private:
  // Unions keep the default style, so a string branch holding a comes out as an object with the
  // member string, not as the bare text. json_floats makes a NaN or an infinity fail the message
  // here, before a later step has to write it as JSON.
  Error ToJSON(message::Part& part) const {
    value::Bytes raw = part.AsBytes();
    DecodeOptions opts;
    opts.json_floats = true;
    // A Result needs a value or an error from the start; this empty error is replaced in whichever
    // case runs.
    Result<Value> v = Error();
    switch (enc_) {
      case Encoding::kTextual:
        v = codec_->DecodeTextual(raw.view(), opts);
        break;
      case Encoding::kBinary:
        v = codec_->DecodeBinary(raw.view(), opts);
        break;
      case Encoding::kSingle:
        v = codec_->DecodeSingle(raw.view(), opts);
        break;
    }
    if (!v.ok()) return Errorf("failed to convert Avro document to JSON: %v", v.error().message());
    // A null datum is stored as the four-byte text null, while other values are stored as
    // structured data without a copy.
    if (v->is_null()) {
      part.SetBytes(value::Bytes("null"));
    } else {
      part.SetStructuredMut(std::move(*v));
    }
    return Error();
  }

  // doc points at a value that belongs to the part, so the encoding is built in out and the part
  // is overwritten only after the last use of doc. Text that is not valid JSON fails before the
  // codec is called.
  Error FromJSON(message::Part& part) const {
    Result<const Value*> doc = part.AsStructured();
    if (!doc.ok()) return Errorf("failed to parse message as JSON: %v", doc.error().message());
    std::string out;
    Error e;
    switch (enc_) {
      case Encoding::kTextual: {
        Result<std::string> text = codec_->EncodeTextual(**doc);
        // EncodeTextual returns its text, while the other two encoders write to out and return
        // just an error; this brings its outcome into the same out and e.
        if (text.ok()) {
          out = std::move(*text);
        } else {
          e = text.error();
        }
        break;
      }
      case Encoding::kBinary:
        e = codec_->EncodeBinary(**doc, &out);
        break;
      case Encoding::kSingle:
        e = codec_->EncodeSingle(**doc, &out);
        break;
    }
    if (e) return Errorf("failed to convert JSON to Avro schema: %v", e.message());
    part.SetBytes(value::Bytes::Adopt(std::move(out)));
    return Error();
  }

  CodecPtr codec_;
  bool to_json_;
  Encoding enc_;
  log::ModularPtr log_;
};

// One creator serves many sources: Create hands each source and its ack function to a new stream,
// so nothing is shared between them but raw_json_. For a union holding the string a, kAvroJSONText
// gives an object with the member string, and kStandardText the bare string.
class avroScannerCreator final : public component::scanner::Creator {
 public:
  explicit avroScannerCreator(bool raw_json) : raw_json_(raw_json) {}
  Task<Error> Close(vt::core::Context) override { co_return Error(); }
  Result<component::scanner::ScannerPtr> Create(component::scanner::ReadCloserPtr source,
                                                component::scanner::AckFn ack,
                                                component::scanner::SourceDetails) override {
    return scanner::AutoAggregateBatchScannerAcks(
        NewContainerStream(std::move(source),
                           raw_json_ ? DatumForm::kStandardText : DatumForm::kAvroJSONText),
        std::move(ack));
  }

 private:
  bool raw_json_;
};

}  // namespace

// Both schema and schema_path default to the empty string, which NewAvroProcessor takes as not
// given. operator has no default.
docs::ComponentSpec AvroProcessorSpec() {
  docs::ComponentSpec s;
  s.Name = "avro";
  s.Type = std::string(docs::TypeProcessor);
  s.Status = std::string(docs::StatusBeta);
  s.Plugin = true;
  s.Categories = {"Parsing"};
  s.Summary = "Performs Avro based operations on messages based on a schema.";
  // The 30 seconds and 16 MiB named in this text repeat kSchemaFetchTimeout and kMaxSchemaBytes,
  // so a change to either constant needs a change here.
  s.Description =
      "WARNING: If you are consuming or generating messages using a schema registry service then "
      "it is likely this processor will fail as those services require messages to be prefixed "
      "with the identifier of the schema version being used. Instead, try the "
      "`schema_registry_encode` and `schema_registry_decode` processors.\n\n"
      "## Operators\n\n"
      "### `to_json`\n\n"
      "Converts Avro documents into a JSON structure. This makes it easier to manipulate the "
      "contents of the document within morva. The encoding field specifies how the source "
      "documents are encoded.\n\n"
      "### `from_json`\n\n"
      "Attempts to convert JSON documents into Avro documents according to the specified "
      "encoding.\n\n"
      "A `schema_path` may be a `file://`, `http://` or `https://` URL; an https server must "
      "present a certificate the system trusts, the fetch gives up after 30 seconds or 16 MiB, "
      "and an answer outside 2xx fails construction.";
  s.Config = docs::FieldObject("", "").WithChildren({
      docs::FieldString("operator", "The [operator](#operators) to execute")
          .HasOptions({"to_json", "from_json"}),
      docs::FieldString("encoding",
                        "An Avro encoding format to use for conversions to and from a schema.")
          .HasOptions({"textual", "binary", "single"})
          .HasDefault(Value::String("textual")),
      docs::FieldString("schema", "A full Avro schema to use.").HasDefault(Value::String("")),
      docs::FieldString("schema_path",
                        "The path of a schema document to apply. Use either this or the `schema` "
                        "field.",
                        {Value::String("file://path/to/spec.avsc"),
                         Value::String("http://localhost:8081/path/to/spec/versions/1")})
          .HasDefault(Value::String("")),
  });
  return s;
}

// The schema is loaded and parsed before the operator and encoding are checked, so with several
// mistakes in one configuration the schema's error is the one reported. A schema that cannot be
// fetched or parsed fails construction, not the first message.
Result<component::processor::V1Ptr> NewAvroProcessor(const docs::ParsedConfig& conf,
                                                     const bundle::NewManagementPtr& mgr) {
  log::ModularPtr logger = mgr->Logger();
  VT_ASSIGN_OR_RETURN(std::string op, conf.FieldString({"operator"}));
  VT_ASSIGN_OR_RETURN(std::string encoding, conf.FieldString({"encoding"}));
  VT_ASSIGN_OR_RETURN(std::string schema_path, conf.FieldString({"schema_path"}));
  VT_ASSIGN_OR_RETURN(std::string schema, conf.FieldString({"schema"}));
  if (!schema_path.empty()) {
    if (schema_path.rfind("file://", 0) != 0 && schema_path.rfind("http://", 0) != 0 &&
        schema_path.rfind("https://", 0) != 0) {
      return Error("invalid schema_path provided, must start with file://, http:// or https://");
    }
    Result<std::string> loaded = LoadSchema(schema_path, mgr);
    if (!loaded.ok()) {
      return Error::Wrap("failed to load Avro schema definition: " + loaded.error().message(),
                         loaded.error());
    }
    schema = std::move(*loaded);
  }
  // Comes after the load so that it also catches a file or an answer with no content, not just two
  // empty fields.
  if (schema.empty()) {
    return Error("a schema must be specified with either the `schema` or `schema_path` fields");
  }
  Result<CodecPtr> codec = Codec::Parse(schema);
  if (!codec.ok()) return Errorf("failed to parse schema: %v", codec.error().message());
  bool to_json = false;
  if (op == "to_json") {
    to_json = true;
  } else if (op != "from_json") {
    return Errorf("operator not recognised: %v", op);
  }
  // Left unset here because each branch below either assigns it or returns.
  Encoding enc;
  if (encoding == "textual") {
    enc = Encoding::kTextual;
  } else if (encoding == "binary") {
    enc = Encoding::kBinary;
  } else if (encoding == "single") {
    enc = Encoding::kSingle;
  } else {
    return Errorf("encoding '%v' not recognised", encoding);
  }
  return component::processor::NewAutoObservedProcessor(
      "avro", std::make_shared<avroProc>(std::move(*codec), to_json, enc, logger), mgr);
}

docs::ComponentSpec AvroScannerSpec() {
  docs::ComponentSpec s = scanner::ScannerSpec(
      "avro", "Consume a stream of Avro OCF datum.",
      docs::FieldComponent().WithChildren({
          docs::FieldBool("raw_json",
                          "Whether messages should be decoded into normal JSON (\"json that meets "
                          "the expectations of regular internet json\") rather than Avro JSON.")
              .Advanced()
              .HasDefault(Value::Bool(false)),
      }));
  s.Description =
      "## Avro JSON format\n\n"
      "This scanner yields documents formatted as Avro JSON when decoding with Avro schemas. In "
      "this format the value of a union is encoded in JSON as follows:\n\n"
      "- if its type is `null`, then it is encoded as a JSON `null`;\n"
      "- otherwise it is encoded as a JSON object with one name/value pair whose name is the "
      "type's name and whose value is the recursively encoded value. For Avro's named types "
      "(record, fixed or enum) the user-specified name is used, for other types the type name "
      "is used.\n\n"
      "For example, the union schema `[\"null\",\"string\",\"Foo\"]`, where `Foo` is a record "
      "name, would encode:\n\n"
      "- `null` as `null`;\n"
      "- the string `\"a\"` as `{\"string\": \"a\"}`; and\n"
      "- a `Foo` instance as `{\"Foo\": {...}}`, where `{...}` indicates the JSON encoding of a "
      "`Foo` instance.\n\n"
      "However, it is possible to instead create documents in standard/raw JSON format by "
      "setting the field `raw_json` to `true`.";
  return s;
}

Result<component::scanner::CreatorPtr> NewAvroScanner(const docs::ParsedConfig& conf) {
  VT_ASSIGN_OR_RETURN(bool raw_json, conf.FieldBool({"raw_json"}));
  return component::scanner::CreatorPtr(std::make_shared<avroScannerCreator>(raw_json));
}

// The processor goes through the public plugin interface laid over env, the scanner straight into
// env.scanners. If the processor's registration fails, the scanner is not added.
Error RegisterAvro(bundle::Environment& env) {
  pub::service::Environment plugins = pub::service::EnvironmentOver(env);
  docs::ComponentSpec proc = AvroProcessorSpec();
  VT_RETURN_IF_ERROR(plugins.RegisterBatchProcessor(
      proc.Name, pub::service::SpecOf(proc),
      [](const pub::service::ParsedConfig& conf,
         pub::service::Resources res) -> Result<std::shared_ptr<pub::service::BatchProcessor>> {
        // The public configuration and resources are turned back into their internal forms for the
        // constructor, and the finished processor is then converted to the public type this
        // registration expects.
        VT_ASSIGN_OR_RETURN(component::processor::V1Ptr p,
                            NewAvroProcessor(pub::service::InternalConfig(conf),
                                             pub::service::InternalManagement(res)));
        return pub::service::UnwrapInternalBatchProcessor(std::move(p));
      }));
  docs::ComponentSpec scan = AvroScannerSpec();
  // The lambda keeps its own copy of scan because it is called after this function has returned.
  // It needs the spec's field definitions to parse the plugin's raw configuration, which is where
  // raw_json gets its default of false.
  return env.scanners->Add(
      [scan](const component::scanner::Config& conf,
             bundle::NewManagementPtr) -> Result<component::scanner::CreatorPtr> {
        VT_ASSIGN_OR_RETURN(docs::ParsedConfig pc,
                            docs::ParseComponentConfig(scan.Config, conf.Plugin));
        return NewAvroScanner(pc);
      },
      scan);
}

}  // namespace morva::impl::avro
