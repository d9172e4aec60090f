#pragma once

#include <cstdint>

#include "pkg/core/context.h"

namespace vt::instrumentation::types {

// The identifiers of the span that is active in a context. The tracer stores one under
// kActiveSpanKey when it starts a span; loggers read it to add "dd.trace_id" and "dd.span_id".
struct SpanContext {
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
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
