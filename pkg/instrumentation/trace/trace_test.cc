/*
 * Checks the tracer providers, their spans and the trace-context propagator. A provider hands out
 * a tracer, whose Start takes a context and returns a new context together with the span.
 * Parentage travels in that context: passing the returned one on makes a child, while a background
 * context makes a root. What a span recorded is read back by casting it to RecordedSpan and taking
 * Data(). Propagation is tested with plain header maps: Inject writes a context out, Extract puts
 * a remote parent into a context, and a span started there continues the trace.
 */
#include "pkg/instrumentation/trace/trace.h"

#include <gtest/gtest.h>

namespace vt::instrumentation::trace {
namespace {

// Each call builds a separate provider, so a rate or a shutdown in one test does not reach
// another. The default rate of 1 samples a new root; 0 leaves it unsampled.
std::shared_ptr<RecordingTracerProvider> NewProvider(double rate = 1) {
  RecordingTracerConfig cfg;
  cfg.sample_rate = rate;
  return std::make_shared<RecordingTracerProvider>(cfg);
}

TEST(TraceTest, NoopTracerCarriesNoIDs) {
  auto [ctx, span] = NoopTracerProvider()->GetTracer("")->Start(core::Context::Background(), "x");
  EXPECT_FALSE(span->IsRecording());
  // The pointer must be null, not merely point at zero IDs, because callers test the pointer to
  // learn whether a trace is active.
  EXPECT_EQ(types::ActiveSpan(ctx), nullptr);
  EXPECT_EQ(span->GetSpanContext().trace_id, 0u);
}

TEST(TraceTest, ChildSpansKeepTheTraceAndContextCarriesActiveIDs) {
  auto p = NewProvider();
  auto tracer = p->GetTracer("");
  auto [root_ctx, root] = tracer->Start(core::Context::Background(), "root");
  SpanContext rsc = root->GetSpanContext();
  EXPECT_NE(rsc.trace_id, 0u);
  EXPECT_NE(rsc.span_id, 0u);
  const SpanContext* active = types::ActiveSpan(root_ctx);
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->span_id, rsc.span_id);

