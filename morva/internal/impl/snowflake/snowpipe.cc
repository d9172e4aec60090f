/*
 * Announces one staged file to a Snowpipe pipe with a signed POST and turns the answer into an
 * Error that is empty only on success. callSnowpipe drives the work: it makes a fresh token,
 * encodes the file path, builds the URL, sends the request, reads a streamed answer under a size
 * cap and checks the code in it. One time-limited context covers both sending and reading, so it
 * is cancelled only once the body has been read or given up. The caller's methods are const and
 * keep no token or other state between calls.
 */
#include "morva/internal/impl/snowflake/snowpipe.h"

#include <openssl/evp.h>
#include <strings.h>
#include <unicode/uchar.h>

#include <boost/json.hpp>
#include <chrono>

#include "morva/internal/value/json.h"
#include "pkg/core/path.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/utf8.h"
#include "pkg/xcrypto/digest.h"
#include "pkg/xcrypto/jws.h"

namespace morva::impl::snowflake {

namespace {

using value::Value;
using vt::core::Context;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

constexpr auto kTokenLifetime = std::chrono::seconds(60);

Result<std::string> EncodeObject(value::Object o) {
  value::EncodeOptions opts;
  // Used for the token's header and claims as well as for the request body; a JSON parser turns
  // the escapes back into the same characters.
  opts.escape_html = true;
  return value::EncodeJSON(Value::MakeObject(std::move(o)), opts);
}

// {"files":[{"path":"<filePath>"}]} with <, > and & escaped, and a newline.
Result<std::string> InsertFilesBody(const std::string& filePath) {
  value::Object file;
  file.insert_or_assign(value::Bytes("path"), Value::String(filePath));
  value::Object body;
  body.insert_or_assign(value::Bytes("files"),
                        Value::MakeArray({Value::MakeObject(std::move(file))}));
  VT_ASSIGN_OR_RETURN(std::string text, EncodeObject(std::move(body)));
  return text + "\n";
}

// The body of the answer, read up to the cap within ctx; the stream is closed in every case.
Task<Result<std::string>> ReadBody(Context ctx, std::shared_ptr<vt::xhttp::BodyReader> body) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    Result<size_t> n = co_await body->Read(ctx, buf, sizeof buf);
    if (!n.ok()) {
      body->Close();
      // The end of the stream arrives as an error too, and is the one error that means success.
      if (vt::core::Is(n.error(), vt::core::ErrEOF())) co_return out;
      co_return n.error();
    }
    // Checked before the append, so out never grows past the cap. With 1,048,000 bytes held, a
    // read of 576 just fits the 1,048,576 allowed, while one of 577 fails the call.
    if (static_cast<int64_t>(out.size() + *n) > kMaxSnowpipeResponseBytes) {
      body->Close();
      co_return Errorf("the answer is larger than %d bytes", kMaxSnowpipeResponseBytes);
    }
    out.append(buf, *n);
  }
}

// The "responseCode" member of the answer object, its name matched without regard to case;
// absent reads as empty, and the last matching member wins.
Result<std::string> ResponseCode(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) return Error(ec.message());
  if (!v.is_object()) return Error("the answer is not a JSON object");
  std::string code;
  for (const auto& kv : v.as_object()) {
    std::string_view key = kv.key();
    // The length test comes first, so the comparison stays inside the key and a longer name such
    // as "responseCodes" (13 characters) is not taken for a match.
    if (key.size() != 12 || strncasecmp(key.data(), "responseCode", key.size()) != 0) continue;
    // A null leaves an earlier match standing: {"responseCode":"SUCCESS","responsecode":null}
    // still reads as SUCCESS.
    if (kv.value().is_null()) continue;
    if (!kv.value().is_string()) return Error("responseCode is not a string");
    code = std::string(kv.value().as_string());
  }
  return code;
}

}  // namespace

std::string UpperUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    vt::core::DecodedRune r = vt::core::DecodeRune(s, i);
    i += r.len;
    if (r.rune < 0) {
      vt::core::AppendRune(&out, vt::core::kReplacementRune);
    } else if (r.rune < 0x80) {
      out += static_cast<char>(r.rune >= 'a' && r.rune <= 'z' ? r.rune - 32 : r.rune);
    } else {
      // u_toupper maps one code point to one code point, so a letter whose capital form is longer,
      // such as U+00DF, stays as it is.
      vt::core::AppendRune(&out, static_cast<char32_t>(u_toupper(r.rune)));
    }
  }
  return out;
}

