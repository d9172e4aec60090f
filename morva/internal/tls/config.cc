/*
 * Turns the `tls` settings into an OpenSSL client context and prepares single connections for the
 * host they are to reach. FromParsed copies the settings into a Config, and Get builds a context
 * from it: NewContext lays down the defaults, then GetNonToggled applies the roots, client
 * certificates and switches that were set. The key pairs sit in the context's extra data, where
 * ChooseClientCert finds them during a handshake. SetServerName works on one connection and must
 * run before its handshake; it reads the verify mode that the connection took from its context.
 */
#include "morva/internal/tls/config.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "morva/internal/docs/optional_field.h"
#include "morva/internal/filepath/ifs/fs.h"
#include "morva/internal/log/modular.h"
#include "pkg/core/sprintf.h"

namespace morva::tls {

namespace {

using value::Value;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

Value Obj(std::initializer_list<std::pair<const char*, Value>> kv) {
  value::Object o;
  for (const auto& [k, v] : kv) o.emplace(value::Bytes(k), v);
  return Value::MakeObject(std::move(o));
}

// The client certificates of a context live beside it, in its extra data, so that whoever holds
// the context holds them.
using CertList = std::vector<KeyPair>;

// OpenSSL calls this when a context is freed. The pointer is null for a context that never had a
// list stored, and deleting null does nothing.
void FreeCertList(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<CertList*>(ptr);
}

int CertListIndex() {
  // The static makes the registration happen once, even with several threads, so that each context
  // keeps its list in the same slot.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeCertList);
  return index;
}

// The issuer of each certificate in the chain is tried, not just that of the leaf. If the server
// names only a root, a leaf signed by an intermediate still matches, because the intermediate's
// own issuer is that root.
bool IssuedByOneOf(const KeyPair& pair, const STACK_OF(X509_NAME) * names) {
  for (const std::shared_ptr<X509>& cert : pair.chain) {
    const X509_NAME* issuer = X509_get_issuer_name(cert.get());
    for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
      if (X509_NAME_cmp(issuer, sk_X509_NAME_value(names, i)) == 0) return true;
    }
  }
  return false;
}

// Picks the certificate to send when the server asks for one.
int ChooseClientCert(SSL* ssl, void*) {
  // OpenSSL runs this callback in the handshake: returning 1 lets it go on, with or without a
  // certificate set, and returning 0 aborts it.
  auto* certs = static_cast<CertList*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CertListIndex()));
  if (certs == nullptr || certs->empty()) return 1;
  const STACK_OF(X509_NAME)* names = SSL_get0_peer_CA_list(ssl);
  const KeyPair* chosen = nullptr;
  for (const KeyPair& pair : *certs) {
    // A server that names no authorities accepts the first pair, so the order of the configured
    // list matters; otherwise the first pair with a matching issuer wins.
    if (names == nullptr || sk_X509_NAME_num(names) == 0 || IssuedByOneOf(pair, names)) {
      chosen = &pair;
      break;
    }
  }
  if (chosen == nullptr) return 1;  // nothing the server accepts: send no certificate
  STACK_OF(X509)* chain = sk_X509_new_null();
  if (chain == nullptr) return 0;
  // The leaf at index 0 is passed separately below, so the extra chain starts at 1. Pushing takes
  // no reference, which is why only the stack is freed and never the certificates in it.
  for (size_t i = 1; i < chosen->chain.size(); ++i) {
    if (sk_X509_push(chain, chosen->chain[i].get()) <= 0) {
      sk_X509_free(chain);
      return 0;
    }
  }
  // The last argument lets the call replace a certificate and key already set on the connection.
  // The chain must not be empty, as front() reads its first element.
  int ok = SSL_use_cert_and_key(ssl, chosen->chain.front().get(), chosen->key.get(), chain, 1);
  sk_X509_free(chain);  // the call takes its own references
  return ok == 1 ? 1 : 0;
}

