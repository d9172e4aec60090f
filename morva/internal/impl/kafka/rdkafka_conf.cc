/*
 * Turns the parsed configuration of a Kafka component into librdkafka properties and, for
 * OAUTHBEARER, a token provider. The apply functions share one ClientConfig, which each of them
 * fills in place, stopping at the first error it meets. Properties written before an error stay in
 * that object, so it should not be used after a failure. ApplyKafkaSASLFromParsed has to run
 * before applyTLSAndProtocol, because the latter learns whether SASL is on by looking for a
 * property the former sets.
 */
#include "morva/internal/impl/kafka/rdkafka_conf.h"

#include <memory>
#include <optional>
#include <utility>

#include "morva/internal/impl/kafka/client_options.h"
#include "morva/public/service/cache.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::kafka {

namespace svc = pub::service;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // Blank input has no first kept character, and calling substr with npos as its start would
  // throw.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  // Both ends are inclusive, hence the + 1: " a:9092 " gives b = 1 and e = 6, so 6 characters are
  // kept.
  return std::string(s.substr(b, e - b + 1));
}

// Hands out the same token for the life of the client, so a token that expires is not renewed
// here.
class staticAccessTokenProvider final : public rdk::TokenProvider {
 public:
  explicit staticAccessTokenProvider(std::string token) : token_(std::move(token)) {}
  Task<Result<std::string>> Token() override { co_return token_; }

 private:
  std::string token_;
};

// Reads the token from a cache resource on each Token() call, so a value replaced in the cache is
// picked up by the next call without rebuilding the client.
class cacheAccessTokenProvider final : public rdk::TokenProvider {
 public:
  cacheAccessTokenProvider(svc::Resources mgr, std::string cacheName, std::string key)
      : mgr_(std::move(mgr)), cacheName_(std::move(cacheName)), key_(std::move(key)) {}

  Task<Result<std::string>> Token() override {
    // Starts as an error, so if AccessCache reports success without having run the callback, the
    // caller gets "no token read" and not an empty token.
    auto out = std::make_shared<Result<std::string>>(Error("no token read"));
    std::string key = key_;
    svc::CacheAccessFn fn = [out, key](svc::Cache& c) -> Task<Error> {
      Result<std::string> got = co_await c.Get(vt::core::Context::Background(), key);
      *out = std::move(got);
      // A failed Get still ends the callback with success. Its error travels in *out and reaches
      // the caller unchanged, while an error of AccessCache itself is wrapped below with the cache
      // name.
      co_return Error();
    };
    Error err = co_await mgr_.AccessCache(vt::core::Context::Background(), cacheName_, fn);
    if (err) {
      co_return vt::core::Errorf("failed to obtain cache resource '%v': %v", cacheName_,
                                 err.message());
    }
    co_return std::move(*out);
  }

 private:
  svc::Resources mgr_;
  std::string cacheName_;
  std::string key_;
};

// Looks the cache up while the configuration is applied, so a misspelt name fails there and not at
// the first token request.
Result<std::shared_ptr<rdk::TokenProvider>> newCacheAccessTokenProvider(const svc::Resources& mgr,
                                                                        const std::string& name,
                                                                        const std::string& key) {
  if (!mgr.HasCache(name)) return vt::core::Errorf("cache resource '%v' was not found", name);
  return std::shared_ptr<rdk::TokenProvider>(
      std::make_shared<cacheAccessTokenProvider>(mgr, name, key));
}

}  // namespace

