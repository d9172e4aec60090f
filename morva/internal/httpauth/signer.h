#pragma once

// Authentication of outgoing HTTP requests by OAuth 1, a signed JSON Web Token or basic
// authentication, configured by three field blocks that HTTP-client connectors share.
//
// Signing runs OAuth, then JWT, then basic authentication, each when its block is enabled, so
// the last enabled one decides the "Authorization" header (OAuth adds a value, the other two
// replace every value). Tokens carry the configured claims only: no issue time and no expiry is
// added, so a token stays valid for as long as its key is trusted.

#include <openssl/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "morva/internal/docs/field_spec.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/value/value.h"
#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/xhttp/http.h"

namespace morva::ifs {
class ReadOnlyFS;
}

namespace morva::httpauth {

struct oauthConfig {
  bool Enabled = false;
  std::string ConsumerKey;
  std::string ConsumerSecret;
  std::string AccessToken;
  std::string AccessTokenSecret;
};

struct basicAuthConfig {
  bool Enabled = false;
  std::string Username;
  std::string Password;
};

// The private key of a JWT block, loaded on first use and shared by every copy of the block.
struct jwtKeyCell {
  std::mutex keyMx;
  std::shared_ptr<EVP_PKEY> key;  // guarded by keyMx; set once
};

struct jwtConfig {
  bool Enabled = false;
  value::Object Claims;
  value::Object Headers;
  std::string SigningMethod;
  std::string PrivateKeyFile;
  std::shared_ptr<jwtKeyCell> key = std::make_shared<jwtKeyCell>();
};

struct authConfig {
  oauthConfig OAuth;
  basicAuthConfig BasicAuth;
  jwtConfig JWT;
};

// Adds authentication to the request's headers in place; the request is sent only when it
// returns no error. Safe to call from many tasks at once.
using RequestSigner = std::function<vt::core::Error(ifs::ReadOnlyFS& fs, vt::xhttp::Request& req)>;

// The fields `oauth`, `basic_auth` and `jwt`, in this order.
docs::FieldSpecs NewHTTPRequestAuthSignerFields();

// The three blocks read from a configuration parsed against those fields (a block that is absent
// counts as disabled), or the first field error. Nothing is checked and no file is read yet.
vt::core::Result<authConfig> AuthConfigFromParsed(const docs::ParsedConfig& conf);

// The signer of the blocks of conf. OAuth timestamps are read from clock.
vt::core::Result<RequestSigner> HTTPRequestAuthSignerFromParsed(
    const docs::ParsedConfig& conf, vt::core::Clock* clock = &vt::core::SystemClock());

// The signer of a configuration record.
RequestSigner NewRequestSigner(authConfig conf, vt::core::Clock* clock = &vt::core::SystemClock());

}  // namespace morva::httpauth