// The starting point for each context: TLS 1.2 or later, no renegotiation, and server certificates
// verified. GetNonToggled loosens the last two only when the settings ask for it.
Result<ClientContext> NewContext() {
  ClientContext ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Errorf("creating a TLS context: %s", OpenSSLErrorText("out of memory"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Without configured roots the system's are trusted; a system without any leaves the pool
  // empty, so that every server fails verification rather than passing it.
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) ERR_clear_error();
  // Ownership passes to the context once the list is stored, and FreeCertList deletes it from then
  // on. If storing fails, the list has to be deleted here.
  auto* certs = new CertList();
  if (SSL_CTX_set_ex_data(ctx.get(), CertListIndex(), certs) != 1) {
    delete certs;
    return Errorf("creating a TLS context: %s", OpenSSLErrorText("out of memory"));
  }
  // The callback looks the list up at handshake time, so pairs added after this call are still
  // found.
  SSL_CTX_set_cert_cb(ctx.get(), ChooseClientCert, nullptr);
  return ctx;
}

// A fresh pool of the certificates the PEM text holds; `field` names the setting in warnings.
Error SetRoots(SSL_CTX* ctx, std::string_view pem, std::string_view field,
               const log::Modular& logger) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return Errorf("creating a root pool: %s", OpenSSLErrorText("no memory"));
  SSL_CTX_set_cert_store(ctx, store);  // the context owns it; the system roots are dropped
  PEMBlock b;
  int index = 0;
  int added = 0;
  // DecodePEM moves `rest` past each block it reads. The index counts skipped blocks too, so the
  // number in a warning is the block's position in the text, starting from 0.
  for (std::string_view rest = pem; DecodePEM(&rest, &b); ++index) {
    if (b.type != "CERTIFICATE") {
      logger.Warn("Skipping PEM block %v of %v: a %q block is not a certificate", index, field,
                  b.type);
      continue;
    }
    // d2i_X509 advances the pointer it is given, so it gets a separate one rather than the
    // buffer's own.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b.bytes.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(b.bytes.size()));
    if (cert == nullptr) {
      logger.Warn("Skipping PEM block %v of %v: the certificate does not parse: %v", index, field,
                  OpenSSLErrorText("invalid DER"));
      continue;
    }
    // The store takes its own reference, so the certificate is freed here whether or not it was
    // added. The error queue is cleared so that a later message does not pick up this failure.
    if (X509_STORE_add_cert(store, cert) != 1) ERR_clear_error();  // a repeated certificate
    X509_free(cert);
    ++added;
  }
  // Finding nothing usable is a warning, not an error. The context keeps the empty pool and does
  // not fall back to the system roots.
  if (added == 0) {
    logger.Warn("%v holds no usable certificate: no server certificate will verify", field);
  }
  return Error();
}

Result<std::string> ReadWhole(ifs::ReadOnlyFS& fs, const std::string& name) {
  return ifs::ReadFile(fs, name);
}

// Copies the fields without judging them; which combinations are valid is decided in
// ClientCertConfig::Load.
Result<ClientCertConfig> ClientCertFromParsed(const docs::ParsedConfig& c) {
  ClientCertConfig cc;
  VT_RETURN_IF_ERROR(docs::ReadOptionalString(c, "cert", &cc.Cert));
  VT_RETURN_IF_ERROR(docs::ReadOptionalString(c, "key", &cc.Key));
  VT_RETURN_IF_ERROR(docs::ReadOptionalString(c, "cert_file", &cc.CertFile));
  VT_RETURN_IF_ERROR(docs::ReadOptionalString(c, "key_file", &cc.KeyFile));
  VT_RETURN_IF_ERROR(docs::ReadOptionalString(c, "password", &cc.Password));
  return cc;
}

}  // namespace

