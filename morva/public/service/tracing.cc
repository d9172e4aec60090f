/*
 * Wraps inputs and outputs so that tracing spans cross a broker inside the messages. Wrap reads
 * the mapping from the configuration into a Scope and builds the wrapper around the component, or
 * hands the component back when there is no mapping. On a read, the wrapper runs the mapping on
 * the message, turns the result into a carrier of text fields and starts spans under the parent
 * named there. On a write, it runs the mapping onto the message with the span's fields as input,
 * then passes the message on. A mapping that fails at run time is logged through the Scope's
 * logger and the data still flows.
 */
#include "morva/public/service/tracing.h"

#include <cctype>
#include <optional>
#include <utility>

#include "morva/internal/log/logger.h"
#include "morva/internal/tracing/tracing.h"
#include "morva/internal/value/type.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/interpolated.h"
#include "morva/public/service/value_impl.h"
#include "morva/public/tarquish/executor.h"

namespace morva::pub::service {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

// Each key serves both to declare the field and to look it up in ReadScope, so the two uses can't
// drift apart.
constexpr const char* kExtractKey = "extract_tracing_map";
constexpr const char* kInjectKey = "inject_tracing_map";

using MappingPtr = std::shared_ptr<pub::tarquish::Executor>;

// What a wrapper needs of the component's configuration.
struct Scope {
  std::string name;
  // May be null; Logger() and Tracer() then fall back to ones that do nothing, so callers need no
  // null check.
  bundle::NewManagementPtr mgr;
  MappingPtr mapping;

  log::ModularPtr Logger() const {
    log::ModularPtr l = mgr ? mgr->Logger() : nullptr;
    return l ? l : log::Noop();
  }
  tracing::ProviderPtr Tracer() const {
    tracing::ProviderPtr t = mgr ? mgr->Tracer() : nullptr;
    return t ? t : vt::instrumentation::trace::NoopTracerProvider();
  }
};

// The mapping at key, or none when the key is absent, empty or not text.
Result<std::optional<Scope>> ReadScope(const ParsedConfig& conf, const char* key,
                                       std::string name) {
  std::pair<value::Value, bool> v = conf.impl()->pc.Field({key});
  // An empty string counts as no mapping, and so does a value of another kind, so neither reaches
  // the parser.
  if (!v.second || !v.first.is(value::Kind::kString) || v.first.str().empty()) {
    return std::optional<Scope>();
  }
  // A mapping that does not parse returns its error from here, so it shows when the component is
  // wrapped and not at the first read.
  VT_ASSIGN_OR_RETURN(MappingPtr mapping, FieldTarquish(conf, {key}));
  return std::optional<Scope>(Scope{std::move(name), conf.impl()->mgr, std::move(mapping)});
}

// The propagation fields in a message's structured content: its text members, keys lower-cased.
Result<tracing::TextMap> getPropMapCarrier(const Message& m) {
  // Content that can't be read as structured data fails here, and the caller logs that like other
  // mapping failures.
  VT_ASSIGN_OR_RETURN(Value content, m.AsStructured());
  const value::Value& v = ValueOf(content);
  if (!v.is(value::Kind::kObject)) {
    return vt::core::Errorf("expected an object, got: %v", value::ValueTypeName(v));
  }
  tracing::TextMap carrier;
  for (const auto& member : v.object()) {
    // Members of other kinds are skipped, not refused: {"TraceParent":"00-...","n":5} gives a
    // carrier with the one key "traceparent".
    if (!member.second.is(value::Kind::kString)) continue;
    std::string key = member.first.str();
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 are where char is signed. Keys that differ in case alone end up as one, the
    // later member replacing the earlier.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    carrier[std::move(key)] = member.second;
  }
  return carrier;
}

// The carrier the extract mapping finds in m.
Result<tracing::TextMap> ExtractCarrier(const Scope& s, const Message& m) {
  // The query's result is a message of its own, used for its fields and then dropped; m goes on
  // with the content it was read with. An empty optional means that the mapping deleted the
  // message, which counts as a failure here and does not drop m.
  VT_ASSIGN_OR_RETURN(std::optional<Message> mapped, m.TarquishQuery(*s.mapping));
  if (!mapped) return Error("the mapping deleted the message");
  return getPropMapCarrier(*mapped);
}

// b's messages replaced by handles on the same content whose contexts carry new spans, children
// of the carrier's span.
void StartSpans(const Scope& s, const tracing::TextMap& carrier, MessageBatch& b) {
  // The spans are attached to the framework's parts, not to b, so the loop below has to wrap the
  // parts again for b to carry them. Part i replaces message i, which keeps the batch in order.
  message::Batch framework = ToBatch(b);
  (void)tracing::InitSpansFromParentTextMap(s.Tracer(), "input_" + s.name, carrier, framework);
  for (size_t i = 0; i < b.size(); i++) b[i] = WrapPart(framework.At(i));
}

// Runs the inject mapping onto m, reading the propagation fields of m's span; a failure is
// logged and leaves m as it was.
void InjectInto(const Scope& s, Message& m) {
  // Without a span there are no fields and the mapping gets an empty object instead of being
  // skipped, so it can still set a default, as in this.traceparent.or("none").
  std::optional<tracing::TextMap> fields = tracing::GetSpan(PartOf(m)).TextMap();
  value::Object object;
  if (fields) {
    for (auto& field : *fields) object.emplace(value::Bytes(field.first), field.second);
  }
  Message span_msg;
  span_msg.SetStructuredMut(WrapValue(value::Value::MakeObject(std::move(object))));
  // Two messages take part: the mapping reads span_msg as its input and writes its assignments
  // onto m. With "root.span = this" and no span, {"keep":1} becomes {"keep":1,"span":{}}.
  Result<std::optional<Message>> mapped = m.TarquishMutateFrom(*s.mapping, span_msg);
  if (!mapped.ok()) s.Logger()->Warn("Failed to inject span: %v\n", mapped.error());
}

// Connect and Close go straight to the wrapped component.
template <class C>
class SpanWrapper : public C {
 public:
  // C is the component interface and the base class, so a wrapper can stand wherever the wrapped
  // component could. The shared pointer keeps the wrapped component alive as long as the wrapper.
  SpanWrapper(Scope s, std::shared_ptr<C> c) : s_(std::move(s)), c_(std::move(c)) {}
  Task<Error> Connect(Context ctx) override { co_return co_await c_->Connect(std::move(ctx)); }
  Task<Error> Close(Context ctx) override { co_return co_await c_->Close(std::move(ctx)); }

