/*
 * Checks the conversion of registry settings without a network: which error each bad combination
 * gives, and which options a good one produces. SelfSigned makes throwaway certificates and keys
 * at run time, TLS packs them into settings, and ErrorOf reduces a conversion to its error text.
 * The tests on good settings look inside the finished client's options, down to the OpenSSL
 * context.
 */
#include "pkg/kafka/schemaregistry/external_config.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "gtest/gtest.h"

namespace vt::kafka::schemaregistry {
namespace {

struct Pem {
  std::string cert;
  std::string key;
};

std::string BioText(BIO* b) {
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text must be copied out before BIO_free. The
  // function takes over `b`; callers must not use it again.
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// A fresh self-signed certificate and its key, in PEM.
Pem SelfSigned(const char* cn) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from now for 3600 seconds, one hour, so the certificate is current whenever the test
  // runs.
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // Issuer equal to subject, together with signing by its own key, is what makes the certificate
  // self-signed and lets it serve as a root in these tests.
  X509_set_issuer_name(x, name);
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it.
  X509_sign(x, key, EVP_sha256());
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  X509_free(x);
  EVP_PKEY_free(key);
  return Pem{BioText(cb), BioText(kb)};
}

// An absent PEM is nullopt, which differs from a present but unusable text: the first leaves that
// setting out, the second reaches the parser and fails.
server::TLSState TLS(std::optional<std::string> cert, std::optional<std::string> key,
                     std::optional<std::string> ca) {
  server::TLSState s;
  s.PublicPEM = std::move(cert);
  s.PrivatePEM = std::move(key);
  s.CertAuthorityPEM = std::move(ca);
  return s;
}

std::string ErrorOf(const ExternalSchemaRegistryConfig& c) {
  auto r = c.ToSchemaRegistryClient();
  return r.ok() ? "" : r.error().message();
}

// Each row pairs settings, in the order URL, TLS, user and password, with the exact error. Rows
// with several defects pin the order of the checks: the first has no URL, a certificate without
// its key and a user without a password, and must still report the URL.
TEST(ExternalSchemaRegistryConfigTest, InconsistentSettingsAreRefused) {
  Pem a = SelfSigned("a");
  struct Case {
    const char* name;
    ExternalSchemaRegistryConfig cfg;
    std::string want;
  } cases[] = {
      {"empty url wins",
       {"", TLS(a.cert, std::nullopt, std::nullopt), "u", ""},
       "empty schema registry URL"},
      {"user without password",
       {"reg:8081", std::nullopt, "u", ""},
       "empty password for schema registry"},
      {"password without user",
       {"reg:8081", std::nullopt, "", "p"},
       "empty username for schema registry"},
      {"user with a client certificate",
       {"reg:8081", TLS(a.cert, a.key, std::nullopt), "u", "p"},
       "external schema registry config has both basic auth config and TLS config. They should "
       "be mutually exclusive."},
      {"user without password, with a CA file",
       {"reg:8081", TLS(std::nullopt, std::nullopt, a.cert), "u", ""},
       "empty password for schema registry"},
      {"certificate without key",
       {"reg:8081", TLS(a.cert, std::nullopt, std::nullopt), "", ""},
       "missing private key for schema registry client"},
      {"key without certificate",
       {"reg:8081", TLS(std::nullopt, a.key, std::nullopt), "", ""},
       "missing TLS cert for schema registry client"},
      {"unusable CA",
       {"reg:8081", TLS(std::nullopt, std::nullopt, "not a pem"), "", ""},
       "CA cert could not be used"},
      {"empty CA file",
       {"reg:8081", TLS(std::nullopt, std::nullopt, ""), "", ""},
       "CA cert could not be used"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.cfg), c.want) << c.name;

  // Both halves parse, but the key belongs to another certificate, so the failure comes from
  // installing the pair rather than from reading it.
  Pem b = SelfSigned("b");
  std::string mismatch = ErrorOf({"reg:8081", TLS(a.cert, b.key, std::nullopt), "", ""});
  // rfind with position 0 can match only at the start, so 0 means "begins with". The rest of the
  // message holds OpenSSL's own text, which is not compared.
  EXPECT_EQ(mismatch.rfind("couldn't set up schema registry client cert: ", 0), 0u) << mismatch;
}

TEST(ExternalSchemaRegistryConfigTest, URLScheme) {
  EXPECT_EQ(SchemaRegistryURLWithScheme("reg:8081"), "http://reg:8081");
  EXPECT_EQ(SchemaRegistryURLWithScheme("https://reg:8081"), "https://reg:8081");
  EXPECT_EQ(SchemaRegistryURLWithScheme("http://reg"), "http://reg");

  // TLS settings that are present but hold no PEM count as no TLS at all, so no context is built.
  ExternalSchemaRegistryConfig plain{"reg:8081", TLS(std::nullopt, std::nullopt, std::nullopt), "",
                                     ""};
  auto c = plain.ToSchemaRegistryClient();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->Options().URLs, std::vector<std::string>{"http://reg:8081"});
  EXPECT_FALSE((*c)->Options().Auth);
  EXPECT_FALSE((*c)->Options().TLSConfig);
}

// Basic auth over a connection verified against a CA file of its own.
TEST(ExternalSchemaRegistryConfigTest, BasicAuthWithACAFile) {
  Pem a = SelfSigned("a");
  auto c =
      ExternalSchemaRegistryConfig{"https://reg", TLS(std::nullopt, std::nullopt, a.cert), "u", "p"}
          .ToSchemaRegistryClient();
  ASSERT_TRUE(c.ok()) << c.error().message();
  // Asserted before the dereference below, since reading an empty optional would be undefined.
  ASSERT_TRUE((*c)->Options().Auth);
  EXPECT_EQ((*c)->Options().Auth->Username, "u");
  EXPECT_TRUE((*c)->Options().TLSConfig);
}

// An https URL alone does not create a TLS context: TLSConfig depends on the PEM settings, not on
// the scheme.
TEST(ExternalSchemaRegistryConfigTest, BasicAuth) {
  auto c =
      ExternalSchemaRegistryConfig{"https://reg", std::nullopt, "u", "p"}.ToSchemaRegistryClient();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Options().Auth);
  EXPECT_EQ((*c)->Options().Auth->Username, "u");
  EXPECT_EQ((*c)->Options().Auth->Password, "p");
  EXPECT_FALSE((*c)->Options().TLSConfig);
}

