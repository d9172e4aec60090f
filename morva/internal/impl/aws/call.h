#pragma once

// What the SQS and SNS components share: one SigV4-signed POST to a service endpoint, the rule
// for message attribute names, and optional interpolated fields.

#include <string>
#include <string_view>

#include "morva/internal/impl/aws/session.h"
#include "morva/public/service/interpolated.h"
#include "pkg/core/executor.h"
#include "pkg/xhttp/http.h"

namespace morva::impl::aws {

// POSTs the payload to the session's endpoint, else https://<service>.<region>.amazonaws.com,
// signed for the service with the session's credentials; `header` carries the content type
// and whatever else the protocol needs. The answer is bounded to max_answer_bytes.
vt::core::Task<vt::core::Result<vt::xhttp::Response>> SignedPost(
    const Session& s, vt::core::Context ctx, std::string service, vt::xhttp::Header header,
    std::string payload, int64_t max_answer_bytes = 1 << 20);

// SQS and SNS refuse attribute names that start or end with ".", hold "..", start with "aws."
// or "amazon." (any case), or hold anything but letters, digits, "_", "-" and ".".
bool IsValidAttributeName(std::string_view key);

// The interpolated field, or none when the configuration leaves it out.
vt::core::Result<std::optional<pub::service::InterpolatedString>> OptionalInterpolated(
    const pub::service::ParsedConfig& conf, const std::string& name);

}  // namespace morva::impl::aws
