#pragma once

// The server side of the peer protocol: the routes an environment serves to its peers.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ivro/virtual/environment.h"
#include "ivro/virtual/peer_auth.h"
#include "pkg/xhttp/server.h"

namespace vt::ivro::virtual_ {

class Handler {
 public:
  explicit Handler(std::shared_ptr<Environment> env) : env_(std::move(env)) {}
  // Every call must carry this cluster's peer credentials (see peer_auth.h); `clock` gives the
  // wall time the credentials' timestamps are compared with.
  Handler(std::shared_ptr<Environment> env, PeerAuthConfig auth,
          core::Clock* clock = &core::SystemClock())
      : env_(std::move(env)), auth_(std::move(auth)), clock_(clock) {}

  // Registers the full-invocation route, then the direct one. Both take v1 JSON bodies; the
  // direct one takes v2 bodies under "ivro-rpc-version: v2".
  void IterateRoutes(const std::function<void(std::string, xhttp::Handler)>& register_route);

  core::Task<xhttp::Response> invoke(const core::Context& ctx, const xhttp::Request& req);
  core::Task<xhttp::Response> invokeDirect(const core::Context& ctx, const xhttp::Request& req);

 private:
  // The credentials, the body's size and its MAC over `route`; a response when refused.
  std::optional<xhttp::Response> checkRequest(const xhttp::Request& req, const char* route);

  std::shared_ptr<Environment> env_;
  std::optional<PeerAuthConfig> auth_;
  core::Clock* clock_ = &core::SystemClock();
};

}  // namespace vt::ivro::virtual_
