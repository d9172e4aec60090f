/*
 * Chooses and builds the DynamoDB client for a deployment environment. Control starts in
 * GetDynamodbClient: a local environment goes to LocalClient with the endpoint from a process
 * variable, an "aws" provider goes to ProductionClient, and other providers get an error.
 * ProductionClient loads the default AWS configuration and, when a role is set, goes on with the
 * configuration enriched for that role. Failures are returned as results, not thrown.
 */
#include "pkg/blob/dynamodb/clients.h"

#include <cstdlib>

#include "pkg/blob/s3/sts.h"
#include "pkg/core/sprintf.h"

namespace vt::blob::dynamodb {

namespace {

// getenv returns null for an unset variable, and a std::string must not be built from null, hence
// the fallback.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

Result<ClientPtr> LocalClient(const std::string& endpoint) {
  if (endpoint.rfind("http://", 0) != 0 && endpoint.rfind("https://", 0) != 0) {
    return core::Errorf("local dynamodb(%s) unable to load config, err: %w", endpoint,
                        Error("the endpoint must be an http or https URL"));
  }
  s3::Credentials c;
  c.access_key_id = "local";
  c.secret_access_key = "local";
  c.session_token = "local";
  c.source = "StaticCredentials";
  ClientOptions o;
  o.region = "local";
  o.endpoint = endpoint;
  o.credentials = s3::NewStaticProvider(c);
  return std::make_shared<Client>(std::move(o));
}

Result<ClientPtr> ProductionClient(const core::Context&, const deployment::Environment& env,
                                   std::shared_ptr<const instrumentation::Scope> scope) {
  // Checked here as well as in GetDynamodbClient, because this function is public and can be
  // called directly.
  if (env.Region.CloudProvider.String() != "aws") {
    return Error("production dynamodb client cannot be instantiated outside a AWS environment");
  }
  auto cfg = s3::LoadDefaultConfig(env.Region.Name, nullptr);
  if (!cfg.ok())
    return core::Errorf("production dynamodb unable to load config, err: %w", cfg.error());
  s3::AWSConfig use = *cfg;
  if (std::string role = Env(kAssumeRoleARNEnv); !role.empty()) {
    auto enriched =
        s3::EnrichConfigWithAssumeRole(use, std::move(scope), role, Env(kAssumeRoleDurationEnv));
    if (!enriched.ok()) return core::Errorf("error preparing configuration: %w", enriched.error());
    use = *enriched;
    // The caching provider wraps the role's credentials; without a role, the loaded provider is
    // used as it is.
    use.credentials = s3::NewCachingProvider(use.credentials);
  }
  ClientOptions o;
  o.region = use.region;
  o.credentials = use.credentials;
  o.http = use.http;
  // An endpoint override for DynamoDB-compatible services, as other AWS clients honour it.
  o.endpoint = Env("AWS_ENDPOINT_URL_DYNAMODB");
  return std::make_shared<Client>(std::move(o));
}

Result<ClientPtr> GetDynamodbClient(const core::Context& ctx, const deployment::Environment& env,
                                    std::shared_ptr<const instrumentation::Scope> scope) {
  if (env.IsLocal) {
    std::string endpoint = Env(kLocalEndpointEnv);
    if (endpoint.empty()) {
      return Error(core::Sprintf(
          "no deployment environment is configured and %s is not set: set it to the URL of the "
          "local DynamoDB-compatible server (for example http://127.0.0.1:8000)",
          kLocalEndpointEnv));
    }
    return LocalClient(endpoint);
  }
  if (env.Region.CloudProvider.String() == "aws") return ProductionClient(ctx, env, scope);
  return Error("Can only use DynamoDB bucket with AWS cloud provider");
}

}  // namespace vt::blob::dynamodb
