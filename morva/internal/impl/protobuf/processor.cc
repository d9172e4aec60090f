/*
 * Converts each message between protobuf's binary encoding and JSON, using schemas loaded when the
 * processor is built. NewProtobuf reads the configuration, loads the descriptors and picks one of
 * two operators, each of which holds a message prototype and the shared registries that own it.
 * Process then hands each part to the operator, which decodes into a fresh message, encodes to a
 * local string and replaces the part's bytes as its last step, so a failure on the way leaves them
 * unchanged. Operators are not modified after construction, so one can serve several threads.
 * RegisterProtobuf exposes the same constructor through the plugin interface.
 */
#include "morva/internal/impl/protobuf/processor.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver_util.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/impl/protobuf/descriptors.h"
#include "morva/public/service/interop.h"
#include "pkg/core/executor.h"
#include "pkg/core/isolated_runner.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::protobuf {

namespace {

namespace gp = google::protobuf;
using value::Value;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

// The `.proto` files are read and parsed on a runner of their own, so that the blocking reads
// hold none of the default executor's threads.
vt::core::IsolatedRunner& DescriptorLoader() {
  // Built on first use and shared by every later load in the process; C++ makes the initialisation
  // of a local static thread-safe.
  static vt::core::IsolatedRunner runner;
  return runner;
}

// The parameters are taken by value so that the coroutine's own frame holds the file system and
// the directory list while it runs on another thread.
Task<Result<std::shared_ptr<const Registries>>> LoadTask(std::shared_ptr<ifs::FS> fs,
                                                         std::vector<std::string> dirs) {
  Result<SourceMap> sources = ReadImportPaths(*fs, dirs);
  if (!sources.ok()) co_return sources.error();
  co_return RegistriesFromMap(std::move(*sources));
}

// Run hands back the finished result rather than a task, so construction waits here until the
// files are read, parsed and linked.
Result<std::shared_ptr<const Registries>> LoadDescriptors(const bundle::NewManagementPtr& mgr,
                                                          const std::vector<std::string>& dirs) {
  std::shared_ptr<ifs::FS> fs = mgr->FS();
  if (!fs) return Error("no file system");
  return DescriptorLoader().Run(LoadTask(std::move(fs), dirs));
}

// The directories as a list: "[a b]".
std::string ListText(const std::vector<std::string>& dirs) {
  std::string out = "[";
  // The separator goes before every element except the first, so an empty list gives "[]".
  for (size_t i = 0; i < dirs.size(); ++i) out += (i ? " " : "") + dirs[i];
  return out + "]";
}

// Used by both operator constructors, so that a missing type reads the same in either direction.
Error NotFound(const std::string& name, const std::vector<std::string>& dirs) {
  return Errorf("unable to find message '%v' definition within '%v'", name, ListText(dirs));
}

// The binary encoding into m, nesting and size bounded.
Error DecodeBinary(std::string_view data, gp::Message* m) {
  // Checked before the size is narrowed to int below. Input of exactly kMaxDecodeBytes, 67108864
  // bytes, is still accepted.
  if (data.size() > kMaxDecodeBytes) {
    return Errorf("%d bytes is more than the limit of %d", static_cast<int64_t>(data.size()),
                  static_cast<int64_t>(kMaxDecodeBytes));
  }
  gp::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(data.data()),
                              static_cast<int>(data.size()));
  in.SetRecursionLimit(kMaxDecodeDepth);
  // The merge can stop without an error at an end-of-group tag that has no open group, such as the
  // single byte 0x0c. ConsumedEntireMessage tells that case from a true end of input.
  if (!m->MergePartialFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    return Errorf("invalid wire-format data, or messages nested deeper than %d",
                  int64_t{kMaxDecodeDepth});
  }
  // The partial merge does not check proto2 required fields, so they are checked here, where the
  // error can name the missing ones.
  if (!m->IsInitialized()) {
    return Error("required fields not set: " + m->InitializationErrorString());
  }
  // A default Error means success and tests false, which is why callers can write "if (e)" for the
  // failure case.
  return Error();
}

