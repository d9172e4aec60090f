#include "morva/internal/impl/io/websocket_conn.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "morva/internal/httpclient/request_log.h"
#include "morva/internal/impl/io/socket_conn_impl.h"
#include "pkg/core/sprintf.h"
#include "pkg/xhttp/proxy.h"
#include "pkg/xhttp/server_conn.h"
#include "pkg/xhttp/url.h"

namespace morva::impl::io {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

struct WSConn::Impl {
  using Strand = asio::strand<asio::any_io_executor>;
  using Plain = websocket::stream<beast::tcp_stream>;
  using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  // Over the streams of a connection a server handed over.
  using ServerPlain = websocket::stream<vt::xhttp::ServerConn::Plain&>;
  using ServerSecure = websocket::stream<vt::xhttp::ServerConn::Secure&>;

  explicit Impl(Strand s) : strand(std::move(s)), resolver(strand) {}

  Strand strand;
  tcp::resolver resolver;
  std::optional<asio::ssl::context> ssl_ctx;  // outlives `secure`
  std::optional<Plain> plain;
  std::optional<Secure> secure;
  std::shared_ptr<vt::xhttp::ServerConn> server_conn;  // outlives the two below
  std::optional<ServerPlain> server_plain;
  std::optional<ServerSecure> server_secure;
  beast::flat_buffer read_buf;
  bool closed = false;  // CloseNow ran: a dial still under way opens nothing more

  beast::tcp_stream& Lowest() {
    if (server_conn) return server_conn->lowest();
    if (secure) return beast::get_lowest_layer(*secure);
    return beast::get_lowest_layer(*plain);
  }
  bool HasStream() const { return plain || secure || server_plain || server_secure; }
  // Calls f with the websocket stream in use, whichever its type.
  template <class F>
  auto Visit(F&& f) {
    if (secure) return f(*secure);
    if (server_plain) return f(*server_plain);
    if (server_secure) return f(*server_secure);
    return f(*plain);
  }
  void CloseNow() {
    closed = true;
    resolver.cancel();
    if (HasStream()) Lowest().socket().close();
  }
};

namespace {

using ImplPtr = std::shared_ptr<WSConn::Impl>;

// Results handed across co_spawn must be default-constructible.
struct Out {
  Error err;
  WSMessage msg;
};

std::string Quoted(std::string_view s) { return vt::core::Quote(std::string(s)); }

// The URL as an HTTP one (ws is http, wss is https), so the HTTP URL rules parse it.
Result<vt::xhttp::URLParts> ParseWSURL(const std::string& url) {
  std::string_view v = url;
  std::string as_http;
  if (v.size() > 5 && (v.substr(0, 5) == "ws://" || v.substr(0, 5) == "WS://")) {
    as_http = "http://" + std::string(v.substr(5));
  } else if (v.size() > 6 && (v.substr(0, 6) == "wss://" || v.substr(0, 6) == "WSS://")) {
    as_http = "https://" + std::string(v.substr(6));
  } else {
    return vt::core::Errorf("malformed ws or wss URL %s", Quoted(httpclient::RedactURL(url)));
  }
  return vt::xhttp::ParseURL(as_http);
}

template <class WS>
void Configure(WS& ws, const WSDialOptions& opts) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = opts.handshake_timeout;
  t.idle_timeout = opts.idle_timeout;
  t.keep_alive_pings = true;
  ws.set_option(t);
  ws.read_message_max(opts.max_message_bytes);
  auto headers = opts.headers;
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& h : headers) req.set(h.first, h.second);
  }));
}

// Opens the TCP leg to hop (the server or the proxy).
Task<error_code> ConnectTCP(ImplPtr impl, beast::tcp_stream& s, std::string host, uint16_t port) {
  error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  tcp::resolver::results_type eps =
      co_await impl->resolver.async_resolve(host, std::to_string(port), tok);
  if (!ec && impl->closed) ec = asio::error::operation_aborted;
  if (ec) co_return ec;
  co_await s.async_connect(eps, tok);
  if (!ec) KeepFromChildren(s.socket().native_handle());
  co_return ec;
}

