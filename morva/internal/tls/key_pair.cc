/*
 * Turns PEM text into a certificate chain and a private key that is checked against the leaf
 * certificate. loadKeyPair looks at the first block of the key text to choose a route: legacy
 * decryption, PKCS#8 decryption, or straight to X509KeyPair. Both decryption routes yield plain
 * DER, which getKeyPair wraps in PEM again so that X509KeyPair does the final parsing and matching
 * for every route. DecodePEM is the shared scanner, and it consumes its input by shrinking the
 * caller's view. OpenSSL objects are held by shared_ptr with their own free functions, and buffers
 * of decrypted key bytes are overwritten once used.
 */
#include "morva/internal/tls/key_pair.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstring>

#include "pkg/core/hex.h"
#include "pkg/core/sprintf.h"
#include "pkg/xcrypto/digest.h"

namespace morva::tls {

namespace {

using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
// The error a wrong password gives, in the words users of these settings know.
constexpr std::string_view kIncorrectPassword = "x509: decryption password incorrect";

std::shared_ptr<X509> ShareX509(X509* x) { return std::shared_ptr<X509>(x, X509_free); }
std::shared_ptr<EVP_PKEY> ShareKey(EVP_PKEY* k) {
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The casts to unsigned char matter because std::isspace is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The line at the front of *rest, without its line break; *rest then starts after it.
std::string_view NextLine(std::string_view* rest) {
  size_t nl = rest->find('\n');
  // With no line break left, nl is npos, so substr takes the whole remainder and *rest becomes
  // empty. An empty *rest gives an empty line, so callers cannot tell a blank line from the end of
  // the text by the result alone.
  std::string_view line = rest->substr(0, nl);
  *rest = nl == std::string_view::npos ? std::string_view() : rest->substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Decodes the block whose "-----BEGIN " line starts `text`; false when it is malformed.
bool DecodeOne(std::string_view text, PEMBlock* block, std::string_view* after) {
  std::string_view rest = text.substr(kBegin.size());
  std::string_view first = NextLine(&rest);
  // The closing dashes must end the line. For "-----BEGIN CERTIFICATE-----", first is
  // "CERTIFICATE-----" and the type becomes "CERTIFICATE"; a trailing space would make the block
  // malformed.
  if (!first.ends_with(kDashes)) return false;
  PEMBlock b;
  b.type = std::string(first.substr(0, first.size() - kDashes.size()));
  // Headers are "Key: value" lines before the body, optionally closed by an empty line. A marker
  // line is never one, so that no text is read as the headers of more than one block.
  for (;;) {
    // Each line is read through a copy, and rest moves on only once the line proves to be a header
    // or the closing blank line. A body line therefore stays in rest for the Base64 step. Base64
    // has no ':', so a body line is not taken for a header.
    std::string_view probe = rest;
    std::string_view line = NextLine(&probe);
    if (line.starts_with(kDashes)) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      // A blank line is consumed only after at least one header. Without headers it stays in the
      // body, where whitespace is dropped anyway.
      if (TrimSpace(line).empty() && !b.headers.empty()) rest = probe;
      break;
    }
    b.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                           std::string(TrimSpace(line.substr(colon + 1))));
    rest = probe;
  }
  // The end line must repeat the type of the begin line, so a block opened as one type and closed
  // as another is rejected.
  const std::string end_line = std::string(kEnd) + b.type + std::string(kDashes);
  // Base64 has no '-', so the body ends at the first one, which must begin the block's end line.
  // Looking no further keeps a text of many unclosed blocks from being read once per block.
  size_t end = rest.find('-');
  if (end == std::string_view::npos || !rest.substr(end).starts_with(end_line)) return false;
  std::string body;
  // Line breaks and other whitespace are removed first, so the body may be wrapped at any width.
  for (char c : rest.substr(0, end)) {
    if (!std::isspace(static_cast<unsigned char>(c))) body.push_back(c);
  }
  Result<std::string> bytes = vt::xcrypto::Base64Decode(body);
  if (!bytes.ok()) return false;
  b.bytes = std::move(*bytes);
  std::string_view tail = rest.substr(end + end_line.size());
  // Whatever follows the end marker on its own line is discarded, so the next search starts at a
  // fresh line.
  NextLine(&tail);
  *after = tail;
  *block = std::move(b);
  return true;
}

std::string Joined(const std::vector<std::string>& types) {
  std::string out;
  for (const std::string& t : types) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

// Names are compared exactly, including case, and the first match wins. A header that is present
// with an empty value differs from an absent one: an empty DEK-Info still sends loadKeyPair down
// the encrypted route.
std::optional<std::string> Header(const PEMBlock& b, std::string_view name) {
  for (const auto& [k, v] : b.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// Legacy PEM encryption: "DEK-Info: <cipher>,<hex IV>"; the key is derived from the password and
// the first eight bytes of the IV with one round of MD5 (EVP_BytesToKey).
Result<std::string> DecryptLegacyPEM(const PEMBlock& b, std::string_view dek_info,
                                     std::string_view password) {
  size_t comma = dek_info.find(',');
  if (comma == std::string_view::npos) return Error("x509: malformed DEK-Info header");
  const std::string mode(TrimSpace(dek_info.substr(0, comma)));
  std::string_view hex = TrimSpace(dek_info.substr(comma + 1));
  static constexpr const char* kModes[] = {"DES-CBC", "DES-EDE3-CBC", "AES-128-CBC", "AES-192-CBC",
                                           "AES-256-CBC"};
  bool known = false;
  // Only these exact names reach the fetch, so a header cannot select some other cipher that
  // OpenSSL happens to know.
  for (const char* m : kModes) known = known || mode == m;
  EVP_CIPHER* cipher = known ? EVP_CIPHER_fetch(nullptr, mode.c_str(), nullptr) : nullptr;
  // A listed cipher can also be missing here when no loaded OpenSSL provider offers it; both cases
  // give the same error. The queue is cleared so that a later OpenSSLErrorText does not report
  // this failed fetch.
  if (cipher == nullptr) {
    ERR_clear_error();
    return Error("x509: unknown encryption mode");
  }
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher_owner(cipher, EVP_CIPHER_free);
  std::string iv;
  // Two digits make one byte: "1F" gives 1 * 16 + 15 = 31. An odd last digit is not read here but
  // is rejected by the size check below.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = vt::core::HexDigitValue(hex[i]), lo = vt::core::HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return Error("x509: malformed DEK-Info header");
    iv.push_back(static_cast<char>(hi * 16 + lo));
  }
  // The IV must fit the cipher exactly, since OpenSSL reads that many bytes from the pointer
  // without knowing the string's size. The minimum of eight covers the salt that EVP_BytesToKey
  // reads from the same buffer.
  if (hex.size() % 2 != 0 || iv.size() != static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher)) ||
      iv.size() < 8) {
    return Error("x509: incorrect IV size");
  }
  if (b.bytes.empty() || b.bytes.size() % EVP_CIPHER_get_block_size(cipher) != 0) {
    return Error("x509: encrypted PEM data is not a multiple of the block size");
  }
  unsigned char key[EVP_MAX_KEY_LENGTH];
  // The derived IV is not requested (last argument null), because decryption uses the IV from the
  // header.
  if (EVP_BytesToKey(cipher, EVP_md5(), Bytes(iv), Bytes(password),
                     static_cast<int>(password.size()), 1, key, nullptr) <= 0) {
    return Error(OpenSSLErrorText("key derivation failed"));
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // EVP_DecryptUpdate may need up to a block more room than its input, hence the spare space,
  // which the resize below removes.
  std::string out(b.bytes.size() + EVP_MAX_BLOCK_LENGTH, '\0');
  int n = 0, fin = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key, Bytes(iv)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), o, &n, Bytes(b.bytes), static_cast<int>(b.bytes.size())) == 1;
  // Bad padding after decryption is how a wrong password shows.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), o + n, &fin) == 1;
  // Runs before the result is examined, so the derived key is wiped from the stack on failure as
  // well.
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    ERR_clear_error();
    return Error(std::string(kIncorrectPassword));
  }
  // Update holds back the last block until Final has checked its padding. With AES and a 20-byte
  // key text, the 32 encrypted bytes give n = 16 and fin = 4, so 20 bytes remain.
  out.resize(static_cast<size_t>(n + fin));
  return out;
}