// The field names here must agree with those read by FromParsed and ClientCertFromParsed. A field
// added to one side alone is either never read or never declared.
docs::FieldSpec FieldSpec() {
  using docs::FieldBool;
  using docs::FieldObject;
  using docs::FieldString;
  // The defaults leave the switches off and the texts empty, and the code that builds a context
  // takes an empty text as not set.
  const Value no = Value::Bool(false);
  const Value empty = Value::String("");
  return FieldObject("tls", "Custom TLS settings can be used to override system defaults.")
      .Advanced()
      .WithChildren({
          FieldBool("enabled", "Whether custom TLS settings are enabled.").HasDefault(no),
          FieldBool("skip_cert_verify", "Whether to skip server side certificate verification.")
              .HasDefault(no),
          FieldBool("enable_renegotiation",
                    "Whether to allow the remote server to repeatedly request renegotiation. "
                    "Enable this option if you're seeing the error message `local error: tls: "
                    "no renegotiation`.")
              .Advanced()
              .AtVersion("1.0.0")
              .HasDefault(no),
          FieldString(
              "root_cas",
              "An optional root certificate authority to use. This is a string, "
              "representing a certificate chain from the parent trusted root "
              "certificate, to possible intermediate signing certificates, to the host "
              "certificate.",
              {Value::String("-----BEGIN CERTIFICATE-----\n...\n-----END CERTIFICATE-----")})
              .HasDefault(empty)
              .Secret(),
          FieldString("root_cas_file",
                      "An optional path of a root certificate authority file to use. This is a "
                      "file, often with a .pem extension, containing a certificate chain from the "
                      "parent trusted root certificate, to possible intermediate signing "
                      "certificates, to the host certificate.",
                      {Value::String("./root_cas.pem")})
              .HasDefault(empty),
          FieldObject("client_certs",
                      "A list of client certificates to use. For each certificate either the "
                      "fields `cert` and `key`, or `cert_file` and `key_file` should be "
                      "specified, but not both.",
                      {Value::MakeArray(
                           {Obj({{"cert", Value::String("foo")}, {"key", Value::String("bar")}})}),
                       Value::MakeArray({Obj({{"cert_file", Value::String("./example.pem")},
                                              {"key_file", Value::String("./example.key")}})})})
              .Array()
              .HasDefault(Value::MakeArray())
              .WithChildren({
                  FieldString("cert", "A plain text certificate to use.").HasDefault(empty),
                  FieldString("key", "A plain text certificate key to use.")
                      .HasDefault(empty)
                      .Secret(),
                  FieldString("cert_file", "The path of a certificate to use.").HasDefault(empty),
                  FieldString("key_file", "The path of a certificate key to use.")
                      .HasDefault(empty),
                  FieldString("password",
                              "A plain text password for when the private key is password "
                              "encrypted in PKCS#1 or PKCS#8 format. The obsolete "
                              "`pbeWithMD5AndDES-CBC` algorithm is not supported for the PKCS#8 "
                              "format.",
                              {Value::String("foo"), Value::String("${KEY_PASSWORD}")})
                      .HasDefault(empty)
                      .Secret(),
              }),
      });
}

// Settings are only copied here. Giving both root_cas and root_cas_file gets through and is
// reported by GetNonToggled, when a context is built.
Result<Config> FromParsed(const docs::ParsedConfig& tls) {
  Config c;
  VT_RETURN_IF_ERROR(docs::ReadOptionalBool(tls, "enabled", &c.Enabled));
  VT_RETURN_IF_ERROR(docs::ReadOptionalBool(tls, "skip_cert_verify", &c.InsecureSkipVerify));
  VT_RETURN_IF_ERROR(docs::ReadOptionalBool(tls, "enable_renegotiation", &c.EnableRenegotiation));
  VT_RETURN_IF_ERROR(docs::ReadOptionalString(tls, "root_cas", &c.RootCAs));
  VT_RETURN_IF_ERROR(docs::ReadOptionalString(tls, "root_cas_file", &c.RootCAsFile));
  // An absent list leaves the certificates empty; one entry that cannot be read fails the whole
  // configuration.
  if (tls.Contains({"client_certs"})) {
    Result<std::vector<docs::ParsedConfig>> certs = tls.FieldObjectList({"client_certs"});
    if (!certs.ok()) return certs.error();
    for (const docs::ParsedConfig& cert : *certs) {
      Result<ClientCertConfig> cc = ClientCertFromParsed(cert);
      if (!cc.ok()) return cc.error();
      c.ClientCertificates.push_back(std::move(*cc));
    }
  }
  return c;
}

// Inline texts are used only when both file fields are empty. Setting either one selects the
// files, so a config with `cert` and `key_file` fails for want of `cert_file`.
Result<KeyPair> ClientCertConfig::Load(ifs::ReadOnlyFS& fs) const {
  if (CertFile.empty() && KeyFile.empty()) {
    if (Cert.empty()) return Error("missing cert field in client certificate config");
    if (Key.empty()) return Error("missing key field in client certificate config");
    return loadKeyPair(Cert, Key, Password);
  }
  if (CertFile.empty()) return Error("missing cert_file field in client certificate config");
  if (KeyFile.empty()) return Error("missing key_file field in client certificate config");
  Result<std::string> cert = ReadWhole(fs, CertFile);
  if (!cert.ok()) return cert.error();
  Result<std::string> key = ReadWhole(fs, KeyFile);
  if (!key.ok()) return key.error();
  Result<KeyPair> pair = loadKeyPair(*cert, *key, Password);
  // The key text is wiped once it has been parsed. The result of loadKeyPair is not checked before
  // this, so the text is wiped on failure as well.
  OPENSSL_cleanse(key->data(), key->size());
  return pair;
}

