#pragma once

// SASL SCRAM-SHA-256 and SCRAM-SHA-512 (RFC 5802, RFC 7677), with the Kafka delegation-token
// extension. The salted password is derived on the blocking pool, and a server may ask for at
// most kMaxIterations rounds of it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "zolvane/pkg/sasl/sasl.h"

namespace zolvane::sasl::scram {

inline constexpr int64_t kMinIterations = 4096;
inline constexpr int64_t kMaxIterations = 1'000'000;

struct Auth {
  std::string Zid;  // authorization identity; may be empty
  std::string User;
  std::string Pass;
  // The client nonce as raw bytes; 20 random bytes when empty.
  std::string Nonce;
  // The credentials are a Kafka delegation token's: the first message says so.
  bool IsToken = false;

  std::shared_ptr<const Mechanism> AsSha256Mechanism() const;
  std::shared_ptr<const Mechanism> AsSha512Mechanism() const;
  // "SCRAM": the password never prints.
  std::string String() const { return "SCRAM"; }
};

using AuthFn = Credentials<Auth>::Fn;

std::shared_ptr<const Mechanism> Sha256(AuthFn fn);  // "SCRAM-SHA-256"
std::shared_ptr<const Mechanism> Sha512(AuthFn fn);  // "SCRAM-SHA-512"

namespace testing {
// Called on the thread that derives a salted password, before it starts.
void SetKeyDerivationObserver(std::function<void()> fn);
}  // namespace testing

}  // namespace zolvane::sasl::scram
