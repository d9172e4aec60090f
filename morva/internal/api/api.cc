/*
 * Builds the service's endpoint table, router and server, and runs them. A request passes the CORS
 * wrapper, then the router, then the route's authentication guard, and last a lookup of the
 * handler currently registered for the path. New must fill the configuration, guard and logger
 * before it registers the default endpoints, because registration reads all three. Privileged
 * routes also need a loopback address or basic authentication before they are added. Route
 * closures share the router and tables through shared pointers instead of pointing back at the
 * object.
 */
#include "morva/internal/api/api.h"

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <utility>

#include "morva/internal/api/task_registry.h"
#include "morva/internal/component/metrics/http_handler.h"
#include "morva/internal/log/logger.h"
#include "morva/internal/value/json.h"
#include "pkg/core/sprintf.h"
#include "pkg/logging/attr.h"
#include "pkg/xhttp/http.h"

namespace morva::api {

namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Task;
using vt::xhttp::Request;
using vt::xhttp::Response;

// Passed to the task snapshot as its cap: 100 × 1024 bytes, so a busy process cannot make the
// stack page grow without bound.
constexpr size_t kStackBytes = 102400;

Response Body(std::string body) {
  Response r;
  r.status = 200;
  r.body = std::move(body);
  return r;
}

Response Empty(int status) {
  Response r;
  r.status = status;
  return r;
}

// Turns a finished response into the task a handler must return. The response is taken by value,
// so the coroutine frame owns it until it is awaited.
Task<Response> Ready(Response r) { co_return r; }

// A handler that answers the same, whatever the request.
vt::xhttp::Handler Fixed(std::function<Response()> answer) {
  // The lambda is no coroutine: it computes the answer when called and hands the result to Ready,
  // so the task it returns refers to nothing in the closure.
  return [answer = std::move(answer)](const Context&, const Request&) { return Ready(answer()); };
}

// Calls a handler it holds for the whole call, so that replacing the registered one meanwhile
// leaves this call's alive.
Task<Response> CallHeld(vt::xhttp::Handler h, Context ctx, const Request& req) {
  // The handler and context are by-value parameters and live in this coroutine's frame. The
  // request is only a reference, so the caller must keep it alive until the task ends.
  co_return co_await h(ctx, req);
}

std::string HostOf(std::string_view address) {
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    // For "[::1]:2" the closing bracket is at index 4, so three characters from index 1 give
    // "::1". Without a closing bracket the rest of the text is taken.
    return std::string(address.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  // The last colon separates the port. ":4195" gives an empty host, and an address with no colon
  // is returned whole, since npos as a length means up to the end.
  size_t colon = address.rfind(':');
  return std::string(address.substr(0, colon));
}

}  // namespace

bool IsLoopbackAddress(std::string_view address) {
  std::string host = HostOf(address);
  if (host == "localhost") return true;
  // Only an address literal: a name such as "127.example.com" resolves wherever its owner says.
  boost::system::error_code ec;
  // The overload with an error code reports a parse failure instead of throwing. An empty host
  // fails too, so ":4195", which names no interface, does not count as loopback.
  const boost::asio::ip::address ip = boost::asio::ip::make_address(host, ec);
  return !ec && ip.is_loopback();
}

vt::core::Result<std::unique_ptr<Type>> Type::New(std::string version, std::string built,
                                                  Config conf, yaml::NodePtr whole_config,
                                                  log::ModularPtr logger,
                                                  component::metrics::TypePtr metrics,
                                                  Limits limits) {
  std::unique_ptr<Type> t(new Type());
  // The routing closure holds its own reference to the router, so it does not depend on the object
  // being built here.
  auto router = t->router_;
  vt::xhttp::Handler routed = [router](const Context& ctx, const Request& req) {
    return router->Serve(ctx, req);
  };
  auto cors = conf.CORS.WrapHandler(std::move(routed));
  if (!cors.ok()) return vt::core::Errorf("bad CORS configuration: %w", cors.error());
  // The two sides differ exactly when one file is set and the other is not: a certificate without
  // a key compares false with true and is refused.
  if (conf.CertFile.empty() != conf.KeyFile.empty()) {
    return Error("both cert_file and key_file must be specified, or neither");
  }
  if (Error e = conf.BasicAuth.Validate()) return e;
  // A warning does not stop construction. The logger can still be null here, because the no-op
  // replacement is put in only further down.
  if (std::string weak = conf.BasicAuth.WeakHashWarning(); !weak.empty() && logger) {
    logger->Warn("%v", weak);
  }

  vt::xhttp::ServerConfig sc;
  sc.addr = conf.Address;
  sc.read_header_timeout = limits.read_header_timeout;
  // Bodies too: a client that sends one slowly would otherwise hold its connection for ever.
  sc.read_timeout = limits.read_timeout;
  sc.idle_timeout = limits.idle_timeout;
  // A client that takes none of an answer is as idle as one that sends no request; a streamed
  // answer still lasts as long as its client reads.
  sc.write_progress_timeout = limits.idle_timeout;
  sc.max_header_bytes = limits.max_header_bytes;
  sc.max_body_bytes = limits.max_body_bytes;
  if (!conf.CertFile.empty()) {
    vt::xhttp::TLSServerConfig tls;
    tls.cert_file = conf.CertFile;
    tls.key_file = conf.KeyFile;
    sc.tls = std::move(tls);
  }
  t->server_ = std::make_unique<vt::xhttp::Server>(std::move(sc));
  t->handler_ = std::move(*cors);
  t->server_->SetMux(t->handler_);
  // The guard has to be made before conf is moved from on the next line, and before
  // RegisterDefaults, which wraps its routes in it.
  t->guard_ = conf.BasicAuth.Guard();
  t->conf_ = std::move(conf);
  t->version_ = std::move(version);
  t->built_ = std::move(built);
  t->whole_config_ = std::move(whole_config);
  // From here on log_ is used without a null check.
  t->log_ = logger ? std::move(logger) : log::Noop();
  auto [ctx, cancel] = vt::core::WithCancel(Context());
  t->ctx_ = ctx;
  t->cancel_ = cancel;
  // Comes last because it reads the configuration, guard, logger, version strings and
  // context-independent tables set up above.
  t->RegisterDefaults(metrics);
  return t;
}

Type::~Type() {
  // When New returns an error early, the half-built object is destroyed before cancel_ was set,
  // hence the test.
  if (cancel_) cancel_();
}

// Decides from the configured address text, not from the bound socket, so the answer is the same
// before and after listening.
bool Type::AllowsPrivilegedEndpoints() const {
  return conf_.BasicAuth.Enabled || IsLoopbackAddress(conf_.Address);
}

void Type::RegisterDefaults(const component::metrics::TypePtr& metrics) {
  if (conf_.DebugEndpoints && !AllowsPrivilegedEndpoints()) {
    log_->Warn(
        "debug endpoints are not served: the HTTP server listens on %v without basic_auth; "
        "enable basic_auth or listen on a loopback address",
        conf_.Address);
  } else if (conf_.DebugEndpoints) {
    yaml::NodePtr whole = whole_config_;
    // Calls RegisterEndpoint directly, since the enclosing branch has already established that
    // privileged routes are permitted; only the origin check is added.
    auto debug = [this](const std::string& path, const std::string& description,
                        vt::xhttp::Handler handler) {
      RegisterEndpoint(path, description, FromPermittedPages(std::move(handler)));
    };
    debug("/debug/config/json", "DEBUG: Returns the loaded config as JSON.", Fixed([whole] {
            if (!whole) return Body("null");
            auto json = yaml::ToJSON(*whole);
            if (!json.ok()) return Empty(502);
            auto v = value::DecodeJSON(*json);
            if (!v.ok()) return Empty(502);
            // Decoding the JSON and encoding it again puts the keys in sorted order: a config that
            // lists output before input is shown with input first. A failure in any of the three
            // conversions gives an empty 502.
            auto sorted = value::EncodeJSON(*v);
            if (!sorted.ok()) return Empty(502);
            return Body(std::move(*sorted));
          }));
    debug("/debug/config/yaml", "DEBUG: Returns the loaded config as YAML.",
          Fixed([whole] { return Body(whole ? yaml::Emit(*whole) : "null\n"); }));
    debug("/debug/stack", "DEBUG: Returns a snapshot of the current service stack trace.",
          Fixed([] { return Body(TaskRegistry::Global().Snapshot(kStackBytes)); }));
    // One shared answer for the profiling paths: they exist and are listed, but reply 501.
    auto no_profiles = Fixed(
        [] { return vt::xhttp::ErrorResponse(501, "profiling is not available in this build"); });
    debug("/debug/pprof/profile", "DEBUG: Responds with a pprof-formatted cpu profile.",
          no_profiles);
    for (const char* name : {"heap", "tasks", "block", "mutex", "allocs"}) {
      debug(std::string("/debug/pprof/") + name,
            std::string("DEBUG: Responds with a pprof-formatted ") + name + " profile.",
            no_profiles);
    }
    debug("/debug/pprof/symbol",
          "DEBUG: looks up the program counters listed in the request, responding with "
          "a table mapping program counters to function names.",
          no_profiles);
    debug("/debug/pprof/trace",
          "DEBUG: Responds with the execution trace in binary form. Tracing lasts for "
          "duration specified in seconds GET parameter, or for 1 second if not "
          "specified.",
          no_profiles);
  }

  RegisterEndpoint("/ping", "Ping me.", Fixed([] { return Body("pong"); }));
  // The body is built once, at registration. AppendJSONString adds the quotes and escapes, so a
  // version of 1.2"3 appears as "1.2\"3".
  std::string version_body = "{\"version\":";
  vt::logging::AppendJSONString(&version_body, version_);
  version_body += ", \"built\":";
  vt::logging::AppendJSONString(&version_body, built_);
  version_body += "}";
  RegisterEndpoint("/version", "Returns the service version.",
                   Fixed([version_body] { return Body(version_body); }));
  auto endpoints = endpoints_;
  // The closure reads the shared table on each request, so endpoints registered later appear as
  // well. The map keeps the paths sorted.
  RegisterEndpoint("/endpoints", "Returns this map of endpoints.", Fixed([endpoints] {
                     std::string out = "{";
                     std::lock_guard lock(endpoints->mu);
                     for (const auto& [path, desc] : endpoints->descriptions) {
                       // A size above 1 means that an entry already follows the opening brace, so
                       // a comma is due.
                       if (out.size() > 1) out += ",";
                       vt::logging::AppendJSONString(&out, path);
                       out += ":";
                       vt::logging::AppendJSONString(&out, desc);
                     }
                     out += "}";
                     return Body(std::move(out));
                   }));
  if (metrics) {
    // Metrics may offer no handler, in which case neither path is registered.
    if (component::metrics::HTTPHandlerPtr h = metrics->HandlerFunc(); h && h->serve) {
      const char* desc = "Exposes service-wide metrics in the format configured.";
      RegisterEndpoint("/stats", desc, h->serve);
      RegisterEndpoint("/metrics", desc, h->serve);
    }
  }
}

void Type::RegisterPrivilegedEndpoint(const std::string& path, const std::string& description,
                                      vt::xhttp::Handler handler) {
  if (AllowsPrivilegedEndpoints()) {
    RegisterEndpoint(path, description, FromPermittedPages(std::move(handler)));
    return;
  }
  std::call_once(refused_warning_, [&] {
    log_->Warn(
        "dynamic endpoints are not served: the HTTP server listens on %v without basic_auth; "
        "enable basic_auth or listen on a loopback address",
        conf_.Address);
  });
}

vt::xhttp::Handler Type::FromPermittedPages(vt::xhttp::Handler handler) const {
  // Behind basic authentication a page gets no further than its credentials let it.
  if (conf_.BasicAuth.Enabled) return handler;
  // Copied so that the returned handler does not refer to this object.
  const httpserver::CORSConfig cors = conf_.CORS;
  return [cors, handler = std::move(handler)](const Context& ctx, const Request& req) {
    std::optional<std::string> origin = req.header.Find("Origin");
    // A request without an Origin header passes. An opaque origin arrives as the text "null" and
    // is checked like any other value.
    if (origin && !cors.Allows(*origin)) {
      return Ready(vt::xhttp::ErrorResponse(
          403,
          "Forbidden: requests from web pages are served only for origins listed in "
          "http.cors.allowed_origins, or behind http.basic_auth"));
    }
    return handler(ctx, req);
  };
}

void Type::RegisterEndpoint(const std::string& path, const std::string& description,
                            vt::xhttp::Handler handler) {
  // The endpoints lock is taken before the handlers lock. Requests take only one of the two, so no
  // opposite order arises; keep this order in new code.
  std::lock_guard elock(endpoints_->mu);
  endpoints_->descriptions[path] = description;
  std::unique_lock hlock(handlers_->mu);
  // Routes are added only the first time a path is seen. Later registrations just replace the
  // table entry below.
  if (handlers_->by_path.count(path) == 0) {
    std::shared_ptr<Handlers> table = handlers_;
    vt::xhttp::Handler route = [table, path](const Context& ctx, const Request& req) {
      vt::xhttp::Handler current;
      {
        // The lock covers only the lookup. It is released before the handler runs, so a
        // long-running request does not hold up registration.
        std::shared_lock lock(table->mu);
        auto it = table->by_path.find(path);
        if (it != table->by_path.end()) current = it->second;
      }
      // Reached when the registered handler is itself empty.
      if (!current) return Ready(vt::xhttp::ErrorResponse(404, "404 page not found"));
      return CallHeld(std::move(current), ctx, req);
    };
    // The guard goes around the lookup, not the handler, so a replacement handler stays behind the
    // same authentication.
    route = guard_(std::move(route));
    // Plain concatenation: "/ping" under "/morva" gives "/ping" and "/morva/ping", while a root of
    // "/x/" gives "/x//ping".
    for (const std::string& at : {path, conf_.RootPath + path}) {
      // A path the router rejects is logged, and registration carries on.
      if (Error e = router_->Handle(at, route)) log_->Error("%v", e);
    }
  }
  handlers_->by_path[path] = std::move(handler);
}

vt::xhttp::Handler Type::Handler() const { return handler_; }

vt::core::Task<Error> Type::ListenAndServe() {
  if (!conf_.Enabled) {
    // Shutdown cancels ctx_, which ends this wait.
    co_await vt::core::WaitEvent(ctx_.Done(), Context());
    co_return Error();
  }
  // Binding comes before the log line, so a failure to bind is returned unannounced and the real
  // port is known.
  if (Error e = server_->Listen()) co_return e;
  // The address as bound, so that a configured port 0 shows the port taken.
  std::string address = conf_.Address;
  if (size_t colon = address.rfind(':'); colon != std::string::npos) {
    address = address.substr(0, colon + 1) + std::to_string(server_->Port());
  }
  log_->Info("Listening for HTTP requests at: %v\n",
             (conf_.CertFile.empty() ? "http://" : "https://") + address);
  co_return co_await server_->ListenAndServe();
}

vt::core::Task<Error> Type::Shutdown(const Context& ctx) {
  // Releases a disabled server's wait; closing the server below ends a listening one. Both are
  // done whatever the configuration.
  cancel_();
  co_return co_await server_->Close(ctx);
}

uint16_t Type::Port() const { return server_->Port(); }

}  // namespace morva::api
