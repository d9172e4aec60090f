#pragma once

// The RSA key pair of key-pair authentication: the private key read from a PEM file (PKCS#1,
// PKCS#8, or PKCS#8 encrypted under PKCS#5 v2.0 with a pass phrase) and the fingerprint of its
// public half that names the key to the service.

#include <openssl/types.h>

#include <memory>
#include <string>

#include "morva/public/service/fs.h"
#include "pkg/core/result.h"

namespace morva::impl::snowflake {

// The largest key file read; RSA keys of any usable size fit many times over.
inline constexpr size_t kMaxPrivateKeyFileBytes = 1 << 20;

// The RSA private key of the PEM file at path, read through fs. An encrypted PKCS#8 block needs
// pass (PBES2 only); unencrypted blocks may be PKCS#1, PKCS#8, EC, DSA or OpenSSH keys, but
// only an RSA key is accepted. The file's bytes are wiped once read.
vt::core::Result<std::shared_ptr<EVP_PKEY>> getPrivateKey(const pub::service::FS& fs,
                                                          const std::string& path,
                                                          const std::string& pass);

// "SHA256:" and the padded standard base64 of the SHA-256 digest of the public key's DER
// SubjectPublicKeyInfo: 51 characters.
vt::core::Result<std::string> calculatePublicKeyFingerprint(EVP_PKEY* key);

}  // namespace morva::impl::snowflake