// Returns an empty context, without an error, when no setting calls for a custom one; Get relies
// on this to tell that case apart.
Result<ClientContext> Config::GetNonToggled(ifs::ReadOnlyFS& fs, const log::Modular& logger) const {
  if (!RootCAs.empty() && !RootCAsFile.empty()) {
    return Error("only one field between root_cas and root_cas_file can be specified");
  }
  ClientContext ctx;
  // Creates the context on first use and does nothing afterwards, so each setting below can call
  // it without knowing which others are set.
  auto need = [&ctx]() -> Error {
    if (ctx) return Error();
    Result<ClientContext> made = NewContext();
    if (!made.ok()) return made.error();
    ctx = std::move(*made);
    return Error();
  };
  if (!RootCAsFile.empty()) {
    Result<std::string> pem = ReadWhole(fs, RootCAsFile);
    if (!pem.ok()) return pem.error();
    VT_RETURN_IF_ERROR(need());
    VT_RETURN_IF_ERROR(SetRoots(ctx.get(), *pem, "root_cas_file", logger));
  }
  // Cannot undo the pool set from a file above, since having both settings was refused at the top.
  if (!RootCAs.empty()) {
    VT_RETURN_IF_ERROR(need());
    VT_RETURN_IF_ERROR(SetRoots(ctx.get(), RootCAs, "root_cas", logger));
  }
  // The first pair that fails to load ends the build. The pairs keep the order of the
  // configuration, which ChooseClientCert depends on.
  for (const ClientCertConfig& cc : ClientCertificates) {
    Result<KeyPair> pair = cc.Load(fs);
    if (!pair.ok()) return pair.error();
    VT_RETURN_IF_ERROR(need());
    // The list is there because NewContext succeeds only after storing it.
    auto* certs = static_cast<CertList*>(SSL_CTX_get_ex_data(ctx.get(), CertListIndex()));
    certs->push_back(std::move(*pair));
  }
  if (EnableRenegotiation) {
    VT_RETURN_IF_ERROR(need());
    // Takes back the option that NewContext set.
    SSL_CTX_clear_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
    logger.Warn(
        "TLS renegotiation is enabled (enable_renegotiation): the server may renegotiate the "
        "connection's security at any time");
  }
  if (InsecureSkipVerify) {
    VT_RETURN_IF_ERROR(need());
    // Replaces the verify mode from NewContext. SetServerName sees this mode on the connection and
    // then sets no name to check.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    logger.Warn(
        "TLS server certificate verification is disabled (skip_cert_verify): the server is not "
        "authenticated");
  }
  return ctx;
}

Result<ClientContext> Config::Get(ifs::ReadOnlyFS& fs, const log::Modular& logger) const {
  // With TLS settings disabled, the others are not even looked at: no file is read, and mistakes
  // in them go unreported.
  if (!Enabled) return ClientContext();
  Result<ClientContext> ctx = GetNonToggled(fs, logger);
  // Passes on an error or a finished context. What remains is the case of `enabled: true` with
  // nothing else set, which gets a context with the defaults.
  if (!ctx.ok() || *ctx) return ctx;
  return NewContext();
}

// The host goes to two places: the name sent to the server, and the name its certificate is
// checked against. An empty host sets neither.
Error SetServerName(SSL* ssl, std::string_view host) {
  const std::string name(host);
  // Large enough for either address family; the parsed bytes are not used, only whether parsing
  // worked.
  unsigned char buf[sizeof(in6_addr)];
  const bool is_ip =
      inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
  // The server name extension carries DNS names only, so an address is not sent. This step comes
  // before the verify mode is looked at, because a server may need the name to pick its
  // certificate even when nobody checks it.
  if (!is_ip && !name.empty() && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return Errorf("tls: setting the server name %q: %s", name, OpenSSLErrorText("invalid name"));
  }
  if (SSL_get_verify_mode(ssl) == SSL_VERIFY_NONE || name.empty()) return Error();
  // The parameters belong to the connection and must not be freed here.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Addresses and host names are matched against different entries of a certificate, so each needs
  // its own call.
  int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                 : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  if (ok != 1) {
    return Errorf("tls: setting the server name %q: %s", name, OpenSSLErrorText("invalid name"));
  }
  return Error();
}

// The list still belongs to the context, so the pointer is good only while the context lives. It
// is null for a context that was not made by NewContext.
const std::vector<KeyPair>* ClientCertificatesOf(SSL_CTX* ctx) {
  return static_cast<const CertList*>(SSL_CTX_get_ex_data(ctx, CertListIndex()));
}

}  // namespace morva::tls