// The wording matches DecodeBinary's, so too much nesting reads the same whether it is plain or
// passes through an Any.
Error NestedTooDeep() {
  return Errorf("invalid wire-format data, or messages nested deeper than %d",
                int64_t{kMaxDecodeDepth});
}

// Whether a message of type d can hold a google.protobuf.Any, itself or in any field below it.
bool ReachesAny(const gp::Descriptor* d, std::unordered_set<const gp::Descriptor*>* seen) {
  if (d->full_name() == "google.protobuf.Any") return true;
  // Schemas may be recursive, such as a Node with a Node child, and this ends the cycle. Returning
  // false for a type already seen loses nothing, because the visit that first inserted it examines
  // its fields and reports any hit itself.
  if (!seen->insert(d).second) return false;
  for (int i = 0; i < d->field_count(); ++i) {
    // Null for scalar and enum fields. A map field has a generated entry message as its type, so
    // map values are searched too.
    const gp::Descriptor* m = d->field(i)->message_type();
    if (m != nullptr && ReachesAny(m, seen)) return true;
  }
  return false;
}

// The binary decoding leaves the message packed in an Any as bytes, but the JSON mapping writes
// it nested, re-encoding it at every level: the packed messages count against the same depth
// limit, so that a chain of them cannot make the conversion's time and memory grow with the
// square of the input.
Error CheckPackedDepth(const gp::Message& m, const Registries& reg, int depth) {
  // The outermost message is depth 0, so depth 100 passes and 101 fails. An Any and the message
  // packed in it count as one level each: 50 packed levels of a message that holds just an Any end
  // at depth 100, and a 51st puts its Any at 101.
  if (depth > kMaxDecodeDepth) return NestedTooDeep();
  const gp::Descriptor* d = m.GetDescriptor();
  const gp::Reflection* r = m.GetReflection();
  if (d->full_name() == "google.protobuf.Any") {
    // The fields are found by number, 1 for the type URL and 2 for the packed bytes, since the Any
    // in the pool is handled by reflection and not through the generated class.
    const gp::FieldDescriptor* url = d->FindFieldByNumber(1);
    const gp::FieldDescriptor* value = d->FindFieldByNumber(2);
    if (url == nullptr || value == nullptr) return Error();
    const std::string type_url = r->GetString(m, url);
    // The type name is what follows the last slash: "type.googleapis.com/p.W" gives "p.W". Without
    // a slash, rfind returns npos, adding 1 wraps it to 0, and the whole string is taken as the
    // name.
    const gp::Descriptor* inner =
        reg.Pool().FindMessageTypeByName(type_url.substr(type_url.rfind('/') + 1));
    // An unknown type is the JSON writer's error to report.
    const gp::Message* proto = inner != nullptr ? reg.Prototype(inner) : nullptr;
    if (proto == nullptr) return Error();
    const std::string bytes = r->GetString(m, value);
    std::unique_ptr<gp::Message> packed(proto->New());
    gp::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                static_cast<int>(bytes.size()));
    // The packed message will sit at depth + 1, so it may nest only what is left below that: an
    // Any at depth 1 leaves 98 levels. At depth 100 the sum is -1, raised to 0, and the recursive
    // call at 101 then reports the error.
    in.SetRecursionLimit(std::max(0, kMaxDecodeDepth - depth - 1));
    if (!packed->MergePartialFromCodedStream(&in)) return NestedTooDeep();
    // The walk continues in the unpacked copy, so an Any inside it is opened in turn. The copy
    // belongs to this frame and lives until the call returns.
    return CheckPackedDepth(*packed, reg, depth + 1);
  }
  std::vector<const gp::FieldDescriptor*> fields;
  // Lists only the fields that are set, so the walk follows the data and not the schema, and ends
  // even for recursive types.
  r->ListFields(m, &fields);
  for (const gp::FieldDescriptor* f : fields) {
    if (f->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (!f->is_repeated()) {
      VT_RETURN_IF_ERROR(CheckPackedDepth(r->GetMessage(m, f), reg, depth + 1));
      continue;
    }
    for (int i = 0; i < r->FieldSize(m, f); ++i) {
      VT_RETURN_IF_ERROR(CheckPackedDepth(r->GetRepeatedMessage(m, f, i), reg, depth + 1));
    }
  }
  return Error();
}

