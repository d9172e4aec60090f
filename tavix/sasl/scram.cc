/*
 * Supplies the cryptographic steps and the message parsing of server-side SCRAM-SHA-512. A
 * password goes through SaltedPassword into the stored and server keys of a ScramKeys, while the
 * two parsers split the client's messages into fields. They keep the exact bytes of the parts that
 * later go under the proof. The parsers check form alone; comparing nonces, bindings and proofs is
 * left to the caller. No state is shared between calls.
 */
#include "tavix/sasl/scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "pkg/xcrypto/digest.h"

namespace tavix::sasl {

using vt::core::Error;

std::string Sha512(std::string_view data) {
  std::string out(kSha512Size, '\0');
  SHA512(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string HmacSha512(std::string_view key, std::string_view data) {
  std::string out(kSha512Size, '\0');
  unsigned int len = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &len);
  out.resize(len);
  return out;
}

// PBKDF2 with HMAC-SHA-512, the slow step: its cost grows in proportion to `iterations`, for a
// login as for a guess.
std::string SaltedPassword(std::string_view password, std::string_view salt, int32_t iterations) {
  std::string out(kSha512Size, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha512(),
                    static_cast<int>(out.size()), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// `salt` and `iterations` are just recorded here, so they must be the ones `salted` was made with;
// otherwise no later login can reproduce the keys.
ScramKeys KeysFromSaltedPassword(std::string_view salted, std::string_view salt,
                                 int32_t iterations) {
  ScramKeys k;
  k.iterations = iterations;
  k.salt = std::string(salt);
  // The stored key is a hash of the client key, so it can check a proof but doesn't yield the
  // client key needed to make one.
  k.stored_key = Sha512(HmacSha512(salted, "Client Key"));
  k.server_key = HmacSha512(salted, "Server Key");
  return k;
}

ScramKeys KeysFromPassword(std::string_view password, std::string_view salt, int32_t iterations) {
  std::string salted = SaltedPassword(password, salt, iterations);
  ScramKeys k = KeysFromSaltedPassword(salted, salt, iterations);
  // Logging in needs no more than the salted password, so it is wiped. OPENSSL_cleanse is used
  // because a plain memset before destruction may be optimised away.
  OPENSSL_cleanse(salted.data(), salted.size());
  return k;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // Throws rather than returning the zero-filled buffer, which would make a predictable salt or
    // nonce.
    throw std::runtime_error("the secure random source failed");
  }
  return out;
}

// Standard padded base64, strictly: the process's one encoder and decoder.
std::string Base64Encode(std::string_view in) { return vt::xcrypto::Base64Encode(in); }

std::optional<std::string> Base64Decode(std::string_view in) {
  vt::core::Result<std::string> out = vt::xcrypto::Base64Decode(in);
  if (!out.ok()) return std::nullopt;
  return std::move(*out);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Unequal lengths return early, which reveals the length but no content; equal lengths take the
  // same time wherever the bytes differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// A SCRAM value may not contain a comma; a printable nonce excludes commas as well.
bool ValidNonce(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    // Bytes from 0x80 up are refused whether char is signed (negative, below 0x21) or unsigned
    // (above 0x7e).
    if (c < 0x21 || c > 0x7e || c == ',') return false;
  }
  return true;
}

// saslname: "=2C" and "=3D" stand for "," and "="; any other "=" is malformed.
std::optional<std::string> DecodeSaslName(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ',') return std::nullopt;
    if (s[i] != '=') {
      out += s[i];
      continue;
    }
    // substr stops at the end of the string, so a cut-off "=2" matches neither escape and is
    // refused. Lower-case "=2c" is refused as well.
    if (s.substr(i, 3) == "=2C") {
      out += ',';
    } else if (s.substr(i, 3) == "=3D") {
      out += '=';
    } else {
      return std::nullopt;
    }
    // Together with the loop's ++i this passes the three characters of the escape: "us=2Cer=3Dx"
    // gives "us,er=x".
    i += 2;
  }
  return out;
}

}  // namespace

