#include "morva/internal/httpserver/basic_auth.h"

#include <cstdio>
#include <string>

#include "gtest/gtest.h"
#include "pkg/core/executor.h"
#include "pkg/core/test_command.h"
#include "pkg/xcrypto/digest.h"
#include "pkg/xhttp/http.h"

namespace morva::httpserver {
namespace {

using vt::xhttp::Request;
using vt::xhttp::Response;

// Standard output of a shell command; the hashes here come from the tools an operator uses.
std::string Output(const std::string& cmd) {
  std::string out = vt::core::testing::CommandOutput(cmd);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

vt::xhttp::Handler Reached() {
  return [](const vt::core::Context&, const Request&) -> vt::core::Task<Response> {
    co_return vt::xhttp::TextResponse(200, "reached");
  };
}

Response Call(const vt::xhttp::Handler& h, std::string authorization) {
  Request req;
  req.path = "/ping";
  if (!authorization.empty()) req.header.Set("Authorization", authorization);
  return vt::core::RunSync(h(vt::core::Context(), req), vt::core::Executor::Default());
}

std::string Basic(const std::string& user, const std::string& pass) {
  return "Basic " + vt::xcrypto::Base64Encode(user + ":" + pass);
}

BasicAuthConfig Enabled(std::string algorithm, std::string hash, std::string salt = "") {
  BasicAuthConfig c;
  c.Enabled = true;
  c.Username = "admin";
  c.Algorithm = std::move(algorithm);
  c.PasswordHash = std::move(hash);
  c.Salt = std::move(salt);
  return c;
}

TEST(BasicAuthTest, ValidateChecksOnlyEnabledConfigurations) {
  struct Case {
    BasicAuthConfig cfg;
    std::string error;  // "" for valid
  };
  BasicAuthConfig disabled;
  disabled.Algorithm = "sha512";
  BasicAuthConfig no_user = Enabled("sha256", "aGFzaA==");
  no_user.Username = "";
  const Case cases[] = {
      {disabled, ""},
      {Enabled("sha256", "aGFzaA=="), ""},
      {Enabled("sha256", ""), "both username and password_hash are required"},
      {no_user, "both username and password_hash are required"},
      {Enabled("sha512", "aGFzaA=="), "algorithm should be one of md5, sha256, bcrypt, or scrypt"},
      {Enabled("MD5", "aGFzaA=="), "algorithm should be one of md5, sha256, bcrypt, or scrypt"},
      {Enabled("scrypt", "aGFzaA=="), "salt is required for scrypt"},
      {Enabled("scrypt", "aGFzaA==", "c2FsdA=="), ""},
      // Not base64: the wrapped decoding error follows the blank and colon.
      {Enabled("scrypt", "aGFzaA==", "!!"), "invalid salt : "},
      // A hash that is not base64 passes: every request answers 500 instead.
      {Enabled("md5", "not base64!"), ""},
  };
  for (const Case& c : cases) {
    vt::core::Error e = c.cfg.Validate();
    if (c.error.empty()) {
      EXPECT_FALSE(e) << e.message();
    } else {
      ASSERT_TRUE(e) << c.error;
      EXPECT_TRUE(e.message().starts_with(c.error)) << e.message();
    }
  }
}

TEST(BasicAuthTest, WeakDigestsWarn) {
  EXPECT_NE(Enabled("md5", "x").WeakHashWarning(), "");
  EXPECT_NE(Enabled("sha256", "x").WeakHashWarning(), "");
  EXPECT_EQ(Enabled("bcrypt", "x").WeakHashWarning(), "");
  EXPECT_EQ(BasicAuthConfig().WeakHashWarning(), "");
}

TEST(BasicAuthTest, DisabledLetsEveryRequestThrough) {
  auto h = BasicAuthConfig().WrapHandler(Reached());
  EXPECT_EQ(Call(h, "").status, 200);
}

// Hashes made by openssl and htpasswd: each request with the right user and password reaches
// the handler; anything else gets the challenge.
TEST(BasicAuthTest, HashesFromOperatorToolsAuthenticate) {
  const std::string md5 = Output("printf secret | openssl dgst -md5 -binary | base64");
  const std::string sha = Output("printf secret | openssl dgst -sha256 -binary | base64");
  const std::string salt = "c2FsdHNhbHQ=";  // "saltsalt"
  const std::string scrypt = Output(
      "openssl kdf -binary -keylen 32 -kdfopt pass:secret -kdfopt salt:saltsalt -kdfopt n:32768 "
      "-kdfopt r:8 -kdfopt p:1 SCRYPT | base64");
  // htpasswd prints "admin:$2y$…".
  std::string line = Output("htpasswd -nbB -C 5 admin secret");
  ASSERT_TRUE(line.starts_with("admin:$2y$")) << "htpasswd (apache2-utils) missing: " << line;
  const std::string bcrypt = vt::xcrypto::Base64Encode(line.substr(6));
  ASSERT_EQ(md5.size(), 24U);
  ASSERT_EQ(sha.size(), 44U);
  ASSERT_EQ(scrypt.size(), 44U) << "openssl kdf failed";

  const BasicAuthConfig cfgs[] = {Enabled("md5", md5), Enabled("sha256", sha),
                                  Enabled("scrypt", scrypt, salt), Enabled("bcrypt", bcrypt)};
  for (const BasicAuthConfig& cfg : cfgs) {
    SCOPED_TRACE(cfg.Algorithm);
    ASSERT_FALSE(cfg.Validate());
    auto h = cfg.WrapHandler(Reached());
    Response ok = Call(h, Basic("admin", "secret"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "reached");
    // A second time (a remembered success for the slow ones) and in another letter case of the
    // scheme.
    EXPECT_EQ(Call(h, "bAsIc " + vt::xcrypto::Base64Encode("admin:secret")).status, 200);
    // A success remembered for one password admits no other.
    for (const std::string& auth :
         {std::string(), Basic("admin", "wrong"), Basic("root", "secret"), Basic("admin", ""),
          std::string("Basic !!!"), std::string("Bearer abc"), Basic("admin", "secret2")}) {
      Response r = Call(h, auth);
      EXPECT_EQ(r.status, 401) << auth;
      EXPECT_EQ(r.header.Get("WWW-Authenticate"), "Basic realm=\"restricted\", charset=\"UTF-8\"");
      EXPECT_EQ(r.body, "Unauthorized\n");
      EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(BasicAuthTest, EdgeCasesOfHashesAndRealms) {
  // Not base64: 500 for every request, whatever the algorithm.
  for (const char* alg : {"md5", "bcrypt"}) {
    auto h = Enabled(alg, "not base64!").WrapHandler(Reached());
    Response r = Call(h, Basic("admin", "secret"));
    EXPECT_EQ(r.status, 500) << alg;
    EXPECT_EQ(r.body, "Internal Server Error\n");
  }
  // An md5 hash of 15 bytes never matches, even with the digest's own first 15 bytes.
  std::string md5 = Output("printf secret | openssl dgst -md5 -binary | head -c 15 | base64");
  EXPECT_EQ(Enabled("md5", md5).matches("admin", "secret").value(), false);
  // A crypt hash of another method is no bcrypt hash.
  std::string sha512crypt = Output("openssl passwd -6 -salt abcdefgh secret");
  ASSERT_TRUE(sha512crypt.starts_with("$6$"));
  EXPECT_EQ(
      Enabled("bcrypt", vt::xcrypto::Base64Encode(sha512crypt)).matches("admin", "secret").value(),
      false);
  // A salt that does not decode gives no match.
  EXPECT_FALSE(Enabled("scrypt", "aGFzaA==", "!!").compareHashAndPassword("x", "secret"));
  // An unknown algorithm never matches.
  EXPECT_FALSE(Enabled("sha512", "aGFzaA==").compareHashAndPassword("hash", "hash"));

  BasicAuthConfig quoted = Enabled("sha256", "aGFzaA==");
  quoted.Realm = "a \"b\" \\c\n";
  Response r = Call(quoted.WrapHandler(Reached()), "");
  EXPECT_EQ(r.header.Get("WWW-Authenticate"),
            "Basic realm=\"a \\\"b\\\" \\\\c\\n\", charset=\"UTF-8\"");
}

}  // namespace
}  // namespace morva::httpserver
