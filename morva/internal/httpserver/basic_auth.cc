/*
 * Guards HTTP handlers with one stored user name and password hash. Guard copies the configuration
 * into a shared Checker; each request then passes through Guarded, which reads the header, awaits
 * Checker::Check and answers 500, 401 or whatever the wrapped handler returns. md5 and sha256 are
 * compared on the spot, while bcrypt and scrypt first consult the remembered successes, then take
 * a semaphore turn and hash on the blocking pool. Admitted requests carry a context mark that
 * ServerCredentialsIn looks for. Wrapping does not call Validate or WeakHashWarning, so whoever
 * builds the configuration runs them first.
 */
#include "morva/internal/httpserver/basic_auth.h"

#include <crypt.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/xcrypto/digest.h"
#include "pkg/xhttp/http.h"
#include "pkg/xsync/semaphore.h"

namespace morva::httpserver {

namespace {

using vt::core::Error;

// CRYPTO_memcmp takes as long for an early difference as for a late one, so timing does not tell
// how many leading bytes matched. It reads the same count from both sides, hence the size test
// first.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Gives the 16 raw digest bytes, or "" when OpenSSL refuses MD5. compareHashAndPassword insists on
// a 16-byte stored hash, so "" can never pass as a match.
std::string MD5Digest(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr) != 1) return "";
  return std::string(reinterpret_cast<char*>(out), n);
}

// The scrypt key of the password under the salt: N = 32768, r = 8, p = 1, 32 bytes.
std::optional<std::string> ScryptKey(std::string_view password, std::string_view salt) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  if (kdf == nullptr) return std::nullopt;
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the algorithm, so this one can go now and no later
  // return has to free it.
  EVP_KDF_free(kdf);
  if (kctx == nullptr) return std::nullopt;
  uint64_t n = 32768;
  uint32_t r = 8, p = 1;
  // scrypt needs about 128 * N * r bytes, here 128 * 32768 * 8 = 32 MiB, which fits under this 64
  // MiB cap. Raising N or r means raising the cap too, or the derivation fails.
  uint64_t maxmem = 64ull << 20;
  // The entries point at n, r, p, maxmem and the caller's bytes instead of copying them, so all of
  // these must stay alive until EVP_KDF_derive returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end()};
  std::string key(32, '\0');
  bool ok =
      EVP_KDF_derive(kctx, reinterpret_cast<unsigned char*>(key.data()), key.size(), params) == 1;
  EVP_KDF_CTX_free(kctx);
  if (!ok) return std::nullopt;
  return key;
}

bool BcryptMatches(std::string_view hash, std::string_view password) {
  // Only bcrypt's own forms: crypt would also take other (weaker) methods by their prefix.
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) {
    return false;
  }
  // crypt_rn takes C strings and would stop at a NUL, so "secret" followed by NUL and more text
  // would otherwise check as plain "secret".
  if (hash.find('\0') != std::string_view::npos || password.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string h(hash), pw(password);
  // crypt_data is tens of kilobytes, too much for a small thread stack; crypt_rn also expects it
  // zeroed before first use.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_rn(pw.c_str(), h.c_str(), data.get(), sizeof(crypt_data));
  // Failure shows either as null or as a string starting with '*', which no real hash does.
  if (out == nullptr || out[0] == '*') return false;
  // The result repeats the prefix, cost and salt before the hash (7 + 22 + 31 = 60 characters for
  // "$2b$12$"), so it is compared with the whole stored string.
  return ConstantTimeEqual(out, hash);
}

// The user name and password of an "Authorization: Basic …" header; both empty when it is
// missing or malformed.
std::pair<std::string, std::string> BasicCredentials(const std::string& header) {
  constexpr std::string_view kScheme = "basic ";
  if (header.size() < kScheme.size()) return {};
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) return {};
  }
  auto decoded = vt::xcrypto::Base64Decode(std::string_view(header).substr(kScheme.size()));
  if (!decoded.ok()) return {};
  const std::string& text = *decoded;
  // Only the first colon separates: "admin:a:b" gives user "admin" and password "a:b". A password
  // may hold colons, a user name cannot.
  size_t colon = text.find(':');
  if (colon == std::string::npos) return {};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

