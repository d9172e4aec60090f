#pragma once

// AWS Signature Version 4: header signing and presigned URLs. Pure functions, no I/O.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/timefmt.h"
#include "pkg/xhttp/http.h"

namespace vt::blob::s3 {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::string source;
  bool can_expire = false;
  core::WallTime expires{};
  std::string account_id;

  bool Valid() const { return !access_key_id.empty() && !secret_access_key.empty(); }
};

// What a signature covers: method, the path as sent (already escaped), the query pairs
// (unescaped), the headers and the payload's hex SHA-256 (or "UNSIGNED-PAYLOAD").
struct SigningRequest {
  std::string method;
  std::string host;  // the Host header value
  std::string escaped_path = "/";
  std::vector<std::pair<std::string, std::string>> query;
  xhttp::Header header;
  std::string payload_hash;
};

std::string HexSHA256(std::string_view data);
std::string HexEncode(std::string_view raw);
// RFC 3986 escaping: unreserved characters stay; with keep_slash, "/" stays too.
std::string URIEncode(std::string_view s, bool keep_slash);

// "20150830T123600Z"
std::string AmzDate(core::WallTime t);

// Adds X-Amz-Date, X-Amz-Content-Sha256 (for s3), X-Amz-Security-Token (when the credentials
// carry one) and Authorization to req.header.
void SignRequest(SigningRequest& req, const Credentials& creds, std::string_view region,
                 std::string_view service, core::WallTime now);

// The query string (escaped, sorted) of a presigned URL valid for `expires_seconds`.
std::string PresignQuery(const SigningRequest& req, const Credentials& creds,
                         std::string_view region, std::string_view service, core::WallTime now,
                         int64_t expires_seconds);

// The pieces exposed for tests.
std::string CanonicalRequest(const SigningRequest& req, const std::string& signed_headers);
std::string SignedHeaderNames(const xhttp::Header& h);

}  // namespace vt::blob::s3
