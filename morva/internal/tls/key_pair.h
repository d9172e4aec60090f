#pragma once

// Client certificates with their private keys, read from PEM text. Keys may be plain, encrypted
// with the legacy PEM scheme (a "DEK-Info" header) or encrypted PKCS#8 ("ENCRYPTED PRIVATE KEY").

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/xcrypto/jws.h"

namespace morva::tls {

// A certificate chain, leaf first, and the private key that matches the leaf.
struct KeyPair {
  std::vector<std::shared_ptr<X509>> chain;
  std::shared_ptr<EVP_PKEY> key;
};

// One PEM block: its type ("CERTIFICATE"), its headers in order, and its decoded bytes.
struct PEMBlock {
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string bytes;
};

// The first PEM block at or after *rest, which then holds the text after it; false when no block
// is left. A block whose body is not valid base64 is passed over, as is text between blocks.
bool DecodePEM(std::string_view* rest, PEMBlock* block);
// The PEM text of a block with no headers.
std::string EncodePEM(std::string_view type, std::string_view bytes);

// The key of DER bytes in PKCS#1 (RSA), PKCS#8 or SEC 1 (EC) form, tried in that order; null
// when none of them parses.
std::shared_ptr<EVP_PKEY> ParsePrivateKey(std::string_view der);

// The pair built from every "CERTIFICATE" block of cert_pem and the first key block of key_pem
// whose type is "PRIVATE KEY" or ends in " PRIVATE KEY" (PKCS#1, PKCS#8 or EC). Fails when either
// is missing, a block does not parse, or the key does not match the leaf certificate.
vt::core::Result<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);

// The pair of cert_pem and key_pem, decrypting the key with password when it is encrypted.
vt::core::Result<KeyPair> loadKeyPair(std::string_view cert_pem, std::string_view key_pem,
                                      std::string_view password);

// The pair of cert_pem and the key bytes, wrapped in a PEM block of block_type.
vt::core::Result<KeyPair> getKeyPair(std::string_view cert_pem, std::string_view block_type,
                                     std::string_view key_bytes);

// The text of the most recent OpenSSL error of this thread (its reason), clearing the queue;
// `fallback` when there is none.
using vt::xcrypto::OpenSSLErrorText;

}  // namespace morva::tls