// Encrypted PKCS#8 whose key must be RSA; the key comes back in PKCS#1 form.
Result<std::string> DecryptPKCS8RSA(const PEMBlock& b, std::string_view password) {
  // d2i functions advance the pointer they are given, so a separate variable is passed.
  const unsigned char* p = Bytes(b.bytes);
  X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(b.bytes.size()));
  if (sig == nullptr) return Error(OpenSSLErrorText("malformed encrypted PKCS#8 data"));
  PKCS8_PRIV_KEY_INFO* info =
      PKCS8_decrypt(sig, password.data(), static_cast<int>(password.size()));
  // Each intermediate object is freed as soon as the next one exists, ahead of the null check, so
  // the early returns have nothing to release.
  X509_SIG_free(sig);
  if (info == nullptr) return Error(OpenSSLErrorText("incorrect password"));
  EVP_PKEY* raw = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (raw == nullptr) return Error(OpenSSLErrorText("malformed private key"));
  std::shared_ptr<EVP_PKEY> key = ShareKey(raw);
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return Error("key block is not of type RSA");
  }
  // With a null der, i2d_PrivateKey allocates the buffer itself. Ownership passes to this
  // function, which copies the bytes and then wipes and frees the buffer.
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key.get(), &der);
  if (len <= 0) return Error(OpenSSLErrorText("encoding the RSA key failed"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return out;
}

}  // namespace

