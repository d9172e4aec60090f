/*
 * Declares the configuration fields of an HTTP endpoint, reads them back into ServerFields and
 * ServerLimits, and runs a component's own server from the result. OwnServer::New takes those
 * values, puts the CORS layer in front of a shared router and binds the address; Handle then adds
 * routes to that router, Serve runs until the server is closed, and Close ends it. Failures while
 * parsing or setting up come back as an Error or Result, while those of Serve and Close are only
 * logged. WithGzip and RefuseLargeBody work on single requests and need no OwnServer.
 */
#include "morva/internal/impl/io/http_server_shared.h"

#include <fstream>
#include <utility>

#include "morva/internal/httpserver/config.h"
#include "pkg/core/sprintf.h"
#include "pkg/xhttp/compression.h"
#include "pkg/xhttp/mime.h"

namespace morva::impl::io {

using value::Value;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
using vt::xhttp::Request;
using vt::xhttp::Response;

docs::FieldSpec ServerAddressField() {
  return docs::FieldString("address",
                           "An alternative address to host from. If left empty the service wide "
                           "address is used.")
      .HasDefault(Value::String(""));
}

docs::FieldSpecs ServerTLSAndCORSFields() {
  docs::FieldSpecs out;
  for (const char* name : {"cert_file", "key_file"}) {
    out.push_back(docs::FieldString(name,
                                    "Enable TLS by specifying a certificate and key file. Only "
                                    "valid with a custom `address`.")
                      .HasDefault(Value::String(""))
                      .Advanced());
  }
  docs::FieldSpec cors = httpserver::ServerCORSFieldSpec();
  cors.Description += " Only valid with a custom `address`.";
  out.push_back(std::move(cors));
  return out;
}

// The default is a list holding just default_verb, so a configuration that leaves the field out
// still passes the empty-list check in ServerFieldsFromParsed.
docs::FieldSpec AllowedVerbsField(std::string description, std::string default_verb) {
  return docs::FieldString("allowed_verbs", std::move(description))
      .Array()
      .HasDefault(Value::MakeArray({Value::String(std::move(default_verb))}));
}

Result<ServerFields> ServerFieldsFromParsed(const docs::ParsedConfig& conf) {
  ServerFields f;
  VT_ASSIGN_OR_RETURN(f.Address, conf.FieldString({"address"}));
  VT_ASSIGN_OR_RETURN(std::vector<std::string> verbs, conf.FieldStringList({"allowed_verbs"}));
  if (verbs.empty()) return Error("must specify at least one allowed verb");
  // The set drops duplicates and order: POST, GET, POST becomes two entries.
  f.AllowedVerbs.insert(verbs.begin(), verbs.end());
  VT_ASSIGN_OR_RETURN(f.CertFile, conf.FieldString({"cert_file"}));
  VT_ASSIGN_OR_RETURN(f.KeyFile, conf.FieldString({"key_file"}));
  VT_ASSIGN_OR_RETURN(f.CORS, httpserver::CORSConfigFromParsed(conf.Namespace({"cors"})));
  return f;
}

docs::FieldSpecs ServerLimitFields() {
  return {
      docs::FieldString("read_header_timeout",
                        "How long a client of the component's own server may take to send a "
                        "request's header.")
          .HasDefault(Value::String("10s"))
          .Advanced(),
      docs::FieldString("read_timeout",
                        "How long a client of the component's own server may take to send a "
                        "whole request, header and body.")
          .HasDefault(Value::String("60s"))
          .Advanced(),
      docs::FieldString("idle_timeout",
                        "How long a connection of the component's own server is kept open "
                        "between requests.")
          .HasDefault(Value::String("60s"))
          .Advanced(),
      docs::FieldInt("max_body_bytes",
                     "The largest request body accepted, in bytes; a larger one is answered "
                     "with 413. It caps websocket messages too: a larger one closes its "
                     "connection. Zero lifts the cap of the component's own server and of "
                     "websocket messages.")
          .HasDefault(Value::Int(int64_t{16} << 20))
          .Advanced(),
  };
}

Result<ServerLimits> ServerLimitsFromParsed(const docs::ParsedConfig& conf) {
  ServerLimits l;
  VT_ASSIGN_OR_RETURN(l.read_header_timeout, conf.FieldDuration({"read_header_timeout"}));
  VT_ASSIGN_OR_RETURN(l.read_timeout, conf.FieldDuration({"read_timeout"}));
  VT_ASSIGN_OR_RETURN(l.idle_timeout, conf.FieldDuration({"idle_timeout"}));
  // A client that takes none of an answer is as idle as one that sends no request.
  l.write_progress_timeout = l.idle_timeout;
  VT_ASSIGN_OR_RETURN(int64_t max_body, conf.FieldInt({"max_body_bytes"}));
  // This must come before the cast below: -1 as a uint64_t would be 2^64 - 1, a cap no body could
  // reach. Zero passes and means no cap.
  if (max_body < 0) return Error("max_body_bytes must not be negative");
  l.max_body_bytes = static_cast<uint64_t>(max_body);
  return l;
}

namespace {

// Only tries to open the file; its contents are not looked at. A default Error means success.
Error Readable(const std::string& path) {
  std::ifstream in(path);
  if (!in) return vt::core::Errorf("cannot read %q", path);
  return Error();
}

}  // namespace

Result<std::shared_ptr<OwnServer>> OwnServer::New(const std::string& address,
                                                  const std::string& cert_file,
                                                  const std::string& key_file,
                                                  const httpserver::CORSConfig& cors,
                                                  const ServerLimits& limits, log::ModularPtr log) {
  // The constructor is private, so std::make_shared could not call it. Each early return below
  // drops this half-built server.
  std::shared_ptr<OwnServer> s(new OwnServer());
  // The handler holds the router rather than the server, so the server does not own itself through
  // its own handler. Both share one Router, which is how routes added by Handle after New are
  // still found.
  std::shared_ptr<api::Router> router = s->router_;
  vt::xhttp::Handler routed = [router](const vt::core::Context& ctx, const Request& req) {
    return router->Serve(ctx, req);
  };
  Result<vt::xhttp::Handler> wrapped = cors.WrapHandler(std::move(routed));
  if (!wrapped.ok()) return vt::core::Errorf("bad CORS configuration: %w", wrapped.error());

  vt::xhttp::ServerConfig cfg;
  cfg.addr = address;
  cfg.read_header_timeout = limits.read_header_timeout;
  cfg.read_timeout = limits.read_timeout;
  cfg.idle_timeout = limits.idle_timeout;
  cfg.write_progress_timeout = limits.write_progress_timeout;
  cfg.max_body_bytes = limits.max_body_bytes;
  // Each request waits for the stream's acknowledgement, which then wakes no extra thread.
  cfg.single_loops = true;
  // Both paths empty means plain HTTP. Once either is set, both must be, and both files must open,
  // so that a mistyped path fails here with its name.
  if (!cert_file.empty() || !key_file.empty()) {
    if (cert_file.empty() || key_file.empty()) {
      return Error("both cert_file and key_file must be specified, or neither");
    }
    VT_RETURN_IF_ERROR(Readable(cert_file));
    VT_RETURN_IF_ERROR(Readable(key_file));
    cfg.tls = vt::xhttp::TLSServerConfig{cert_file, key_file, "", false};
    s->tls_ = true;
  }
  // The callback keeps its own reference to the logger. The message goes in as an argument, so a
  // percent sign in it is not taken for a format verb.
  cfg.error_log = [log](std::string_view message) { log->Debug("%s", message); };
  s->log_ = log;
  s->server_ = std::make_unique<vt::xhttp::Server>(std::move(cfg));
  s->server_->SetMux(std::move(*wrapped));
  // The handler is set before the address is bound. If binding fails, the caller gets the error
  // and no server.
  VT_RETURN_IF_ERROR(s->server_->Listen());
  return s;
}

Error OwnServer::Handle(const std::string& path, vt::xhttp::Handler handler) {
  return router_->Handle(path, std::move(handler));
}

Task<void> OwnServer::Serve() {
  Error err = co_await server_->ListenAndServe();
  // A normal Close also ends the wait with an error, recognised here by its message text and not
  // logged. The coroutine uses members after the wait, so the OwnServer must outlive the task.
  if (err && err.message() != vt::xhttp::ErrServerClosed().message()) {
    log_->Error("Server error: %v\n", err);
  }
}

Task<void> OwnServer::Close() {
  Error err = co_await server_->Close(vt::core::Context());
  if (err) log_->Error("Failed to gracefully terminate http_server: %v\n", err);
}

// The response is taken by value, so the coroutine frame owns it even if the task is awaited
// later.
Task<Response> AnswerNow(Response r) { co_return r; }

namespace {

// Created on first use and never deleted, so requests still running at process exit cannot meet a
// destroyed object.
vt::xhttp::GzipResource& Gzip() {
  static vt::xhttp::GzipResource* g = new vt::xhttp::GzipResource(6);
  return *g;
}

// The handler and context are copied into the coroutine frame, but req is a reference and must
// stay alive until the task ends.
Task<Response> Compressed(vt::xhttp::Handler handler, vt::core::Context ctx, const Request& req) {
  Response resp = co_await handler(ctx, req);
  // This has to happen before compression, since afterwards the bytes would be sniffed as gzip
  // data.
  if (!resp.header.Has("Content-Type") && !resp.body.empty()) {
    resp.header.Set("Content-Type", vt::xhttp::DetectContentType(resp.body));
  }
  Result<std::string> packed = Gzip().Compress(resp.body);
  // If compression fails, the body goes out as it was, without the Content-Encoding header.
  if (packed.ok()) {
    resp.header.Set("Content-Encoding", "gzip");
    resp.body = std::move(*packed);
  }
  co_return resp;
}

}  // namespace

vt::xhttp::Handler WithGzip(vt::xhttp::Handler handler) {
  return [handler](const vt::core::Context& ctx, const Request& req) -> Task<Response> {
    if (req.header.Get("Accept-Encoding").find("gzip") == std::string::npos) {
      return handler(ctx, req);
    }
    // The lambda is no coroutine itself: it passes a copy of the handler to Compressed, so the
    // task does not depend on the lambda's captures staying alive.
    return Compressed(handler, ctx, req);
  };
}

std::optional<Response> RefuseLargeBody(const Request& req, uint64_t cap) {
  // The cap itself is still allowed: with 1024, a body of 1024 bytes passes and one of 1025 gets
  // the 413.
  if (cap == 0 || req.body.size() <= cap) return std::nullopt;
  return vt::xhttp::ErrorResponse(413, "Request Entity Too Large");
}

}  // namespace morva::impl::io