  // The parent comes from the context argument, not from state in the tracer: the same tracer
  // given a background context would start a new trace here.
  auto [child_ctx, child] = tracer->Start(root_ctx, "child");
  EXPECT_EQ(child->GetSpanContext().trace_id, rsc.trace_id);
  EXPECT_NE(child->GetSpanContext().span_id, rsc.span_id);
  auto data = std::dynamic_pointer_cast<RecordedSpan>(child)->Data();
  EXPECT_EQ(data.parent_span_id, rsc.span_id);
  // This compares pointers, so the context must hold the very span that Start returned and not a
  // copy with equal IDs.
  EXPECT_EQ(SpanFromContext(child_ctx), child);
  // Values of a derived context still see the span.
  auto [cctx, cancel] = core::WithCancel(child_ctx);
  EXPECT_EQ(types::ActiveSpan(cctx)->span_id, child->GetSpanContext().span_id);
  cancel();
  EXPECT_EQ(root->GetTracerProvider(), p);
}

// Changes made before End must all be kept and the one made after it dropped. The recorded error
// is reduced to its message text, which is why the errors compare equal to a list of strings.
TEST(TraceTest, SpanRecordsStatusErrorsAndStopsAtEnd) {
  auto p = NewProvider();
  auto [ctx, span] = p->GetTracer("x")->Start(core::Context::Background(), "op");
  span->RecordError(core::Error("boom"));
  span->SetStatus(StatusCode::kError, "boom");
  span->SetAttributes({logging::IntAttr("n", 3)});
  span->End();
  span->SetName("renamed");  // ignored after End
  auto d = std::dynamic_pointer_cast<RecordedSpan>(span)->Data();
  EXPECT_TRUE(d.ended);
  EXPECT_EQ(d.name, "op");
  EXPECT_EQ(d.status, StatusCode::kError);
  EXPECT_EQ(d.status_description, "boom");
  EXPECT_EQ(d.errors, std::vector<std::string>{"boom"});
  EXPECT_FALSE(span->IsRecording());
}

TEST(TraceTest, TraceContextRoundTrip) {
  auto p = NewProvider(1);
  auto prop = NewTraceContextPropagator();
  auto [ctx, span] = p->GetTracer("")->Start(core::Context::Background(), "client");
  std::map<std::string, std::string> headers;
  prop->Inject(ctx, &headers);
  char expect[64];
  // The 128-bit trace ID is held as two 64-bit halves, high half first on the wire. Each half
  // needs zero padding to 16 digits, or a small value would shift the later fields. The text is 3
  // + 32 + 1 + 16 + 3 = 55 characters, so the buffer of 64 has room for it and the terminator.
  std::snprintf(expect, sizeof(expect), "00-%016llx%016llx-%016llx-01",
                static_cast<unsigned long long>(span->GetSpanContext().trace_id_high),
                static_cast<unsigned long long>(span->GetSpanContext().trace_id),
                static_cast<unsigned long long>(span->GetSpanContext().span_id));
  EXPECT_EQ(headers["traceparent"], expect);

  // Extraction starts from a background context, as in a separate process, so the headers are the
  // sole link between the client and the server span.
  core::Context server = prop->Extract(core::Context::Background(), headers);
  auto [sctx, sspan] = p->GetTracer("")->Start(server, "server");
  EXPECT_EQ(sspan->GetSpanContext().trace_id, span->GetSpanContext().trace_id);
  EXPECT_EQ(std::dynamic_pointer_cast<RecordedSpan>(sspan)->Data().parent_span_id,
            span->GetSpanContext().span_id);
}

// A trace that arrives from elsewhere keeps its whole 128-bit ID, its flags and its trace state
// through Extract, the spans started under it and Inject.
TEST(TraceTest, ContinuedTraceKeepsTheWholeIDAndTraceState) {
  auto p = NewProvider(0);  // a local root would not be sampled: the flags must come from outside
  auto prop = NewTraceContextPropagator();
  core::Context in =
      prop->Extract(core::Context::Background(),
                    {{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
                     {"tracestate", "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7"}});
  // The first 16 hex digits of the trace ID become trace_id_high and the last 16 become trace_id.
  const SpanContext* remote = RemoteSpanContextFromContext(in);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->trace_id_high, 0x4bf92f3577b34da6u);
  EXPECT_EQ(remote->trace_id, 0xa3ce929d0e0e4736u);

  // Two generations are started on purpose: the first takes its parent from the remote context,
  // the second from a local span, and the high half, flags and trace state must survive both
  // steps.
  auto [ctx, span] = p->GetTracer("")->Start(in, "server");
  auto [child_ctx, child] = p->GetTracer("")->Start(ctx, "child");
  SpanContext sc = child->GetSpanContext();
  EXPECT_EQ(sc.trace_id_high, 0x4bf92f3577b34da6u);
  EXPECT_EQ(sc.trace_id, 0xa3ce929d0e0e4736u);
  EXPECT_TRUE(sc.Sampled());
  EXPECT_EQ(sc.trace_state, "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7");
  EXPECT_EQ(std::dynamic_pointer_cast<RecordedSpan>(span)->Data().parent_span_id,
            0x00f067aa0ba902b7u);
  // Log lines keep the low half.
  EXPECT_EQ(types::ActiveSpan(child_ctx)->trace_id, 0xa3ce929d0e0e4736u);

  std::map<std::string, std::string> out;
  prop->Inject(child_ctx, &out);
  // Sixteen hex digits and the terminator fill the 17 bytes exactly.
  char span_hex[17];
  std::snprintf(span_hex, sizeof(span_hex), "%016llx", static_cast<unsigned long long>(sc.span_id));
  // The trace ID is the one that came in, but the span ID is now the child's, since the next
  // service must see the sender of the request as its parent.
  EXPECT_EQ(out["traceparent"],
            std::string("00-4bf92f3577b34da6a3ce929d0e0e4736-") + span_hex + "-01");
  EXPECT_EQ(out["tracestate"], "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7");

  // A context that only carries the remote parent injects that parent.
  std::map<std::string, std::string> passed;
  prop->Inject(in, &passed);
  EXPECT_EQ(passed["traceparent"], "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
}

// The trace ID here is 2^64, so its high half is 1 and its low half 0. A validity check that
// looked at the low half alone would discard this parent and start a new trace. The incoming flags
// 00 also have to win over the provider's rate of 1, which would sample a local root.
TEST(TraceTest, TraceIDWithZeroLowHalfIsAValidParent) {
  auto prop = NewTraceContextPropagator();
  core::Context in =
      prop->Extract(core::Context::Background(),
                    {{"traceparent", "00-00000000000000010000000000000000-0000000000000002-00"}});
  auto [ctx, span] = NewProvider()->GetTracer("")->Start(in, "x");
  EXPECT_EQ(span->GetSpanContext().trace_id_high, 1u);
  EXPECT_EQ(span->GetSpanContext().trace_id, 0u);
  EXPECT_FALSE(span->GetSpanContext().Sampled());
  EXPECT_EQ(std::dynamic_pointer_cast<RecordedSpan>(span)->Data().parent_span_id, 2u);
}

TEST(TraceTest, LinksAndEventAttributesAreRecorded) {
  auto p = NewProvider();
  auto [ctx, first] = p->GetTracer("")->Start(core::Context::Background(), "first");
  // Both spans start from a background context, so the link and not parentage is what ties the
  // second to the first. The empty third argument is the span's own attributes.
  auto [ctx2, second] = p->GetTracer("")->Start(core::Context::Background(), "second", {},
                                                {Link{first->GetSpanContext(), {}}});
  second->AddEvent("failed", {logging::StringAttr("error", "boom")});
  auto d = std::dynamic_pointer_cast<RecordedSpan>(second)->Data();
  // The size checks are assertions because the indexing below would read past the end of an empty
  // vector.
  ASSERT_EQ(d.links.size(), 1u);
  EXPECT_EQ(d.links[0].context.span_id, first->GetSpanContext().span_id);
  EXPECT_EQ(d.links[0].context.trace_id_high, first->GetSpanContext().trace_id_high);
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].name, "failed");
  ASSERT_EQ(d.events[0].attrs.size(), 1u);
  EXPECT_EQ(d.events[0].attrs[0].key, "error");
  EXPECT_EQ(d.events[0].attrs[0].value.str(), "boom");
}

