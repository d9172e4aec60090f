#pragma once

#include <cstdint>
#include <string>

#include "pkg/core/context.h"

namespace vt::instrumentation::types {

// The identifiers of the span that is active in a context. The tracer stores one under
// kActiveSpanKey when it starts a span; loggers read it to add "dd.trace_id" and "dd.span_id".
// A trace ID has 128 bits: `trace_id` is its low half (the one log lines carry) and
// `trace_id_high` its high half.
struct SpanContext {
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  uint64_t trace_id_high = 0;
  // W3C trace flags; bit 0 marks a sampled trace.
  uint8_t trace_flags = 0;
  // The W3C tracestate that travels with the trace, as received.
  std::string trace_state = {};

  bool IsValid() const { return (trace_id != 0 || trace_id_high != 0) && span_id != 0; }
  bool Sampled() const { return (trace_flags & 1) != 0; }
};

inline const vt::core::ContextKey<SpanContext> kActiveSpanKey;

// The active span of ctx, or nullptr when the context carries none.
inline const SpanContext* ActiveSpan(const vt::core::Context& ctx) {
  return ctx.Value(kActiveSpanKey);
}

// A context derived from parent in which span is the active span.
inline vt::core::Context WithActiveSpan(const vt::core::Context& parent, SpanContext span) {
  return vt::core::WithValue(parent, kActiveSpanKey, span);
}

}  // namespace vt::instrumentation::types
