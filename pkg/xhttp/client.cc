#include "pkg/xhttp/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "pkg/core/sprintf.h"
#include "pkg/core/system_error.h"
#include "pkg/runtime/cpu.h"
#include "pkg/xhttp/compression.h"
#include "pkg/xhttp/guarded_client.h"
#include "pkg/xhttp/string_body.h"
#include "pkg/xhttp/url.h"
#include "pkg/xhttp/write_now.h"
#include "pkg/xnet/ip.h"

namespace vt::xhttp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

int MaxIdleConns() {
  static const int n = 1000 * std::max(1, runtime::NumVCPU());
  return n;
}

namespace {

using Strand = asio::strand<asio::any_io_executor>;

constexpr uint32_t kMaxResponseHeaderBytes = 10 << 20;
// The most a connection's read buffer holds. Body bytes pass through it, but a header, a
// chunk-size line and a trailer must each be in it whole before they are parsed: this bounds
// framing that never ends, which no body cap counts. The room above the header cap lets an
// oversized header fail as one.
constexpr size_t kMaxConnBufferBytes = kMaxResponseHeaderBytes + (64 << 10);

// The system's trusted roots, read once for each value of the variables that name them
// (SSL_CERT_FILE, SSL_CERT_DIR) and shared by every transport that trusts them: parsing the
// bundle takes tens of milliseconds, which each new transport would otherwise spend before its
// first request, https or not. Null when no store could be made.
X509_STORE* SystemRoots() {
  auto env = [](const char* name) {
    const char* v = getenv(name);
    return v ? std::string(v) : std::string();
  };
  std::pair<std::string, std::string> key(env(X509_get_default_cert_file_env()),
                                          env(X509_get_default_cert_dir_env()));
  static std::mutex mu;
  // Never destroyed, nor the stores in it: transports may still be in use as the process exits.
  static auto* stores = new std::map<std::pair<std::string, std::string>, X509_STORE*>();
  std::lock_guard lock(mu);
  auto it = stores->find(key);
  if (it != stores->end()) return it->second;
  X509_STORE* s = X509_STORE_new();
  if (s && X509_STORE_set_default_paths(s) != 1) ERR_clear_error();
  if (s) stores->emplace(std::move(key), s);
  return s;
}

core::Error ErrFromCode(const error_code& ec) {
  if (ec == beast::error::timeout) return core::Error("i/o timeout");
  if (ec == http::error::body_limit) return ErrBodyTooLarge();
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return core::ErrEOF();
  if (ec == http::error::partial_message) return core::ErrUnexpectedEOF();
  // Only a chunk-size line or a trailer outgrows the buffer: the header cap is below its size.
  if (ec == http::error::buffer_overflow) {
    return core::Errorf("http: chunk framing larger than %d bytes",
                        static_cast<int64_t>(kMaxResponseHeaderBytes));
  }
  // Socket errors keep their code, so that callers can tell a reset connection from the rest.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return core::SystemError(ec.message(), ec.value(), ec.category().name());
  }
  return core::Error(ec.message());
}

struct Conn;
using ConnPtr = std::shared_ptr<Conn>;

