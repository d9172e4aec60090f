#pragma once

// SASL OAUTHBEARER (RFC 7628): sends a bearer token the caller obtained elsewhere.

#include <map>
#include <memory>
#include <string>

#include "zolvane/pkg/sasl/sasl.h"

namespace zolvane::sasl::oauth {

struct Auth {
  std::string Zid;  // authorization identity; may be empty
  std::string Token;
  // Sent after the token, ordered by key; pairs with an empty key are left out.
  std::map<std::string, std::string> Extensions;

  std::shared_ptr<const Mechanism> AsMechanism() const;
  // "OAUTHBEARER": the token never prints.
  std::string String() const { return "OAUTHBEARER"; }
};

using AuthFn = Credentials<Auth>::Fn;

std::shared_ptr<const Mechanism> Oauth(AuthFn fn);

}  // namespace zolvane::sasl::oauth
