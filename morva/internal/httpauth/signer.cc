/*
 * Signs outgoing HTTP requests with OAuth 1, a JWT or basic credentials, as the configuration
 * enables them. The parsed configuration is copied into an authConfig, which NewRequestSigner
 * captures in a function to be called once per request. That function runs the enabled schemes in
 * a fixed order, and each writes the Authorization header. OAuth needs the clock and fresh
 * randomness for every request, while the JWT scheme reads its private key through the given file
 * system and then keeps it, under a mutex, for later requests.
 */
#include "morva/internal/httpauth/signer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "morva/internal/docs/optional_field.h"
#include "morva/internal/filepath/ifs/fs.h"
#include "morva/internal/tls/key_pair.h"
#include "morva/internal/value/json.h"
#include "pkg/core/sprintf.h"
#include "pkg/xcrypto/digest.h"
#include "pkg/xcrypto/jws.h"

namespace morva::httpauth {

namespace {

using value::Value;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

// A missing key is no error and leaves out as it was. Entries are merged in, so a name already in
// out gets the new value.
Error ReadAnyMap(const docs::ParsedConfig& c, const char* key, value::Object* out) {
  if (!c.Contains({key})) return Error();
  Result<std::map<std::string, docs::ParsedConfig>> m = c.FieldAnyMap({key});
  if (!m.ok()) return m.error();
  for (const auto& [k, v] : *m) out->insert_or_assign(value::Bytes(k), v.Raw());
  return Error();
}

// OAuth 1 escaping: the query form, a blank written "+".
std::string Escape(std::string_view s) { return vt::xcrypto::QueryEscape(s); }

// A random non-negative 63-bit integer in decimal, from the system's secure generator.
Result<std::string> Nonce() {
  uint64_t n = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1) {
    return Errorf("generating an OAuth nonce: %s", tls::OpenSSLErrorText("no randomness"));
  }
  // Dropping the lowest bit leaves 63 random bits, so the largest result is 9223372036854775807
  // and the text fits a signed 64-bit integer on the receiving side.
  return std::to_string(n >> 1);
}

// Builds the HMAC-SHA1 signature in three steps: the parameters are joined into one string, that
// string is combined with the method and URL, and the result is keyed with both secrets. The nonce
// and timestamp in the header must be the very ones that were signed, so each is produced once and
// used in both places.
Error SignOAuth(const oauthConfig& c, vt::xhttp::Request& req, vt::core::Clock* clock) {
  Result<std::string> nonce = Nonce();
  if (!nonce.ok()) return nonce.error();
  const std::string timestamp = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(clock->WallNow().time_since_epoch())
          .count());
  // Sorted by name.
  const std::array<std::pair<std::string_view, std::string_view>, 6> params = {{
      {"oauth_consumer_key", c.ConsumerKey},
      {"oauth_nonce", *nonce},
      {"oauth_signature_method", "HMAC-SHA1"},
      {"oauth_timestamp", timestamp},
      {"oauth_token", c.AccessToken},
      {"oauth_version", "1.0"},
  }};
  // The signature depends on the order of the parameters, so a new one has to go into the array at
  // its sorted place; nothing here sorts them.
  std::string normalized;
  for (const auto& [k, v] : params) {
    if (!normalized.empty()) normalized += '&';
    normalized += Escape(k) + "=" + Escape(v);
  }
  // The parameters are escaped a second time as a whole, so a percent sign from the first pass
  // becomes %25 here. The two "&" written here are then the only bare ones, which keeps the three
  // parts distinct.
  const std::string base = req.method + "&" + Escape(req.url) + "&" + Escape(normalized);
  // The "&" stays even when the token secret is empty: a consumer secret of "abc" alone gives the
  // key "abc&".
  const std::string key = Escape(c.ConsumerSecret) + "&" + Escape(c.AccessTokenSecret);
  // The 20-byte digest becomes 28 Base64 characters ending in "=". Since Base64 may also hold "+"
  // and "/", the signature is escaped again for the header, while the nonce and timestamp are
  // plain digits and need no escaping.
  const std::string signature = vt::xcrypto::Base64Encode(vt::xcrypto::HMACSHA1(key, base));
  req.header.Add("Authorization",
                 vt::core::Sprintf(" oauth_consumer_key=\"%s\", oauth_nonce=\"%s\", "
                                   "oauth_signature=\"%s\", oauth_signature_method=\"%s\", "
                                   "oauth_timestamp=\"%s\", oauth_token=\"%s\", "
                                   "oauth_version=\"%s\"",
                                   Escape(c.ConsumerKey), *nonce, Escape(signature), "HMAC-SHA1",
                                   timestamp, Escape(c.AccessToken), "1.0"));
  return Error();
}

