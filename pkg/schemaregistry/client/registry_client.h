#pragma once

// The REST client of an external schema registry, as validation uses it: three reads, each
// limited to 5 s and to kMaxAnswerBytes of answer. An error answer carries the registry's
// error code (RegistryErrorCode); 40403 means the schema or version does not exist.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/schemaregistry/schema_registry.h"

namespace vt::xhttp {
class Client;
}

namespace vt::schemaregistry::client {

inline constexpr core::Duration kCallTimeout = std::chrono::seconds(5);
// Registry answers are outside input; a schema with its metadata stays far below this.
inline constexpr int64_t kMaxAnswerBytes = int64_t{8} << 20;

// The registry's "error_code" of an error answer, or 0 when the error is not such an answer.
int RegistryErrorCode(const core::Error& err);

class RegistryClient {
 public:
  virtual ~RegistryClient() = default;
  // The subjects under which the schema ID is registered; none when the answer holds no list.
  virtual core::Task<core::Result<std::optional<std::vector<std::string>>>> SubjectsByID(
      core::Context ctx, int64_t id) = 0;
  virtual core::Task<core::Result<Schema>> SchemaByID(core::Context ctx, int64_t id) = 0;
  virtual core::Task<core::Result<Schema>> SchemaByVersion(core::Context ctx, std::string subject,
                                                           int64_t version) = 0;
};

struct RESTClientOptions {
  std::string URL;  // "http://host:port" with an optional path prefix
  std::optional<std::pair<std::string, std::string>> BasicAuth;  // user, password
};

// Fails on a URL that is not http(s). Basic authentication over plain http to a host that is not
// the loopback is accepted with a warning: the password crosses the network in the clear.
core::Result<std::shared_ptr<RegistryClient>> NewRESTClient(RESTClientOptions options,
                                                            std::shared_ptr<xhttp::Client> http);

namespace testing {
// An error as the client reports an error answer with that code.
core::Error RegistryError(int code, std::string message);
}  // namespace testing

// Percent-encodes everything but the unreserved characters, for one path segment.
std::string EscapePathSegment(std::string_view s);

}  // namespace vt::schemaregistry::client
