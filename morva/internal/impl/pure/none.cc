/*
 * Builds the specs and constructors for the three `none` components. The specs go through one
 * helper and differ only in type and text. The metrics constructor returns one process-wide
 * object, whose family constructors hand out that same object viewed as a counter, gauge or timer.
 * Because it has no state, streams and threads can share it without locking. The buffer
 * constructor returns an error and the tracer constructor wraps a ready-made no-op provider.
 */
#include "morva/internal/impl/pure/none.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace morva::impl::pure {

namespace {

// The config is an object without fields that defaults to an empty object, so the component is
// valid with nothing written under its name. The empty description is the default because only the
// buffer has more to say than its summary.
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

namespace {

// One stateless value: the exporter and every metric it hands out.
class noopMetrics final : public pub::service::MetricsExporter,
                          public pub::service::MetricsExporterFloatCounter,
                          public pub::service::MetricsExporterFloatGauge,
                          public pub::service::MetricsExporterTimer,
                          public std::enable_shared_from_this<noopMetrics> {
 public:
  // Has nothing to release and must leave the object usable, because other streams hold the same
  // one.
  vt::core::Error Close(vt::core::Context) override { return vt::core::Error(); }
  void Incr(int64_t) override {}
  void IncrFloat64(double) override {}
  pub::service::MetricsExporterCounterCtor NewCounterCtor(
      const std::string&, const std::vector<std::string>&) override {
    // The conversion selects the counter base of this object while sharing its ownership, so the
    // closure and each metric it returns keep the object alive. shared_from_this works only on an
    // object already owned by a shared_ptr, which is why NewNoneMetrics creates it with
    // make_shared.
    std::shared_ptr<pub::service::MetricsExporterCounter> self = shared_from_this();
    return [self](const std::vector<std::string>&) { return self; };
  }
  pub::service::MetricsExporterGaugeCtor NewGaugeCtor(const std::string&,
                                                      const std::vector<std::string>&) override {
    std::shared_ptr<pub::service::MetricsExporterGauge> self = shared_from_this();
    return [self](const std::vector<std::string>&) { return self; };
  }
  pub::service::MetricsExporterTimerCtor NewTimerCtor(const std::string&,
                                                      const std::vector<std::string>&) override {
    std::shared_ptr<pub::service::MetricsExporterTimer> self = shared_from_this();
    return [self](const std::vector<std::string>&) { return self; };
  }
  void Set(int64_t) override {}
  void SetFloat64(double) override {}
  void Timing(int64_t) override {}
};

}  // namespace

vt::core::Result<std::shared_ptr<pub::service::MetricsExporter>> NewNoneMetrics(
    const docs::ParsedConfig&) {
  // A function-local static is initialised once even under concurrent first calls, so each caller
  // gets the same pointer. A field added to the class would therefore be shared by all streams.
  static const auto shared = std::make_shared<noopMetrics>();
  return std::shared_ptr<pub::service::MetricsExporter>(shared);
}

vt::core::Result<tracing::ProviderPtr> NewNoneTracer(const docs::ParsedConfig&) {
  return tracing::ProviderPtr(vt::instrumentation::trace::NoopTracerProvider());
}

}  // namespace morva::impl::pure
