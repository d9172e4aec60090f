#include "pkg/instrumentation/trace/trace.h"

#include <gtest/gtest.h>

namespace vt::instrumentation::trace {
namespace {

std::shared_ptr<RecordingTracerProvider> NewProvider(double rate = 1) {
  RecordingTracerConfig cfg;
  cfg.sample_rate = rate;
  return std::make_shared<RecordingTracerProvider>(cfg);
}

TEST(TraceTest, NoopTracerCarriesNoIDs) {
  auto [ctx, span] = NoopTracerProvider()->GetTracer("")->Start(core::Context::Background(), "x");
  EXPECT_FALSE(span->IsRecording());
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

  auto [child_ctx, child] = tracer->Start(root_ctx, "child");
  EXPECT_EQ(child->GetSpanContext().trace_id, rsc.trace_id);
  EXPECT_NE(child->GetSpanContext().span_id, rsc.span_id);
  auto data = std::dynamic_pointer_cast<RecordedSpan>(child)->Data();
  EXPECT_EQ(data.parent_span_id, rsc.span_id);
  EXPECT_EQ(SpanFromContext(child_ctx), child);
  // Values of a derived context still see the span.
  auto [cctx, cancel] = core::WithCancel(child_ctx);
  EXPECT_EQ(types::ActiveSpan(cctx)->span_id, child->GetSpanContext().span_id);
  cancel();
  EXPECT_EQ(root->GetTracerProvider(), p);
}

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
  std::snprintf(expect, sizeof(expect), "00-0000000000000000%016llx-%016llx-01",
                static_cast<unsigned long long>(span->GetSpanContext().trace_id),
                static_cast<unsigned long long>(span->GetSpanContext().span_id));
  EXPECT_EQ(headers["traceparent"], expect);

  core::Context server = prop->Extract(core::Context::Background(), headers);
  auto [sctx, sspan] = p->GetTracer("")->Start(server, "server");
  EXPECT_EQ(sspan->GetSpanContext().trace_id, span->GetSpanContext().trace_id);
  EXPECT_EQ(std::dynamic_pointer_cast<RecordedSpan>(sspan)->Data().parent_span_id,
            span->GetSpanContext().span_id);
}

TEST(TraceTest, MalformedTraceparentIsIgnored) {
  auto prop = NewTraceContextPropagator();
  for (const char* bad : {"", "00-zz", "00-00000000000000000000000000000000-0000000000000001-01",
                          "00-0000000000000000000000000000000a-0000000000000000-01",
                          "00-0000000000000000000000000000000A-0000000000000001-01",
                          "ff-0000000000000000000000000000000a-0000000000000001-01"}) {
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
  EXPECT_FALSE(std::dynamic_pointer_cast<RecordedSpan>(root)->Data().sampled);
  EXPECT_FALSE(std::dynamic_pointer_cast<RecordedSpan>(child)->Data().sampled);
  never->Shutdown();
  auto [c3, after] = never->GetTracer("")->Start(core::Context::Background(), "late");
  EXPECT_FALSE(after->IsRecording());
  EXPECT_EQ(types::ActiveSpan(c3), nullptr);
}

}  // namespace
}  // namespace vt::instrumentation::trace
