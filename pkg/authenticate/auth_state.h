#pragma once

// What a Kafka connection has established about its caller: nothing yet, a chosen SASL
// mechanism, a SCRAM exchange in progress, or an authenticated identity (SASL or client
// certificate). Held per connection and replaced as a whole.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/stream/pb/stream.pb.h"

namespace vt::authenticate {

struct ConnectionAuthentication {
  bool IsAuthenticated = false;
  std::string SASLCredentialsUsername;
  std::string MTLSUsername;
  std::string AclPrincipal;
  streampb::AuthMechanism SASLAuthMechanism = streampb::UNKNOWN;
  std::optional<streampb::SaslScramResponse> SASLScramResponse;
};

// The per-connection holder. Readers take one snapshot per request; writers store a complete
// new record. The empty value means nothing has been established.
class AuthState {
 public:
  AuthState() = default;
  AuthState(const AuthState&) = delete;
  AuthState& operator=(const AuthState&) = delete;

  void SetValue(std::shared_ptr<const ConnectionAuthentication> v) {
    std::atomic_store(&v_, std::move(v));
  }
  void SetValue(ConnectionAuthentication v) {
    SetValue(std::make_shared<const ConnectionAuthentication>(std::move(v)));
  }
  // Null while nothing has been established.
  std::shared_ptr<const ConnectionAuthentication> AsValue() const { return std::atomic_load(&v_); }

  // Counts failed SaslAuthenticate answers on this connection.
  int AddFailedAttempt() { return failed_attempts_.fetch_add(1) + 1; }

 private:
  std::shared_ptr<const ConnectionAuthentication> v_;
  std::atomic<int> failed_attempts_{0};
};

// The SASL user name of a connection that needs no authentication and has not authenticated.
inline constexpr std::string_view kAnonymous = "ANONYMOUS";

// "PLAIN" and "SCRAM-SHA-512" for the two supported mechanisms; none for any other.
std::optional<std::string_view> SaslSupportedMechanismName(streampb::AuthMechanism m);
// The mechanism of a supported name.
std::optional<streampb::AuthMechanism> SaslSupportedMechanismByName(std::string_view name);
// Every supported name followed by one space.
std::string SaslSupportedMechanismNames();

// The record of a connection authenticated by its client certificate.
ConnectionAuthentication NewMTLSAuthentication(const std::string& username);

}  // namespace vt::authenticate
