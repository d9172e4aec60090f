#pragma once

// A small Azure Blob Storage client over the REST API: Shared Key signing or a SAS token, block
// blobs (one-shot puts, staged blocks and block lists), ranged reads, properties, listing,
// deletes, and service SAS URLs.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/blob/types.h"
#include "pkg/core/clock.h"
#include "pkg/core/executor.h"
#include "pkg/xhttp/client.h"

namespace vt::blob::azblob {

inline constexpr const char* kAPIVersion = "2021-08-06";

struct ClientOptions {
  std::string account;
  // The account key (base64, as the portal shows it); empty when a SAS token is used.
  std::string key;
  // A SAS token ("sv=...&sig=..."), used instead of the key when set.
  std::string sas_token;
  // Base URL of the account ("https://<account>.blob.core.windows.net", or an emulator's
  // "http://127.0.0.1:10000/<account>").
  std::string endpoint;
  std::shared_ptr<xhttp::Client> http;
  core::Clock* clock = &core::SystemClock();
};

struct PutOptions {
  std::string content_type;
  Metadata metadata;
};

struct ListPage {
  std::vector<ListEntry> entries;
  std::string next_marker;
};

// The status and error code of a failed answer; not-found answers also wrap ErrNotFound().
class APIErrorPayload final : public core::ErrorPayload {
 public:
  APIErrorPayload(int status, std::string code) : status_(status), code_(std::move(code)) {}
  int status() const { return status_; }
  const std::string& code() const { return code_; }

 private:
  int status_;
  std::string code_;
};

class Client {
 public:
  explicit Client(ClientOptions opts);

  core::Task<Error> PutBlob(core::Context ctx, std::string container, std::string blob,
                            std::string body, PutOptions opts);
  core::Task<Error> PutBlock(core::Context ctx, std::string container, std::string blob,
                             std::string block_id, std::string body);
  core::Task<Error> PutBlockList(core::Context ctx, std::string container, std::string blob,
                                 std::vector<std::string> block_ids, PutOptions opts);
  // The blob's bytes as they arrive. A negative length reads to the end; a range that starts at
  // or past the end reads nothing.
  core::Task<Result<ReadStreamPtr>> GetBlob(core::Context ctx, std::string container,
                                            std::string blob, int64_t offset, int64_t length);
  core::Task<Result<ObjectAttributes>> GetProperties(core::Context ctx, std::string container,
                                                     std::string blob);
  core::Task<Result<ListPage>> ListBlobs(core::Context ctx, std::string container,
                                         std::string prefix, std::string delimiter,
                                         std::string marker);
  core::Task<Error> DeleteBlob(core::Context ctx, std::string container, std::string blob);
  core::Task<Error> CreateContainer(core::Context ctx, std::string container);

  // A service SAS URL for one blob, signed with the account key.
  Result<std::string> SignedURL(const std::string& container, const std::string& blob,
                                const SignedURLOptions& opts) const;
  // A service SAS token for a container ("sv=...&sig=...").
  Result<std::string> ContainerSAS(const std::string& container, const std::string& permissions,
                                   core::Duration expiry) const;

  const ClientOptions& options() const { return opts_; }

 private:
  // `read` (offset, length) makes it a blob read whose answer is streamed.
  core::Task<Result<xhttp::Response>> Send(
      core::Context ctx, std::string method, std::string path,
      std::vector<std::pair<std::string, std::string>> query, xhttp::Header header,
      std::string body, std::optional<std::pair<int64_t, int64_t>> read = std::nullopt);
  std::string BlobPath(const std::string& container, const std::string& blob) const;

  ClientOptions opts_;
  std::string base_path_;  // the endpoint's path ("/devstoreaccount1" for emulators)
  std::string origin_;     // scheme://host[:port]
};

// The string a Shared Key signature covers, exposed for tests.
std::string SharedKeyStringToSign(const std::string& method, const xhttp::Header& h,
                                  const std::string& account, const std::string& escaped_path,
                                  const std::vector<std::pair<std::string, std::string>>& query);
// Parses a List Blobs answer.
Result<ListPage> ParseListPage(std::string_view xml);

}  // namespace vt::blob::azblob
