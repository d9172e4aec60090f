/*
 * Loads an RSA private key from a PEM file and computes the fingerprint of its public half.
 * getPrivateKey reads the file, decodes a PEM block and routes it by type: an encrypted PKCS#8
 * block goes through DecryptPKCS8, the others through ParseUnencrypted, which passes OpenSSH
 * blocks to ParseOpenSSH and on to SSHRSAKey. File and DER bytes sit in Wiped buffers, so that
 * they are cleared on every return. The key is handed out as a shared EVP_PKEY that is freed with
 * its last holder.
 */
#include "morva/internal/impl/snowflake/keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "morva/internal/tls/key_pair.h"
#include "pkg/core/sprintf.h"
#include "pkg/xcrypto/digest.h"
#include "pkg/xcrypto/jws.h"

namespace morva::impl::snowflake {

namespace {

namespace svc = pub::service;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::xcrypto::OpenSSLErrorText;

using KeyPtr = std::shared_ptr<EVP_PKEY>;

KeyPtr Share(EVP_PKEY* k) { return k ? KeyPtr(k, EVP_PKEY_free) : nullptr; }

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Wipes a buffer that held key material when it goes out of scope.
struct Wiped {
  std::string bytes;
  ~Wiped() {
    // Only size() bytes are cleared, so whoever shrinks the string must clear the cut-off tail
    // first, as ReadKeyFile does.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// The whole file into one buffer that never grows, so that no stray copy of the key is left in
// freed memory; bounded by kMaxPrivateKeyFileBytes.
Error ReadKeyFile(const svc::FS& fs, const std::string& path, Wiped* out) {
  VT_ASSIGN_OR_RETURN(svc::FilePtr f, fs.Open(path));
  // One byte more than the limit tells a file of exactly that size from a longer one: 1048576
  // bytes leave have at 1048576 and pass, while 1048577 fill the buffer and are refused below.
  out->bytes.assign(kMaxPrivateKeyFileBytes + 1, '\0');
  size_t have = 0;
  while (have < out->bytes.size()) {
    Result<size_t> n = f->Read(out->bytes.data() + have, out->bytes.size() - have);
    if (!n.ok()) {
      f->Close();
      return n.error();
    }
    if (*n == 0) break;
    have += *n;
  }
  f->Close();
  if (have > kMaxPrivateKeyFileBytes) {
    return Errorf("the file is larger than %d bytes", kMaxPrivateKeyFileBytes);
  }
  // The tail past have is cleared before the shrink because ~Wiped sees only the remaining size.
  // Shrinking does not reallocate, so it makes no further copy.
  OPENSSL_cleanse(out->bytes.data() + have, out->bytes.size() - have);
  out->bytes.resize(have);
  return Error();
}

bool IsAllowedPBES2Cipher(int nid) {
  switch (nid) {
    case NID_aes_128_cbc:
    case NID_aes_128_gcm:
    case NID_aes_192_cbc:
    case NID_aes_192_gcm:
    case NID_aes_256_cbc:
    case NID_aes_256_gcm:
    case NID_des_ede3_cbc:
      return true;
    default:
      return false;
  }
}

// An encrypted PKCS#8 block: PBES2 with one of the accepted ciphers, holding an RSA key. The
// PKCS#5 v1.5 schemes (pbeWithMD5AndDES-CBC and the like) are refused before any decryption.
Result<KeyPtr> DecryptPKCS8(std::string_view der, const std::string& pass) {
  const unsigned char* p = Bytes(der);
  std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sig(
      d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())), X509_SIG_free);
  if (!sig) return Error(OpenSSLErrorText("malformed encrypted PKCS#8 data"));
  const X509_ALGOR* alg = nullptr;
  // alg is borrowed from sig: it must not be freed, nor used once sig is gone.
  X509_SIG_get0(sig.get(), &alg, nullptr);
  if (OBJ_obj2nid(alg->algorithm) != NID_pbes2) return Error("only PKCS #5 v2.0 supported");
  std::unique_ptr<PBE2PARAM, decltype(&PBE2PARAM_free)> pbe2(
      static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter)),
      PBE2PARAM_free);
  if (!pbe2 || pbe2->encryption == nullptr) {
    return Error(OpenSSLErrorText("malformed PBES2 parameters"));
  }
  const int cipher = OBJ_obj2nid(pbe2->encryption->algorithm);
  if (!IsAllowedPBES2Cipher(cipher)) {
    return Errorf("unsupported cipher %s", cipher == NID_undef ? "unknown" : OBJ_nid2sn(cipher));
  }
  // The length is passed explicitly, so the pass phrase is not cut at a NUL. A null result,
  // whatever its cause, is reported as an incorrect passphrase.
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      PKCS8_decrypt(sig.get(), pass.data(), static_cast<int>(pass.size())),
      PKCS8_PRIV_KEY_INFO_free);
  if (!info) return Error(OpenSSLErrorText("incorrect passphrase"));
  KeyPtr key = Share(EVP_PKCS82PKEY(info.get()));
  if (!key) return Error(OpenSSLErrorText("malformed private key"));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return Error("key block is not of type RSA");
  return key;
}

