/*
 * Runs a local HTTP server whose handlers keep objects and issued tokens in memory under one
 * mutex. The constructor makes an RSA key, registers the handlers, starts the server and writes a
 * credentials file that points at the server's own token route; a test then opens a driver with
 * CredentialsFile and BucketURL. A client posts its JWT to /token first, and the other two routes
 * refuse requests whose Authorization header was not issued there. VerifySignedURL checks signed
 * URLs with the same key and without a request.
 */
#pragma once

// A small in-memory stand-in for the Cloud Storage JSON API and the OAuth token endpoint, for
// tests. It follows the public API reference for the calls the client makes: objects.insert
// (multipart upload), objects.get (metadata and alt=media with Range), objects.list (prefix,
// delimiter, pageToken; two results a page so paging is exercised), objects.delete, and the
// JWT-bearer token exchange, whose assertion it verifies against the service account's key.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "pkg/blob/driver_util.h"
#include "pkg/blob/test_util.h"
#include "pkg/core/timefmt.h"
#include "pkg/xhttp/test_util.h"
#include "pkg/xhttp/url.h"

namespace vt::blob::testing {

// The handlers capture `this`, so the object must stay where it is while the server runs.
class FakeGCS {
 public:
  static constexpr const char* kBucket = "vt-test";
  // HandleToken accepts only this address as the issuer, and the credentials file carries it to
  // the client.
  static constexpr const char* kEmail = "tester@vt-test.iam.gserviceaccount.com";

  // The order matters: the key must exist before a handler can verify with it, and the credentials
  // need the address of the started server.
  FakeGCS() {
    key_ = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own memory, so the text is copied out before the BIO is freed.
    pem_.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
    server_.mux().Handle("/token", [this](const core::Context&, const xhttp::Request& r) {
      return Ready(HandleToken(r));
    });
    server_.mux().Handle("/upload/storage/v1/b/",
                         [this](const core::Context&, const xhttp::Request& r) {
                           // Authorized takes and releases mu_ before the handler runs, which
                           // takes it again; the mutex is not recursive.
                           return Ready(Authorized(r) ? HandleInsert(r) : Unauthorized());
                         });
    server_.mux().Handle("/storage/v1/b/", [this](const core::Context&, const xhttp::Request& r) {
      return Ready(Authorized(r) ? HandleObjects(r) : Unauthorized());
    });
    server_.Start();
    boost::json::object creds;
    creds["type"] = "service_account";
    creds["client_email"] = kEmail;
    creds["private_key"] = pem_;
    creds["token_uri"] = server_.URL("/token");
    creds_path_ = dir_.path() + "/key.json";
    // The temporary stream closes at the end of this statement, so the file is complete when the
    // constructor returns.
    std::ofstream(creds_path_) << boost::json::serialize(creds);
  }
  ~FakeGCS() { EVP_PKEY_free(key_); }

