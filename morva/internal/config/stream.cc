#include "morva/internal/config/stream.h"

#include <utility>

#include "morva/internal/api/config.h"
#include "morva/internal/log/config.h"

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

const FieldSpec& HTTPField() {
  static const FieldSpec* f =
      new FieldSpec(docs::FieldObject("http", "Configures the service-wide HTTP server.")
                        .WithChildren(api::Spec()));
  return *f;
}

FieldSpec ResourceField(FieldSpec f) {
  return f.Array().HasDefault(Value::MakeArray()).Advanced().LinterFunc(lintResource);
}

}  // namespace

std::vector<docs::Lint> lintResource(docs::LintContext&, int line, int, const Value& v) {
  if (!v.is(value::Kind::kObject)) return {};
  const auto& o = v.object();
  auto it = o.find(std::string_view("label"));
  if (it != o.end() && it->second.is(value::Kind::kString) && !it->second.str().view().empty()) {
    return {};
  }
  return {docs::NewLintError(line, docs::LintBadLabel,
                             vt::core::Error("the label field for resources must be unique and "
                                             "not empty"))};
}

docs::FieldSpecs Spec(const docs::Provider& registry) {
  docs::FieldSpecs out;
  out.push_back(HTTPField());

  out.push_back(docs::FieldInput("input", "An input to source messages from.")
                    .HasDefault(StreamDefault(registry, "stdin", docs::TypeInput)));
  out.push_back(docs::FieldBuffer("buffer", "An optional buffer to store messages during transit.")
                    .HasDefault(ObjectOf("none", Value::MakeObject())));
  out.push_back(
      docs::FieldObject("pipeline",
                        "Describes optional processing pipelines used for mutating messages.")
          .WithChildren({
              docs::FieldInt("threads",
                             "The number of threads to execute processing pipelines across.")
                  .HasDefault(Value::Int(-1)),
              docs::FieldProcessor("processors", "A list of processors to apply to messages.")
                  .Array()
                  .HasDefault(Value::MakeArray()),
          }));
  out.push_back(docs::FieldOutput("output", "An output to sink messages to.")
                    .HasDefault(StreamDefault(registry, "stdout", docs::TypeOutput)));

  out.push_back(ResourceField(docs::FieldInput(
      "input_resources", "A list of input resources, each must have a unique label.")));
  out.push_back(ResourceField(docs::FieldProcessor(
      "processor_resources", "A list of processor resources, each must have a unique label.")));
  out.push_back(ResourceField(docs::FieldOutput(
      "output_resources", "A list of output resources, each must have a unique label.")));
  out.push_back(ResourceField(docs::FieldCache(
      "cache_resources", "A list of cache resources, each must have a unique label.")));
  out.push_back(ResourceField(docs::FieldRateLimit(
      "rate_limit_resources", "A list of rate limit resources, each must have a unique label.")));

  out.push_back(docs::FieldObject("logger", "Describes how operational logs should be emitted.")
                    .WithChildren(log::Spec()));
  value::Object metrics;
  metrics.insert_or_assign(value::Bytes("mapping"), Value::String(""));
  metrics.insert_or_assign(
      value::Bytes(registry.GetDocs("prometheus", docs::TypeMetrics) ? "prometheus" : "none"),
      Value::MakeObject());
  out.push_back(docs::FieldMetrics("metrics", "A mechanism for exporting metrics.")
                    .HasDefault(Value::MakeObject(std::move(metrics))));
  out.push_back(docs::FieldTracer("tracer", "A mechanism for exporting traces.")
                    .HasDefault(ObjectOf("none", Value::MakeObject())));
  out.push_back(docs::FieldString("shutdown_delay",
                                  "A period of time to wait for metrics and traces to be pulled or "
                                  "pushed from the process.")
                    .HasDefault(Value::String("0s")));
  out.push_back(docs::FieldString("shutdown_timeout",
                                  "The maximum period of time to wait for a clean shutdown. If "
                                  "this time is exceeded Morva will forcefully close.")
                    .HasDefault(Value::String("20s")));
  out.push_back(docs::FieldObject("tests", "A list of one or more unit tests to execute.")
                    .Array()
                    .Optional()
                    .Advanced());
  return out;
}

}  // namespace morva::config