// Readers of the OpenSSH private key format ("openssh-key-v1"): big-endian lengths before every
// string and integer.
struct SSHReader {
  std::string_view rest;
  // Goes only from true to false, so a caller may read several fields in a row and test it once at
  // the end; values read after a failure mean nothing.
  bool ok = true;

  uint32_t U32() {
    if (rest.size() < 4) {
      ok = false;
      return 0;
    }
    const auto* b = Bytes(rest);
    uint32_t v = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    rest.remove_prefix(4);
    return v;
  }
  // The result views the bytes of rest and lives no longer than they do. With 00 00 00 07 followed
  // by ssh-rsa, U32 gives 7 and the next seven bytes are returned; a length beyond what is left
  // fails the reader.
  std::string_view String() {
    uint32_t n = U32();
    if (!ok || rest.size() < n) {
      ok = false;
      return {};
    }
    std::string_view s = rest.substr(0, n);
    rest.remove_prefix(n);
    return s;
  }
};

using BNPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

// OpenSSH puts a zero byte before a positive integer whose top bit is set; BN_bin2bn reads
// unsigned big-endian, so that byte changes nothing. Null means that the reader or the conversion
// failed.
BNPtr MPInt(SSHReader& r) {
  std::string_view s = r.String();
  return BNPtr(r.ok ? BN_bin2bn(Bytes(s), static_cast<int>(s.size()), nullptr) : nullptr,
               BN_clear_free);
}

// An RSA key from n, e, d, iqmp, p and q as OpenSSH stores them; the CRT exponents are derived.
Result<KeyPtr> SSHRSAKey(SSHReader& r) {
  // The declarators are evaluated left to right, so their order is the order of the fields in the
  // key and must not be changed.
  BNPtr n = MPInt(r), e = MPInt(r), d = MPInt(r), iqmp = MPInt(r), p = MPInt(r), q = MPInt(r);
  if (!r.ok || !n || !e || !d || !iqmp || !p || !q) return Error("ssh: malformed RSA key");
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_secure_new(), BN_CTX_free);
  BNPtr dp(BN_secure_new(), BN_clear_free), dq(BN_secure_new(), BN_clear_free),
      one(BN_new(), BN_clear_free), pm1(BN_secure_new(), BN_clear_free),
      qm1(BN_secure_new(), BN_clear_free);
  // The exponents are d mod (p-1) and d mod (q-1): with p = 11, q = 3 and d = 7 they are 7 mod 10
  // = 7 and 7 mod 2 = 1. The chain stops at the first failure, so no null number is ever used.
  bool ok = ctx && dp && dq && one && pm1 && qm1 && BN_one(one.get()) &&
            BN_sub(pm1.get(), p.get(), one.get()) && BN_sub(qm1.get(), q.get(), one.get()) &&
            BN_mod(dp.get(), d.get(), pm1.get(), ctx.get()) &&
            BN_mod(dq.get(), d.get(), qm1.get(), ctx.get());
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  // The builder keeps pointers to these numbers until OSSL_PARAM_BLD_to_param runs, so they must
  // live until then. iqmp is the inverse of q modulo p, which ties FACTOR1 to p and FACTOR2 to q.
  ok = ok && bld && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) &&
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) &&
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) &&
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) &&
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) &&
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) &&
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) &&
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get());
  if (!ok) return Error(OpenSSLErrorText("ssh: building the RSA key failed"));
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld.get());
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  ok = params != nullptr && pctx && EVP_PKEY_fromdata_init(pctx.get()) == 1 &&
       EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_KEYPAIR, params) == 1;
  OSSL_PARAM_free(params);
  if (!ok) return Error(OpenSSLErrorText("ssh: building the RSA key failed"));
  return Share(raw);
}

// An unencrypted OpenSSH private key holding one RSA key; for another key type, no key and its
// name in *other_type. An encrypted one is reported as needing its pass phrase, which this
// format does not take here.
Result<KeyPtr> ParseOpenSSH(std::string_view der, std::string* other_type) {
  // The length is given because the magic includes its closing NUL: 14 characters and the NUL make
  // 15, and a plain C string would lose the last one.
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (!der.starts_with(kMagic)) return Error("ssh: invalid openssh private key format");
  SSHReader r{der.substr(kMagic.size())};
  std::string_view cipher = r.String();
  r.String();  // kdf name
  r.String();  // kdf options
  uint32_t keys = r.U32();
  r.String();  // public key
  std::string_view priv = r.String();
  if (!r.ok) return Error("ssh: malformed OpenSSH key");
  if (cipher != "none") return Error("ssh: this private key is passphrase protected");
  if (keys != 1) return Error("ssh: multi-key files are not supported");
  SSHReader pr{priv};
  uint32_t check1 = pr.U32(), check2 = pr.U32();
  // The format writes the same number twice at the start of the private section, so two different
  // values mean that the section is damaged.
  if (!pr.ok || check1 != check2) return Error("ssh: checkint mismatch");
  std::string_view type = pr.String();
  if (!pr.ok) return Error("ssh: malformed OpenSSH key");
  if (type != "ssh-rsa") {
    *other_type = std::string(type);
    // An empty key inside a good result, not an error: getPrivateKey then names the type in its
    // own message.
    return KeyPtr();
  }
  return SSHRSAKey(pr);
}