  const std::string& CredentialsFile() const { return creds_path_; }
  std::string Endpoint() const { return server_.URL(""); }
  std::string BucketURL() const {
    return std::string("gs://") + kBucket + "?endpoint=http%3A%2F%2F127.0.0.1%3A" +
           std::to_string(server_.port());
  }
  // Counts successful exchanges, so a test can see whether the client reused its cached token.
  int TokensIssued() const {
    std::lock_guard l(mu_);
    return tokens_;
  }
  // Whether the V4 signature of a signed URL verifies against the account's key.
  bool VerifySignedURL(const std::string& method, const std::string& url) const {
    auto parts = xhttp::ParseURL(url);
    if (!parts.ok()) return false;
    std::string target = parts->target;
    size_t q = target.find('?');
    std::string path = target.substr(0, q), query = target.substr(q + 1);
    size_t sig_at = query.find("&X-Goog-Signature=");
    if (sig_at == std::string::npos) return false;
    // "&X-Goog-Signature=" is 18 characters long. Everything after it is taken as the signature,
    // so that parameter must come last.
    std::string sig_hex = query.substr(sig_at + 18);
    query = query.substr(0, sig_at);
    // Path and query are used as they stand in the URL. Only "host" is listed as a signed header,
    // so a URL signed with a content type does not verify here.
    std::string canonical = method + "\n" + path + "\n" + query + "\nhost:" + parts->HostHeader() +
                            "\n\nhost\nUNSIGNED-PAYLOAD";
    std::string date = Param(query, "X-Goog-Date");
    // The scope's day is the first eight characters of the stamp: "20240131T120000Z" gives
    // 20240131.
    std::string to_sign = "GOOG4-RSA-SHA256\n" + date + "\n" + date.substr(0, 8) +
                          "/auto/storage/goog4_request\n" + HexSHA(canonical);
    std::string sig;
    // Two hex digits make one byte: "0aff" becomes the bytes 10 and 255.
    for (size_t i = 0; i + 1 < sig_hex.size(); i += 2) {
      sig.push_back(static_cast<char>(std::stoi(sig_hex.substr(i, 2), nullptr, 16)));
    }
    return Verify(to_sign, sig);
  }

 private:
  struct Object {
    std::string data, content_type;
    std::map<std::string, std::string> metadata;
    // Serves as both "updated" and "timeCreated" in the resource.
    core::WallTime updated;
    int64_t generation = 0;
  };

  // Wraps a finished answer in the task type that handlers return. The answer is computed before
  // the coroutine starts, so no lock is held across a suspension.
  static core::Task<xhttp::Response> Ready(xhttp::Response r) { co_return r; }

  static xhttp::Response JSON(int status, const boost::json::value& v) {
    xhttp::Response r;
    r.status = status;
    r.header.Set("Content-Type", "application/json; charset=UTF-8");
    r.body = boost::json::serialize(v);
    return r;
  }
  // Uses the nested error.message shape that the client's ErrorFromResponse reads.
  static xhttp::Response Failure(int status, const std::string& message) {
    boost::json::object e, o;
    e["code"] = status;
    e["message"] = message;
    o["error"] = std::move(e);
    return JSON(status, o);
  }
  static xhttp::Response Unauthorized() { return Failure(401, "Invalid Credentials"); }

