/*
 * Starts, finds and ends the spans that messages carry in their contexts. Starting a span yields a
 * new context, and a part gets it through WithContext, so the span travels with that handle.
 * Single-part functions do the work, and the batch forms apply them slot by slot, skipping empty
 * slots. InitSpans or InitSpansFromParentTextMap comes first, child spans are started from the
 * resulting parts, and FinishSpans ends what the batch still carries as recording.
 */
#include "morva/internal/tracing/tracing.h"

#include <cctype>
#include <cstdio>

#include "morva/internal/component/tracer/tracer.h"
#include "pkg/logging/attr.h"

namespace morva::tracing {
namespace {

namespace trace = vt::instrumentation::trace;
using vt::core::Context;

// Spans of messages move between processes only through the process-wide propagator, which the
// tracer component installs at start; linking this file guarantees that it is linked too.
[[maybe_unused]] const bool kPropagatorInstalled = component::tracer::EnsurePropagatorInstalled();

// A null provider is allowed and falls back to the no-op one, so callers need no check of their
// own.
std::shared_ptr<trace::Tracer> TracerOf(const ProviderPtr& provider) {
  return (provider ? provider : trace::NoopTracerProvider())->GetTracer(kTracerName);
}

// Shared by the child and sibling forms, which differ only in link_to_active. Without an active
// span the part's own context is the parent and no link is made, even when one was asked for.
std::pair<Part, Span> StartChild(const ProviderPtr& provider, std::string_view operation,
                                 const Part& p, bool link_to_active) {
  Span active = GetActiveSpan(p);
  const Context& parent = active ? active.Context() : p.GetContext();
  std::vector<trace::Link> links;
  if (active && link_to_active) links.push_back(trace::Link{active.Otel()->GetSpanContext(), {}});
  auto [ctx, span] = TracerOf(provider)->Start(parent, operation, {}, std::move(links));
  // ctx is copied here because it is moved into the returned Span on the next line.
  Part child = p.WithContext(ctx);
  return {std::move(child), OtelSpan(std::move(ctx), std::move(span))};
}

std::pair<Batch, std::vector<Span>> StartChildren(const ProviderPtr& provider,
                                                  std::string_view operation, const Batch& b,
                                                  bool link_to_active) {
  Batch out(b.Len());
  std::vector<Span> spans;
  spans.reserve(b.Len());
  for (size_t i = 0; i < b.Len(); ++i) {
    if (!b.SlotFilled(i)) continue;
    // Spans are appended rather than placed by slot: with slots 0 and 2 filled, spans[1] belongs
    // to slot 2.
    auto [part, span] = StartChild(provider, operation, b.At(i), link_to_active);
    out.Set(i, std::move(part));
    spans.push_back(std::move(span));
  }
  return {std::move(out), std::move(spans)};
}

}  // namespace

void Span::LogKV(std::string_view event, const std::vector<std::string>& kv) const {
  if (!w_) return;
  std::vector<vt::logging::Attr> attrs;
  attrs.reserve(kv.size() / 2);
  for (size_t i = 0; i + 1 < kv.size(); i += 2)
    attrs.push_back(vt::logging::StringAttr(kv[i], kv[i + 1]));
  w_->AddEvent(event, std::move(attrs));
}

void Span::SetTag(std::string_view key, std::string_view value) const {
  if (!w_) return;
  w_->SetAttributes({vt::logging::StringAttr(std::string(key), std::string(value))});
}

void Span::Finish() const {
  if (w_) w_->End();
}

std::optional<morva::tracing::TextMap> Span::TextMap() const {
  if (!w_) return std::nullopt;
  std::map<std::string, std::string> carrier;
  trace::GetTextMapPropagator()->Inject(trace::ContextWithSpan(ctx_, w_), &carrier);
  morva::tracing::TextMap out;
  // Values are moved out of carrier, which is local and not read again.
  for (auto& [k, v] : carrier) out.emplace(k, value::Value::String(std::move(v)));
  return out;
}

Span OtelSpan(Context ctx, trace::SpanPtr span) {
  if (!span) return Span();
  return Span(std::move(ctx), std::move(span));
}

Span GetSpanFromContext(const Context& ctx) {
  trace::SpanPtr span = trace::SpanFromContext(ctx);
  // Without a span in ctx, one is started from the no-op tracer, so that Otel() can be
  // dereferenced. GetTraceID relies on this and makes no null check.
  if (!span) span = TracerOf(trace::NoopTracerProvider())->Start(ctx, "").second;
  return OtelSpan(ctx, std::move(span));
}

Span GetSpan(const Part& p) { return GetSpanFromContext(p.GetContext()); }

Span GetActiveSpan(const Part& p) {
  trace::SpanPtr span = trace::SpanFromContext(p.GetContext());
  // A span that has ended no longer records, so it counts as absent. InitSpan would then start a
  // new one, and FinishSpans would pass over it.
  if (!span || !span->IsRecording()) return Span();
  return OtelSpan(p.GetContext(), std::move(span));
}

std::string GetTraceID(const Part& p) {
  trace::SpanContext sc = GetSpan(p).Otel()->GetSpanContext();
  // Two halves of 16 digits plus the terminating zero. The zero padding keeps the width at 32 even
  // for small IDs.
  char buf[33];
  std::snprintf(buf, sizeof(buf), "%016llx%016llx",
                static_cast<unsigned long long>(sc.trace_id_high),
                static_cast<unsigned long long>(sc.trace_id));
  return buf;
}

std::pair<Part, Span> WithChildSpan(const ProviderPtr& provider, std::string_view operation,
                                    const Part& p) {
  return StartChild(provider, operation, p, false);
}

std::pair<Batch, std::vector<Span>> WithChildSpans(const ProviderPtr& provider,
                                                   std::string_view operation, const Batch& b) {
  return StartChildren(provider, operation, b, false);
}

std::pair<Batch, std::vector<Span>> WithSiblingSpans(const ProviderPtr& provider,
                                                     std::string_view operation, const Batch& b) {
  return StartChildren(provider, operation, b, true);
}

Part InitSpan(const ProviderPtr& provider, std::string_view operation, const Part& p) {
  if (GetActiveSpan(p)) return p;
  // The local span handle is dropped on return; the context keeps the span reachable for
  // GetActiveSpan.
  auto [ctx, span] = TracerOf(provider)->Start(p.GetContext(), operation);
  return p.WithContext(std::move(ctx));
}

void InitSpans(const ProviderPtr& provider, std::string_view operation, Batch& b) {
  for (size_t i = 0; i < b.Len(); ++i) {
    if (b.SlotFilled(i)) b.Set(i, InitSpan(provider, operation, b.At(i)));
  }
}

vt::core::Error InitSpansFromParentTextMap(const ProviderPtr& provider, std::string_view operation,
                                           const morva::tracing::TextMap& text_map, Batch& b) {
  std::map<std::string, std::string> carrier;
  for (const auto& [k, v] : text_map) {
    if (!v.is(value::Kind::kString)) continue;
    std::string key = k;
    // Lower-casing lets "Traceparent" match the propagator's key. If two keys differ only in case,
    // the later one in map order overwrites the other: "traceparent" sorts after "Traceparent" and
    // wins.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    carrier[std::move(key)] = v.str().str();
  }
  auto propagator = trace::GetTextMapPropagator();
  auto tracer = TracerOf(provider);
  for (size_t i = 0; i < b.Len(); ++i) {
    if (!b.SlotFilled(i)) continue;
    Part p = b.At(i);
    // Extraction starts from the part's own context, so whatever else it carries is kept. The
    // carrier is built once and read for every message.
    Context parent = propagator->Extract(p.GetContext(), carrier);
    auto [ctx, span] = tracer->Start(parent, operation);
    b.Set(i, p.WithContext(std::move(ctx)));
  }
  return {};
}

void FinishSpans(const Batch& b) {
  for (size_t i = 0; i < b.Len(); ++i) {
    if (!b.SlotFilled(i)) continue;
    // The batch can be const because ending acts on the shared span, not on the part. Calling this
    // twice is harmless, since ended spans are no longer active.
    if (Span s = GetActiveSpan(b.At(i))) s.Finish();
  }
}

}  // namespace morva::tracing
