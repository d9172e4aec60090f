/*
 * Describes the fields of a full stream configuration and turns a parsed configuration into the
 * typed form. Spec and its helpers build the field list with defaults, partly chosen by what the
 * registry holds. FromParsed then reads in three steps: the stream itself, the labelled resources,
 * and the service-wide sections. The two halves are tied together only by the field names, so a
 * key renamed in a spec must be renamed in its reader as well. The first error ends the reading
 * and is returned in place of a result.
 */
#include "morva/internal/config/stream.h"

#include <utility>

#include "morva/internal/api/config.h"
#include "morva/internal/config/test/spec.h"
#include "morva/internal/log/config.h"
#include "morva/internal/yaml/value.h"

namespace morva::config {
namespace {

using docs::FieldSpec;
using value::Value;

Value ObjectOf(std::string_view key, Value v) {
  value::Object o;
  o.insert_or_assign(value::Bytes(key), std::move(v));
  return Value::MakeObject(std::move(o));
}

// `key: {}` when the registry holds the component, else `inproc: ""`.
Value StreamDefault(const docs::Provider& registry, std::string_view name, docs::Type kind) {
  if (registry.GetDocs(name, kind)) return ObjectOf(name, Value::MakeObject());
  return ObjectOf("inproc", Value::String(""));
}

// Built on the first call and never deleted, so the reference stays valid even while other statics
// are destroyed at exit.
const FieldSpec& HTTPField() {
  static const FieldSpec* f =
      new FieldSpec(docs::FieldObject("http", "Configures the service-wide HTTP server.")
                        .WithChildren(api::Spec()));
  return *f;
}

// Gives the five resource lists one common shape, including an empty list as default and a lint
// for the label.
FieldSpec ResourceField(FieldSpec f) {
  return f.Array().HasDefault(Value::MakeArray()).Advanced().LinterFunc(lintResource);
}

}  // namespace

// Sees one resource at a time and judges only whether it has a usable label: a missing, non-string
// or empty label gives one lint. A value that is not an object gives none here.
std::vector<docs::Lint> lintResource(docs::LintContext&, int line, int, const Value& v) {
  if (!v.is(value::Kind::kObject)) return {};
  const auto& o = v.object();
  auto it = o.find(std::string_view("label"));
  // The order of the tests matters: the iterator must be valid before its value is read, and the
  // value must be a string before str() is called.
  if (it != o.end() && it->second.is(value::Kind::kString) && !it->second.str().view().empty()) {
    return {};
  }
  return {docs::NewLintError(line, docs::LintBadLabel,
                             vt::core::Error("the label field for resources must be unique and "
                                             "not empty"))};
}

// Only the threads field is cached between calls; the surrounding object is built anew and
// returned by value, so callers may alter it.
FieldSpec PipelineSpec() {
  static const FieldSpec* threads = new FieldSpec(
      docs::FieldInt("threads", "The number of threads to execute processing pipelines across.")
          .HasDefault(Value::Int(-1)));
  return docs::FieldObject("pipeline",
                           "Describes optional processing pipelines used for mutating messages.")
      .WithChildren({
          *threads,
          docs::FieldProcessor("processors", "A list of processors to apply to messages.")
              .Array()
              .HasDefault(Value::MakeArray()),
      });
}

// ResourceReaders look these names up again as plain strings in ReadResources, so a new resource
// kind needs an entry in both places.
docs::FieldSpecs ResourceSpec() {
  return {
      ResourceField(docs::FieldInput("input_resources",
                                     "A list of input resources, each must have a unique label.")),
      ResourceField(docs::FieldProcessor(
          "processor_resources", "A list of processor resources, each must have a unique label.")),
      ResourceField(docs::FieldOutput(
          "output_resources", "A list of output resources, each must have a unique label.")),
      ResourceField(docs::FieldCache("cache_resources",
                                     "A list of cache resources, each must have a unique label.")),
      ResourceField(
          docs::FieldRateLimit("rate_limit_resources",
                               "A list of rate limit resources, each must have a unique label.")),
  };
}

// The registry affects three defaults: input, output and metrics. With stdin registered the input
// defaults to `stdin: {}`, otherwise to `inproc: ""`. The defaults of buffer and tracer name
// "none" without asking the registry.
docs::FieldSpecs Spec(const docs::Provider& registry) {
  docs::FieldSpecs out;
  out.push_back(HTTPField());

  out.push_back(docs::FieldInput("input", "An input to source messages from.")
                    .HasDefault(StreamDefault(registry, "stdin", docs::TypeInput)));
  out.push_back(docs::FieldBuffer("buffer", "An optional buffer to store messages during transit.")
                    .HasDefault(ObjectOf("none", Value::MakeObject())));
  out.push_back(PipelineSpec());
  out.push_back(docs::FieldOutput("output", "An output to sink messages to.")
                    .HasDefault(StreamDefault(registry, "stdout", docs::TypeOutput)));

  // The temporary list lives until the loop ends, so its elements can be moved out instead of
  // copied.
  for (FieldSpec& f : ResourceSpec()) out.push_back(std::move(f));

  out.push_back(docs::FieldObject("logger", "Describes how operational logs should be emitted.")
                    .WithChildren(log::Spec()));
  // The default holds two keys side by side, the mapping and the exporter: `mapping: ""` with
  // `prometheus: {}` when that exporter is registered, or with `none: {}` when it is not.
  value::Object metrics;
  metrics.insert_or_assign(value::Bytes("mapping"), Value::String(""));
  metrics.insert_or_assign(
      value::Bytes(registry.GetDocs("prometheus", docs::TypeMetrics) ? "prometheus" : "none"),
      Value::MakeObject());
  out.push_back(docs::FieldMetrics("metrics", "A mechanism for exporting metrics.")
                    .HasDefault(Value::MakeObject(std::move(metrics))));
  out.push_back(docs::FieldTracer("tracer", "A mechanism for exporting traces.")
                    .HasDefault(ObjectOf("none", Value::MakeObject())));
  // Both shutdown periods are plain strings in the spec, and noStreamFromParsed passes them on as
  // text, so a malformed period is not detected in this code.
  out.push_back(docs::FieldString("shutdown_delay",
                                  "A period of time to wait for metrics and traces to be pulled or "
                                  "pushed from the process.")
                    .HasDefault(Value::String("0s")));
  out.push_back(docs::FieldString("shutdown_timeout",
                                  "The maximum period of time to wait for a clean shutdown. If "
                                  "this time is exceeded Morva will forcefully close.")
                    .HasDefault(Value::String("20s")));
  out.push_back(test::ConfigSpec().Advanced());
  return out;
}

namespace {

// The value at key, or an error naming it.
vt::core::Result<Value> Any(const docs::ParsedConfig& conf, std::string_view key) {
  return conf.FieldAny({std::string(key)});
}

// Fetches input, buffer and output without first testing that they are present, unlike the
// sections in noStreamFromParsed. On an error out keeps whatever was read before it, so it should
// be used only after success.
vt::core::Error ReadStream(const docs::Provider& provider, const docs::ParsedConfig& conf,
                           StreamConfig& out) {
  VT_ASSIGN_OR_RETURN(Value in, Any(conf, "input"));
  VT_ASSIGN_OR_RETURN(out.Input, component::input::FromAny(provider, in));
  VT_ASSIGN_OR_RETURN(Value buf, Any(conf, "buffer"));
  VT_ASSIGN_OR_RETURN(out.Buffer, component::buffer::FromAny(provider, buf));
  docs::ParsedConfig pipe = conf.Namespace({"pipeline"});
  VT_ASSIGN_OR_RETURN(out.Pipeline.Threads, pipe.FieldInt({"threads"}));
  VT_ASSIGN_OR_RETURN(auto procs, pipe.FieldAnyList({"processors"}));
  for (const auto& p : procs) {
    VT_ASSIGN_OR_RETURN(auto pc, component::processor::FromAny(provider, p.Raw()));
    // Appending keeps the configured order of the processors, and relies on out starting with an
    // empty list.
    out.Pipeline.Processors.push_back(std::move(pc));
  }
  VT_ASSIGN_OR_RETURN(Value o, Any(conf, "output"));
  VT_ASSIGN_OR_RETURN(out.Output, component::output::FromAny(provider, o));
  return {};
}

// Reads the list at key by passing the raw value of each item to read, and appends the results in
// order. C is deduced from out, so the vector decides which config type read must yield. When an
// item fails, those before it stay in out.
template <class C, class Read>
vt::core::Error ReadList(const docs::ParsedConfig& conf, std::string_view key, Read read,
                         std::vector<C>& out) {
  VT_ASSIGN_OR_RETURN(auto items, conf.FieldAnyList({std::string(key)}));
  for (const auto& item : items) {
    VT_ASSIGN_OR_RETURN(C c, read(item.Raw()));
    out.push_back(std::move(c));
  }
  return {};
}

}  // namespace

vt::core::Error ReadResources(const docs::Provider& provider, const docs::ParsedConfig& conf,
                              ResourceConfig& out) {
  // Binds the provider, turning a two-argument FromAny into the one-argument reader ReadList
  // expects. The provider is held by reference, which is enough because the readers are used only
  // within this call.
  auto with = [&provider](auto fn) {
    return [&provider, fn](const Value& v) { return fn(provider, v); };
  };
  VT_RETURN_IF_ERROR(
      ReadList(conf, "input_resources", with(component::input::FromAny), out.ResourceInputs));
  VT_RETURN_IF_ERROR(ReadList(conf, "processor_resources", with(component::processor::FromAny),
                              out.ResourceProcessors));
  VT_RETURN_IF_ERROR(
      ReadList(conf, "output_resources", with(component::output::FromAny), out.ResourceOutputs));
  VT_RETURN_IF_ERROR(
      ReadList(conf, "cache_resources", with(component::cache::FromAny), out.ResourceCaches));
  VT_RETURN_IF_ERROR(ReadList(conf, "rate_limit_resources", with(component::ratelimit::FromAny),
                              out.ResourceRateLimits));
  return {};
}

namespace {

// A present, non-null value at key.
std::optional<Value> Present(const docs::ParsedConfig& conf, std::string_view key) {
  auto [v, found] = conf.Field({std::string(key)});
  if (!found || v.is(value::Kind::kNull)) return std::nullopt;
  // A value read from YAML can be a node whose kind is not kNull even when it stands for null, so
  // its tag is checked as well. Thus `tracer:` with nothing after it counts as absent.
  if (auto n = yaml::AsNode(v); n != nullptr && yaml::ShortTag(yaml::Unwrap(*n)) == "!!null") {
    return std::nullopt;
  }
  return v;
}

}  // namespace

// Reads what lies outside the stream and its resources. A missing http, logger, metrics or tracer
// section overwrites the member with a default config, while missing shutdown periods or tests
// leave out as it was.
vt::core::Error noStreamFromParsed(const docs::Provider& provider, const docs::ParsedConfig& conf,
                                   Type& out) {
  if (conf.Contains({"http"})) {
    VT_ASSIGN_OR_RETURN(out.HTTP, api::FromParsed(conf.Namespace({"http"})));
  } else {
    out.HTTP = api::Config{};
  }
  if (conf.Contains({"logger"})) {
    VT_ASSIGN_OR_RETURN(out.Logger, log::FromParsed(conf.Namespace({"logger"})));
  } else {
    out.Logger = log::Config{};
  }
  // Present also filters an explicit null, so an empty `metrics:` section takes the default below
  // instead of reaching FromAny.
  if (auto m = Present(conf, "metrics")) {
    // A section read from YAML is a reference to its node.
    if (yaml::NodePtr node = yaml::AsNode(*m)) {
      VT_ASSIGN_OR_RETURN(out.Metrics, component::metrics::FromAny(provider, *node));
    } else {
      VT_ASSIGN_OR_RETURN(out.Metrics, component::metrics::FromAny(provider, *m));
    }
  } else {
    out.Metrics = component::metrics::NewConfig();
  }
  if (auto t = Present(conf, "tracer")) {
    VT_ASSIGN_OR_RETURN(out.Tracer, component::tracer::FromAny(provider, *t));
  } else {
    // Names the same component as the default in Spec, so a configuration parsed without that
    // default still ends up with "none".
    out.Tracer = component::tracer::Config{"none", Value()};
  }
  if (conf.Contains({"shutdown_delay"})) {
    VT_ASSIGN_OR_RETURN(out.SystemCloseDelay, conf.FieldString({"shutdown_delay"}));
  }
  if (conf.Contains({"shutdown_timeout"})) {
    VT_ASSIGN_OR_RETURN(out.SystemCloseTimeout, conf.FieldString({"shutdown_timeout"}));
  }
  if (conf.Contains({"tests"})) {
    VT_ASSIGN_OR_RETURN(auto tests, conf.FieldAnyList({"tests"}));
    // Test definitions are kept as raw values; they are not interpreted at this point.
    for (const auto& t : tests) out.Tests.push_back(t.Raw());
  }
  return {};
}

// Starts from a fresh Type, which the appending readers depend on, and returns it only when all
// three steps succeed. The raw source is stored untouched beside the parsed form and plays no part
// in the reading.
vt::core::Result<Type> FromParsed(const docs::Provider& provider, const docs::ParsedConfig& conf,
                                  Value raw_source) {
  Type out;
  out.rawSource = std::move(raw_source);
  VT_RETURN_IF_ERROR(ReadStream(provider, conf, out.Config));
  VT_RETURN_IF_ERROR(ReadResources(provider, conf, out.Resources));
  VT_RETURN_IF_ERROR(noStreamFromParsed(provider, conf, out));
  return out;
}

}  // namespace morva::config
