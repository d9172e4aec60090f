/*
 * Turns NATS seeds into Ed25519 key pairs that sign data, and picks the JWT and the seed out of a
 * credentials text. A seed goes from ParseCredsSeed, which copies it into SecretBytes, to
 * FromSeed, which decodes and checks it and derives the public key; Sign then rebuilds the OpenSSL
 * key from the stored seed on each call. SecretBytes and KeyPair overwrite their bytes through
 * WipeSlice when destroyed, and a wiped KeyPair refuses to sign.
 */
#include "morva/internal/impl/nats/nkeys.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace morva::impl::nats {

using vt::core::Error;
using vt::core::Result;

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr unsigned char kPrefixSeed = 18 << 3;

uint16_t Crc16(const unsigned char* data, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    // The byte enters at the high end and leaves bit by bit: a lone 0x01 starts as 0x0100, reaches
    // 0x8000 after seven shifts, and the eighth gives 0x1021.
    crc ^= static_cast<uint16_t>(data[i]) << 8;
    for (int b = 0; b < 8; ++b) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

// Decodes into out (cleared first); false on a character outside the alphabet.
bool Base32Decode(std::string_view text, std::vector<unsigned char>& out) {
  out.clear();
  uint32_t buf = 0;
  int bits = 0;
  for (char c : text) {
    // strchr also matches the terminator, so a NUL in the text would otherwise decode as index 32.
    const char* p = c == '\0' ? nullptr : std::strchr(kAlphabet, c);
    if (p == nullptr) return false;
    buf = (buf << 5) | static_cast<uint32_t>(p - kAlphabet);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((buf >> bits) & 0xff));
    }
  }
  return true;
}

std::string Base32Encode(const unsigned char* data, size_t n) {
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    buf = (buf << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buf >> bits) & 31]);
    }
  }
  // The last bits are padded with zeros on the right: 0xff gives '7' for its top five bits, then
  // 111 becomes 11100, which is '4'.
  if (bits > 0) out.push_back(kAlphabet[(buf << (5 - bits)) & 31]);
  return out;
}

// The shift by 3 puts the type in the top five bits, which become the first base32 character: 20
// gives 'U', 0 gives 'A'.
bool ValidPublicPrefix(unsigned char b) {
  switch (b) {
    case 20 << 3:  // user
    case 0:        // account
    case 14 << 3:  // operator
    case 2 << 3:   // cluster
    case 13 << 3:  // server
      return true;
    default:
      return false;
  }
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Framed blocks of a credentials text: the first line after each "---…BEGIN…---" line that is
// not empty.
std::vector<std::string_view> CredsBlocks(std::string_view text) {
  std::vector<std::string_view> blocks;
  bool want = false;
  size_t pos = 0;
  // With <=, pos may equal the size, where substr is still valid; a last line without a newline
  // sets pos past the size and ends the loop.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with("---")) {
      // An END line clears want, so an empty block adds nothing instead of taking text that
      // follows it.
      want = line.find("BEGIN") != std::string_view::npos;
    } else if (want && !line.empty()) {
      // A view into the caller's text, which must outlive the result.
      blocks.push_back(line);
      want = false;
    }
    pos = end + 1;
  }
  return blocks;
}

}  // namespace

void WipeSlice(char* data, size_t n) {
  // Writes through volatile may not be dropped as dead stores, even when the buffer is freed right
  // after.
  volatile char* p = data;
  for (size_t i = 0; i < n; ++i) p[i] = 'x';
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  // Without this check, self-assignment would wipe the value it is meant to keep.
  if (this != &o) {
    Wipe();
    s_ = std::move(o.s_);
    o.s_.clear();
  }
  return *this;
}

namespace {
std::function<void(std::string_view)>& WipeObserver() {
  static std::function<void(std::string_view)> fn;
  return fn;
}
}  // namespace

void SetWipeObserverForTesting(std::function<void(std::string_view)> fn) {
  WipeObserver() = std::move(fn);
}

void SecretBytes::Wipe() {
  WipeSlice(s_.data(), s_.size());
  if (WipeObserver() && !s_.empty()) WipeObserver()(s_);
}

// The source is wiped after the copy, so only the new pair can sign.
KeyPair::KeyPair(KeyPair&& o) noexcept : live_(o.live_), public_(std::move(o.public_)) {
  std::memcpy(seed_, o.seed_, sizeof(seed_));
  o.Wipe();
}

void KeyPair::Wipe() {
  WipeSlice(reinterpret_cast<char*>(seed_), sizeof(seed_));
  live_ = false;
}

Result<KeyPair> KeyPair::FromSeed(std::string_view seed) {
  std::vector<unsigned char> raw;
  struct Wiper {
    std::vector<unsigned char>& v;
    ~Wiper() { WipeSlice(reinterpret_cast<char*>(v.data()), v.size()); }
  } wiper{raw};
  // Two prefix bytes, 32 seed bytes and two checksum bytes.
  if (!Base32Decode(seed, raw) || raw.size() != 2 + 32 + 2) {
    return Error("nkeys: invalid encoded key");
  }
  uint16_t want = static_cast<uint16_t>(raw[34] | (raw[35] << 8));
  if (Crc16(raw.data(), 34) != want) return Error("nkeys: invalid checksum");
  if ((raw[0] & 0xf8) != kPrefixSeed) return Error("nkeys: invalid seed");
  // Joins the type split over two bytes: for a server key, 0x93 and 0x40 give (3 << 5) | 8 = 104,
  // which is 13 << 3.
  unsigned char type = static_cast<unsigned char>(((raw[0] & 7) << 5) | ((raw[1] & 0xf8) >> 3));
  if (!ValidPublicPrefix(type)) return Error("nkeys: invalid prefix byte");
  KeyPair kp;
  std::memcpy(kp.seed_, raw.data() + 2, 32);
  kp.live_ = true;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kp.seed_, 32));
  if (!key) return Error("nkeys: invalid seed");
  unsigned char pub[1 + 32 + 2];
  size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(key.get(), pub + 1, &len) != 1 || len != 32) {
    return Error("nkeys: invalid seed");
  }
  pub[0] = type;
  uint16_t crc = Crc16(pub, 33);
  pub[33] = static_cast<unsigned char>(crc & 0xff);
  pub[34] = static_cast<unsigned char>(crc >> 8);
  // 35 bytes are 280 bits, so the text is exactly 56 characters with no padded tail.
  kp.public_ = Base32Encode(pub, sizeof(pub));
  return kp;
}

Result<std::string> KeyPair::Sign(std::string_view data) const {
  // After Wipe, seed_ holds 32 'x' bytes, which would still load as a key and sign with the wrong
  // one.
  if (!live_) return Error("nkeys: key pair was wiped");
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_, 32));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing and takes the whole message
  // in one EVP_DigestSign call.
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Error("nkeys: unable to sign");
  }
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      len != 64) {
    return Error("nkeys: unable to sign");
  }
  return sig;
}

Result<std::string> ParseCredsJWT(std::string_view creds) {
  std::vector<std::string_view> blocks = CredsBlocks(creds);
  if (blocks.empty()) return Error("nkeys: no user jwt found");
  return std::string(blocks[0]);
}

Result<SecretBytes> ParseCredsSeed(std::string_view creds) {
  std::vector<std::string_view> blocks = CredsBlocks(creds);
  // Position alone picks the seed, not the label on the BEGIN line, so a text with one block has
  // none.
  if (blocks.size() < 2) return Error("nkeys: no nkey seed found");
  return SecretBytes(std::string(blocks[1]));
}

}  // namespace morva::impl::nats