// Each attempt starts again from the first byte, because a d2i call may have moved p. The PEM
// label plays no part in the choice, which lets loadKeyPair pass PKCS#1 bytes under an "ENCRYPTED
// PRIVATE KEY" label.
std::shared_ptr<EVP_PKEY> ParsePrivateKey(std::string_view der) {
  const long len = static_cast<long>(der.size());
  const unsigned char* p = Bytes(der);
  if (EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len)) return ShareKey(k);
  p = Bytes(der);
  if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len)) {
    EVP_PKEY* k = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (k != nullptr) return ShareKey(k);
  }
  p = Bytes(der);
  if (EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len)) return ShareKey(k);
  ERR_clear_error();
  return nullptr;
}

bool DecodePEM(std::string_view* rest, PEMBlock* block) {
  std::string_view text = *rest;
  for (;;) {
    size_t begin = text.find(kBegin);
    if (begin == std::string_view::npos) {
      *rest = std::string_view();
      return false;
    }
    // A marker counts only at the start of a line.
    if (begin > 0 && text[begin - 1] != '\n') {
      text = text.substr(begin + kBegin.size());
      continue;
    }
    std::string_view after;
    if (DecodeOne(text.substr(begin), block, &after)) {
      *rest = after;
      return true;
    }
    // The search resumes just after the failed marker, not after the whole broken block, so a
    // well-formed block that starts inside it is still found.
    text = text.substr(begin + kBegin.size());
  }
}

std::string EncodePEM(std::string_view type, std::string_view bytes) {
  std::string b64 = vt::xcrypto::Base64Encode(bytes);
  std::string out = std::string(kBegin) + std::string(type) + std::string(kDashes) + "\n";
  // Body lines hold 64 characters: 75 bytes encode to 100 characters, written as lines of 64 and
  // 36. Empty bytes give no body line at all.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += std::string(kEnd) + std::string(type) + std::string(kDashes) + "\n";
  return out;
}