// The inputs cover, in order, an empty value, a truncated one, an all-zero trace ID, an all-zero
// span ID, uppercase hex, the forbidden version ff, a fifth field under version 00, and a later
// version whose flags are not followed by a dash. Each must behave like an absent header, so the
// span becomes a root with parent ID 0.
TEST(TraceTest, MalformedTraceparentIsIgnored) {
  auto prop = NewTraceContextPropagator();
  for (const char* bad : {"", "00-zz", "00-00000000000000000000000000000000-0000000000000001-01",
                          "00-0000000000000000000000000000000a-0000000000000000-01",
                          "00-0000000000000000000000000000000A-0000000000000001-01",
                          "ff-0000000000000000000000000000000a-0000000000000001-01",
                          // version 00 has exactly four fields
                          "00-0000000000000000000000000000000a-0000000000000001-01-x",
                          "01-0000000000000000000000000000000a-0000000000000001-01x"}) {
    core::Context ctx = prop->Extract(core::Context::Background(), {{"traceparent", bad}});
    auto p = NewProvider();
    auto [c, s] = p->GetTracer("")->Start(ctx, "x");
    EXPECT_EQ(std::dynamic_pointer_cast<RecordedSpan>(s)->Data().parent_span_id, 0u) << bad;
  }
}

TEST(TraceTest, SamplingFollowsTheRootAndShutdownGivesNoop) {
  auto never = NewProvider(0);
  auto [ctx, root] = never->GetTracer("")->Start(core::Context::Background(), "r");
  auto [c2, child] = never->GetTracer("")->Start(ctx, "c");
  // An unsampled span is still a RecordedSpan with readable data: sampling sets a flag and does
  // not turn recording off, unlike the shutdown below.
  EXPECT_FALSE(std::dynamic_pointer_cast<RecordedSpan>(root)->Data().sampled);
  EXPECT_FALSE(std::dynamic_pointer_cast<RecordedSpan>(child)->Data().sampled);
  never->Shutdown();
  // The tracer is requested from the same provider after its shutdown. Start must still return a
  // usable span, but one that records nothing and puts no active IDs in the context.
  auto [c3, after] = never->GetTracer("")->Start(core::Context::Background(), "late");
  EXPECT_FALSE(after->IsRecording());
  EXPECT_EQ(types::ActiveSpan(c3), nullptr);
}

}  // namespace
}  // namespace vt::instrumentation::trace
