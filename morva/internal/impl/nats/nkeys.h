#pragma once

// NKeys and user credentials files, as NATS servers expect them.
//
// An NKey is an Ed25519 key written in base32 (RFC 4648 alphabet, no padding) over
//   prefix bytes | 32 key bytes | CRC-16/XMODEM of everything before, little-endian.
// A public key has one prefix byte (the key type: 'U' user, 'A' account, 'O' operator, …);
// a seed has two, carrying the seed marker 'S' and the type:
//   b0 = (18 << 3) | (type >> 5), b1 = (type & 31) << 3.
// A credentials file holds framed blocks; the first is the user JWT, the second the seed:
//   -----BEGIN NATS USER JWT-----
//   eyJ0eXAi…
//   ------END NATS USER JWT------
//   -----BEGIN USER NKEY SEED-----
//   SUA…
//   ------END USER NKEY SEED------
// Buffers that held a seed or a file are overwritten with "x" once they have served.

#include <functional>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::impl::nats {

// Bytes that are overwritten with "x" when the holder ends (or on Wipe).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string s) : s_(std::move(s)) {}
  SecretBytes(SecretBytes&& o) noexcept : s_(std::move(o.s_)) { o.s_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { Wipe(); }

  std::string& str() { return s_; }
  std::string_view view() const { return s_; }
  void Wipe();

 private:
  std::string s_;
};

// Sets every byte to 'x' (0x78).
void WipeSlice(char* data, size_t n);

// Tests watch wipes through this: called with every wiped buffer of SecretBytes, right after
// the wipe. Not for concurrent use with wipes.
void SetWipeObserverForTesting(std::function<void(std::string_view)> fn);

// A key pair made from a seed; its private part is wiped when it ends.
class KeyPair {
 public:
  // "nkeys: invalid seed" and the like when the text is not a user, account or operator seed.
  static vt::core::Result<KeyPair> FromSeed(std::string_view seed);
  KeyPair(KeyPair&& o) noexcept;
  KeyPair& operator=(KeyPair&&) = delete;
  KeyPair(const KeyPair&) = delete;
  ~KeyPair() { Wipe(); }

  // The encoded public key ("U…" for a user).
  const std::string& PublicKey() const { return public_; }
  // The Ed25519 signature (64 raw bytes) of data.
  vt::core::Result<std::string> Sign(std::string_view data) const;
  void Wipe();

 private:
  KeyPair() = default;
  unsigned char seed_[32] = {};
  bool live_ = false;
  std::string public_;
};

// The user JWT of a credentials text, or "nkeys: no user jwt found".
vt::core::Result<std::string> ParseCredsJWT(std::string_view creds);
// The seed of a credentials text (held in wiped bytes), or "nkeys: no nkey seed found".
vt::core::Result<SecretBytes> ParseCredsSeed(std::string_view creds);

}  // namespace morva::impl::nats
