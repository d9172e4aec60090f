#pragma once

// Cross-origin resource sharing for the stream processor's servers: allowed origins get the CORS
// answer headers, and pre-flight requests are answered without reaching the handler.

#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/xhttp/server.h"

namespace morva::httpserver {

struct CORSConfig {
  bool Enabled = false;                     // enabled
  std::vector<std::string> AllowedOrigins;  // allowed_origins; "*" allows any origin

  // The handler itself when disabled; an error when enabled without any allowed origin.
  vt::core::Result<vt::xhttp::Handler> WrapHandler(vt::xhttp::Handler handler) const;
  // Whether the layer, when enabled, treats requests from this origin as allowed.
  bool Allows(std::string_view origin) const;
};

}  // namespace morva::httpserver
