// encode, decode, encrypt_aes, decrypt_aes and hash. Each constructor picks its scheme function
// once; every call converts the target to bytes and applies it with state of its own, so one
// constructed call may run on several threads.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <xxhash.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "morva/internal/tarquish/query/builtin_bodies.h"
#include "morva/internal/tarquish/query/codecs.h"
#include "morva/internal/value/coerce.h"
#include "morva/internal/value/type.h"
#include "pkg/core/context.h"
#include "pkg/core/sprintf.h"
#include "pkg/logging/logger.h"

namespace morva::tarquish::query {

using value::Bytes;
using value::Kind;
using value::Value;
using vt::core::Sprintf;

namespace {

using SchemeFn = std::function<Result<std::string>(std::string_view)>;

// The bytes of a text or byte-string target.
Result<Bytes> TargetBytes(const Value& v) {
  // Numbers, objects and null are refused rather than turned into text. The type error names
  // string as the expected type, though byte strings pass too.
  if (!v.is(Kind::kString) && !v.is(Kind::kBytes)) return value::NewTypeError(v, {value::TString});
  return v.str();
}

// --- encode, decode ---

Result<SchemeFn> EncodeScheme(std::string_view name) {
  using codecs::Base64;
  // Names are matched exactly, case included, so "HEX" falls through to the error at the end. In
  // the standard base64 forms the single byte 0xFB is "+w==", in the URL alphabet "-w==", and in
  // the URL alphabet without padding "-w".
  if (name == "base64")
    return SchemeFn([](std::string_view in) -> Result<std::string> {
      return codecs::EncodeBase64(in, Base64::kStd);
    });
  if (name == "base64url")
    return SchemeFn([](std::string_view in) -> Result<std::string> {
      return codecs::EncodeBase64(in, Base64::kURL);
    });
  if (name == "base64rawurl")
    return SchemeFn([](std::string_view in) -> Result<std::string> {
      return codecs::EncodeBase64(in, Base64::kRawURL);
    });
  if (name == "hex")
    return SchemeFn(
        [](std::string_view in) -> Result<std::string> { return codecs::EncodeHex(in); });
  if (name == "ascii85")
    return SchemeFn(
        [](std::string_view in) -> Result<std::string> { return codecs::EncodeAscii85(in); });
  if (name == "z85") return SchemeFn(codecs::EncodeZ85);
  return Error(Sprintf("unrecognized encoding type: %v", name));
}

// Takes the same six names as EncodeScheme, so data can be decoded under the name it was encoded
// with. A scheme added to one list belongs in the other too.
Result<SchemeFn> DecodeScheme(std::string_view name) {
  using codecs::Base64;
  if (name == "base64")
    return SchemeFn([](std::string_view in) { return codecs::DecodeBase64(in, Base64::kStd); });
  if (name == "base64url")
    return SchemeFn([](std::string_view in) { return codecs::DecodeBase64(in, Base64::kURL); });
  if (name == "base64rawurl")
    return SchemeFn([](std::string_view in) { return codecs::DecodeBase64(in, Base64::kRawURL); });
  if (name == "hex") return SchemeFn(codecs::DecodeHex);
  if (name == "ascii85") return SchemeFn(codecs::DecodeAscii85);
  if (name == "z85") return SchemeFn(codecs::DecodeZ85);
  return Error(Sprintf("unrecognized encoding type: %v", name));
}

Result<simpleMethod> CodecCtor(const ParsedParamsPtr& args, bool encode) {
  VT_ASSIGN_OR_RETURN(std::string scheme, args->FieldString("scheme"));
  // The lookup happens during construction, so an unknown scheme is reported there and not on the
  // first message.
  VT_ASSIGN_OR_RETURN(SchemeFn fn, encode ? EncodeScheme(scheme) : DecodeScheme(scheme));
  return simpleMethod([fn, encode](const Value& v, const FunctionContext&) -> Result<Value> {
    VT_ASSIGN_OR_RETURN(Bytes in, TargetBytes(v));
    VT_ASSIGN_OR_RETURN(std::string out, fn(in.view()));
    // Encoded output is text and becomes a string value. Decoded output may be arbitrary bytes, so
    // it becomes a byte string.
    if (encode) return Value::String(std::move(out));
    return Value::ByteString(Bytes::Adopt(std::move(out)));
  });
}

// --- encrypt_aes, decrypt_aes ---

struct CipherCtxFree {
  // Frees the context on every return path of the cipher functions, including the early error
  // returns.
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// GCM is handled apart from the other three: it takes a 12-byte nonce and carries a tag, so it
// goes through GCMSeal and GCMOpen, while the others share RunCipher.
enum class AESMode { kCTR, kOFB, kCBC, kGCM };

// Maps a mode and a key length in bytes to the OpenSSL cipher: kCBC with 24 gives EVP_aes_192_cbc.
// A length other than 16 or 24 selects the 256-bit cipher, which reads 32 key bytes, so the caller
// must check the length first, as AESCtor does. The result is owned by OpenSSL and must not be
// freed.
const EVP_CIPHER* CipherOf(AESMode mode, size_t key_len) {
  switch (mode) {
    case AESMode::kCTR:
      return key_len == 16   ? EVP_aes_128_ctr()
             : key_len == 24 ? EVP_aes_192_ctr()
                             : EVP_aes_256_ctr();
    case AESMode::kOFB:
      return key_len == 16   ? EVP_aes_128_ofb()
             : key_len == 24 ? EVP_aes_192_ofb()
                             : EVP_aes_256_ofb();
    case AESMode::kCBC:
      return key_len == 16   ? EVP_aes_128_cbc()
             : key_len == 24 ? EVP_aes_192_cbc()
                             : EVP_aes_256_cbc();
    case AESMode::kGCM:
      return key_len == 16   ? EVP_aes_128_gcm()
             : key_len == 24 ? EVP_aes_192_gcm()
                             : EVP_aes_256_gcm();
  }
  return nullptr;
}

// The AES block size in bytes, whatever the key length, and also the IV length for ctr, ofb and
// cbc.
constexpr size_t kBlock = 16;
constexpr size_t kGCMNonce = 12;
constexpr size_t kGCMTag = 16;

// Carries no detail from the OpenSSL error queue. A failed gcm tag check has its own message in
// GCMOpen.
Error CipherFailure() { return Error("aes: the cipher failed"); }

// One pass of a mode without padding, in either direction.
Result<std::string> RunCipher(const EVP_CIPHER* cipher, const std::string& key,
                              const std::string& iv, std::string_view in, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return CipherFailure();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* i = reinterpret_cast<const unsigned char*>(iv.data());
  // OpenSSL gets bare pointers and reads as many key and IV bytes as the cipher calls for, so both
  // strings must already have the right length.
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, i, encrypt ? 1 : 0) != 1) {
    return CipherFailure();
  }
  // With padding left on, encrypting 16 cbc bytes would give 32, and decrypting would try to strip
  // padding from the last block.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // The spare block covers an update that also writes out bytes buffered earlier. The string is
  // cut to its real length at the end.
  std::string out(in.size() + kBlock, '\0');
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Inputs above INT_MAX bytes go in pieces.
  size_t written = 0;
  // The context carries the cipher state from one piece to the next, so the split does not show in
  // the output. For example, 2.5 GiB goes as 1, 1 and 0.5 GiB. Empty input skips the loop and
  // gives an empty result.
  for (size_t at = 0; at < in.size();) {
    const size_t piece = std::min<size_t>(in.size() - at, 1u << 30);
    if (EVP_CipherUpdate(ctx.get(), o + written, &n,
                         reinterpret_cast<const unsigned char*>(in.data() + at),
                         static_cast<int>(piece)) != 1) {
      return CipherFailure();
    }
    written += static_cast<size_t>(n);
    at += piece;
  }
  // Without padding this adds no bytes, but it fails if a partial cbc block is still held back.
  if (EVP_CipherFinal_ex(ctx.get(), o + written, &tail) != 1) return CipherFailure();
  out.resize(written + static_cast<size_t>(tail));
  return out;
}

// Returns the cipher text followed by the 16-byte tag, the layout GCMOpen expects: 5 bytes of
// input give 21. No additional authenticated data is fed in.
Result<std::string> GCMSeal(const EVP_CIPHER* cipher, const std::string& key, const std::string& iv,
                            std::string_view in) {
  // The data goes through one update call, so its size must fit that call's int parameter; there
  // is no splitting as in RunCipher.
  if (in.size() > (1u << 30)) return Error("aes: input too large for gcm");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The order is cipher, nonce length, then key and nonce: the length has to be known when the
  // nonce is read. Testing ctx first keeps a null context out of the OpenSSL calls.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1) {
    return CipherFailure();
  }
  std::string out(in.size() + kGCMTag, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, tail = 0;
  // GCM works as a stream, so the update writes exactly in.size() bytes and the final call adds
  // none; the tag can therefore go at o + in.size(). The tag exists only after the final call.
  if (EVP_EncryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                        static_cast<int>(in.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGCMTag, o + in.size()) != 1) {
    return CipherFailure();
  }
  return out;
}

// Takes the last 16 bytes as the tag, decrypts the rest and returns it only if the tag matches. A
// different key, a different nonce, changed data and input shorter than a tag all give the same
// authentication error.
Result<std::string> GCMOpen(const EVP_CIPHER* cipher, const std::string& key, const std::string& iv,
                            std::string_view in) {
  const Error auth_failed("gcm decrypting failed: cipher: message authentication failed");
  // Must come before the subtraction below, which would wrap around for shorter input. Exactly 16
  // bytes pass and leave an empty body.
  if (in.size() < kGCMTag) return auth_failed;
  if (in.size() > (1u << 30)) return Error("aes: input too large for gcm");
  const size_t body = in.size() - kGCMTag;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1) {
    return CipherFailure();
  }
  std::string out(body + kBlock, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, tail = 0;
  // A copy, because the control call takes a non-const pointer.
  std::string tag(in.substr(body));
  // The update writes plain text that is not yet authenticated, so it stays in the local buffer.
  // The tag has to be set before the final call, which compares it.
  if (EVP_DecryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                        static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGCMTag, tag.data()) != 1) {
    return CipherFailure();
  }
  if (EVP_DecryptFinal_ex(ctx.get(), o + n, &tail) != 1) return auth_failed;
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// One warning per key, IV and scheme: every message under a call site is encrypted with the same
// IV (GCM: nonce), which the call sites keep so that existing cipher texts still decrypt. The
// record of warned call sites is bounded; past the bound each new one warns again.
void WarnFixedIV(std::string_view scheme, const std::string& key, const std::string& iv) {
  // Guards warned, which all constructors in the process share. The set is not freed, so threads
  // still running at exit can go on using it.
  static std::mutex mu;
  static auto* warned = new absl::flat_hash_set<uint64_t>();
  // The zero bytes mark where one part ends and the next begins. Only the 64-bit hash is stored,
  // so the set holds no key bytes.
  const std::string id = std::string(scheme) + '\0' + key + '\0' + iv;
  const uint64_t h = XXH64(id.data(), id.size(), 0);
  {
    // Look-up and insert share one lock, so while the set has room two constructors with equal
    // settings cannot both go on to warn. The lock is released before logging.
    std::lock_guard<std::mutex> lock(mu);
    if (warned->contains(h)) return;
    if (warned->size() < 4096) warned->insert(h);
  }
  vt::logging::NewDefaultContextLogger().Warn(
      vt::core::Context::Background(),
      "encrypt_aes uses one fixed initialisation vector for every message of this call site, so "
      "equal inputs give equal cipher texts (ctr and ofb repeat their key stream, gcm its nonce)",
      "scheme", std::string(scheme));
}

// Checks all settings before a method exists, so the method can pass key and IV to OpenSSL without
// looking at their sizes. Sizes count the bytes of the string as given: 32 hex digits are a
// 32-byte key, not a 16-byte one.
Result<simpleMethod> AESCtor(const ParsedParamsPtr& args, bool encrypt) {
  VT_ASSIGN_OR_RETURN(std::string scheme, args->FieldString("scheme"));
  VT_ASSIGN_OR_RETURN(std::string key, args->FieldString("key"));
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return Error(Sprintf("crypto/aes: invalid key size %v", key.size()));
  }
  VT_ASSIGN_OR_RETURN(std::string iv, args->FieldString("iv"));
  AESMode mode;
  if (scheme == "ctr") {
    mode = AESMode::kCTR;
  } else if (scheme == "ofb") {
    mode = AESMode::kOFB;
  } else if (scheme == "cbc") {
    mode = AESMode::kCBC;
  } else if (scheme == "gcm") {
    mode = AESMode::kGCM;
  } else if (encrypt) {
    return Error(Sprintf("unrecognized encryption type: %v", scheme));
  } else {
    return Error(Sprintf("unrecognized decryption type: %v", scheme));
  }
  // The IV is compared with the block size, not with the key: a 32-byte key still takes a 16-byte
  // IV.
  if (mode != AESMode::kGCM && iv.size() != kBlock) {
    return Error("the key must match the initialisation vector size");
  }
  if (mode == AESMode::kGCM && iv.size() != kGCMNonce) {
    return Error(Sprintf("the gcm nonce must be %v bytes, got %v", kGCMNonce, iv.size()));
  }
  // Placed after the checks, so a rejected configuration neither warns nor takes a slot in the
  // record.
  if (encrypt) WarnFixedIV(scheme, key, iv);
  const EVP_CIPHER* cipher = CipherOf(mode, key.size());
  return simpleMethod(
      [cipher, mode, key, iv, encrypt](const Value& v, const FunctionContext&) -> Result<Value> {
        VT_ASSIGN_OR_RETURN(Bytes in, TargetBytes(v));
        Result<std::string> out = std::string();
        if (mode == AESMode::kGCM) {
          out = encrypt ? GCMSeal(cipher, key, iv, in.view()) : GCMOpen(cipher, key, iv, in.view());
        } else {
          // ctr and ofb take any length. cbc needs whole blocks and nothing pads here: 32 bytes
          // pass, 20 are refused, and 0 passes with an empty result.
          if (mode == AESMode::kCBC && in.size() % kBlock != 0) {
            return Error(encrypt ? "plaintext is not a multiple of the block size"
                                 : "ciphertext is not a multiple of the block size");
          }
          out = RunCipher(cipher, key, iv, in.view(), encrypt);
        }
        if (!out.ok()) return out.error();
        // Cipher text is returned as a string value holding the raw bytes, with no base64 or hex
        // step.
        if (encrypt) return Value::String(std::move(*out));
        return Value::ByteString(Bytes::Adopt(std::move(*out)));
      });
}