// Asks the proxy for a tunnel to target; the answer's header is bounded by the parser's limit.
Task<Error> Tunnel(beast::tcp_stream& s, const vt::xhttp::URLParts& proxy,
                   const vt::xhttp::URLParts& target) {
  error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  http::request<http::empty_body> req{http::verb::connect, target.HostPort(), 11};
  req.set(http::field::host, target.HostPort());
  if (!proxy.userinfo.empty()) {
    req.set(http::field::proxy_authorization, vt::xhttp::BasicCredentials(proxy.userinfo));
  }
  co_await http::async_write(s, req, tok);
  if (ec) co_return vt::core::Errorf("proxy: %v", ec.message());
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  co_await http::async_read_header(s, buf, parser, tok);
  if (ec) co_return vt::core::Errorf("proxy: %v", ec.message());
  unsigned status = parser.get().result_int();
  if (status != 200) co_return vt::core::Errorf("proxy refused the tunnel: %d", status);
  co_return Error();
}

template <class WS>
Task<Error> Handshake(WS& ws, const vt::xhttp::URLParts& u) {
  error_code ec;
  websocket::response_type res;
  co_await ws.async_handshake(res, u.HostHeader(), u.target,
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec == websocket::error::upgrade_declined) {
    co_return vt::core::Errorf("websocket: bad handshake (status %d)", res.result_int());
  }
  if (ec) co_return vt::core::Errorf("websocket: %v", ec.message());
  co_return Error();
}

struct DialPlan {
  vt::xhttp::URLParts target;
  std::optional<vt::xhttp::URLParts> proxy;
  bool tls = false;
};

Result<DialPlan> Plan(const std::string& url, const WSDialOptions& opts) {
  DialPlan p;
  VT_ASSIGN_OR_RETURN(p.target, ParseWSURL(url));
  p.tls = p.target.scheme == "https";
  vt::xhttp::ProxyConfig proxies = opts.proxy_url ? vt::xhttp::ProxyConfig::Always(*opts.proxy_url)
                                                  : vt::xhttp::ProxyConfig::FromEnvironment();
  if (std::optional<std::string> proxy =
          proxies.ProxyFor(p.target.scheme, p.target.host, p.target.port)) {
    Result<vt::xhttp::URLParts> parsed = vt::xhttp::ParseURL(*proxy);
    if (!parsed.ok()) {
      return vt::core::Errorf("invalid proxy address %s: %w", Quoted(httpclient::RedactURL(*proxy)),
                              parsed.error());
    }
    if (parsed->scheme != "http") return Error("proxy with scheme https is not supported");
    p.proxy = *parsed;
  }
  return p;
}

Task<Out> DialOnStrand(ImplPtr impl, DialPlan plan, WSDialOptions opts) {
  Out out;
  const vt::xhttp::URLParts& hop = plan.proxy ? *plan.proxy : plan.target;
  if (plan.tls) {
    if (opts.tls) {
      SSL_CTX_up_ref(opts.tls.get());
      impl->ssl_ctx.emplace(opts.tls.get());
    } else {
      impl->ssl_ctx.emplace(asio::ssl::context::tls_client);
      impl->ssl_ctx->set_default_verify_paths();
      impl->ssl_ctx->set_verify_mode(asio::ssl::verify_peer);
    }
    impl->secure.emplace(impl->strand, *impl->ssl_ctx);
  } else {
    impl->plain.emplace(impl->strand);
  }
  error_code ec = co_await ConnectTCP(impl, impl->Lowest(), hop.host, hop.port);
  if (!ec && impl->closed) ec = asio::error::operation_aborted;
  if (ec) {
    out.err = vt::core::Errorf("dial tcp %v: %v", hop.HostPort(), ec.message());
    co_return out;
  }
  if (plan.proxy) {
    out.err = co_await Tunnel(impl->Lowest(), *plan.proxy, plan.target);
    if (out.err) co_return out;
  }
  if (impl->secure) {
    SSL* ssl = impl->secure->next_layer().native_handle();
    out.err = tls::SetServerName(ssl, plan.target.host);
    if (out.err) co_return out;
    co_await impl->secure->next_layer().async_handshake(
        asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      out.err = vt::core::Errorf("tls: %v", ec.message());
      co_return out;
    }
    Configure(*impl->secure, opts);
    out.err = co_await Handshake(*impl->secure, plan.target);
  } else {
    Configure(*impl->plain, opts);
    out.err = co_await Handshake(*impl->plain, plan.target);
  }
  co_return out;
}

