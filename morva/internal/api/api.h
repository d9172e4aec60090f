#pragma once

// The service-wide HTTP server of a stream: liveness, version, the endpoint list, metrics, the
// optional debug endpoints, and every endpoint the stream and its components register, each also
// under the configured root path.

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "morva/internal/api/router.h"
#include "morva/internal/component/metrics/interface.h"
#include "morva/internal/httpserver/basic_auth.h"
#include "morva/internal/httpserver/cors.h"
#include "morva/internal/log/modular.h"
#include "morva/internal/manager/api_reg.h"
#include "morva/internal/yaml/yaml.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/xhttp/server.h"

namespace morva::api {

// The `http` section.
struct Config {
  std::string Address = "0.0.0.0:4195";   // address
  bool Enabled = true;                    // enabled
  std::string RootPath = "/morva";        // root_path
  bool DebugEndpoints = false;            // debug_endpoints
  std::string CertFile;                   // cert_file
  std::string KeyFile;                    // key_file
  httpserver::CORSConfig CORS;            // cors
  httpserver::BasicAuthConfig BasicAuth;  // basic_auth
};

// Limits of the server, which also serves the requests of HTTP server inputs that share it.
struct Limits {
  vt::core::Duration read_header_timeout = std::chrono::seconds(10);
  // The whole request, header and body, from its first byte.
  vt::core::Duration read_timeout = std::chrono::seconds(60);
  vt::core::Duration idle_timeout = std::chrono::seconds(120);
  size_t max_header_bytes = size_t{1} << 20;
  uint64_t max_body_bytes = uint64_t{64} << 20;
};

// Whether the address listens on loopback only ("127.0.0.1:…", "[::1]:…", "localhost:…").
bool IsLoopbackAddress(std::string_view address);

class Type final : public manager::APIReg {
 public:
  // `whole_config` is the stream's configuration as shown by the debug endpoints (its secrets
  // already scrubbed); null shows nothing. Fails with "bad CORS configuration: …", "both
  // cert_file and key_file must be specified, or neither" or the basic_auth validation error.
  static vt::core::Result<std::unique_ptr<Type>> New(std::string version, std::string built,
                                                     Config conf, yaml::NodePtr whole_config,
                                                     log::ModularPtr logger,
                                                     component::metrics::TypePtr metrics,
                                                     Limits limits = {});
  ~Type() override;

  // Registers or replaces the handler of a path (and of the root path followed by it).
  void RegisterEndpoint(const std::string& path, const std::string& description,
                        vt::xhttp::Handler handler) override;
  // Only where AllowsPrivilegedEndpoints; elsewhere the route is not served (it answers 404) and
  // the first such registration logs a warning that says why.
  void RegisterPrivilegedEndpoint(const std::string& path, const std::string& description,
                                  vt::xhttp::Handler handler) override;

  // Whether routes that reveal or change the stream (debug and dynamic endpoints) may be served:
  // only behind basic authentication or on a loopback address.
  bool AllowsPrivilegedEndpoints() const;

  // The CORS-wrapped router.
  vt::xhttp::Handler Handler() const;

  // Serves until Shutdown; a disabled server listens nowhere and returns once shut down.
  vt::core::Task<vt::core::Error> ListenAndServe();
  vt::core::Task<vt::core::Error> Shutdown(const vt::core::Context& ctx);
  // The bound port once listening (0 before).
  uint16_t Port() const;

 private:
  Type() = default;
  void RegisterDefaults(const component::metrics::TypePtr& metrics);
  // A privileged route's handler, which, where only the loopback address admits callers,
  // refuses requests sent by a web page of an origin the CORS settings do not allow: a browser
  // delivers any page's requests to a loopback address as well.
  vt::xhttp::Handler FromPermittedPages(vt::xhttp::Handler handler) const;

  Config conf_;
  std::string version_, built_;
  yaml::NodePtr whole_config_;
  log::ModularPtr log_;
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  vt::xhttp::Handler handler_;
  std::function<vt::xhttp::Handler(vt::xhttp::Handler)> guard_;
  std::unique_ptr<vt::xhttp::Server> server_;
  std::once_flag refused_warning_;
  vt::core::Context ctx_;
  vt::core::CancelFunc cancel_;

  // Every path ever registered with its description, for "/endpoints".
  struct Endpoints {
    std::mutex mu;
    std::map<std::string, std::string> descriptions;
  };
  // The current handler of each path; routes look theirs up on every request, so a second
  // registration swaps the handler the existing routes call.
  struct Handlers {
    std::shared_mutex mu;
    std::map<std::string, vt::xhttp::Handler> by_path;
  };
  std::shared_ptr<Endpoints> endpoints_ = std::make_shared<Endpoints>();
  std::shared_ptr<Handlers> handlers_ = std::make_shared<Handlers>();
};

}  // namespace morva::api
