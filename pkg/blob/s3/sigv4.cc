/*
 * Builds AWS Signature Version 4 signatures, either as an Authorization header or as the query
 * string of a presigned URL. Both paths reduce the request to one canonical text, hash it into a
 * string to sign together with time and scope, and sign that with a key derived from the secret.
 * The header list and the canonical text both come from CanonicalHeaders, so they name the same
 * headers. There is no shared state; the caller supplies the time and the payload hash.
 */
#include "pkg/blob/s3/sigv4.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

#include "pkg/xcrypto/digest.h"

namespace vt::blob::s3 {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Leading and trailing blanks removed, inner runs of blanks collapsed to one.
std::string TrimValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and written before the next visible character, so trailing
      // blanks vanish, and leading ones never count because out is still empty: "  a   b " becomes
      // "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Expects a lower-case name. Authorization cannot be covered because it carries the signature
// itself, and hop-by-hop headers such as connection may be changed by a proxy, which would break
// the signature on arrival.
bool Unsignable(const std::string& lower) {
  static const char* kNames[] = {
      "authorization", "connection",     "expect", "from",    "keep-alive",        "max-forwards",
      "pragma",        "referer",        "te",     "trailer", "transfer-encoding", "upgrade",
      "user-agent",    "x-amzn-trace-id"};
  for (const char* n : kNames) {
    if (lower == n) return true;
  }
  return false;
}

// The map gives the order by lower-case name that the canonical form demands. Fields whose names
// differ only in case share one slot, their values joined by commas in field order.
std::map<std::string, std::string> CanonicalHeaders(const xhttp::Header& h) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : h.fields()) {
    std::string l = Lower(name);
    if (Unsignable(l)) continue;
    auto& slot = out[l];
    if (!slot.empty()) slot += ",";
    slot += TrimValue(value);
  }
  return out;
}

std::string Scope(std::string_view date, std::string_view region, std::string_view service) {
  return std::string(date) + "/" + std::string(region) + "/" + std::string(service) +
         "/aws4_request";
}

// Each HMAC output, still raw bytes, is the key of the next, so the order date, region, service is
// fixed and must match Scope. Only the last result is turned into hex.
std::string Signature(const Credentials& c, std::string_view date, std::string_view region,
                      std::string_view service, std::string_view string_to_sign) {
  std::string k = xcrypto::HMACSHA256("AWS4" + c.secret_access_key, date);
  k = xcrypto::HMACSHA256(k, region);
  k = xcrypto::HMACSHA256(k, service);
  k = xcrypto::HMACSHA256(k, "aws4_request");
  return HexEncode(xcrypto::HMACSHA256(k, string_to_sign));
}

std::string CanonicalQuery(std::vector<std::pair<std::string, std::string>> q) {
  for (auto& [k, v] : q) {
    // Escaping comes before sorting because the order is that of the escaped text: a key "{" sorts
    // after "z" as it stands, but before it as "%7B".
    k = URIEncode(k, false);
    v = URIEncode(v, false);
  }
  std::sort(q.begin(), q.end());
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += "&";
    out += k + "=" + v;
  }
  return out;
}

}  // namespace

std::string HexEncode(std::string_view raw) { return xcrypto::HexEncode(raw); }

std::string HexSHA256(std::string_view data) { return xcrypto::HexSHA256(data); }

std::string URIEncode(std::string_view s, bool keep_slash) {
  return xcrypto::URIEncode(s, keep_slash);
}

std::string AmzDate(core::WallTime t) { return xcrypto::BasicISO8601(t); }

std::string SignedHeaderNames(const xhttp::Header& h) {
  std::string out;
  for (const auto& [name, value] : CanonicalHeaders(h)) {
    if (!out.empty()) out += ";";
    out += name;
  }
  return out;
}

std::string CanonicalRequest(const SigningRequest& req, const std::string& signed_headers) {
  std::string out = req.method + "\n" + (req.escaped_path.empty() ? "/" : req.escaped_path) + "\n" +
                    CanonicalQuery(req.query) + "\n";
  for (const auto& [name, value] : CanonicalHeaders(req.header)) out += name + ":" + value + "\n";
  // Every header line already ends in a newline, so this one makes the blank line that closes the
  // header block.
  out += "\n" + signed_headers + "\n" + req.payload_hash;
  return out;
}

void SignRequest(SigningRequest& req, const Credentials& creds, std::string_view region,
                 std::string_view service, core::WallTime now) {
  const std::string amz_date = AmzDate(now);
  const std::string date = amz_date.substr(0, 8);
  req.header.Del("Authorization");
  if (!req.header.Has("Host")) req.header.Set("Host", req.host);
  req.header.Set("X-Amz-Date", amz_date);
  if (service == "s3") req.header.Set("X-Amz-Content-Sha256", req.payload_hash);
  if (!creds.session_token.empty()) req.header.Set("X-Amz-Security-Token", creds.session_token);
  // Headers set above this line are covered by the signature; one added or changed afterwards,
  // unless Unsignable skips it, makes the signature wrong.
  const std::string signed_headers = SignedHeaderNames(req.header);
  const std::string scope = Scope(date, region, service);
  const std::string sts = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" +
                          HexSHA256(CanonicalRequest(req, signed_headers));
  req.header.Set("Authorization", "AWS4-HMAC-SHA256 Credential=" + creds.access_key_id + "/" +
                                      scope + ", SignedHeaders=" + signed_headers + ", Signature=" +
                                      Signature(creds, date, region, service, sts));
}

std::string PresignQuery(const SigningRequest& in, const Credentials& creds,
                         std::string_view region, std::string_view service, core::WallTime now,
                         int64_t expires_seconds) {
  // Works on a copy, so the caller's query and headers stay as they were. Whoever uses the URL
  // must send the headers named in X-Amz-SignedHeaders with the same values.
  SigningRequest req = in;
  const std::string amz_date = AmzDate(now);
  const std::string date = amz_date.substr(0, 8);
  if (!req.header.Has("Host")) req.header.Set("Host", req.host);
  const std::string scope = Scope(date, region, service);
  const std::string signed_headers = SignedHeaderNames(req.header);
  req.query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  req.query.emplace_back("X-Amz-Credential", creds.access_key_id + "/" + scope);
  req.query.emplace_back("X-Amz-Date", amz_date);
  req.query.emplace_back("X-Amz-Expires", std::to_string(expires_seconds));
  if (!creds.session_token.empty())
    req.query.emplace_back("X-Amz-Security-Token", creds.session_token);
  req.query.emplace_back("X-Amz-SignedHeaders", signed_headers);
  req.payload_hash = "UNSIGNED-PAYLOAD";
  const std::string sts = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" +
                          HexSHA256(CanonicalRequest(req, signed_headers));
  // Added only after the canonical request was hashed, since a signature cannot cover itself.
  req.query.emplace_back("X-Amz-Signature", Signature(creds, date, region, service, sts));
  return CanonicalQuery(req.query);
}

}  // namespace vt::blob::s3
