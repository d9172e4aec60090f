#pragma once

// The `tls` block that client connectors share: its field declaration, the record it decodes into,
// and the TLS client context built from it.
//
// Every context built here has TLS 1.2 as its lowest version, verifies the server's certificate
// chain (against the configured roots, else the system's) unless `skip_cert_verify` is set, and
// refuses renegotiation unless `enable_renegotiation` is set. The server's name is a setting of
// each connection: SetServerName gives it to the handshake and to verification. Several client
// certificates are offered in their configured order: when the server asks for one, the first
// whose chain was issued by an authority the server names is sent (the first of all when it
// names none), and none when no chain fits.

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/docs/field_spec.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/tls/key_pair.h"
#include "pkg/core/result.h"

namespace morva::ifs {
class ReadOnlyFS;
}
namespace morva::log {
class Modular;
}

namespace morva::tls {

// A TLS client context; null stands for no settings at all.
using ClientContext = std::shared_ptr<SSL_CTX>;

// The client certificates a context made here offers when a server asks (none for another
// context), for clients that build their TLS context themselves.
const std::vector<KeyPair>* ClientCertificatesOf(SSL_CTX* ctx);

struct ClientCertConfig {
  std::string CertFile;
  std::string KeyFile;
  std::string Cert;
  std::string Key;
  std::string Password;

  // The pair from the inline fields when both file fields are empty, else from the files (read
  // whole through fs), decrypting the key with Password when it is encrypted.
  vt::core::Result<KeyPair> Load(ifs::ReadOnlyFS& fs) const;
};

struct Config {
  bool Enabled = false;
  std::string RootCAs;
  std::string RootCAsFile;
  bool InsecureSkipVerify = false;
  std::vector<ClientCertConfig> ClientCertificates;
  bool EnableRenegotiation = false;

  // Null when not Enabled (nothing is read then); otherwise GetNonToggled's context, or one with
  // only the defaults above when that built none.
  vt::core::Result<ClientContext> Get(ifs::ReadOnlyFS& fs, const log::Modular& logger) const;
  // Builds the context whatever Enabled says; null when no field asks for one. Files are read
  // through fs; a skipped verification, every root block that is not a usable certificate and
  // roots without any are logged as warnings on logger.
  vt::core::Result<ClientContext> GetNonToggled(ifs::ReadOnlyFS& fs,
                                                const log::Modular& logger) const;
};

// The `tls` object field.
docs::FieldSpec FieldSpec();

// The record read from the block itself (a configuration parsed against FieldSpec, seen at the
// `tls` field); keys that are absent keep their defaults.
vt::core::Result<Config> FromParsed(const docs::ParsedConfig& tls);

// Names the server on one connection of a context built here: sent in the handshake (unless it
// is an IP address) and checked against the server's certificate when the context verifies.
vt::core::Error SetServerName(SSL* ssl, std::string_view host);

}  // namespace morva::tls
