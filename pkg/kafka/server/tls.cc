/*
 * Turns configured PEM text into a TLS server context, and a client certificate's subject into the
 * name its holder is known by. The context builder checks its settings in sequence and returns at
 * the first failure, so no partly configured context gets out. On the naming side,
 * PrincipalFromCertificate renders the subject through RenderDistinguishedName, which formats each
 * attribute with EntryText, and then applies the mapping rules to that text.
 */
#include "pkg/kafka/server/tls.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <map>
#include <vector>

#include "pkg/core/sprintf.h"

namespace vt::kafka::server {

namespace ssl = boost::asio::ssl;

core::Result<std::shared_ptr<ssl::context>> NewServerTLSContext(const TLSState& s) {
  if (!s.PrivatePEM || s.PrivatePEM->empty()) {
    return core::Error("error starting the server, missing TLS server private key pem");
  }
  if (!s.PublicPEM || s.PublicPEM->empty()) {
    return core::Error("error starting the server, missing TLS server cert pem");
  }
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  // With these versions switched off, TLS 1.2 is the oldest a client can negotiate.
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  ctx->use_certificate_chain(boost::asio::buffer(*s.PublicPEM), ec);
  // Each step runs only while ec is clear. A successful load resets ec, so without the guard a bad
  // certificate followed by a good key would go unreported.
  if (!ec) ctx->use_private_key(boost::asio::buffer(*s.PrivatePEM), ssl::context::pem, ec);
  if (!ec && SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    ec = boost::system::error_code(static_cast<int>(ERR_get_error()),
                                   boost::asio::error::get_ssl_category());
  }
  if (ec) return core::Error(core::Sprintf("Failed to load key pair: %v", ec.message()));
  // An empty CA string counts as no CA, the same as an unset one.
  const bool has_ca = s.CertAuthorityPEM && !s.CertAuthorityPEM->empty();
  if (has_ca && !s.VerifyClientCert) {
    return core::Error("CA authority cert exists, but not required to verify client cert");
  }
  if (s.VerifyClientCert && !has_ca) {
    return core::Error(
        "error starting the server, client certificate verification requires a CA authority "
        "cert");
  }
  if (has_ca) {
    ctx->add_certificate_authority(boost::asio::buffer(*s.CertAuthorityPEM), ec);
    if (ec) return core::Error("CA authority cert could not be used");
  }
  if (s.VerifyClientCert) {
    // verify_peer alone still accepts a client that sends no certificate; the second flag makes
    // the handshake fail in that case.
    ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  } else {
    ctx->set_verify_mode(ssl::verify_none);
  }
  return ctx;
}

namespace {

void AppendEscaped(std::string& out, std::string_view v) {
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    bool esc = c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';' ||
               (c == ' ' && (i == 0 || i + 1 == v.size())) || (c == '#' && i == 0);
    if (esc) out.push_back('\\');
    out.push_back(c);
  }
}

std::string EntryText(const X509_NAME_ENTRY* e, int nid, const char* short_name) {
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
  std::string out;
  // A known attribute is written as readable text. The UTF-8 buffer is allocated by OpenSSL and is
  // freed here once its bytes are copied into out.
  if (short_name != nullptr) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    out = std::string(short_name) + "=";
    if (n >= 0) {
      AppendEscaped(out, std::string_view(reinterpret_cast<char*>(utf8), n));
      OPENSSL_free(utf8);
    }
    return out;
  }
  char oid[128];
  OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(e), 1);
  (void)nid;
  // The value is wrapped in an ASN1_TYPE so that the encoding carries its own tag and length:
  // "b@x" as an IA5String gives 16 03 62 40 78. set1 copies the value, so freeing t leaves the
  // certificate's data alone.
  ASN1_TYPE* t = ASN1_TYPE_new();
  ASN1_TYPE_set1(t, ASN1_STRING_type(data), data);
  unsigned char* der = nullptr;
  int n = i2d_ASN1_TYPE(t, &der);
  ASN1_TYPE_free(t);
  out = std::string(oid) + "=#";
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < n; ++i) {
    out.push_back(hex[der[i] >> 4]);
    out.push_back(hex[der[i] & 15]);
  }
  if (der) OPENSSL_free(der);
  return out;
}

}  // namespace

std::string RenderDistinguishedName(const X509_NAME* name) {
  struct Known {
    int nid;
    const char* text;
  };
  static const Known kOrder[] = {{NID_serialNumber, "SERIALNUMBER"},
                                 {NID_commonName, "CN"},
                                 {NID_organizationalUnitName, "OU"},
                                 {NID_organizationName, "O"},
                                 {NID_postalCode, "POSTALCODE"},
                                 {NID_streetAddress, "STREET"},
                                 {NID_localityName, "L"},
                                 {NID_stateOrProvinceName, "ST"},
                                 {NID_countryName, "C"}};
  std::vector<std::string> parts;
  const int n = X509_NAME_entry_count(name);
  // The table drives the outer loop, so its order decides the output whatever order the
  // certificate uses: C, O, OU, CN comes out as CN, OU, O, C. Repeated attributes of one type keep
  // their certificate order within the joined component.
  for (const auto& k : kOrder) {
    std::string joined;
    for (int i = 0; i < n; ++i) {
      const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
      if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) != k.nid) continue;
      if (!joined.empty()) joined += "+";
      joined += EntryText(e, k.nid, k.text);
    }
    if (!joined.empty()) parts.push_back(std::move(joined));
  }
  // Attributes outside the table follow in certificate order, each as a component of its own, even
  // when a type repeats.
  for (int i = 0; i < n; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    bool known = false;
    for (const auto& k : kOrder) known = known || k.nid == nid;
    if (!known) parts.push_back(EntryText(e, nid, nullptr));
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ",";
    out += parts[i];
  }
  return out;
}

// Mapping rules are matched against the rendered text, so a change to attribute order, short names
// or escaping can alter which rule applies and which user name results. With rules present, a DN
// that matches none is an error and does not fall back to the DN itself.
core::Result<std::string> PrincipalFromCertificate(X509* leaf, const TLSMappingRules* rules) {
  std::string dn = RenderDistinguishedName(X509_get_subject_name(leaf));
  if (rules == nullptr) return dn;
  auto m = rules->Match(dn);
  if (!m) return core::Error("client certificate DN did not match tls mapping rules");
  return *m;
}

}  // namespace vt::kafka::server
