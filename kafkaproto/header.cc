/*
 * Builds and reads Kafka request and response headers, and wraps header plus body in size-prefixed
 * frames. When writing, a frame function reserves the size, appends header and body straight onto
 * the caller's string, then either patches the size in or cuts the string back. When reading, the
 * header parsers hand back the leftover bytes as a view, and the decoders pass bytes to a message
 * object created from the API key. Parsed bodies point into the input buffer, which must outlive
 * them.
 */
#include "kafkaproto/header.h"

#include "kafkaproto/generated/registry.h"
#include "pkg/core/sprintf.h"

namespace kafkaproto {

namespace kbin = zolvane::kbin;
using vt::core::Errorf;

vt::core::Error AppendRequestHeader(std::string& dst, const RequestHeader& h,
                                    int16_t header_version) {
  // Version 0 writes no client ID, so an overlong one is no error there.
  if (header_version >= 1 && h.client_id && h.client_id->size() > 32767) {
    return Errorf("request header: client ID of %d bytes, more than the 32767 it can carry",
                  h.client_id->size());
  }
  const size_t start = dst.size();
  kbin::AppendInt16(dst, h.api_key);
  kbin::AppendInt16(dst, h.api_version);
  kbin::AppendInt32(dst, h.correlation_id);
  if (header_version >= 1) {
    kbin::AppendNullableString(
        dst, h.client_id ? std::optional<std::string_view>(*h.client_id) : std::nullopt);
  }
  if (header_version >= 2) {
    // No tags are known here, so only the unknown ones go out. With none of those either, a single
    // zero byte is still written as the count.
    std::vector<wire::TagOut> none;
    wire::EncodeStatus st;
    wire::PutTags(dst, none, h.unknown_tags, st);
    return wire::FinishAppend("request header", header_version, dst, start, st);
  }
  return {};
}

vt::core::Result<ParsedRequestHeader> ParseRequestHeader(std::string_view request) {
  kbin::Reader r(request);
  ParsedRequestHeader p;
  p.header.api_key = r.Int16();
  p.header.api_version = r.Int16();
  p.header.correlation_id = r.Int32();
  // Key and version pick the header version, so a truncated input has to stop here before they are
  // used.
  if (!r.Ok()) return Errorf("request header: %w", r.Complete());
  p.header_version = RequestHeaderVersion(p.header.api_key, p.header.api_version);
  if (p.header_version >= 1) p.header.client_id = r.NullableString();
  if (p.header_version >= 2) {
    // The callback declines each tag, which leaves it in unknown_tags, so that writing the header
    // again reproduces it.
    wire::ReadTags(
        r, [](uint32_t, kbin::Reader&) { return false; }, p.header.unknown_tags);
  }
  if (!r.Ok()) return Errorf("request header: %w", r.Complete());
  p.body = r.Src;
  return p;
}

void AppendResponseHeader(std::string& dst, const ResponseHeader& h, int16_t header_version) {
  kbin::AppendInt32(dst, h.correlation_id);
  if (header_version >= 1) {
    std::vector<wire::TagOut> none;
    wire::EncodeStatus st;
    wire::PutTags(dst, none, h.unknown_tags, st);
  }
}

vt::core::Result<ParsedResponseHeader> ParseResponseHeader(std::string_view response,
                                                           int16_t header_version) {
  // A response carries only its correlation ID, so the caller must supply the header version that
  // its request implies.
  kbin::Reader r(response);
  ParsedResponseHeader p;
  p.header.correlation_id = r.Int32();
  if (header_version >= 1) {
    wire::ReadTags(
        r, [](uint32_t, kbin::Reader&) { return false; }, p.header.unknown_tags);
  }
  if (!r.Ok()) return Errorf("response header: %w", r.Complete());
  p.body = r.Src;
  return p;
}

namespace {

// Reserves the 4-byte size at the end of dst; FinishFrame fills it in.
size_t StartFrame(std::string& dst) {
  // An offset stays valid when later appends reallocate dst; a pointer would not.
  size_t at = dst.size();
  dst.append(4, '\0');
  return at;
}

// Fills in the size, or drops the frame when its header or body failed or it outgrew the size.
vt::core::Error FinishFrame(std::string& dst, size_t at, vt::core::Error err) {
  const size_t n = dst.size() - at - 4;
  // An earlier error takes precedence over the size check.
  if (!err && n > 0x7fffffffu) err = Errorf("frame of %d bytes, more than its size can carry", n);
  if (err) {
    dst.resize(at);
    return err;
  }
  // Big-endian: n = 300 (0x12c) is stored as 00 00 01 2c.
  for (int i = 0; i < 4; ++i) dst[at + i] = static_cast<char>(n >> (24 - 8 * i));
  return {};
}

}  // namespace

vt::core::Error AppendRequestFrame(std::string& dst, const Request& req, int32_t correlation_id,
                                   std::optional<std::string_view> client_id) {
  size_t at = StartFrame(dst);
  RequestHeader h;
  h.api_key = req.ApiKey();
  h.api_version = req.GetVersion();
  h.correlation_id = correlation_id;
  if (client_id) h.client_id = std::string(*client_id);
  vt::core::Error err = AppendRequestHeader(dst, h, RequestHeaderVersion(h.api_key, h.api_version));
  // A failed header skips the body, but FinishFrame still has to run to remove the reserved bytes.
  if (!err) err = req.AppendTo(dst);
  return FinishFrame(dst, at, err);
}

vt::core::Error AppendResponseFrame(std::string& dst, const Response& resp,
                                    int32_t correlation_id) {
  size_t at = StartFrame(dst);
  ResponseHeader h;
  h.correlation_id = correlation_id;
  AppendResponseHeader(dst, h, ResponseHeaderVersion(resp.ApiKey(), resp.GetVersion()));
  // AppendTo runs as an argument, before FinishFrame's own code measures dst, so the size includes
  // the body.
  return FinishFrame(dst, at, resp.AppendTo(dst));
}

vt::core::Result<DecodedRequest> DecodeRequest(std::string_view request, const DecodeMode& mode) {
  VT_ASSIGN_OR_RETURN(ParsedRequestHeader h, ParseRequestHeader(request));
  std::unique_ptr<Request> req = NewRequest(h.header.api_key);
  if (!req) return Errorf("request header: unknown API key %d", h.header.api_key);
  // ReadFrom takes no version, so it must be set first.
  req->SetVersion(h.header.api_version);
  VT_RETURN_IF_ERROR(req->ReadFrom(h.body, mode));
  return DecodedRequest{std::move(h), std::move(req)};
}

vt::core::Result<std::unique_ptr<Response>> DecodeResponseBody(int16_t key, int16_t version,
                                                               std::string_view body,
                                                               const DecodeMode& mode) {
  std::unique_ptr<Response> resp = NewResponse(key);
  if (!resp) return Errorf("response: unknown API key %d", key);
  resp->SetVersion(version);
  VT_RETURN_IF_ERROR(resp->ReadFrom(body, mode));
  return resp;
}

}  // namespace kafkaproto