  // Returns the decoded value of the first match: in "a=1&b=x%2Fy", b gives "x/y". A missing name
  // and a name without a value both give "".
  static std::string Param(const std::string& query, const std::string& name) {
    size_t pos = 0;
    // pos may equal the size after a trailing "&"; substr then gives an empty pair and the loop
    // ends.
    while (pos <= query.size()) {
      size_t amp = query.find('&', pos);
      std::string pair =
          query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      size_t eq = pair.find('=');
      if (xhttp::PercentDecode(pair.substr(0, eq), true) == name) {
        return eq == std::string::npos ? "" : xhttp::PercentDecode(pair.substr(eq + 1), true);
      }
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
    return "";
  }
  // Hashes with OpenSSL directly instead of the client's s3::HexSHA256, so a mistake there shows
  // up as a failed verification. The digits are lower case, as the signed text has them.
  static std::string HexSHA(const std::string& s) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), out, &n, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string h;
    for (unsigned i = 0; i < n; ++i) {
      h.push_back(hex[out[i] >> 4]);
      h.push_back(hex[out[i] & 15]);
    }
    return h;
  }
  // JWT parts use the URL alphabet and drop the padding, so both are restored for the ordinary
  // decoder: six characters get two "=" to make eight.
  static core::Result<std::string> Unbase64URL(std::string s) {
    for (auto& c : s) {
      if (c == '-') c = '+';
      if (c == '_') c = '/';
    }
    while (s.size() % 4) s.push_back('=');
    return Base64Decode(s);
  }
  // Serves both JWTs and signed URLs. Only a result of 1 means a match; OpenSSL reports a mismatch
  // or an error with other values, some of them negative and thus true if tested as a bool.
  bool Verify(const std::string& data, const std::string& sig) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok =
        EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
        EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
  }

  // Compares the whole header value, "Bearer " included. Issued tokens are not removed, so they
  // stay valid as long as this object lives.
  bool Authorized(const xhttp::Request& r) const {
    std::lock_guard l(mu_);
    return issued_.count(r.header.Get("Authorization")) > 0;
  }

  // Verifies the signature before it looks at the claims, and records a token only when both pass.
  // Of the claims, only iss and aud are compared.
  xhttp::Response HandleToken(const xhttp::Request& r) {
    if (r.method != "POST") return Failure(405, "method");
    if (Param(r.body, "grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      return Failure(400, "unsupported_grant_type");
    }
    std::string jwt = Param(r.body, "assertion");
    // A JWT has two dots; a == b means there was just one. For "h.c.s" they are 1 and 3, so the
    // claims are "c", the signature "s" and the signed text "h.c".
    size_t a = jwt.find('.'), b = jwt.rfind('.');
    if (a == std::string::npos || a == b) return Failure(400, "invalid_grant");
    auto sig = Unbase64URL(jwt.substr(b + 1));
    auto claims = Unbase64URL(jwt.substr(a + 1, b - a - 1));
    if (!sig.ok() || !claims.ok() || !Verify(jwt.substr(0, b), *sig)) {
      return Failure(400, "invalid_grant: bad signature");
    }
    boost::system::error_code ec;
    auto c = boost::json::parse(*claims, ec);
    // Gives "" for a missing or non-string claim and for text that did not parse, so the
    // comparisons below reject all of these.
    auto claim = [&](const char* k) {
      auto* v = c.is_object() ? c.as_object().if_contains(k) : nullptr;
      return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    if (ec || claim("iss") != kEmail || claim("aud") != server_.URL("/token")) {
      return Failure(400, "invalid_grant: claims");
    }
    std::lock_guard l(mu_);
    std::string token = "tok-" + std::to_string(++tokens_);
    // Stored in the form the client sends, so Authorized can look the header up unchanged.
    issued_.insert("Bearer " + token);
    boost::json::object o;
    o["access_token"] = token;
    // With the client's margin of 60 seconds, a token is reused for just under 3539 seconds.
    o["expires_in"] = 3599;
    o["token_type"] = "Bearer";
    return JSON(200, o);
  }

  // Size and generation go out as strings, as in the real API; the client reads the size only from
  // a string. Takes no lock, since both callers already hold mu_.
  boost::json::object Resource(const std::string& name, const Object& o) const {
    boost::json::object j;
    j["kind"] = "storage#object";
    j["name"] = name;
    j["bucket"] = kBucket;
    j["size"] = std::to_string(o.data.size());
    j["contentType"] = o.content_type;
    j["md5Hash"] = Base64Encode(MD5Digest(o.data));
    j["etag"] = "CA" + std::to_string(o.generation) + "=";
    j["generation"] = std::to_string(o.generation);
    j["updated"] = core::FormatRFC3339Nano(o.updated);
    j["timeCreated"] = core::FormatRFC3339Nano(o.updated);
    if (!o.metadata.empty()) {
      boost::json::object m;
      for (const auto& [k, v] : o.metadata) m[k] = v;
      j["metadata"] = std::move(m);
    }
    return j;
  }

  // Splits the upload into exactly two parts, JSON metadata and data, and answers with the stored
  // object's resource. An object of the same name is replaced.
  xhttp::Response HandleInsert(const xhttp::Request& r) {
    if (r.method != "POST" || Param(r.raw_query, "uploadType") != "multipart") {
      return Failure(400, "only multipart uploads");
    }
    if (r.path != std::string("/upload/storage/v1/b/") + kBucket + "/o") {
      return Failure(404, "Not Found");
    }
    std::string ct = r.header.Get("Content-Type");
    size_t bpos = ct.find("boundary=");
    if (ct.rfind("multipart/related", 0) != 0 || bpos == std::string::npos) {
      return Failure(400, "not multipart/related");
    }
    // Skips the 9 characters of "boundary=" and takes the rest of the header: "multipart/related;
    // boundary=vt1" gives the delimiter "--vt1". The boundary must therefore be the last parameter
    // and unquoted.
    std::string delim = "--" + ct.substr(bpos + 9);
    std::vector<std::string> parts;
    size_t pos = r.body.find(delim);
    // At the top of each round pos stands on a delimiter. After it, "--" ends the body; otherwise
    // 2 skips the CRLF and the part runs up to the CRLF before the next delimiter. That CRLF is
    // not part of the data.
    while (pos != std::string::npos) {
      pos += delim.size();
      if (r.body.compare(pos, 2, "--") == 0) break;
      size_t next = r.body.find("\r\n" + delim, pos);
      if (next == std::string::npos) return Failure(400, "unterminated part");
      parts.push_back(r.body.substr(pos + 2, next - pos - 2));
      // Moves past the CRLF only, so that pos stands on the delimiter again.
      pos = next + 2;
    }
    if (parts.size() != 2) return Failure(400, "expected two parts");
    // Cuts at the first blank line, so blank lines within the object's data are kept.
    auto body_of = [](const std::string& part) {
      size_t e = part.find("\r\n\r\n");
      return e == std::string::npos ? std::string() : part.substr(e + 4);
    };
    auto headers_of = [](const std::string& part) {
      size_t e = part.find("\r\n\r\n");
      return part.substr(0, e);
    };
    boost::system::error_code ec;
    auto meta = boost::json::parse(body_of(parts[0]), ec);
    if (ec || !meta.is_object() || !meta.as_object().contains("name")) {
      return Failure(400, "bad metadata");
    }
    Object o;
    o.data = body_of(parts[1]);
    auto& m = meta.as_object();
    // The type in the metadata wins over the part's own header.
    if (auto* t = m.if_contains("contentType")) {
      o.content_type = std::string(t->as_string());
    } else {
      std::string h = headers_of(parts[1]);
      size_t c = h.find("Content-Type: ");
      // "Content-Type: " has 14 characters. The value runs to the end of the headers, so this must
      // be the part's last header line.
      o.content_type = c == std::string::npos ? "application/octet-stream" : h.substr(c + 14);
    }
    if (auto* md = m.if_contains("metadata"); md && md->is_object()) {
      for (const auto& kv : md->as_object()) {
        o.metadata[std::string(kv.key())] = std::string(kv.value().as_string());
      }
    }
    o.updated = core::SystemClock().WallNow();
    std::string name(m["name"].as_string());
    // Locked only now, since parsing touches no shared state. The generation and the map entry
    // change together.
    std::lock_guard l(mu_);
    o.generation = ++generation_;
    objects_[name] = o;
    return JSON(200, Resource(name, o));
  }

  // Holds mu_ for the whole lookup and answer, because the iterator and the data reference point
  // into objects_. List is called with the lock held and must not take it.
  xhttp::Response HandleObjects(const xhttp::Request& r) {
    const std::string prefix = std::string("/storage/v1/b/") + kBucket + "/o";
    if (r.path.rfind(prefix, 0) != 0) return Failure(404, "Not Found");
    std::string rest = r.path.substr(prefix.size());
    std::lock_guard l(mu_);
    if (rest.empty()) {
      if (r.method != "GET") return Failure(405, "method");
      return List(r);
    }
    if (rest[0] != '/') return Failure(404, "Not Found");
    // Slashes in names arrive escaped, so "/a%2Fb" names the object "a/b".
    std::string name = xhttp::PercentDecode(rest.substr(1));
    auto it = objects_.find(name);
    if (it == objects_.end())
      return Failure(404, "No such object: " + std::string(kBucket) + "/" + name);
    // The entry is gone afterwards, so a second delete of the same name gets the 404 above.
    if (r.method == "DELETE") {
      objects_.erase(it);
      xhttp::Response resp;
      resp.status = 204;
      return resp;
    }
    if (r.method != "GET") return Failure(405, "method");
    if (Param(r.raw_query, "alt") != "media") return JSON(200, Resource(name, it->second));
    const std::string& data = it->second.data;
    xhttp::Response resp;
    resp.status = 200;
    resp.header.Set("Content-Type", it->second.content_type);
    std::string range = r.header.Get("Range");
    if (range.empty()) {
      resp.body = data;
      return resp;
    }
    // "bytes=first-" or "bytes=first-last"
    size_t dash = range.find('-');
    // "bytes=" is 6 characters long. On "abcdef", "bytes=2-4" gives first 2 and last 4, so "cde";
    // "bytes=2-" leaves last at the maximum, which is cut to 5 below and gives "cdef".
    uint64_t first = std::stoull(range.substr(6, dash - 6));
    uint64_t last = dash + 1 < range.size() ? std::stoull(range.substr(dash + 1)) : UINT64_MAX;
    // Also catches every range on an empty object, which keeps data.size() - 1 below from wrapping
    // around.
    if (first >= data.size()) {
      resp.status = 416;
      return resp;
    }
    last = std::min<uint64_t>(last, data.size() - 1);
    resp.status = 206;
    resp.body = data.substr(first, last - first + 1);
    return resp;
  }

  // The page token is the name of the first object not yet covered, so the next page starts at
  // that name itself. Runs under the caller's lock.
  xhttp::Response List(const xhttp::Request& r) {
    std::string prefix = Param(r.raw_query, "prefix");
    std::string delimiter = Param(r.raw_query, "delimiter");
    std::string token = Param(r.raw_query, "pageToken");
    boost::json::array items, prefixes;
    std::set<std::string> seen;
    int count = 0;
    std::string next;
    // The map is sorted, so names with the prefix lie next to each other and the walk can stop at
    // the first one without it.
    for (auto it = objects_.lower_bound(std::max(prefix, token)); it != objects_.end(); ++it) {
      const std::string& name = it->first;
      if (name.compare(0, prefix.size(), prefix) != 0) break;
      if (!token.empty() && name < token) continue;
      std::string p;
      if (!delimiter.empty()) {
        // Searches behind the prefix only: for prefix "a/" and delimiter "/", "a/b/c" is grouped
        // as "a/b/", while "a/b" stays an item.
        size_t d = name.find(delimiter, prefix.size());
        if (d != std::string::npos) p = name.substr(0, d + delimiter.size());
      }
      // Must come before the page limit. With a/1, b/1, b/2, c and "/", the first page holds a/
      // and b/, b/2 is skipped and the token is c; otherwise the next page would start at b/2 and
      // list b/ again.
      if (!p.empty() && seen.count(p)) continue;
      if (count == 2) {
        next = name;
        break;
      }
      ++count;
      if (!p.empty()) {
        seen.insert(p);
        prefixes.push_back(boost::json::value(p));
      } else {
        items.push_back(Resource(name, it->second));
      }
    }
    boost::json::object o;
    o["kind"] = "storage#objects";
    if (!items.empty()) o["items"] = std::move(items);
    if (!prefixes.empty()) o["prefixes"] = std::move(prefixes);
    // Left out on the last page, which the client reads as an empty token.
    if (!next.empty()) o["nextPageToken"] = next;
    return JSON(200, o);
  }

  TempDir dir_;
  EVP_PKEY* key_ = nullptr;
  std::string pem_;
  std::string creds_path_;
  // Guards objects_, issued_, tokens_ and generation_. The key is set before the server starts and
  // needs no lock for reading.
  mutable std::mutex mu_;
  std::map<std::string, Object> objects_;
  std::set<std::string> issued_;
  int tokens_ = 0;
  int64_t generation_ = 0;
  // Declared last so that it is destroyed first, while the maps and the mutex its handlers use
  // still exist.
  xhttp::testing::TestServer server_;
};

}  // namespace vt::blob::testing