// Two concatenated certificates must both become roots, which shows that AddRoots reads on past
// the first PEM block.
TEST(ExternalSchemaRegistryConfigTest, CAFileAloneGivesRootsWithoutClientCert) {
  Pem ca1 = SelfSigned("ca1");
  Pem ca2 = SelfSigned("ca2");
  auto c =
      ExternalSchemaRegistryConfig{"https://reg",
                                   TLS(std::nullopt, std::nullopt, ca1.cert + ca2.cert), "", ""}
          .ToSchemaRegistryClient();
  ASSERT_TRUE(c.ok()) << c.error().message();
  // Borrowed from the client held in `c`; the test must not free it.
  SSL_CTX* ctx = (*c)->Options().TLSConfig.get();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(SSL_CTX_get0_certificate(ctx), nullptr);
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  // Exactly the two given certificates: the new store replaced the context's earlier one.
  EXPECT_EQ(sk_X509_OBJECT_num(objs), 2);
  ASSERT_TRUE((*c)->Options().HTTPClient);
  EXPECT_EQ((*c)->Options().HTTPClient->RequestTimeout, std::chrono::seconds(5));
  EXPECT_EQ((*c)->Options().HTTPClient->TLSHandshakeTimeout, std::chrono::seconds(10));
}

// Reads the certificate back out of the context and compares its common name with the one given to
// SelfSigned.
TEST(ExternalSchemaRegistryConfigTest, ClientCertificatePresented) {
  Pem a = SelfSigned("client");
  auto c = ExternalSchemaRegistryConfig{"https://reg", TLS(a.cert, a.key, std::nullopt), "", ""}
               .ToSchemaRegistryClient();
  ASSERT_TRUE(c.ok()) << c.error().message();
  X509* cert = SSL_CTX_get0_certificate((*c)->Options().TLSConfig.get());
  ASSERT_NE(cert, nullptr);
  // Zeroed so that the comparison below still sees a terminated string if the name lookup writes
  // nothing.
  char cn[64] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "client");
}

}  // namespace
}  // namespace vt::kafka::schemaregistry
