#pragma once

// Signatures with OpenSSL keys and the compact JSON Web Signature form (RFC 7515) that JSON Web
// Tokens travel in: base64url header "." base64url claims "." base64url signature.

#include <openssl/types.h>

#include <string>
#include <string_view>

#include "pkg/core/result.h"

namespace vt::xcrypto {

// Base64url (RFC 4648 §5) without padding.
std::string Base64URLEncode(std::string_view raw);

// The signature of data by key with digest md: RSASSA-PKCS1-v1_5 for an RSA key (EVP_sha256()
// gives RS256); md null for keys that hash by themselves (Ed25519).
core::Result<std::string> DigestSign(EVP_PKEY* key, const EVP_MD* md, std::string_view data);

// The compact JWS of the header and claims JSON texts, signed by DigestSign.
core::Result<std::string> CompactJWS(EVP_PKEY* key, const EVP_MD* md, std::string_view header_json,
                                     std::string_view claims_json);

// The reason text of the most recent OpenSSL error of this thread, clearing the queue;
// `fallback` when there is none.
std::string OpenSSLErrorText(std::string_view fallback);

}  // namespace vt::xcrypto
