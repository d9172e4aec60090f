#pragma once

// The request router of the service HTTP API: exact path templates whose "{name}" segments each
// match one path segment, and prefix routes (a template ending in "/") that match every path
// below them. Routes match in the order they were added; the first that matches serves.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/xhttp/server.h"

namespace morva::api {

// The route variables of the request a handler serves, by name; empty outside a templated route.
using RouteVars = std::map<std::string, std::string>;
const RouteVars& Vars(const vt::core::Context& ctx);

class Router {
 public:
  // An invalid template (an unclosed or empty brace, braces inside a segment's text) adds nothing
  // and is the error.
  vt::core::Error Handle(std::string_view tmpl, vt::xhttp::Handler handler);
  // 404 "404 page not found" when no route matches.
  vt::core::Task<vt::xhttp::Response> Serve(const vt::core::Context& ctx,
                                            const vt::xhttp::Request& req) const;

 private:
  struct Segment {
    std::string text;  // the literal, or the variable's name
    bool variable = false;
  };
  struct Route {
    std::vector<Segment> segments;  // split at "/"
    bool prefix = false;
    vt::xhttp::Handler handler;
  };
  static bool Matches(const Route& r, std::string_view path, RouteVars& vars);

  using Routes = std::vector<std::shared_ptr<const Route>>;
  mutable std::mutex mu_;
  // Replaced whole on each Handle, so that a request takes one snapshot.
  std::shared_ptr<const Routes> routes_ = std::make_shared<Routes>();
};

}  // namespace morva::api
