#pragma once

// SCRAM-SHA-512 (RFC 5802, RFC 7677 with SHA-512) building blocks: the derived keys and the
// parsing of the client's two messages. Nothing here keeps a password.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/result.h"

namespace tavix::sasl {

// The stored form of one user's password: what the server needs to verify a proof and to sign
// its own final message, never the password or the salted password.
struct ScramKeys {
  int32_t iterations = 0;
  std::string salt;
  std::string stored_key;  // H(HMAC(SaltedPassword, "Client Key"))
  std::string server_key;  // HMAC(SaltedPassword, "Server Key")
};

constexpr int32_t kMinIterations = 4096;
constexpr int32_t kMaxIterations = 16384;
constexpr size_t kSha512Size = 64;

std::string Sha512(std::string_view data);
std::string HmacSha512(std::string_view key, std::string_view data);
// PBKDF2-HMAC-SHA-512 with a 64-byte output: the SaltedPassword of SCRAM-SHA-512.
std::string SaltedPassword(std::string_view password, std::string_view salt, int32_t iterations);
ScramKeys KeysFromSaltedPassword(std::string_view salted, std::string_view salt,
                                 int32_t iterations);
ScramKeys KeysFromPassword(std::string_view password, std::string_view salt, int32_t iterations);
// Secure random bytes.
std::string RandomBytes(size_t n);

std::string Base64Encode(std::string_view in);
// Strict standard base64 with padding; none for malformed input.
std::optional<std::string> Base64Decode(std::string_view in);

// The equal-length comparison that does not stop at the first difference.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

struct ClientFirst {
  std::string gs2_header;  // "n,," or "y,," or with an authorization ID
  std::string bare;        // client-first-message-bare
  std::string username;    // decoded (=2C and =3D replaced)
  std::string nonce;
};
vt::core::Result<ClientFirst> ParseClientFirst(std::string_view msg);

struct ClientFinal {
  std::string channel_binding;  // decoded c= value
  std::string nonce;            // r= value
  std::string proof;            // decoded p= value
  std::string without_proof;    // client-final-message-without-proof
};
vt::core::Result<ClientFinal> ParseClientFinal(std::string_view msg);

}  // namespace tavix::sasl