template <class WS>
Task<Out> ReadFrom(WS& ws, beast::flat_buffer& buf) {
  Out out;
  error_code ec;
  buf.clear();
  co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    out.err = vt::core::Errorf("websocket: %v", ec.message());
    co_return out;
  }
  out.msg.type = ws.got_text() ? WSMessageType::kText : WSMessageType::kBinary;
  out.msg.data = beast::buffers_to_string(buf.data());
  buf.consume(buf.size());
  // A large message must not keep its buffer alive between reads.
  if (buf.capacity() > 64 * 1024) buf.shrink_to_fit();
  co_return out;
}

Task<Out> ReadOnStrand(ImplPtr impl) {
  if (impl->closed || !impl->HasStream()) {
    Out out;
    out.err = Error("websocket: connection closed");
    co_return out;
  }
  co_return co_await impl->Visit([&](auto& ws) { return ReadFrom(ws, impl->read_buf); });
}

template <class WS>
Task<Out> WriteTo(WS& ws, WSMessageType type, std::string_view data) {
  Out out;
  error_code ec;
  ws.binary(type == WSMessageType::kBinary);
  co_await ws.async_write(asio::buffer(data.data(), data.size()),
                          asio::redirect_error(asio::use_awaitable, ec));
  if (ec == websocket::error::closed) {
    out.err = ErrWSCloseSent();
  } else if (ec) {
    out.err = vt::core::Errorf("websocket: %v", ec.message());
  }
  co_return out;
}

Task<Out> WriteOnStrand(ImplPtr impl, WSMessageType type, std::string_view data) {
  if (impl->closed || !impl->HasStream()) {
    Out out;
    out.err = ErrWSCloseSent();
    co_return out;
  }
  co_return co_await impl->Visit([&](auto& ws) { return WriteTo(ws, type, data); });
}

template <class WS>
Task<Error> AcceptOn(WS& ws, const http::request<http::empty_body>& req,
                     vt::core::Duration handshake_limit, const WSAcceptOptions& opts) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout =
      handshake_limit > vt::core::Duration(0) ? handshake_limit : kWSHandshakeTimeout;
  t.idle_timeout = opts.idle_timeout;
  t.keep_alive_pings = true;
  ws.set_option(t);
  ws.read_message_max(opts.max_message_bytes);
  error_code ec;
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return vt::core::Errorf("websocket: %v", ec.message());
  co_return Error();
}

Task<Out> AcceptOnStrand(ImplPtr impl, http::request<http::empty_body> req, WSAcceptOptions opts) {
  Out out;
  vt::xhttp::ServerConn& conn = *impl->server_conn;
  if (conn.buffered().size() > 0) {
    // A client may send frames only once the handshake is answered.
    out.err = Error("websocket: data sent before the handshake was answered");
    co_return out;
  }
  if (vt::xhttp::ServerConn::Secure* tls = conn.secure()) {
    impl->server_secure.emplace(*tls);
    out.err = co_await AcceptOn(*impl->server_secure, req, conn.handshake_limit, opts);
  } else {
    impl->server_plain.emplace(*conn.plain());
    out.err = co_await AcceptOn(*impl->server_plain, req, conn.handshake_limit, opts);
  }
  co_return out;
}

// Whether the comma-separated values of the header name hold the token.
bool HasToken(const vt::xhttp::Header& h, std::string_view name, std::string_view token) {
  for (const std::string& v : h.Values(name)) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (beast::iequals(item, token)) return true;
    }
  }
  return false;
}

WSRefusal Refuse(int status, std::string reason) {
  return WSRefusal{status, Error("websocket: " + std::move(reason))};
}

}  // namespace

