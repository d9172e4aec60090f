/*
 * Tests the request signer end to end. MustSigner parses a YAML snippet against the signer's own
 * fields and builds a signer, and EchoServer sends a signed request over loopback and returns the
 * "Authorization" values that arrived. Signatures are then checked against python3 and the openssl
 * command, so both must be installed. A fake clock fixes the OAuth timestamps, and tests that sign
 * tokens make fresh key pairs in a temporary directory.
 */
#include "morva/internal/httpauth/signer.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "gtest/gtest.h"
#include "morva/internal/filepath/ifs/fs.h"
#include "morva/internal/yaml/value.h"
#include "morva/internal/yaml/yaml.h"
#include "pkg/core/clock.h"
#include "pkg/core/test_command.h"
#include "pkg/core/test_temp_dir.h"
#include "pkg/xcrypto/digest.h"
#include "pkg/xhttp/client.h"
#include "pkg/xhttp/test_util.h"

namespace morva::httpauth {
namespace {

using vt::core::Result;
namespace xt = vt::xhttp::testing;

// A non-zero exit status is recorded as a test failure but does not stop the test: the output so
// far is still returned. The trailing redirection puts the error text of the last command into
// that output, so it shows up in the failure message.
std::string Sh(const std::string& cmd) {
  int status = 0;
  std::string out = vt::core::testing::CommandOutput(cmd + " 2>&1", &status);
  EXPECT_EQ(status, 0) << cmd << ": " << out;
  return out;
}

// A fresh directory with an RSA and an Ed25519 key and their public halves, made by openssl.
class Keys {
 public:
  // The temporary directory member is initialised before this body runs, so the shell can change
  // into it. The && chain stops at the first command that fails, and Sh reports the status.
  Keys() {
    Sh("cd " + tmp_.path() +
       " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
       "rsa.key && openssl pkey -in rsa.key -pubout -out rsa.pub && openssl genpkey -algorithm " +
       "ed25519 -out ed.key && openssl pkey -in ed.key -pubout -out ed.pub");
  }
  std::string Path(std::string_view name) const { return tmp_.File(name); }
  void Write(std::string_view name, std::string_view data) const { tmp_.Write(name, data); }

 private:
  vt::core::testing::TempDir tmp_{"morva_httpauth"};
};

// An HTTP server on loopback that answers with the "Authorization" values it received, one per
// line.
class EchoServer {
 public:
  EchoServer() {
    // The handler is registered before the server starts. It writes each received value on a line
    // of its own, which lets a test tell a header that was added from one that was replaced.
    server_.mux().Handle("/",
                         [](const vt::core::Context&,
                            const vt::xhttp::Request& req) -> vt::core::Task<vt::xhttp::Response> {
                           vt::xhttp::Response r;
                           r.status = 200;
                           for (const std::string& v : req.header.Values("Authorization"))
                             r.body += v + "\n";
                           co_return r;
                         });
    server_.Start();
  }
  std::string URL(std::string_view path_and_query) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(path_and_query);
  }

  // The values the server received for a request signed by signer.
  std::vector<std::string> Send(const RequestSigner& signer, const std::string& url) {
    vt::xhttp::Request req;
    req.method = "GET";
    req.url = url;
    // The signer gets the real file system, since the key files lie on disk. After a signing error
    // nothing is sent and the list is empty, so callers check the size before they index the
    // result.
    vt::core::Error err = signer(ifs::OS(), req);
    EXPECT_FALSE(err) << err.message();
    if (err) return {};
    auto client = vt::xhttp::NewDefaultClient();
    Result<vt::xhttp::Response> resp =
        xt::Await(client->Do(vt::core::Context::Background(), std::move(req)));
    EXPECT_TRUE(resp.ok()) << resp.error().message();
    if (!resp.ok()) return {};
    std::vector<std::string> out;
    // An empty body yields no lines, so a request without an "Authorization" header comes back as
    // an empty list.
    std::stringstream ss(resp->body);
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
  }

