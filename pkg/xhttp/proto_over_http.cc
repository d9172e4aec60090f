#include "pkg/xhttp/proto_over_http.h"

#include <google/protobuf/message_lite.h>

#include <ctime>

#include "pkg/build/build_info.h"
#include "pkg/core/sprintf.h"
#include "pkg/xhttp/url.h"

namespace vt::xhttp {

std::string FormatGitTime(const std::optional<core::WallTime>& t) {
  if (!t) return "0001-01-01 00:00:00 +0000 UTC";
  auto ns = t->time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, 9 - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + " +0000 UTC";
}

std::string TimeoutMillisText(core::Duration left) {
  return std::to_string(left.count() / 1'000'000);
}

core::Task<ProtoOverHTTPResult> ProtoOverHTTP(const core::Context& ctx,
                                              const google::protobuf::MessageLite& req,
                                              Client& client, std::string url,
                                              const ProtoOverHTTPOptions& opts) {
  ProtoOverHTTPResult out;
  Request hreq;
  if (!req.SerializeToString(&hreq.body)) {
    out.err = core::Errorf("error marshaling request: %w",
                           core::Error("failed to serialize " + req.GetTypeName()));
    out.errRetryable = false;
    co_return out;
  }
  if (auto parsed = ParseURL(url); !parsed.ok()) {
    out.err = core::Errorf("error creating new HTTP request: %w", parsed.error());
    out.errRetryable = false;
    co_return out;
  }
  hreq.method = "POST";
  hreq.url = url;
  hreq.max_response_bytes = opts.MaxAnswerBytes;
  hreq.header.Set("Content-Type", "application/protobuf");
  for (const auto& extra : opts.ExtraHeaders) hreq.header.Set(extra.first, extra.second);
  hreq.header.Set("vellumtide-git-commit", build::VcsRevision());
  hreq.header.Set("vellumtide-git-time", FormatGitTime(build::VcsTime()));
  hreq.header.Set("vellumtide-go-arch", build::GOARCH());
  hreq.header.Set("vellumtide-go-os", build::GOOS());
  if (auto deadline = ctx.Deadline()) {
    core::Duration left = *deadline - core::SystemClock().Now();
    if (left <= core::Duration(0)) {
      core::WallTime wall = core::SystemClock().WallNow() + left;
      out.err =
          core::Errorf("deadline has already been reached: %s", core::FormatRFC3339Nano(wall));
      out.errRetryable = false;
      co_return out;
    }
    hreq.header.Set("vellumtide-timeout-ms", TimeoutMillisText(left));
  }

  auto resp = co_await client.Do(ctx, std::move(hreq));
  if (!resp.ok()) {
    out.err = core::Errorf("error communicating with backend: %w", resp.error());
    out.errRetryable = true;
    co_return out;
  }
  out.httpStatusCode = resp->status;
  if (resp->status == 200) {
    if (resp->body_error) {
      out.err = core::Errorf("error reading entire response from backend: %w", resp->body_error);
      // An answer over the cap comes back the same on every attempt.
      out.errRetryable = !core::Is(resp->body_error, ErrBodyTooLarge());
      co_return out;
    }
    out.respB = std::move(resp->body);
    out.errRetryable = true;
    co_return out;
  }
  // An unreadable error body stays attached, so that an answer over its cap is recognised.
  out.err =
      resp->body_error
          ? core::Errorf("backend error, status code: %d, err: %w", resp->status, resp->body_error)
          : core::Errorf("backend error, status code: %d, err: %s", resp->status, resp->body);
  out.errRetryable = resp->status == 429 || resp->status >= 500;
  co_return out;
}

}  // namespace vt::xhttp