// One connection to a server or proxy. Its operations run on its strand.
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(asio::any_io_executor ex) : strand(asio::make_strand(ex)), resolver(strand) {}

  Strand strand;
  tcp::resolver resolver;
  std::optional<beast::tcp_stream> tcp_stream;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_stream;
  beast::flat_buffer buffer{kMaxConnBufferBytes};
  std::string key;
  // The head of the request being written; its room is kept for the next.
  std::string head;
  core::TimePoint idle_since{};
  bool reused = false;
  // Whether the last answer allows another request on this connection.
  bool keep_alive = false;
  // The last answer's body is being streamed: the body reader gives the connection back.
  bool streaming = false;

  // Strand-only state of cancellation by the request's context.
  bool aborted = false;
  bool abort_suppressed = false;
  bool abort_pending = false;

  beast::tcp_stream& lowest() {
    return tls_stream ? beast::get_lowest_layer(*tls_stream) : *tcp_stream;
  }
  bool has_socket() { return tls_stream || tcp_stream; }

  void Abort() {
    if (abort_suppressed) {
      abort_pending = true;
      return;
    }
    aborted = true;
    resolver.cancel();
    if (has_socket()) {
      error_code ignore;
      lowest().socket().shutdown(tcp::socket::shutdown_both, ignore);
      lowest().socket().close(ignore);
    }
  }

  // Cancellation of an exchange that the request's own task runs on a kept connection, off the
  // strand: the context's end shuts the socket down, a kernel call that is safe from any thread
  // and fails the operation in progress. The mutex orders it before the exchange's end, after
  // which the socket may be closed or carry another request.
  std::mutex direct_mu;
  bool direct_active = false;
  bool direct_aborted = false;
  // The time limit of that exchange (Request::timeout), under direct_mu. One timer per
  // connection watches it and is armed again only when a limit comes closer than the time it
  // waits for: a later limit is taken up when it fires, so that an exchange that ends within
  // its limit, as nearly all do, costs no timer operation.
  core::TimePoint direct_limit = core::TimePoint::max();
  bool direct_timed_out = false;
  std::optional<asio::steady_timer> watch;
  core::TimePoint watch_at{};
  bool watch_armed = false;

  // The registration on the end of the context that the last direct exchange ran under, kept
  // for the next ones: a writer sends request after request under one context, and registering
  // on it for each would take the lock of its event, which every sender shares, twice a request.
  // It holds the connection weakly and aborts only an exchange in progress under the context it
  // was made for (watch_gen, under direct_mu, names that context).
  std::optional<core::Event> watched_ctx;
  core::Registration watched_reg;
  uint64_t watch_gen = 0;

  // Before an exchange, by the task that runs it: its context's end aborts it from now on.
  void WatchContext(const core::Context& ctx) {
    std::optional<core::Event> done;
    if (ctx.CanEnd()) done = ctx.Done();
    if (done && watched_ctx && watched_ctx->SameAs(*done)) return;
    uint64_t gen;
    {
      std::lock_guard lock(direct_mu);
      // The callback of the context watched so far, even one already running, does nothing now.
      gen = ++watch_gen;
    }
    watched_reg.Reset();
    watched_ctx = done;
    if (!done) return;
    watched_reg = ctx.OnDone([weak = weak_from_this(), gen] {
      if (ConnPtr c = weak.lock()) c->AbortDirect(gen);
    });
  }

  void AbortDirect(uint64_t gen) {
    std::lock_guard lock(direct_mu);
    if (!direct_active || gen != watch_gen || !has_socket()) return;
    direct_aborted = true;
    ::shutdown(lowest().socket().native_handle(), SHUT_RDWR);
  }

  // Under direct_mu, with the exchange active: limits it to `at`.
  void LimitDirect(core::TimePoint at) {
    direct_limit = at;
    if (watch_armed && watch_at <= at) return;
    ArmWatch(at);
  }

  void ArmWatch(core::TimePoint at) {
    if (!watch) watch.emplace(strand.get_inner_executor());
    watch_armed = true;
    watch_at = at;
    watch->expires_at(at);
    watch->async_wait([weak = weak_from_this(), at](const error_code& ec) {
      ConnPtr c = weak.lock();
      if (!c) return;
      std::lock_guard lock(c->direct_mu);
      // A wait replaced by a newer one leaves the verdict to that one.
      if (c->watch_at != at) return;
      c->watch_armed = false;
      if (ec == asio::error::operation_aborted) return;
      if (!c->direct_active || c->direct_limit == core::TimePoint::max()) return;
      if (std::chrono::steady_clock::now() < c->direct_limit) {
        c->ArmWatch(c->direct_limit);
        return;
      }
      c->direct_timed_out = true;
      c->direct_aborted = true;
      if (c->has_socket()) ::shutdown(c->lowest().socket().native_handle(), SHUT_RDWR);
    });
  }

  void CloseNow() {
    if (!has_socket()) return;
    error_code ignore;
    lowest().socket().close(ignore);
  }

  // True when the server has closed (or written to) the connection while it sat idle.
  bool LooksStale() {
    if (!has_socket() || !lowest().socket().is_open()) return true;
    char b;
    ssize_t n = ::recv(lowest().socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    // Bytes on an idle plain connection break the protocol; on TLS they may be session tickets.
    if (n > 0) return !tls_stream;
    return !(errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

// How long a connection may have sat idle and still be reused without checking that its server
// has not closed it.
constexpr core::Duration kFreshIdle = std::chrono::milliseconds(10);

// Methods whose repetition has the effect of one request.
bool Repeatable(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
         method == "PUT" || method == "DELETE";
}

core::Error AnswerTooLarge(int64_t cap) {
  return core::Errorf("answer larger than %d bytes: %w", cap, ErrBodyTooLarge());
}

void SetKeepAlive(tcp::socket& s, core::Duration period) {
  int fd = s.native_handle();
  int on = 1;
  int secs = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(period).count());
  if (secs < 1) secs = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// Where a request goes: the server itself or a proxy in front of it.
struct Route {
  URLParts target;
  std::optional<URLParts> proxy;
  std::string key;
  bool tunnel() const { return proxy && target.scheme == "https"; }
  bool absolute_form() const { return proxy && target.scheme == "http"; }
};

// A request's time limit as a context derived from the caller's, made on first use and
// cancelled with this holder; without a limit, the caller's context itself.
class DeadlineContext {
 public:
  DeadlineContext(const core::Context& parent, std::optional<core::TimePoint> deadline)
      : ctx_(parent), deadline_(deadline) {}
  DeadlineContext(const DeadlineContext&) = delete;
  DeadlineContext& operator=(const DeadlineContext&) = delete;
  ~DeadlineContext() {
    if (cancel_) cancel_();
  }

  const core::Context& Get() {
    if (deadline_ && !cancel_) {
      auto [ctx, cancel] = core::WithDeadline(ctx_, *deadline_);
      ctx_ = std::move(ctx);
      cancel_ = std::move(cancel);
    }
    return ctx_;
  }

 private:
  core::Context ctx_;
  std::optional<core::TimePoint> deadline_;
  core::CancelFunc cancel_;
};

}  // namespace

class Transport::Impl : public std::enable_shared_from_this<Transport::Impl> {
 public:
  explicit Impl(TransportOptions opts) : opts_(std::move(opts)), ssl_(NewContext(opts_)) {
    if (opts_.max_idle_conns <= 0) opts_.max_idle_conns = MaxIdleConns();
    if (opts_.max_conns_per_host <= 0) opts_.max_conns_per_host = MaxIdleConns();
    if (!opts_.proxy) {
      static const ProxyConfig env = ProxyConfig::FromEnvironment();
      opts_.proxy = env;
    }
    if (opts_.ssl_ctx) return;
    error_code ec;
    ssl_.set_verify_mode(ssl::verify_peer);
    if (opts_.tls && !opts_.tls->ca_file.empty()) {
      ssl_.load_verify_file(opts_.tls->ca_file, ec);
      if (ec) tls_setup_error_ = core::Errorf("loading CA file: %s", ec.message());
    } else if (X509_STORE* roots = SystemRoots()) {
      SSL_CTX_set1_cert_store(ssl_.native_handle(), roots);
    } else {
      ssl_.set_default_verify_paths(ec);
    }
    if (opts_.tls && !opts_.tls->cert_file.empty()) {
      ssl_.use_certificate_chain_file(opts_.tls->cert_file, ec);
      if (!ec) ssl_.use_private_key_file(opts_.tls->key_file, ssl::context::pem, ec);
      if (ec) tls_setup_error_ = core::Errorf("loading client certificate: %s", ec.message());
    }
  }

  ~Impl() { CloseIdle(); }

  // The given context (the asio context then holds a reference of its own) or a new one.
  static ssl::context NewContext(const TransportOptions& opts) {
    if (!opts.ssl_ctx) return ssl::context(ssl::context::tls_client);
    SSL_CTX_up_ref(opts.ssl_ctx.get());
    return ssl::context(opts.ssl_ctx.get());
  }

  const TransportOptions& options() const { return opts_; }

  // `keep` holds the transport for the call's length.
  core::Task<core::Result<Response>> RoundTrip(std::shared_ptr<Impl> keep, core::Context ctx,
                                               Request req) {
    (void)keep;
    if (ctx.IsDone()) co_return ctx.Err();
    VT_CO_RETURN_IF_ERROR(CheckHeaderFields(req.header));
    VT_CO_ASSIGN_OR_RETURN(std::shared_ptr<const Route> route_ptr, RouteFor(req.url));
    const Route& route = *route_ptr;
    std::optional<core::TimePoint> deadline;
    if (req.timeout > core::Duration(0)) deadline = std::chrono::steady_clock::now() + req.timeout;
    // The request's time limit as a context, made only on the paths that wait on one (a full
    // pool, a dial); an exchange on a kept connection is watched by the connection's timer.
    DeadlineContext bounded(ctx, deadline);
    for (int attempt = 0;; ++attempt) {
      ConnPtr conn = TryGetConn(route);
      if (!conn) {
        VT_CO_ASSIGN_OR_RETURN(conn, co_await GetConn(bounded.Get(), route));
      }
      bool got_bytes = false;
      core::Result<Response> result = core::Error();
      if (conn->has_socket()) {
        // A kept connection: the exchange runs on this task, sparing two hand-overs between
        // threads per request.
        result = co_await ExchangeDirect(ctx, conn, route, req, got_bytes, deadline);
      } else {
        const core::Context& dial_ctx = bounded.Get();
        auto exchange = [&]() -> core::Task<core::Result<Response>> {
          VT_CO_RETURN_IF_ERROR(co_await Dial(dial_ctx, *conn, route));
          co_return co_await Exchange(*conn, route, req, got_bytes);
        };
        result = co_await RunOnConn(dial_ctx, conn, exchange);
      }
      bool reused = conn->reused;
      if (!result.ok()) {
        Discard(conn);
        // A kept connection that the server closed before answering (most often one it closed
        // while idle as the request went out): send once more on a new one, for a request that
        // may be repeated; the server may have acted on any other before closing.
        if (reused && !got_bytes && attempt == 0 && Repeatable(req.method) && !ctx.IsDone() &&
            !(deadline && std::chrono::steady_clock::now() >= *deadline) &&
            (core::Is(result.error(), core::ErrEOF()) ||
             core::Is(result.error(), core::ErrUnexpectedEOF()) ||
             result.error().message().find("reset") != std::string::npos ||
             result.error().message().find("Broken pipe") != std::string::npos)) {
          continue;
        }
        co_return result.error();
      }
      co_return std::move(result).value();
    }
  }

  int IdleCount() const {
    std::lock_guard lock(mu_);
    return total_idle_;
  }

  void CloseIdle() {
    std::vector<ConnPtr> closing;
    {
      std::lock_guard lock(mu_);
      for (auto& [key, host] : hosts_) {
        for (auto& c : host.idle) closing.push_back(c);
        host.open -= static_cast<int>(host.idle.size());
        host.idle.clear();
      }
      total_idle_ = 0;
    }
    // Idle connections have no operation in flight, so they are closed here and now: a close
    // posted to their strands could still be running while the process exits.
    for (auto& c : closing) c->CloseNow();
  }

 private:
  struct HostState {
    std::deque<ConnPtr> idle;
    int open = 0;
    std::deque<std::shared_ptr<core::detail::WaitState>> waiters;
  };

  // The route of the URL that this thread last sent to through this transport, kept: most
  // senders use one URL throughout.
  core::Result<std::shared_ptr<const Route>> RouteFor(const std::string& url) {
    struct Last {
      uint64_t transport = 0;
      std::string url;
      std::shared_ptr<const Route> route;
    };
    thread_local Last last;
    if (last.transport == id_ && last.url == url) return last.route;
    VT_ASSIGN_OR_RETURN(Route made, MakeRoute(url));
    auto route = std::make_shared<const Route>(std::move(made));
    last.transport = id_;
    last.url = url;
    last.route = route;
    return route;
  }

  core::Result<Route> MakeRoute(const std::string& url) {
    VT_ASSIGN_OR_RETURN(URLParts target, ParseURL(url));
    Route r;
    r.target = target;
    if (auto p = opts_.proxy->ProxyFor(target.scheme, target.host, target.port)) {
      auto parsed = ParseURL(*p);
      if (!parsed.ok())
        return core::Errorf("invalid proxy address %s: %w", core::Quote(*p), parsed.error());
      r.proxy = *parsed;
    }
    if (!r.proxy) {
      r.key = target.scheme + "|" + target.HostPort();
    } else if (r.tunnel()) {
      r.key =
          "proxy|" + r.proxy->scheme + "|" + r.proxy->HostPort() + "|https|" + target.HostPort();
    } else {
      r.key = "proxy|" + r.proxy->scheme + "|" + r.proxy->HostPort() + "|http";
    }
    return r;
  }

  // An idle connection, or a new unconnected one with a slot reserved for it.
  core::Task<core::Result<ConnPtr>> GetConn(const core::Context& ctx, const Route& route) {
    for (;;) {
      if (ConnPtr got = TryGetConn(route)) co_return got;
      core::Error e = co_await WaitForConn(ctx, route.key);
      if (e) co_return e;
    }
  }

  // Takes an idle connection or reserves a slot for a new one; null at the per-host cap. The
  // look at whether an idle connection went stale is a system call, made outside the lock that
  // every request and every returned connection of the transport takes.
  ConnPtr TryGetConn(const Route& route) {
    const core::TimePoint now = core::SystemClock().Now();
    for (;;) {
      ConnPtr got;
      bool expired = false;
      {
        std::lock_guard lock(mu_);
        HostState& host = hosts_[route.key];
        if (host.idle.empty()) {
          if (host.open >= opts_.max_conns_per_host) return nullptr;
          ++host.open;
          got = std::make_shared<Conn>(core::Executor::Default().executor());
          got->key = route.key;
          got->buffer.reserve(std::min(opts_.read_buffer_size, kMaxConnBufferBytes));
          return got;
        }
        got = std::move(host.idle.back());
        host.idle.pop_back();
        --total_idle_;
        expired = now - got->idle_since > opts_.idle_conn_timeout;
      }
      // Taken out of the idle list, the connection is this request's alone: nothing else reads
      // or closes its socket meanwhile. One that came back a moment ago is taken without asking
      // the socket (a system call a request under load): a server that closed it since fails
      // the send before anything was read, which is sent once more on a new connection.
      if (!expired && (now - got->idle_since < kFreshIdle || !got->LooksStale())) return got;
      Discard(got);
    }
  }

  // Waits until a connection of the host comes back or closes, or the context ends.
  core::Task<core::Error> WaitForConn(const core::Context& ctx, std::string key) {
    // Named first: GCC 12 destroys a lambda written inside a co_await expression twice. The
    // wait may complete on another thread, and this callback's storage go away, as soon as it
    // is published; so everything used afterwards is copied onto the stack first.
    std::function<void(const std::shared_ptr<core::detail::WaitState>&)> arm =
        [this, key, ctx](const std::shared_ptr<core::detail::WaitState>& st_in) {
          auto st = st_in;
          Impl* self = this;
          core::Context c = ctx;
          std::string host_key = key;
          st->Keep(c.OnDone([st, c] { st->Complete(c.Err()); }));
          if (st->done()) return;
          std::lock_guard lock(self->mu_);
          HostState& host = self->hosts_[host_key];
          if (!host.idle.empty() || host.open < self->opts_.max_conns_per_host) {
            st->Complete({});
            return;
          }
          host.waiters.push_back(st);
        };
    co_return co_await core::AwaitSignal(std::move(arm));
  }

  void WakeOne(HostState& host) {
    while (!host.waiters.empty()) {
      auto w = host.waiters.front();
      host.waiters.pop_front();
      if (w->Complete({})) return;
    }
  }

  void Put(const ConnPtr& c) {
    std::lock_guard lock(mu_);
    HostState& host = hosts_[c->key];
    if (total_idle_ >= opts_.max_idle_conns ||
        static_cast<int>(host.idle.size()) >= opts_.max_idle_conns_per_host) {
      --host.open;
      asio::post(c->strand, [c] { c->CloseNow(); });
    } else {
      c->idle_since = core::SystemClock().Now();
      c->reused = true;
      host.idle.push_back(c);
      ++total_idle_;
    }
    WakeOne(host);
  }

  void Discard(const ConnPtr& c) {
    {
      std::lock_guard lock(mu_);
      HostState& host = hosts_[c->key];
      --host.open;
      WakeOne(host);
    }
    asio::post(c->strand, [c] { c->CloseNow(); });
  }

  // Runs fn on the connection's strand; the context's end aborts the connection's operations.
  template <class F>
  core::Task<core::Result<Response>> RunOnConn(const core::Context& ctx, const ConnPtr& conn,
                                               F fn) {
    // Wrapped in an optional: values handed across co_spawn must be default-constructible.
    auto body = [&, conn]() -> core::Task<std::optional<core::Result<Response>>> {
      conn->aborted = false;
      conn->keep_alive = false;
      conn->streaming = false;
      core::Registration reg =
          ctx.OnDone([conn] { asio::post(conn->strand, [conn] { conn->Abort(); }); });
      auto r = co_await fn();
      reg.Reset();
      co_return Aborted(ctx, *conn, std::move(r));
    };
    core::Result<Response> result =
        *co_await asio::co_spawn(conn->strand, std::move(body), asio::use_awaitable);
    Settle(conn, result);
    co_return result;
  }

  // Runs an exchange on a connected, kept connection from the calling task; the context's end,
  // or the deadline passing, shuts the connection down.
  core::Task<core::Result<Response>> ExchangeDirect(const core::Context& ctx, const ConnPtr& conn,
                                                    const Route& route, const Request& req,
                                                    bool& got_bytes,
                                                    std::optional<core::TimePoint> deadline) {
    conn->aborted = false;
    conn->keep_alive = false;
    conn->streaming = false;
    conn->WatchContext(ctx);
    {
      std::lock_guard lock(conn->direct_mu);
      conn->direct_active = true;
      conn->direct_aborted = false;
      conn->direct_timed_out = false;
      if (deadline) conn->LimitDirect(*deadline);
      // A context that ended before the exchange became active found nothing to abort.
      if (ctx.IsDone()) {
        conn->direct_aborted = true;
        ::shutdown(conn->lowest().socket().native_handle(), SHUT_RDWR);
      }
    }
    core::Result<Response> r = co_await Exchange(*conn, route, req, got_bytes);
    bool timed_out = false;
    {
      std::lock_guard lock(conn->direct_mu);
      conn->direct_active = false;
      conn->direct_limit = core::TimePoint::max();
      conn->aborted = conn->direct_aborted;
      timed_out = conn->direct_timed_out;
    }
    r = Aborted(ctx, *conn, std::move(r), timed_out);
    Settle(conn, r);
    co_return r;
  }

  // An exchange cut short by the context, or by the request's deadline, reports the context's
  // error (the deadline's), and its connection is not kept.
  static core::Result<Response> Aborted(const core::Context& ctx, Conn& conn,
                                        core::Result<Response> r, bool timed_out = false) {
    if (conn.aborted) {
      conn.keep_alive = false;
      core::Error cause = ctx.Err();
      if (!cause && timed_out) cause = core::ErrDeadlineExceeded();
      if (!r.ok() && cause) return cause;
      if (r.ok() && r->body_error && cause) r->body_error = cause;
    }
    return r;
  }

  // Gives the connection of a finished exchange back, or closes it; a streamed body gives it back
  // itself, and a failed exchange is discarded by the caller.
  void Settle(const ConnPtr& conn, const core::Result<Response>& result) {
    if (!result.ok() || conn->streaming) return;
    if (result->body_error || !conn->keep_alive) {
      Discard(conn);
    } else {
      Put(conn);
    }
  }

  using BufferParser = http::response_parser<http::buffer_body>;

  struct ReadStep {
    size_t n = 0;
    error_code ec;
    bool done = false;
    bool keep_alive = false;
    bool aborted = false;
  };

  // Reads at least one byte of a streamed body into p, unless the body ends or fails first. Runs
  // on the connection's strand; the context's end aborts the connection.
  static core::Task<ReadStep> ReadSome(ConnPtr c, BufferParser* parser, core::Context ctx, char* p,
                                       size_t len) {
    ReadStep out;
    c->aborted = false;
    core::Registration reg = ctx.OnDone([c] { asio::post(c->strand, [c] { c->Abort(); }); });
    while (out.n == 0 && !parser->is_done()) {
      auto& b = parser->get().body();
      b.data = p;
      b.size = len;
      b.more = true;
      error_code ec;
      if (c->tls_stream) {
        co_await http::async_read_some(*c->tls_stream, c->buffer, *parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await http::async_read_some(*c->tcp_stream, c->buffer, *parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
      }
      out.n = len - parser->get().body().size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        out.ec = ec;
        break;
      }
    }
    reg.Reset();
    out.aborted = c->aborted;
    out.done = parser->is_done();
    if (out.done) out.keep_alive = parser->get().keep_alive() && !parser->need_eof();
    co_return out;
  }

  // The body of a streamed answer over the connection it arrives on; without a connection, an
  // empty body.
  class StreamBody final : public BodyReader {
   public:
    StreamBody() : done_(true) {}
    StreamBody(std::shared_ptr<Impl> transport, ConnPtr conn, std::unique_ptr<BufferParser> parser,
               int64_t cap)
        : transport_(std::move(transport)),
          conn_(std::move(conn)),
          parser_(std::move(parser)),
          cap_(cap) {}
    ~StreamBody() override { Close(); }

    core::Task<core::Result<size_t>> Read(core::Context ctx, char* p, size_t len) override {
      if (err_) co_return err_;
      if (done_) co_return core::ErrEOF();
      if (!conn_) co_return core::Error("http: read on a closed body");
      if (len == 0) co_return size_t{0};
      ConnPtr conn = conn_;
      ReadStep step = co_await asio::co_spawn(
          conn->strand, ReadSome(conn, parser_.get(), ctx, p, len), asio::use_awaitable);
      if (step.ec) {
        if (step.aborted && ctx.Err()) {
          err_ = ctx.Err();
        } else if (step.ec == http::error::body_limit) {
          err_ = AnswerTooLarge(cap_);
        } else {
          err_ = ErrFromCode(step.ec);
        }
        Release(false);
      } else if (step.done) {
        done_ = true;
        Release(step.keep_alive && !step.aborted);
      }
      if (step.n > 0) co_return step.n;
      if (err_) co_return err_;
      co_return core::ErrEOF();
    }

    void Close() override { Release(false); }

   private:
    // Gives the connection back (reusable only after a whole body) or closes it.
    void Release(bool reusable) {
      if (!conn_) return;
      ConnPtr c = std::move(conn_);
      conn_.reset();
      c->streaming = false;
      if (reusable) {
        c->keep_alive = true;
        transport_->Put(c);
      } else {
        transport_->Discard(c);
      }
      parser_.reset();
    }

    std::shared_ptr<Impl> transport_;
    ConnPtr conn_;
    std::unique_ptr<BufferParser> parser_;
    int64_t cap_ = 0;
    bool done_ = false;
    core::Error err_;
  };

  core::Task<core::Error> Dial(const core::Context& ctx, Conn& c, const Route& route) {
    const URLParts& hop = route.proxy ? *route.proxy : route.target;
    bool tls_target = route.target.scheme == "https";
    // The TCP leg to an https server uses the TLS dialer's limits; a proxy leg is plain.
    bool tls_dialer = tls_target && !route.proxy;
    core::Duration timeout = tls_dialer ? opts_.tls_dial_timeout : opts_.dial_timeout;
    core::Duration keep_alive = tls_dialer ? opts_.tls_dial_keep_alive : opts_.dial_keep_alive;
    std::string addr = hop.HostPort();

    error_code ec;
    auto results = co_await c.resolver.async_resolve(hop.host, std::to_string(hop.port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return core::Errorf("dial tcp: lookup %s: %s", hop.host, ec.message());
    std::vector<tcp::endpoint> endpoints;
    core::Error refused;
    for (const auto& entry : results) {
      tcp::endpoint ep = entry.endpoint();
      if (opts_.dial_guard) {
        core::Error e = opts_.dial_guard(ep.address().to_string(), ep.port());
        if (e) {
          if (!refused) refused = e;
          continue;
        }
      }
      endpoints.push_back(ep);
    }
    if (endpoints.empty() && refused) co_return core::Errorf("dial tcp %s: %w", addr, refused);
    c.tcp_stream.emplace(c.strand);
    if (c.aborted) co_return ctx.Err();
    c.tcp_stream->expires_after(timeout);
    co_await c.tcp_stream->async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (c.aborted) co_return ctx.Err();
      co_return core::Errorf("dial tcp %s: %w", addr, ErrFromCode(ec));
    }
    c.tcp_stream->expires_never();
    SetKeepAlive(c.tcp_stream->socket(), keep_alive);

    if (route.proxy && route.proxy->scheme == "https") {
      co_return core::Error("proxy with scheme https is not supported");
    }
    if (route.tunnel()) {
      http::request<http::empty_body> connect{http::verb::connect, route.target.HostPort(), 11};
      connect.set(http::field::host, route.target.HostPort());
      if (!route.proxy->userinfo.empty()) {
        connect.set(http::field::proxy_authorization, BasicCredentials(route.proxy->userinfo));
      }
      co_await http::async_write(*c.tcp_stream, connect,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return core::Errorf("proxyconnect tcp: %w", ErrFromCode(ec));
      http::response_parser<http::empty_body> p;
      p.skip(true);
      co_await http::async_read_header(*c.tcp_stream, c.buffer, p,
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return core::Errorf("proxyconnect tcp: %w", ErrFromCode(ec));
      if (p.get().result_int() != 200) {
        co_return core::Errorf("proxyconnect tcp: %d %s", p.get().result_int(),
                               std::string(p.get().reason()));
      }
    }
    if (!tls_target) co_return core::Error();
    VT_CO_RETURN_IF_ERROR(tls_setup_error_);

    // The handshake runs under its own time limit; the context does not interrupt it.
    c.abort_suppressed = true;
    c.tls_stream.emplace(std::move(*c.tcp_stream), ssl_);
    c.tcp_stream.reset();
    SSL* native = c.tls_stream->native_handle();
    const std::string& host = route.target.host;
    if (opts_.set_server_name) {
      core::Error named = opts_.set_server_name(native, host);
      if (named) {
        c.abort_suppressed = false;
        co_return named;
      }
    } else {
      bool is_ip = xnet::IP::Parse(host).has_value();
      if (!is_ip) SSL_set_tlsext_host_name(native, host.c_str());
      X509_VERIFY_PARAM* param = SSL_get0_param(native);
      if (is_ip) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
      }
    }
    beast::get_lowest_layer(*c.tls_stream).expires_after(opts_.tls_handshake_timeout);
    co_await c.tls_stream->async_handshake(ssl::stream_base::client,
                                           asio::redirect_error(asio::use_awaitable, ec));
    beast::get_lowest_layer(*c.tls_stream).expires_never();
    c.abort_suppressed = false;
    if (ec == beast::error::timeout) co_return core::Error("TLS handshake timeout");
    if (ec) co_return core::Errorf("tls: %s", ec.message());
    if (c.abort_pending) {
      c.abort_pending = false;
      c.Abort();
      co_return ctx.Err();
    }
    co_return core::Error();
  }

  // The request line and header fields of req as sent on the route, into out: the Host field
  // first (the request's own, else the URL's), the request's fields in their order except those
  // the transport sets itself, the proxy's credentials for a request through a plain proxy, and
  // the body's length for a body or a method that takes one.
  static void WriteHead(std::string& out, const Route& route, const Request& req) {
    const bool proxy_auth = route.absolute_form() && !route.proxy->userinfo.empty();
    auto field = [&out](std::string_view name, std::string_view value) {
      out.append(name).append(": ").append(value).append("\r\n");
    };
    out.clear();
    out.append(req.method).append(" ");
    if (route.absolute_form()) {
      out.append(route.target.scheme).append("://").append(route.target.HostHeader());
    }
    out.append(route.target.target).append(" HTTP/1.1\r\n");
    std::string host = req.header.Get("Host");
    field("Host", host.empty() ? route.target.HostHeader() : host);
    for (const auto& [name, value] : req.header.fields()) {
      if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding") continue;
      if (proxy_auth && name == "Proxy-Authorization") continue;
      field(name, value);
    }
    if (proxy_auth) field("Proxy-Authorization", BasicCredentials(route.proxy->userinfo));
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      char digits[24];
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, req.body.size());
      (void)ec;
      field("Content-Length", std::string_view(digits, static_cast<size_t>(end - digits)));
    }
    out.append("\r\n");
  }

  template <class Stream>
  core::Task<core::Result<Response>> ExchangeOn(Stream& stream, Conn& c, const Route& route,
                                                const Request& req, bool& got_bytes) {
    // The head is written into the connection's own buffer, whose room stays from one request to
    // the next, and the body from the request's own bytes, not copied: no allocation a request.
    WriteHead(c.head, route, req);
    std::array<asio::const_buffer, 2> out{asio::buffer(c.head),
                                          asio::buffer(req.body.data(), req.body.size())};
    error_code ec;
    size_t sent = 0;
    if (!WriteBuffersNow(stream, out, ec, sent)) {
      beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(out);
      rest.consume(sent);
      co_await asio::async_write(stream, rest, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return ErrFromCode(ec);

    std::optional<http::response_parser<CappedStringBody>> p;
    // Interim answers (1xx) are charged to the header cap of the answer that follows them.
    uint32_t header_left = kMaxResponseHeaderBytes;
    for (;;) {
      p.emplace();
      p->header_limit(header_left);
      // The answer's size is checked once its header is in, so that an oversized answer still
      // reports its status.
      p->body_limit(boost::none);
      if (req.method == "HEAD") p->skip(true);
      size_t before = c.buffer.size();
      size_t used = co_await http::async_read_header(stream, c.buffer, *p,
                                                     asio::redirect_error(asio::use_awaitable, ec));
      if (c.buffer.size() != before || p->got_some()) got_bytes = true;
      if (ec) {
        if (ec == http::error::end_of_stream && !got_bytes) co_return core::ErrEOF();
        co_return ErrFromCode(ec);
      }
      int status = p->get().result_int();
      if (status >= 100 && status < 200 && status != 101) {
        header_left -= static_cast<uint32_t>(std::min<size_t>(used, header_left));
        continue;
      }
      break;
    }
    Response resp;
    resp.status = p->get().result_int();
    // The fields are counted first: the list then grows once, not field by field.
    size_t fields = 0;
    for (auto it = p->get().begin(); it != p->get().end(); ++it) ++fields;
    resp.header.Reserve(fields);
    for (const auto& f : p->get()) {
      resp.header.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                      std::string_view(f.value().data(), f.value().size()));
    }
    if (auto len = p->content_length()) resp.content_length = static_cast<int64_t>(*len);
    const int64_t cap = ResponseLimit(req);
    if (cap > 0) {
      // A length above the cap is refused before any of the body is read; a body without one
      // (chunked, or up to the connection's end) is counted as it arrives.
      if (resp.content_length > cap) {
        resp.body_error = AnswerTooLarge(cap);
        c.keep_alive = false;
        co_return resp;
      }
      p->body_limit(static_cast<uint64_t>(cap));
    }
    if (req.stream_response) {
      if (p->is_done()) {
        c.keep_alive = p->get().keep_alive() && !p->need_eof();
        resp.body_stream = std::make_shared<StreamBody>();
        co_return resp;
      }
      auto body = std::make_unique<BufferParser>(std::move(*p));
      if (cap > 0) {
        body->body_limit(static_cast<uint64_t>(cap));
      } else {
        body->body_limit(boost::none);
      }
      c.streaming = true;
      resp.body_stream = std::make_shared<StreamBody>(shared_from_this(), c.shared_from_this(),
                                                      std::move(body), cap);
      co_return resp;
    }
    p->get().body().cap = cap;
    if (!p->is_done()) {
      co_await http::async_read(stream, c.buffer, *p,
                                asio::redirect_error(asio::use_awaitable, ec));
    }
    resp.body = std::move(p->get().body().data);
    if (ec) resp.body_error = ec == http::error::body_limit ? AnswerTooLarge(cap) : ErrFromCode(ec);
    c.keep_alive = !ec && p->get().keep_alive() && !p->need_eof();
    co_return resp;
  }

  // Hands back the exchange of the connection's stream itself, which the caller awaits at once.
  core::Task<core::Result<Response>> Exchange(Conn& c, const Route& route, const Request& req,
                                              bool& got_bytes) {
    if (c.tls_stream) return ExchangeOn(*c.tls_stream, c, route, req, got_bytes);
    return ExchangeOn(*c.tcp_stream, c, route, req, got_bytes);
  }

  // Tells this transport's kept routes from those of one made later at the same address.
  const uint64_t id_ = [] {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }();
  TransportOptions opts_;
  ssl::context ssl_;
  core::Error tls_setup_error_;
  mutable std::mutex mu_;
  std::map<std::string, HostState> hosts_;
  int total_idle_ = 0;
};

Transport::Transport(TransportOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}
Transport::~Transport() = default;

// Not a coroutine of its own: the call is the transport's, one frame fewer a request.
core::Task<core::Result<Response>> Transport::RoundTrip(const core::Context& ctx, Request req) {
  return impl_->RoundTrip(impl_, ctx, std::move(req));
}

const TransportOptions& Transport::options() const { return impl_->options(); }
int Transport::IdleConnCount() const { return impl_->IdleCount(); }
void Transport::CloseIdleConnections() { impl_->CloseIdle(); }

Client::Client(std::shared_ptr<RoundTripper> transport) : transport_(std::move(transport)) {}

core::Task<core::Result<Response>> Client::Do(const core::Context& ctx, Request req) {
  std::string method = req.method;
  std::string url = req.url;
  auto r = co_await transport_->RoundTrip(ctx, std::move(req));
  if (!r.ok()) {
    std::string title = method;
    for (size_t i = 1; i < title.size(); ++i) {
      title[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(title[i])));
    }
    // Errors end up in logs: the URL they name leaves its user information out.
    co_return core::Errorf("%s %s: %w", title, core::Quote(WithoutUserinfo(url)), r.error());
  }
  co_return r;
}

core::Task<core::Result<Response>> Client::Get(const core::Context& ctx, std::string url) {
  Request req;
  req.method = "GET";
  req.url = std::move(url);
  co_return co_await Do(ctx, std::move(req));
}

core::Task<core::Result<Response>> Client::Post(const core::Context& ctx, std::string url,
                                                std::string content_type, std::string body) {
  Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.header.Set("Content-Type", content_type);
  req.body = std::move(body);
  co_return co_await Do(ctx, std::move(req));
}

std::shared_ptr<Transport> NewDefaultTransport(std::optional<TLSClientConfig> tls) {
  TransportOptions opts;
  opts.tls = std::move(tls);
  return std::make_shared<Transport>(std::move(opts));
}

std::shared_ptr<Client> NewDefaultClientFromTransport(std::shared_ptr<RoundTripper> transport,
                                                      ClientOpts opts) {
  if (opts.should_add_tracing) transport = NewTracingRoundTripper(std::move(transport));
  if (opts.should_compress_request || opts.should_request_compressed_response) {
    transport = NewCompressionRoundTripper(std::move(transport), 1, opts.should_compress_request,
                                           opts.should_request_compressed_response);
  }
  return std::make_shared<Client>(std::move(transport));
}

std::shared_ptr<Client> NewDefaultClient() {
  ClientOpts opts;
  opts.should_add_tracing = true;
  return NewDefaultClientFromTransport(NewDefaultTransport(), opts);
}

std::shared_ptr<Client> NewGuardedDefaultClient(const AddressGuard& guard) {
  if (!guard.Enabled) return NewDefaultClient();
  TransportOptions topts;
  topts.dial_guard = DialGuard(guard);
  ClientOpts opts;
  opts.should_add_tracing = true;
  return NewDefaultClientFromTransport(std::make_shared<Transport>(std::move(topts)), opts);
}

std::shared_ptr<Client> NewDefaultClientFromOpts(ClientOpts opts) {
  return NewDefaultClientFromTransport(NewDefaultTransport(), opts);
}

std::shared_ptr<Client> NewDefaultClientWithSmallBuffers(ClientOpts opts) {
  TransportOptions t;
  t.read_buffer_size = 16 * 1024;
  return NewDefaultClientFromTransport(std::make_shared<Transport>(std::move(t)), opts);
}

core::Task<core::Result<std::string>> GuardedGetBody(std::string url, AddressGuard guard,
                                                     core::Duration timeout, int64_t max_bytes) {
  TransportOptions topts;
  topts.dial_guard = DialGuard(std::move(guard));
  auto client = std::make_shared<Client>(std::make_shared<Transport>(std::move(topts)));
  auto timed = core::WithTimeout(core::Context(), timeout);
  auto& ctx = timed.first;
  auto& cancel = timed.second;
  Request req;
  req.url = url;
  req.max_response_bytes = max_bytes;
  core::Result<Response> res = co_await client->Do(ctx, std::move(req));
  cancel();
  if (!res.ok()) co_return res.error();
  if (res->body_error) co_return res->body_error;
  if (res->status < 200 || res->status > 299) {
    co_return core::Errorf("GET %s: unexpected status %d", url, static_cast<int64_t>(res->status));
  }
  co_return std::move(res->body);
}

}  // namespace vt::xhttp