 private:
  xt::TestServer server_;
};

// Failures are recorded without stopping the test, and a signer that cannot be built becomes an
// empty function. The clock is passed by pointer and read when a request is signed, so it must
// outlive the returned signer.
RequestSigner MustSigner(const std::string& yaml_text, vt::core::Clock* clock) {
  Result<yaml::NodePtr> node = yaml::Parse(yaml_text);
  EXPECT_TRUE(node.ok()) << node.error().message();
  auto [parsed, err] =
      docs::ParsedConfigFromAny(NewHTTPRequestAuthSignerFields(), yaml::NodeValue(*node));
  EXPECT_FALSE(err) << err.message();
  Result<RequestSigner> signer = HTTPRequestAuthSignerFromParsed(parsed, clock);
  EXPECT_TRUE(signer.ok()) << signer.error().message();
  return signer.ok() ? *signer : RequestSigner();
}

// Turns the unpadded URL-safe form used in tokens back into standard base64 before decoding. For
// example, "e30" has three characters, gets one "=" and decodes to "{}".
std::string FromBase64URL(std::string s) {
  std::replace(s.begin(), s.end(), '-', '+');
  std::replace(s.begin(), s.end(), '_', '/');
  while (s.size() % 4 != 0) s += '=';
  Result<std::string> raw = vt::xcrypto::Base64Decode(s);
  EXPECT_TRUE(raw.ok()) << s;
  return raw.ok() ? *raw : "";
}

// Replaces the first occurrence only, which is enough because each command template holds each
// placeholder once. Text without the placeholder stays as it is.
void Replace(std::string& s, std::string_view from, const std::string& to) {
  size_t pos = s.find(from);
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
}

// Values are returned as they stand in the header, still percent-encoded. A malformed tail ends
// the loop and keeps the pairs read before it.
std::map<std::string, std::string> OAuthParams(const std::string& header) {
  std::map<std::string, std::string> out;
  // name="value", separated by ", ".
  for (size_t pos = 0; pos < header.size();) {
    size_t eq = header.find("=\"", pos);
    if (eq == std::string::npos) break;
    size_t close = header.find('"', eq + 2);
    if (close == std::string::npos) break;
    // find_last_of looks for either character of the set, not for the two as a string. In `a="1",
    // b="2"` the second "=" is at index 8, the search back stops at the space at 6, and the name
    // starts at 7. The first name has no separator before it and starts at 0.
    size_t start = header.find_last_of(", ", eq);
    start = start == std::string::npos ? 0 : start + 1;
    out[header.substr(start, eq - start)] = header.substr(eq + 2, close - eq - 2);
    pos = close + 1;
  }
  return out;
}

// Each block is flattened to one line in which "?" marks an optional block, "*" a secret field and
// "{}" a map. A changed order, name or flag then appears as a plain text difference.
TEST(HTTPAuthFields, KeysOrderAndFlags) {
  docs::FieldSpecs f = NewHTTPRequestAuthSignerFields();
  ASSERT_EQ(f.size(), 3u);
  std::vector<std::string> got;
  for (const docs::FieldSpec& block : f) {
    std::string line = block.Name + (block.IsOptional ? "?" : "") + ":";
    EXPECT_TRUE(block.IsAdvanced) << block.Name;
    for (const docs::FieldSpec& c : block.Children) {
      line += " " + c.Name + (c.IsSecret ? "*" : "") + (c.Kind == docs::KindMap ? "{}" : "");
    }
    got.push_back(line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "oauth?: enabled consumer_key consumer_secret* access_token "
                     "access_token_secret*",
                     "basic_auth?: enabled username password*",
                     "jwt: enabled private_key_file signing_method claims{} headers{}",
                 }));
  EXPECT_EQ(f[2].Description, "BETA: Allows you to specify JWT authentication.");
}

// Each case expects either no value or exactly one. With JWT and basic authentication both
// enabled, the bearer token is replaced and a single "Basic dTpw" remains, where "dTpw" is the
// base64 form of "u:p".
TEST(HTTPAuthSigner, PrecedenceBetweenBlocks) {
  Keys keys;
  EchoServer echo;
  vt::core::FakeClock clock;
  const std::string oauth = "oauth:\n  enabled: true\n  consumer_key: ck\n";
  const std::string jwt = "jwt:\n  enabled: true\n  signing_method: RS256\n  private_key_file: " +
                          keys.Path("rsa.key") + "\n";
  const std::string basic = "basic_auth:\n  enabled: true\n  username: u\n  password: p\n";
  struct Case {
    std::string yaml;
    std::string want_prefix;  // of the single value; empty: no value
  };
  const Case cases[] = {
      {"{}", ""},
      {"basic_auth:\n  enabled: false\n  username: u\n", ""},
      {oauth, "oauth_consumer_key=\"ck\", oauth_nonce=\""},
      {oauth + jwt, "Bearer "},
      {jwt + basic, "Basic dTpw"},
      {oauth + jwt + basic, "Basic dTpw"},
  };
  for (const Case& tc : cases) {
    std::vector<std::string> got = echo.Send(MustSigner(tc.yaml, &clock), echo.URL("/x"));
    if (tc.want_prefix.empty()) {
      EXPECT_TRUE(got.empty()) << tc.yaml;
    } else {
      ASSERT_EQ(got.size(), 1u) << tc.yaml;
      EXPECT_TRUE(got[0].starts_with(tc.want_prefix)) << tc.yaml << " -> " << got[0];
    }
  }
}

