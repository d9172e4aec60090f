#pragma once

// Where a stream's components register their HTTP endpoints: the service HTTP API implements
// it, and the mock manager does for tests.

#include <string>

#include "pkg/xhttp/server.h"

namespace morva::manager {

class APIReg {
 public:
  virtual ~APIReg() = default;
  // Serves handler at path (also under the API's root path); a later registration of the same
  // path replaces the handler.
  virtual void RegisterEndpoint(const std::string& path, const std::string& description,
                                vt::xhttp::Handler handler) = 0;
  // A route that changes what the stream runs: served only where that is allowed, otherwise
  // dropped (by default always).
  virtual void RegisterPrivilegedEndpoint(const std::string& path, const std::string& description,
                                          vt::xhttp::Handler handler) {
    (void)path;
    (void)description;
    (void)handler;
  }
};

}  // namespace morva::manager
