/*
 * Converts message contents between MessagePack and JSON and makes that conversion available as a
 * processor plug-in. The configured operator name is resolved once, at construction, to one of two
 * conversion functions, which the processor then applies to each message it is given. Both
 * functions edit the message in place but store their result as the last step, so a failed
 * conversion returns an error and leaves the content as it was. Registration wraps the same
 * constructor for the public plug-in interface, so both routes build the processor in the same
 * way.
 */
#include "morva/internal/impl/msgpack/processor.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/impl/msgpack/codec.h"
#include "morva/internal/message/part.h"
#include "morva/public/service/interop.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::msgpack {
namespace {

using value::Value;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

// Rewrites one message in place; the content changes only once the conversion has succeeded.
using msgPackOperator = std::function<Error(message::Part&)>;

Error ToJSON(message::Part& part) {
  value::Bytes raw = part.AsBytes();
  // With json_floats set, a float that JSON cannot express, such as the NaN cb7ff8000000000000,
  // fails here, while the part still holds its original bytes.
  Result<Value> v = Decode(raw.view(), nullptr, /*json_floats=*/true);
  if (!v.ok()) return Errorf("failed to convert MsgPack document to JSON: %v", v.error().message());
  // The single byte c0 decodes to null and leaves the four-character text null as the content;
  // other values are stored structured, without being serialised here.
  if (v->is_null()) {
    part.SetBytes(value::Bytes("null"));
  } else {
    part.SetStructuredMut(std::move(*v));
  }
  return Error();
}

// The route taken can change the output: the text [5,1] becomes 920501, while a held array of an
// int64 5 and a native 1 becomes 92d30000000000000005d001.
Error FromJSON(message::Part& part) {
  // Plain JSON bytes are written straight across; a message that holds a value (which may carry
  // kinds its text does not show) and every other document go through the value.
  if (part.HoldsOnlyBytes() && message::UseNumber()) {
    std::string out;
    // A false result is not an error: text such as 1e400 or a string with escapes falls through to
    // the general route, which either encodes it or supplies the error message.
    if (EncodePlainJSON(part.AsBytes().view(), &out)) {
      part.SetBytes(value::Bytes::Adopt(std::move(out)));
      return Error();
    }
  }
  Result<const Value*> doc = part.AsStructured();
  if (!doc.ok()) return Errorf("failed to parse message as JSON: %v", doc.error().message());
  std::string out;
  if (Error e = Encode(**doc, &out)) {
    return Errorf("failed to convert JSON to MsgPack: %v", e.message());
  }
  part.SetBytes(value::Bytes::Adopt(std::move(out)));
  return Error();
}

// Names match exactly, and an unknown one such as to_yaml becomes an error that stops the
// processor from being built.
Result<msgPackOperator> strToMsgPackOperator(const std::string& op) {
  if (op == "to_json") return msgPackOperator(&ToJSON);
  if (op == "from_json") return msgPackOperator(&FromJSON);
  return Errorf("operator not recognised: %v", op);
}

class processor final : public component::processor::AutoObserved {
 public:
  explicit processor(msgPackOperator op) : operator_(std::move(op)) {}

  Task<Error> Close(vt::core::Context) override { co_return Error(); }

  // The part is owned by this call, so it can be rewritten and moved out; success yields exactly
  // one message, and failure yields the error alone.
  Task<Result<std::vector<message::Part>>> Process(vt::core::Context, message::Part part) override {
    if (Error err = operator_(part)) co_return err;
    co_return std::vector<message::Part>{std::move(part)};
  }

 private:
  msgPackOperator operator_;
};

}  // namespace

docs::ComponentSpec MsgPackProcessorSpec() {
  docs::ComponentSpec s;
  s.Name = "msgpack";
  s.Type = std::string(docs::TypeProcessor);
  s.Status = std::string(docs::StatusBeta);
  s.Version = "1.0.0";
  s.Plugin = true;
  s.Categories = {"Parsing"};
  s.Summary = "Converts messages to or from the [MessagePack](https://msgpack.org/) format.";
  s.Description =
      "Integers decoded from MessagePack are written back in the width they were read in: the "
      "8-, 16- and 32-bit signed forms in the smallest sized signed form (a fixint becomes an "
      "int 8), int 64 as int 64; unsigned integers are written as uint 64 and floats as float "
      "64. Numbers parsed from JSON take the smallest integer form that holds them, else float "
      "64. Inputs whose counts exceed the bytes that remain, or that nest deeper than 1000 "
      "levels, are refused.";
  s.Config = docs::FieldObject("", "").WithChildren({
      docs::FieldString("operator", "The operation to perform on messages.")
          .HasAnnotatedOptions({
              "to_json",
              "Convert MessagePack messages to JSON format",
              "from_json",
              "Convert JSON messages to MessagePack format",
          }),
  });
  return s;
}

// A missing operator field or an unknown name returns early, before a processor is created.
Result<component::processor::V1Ptr> NewMsgPackProcessor(const docs::ParsedConfig& conf,
                                                        const bundle::NewManagementPtr& mgr) {
  VT_ASSIGN_OR_RETURN(std::string op, conf.FieldString({"operator"}));
  VT_ASSIGN_OR_RETURN(msgPackOperator fn, strToMsgPackOperator(op));
  return component::processor::NewAutoObservedProcessor(
      "msgpack", std::make_shared<processor>(std::move(fn)), mgr);
}

Error RegisterMsgPack(bundle::Environment& env) {
  pub::service::Environment plugins = pub::service::EnvironmentOver(env);
  docs::ComponentSpec proc = MsgPackProcessorSpec();
  // The callback runs the internal constructor on the unwrapped configuration and manager, then
  // adapts the result to the batch interface; construction errors pass through unchanged.
  return plugins.RegisterBatchProcessor(
      proc.Name, pub::service::SpecOf(proc),
      [](const pub::service::ParsedConfig& conf,
         pub::service::Resources res) -> Result<std::shared_ptr<pub::service::BatchProcessor>> {
        VT_ASSIGN_OR_RETURN(component::processor::V1Ptr p,
                            NewMsgPackProcessor(pub::service::InternalConfig(conf),
                                                pub::service::InternalManagement(res)));
        return pub::service::UnwrapInternalBatchProcessor(std::move(p));
      });
}

}  // namespace morva::impl::msgpack