// A null result has two meanings, so callers must look at known: it is true for "EdDSA", where no
// separate digest is wanted, and false for an unsupported name. Names are matched exactly, so
// "rs256" is unknown.
const EVP_MD* DigestOf(std::string_view method, bool* known) {
  *known = true;
  if (method == "RS256") return EVP_sha256();
  if (method == "RS384") return EVP_sha384();
  if (method == "RS512") return EVP_sha512();
  if (method == "EdDSA") return nullptr;  // Ed25519 hashes internally
  *known = false;
  return nullptr;
}

// The key of a PEM text: Ed25519 in PKCS#8 for "EdDSA", RSA in PKCS#1 or PKCS#8 otherwise.
Result<std::shared_ptr<EVP_PKEY>> ParseKey(std::string_view pem, bool ed25519) {
  tls::PEMBlock block;
  if (!tls::DecodePEM(&pem, &block)) {
    return Error("invalid key: Key must be a PEM encoded PKCS1 or PKCS8 key");
  }
  std::shared_ptr<EVP_PKEY> key = tls::ParsePrivateKey(block.bytes);
  // The decoded key bytes are wiped whether or not parsing succeeded, before the buffer is freed.
  // OPENSSL_cleanse is used because a plain memset just before that could be optimised away.
  OPENSSL_cleanse(block.bytes.data(), block.bytes.size());
  if (!key) return Error("invalid key: Key must be a PEM encoded PKCS1 or PKCS8 key");
  const int want = ed25519 ? EVP_PKEY_ED25519 : EVP_PKEY_RSA;
  // The key's type has to fit the signing method: an RSA key configured with "EdDSA" is refused
  // here rather than when the token is signed.
  if (EVP_PKEY_get_base_id(key.get()) != want) {
    return Error(ed25519 ? "key is not a valid Ed25519 private key"
                         : "key is not a valid RSA private key");
  }
  return key;
}

// The lock is held across the file read, so concurrent first requests load the key once and the
// others wait for it. Only success is cached: after a failure the next request reads the file
// again, while a key once loaded stays in use even if the file changes.
Result<std::shared_ptr<EVP_PKEY>> LoadKey(const jwtConfig& c, ifs::ReadOnlyFS& fs) {
  std::lock_guard lock(c.key->keyMx);
  if (c.key->key) return c.key->key;
  Result<std::string> pem = ifs::ReadFile(fs, c.PrivateKeyFile);
  if (!pem.ok()) return Errorf("failed to read private key: %v", pem.error().message());
  bool known = false;
  DigestOf(c.SigningMethod, &known);
  // Returns success with a null key and caches nothing, leaving SignJWT to report the method. The
  // file has been read by now, so an unreadable file is reported ahead of an unknown method.
  if (!known) return std::shared_ptr<EVP_PKEY>();
  Result<std::shared_ptr<EVP_PKEY>> key = ParseKey(*pem, c.SigningMethod == "EdDSA");
  // Wiped before the result is checked, so that the PEM text is cleared on the failure path too.
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!key.ok()) {
    return Errorf("failed to parse %s private key: %v", c.SigningMethod, key.error().message());
  }
  c.key->key = *key;
  return key;
}