// Appends to a string up to a limit; past it the writer is refused more room, and over() tells.
class cappedOutput final : public gp::io::ZeroCopyOutputStream {
 public:
  // The string is borrowed and must outlive the stream. Anything it already holds counts against
  // the cap.
  cappedOutput(std::string* out, size_t cap) : out_(out), cap_(cap) {}

  bool Next(void** data, int* size) override {
    size_t at = out_->size();
    // over_ records a refused request for room and not a size, so output that just fills the cap
    // without asking for more is not over.
    if (at >= cap_) {
      over_ = true;
      return false;
    }
    // Each call doubles the string, from a first chunk of 8192 bytes, to keep copying low on large
    // output. The second argument cuts the last chunk to the room left, which is at least 1
    // because of the check above.
    size_t n = std::min<size_t>(std::max<size_t>(at, kChunk), cap_ - at);
    // Growing may move the storage, so the pointer handed out has to be taken after the resize.
    out_->resize(at + n);
    *data = out_->data() + at;
    *size = static_cast<int>(n);
    return true;
  }
  // The writer returns the unused end of its last chunk here. Without the cut, the zero bytes
  // added by resize would stay at the end of the JSON text.
  void BackUp(int count) override { out_->resize(out_->size() - static_cast<size_t>(count)); }
  int64_t ByteCount() const override { return static_cast<int64_t>(out_->size()); }
  bool over() const { return over_; }

 private:
  static constexpr size_t kChunk = 8192;
  std::string* out_;
  size_t cap_;
  bool over_ = false;
};

// The JSON mapping of m, at most kMaxJSONBytes of it: a packed list of one-byte enums or
// booleans writes many times its size.
Error WriteJSON(const gp::Message& m, const gp::util::JsonPrintOptions& opts, std::string* out) {
  const gp::Descriptor* d = m.GetDescriptor();
  // The resolver works on the message's own pool, so types packed in an Any are looked up in the
  // same loaded schemas. Its URL prefix must equal the one in the type URL passed to the
  // conversion below.
  std::unique_ptr<gp::util::TypeResolver> resolver(
      gp::util::NewTypeResolverForDescriptorPool("type.googleapis.com", d->file()->pool()));
  // The converter reads wire format and not a message object, hence the second encoding.
  const std::string binary = m.SerializeAsString();
  gp::io::ArrayInputStream in(binary.data(), static_cast<int>(binary.size()));
  cappedOutput sink(out, kMaxJSONBytes);
  gp::util::Status st = gp::util::BinaryToJsonStream(
      resolver.get(), "type.googleapis.com/" + d->full_name(), &in, &sink, opts);
  // Tested before the status, so that cut-off output is reported as the size limit whatever the
  // conversion returned. On any error out may hold partial text, which the caller must drop.
  if (sink.over()) {
    return Errorf("the JSON text is more than the limit of %d bytes",
                  static_cast<int64_t>(kMaxJSONBytes));
  }
  if (!st.ok()) return Error(std::string(st.message()));
  return Error();
}

// Run is const because one operator serves all messages of its processor; implementations keep the
// message and the output in locals.
class protobufOperator {
 public:
  virtual ~protobufOperator() = default;
  // Rewrites the message's content, only once the whole conversion has succeeded.
  virtual Error Run(message::Part& part) const = 0;
};
using protobufOperatorPtr = std::unique_ptr<const protobufOperator>;

class toJSONOperator final : public protobufOperator {
 public:
  toJSONOperator(std::string name, const gp::Message* type, std::shared_ptr<const Registries> reg,
                 bool use_proto_names)
      : name_(std::move(name)), type_(type), reg_(std::move(reg)) {
    std::unordered_set<const gp::Descriptor*> seen;
    // Worked out once from the schema, so that types which cannot lead to an Any skip the extra
    // walk on every message.
    packs_any_ = ReachesAny(type_->GetDescriptor(), &seen);
    opts_.add_whitespace = false;
    // Proto3 scalar fields that hold their default are left out: a person with age 0 and an empty
    // first name becomes "{}".
    opts_.always_print_primitive_fields = false;
    opts_.always_print_enums_as_ints = false;
    opts_.preserve_proto_field_names = use_proto_names;
  }

