#pragma once

// A small tracing API: tracer providers, tracers and spans, the active span of a context, a
// process-wide provider and propagator, and a tracer that assigns 128-bit trace IDs and 64-bit
// span IDs.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/instrumentation/types/span_context.h"
#include "pkg/logging/attr.h"

namespace vt::instrumentation::trace {

using types::SpanContext;

enum class StatusCode { kUnset = 0, kError = 1, kOk = 2 };

class TracerProvider;
class Span;
using SpanPtr = std::shared_ptr<Span>;

// A reference from a new span to another span (of this trace or another one), given at start.
struct Link {
  SpanContext context;
  std::vector<logging::Attr> attrs;
};

// Something that happened during a span, with attributes of its own.
struct Event {
  std::string name;
  std::vector<logging::Attr> attrs;
  core::WallTime time{};
};

class Span {
 public:
  virtual ~Span() = default;
  virtual void End() = 0;
  virtual void AddEvent(std::string_view name, std::vector<logging::Attr> attrs = {}) = 0;
  virtual bool IsRecording() const = 0;
  virtual void RecordError(const core::Error& err) = 0;
  virtual SpanContext GetSpanContext() const = 0;
  virtual void SetStatus(StatusCode code, std::string_view description) = 0;
  virtual void SetName(std::string_view name) = 0;
  virtual void SetAttributes(std::vector<logging::Attr> attrs) = 0;
  virtual std::shared_ptr<TracerProvider> GetTracerProvider() const = 0;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Starts a span as a child of the context's span (or remote parent) and returns a context
  // derived from ctx that carries it. Links are recorded on the new span.
  virtual std::pair<core::Context, SpanPtr> Start(const core::Context& ctx, std::string_view name,
                                                  std::vector<logging::Attr> attrs = {},
                                                  std::vector<Link> links = {}) = 0;
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  virtual std::shared_ptr<Tracer> GetTracer(std::string_view instrumentation_name) = 0;
};

// The span carried by ctx, or null.
SpanPtr SpanFromContext(const core::Context& ctx);
// A context in which span is the current span. When the span has IDs, they also become the
// active span identifiers that log lines read.
core::Context ContextWithSpan(const core::Context& parent, SpanPtr span);

// A span parent that arrived from another process (through a propagator); its trace flags say
// whether it was sampled. It becomes the current span of the context (recording nothing), so it
// replaces a span the parent context carried: spans started there continue the remote trace.
core::Context ContextWithRemoteSpanContext(const core::Context& parent, SpanContext sc);
// The remote parent that is the current span of ctx, or nullptr.
const SpanContext* RemoteSpanContextFromContext(const core::Context& ctx);

// The process-wide provider: a no-op provider until one is installed. The no-op tracer's spans
// record nothing and carry no IDs.
std::shared_ptr<TracerProvider> GetTracerProvider();
void SetTracerProvider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> NoopTracerProvider();

// Reads and writes trace context in text headers.
class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual void Inject(const core::Context& ctx,
                      std::map<std::string, std::string>* carrier) const = 0;
  virtual core::Context Extract(const core::Context& ctx,
                                const std::map<std::string, std::string>& carrier) const = 0;
};

// W3C Trace Context: `traceparent` ("00-<32 hex trace ID>-<16 hex span ID>-<2 hex flags>") and
// `tracestate`. The whole 128-bit trace ID, the flags and the trace state are carried from
// Extract through the spans started under it to Inject. Inject writes the span of the context,
// or else a remote parent the context carries.
std::shared_ptr<TextMapPropagator> NewTraceContextPropagator();
std::shared_ptr<TextMapPropagator> GetTextMapPropagator();  // no-op until set
void SetTextMapPropagator(std::shared_ptr<TextMapPropagator> p);

// Settings of the ID-assigning tracer.
struct RecordingTracerConfig {
  std::string service;
  std::string env;
  std::string version;
  // Share of root traces marked as sampled (children follow their parent).
  double sample_rate = 1;
  bool debug_stack = false;
  core::Clock* clock = &core::SystemClock();
};

// What a finished span of the recording tracer holds (readable through RecordedSpan).
struct SpanData {
  std::string name;
  SpanContext context;
  uint64_t parent_span_id = 0;
  bool sampled = false;
  core::WallTime start{};
  core::WallTime end{};
  bool ended = false;
  StatusCode status = StatusCode::kUnset;
  std::string status_description;
  std::vector<std::string> errors;
  std::vector<Event> events;
  std::vector<logging::Attr> attrs;
  std::vector<Link> links;
};

// The span type of the recording tracer.
class RecordedSpan : public Span {
 public:
  virtual SpanData Data() const = 0;
};

// A provider whose tracers assign random non-zero IDs (128-bit trace IDs, 64-bit span IDs), keep
// the trace ID, flags and trace state of the parent, and record status, errors, events, links
// and attributes on the span. Spans are not exported: there
// is no trace intake here. After Shutdown the provider gives the no-op tracer.
class RecordingTracerProvider : public TracerProvider,
                                public std::enable_shared_from_this<RecordingTracerProvider> {
 public:
  explicit RecordingTracerProvider(RecordingTracerConfig cfg);
  std::shared_ptr<Tracer> GetTracer(std::string_view instrumentation_name) override;
  void Shutdown();
  bool IsShutdown() const;
  const RecordingTracerConfig& config() const { return cfg_; }

 private:
  RecordingTracerConfig cfg_;
  mutable std::mutex mu_;
  bool shutdown_ = false;
  std::shared_ptr<Tracer> tracer_;
};

}  // namespace vt::instrumentation::trace