// Expensive checks at once; beyond it, requests wait for a turn.
constexpr int64_t kConcurrentSlowChecks = 2;
// Successful credentials remembered, oldest forgotten first.
constexpr size_t kRememberedSuccesses = 256;

// What the wrapped handler shares across requests.
class Checker {
 public:
  // slow_ reads cfg_, not the moved-from parameter, and so depends on cfg_ being declared before
  // it.
  explicit Checker(BasicAuthConfig cfg)
      : cfg_(std::move(cfg)), slow_(cfg_.Algorithm == "bcrypt" || cfg_.Algorithm == "scrypt") {}

  const BasicAuthConfig& cfg() const { return cfg_; }

  // Yields an error for an undecodable stored hash, otherwise whether the credentials match. Fast
  // algorithms finish on the calling thread; slow ones may suspend here twice, for a turn and for
  // the hash.
  vt::core::Task<vt::core::Result<bool>> Check(const vt::core::Context& ctx, std::string user,
                                               std::string password) {
    if (!slow_) co_return cfg_.matches(user, password);
    // A hash that does not decode answers 500 whatever the credentials.
    auto decoded = vt::xcrypto::Base64Decode(cfg_.PasswordHash);
    if (!decoded.ok()) co_return decoded.error();
    // The NUL keeps the pair's boundary: "ab" with "c" and "a" with "bc" would otherwise share a
    // key. Storing the digest keeps plain passwords out of the memory.
    std::string key = vt::xcrypto::SHA256Digest(user + '\0' + password);
    if (Remembered(key)) co_return true;
    Error waited = co_await turns_.Acquire(ctx, 1);
    // A wait that ends in an error, such as a cancelled context, holds no turn, so nothing is
    // released and the request counts as not matching.
    if (waited) co_return false;
    const BasicAuthConfig* cfg = &cfg_;
    // The strings are copied for the pool thread. The bare cfg pointer holds because Guarded's
    // shared_ptr keeps the Checker alive while it awaits this task.
    auto work = [cfg, user, password] { return cfg->matches(user, password); };
    vt::core::Result<bool> r = co_await vt::core::RunBlocking(std::move(work));
    turns_.Release(1);
    // Only successes are kept; a wrong password pays for the full hash each time.
    if (r.ok() && *r) Remember(std::move(key));
    co_return r;
  }

 private:
  bool Remembered(const std::string& key) {
    std::lock_guard lock(mu_);
    return successes_.count(key) != 0;
  }
  void Remember(std::string key) {
    std::lock_guard lock(mu_);
    // Two requests with the same credentials can both miss and both hash. The second insert then
    // fails, and returning here keeps order_ free of duplicates, so it lists exactly the keys of
    // successes_.
    if (!successes_.insert(key).second) return;
    order_.push_back(std::move(key));
    // The 257th distinct key pushes out the oldest. Age counts from the first success; later hits
    // do not renew it.
    if (order_.size() > kRememberedSuccesses) {
      successes_.erase(order_.front());
      order_.pop_front();
    }
  }

  // Never changes after construction, so requests and pool threads read it without a lock. mu_
  // guards successes_ and order_ only, and is never held across a co_await.
  const BasicAuthConfig cfg_;
  const bool slow_;
  vt::xsync::LocalSemaphore turns_{kConcurrentSlowChecks};
  std::mutex mu_;
  std::set<std::string> successes_;  // SHA-256 of user, NUL, password
  std::deque<std::string> order_;
};

// Set by Guarded after a successful check only, so it is absent when authentication is disabled.
const vt::core::ContextKey<bool> kServerCredentialsKey;

// A missing or malformed header is checked as an empty user and password, which cannot match a
// configuration that passed Validate, since that requires a user name.
vt::core::Task<vt::xhttp::Response> Guarded(std::shared_ptr<Checker> checker,
                                            vt::xhttp::Handler next, const vt::core::Context& ctx,
                                            const vt::xhttp::Request& req) {
  auto creds = BasicCredentials(req.header.Get("Authorization"));
  vt::core::Result<bool> ok = co_await checker->Check(ctx, creds.first, creds.second);
  if (!ok.ok()) co_return vt::xhttp::ErrorResponse(500, "Internal Server Error");
  if (!*ok) {
    vt::xhttp::Response r = vt::xhttp::ErrorResponse(401, "Unauthorized");
    // Quote escapes quotes, backslashes and line breaks, so a realm such as a "b" stays one quoted
    // string within the header.
    r.header.Set("WWW-Authenticate",
                 "Basic realm=" + vt::core::Quote(checker->cfg().Realm) + ", charset=\"UTF-8\"");
    co_return r;
  }
  vt::core::Context admitted = vt::core::WithValue(ctx, kServerCredentialsKey, true);
  co_return co_await next(admitted, req);
}

}  // namespace

