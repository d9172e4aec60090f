#pragma once

// The control-plane base URL shared by the stream, agent-pool and hosted-account clients.

#include <string>
#include <string_view>

#include "pkg/core/result.h"
#include "pkg/logging/logger.h"

namespace vt::streamclient {

struct ControlPlaneURL {
  std::string scheme;  // "http" or "https"
  std::string host;
  // Scheme, authority and path without a trailing "/" and without query or fragment; a path
  // is appended to it with one slash.
  std::string base;
};

// A URL without "://" fails with "scheme must be set, but was not: <url>"; one that does not
// parse fails with parse_format filled with the URL and the cause.
core::Result<ControlPlaneURL> ParseControlPlaneURL(std::string_view url,
                                                   std::string_view parse_format);

// Plain http carries the agent key in clear text: accepted quietly for loopback hosts, warned
// about loudly for any other host.
void WarnIfCleartext(const logging::Logger& logger, const ControlPlaneURL& url);

}  // namespace vt::streamclient
