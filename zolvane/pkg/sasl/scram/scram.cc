/*
 * Runs the client side of SCRAM: the first message carries a nonce, the second proves knowledge of
 * the password without sending it, and the server's last message is checked in return.
 * Authenticate builds the first message and hands its pieces to a session, because the proof signs
 * the exact text of the earlier messages. The session expects two server messages in order and
 * derives its keys on the blocking pool. A process-wide observer, guarded by a mutex, is told of
 * each key derivation.
 */
#include "zolvane/pkg/sasl/scram/scram.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <charconv>
#include <mutex>
#include <vector>

#include "pkg/core/sprintf.h"
#include "pkg/xcrypto/digest.h"

namespace zolvane::sasl::scram {

using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

std::mutex observer_mu;
std::function<void()>* observer = nullptr;

void ObserveDerivation() {
  std::function<void()> fn;
  {
    // The callback is copied under the lock and called outside it, so it may itself call
    // SetKeyDerivationObserver without deadlocking.
    std::lock_guard lock(observer_mu);
    if (observer != nullptr) fn = *observer;
  }
  if (fn) fn();
}

// The hash of a mechanism: SHA-256 or SHA-512.
struct Hash {
  const EVP_MD* (*md)();
  std::string name;
};

Result<std::string> Digest(const Hash& h, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, h.md(), nullptr) != 1) {
    return vt::core::Errorf("sha err: %s", "digest failed");
  }
  return std::string(reinterpret_cast<char*>(out), n);
}

