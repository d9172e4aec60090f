#pragma once

// The authentication of outgoing HTTP requests that HTTP-client connectors share: a connector
// declares the fields below among its own, makes the signer from its parsed configuration, and
// calls it on every request just before sending it.

#include <functional>
#include <vector>

#include "morva/public/service/config.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/xhttp/http.h"

namespace morva::pub::service {

// Adds the configured authentication to the request's headers in place (OAuth 1, then a signed
// JSON Web Token, then basic authentication, each when enabled, so the last enabled one sets the
// "Authorization" header); the request is sent only when it returns no error. Safe to call from
// many tasks at once. A JWT's key file is read through the component's file system on first use.
using HTTPRequestSigner = std::function<vt::core::Error(vt::xhttp::Request& req)>;

// The fields `oauth`, `basic_auth` and `jwt`, in this order.
std::vector<ConfigField> NewHTTPRequestAuthSignerFields();

// The signer of the three blocks of conf (an absent block counts as disabled).
vt::core::Result<HTTPRequestSigner> HTTPRequestAuthSignerFromParsed(const ParsedConfig& conf);

}  // namespace morva::pub::service
