#pragma once

// The request log: a transport wrapper that writes one "http request log" event per round trip
// (`access_log`: URL, method, headers and bodies of the request and its response, time taken,
// problems met) at the configured level. Credentials never reach it: URL passwords and query
// values, and the values of credential headers (see IsCredentialHeader), are replaced by the
// redaction mark; bodies are cut to kLoggedBodyBytes; token exchanges are logged without bodies.

#include <memory>
#include <string>
#include <string_view>

#include "morva/internal/log/modular.h"
#include "pkg/xhttp/client.h"

namespace morva::httpclient {

inline constexpr std::string_view kRedacted = "xxxxx";
inline constexpr size_t kLoggedBodyBytes = 4096;

// Authorization, Proxy-Authorization, Cookie, Set-Cookie, and any name holding "token",
// "secret", "password", "session", "api-key", "apikey" or "auth" (any case).
bool IsCredentialHeader(std::string_view name);
// The URL with its password and every query value replaced by the redaction mark.
std::string RedactURL(std::string_view url);

class RequestLog : public vt::xhttp::RoundTripper {
 public:
  RequestLog(std::shared_ptr<vt::xhttp::RoundTripper> base, log::ModularPtr logger,
             std::string level);
  vt::core::Task<vt::core::Result<vt::xhttp::Response>> RoundTrip(const vt::core::Context& ctx,
                                                                  vt::xhttp::Request req) override;
  // The same, with both bodies left out of the event (token requests and their answers).
  vt::core::Task<vt::core::Result<vt::xhttp::Response>> RoundTripWithoutBodies(
      const vt::core::Context& ctx, vt::xhttp::Request req);

 private:
  vt::core::Task<vt::core::Result<vt::xhttp::Response>> Do(vt::core::Context ctx,
                                                           vt::xhttp::Request req, bool bodies);
  std::shared_ptr<vt::xhttp::RoundTripper> base_;
  log::ModularPtr logger_;
  std::string level_;
};

// base itself for an empty level, else the request log over it.
std::shared_ptr<vt::xhttp::RoundTripper> NewRequestLog(
    std::shared_ptr<vt::xhttp::RoundTripper> base, log::ModularPtr logger,
    const std::string& level);

}  // namespace morva::httpclient
