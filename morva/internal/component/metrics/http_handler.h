#pragma once

#include "morva/internal/component/metrics/interface.h"
#include "pkg/xhttp/server.h"

namespace morva::component::metrics {

// The handler a back end serves its metrics with.
struct HTTPHandler {
  vt::xhttp::Handler serve;
};

}  // namespace morva::component::metrics
