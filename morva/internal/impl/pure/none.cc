#include "morva/internal/impl/pure/none.h"

#include <string>
#include <utility>

namespace morva::impl::pure {

namespace {

docs::ComponentSpec NoneSpec(docs::Type type, std::string summary, std::string description = "") {
  docs::ComponentSpec s;
  s.Name = "none";
  s.Type = std::string(type);
  s.Status = std::string(docs::StatusStable);
  s.Plugin = true;
  s.Summary = std::move(summary);
  s.Description = std::move(description);
  s.Config = docs::FieldObject("", "").HasDefault(value::Value::MakeObject());
  return s;
}

}  // namespace

docs::ComponentSpec NoneBufferSpec() {
  return NoneSpec(
      docs::TypeBuffer,
      "Do not buffer messages. This is the default and most resilient configuration.",
      "Selecting no buffer means the output layer is directly coupled with the input layer. This "
      "is the safest and lowest latency option since acknowledgements from at-least-once "
      "protocols can be propagated all the way from the output protocol to the input "
      "protocol.\n\nIf the output layer is hit with back pressure it will propagate all the way "
      "to the input layer, and further up the data stream. If you need to relieve your pipeline "
      "of this back pressure consider using a more robust buffering solution such as Kafka "
      "before considering alternatives.");
}

docs::ComponentSpec NoneMetricsSpec() {
  return NoneSpec(docs::TypeMetrics, "Disable metrics entirely.");
}

docs::ComponentSpec NoneTracerSpec() {
  return NoneSpec(docs::TypeTracer, "Do not send tracing events anywhere.");
}

vt::core::Result<component::buffer::ReaderWriterPtr> NewNoneBuffer(const docs::ParsedConfig&) {
  return vt::core::Error("not implemented");
}

vt::core::Result<component::metrics::TypePtr> NewNoneMetrics(const docs::ParsedConfig&) {
  return component::metrics::TypePtr(component::metrics::Noop());
}

vt::core::Result<tracing::ProviderPtr> NewNoneTracer(const docs::ParsedConfig&) {
  return tracing::ProviderPtr(vt::instrumentation::trace::NoopTracerProvider());
}

}  // namespace morva::impl::pure
