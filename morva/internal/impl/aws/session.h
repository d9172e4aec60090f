#pragma once

// The AWS client configuration of a component, made once from its session fields (`region`,
// `endpoint`, `credentials`): the region, the base endpoint and the credentials provider its
// service clients sign with.
//
// Credential sources, strongest first: `from_ec2_role`; `role` (assumed through STS with what
// the lower sources give, with `role_external_id` when set); `profile`; static `id`, `secret`
// and `token`; the default chain (environment, shared files, container and instance metadata).
//
// The agent's own identity is what the default chain, a `profile` of the host's shared files
// and `from_ec2_role` yield. A process that runs configurations written by others (managed
// pipelines) sets the identity rule so that such configurations cannot act as the agent: they
// are refused unless the operator allows it, and a custom `endpoint` never receives requests
// signed with the agent's identity unless that is allowed as well.

#include <memory>
#include <string>

#include "morva/public/service/config.h"
#include "pkg/blob/s3/client.h"
#include "pkg/blob/s3/credentials.h"
#include "pkg/core/clock.h"
#include "pkg/core/result.h"
#include "pkg/xhttp/address_guard.h"
#include "pkg/xhttp/client.h"

namespace morva::impl::aws {

struct IdentityRule {
  // Configurations come from tenants, not from the operator of this process.
  bool tenant_configurations = false;
  // Tenant configurations may use the agent's own identity.
  bool allow_agent_identity = false;
  // ... and send requests so signed to a custom `endpoint`.
  bool allow_agent_identity_on_custom_endpoint = false;
};

// The rule of every later GetSession in this process; the default rule allows everything.
void SetIdentityRule(IdentityRule rule);
IdentityRule CurrentIdentityRule();

struct Session {
  std::string region;
  std::string endpoint;  // empty: the service's AWS endpoint
  vt::blob::s3::CredentialsProviderPtr credentials;
  std::shared_ptr<vt::xhttp::Client> http;
  // The credentials are the agent's own (default chain, profile or instance role).
  bool agent_identity = false;
  // A short name of where the credentials come from, for errors and logs.
  std::string source;
  // The stream's connect-time address guard, which `http` keeps to; a client made for the
  // session elsewhere (vt::xhttp::NewGuardedDefaultClient) keeps to it too.
  vt::xhttp::AddressGuard address_guard;

  vt::blob::s3::AWSConfig Config() const;
};

struct SessionOptions {
  std::shared_ptr<vt::xhttp::Client> http;  // null: a default client
  vt::core::Clock* clock = &vt::core::SystemClock();
};

// The session of the node holding the session fields (a component's root or a wrapping object).
// A field that cannot be read counts as empty. Fails when the identity rule refuses the
// credentials, or when the region cannot be resolved.
vt::core::Result<Session> GetSession(const pub::service::ParsedConfig& conf,
                                     const SessionOptions& opts = {});

// The identity rule's refusal of the session, if any.
vt::core::Error CheckIdentity(const Session& s);

// The session with another base endpoint (none given: the same), checked by the identity rule
// as GetSession checks the session's own.
vt::core::Result<Session> SessionWithEndpoint(const Session& s, std::string endpoint);

// An S3 client of the session, with path-style addressing when asked for.
std::shared_ptr<vt::blob::s3::Client> NewS3Client(const Session& s, bool path_style);

// A signed integer field widened to 64 bits; a getter error gives 0 and that error.
vt::core::Result<int64_t> int64Field(const pub::service::ParsedConfig& conf,
                                     const pub::service::ParsedConfig::Path& path);

}  // namespace morva::impl::aws