  Error Run(message::Part& part) const override {
    // Held until the end of the call, since the view passed to the decoder points into it.
    value::Bytes raw = part.AsBytes();
    std::unique_ptr<gp::Message> m(type_->New());
    Error e = DecodeBinary(raw.view(), m.get());
    // Runs only on a message that decoded, and before WriteJSON, whose cost it is there to bound.
    if (!e && packs_any_) e = CheckPackedDepth(*m, *reg_, 0);
    if (e) return Errorf("failed to unmarshal protobuf message '%v': %v", name_, e.message());
    std::string out;
    if (Error err = WriteJSON(*m, opts_, &out)) {
      return Errorf("failed to unmarshal JSON protobuf message '%v': %v", name_, err.message());
    }
    part.SetBytes(value::Bytes::Adopt(std::move(out)));
    return Error();
  }

 private:
  std::string name_;
  const gp::Message* type_;
  std::shared_ptr<const Registries> reg_;  // keeps type_ alive
  bool packs_any_ = false;
  gp::util::JsonPrintOptions opts_;
};

class fromJSONOperator final : public protobufOperator {
 public:
  fromJSONOperator(std::string name, const gp::Message* type, std::shared_ptr<const Registries> reg,
                   bool discard_unknown)
      : name_(std::move(name)), type_(type), reg_(std::move(reg)) {
    // When this is false an unknown key is an error. When true, {"nope":1} gives an empty message,
    // whose encoding is zero bytes.
    opts_.ignore_unknown_fields = discard_unknown;
  }

  Error Run(message::Part& part) const override {
    value::Bytes raw = part.AsBytes();
    std::unique_ptr<gp::Message> m(type_->New());
    gp::util::Status st = gp::util::JsonStringToMessage(
        gp::StringPiece(raw.view().data(), raw.view().size()), m.get(), opts_);
    if (st.ok() && !m->IsInitialized()) {
      return Errorf("failed to unmarshal JSON message '%v': required fields not set: %v", name_,
                    m->InitializationErrorString());
    }
    if (!st.ok()) {
      return Errorf("failed to unmarshal JSON message '%v': %v", name_, std::string(st.message()));
    }
    std::string out;
    if (!m->SerializeToString(&out)) {
      return Errorf("failed to marshal protobuf message '%v': %v", name_,
                    "the message cannot be encoded");
    }
    part.SetBytes(value::Bytes::Adopt(std::move(out)));
    return Error();
  }

 private:
  // name_ is the configured name, kept for error texts. type_ is a bare pointer to a prototype
  // that reg_ keeps alive, so the two must stay together.
  std::string name_;
  const gp::Message* type_;
  std::shared_ptr<const Registries> reg_;
  gp::util::JsonParseOptions opts_;
};

// What kind of descriptor other than a message the name belongs to, or null when none.
const char* OtherDescriptorKind(const gp::DescriptorPool& pool, const std::string& name) {
  if (pool.FindEnumTypeByName(name)) return "*EnumDescriptor";
  // Enum values are named in the scope that encloses their enum: RED of svc.Colour is "svc.RED",
  // not "svc.Colour.RED".
  if (pool.FindEnumValueByName(name)) return "*EnumValueDescriptor";
  if (pool.FindServiceByName(name)) return "*ServiceDescriptor";
  if (pool.FindMethodByName(name)) return "*MethodDescriptor";
  if (pool.FindFieldByName(name)) return "*FieldDescriptor";
  if (pool.FindExtensionByName(name)) return "*FieldDescriptor";
  if (pool.FindOneofByName(name)) return "*OneofDescriptor";
  return nullptr;
}

