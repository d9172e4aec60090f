#pragma once

// HTTP basic authentication for the stream processor's servers: one user name and a stored
// password hash (md5, sha256, bcrypt or scrypt), checked on every request.

#include <functional>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/xhttp/server.h"

namespace morva::httpserver {

struct BasicAuthConfig {
  bool Enabled = false;              // enabled
  std::string Username;              // username
  std::string PasswordHash;          // password_hash: standard base64 of the stored hash
  std::string Realm = "restricted";  // realm
  std::string Algorithm = "sha256";  // algorithm: md5, sha256, bcrypt or scrypt
  std::string Salt;                  // salt: standard base64, scrypt only

  // Always valid when disabled.
  vt::core::Error Validate() const;

  // A warning for an unsalted hash (md5, sha256) that is cheap to crack, or "".
  std::string WeakHashWarning() const;

  // The next handler itself when disabled; otherwise one that answers 401 with a challenge
  // unless the request's credentials match, and 500 when the stored hash is not base64. bcrypt
  // and scrypt checks run on the blocking pool, a few at a time; a recent successful check is
  // remembered (a bounded number of them), so a client that authenticated is not charged again.
  vt::xhttp::Handler WrapHandler(vt::xhttp::Handler next) const;
  // Wraps any number of handlers with one check, so that all of them share its turns and the
  // successes it remembers (the service API guards each of its routes with one).
  std::function<vt::xhttp::Handler(vt::xhttp::Handler)> Guard() const;

  // Whether both the user name and the password match; an error when password_hash is not
  // base64. Runs the hash on the calling thread.
  vt::core::Result<bool> matches(std::string_view user, std::string_view password) const;
  // Whether the password matches the decoded hash under Algorithm.
  bool compareHashAndPassword(std::string_view hash, std::string_view password) const;
};

// Whether a basic-authentication check let the request in: its Authorization header then holds
// the server's own credentials, which a handler must not hand on (as message metadata, say).
bool ServerCredentialsIn(const vt::core::Context& ctx);

}  // namespace morva::httpserver
