#include "pkg/kafka/server/tls.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "pkg/core/test_temp_dir.h"

namespace vt::kafka::server {
namespace {

struct Name {
  X509_NAME* n = X509_NAME_new();
  ~Name() { X509_NAME_free(n); }
  Name& Add(const char* field, const std::string& v) {
    X509_NAME_add_entry_by_txt(n, field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(v.data()),
                               static_cast<int>(v.size()), -1, 0);
    return *this;
  }
};

TEST(RenderDistinguishedName, OrderAndEscaping) {
  Name a;
  a.Add("C", "US").Add("O", "Example").Add("OU", "eng").Add("CN", "alice");
  EXPECT_EQ(RenderDistinguishedName(a.n), "CN=alice,OU=eng,O=Example,C=US");

  Name b;
  b.Add("CN", "a,b+c").Add("OU", " x ").Add("OU", "#y").Add("O", "q\"<>;\\");
  // Values of one type form one component joined by "+"; blanks at the ends and a leading "#"
  // are escaped.
  EXPECT_EQ(RenderDistinguishedName(b.n), R"(CN=a\,b\+c,OU=\ x\ +OU=\#y,O=q\"\<\>\;\\)");

  // An attribute without one of the known short names is written as OID=#hex of its DER value.
  Name c;
  c.Add("CN", "bob").Add("emailAddress", "b@x");
  EXPECT_EQ(RenderDistinguishedName(c.n), "CN=bob,1.2.840.113549.1.9.1=#1603624078");
}

TEST(NewServerTLSContext, RefusesIncompleteMaterial) {
  TLSState s;
  EXPECT_EQ(NewServerTLSContext(s).error().message(),
            "error starting the server, missing TLS server private key pem");
  s.PrivatePEM = "key";
  EXPECT_EQ(NewServerTLSContext(s).error().message(),
            "error starting the server, missing TLS server cert pem");
  s.PublicPEM = "cert";
  EXPECT_EQ(NewServerTLSContext(s).error().message().rfind("Failed to load key pair: ", 0), 0u);
}

// Client-certificate verification needs a CA of its own: the platform's public roots would let
// any publicly issued certificate in. A CA without verification is refused too.
TEST(NewServerTLSContext, ClientVerificationAndCAGoTogether) {
  const core::testing::TempDir dir("vt_tls_ctx");
  std::string cmd = "cd " + dir.path() +
                    " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=t -keyout "
                    "k.pem -out c.pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl is needed for this test";
  TLSState s;
  s.PublicPEM = dir.Read("c.pem");
  s.PrivatePEM = dir.Read("k.pem");
  EXPECT_TRUE(NewServerTLSContext(s).ok());
  s.VerifyClientCert = true;
  EXPECT_EQ(NewServerTLSContext(s).error().message(),
            "error starting the server, client certificate verification requires a CA authority "
            "cert");
  s.CertAuthorityPEM = s.PublicPEM;
  EXPECT_TRUE(NewServerTLSContext(s).ok());
  s.VerifyClientCert = false;
  EXPECT_EQ(NewServerTLSContext(s).error().message(),
            "CA authority cert exists, but not required to verify client cert");
  s.VerifyClientCert = true;
  s.CertAuthorityPEM = "not a certificate";
  EXPECT_EQ(NewServerTLSContext(s).error().message(), "CA authority cert could not be used");
}

TEST(TLSMappingRules, FirstPatternWithAGroupWins) {
  auto rules = NewTLSMappingRules({"O=Example", "OU=([^,]+)", "CN=([^,]+)"});
  ASSERT_TRUE(rules.ok());
  EXPECT_EQ(rules->Match("CN=alice,OU=eng,O=Example").value_or("-"), "eng");
  auto none = NewTLSMappingRules({"CN=alice"});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Match("CN=alice").has_value());
}

}  // namespace
}  // namespace vt::kafka::server
