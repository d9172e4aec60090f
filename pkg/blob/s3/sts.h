#pragma once

// Credentials of an assumed IAM role, fetched from STS (AssumeRole) with the configuration's
// own credentials; concurrent refreshes share one STS call and each refresh is logged.

#include <memory>
#include <optional>
#include <string>

#include "pkg/blob/s3/credentials.h"
#include "pkg/instrumentation/scope.h"

namespace vt::blob::s3 {

struct AssumeRoleOptions {
  std::string role_arn;
  std::string session_name;  // empty: "vellumtide-<unix nanos>"
  std::optional<int64_t> duration_minutes;
  std::string external_id;  // sent as ExternalId when not empty
  // Base URL of STS; empty: AWS_ENDPOINT_URL_STS, else https://sts.<region>.amazonaws.com.
  std::string endpoint;
};

// The STS AssumeRole call; every Retrieve asks STS.
CredentialsProviderPtr NewAssumeRoleProvider(const AWSConfig& base, AssumeRoleOptions opts);

// One STS call at a time: callers that arrive while one runs wait for it and share its result.
// The call runs under a deadline of its own, whatever becomes of the caller that started it; a
// caller whose context ends stops waiting with that context's error.
CredentialsProviderPtr NewAssumeRoleProviderWrapper(
    CredentialsProviderPtr provider, std::shared_ptr<const instrumentation::Scope> scope);

// A copy of cfg whose credentials are those of the role. A duration text that is not a whole
// number fails with "error parsing assumeRoleDurationMinutes: %s, err: %w" and cfg unchanged.
core::Result<AWSConfig> EnrichConfigWithAssumeRole(
    const AWSConfig& cfg, std::shared_ptr<const instrumentation::Scope> scope,
    const std::string& assume_role_arn, const std::string& maybe_assume_role_minutes);

// Parses an AssumeRole answer.
core::Result<Credentials> ParseAssumeRoleResponse(std::string_view xml);

}  // namespace vt::blob::s3
