#pragma once

// The HTTP/1.1 client: a transport with a per-host pool of keep-alive connections, proxies from
// the environment and TLS, and the client built on it. Beast stays in client.cc.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/xhttp/address_guard.h"
#include "pkg/xhttp/http.h"
#include "pkg/xhttp/proxy.h"

struct ssl_ctx_st;
struct ssl_st;

namespace vt::xhttp {

// The body of a streamed answer (Request::stream_response). Read by one task at a time.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // At least one byte and at most len, or core::ErrEOF() after the last one. A failed read of
  // the connection carries its system error code (core::SystemErrorPayload); an answer that
  // ends before its declared length fails with core::ErrUnexpectedEOF().
  virtual core::Task<core::Result<size_t>> Read(core::Context ctx, char* p, size_t len) = 0;
  // Gives the connection back for reuse when the body was read to its end, closes it
  // otherwise. Safe to call more than once; the destructor calls it.
  virtual void Close() = 0;
};

// Sends one request and reads the whole answer into memory (or, with stream_response, its
// header only). The call fails only when no answer header arrived; a body that could not be read
// whole is reported in Response::body_error.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual core::Task<core::Result<Response>> RoundTrip(const core::Context& ctx, Request req) = 0;
};

// TLS settings of a client. By default the system trust store verifies the server.
struct TLSClientConfig {
  // A PEM file of trusted roots used instead of the system store.
  std::string ca_file;
  // A PEM client certificate and key, for servers that ask for one.
  std::string cert_file;
  std::string key_file;
};

// 1000 × the usable CPU count, computed on first use: the total idle-connection cap and the
// per-host connection cap of every default transport.
int MaxIdleConns();

struct TransportOptions {
  std::optional<TLSClientConfig> tls;
  // A client context made elsewhere, used as it is in place of `tls`. set_server_name, when
  // given, names the server on each of its connections (handshake and verification) in place of
  // the transport's own naming.
  std::shared_ptr<ssl_ctx_st> ssl_ctx;
  std::function<core::Error(ssl_st*, std::string_view host)> set_server_name;
  // Asked about every address a host name resolved to, before connecting: an error rules the
  // address out, and a dial left with none fails with the first refusal. The addresses are those
  // of the next hop (the proxy, when there is one).
  std::function<core::Error(std::string_view ip, uint16_t port)> dial_guard;
  // None: the proxy settings of the process environment, read once per process.
  std::optional<ProxyConfig> proxy;
  // Plain TCP dialing (http URLs and connections to a proxy).
  core::Duration dial_timeout = std::chrono::seconds(5);
  core::Duration dial_keep_alive = std::chrono::seconds(15);
  // TCP dialing of https URLs, and the TLS handshake, which the request's context does not
  // interrupt.
  core::Duration tls_dial_timeout = std::chrono::seconds(30);
  core::Duration tls_dial_keep_alive = std::chrono::seconds(30);
  core::Duration tls_handshake_timeout = std::chrono::seconds(5);
  int max_idle_conns = 0;  // 0: MaxIdleConns()
  int max_idle_conns_per_host = 6500;
  int max_conns_per_host = 0;  // 0: MaxIdleConns(); beyond it a request waits
  core::Duration idle_conn_timeout = std::chrono::seconds(90);
  // Read buffer of each connection.
  size_t read_buffer_size = 256 * 1024;
};

class Transport : public RoundTripper {
 public:
  explicit Transport(TransportOptions opts = {});
  ~Transport() override;

  core::Task<core::Result<Response>> RoundTrip(const core::Context& ctx, Request req) override;

  const TransportOptions& options() const;
  // Idle connections kept now, over all hosts (tests).
  int IdleConnCount() const;
  // Closes every idle connection.
  void CloseIdleConnections();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

struct ClientOpts {
  bool should_add_tracing = false;
  bool should_compress_request = false;
  bool should_request_compressed_response = false;
};

// A client over a transport. It has no time limit of its own: the context bounds each call.
// Redirects are not followed.
class Client {
 public:
  explicit Client(std::shared_ptr<RoundTripper> transport);

  // Errors read like `Post "http://host/path": <cause>`, the cause attached.
  core::Task<core::Result<Response>> Do(const core::Context& ctx, Request req);
  core::Task<core::Result<Response>> Get(const core::Context& ctx, std::string url);
  core::Task<core::Result<Response>> Post(const core::Context& ctx, std::string url,
                                          std::string content_type, std::string body);

  const std::shared_ptr<RoundTripper>& transport() const { return transport_; }

 private:
  std::shared_ptr<RoundTripper> transport_;
};

// Wraps parent with a client span per request ("HTTP <method>"), its trace context injected
// into the request headers by the process propagator; 4xx and 5xx answers mark the span failed.
std::shared_ptr<RoundTripper> NewTracingRoundTripper(std::shared_ptr<RoundTripper> parent);

// The transport of the defaults above, with an optional TLS configuration for its dialer.
std::shared_ptr<Transport> NewDefaultTransport(std::optional<TLSClientConfig> tls = {});
// Each of these makes a new transport with its own connection pool.
std::shared_ptr<Client> NewDefaultClient();
std::shared_ptr<Client> NewDefaultClientFromOpts(ClientOpts opts);
std::shared_ptr<Client> NewDefaultClientWithSmallBuffers(ClientOpts opts);
// Wraps the transport: in the tracing layer with should_add_tracing, and outermost in the gzip
// compression layer (level 1) when either compression option is set.
std::shared_ptr<Client> NewDefaultClientFromTransport(std::shared_ptr<RoundTripper> transport,
                                                      ClientOpts opts);

// GETs url through a client of its own that dials only where `guard` lets it, within `timeout`,
// reading at most `max_bytes` of the body: the body of a 2xx answer, else "GET <url>: unexpected
// status <n>" (or the request's own error).
core::Task<core::Result<std::string>> GuardedGetBody(std::string url, AddressGuard guard,
                                                     core::Duration timeout, int64_t max_bytes);

}  // namespace vt::xhttp
