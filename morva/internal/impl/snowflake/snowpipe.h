#pragma once

// The Snowpipe REST call that announces a staged file to a pipe (insertFiles), authenticated by
// a short-lived JSON Web Token signed with the output's RSA key (RS256):
//
//   POST https://<account identifier>.snowflakecomputing.com/v1/data/pipes/<db>.<schema>.<pipe>
//        /insertFiles?requestId=<id>
//   Content-Type: application/json
//   Authorization: Bearer <JWT>
//   {"files":[{"path":"<stage path>/<file name>"}]}
//
// The token's claims: iss "<ACCOUNT>.<USER>.<fingerprint>", sub "<ACCOUNT>.<USER>" (account and
// user upper-cased), iat now, exp now + 60 s. A 200 answer whose "responseCode" is "SUCCESS"
// accepts the file. Every call is bounded by a time-out of its own.

#include <openssl/types.h>

#include <memory>
#include <string>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/xhttp/client.h"

namespace morva::impl::snowflake {

// The service's domain, after the account identifier in host names.
inline constexpr std::string_view kSnowflakeDomain = "snowflakecomputing.com";
// How long one call may take, answer included: a token lives 60 s, so a call still waiting
// after half of that is given up, and the batch fails and is delivered again.
inline constexpr vt::core::Duration kSnowpipeTimeout = std::chrono::seconds(30);
// The largest answer body read.
inline constexpr int64_t kMaxSnowpipeResponseBytes = 1 << 20;

struct snowpipeSettings {
  std::string account;  // without region and cloud
  std::string user;
  std::string database;
  std::string schema;
  std::string accountIdentifier;
  std::shared_ptr<EVP_PKEY> privateKey;  // absent with password authentication
  std::string publicKeyFingerprint;
  std::shared_ptr<vt::xhttp::Client> httpClient;
  // The token's clock (nowFn) and the time-out's.
  vt::core::Clock* clock = &vt::core::SystemClock();
  vt::core::Duration timeout = kSnowpipeTimeout;
};

class snowpipeCaller {
 public:
  explicit snowpipeCaller(snowpipeSettings s) : s_(std::move(s)) {}

  // A fresh signed token; an error without a private key.
  vt::core::Result<std::string> createJWT() const;
  std::string getSnowpipeInsertURL(const std::string& snowpipe, const std::string& requestID) const;
  // Announces filePath to the pipe database.schema.snowpipe under requestID.
  vt::core::Task<vt::core::Error> callSnowpipe(vt::core::Context ctx, std::string snowpipe,
                                               std::string requestID, std::string filePath) const;

 private:
  snowpipeSettings s_;
};

// s upper-cased code point by code point (bytes that are not UTF-8 become U+FFFD).
std::string UpperUnicode(std::string_view s);

}  // namespace morva::impl::snowflake