Result<protobufOperatorPtr> NewToJSONOperator(const bundle::NewManagementPtr& mgr,
                                              const std::string& msg,
                                              const std::vector<std::string>& dirs,
                                              bool use_proto_names) {
  // Refused before LoadDescriptors, so an empty name costs no file reads.
  if (msg.empty()) return Error("message field must not be empty");
  VT_ASSIGN_OR_RETURN(std::shared_ptr<const Registries> reg, LoadDescriptors(mgr, dirs));
  // Searches the whole pool, so a message nested at any depth can be a target, such as
  // testing.Person.Inner.Deep. NewFromJSONOperator uses the narrower Type lookup and does not find
  // that one.
  const gp::Descriptor* d = reg->Pool().FindMessageTypeByName(msg);
  if (d == nullptr) {
    // Tells a name that exists as something else from one that does not exist: "svc.Event.name" is
    // reported as a *FieldDescriptor.
    if (const char* kind = OtherDescriptorKind(reg->Pool(), msg)) {
      return Errorf("message descriptor %v was unexpected type %v", msg, kind);
    }
    return NotFound(msg, dirs);
  }
  const gp::Message* type = reg->Prototype(d);
  if (type == nullptr) return NotFound(msg, dirs);
  // Moving reg passes on ownership without moving the registries themselves, so type stays valid
  // inside the operator.
  return protobufOperatorPtr(
      std::make_unique<toJSONOperator>(msg, type, std::move(reg), use_proto_names));
}

Result<protobufOperatorPtr> NewFromJSONOperator(const bundle::NewManagementPtr& mgr,
                                                const std::string& msg,
                                                const std::vector<std::string>& dirs,
                                                bool discard_unknown) {
  if (msg.empty()) return Error("message field must not be empty");
  VT_ASSIGN_OR_RETURN(std::shared_ptr<const Registries> reg, LoadDescriptors(mgr, dirs));
  // Registered types are top-level messages and those declared directly inside one. A deeper
  // message, or a name of another kind, is reported as not found.
  const gp::Message* type = reg->Type(msg);
  if (type == nullptr) return NotFound(msg, dirs);
  return protobufOperatorPtr(
      std::make_unique<fromJSONOperator>(msg, type, std::move(reg), discard_unknown));
}

class protobufProc final : public component::processor::AutoObserved {
 public:
  protobufProc(protobufOperatorPtr op, log::ModularPtr log)
      : operator_(std::move(op)), log_(std::move(log)) {}

  Task<Error> Close(vt::core::Context) override { co_return Error(); }

  Task<Result<std::vector<message::Part>>> Process(vt::core::Context, message::Part part) override {
    // Works on this coroutine's own part. Success gives exactly one part; a failure is logged at
    // debug level and returned as the error of this message.
    if (Error err = operator_->Run(part)) {
      log_->Debug("Operator failed: %v\n", err);
      co_return err;
    }
    co_return std::vector<message::Part>{std::move(part)};
  }

 private:
  protobufOperatorPtr operator_;
  log::ModularPtr log_;
};

}  // namespace

