#pragma once

// The configuration block that HTTP connectors share (`url`, `verb`, `headers`, the
// authentication blocks, `tls`, retries and back-off, `proxy_url`), and the record it is read
// into.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morva/public/service/config.h"
#include "morva/public/service/config_http.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/interpolated.h"
#include "morva/public/service/metadata.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/xhttp/address_guard.h"
#include "pkg/xhttp/client.h"
#include "pkg/xhttp/http.h"

namespace morva::httpclient {

namespace svc = morva::pub::service;

// The `oauth2` block: client-credentials tokens.
struct OAuth2Config {
  bool Enabled = false;
  std::string ClientKey;
  std::string ClientSecret;
  std::string TokenURL;
  std::vector<std::string> Scopes;
  std::map<std::string, std::vector<std::string>> EndpointParams;
};

// Replaces the client's transport by one that attaches bearer tokens; token requests go through
// base, each within timeout when it is positive, and end with ctx; expiries are read on clock.
using OAuth2Wrapper = std::function<std::shared_ptr<vt::xhttp::RoundTripper>(
    vt::core::Context ctx, std::shared_ptr<vt::xhttp::RoundTripper> base, vt::core::Clock* clock,
    vt::core::Duration timeout)>;

// Addresses a client may not connect to when the guard is on.
using vt::xhttp::AddressGuard;

struct OldConfig {
  std::optional<svc::InterpolatedString> url;
  std::string verb;
  std::map<std::string, svc::InterpolatedString> headers;
  svc::MetadataFilter metadata;
  svc::MetadataFilter extract_headers;
  std::string rate_limit;
  vt::core::Duration timeout{};
  vt::core::Duration retry_period{};
  vt::core::Duration max_retry_backoff{};
  int64_t retries = 0;
  std::vector<int64_t> backoff_on;
  std::vector<int64_t> drop_on;
  std::vector<int64_t> successful_on;
  std::string dump_request_log_level;
  bool tls_enabled = false;
  svc::TLSSettings tls;
  std::string proxy_url;
  // The largest response body taken in; a larger one fails the attempt.
  int64_t max_response_bytes = vt::xhttp::kDefaultMaxResponseBytes;
  svc::HTTPRequestSigner signer;
  std::optional<OAuth2Wrapper> oauth2;

  // Set by the code that builds the client, never by the configuration.
  AddressGuard address_guard;
  vt::core::Clock* clock = &vt::core::SystemClock();
};

// The connector's root object: the fields above in their order, then `extra`. The output flag
// only changes the description of `extract_headers`.
svc::ConfigField ConfigField(const std::string& default_verb, bool for_output,
                             const std::vector<svc::ConfigField>& extra = {});

// `oauth`, `oauth2`, `basic_auth`, `jwt`.
std::vector<svc::ConfigField> AuthFieldSpecsExpanded();
svc::ConfigField OAuth2FieldSpec();

// The record of a configuration parsed against ConfigField; the first failing accessor's error.
vt::core::Result<OldConfig> ConfigFromParsed(const svc::ParsedConfig& conf);

// The wrapper of the `oauth2` block; none when the configuration has no such entry.
vt::core::Result<std::optional<OAuth2Wrapper>> OAuth2ClientCtorFromParsed(
    const svc::ParsedConfig& conf);

}  // namespace morva::httpclient
