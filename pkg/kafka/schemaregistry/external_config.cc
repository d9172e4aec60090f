/*
 * Turns external registry settings into a SchemaRegistryClient without opening a connection.
 * ToSchemaRegistryClient checks the settings in a fixed order and stops at the first failure; PEM
 * texts then go to BuildTLSConfig, which fills one OpenSSL context through UseKeyPair and
 * AddRoots. These helpers share OpenSSL's per-thread error queue, so the loops that read until a
 * read fails empty it afterwards, lest a stale entry turn up in a later OpenSSLErrorText.
 */
#include "pkg/kafka/schemaregistry/external_config.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string_view>

#include "pkg/core/sprintf.h"

namespace vt::kafka::schemaregistry {

namespace {

// Takes the oldest queued error and drops the rest, so that they cannot surface in a later
// message. Code 0 means the queue was empty, hence the general text.
std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "invalid PEM data";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The BIO reads the string in place without copying it, so `pem` must outlive the returned Bio.
Bio MemBio(const std::string& pem) {
  return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// Installs the leaf certificate and its key, then the rest of the chain. `cb` keeps its read
// position, so the loop at the end goes on right after the leaf.
core::Error UseKeyPair(SSL_CTX* ctx, const std::string& cert_pem, const std::string& key_pem) {
  Bio cb = MemBio(cert_pem);
  X509* cert = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr) return core::Error("tls: failed to find any PEM data in certificate input");
  // The context takes references of its own to the certificate and the key, so the two owners here
  // release just this function's.
  std::unique_ptr<X509, decltype(&X509_free)> cert_owner(cert, X509_free);
  Bio kb = MemBio(key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return core::Error("tls: failed to find any PEM data in key input");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_owner(key, EVP_PKEY_free);
  if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return core::Errorf("tls: private key does not match public key: %s", OpenSSLErrorText());
  }
  // Intermediate certificates that follow the leaf travel with it.
  while (X509* extra = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) {
    // On success the context owns `extra`; freeing it then would leave a dangling pointer in the
    // chain.
    if (SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) X509_free(extra);
  }
  // The loop ends through a failed read, which also happens at the normal end of the text and
  // leaves an entry in the queue.
  ERR_clear_error();
  return core::Error();
}

// The number of certificates of the PEM text added to the context's roots.
int AddRoots(SSL_CTX* ctx, const std::string& ca_pem) {
  // Roots are gathered in a store of their own, so a text without a usable certificate leaves the
  // context's store as it was.
  X509_STORE* store = X509_STORE_new();
  Bio b = MemBio(ca_pem);
  int added = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store holds its own reference to a certificate it accepted.
    X509_free(cert);
  }
  ERR_clear_error();
  if (added == 0) {
    X509_STORE_free(store);
    return 0;
  }
  SSL_CTX_set_cert_store(ctx, store);  // takes ownership; the given roots replace any others
  return added;
}

core::Result<std::shared_ptr<ssl_ctx_st>> BuildTLSConfig(const server::TLSState& s) {
  std::shared_ptr<ssl_ctx_st> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx)
    return core::Errorf("couldn't set up schema registry client cert: %w",
                        core::Error(OpenSSLErrorText()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (s.PublicPEM && s.PrivatePEM) {
    if (core::Error e = UseKeyPair(ctx.get(), *s.PublicPEM, *s.PrivatePEM)) {
      return core::Errorf("couldn't set up schema registry client cert: %w", e);
    }
  }
  if (s.CertAuthorityPEM) {
    if (AddRoots(ctx.get(), *s.CertAuthorityPEM) == 0) {
      return core::Error("CA cert could not be used");
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    // Failing to set the default root locations does not fail the build; just the queued error is
    // dropped.
    ERR_clear_error();
  }
  return ctx;
}

}  // namespace

std::string SchemaRegistryURLWithScheme(const std::string& url) {
  std::string_view u(url);
  if (u.starts_with("http://") || u.starts_with("https://")) return url;
  return "http://" + url;
}

core::Result<std::shared_ptr<SchemaRegistryClient>>
ExternalSchemaRegistryConfig::ToSchemaRegistryClient() const {
  if (SchemaRegistryURL.empty()) return core::Error("empty schema registry URL");
  // Either half of the pair counts as a client certificate, so a lone half reaches its specific
  // error below. With basic auth set as well, the conflict is reported first.
  const bool client_cert = TLSState.has_value() && (TLSState->PublicPEM || TLSState->PrivatePEM);
  const bool tls = client_cert || (TLSState.has_value() && TLSState->CertAuthorityPEM);
  const bool basic = !Username.empty() || !Password.empty();
  // A client certificate and basic auth are two ways to sign in; a CA file only says which
  // server to trust, and basic auth is safest over exactly such a verified connection.
  if (client_cert && basic) {
    return core::Error(
        "external schema registry config has both basic auth config and TLS config. They should "
        "be mutually exclusive.");
  }

  SchemaRegistryClientOptions opts;
  opts.URLs.push_back(SchemaRegistryURLWithScheme(SchemaRegistryURL));
  if (tls) {
    if (TLSState->PrivatePEM && !TLSState->PublicPEM) {
      return core::Error("missing TLS cert for schema registry client");
    }
    if (TLSState->PublicPEM && !TLSState->PrivatePEM) {
      return core::Error("missing private key for schema registry client");
    }
    VT_ASSIGN_OR_RETURN(opts.TLSConfig, BuildTLSConfig(*TLSState));
    opts.HTTPClient = TLSHTTPClientSettings{};
  }
  // With "u" and no password, `basic` is true and the code falls through to the empty-password
  // error, after any TLS settings have been checked.
  if (!basic) return std::make_shared<SchemaRegistryClient>(std::move(opts));
  if (!Username.empty() && !Password.empty()) {
    opts.Auth = BasicAuth{Username, Password};
    return std::make_shared<SchemaRegistryClient>(std::move(opts));
  }
  if (!Username.empty()) return core::Error("empty password for schema registry");
  return core::Error("empty username for schema registry");
}

}  // namespace vt::kafka::schemaregistry
