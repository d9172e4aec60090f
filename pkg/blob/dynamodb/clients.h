#pragma once

// How a DynamoDB bucket gets its client: a local DynamoDB-compatible server at an explicitly
// configured endpoint when no deployment environment is configured, else Amazon DynamoDB in the
// deployment's AWS region, optionally under an assumed role.

#include <memory>
#include <string>

#include "pkg/blob/dynamodb/client.h"
#include "pkg/deployment/environment.h"
#include "pkg/instrumentation/scope.h"

namespace vt::blob::dynamodb {

// The endpoint of the local server ("http://127.0.0.1:8000"). No default: a process without a
// deployment environment must name it, so that it never sends data to whatever listens on a
// local port by accident.
inline constexpr const char* kLocalEndpointEnv = "VELLUMTIDE_DYNAMO_DB_LOCAL_ENDPOINT";
inline constexpr const char* kAssumeRoleARNEnv = "VELLUMTIDE_DYNAMO_DB_ASSUME_ROLE_ARN";
inline constexpr const char* kAssumeRoleDurationEnv =
    "VELLUMTIDE_DYNAMO_DB_ASSUME_ROLE_DURATION_MINUTES";

// A client of the server at `endpoint` (http or https, loopback or not) in region "local" with
// placeholder static credentials.
Result<ClientPtr> LocalClient(const std::string& endpoint);
Result<ClientPtr> ProductionClient(const core::Context& ctx, const deployment::Environment& env,
                                   std::shared_ptr<const instrumentation::Scope> scope);
// Chooses from the environment: local (endpoint from VELLUMTIDE_DYNAMO_DB_LOCAL_ENDPOINT),
// production on "aws", else "Can only use DynamoDB bucket with AWS cloud provider".
Result<ClientPtr> GetDynamodbClient(const core::Context& ctx, const deployment::Environment& env,
                                    std::shared_ptr<const instrumentation::Scope> scope);

}  // namespace vt::blob::dynamodb