// The signature the server receives equals one computed by python3's standard library from the
// nonce and timestamp of the request.
TEST(HTTPAuthSigner, OAuthSignatureMatchesAnIndependentOracle) {
  EchoServer echo;
  // With the clock standing still, both requests carry the timestamp 1750000123, so only the nonce
  // can tell them apart.
  vt::core::FakeClock clock(vt::core::WallTime(std::chrono::seconds(1'750'000'123)));
  RequestSigner signer = MustSigner(
      "oauth:\n  enabled: true\n  consumer_key: my key\n  consumer_secret: s&cret\n"
      "  access_token: to/ken\n  access_token_secret: t~s\n",
      &clock);
  const std::string url = echo.URL("/path/a%20b?q=1&r=x+y");
  std::vector<std::string> first = echo.Send(signer, url);
  std::vector<std::string> second = echo.Send(signer, url);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  std::map<std::string, std::string> p = OAuthParams(first[0]);
  std::map<std::string, std::string> q = OAuthParams(second[0]);
  // Indexing the map creates an empty value for a parameter that is absent, so a missing one fails
  // its comparison instead of throwing.
  EXPECT_EQ(p["oauth_consumer_key"], "my+key");
  EXPECT_EQ(p["oauth_token"], "to%2Fken");
  EXPECT_EQ(p["oauth_signature_method"], "HMAC-SHA1");
  EXPECT_EQ(p["oauth_version"], "1.0");
  EXPECT_EQ(p["oauth_timestamp"], "1750000123");
  EXPECT_EQ(q["oauth_timestamp"], p["oauth_timestamp"]);
  EXPECT_NE(q["oauth_nonce"], p["oauth_nonce"]);
  const std::string& nonce = p["oauth_nonce"];
  // The nonce goes unquoted onto the oracle's command line below, which works because it consists
  // of digits.
  EXPECT_TRUE(!nonce.empty() && std::all_of(nonce.begin(), nonce.end(), ::isdigit)) << nonce;

  // quote_plus with "~" kept turns a space into "+" and "/" into "%2F". Both secrets are escaped
  // before they are joined, so the HMAC key here is "s%26cret&t~s", and its one bare "&" is the
  // separator.
  const std::string oracle = R"PY(
import base64, hashlib, hmac, sys
from urllib.parse import quote_plus
E = lambda s: quote_plus(s, safe='~')
url, nonce, ts = sys.argv[1:4]
params = sorted({'oauth_consumer_key': 'my key', 'oauth_nonce': nonce,
                 'oauth_signature_method': 'HMAC-SHA1', 'oauth_timestamp': ts,
                 'oauth_token': 'to/ken', 'oauth_version': '1.0'}.items())
norm = '&'.join(E(k) + '=' + E(v) for k, v in params)
base = 'GET&' + E(url) + '&' + E(norm)
key = E('s&cret') + '&' + E('t~s')
sig = base64.b64encode(hmac.new(key.encode(), base.encode(), hashlib.sha1).digest()).decode()
print(E(sig), end='')
)PY";
  for (const auto* params : {&p, &q}) {
    // The quoted 'EOF' keeps the shell from expanding anything inside the script. The URL is in
    // single quotes because its "&" and "?" mean something to the shell.
    std::string want = Sh("/usr/bin/python3 -c \"$(cat <<'EOF'\n" + oracle + "\nEOF\n)\" '" + url +
                          "' " + params->at("oauth_nonce") + " " + params->at("oauth_timestamp"));
    EXPECT_EQ(params->at("oauth_signature"), want);
  }
}

// Splits each received token at its dots, compares the decoded header and claims with exact JSON,
// and has openssl verify the signature with the public key.
TEST(HTTPAuthSigner, JWTTokensVerifyWithOpenSSL) {
  Keys keys;
  EchoServer echo;
  vt::core::FakeClock clock;
  struct Case {
    const char* method;
    const char* key;
    const char* verify;  // the openssl command, given pub, sig and data paths
  };
  // The RSA methods are verified with the digest their name gives. Ed25519 signs the message
  // itself rather than a digest made beforehand, hence -rawin.
  const Case cases[] = {
      {"RS256", "rsa", "openssl dgst -sha256 -verify %p -signature %s %d"},
      {"RS512", "rsa", "openssl dgst -sha512 -verify %p -signature %s %d"},
      {"EdDSA", "ed", "openssl pkeyutl -verify -pubin -inkey %p -rawin -in %d -sigfile %s"},
  };
  for (const Case& tc : cases) {
    RequestSigner signer =
        MustSigner(std::string("jwt:\n  enabled: true\n  signing_method: ") + tc.method +
                       "\n  private_key_file: " + keys.Path(std::string(tc.key) + ".key") +
                       "\n  claims:\n    sub: me<&>\n    n: 3\n"
                       "  headers:\n    kid: k1\n",
                   &clock);
    std::vector<std::string> got = echo.Send(signer, echo.URL("/"));
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].starts_with("Bearer ")) << got[0];
    std::string token = got[0].substr(7);
    // The first and last dot differ only when the token has at least two. Without any dot both
    // searches return npos and the assertion fails.
    size_t dot1 = token.find('.'), dot2 = token.rfind('.');
    ASSERT_NE(dot1, dot2) << token;
    EXPECT_EQ(FromBase64URL(token.substr(0, dot1)),
              std::string("{\"alg\":\"") + tc.method + "\",\"kid\":\"k1\",\"typ\":\"JWT\"}");
    // No claim is added, so no expiry either.
    EXPECT_EQ(FromBase64URL(token.substr(dot1 + 1, dot2 - dot1 - 1)),
              "{\"n\":3,\"sub\":\"me\\u003c\\u0026\\u003e\"}");
    EXPECT_EQ(token.find('='), std::string::npos);
    // The signature covers the encoded header and claims with the dot between them, so that text
    // is written as it was received, without decoding.
    keys.Write("data", token.substr(0, dot2));
    keys.Write("sig", FromBase64URL(token.substr(dot2 + 1)));
    std::string cmd = tc.verify;
    Replace(cmd, "%p", keys.Path(std::string(tc.key) + ".pub"));
    Replace(cmd, "%s", keys.Path("sig"));
    Replace(cmd, "%d", keys.Path("data"));
    // Both openssl subcommands print "Verified" on success, dgst as "Verified OK" and pkeyutl as
    // "Signature Verified Successfully".
    EXPECT_NE(Sh(cmd).find("Verified"), std::string::npos) << tc.method;
  }
  // Empty claims are an empty object.
  RequestSigner empty = MustSigner(
      "jwt:\n  enabled: true\n  signing_method: EdDSA\n  private_key_file: " + keys.Path("ed.key"),
      &clock);
  std::vector<std::string> got = echo.Send(empty, echo.URL("/"));
  ASSERT_EQ(got.size(), 1u);
  // "e30" is "{}" in base64, so the middle part of the token is an empty object rather than null
  // or nothing.
  EXPECT_NE(got[0].find(".e30."), std::string::npos) << got[0];
}

