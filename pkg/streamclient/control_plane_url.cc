/*
 * Turns a configured control-plane URL into a base to which request paths can be appended, and
 * warns when that URL would send credentials unencrypted.
 */
#include "pkg/streamclient/control_plane_url.h"

#include "pkg/core/sprintf.h"
#include "pkg/streamclient/stream_client.h"
#include "pkg/xhttp/url.h"
#include "pkg/xnet/ip.h"

namespace vt::streamclient {

core::Result<ControlPlaneURL> ParseControlPlaneURL(std::string_view url,
                                                   std::string_view parse_format) {
  if (url.find("://") == std::string_view::npos) {
    return core::Errorf("scheme must be set, but was not: %v", url);
  }
  auto parts = xhttp::ParseURL(url);
  // parse_format must take two arguments, the URL and then the cause.
  if (!parts.ok()) return core::Errorf(parse_format, url, parts.error());
  ControlPlaneURL out;
  out.scheme = parts->scheme;
  out.host = parts->host;
  std::string_view rest = url.substr(url.find("://") + 3);
  size_t cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  std::string base = parts->scheme + "://" + std::string(rest);
  // Keep the authority's own text but drop trailing slashes of the path.
  size_t authority_end = parts->scheme.size() + 3;
  while (base.size() > authority_end && base.back() == '/') base.pop_back();
  out.base = std::move(base);
  return out;
}

void WarnIfCleartext(const logging::Logger& logger, const ControlPlaneURL& url) {
  // The scheme is compared exactly, so just "http" with a non-loopback host gets past this line.
  if (url.scheme != "http" || xnet::IsLoopbackHost(url.host)) return;
  logger.Warn(core::Context(),
              "control-plane URL uses plain http to a non-loopback host: the agent key and "
              "credentials travel in clear text; use https",
              logging::StringAttr("host", url.host));
}

}  // namespace vt::streamclient