// The field names and types declared here must match those NewProtobuf reads.
docs::ComponentSpec ProtobufProcessorSpec() {
  docs::ComponentSpec s;
  s.Name = "protobuf";
  s.Type = std::string(docs::TypeProcessor);
  s.Status = std::string(docs::StatusStable);
  s.Plugin = true;
  s.Categories = {"Parsing"};
  s.Summary =
      "Performs conversions to or from a protobuf message. This processor uses reflection, "
      "meaning conversions can be made directly from the target .proto files.";
  // The limits at the end of this text are written out by hand. They restate kMaxDecodeDepth,
  // kMaxDecodeBytes, kMaxJSONBytes and kMaxProtoFileBytes, and have to be changed together with
  // them.
  s.Description =
      "The main functionality of this processor is to map to and from JSON documents, you can "
      "read more about JSON mapping of protobuf messages here: "
      "[https://developers.google.com/protocol-buffers/docs/proto3#json]"
      "(https://developers.google.com/protocol-buffers/docs/proto3#json)\n\n"
      "Using reflection for processing protobuf messages in this way is less performant than "
      "generating and using native code. Therefore when performance is critical it is "
      "recommended that you use native plug-ins instead for processing messages from protobuf.\n\n"
      "## Operators\n\n"
      "### `to_json`\n\n"
      "Converts protobuf messages into a generic JSON structure. This makes it easier to "
      "manipulate the contents of the document within morva.\n\n"
      "### `from_json`\n\n"
      "Attempts to create a target protobuf message from a generic JSON structure.\n\n"
      "Binary input may nest messages at most 100 levels deep and hold at most 64 MiB, and the "
      "JSON text of `to_json` may hold at most 64 MiB; each `.proto` file may hold at most 4 MiB.";
  // operator and message have no default, while the other three do; an empty import_paths loads no
  // files from disk.
  s.Config = docs::FieldObject("", "").WithChildren({
      docs::FieldString("operator", "The [operator](#operators) to execute")
          .HasOptions({"to_json", "from_json"}),
      docs::FieldString("message",
                        "The fully qualified name of the protobuf message to convert to/from."),
      docs::FieldBool("discard_unknown",
                      "If `true`, the `from_json` operator discards fields that are unknown to "
                      "the schema.")
          .HasDefault(Value::Bool(false)),
      docs::FieldBool("use_proto_names",
                      "If `true`, the `to_json` operator deserializes fields exactly as named in "
                      "schema file.")
          .HasDefault(Value::Bool(false)),
      docs::FieldString("import_paths",
                        "A list of directories containing .proto files, including all "
                        "definitions required for parsing the target message. Each directory "
                        "listed will be walked with all found .proto files imported.")
          .Array()
          .HasDefault(Value::MakeArray()),
  });
  return s;
}

Result<component::processor::V1Ptr> NewProtobuf(const docs::ParsedConfig& conf,
                                                const bundle::NewManagementPtr& mgr) {
  log::ModularPtr logger = mgr->Logger();
  // All fields are read before an operator is built, so a configuration error is returned before
  // any schema file is opened.
  VT_ASSIGN_OR_RETURN(std::string op, conf.FieldString({"operator"}));
  VT_ASSIGN_OR_RETURN(std::string msg, conf.FieldString({"message"}));
  VT_ASSIGN_OR_RETURN(std::vector<std::string> dirs, conf.FieldStringList({"import_paths"}));
  VT_ASSIGN_OR_RETURN(bool discard_unknown, conf.FieldBool({"discard_unknown"}));
  VT_ASSIGN_OR_RETURN(bool use_proto_names, conf.FieldBool({"use_proto_names"}));
  // A placeholder: both known operators overwrite it and any other name returns, so this empty
  // error never reaches the check below.
  Result<protobufOperatorPtr> oper = Error();
  if (op == "to_json") {
    // Each operator receives only its own option; discard_unknown has no effect on to_json, nor
    // use_proto_names on from_json.
    oper = NewToJSONOperator(mgr, msg, dirs, use_proto_names);
  } else if (op == "from_json") {
    oper = NewFromJSONOperator(mgr, msg, dirs, discard_unknown);
  } else {
    return Errorf("operator not recognised: %v", op);
  }
  // Must come before *oper is moved out below, which needs a value to be present.
  if (!oper.ok()) return oper.error();
  return component::processor::NewAutoObservedProcessor(
      "protobuf", std::make_shared<protobufProc>(std::move(*oper), logger), mgr);
}

Error RegisterProtobuf(bundle::Environment& env) {
  pub::service::Environment plugins = pub::service::EnvironmentOver(env);
  docs::ComponentSpec proc = ProtobufProcessorSpec();
  // The lambda captures nothing, so it does not depend on env or proc after this call. It turns
  // the public config and resources into the internal ones, builds through NewProtobuf, and
  // unwraps the result into the public batch interface.
  return plugins.RegisterBatchProcessor(
      proc.Name, pub::service::SpecOf(proc),
      [](const pub::service::ParsedConfig& conf,
         pub::service::Resources res) -> Result<std::shared_ptr<pub::service::BatchProcessor>> {
        VT_ASSIGN_OR_RETURN(
            component::processor::V1Ptr p,
            NewProtobuf(pub::service::InternalConfig(conf), pub::service::InternalManagement(res)));
        return pub::service::UnwrapInternalBatchProcessor(std::move(p));
      });
}

}  // namespace morva::impl::protobuf
