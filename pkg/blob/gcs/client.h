#pragma once

// A small Google Cloud Storage client: the JSON API (multipart uploads, media reads with
// ranges, object metadata, listing, deletes) authorised with OAuth 2.0 access tokens obtained by
// exchanging a service account's signed JWT, and V4-signed URLs of the XML API. One attempt per
// call: retries belong to the callers.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/blob/types.h"
#include "pkg/core/clock.h"
#include "pkg/core/executor.h"
#include "pkg/xhttp/client.h"

namespace vt::blob::gcs {

struct ServiceAccount {
  std::string client_email;
  std::string private_key;  // PEM
  std::string token_uri = "https://oauth2.googleapis.com/token";
};

// Parses a service-account key file (type "service_account").
Result<ServiceAccount> ParseServiceAccount(std::string_view json);

// An RS256-signed JWT bearer assertion for the token endpoint.
Result<std::string> MakeJWT(const ServiceAccount& sa, const std::string& scope, core::WallTime now);

struct ClientOptions {
  // Base URL of the JSON API host ("https://storage.googleapis.com").
  std::string endpoint = "https://storage.googleapis.com";
  ServiceAccount account;
  std::shared_ptr<xhttp::Client> http;
  core::Clock* clock = &core::SystemClock();
};

struct ListPage {
  std::vector<ListEntry> entries;
  std::string next_token;
};

struct PutOptions {
  std::string content_type;
  Metadata metadata;
};

class Client {
 public:
  explicit Client(ClientOptions opts);

  core::Task<Error> Insert(core::Context ctx, std::string bucket, std::string name,
                           std::string body, PutOptions opts);
  // The object's bytes as they arrive. A negative length reads to the end; a range that starts
  // at or past the end reads nothing.
  core::Task<Result<ReadStreamPtr>> Read(core::Context ctx, std::string bucket, std::string name,
                                         int64_t offset, int64_t length);
  core::Task<Result<ObjectAttributes>> Get(core::Context ctx, std::string bucket, std::string name);
  core::Task<Result<ListPage>> List(core::Context ctx, std::string bucket, std::string prefix,
                                    std::string delimiter, std::string token);
  core::Task<Error> Delete(core::Context ctx, std::string bucket, std::string name);
  // A V4-signed URL of the XML API host.
  Result<std::string> SignedURL(const std::string& bucket, const std::string& name,
                                const SignedURLOptions& opts) const;

  // The current access token, fetched anew shortly before it expires.
  core::Task<Result<std::string>> Token(core::Context ctx);

 private:
  // `read` (offset, length) makes it an object read whose answer is streamed.
  core::Task<Result<xhttp::Response>> Send(
      core::Context ctx, std::string method, std::string url, xhttp::Header header,
      std::string body, std::optional<std::pair<int64_t, int64_t>> read = std::nullopt);

  ClientOptions opts_;
  std::mutex mu_;
  std::string token_;
  core::WallTime token_expiry_{};
};

// Parses an object resource of the JSON API.
Result<ObjectAttributes> ParseObject(std::string_view json, std::string* name = nullptr);

}  // namespace vt::blob::gcs