Error SignJWT(const jwtConfig& c, ifs::ReadOnlyFS& fs, vt::xhttp::Request& req) {
  Result<std::shared_ptr<EVP_PKEY>> key = LoadKey(c, fs);
  if (!key.ok()) return key.error();
  bool known = false;
  const EVP_MD* md = DigestOf(c.SigningMethod, &known);
  // This check must come before the key is used, since LoadKey hands back a null key for an
  // unknown method.
  if (!known) {
    return Errorf("jwt signing method %s not acepted. Try with RS256, RS384, RS512 or EdDSA",
                  c.SigningMethod);
  }
  value::Object header;
  header.insert_or_assign(value::Bytes("typ"), Value::String("JWT"));
  header.insert_or_assign(value::Bytes("alg"), Value::String(c.SigningMethod));
  // Configured headers go in last, so one named "typ" or "alg" replaces the value set above. The
  // digest and key still follow signing_method.
  for (const auto& [k, v] : c.Headers) header.insert_or_assign(k, v);
  value::EncodeOptions opts;
  opts.escape_html = true;
  Result<std::string> head = value::EncodeJSON(Value::MakeObject(std::move(header)), opts);
  if (!head.ok()) return Errorf("failed to sign jwt: %v", head.error().message());
  Result<std::string> claims = value::EncodeJSON(Value::MakeObject(c.Claims), opts);
  if (!claims.ok()) return Errorf("failed to sign jwt: %v", claims.error().message());
  // The header and claims are passed as finished JSON text, so the token carries the same bytes
  // that are signed. For EdDSA, md is null here.
  Result<std::string> token = vt::xcrypto::CompactJWS(key->get(), md, *head, *claims);
  if (!token.ok()) return Errorf("failed to sign jwt: %v", token.error().message());
  req.header.Set("Authorization", "Bearer " + *token);
  return Error();
}

// "user" and "pass" give "Basic dXNlcjpwYXNz". The receiver splits at the first colon, so a
// password may contain one but a username may not.
void SignBasic(const basicAuthConfig& c, vt::xhttp::Request& req) {
  req.header.Set("Authorization",
                 "Basic " + vt::xcrypto::Base64Encode(c.Username + ":" + c.Password));
}

}  // namespace

// AuthConfigFromParsed looks these fields up by the same names, so the two must change together.
// Each scheme is disabled by default.
docs::FieldSpecs NewHTTPRequestAuthSignerFields() {
  using docs::FieldAnything;
  using docs::FieldBool;
  using docs::FieldObject;
  using docs::FieldString;
  const Value no = Value::Bool(false);
  const Value empty = Value::String("");
  return {
      FieldObject("oauth", "Allows you to specify open authentication via OAuth version 1.")
          .Advanced()
          .Optional()
          .WithChildren({
              FieldBool("enabled", "Whether to use OAuth version 1 in requests.").HasDefault(no),
              FieldString("consumer_key",
                          "A value used to identify the client to the service provider.")
                  .HasDefault(empty),
              FieldString("consumer_secret",
                          "A secret used to establish ownership of the consumer key.")
                  .HasDefault(empty)
                  .Secret(),
              FieldString("access_token",
                          "A value used to gain access to the protected resources on behalf of "
                          "the user.")
                  .HasDefault(empty),
              FieldString("access_token_secret",
                          "A secret provided in order to establish ownership of a given access "
                          "token.")
                  .HasDefault(empty)
                  .Secret(),
          }),
      FieldObject("basic_auth", "Allows you to specify basic authentication.")
          .Advanced()
          .Optional()
          .WithChildren({
              FieldBool("enabled", "Whether to use basic authentication in requests.")
                  .HasDefault(no),
              FieldString("username", "A username to authenticate as.").HasDefault(empty),
              FieldString("password", "A password to authenticate with.")
                  .HasDefault(empty)
                  .Secret(),
          }),
      FieldObject("jwt", "BETA: Allows you to specify JWT authentication.")
          .Advanced()
          .WithChildren({
              FieldBool("enabled", "Whether to use JWT authentication in requests.").HasDefault(no),
              FieldString("private_key_file",
                          "A file with the PEM encoded via PKCS1 or PKCS8 as private key.")
                  .HasDefault(empty),
              FieldString("signing_method",
                          "A method used to sign the token such as RS256, RS384, RS512 or EdDSA.")
                  .HasDefault(empty),
              FieldAnything("claims",
                            "A value used to identify the claims that issued the JWT. The token "
                            "carries exactly these claims: no `exp` or `iat` is added, so a token "
                            "without an `exp` claim never expires.")
                  .Map()
                  .HasDefault(Value::MakeObject())
                  .Advanced(),
              FieldAnything("headers", "Add optional key/value headers to the JWT.")
                  .Map()
                  .HasDefault(Value::MakeObject())
                  .Advanced(),
          }),
  };
}