Result<std::string> snowpipeCaller::createJWT() const {
  if (!s_.privateKey) return Error("no private key: Snowpipe calls need key-pair authentication");
  // Only the account and user are upper-cased; the fingerprint is joined on later, in iss, and
  // keeps its case.
  const std::string qualified = UpperUnicode(s_.account + "." + s_.user);
  const vt::core::WallTime now = s_.clock->WallNow();
  // Cut to whole seconds. As the lifetime is also whole, exp is exactly iat + 60: a clock at
  // 1000.9 s gives 1000 and 1060.
  const int64_t iat =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const int64_t exp =
      std::chrono::duration_cast<std::chrono::seconds>((now + kTokenLifetime).time_since_epoch())
          .count();
  value::Object header, claims;
  header.insert_or_assign(value::Bytes("alg"), Value::String("RS256"));
  header.insert_or_assign(value::Bytes("typ"), Value::String("JWT"));
  claims.insert_or_assign(value::Bytes("iss"),
                          Value::String(qualified + "." + s_.publicKeyFingerprint));
  claims.insert_or_assign(value::Bytes("sub"), Value::String(qualified));
  claims.insert_or_assign(value::Bytes("iat"), Value::Int(iat));
  claims.insert_or_assign(value::Bytes("exp"), Value::Int(exp));
  VT_ASSIGN_OR_RETURN(std::string head, EncodeObject(std::move(header)));
  VT_ASSIGN_OR_RETURN(std::string body, EncodeObject(std::move(claims)));
  // The digest has to agree with the "alg" above, since RS256 means RSA with SHA-256.
  return vt::xcrypto::CompactJWS(s_.privateKey.get(), EVP_sha256(), head, body);
}

std::string snowpipeCaller::getSnowpipeInsertURL(const std::string& snowpipe,
                                                 const std::string& requestID) const {
  const std::string pipe = s_.database + "." + s_.schema + "." + snowpipe;
  // The pipe name is one path segment, its "/" escaped too, so that a name computed from a
  // message cannot reach another endpoint.
  const std::string path =
      vt::core::CleanPath("/v1/data/pipes/" + vt::xcrypto::URIEncode(pipe, false) + "/insertFiles");
  // Escaped for a query, so an "&" or "=" in the id stays part of its value.
  return "https://" + s_.accountIdentifier + "." + std::string(kSnowflakeDomain) + path +
         "?requestId=" + vt::xcrypto::QueryEscape(requestID);
}

Task<Error> snowpipeCaller::callSnowpipe(Context ctx, std::string snowpipe, std::string requestID,
                                         std::string filePath) const {
  // Made before anything is sent, so a missing private key fails the call without touching the
  // network.
  Result<std::string> token = createJWT();
  if (!token.ok()) {
    co_return Errorf("failed to create Snowpipe JWT token: %s", token.error().message());
  }
  Result<std::string> encoded = InsertFilesBody(filePath);
  if (!encoded.ok()) {
    co_return Errorf("failed to marshal request body JSON: %s", encoded.error().message());
  }
  vt::xhttp::Request req;
  req.method = "POST";
  req.url = getSnowpipeInsertURL(snowpipe, requestID);
  req.body = std::move(*encoded);
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Bearer " + *token);
  req.stream_response = true;

  // From here on every return path must call limited.second() to release the time-out.
  std::pair<Context, vt::core::CancelFunc> limited =
      vt::core::WithTimeout(ctx, s_.timeout, *s_.clock);
  Task<Result<vt::xhttp::Response>> sending = s_.httpClient->Do(limited.first, std::move(req));
  Result<vt::xhttp::Response> resp = co_await std::move(sending);
  if (!resp.ok()) {
    limited.second();
    co_return Errorf("failed to execute Snowpipe HTTP request: %s", resp.error().message());
  }
  std::shared_ptr<vt::xhttp::BodyReader> stream = resp->body_stream;
  // Any status but 200 fails, other 2xx ones included, and the body is closed unread.
  if (resp->status != 200) {
    if (stream) stream->Close();
    limited.second();
    co_return Errorf("received unexpected Snowpipe response status: %d", resp->status);
  }
  // The body may already be held in the response, may have failed, or may still have to be
  // streamed; text starts as the first and the other two replace it.
  Result<std::string> text = std::move(resp->body);
  if (resp->body_error) {
    text = resp->body_error;
  } else if (stream) {
    Task<Result<std::string>> reading = ReadBody(limited.first, stream);
    text = co_await std::move(reading);
  }
  limited.second();
  if (!text.ok()) {
    co_return Errorf("failed to decode Snowpipe HTTP response: %s", text.error().message());
  }
  Result<std::string> code = ResponseCode(*text);
  if (!code.ok()) {
    co_return Errorf("failed to decode Snowpipe HTTP response: %s", code.error().message());
  }
  // The value is compared with regard to case, unlike the member's name. A missing code is empty
  // here and so fails as well.
  if (*code != "SUCCESS") co_return Errorf("received unexpected Snowpipe response code: %s", *code);
  co_return Error();
}

}  // namespace morva::impl::snowflake
