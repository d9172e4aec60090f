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
// and whatever else the protocol needs. The answer is bounded to 1 MiB.
vt::core::Task<vt::core::Result<vt::xhttp::Response>> SignedPost(const Session& s,
                                                                 vt::core::Context ctx,
                                                                 std::string service,
                                                                 vt::xhttp::Header header,
                                                                 std::string payload);

// As SignedPost, to `escaped_path` below the endpoint ("/2015-03-31/functions/f/invocations",
// each segment already escaped once), signed as the services other than S3 sign paths: escaped
// a second time; the answer is bounded to max_response_bytes.
vt::core::Task<vt::core::Result<vt::xhttp::Response>> SignedPostTo(
    const Session& s, vt::core::Context ctx, std::string service, std::string escaped_path,
    vt::xhttp::Header header, std::string payload, int64_t max_response_bytes);

// Appends "&k=v", both escaped, to a form of the Query protocol.
void AddFormPair(std::string& form, const std::string& k, const std::string& v);

// SQS and SNS refuse attribute names that start or end with ".", hold "..", start with "aws."
// or "amazon." (any case), or hold anything but letters, digits, "_", "-" and ".".
bool IsValidAttributeName(std::string_view key);

// The interpolated field, or none when the configuration leaves it out.
vt::core::Result<std::optional<pub::service::InterpolatedString>> OptionalInterpolated(
    const pub::service::ParsedConfig& conf, const std::string& name);

}  // namespace morva::impl::aws
