#pragma once

// Request and response headers and whole frames (4-byte size, header, body).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kafkaproto/message.h"
#include "pkg/core/result.h"

namespace kafkaproto {

struct RequestHeader {
  int16_t api_key = 0;
  int16_t api_version = 0;
  int32_t correlation_id = 0;
  // From header version 1 on; absent is the null client ID.
  std::optional<std::string> client_id;
  // Tagged fields of header version 2.
  UnknownTags unknown_tags;
  bool operator==(const RequestHeader&) const = default;
};

struct ResponseHeader {
  int32_t correlation_id = 0;
  UnknownTags unknown_tags;  // header version 1
  bool operator==(const ResponseHeader&) const = default;
};

// Header version 0 has key, version and correlation ID; 1 adds the client ID; 2 adds tagged
// fields. The client ID is never a compact string, so one over 32767 bytes is an error (and dst
// is left as it was).
[[nodiscard]] vt::core::Error AppendRequestHeader(std::string& dst, const RequestHeader& h,
                                                  int16_t header_version);

struct ParsedRequestHeader {
  RequestHeader header;
  int16_t header_version = 1;
  std::string_view body;  // the bytes after the header
};
// Parses the header at the start of a request (after the size); the header version follows from
// the key and version (RequestHeaderVersion). Unknown keys are parsed as header version 1.
vt::core::Result<ParsedRequestHeader> ParseRequestHeader(std::string_view request);

void AppendResponseHeader(std::string& dst, const ResponseHeader& h, int16_t header_version);
struct ParsedResponseHeader {
  ResponseHeader header;
  std::string_view body;
};
vt::core::Result<ParsedResponseHeader> ParseResponseHeader(std::string_view response,
                                                           int16_t header_version);

// Appends a whole request frame: size, header (of the version the request's key and version ask
// for) and body. What the header or the body cannot carry is an error, and then nothing is
// appended.
[[nodiscard]] vt::core::Error AppendRequestFrame(std::string& dst, const Request& req,
                                                 int32_t correlation_id,
                                                 std::optional<std::string_view> client_id);
// Appends a whole response frame: size, header (ApiVersions always version 0) and body; an error
// appends nothing.
[[nodiscard]] vt::core::Error AppendResponseFrame(std::string& dst, const Response& resp,
                                                  int32_t correlation_id);

struct DecodedRequest {
  ParsedRequestHeader header;
  std::unique_ptr<Request> request;
};
// Decodes a request (without its size prefix): header and body. Fails on unknown keys and
// versions and on malformed input.
vt::core::Result<DecodedRequest> DecodeRequest(std::string_view request,
                                               const DecodeMode& mode = DecodeMode::kCopy);

// Decodes a response body of a key at a version.
vt::core::Result<std::unique_ptr<Response>> DecodeResponseBody(
    int16_t key, int16_t version, std::string_view body,
    const DecodeMode& mode = DecodeMode::kCopy);

// Decodes the body of the response to `req`, at the request's version, as its own type.
template <class Req>
vt::core::Result<typename Req::ResponseType> DecodeResponseTo(
    const Req& req, std::string_view body, const DecodeMode& mode = DecodeMode::kCopy) {
  typename Req::ResponseType resp;
  resp.SetVersion(req.GetVersion());
  if (vt::core::Error err = resp.ReadFrom(body, mode)) return err;
  return resp;
}

}  // namespace kafkaproto
