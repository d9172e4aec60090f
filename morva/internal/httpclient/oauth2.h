#pragma once

// OAuth 2 client credentials: a transport that puts a bearer token on every request, fetching
// tokens from the token endpoint through the base transport and keeping each until 10 s before
// it expires. One fetch at a time; concurrent requests wait for it and share its token.

#include <memory>

#include "morva/internal/httpclient/config.h"
#include "pkg/xhttp/client.h"

namespace morva::httpclient {

// The transport of conf over base; token requests end with ctx (the client's own) and, when
// timeout is positive, each within it.
std::shared_ptr<vt::xhttp::RoundTripper> NewOAuth2Transport(
    OAuth2Config conf, vt::core::Context ctx, std::shared_ptr<vt::xhttp::RoundTripper> base,
    vt::core::Clock* clock, vt::core::Duration timeout);

}  // namespace morva::httpclient
