/*
 * Matches request paths against templates split at slashes and runs the handler of the first route
 * that fits. Handle parses and checks a template once, then publishes a new route list; Serve
 * takes the list current at its start and works on it without the lock, so routes may be added
 * while requests run. The values of matched variables travel to the handler in its context, where
 * Vars finds them.
 */
#include "morva/internal/api/router.h"

#include "pkg/core/sprintf.h"
#include "pkg/xhttp/http.h"

namespace morva::api {

namespace {

const vt::core::ContextKey<RouteVars> kRouteVarsKey;

// Empty parts are kept: "/a/b" gives "", "a", "b" and "/files/" gives "", "files", "". The views
// point into path, which has to outlive them.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = path.find('/', start);
    out.push_back(path.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

const RouteVars& Vars(const vt::core::Context& ctx) {
  static const RouteVars kNone;
  const RouteVars* v = ctx.Value(kRouteVarsKey);
  return v ? *v : kNone;
}

vt::core::Error Router::Handle(std::string_view tmpl, vt::xhttp::Handler handler) {
  if (tmpl.empty() || tmpl[0] != '/') {
    return vt::core::Errorf("route template %q must start with a slash", tmpl);
  }
  if (!handler) return vt::core::Error("route without a handler");
  auto route = std::make_shared<Route>();
  route->prefix = tmpl.back() == '/';
  // Drops the final slash: "/files/" keeps the segments "" and "files", so Matches asks for at
  // least three parts, which "/files/" has and "/files" lacks.
  std::string_view body = route->prefix ? tmpl.substr(0, tmpl.size() - 1) : tmpl;
  for (std::string_view seg : SplitPath(body)) {
    Segment s;
    if (!seg.empty() && seg.front() == '{') {
      if (seg.size() < 3 || seg.back() != '}' ||
          seg.substr(1, seg.size() - 2).find_first_of("{}") != std::string_view::npos) {
        return vt::core::Errorf("route template %q has a malformed variable %q", tmpl, seg);
      }
      s.text = std::string(seg.substr(1, seg.size() - 2));
      s.variable = true;
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) {
        return vt::core::Errorf("route template %q has a malformed variable %q", tmpl, seg);
      }
      s.text = std::string(seg);
    }
    route->segments.push_back(std::move(s));
  }
  route->handler = std::move(handler);
  std::lock_guard lock(mu_);
  // Requests may still be walking the old list, so it is copied and not changed.
  auto next = std::make_shared<Routes>(*routes_);
  next->push_back(std::move(route));
  routes_ = std::move(next);
  return vt::core::Error();
}

bool Router::Matches(const Route& r, std::string_view path, RouteVars& vars) {
  std::vector<std::string_view> parts = SplitPath(path);
  // A prefix route's template ends in "/": the path holds its segments and then anything.
  if (r.prefix ? parts.size() < r.segments.size() + 1 : parts.size() != r.segments.size()) {
    return false;
  }
  for (size_t i = 0; i < r.segments.size(); ++i) {
    const Segment& s = r.segments[i];
    if (s.variable) {
      // An empty part is no value: "/inputs/" does not fit "/inputs/{id}".
      if (parts[i].empty()) return false;
      vars[s.text] = std::string(parts[i]);
    } else if (parts[i] != s.text) {
      return false;
    }
  }
  return true;
}

vt::core::Task<vt::xhttp::Response> Router::Serve(const vt::core::Context& ctx,
                                                  const vt::xhttp::Request& req) const {
  std::shared_ptr<const Routes> routes;
  {
    std::lock_guard lock(mu_);
    routes = routes_;
  }
  for (const auto& r : *routes) {
    // Fresh for each route, as a failed match may leave variables behind.
    RouteVars vars;
    if (!Matches(*r, req.path, vars)) continue;
    if (vars.empty()) co_return co_await r->handler(ctx, req);
    vt::core::Context with = vt::core::WithValue(ctx, kRouteVarsKey, std::move(vars));
    co_return co_await r->handler(with, req);
  }
  co_return vt::xhttp::ErrorResponse(404, "404 page not found");
}

}  // namespace morva::api
