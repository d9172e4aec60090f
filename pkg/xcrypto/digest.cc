/*
 * Computes digests and HMACs as raw byte strings and turns bytes, text and times into the forms
 * that signed requests carry. The hash functions return binary data that may contain zero bytes,
 * so callers pass it through HexEncode or Base64Encode before using it as text. No state is kept
 * between calls.
 */
#include "pkg/xcrypto/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <chrono>
#include <ctime>

#include "pkg/core/base64.h"

namespace vt::xcrypto {

std::string SHA256Digest(std::string_view data) {
  // The buffer fits the largest digest OpenSSL has; n receives the real length, 32 for SHA-256,
  // and bounds the copy.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

namespace {

std::string HMACOf(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

std::string HMACSHA256(std::string_view key, std::string_view data) {
  return HMACOf(EVP_sha256(), key, data);
}

std::string HMACSHA1(std::string_view key, std::string_view data) {
  return HMACOf(EVP_sha1(), key, data);
}

std::string HexEncode(std::string_view raw) {
  static const char* k = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  // Reading bytes as unsigned keeps both table indexes within 0 to 15: 0xff gives 15 and 15, "ff",
  // where a negative char would index before the table.
  for (unsigned char c : raw) {
    out.push_back(k[c >> 4]);
    out.push_back(k[c & 15]);
  }
  return out;
}

std::string HexSHA256(std::string_view data) { return HexEncode(SHA256Digest(data)); }

std::string Base64Encode(std::string_view raw) { return core::Base64Encode(raw); }

core::Result<std::string> Base64Decode(std::string_view text) {
  // Unpadded text such as "YWI" (three characters) is refused here, before the decoder sees it.
  if (text.size() % 4 != 0)
    return core::Error("illegal base64 data: length is not a multiple of 4");
  return core::Base64Decode(text, core::Base64Alphabet::kStd, /*pad=*/true,
                            /*skip_line_breaks=*/false);
}

std::string QueryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // A literal '+' takes the branch below and becomes "%2B", so it stays distinct from a blank.
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Unlike QueryEscape, a blank becomes "%20" here, so the two are not interchangeable.
std::string URIEncode(std::string_view s, bool keep_slash) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string BasicISO8601(core::WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm;
  // gmtime_r fills the caller's tm in UTC, which makes the literal Z in the format true and avoids
  // a buffer shared between threads.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace vt::xcrypto
