/*
 * Translates between the two supported SASL mechanisms and their names, and builds the record of a
 * connection identified by its certificate.
 */
#include "pkg/authenticate/auth_state.h"

namespace vt::authenticate {

std::optional<std::string_view> SaslSupportedMechanismName(streampb::AuthMechanism m) {
  switch (m) {
    case streampb::PLAIN:
      return "PLAIN";
    case streampb::SCRAM_512:
      return "SCRAM-SHA-512";
    default:
      return std::nullopt;
  }
}

std::optional<streampb::AuthMechanism> SaslSupportedMechanismByName(std::string_view name) {
  if (name == "PLAIN") return streampb::PLAIN;
  if (name == "SCRAM-SHA-512") return streampb::SCRAM_512;
  return std::nullopt;
}

// The names are spelled out again here, so a new mechanism must be added in all three functions.
std::string SaslSupportedMechanismNames() { return "PLAIN SCRAM-SHA-512 "; }

ConnectionAuthentication NewMTLSAuthentication(const std::string& username) {
  ConnectionAuthentication a;
  a.IsAuthenticated = true;
  a.MTLSUsername = username;
  a.AclPrincipal = "User:" + username;
  return a;
}

}  // namespace vt::authenticate