Result<std::vector<std::string>> addressesFromConfig(const svc::ParsedConfig& conf) {
  VT_ASSIGN_OR_RETURN(std::vector<std::string> listed, conf.FieldStringList({"addresses"}));
  std::vector<std::string> out;
  for (const std::string& item : listed) {
    size_t at = 0;
    // "a:9092, b:9092,," yields "a:9092" and "b:9092". After the last comma at equals the string's
    // size, which substr accepts and turns into an empty piece, dropped below.
    for (;;) {
      size_t comma = item.find(',', at);
      std::string piece = Trim(std::string_view(item).substr(
          at, comma == std::string::npos ? std::string::npos : comma - at));
      if (!piece.empty()) out.push_back(std::move(piece));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  return out;
}

// An empty Error means success. applyClientFields does not call this check, so a caller that wants
// an empty list refused must call it as well.
Error checkAddresses(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return Error("no broker addresses given in addresses");
  return Error();
}

// Fills *headers before the version is looked at, so it may already be true when a later field
// fails; read it only on success.
Error applyClientFields(const svc::ParsedConfig& conf, rdk::ClientConfig& c, bool* headers) {
  VT_ASSIGN_OR_RETURN(std::vector<std::string> addresses, addressesFromConfig(conf));
  std::string joined;
  // The pieces are never empty, so joined is empty only before the first one and no leading comma
  // appears.
  for (const std::string& a : addresses) joined += (joined.empty() ? "" : ",") + a;
  c.Set("bootstrap.servers", joined);
  *headers = true;
  if (conf.Contains({"target_version"})) {
    VT_ASSIGN_OR_RETURN(std::string v, conf.FieldString({"target_version"}));
    if (!v.empty()) {
      VT_ASSIGN_OR_RETURN(std::vector<int> parsed, rdk::ParseKafkaVersion(v));
      c.Set("broker.version.fallback", v);
      // Below 0.10 brokers cannot say which versions they speak, so the fallback is taken as is.
      if (!rdk::VersionAtLeast(parsed, {0, 10, 0, 0})) c.Set("api.version.request", "false");
      *headers = rdk::VersionAtLeast(parsed, {0, 11, 0, 0});
    }
  }
  VT_ASSIGN_OR_RETURN(std::string clientID, conf.FieldString({"client_id"}));
  c.Set("client.id", clientID);
  VT_ASSIGN_OR_RETURN(std::string rackID, conf.FieldString({"rack_id"}));
  // Unlike client.id, which is written even when empty, the rack is left unset when no value is
  // given.
  if (!rackID.empty()) c.Set("client.rack", rackID);
  return Error();
}

svc::ConfigField targetVersionField() {
  return svc::NewStringField("target_version")
      .Description(
          "The version of the Kafka protocol to use. This limits the capabilities used by the "
          "client and should ideally match the version of your brokers, such as `2.1.0` or "
          "`3.1.0`. Defaults to the oldest supported stable version.")
      .Optional();
}

svc::ConfigField KafkaSASLField() {
  return svc::NewObjectField(
             "sasl",
             {
                 svc::NewStringAnnotatedEnumField(
                     "mechanism",
                     {
                         {"none", "Default, no SASL authentication."},
                         {"PLAIN", "Plain text authentication."},
                         {"OAUTHBEARER", "OAuth Bearer based authentication."},
                         {"SCRAM-SHA-256", "Authentication using the SCRAM-SHA-256 mechanism."},
                         {"SCRAM-SHA-512", "Authentication using the SCRAM-SHA-512 mechanism."},
                     })
                     .Description("The SASL authentication mechanism, if left empty SASL "
                                  "authentication is not used.")
                     .Default("none"),
                 svc::NewStringField("user")
                     .Description("A PLAIN username. It is recommended that you use environment "
                                  "variables to populate this field, such as `${USER}`.")
                     .Default(""),
                 svc::NewStringField("password")
                     .Description("A PLAIN password. It is recommended that you use environment "
                                  "variables to populate this field, such as `${PASSWORD}`.")
                     .Default("")
                     .Secret(),
                 svc::NewStringField("access_token")
                     .Description("A static OAUTHBEARER access token")
                     .Default("")
                     .Secret(),
                 svc::NewStringField("token_cache")
                     .Description("Instead of using a static `access_token` allows you to query a "
                                  "`cache` resource to fetch OAUTHBEARER tokens from")
                     .Default(""),
                 svc::NewStringField("token_key")
                     .Description("Required when using a `token_cache`, the key to query the "
                                  "cache with for tokens.")
                     .Default(""),
             })
      .Description("Enables SASL authentication.")
      .Optional()
      .Advanced();
}

Error ApplyKafkaSASLFromParsed(const svc::ParsedConfig& conf, const svc::Resources& res,
                               rdk::ClientConfig& c) {
  if (!conf.Contains({"sasl"})) return Error();
  // All six fields are read before the mechanism is judged, so a field that cannot be read is an
  // error even when the mechanism is "none".
  VT_ASSIGN_OR_RETURN(std::string mechanism, conf.FieldString({"sasl", "mechanism"}));
  VT_ASSIGN_OR_RETURN(std::string user, conf.FieldString({"sasl", "user"}));
  VT_ASSIGN_OR_RETURN(std::string password, conf.FieldString({"sasl", "password"}));
  VT_ASSIGN_OR_RETURN(std::string accessToken, conf.FieldString({"sasl", "access_token"}));
  VT_ASSIGN_OR_RETURN(std::string tokenCache, conf.FieldString({"sasl", "token_cache"}));
  VT_ASSIGN_OR_RETURN(std::string tokenKey, conf.FieldString({"sasl", "token_key"}));
  if (mechanism.empty() || mechanism == "none") return Error();
  // PLAIN and both SCRAM variants use the same two properties; the mechanism name written at the
  // end tells them apart.
  if (mechanism == "PLAIN" || mechanism == "SCRAM-SHA-256" || mechanism == "SCRAM-SHA-512") {
    c.Set("sasl.username", user);
    c.Set("sasl.password", password);
  } else if (mechanism == "OAUTHBEARER") {
    if (!tokenCache.empty()) {
      VT_ASSIGN_OR_RETURN(c.tokenProvider, newCacheAccessTokenProvider(res, tokenCache, tokenKey));
    } else {
      c.tokenProvider = std::make_shared<staticAccessTokenProvider>(accessToken);
    }
  } else {
    return Error("unsupported SASL mechanism");
  }
  // Reached only once the mechanism's credentials or provider are in place. The early returns for
  // "none" and for errors leave it unset, which applyTLSAndProtocol reads as no SASL.
  c.Set("sasl.mechanisms", mechanism);
  return Error();
}

Error applyTLSAndProtocol(const svc::ParsedConfig& conf, rdk::ClientConfig& c) {
  VT_ASSIGN_OR_RETURN(std::optional<zolvane::zir::TLSConfig> tls, tlsFromConfig(conf));
  if (tls) {
    // Written only to switch verification off; otherwise librdkafka's default, which verifies,
    // stays in force.
    if (tls->insecure_skip_verify) c.Set("enable.ssl.certificate.verification", "false");
    if (!tls->ca_pem.empty()) c.Set("ssl.ca.pem", tls->ca_pem);
    if (!tls->ca_file.empty()) c.Set("ssl.ca.location", tls->ca_file);
    if (!tls->cert_pem.empty()) c.Set("ssl.certificate.pem", tls->cert_pem);
    if (!tls->key_pem.empty()) c.Set("ssl.key.pem", tls->key_pem);
    if (!tls->cert_file.empty()) c.Set("ssl.certificate.location", tls->cert_file);
    if (!tls->key_file.empty()) c.Set("ssl.key.location", tls->key_file);
  }
  // Tests presence, not value, so sasl.mechanisms must not be set to an empty string to mean
  // "off". With PLAIN and no TLS block the protocol becomes "sasl_plaintext"; adding TLS makes it
  // "sasl_ssl".
  const bool sasl = c.Get("sasl.mechanisms").has_value();
  c.Set("security.protocol",
        sasl ? (tls ? "sasl_ssl" : "sasl_plaintext") : (tls ? "ssl" : "plaintext"));
  return Error();
}

}  // namespace morva::impl::kafka
