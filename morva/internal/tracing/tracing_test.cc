/*
 * Checks the span functions against a recording provider, whose spans can be read back, and
 * against the no-op provider. The tests cover parts without spans, parent and link relations,
 * empty slots, and traces continued from text maps. Most build a small batch, start spans on it
 * and compare the recorded parent IDs, where 0 means a root span.
 */
#include "morva/internal/tracing/tracing.h"

#include <gtest/gtest.h>

namespace morva::tracing {
namespace {

namespace trace = vt::instrumentation::trace;
using value::Value;

// Fields are separated by dashes: version, 32-digit trace ID, 16-digit parent span ID and flags.
// The tests below repeat the two IDs as literals, so a change here must be made there too.
constexpr std::string_view kTraceparent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
constexpr std::string_view kTracestate = "congo=t61rcWkgMzE";

std::shared_ptr<trace::RecordingTracerProvider> NewProvider() {
  return std::make_shared<trace::RecordingTracerProvider>(trace::RecordingTracerConfig{});
}

// Reads what a span has recorded so far. A test that needs the state after Finish must call it
// again. If the span is not a recorded one, the check fails but the test goes on with empty data
// instead of dereferencing null.
trace::SpanData Data(const Span& s) {
  auto rs = std::dynamic_pointer_cast<trace::RecordedSpan>(s.Otel());
  EXPECT_NE(rs, nullptr);
  return rs ? rs->Data() : trace::SpanData{};
}

Batch ThreeParts() {
  return message::QuickBatch({value::Bytes("a"), value::Bytes("b"), value::Bytes("c")});
}

TEST(TracingTest, FreshPartWithoutTracing) {
  Part p(value::Bytes("x"));
  EXPECT_FALSE(GetActiveSpan(p));
  EXPECT_EQ(GetTraceID(p), std::string(32, '0'));
  // Not an active span, but GetSpan still wraps the context's (non-recording) span.
  EXPECT_TRUE(GetSpan(p));
  EXPECT_FALSE(GetSpan(p).Otel()->IsRecording());
  // TextMap() has a value here because the no-op span is present, yet the map lacks the key: an
  // invalid span context is not propagated.
  EXPECT_FALSE(GetSpan(p).TextMap()->count("traceparent"));

  auto [child, span] = WithChildSpan(trace::NoopTracerProvider(), "op", p);
  // A child handle differs from the given one in its context but still refers to the same message.
  EXPECT_TRUE(child.SameMessage(p));
  EXPECT_TRUE(span);
  EXPECT_FALSE(span.Otel()->IsRecording());
  Batch b({p});
  FinishSpans(b);  // nothing to end
  EXPECT_FALSE(GetActiveSpan(b.At(0)));

  // None does nothing.
  Span none;
  none.LogKV("e", {"a", "1"});
  none.SetTag("k", "v");
  none.Finish();
  EXPECT_FALSE(none.TextMap().has_value());
}

TEST(TracingTest, InitSpanKeepsAnActiveSpan) {
  auto provider = NewProvider();
  Part p(value::Bytes("x"));
  Part started = InitSpan(provider, "input", p);
  EXPECT_TRUE(started.SameMessage(p));
  Span active = GetActiveSpan(started);
  ASSERT_TRUE(active);
  EXPECT_EQ(Data(active).name, "input");
  EXPECT_FALSE(GetActiveSpan(p));  // the given handle is untouched

  // The name "other" goes unused: an active span is already there, so the same span object must
  // come back.
  Part again = InitSpan(provider, "other", started);
  EXPECT_EQ(trace::SpanFromContext(again.GetContext()), active.Otel());

  Batch b({started});
  FinishSpans(b);
  EXPECT_TRUE(Data(active).ended);
  EXPECT_FALSE(GetActiveSpan(started));  // an ended span no longer records
}

// Slot 0 has an active span, slot 1 is empty and slot 2 has no span, which covers the three cases
// a batch can mix.
TEST(TracingTest, ChildSpansSkipEmptySlots) {
  auto provider = NewProvider();
  Batch b(3);
  b.Set(0, InitSpan(provider, "in", Part(value::Bytes("a"))));
  b.Set(2, Part(value::Bytes("c")));
  auto [out, spans] = WithChildSpans(provider, "proc", b);
  ASSERT_EQ(out.Len(), 3u);
  EXPECT_FALSE(out.SlotFilled(1));
  ASSERT_EQ(spans.size(), 2u);
  // The first is a child of the active span; the second is a root.
  trace::SpanData first = Data(spans[0]);
  EXPECT_EQ(first.name, "proc");
  EXPECT_EQ(first.parent_span_id, GetActiveSpan(b.At(0)).Otel()->GetSpanContext().span_id);
  // spans[1] comes from slot 2, because the empty slot adds no entry to the list.
  EXPECT_EQ(Data(spans[1]).parent_span_id, 0u);
  EXPECT_TRUE(out.At(0).SameMessage(b.At(0)));
  EXPECT_EQ(trace::SpanFromContext(out.At(2).GetContext()), spans[1].Otel());
}

TEST(TracingTest, SiblingSpansLinkToTheActiveSpan) {
  auto provider = NewProvider();
  Batch b = ThreeParts();
  InitSpans(provider, "in", b);
  // Replaces the middle part by one without a span, so that a single batch tests both linked and
  // unlinked results.
  b.Set(1, Part(value::Bytes("plain")));
  auto [out, spans] = WithSiblingSpans(provider, "buffer", b);
  ASSERT_EQ(spans.size(), 3u);
  for (size_t i : {0, 2}) {
    trace::SpanData d = Data(spans[i]);
    trace::SpanContext active = GetActiveSpan(b.At(i)).Otel()->GetSpanContext();
    ASSERT_EQ(d.links.size(), 1u) << i;
    EXPECT_EQ(d.links[0].context.span_id, active.span_id);
    // A sibling span is still a child of the active span; the link comes in addition to the
    // parent.
    EXPECT_EQ(d.parent_span_id, active.span_id);
  }
  EXPECT_TRUE(Data(spans[1]).links.empty());
  EXPECT_EQ(Data(spans[1]).parent_span_id, 0u);
}

TEST(TracingTest, ContinuesATraceFromATextMap) {
  auto provider = NewProvider();
  Batch b = ThreeParts();
  // The mixed-case keys are deliberate input: they match only because the keys are lower-cased
  // before extraction.
  TextMap tm{{"Traceparent", Value::String(kTraceparent)},
             {"TraceState", Value::String(kTracestate)}};
  EXPECT_TRUE(InitSpansFromParentTextMap(provider, "http_server", tm, b).ok());
  for (size_t i = 0; i < b.Len(); ++i) {
    Part p = b.At(i);
    EXPECT_EQ(GetTraceID(p), "4bf92f3577b34da6a3ce929d0e0e4736");
    Span s = GetActiveSpan(p);
    ASSERT_TRUE(s);
    // The parent span ID is held as a number, so the 16 hexadecimal digits of the header appear
    // here as one literal.
    EXPECT_EQ(Data(s).parent_span_id, 0x00f067aa0ba902b7u);
    EXPECT_EQ(Data(s).name, "http_server");

    std::optional<TextMap> out = s.TextMap();
    ASSERT_TRUE(out.has_value());
    std::string tp = (*out)["traceparent"].str().str();
    // Offsets follow the fixed widths: the version and a dash fill 0 to 2, the trace ID 3 to 34,
    // the span ID 36 to 51, and the flags start at 53.
    EXPECT_EQ(tp.substr(3, 32), GetTraceID(p)) << tp;
    EXPECT_NE(tp.substr(36, 16), "00f067aa0ba902b7");  // this span, not the remote parent
    EXPECT_EQ(tp.substr(53), "01");
    EXPECT_EQ((*out)["tracestate"].str(), kTracestate);
  }
}

// A parent in the text map wins over a span the message already carries.
TEST(TracingTest, TextMapParentReplacesAnExistingSpan) {
  auto provider = NewProvider();
  Batch b = ThreeParts();
  // Gives every message a recording span first, so the later checks can tell the remote parent
  // from the one already carried.
  InitSpans(provider, "earlier", b);
  TextMap tm{{"traceparent", Value::String(kTraceparent)}};
  ASSERT_TRUE(InitSpansFromParentTextMap(provider, "continued", tm, b).ok());
  for (size_t i = 0; i < b.Len(); ++i) {
    EXPECT_EQ(GetTraceID(b.At(i)), "4bf92f3577b34da6a3ce929d0e0e4736");
    EXPECT_EQ(Data(GetActiveSpan(b.At(i))).parent_span_id, 0x00f067aa0ba902b7u);
  }
}

TEST(TracingTest, NonTextParentStartsRootSpans) {
  auto provider = NewProvider();
  // Three ways to have no usable parent: a value that is not text and is skipped, a text that is
  // not a valid header, and an empty map.
  for (TextMap tm : {TextMap{{"traceparent", Value::Int(5)}},
                     TextMap{{"traceparent", Value::String("00-zz")}}, TextMap{}}) {
    Batch b = ThreeParts();
    EXPECT_TRUE(InitSpansFromParentTextMap(provider, "op", tm, b).ok());
    for (size_t i = 0; i < b.Len(); ++i) {
      Span s = GetActiveSpan(b.At(i));
      ASSERT_TRUE(s);
      EXPECT_EQ(Data(s).parent_span_id, 0u);
      EXPECT_NE(GetTraceID(b.At(i)), "4bf92f3577b34da6a3ce929d0e0e4736");
      // A root span still gets a trace ID of its own, so it is neither the remote one nor all
      // zeros.
      EXPECT_NE(GetTraceID(b.At(i)), std::string(32, '0'));
    }
  }
}

TEST(TracingTest, SpanOperations) {
  auto provider = NewProvider();
  Part p = InitSpan(provider, "in", Part(value::Bytes("x")));
  Span s = GetActiveSpan(p);
  // The odd last text "b" has no partner, so only the pair a = 1 becomes an attribute.
  s.LogKV("failed", {"a", "1", "b"});
  s.SetTag("error", "true");
  trace::SpanData d = Data(s);
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].name, "failed");
  ASSERT_EQ(d.events[0].attrs.size(), 1u);
  EXPECT_EQ(d.events[0].attrs[0].key, "a");
  EXPECT_EQ(d.events[0].attrs[0].value.str(), "1");
  ASSERT_EQ(d.attrs.size(), 1u);
  EXPECT_EQ(d.attrs[0].key, "error");

  // The text map of a recording span carries the trace ID GetTraceID reports.
  std::string tp = (*s.TextMap())["traceparent"].str().str();
  EXPECT_EQ(tp.substr(3, 32), GetTraceID(p));
  s.Finish();
  // The data is read afresh, as d was taken before Finish.
  EXPECT_TRUE(Data(s).ended);
}

}  // namespace
}  // namespace morva::tracing
