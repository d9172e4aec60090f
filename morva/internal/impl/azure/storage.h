#pragma once

// What the Azure Storage components share: the credential fields, the choice of credentials
// (connection string, shared key, SAS token, the default credential), the storage emulator's
// connection string, and one signed REST client per service.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/public/service/config.h"
#include "morva/public/service/resources.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/xhttp/address_guard.h"
#include "pkg/xhttp/client.h"

namespace morva::impl::azure {

namespace svc = pub::service;

enum class Service { kBlob, kQueue, kTable };

// The emulator account's published key, used only for "UseDevelopmentStorage=true;".
inline constexpr const char* kDevStoreAccount = "devstoreaccount1";
inline constexpr const char* kDevStoreKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
// The process environment.
EnvLookup ProcessEnv();

// The authentication paragraph of the queue components and the table output.
inline constexpr const char* kShortAuthDocs =
    "Only one authentication method is required, `storage_connection_string` or "
    "`storage_account` and `storage_access_key`. If both are set then the "
    "`storage_connection_string` is given priority.";

// The common config spec: categories and the four credential fields, with the lint rule on
// connection strings without an account.
svc::ConfigSpec azureComponentSpec();

// The connection string to use: the emulator's for "UseDevelopmentStorage=true;" (ports from
// AZURITE_BLOB_ENDPOINT_PORT, AZURITE_QUEUE_ENDPOINT_PORT, AZURITE_TABLE_ENDPOINT_PORT), and
// ";AccountName=" + account appended when it names no account.
std::string parseStorageConnectionString(std::string cs, const std::string& account,
                                         const EnvLookup& env = ProcessEnv());

// The status and error code of an answer the service refused.
class ResponseError final : public vt::core::ErrorPayload {
 public:
  ResponseError(int status, std::string code) : status_(status), code_(std::move(code)) {}
  int Status() const { return status_; }
  const std::string& Code() const { return code_; }

 private:
  int status_;
  std::string code_;
};
// The response error err itself carries (not one it wraps), or null.
const ResponseError* DirectResponseError(const vt::core::Error& err);
// The first response error along err's chain, or null.
const ResponseError* AnyResponseError(const vt::core::Error& err);

// The text with the value of every "sig=" query parameter replaced by "REDACTED".
std::string RedactSAS(std::string text);

// An OAuth access token for a scope, refreshed before it expires.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual vt::core::Task<vt::core::Result<std::string>> Token(vt::core::Context ctx) = 0;
};

// The part of the default credential chain this system has: a client secret from the
// environment (AZURE_TENANT_ID, AZURE_CLIENT_ID, AZURE_CLIENT_SECRET, AZURE_AUTHORITY_HOST),
// then managed identity (IDENTITY_ENDPOINT with IDENTITY_HEADER, else the instance metadata
// endpoint, AZURE_POD_IDENTITY_AUTHORITY_HOST replacing its address). Fails only when the
// environment names a source half way (a tenant without a client id, a malformed address), or
// when the configurations of this process come from tenants and may not use it (below).
vt::core::Result<std::shared_ptr<TokenSource>> DefaultCredential(
    const std::string& scope, std::shared_ptr<vt::xhttp::Client> http, const EnvLookup& env,
    vt::core::Clock* clock);

// The default credential is this agent's own identity: when the component configurations of this
// process come from tenants (managed pipelines), their components may not use it, and would send
// its tokens where a tenant's endpoint says, unless `allowed`. Set once at start-up; by default
// every configuration is the operator's.
void SetTenantConfigurations(bool tenant_configurations, bool allowed);

// A client dialling only where the guard lets it; null (the default client) when the guard is
// off.
std::shared_ptr<vt::xhttp::Client> GuardedClient(const vt::xhttp::AddressGuard& guard);

struct ClientSettings {
  Service service = Service::kBlob;
  std::string account;
  std::string key;        // decoded account key; empty without one
  std::string sas;        // query text without "?"; empty without one
  std::string origin;     // scheme://host[:port]
  std::string base_path;  // "/devstoreaccount1" for path-style (emulator) addresses, else ""
  std::shared_ptr<TokenSource> token;
  std::shared_ptr<vt::xhttp::Client> http;
  vt::core::Clock* clock = &vt::core::SystemClock();
  svc::Logger log;
  vt::core::Duration request_timeout = std::chrono::seconds(60);
};

using Query = std::vector<std::pair<std::string, std::string>>;

// A REST client of one storage service of one account. Every request is signed (shared key),
// carries the SAS token or a bearer token, is bounded by the request time-out and is logged at
// trace level with its SAS signature redacted.
class StorageClient {
 public:
  explicit StorageClient(ClientSettings s);

  struct Call {
    std::string method = "GET";
    std::string path;  // below the account, escaped: "/container/blob"
    Query query;
    vt::xhttp::Header header;
    std::string body;
    bool stream = false;
    std::optional<int64_t> max_response_bytes;
  };
  // The answer, whatever its status; the error only when none arrived.
  vt::core::Task<vt::core::Result<vt::xhttp::Response>> Send(vt::core::Context ctx, Call call);
  // An error for an answer the service refused: "<op>: status <n> <code>: <message>", carrying
  // a ResponseError.
  vt::core::Error ErrorFrom(std::string_view op, const vt::xhttp::Response& resp) const;

  const ClientSettings& Settings() const { return s_; }
  const svc::Logger& Log() const { return s_.log; }

 private:
  std::pair<vt::core::Context, vt::core::CancelFunc> Bounded(const vt::core::Context& ctx,
                                                             bool stream) const;
  ClientSettings s_;
};

struct BlobClient {
  std::shared_ptr<StorageClient> client;
  bool container_scoped = false;
};

// The clients of the three services from a component's credential fields, under the stream's
// address guard. `log` is the component's logger, for the request log.
vt::core::Result<BlobClient> blobStorageClientFromParsed(const svc::ParsedConfig& conf,
                                                         const std::string& container,
                                                         const svc::Logger& log);
vt::core::Result<std::shared_ptr<StorageClient>> queueServiceClientFromParsed(
    const svc::ParsedConfig& conf, const svc::Logger& log);
vt::core::Result<std::shared_ptr<StorageClient>> tablesServiceClientFromParsed(
    const svc::ParsedConfig& conf, const svc::Logger& log);

// The same from the values, for tests and callers with their own environment.
struct Credentials {
  std::string connection_string, account, access_key, sas_token;
};
// Under an enabled guard the client dials no address the guard rules out.
vt::core::Result<BlobClient> NewStorageClient(Service service, const Credentials& c,
                                              const std::string& container, const svc::Logger& log,
                                              const EnvLookup& env,
                                              const vt::xhttp::AddressGuard& guard = {});

// Small text helpers the Azure components share.
std::string Lower(std::string s);
// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate(vt::core::WallTime t);
// Seconds since the epoch of an HTTP date, or none.
std::optional<int64_t> ParseHTTPDate(const std::string& text);
// "2006-01-02T15:04:05Z".
std::string RFC3339(int64_t unix_seconds);
// The key=value pieces of a connection string, keys in lower case.
std::map<std::string, std::string> ConnectionStringParts(const std::string& cs);
// The user-defined metadata of an answer (x-ms-meta-*), names in lower case; empty values are
// left out.
std::map<std::string, std::string> UserMetadata(const vt::xhttp::Header& h);

// Percent-encoding of one path segment (or a whole path with keep_slash), and query values.
std::string Escape(std::string_view s, bool keep_slash = false);

}  // namespace morva::impl::azure