bool ServerCredentialsIn(const vt::core::Context& ctx) {
  return ctx.Value(kServerCredentialsKey) != nullptr;
}

// Names are matched exactly, so "MD5" is refused. password_hash is not decoded here: one that is
// not base64 passes and makes each request answer 500.
Error BasicAuthConfig::Validate() const {
  if (!Enabled) return Error();
  if (Username.empty() || PasswordHash.empty()) {
    return Error("both username and password_hash are required");
  }
  if (Algorithm != "md5" && Algorithm != "sha256" && Algorithm != "bcrypt" &&
      Algorithm != "scrypt") {
    return Error("algorithm should be one of md5, sha256, bcrypt, or scrypt");
  }
  if (Algorithm == "scrypt") {
    if (Salt.empty()) return Error("salt is required for scrypt");
    auto salt = vt::xcrypto::Base64Decode(Salt);
    if (!salt.ok()) return vt::core::Errorf("invalid salt : %w", salt.error());
  }
  return Error();
}

std::string BasicAuthConfig::WeakHashWarning() const {
  if (!Enabled || (Algorithm != "md5" && Algorithm != "sha256")) return "";
  return "basic_auth algorithm " + Algorithm +
         " is an unsalted digest that is cheap to crack; prefer bcrypt or scrypt";
}

vt::core::Result<bool> BasicAuthConfig::matches(std::string_view user,
                                                std::string_view password) const {
  auto hash = vt::xcrypto::Base64Decode(PasswordHash);
  if (!hash.ok()) return hash.error();
  // Both results are computed before they are combined, so a wrong user name costs the same
  // hashing as a wrong password and timing does not reveal which was wrong.
  bool user_ok = ConstantTimeEqual(user, Username);
  bool pass_ok = compareHashAndPassword(*hash, password);
  return user_ok && pass_ok;
}

bool BasicAuthConfig::compareHashAndPassword(std::string_view hash,
                                             std::string_view password) const {
  if (Algorithm == "md5") return hash.size() == 16 && ConstantTimeEqual(hash, MD5Digest(password));
  if (Algorithm == "sha256") {
    return hash.size() == 32 && ConstantTimeEqual(hash, vt::xcrypto::SHA256Digest(password));
  }
  if (Algorithm == "bcrypt") return BcryptMatches(hash, password);
  if (Algorithm == "scrypt") {
    auto salt = vt::xcrypto::Base64Decode(Salt);
    // Matches the 32 bytes ScryptKey derives; testing the length first saves a costly derivation
    // that could not match.
    if (!salt.ok() || hash.size() != 32) return false;
    std::optional<std::string> key = ScryptKey(password, *salt);
    return key && ConstantTimeEqual(hash, *key);
  }
  return false;
}

// Each call builds its own Checker. Handlers meant to share turns and remembered successes must
// come from a single Guard call.
vt::xhttp::Handler BasicAuthConfig::WrapHandler(vt::xhttp::Handler next) const {
  return Guard()(std::move(next));
}

std::function<vt::xhttp::Handler(vt::xhttp::Handler)> BasicAuthConfig::Guard() const {
  if (!Enabled) return [](vt::xhttp::Handler next) { return next; };
  // The Checker holds a copy, so later changes to this configuration do not reach handlers already
  // wrapped.
  auto checker = std::make_shared<Checker>(*this);
  return [checker](vt::xhttp::Handler next) -> vt::xhttp::Handler {
    return [checker, next = std::move(next)](const vt::core::Context& ctx,
                                             const vt::xhttp::Request& req) {
      // Guarded takes checker and next by value, so its coroutine owns them; ctx and req are
      // references and must outlive the returned task.
      return Guarded(checker, next, ctx, req);
    };
  };
}

}  // namespace morva::httpserver