// --- hash ---

Result<std::string> Digest(const EVP_MD* md, std::string_view in) {
  // Large enough for any OpenSSL digest; n receives the real length, such as 16 for md5 or 32 for
  // sha256. The result is raw bytes, not hex.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(in.data(), in.size(), out, &n, md, nullptr) != 1) {
    return Error("hash: the digest failed");
  }
  return std::string(reinterpret_cast<char*>(out), n);
}

Result<std::string> Hmac(const EVP_MD* md, const std::string& key, std::string_view in) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(in.data()), in.size(), out, &n) == nullptr) {
    return Error("hash: the hmac failed");
  }
  return std::string(reinterpret_cast<char*>(out), n);
}

// Plain algorithms set fn directly in the chain below. The hmac ones only choose a digest there,
// and fn is built from it afterwards, so the key check stands in one place. The key is used only
// by the hmac algorithms and the polynomial only by crc32.
Result<simpleMethod> HashCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(std::string algorithm, args->FieldString("algorithm"));
  VT_ASSIGN_OR_RETURN(std::optional<std::string> key_arg, args->FieldOptionalString("key"));
  VT_ASSIGN_OR_RETURN(std::string polynomial, args->FieldString("polynomial"));
  // An absent key and an empty one become the same here, and both are refused for hmac.
  std::string key = key_arg.value_or("");
  SchemeFn fn;
  const EVP_MD* hmac = nullptr;
  if (algorithm == "md5") {
    fn = [](std::string_view in) { return Digest(EVP_md5(), in); };
  } else if (algorithm == "sha1") {
    fn = [](std::string_view in) { return Digest(EVP_sha1(), in); };
  } else if (algorithm == "sha256") {
    fn = [](std::string_view in) { return Digest(EVP_sha256(), in); };
  } else if (algorithm == "sha512") {
    fn = [](std::string_view in) { return Digest(EVP_sha512(), in); };
  } else if (algorithm == "hmac_sha1" || algorithm == "hmac-sha1") {
    hmac = EVP_sha1();
  } else if (algorithm == "hmac_sha256" || algorithm == "hmac-sha256") {
    hmac = EVP_sha256();
  } else if (algorithm == "hmac_sha512" || algorithm == "hmac-sha512") {
    hmac = EVP_sha512();
  } else if (algorithm == "crc32") {
    // The polynomial is compared when the function runs, so an unknown one fails the call and not
    // the construction.
    fn = [polynomial](std::string_view in) -> Result<std::string> {
      codecs::CRCTable table;
      if (polynomial == "IEEE") {
        table = codecs::CRCTable::kIEEE;
      } else if (polynomial == "Castagnoli") {
        table = codecs::CRCTable::kCastagnoli;
      } else if (polynomial == "Koopman") {
        table = codecs::CRCTable::kKoopman;
      } else {
        return Error(Sprintf("unsupported crc32 hash key %q", polynomial));
      }
      const uint32_t c = codecs::CRC32(in, table);
      // Most significant byte first on any host: a checksum of 0x12345678 gives the bytes 12 34 56
      // 78.
      const char out[4] = {static_cast<char>(c >> 24), static_cast<char>(c >> 16),
                           static_cast<char>(c >> 8), static_cast<char>(c)};
      return std::string(out, 4);
    };
  } else if (algorithm == "fnv32") {
    fn = [](std::string_view in) -> Result<std::string> {
      // Decimal text, as for xxhash64 below, whereas the digests and crc32 give raw bytes.
      return std::to_string(codecs::FNV1_32(in));
    };
  } else if (algorithm == "xxhash64") {
    fn = [](std::string_view in) -> Result<std::string> {
      return std::to_string(static_cast<uint64_t>(XXH64(in.data(), in.size(), 0)));
    };
  } else {
    return Error(Sprintf("unrecognized hash type: %v", algorithm));
  }
  if (hmac != nullptr) {
    if (key.empty()) return Error(Sprintf("hash algorithm %v requires a key argument", algorithm));
    // The function keeps its own copy of the key, since the local one is gone once the constructor
    // returns.
    fn = [hmac, key](std::string_view in) { return Hmac(hmac, key, in); };
  }
  return simpleMethod([fn](const Value& v, const FunctionContext&) -> Result<Value> {
    VT_ASSIGN_OR_RETURN(Bytes in, TargetBytes(v));
    VT_ASSIGN_OR_RETURN(std::string out, fn(in.view()));
    return Value::ByteString(Bytes::Adopt(std::move(out)));
  });
}

}  // namespace

// The bool fixes the direction of a shared constructor, so a change to CodecCtor or AESCtor acts
// on both methods of its pair.
void AddEncodingBodies(Bodies& b) {
  AddSimpleMethod(b, "encode", [](const ParsedParamsPtr& a) { return CodecCtor(a, true); });
  AddSimpleMethod(b, "decode", [](const ParsedParamsPtr& a) { return CodecCtor(a, false); });
  AddSimpleMethod(b, "encrypt_aes", [](const ParsedParamsPtr& a) { return AESCtor(a, true); });
  AddSimpleMethod(b, "decrypt_aes", [](const ParsedParamsPtr& a) { return AESCtor(a, false); });
  AddSimpleMethod(b, "hash", HashCtor);
}

}  // namespace morva::tarquish::query