 protected:
  Scope s_;
  std::shared_ptr<C> c_;
};

// Despite its name, this runs the extract mapping: it reads a parent from the message and gives
// the message a span.
class spanInjectInput final : public SpanWrapper<Input> {
 public:
  using SpanWrapper::SpanWrapper;

  Task<Result<ReadResult>> Read(Context ctx) override {
    Result<ReadResult> read = co_await c_->Read(std::move(ctx));
    // A failed read goes back as it is, so the caller sees the wrapped input's own error and no
    // mapping runs.
    if (!read.ok()) co_return read;
    Result<tracing::TextMap> carrier = ExtractCarrier(s_, read->msg);
    if (!carrier.ok()) {
      s_.Logger()->Error("Mapping failed for tracing span: %v\n", carrier.error());
      co_return read;
    }
    // StartSpans works on batches, so the single message travels through it as a batch of one.
    MessageBatch one;
    one.push_back(read->msg);
    StartSpans(s_, *carrier, one);
    ReadResult out;
    out.msg = one[0];
    // The acknowledgement of the wrapped input has to go along with the new message, or the source
    // would never learn what became of it.
    out.ack = read->ack;
    co_return out;
  }
};

class spanInjectBatchInput final : public SpanWrapper<BatchInput> {
 public:
  using SpanWrapper::SpanWrapper;

  // The mapping runs once, on the first message; every message gets a span of its own.
  Task<Result<BatchReadResult>> ReadBatch(Context ctx) override {
    Result<BatchReadResult> read = co_await c_->ReadBatch(std::move(ctx));
    // The check for an empty batch must come before batch[0] is read below.
    if (!read.ok() || read->batch.empty()) co_return read;
    Result<tracing::TextMap> carrier = ExtractCarrier(s_, read->batch[0]);
    if (!carrier.ok()) {
      s_.Logger()->Error("Mapping failed for tracing span: %v\n", carrier.error());
      co_return read;
    }
    BatchReadResult out;
    out.batch = read->batch;
    out.ack = read->ack;
    StartSpans(s_, *carrier, out.batch);
    co_return out;
  }
};

class spanExtractOutput final : public SpanWrapper<Output> {
 public:
  using SpanWrapper::SpanWrapper;

