#pragma once

// Settings of the schema registry behind schema validation, checked for consistency and turned
// into the registry client's options before any network use.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/core/timefmt.h"
#include "pkg/kafka/server/server_config.h"

struct ssl_ctx_st;

namespace vt::kafka::schemaregistry {

struct BasicAuth {
  std::string Username;
  std::string Password;  // a credential: never logged
};

// The HTTP client of a registry reached over TLS.
struct TLSHTTPClientSettings {
  core::Duration RequestTimeout = std::chrono::seconds(5);
  core::Duration DialTimeout = std::chrono::seconds(30);
  core::Duration DialKeepAlive = std::chrono::seconds(30);
  core::Duration TLSHandshakeTimeout = std::chrono::seconds(10);
  int MaxIdleConns = 100;
  int MaxIdleConnsPerHost = 100;
  core::Duration IdleConnTimeout = std::chrono::seconds(90);
  bool ProxyFromEnvironment = true;
  bool AttemptHTTP2 = true;
};

// What the registry client is built from.
struct SchemaRegistryClientOptions {
  std::vector<std::string> URLs;
  std::optional<BasicAuth> Auth;
  // Present when TLS is configured: the client's TLS configuration (client certificate when
  // one was given; the CA file's certificates as the only roots when one was given, else the
  // system roots) and its HTTP client settings.
  std::shared_ptr<ssl_ctx_st> TLSConfig;
  std::optional<TLSHTTPClientSettings> HTTPClient;
};

// A client of the schema-registry HTTP interface, as its users receive it.
class SchemaRegistryClient {
 public:
  explicit SchemaRegistryClient(SchemaRegistryClientOptions options)
      : options_(std::move(options)) {}
  const SchemaRegistryClientOptions& Options() const { return options_; }

 private:
  SchemaRegistryClientOptions options_;
};

struct ExternalSchemaRegistryConfig {
  std::string SchemaRegistryURL;
  std::optional<server::TLSState> TLSState;
  std::string Username;
  std::string Password;

  core::Result<std::shared_ptr<SchemaRegistryClient>> ToSchemaRegistryClient() const;
};

// A URL without "http://" or "https://" gets "http://" in front.
std::string SchemaRegistryURLWithScheme(const std::string& url);

}  // namespace vt::kafka::schemaregistry
