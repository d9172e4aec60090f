/*
 * Talks to the Cloud Storage JSON API over HTTP and signs URLs for its XML API. Insert, Read, Get,
 * List and Delete each build a URL and go through Send, which first awaits Token and puts the
 * bearer token on the request. Token signs a JWT with the account's key and trades it for an
 * access token that is cached under mu_. Refused requests become errors through ErrorFromResponse,
 * and ParseObject reads object resources for both Get and List. SignedURL sends nothing: it needs
 * only the account, the clock and the endpoint.
 */
#include "pkg/blob/gcs/client.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <boost/json.hpp>
#include <ctime>

#include "pkg/blob/driver_util.h"
#include "pkg/blob/http_read.h"
#include "pkg/blob/s3/sigv4.h"
#include "pkg/core/sprintf.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/xcrypto/jws.h"

namespace vt::blob::gcs {

namespace json = boost::json;
using core::Task;

namespace {

// Every token is requested with this one scope, so the single cached token serves reads, writes
// and deletes alike.
constexpr const char* kScope = "https://www.googleapis.com/auth/devstorage.read_write";

// Returns the raw signature bytes; MakeJWT encodes them as base64url, SignedURL as hex. The PEM
// text is parsed anew on each call, and the key is freed before the signature is checked, so both
// outcomes release it.
Result<std::string> SignRS256(const std::string& pem, std::string_view data) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  // The BIO only borrows pem's memory and the parsed key does not refer to it, so it can go before
  // the key is checked.
  BIO_free(bio);
  if (!key) return Error("gcs: the service account's private key is not a PEM key");
  Result<std::string> sig = xcrypto::DigestSign(key, EVP_sha256(), data);
  EVP_PKEY_free(key);
  if (!sig.ok()) return Error("gcs: signing with the service account's key failed");
  return sig;
}

int64_t Unix(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Formats in UTC, as both signing formats require. The longest one in use gives 16 characters
// ("20240131T120000Z"); a longer format must still fit buf with its NUL, because strftime leaves
// the buffer undefined otherwise.
std::string Stamp(core::WallTime t, const char* fmt) {
  std::time_t secs = Unix(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// A missing member and one that is not a string both give "", so callers cannot tell them from an
// empty string.
std::string Str(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

// Appends the message from an {"error": {"message": ...}} body when there is one: a 404 on "get"
// ends in "status 404: No such object". A body that is not such JSON just leaves the message out.
// Callers also come here for a success status with body_error set, so the text can name status
// 200.
Error ErrorFromResponse(std::string_view op, const std::string& name, const xhttp::Response& resp) {
  std::string message;
  boost::system::error_code ec;
  json::value v = json::parse(resp.body, ec);
  if (!ec && v.is_object()) {
    if (auto* e = v.as_object().if_contains("error"); e && e->is_object()) {
      message = Str(e->as_object(), "message");
    }
  }
  std::string code = std::string(xhttp::StatusText(resp.status));
  std::string text = core::Sprintf("gcs: %s %s: status %d", op, core::Quote(name), resp.status);
  if (!message.empty()) text += ": " + message;
  auto payload = std::make_shared<instrumentation::APIErrorCodePayload>(code);
  // Only a 404 carries ErrNotFound, which lets callers tell a missing object from other failures.
  if (resp.status == 404) {
    return WithAnswerBodyError(Error::WithPayload(text, payload, ErrNotFound()), resp);
  }
  return WithAnswerBodyError(Error::WithPayload(text, payload), resp);
}

}  // namespace

// Checks only that the fields are present. A private_key that is not valid PEM passes here and
// fails at the first signing.
Result<ServiceAccount> ParseServiceAccount(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return Error("gcs: the credentials file is not a JSON object");
  const auto& o = v.as_object();
  if (Str(o, "type") != "service_account") {
    return Error("gcs: the credentials file is not a service account key");
  }
  ServiceAccount sa;
  sa.client_email = Str(o, "client_email");
  sa.private_key = Str(o, "private_key");
  // An absent or empty token_uri keeps the default from ServiceAccount.
  if (std::string uri = Str(o, "token_uri"); !uri.empty()) sa.token_uri = uri;
  if (sa.client_email.empty() || sa.private_key.empty()) {
    return Error("gcs: the service account key lacks client_email or private_key");
  }
  return sa;
}

// Builds header.claims.signature, each part in base64url. The audience is the same token_uri that
// Token posts to.
Result<std::string> MakeJWT(const ServiceAccount& sa, const std::string& scope,
                            core::WallTime now) {
  json::object claims;
  claims["iss"] = sa.client_email;
  claims["scope"] = scope;
  claims["aud"] = sa.token_uri;
  claims["iat"] = Unix(now);
  // Claims count in whole seconds: iat 1000 gives exp 4600, one hour later.
  claims["exp"] = Unix(now) + 3600;
  std::string unsigned_part = xcrypto::Base64URLEncode(R"({"alg":"RS256","typ":"JWT"})") + "." +
                              xcrypto::Base64URLEncode(json::serialize(claims));
  // The signature covers the two encoded parts with their dot, so this text must go out byte for
  // byte as it was signed.
  VT_ASSIGN_OR_RETURN(std::string sig, SignRS256(sa.private_key, unsigned_part));
  return unsigned_part + "." + xcrypto::Base64URLEncode(sig);
}

// Fails only when the text is not a JSON object; absent or malformed fields keep their defaults.
// The object's name is handed out through `name` when that is not null, which List uses for its
// keys.
Result<ObjectAttributes> ParseObject(std::string_view text, std::string* name) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return Error("gcs: object resource is not a JSON object");
  const auto& o = v.as_object();
  ObjectAttributes a;
  if (name) *name = Str(o, "name");
  a.cache_control = Str(o, "cacheControl");
  a.content_disposition = Str(o, "contentDisposition");
  a.content_encoding = Str(o, "contentEncoding");
  a.content_language = Str(o, "contentLanguage");
  a.content_type = Str(o, "contentType");
  // The API sends the size as a decimal string, so "1024" gives 1024. A missing size gives 0.
  a.size = std::atoll(Str(o, "size").c_str());
  if (auto t = core::ParseRFC3339(Str(o, "updated")); t.ok()) a.mod_time = *t;
  if (auto t = core::ParseRFC3339(Str(o, "timeCreated")); t.ok()) a.create_time = *t;
  // md5Hash is the base64 of the raw digest, so a.md5 holds bytes, not hex.
  if (auto md5 = Base64Decode(Str(o, "md5Hash")); md5.ok()) a.md5 = *md5;
  a.etag = Str(o, "etag");
  if (auto* m = o.if_contains("metadata"); m && m->is_object()) {
    for (const auto& kv : m->as_object()) {
      if (kv.value().is_string()) a.metadata[std::string(kv.key())] = kv.value().as_string();
    }
  }
  return a;
}

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {
  if (!opts_.http) opts_.http = xhttp::NewDefaultClient();
  while (!opts_.endpoint.empty() && opts_.endpoint.back() == '/') opts_.endpoint.pop_back();
}

// The mutex is held only to look at the cache and to store into it, not across the co_await. Two
// callers that both find the token stale therefore each fetch one, and the later store stays.
Task<Result<std::string>> Client::Token(core::Context ctx) {
  core::WallTime now = opts_.clock->WallNow();
  {
    std::lock_guard lock(mu_);
    // The minute of margin keeps a token from running out on the way. With an expiry of 13:00:00
    // it is reused until just before 12:59:00.
    if (!token_.empty() && now + std::chrono::minutes(1) < token_expiry_) co_return token_;
  }
  auto jwt = MakeJWT(opts_.account, kScope, now);
  if (!jwt.ok()) co_return jwt.error();
  xhttp::Request req;
  req.method = "POST";
  req.url = opts_.account.token_uri;
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  // The grant type holds colons and is escaped for the form body. The JWT needs no escaping:
  // base64url and dots are plain characters there.
  req.body = "grant_type=" + s3::URIEncode("urn:ietf:params:oauth:grant-type:jwt-bearer", false) +
             "&assertion=" + *jwt;
  auto resp = co_await opts_.http->Do(ctx, std::move(req));
  if (!resp.ok()) co_return core::Errorf("gcs: fetching an access token: %w", resp.error());
  if (resp->status != 200 || resp->body_error) {
    co_return WithAnswerBodyError(
        Error(core::Sprintf("gcs: fetching an access token: status %d", resp->status)), *resp);
  }
  boost::system::error_code ec;
  json::value v = json::parse(resp->body, ec);
  if (ec || !v.is_object()) co_return Error("gcs: token answer is not a JSON object");
  std::string token = Str(v.as_object(), "access_token");
  if (token.empty()) co_return Error("gcs: token answer without access_token");
  // An answer without an integer expires_in counts as valid for an hour.
  int64_t expires = 3600;
  if (auto* e = v.as_object().if_contains("expires_in"); e && e->is_int64())
    expires = e->as_int64();
  std::lock_guard lock(mu_);
  token_ = token;
  // `now` was read before the request, so the time the exchange took shortens the cached lifetime
  // instead of stretching it.
  token_expiry_ = now + std::chrono::seconds(expires);
  co_return token;
}

// Arguments are taken by value because the coroutine still needs them after it suspends in Token.
// When no token can be had, the request is not sent. The status is left to the caller: an answer
// of 404 is still an ok Result here.
Task<Result<xhttp::Response>> Client::Send(core::Context ctx, std::string method, std::string url,
                                           xhttp::Header header, std::string body,
                                           std::optional<std::pair<int64_t, int64_t>> read) {
  auto token = co_await Token(ctx);
  if (!token.ok()) co_return token.error();
  header.Set("Authorization", "Bearer " + *token);
  xhttp::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.header = std::move(header);
  req.body = std::move(body);
  if (read) PrepareRangeRead(req, read->first, read->second);
  co_return co_await opts_.http->Do(ctx, std::move(req));
}

// Sends one multipart/related body: a JSON part with the name and metadata, then a part with the
// object's bytes. A given content type appears in both; without one the metadata omits it and the
// second part says application/octet-stream.
Task<Error> Client::Insert(core::Context ctx, std::string bucket, std::string name,
                           std::string body, PutOptions opts) {
  json::object meta;
  meta["name"] = name;
  if (!opts.content_type.empty()) meta["contentType"] = opts.content_type;
  if (!opts.metadata.empty()) {
    json::object m;
    for (const auto& kv : opts.metadata) m[kv.first] = kv.second;
    meta["metadata"] = std::move(m);
  }
  unsigned char rnd[12];
  RAND_bytes(rnd, sizeof rnd);
  // The body is not searched for the boundary. Twelve random bytes, 24 hex digits after "vt", make
  // a clash improbable.
  std::string boundary = "vt" + s3::HexEncode(std::string_view(reinterpret_cast<char*>(rnd), 12));
  std::string payload =
      "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
      json::serialize(meta) + "\r\n--" + boundary + "\r\nContent-Type: " +
      (opts.content_type.empty() ? "application/octet-stream" : opts.content_type) + "\r\n\r\n";
  payload += body;
  // The CRLF before the closing boundary belongs to the delimiter, so it does not become part of
  // the stored object.
  payload += "\r\n--" + boundary + "--\r\n";
  xhttp::Header h;
  h.Set("Content-Type", "multipart/related; boundary=" + boundary);
  std::string url = opts_.endpoint + "/upload/storage/v1/b/" + s3::URIEncode(bucket, false) +
                    "/o?uploadType=multipart";
  auto resp = co_await Send(ctx, "POST", url, std::move(h), std::move(payload));
  if (!resp.ok()) co_return resp.error();
  if (resp->status != 200 || resp->body_error) co_return ErrorFromResponse("insert", name, *resp);
  co_return Error();
}

Task<Result<ReadStreamPtr>> Client::Read(core::Context ctx, std::string bucket, std::string name,
                                         int64_t offset, int64_t length) {
  // An HTTP byte range cannot express zero bytes. Get is asked instead, so a missing object still
  // fails as it would for a real read.
  if (length == 0) {
    auto attrs = co_await Get(ctx, bucket, name);
    if (!attrs.ok()) co_return attrs.error();
    co_return NewStringReader("");
  }
  xhttp::Header h;
  if (auto range = RangeHeaderValue(offset, length)) h.Set("Range", *range);
  // The JSON API takes the object name as one path segment, so slashes in it must be escaped.
  // alt=media asks for the bytes; without it the same URL answers with metadata, as in Get.
  std::string url = opts_.endpoint + "/storage/v1/b/" + s3::URIEncode(bucket, false) + "/o/" +
                    s3::URIEncode(name, false) + "?alt=media";
  std::optional<std::pair<int64_t, int64_t>> range = std::make_pair(offset, length);
  auto sent = Send(ctx, "GET", std::move(url), std::move(h), "", range);
  auto resp = co_await std::move(sent);
  if (!resp.ok()) co_return resp.error();
  // The name is captured by copy, so the callback does not depend on this coroutine's frame.
  std::function<Error(const xhttp::Response&)> to_error = [name](const xhttp::Response& r) {
    return ErrorFromResponse("read", name, r);
  };
  // There is no status check here, unlike in the other calls: RangeReadAnswer gets the whole
  // answer together with the requested range and the means to turn it into an error.
  auto read = RangeReadAnswer(ctx, std::move(*resp), offset, length,
                              "gcs: read " + core::Quote(name), std::move(to_error));
  co_return co_await std::move(read);
}

Task<Result<ObjectAttributes>> Client::Get(core::Context ctx, std::string bucket,
                                           std::string name) {
  std::string url = opts_.endpoint + "/storage/v1/b/" + s3::URIEncode(bucket, false) + "/o/" +
                    s3::URIEncode(name, false);
  auto resp = co_await Send(ctx, "GET", url, {}, "");
  if (!resp.ok()) co_return resp.error();
  if (resp->status != 200 || resp->body_error) co_return ErrorFromResponse("get", name, *resp);
  co_return ParseObject(resp->body);
}

// Fetches a single page. To go on, pass the page's next_token with the same prefix and delimiter;
// an empty next_token marks the last page.
Task<Result<ListPage>> Client::List(core::Context ctx, std::string bucket, std::string prefix,
                                    std::string delimiter, std::string token) {
  std::string url = opts_.endpoint + "/storage/v1/b/" + s3::URIEncode(bucket, false) + "/o?";
  if (!delimiter.empty()) url += "delimiter=" + s3::URIEncode(delimiter, false) + "&";
  if (!token.empty()) url += "pageToken=" + s3::URIEncode(token, false) + "&";
  // The prefix is sent even when empty and comes last, so the optional parameters before it can
  // each end in "&".
  url += "prefix=" + s3::URIEncode(prefix, false);
  auto resp = co_await Send(ctx, "GET", url, {}, "");
  if (!resp.ok()) co_return resp.error();
  if (resp->status != 200 || resp->body_error) co_return ErrorFromResponse("list", prefix, *resp);
  boost::system::error_code ec;
  json::value v = json::parse(resp->body, ec);
  if (ec || !v.is_object()) co_return Error("gcs: list answer is not a JSON object");
  const auto& o = v.as_object();
  ListPage page;
  if (auto* items = o.if_contains("items"); items && items->is_array()) {
    for (const auto& it : items->as_array()) {
      std::string n;
      // ParseObject takes text, so the item is serialized again. One item that is not an object
      // fails the whole page.
      auto a = ParseObject(json::serialize(it), &n);
      if (!a.ok()) co_return a.error();
      ListEntry e;
      e.key = n;
      e.size = a->size;
      e.mod_time = a->mod_time;
      e.md5 = a->md5;
      page.entries.push_back(std::move(e));
    }
  }
  // With a delimiter, names that share a further segment arrive as one prefix: under "a/" with
  // "/", objects a/b and a/c/d give the entry a/b and the directory a/c/.
  if (auto* prefixes = o.if_contains("prefixes"); prefixes && prefixes->is_array()) {
    for (const auto& p : prefixes->as_array()) {
      if (!p.is_string()) continue;
      ListEntry e;
      e.key = std::string(p.as_string());
      e.is_dir = true;
      page.entries.push_back(std::move(e));
    }
  }
  // Objects and prefixes come in separate arrays; sorting merges them into one key order within
  // this page.
  std::sort(page.entries.begin(), page.entries.end(),
            [](const ListEntry& a, const ListEntry& b) { return a.key < b.key; });
  page.next_token = Str(o, "nextPageToken");
  co_return page;
}

Task<Error> Client::Delete(core::Context ctx, std::string bucket, std::string name) {
  std::string url = opts_.endpoint + "/storage/v1/b/" + s3::URIEncode(bucket, false) + "/o/" +
                    s3::URIEncode(name, false);
  auto resp = co_await Send(ctx, "DELETE", url, {}, "");
  if (!resp.ok()) co_return resp.error();
  // A successful delete normally answers 204 without a body. A missing object gives 404 and so an
  // ErrNotFound error.
  if ((resp->status != 204 && resp->status != 200) || resp->body_error) {
    co_return ErrorFromResponse("delete", name, *resp);
  }
  co_return Error();
}

// Builds a V4 signature over a canonical request that the server rebuilds from the URL and headers
// it receives. Order, escaping and line breaks below must therefore match exactly.
Result<std::string> Client::SignedURL(const std::string& bucket, const std::string& name,
                                      const SignedURLOptions& opts) const {
  std::string method = opts.Method.empty() ? "GET" : opts.Method;
  // Fractions of a second are dropped. Zero, negative and sub-second expiries all become one hour;
  // 604800 is seven days in seconds.
  int64_t expires = std::chrono::duration_cast<std::chrono::seconds>(opts.Expiry).count();
  if (expires <= 0) expires = 3600;
  if (expires > 604800) return Error("gcs: a signed URL can be valid for at most 7 days");
  std::string host = "storage.googleapis.com";
  std::string scheme = "https";
  if (size_t sep = opts_.endpoint.find("://"); sep != std::string::npos) {
    scheme = opts_.endpoint.substr(0, sep);
    host = opts_.endpoint.substr(sep + 3);
  }
  // The clock is read once so that date and stamp agree even around midnight.
  core::WallTime now = opts_.clock->WallNow();
  std::string date = Stamp(now, "%Y%m%d");
  std::string stamp = Stamp(now, "%Y%m%dT%H%M%SZ");
  std::string scope = date + "/auto/storage/goog4_request";
  // Parameters stand in the sorted order that the canonical query needs. X-Goog-SignedHeaders must
  // also stay last, because q.back() supplies the signed header names below.
  std::vector<std::pair<std::string, std::string>> q = {
      {"X-Goog-Algorithm", "GOOG4-RSA-SHA256"},
      {"X-Goog-Credential", opts_.account.client_email + "/" + scope},
      {"X-Goog-Date", stamp},
      {"X-Goog-Expires", std::to_string(expires)},
      {"X-Goog-SignedHeaders", opts.ContentType.empty() ? "host" : "content-type;host"}};
  std::string qs;
  for (const auto& [k, v] : q) {
    if (!qs.empty()) qs += "&";
    qs += s3::URIEncode(k, false) + "=" + s3::URIEncode(v, false);
  }
  std::string path = "/" + s3::URIEncode(bucket, false) + "/" + s3::URIEncode(name, true);
  // Header names are in lower case and sorted. With a ContentType set, whoever uses the URL must
  // send that same Content-Type.
  std::string headers =
      (opts.ContentType.empty() ? "" : "content-type:" + opts.ContentType + "\n") + "host:" + host +
      "\n";
  // `headers` already ends in a newline, so the next one makes the blank line that the format
  // wants before the signed header names. The body is unknown when signing, hence
  // UNSIGNED-PAYLOAD.
  std::string canonical = method + "\n" + path + "\n" + qs + "\n" + headers + "\n" +
                          q.back().second + "\nUNSIGNED-PAYLOAD";
  std::string to_sign =
      "GOOG4-RSA-SHA256\n" + stamp + "\n" + scope + "\n" + s3::HexSHA256(canonical);
  VT_ASSIGN_OR_RETURN(std::string sig, SignRS256(opts_.account.private_key, to_sign));
  // The signature cannot cover itself, so it is appended after the query string that was signed.
  return scheme + "://" + host + path + "?" + qs + "&X-Goog-Signature=" + s3::HexEncode(sig);
}

}  // namespace vt::blob::gcs