  Task<Error> Write(Context ctx, Message m) override {
    InjectInto(s_, m);
    co_return co_await c_->Write(std::move(ctx), std::move(m));
  }
};

class spanExtractBatchOutput final : public SpanWrapper<BatchOutput> {
 public:
  using SpanWrapper::SpanWrapper;

  // b is a copy of the caller's vector, but its messages are handles on shared content, so the
  // changes show in the caller's messages too.
  Task<Error> WriteBatch(Context ctx, MessageBatch b) override {
    for (Message& m : b) InjectInto(s_, m);
    co_return co_await c_->WriteBatch(std::move(ctx), std::move(b));
  }
};

ConfigField TracingMappingField(const char* key, std::string description,
                                std::vector<const char*> examples) {
  ConfigField f = NewTarquishField(key);
  f.Description(std::move(description));
  for (const char* e : examples) f.impl()->f.Examples.push_back(value::Value::String(e));
  // Optional is what allows a configuration without the key, the case in which ReadScope finds no
  // mapping.
  f.Version("1.0.0").Optional().Advanced();
  return f;
}

// Wrapper has to derive from C and be constructible from a Scope and a shared_ptr<C>. Without a
// mapping the same pointer comes back, so the component runs with no extra layer.
template <class Wrapper, class C>
Result<std::shared_ptr<C>> Wrap(const ParsedConfig& conf, const char* key, std::string name,
                                std::shared_ptr<C> c) {
  VT_ASSIGN_OR_RETURN(std::optional<Scope> s, ReadScope(conf, key, std::move(name)));
  if (!s) return c;
  return std::shared_ptr<C>(std::make_shared<Wrapper>(std::move(*s), std::move(c)));
}

}  // namespace

ConfigField NewExtractTracingSpanMappingField() {
  return TracingMappingField(
      kExtractKey,
      "EXPERIMENTAL: A [Tarquish mapping](/docs/guides/tarquish/about) that attempts to extract "
      "an object containing tracing propagation information, which will then be used as the "
      "root tracing span for the message. The extracted fields must match "
      "the format used by the service wide tracer.",
      {"root = @", "root = this.meta.span"});
}

ConfigField NewInjectTracingSpanMappingField() {
  return TracingMappingField(
      kInjectKey,
      "EXPERIMENTAL: A [Tarquish mapping](/docs/guides/tarquish/about) used to inject an object "
      "containing tracing propagation information into outbound messages. The injected "
      "fields will match the format used by the service wide tracer.",
      {"meta = @.merge(this)", "root.meta.span = this"});
}

Result<std::shared_ptr<Input>> WrapInputExtractTracingSpanMapping(const ParsedConfig& conf,
                                                                  std::string input_name,
                                                                  std::shared_ptr<Input> input) {
  return Wrap<spanInjectInput>(conf, kExtractKey, std::move(input_name), std::move(input));
}

Result<std::shared_ptr<BatchInput>> WrapBatchInputExtractTracingSpanMapping(
    const ParsedConfig& conf, std::string input_name, std::shared_ptr<BatchInput> input) {
  return Wrap<spanInjectBatchInput>(conf, kExtractKey, std::move(input_name), std::move(input));
}

// Reads the inject key, although the function's name says extract: on the output side the span's
// fields are written into the message.
Result<std::shared_ptr<Output>> WrapOutputExtractTracingSpanMapping(
    const ParsedConfig& conf, std::string output_name, std::shared_ptr<Output> output) {
  return Wrap<spanExtractOutput>(conf, kInjectKey, std::move(output_name), std::move(output));
}

Result<std::shared_ptr<BatchOutput>> WrapBatchOutputExtractTracingSpanMapping(
    const ParsedConfig& conf, std::string output_name, std::shared_ptr<BatchOutput> output) {
  return Wrap<spanExtractBatchOutput>(conf, kInjectKey, std::move(output_name), std::move(output));
}

}  // namespace morva::pub::service
