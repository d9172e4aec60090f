/*
 * Signs data with an OpenSSL key and assembles compact tokens from the result. CompactJWS encodes
 * header and claims, has DigestSign sign that exact text, then appends the encoded signature.
 * OpenSSL failures come back as errors whose text is taken from the thread's error queue.
 */
#include "pkg/xcrypto/jws.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "pkg/xcrypto/digest.h"

namespace vt::xcrypto {

std::string Base64URLEncode(std::string_view raw) {
  // Standard base64 is adapted afterwards: "f" gives "Zg==", which is cut to "Zg".
  std::string s = Base64Encode(raw);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

std::string OpenSSLErrorText(std::string_view fallback) {
  // The code must be read before the queue is cleared, or the reason would be lost.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

core::Result<std::string> DigestSign(EVP_PKEY* key, const EVP_MD* md, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // The order matters: the context and key are tested before OpenSSL uses them. The last call
  // passes no output buffer and only asks for the signature's maximum length.
  if (!ctx || key == nullptr || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) {
    return core::Error(OpenSSLErrorText("signing failed"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                     data.size()) != 1) {
    return core::Error(OpenSSLErrorText("signing failed"));
  }
  // The second call may write fewer bytes than the first one announced, as with ECDSA, so the
  // spare tail is cut off.
  sig.resize(len);
  return sig;
}

core::Result<std::string> CompactJWS(EVP_PKEY* key, const EVP_MD* md, std::string_view header_json,
                                     std::string_view claims_json) {
  std::string out = Base64URLEncode(header_json) + "." + Base64URLEncode(claims_json);
  // The signature covers both encoded parts and the dot between them, so out must not change
  // before this call.
  VT_ASSIGN_OR_RETURN(std::string sig, DigestSign(key, md, out));
  out += '.';
  out += Base64URLEncode(sig);
  return out;
}

}  // namespace vt::xcrypto