vt::core::Result<ClientFirst> ParseClientFirst(std::string_view msg) {
  ClientFirst cf;
  // gs2-header: cbind-flag "," [authzid] ","
  if (msg.size() < 3) return Error("invalid SCRAM client-first message");
  if (msg[0] == 'p') return Error("channel binding is not supported");
  if ((msg[0] != 'n' && msg[0] != 'y') || msg[1] != ',') {
    return Error("invalid SCRAM client-first message: bad GS2 header");
  }
  // In "n,a=alice,n=alice,r=abc" the second comma is at 9: authz is "a=alice", the GS2 header
  // "n,a=alice," and the bare message starts at 10.
  size_t second = msg.find(',', 2);
  if (second == std::string_view::npos) {
    return Error("invalid SCRAM client-first message: bad GS2 header");
  }
  std::string_view authz = msg.substr(2, second - 2);
  if (!authz.empty() && authz.substr(0, 2) != "a=") {
    return Error("invalid SCRAM client-first message: bad authorization ID");
  }
  // Kept as written, not decoded, because the final message must repeat it exactly as its channel
  // binding.
  cf.gs2_header = std::string(msg.substr(0, second + 1));
  cf.bare = std::string(msg.substr(second + 1));
  std::string_view bare = cf.bare;
  if (bare.substr(0, 2) == "m=") return Error("SCRAM mandatory extensions are not supported");
  if (bare.substr(0, 2) != "n=") return Error("invalid SCRAM client-first message: no user name");
  size_t comma = bare.find(',');
  if (comma == std::string_view::npos) {
    return Error("invalid SCRAM client-first message: no nonce");
  }
  auto user = DecodeSaslName(bare.substr(2, comma - 2));
  if (!user || user->empty()) return Error("invalid SCRAM client-first message: bad user name");
  cf.username = *user;
  if (!authz.empty()) {
    auto a = DecodeSaslName(authz.substr(2));
    // Compares decoded names, so a user can't act under another's name.
    if (!a || *a != cf.username) {
      return Error("authorization ID must equal the user name");
    }
  }
  std::string_view rest = bare.substr(comma + 1);
  if (rest.substr(0, 2) != "r=") return Error("invalid SCRAM client-first message: no nonce");
  size_t end = rest.find(',');
  // For "r=abc,x=1" end is 5, and 3 characters are taken from 2.
  std::string_view nonce = rest.substr(2, end == std::string_view::npos ? rest.npos : end - 2);
  if (!ValidNonce(nonce)) return Error("invalid SCRAM client-first message: bad nonce");
  cf.nonce = std::string(nonce);
  if (end != std::string_view::npos) {
    // Extensions: the only one clients send is tokenauth, for delegation tokens, served nowhere.
    std::string_view ext = rest.substr(end + 1);
    // Other extensions are ignored but stay in cf.bare, since the client's proof covers them.
    if (ext.find("tokenauth=true") != std::string_view::npos) {
      return Error("delegation tokens are not supported");
    }
  }
  return cf;
}

vt::core::Result<ClientFinal> ParseClientFinal(std::string_view msg) {
  ClientFinal f;
  if (msg.substr(0, 2) != "c=")
    return Error("invalid SCRAM client-final message: no channel binding");
  // Base64 has no comma, so the first one ends the channel binding.
  size_t c_end = msg.find(',');
  if (c_end == std::string_view::npos) return Error("invalid SCRAM client-final message");
  auto cb = Base64Decode(msg.substr(2, c_end - 2));
  if (!cb) return Error("invalid SCRAM client-final message: bad channel binding");
  f.channel_binding = *cb;
  std::string_view rest = msg.substr(c_end + 1);
  if (rest.substr(0, 2) != "r=") return Error("invalid SCRAM client-final message: no nonce");
  size_t r_end = rest.find(',');
  if (r_end == std::string_view::npos) return Error("invalid SCRAM client-final message: no proof");
  f.nonce = std::string(rest.substr(2, r_end - 2));
  // Searches from the end, so extensions between nonce and proof stay in without_proof. In
  // "c=biws,r=abc,p=..." c_end is 6 and r_end 5, so p may be 12 at the earliest, right after the
  // nonce.
  size_t p = msg.rfind(",p=");
  if (p == std::string_view::npos || p < c_end + 1 + r_end) {
    return Error("invalid SCRAM client-final message: no proof");
  }
  auto proof = Base64Decode(msg.substr(p + 3));
  // The fixed size lets the proof be combined byte by byte with a 64-byte signature.
  if (!proof || proof->size() != kSha512Size) {
    return Error("invalid SCRAM client-final message: bad proof");
  }
  f.proof = *proof;
  // The exact bytes as received; rebuilding them from the fields would lose extensions and break
  // the proof.
  f.without_proof = std::string(msg.substr(0, p));
  return f;
}

}  // namespace tavix::sasl