TEST(HTTPAuthSigner, JWTErrors) {
  Keys keys;
  vt::core::FakeClock clock;
  // Nothing needs to listen at this URL, because the request is signed but not sent. The signer is
  // returned with the message so that a case can go on using the same one.
  auto sign = [&clock](const std::string& method, const std::string& file) {
    RequestSigner s = MustSigner("jwt:\n  enabled: true\n  signing_method: " + method +
                                     "\n  private_key_file: " + file + "\n",
                                 &clock);
    vt::xhttp::Request req;
    req.url = "http://127.0.0.1:1/";
    vt::core::Error err = s(ifs::OS(), req);
    return std::make_pair(s, err.message());
  };
  // The key file is read before the method is checked.
  auto [s1, missing] = sign("HS256", keys.Path("nope.key"));
  EXPECT_TRUE(missing.starts_with("failed to read private key: ")) << missing;
  auto [s2, method] = sign("HS256", keys.Path("rsa.key"));
  EXPECT_EQ(method, "jwt signing method HS256 not acepted. Try with RS256, RS384, RS512 or EdDSA");
  // The file holds a readable RSA key, so the refusal comes from the key's type, not from its
  // format.
  auto [s3, wrong_type] = sign("EdDSA", keys.Path("rsa.key"));
  EXPECT_EQ(wrong_type,
            "failed to parse EdDSA private key: key is not a valid Ed25519 private key");

  // A file that is not PEM fails every request until it is fixed; the key is then loaded.
  keys.Write("bad.key", "not a key");
  auto [signer, first] = sign("RS384", keys.Path("bad.key"));
  EXPECT_EQ(first,
            "failed to parse RS384 private key: invalid key: Key must be a PEM encoded PKCS1 or "
            "PKCS8 key");
  vt::xhttp::Request req;
  // A failed load leaves no key behind, so the second call reads the file again and reports the
  // same error. This is also why the copied key below is picked up without building a new signer.
  EXPECT_EQ(signer(ifs::OS(), req).message(), first);
  std::filesystem::copy_file(keys.Path("rsa.key"), keys.Path("bad.key"),
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_FALSE(signer(ifs::OS(), req));
  EXPECT_TRUE(req.header.Get("Authorization").starts_with("Bearer "));
  // Loaded once: a broken file no longer matters.
  keys.Write("bad.key", "broken again");
  EXPECT_FALSE(signer(ifs::OS(), req));
}

}  // namespace
}  // namespace morva::httpauth