Result<std::string> Hmac(const Hash& h, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (HMAC(h.md(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n) == nullptr) {
    return vt::core::Errorf("hmac err: %s", "hmac failed");
  }
  return std::string(reinterpret_cast<char*>(out), n);
}

// PBKDF2 with HMAC, the slow step whose cost grows with iters. It asks for exactly one digest of
// output: 32 bytes for SHA-256, 64 for SHA-512. The observer runs first, on the calling thread,
// even if the derivation then fails.
Result<std::string> SaltedPassword(const Hash& h, const std::string& pass, const std::string& salt,
                                   int iters) {
  ObserveDerivation();
  std::string out(static_cast<size_t>(EVP_MD_get_size(h.md())), '\0');
  if (PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iters, h.md(), static_cast<int>(out.size()),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return vt::core::Errorf("hmac err: %s", "key derivation failed");
  }
  return out;
}

std::string Unpadded(std::string b64) {
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

// Returns views into s, so the text must outlive them. The result has at least one element: ""
// gives one empty view, and "a,,b" gives "a", "" and "b".
std::vector<std::string_view> SplitCommas(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

class session final : public Session {
 public:
  session(Hash hash, Auth auth, std::string gs2_header, std::string client_first_bare)
      : hash_(std::move(hash)),
        auth_(std::move(auth)),
        gs2Header_(std::move(gs2_header)),
        clientFirstMsgBare_(std::move(client_first_bare)) {}

  Task<Result<Step>> Challenge(std::string server_msg) override {
    int step = step_++;
    if (step == 0) {
      Result<std::string> final_msg = co_await authenticateClient(std::move(server_msg));
      if (!final_msg.ok()) co_return final_msg.error();
      Step next;
      // done stays false, so the caller sends this message and comes back with the server's final
      // one.
      next.msg = std::move(*final_msg);
      co_return next;
    }
    if (step == 1) {
      Error err = verifyServer(server_msg);
      if (err) co_return err;
      co_return Done();
    }
    co_return vt::core::Errorf("challenge / response should be done, but still going at %d", step);
  }

 private:
  struct Keys {
    std::string clientFinalMsg;
    std::string expServerSignature;
  };

  Task<Result<std::string>> authenticateClient(std::string serverFirstMsg) {
    // These views point into serverFirstMsg, which the coroutine frame holds by value, so they
    // stay valid across the co_await below.
    std::vector<std::string_view> kvs = SplitCommas(serverFirstMsg);
    // Nonce, salt and iteration count must come first and in this order. Attributes after the
    // third are not examined but still enter the signed text.
    if (kvs.size() < 3) co_return vt::core::Errorf("got %d kvs != exp min 3", kvs.size());
    if (!HasPrefix(kvs[0], "r=")) {
      co_return vt::core::Errorf("unexpected kv %q where nonce expected", kvs[0]);
    }
    std::string serverNonce(kvs[0].substr(2));
    // The server's nonce has to begin with ours, which ties its answer to this exchange.
    if (!HasPrefix(serverNonce, auth_.Nonce)) {
      co_return Error("server did not reply with nonce beginning with client nonce");
    }
    if (!HasPrefix(kvs[1], "s=")) {
      co_return vt::core::Errorf("unexpected kv %q where salt expected", kvs[1]);
    }
    std::string_view salt64 = kvs[1].substr(2);
    Result<std::string> salt = vt::xcrypto::Base64Decode(salt64);
    if (!salt.ok()) {
      co_return vt::core::Errorf("server salt %q decode err: %v", salt64, salt.error());
    }
    if (!HasPrefix(kvs[2], "i=")) {
      co_return vt::core::Errorf("unexpected kv %q where iterations expected", kvs[2]);
    }
    std::string_view iters_text = kvs[2].substr(2);
    int64_t iters = 0;
    auto parsed = std::from_chars(iters_text.data(), iters_text.data() + iters_text.size(), iters);
    // The whole text must be one number: for "4096x" parsing stops at the x, so ptr is not the end
    // and the count is refused.
    if (parsed.ec != std::errc() || parsed.ptr != iters_text.data() + iters_text.size() ||
        iters_text.empty()) {
      Error why = vt::core::Errorf(
          "parsing %q: %s", iters_text,
          parsed.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
      co_return vt::core::Errorf("server iterations %q parse err: %v", iters_text, why);
    }
    // Both bounds are tested on the 64-bit value, before the cast to int. Too few rounds would
    // make the password cheap to guess from a captured exchange; too many would let a server keep
    // a pool thread busy.
    if (iters < kMinIterations) {
      co_return vt::core::Errorf("server iterations %d less than minimum %d", iters,
                                 kMinIterations);
    }
    if (iters > kMaxIterations) {
      co_return vt::core::Errorf("server iterations %d more than maximum %d", iters,
                                 kMaxIterations);
    }

    Hash hash = hash_;
    std::string pass = auth_.Pass;
    std::string salt_bytes = std::move(*salt);
    int rounds = static_cast<int>(iters);
    // Everything is captured by copy, so the work on the pool does not touch the session.
    auto derive = [hash, pass, salt_bytes, rounds]() {
      return SaltedPassword(hash, pass, salt_bytes, rounds);
    };
    Result<std::string> salted = co_await vt::core::RunBlocking(std::move(derive));
    if (!salted.ok()) co_return salted.error();

    Result<Keys> keys = Finish(*salted, serverFirstMsg, serverNonce);
    if (!keys.ok()) co_return keys.error();
    expServerSignature_ = std::move(keys->expServerSignature);
    co_return std::move(keys->clientFinalMsg);
  }

  // Computes the client's proof and the signature the server must later show. Both are made over
  // authMsg, so the two ends must agree on every byte of the earlier messages.
  Result<Keys> Finish(const std::string& saltedPassword, const std::string& serverFirstMsg,
                      const std::string& serverNonce) const {
    VT_ASSIGN_OR_RETURN(std::string clientKey, Hmac(hash_, saltedPassword, "Client Key"));
    VT_ASSIGN_OR_RETURN(std::string storedKey, Digest(hash_, clientKey));
    // Repeats the header of the first message in Base64: "n,," becomes "biws".
    std::string clientFinalMsgWithoutProof =
        "c=" + vt::xcrypto::Base64Encode(gs2Header_) + ",r=" + serverNonce;
    std::string authMsg =
        clientFirstMsgBare_ + "," + serverFirstMsg + "," + clientFinalMsgWithoutProof;
    VT_ASSIGN_OR_RETURN(std::string clientSignature, Hmac(hash_, storedKey, authMsg));
    std::string clientProof = clientKey;
    // Both operands are one digest long. A server that holds storedKey can compute the same
    // signature, undo the XOR and hash the result to compare, so it need not keep the password.
    for (size_t i = 0; i < clientProof.size(); ++i) clientProof[i] ^= clientSignature[i];
    VT_ASSIGN_OR_RETURN(std::string serverKey, Hmac(hash_, saltedPassword, "Server Key"));
    VT_ASSIGN_OR_RETURN(std::string serverSignature, Hmac(hash_, serverKey, authMsg));
    Keys k;
    k.expServerSignature = vt::xcrypto::Base64Encode(serverSignature);
    k.clientFinalMsg = clientFinalMsgWithoutProof + ",p=" + vt::xcrypto::Base64Encode(clientProof);
    return k;
  }

  Error verifyServer(std::string_view serverFinalMsg) const {
    // Indexing is valid because SplitCommas returns at least one element; attributes after the
    // first are ignored.
    std::string_view first = SplitCommas(serverFinalMsg)[0];
    if (HasPrefix(first, "e=")) {
      return vt::core::Errorf("server sent authentication error %q", first.substr(2));
    }
    if (!HasPrefix(first, "v=")) {
      return vt::core::Errorf("server sent unexpected first kv %q", first);
    }
    std::string_view got = first.substr(2);
    // Compared as Base64 text without decoding, so the server's encoding must match ours exactly.
    if (got != expServerSignature_) {
      return vt::core::Errorf("server signature mismatch; got %q != exp %q", got,
                              expServerSignature_);
    }
    return {};
  }

  int step_ = 0;
  Hash hash_;
  Auth auth_;  // Nonce holds the nonce text
  std::string gs2Header_;
  std::string clientFirstMsgBare_;
  std::string expServerSignature_;
};

class scram final : public Mechanism {
 public:
  scram(Credentials<Auth> creds, Hash hash) : authFn_(std::move(creds)), hash_(std::move(hash)) {}
  std::string Name() const override { return hash_.name; }

  Task<Result<Start>> Authenticate(vt::core::Context ctx, std::string) const override {
    Result<Auth> got = co_await authFn_.Get(std::move(ctx));
    if (!got.ok()) co_return got.error();
    Auth auth = std::move(*got);
    if (auth.User.empty() || auth.Pass.empty()) {
      co_return Error(hash_.name + " user and pass must be non-empty");
    }
    if (auth.Nonce.empty()) {
      auth.Nonce.resize(20);
      if (RAND_bytes(reinterpret_cast<unsigned char*>(auth.Nonce.data()), 20) != 1) {
        co_return Error("unable to read random bytes for the nonce");
      }
    }
    // 20 random bytes encode to 28 characters with one "=", and 27 remain once it is stripped. A
    // nonce given by the caller is encoded too, which keeps commas out of the message.
    auth.Nonce = Unpadded(vt::xcrypto::Base64Encode(auth.Nonce));
    std::string bare = "n=" + Escape(auth.User) + ",r=" + auth.Nonce;
    if (auth.IsToken) bare += ",tokenauth=true";
    std::string gs2 = "n,";
    if (!auth.Zid.empty()) gs2 += "a=" + Escape(auth.Zid);
    gs2 += ",";
    std::string first = gs2 + bare;
    // The session gets gs2 and bare apart because the proof uses them separately: gs2 goes into
    // "c=", while bare opens the signed text.
    co_return Begin(std::make_shared<session>(hash_, std::move(auth), gs2, bare), std::move(first));
  }

 private:
  Credentials<Auth> authFn_;
  Hash hash_;
};

Hash Sha256Hash() { return Hash{&EVP_sha256, "SCRAM-SHA-256"}; }
Hash Sha512Hash() { return Hash{&EVP_sha512, "SCRAM-SHA-512"}; }

}  // namespace

std::shared_ptr<const Mechanism> Auth::AsSha256Mechanism() const {
  return std::make_shared<scram>(Credentials<Auth>::Fixed(*this), Sha256Hash());
}
std::shared_ptr<const Mechanism> Auth::AsSha512Mechanism() const {
  return std::make_shared<scram>(Credentials<Auth>::Fixed(*this), Sha512Hash());
}
std::shared_ptr<const Mechanism> Sha256(AuthFn fn) {
  return std::make_shared<scram>(Credentials<Auth>::Callback(std::move(fn)), Sha256Hash());
}
std::shared_ptr<const Mechanism> Sha512(AuthFn fn) {
  return std::make_shared<scram>(Credentials<Auth>::Callback(std::move(fn)), Sha512Hash());
}

namespace testing {
// Frees the previous callback before storing the new one. An empty fn clears it, and deleting null
// does nothing when none was set.
void SetKeyDerivationObserver(std::function<void()> fn) {
  std::lock_guard lock(observer_mu);
  delete observer;
  observer = fn ? new std::function<void()>(std::move(fn)) : nullptr;
}
}  // namespace testing

}  // namespace zolvane::sasl::scram
