// Trace-context headers come from any HTTP client: Extract must never crash, and what it accepts
// must come back out of Inject with the same trace.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "pkg/instrumentation/trace/trace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace trace = vt::instrumentation::trace;
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::map<std::string, std::string> carrier;
  carrier["traceparent"] = in.substr(0, nl);
  if (nl != std::string::npos) carrier["tracestate"] = in.substr(nl + 1);

  static const auto prop = trace::NewTraceContextPropagator();
  static const auto provider =
      std::make_shared<trace::RecordingTracerProvider>(trace::RecordingTracerConfig{});
  vt::core::Context ctx = prop->Extract(vt::core::Context::Background(), carrier);
  const trace::SpanContext* remote = trace::RemoteSpanContextFromContext(ctx);
  auto [span_ctx, span] = provider->GetTracer("")->Start(ctx, "fuzz");
  std::map<std::string, std::string> out;
  prop->Inject(span_ctx, &out);
  const std::string& tp = out["traceparent"];
  if (tp.size() != 55) std::abort();
  if (remote != nullptr) {
    if (!remote->IsValid()) std::abort();
    // The continued trace keeps the whole ID (the header may have led with blanks).
    std::string_view sent = carrier["traceparent"];
    while (!sent.empty() && (sent.front() == ' ' || sent.front() == '\t')) sent.remove_prefix(1);
    if (tp.substr(3, 32) != sent.substr(3, 32)) std::abort();
  }
  return 0;
}