std::optional<WSRefusal> CheckWSUpgrade(const vt::xhttp::Request& req) {
  if (req.method != "GET") return Refuse(405, "the handshake is not a GET request");
  if (!HasToken(req.header, "Connection", "upgrade")) {
    return Refuse(400, "not a websocket handshake: no 'upgrade' token in 'Connection'");
  }
  if (!HasToken(req.header, "Upgrade", "websocket")) {
    return Refuse(400, "not a websocket handshake: no 'websocket' token in 'Upgrade'");
  }
  if (!HasToken(req.header, "Sec-Websocket-Version", "13")) {
    return Refuse(400, "unsupported version: 13 not found in 'Sec-Websocket-Version'");
  }
  if (req.header.Get("Sec-Websocket-Key").empty()) {
    return Refuse(400, "not a websocket handshake: 'Sec-WebSocket-Key' is missing or blank");
  }
  if (std::optional<std::string> origin = req.header.Find("Origin")) {
    std::string_view o = *origin;
    size_t scheme_end = o.find("://");
    std::string_view host =
        scheme_end == std::string_view::npos ? std::string_view() : o.substr(scheme_end + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (host.empty() || !beast::iequals(host, req.host)) {
      return Refuse(403, "request origin " + Quoted(*origin) + " is not the request's host");
    }
  }
  return std::nullopt;
}

vt::xhttp::Response WSUpgradeResponse(vt::xhttp::Request req, WSAcceptOptions opts,
                                      WSSession session) {
  vt::xhttp::Response r;
  r.hijack = [req = std::move(req), opts,
              session = std::move(session)](std::shared_ptr<vt::xhttp::ServerConn> conn) {
    vt::core::Spawn([](std::shared_ptr<vt::xhttp::ServerConn> conn, vt::xhttp::Request req,
                       WSAcceptOptions opts, WSSession session) -> Task<void> {
      Result<WSConnPtr> ws = co_await WSConn::Accept(std::move(conn), req, opts);
      co_await session(std::move(ws));
    }(std::move(conn), req, opts, session));
  };
  return r;
}

Task<Result<WSConnPtr>> WSConn::Accept(std::shared_ptr<vt::xhttp::ServerConn> conn,
                                       const vt::xhttp::Request& req, WSAcceptOptions opts) {
  http::request<http::empty_body> breq;
  breq.method_string(req.method);
  breq.target(req.target);
  breq.version(11);
  for (const auto& field : req.header.fields()) breq.insert(field.first, field.second);
  auto strand = asio::make_strand(conn->lowest().get_executor());
  auto impl = std::make_shared<Impl>(strand);
  impl->server_conn = std::move(conn);
  auto op =
      asio::co_spawn(strand, AcceptOnStrand(impl, std::move(breq), opts), asio::use_awaitable);
  Out out = co_await std::move(op);
  auto ws = std::make_shared<WSConn>(std::move(impl));
  if (out.err) {
    ws->Close();
    co_return out.err;
  }
  co_return ws;
}

const Error& ErrWSCloseSent() {
  static const Error e("websocket: close sent");
  return e;
}

WSConn::~WSConn() { Close(); }

Task<Result<WSConnPtr>> WSConn::Dial(std::string url, WSDialOptions opts) {
  Result<DialPlan> plan = Plan(url, opts);
  if (!plan.ok()) co_return plan.error();
  auto impl = std::make_shared<Impl>(asio::make_strand(vt::core::Executor::Default().executor()));
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<vt::core::Timer> timer =
      opts.clock->AfterFunc(opts.handshake_timeout, [impl, timed_out] {
        timed_out->store(true);
        asio::post(impl->strand, [impl] { impl->CloseNow(); });
      });
  auto strand = impl->strand;
  Task<Out> body = DialOnStrand(impl, std::move(*plan), std::move(opts));
  auto op = asio::co_spawn(strand, std::move(body), asio::use_awaitable);
  Out out = co_await std::move(op);
  timer->Stop();
  if (timed_out->load()) {
    co_return vt::core::Errorf("dial %s: i/o timeout", Quoted(httpclient::RedactURL(url)));
  }
  if (out.err) {
    auto conn = std::make_shared<WSConn>(std::move(impl));
    conn->Close();
    co_return out.err;
  }
  co_return std::make_shared<WSConn>(std::move(impl));
}

Task<Result<WSMessage>> WSConn::Read() {
  ImplPtr impl = impl_;
  auto strand = impl->strand;
  Task<Out> body = ReadOnStrand(impl);
  auto op = asio::co_spawn(strand, std::move(body), asio::use_awaitable);
  Out out = co_await std::move(op);
  if (out.err) co_return out.err;
  co_return std::move(out.msg);
}

Task<Error> WSConn::Write(WSMessageType type, std::string_view data) {
  ImplPtr impl = impl_;
  auto strand = impl->strand;
  Task<Out> body = WriteOnStrand(impl, type, data);
  auto op = asio::co_spawn(strand, std::move(body), asio::use_awaitable);
  Out out = co_await std::move(op);
  co_return out.err;
}

void WSConn::Close() {
  ImplPtr impl = impl_;
  if (!impl) return;
  asio::post(impl->strand, [impl] { impl->CloseNow(); });
}

}  // namespace morva::impl::io
