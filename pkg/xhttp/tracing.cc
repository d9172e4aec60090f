/*
 * Wraps another round tripper so that a request runs inside a client span. The span takes its
 * attributes from the request, its context goes into the request headers, the parent does the
 * exchange, and the outcome is recorded before the span ends. The parent's result is returned
 * unchanged.
 */
#include <map>

#include "pkg/instrumentation/trace/trace.h"
#include "pkg/logging/attr.h"
#include "pkg/xhttp/client.h"
#include "pkg/xhttp/url.h"

namespace vt::xhttp {
namespace {

// A client span per request, its trace context propagated in the request headers.
class TracingRoundTripper : public RoundTripper {
 public:
  explicit TracingRoundTripper(std::shared_ptr<RoundTripper> parent) : parent_(std::move(parent)) {}

  core::Task<core::Result<Response>> RoundTrip(const core::Context& ctx, Request req) override {
    auto tracer = instrumentation::trace::GetTracerProvider()->GetTracer("vt/xhttp");
    std::vector<logging::Attr> attrs = {logging::StringAttr("http.method", req.method),
                                        logging::StringAttr("http.url", req.url)};
    // A URL that does not parse costs only the two peer attributes; the request still goes to the
    // parent.
    if (auto u = ParseURL(req.url); u.ok()) {
      attrs.push_back(logging::StringAttr("net.peer.name", u->host));
      attrs.push_back(logging::Int64Attr("net.peer.port", u->port));
    }
    auto started = tracer->Start(ctx, "HTTP " + req.method, std::move(attrs));
    auto& sctx = started.first;
    auto& span = started.second;
    std::map<std::string, std::string> carrier;
    instrumentation::trace::GetTextMapPropagator()->Inject(sctx, &carrier);
    for (const auto& entry : carrier) req.header.Set(entry.first, entry.second);
    // This copy in the coroutine's frame keeps the wrapped object alive across the suspension,
    // even if this object goes away meanwhile.
    auto parent = parent_;
    auto resp = co_await parent->RoundTrip(sctx, std::move(req));
    if (!resp.ok()) {
      span->RecordError(resp.error());
      span->SetStatus(instrumentation::trace::StatusCode::kError, resp.error().message());
    } else {
      span->SetAttributes({logging::Int64Attr("http.status_code", resp->status)});
      // A 404 marks the span as failed yet is still returned as an ordinary response; a 302 leaves
      // the status unset.
      if (resp->status >= 400) span->SetStatus(instrumentation::trace::StatusCode::kError, "");
    }
    span->End();
    co_return resp;
  }

 private:
  std::shared_ptr<RoundTripper> parent_;
};

}  // namespace

std::shared_ptr<RoundTripper> NewTracingRoundTripper(std::shared_ptr<RoundTripper> parent) {
  return std::make_shared<TracingRoundTripper>(std::move(parent));
}

}  // namespace vt::xhttp
