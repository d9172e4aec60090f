#pragma once

// What the `http_server` input and output share: the HTTP server of a component's own (routes
// in the order added, CORS, TLS, time and size limits), the limit fields that configure it and
// the gzip layer in front of request handlers.

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "morva/internal/api/router.h"
#include "morva/internal/docs/field_spec.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/httpserver/cors.h"
#include "morva/internal/log/modular.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/executor.h"
#include "pkg/xhttp/server.h"

namespace morva::impl::io {

// Limits of a component's own server; outside input is bounded by each.
struct ServerLimits {
  vt::core::Duration read_header_timeout = std::chrono::seconds(10);
  // The whole request, header and body, from its first byte.
  vt::core::Duration read_timeout = std::chrono::seconds(60);
  vt::core::Duration idle_timeout = std::chrono::seconds(60);
  // Each write to a client must make progress within it, so that one that stops reading lets
  // go of its connection (and of the batch it was being sent); a streamed answer still lasts
  // as long as its client reads. The input takes its idle_timeout, the output its `timeout`.
  vt::core::Duration write_progress_timeout = std::chrono::seconds(60);
  // Request bodies above it are refused with 413, on either server; websocket messages above
  // it close their connection.
  uint64_t max_body_bytes = uint64_t{16} << 20;
};

// The `address` field: the own server's address, empty for the service-wide server.
docs::FieldSpec ServerAddressField();
// The advanced fields `cert_file`, `key_file` and `cors` of the own server.
docs::FieldSpecs ServerTLSAndCORSFields();
// The `allowed_verbs` field of the request endpoints, with its default.
docs::FieldSpec AllowedVerbsField(std::string description, std::string default_verb);

// The fields above, read; an empty verb list fails with "must specify at least one allowed
// verb".
struct ServerFields {
  std::string Address;
  std::set<std::string> AllowedVerbs;
  std::string CertFile;
  std::string KeyFile;
  httpserver::CORSConfig CORS;
};
vt::core::Result<ServerFields> ServerFieldsFromParsed(const docs::ParsedConfig& conf);

// The advanced fields `read_header_timeout`, `read_timeout`, `idle_timeout` and
// `max_body_bytes`.
docs::FieldSpecs ServerLimitFields();
vt::core::Result<ServerLimits> ServerLimitsFromParsed(const docs::ParsedConfig& conf);

// An HTTP/1.1 server on an address of the component's own. Routes are path templates: "{name}"
// segments become route variables (api::Vars) and a trailing "/" matches every path below; the
// first route added that matches serves.
class OwnServer {
 public:
  // Binds the address at once, so that a busy port fails here. Only one of cert_file and
  // key_file, an unreadable one, or a CORS block enabled without origins fails too.
  static vt::core::Result<std::shared_ptr<OwnServer>> New(
      const std::string& address, const std::string& cert_file, const std::string& key_file,
      const httpserver::CORSConfig& cors, const ServerLimits& limits, log::ModularPtr log);

  // A template the router cannot parse adds nothing and is the error.
  vt::core::Error Handle(const std::string& path, vt::xhttp::Handler handler);
  bool TLS() const { return tls_; }
  uint16_t Port() const { return server_->Port(); }
  // Serves until Close, logging a failure other than the close at error level as
  // "Server error: %v\n".
  vt::core::Task<void> Serve();
  // Stops listening, closes idle connections and waits for those in progress; a failure is
  // logged at error level as "Failed to gracefully terminate http_server: %v\n".
  vt::core::Task<void> Close();

 private:
  OwnServer() = default;
  std::shared_ptr<api::Router> router_ = std::make_shared<api::Router>();
  std::unique_ptr<vt::xhttp::Server> server_;
  log::ModularPtr log_;
  bool tls_ = false;
};

// An answer ready at once.
vt::core::Task<vt::xhttp::Response> AnswerNow(vt::xhttp::Response r);

// A handler that calls fn with the component while it lives, and answers 503 with `gone`
// after.
template <class T>
vt::xhttp::Handler BoundHandler(
    std::weak_ptr<T> weak,
    vt::core::Task<vt::xhttp::Response> (*fn)(std::shared_ptr<T>, vt::core::Context,
                                              const vt::xhttp::Request&),
    std::string gone) {
  return [weak, fn, gone](const vt::core::Context& ctx, const vt::xhttp::Request& req) {
    std::shared_ptr<T> self = weak.lock();
    if (!self) return AnswerNow(vt::xhttp::ErrorResponse(503, gone));
    return fn(std::move(self), ctx, req);
  };
}

// For a request whose Accept-Encoding contains "gzip", the answer's body is gzip-compressed
// (an empty one too) with "Content-Encoding: gzip"; a body without a Content-Type gets the one
// sniffed from its bytes first. Other requests reach the handler unchanged.
vt::xhttp::Handler WithGzip(vt::xhttp::Handler handler);

// 413 for a body above the cap (0: none); the service-wide server has a cap of its own, which
// may be larger.
std::optional<vt::xhttp::Response> RefuseLargeBody(const vt::xhttp::Request& req, uint64_t cap);

}  // namespace morva::impl::io
