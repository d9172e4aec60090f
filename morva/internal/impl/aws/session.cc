/*
 * Builds a component's AWS session from its parsed fields and decides whether the resulting
 * credentials may be used. GetSession starts from the default chain and lets each stronger source
 * overwrite the weaker one, keeping the credentials, their description and the agent-identity flag
 * in step. CheckIdentity then judges the finished session against a process-wide rule kept behind
 * a mutex, and SessionWithEndpoint repeats that check when the endpoint changes. The rule is read
 * at check time, so it has to be set before the sessions it should govern are built.
 */
#include "morva/internal/impl/aws/session.h"

#include <mutex>
#include <utility>

#include "morva/public/service/resources.h"
#include "pkg/blob/s3/sts.h"
#include "pkg/core/sprintf.h"
#include "pkg/xhttp/guarded_client.h"

namespace morva::impl::aws {

namespace {

namespace s3 = vt::blob::s3;
using pub::service::ParsedConfig;
using vt::core::Error;
using vt::core::Result;

std::mutex ruleMu;
IdentityRule rule;  // guarded by ruleMu

std::string StringOr(const ParsedConfig& conf, const ParsedConfig::Path& path) {
  if (!conf.Contains(path)) return "";
  Result<std::string> v = conf.FieldString(path);
  return v.ok() ? *v : "";
}

bool BoolOr(const ParsedConfig& conf, const ParsedConfig::Path& path) {
  if (!conf.Contains(path)) return false;
  Result<bool> v = conf.FieldBool(path);
  return v.ok() && *v;
}

}  // namespace

void SetIdentityRule(IdentityRule r) {
  std::lock_guard<std::mutex> l(ruleMu);
  rule = r;
}

IdentityRule CurrentIdentityRule() {
  std::lock_guard<std::mutex> l(ruleMu);
  return rule;
}

// The endpoint is not part of this configuration, so whoever needs it must pass it separately, as
// GetSession does for the role provider.
s3::AWSConfig Session::Config() const {
  s3::AWSConfig c;
  c.region = region;
  c.credentials = credentials;
  c.http = http;
  return c;
}

Result<Session> GetSession(const ParsedConfig& conf, const SessionOptions& opts) {
  // The stream's address guard: a custom endpoint of a configuration from outside reaches no
  // local or metadata address.
  vt::xhttp::AddressGuard guard = pub::service::ClientAddressGuard(conf);
  std::shared_ptr<vt::xhttp::Client> http =
      opts.http ? opts.http : vt::xhttp::NewGuardedDefaultClient(guard);
  VT_ASSIGN_OR_RETURN(s3::AWSConfig loaded,
                      s3::LoadDefaultConfig(StringOr(conf, {"region"}), http));
  Session s;
  s.address_guard = guard;
  s.region = loaded.region;
  s.http = http;
  s.credentials = loaded.credentials;
  // Only the static branch below clears this flag. A role leaves it as found, so a role over
  // static keys is not the agent's identity, while one over the default chain is.
  s.agent_identity = true;
  s.source = "the default credentials chain";

  const std::string profile = StringOr(conf, {"credentials", "profile"});
  const std::string id = StringOr(conf, {"credentials", "id"});
  if (!profile.empty()) {
    s.credentials = s3::NewSharedFilesProvider(profile);
    s.source = vt::core::Sprintf("the shared files' profile %q", profile);
  } else if (!id.empty()) {
    s3::Credentials c;
    c.access_key_id = id;
    c.secret_access_key = StringOr(conf, {"credentials", "secret"});
    c.session_token = StringOr(conf, {"credentials", "token"});
    c.source = "StaticCredentials";
    // The id alone selects this branch: a missing secret or token becomes an empty string, and the
    // default chain is not used as a fallback.
    s.credentials = s3::NewStaticProvider(std::move(c));
    s.agent_identity = false;
    s.source = "static credentials";
  }
  s.endpoint = StringOr(conf, {"endpoint"});
  while (!s.endpoint.empty() && s.endpoint.back() == '/') s.endpoint.pop_back();

  const std::string role = StringOr(conf, {"credentials", "role"});
  if (!role.empty()) {
    s3::AssumeRoleOptions ro;
    ro.role_arn = role;
    ro.endpoint = s.endpoint;
    ro.external_id = StringOr(conf, {"credentials", "role_external_id"});
    // Config() copies the credentials chosen so far before the assignment replaces them, so the
    // STS call is signed by the weaker source.
    s.credentials =
        s3::NewCachingProvider(s3::NewAssumeRoleProvider(s.Config(), std::move(ro)), *opts.clock);
    s.source = vt::core::Sprintf("the role %q assumed with %s", role, s.source);
  }
  if (BoolOr(conf, {"credentials", "from_ec2_role"})) {
    s.credentials = s3::NewCachingProvider(s3::NewInstanceMetadataProvider(http), *opts.clock);
    // Set again because static keys may have cleared it above.
    s.agent_identity = true;
    s.source = "the EC2 instance role";
  }

  VT_RETURN_IF_ERROR(CheckIdentity(s));
  return s;
}

Error CheckIdentity(const Session& s) {
  const IdentityRule r = CurrentIdentityRule();
  if (r.tenant_configurations && s.agent_identity) {
    if (!r.allow_agent_identity) {
      return vt::core::Errorf(
          "AWS credentials from %s would act as this agent's own identity, which pipelines run "
          "for others may not use: give static credentials (id and secret) in `credentials`",
          s.source);
    }
    if (!s.endpoint.empty() && !r.allow_agent_identity_on_custom_endpoint) {
      return vt::core::Errorf(
          "AWS credentials from %s are this agent's own identity and may not sign requests to "
          "the custom endpoint %q",
          s.source, s.endpoint);
    }
  }
  return Error();
}

Result<Session> SessionWithEndpoint(const Session& s, std::string endpoint) {
  // No endpoint given means nothing changed, so the session is returned without a second check.
  if (endpoint.empty()) return s;
  Session out = s;
  out.endpoint = std::move(endpoint);
  while (!out.endpoint.empty() && out.endpoint.back() == '/') out.endpoint.pop_back();
  VT_RETURN_IF_ERROR(CheckIdentity(out));
  return out;
}

std::shared_ptr<s3::Client> NewS3Client(const Session& s, bool path_style) {
  s3::ClientOptions o;
  o.region = s.region;
  o.endpoint = s.endpoint;
  o.path_style = path_style;
  o.credentials = s.credentials;
  o.http = s.http;
  return std::make_shared<s3::Client>(std::move(o));
}

Result<int64_t> int64Field(const ParsedConfig& conf, const ParsedConfig::Path& path) {
  Result<int64_t> v = conf.FieldInt(path);
  if (!v.ok()) return v.error();
  return *v;
}

}  // namespace morva::impl::aws