// The unencrypted key of the block by its PEM type (see ParseOpenSSH for *other_type).
Result<KeyPtr> ParseUnencrypted(const tls::PEMBlock& b, std::string_view der,
                                std::string* other_type) {
  // A PEM block encrypted the traditional way is marked by these headers and its body is
  // ciphertext, so it is refused here instead of failing as malformed DER.
  for (const auto& [k, v] : b.headers) {
    if (k == "DEK-Info" || (k == "Proc-Type" && v.find("ENCRYPTED") != std::string::npos)) {
      return Error("ssh: this private key is passphrase protected");
    }
  }
  const unsigned char* p = Bytes(der);
  const long len = static_cast<long>(der.size());
  EVP_PKEY* k = nullptr;
  if (b.type == "RSA PRIVATE KEY") {
    k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
  } else if (b.type == "EC PRIVATE KEY") {
    k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
  } else if (b.type == "DSA PRIVATE KEY") {
    k = d2i_PrivateKey(EVP_PKEY_DSA, nullptr, &p, len);
  } else if (b.type == "PRIVATE KEY") {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len), PKCS8_PRIV_KEY_INFO_free);
    if (info) k = EVP_PKCS82PKEY(info.get());
  } else if (b.type == "OPENSSH PRIVATE KEY") {
    return ParseOpenSSH(der, other_type);
  } else {
    return Errorf("ssh: unsupported key type %q", b.type);
  }
  if (k == nullptr) return Error(OpenSSLErrorText("malformed private key"));
  return Share(k);
}

std::string TypeName(EVP_PKEY* key) {
  const char* name = EVP_PKEY_get0_type_name(key);
  return name != nullptr ? name : "unknown";
}

}  // namespace

Result<KeyPtr> getPrivateKey(const svc::FS& fs, const std::string& path, const std::string& pass) {
  Wiped file;
  if (Error err = ReadKeyFile(fs, path, &file)) {
    return Errorf("failed to read private key %s: %s", path, err.message());
  }
  if (file.bytes.empty()) return Error("private key is empty");
  Wiped der;
  tls::PEMBlock block;
  std::string_view rest = file.bytes;
  const bool found = tls::DecodePEM(&rest, &block);
  // Taken over before found is tested, so that whatever was decoded is wiped on the error return
  // as well.
  der.bytes = std::move(block.bytes);
  if (!found) return Error("could not parse private key, key is not in PEM format");
  if (block.type == "ENCRYPTED PRIVATE KEY") {
    if (pass.empty()) {
      return Error(
          "private key requires a passphrase, but private_key_passphrase was not supplied");
    }
    Result<KeyPtr> k = DecryptPKCS8(der.bytes, pass);
    if (!k.ok()) {
      return Errorf(
          "failed to decrypt encrypted private key (only ciphers aes-128-cbc, aes-128-gcm, "
          "aes-192-cbc, aes-192-gcm, aes-256-cbc, aes-256-gcm, and des-ede3-cbc are supported): "
          "%s",
          k.error().message());
    }
    return *k;
  }
  std::string other_type;
  Result<KeyPtr> k = ParseUnencrypted(block, der.bytes, &other_type);
  if (!k.ok()) return Errorf("could not parse private key: %s", k.error().message());
  // An empty key comes only from ParseOpenSSH, with its type name in other_type, for example
  // ssh-ed25519; a parsed key of another type is named by TypeName.
  if (!*k || EVP_PKEY_get_base_id(k->get()) != EVP_PKEY_RSA) {
    return Errorf("private key must be of type RSA but got %s instead: ",
                  *k ? TypeName(k->get()) : other_type);
  }
  return *k;
}

Result<std::string> calculatePublicKeyFingerprint(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer, which is freed below once copied. A null key
  // takes the -1 and fails like an encoding error.
  int len = key != nullptr ? i2d_PUBKEY(key, &der) : -1;
  if (len <= 0) {
    return Errorf("failed to marshal public key: %s", OpenSSLErrorText("no public key"));
  }
  std::string spki(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  // The 32 bytes of the digest become 44 base64 characters, and the 7 of the prefix make 51.
  return "SHA256:" + vt::xcrypto::Base64Encode(vt::xcrypto::SHA256Digest(spki));
}

}  // namespace morva::impl::snowflake
