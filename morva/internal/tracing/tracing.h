#pragma once

// Tracing spans of messages. Every message can carry a span in its context, so that a trace
// follows it from the input that read it through the processors to the output that wrote it.
// Spans come from the tracer provider a stream is given (asked for the tracer "morva"); span
// contexts move in and out of text maps only through the process-wide propagator, which is W3C
// Trace Context (keys traceparent and tracestate).
//
// Nothing here fails: a missing or non-recording span gives an empty Span, whose operations do
// nothing, and a text map without a usable parent starts root spans.
//
// Threads: the provider, tracers and spans may be used by many tasks at once. InitSpans and
// InitSpansFromParentTextMap change the batch they are given and need it to themselves.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morva/internal/message/batch.h"
#include "morva/internal/message/part.h"
#include "morva/internal/value/value.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/instrumentation/trace/trace.h"

namespace morva::tracing {

using TracerProvider = vt::instrumentation::trace::TracerProvider;
using ProviderPtr = std::shared_ptr<TracerProvider>;
using message::Batch;
using message::Part;

// The instrumentation name every tracer is asked for.
inline constexpr std::string_view kTracerName = "morva";

// What the propagator writes: keys to text values.
using TextMap = std::map<std::string, value::Value>;

// A span together with the context it was found or started in, so that further spans can be
// started as its children. An empty Span ("none") stands for no span.
class Span {
 public:
  Span() = default;

  explicit operator bool() const { return w_ != nullptr; }
  const vt::core::Context& Context() const { return ctx_; }
  const vt::instrumentation::trace::SpanPtr& Otel() const { return w_; }

  // Adds an event whose attributes are text attributes taken from kv in pairs; an odd last text
  // is ignored.
  void LogKV(std::string_view event, const std::vector<std::string>& kv) const;
  // Sets one text attribute.
  void SetTag(std::string_view key, std::string_view value) const;
  void Finish() const;
  // The span's context as the propagator writes it; none for no span.
  std::optional<morva::tracing::TextMap> TextMap() const;

 private:
  friend Span OtelSpan(vt::core::Context ctx, vt::instrumentation::trace::SpanPtr span);
  Span(vt::core::Context ctx, vt::instrumentation::trace::SpanPtr w)
      : ctx_(std::move(ctx)), w_(std::move(w)) {}

  vt::core::Context ctx_;
  vt::instrumentation::trace::SpanPtr w_;
};

// Wraps span with ctx; none for an absent span.
Span OtelSpan(vt::core::Context ctx, vt::instrumentation::trace::SpanPtr span);
// The span ctx carries, or a non-recording one.
Span GetSpanFromContext(const vt::core::Context& ctx);
Span GetSpan(const Part& p);
// The span of the part's context when it is recording, else none.
Span GetActiveSpan(const Part& p);
// The trace ID of the part's span as 32 lower-case hexadecimal digits; all zeros without one.
std::string GetTraceID(const Part& p);

// A new handle on the part's message whose context carries a new span named operation: a child
// of the part's active span, else started in the part's own context.
std::pair<Part, Span> WithChildSpan(const ProviderPtr& provider, std::string_view operation,
                                    const Part& p);
// WithChildSpan for every message: a batch of the same length, empty slots left empty (and
// without a span, so the list of spans is in part order and may be shorter).
std::pair<Batch, std::vector<Span>> WithChildSpans(const ProviderPtr& provider,
                                                   std::string_view operation, const Batch& b);
// As WithChildSpans, each new span also linked to the part's active span.
std::pair<Batch, std::vector<Span>> WithSiblingSpans(const ProviderPtr& provider,
                                                     std::string_view operation, const Batch& b);
// The part itself when it has an active span; otherwise a new handle whose context carries a new
// span (ended later by FinishSpans).
Part InitSpan(const ProviderPtr& provider, std::string_view operation, const Part& p);
// InitSpan for every message, in place; empty slots stay empty.
void InitSpans(const ProviderPtr& provider, std::string_view operation, Batch& b);
// Starts, for every message in place, a span whose parent is the span context extracted from
// the text map (entries with text values only, keys lower-cased). Always returns no error.
vt::core::Error InitSpansFromParentTextMap(const ProviderPtr& provider, std::string_view operation,
                                           const TextMap& text_map, Batch& b);
// Ends the active span of every message; empty slots are skipped.
void FinishSpans(const Batch& b);

}  // namespace morva::tracing
