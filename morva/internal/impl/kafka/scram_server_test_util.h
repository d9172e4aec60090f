#pragma once

// The server half of SCRAM (RFC 5802, RFC 7677) for the Kafka components' tests: one user and
// digest, any number of conversations at once, each found again by its nonce. The salted
// password, keys and proof are computed here with OpenSSL, so a client whose proof checks knows
// the password.

#include <absl/strings/escaping.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace morva::impl::kafka::testing {

class ScramServer {
 public:
  // user empty: any user name is taken.
  ScramServer(const EVP_MD* md, std::string pass, std::string user = "")
      : md_(md), pass_(std::move(pass)), user_(std::move(user)) {}

  // The answer to a client message: the server-first message to a client-first one, the
  // server-final one to a client-final one; empty when the message is malformed, names another
  // user, or its proof does not check.
  std::string Answer(const std::string& msg) {
    std::lock_guard<std::mutex> lock(mu_);
    if (msg.rfind("n,,", 0) == 0) {
      ++firsts_;
      const std::string bare = msg.substr(3);
      if (bare.rfind("n=", 0) != 0) return "";
      const size_t r = bare.find(",r=");
      if (r == std::string::npos) return "";
      const std::string user = bare.substr(2, r - 2);
      users_[user]++;
      if (!user_.empty() && user != user_) return "";
      const std::string clientNonce = bare.substr(r + 3);
      const std::string nonce = clientNonce + "srv";
      const std::string first = "r=" + nonce + ",s=" + absl::Base64Escape(salt_) + ",i=4096";
      convs_[nonce] = Conversation{clientNonce, bare + "," + first};
      return first;
    }
    ++finals_;
    const size_t p = msg.find(",p=");
    const size_t r = msg.find(",r=");
    if (p == std::string::npos || r == std::string::npos || r > p) return "";
    // The channel binding of a client without one: base64 of "n,,".
    if (msg.rfind("c=biws,", 0) != 0) return "";
    const std::string withoutProof = msg.substr(0, p);
    const std::string nonce = withoutProof.substr(r + 3);
    auto conv = convs_.find(nonce);
    // librdkafka writes its own nonce once more in front of the combined one; brokers take both.
    for (auto it = convs_.begin(); conv == convs_.end() && it != convs_.end(); ++it) {
      if (nonce == it->second.clientNonce + it->first) conv = it;
    }
    if (conv == convs_.end()) return "";
    const std::string authMsg = conv->second.firstMessages + "," + withoutProof;
    convs_.erase(conv);
    const int n = EVP_MD_size(md_);
    std::string salted(static_cast<size_t>(n), '\0');
    PKCS5_PBKDF2_HMAC(pass_.data(), static_cast<int>(pass_.size()),
                      reinterpret_cast<const unsigned char*>(salt_.data()),
                      static_cast<int>(salt_.size()), 4096, md_, n,
                      reinterpret_cast<unsigned char*>(salted.data()));
    const std::string clientKey = Hmac(salted, "Client Key");
    std::string storedKey(static_cast<size_t>(n), '\0');
    unsigned int len = 0;
    EVP_Digest(clientKey.data(), clientKey.size(),
               reinterpret_cast<unsigned char*>(storedKey.data()), &len, md_, nullptr);
    const std::string sig = Hmac(storedKey, authMsg);
    std::string proof;
    if (!absl::Base64Unescape(msg.substr(p + 3), &proof)) return "";
    if (proof.size() != clientKey.size()) return "";
    for (size_t i = 0; i < clientKey.size(); ++i) {
      if (proof[i] != static_cast<char>(clientKey[i] ^ sig[i])) return "";
    }
    ++verified_;
    return "v=" + absl::Base64Escape(Hmac(Hmac(salted, "Server Key"), authMsg));
  }

  // Conversations whose proof checked.
  int Verified() {
    std::lock_guard<std::mutex> lock(mu_);
    return verified_;
  }
  // Client-first messages seen.
  int Firsts() {
    std::lock_guard<std::mutex> lock(mu_);
    return firsts_;
  }
  // Client-final messages seen, whether their proof checked or not (a client closed during its
  // login sends a first message and no final one).
  int Finals() {
    std::lock_guard<std::mutex> lock(mu_);
    return finals_;
  }
  // The user names client-first messages named, with their counts.
  std::map<std::string, int> Users() {
    std::lock_guard<std::mutex> lock(mu_);
    return users_;
  }

 private:
  std::string Hmac(const std::string& key, const std::string& msg) const {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(md_, key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
  }

  const EVP_MD* md_;
  const std::string pass_;
  const std::string user_;
  const std::string salt_ = "saltsalt";
  std::mutex mu_;
  struct Conversation {
    std::string clientNonce;
    std::string firstMessages;  // client-first-bare,server-first
  };
  std::map<std::string, Conversation> convs_;  // by the combined nonce
  std::map<std::string, int> users_;
  int firsts_ = 0;
  int verified_ = 0;
  int finals_ = 0;
};

}  // namespace morva::impl::kafka::testing
