#pragma once

// A small S3 client on the shared HTTP client: SigV4-signed object calls, multipart uploads,
// ranged reads, listing (v2) and presigned URLs. One attempt per call: retries belong to the
// callers.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/blob/s3/credentials.h"
#include "pkg/blob/types.h"
#include "pkg/core/executor.h"

namespace vt::blob::s3 {

struct ClientOptions {
  std::string region = "us-east-1";
  // Base URL of an S3-compatible server ("http://127.0.0.1:9000"); empty for AWS.
  std::string endpoint;
  bool path_style = false;
  CredentialsProviderPtr credentials;
  std::shared_ptr<xhttp::Client> http;
  core::Clock* clock = &core::SystemClock();
};

struct ListPage {
  std::vector<ListEntry> entries;  // objects, then common prefixes as directories
  std::string next_token;          // empty on the last page
};

struct PutOptions {
  std::string content_type;
  Metadata metadata;
  // Further object headers sent as given: Content-Encoding and the other content headers,
  // X-Amz-Tagging, X-Amz-Storage-Class, the encryption and the redirect.
  xhttp::Header headers;
};

// The error of an S3 answer: status and code; not-found answers also wrap ErrNotFound().
class S3ErrorPayload final : public core::ErrorPayload {
 public:
  S3ErrorPayload(int status, std::string code) : status_(status), code_(std::move(code)) {}
  int status() const { return status_; }
  const std::string& code() const { return code_; }

 private:
  int status_;
  std::string code_;
};

class Client {
 public:
  explicit Client(ClientOptions opts);

  core::Task<Error> PutObject(core::Context ctx, std::string bucket, std::string key,
                              std::string body, PutOptions opts);
  core::Task<Result<std::string>> CreateMultipartUpload(core::Context ctx, std::string bucket,
                                                        std::string key, PutOptions opts);
  // The part's ETag.
  core::Task<Result<std::string>> UploadPart(core::Context ctx, std::string bucket, std::string key,
                                             std::string upload_id, int part, std::string body);
  core::Task<Error> CompleteMultipartUpload(core::Context ctx, std::string bucket, std::string key,
                                            std::string upload_id, std::vector<std::string> etags);
  core::Task<Error> AbortMultipartUpload(core::Context ctx, std::string bucket, std::string key,
                                         std::string upload_id);
  // The object's bytes as they arrive. A negative length reads to the end; a range past the end
  // of the object reads nothing.
  core::Task<Result<ReadStreamPtr>> GetObject(core::Context ctx, std::string bucket,
                                              std::string key, int64_t offset, int64_t length);
  core::Task<Result<ObjectAttributes>> HeadObject(core::Context ctx, std::string bucket,
                                                  std::string key);
  // max_keys 0 leaves the page size to the server; start_after lists the keys after it.
  core::Task<Result<ListPage>> ListObjectsV2(core::Context ctx, std::string bucket,
                                             std::string prefix, std::string delimiter,
                                             std::string token, int max_keys = 0,
                                             std::string start_after = "");
  core::Task<Error> DeleteObject(core::Context ctx, std::string bucket, std::string key);
  core::Task<Result<std::string>> Presign(core::Context ctx, std::string bucket, std::string key,
                                          SignedURLOptions opts);

  const ClientOptions& options() const { return opts_; }

 private:
  struct Target {
    std::string url;
    SigningRequest sign;
  };
  Target MakeTarget(const std::string& method, const std::string& bucket, const std::string& key,
                    std::vector<std::pair<std::string, std::string>> query) const;
  // `read` (offset, length) makes it an object read whose answer is streamed.
  core::Task<Result<xhttp::Response>> Send(
      core::Context ctx, std::string method, std::string bucket, std::string key,
      std::vector<std::pair<std::string, std::string>> query, xhttp::Header header,
      std::string body, std::optional<std::pair<int64_t, int64_t>> read = std::nullopt);

  ClientOptions opts_;
};

// The error of a failed S3 answer ("s3: <op>: <status> <code>: <message>").
Error ErrorFromResponse(std::string_view op, const std::string& key, const xhttp::Response& resp);
// Parses a ListObjectsV2 answer.
Result<ListPage> ParseListPage(std::string_view xml);

}  // namespace vt::blob::s3