// A section that is absent leaves its part of authConfig at the defaults. Values are copied
// without checks on their content: an unknown signing method or an unreadable key file shows up
// only when a request is signed.
Result<authConfig> AuthConfigFromParsed(const docs::ParsedConfig& conf) {
  authConfig a;
  if (conf.Contains({"oauth"})) {
    docs::ParsedConfig o = conf.Namespace({"oauth"});
    VT_RETURN_IF_ERROR(docs::ReadOptionalBool(o, "enabled", &a.OAuth.Enabled));
    VT_RETURN_IF_ERROR(docs::ReadOptionalString(o, "consumer_key", &a.OAuth.ConsumerKey));
    VT_RETURN_IF_ERROR(docs::ReadOptionalString(o, "consumer_secret", &a.OAuth.ConsumerSecret));
    VT_RETURN_IF_ERROR(docs::ReadOptionalString(o, "access_token", &a.OAuth.AccessToken));
    VT_RETURN_IF_ERROR(
        docs::ReadOptionalString(o, "access_token_secret", &a.OAuth.AccessTokenSecret));
  }
  if (conf.Contains({"basic_auth"})) {
    docs::ParsedConfig b = conf.Namespace({"basic_auth"});
    VT_RETURN_IF_ERROR(docs::ReadOptionalBool(b, "enabled", &a.BasicAuth.Enabled));
    VT_RETURN_IF_ERROR(docs::ReadOptionalString(b, "username", &a.BasicAuth.Username));
    VT_RETURN_IF_ERROR(docs::ReadOptionalString(b, "password", &a.BasicAuth.Password));
  }
  if (conf.Contains({"jwt"})) {
    docs::ParsedConfig j = conf.Namespace({"jwt"});
    VT_RETURN_IF_ERROR(docs::ReadOptionalBool(j, "enabled", &a.JWT.Enabled));
    VT_RETURN_IF_ERROR(ReadAnyMap(j, "claims", &a.JWT.Claims));
    VT_RETURN_IF_ERROR(ReadAnyMap(j, "headers", &a.JWT.Headers));
    VT_RETURN_IF_ERROR(docs::ReadOptionalString(j, "signing_method", &a.JWT.SigningMethod));
    VT_RETURN_IF_ERROR(docs::ReadOptionalString(j, "private_key_file", &a.JWT.PrivateKeyFile));
  }
  return a;
}

// The returned function owns the configuration but only borrows clock, which must outlive it. The
// first scheme to fail ends the call, and headers written by earlier schemes stay on the request.
RequestSigner NewRequestSigner(authConfig conf, vt::core::Clock* clock) {
  return [conf = std::move(conf), clock](ifs::ReadOnlyFS& fs, vt::xhttp::Request& req) -> Error {
    if (conf.OAuth.Enabled) VT_RETURN_IF_ERROR(SignOAuth(conf.OAuth, req, clock));
    if (conf.JWT.Enabled) VT_RETURN_IF_ERROR(SignJWT(conf.JWT, fs, req));
    if (conf.BasicAuth.Enabled) SignBasic(conf.BasicAuth, req);
    return Error();
  };
}

Result<RequestSigner> HTTPRequestAuthSignerFromParsed(const docs::ParsedConfig& conf,
                                                      vt::core::Clock* clock) {
  Result<authConfig> a = AuthConfigFromParsed(conf);
  if (!a.ok()) return a.error();
  return NewRequestSigner(std::move(*a), clock);
}

}  // namespace morva::httpauth