Result<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  KeyPair pair;
  std::vector<std::string> skipped;
  PEMBlock b;
  for (std::string_view rest = cert_pem; DecodePEM(&rest, &b);) {
    // Other block types are tolerated and remembered only for the error below. A certificate that
    // does not parse, in contrast, fails the whole call.
    if (b.type != "CERTIFICATE") {
      skipped.push_back(b.type);
      continue;
    }
    const unsigned char* p = Bytes(b.bytes);
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(b.bytes.size()));
    if (x == nullptr) {
      return Errorf("x509: malformed certificate: %s", OpenSSLErrorText("invalid DER"));
    }
    pair.chain.push_back(ShareX509(x));
  }
  if (pair.chain.empty()) {
    if (skipped.empty()) return Error("tls: failed to find any PEM data in certificate input");
    return Errorf(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: [%s]",
        Joined(skipped));
  }
  // Emptied so that the key error lists only types seen in the key text.
  skipped.clear();
  bool found = false;
  for (std::string_view rest = key_pem; DecodePEM(&rest, &b);) {
    // The leading space in the suffix is required, so "EC PRIVATE KEY" matches and "MYPRIVATE KEY"
    // does not. Leaving the loop keeps the matched block in b, and later key blocks are ignored.
    if (b.type == "PRIVATE KEY" || b.type.ends_with(" PRIVATE KEY")) {
      found = true;
      break;
    }
    skipped.push_back(b.type);
  }
  if (!found) {
    if (skipped.empty()) return Error("tls: failed to find any PEM data in key input");
    return Errorf(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: [%s]",
        Joined(skipped));
  }
  pair.key = ParsePrivateKey(b.bytes);
  // Placed before the null check so that the decoded key bytes are wiped whether or not they
  // parsed.
  OPENSSL_cleanse(b.bytes.data(), b.bytes.size());
  if (!pair.key) return Error("tls: failed to parse private key");
  // Borrowed from the leaf certificate, so it must not be freed here. The leaf is the first
  // certificate in the text; the order of the rest is not checked.
  EVP_PKEY* pub = X509_get0_pubkey(pair.chain.front().get());
  // EVP_PKEY_eq gives 1 for a match, 0 for different keys and -1 for different key types. A leaf
  // whose public key cannot be read is treated as a type mismatch.
  int eq = pub == nullptr ? -1 : EVP_PKEY_eq(pub, pair.key.get());
  ERR_clear_error();
  if (eq == -1) return Error("tls: private key type does not match public key type");
  if (eq != 1) return Error("tls: private key does not match public key");
  return pair;
}

Result<KeyPair> getKeyPair(std::string_view cert_pem, std::string_view block_type,
                           std::string_view key_bytes) {
  std::string key_pem = EncodePEM(block_type, key_bytes);
  Result<KeyPair> pair = X509KeyPair(cert_pem, key_pem);
  // The PEM text holds the unencrypted key, so it is wiped on success and failure alike.
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  return pair;
}

Result<KeyPair> loadKeyPair(std::string_view cert_pem, std::string_view key_pem,
                            std::string_view password) {
  PEMBlock block;
  // Only the first block decides whether the key counts as encrypted. X509KeyPair later gets the
  // whole text, so a plain key may still follow a block of another type.
  std::string_view rest = key_pem;
  if (!DecodePEM(&rest, &block)) return Error("failed to decode private key");
  if (std::optional<std::string> dek = Header(block, "DEK-Info")) {
    if (password.empty()) return Error("missing password for PKCS#1 encrypted private key");
    Result<std::string> der = DecryptLegacyPEM(block, *dek, password);
    if (!der.ok()) {
      return Errorf("failed to parse encrypted PKCS#1 private key: %s", der.error().message());
    }
    // A wrong password can by chance leave valid padding, so DecryptLegacyPEM may succeed with
    // garbage. Parsing here turns that case into the same password error; the parsed key is
    // otherwise unused, as getKeyPair parses the bytes again.
    std::shared_ptr<EVP_PKEY> parsed = ParsePrivateKey(*der);
    if (!parsed) {
      OPENSSL_cleanse(der->data(), der->size());
      return Errorf("failed to decrypt PKCS#1 key: %s", kIncorrectPassword);
    }
    Result<KeyPair> pair = getKeyPair(cert_pem, block.type, *der);
    OPENSSL_cleanse(der->data(), der->size());
    return pair;
  }
  if (block.type == "ENCRYPTED PRIVATE KEY") {
    if (password.empty()) return Error("missing password for PKCS#8 encrypted private key");
    Result<std::string> der = DecryptPKCS8RSA(block, password);
    if (!der.ok()) {
      return Errorf("failed to parse encrypted PKCS#8 private key: %s", der.error().message());
    }
    // The type is kept although the bytes are now plain PKCS#1. It satisfies X509KeyPair's suffix
    // test, and no header or type leads back to decryption from there.
    Result<KeyPair> pair = getKeyPair(cert_pem, "ENCRYPTED PRIVATE KEY", *der);
    OPENSSL_cleanse(der->data(), der->size());
    return pair;
  }
  return X509KeyPair(cert_pem, key_pem);
}

}  // namespace morva::tls
