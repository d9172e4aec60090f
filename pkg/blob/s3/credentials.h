#pragma once

// AWS credentials providers and the default configuration: environment, shared files,
// container and instance metadata endpoints, first success wins, cached until shortly before
// they expire.

#include <memory>
#include <string>
#include <vector>

#include "pkg/blob/s3/sigv4.h"
#include "pkg/core/clock.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/xhttp/client.h"

namespace vt::blob::s3 {

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual core::Task<core::Result<Credentials>> Retrieve(core::Context ctx) = 0;
};
using CredentialsProviderPtr = std::shared_ptr<CredentialsProvider>;

CredentialsProviderPtr NewStaticProvider(Credentials c);
// AWS_ACCESS_KEY_ID (or AWS_ACCESS_KEY), AWS_SECRET_ACCESS_KEY (or AWS_SECRET_KEY),
// AWS_SESSION_TOKEN.
CredentialsProviderPtr NewEnvProvider();
// AWS_SHARED_CREDENTIALS_FILE (~/.aws/credentials) then AWS_CONFIG_FILE (~/.aws/config), the
// profile given, else AWS_PROFILE, else "default".
CredentialsProviderPtr NewSharedFilesProvider(std::string profile = "");
// AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI (loopback, the container hosts or https
// only), with AWS_CONTAINER_AUTHORIZATION_TOKEN(_FILE).
CredentialsProviderPtr NewContainerProvider(std::shared_ptr<xhttp::Client> http);
// The instance metadata service (session token first), unless AWS_EC2_METADATA_DISABLED.
CredentialsProviderPtr NewInstanceMetadataProvider(std::shared_ptr<xhttp::Client> http);
CredentialsProviderPtr NewChainProvider(std::vector<CredentialsProviderPtr> providers);
// Keeps the inner provider's credentials until 5 minutes before they expire.
CredentialsProviderPtr NewCachingProvider(CredentialsProviderPtr inner,
                                          core::Clock& clock = core::SystemClock());
CredentialsProviderPtr NewDefaultCredentialsChain(std::shared_ptr<xhttp::Client> http);

// Parses the credential answer of the container and instance endpoints.
core::Result<Credentials> ParseCredentialsJSON(std::string_view body, std::string source);

// The configuration a client is made from.
struct AWSConfig {
  std::string region;
  CredentialsProviderPtr credentials;
  std::shared_ptr<xhttp::Client> http;
};

// Region from the override, AWS_REGION, AWS_DEFAULT_REGION, the shared config file, else
// "us-east-1"; credentials from the default chain.
core::Result<AWSConfig> LoadDefaultConfig(const std::string& region_override,
                                          std::shared_ptr<xhttp::Client> http);

}  // namespace vt::blob::s3
