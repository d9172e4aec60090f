#pragma once

// One control-plane call: a protobuf request POSTed with the agent's build headers and the
// remaining time budget; the raw answer comes back with its status and a retry verdict.

#include <map>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/timefmt.h"
#include "pkg/xhttp/client.h"

namespace google::protobuf {
class MessageLite;
}

namespace vt::xhttp {

// The header under which callers put the agent's API key in ExtraHeaders.
inline constexpr const char* VellumtideApiKeyHeader = "vellumtide-api-key";

// Answers larger than this are refused rather than read into memory.
inline constexpr int64_t kMaxProtoAnswerBytes = int64_t{256} << 20;

struct ProtoOverHTTPOptions {
  // Sent as given, before the build and time-budget headers, which replace entries of the
  // same name.
  std::map<std::string, std::string> ExtraHeaders;
  // The largest answer read into memory.
  int64_t MaxAnswerBytes = kMaxProtoAnswerBytes;
};

struct ProtoOverHTTPResult {
  // The answer body; set only on success (it may be empty).
  std::string respB;
  core::Error err;
  // Whether the failure may be retried: no answer at all, an unreadable 200 answer, status 429
  // or 500 and above. True on success.
  bool errRetryable = true;
  // The answer's status; 0 when none arrived.
  int httpStatusCode = 0;
};

// POSTs req to url with "Content-Type: application/protobuf". Status 200 is success; every
// other status fails with "backend error, status code: %d, err: %s". An answer above
// MaxAnswerBytes fails, not retryable. Keeps no state; safe from any number of tasks.
core::Task<ProtoOverHTTPResult> ProtoOverHTTP(const core::Context& ctx,
                                              const google::protobuf::MessageLite& req,
                                              Client& client, std::string url,
                                              const ProtoOverHTTPOptions& opts);

// The commit time as sent in "vellumtide-git-time": "2024-01-02 03:04:05 +0000 UTC", with
// fractional seconds only when not zero; no time gives "0001-01-01 00:00:00 +0000 UTC".
std::string FormatGitTime(const std::optional<core::WallTime>& t);

// The time budget header value: whole milliseconds left, truncated.
std::string TimeoutMillisText(core::Duration left);

}  // namespace vt::xhttp
